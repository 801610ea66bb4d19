/*
 * Carries application datagrams over a connection: works out the largest payload a packet can
 * hold, queues frames, hands received data up and reports acknowledgements and losses. Both send
 * calls check the connection state and peer support, choose a packet type, check for room, write
 * the frame, then wake the connection, keep a probe copy and run the engine. Their shared state,
 * such as the size limit, the wait and notice flags and the list of early-data copies, lives on
 * the connection. Datagrams sent in 0-RTT are copied so that they can be sent again under their
 * old ids through the batch path.
 */
#include "src/transport/datagram/kvr_datagram.h"

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Header bytes the MSS leaves room for: flags and a 4-byte packet number
// around the DCID; a long header adds the version, both ID lengths and a
// 2-byte Length.
constexpr size_t kShortHeaderExtra = 5;
// 1 byte of flags, 4 of packet number, 4 of version, 2 for the ID lengths and 2 of Length make 13.
// The IDs themselves are added where the header size is computed.
constexpr size_t kLongHeaderExtra = 13;
// Besides the header: the frame's type and 2-byte Length; against the
// peer's UDP payload limit also the AEAD tag and room for other frames.
// An FEC scheme reserves 12 bytes more in each packet.
constexpr size_t kPacketReserve = 3;
// The 3 frame bytes and a 16-byte tag take 19, which leaves 16 for other frames.
constexpr size_t kUdpReserve = 35;
constexpr size_t kFecReserve = 12;

bool has(const kvr_connection_t *conn, kvr_conn_flag_t f) { return (conn->conn_flag & f) != 0; }
bool can_send_1rtt(const kvr_connection_t *conn) { return has(conn, KVR_CONN_FLAG_CAN_SEND_1RTT); }
bool peer_takes_datagrams(const kvr_connection_t *conn) { return conn->remote_settings.max_datagram_frame_size != 0; }

// The application's datagram callbacks, while its connection exists.
const kvr_datagram_callbacks_t *app_cbs(const kvr_connection_t *conn) {
    if (conn->app_proto_cbs == nullptr || !has(conn, KVR_CONN_FLAG_UPPER_CONN_EXIST)) {
        return nullptr;
    }
    // Points into the application's table, whose single entries may still be null; callers test
    // the one they need.
    return &conn->app_proto_cbs->dgram_cbs;
}

// Set for refusals that 1-RTT keys can cure. A full send queue is marked with sndq_full instead.
void wait_for_1rtt(kvr_connection_t *conn) { conn->conn_flag |= KVR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT; }

// The packet type a datagram goes in now: short header with 1-RTT keys,
// 0-RTT for a client that may send early data; -KVR_EAGAIN otherwise.
kvr_int_t choose_packet_type(kvr_connection_t *conn, kvr_pkt_type_t *type) {
    if (can_send_1rtt(conn)) {
        *type = KVR_PTYPE_SHORT_HEADER;
        return 0;
    }
    // A server never passes this test and so has to wait for 1-RTT keys. The null test on tls must
    // stay ahead of the readiness query.
    if (conn->conn_type != KVR_CONN_TYPE_CLIENT || conn->conn_state != KVR_CONN_STATE_CLIENT_INITIAL_SENT ||
        conn->tls == nullptr || !kvr_tls_is_ready_to_send_early_data(conn->tls)) {
        kvr_log(conn->log, KVR_LOG_INFO, "|does_not_support_0rtt_when_sending_datagram|");
        wait_for_1rtt(conn);
        return -KVR_EAGAIN;
    }
    conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
    *type = KVR_PTYPE_0RTT;
    return 0;
}

// Room for one more datagram packet: the send queue's packet limit and, in
// 0-RTT, the early packet budget.
kvr_int_t check_room(kvr_connection_t *conn, kvr_pkt_type_t type) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    if (!kvr_send_queue_can_write(q)) {
        // Marks the queue so the refusal is remembered after the caller gets -KVR_EAGAIN.
        q->sndq_full = KVR_TRUE;
        kvr_log(conn->log, KVR_LOG_DEBUG, "|too many packets used|ctl_packets_used:%ud|", kvr_clamp_u32(q->sndq_packets_used));
        return -KVR_EAGAIN;
    }
    // A count equal to the maximum already refuses, and the sender is then left waiting for 1-RTT.
    if (type == KVR_PTYPE_0RTT && conn->zero_rtt_count >= KVR_DGRAM_MAX_0RTT_PACKETS) {
        wait_for_1rtt(conn);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|too many 0rtt packets|zero_rtt_count:%ud|", conn->zero_rtt_count);
        return -KVR_EAGAIN;
    }
    return 0;
}

