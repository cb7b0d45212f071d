// SPDX-License-Identifier: MIT
#include "pic/picplugin.h"
