/*
 * Holds the steps that the backup schedulers share. A scheduler first collects candidates, which
 * sorts the eligible paths into performance classes and keeps the one with the lowest smoothed RTT
 * in each. One of the selection rules then walks the classes in ascending order, and the choice is
 * logged. Separately, a connection event can trigger probes on standby paths that have been quiet
 * for too long.
 */
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/conn/kvr_timer.h"

namespace {

// Frame-type names in a choice line are cut at this many characters.
constexpr size_t kFrameNamesMax = 128;

// Odd classes are standby and even ones available, so ascending order visits the available class
// of a quality level before its standby class: 0, then 1, then 2, then 3.
bool is_standby_class(int cls) { return (cls & 1) != 0; }

// A path without a send controller reports 0 and therefore compares as the fastest. It can get
// that far only when the window check is off.
kvr_usec_t srtt_of(const kvr_path_ctx_t *path) {
    return path->path_send_ctl != nullptr ? path->path_send_ctl->ctl_srtt : 0;
}

}  // namespace

// Frozen paths are left out even while active. A reinjected packet also may not go back to the
// path it is already assigned to, since the copy is meant to travel elsewhere.
bool kvr_scheduler_path_eligible(const kvr_path_ctx_t *path, const kvr_packet_out_t *packet_out, int reinject) {
    if (path->path_state != KVR_PATH_STATE_ACTIVE || path->app_path_status == KVR_APP_PATH_STATUS_FROZEN) {
        return false;
    }
    return !(reinject && path->path_id == packet_out->po_path_id);
}

// With check_cwnd off, every path passes. With it on, a path without a send controller counts as
// blocked. Bytes already scheduled on the path are handed over too, so that they count against the
// window.
bool kvr_scheduler_check_path_can_send(kvr_path_ctx_t *path, kvr_packet_out_t *packet_out, int check_cwnd) {
    if (!check_cwnd) {
        return true;
    }
    if (path->path_send_ctl != nullptr &&
        kvr_send_packet_cwnd_allows(path->path_send_ctl, packet_out, path->path_schedule_bytes, 0)) {
        return true;
    }
    kvr_log(path->parent_conn->log, KVR_LOG_DEBUG, "|path:%ui|blocked by cwnd|", path->path_id);
    return false;
}

void kvr_scheduler_collect_candidates(kvr_connection_t *conn, kvr_packet_out_t *packet_out, int check_cwnd,
                                      int reinject, kvr_bool_t *cc_blocked, kvr_sched_candidates_t *out) {
    *out = kvr_sched_candidates_t{};
    if (cc_blocked != nullptr) {
        *cc_blocked = 0;
    }
    // These two tell "no eligible path" from "eligible paths, all blocked". Only the second sets
    // cc_blocked.
    bool examined = false;
    bool any_passed = false;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // Used as an index into exists and best, so it must lie below
        // KVR_PATH_CLASS_PERF_CLASS_SIZE.
        const int cls = kvr_path_get_perf_class(path);
        const bool eligible = kvr_scheduler_path_eligible(path, packet_out, reinject);
        bool can_send = false;
        if (eligible) {
            examined = true;
            // Set before the window check, so a blocked path still counts as existing. The backup
            // rule depends on this to hold standby paths back.
            out->exists[cls] = true;
            can_send = kvr_scheduler_check_path_can_send(path, packet_out, check_cwnd);
            if (can_send) {
                any_passed = true;
                // A reference to the slot, so the assignment below updates the result itself.
                kvr_path_ctx_t *&best = out->best[cls];
                // The strict comparison keeps the earlier path in the list on a tie. RTTs of 40,
                // 30 and 30 ms select the second path.
                if (best == nullptr || srtt_of(path) < srtt_of(best)) {
                    best = path;
                }
            }
        }
        const kvr_path_ctx_t *best = out->best[cls];
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|path_class:%d|can_send:%d|path_status:%d|"
                "path_state:%d|reinj:%d|pkt_path_id:%ui|best_path:%i|",
                static_cast<void *>(conn), path->path_id, srtt_of(path), cls,
                static_cast<int32_t>(can_send), static_cast<int32_t>(path->app_path_status),
                static_cast<int32_t>(path->path_state), reinject, packet_out->po_path_id,
                best != nullptr ? static_cast<int64_t>(best->path_id) : int64_t{-1});
    }
    if (cc_blocked != nullptr && examined && !any_passed) {
        *cc_blocked = 1;
    }
}

// Standby and available classes are treated alike here. On NULL, path_class is left untouched, so
// callers set it beforehand.
kvr_path_ctx_t *kvr_scheduler_first_candidate(const kvr_sched_candidates_t *c, int *path_class) {
    for (int cls = 0; cls < KVR_PATH_CLASS_PERF_CLASS_SIZE; cls++) {
        if (c->best[cls] != nullptr) {
            *path_class = cls;
            return c->best[cls];
        }
    }
    return nullptr;
}

