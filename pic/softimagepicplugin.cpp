#include "pic/softimagepicplugin.h"
