// SPDX-License-Identifier: MIT
#include "pic/softimagepicplugin.h"
