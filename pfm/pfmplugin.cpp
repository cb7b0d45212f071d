// SPDX-License-Identifier: MIT
#include "pfm/pfmplugin.h"
