/*
 * Encodes stream-level frames (data, resets, stop-sending, new tokens) into packets taken from the
 * connection's send queue. The reset and stop-sending writers share one path: it picks the packet
 * type from what keys the connection has, lets a callback encode the frame, adds a stream-frame
 * record where asked, and parks the packet on the buffered list when 1-RTT cannot be sent yet.
 * Stream data takes its own path, which may reuse a packet and advances the stream and connection
 * send offsets. An encoder returns the bytes it wrote or a negative error, and the writer adds
 * that to po_used_size itself.
 */
#include "src/transport/send/kvr_frame_writers_util.h"

using namespace kvr_frame_writers_util;

// ---- stream frames ----

namespace {

// Stream limits travel as variable-length integers, so a limit above the largest such value could
// not be announced.
constexpr uint64_t kMaxStreamLimit = KVR_MAX_VINT;

// The packet a stream's control frame goes in. 1-RTT once it can be sent; a
// resuming client that has its early keys uses 0-RTT (when allowed);
// otherwise a 1-RTT packet that waits on the buffered list for the keys.
struct stream_ctl_place {
    kvr_pkt_type_t type;
    bool zero_rtt;
    bool buffered;
};

// The order of the tests matters: once 1-RTT can be sent it wins even if early data is still
// possible. At most one of zero_rtt and buffered is set, and the caller relies on that when it
// chooses what to do after encoding.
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
    // The place is decided once, before the packet exists, so the packet type and the later 0-RTT
    // or buffering step agree.
    const stream_ctl_place place = stream_ctl_packet(conn, allow_0rtt);
    kvr_packet_out_t *po = kvr_write_new_packet(conn, place.type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // A packet holds three stream-frame records at most.
    if (needs_record && po->po_stream_frames_idx >= KVR_MAX_STREAM_FRAME_IN_PO) {
        // Checked before encoding, so that a frame cannot end up in a packet without the record
        // that describes it.
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    // Taken before the encoder runs, since this is where the new frame begins; it becomes the
    // record's ps_type_offset.
    const uint32_t start = po->po_used_size;
    const int ret = gen(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "%s", gen_error);
        kvr_maybe_recycle_packet_out(po, conn);
        return gen_fail != 0 ? gen_fail : ret;
    }
    // Only now does the frame count as part of the packet. On the failure path above, the used
    // size was left as it stood.
    po->po_used_size += static_cast<uint32_t>(ret);
    if (needs_record) {
        kvr_po_stream_frame_t &rec = po->po_stream_frames[po->po_stream_frames_idx++];
        // The slot is cleared first so that flags from an earlier use of the packet do not survive
        // next to the ones record() sets.
        rec = kvr_po_stream_frame_t{};
        rec.ps_stream_id = stream->stream_id;
        rec.ps_type_offset = start;
        rec.ps_is_used = 1;
        record(rec);
    }
    // Both the connection and the stream remember that something went out as early data.
    if (place.zero_rtt) {
        conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
        stream->stream_flag |= KVR_STREAM_FLAG_HAS_0RTT;
    } else if (place.buffered) {
        // A packet may be on one list at a time, so it leaves the send list before it joins the
        // buffered one. Neither move changes the used count; the packet goes on counting against
        // the queue limit while it waits.
        kvr_send_queue_remove_send(&po->po_list);
        kvr_send_queue_insert_buff(&po->po_list, &sndq(conn)->sndq_buff_1rtt_packets);
        // Marks a packet buffered before the connection has KVR_CONN_FLAG_DCID_OK, so it can be
        // told apart from those buffered later.
        if ((conn->conn_flag & KVR_CONN_FLAG_DCID_OK) == 0) {
            po->po_flag |= KVR_POF_DCID_NOT_DONE;
        }
    }
    checked(conn, po);
    return 0;
}

// Keeps the time of the first reset only; 0 stands for not yet stamped.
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
    // Used as it stands when the stream has no rate limit.
    uint64_t win = KVR_MAX_STREAM_WINDOW;
    const uint64_t rate = stream->recv_rate_bytes_per_sec;
    if (rate != 0) {
        kvr_usec_t srtt = 0;
        kvr_list_head_t *pos;
        // Takes the largest smoothed round trip among the active paths. With no active path srtt
        // stays 0, the product below is 0, and the window falls back to init_recv_window.
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            const kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            if (path->path_state == KVR_PATH_STATE_ACTIVE && path->path_send_ctl != nullptr &&
                kvr_send_ctl_get_srtt(path->path_send_ctl) > srtt) {
                srtt = kvr_send_ctl_get_srtt(path->path_send_ctl);
            }
        }
        // Bytes per second times microseconds, over a million, gives the bytes in one round trip:
        // 2,000,000 bytes/s at 50,000 us makes 100,000. The floor is applied before the cap, so
        // KVR_MAX_STREAM_WINDOW wins if the two conflict.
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
    // Credit the peer still holds beyond what has been read, 0 if reading has passed the limit.
    // When it already covers the window no frame is sent, which also means that the limit is not
    // lowered here.
    const uint64_t open = kvr_sub_sat(fc.fc_max_stream_data_can_recv, read);
    if (open >= win) {
        return 0;
    }
    // The comparison comes before the addition so that read + win cannot pass the largest limit.
    // With read 0 and win 100,000 the new limit is 100,000.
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
    // Outside stream level, packets are flagged one by one: a stream with block mode 1, or a
    // connection with no encoder scheme, leaves the packet unflagged. The block mode is copied
    // only for the packet mask scheme.
    if (s.fec_level != KVR_FEC_STREAM_LEVEL) {
        if (stream->stream_fec_blk_mode != 1 && scheme != 0) {
            po->po_flag |= KVR_POF_USE_FEC;
            if (scheme == KVR_PACKET_MASK_CODE) {
                po->po_stream_fec_blk_mode = stream->stream_fec_blk_mode;
            }
        }
        return;
    }
    // Packets that already carry either of these frames are left out of the stream's head, tail
    // and symbol count.
    constexpr kvr_frame_type_bit_t fec_bits = kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);
    kvr_stream_fec_ctl_t &fc = stream->stream_fec_ctl;
    // A packet that takes a second write is still one symbol.
    if (!fc.enable_fec || scheme != KVR_PACKET_MASK_CODE || (po->po_frame_types & fec_bits) != 0 ||
        fc.stream_fec_tail_packet == po) {
        return;
    }
    // The head stays at the first packet while the tail follows the newest. Packets A, B and C
    // written in turn give head A, tail C and three more symbols.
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
    // KVR_PTYPE_NUM is not a real type here; it asks for the type that fits the connection's
    // state.
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    // Runs only while nothing of the stream has been sent, so the window announcement is written
    // before its first data. If that fails, no data is written either.
    if (conn->conn_settings.enable_stream_rate_limit && stream->stream_type == KVR_CLI_BID &&
        stream->stream_send_offset == 0) {
        const kvr_int_t ret = initial_fc_credit_update(conn, stream, pkt_type);
        if (ret != 0) {
            return ret;
        }
    }
    // Asks for at least 50 bytes of room. The result may be a packet that already holds this
    // stream's data, so the code below appends and does not assume an empty packet.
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
    // The encoder may take less than payload_size when the packet is short of room; the caller
    // reads send_data_written to see how much is left to send.
    const int ret =
        kvr_gen_stream_frame(po, stream->stream_id, stream->stream_send_offset, fin, payload, payload_size, &written);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_stream_frame error|%d|", ret);
        kvr_maybe_recycle_packet_out(po, conn);
        return ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    // Offsets and connection flow control advance by payload bytes, while the packet grew by the
    // whole frame including its header.
    stream->stream_send_offset += written;
    conn->conn_flow_ctl.fc_data_sent += written;
    po->po_stream_id = stream->stream_id;
    // Set after the advance, so it is the end of the data: offset 1000 with 1200 bytes written
    // stores 2200.
    po->po_stream_offset = stream->stream_send_offset;
    *send_data_written = written;
    mark_stream_fec(conn, stream, po);

    const kvr_usec_t now = kvr_monotonic_timestamp();
    // The stream counts as finished only if the whole payload fitted. With fin and 3000 bytes of
    // which 1200 were written the flag stays clear; an empty payload with fin sets it, as 0 equals
    // 0.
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
    // Relies on the order of the send states: past DATA_SENT there is nothing to reset, so the
    // call succeeds without a packet.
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
    // State changes wait until the frame is in a packet, so after a failed write the stream is
    // still in its old state and the call can be repeated.
    stamp_app_reset(stream);
    stream->stream_err = err_code;
    stream->reset_at.send_error = err_code;
    stream->stream_state_send = KVR_SEND_STREAM_ST_RESET_SENT;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_id:%ui|stream_state_send:%d|", stream->stream_id,
            static_cast<int>(stream->stream_state_send));
    return 0;
}

