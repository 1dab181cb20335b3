#include "qelo_log.h"

extern "C" {
int qelo_log_mask = 0x1f;
}
