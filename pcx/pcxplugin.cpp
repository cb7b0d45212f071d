// SPDX-License-Identifier: MIT
#include "pcx/pcxplugin.h"