// The frame, and in 0-RTT the copy kept for a resend; failures are
// connection errors.
kvr_int_t write_one(kvr_connection_t *conn, kvr_pkt_type_t type, const void *data, size_t len, uint64_t *id,
                    bool use_supplied_id, kvr_data_qos_level_t qos) {
    // id works both ways: with use_supplied_id the frame takes the number passed in, otherwise the
    // number chosen for it comes back through the pointer.
    kvr_int_t ret = kvr_write_datagram_frame_to_packet(conn, type, static_cast<const unsigned char *>(data), len, id,
                                                       use_supplied_id, qos);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|write_datagram_frame_to_packet_error|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return ret;
    }
    if (type == KVR_PTYPE_0RTT) {
        // Has to follow the frame write, because only then does *id hold the final number that the
        // resend must repeat.
        ret = kvr_conn_buff_0rtt_datagram(conn, data, len, *id, qos);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|unable_to_buffer_0rtt_datagram_data_error|");
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return ret;
        }
    }
    return 0;
}

// Onto the active queue, so the next run sends what was queued.
void wake(kvr_connection_t *conn) {
    // Only schedules the connection. The run itself is left to run_now, after the probe copy has
    // been made.
    if (conn->engine != nullptr) {
        kvr_engine_schedule_conn_now(conn->engine, conn);
    }
}

// The last eligible datagram is sent once more when the probe timer fires;
// the probe itself (QoS PROBING) never re-arms it.
void keep_for_probe(kvr_connection_t *conn, const void *data, size_t len, kvr_data_qos_level_t qos) {
    const kvr_usec_t probe = conn->conn_settings.datagram_redundant_probe;
    kvr_var_buf_t *last = conn->last_dgram;
    // Each of these leaves the earlier copy and its timer as they were. A negative timer id means
    // none was registered, and a datagram larger than the buffer is not kept.
    if (probe == 0 || qos > KVR_DATA_QOS_NORMAL || conn->dgram_probe_timer < 0 || last == nullptr ||
        last->buf_len < len) {
        return;
    }
    // An empty datagram may come with a null pointer, which memcpy must not be given.
    if (len != 0) {
        std::memcpy(last->data, data, len);
    }
    last->data_len = len;
    // Each eligible send moves the expiry on. With a probe of 50000, a send at 1000000 asks for
    // 1050000, and another at 1030000 asks for 1080000 and replaces the copy.
    kvr_conn_gp_timer_set(conn, conn->dgram_probe_timer, kvr_add_sat(kvr_monotonic_timestamp(), probe));
    kvr_log(conn->log, KVR_LOG_DEBUG, "|start_dgram_probe_timer|data_len:%z|", len);
}

// Last step of a send, so the queued frame, the schedule entry and the probe timer are all in
// place when the engine processes the connection.
void run_now(kvr_connection_t *conn) {
    if (conn->engine != nullptr) {
        kvr_engine_conn_logic(conn->engine, conn);
    }
}

}  // namespace

// ---- MSS ----

