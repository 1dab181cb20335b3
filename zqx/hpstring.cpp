// Payload patterns and the Horspool string matcher.
#include "zqc.h"
