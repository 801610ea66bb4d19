// Callbacks of the eight path-level timer slots. Each path's manager carries
// its send controller as user data, which leads to the path and connection.
#include <algorithm>
#include <limits>

#include "src/common/kvr_log.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

kvr_send_ctl_t *ctl_of(void *user_data) { return static_cast<kvr_send_ctl_t *>(user_data); }
void *vp(const void *p) { return const_cast<void *>(p); }

// The peer has proved it saw our address once we are the server, the
// handshake is confirmed, or a Handshake packet of ours was acknowledged.
bool peer_validated_our_address(const kvr_connection_t *conn) {
    if (conn->conn_type == KVR_CONN_TYPE_SERVER || (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0) {
        return true;
    }
    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    return initial != nullptr && initial->path_send_ctl != nullptr &&
           kvr_send_ctl_ack_received_in_pns(initial->path_send_ctl, KVR_PNS_HSK);
}

}  // namespace

void kvr_timer_ack_timeout(kvr_timer_type_t type, kvr_usec_t, void *user_data) {
    kvr_send_ctl_t *ctl = ctl_of(user_data);
    kvr_connection_t *conn = ctl->ctl_conn;
    kvr_path_ctx_t *path = ctl->ctl_path;
    const int pns = static_cast<int>(type) - KVR_TIMER_ACK_INIT;
    path->path_flag |= static_cast<kvr_path_flag_t>(KVR_PATH_FLAG_SHOULD_ACK_INIT) << pns;
    // Path ids past what the 64-bit mask holds get no bit.
    conn->ack_flag |= kvr_ack_flag_bit(type, path->path_id);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|pns:%d|path:%ui|", pns, path->path_id);
}

void kvr_timer_loss_detection_timeout(kvr_timer_type_t, kvr_usec_t now, void *user_data) {
    kvr_send_ctl_t *ctl = ctl_of(user_data);
    kvr_connection_t *conn = ctl->ctl_conn;
    kvr_path_ctx_t *path = ctl->ctl_path;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|loss_detection_timeout|", path->path_id);

    kvr_pkt_num_space_t pns = KVR_PNS_INIT;
    if (kvr_send_ctl_get_earliest_loss_time(ctl, &pns) != 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_send_ctl_detect_lost|");
        kvr_send_ctl_detect_lost(ctl, conn->conn_send_queue, pns, now);
        kvr_send_ctl_set_loss_detection_timer(ctl);
        return;
    }

    if (ctl->ctl_bytes_in_flight > 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|send Probe pkts|conn:%p|path:%ui|bytes_in_flight:%ud|", vp(conn),
                path->path_id, ctl->ctl_bytes_in_flight);
        kvr_send_ctl_get_pto_time_and_space(ctl, now, &pns);
        kvr_path_send_one_or_two_ack_elicit_pkts(path, pns);
    } else {
        if (peer_validated_our_address(conn)) {
            kvr_log(conn->log, KVR_LOG_WARN, "|exception|peer validated address while inflight bytes is 0|");
            return;
        }
        // Anti-deadlock: a client whose flight is all acknowledged must still
        // give the server something to answer, or both sides wait forever.
        const kvr_int_t ret = kvr_write_ping_to_packet(conn, nullptr, nullptr, false, nullptr);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|write ping error|");
        }
    }

    if (ctl->ctl_pto_count < std::numeric_limits<uint32_t>::max()) {
        ctl->ctl_pto_count++;
    }
    const uint32_t capped = std::min<uint32_t>(ctl->ctl_pto_count, std::numeric_limits<uint16_t>::max());
    conn->max_pto_cnt = std::max(conn->max_pto_cnt, static_cast<uint16_t>(capped));
    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_send_ctl_set_loss_detection_timer|PTO|conn:%p|pto_count:%ud", vp(conn),
            ctl->ctl_pto_count);
    kvr_send_ctl_set_loss_detection_timer(ctl);
}

void kvr_timer_pacing_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    kvr_pacing_on_timeout(&ctl_of(user_data)->ctl_pacing);
}

void kvr_timer_nat_rebinding_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    // The peer never answered from the new address: give the attempt up.
    ctl_of(user_data)->ctl_path->rebinding_addrlen = 0;
}

void kvr_timer_path_idle_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    kvr_send_ctl_t *ctl = ctl_of(user_data);
    kvr_connection_t *conn = ctl->ctl_conn;
    kvr_path_ctx_t *path = ctl->ctl_path;
    if (conn->enable_multipath != KVR_CONN_ENABLE_MP) {
        return;
    }
    // The last usable path stays; the connection's own idle timer decides
    // about it. A path still validating times out even then.
    if (conn->active_path_count < 2 && path->path_state == KVR_PATH_STATE_ACTIVE) {
        return;
    }
    if (path->path_state <= KVR_PATH_STATE_ACTIVE) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|closing path:%ui|", path->path_id);
        const kvr_int_t ret = kvr_path_immediate_close(path);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_immediate_close error|%d|", ret);
        }
    }
    if (path->path_state < KVR_PATH_STATE_CLOSED) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|closed path:%ui|", path->path_id);
        const kvr_int_t ret = kvr_path_closed(path);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_closed error|%d|", ret);
        }
    }
}

void kvr_timer_path_draining_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    kvr_send_ctl_t *ctl = ctl_of(user_data);
    kvr_connection_t *conn = ctl->ctl_conn;
    kvr_path_ctx_t *path = ctl->ctl_path;
    if (path->path_state < KVR_PATH_STATE_CLOSED) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|close path:%ui|", path->path_id);
        const kvr_int_t ret = kvr_path_closed(path);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_closed error|%d|", ret);
        }
    }
}