// Unlike a plain reset, this leaves stream_state_send alone and is not sent as 0-RTT: without
// 1-RTT keys the packet waits on the buffered list. The reliable size goes into the record as well
// as the frame.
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
    // Also depends on state order. Once all data has arrived there is nothing left for the peer to
    // stop, so this counts as success.
    if (stream->stream_state_recv >= KVR_RECV_STREAM_ST_DATA_RECVD) {
        kvr_log(conn->log, KVR_LOG_WARN, "|beyond DATA_RECVD|stream_state_recv:%d|",
                static_cast<int>(stream->stream_state_recv));
        return 0;
    }
    // No stream-frame record is made, so the record limit is not checked and the last callback
    // does not run. An encoder failure is reported as a packet write error.
    return write_stream_ctl(
        conn, stream, true, "|kvr_gen_stop_sending_frame error|", -KVR_EWRITE_PKT, false,
        [&](kvr_packet_out_t *po) { return kvr_gen_stop_sending_frame(po, stream->stream_id, err_code); },
        [](kvr_po_stream_frame_t &) {});
}

kvr_int_t kvr_write_new_token_to_packet(kvr_connection_t *conn) {
    unsigned char token[KVR_TOKEN_LEN_V6];
    // Passed in as the buffer's capacity; afterwards it holds the token's real length, which sizes
    // the packet request below.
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
    // Done after encoding, so a packet whose encoding failed is not put on the high-priority list.
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}
