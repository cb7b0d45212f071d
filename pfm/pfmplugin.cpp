#include "pfm/pfmplugin.h"
