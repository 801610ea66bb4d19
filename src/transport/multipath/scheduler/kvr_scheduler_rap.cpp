// RAP: the lowest-srtt path without classes; a reinjected copy goes to a
// different path, or back to its own when the packet allows it.
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

size_t rap_size() { return 0; }

void rap_init(void *, struct kvr_log_t *, kvr_scheduler_params_t *) {}

// A path without a send controller counts as srtt 0 and therefore wins over a path with a measured
// srtt.
kvr_usec_t srtt_of(const kvr_path_ctx_t *path) {
    return path->path_send_ctl != nullptr ? path->path_send_ctl->ctl_srtt : 0;
}

}  // namespace

kvr_path_ctx_t *kvr_rap_scheduler_get_path(void *, kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                           int check_cwnd, int reinject, kvr_bool_t *cc_blocked) {
    if (cc_blocked != nullptr) {
        *cc_blocked = 0;
    }
    kvr_path_ctx_t *best = nullptr;
    kvr_path_ctx_t *own = nullptr;
    bool examined = false;
    bool any_passed = false;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // The own path is judged like the others and set aside below.
        if (!kvr_scheduler_path_eligible(path, packet_out, 0)) {
            continue;
        }
        examined = true;
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|", static_cast<void *>(conn),
                path->path_id, srtt_of(path));
        if (!kvr_scheduler_check_path_can_send(path, packet_out, check_cwnd)) {
            continue;
        }
        // Set before the own path is split off: when the own path alone has window, cc_blocked
        // stays 0 even if the packet may not go there.
        any_passed = true;
        if (reinject && path->path_id == packet_out->po_path_id) {
            own = path;
            continue;
        }
        // The strict comparison keeps the earlier path on a tie: with srtts 30, 20 and 20 the
        // second path is chosen.
        if (best == nullptr || srtt_of(path) < srtt_of(best)) {
            best = path;
        }
    }
    // With no eligible path at all this stays 0, since the window was then not what stopped the
    // packet. Two eligible paths that are both full give 1.
    if (cc_blocked != nullptr && examined && !any_passed) {
        *cc_blocked = 1;
    }
    if (best == nullptr && reinject) {
        if ((packet_out->po_flag & KVR_POF_REINJECT_DIFF_PATH) != 0) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|the packet must be reinjected on a different path|conn:%p|",
                    static_cast<void *>(conn));
            return nullptr;
        }
        // own is set only if that path passed the window check above, so the fallback needs no
        // second check.
        if (own != nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|the original path is selected|conn:%p|", static_cast<void *>(conn));
            best = own;
        }
    }
    if (best == nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|No available paths to schedule|conn:%p|", static_cast<void *>(conn));
        return nullptr;
    }
    char names[129];
    kvr_log(conn->log, KVR_LOG_DEBUG, "|best path:%ui|frame_type:%s|", best->path_id,
            kvr_frame_type_2_str_buf(packet_out->po_frame_types, names, sizeof(names)));
    return best;
}

const kvr_scheduler_callback_t kvr_rap_scheduler_cb = {
    rap_size, rap_init, kvr_rap_scheduler_get_path, nullptr, nullptr,
};
