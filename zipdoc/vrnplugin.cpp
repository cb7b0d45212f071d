#include "zipdoc/vrnplugin.h"
