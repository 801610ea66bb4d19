// Placeholder until the log lands: lines are dropped.
#include "src/common/kvr_log.h"

#include <kavri/kavri.h>

static uint8_t g_log_disable = 0;

void kvr_log_disable(kvr_bool_t disable) { g_log_disable = disable != 0; }

kvr_log_type_t kvr_log_event_type(kvr_log_level_t level) {
    return static_cast<unsigned>(level) <= 5 ? static_cast<kvr_log_type_t>(static_cast<int>(GEN_REPORT) + static_cast<int>(level)) : GEN_DEBUG;
}

void kvr_log_vimplement(kvr_log_t *, kvr_log_type_t, const char *, const char *, kvr_fmt_args_t) {}
