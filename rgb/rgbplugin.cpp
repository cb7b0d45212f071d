#include "rgb/rgbplugin.h"
