// Frame writers: choose or open a packet, call the frame's encoder, account
// the bytes and put the packet on the list it is sent from.
#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/conn/kvr_token.h"

namespace {

constexpr unsigned char kPktnoBits = 3;  // 4-byte packet numbers
constexpr uint64_t kAppErrorBit = uint64_t{1} << 63;
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

// What the encoders read from the connection.
// The decoders' context, with the receive-timestamp pair seen from the
// sending side: our exponent, the peer's limit per ACK.
kvr_frame_ctx_t frame_ctx(const kvr_connection_t *conn) {
    kvr_frame_ctx_t c = kvr_conn_frame_ctx(conn);
    c.receive_timestamps_exponent = conn->local_settings.receive_timestamps_exponent;
    c.max_receive_timestamps_per_ack = conn->remote_settings.max_receive_timestamps_per_ack;
    return c;
}

// Debug builds re-parse every packet a writer finished.
inline void checked(kvr_connection_t *conn, const kvr_packet_out_t *po) {
#ifndef NDEBUG
    kvr_packet_out_self_check(conn, po);
#else
    (void)conn;
    (void)po;
#endif
}

kvr_send_queue_t *sndq(kvr_connection_t *conn) { return conn->conn_send_queue; }

void to_high_pri(kvr_connection_t *conn, kvr_packet_out_t *po) {
    kvr_send_queue_move_to_high_pri(&po->po_list, sndq(conn));
}

void bind_path(kvr_packet_out_t *po, uint64_t path_id, uint8_t why) {
    po->po_path_id = path_id;
    po->po_path_flag |= why;
}

// One frame into a new packet of pkt_type: gen writes it (its size, or a
// negative code) and fx applies the writer's own effects. A packet left
// without frames goes back. no_room is the result for a frame that does not
// fit.
template <typename Gen, typename Fx>
kvr_int_t write_one_frame(kvr_connection_t *conn, kvr_pkt_type_t pkt_type, bool high_pri, kvr_int_t no_room,
                          const char *gen_error, Gen &&gen, Fx &&fx) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int ret = gen(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "%s", gen_error);
        kvr_maybe_recycle_packet_out(po, conn);
        return no_room;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    fx(po);
    if (high_pri) {
        to_high_pri(conn, po);
    }
    checked(conn, po);
    return 0;
}

auto no_effect = [](kvr_packet_out_t *) {};

}  // namespace

// ---- opening a packet ----

kvr_int_t kvr_write_packet_header(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if (po->po_used_size != 0) {
        return 0;
    }
    const kvr_cid_t &dcid = conn->dcid_set.current_dcid;
    int ret;
    if (po->po_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER) {
        ret = kvr_gen_short_packet_header(po, dcid.cid_buf, dcid.cid_len, kPktnoBits, po->po_pkt.pkt_num,
                                          static_cast<unsigned char>(conn->key_update_ctx.cur_out_key_phase));
    } else {
        const kvr_cid_t &scid = conn->scid_set.user_scid;
        // Only a client sends a token; a server's conn_token is the one it
        // received, and its Initials must carry none.
        const bool client = conn->conn_type == KVR_CONN_TYPE_CLIENT;
        ret = kvr_gen_long_packet_header(po, dcid.cid_buf, dcid.cid_len, scid.cid_buf, scid.cid_len,
                                         client ? conn->conn_token : nullptr, client ? conn->conn_token_len : 0,
                                         conn->version, kPktnoBits);
    }
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|gen header error|%z|", static_cast<int64_t>(ret));
        return ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}

kvr_packet_out_t *kvr_write_new_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type) {
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(sndq(conn), pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_packet_out_get_and_insert_send error|");
        return nullptr;
    }
    po->po_path_id = 0;
    if (kvr_write_packet_header(conn, po) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_packet_header error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return nullptr;
    }
    return po;
}

kvr_packet_out_t *kvr_write_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type, size_t need) {
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    kvr_packet_out_t *po = kvr_send_queue_get_packet_out(sndq(conn), need, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_send_queue_get_packet_out error|");
        return nullptr;
    }
    if (po->po_used_size == 0) {
        po->po_path_id = 0;
        if (kvr_write_packet_header(conn, po) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_packet_header error|");
            kvr_maybe_recycle_packet_out(po, conn);
            return nullptr;
        }
    }
    return po;
}

// ---- frame writers ----

kvr_int_t kvr_write_ping_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path, void *po_user_data, bool notify,
                                   kvr_ping_record_t *pr) {
    const kvr_int_t ret = write_one_frame(
        conn, KVR_PTYPE_NUM, true, -KVR_ENOBUF, "|kvr_gen_ping_frame error|",
        [](kvr_packet_out_t *po) { return kvr_gen_ping_frame(po); },
        [&](kvr_packet_out_t *po) {
            po->po_user_data = po_user_data;
            if (notify) {
                po->po_flag |= KVR_POF_NOTIFY;
                if (pr != nullptr) {
                    po->po_pr = pr;
                    pr->ref_cnt++;
                }
            }
            if (path != nullptr) {
                bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_KAP);
            }
        });
    if (ret == 0) {
        conn->conn_flag &= ~KVR_CONN_FLAG_PING;
    }
    return ret;
}

