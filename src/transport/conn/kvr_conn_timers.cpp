// The connection's timer callbacks and its timer manager.
#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_random.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"

void kvr_conn_dgram_probe_timeout(kvr_gp_timer_id_t id, kvr_usec_t now, void *user_data) {
    (void)id;
    (void)now;
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    if (conn->last_dgram == nullptr || conn->last_dgram->data_len == 0) {
        return;
    }
    const kvr_int_t ret = kvr_datagram_send(conn, conn->last_dgram->data, conn->last_dgram->data_len, nullptr,
                                            KVR_DATA_QOS_PROBING);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|timer_based_dgram_probe|ret:%d|dgram_sz:%z|", ret,
            conn->last_dgram->data_len);
}

// ---- timers ----

kvr_msec_t kvr_conn_idle_timeout_ms(const kvr_connection_t *conn) {
    kvr_idle_timeout_input_t in{};
    in.is_server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    in.handshake_completed = (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_COMPLETED) != 0;
    in.init_idle_time_out = conn->conn_settings.init_idle_time_out;
    in.local_max_idle_timeout = conn->local_settings.max_idle_timeout;
    in.peer_max_idle_timeout = conn->remote_settings.max_idle_timeout;
    return kvr_idle_timeout_ms(in);
}

void kvr_timer_conn_idle_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    conn->conn_flag |= KVR_CONN_FLAG_TIME_OUT;
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "idle timeout";
    }
}

void kvr_timer_conn_draining_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    static_cast<kvr_connection_t *>(user_data)->conn_flag |= KVR_CONN_FLAG_TIME_OUT;
}

void kvr_timer_ping_timeout(kvr_timer_type_t, kvr_usec_t now, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    conn->conn_flag |= KVR_CONN_FLAG_PING;
    if (conn->conn_type == KVR_CONN_TYPE_CLIENT && conn->conn_settings.ping_on) {
        kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_PING, now, KVR_PING_TIMEOUT_US);
    }
}

namespace {
void on_scid_removed(void *ctx, const kvr_cid_inner_t *entry) {
    auto *conn = static_cast<kvr_connection_t *>(ctx);
    kvr_remove_conns_hash(conn->engine->conns_hash, conn, entry->cid.cid_buf, entry->cid.cid_len);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|retired->removed|cid:%s|seq:%ui|len:%d|",
            kvr_cid_hex(&entry->cid, conn->engine->scid_buf), entry->cid.cid_seq_num,
            static_cast<int32_t>(entry->cid.cid_len));
}
}  // namespace

void kvr_timer_retire_cid_timeout(kvr_timer_type_t, kvr_usec_t now, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    const kvr_usec_t next = kvr_cid_set_remove_retired(&conn->scid_set, now, on_scid_removed, conn);
    if (next != KVR_CID_NEVER_RETIRED) {
        kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_RETIRE_CID, next, 0);
    }
}

void kvr_timer_pmtud_probing_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    static_cast<kvr_connection_t *>(user_data)->conn_flag |= KVR_CONN_FLAG_PMTUD_PROBING;
}

void kvr_timer_linger_close_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    conn->conn_flag &= ~KVR_CONN_FLAG_LINGER_CLOSING;
    if (kvr_conn_immediate_close(conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_immediate_close error|");
    }
}

void kvr_timer_key_update_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    if (conn->tls != nullptr) {
        kvr_tls_discard_old_1rtt_keys(conn->tls);
    }
}

void kvr_timer_fec_conn_queue_rpr_timeout(kvr_timer_type_t, kvr_usec_t, void *user_data) {
    auto *conn = static_cast<kvr_connection_t *>(user_data);
    const kvr_conn_settings_t &s = conn->conn_settings;
    if (!s.enable_encode_fec || s.fec_params.fec_encoder_scheme != KVR_PACKET_MASK_CODE ||
        conn->conn_send_queue == nullptr) {
        return;
    }
    // Early repair packets go to the front of the send list.
    for (const int mode : {0, 2, 3, 4}) {
        const kvr_int_t ret = kvr_send_repair_packets_ahead(conn, &conn->conn_send_queue->sndq_send_packets, mode);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR,
                    "|quic_fec|kvr_process_fec_protected_packet|kvr_send_repair_packets_ahead error: %d|", ret);
        }
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|send repair packets ahead finished");
}

namespace {

void stream_close_timeout(kvr_timer_type_t, kvr_usec_t now, void *user_data) {
    kvr_timer_stream_close_timeout(static_cast<kvr_connection_t *>(user_data), now);
}

}  // namespace

// Slots 0-7 are set only in the path managers of the send controllers.
const kvr_timer_callbacks_t kvr_conn_timer_callbacks = {{
    kvr_timer_ack_timeout,
    kvr_timer_ack_timeout,
    kvr_timer_ack_timeout,
    kvr_timer_loss_detection_timeout,
    kvr_timer_pacing_timeout,
    kvr_timer_nat_rebinding_timeout,
    kvr_timer_path_idle_timeout,
    kvr_timer_path_draining_timeout,
    kvr_timer_conn_idle_timeout,
    kvr_timer_conn_draining_timeout,
    stream_close_timeout,
    kvr_timer_ping_timeout,
    kvr_timer_retire_cid_timeout,
    kvr_timer_linger_close_timeout,
    kvr_timer_key_update_timeout,
    kvr_timer_pmtud_probing_timeout,
    kvr_timer_fec_conn_queue_rpr_timeout,
}};

void kvr_timer_init(kvr_timer_manager_t *manager, kvr_log_t *log, void *user_data) {
    kvr_timer_init(manager, log, &kvr_conn_timer_callbacks, user_data);
}

void kvr_conn_init_timer_manager(kvr_connection_t *conn) {
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    kvr_timer_destroy_gp_timer_list(m);
    kvr_timer_init(m, conn->log, conn);
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_timer_set(m, KVR_TIMER_CONN_IDLE, now, kvr_msec_to_usec(kvr_conn_idle_timeout_ms(conn)));
    if (conn->conn_type == KVR_CONN_TYPE_CLIENT && conn->conn_settings.ping_on) {
        kvr_timer_set(m, KVR_TIMER_PING, now, KVR_PING_TIMEOUT_US);
    }
}

void kvr_conn_timer_expire(kvr_connection_t *conn, kvr_usec_t now) {
    kvr_timer_expire(&conn->conn_timer_manager, now);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_CLOSED && path->path_send_ctl != nullptr) {
            kvr_timer_expire(&path->path_send_ctl->path_timer_manager, now);
        }
    }
}

kvr_int_t kvr_conn_gp_timer_set(kvr_connection_t *conn, kvr_gp_timer_id_t id, kvr_usec_t expire_time) {
    // The manager logs the set itself.
    return kvr_timer_gp_timer_set(&conn->conn_timer_manager, id, expire_time);
}
