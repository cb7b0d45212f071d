// SPDX-License-Identifier: MIT
#include "ani/aniplugin.h"