kvr_int_t kvr_write_pmtud_ping_to_packet(kvr_path_ctx_t *path, size_t probing_size, kvr_pkt_type_t pkt_type) {
    kvr_connection_t *conn = path->parent_conn;
    // Padded to probing size + 16 and then sealed, the probe must still fit
    // its buffer.
    if (probing_size > KVR_MAX_PMTUD_PROBING_SIZE) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid PMTUD probing size|");
        return -KVR_EPMTUD_PROBING_SIZE;
    }
    kvr_packet_out_t *po = kvr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    if (probing_size < po->po_used_size) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid PMTUD probing size|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_EPMTUD_PROBING_SIZE;
    }
    po->po_buf_size = static_cast<uint32_t>(probing_size);
    const int ret = kvr_gen_ping_frame(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_ping_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PTMUD);
    po->po_flag |= KVR_POF_PMTUD_PROBING;
    po->po_max_pkt_out_size = conn->max_pkt_out_size;
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_conn_close_to_packet(kvr_connection_t *conn, uint64_t err_code) {
    kvr_pkt_type_t type;
    const kvr_conn_flag_t f = conn->conn_flag;
    if ((f & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0 ||
        ((f & KVR_CONN_FLAG_HANDSHAKE_COMPLETED) != 0 && (f & KVR_CONN_FLAG_HSK_ACKED) != 0)) {
        type = KVR_PTYPE_SHORT_HEADER;
    } else if (conn->tls != nullptr && kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_TX_WRITE)) {
        type = KVR_PTYPE_HSK;
    } else {
        type = KVR_PTYPE_INIT;
    }
    bool is_app = (err_code & kAppErrorBit) != 0;
    uint64_t code = err_code & ~kAppErrorBit;
    if (code == TRA_0RTT_TRANS_PARAMS_ERROR) {
        code = TRA_TRANSPORT_PARAMETER_ERROR;
    } else if (code == TRA_0RTT_DGRAM_PARAMS_ERROR) {
        code = TRA_PROTOCOL_VIOLATION;
    }
    const unsigned char *reason = nullptr;
    size_t reason_len = 0;
    if (is_app && type != KVR_PTYPE_SHORT_HEADER) {
        // An application close must not reveal itself before 1-RTT.
        is_app = false;
        code = TRA_APPLICATION_ERROR;
    } else if (conn->conn_close_msg != nullptr) {
        const size_t len = std::strlen(conn->conn_close_msg);
        if (len <= KVR_MAX_CLOSE_REASON_LEN) {
            reason = reinterpret_cast<const unsigned char *>(conn->conn_close_msg);
            reason_len = len;
        }
    }
    kvr_packet_out_t *po = kvr_write_new_packet(conn, type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int ret = kvr_gen_conn_close_frame(po, code, is_app, 0, reason, reason_len);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_conn_close_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_data_blocked_to_packet(kvr_connection_t *conn, uint64_t data_limit) {
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_EWRITE_PKT, "|kvr_gen_data_blocked_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_data_blocked_frame(po, data_limit); }, no_effect);
}

kvr_int_t kvr_write_stream_data_blocked_to_packet(kvr_connection_t *conn, uint64_t stream_id,
                                                  uint64_t stream_data_limit) {
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_EWRITE_PKT, "|kvr_gen_stream_data_blocked_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_stream_data_blocked_frame(po, stream_id, stream_data_limit); },
        no_effect);
}

kvr_int_t kvr_write_streams_blocked_to_packet(kvr_connection_t *conn, uint64_t stream_limit, bool bidirectional) {
    return write_one_frame(
        conn, KVR_PTYPE_NUM, true, -KVR_EWRITE_PKT, "|kvr_gen_streams_blocked_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_streams_blocked_frame(po, stream_limit, bidirectional); },
        no_effect);
}

kvr_int_t kvr_write_max_data_to_packet(kvr_connection_t *conn, uint64_t max_data) {
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_EWRITE_PKT, "|kvr_gen_max_data_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_max_data_frame(po, max_data); }, no_effect);
}

kvr_int_t kvr_write_max_stream_data_to_packet(kvr_connection_t *conn, uint64_t stream_id, uint64_t max_stream_data,
                                              kvr_pkt_type_t pkt_type) {
    return write_one_frame(
        conn, pkt_type, true, -KVR_EWRITE_PKT, "|kvr_gen_max_stream_data_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_max_stream_data_frame(po, stream_id, max_stream_data); },
        no_effect);
}

kvr_int_t kvr_write_max_streams_to_packet(kvr_connection_t *conn, uint64_t max_stream, bool bidirectional) {
    if (max_stream > kMaxStreams) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_streams_to_packet error|set max_stream:%ui", max_stream);
        return -KVR_EPARAM;
    }
    const kvr_int_t ret = write_one_frame(
        conn, KVR_PTYPE_NUM, true, -KVR_EWRITE_PKT, "|kvr_gen_max_streams_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_max_streams_frame(po, max_stream, bidirectional); }, no_effect);
    if (ret == 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|new_max_stream:%ui|", max_stream);
    }
    return ret;
}

kvr_int_t kvr_write_handshake_done_frame_to_packet(kvr_connection_t *conn) {
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_ENOBUF, "|kvr_gen_handshake_done_frame error|",
        [](kvr_packet_out_t *po) { return kvr_gen_handshake_done_frame(po); }, no_effect);
}

