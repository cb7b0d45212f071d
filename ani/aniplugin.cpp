#include "ani/aniplugin.h"
