// SPDX-License-Identifier: MIT
#include "avif/avifplugin.h"