kvr_int_t kvr_write_datagram_frame_to_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type,
                                             const unsigned char *data, size_t data_len, uint64_t *dgram_id,
                                             bool use_supplied_dgram_id, int qos_level) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // Type, 2-byte Length and the data.
    if (kvr_get_po_remained_size(po) < data_len + 3 || kvr_gen_datagram_frame(po, data, data_len) < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_datagram_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    if (use_supplied_dgram_id && dgram_id != nullptr) {
        po->po_dgram_id = *dgram_id;
    } else {
        po->po_dgram_id = conn->next_dgram_id++;
        if (dgram_id != nullptr) {
            *dgram_id = po->po_dgram_id;
        }
    }
    if (po->po_pkt.pkt_type == KVR_PTYPE_0RTT) {
        conn->zero_rtt_count++;
    }
    if (qos_level < 3) {
        po->po_flag |= KVR_POF_QOS_HIGH;
    } else if (qos_level == KVR_DATA_QOS_PROBING) {
        po->po_flag |= KVR_POF_QOS_PROBING | KVR_POF_REINJECT_DIFF_PATH;
    } else {
        po->po_flag |= KVR_POF_USE_FEC | KVR_POF_NOT_REINJECT;
    }
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_path_challenge_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path,
                                                   bool attach_path_status) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    int ret = kvr_gen_path_challenge_frame(po, path->path_challenge_data);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_path_challenge_frame error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PCPR);
    if (attach_path_status) {
        kvr_frame_ctx_t ctx = frame_ctx(conn);
        ret = kvr_gen_path_status_frame(&ctx, po, path->path_id, path->app_path_status_send_seq_num + 1,
                                        path->app_path_status);
        if (ret < 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|attach status error|%d|", ret);
        } else {
            po->po_used_size += static_cast<uint32_t>(ret);
            kvr_log(conn->log, KVR_LOG_DEBUG, "|initial_path_status|status:%d|frames:%s|",
                    static_cast<int>(path->app_path_status), kvr_frame_type_2_str(conn->engine, po->po_frame_types));
        }
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|", path->path_id);
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

namespace {

// The newest high-priority 1-RTT packet when a frame of need bytes for path
// can join it: peer-triggered answers share packets instead of each taking
// one of their own.
kvr_packet_out_t *shared_high_pri(kvr_connection_t *conn, uint64_t path_id, size_t need) {
    kvr_list_head_t *head = &sndq(conn)->sndq_send_packets_high_pri;
    if (kvr_list_empty(head)) {
        return nullptr;
    }
    kvr_packet_out_t *po = kvr_list_entry(head->prev, kvr_packet_out_t, po_list);
    const bool same_path = po->po_path_flag == 0 || po->po_path_id == path_id;
    if (po->po_pkt.pkt_type != KVR_PTYPE_SHORT_HEADER || po->po_used_size == 0 || !same_path ||
        kvr_packet_out_is_closed(po) || (po->po_flag & (KVR_POF_PMTUD_PROBING | KVR_POF_USE_FEC)) != 0 ||
        kvr_get_po_remained_size(po) < need) {
        return nullptr;
    }
    return po;
}

}  // namespace

kvr_int_t kvr_write_path_response_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path,
                                                  const unsigned char *path_response_data) {
    constexpr size_t kFrameSize = 1 + KVR_PATH_CHALLENGE_DATA_LEN;
    kvr_packet_out_t *po = shared_high_pri(conn, path->path_id, kFrameSize);
    const bool shared = po != nullptr;
    if (!shared) {
        po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    }
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int ret = kvr_gen_path_response_frame(po, path_response_data);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_path_response_frame error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PCPR);
    if (!shared) {
        to_high_pri(conn, po);
    }
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_path_abandon_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    if (conn->conn_settings.multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    kvr_frame_ctx_t ctx = frame_ctx(conn);
    const int ret = kvr_gen_path_abandon_frame(&ctx, po, path->path_id, 0);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_path_abandon_frame error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return ret == -KVR_ENOBUF ? -KVR_ENOBUF : ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|path_id:%ui|", path->path_id, path->path_id);
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_path_status_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    kvr_frame_ctx_t ctx = frame_ctx(conn);
    const uint64_t seq = path->app_path_status_send_seq_num + 1;
    const int ret = kvr_gen_path_status_frame(&ctx, po, path->path_id, seq, path->app_path_status);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return ret;
    }
    path->app_path_status_send_seq_num = seq;
    po->po_used_size += static_cast<uint32_t>(ret);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|status=%d|", static_cast<int>(path->app_path_status));
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

// ---- ACK frames ----

