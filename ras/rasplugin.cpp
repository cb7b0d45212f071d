// SPDX-License-Identifier: MIT
#include "ras/rasplugin.h"
