// SPDX-License-Identifier: MIT
#include "zipdoc/oraplugin.h"
