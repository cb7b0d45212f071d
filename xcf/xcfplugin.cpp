#include "xcf/xcfplugin.h"
