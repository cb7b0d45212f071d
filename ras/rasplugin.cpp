#include "ras/rasplugin.h"
