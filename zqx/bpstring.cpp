// Bit-parallel regular expressions of the payload type language.
#include "zqc.h"
