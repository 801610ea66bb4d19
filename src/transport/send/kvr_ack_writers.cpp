/*
 * Puts acknowledgements into outgoing packets. The connection-wide function walks the paths and
 * their packet number spaces, picks the plain, multipath or extended frame, and tries the first
 * packet already waiting before it creates a new one. The entry points share write_ack, which
 * generates the frame, records it on the packet and then clears the marks that asked for an
 * acknowledgement. Those marks in path_flag link the two halves: they are cleared after a
 * successful write, so a failed one is still due on the next call.
 */
#include "src/transport/send/kvr_frame_writers_util.h"

using namespace kvr_frame_writers_util;

// ---- ACK frames ----

namespace {

enum class ack_kind { plain, mp, ext };

// Indexed by packet number space. The sending loop tests the same bit that write_ack clears, so
// both must go through this table.
constexpr uint32_t kShouldAck[KVR_PNS_N] = {KVR_PATH_FLAG_SHOULD_ACK_INIT, KVR_PATH_FLAG_SHOULD_ACK_HSK,
                                             KVR_PATH_FLAG_SHOULD_ACK_01RTT};

// Returns 0 or a negative code. -KVR_ENOBUF tells the caller that another packet may still work;
// the connection-wide loop treats other codes as final. The acknowledgement state of the path and
// connection is changed after the frame exists, so a failure leaves the acknowledgement pending.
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
    // While the no-room mark is set, an extended ACK is refused for a packet that already exists,
    // which sends the caller on to a new one. is_new_pkt lets that new packet through.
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
    // The offset is taken before the size grows, so it points at the first byte of the ACK. With
    // 30 bytes used and a 12-byte frame, the offset is 30 and the used size becomes 42.
    po->po_ack_offset = po->po_used_size;
    po->po_used_size += static_cast<uint32_t>(ret);
    po->po_largest_ack = largest_ack;
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_ACK);
    ctl->ctl_ack_eliciting_pkt[pns] = 0;
    ctl->ctl_ack_sent_cnt++;
    // The connection flag describes the latest ACK written, so a frame without gaps takes it off
    // again.
    if (has_gap) {
        conn->conn_flag |= KVR_CONN_FLAG_ACK_HAS_GAP;
    } else {
        conn->conn_flag &= ~KVR_CONN_FLAG_ACK_HAS_GAP;
    }
    path->path_flag &= ~kShouldAck[pns];
    // Three bits per path: space 1 on path 2 is bit 1 + 6 = 7. Path 21 starts at bit 63, so its
    // later spaces and higher paths have no bit here, and the check avoids a shift past the width
    // of the mask.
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

// The type must match because a QUIC ACK covers packets of the number space it is sent in. A
// stream frame without a length runs to the end of its packet, so an ACK placed behind it would be
// read as stream data.
bool usable_for_ack(const kvr_packet_out_t *po, kvr_pkt_type_t type, uint64_t path_id) {
    // A SID ends its packet: cutting an ACK off then knows the SID behind it
    // went with it.
    constexpr kvr_frame_type_bit_t taken = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP) |
                                           kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL) | kvr_frame_bit(KVR_FRAME_SID);
    return po->po_pkt.pkt_type == type && (po->po_frame_types & taken) == 0 && po->po_path_id == path_id &&
           (po->po_flag & KVR_POF_STREAM_NO_LEN) == 0;
}

// In an empty list head->next is no packet, so converting it to one would yield a bogus pointer.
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

// Pass is_new_pkt as true for a freshly created packet; otherwise the no-room mark from an earlier
// extended ACK can refuse it.
kvr_int_t kvr_write_ack_ext_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_pkt_num_space_t pns,
                                          bool is_new_pkt) {
    return write_ack(conn, conn->conn_initial_path, po, pns, ack_kind::ext, is_new_pkt);
}

// Stops at the first hard error. Spaces not reached keep their should-ack bits, so a later call
// picks them up.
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
            // The bit alone is not enough: with an empty receive record there is no packet number
            // to acknowledge.
            if ((path->path_flag & kShouldAck[pns]) == 0 || kvr_recv_record_empty(&path->path_pn_ctl->ctl_recv_record[pns])) {
                continue;
            }
            const kvr_pkt_type_t type = kTypeOf[pns];
            ack_kind kind = ack_kind::plain;
            // Initial and Handshake spaces keep the plain frame. For application data multipath
            // comes first, so timestamps are considered when multipath is off and at least one
            // entry is recorded.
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
            // A multipath ACK looks at this path's own buffer alone. The other kinds may also use
            // the head of the connection's queue, but usable_for_ack still demands the same path
            // ID.
            if (kind != ack_kind::mp && cand == nullptr) {
                cand = first_of(&conn->conn_send_queue->sndq_send_packets);
            }
            if (cand != nullptr && usable_for_ack(cand, type, path->path_id)) {
                const kvr_int_t ret = write_ack(conn, path, cand, pns, kind, false);
                if (ret == 0) {
                    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|pns:%d|", path->path_id, s);
                    continue;
                }
                // Lack of room leads on to a new packet; other failures end the whole walk.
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
            // The new packet is queued after the ACK is in it, so a failed write leaves no empty
            // packet in the queue.
            to_high_pri(conn, po);
        }
    }
    return 0;
}
