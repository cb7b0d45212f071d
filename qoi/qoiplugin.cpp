// SPDX-License-Identifier: MIT
#include "qoi/qoiplugin.h"
