#include "src/transport/kvr_scheduler.h"

namespace {
size_t no_state() { return 0; }
void init_nothing(void *, struct kvr_log_t *, kvr_scheduler_params_t *) {}
// Path choice joins with the send path; until then no path is offered.
struct kvr_path_ctx_t *no_path(void *, kvr_connection_t *, struct kvr_packet_out_t *, int, int, kvr_bool_t *) {
    return nullptr;
}
}  // namespace

const kvr_scheduler_callback_t kvr_minrtt_scheduler_cb = {no_state, init_nothing, no_path, nullptr, nullptr};
const kvr_scheduler_callback_t kvr_rap_scheduler_cb = {no_state, init_nothing, no_path, nullptr, nullptr};