void kvr_datagram_record_mss(kvr_connection_t *conn) {
    // Works the limit out afresh from the current IDs, peer settings and packet size. A rise is
    // announced to the application; a fall is normally just stored, apart from the single notice
    // of 0 below.
    const bool server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    const uint64_t peer_max_frame = conn->remote_settings.max_datagram_frame_size;
    uint64_t mss = 0;
    // A server without 1-RTT keys has nothing to send datagrams in.
    if ((can_send_1rtt(conn) || !server) && peer_max_frame > 2) {
        // With 8-byte IDs a short header counts 8 + 5 = 13 bytes and a long one 8 + 8 + 13 = 29.
        const size_t header = can_send_1rtt(conn)
                                  ? size_t{conn->dcid_set.current_dcid.cid_len} + kShortHeaderExtra
                                  : size_t{conn->dcid_set.current_dcid.cid_len} +
                                        conn->scid_set.user_scid.cid_len + kLongHeaderExtra;
        const size_t fec = conn->conn_settings.fec_params.fec_encoder_scheme != 0 ? kFecReserve : 0;
        // Saturating, so a peer limit smaller than the overhead gives 0 instead of wrapping to a
        // huge size.
        const uint64_t by_udp =
            kvr_sub_sat(conn->remote_settings.max_udp_payload_size, uint64_t{header} + kUdpReserve + fec);
        const uint64_t by_packet = kvr_sub_sat(conn->pkt_out_size, uint64_t{header} + kPacketReserve + fec);
        // With a 13-byte header, no FEC, a peer frame limit of 65535, a UDP limit of 1500 and
        // 1200-byte packets, the candidates are 65532, 1452 and 1184, so the result is 1184. The
        // UINT16_MAX cap keeps the cast below from cutting bits off, and the test above keeps the
        // subtraction of 3 from wrapping.
        mss = std::min({peer_max_frame - 3, by_udp, by_packet, uint64_t{UINT16_MAX}});
    }
    const uint16_t old = conn->dgram_mss;
    conn->dgram_mss = static_cast<uint16_t>(mss);
    if (mss > old) {
        // The flag outlives this call. If the callback or the user data is not there yet, the
        // notice waits for a later call and then reports the limit current at that time.
        conn->conn_flag |= KVR_CONN_FLAG_DGRAM_MSS_NOTIFY;
    } else if (mss == 0 && can_send_1rtt(conn) && !has(conn, KVR_CONN_FLAG_NO_DGRAM_NOTIFIED)) {
        // Once the keys exist, no datagram support is news worth one call.
        conn->conn_flag |= KVR_CONN_FLAG_DGRAM_MSS_NOTIFY | KVR_CONN_FLAG_NO_DGRAM_NOTIFIED;
    }
    const kvr_datagram_callbacks_t *cbs = app_cbs(conn);
    if (has(conn, KVR_CONN_FLAG_DGRAM_MSS_NOTIFY) && cbs != nullptr && cbs->datagram_mss_updated_notify != nullptr &&
        conn->dgram_data != nullptr) {
        // Cleared before the call, because a callback that sets its user data comes back into this
        // function and would otherwise be notified again from inside itself.
        conn->conn_flag &= ~KVR_CONN_FLAG_DGRAM_MSS_NOTIFY;
        kvr_engine_callback_scope in_cb(conn->engine);
        cbs->datagram_mss_updated_notify(conn, conn->dgram_mss, conn->dgram_data);
    }
}

size_t kvr_datagram_get_mss(kvr_connection_t *conn) { return conn != nullptr ? conn->dgram_mss : 0; }

void kvr_datagram_set_user_data(kvr_connection_t *conn, void *dgram_data) {
    if (conn == nullptr) {
        return;
    }
    conn->dgram_data = dgram_data;
    // The new user data can release a notice that was held back for lack of it, so the application
    // may be called before this returns.
    kvr_datagram_record_mss(conn);
}

void *kvr_datagram_get_user_data(kvr_connection_t *conn) { return conn != nullptr ? conn->dgram_data : nullptr; }

// ---- sending ----

kvr_int_t kvr_datagram_send(kvr_connection_t *conn, const void *data, size_t data_len, uint64_t *dgram_id,
                            kvr_data_qos_level_t qos_level) {
    if (conn == nullptr || (data == nullptr && data_len != 0)) {
        return -KVR_EPARAM;
    }
    // Relies on the order of the state enum: CLOSING and everything after it refuse datagrams.
    if (conn->conn_state >= KVR_CONN_STATE_CLOSING) {
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |conn closing, cannot send datagram|size:%ud|", kvr_conn_addr_str(conn),
                kvr_clamp_u32(data_len));
        return -KVR_CLOSING;
    }
    // Zero has two meanings. Before 1-RTT keys the peer's setting may simply not have arrived, so
    // the caller is told to retry; with the keys in place it means the peer takes no datagrams.
    if (!peer_takes_datagrams(conn)) {
        if (!can_send_1rtt(conn)) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|waiting_for_max_datagram_frame_size_from_peer|");
            wait_for_1rtt(conn);
            return -KVR_EAGAIN;
        }
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |does not support datagram|size:%ud|", kvr_conn_addr_str(conn),
                kvr_clamp_u32(data_len));
        return -KVR_EDGRAM_NOT_SUPPORTED;
    }
    // The limit is inclusive: with a dgram_mss of 1184, 1184 bytes pass and 1185 do not.
    if (data_len > conn->dgram_mss) {
        kvr_log(conn->log, KVR_LOG_INFO, "|datagram_is_too_large|data_len:%ud|", kvr_clamp_u32(data_len));
        return -KVR_EDGRAM_TOO_LARGE;
    }
    kvr_pkt_type_t type;
    kvr_int_t ret = choose_packet_type(conn, &type);
    if (ret == 0) {
        ret = check_room(conn, type);
    }
    if (ret != 0) {
        return ret;
    }
    // Called before the frame is queued, so it sees the connection as it was without this
    // datagram.
    kvr_conn_check_app_limit(conn);
    uint64_t id = 0;
    ret = write_one(conn, type, data, data_len, &id, false, qos_level);
    if (ret != 0) {
        return ret;
    }
    // Filled in before the engine runs below, and left untouched when the send fails.
    if (dgram_id != nullptr) {
        *dgram_id = id;
    }
    wake(conn);
    keep_for_probe(conn, data, data_len, qos_level);
    run_now(conn);
    return 0;
}

