#include "psd/psdplugin.h"
