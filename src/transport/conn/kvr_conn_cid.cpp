// The connection's connection-ID duties towards its sets and the engine tables.
#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_random.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/common/kvr_sat_math.h"

// Each set is checked on its own, so a repeated call adds only what is missing. If the destination
// set cannot be added, the source set stays in place, and a later call carries on from there.
kvr_int_t kvr_conn_add_path_cid_sets(kvr_connection_t *conn, uint64_t path_id) {
    if (kvr_get_path_cid_set(&conn->scid_set, path_id) == nullptr) {
        const kvr_int_t ret = kvr_cid_set_add_path(&conn->scid_set, path_id);
        if (ret != 0) {
            return ret;
        }
    }
    if (kvr_get_path_cid_set(&conn->dcid_set, path_id) == nullptr) {
        return kvr_cid_set_add_path(&conn->dcid_set, path_id);
    }
    return 0;
}

kvr_int_t kvr_conn_get_available_path_id(kvr_connection_t *conn, uint64_t *path_id) {
    return kvr_cid_sets_available_path_id(&conn->scid_set, &conn->dcid_set, path_id);
}

// An arriving packet's destination ID is one this side issued, so it is looked up among the source
// IDs and not in dcid_set.
kvr_int_t kvr_conn_check_dcid(kvr_connection_t *conn, kvr_cid_t *dcid) {
    return kvr_cid_set_check_dcid(&conn->scid_set, dcid, conn->log);
}

// Takes the maximum so that a wait based on it is long enough for the slowest ACTIVE path. Paths
// in other states are skipped, and 0 means that no path was ACTIVE, which callers have to expect.
kvr_usec_t kvr_conn_get_max_pto(kvr_connection_t *conn) {
    // A path without a send controller (only while it is being built)
    // counts with the initial RTT estimate (RFC 9002 6.2.2).
    kvr_usec_t max_pto = 0;
    // With no samples to go by, half the RTT stands in for its variation: an initial_rtt of 250000
    // gives a variation of 125000.
    const kvr_usec_t srtt = conn->conn_settings.initial_rtt;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_ACTIVE) {
            continue;
        }
        const kvr_usec_t pto = path->path_send_ctl != nullptr
                                   ? kvr_send_ctl_calc_pto(path->path_send_ctl)
                                   : kvr_pn_ctl_path_pto(srtt, srtt / 2, conn->remote_settings.max_ack_delay);
        max_pto = std::max(max_pto, pto);
    }
    return max_pto;
}

// Retires a source ID but keeps it until three probe timeouts from now, so that packets already
// under way to it can still arrive. With now at 1000000 and a probe timeout of 300000, the
// deadline is 1900000. With no ACTIVE path the probe timeout is 0 and the deadline is now. The
// saturating arithmetic keeps a huge timeout from wrapping into the past.
kvr_int_t kvr_conn_set_cid_retired_ts(kvr_connection_t *conn, kvr_cid_inner_t *inner_cid) {
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const kvr_usec_t pto = kvr_conn_get_max_pto(conn);
    const kvr_usec_t at = kvr_add_sat(now, kvr_mul_sat(pto, 3));
    const kvr_int_t ret = kvr_cid_set_retire(&conn->scid_set, inner_cid, at);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|set cid retired error|");
        return ret;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|retired|cid:%s|seq:%ui|len:%d|",
            kvr_cid_hex(&inner_cid->cid, conn->engine->scid_buf), inner_cid->cid.cid_seq_num,
            static_cast<int32_t>(inner_cid->cid.cid_len));
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    // One timer serves all retired IDs, so a deadline that is already set is not moved by a later
    // retirement. The time passed is absolute, hence the zero interval.
    if (!kvr_timer_is_set(m, KVR_TIMER_RETIRE_CID)) {
        kvr_timer_set(m, KVR_TIMER_RETIRE_CID, at, 0);
    }
    return 0;
}

// Moves the application to another source ID. If the set has no next one, the error is returned
// and nothing has changed.
kvr_int_t kvr_conn_update_user_scid(kvr_connection_t *conn) {
    kvr_cid_t next;
    const kvr_int_t ret = kvr_cid_set_next_user_scid(&conn->scid_set, &next);
    if (ret != 0) {
        return ret;
    }
    // The callback must run before the copy below, because it is handed the old ID straight from
    // user_scid along with the new one.
    if (conn->transport_cbs.conn_update_cid_notify != nullptr) {
        kvr_engine_callback_scope in_cb(conn->engine);
        conn->transport_cbs.conn_update_cid_notify(conn, &conn->scid_set.user_scid, &next, conn->user_data);
    }
    kvr_cid_copy(&conn->scid_set.user_scid, &next);
    // A length of zero marks addr_str as empty, so text made under the old ID is no longer taken
    // as current.
    conn->addr_str_len = 0;
    kvr_datagram_record_mss(conn);
    return 0;
}

namespace {
// Carries the arguments of kvr_conn_try_add_new_conn_id through the untyped pointer that
// issue_one_cid receives.
struct cid_issue_ctx {
    kvr_connection_t *conn;
    uint64_t retire_prior_to;
    bool multipath;
};

// One new source ID for the set's path: the writer generates it, inserts it
// into the set and the engine table, and announces it.
kvr_int_t issue_one_cid(void *ctx, kvr_cid_set_inner_t *inner) {
    const auto *c = static_cast<const cid_issue_ctx *>(ctx);
    return c->multipath ? kvr_write_mp_new_conn_id_frame_to_packet(c->conn, c->retire_prior_to, inner->path_id)
                        : kvr_write_new_conn_id_frame_to_packet(c->conn, c->retire_prior_to);
}
}  // namespace

kvr_int_t kvr_conn_try_add_new_conn_id(kvr_connection_t *conn, uint64_t retire_prior_to) {
    // Before the handshake is confirmed this does nothing and still returns 0, so success does not
    // mean that an ID was issued.
    if (!(conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED)) {
        return 0;
    }
    // The multipath frame needs both the negotiated mode and a version of 10 or more; otherwise
    // the plain frame is used, which is written without a path ID. The context lives on this stack
    // frame, so it must not be kept beyond the call below.
    cid_issue_ctx ctx{conn, retire_prior_to,
                      conn->enable_multipath == KVR_CONN_ENABLE_MP && conn->conn_settings.multipath_version >= 10};
    return kvr_cid_set_issue_new_cids(&conn->scid_set, ctx.multipath, conn->remote_settings.active_connection_id_limit,
                                      issue_one_cid, &ctx, conn->log);
}