// Entries are queued in order up to the first one refused, and those already queued still go out.
// An error code can therefore come with a non-zero sent_cnt, which callers must read as well.
kvr_int_t kvr_datagram_send_multiple_internal(kvr_connection_t *conn, const struct iovec *iov,
                                              uint64_t *dgram_id_list, size_t iov_size, size_t *sent_cnt,
                                              size_t *sent_bytes, kvr_data_qos_level_t qos_level,
                                              bool use_supplied_dgram_id) {
    // Zeroed ahead of the parameter check, so the counters are defined even when the call is
    // rejected.
    if (sent_cnt != nullptr) {
        *sent_cnt = 0;
    }
    if (sent_bytes != nullptr) {
        *sent_bytes = 0;
    }
    if (conn == nullptr || iov == nullptr || sent_cnt == nullptr || sent_bytes == nullptr || iov_size == 0 ||
        (use_supplied_dgram_id && dgram_id_list == nullptr)) {
        return -KVR_EPARAM;
    }
    if (conn->conn_state >= KVR_CONN_STATE_CLOSING) {
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |conn closing, cannot send datagram|", kvr_conn_addr_str(conn));
        return -KVR_CLOSING;
    }
    if (!peer_takes_datagrams(conn)) {
        if (!can_send_1rtt(conn)) {
            wait_for_1rtt(conn);
            return -KVR_EAGAIN;
        }
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |does not support datagram|", kvr_conn_addr_str(conn));
        return -KVR_EDGRAM_NOT_SUPPORTED;
    }
    kvr_pkt_type_t type;
    // One packet type serves the whole batch, while room is checked again for each entry because
    // every frame written uses some up.
    kvr_int_t ret = choose_packet_type(conn, &type);
    if (ret != 0) {
        return ret;
    }
    kvr_conn_check_app_limit(conn);
    size_t i = 0;
    for (; i < iov_size; i++) {
        const void *data = iov[i].iov_base;
        const size_t len = iov[i].iov_len;
        if (data == nullptr && len != 0) {
            ret = -KVR_EPARAM;
            break;
        }
        if (len > conn->dgram_mss) {
            kvr_log(conn->log, KVR_LOG_INFO, "|datagram_is_too_large|data_len:%ud|", kvr_clamp_u32(len));
            // The entries before it are queued: they still go out below.
            ret = -KVR_EDGRAM_TOO_LARGE;
            break;
        }
        if ((ret = check_room(conn, type)) != 0) {
            break;
        }
        uint64_t id = use_supplied_dgram_id ? dgram_id_list[i] : 0;
        // Leaves at once without waking or running the connection, since write_one has already
        // recorded a connection error. The counters keep the entries queued before it.
        if ((ret = write_one(conn, type, data, len, &id, use_supplied_dgram_id, qos_level)) != 0) {
            return ret;
        }
        if (dgram_id_list != nullptr) {
            // Only entries actually queued get an id; slots from the refused entry onwards keep
            // their old content.
            dgram_id_list[i] = id;
        }
        ++*sent_cnt;
        *sent_bytes += len;
    }
    // Nothing was queued, so there is nothing to run for. ret holds the reason the first entry was
    // refused.
    if (*sent_cnt == 0) {
        return ret;
    }
    wake(conn);
    // The last entry queued, not the last one given: with 3 of 5 sent this is iov[2]. Only that
    // one is kept for the probe.
    const struct iovec &last = iov[*sent_cnt - 1];
    keep_for_probe(conn, last.iov_base, last.iov_len, qos_level);
    run_now(conn);
    // 0 means the whole batch was queued. Otherwise iov[*sent_cnt] is the entry that was refused,
    // and a retry can start there.
    return ret;
}