namespace {

enum class ack_kind { plain, mp, ext };

constexpr uint32_t kShouldAck[KVR_PNS_N] = {KVR_PATH_FLAG_SHOULD_ACK_INIT, KVR_PATH_FLAG_SHOULD_ACK_HSK,
                                             KVR_PATH_FLAG_SHOULD_ACK_01RTT};

kvr_int_t write_ack(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po, kvr_pkt_num_space_t pns,
                    ack_kind kind, bool is_new_pkt) {
    if (path == nullptr || path->path_pn_ctl == nullptr || path->path_send_ctl == nullptr) {
        return -KVR_EPARAM;
    }
    // Nothing may follow an ACK or a STREAM frame without Length.
    if (kvr_packet_out_is_closed(po)) {
        return -KVR_ENOBUF;
    }
    kvr_recv_timestamps_info_t *ts = path->recv_ts_info;
    if (kind == ack_kind::ext && !is_new_pkt && ts != nullptr && ts->nobuf_for_ts_in_last_ext_ack) {
        return -KVR_ENOBUF;
    }
    kvr_pn_ctl_t *pn_ctl = path->path_pn_ctl;
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    kvr_frame_ctx_t ctx = frame_ctx(conn);
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const uint64_t exponent = conn->local_settings.ack_delay_exponent;
    const kvr_recv_record_t *record = &pn_ctl->ctl_recv_record[pns];
    int has_gap = 0;
    kvr_packet_number_t largest_ack = 0;
    int ret;
    switch (kind) {
        case ack_kind::plain:
            ret = kvr_gen_ack_frame(&ctx, po, now, exponent, record, ctl->ctl_largest_recv_time[pns], &has_gap,
                                    &largest_ack);
            break;
        case ack_kind::mp:
            ret = kvr_gen_ack_mp_frame(&ctx, path->path_id, po, now, exponent, record,
                                       ctl->ctl_largest_recv_time[pns], &has_gap, &largest_ack);
            break;
        default:
            ret = kvr_gen_ack_ext_frame(&ctx, po, now, exponent, record, ctl->ctl_largest_recv_time[pns], &has_gap,
                                        &largest_ack, ts);
            break;
    }
    if (ret < 0) {
        kvr_maybe_recycle_packet_out(po, conn);
        return ret;
    }
    po->po_ack_offset = po->po_used_size;
    po->po_used_size += static_cast<uint32_t>(ret);
    po->po_largest_ack = largest_ack;
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_ACK);
    ctl->ctl_ack_eliciting_pkt[pns] = 0;
    ctl->ctl_ack_sent_cnt++;
    if (has_gap) {
        conn->conn_flag |= KVR_CONN_FLAG_ACK_HAS_GAP;
    } else {
        conn->conn_flag &= ~KVR_CONN_FLAG_ACK_HAS_GAP;
    }
    path->path_flag &= ~kShouldAck[pns];
    const uint64_t bit = uint64_t{pns} + 3 * path->path_id;
    if (bit < 64) {
        conn->ack_flag &= ~(uint64_t{1} << bit);
    }
    if (kind == ack_kind::mp) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|ack_size:%ui|", path->path_id, static_cast<uint64_t>(ret));
    } else {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|ack_size:%ui|path:%ui|path_largest_recv:%ui|frame_largest_recv:%ui|",
                static_cast<uint64_t>(ret), path->path_id, kvr_recv_record_largest(record), largest_ack);
    }
    checked(conn, po);
    return 0;
}

bool usable_for_ack(const kvr_packet_out_t *po, kvr_pkt_type_t type, uint64_t path_id) {
    // A SID ends its packet: cutting an ACK off then knows the SID behind it
    // went with it.
    constexpr kvr_frame_type_bit_t taken = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP) |
                                           kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL) | kvr_frame_bit(KVR_FRAME_SID);
    return po->po_pkt.pkt_type == type && (po->po_frame_types & taken) == 0 && po->po_path_id == path_id &&
           (po->po_flag & KVR_POF_STREAM_NO_LEN) == 0;
}

kvr_packet_out_t *first_of(kvr_list_head_t *head) {
    return kvr_list_empty(head) ? nullptr : kvr_list_entry(head->next, kvr_packet_out_t, po_list);
}

}  // namespace

kvr_int_t kvr_write_ack_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_pkt_num_space_t pns) {
    return write_ack(conn, conn->conn_initial_path, po, pns, ack_kind::plain, false);
}

kvr_int_t kvr_write_ack_mp_to_one_packet(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po,
                                         kvr_pkt_num_space_t pns) {
    return write_ack(conn, path, po, pns, ack_kind::mp, false);
}

kvr_int_t kvr_write_ack_ext_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_pkt_num_space_t pns,
                                          bool is_new_pkt) {
    return write_ack(conn, conn->conn_initial_path, po, pns, ack_kind::ext, is_new_pkt);
}

kvr_int_t kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(kvr_connection_t *conn) {
    static constexpr kvr_pkt_type_t kTypeOf[KVR_PNS_N] = {KVR_PTYPE_INIT, KVR_PTYPE_HSK, KVR_PTYPE_SHORT_HEADER};
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_VALIDATING && path->path_state != KVR_PATH_STATE_ACTIVE &&
            path->path_state != KVR_PATH_STATE_CLOSING) {
            continue;
        }
        if (path->path_pn_ctl == nullptr) {
            continue;
        }
        for (int s = KVR_PNS_INIT; s < KVR_PNS_N; s++) {
            const auto pns = static_cast<kvr_pkt_num_space_t>(s);
            if ((path->path_flag & kShouldAck[pns]) == 0 || kvr_recv_record_empty(&path->path_pn_ctl->ctl_recv_record[pns])) {
                continue;
            }
            const kvr_pkt_type_t type = kTypeOf[pns];
            ack_kind kind = ack_kind::plain;
            if (pns == KVR_PNS_APP_DATA) {
                if (conn->enable_multipath == KVR_CONN_ENABLE_MP) {
                    kind = ack_kind::mp;
                } else if ((conn->conn_settings.extended_ack_features & KVR_EXT_ACK_RECV_TIMESTAMPS) != 0 &&
                           path->recv_ts_info != nullptr && kvr_recv_timestamps_info_length(path->recv_ts_info) > 0) {
                    kind = ack_kind::ext;
                }
            }
            // An ACK rides on the first packet already going out on this path.
            kvr_packet_out_t *cand = first_of(&path->path_schedule_buf[KVR_SEND_TYPE_NORMAL]);
            if (kind != ack_kind::mp && cand == nullptr) {
                cand = first_of(&conn->conn_send_queue->sndq_send_packets);
            }
            if (cand != nullptr && usable_for_ack(cand, type, path->path_id)) {
                const kvr_int_t ret = write_ack(conn, path, cand, pns, kind, false);
                if (ret == 0) {
                    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|pns:%d|", path->path_id, s);
                    continue;
                }
                if (ret != -KVR_ENOBUF) {
                    return ret;
                }
                if (kind == ack_kind::plain) {
                    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_write_ack_to_one_packet try new packet|");
                } else {
                    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_write_ack_or_mp_ack_or_ext_ack_to_one_packet try new packet|");
                }
            }
            kvr_packet_out_t *po = kvr_write_new_packet(conn, type);
            if (po == nullptr) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
                return -KVR_EWRITE_PKT;
            }
            const kvr_int_t ret = write_ack(conn, path, po, pns, kind, true);
            if (ret != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR,
                        "|kvr_write_ack_or_mp_ack_or_ext_ack_to_one_packet write to new packet error|ret:%d|is_mp_ack:%d|is_ext_ack:%d|",
                        ret, kind == ack_kind::mp ? 1 : 0, kind == ack_kind::ext ? 1 : 0);
                return ret;
            }
            to_high_pri(conn, po);
        }
    }
    return 0;
}

