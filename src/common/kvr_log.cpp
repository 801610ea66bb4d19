// Placeholder; the log implementation lands with the formatter.
#include "src/common/kvr_log.h"

#include <kavri/kavri.h>

static uint8_t g_log_disable = 0;

void kvr_log_disable(kvr_bool_t disable) { g_log_disable = disable != 0; }