kvr_int_t kvr_datagram_send_multiple(kvr_connection_t *conn, const struct iovec *iov, uint64_t *dgram_id_list,
                                     size_t iov_size, size_t *sent_cnt, size_t *sent_bytes,
                                     kvr_data_qos_level_t qos_level) {
    return kvr_datagram_send_multiple_internal(conn, iov, dgram_id_list, iov_size, sent_cnt, sent_bytes, qos_level,
                                               false);
}

// ---- notices ----

void kvr_datagram_notify_write(kvr_connection_t *conn) {
    const kvr_datagram_callbacks_t *cbs = app_cbs(conn);
    // Unlike the MSS notice, this one goes out even when no user data has been set.
    if (peer_takes_datagrams(conn) && cbs != nullptr && cbs->datagram_write_notify != nullptr) {
        kvr_engine_callback_scope in_cb(conn->engine);
        cbs->datagram_write_notify(conn, conn->dgram_data);
    }
}

// A packet with a po_origin is another copy of a datagram, so the origin's mark is checked too:
// once the origin is acknowledged, an acknowledgement of the copy is not reported again. The
// function only reads the marks, so it must be called before the caller sets po_acked on this
// packet.
bool kvr_datagram_ack_is_new(kvr_connection_t *conn, const kvr_packet_out_t *packet_out) {
    const kvr_packet_out_t *origin = packet_out->po_origin;
    if (packet_out->po_acked != 0 || (origin != nullptr && origin->po_acked != 0)) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|datagram already notified|dgram_id:%ui|", packet_out->po_dgram_id);
        return false;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|notify datagram acked to app|dgram_id:%ui|", packet_out->po_dgram_id);
    return true;
}

bool kvr_datagram_loss_is_heard(const kvr_connection_t *conn) {
    const kvr_datagram_callbacks_t *cbs = app_cbs(conn);
    return cbs != nullptr && cbs->datagram_lost_notify != nullptr;
}

void kvr_datagram_notify_ack(kvr_connection_t *conn, uint64_t dgram_id) {
    const kvr_datagram_callbacks_t *cbs = app_cbs(conn);
    if (cbs != nullptr && cbs->datagram_acked_notify != nullptr) {
        kvr_engine_callback_scope in_cb(conn->engine);
        cbs->datagram_acked_notify(conn, dgram_id, conn->dgram_data);
    }
}

kvr_int_t kvr_datagram_notify_loss(kvr_connection_t *conn, uint64_t dgram_id) {
    // Also proves that app_proto_cbs and the loss callback are non-null, which the direct call
    // below relies on.
    if (!kvr_datagram_loss_is_heard(conn)) {
        return 0;
    }
    kvr_engine_callback_scope in_cb(conn->engine);
    // The application's own return value is passed on, so its meaning has to match what the caller
    // expects from this function; 0 is also the answer when nobody listens.
    return conn->app_proto_cbs->dgram_cbs.datagram_lost_notify(conn, dgram_id, conn->dgram_data);
}

// ---- receiving ----

uint64_t kvr_datagram_recv_time_delta(kvr_usec_t now, kvr_usec_t recv_time) {
    // A receive time the application stamped ahead of our clock is no delay.
    return kvr_time_diff(now, recv_time);
}

