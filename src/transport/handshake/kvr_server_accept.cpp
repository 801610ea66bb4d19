/*
 * Decides what becomes of a server connection's Initial, answers with Retry or Version Negotiation
 * packets, and performs the client's switch after a Retry. On the server, control runs through
 * address validation, TLS creation and the application's accept callback, and the first nonzero
 * result ends the run. On the client, a Retry replaces the destination ID, resets the Initial keys
 * and the send control, and then rebuilds queued packets, in that order. Both sides share
 * conn_flag, retry_scid and the connection-ID sets. Small queries on version, keys and address
 * validation complete the set.
 */
#include "src/transport/handshake/kvr_server_accept.h"

#include <arpa/inet.h>

#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/conn/kvr_token.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

constexpr uint32_t kVersionV1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;
// Largest Retry: header, two 20-byte IDs, a 256-byte token and the tag.
constexpr size_t kRetryBufLen = 1 + 4 + 1 + KVR_MAX_CID_LEN + 1 + KVR_MAX_CID_LEN + KVR_MAX_TOKEN_LEN + 16;
// A connection that only answered with Version Negotiation goes right
// after the packet left.
constexpr kvr_usec_t kVnReleaseDelay = 1;

// The clock value is cut down to whole seconds before the lifetime is added: 1700000000900000
// becomes 1700000000. The sum is narrowed to 32 bits and put in network byte order, the form in
// which it is handed to the token generator.
uint32_t retry_token_expiry_be() {
    const uint64_t now_s = kvr_realtime_timestamp() / 1000000;
    return htonl(static_cast<uint32_t>(now_s + KVR_RETRY_TOKEN_LIFETIME_S));
}

// Token check and the Retry decision. 0 to go on to TLS creation.
kvr_int_t validate_address(kvr_connection_t *conn, kvr_packet_in_t *packet_in) {
    // The flag is tested first, so a connection whose token has already passed does not have it
    // checked again.
    if ((conn->conn_flag & KVR_CONN_FLAG_TOKEN_OK) ||
        kvr_conn_check_token(conn, conn->conn_token, conn->conn_token_len)) {
        return 0;
    }
    // Draft 29 connections are accepted without address validation.
    if (conn->version != KVR_VERSION_V1) {
        return 0;
    }
    kvr_log(conn->log, KVR_LOG_INFO, "|check_token fail|conn:%p|%s|", static_cast<void *>(conn),
            kvr_conn_addr_str(conn));
    if (conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT) {
        // Packets from before the client saw the Retry are dropped; one that
        // answers it without a good token ends the connection.
        if (packet_in == nullptr || kvr_cid_is_equal(&packet_in->pi_pkt.pkt_dcid, &conn->retry_scid) != 0) {
            return -KVR_EIGNORE_PKT;
        }
        return kvr_conn_record_peer_error(conn, TRA_INVALID_TOKEN);
    }
    // Retry is opt-in. Without the callback, or when it returns anything but 1, the connection
    // goes on to TLS creation although no token was accepted.
    const kvr_conn_retry_packet_condition_check_pt check = conn->transport_cbs.conn_retry_packet_condition_check;
    if (check == nullptr) {
        return 0;
    }
    int want;
    {
        // The inner braces end the callback scope as soon as the application returns, so the
        // result is acted on outside it.
        kvr_engine_callback_scope in_cb(conn->engine);
        want = check(conn->engine, conn, &conn->scid_set.user_scid, conn->user_data);
    }
    if (want != 1) {
        return 0;
    }
    unsigned char token[KVR_MAX_TOKEN_LEN];
    size_t token_len = sizeof token;
    if (kvr_conn_generate_and_encrypt_token(conn, token, &token_len, retry_token_expiry_be()) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|gen retry token failed|");
        kvr_log(conn->log, KVR_LOG_ERROR, "|send retry packet failed|");
        return -KVR_ESEND_RETRY;
    }
    // A successful send also records retry_scid and sets KVR_CONN_FLAG_RETRY_SENT, which is what
    // the branch above tests when the next packet arrives. The current Initial is then reported as
    // ignorable, and because the caller stops on any nonzero value, no TLS state is created for
    // it.
    if (kvr_conn_send_retry(conn, token, static_cast<unsigned>(token_len)) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|send retry packet failed|");
        return -KVR_ESEND_RETRY;
    }
    // The client comes back with the token.
    return -KVR_EIGNORE_PKT;
}

