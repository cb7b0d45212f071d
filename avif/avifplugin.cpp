#include "avif/avifplugin.h"
