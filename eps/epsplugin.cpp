#include "eps/epsplugin.h"