// Encodes the local transport parameters and hands them to TLS creation. The config points into
// the stack buffer tp, so that pointer is good only until this function returns. An encoding
// failure becomes -KVR_TLS_FATAL, while a TLS creation failure is passed on with its own code.
kvr_int_t create_server_tls(kvr_connection_t *conn) {
    uint8_t tp[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t tp_len = 0;
    if (kvr_conn_encode_local_tp(conn, tp, sizeof tp, &tp_len) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|create server tls error|");
        return -KVR_TLS_FATAL;
    }
    kvr_tls_config_t cfg{};
    cfg.trans_params = tp;
    cfg.trans_params_len = tp_len;
    cfg.reset_stream_at = conn->local_settings.reset_stream_at ? 1 : 0;
    // The Initial keys come from the ID the client's Initial was sent to.
    const kvr_cid_t *odcid = (conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT) ? &conn->retry_scid : &conn->original_dcid;
    const kvr_int_t ret = kvr_conn_create_tls(conn, &cfg, odcid);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|create server tls error|");
    }
    return ret;
}

kvr_path_ctx_t *initial_path(kvr_connection_t *conn) { return conn->conn_initial_path; }

// The Retry's source ID replaces the client's first destination ID
// everywhere it is used.
void switch_dcid(kvr_connection_t *conn, const kvr_cid_t *retry_scid) {
    kvr_cid_copy(&conn->retry_scid, retry_scid);
    // The first entry of path 0's ID list is overwritten in place instead of a second one being
    // added, so the client's invented ID does not stay behind as a usable one. An empty or absent
    // list is skipped, and the other copies are still updated.
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->dcid_set, 0);
    if (inner != nullptr && !kvr_list_empty(&inner->cid_list)) {
        auto *first = kvr_list_entry(inner->cid_list.next, kvr_cid_inner_t, list);
        // The sequence number is saved and written back so that the entry keeps its number
        // whatever kvr_cid_set does to that field.
        const uint64_t seq = first->cid.cid_seq_num;
        kvr_cid_set(&first->cid, retry_scid->cid_buf, retry_scid->cid_len);
        first->cid.cid_seq_num = seq;
        first->cid.path_id = 0;
    }
    // The current ID, its hex string and the initial path's copy must change together with the
    // list entry, or parts of the connection would go on using different IDs.
    kvr_cid_set(&conn->dcid_set.current_dcid, retry_scid->cid_buf, retry_scid->cid_len);
    kvr_cid_hex(retry_scid, conn->dcid_set.current_dcid_str);
    if (kvr_path_ctx_t *path = initial_path(conn); path != nullptr) {
        kvr_cid_set(&path->path_dcid, retry_scid->cid_buf, retry_scid->cid_len);
    }
}

