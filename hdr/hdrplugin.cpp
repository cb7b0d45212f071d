// SPDX-License-Identifier: MIT
#include "hdr/hdrplugin.h"