kvr_int_t kvr_process_datagram_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const unsigned char *data,
                                     size_t len) {
    // An empty datagram carries nothing to hand over.
    if (len == 0) {
        return 0;
    }
    const kvr_datagram_callbacks_t *cbs = app_cbs(conn);
    // A frame without a reader is dropped and still reported as processed.
    if (cbs == nullptr || cbs->datagram_read_notify == nullptr) {
        return 0;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_datagram_read|data_len:%z|", len);
    // Microseconds between the packet's arrival and this hand-over: received at 5000000 and read
    // at 5000200 gives 200. It only makes sense if pkt_recv_time follows the same monotonic clock.
    const uint64_t delta = kvr_datagram_recv_time_delta(kvr_monotonic_timestamp(), packet_in->pkt_recv_time);
    kvr_engine_callback_scope in_cb(conn->engine);
    cbs->datagram_read_notify(conn, conn->dgram_data, data, len, delta);
    return 0;
}

// ---- 0-RTT copies ----

kvr_datagram_0rtt_buffer_t *kvr_datagram_create_0rtt_buffer(const void *data, size_t data_len, uint64_t dgram_id,
                                                            int qos_level) {
    // Zeroed, so an empty datagram keeps a null base with length 0, a pair the batch send accepts.
    auto *buffer = static_cast<kvr_datagram_0rtt_buffer_t *>(kvr_calloc(1, sizeof(kvr_datagram_0rtt_buffer_t)));
    if (buffer == nullptr) {
        return nullptr;
    }
    if (data_len != 0) {
        // The copy belongs to the record, because the caller's data need not live until the
        // resend. If this allocation fails the record is freed too, so no half-filled one is
        // returned.
        buffer->iov.iov_base = kvr_malloc(data_len);
        if (buffer->iov.iov_base == nullptr) {
            kvr_free(buffer);
            return nullptr;
        }
        std::memcpy(buffer->iov.iov_base, data, data_len);
    }
    buffer->iov.iov_len = data_len;
    buffer->dgram_id = dgram_id;
    buffer->qos_level = qos_level;
    kvr_init_list_head(&buffer->list);
    return buffer;
}

// Does not unlink the record, so one that is on a list must be taken off first.
void kvr_datagram_destroy_0rtt_buffer(kvr_datagram_0rtt_buffer_t *buffer) {
    if (buffer == nullptr) {
        return;
    }
    kvr_free(buffer->iov.iov_base);
    kvr_free(buffer);
}

// Sends the kept early datagrams again in list order and stops at the first batch that fails. Kept
// QoS levels A, A, B, A make three batches, because only neighbours of one level are joined.
kvr_int_t kvr_conn_resend_0rtt_datagram(kvr_connection_t *conn) {
    struct iovec iov[KVR_DGRAM_RESEND_BATCH];
    uint64_t ids[KVR_DGRAM_RESEND_BATCH];
    kvr_int_t ret = 0;
    kvr_list_head_t *pos = conn->dgram_0rtt_buffer_list.next;
    // The receive path is in the middle of a packet: the connection runs
    // after it (CRYPTO asks for an immediate run), not from inside it.
    kvr_engine_callback_scope defer_run(conn->engine);
    while (pos != &conn->dgram_0rtt_buffer_list && ret == 0) {
        // One batch holds datagrams of one QoS level, in the order sent.
        const auto qos = static_cast<kvr_data_qos_level_t>(
            kvr_list_entry(pos, kvr_datagram_0rtt_buffer_t, list)->qos_level);
        size_t n = 0;
        // pos moves only past entries that were taken, so a break leaves it on the first entry of
        // the next batch. The first entry always matches its own level, so n is at least 1 and the
        // outer loop makes progress.
        for (; n < KVR_DGRAM_RESEND_BATCH && pos != &conn->dgram_0rtt_buffer_list; n++, pos = pos->next) {
            const auto *kept = kvr_list_entry(pos, kvr_datagram_0rtt_buffer_t, list);
            if (kept->qos_level != qos) {
                break;
            }
            // Copies the pointer and length only. The payload still belongs to the kept record,
            // which must stay alive until the send returns.
            iov[n] = kept->iov;
            ids[n] = kept->dgram_id;
        }
        size_t sent = 0, bytes = 0;
        // The ids are supplied, so later acknowledgements and losses carry the numbers the
        // application was given in 0-RTT.
        ret = kvr_datagram_send_multiple_internal(conn, iov, ids, n, &sent, &bytes, qos, true);
        if (ret == 0 && sent != n) {
            ret = -KVR_EAGAIN;
        }
        if (ret != 0) {
            if (n == KVR_DGRAM_RESEND_BATCH) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|unable_to_resend_0rtt_pkts_in_1rtt_way|");
            } else {
                kvr_log(conn->log, KVR_LOG_ERROR, "|unbale_to_resend_0rtt_pkts_in_1rtt_way|");
            }
            // Any refusal, even a full send queue, becomes a connection error here; the copies are
            // freed below, so there is no second try.
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
    }
    // Runs after success and failure alike, and only after the loop, whose iov entries point into
    // these records.
    kvr_conn_free_0rtt_datagrams(conn);
    return ret;
}
