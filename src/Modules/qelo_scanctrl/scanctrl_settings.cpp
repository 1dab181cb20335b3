#include "scanctrl_settings.h"

extern "C" {

int sctrl_debug_read_unit = 2147483647;

}