// ---- connection IDs ----

namespace {

kvr_int_t write_new_cid(kvr_connection_t *conn, uint64_t retire_prior_to, uint64_t path_id, bool mp) {
    kvr_engine_t *engine = conn->engine;
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->scid_set, path_id);
    if (inner == nullptr || engine == nullptr) {
        return -KVR_EGENERATE_CID;
    }
    // A path's first ID takes the set's current largest number.
    const bool empty = kvr_list_empty(&inner->cid_list);
    const uint64_t seq = empty ? inner->largest_scid_seq_num : inner->largest_scid_seq_num + 1;
    kvr_cid_t cid;
    if (kvr_generate_cid(engine, &conn->scid_set.user_scid, &cid, seq) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|generate cid error|");
        return -KVR_EGENERATE_CID;
    }
    const kvr_config_t *cfg = engine->config;
    if (kvr_gen_reset_token(&cid, cid.sr_token, KVR_STATELESS_RESET_TOKENLEN, cfg->reset_token_key,
                            cfg->reset_token_keylen) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|generate cid error|");
        return -KVR_EGENERATE_CID;
    }
    const uint64_t limit = conn->remote_settings.active_connection_id_limit;
    if (kvr_cid_set_active_cnt(inner) >= limit) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", limit,
                kvr_cid_set_get_unused_cnt(&conn->scid_set, path_id), kvr_cid_set_get_used_cnt(&conn->scid_set, path_id));
        return -KVR_EACTIVE_CID_LIMIT;
    }
    // The frame is built before the ID is kept anywhere: an ID kept but never
    // announced would hold a place under the peer's limit for good, and its
    // sequence number would be skipped.
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int n = mp ? kvr_gen_mp_new_conn_id_frame(po, &cid, retire_prior_to, cid.sr_token, path_id)
                     : kvr_gen_new_conn_id_frame(po, &cid, retire_prior_to, cid.sr_token);
    if (n < 0) {
        if (mp) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_mp_new_conn_id_frame error|");
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_new_conn_id_frame error|");
        }
        kvr_maybe_recycle_packet_out(po, conn);
        return n;
    }
    // Until both homes hold the ID the fresh packet carries nothing.
    auto give_back = [&] {
        po->po_frame_types = 0;
        kvr_maybe_recycle_packet_out(po, conn);
    };
    kvr_int_t ret = kvr_insert_conns_hash(engine->conns_hash, conn, cid.cid_buf, cid.cid_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert new_cid into conns_hash failed|");
        give_back();
        return ret;
    }
    ret = kvr_cid_set_insert_cid(&conn->scid_set, &cid, KVR_CID_UNUSED, limit, path_id);
    if (ret != 0) {
        kvr_remove_conns_hash(engine->conns_hash, conn, cid.cid_buf, cid.cid_len);
        give_back();
        return ret;
    }
    // The next ID takes the number after this one.
    kvr_cid_set_set_largest_seq_or_rpt(&conn->scid_set, path_id, seq);
    po->po_used_size += static_cast<uint32_t>(n);
    po->po_new_cid_seq = seq;
    po->po_new_cid_path = static_cast<uint32_t>(path_id);
    if (mp) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path_id:%ui|cid:%s|sr_token:%s|seq_num:%ui", path_id,
                kvr_scid_str(engine, &cid), kvr_sr_token_str(engine, cid.sr_token), seq);
    } else {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|gen_new_scid|cid:%s|sr_token:%s|seq_num:%ui", kvr_scid_str(engine, &cid),
                kvr_sr_token_str(engine, cid.sr_token), seq);
    }
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

kvr_int_t write_retire_cid(kvr_connection_t *conn, uint64_t seq_num, uint64_t path_id, bool mp) {
    kvr_path_ctx_t *path = mp ? kvr_conn_find_path_by_path_id(conn, path_id) : conn->conn_initial_path;
    // The path stops using the ID it retires before the frame goes.
    if (path != nullptr && path->path_dcid.cid_seq_num == seq_num) {
        kvr_cid_t next;
        if (kvr_get_unused_cid(&conn->dcid_set, &next, path->path_id) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|conn have no available dcid|");
            return -KVR_ECONN_NO_AVAIL_CID;
        }
        const bool current = kvr_cid_is_equal(&conn->dcid_set.current_dcid, &path->path_dcid) == 0;
        kvr_cid_copy(&path->path_dcid, &next);
        if (current) {
            kvr_cid_copy(&conn->dcid_set.current_dcid, &next);
            kvr_log(conn->log, KVR_LOG_DEBUG, "|get_new_dcid:%s|seq_num:%ui|",
                    conn->engine != nullptr ? kvr_dcid_str(conn->engine, &next) : "", next.cid_seq_num);
        }
    }
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_EWRITE_PKT,
        mp ? "|kvr_gen_mp_retire_conn_id_frame error|" : "|kvr_gen_retire_conn_id_frame error|",
        [&](kvr_packet_out_t *po) {
            return mp ? kvr_gen_mp_retire_conn_id_frame(po, seq_num, path_id) : kvr_gen_retire_conn_id_frame(po, seq_num);
        },
        no_effect);
}

}  // namespace

