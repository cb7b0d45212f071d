#include "hdr/hdrplugin.h"