// A queued packet again, under the new destination ID: payload (without
// its send padding), frame bits and stream records. 0 or -KVR_EWRITE_PKT.
kvr_int_t reassemble_packet(kvr_connection_t *conn, kvr_packet_out_t *old) {
    // The old packet cannot simply be readdressed: its header holds the old ID, and the new ID may
    // have another length, which moves everything after it. A fresh packet of the same type gets
    // its own header, and only the payload is carried over.
    kvr_packet_out_t *po = kvr_write_new_packet(conn, old->po_pkt.pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // Padding sits at the end of the payload, so the copy stops where it begins; without padding
    // it stops at the used size. A packet with no payload gives length 0 and copies nothing.
    const unsigned char *end = old->po_padding != nullptr ? old->po_padding : old->po_buf + old->po_used_size;
    const size_t payload_len = old->po_payload != nullptr && end > old->po_payload
                                   ? static_cast<size_t>(end - old->po_payload)
                                   : 0;
    // A longer header in the new packet can leave too little room for the old payload. The new
    // packet is then given back, and the old one is left for the caller to free.
    if (payload_len > kvr_get_po_remained_size(po)) {
        kvr_maybe_recycle_packet_out(po, conn);
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    unsigned char *dst = po->po_buf + po->po_used_size;
    if (payload_len > 0) {
        std::memcpy(dst, old->po_payload, payload_len);
    }
    // Stream records are offsets into the payload: they move with it.
    const ptrdiff_t shift = dst - (po->po_buf + (old->po_payload - old->po_buf));
    po->po_used_size += static_cast<uint32_t>(payload_len);
    // The padding bytes were not copied, so the padding bit must not claim that they are there.
    po->po_frame_types = old->po_frame_types & ~kvr_frame_bit(KVR_FRAME_PADDING);
    po->po_stream_frames_idx = old->po_stream_frames_idx;
    // Every slot is copied, but only used ones have offsets to correct. If the payload began at
    // byte 40 in the old buffer and begins at 50 in the new one, shift is 10, and a stream frame
    // recorded at offset 45 is now at 55. With a shorter header, shift is negative.
    for (uint32_t i = 0; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
        kvr_po_stream_frame_t sf = old->po_stream_frames[i];
        if (sf.ps_is_used) {
            sf.ps_type_offset = static_cast<uint32_t>(sf.ps_type_offset + shift);
            sf.ps_length_offset = static_cast<uint32_t>(sf.ps_length_offset + shift);
        }
        po->po_stream_frames[i] = sf;
    }
    // Marks the packet as already rebuilt, so that resend_packets puts it back on the send list
    // instead of rebuilding it again.
    po->po_flag |= KVR_POF_RESEND;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|pkt_num:%ui|ptype:%d|frames:%s|", old->po_pkt.pkt_num,
            static_cast<int32_t>(old->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types));
    // Handshake data goes to the high-priority list, ahead of rebuilt packets that carry none.
    if (po->po_frame_types & kvr_frame_bit(KVR_FRAME_CRYPTO)) {
        kvr_send_queue_move_to_high_pri(&po->po_list, conn->conn_send_queue);
    }
    return 0;
}

// Rebuilds the queued packets that still matter after a Retry and frees their originals. 0-RTT
// packets and Initials carrying CRYPTO are rewritten; others are dropped. With an Initial holding
// CRYPTO, an Initial holding only an ACK and a 0-RTT packet queued, the first and third are
// rebuilt and the second is just freed.
kvr_int_t resend_packets(kvr_connection_t *conn) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    // New packets join the send list while the old ones are walked.
    kvr_list_head_t old;
    // The list head lives on the stack, so every packet must have left it before the function
    // returns. The loop ensures this by moving each one either back to the send list or to the
    // free list.
    kvr_init_list_head(&old);
    kvr_list_splice_tail_init(&q->sndq_send_packets, &old);
    kvr_int_t ret = 0;
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, &old) {
        auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
        if (po->po_flag & KVR_POF_RESEND) {
            kvr_send_queue_move_to_tail(pos, &q->sndq_send_packets);
            continue;
        }
        const kvr_pkt_type_t type = po->po_pkt.pkt_type;
        const bool crypto = (po->po_frame_types & kvr_frame_bit(KVR_FRAME_CRYPTO)) != 0;
        // Once one rebuild has failed, no more are tried, but the walk goes on so that the
        // remaining originals are still unlinked and freed. The first error is the one returned.
        if (ret == 0 && (type == KVR_PTYPE_0RTT || (type == KVR_PTYPE_INIT && crypto))) {
            ret = reassemble_packet(conn, po);
            if (ret != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_reassemble_packet error|ret:%d|", ret);
            }
        }
        kvr_send_queue_remove_send(pos);
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_resend_packets error|ret:%d|", ret);
    }
    return ret;
}

}  // namespace

// Runs the three gates in order; the application is not asked before the address check has let the
// packet through and TLS exists. Codes from the first two gates are returned unchanged, including
// -KVR_EIGNORE_PKT after a Retry was sent.
kvr_int_t kvr_conn_server_accept(kvr_connection_t *conn, kvr_packet_in_t *packet_in) {
    kvr_int_t ret = validate_address(conn, packet_in);
    if (ret != 0) {
        return ret;
    }
    // A TLS object that already exists is kept, so a repeated call does not create a second one.
    if (conn->tls == nullptr) {
        ret = create_server_tls(conn);
        if (ret != 0) {
            return ret;
        }
    }
    const kvr_server_accept_pt accept = conn->transport_cbs.server_accept;
    if (accept == nullptr) {
        // Not accepted: datagrams keep going through conn_send_packet_before_accept.
        return 0;
    }
    int rc;
    {
        kvr_engine_callback_scope in_cb(conn->engine);
        rc = accept(conn->engine, conn, &conn->scid_set.user_scid, conn->user_data);
    }
    if (rc != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|server_accept callback return error|");
        kvr_conn_record_error(conn, TRA_CONNECTION_REFUSED_ERROR);
        return -KVR_ECREATE_CONN;
    }
    // Set only after the callback exists and has returned 0; a missing callback also gives 0 but
    // leaves the flag clear.
    conn->conn_flag |= KVR_CONN_FLAG_SERVER_ACCEPT;
    return 0;
}