kvr_int_t kvr_write_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to) {
    return write_new_cid(conn, retire_prior_to, 0, false);
}

kvr_int_t kvr_write_mp_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to,
                                                   uint64_t path_id) {
    return write_new_cid(conn, retire_prior_to, path_id, true);
}

kvr_int_t kvr_write_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num) {
    return write_retire_cid(conn, seq_num, 0, false);
}

kvr_int_t kvr_write_mp_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num, uint64_t path_id) {
    return write_retire_cid(conn, seq_num, path_id, true);
}

// ---- stream frames ----

namespace {

constexpr uint64_t kMaxStreamLimit = KVR_MAX_VINT;

// The packet a stream's control frame goes in. 1-RTT once it can be sent; a
// resuming client that has its early keys uses 0-RTT (when allowed);
// otherwise a 1-RTT packet that waits on the buffered list for the keys.
struct stream_ctl_place {
    kvr_pkt_type_t type;
    bool zero_rtt;
    bool buffered;
};

stream_ctl_place stream_ctl_packet(const kvr_connection_t *conn, bool allow_0rtt) {
    if ((conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0) {
        return {KVR_PTYPE_SHORT_HEADER, false, false};
    }
    if (allow_0rtt && conn->conn_state == KVR_CONN_STATE_CLIENT_INITIAL_SENT && conn->tls != nullptr &&
        kvr_tls_is_ready_to_send_early_data(conn->tls)) {
        return {KVR_PTYPE_0RTT, true, false};
    }
    return {KVR_PTYPE_SHORT_HEADER, false, true};
}

// One stream control frame into a new packet placed by the rule above. gen
// writes it; record (when set) fills the stream-frame record it needs.
// gen_fail is the result for an encoder failure (0: the encoder's own).
template <typename Gen, typename Rec>
kvr_int_t write_stream_ctl(kvr_connection_t *conn, kvr_stream_t *stream, bool allow_0rtt, const char *gen_error,
                           kvr_int_t gen_fail, bool needs_record, Gen &&gen, Rec &&record) {
    const stream_ctl_place place = stream_ctl_packet(conn, allow_0rtt);
    kvr_packet_out_t *po = kvr_write_new_packet(conn, place.type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // A packet holds three stream-frame records at most.
    if (needs_record && po->po_stream_frames_idx >= KVR_MAX_STREAM_FRAME_IN_PO) {
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    const uint32_t start = po->po_used_size;
    const int ret = gen(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "%s", gen_error);
        kvr_maybe_recycle_packet_out(po, conn);
        return gen_fail != 0 ? gen_fail : ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    if (needs_record) {
        kvr_po_stream_frame_t &rec = po->po_stream_frames[po->po_stream_frames_idx++];
        rec = kvr_po_stream_frame_t{};
        rec.ps_stream_id = stream->stream_id;
        rec.ps_type_offset = start;
        rec.ps_is_used = 1;
        record(rec);
    }
    if (place.zero_rtt) {
        conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
        stream->stream_flag |= KVR_STREAM_FLAG_HAS_0RTT;
    } else if (place.buffered) {
        kvr_send_queue_remove_send(&po->po_list);
        kvr_send_queue_insert_buff(&po->po_list, &sndq(conn)->sndq_buff_1rtt_packets);
        if ((conn->conn_flag & KVR_CONN_FLAG_DCID_OK) == 0) {
            po->po_flag |= KVR_POF_DCID_NOT_DONE;
        }
    }
    checked(conn, po);
    return 0;
}

void stamp_app_reset(kvr_stream_t *stream) {
    if (stream->stream_stats.app_reset_time == 0) {
        stream->stream_stats.app_reset_time = kvr_monotonic_timestamp();
    }
}

// Before a client's own bidirectional stream sends anything under a rate
// limit, its receive window is sized for the rate (or opened wide without
// one) and announced.
kvr_int_t initial_fc_credit_update(kvr_connection_t *conn, kvr_stream_t *stream, kvr_pkt_type_t pkt_type) {
    kvr_stream_flow_ctl_t &fc = stream->stream_flow_ctl;
    const uint64_t old_win = fc.fc_stream_recv_window_size;
    uint64_t win = KVR_MAX_STREAM_WINDOW;
    const uint64_t rate = stream->recv_rate_bytes_per_sec;
    if (rate != 0) {
        kvr_usec_t srtt = 0;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            const kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            if (path->path_state == KVR_PATH_STATE_ACTIVE && path->path_send_ctl != nullptr &&
                kvr_send_ctl_get_srtt(path->path_send_ctl) > srtt) {
                srtt = kvr_send_ctl_get_srtt(path->path_send_ctl);
            }
        }
        win = kvr_mul_div_sat(rate, srtt, 1000000);
        if (win < conn->conn_settings.init_recv_window) {
            win = conn->conn_settings.init_recv_window;
        }
        if (win > KVR_MAX_STREAM_WINDOW) {
            win = KVR_MAX_STREAM_WINDOW;
        }
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|initial_fc_credit_update|stream:%ui|rate:%ui|srtt:%ui|old_fc_win:%ui|fc_win:%ui|",
                stream->stream_id, rate, srtt, old_win, win);
    } else {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|initial_fc_credit_update|stream:%ui|no_rate_limit|old_fc_win:%ui|fc_win:%ui|",
                stream->stream_id, old_win, win);
    }
    fc.fc_stream_recv_window_size = win;
    const uint64_t read = stream->stream_data_in.next_read_offset;
    const uint64_t open = kvr_sub_sat(fc.fc_max_stream_data_can_recv, read);
    if (open >= win) {
        return 0;
    }
    const uint64_t limit = read < kMaxStreamLimit - win ? read + win : kMaxStreamLimit;
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|initial_fc_credit_update|stream:%ui|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|window_size:%ui|pkt_type:%d|",
            stream->stream_id, limit, stream->stream_max_recv_offset, read, win, static_cast<int>(pkt_type));
    // The limit counts only once the peer is told.
    const kvr_int_t ret = kvr_write_max_stream_data_to_packet(conn, stream->stream_id, limit, pkt_type);
    if (ret == 0) {
        fc.fc_max_stream_data_can_recv = limit;
    }
    return ret;
}

