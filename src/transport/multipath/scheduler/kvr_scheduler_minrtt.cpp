// Min-RTT: the lowest-srtt path of the best performance class.
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"

namespace {

size_t minrtt_size() { return 0; }

void minrtt_init(void *, struct kvr_log_t *, kvr_scheduler_params_t *) {}

}  // namespace

kvr_path_ctx_t *kvr_minrtt_scheduler_get_path(void *, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                              int check_cwnd, int reinject, kvr_bool_t *cc_blocked) {
    kvr_sched_candidates_t c;
    // The scheduler keeps no state of its own, so each call gathers the candidates afresh.
    // cc_blocked is passed straight through and is written by this call alone.
    kvr_scheduler_collect_candidates(conn, packet_out, check_cwnd, reinject, cc_blocked, &c);
    int cls = 0;
    kvr_path_ctx_t *path = kvr_scheduler_first_candidate(&c, &cls);
    // The choice is logged even when it is NULL, with cls still holding its starting value unless
    // the pick changed it.
    kvr_scheduler_log_choice(conn, path, packet_out, reinject, cls);
    return path;
}

const kvr_scheduler_callback_t kvr_minrtt_scheduler_cb = {
    minrtt_size, minrtt_init, kvr_minrtt_scheduler_get_path, nullptr, nullptr,
};
