// SPDX-License-Identifier: MIT
#include "psd/psdplugin.h"
