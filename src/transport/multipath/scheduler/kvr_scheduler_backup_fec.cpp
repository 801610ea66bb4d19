// Backup with FEC: repair packets may prefer a standby path when the FEC
// control asks for it; everything else follows the backup rule.
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"

#include "src/transport/conn/kvr_conn.h"
#include "src/base/kvr_frame.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

size_t backup_fec_size() { return 0; }

void backup_fec_init(void *, struct kvr_log_t *, kvr_scheduler_params_t *) {}

void backup_fec_conn_event(void *, kvr_connection_t *conn, kvr_scheduler_conn_event_t event, void *) {
    kvr_scheduler_standby_probe(conn, event);
}

// Whether the FEC control sends repair packets on standby paths. No FEC
// control carries a multipath mode yet, so none does.
bool fec_repairs_use_standby(const kvr_connection_t *conn) {
    (void)conn;
    return false;
}

// Tells the FEC control which standby path its repair packets took; waits
// for the FEC control like the mode above.
void fec_note_repair_path(kvr_connection_t *conn, uint64_t path_id) {
    (void)conn;
    (void)path_id;
}

}  // namespace

kvr_path_ctx_t *kvr_backup_fec_scheduler_get_path(void *, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                                  int check_cwnd, int reinject, kvr_bool_t *cc_blocked) {
    kvr_sched_candidates_t c;
    kvr_scheduler_collect_candidates(conn, packet_out, check_cwnd, reinject, cc_blocked, &c);
    const bool use_standby = fec_repairs_use_standby(conn);
    const bool repair = (packet_out->po_frame_types & kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL)) != 0;
    int cls = 0;
    kvr_path_ctx_t *path;
    if (use_standby && repair) {
        path = kvr_scheduler_repair_path(&c, &cls);
    } else if (reinject) {
        path = kvr_scheduler_first_candidate(&c, &cls);
    } else {
        path = kvr_scheduler_backup_rule(conn, &c, &cls, "kvr_send_on_normal_path");
    }
    if (use_standby && repair && path != nullptr && path->app_path_status == KVR_APP_PATH_STATUS_STANDBY) {
        fec_note_repair_path(conn, path->path_id);
    }
    kvr_scheduler_log_choice(conn, path, packet_out, reinject, cls);
    return path;
}

const kvr_scheduler_callback_t kvr_backup_fec_scheduler_cb = {
    backup_fec_size, backup_fec_init, kvr_backup_fec_scheduler_get_path, nullptr, backup_fec_conn_event,
};
