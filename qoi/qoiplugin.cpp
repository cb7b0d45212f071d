#include "qoi/qoiplugin.h"
