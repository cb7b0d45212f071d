// SPDX-License-Identifier: MIT
#include "rgb/rgbplugin.h"