void mark_stream_fec(kvr_connection_t *conn, kvr_stream_t *stream, kvr_packet_out_t *po) {
    const kvr_conn_settings_t &s = conn->conn_settings;
    const auto scheme = s.fec_params.fec_encoder_scheme;
    if (s.fec_level != KVR_FEC_STREAM_LEVEL) {
        if (stream->stream_fec_blk_mode != 1 && scheme != 0) {
            po->po_flag |= KVR_POF_USE_FEC;
            if (scheme == KVR_PACKET_MASK_CODE) {
                po->po_stream_fec_blk_mode = stream->stream_fec_blk_mode;
            }
        }
        return;
    }
    constexpr kvr_frame_type_bit_t fec_bits = kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);
    kvr_stream_fec_ctl_t &fc = stream->stream_fec_ctl;
    // A packet that takes a second write is still one symbol.
    if (!fc.enable_fec || scheme != KVR_PACKET_MASK_CODE || (po->po_frame_types & fec_bits) != 0 ||
        fc.stream_fec_tail_packet == po) {
        return;
    }
    if (fc.stream_fec_head_packet == nullptr) {
        fc.stream_fec_head_packet = po;
    }
    fc.stream_fec_tail_packet = po;
    fc.stream_fec_syb_num++;
}

}  // namespace

kvr_int_t kvr_write_stream_frame_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, kvr_pkt_type_t pkt_type,
                                           bool fin, const unsigned char *payload, size_t payload_size,
                                           size_t *send_data_written) {
    *send_data_written = 0;
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    if (conn->conn_settings.enable_stream_rate_limit && stream->stream_type == KVR_CLI_BID &&
        stream->stream_send_offset == 0) {
        const kvr_int_t ret = initial_fc_credit_update(conn, stream, pkt_type);
        if (ret != 0) {
            return ret;
        }
    }
    kvr_packet_out_t *po = kvr_send_queue_get_packet_out_for_stream(sndq(conn), 50, pkt_type, stream);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_send_queue_get_packet_out_for_stream error|");
        return -KVR_EWRITE_PKT;
    }
    po->po_path_id = 0;
    if (kvr_write_packet_header(conn, po) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_packet_header error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_EWRITE_PKT;
    }
    size_t written = 0;
    const int ret =
        kvr_gen_stream_frame(po, stream->stream_id, stream->stream_send_offset, fin, payload, payload_size, &written);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_stream_frame error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    stream->stream_send_offset += written;
    conn->conn_flow_ctl.fc_data_sent += written;
    po->po_stream_id = stream->stream_id;
    po->po_stream_offset = stream->stream_send_offset;
    *send_data_written = written;
    mark_stream_fec(conn, stream, po);

    const kvr_usec_t now = kvr_monotonic_timestamp();
    if (fin && written == payload_size) {
        stream->stream_flag |= KVR_STREAM_FLAG_FIN_WRITE;
        stream->stream_stats.local_fin_write_time = now;
    }
    if (stream->stream_stats.first_write_time == 0) {
        stream->stream_stats.first_write_time = now;
    }
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_reset_stream_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code,
                                           uint64_t final_size) {
    if (stream->stream_state_send > KVR_SEND_STREAM_ST_DATA_SENT) {
        return 0;
    }
    const kvr_int_t ret = write_stream_ctl(
        conn, stream, true, "|kvr_gen_reset_stream_frame error|", 0, true,
        [&](kvr_packet_out_t *po) { return kvr_gen_reset_stream_frame(po, stream->stream_id, err_code, final_size); },
        [](kvr_po_stream_frame_t &rec) { rec.ps_is_reset = 1; });
    if (ret != 0) {
        return ret;
    }
    stamp_app_reset(stream);
    stream->stream_err = err_code;
    stream->reset_at.send_error = err_code;
    stream->stream_state_send = KVR_SEND_STREAM_ST_RESET_SENT;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_id:%ui|stream_state_send:%d|", stream->stream_id,
            static_cast<int>(stream->stream_state_send));
    return 0;
}

