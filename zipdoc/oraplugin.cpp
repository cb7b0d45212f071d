#include "zipdoc/oraplugin.h"
