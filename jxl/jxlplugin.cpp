#include "jxl/jxlplugin.h"