// If class 0 has only blocked paths, a usable path in class 1 is skipped, but one in class 2 is
// taken. If class 0 has no eligible path at all, class 1 is taken even when class 2 could send.
// NULL means that waiting is preferred to using standby, or that no path can send.
kvr_path_ctx_t *kvr_scheduler_backup_rule(kvr_connection_t *conn, const kvr_sched_candidates_t *c, int *path_class,
                                          const char *func) {
    kvr_log_t *log = conn->log;
    // Walking the classes in order, any available class already passed
    // that has an eligible path keeps a standby path of this quality out.
    bool better_available = false;
    for (int cls = 0; cls < KVR_PATH_CLASS_PERF_CLASS_SIZE; cls++) {
        kvr_path_ctx_t *best = c->best[cls];
        if (!is_standby_class(cls)) {
            if (best != nullptr) {
                *path_class = cls;
                return best;
            }
            // Once true it stays true, so a blocked available class also holds back the standby
            // classes of lower quality after it.
            better_available = better_available || c->exists[cls];
            continue;
        }
        if (best == nullptr) {
            continue;
        }
        if (!better_available) {
            *path_class = cls;
            return best;
        }
        // The log function is called directly so that the line carries the name passed in func.
        // The level and the switch therefore have to be tested here.
        if (log != nullptr && KVR_LOG_DEBUG <= log->log_level && !kvr_log_disable_switch) {
            kvr_log_implement(log, kvr_log_event_type(KVR_LOG_DEBUG), func,
                              "|skip_standby_path|path_class:%d|path_id:%ui|", cls, best->path_id);
        }
    }
    return nullptr;
}

// Returns the first standby candidate or the second candidate of any kind, whichever comes first,
// and otherwise the only available one. Candidates in classes 0 and 1 give 1, in 0 and 2 give 2,
// and in 0 alone give 0. Unlike the other rules, it writes path_class even when it returns NULL.
kvr_path_ctx_t *kvr_scheduler_repair_path(const kvr_sched_candidates_t *c, int *path_class) {
    kvr_path_ctx_t *first_available = nullptr;
    int first_class = 0;
    for (int cls = 0; cls < KVR_PATH_CLASS_PERF_CLASS_SIZE; cls++) {
        kvr_path_ctx_t *best = c->best[cls];
        if (best == nullptr) {
            continue;
        }
        if (is_standby_class(cls) || first_available != nullptr) {
            *path_class = cls;
            return best;
        }
        first_available = best;
        first_class = cls;
    }
    *path_class = first_class;
    return first_available;
}

void kvr_scheduler_log_choice(kvr_connection_t *conn, const kvr_path_ctx_t *path, const kvr_packet_out_t *po,
                              int reinject, int path_class) {
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|No available paths to schedule|conn:%p|", static_cast<void *>(conn));
        return;
    }
    // A buffer on the stack, with one byte more than the name limit for the terminator.
    char names[kFrameNamesMax + 1];
    kvr_log(conn->log, KVR_LOG_DEBUG, "|best path:%ui|frame_type:%s|pn:%ui|size:%ud|reinj:%d|path_class:%d|",
            path->path_id, kvr_frame_type_2_str_buf(po->po_frame_types, names, sizeof(names)), po->po_pkt.pkt_num,
            po->po_used_size, reinject, path_class);
}

void kvr_scheduler_standby_probe(kvr_connection_t *conn, kvr_scheduler_conn_event_t event) {
    const uint64_t timeout_ms = conn->conn_settings.standby_path_probe_timeout;
    // Probing runs only at the start of a round, on an established connection with multipath
    // enabled. A timeout of 0 turns it off.
    if (event != KVR_SCHED_EVENT_CONN_ROUND_START || timeout_ms == 0 || conn->enable_multipath != KVR_CONN_ENABLE_MP ||
        conn->conn_state != KVR_CONN_STATE_ESTABED) {
        return;
    }
    // Read once, so all paths in this round are measured against the same moment.
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_ACTIVE || path->app_path_status != KVR_APP_PATH_STATUS_STANDBY ||
            path->path_send_ctl == nullptr) {
            continue;
        }
        const kvr_usec_t last_send = path->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA];
        // The timeout is in milliseconds and the clock in microseconds. A last send at 5,000,000
        // with a timeout of 500 gives 5,500,000, and the probe is due from that moment on. The
        // saturating sum keeps a very long timeout from wrapping round to an early deadline.
        const kvr_usec_t deadline = kvr_add_sat(last_send, kvr_msec_to_usec(timeout_ms));
        kvr_log(conn->log, KVR_LOG_DEBUG, "|standby_probe|path:%ui|deadline:%ui|now:%ui|now>=deadline:%d|last_send:%ui|",
                path->path_id, deadline, now, static_cast<int32_t>(now >= deadline), last_send);
        if (now >= deadline) {
            // A probe that cannot be made waits for the next round.
            (void)kvr_path_standby_probe(path);
        }
    }
}
