// What the built-in path schedulers share: which paths may take a packet,
// the window check, and the best path of each performance class.
#ifndef KVR_TRANSPORT_MULTIPATH_SCHEDULER_SCHEDULER_COMMON_H
#define KVR_TRANSPORT_MULTIPATH_SCHEDULER_SCHEDULER_COMMON_H

#include <kavri/kavri.h>

#include "src/transport/path/kvr_path.h"

// The best path of each class (smallest srtt, the earlier path on a tie)
// among eligible paths that pass the window check, and whether the class has
// any eligible path at all, window or not.
struct kvr_sched_candidates_t {
    kvr_path_ctx_t *best[KVR_PATH_CLASS_PERF_CLASS_SIZE];
    bool exists[KVR_PATH_CLASS_PERF_CLASS_SIZE];
};

// ACTIVE and not FROZEN; with reinject, the packet's own path is out.
bool kvr_scheduler_path_eligible(const kvr_path_ctx_t *path, const kvr_packet_out_t *packet_out, int reinject);
// Passes without check_cwnd, else when the window admits the packet on top
// of what is already scheduled on the path.
bool kvr_scheduler_check_path_can_send(kvr_path_ctx_t *path, kvr_packet_out_t *packet_out, int check_cwnd);
// Fills the candidates over the connection's paths in list order. cc_blocked
// (when given) ends true exactly when some eligible path was examined and
// none passed the window check.
void kvr_scheduler_collect_candidates(kvr_connection_t *conn, kvr_packet_out_t *packet_out, int check_cwnd,
                                      int reinject, kvr_bool_t *cc_blocked, kvr_sched_candidates_t *out);
// The candidate of the first non-empty class in class order, its class in
// *path_class; NULL when every class is empty.
kvr_path_ctx_t *kvr_scheduler_first_candidate(const kvr_sched_candidates_t *c, int *path_class);
// Standby paths only while no eligible available path of the same or better
// quality exists. func names the caller in the skip lines.
kvr_path_ctx_t *kvr_scheduler_backup_rule(kvr_connection_t *conn, const kvr_sched_candidates_t *c, int *path_class,
                                          const char *func);
// A repair packet's path: the best standby candidate that ranks above the
// second available one, else the second available, else the only one.
kvr_path_ctx_t *kvr_scheduler_repair_path(const kvr_sched_candidates_t *c, int *path_class);
// The choice line of a scheduler, or the no-path line for NULL.
void kvr_scheduler_log_choice(kvr_connection_t *conn, const kvr_path_ctx_t *path, const kvr_packet_out_t *packet_out,
                              int reinject, int path_class);
// Round-start standby probing of the backup schedulers: a PING on every
// ACTIVE standby path that has sent nothing ack-eliciting in the
// application space for the probe timeout.
void kvr_scheduler_standby_probe(kvr_connection_t *conn, kvr_scheduler_conn_event_t event);

// The get_path slots of the built-in tables.
kvr_path_ctx_t *kvr_minrtt_scheduler_get_path(void *scheduler, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                              int check_cwnd, int reinject, kvr_bool_t *cc_blocked);
kvr_path_ctx_t *kvr_backup_scheduler_get_path(void *scheduler, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                              int check_cwnd, int reinject, kvr_bool_t *cc_blocked);
kvr_path_ctx_t *kvr_backup_fec_scheduler_get_path(void *scheduler, kvr_connection_t *conn,
                                                  kvr_packet_out_t *packet_out, int check_cwnd, int reinject,
                                                  kvr_bool_t *cc_blocked);
kvr_path_ctx_t *kvr_rap_scheduler_get_path(void *scheduler, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                           int check_cwnd, int reinject, kvr_bool_t *cc_blocked);

#endif
