// SPDX-License-Identifier: MIT
#include "jxl/jxlplugin.h"
