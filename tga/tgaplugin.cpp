#include "tga/tgaplugin.h"
