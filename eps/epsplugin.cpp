// SPDX-License-Identifier: MIT
#include "eps/epsplugin.h"
