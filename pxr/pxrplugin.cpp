// SPDX-License-Identifier: MIT
#include "pxr/pxrplugin.h"