// Builds a Retry and writes it straight to the application's socket callback, bypassing the send
// queue. Connection state is changed only after the whole packet has been written, so an earlier
// failure leaves no trace of a Retry. Each failure gives -1, which validate_address turns into
// -KVR_ESEND_RETRY.
kvr_int_t kvr_conn_send_retry(kvr_connection_t *conn, unsigned char *token, unsigned token_len) {
    kvr_engine_t *engine = conn->engine;
    const kvr_socket_write_pt write = conn->transport_cbs.conn_send_packet_before_accept;
    if (write == nullptr) {
        kvr_log(conn->log, KVR_LOG_WARN,
                "|kvr_conn_send_retry|send retry packet failed, conn_send_packet_before_accept is NULL|");
        return -1;
    }
    kvr_cid_t retry_scid;
    if (kvr_generate_cid(engine, &conn->original_dcid, &retry_scid, 0) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|kvr_conn_send_retry|generate retry scid failed|");
        return -1;
    }
    retry_scid.path_id = 0;
    const kvr_cid_t &dcid = conn->dcid_set.current_dcid;
    // With 20-byte IDs and a 256-byte token the size is 1 + 4 + 1 + 20 + 1 + 20 + 256 + 16 = 319
    // bytes.
    unsigned char buf[kRetryBufLen];
    // The original destination ID is not a field of a QUIC Retry header; it goes into the
    // integrity tag, by which the client can tell that the sender saw its Initial. The version is
    // fixed because validate_address lets other versions pass before reaching this call.
    const int size = kvr_gen_retry_packet(conn->log, buf, sizeof buf, dcid.cid_buf, dcid.cid_len,
                                          retry_scid.cid_buf, retry_scid.cid_len, conn->original_dcid.cid_buf,
                                          conn->original_dcid.cid_len, token, token_len, KVR_VERSION_V1);
    if (size < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_send_retry|generate retry packet failed|size:%d|", size);
        return -1;
    }
    ssize_t sent;
    {
        kvr_engine_callback_scope in_cb(engine);
        sent = write(buf, static_cast<size_t>(size), reinterpret_cast<const struct sockaddr *>(conn->peer_addr),
                     conn->peer_addrlen, conn->user_data);
    }
    // A negative result and a short write are treated alike, since a truncated Retry is useless to
    // the client.
    if (sent != size) {
        kvr_log(conn->log, KVR_LOG_WARN, "|kvr_conn_send_retry|send retry packet failed|size:%d|send:%d|", size,
                static_cast<int32_t>(sent));
        return -1;
    }
    // The client addresses its next Initial to the Retry's source ID, so the connection has to be
    // found under that ID as well.
    if (kvr_insert_conns_hash(engine->conns_hash, conn, retry_scid.cid_buf, retry_scid.cid_len) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert retry_scid failed|");
        return -1;
    }
    kvr_cid_copy(&conn->retry_scid, &retry_scid);
    conn->conn_flag |= KVR_CONN_FLAG_RETRY_SENT;
    conn->retry_count++;
    kvr_log(conn->log, KVR_LOG_INFO, "|<==|kvr_conn_send_retry ok|size:%d|", size);
    return 0;
}

// Fixes the version of a server connection that has none yet; on a client, or once the version is
// set, it returns 0 without looking at the argument. The version must be both configured and one
// of the two known here: 0x00000001 in the list selects KVR_VERSION_V1, while 0x00000002 gives
// -KVR_EPROTO even if it is listed.
kvr_int_t kvr_conn_version_check(kvr_connection_t *conn, uint32_t version) {
    if (conn->conn_type != KVR_CONN_TYPE_SERVER || conn->version != KVR_IDRAFT_INIT_VER) {
        return 0;
    }
    const kvr_config_t *cfg = conn->engine->config;
    bool listed = false;
    for (uint32_t i = 0; i < cfg->support_version_count && i < KVR_SUPPORT_VERSION_MAX; i++) {
        listed = listed || cfg->support_version_list[i] == version;
    }
    if (listed && version == kVersionV1) {
        conn->version = KVR_VERSION_V1;
        return 0;
    }
    if (listed && version == kVersionDraft29) {
        conn->version = KVR_IDRAFT_VER_29;
        return 0;
    }
    return -KVR_EPROTO;
}

