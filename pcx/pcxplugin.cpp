#include "pcx/pcxplugin.h"
