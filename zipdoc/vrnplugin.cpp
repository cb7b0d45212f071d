// SPDX-License-Identifier: MIT
#include "zipdoc/vrnplugin.h"
