#include "pxr/pxrplugin.h"
