// SPDX-License-Identifier: MIT
#include "xcf/xcfplugin.h"