kvr_int_t kvr_write_reset_stream_at_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code,
                                              uint64_t final_size, uint64_t reliable_size) {
    const kvr_int_t ret = write_stream_ctl(
        conn, stream, false, "|kvr_gen_reset_stream_at_frame error|", 0, true,
        [&](kvr_packet_out_t *po) {
            return kvr_gen_reset_stream_at_frame(po, stream->stream_id, err_code, final_size, reliable_size);
        },
        [&](kvr_po_stream_frame_t &rec) {
            rec.ps_is_reset_at = 1;
            rec.ps_reset_at_size = reliable_size;
        });
    if (ret == 0) {
        stamp_app_reset(stream);
    }
    return ret;
}

kvr_int_t kvr_write_stop_sending_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code) {
    if (stream->stream_state_recv >= KVR_RECV_STREAM_ST_DATA_RECVD) {
        kvr_log(conn->log, KVR_LOG_WARN, "|beyond DATA_RECVD|stream_state_recv:%d|",
                static_cast<int>(stream->stream_state_recv));
        return 0;
    }
    return write_stream_ctl(
        conn, stream, true, "|kvr_gen_stop_sending_frame error|", -KVR_EWRITE_PKT, false,
        [&](kvr_packet_out_t *po) { return kvr_gen_stop_sending_frame(po, stream->stream_id, err_code); },
        [](kvr_po_stream_frame_t &) {});
}

kvr_int_t kvr_write_new_token_to_packet(kvr_connection_t *conn) {
    unsigned char token[KVR_TOKEN_LEN_V6];
    size_t token_len = sizeof token;
    if (kvr_conn_gen_token(conn, token, &token_len) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|gen token failed|");
        return -KVR_EWRITE_PKT;
    }
    // Type, the length varint and the token.
    kvr_packet_out_t *po = kvr_write_packet(conn, KVR_PTYPE_SHORT_HEADER, token_len + kvr_put_varint_len(token_len) + 1);
    if (po == nullptr) {
        return -KVR_EWRITE_PKT;
    }
    const int ret = kvr_gen_new_token_frame(po, token, token_len);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_new_token_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

// ---- FEC frames ----

kvr_int_t kvr_write_sid_frame_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *po) {
    const kvr_fec_ctl_t *fec = conn->fec_ctl;
    const uint8_t mode = po->po_stream_fec_blk_mode;
    int ret = -KVR_EPARAM;
    if (fec != nullptr && mode < KVR_FEC_BLOCK_MODES) {
        const kvr_frame_ctx_t ctx = frame_ctx(conn);
        ret = kvr_gen_sid_frame(&ctx, po, fec->fec_send_block_num[mode], fec->fec_send_symbol_num[mode]);
    }
    if (ret == -KVR_EFEC_TOLERABLE_ERROR) {
        return ret;
    }
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_gen_sid_frame error|");
        return -KVR_EWRITE_PKT;
    }
    // The frame takes its bytes from the reserved tail.
    po->po_used_size += static_cast<uint32_t>(ret);
    po->po_reserved_size -= static_cast<size_t>(ret);
    checked(conn, po);
    return 0;
}

kvr_packet_out_t *kvr_write_one_repair_packet(kvr_connection_t *conn, uint64_t fss_esi, uint64_t repair_idx,
                                              uint8_t bm_idx) {
    kvr_fec_ctl_t *fec = conn->fec_ctl;
    if (fec == nullptr || bm_idx >= KVR_FEC_BLOCK_MODES || repair_idx >= KVR_REPAIR_LEN) {
        kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|kvr_gen_repair_frame error|");
        return nullptr;
    }
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_write_new_packet error|");
        return nullptr;
    }
    const kvr_fec_object_t &key = fec->fec_send_repair_key[bm_idx][repair_idx];
    const kvr_fec_object_t &sym = fec->fec_send_repair_symbols_buff[bm_idx][repair_idx];
    const kvr_fec_params_t &params = conn->conn_settings.fec_params;
    kvr_fec_repair_src_t src{};
    src.fec_flow_id = static_cast<uint64_t>(fec->fec_flow_id);
    src.fec_ele_bit_size = static_cast<int64_t>(params.fec_ele_bit_size);
    src.is_xor = params.fec_encoder_scheme == KVR_XOR_CODE;
    src.repair_key_size = key.is_valid ? static_cast<int64_t>(key.payload_size) : 0;
    src.repair_key = key.is_valid ? key.payload : nullptr;
    src.repair_symbol_size = sym.is_valid ? static_cast<int64_t>(sym.payload_size) : 0;
    src.repair_symbol = sym.is_valid ? sym.payload : nullptr;
    const kvr_frame_ctx_t ctx = frame_ctx(conn);
    if (kvr_gen_repair_frame(&ctx, po, fss_esi, repair_idx, &src) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|kvr_gen_repair_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return nullptr;
    }
    fec->fec_send_repair_num_total++;
    checked(conn, po);
    return po;
}

kvr_int_t kvr_write_repair_packets(kvr_connection_t *conn, uint64_t fss_esi, kvr_list_head_t *prev,
                                   int repair_packet_num, uint8_t bm_idx) {
    if (repair_packet_num <= 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|current code rate is too low to generate repair packets.");
        return 0;
    }
    // The index moves on only with a packet written, so the indexes sent
    // stay dense from 0.
    uint64_t written = 0;
    for (int attempt = 0; attempt < repair_packet_num; attempt++) {
        kvr_packet_out_t *po = kvr_write_one_repair_packet(conn, fss_esi, written, bm_idx);
        if (po == nullptr) {
            continue;
        }
        kvr_list_del_init(&po->po_list);
        kvr_list_add(&po->po_list, prev);
        prev = &po->po_list;
        written++;
    }
    if (written == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec| no repair packets inserted.");
        return -KVR_EFEC_SCHEME_ERROR;
    }
    return 0;
}
