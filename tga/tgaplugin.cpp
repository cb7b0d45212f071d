// SPDX-License-Identifier: MIT
#include "tga/tgaplugin.h"
