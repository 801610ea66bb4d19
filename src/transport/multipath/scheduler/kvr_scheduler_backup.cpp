// Backup: standby paths carry traffic only while no available path of the
// same or better quality exists, blocked or not.
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"

namespace {

// With no state to hold, the callbacks ignore their first argument.
size_t backup_size() { return 0; }

void backup_init(void *, struct kvr_log_t *, kvr_scheduler_params_t *) {}

void backup_conn_event(void *, kvr_connection_t *conn, kvr_scheduler_conn_event_t event, void *) {
    kvr_scheduler_standby_probe(conn, event);
}

}  // namespace

// Gathers the best usable path of each class and then picks one. A reinjected packet takes the
// first class that has one, standby included, while other packets follow the backup rule. The
// result is NULL when nothing qualifies, and cls then stays 0, which the log call does not use.
kvr_path_ctx_t *kvr_backup_scheduler_get_path(void *, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                              int check_cwnd, int reinject, kvr_bool_t *cc_blocked) {
    kvr_sched_candidates_t c;
    kvr_scheduler_collect_candidates(conn, packet_out, check_cwnd, reinject, cc_blocked, &c);
    int cls = 0;
    kvr_path_ctx_t *path = reinject ? kvr_scheduler_first_candidate(&c, &cls)
                                    : kvr_scheduler_backup_rule(conn, &c, &cls, "kvr_backup_scheduler_get_path");
    kvr_scheduler_log_choice(conn, path, packet_out, reinject, cls);
    return path;
}

const kvr_scheduler_callback_t kvr_backup_scheduler_cb = {
    backup_size, backup_init, kvr_backup_scheduler_get_path, nullptr, backup_conn_event,
};