// Queues a Version Negotiation packet and arranges for the connection to end. On either error
// return KVR_CONN_FLAG_VERSION_NEGOTIATION stays set and no release timer is started.
kvr_int_t kvr_conn_send_version_negotiation(kvr_connection_t *conn) {
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(conn->conn_send_queue, KVR_PTYPE_VERSION_NEGOTIATION);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|get KVR_PTYPE_VERSION_NEGOTIATION error|");
        return -KVR_EWRITE_PKT;
    }
    // To the client's source ID, from the ID it chose for us.
    const kvr_cid_t &dcid = conn->dcid_set.current_dcid;
    const kvr_cid_t &scid = conn->original_dcid;
    kvr_writer w(po->po_buf, po->po_buf_size);
    // The long-header bit is followed by version 0, which marks Version Negotiation in QUIC. With
    // two 8-byte IDs this part takes 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes, and two supported versions
    // bring the packet to 31.
    const bool ok = w.u8(0x80) && w.u32(0) && w.u8(dcid.cid_len) && w.bytes(dcid.cid_buf, dcid.cid_len) &&
                    w.u8(scid.cid_len) && w.bytes(scid.cid_buf, scid.cid_len);
    if (!ok) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|get KVR_PTYPE_VERSION_NEGOTIATION error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_EWRITE_PKT;
    }
    const kvr_config_t *cfg = conn->engine->config;
    for (uint32_t i = 0; i < cfg->support_version_count && i < KVR_SUPPORT_VERSION_MAX; i++) {
        // Running out of room is not an error here: the list just ends early.
        if (!w.u32(cfg->support_version_list[i])) {
            break;
        }
    }
    po->po_used_size = static_cast<uint32_t>(w.written());
    // The payload pointer is set to the end of the written bytes, so the packet counts as all
    // header with an empty payload.
    po->po_payload = po->po_buf + po->po_used_size;
    kvr_engine_add_active_queue(conn->engine, conn);
    conn->conn_flag &= ~KVR_CONN_FLAG_VERSION_NEGOTIATION;
    // Nothing else will come of this connection: it closes as soon as the
    // packet has gone, instead of holding state until its idle timeout.
    kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_CONN_DRAINING, kvr_monotonic_timestamp(), kVnReleaseDelay);
    return 0;
}

// The ID is switched first because the rebuilt packets must carry it, and the Initial keys are
// derived from that same ID. The flag and the new ID stay in place even when a later step fails.
kvr_int_t kvr_conn_on_recv_retry(kvr_connection_t *conn, const kvr_cid_t *retry_scid) {
    conn->conn_flag |= KVR_CONN_FLAG_RETRY_RECVD;
    switch_dcid(conn, retry_scid);
    kvr_datagram_record_mss(conn);
    if (conn->tls == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    const kvr_int_t ret = kvr_tls_reset_initial(conn->tls, conn->version, retry_scid);
    if (ret != 0) {
        char s[KVR_CID_STR_LEN];
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_tls_reset_initial error|retry_scid:%s|ret:%d|",
                kvr_cid_hex(retry_scid, s), ret);
        return ret;
    }
    // Send-control state is reset before the resend, so the rebuilt packets do not start out on
    // top of accounting for packets sent before the Retry.
    if (kvr_path_ctx_t *path = initial_path(conn); path != nullptr && path->path_send_ctl != nullptr) {
        kvr_send_ctl_reset(path->path_send_ctl);
    }
    return resend_packets(conn);
}

kvr_bool_t kvr_conn_is_ready_to_send_early_data(kvr_connection_t *conn) {
    return conn != nullptr && conn->tls != nullptr ? kvr_tls_is_ready_to_send_early_data(conn->tls) : KVR_FALSE;
}

// Needs both directions, read and write; one Handshake key alone gives KVR_FALSE. Unlike the
// early-data query above, conn itself must not be null.
kvr_bool_t kvr_conn_has_hsk_keys(kvr_connection_t *conn) {
    return conn->tls != nullptr && kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_RX_READ) &&
                   kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_TX_WRITE)
               ? KVR_TRUE
               : KVR_FALSE;
}

// A server has nothing to wait for, so it gets KVR_TRUE at once. A client gets it when the
// handshake is confirmed or a Handshake packet of its own was acknowledged, since a server that
// received one has thereby validated the client's address. A sent time of 0 means that no such
// acknowledgement has come.
kvr_bool_t kvr_conn_peer_complete_address_validation(kvr_connection_t *conn) {
    if (conn->conn_type == KVR_CONN_TYPE_SERVER || (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED)) {
        return KVR_TRUE;
    }
    const kvr_path_ctx_t *path = conn->conn_initial_path;
    return path != nullptr && path->path_send_ctl != nullptr &&
                   path->path_send_ctl->ctl_largest_acked_sent_time[KVR_PNS_HSK] != 0
               ? KVR_TRUE
               : KVR_FALSE;
}
