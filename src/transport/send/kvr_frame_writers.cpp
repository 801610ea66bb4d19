// Frame writers: choose or open a packet, call the frame's encoder, account
// the bytes and put the packet on the list it is sent from. This file opens
// packets and writes the control frames; ACK, connection-ID, stream and FEC
// frames have files of their own.
#include "src/transport/send/kvr_frame_writers_util.h"

using namespace kvr_frame_writers_util;

// ---- opening a packet ----

kvr_int_t kvr_write_packet_header(kvr_connection_t *conn, kvr_packet_out_t *po) {
    // The used size doubles as the "header present" mark: a packet that already holds bytes keeps
    // its header, and the call succeeds without touching it.
    if (po->po_used_size != 0) {
        return 0;
    }
    const kvr_cid_t &dcid = conn->dcid_set.current_dcid;
    int ret;
    // A short header carries only the destination ID and the key phase bit. The source ID, version
    // and token exist only in the long form, so they are looked up in the other branch.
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
    // The encoder returns the header length or a negative code. On failure po_used_size stays 0,
    // so the packet still counts as having no header, and the callers hand it back to the free
    // list.
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|gen header error|%z|", static_cast<int64_t>(ret));
        return ret;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}

// Opens a packet that no other frame shares. KVR_PTYPE_NUM is not a real type here: it asks for
// the type that fits the connection state. The packet is on the ordinary send list as soon as the
// pool returns it, before it has a header or a frame, so a writer that then fails must recycle it
// or an empty packet stays queued.
kvr_packet_out_t *kvr_write_new_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type) {
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(sndq(conn), pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_packet_out_get_and_insert_send error|");
        return nullptr;
    }
    // Only the id is set. The path flag is still 0 from the pool's reset, which leaves the packet
    // unbound until a writer calls bind_path.
    po->po_path_id = 0;
    if (kvr_write_packet_header(conn, po) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_packet_header error|");
        // Recycling works here because no frame type bit is set yet. It takes the packet off the
        // send list and puts it on the free list.
        kvr_maybe_recycle_packet_out(po, conn);
        return nullptr;
    }
    return po;
}

// Unlike kvr_write_new_packet, this may return a packet that already carries frames, as long as
// the queue finds need bytes of room in it. A caller must therefore append at po_used_size and
// must not assume the packet is its own.
kvr_packet_out_t *kvr_write_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type, size_t need) {
    if (pkt_type == KVR_PTYPE_NUM) {
        pkt_type = kvr_conn_state_pkt_type(conn->conn_state);
    }
    kvr_packet_out_t *po = kvr_send_queue_get_packet_out(sndq(conn), need, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_send_queue_get_packet_out error|");
        return nullptr;
    }
    // Zero used bytes means the queue handed out a fresh packet. For one in use both steps are
    // skipped, since resetting the path id would undo a binding made by an earlier writer.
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
    // The second callback runs only after the frame was encoded, so a failed write leaves the user
    // data, the flags and pr->ref_cnt untouched. kvr_conn_send_ping_internal relies on this when
    // it frees a record that no packet took.
    const kvr_int_t ret = write_one_frame(
        conn, KVR_PTYPE_NUM, true, -KVR_ENOBUF, "|kvr_gen_ping_frame error|",
        [](kvr_packet_out_t *po) { return kvr_gen_ping_frame(po); },
        [&](kvr_packet_out_t *po) {
            po->po_user_data = po_user_data;
            if (notify) {
                po->po_flag |= KVR_POF_NOTIFY;
                if (pr != nullptr) {
                    po->po_pr = pr;
                    // Each packet holds a reference of its own. One notifying PING written on
                    // three paths raises the count by three, and
                    // kvr_packet_out_release_ping_record takes them back one at a time.
                    pr->ref_cnt++;
                }
            }
            // Without a path the packet stays unbound and may be sent on whichever path is picked
            // for it.
            if (path != nullptr) {
                bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_KAP);
            }
        });
    // The flag is cleared only on success, so after a failed write the request for a PING is still
    // pending.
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
    // The probe needs a packet of its own, because its size limit is about to be replaced.
    kvr_packet_out_t *po = kvr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // The header is already written, so the limit must not drop below it. With 30 header bytes a
    // probing size of 29 is refused, and the packet goes back while it still has no frame.
    if (probing_size < po->po_used_size) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid PMTUD probing size|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_EPMTUD_PROBING_SIZE;
    }
    // This replaces the limit the pool derived from conn->pkt_out_size, which is what lets a probe
    // differ in size from ordinary packets.
    po->po_buf_size = static_cast<uint32_t>(probing_size);
    const int ret = kvr_gen_ping_frame(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_ping_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    // The result only says something about this path. The PTMUD reason also makes
    // kvr_packet_out_can_pto_probe refuse the packet as a probe on any other path.
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PTMUD);
    // The flag also keeps shared_high_pri from adding a path response to the probe.
    po->po_flag |= KVR_POF_PMTUD_PROBING;
    po->po_max_pkt_out_size = conn->max_pkt_out_size;
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

namespace {

// Writes one close packet of the given type and queues it with high priority.
// kvr_write_conn_close_to_packet may call it twice for the same error, so everything that depends
// on the packet type is decided in here.
kvr_int_t write_conn_close_at(kvr_connection_t *conn, kvr_pkt_type_t type, uint64_t err_code) {
    // The top bit of err_code marks an application error and is stripped before sending. For
    // example 0x8000000000000005 gives is_app true and code 5, while plain 5 gives a transport
    // error with code 5.
    bool is_app = (err_code & kAppErrorBit) != 0;
    uint64_t code = err_code & ~kAppErrorBit;
    // The 0-RTT variants are told apart only on this side. The peer gets the general code instead.
    if (code == TRA_0RTT_TRANS_PARAMS_ERROR) {
        code = TRA_TRANSPORT_PARAMETER_ERROR;
    } else if (code == TRA_0RTT_DGRAM_PARAMS_ERROR) {
        code = TRA_PROTOCOL_VIOLATION;
    }
    const unsigned char *reason = nullptr;
    size_t reason_len = 0;
    // In this branch the reason text is dropped along with the code, because the message lookup is
    // in the else part. Moving it out would send the application's text in an Initial or Handshake
    // packet.
    if (is_app && type != KVR_PTYPE_SHORT_HEADER) {
        // An application close must not reveal itself before 1-RTT.
        is_app = false;
        code = TRA_APPLICATION_ERROR;
    } else if (conn->conn_close_msg != nullptr) {
        const size_t len = std::strlen(conn->conn_close_msg);
        // A message over the limit is left out whole and not cut short. The close frame itself
        // still goes out.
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
    // The encoder's own code is passed on here, where many of the other writers replace it with a
    // fixed one.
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

}  // namespace

// Picks the packet type the peer can most likely still read. A settled handshake needs only 1-RTT,
// a missing Handshake write key leaves only Initial, and the time in between uses Handshake
// packets, with a 1-RTT copy when that is possible.
kvr_int_t kvr_write_conn_close_to_packet(kvr_connection_t *conn, uint64_t err_code) {
    const kvr_conn_flag_t f = conn->conn_flag;
    // Completion alone is not enough. Without confirmation or an acknowledged handshake flight the
    // code falls through, so that a peer still lacking 1-RTT keys gets a close it can open.
    if ((f & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0 ||
        ((f & KVR_CONN_FLAG_HANDSHAKE_COMPLETED) != 0 && (f & KVR_CONN_FLAG_HSK_ACKED) != 0)) {
        return write_conn_close_at(conn, KVR_PTYPE_SHORT_HEADER, err_code);
    }
    // The null test has to come first, since the key query needs a TLS object. A connection
    // without one closes with an Initial.
    if (conn->tls == nullptr || !kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_TX_WRITE)) {
        return write_conn_close_at(conn, KVR_PTYPE_INIT, err_code);
    }
    const kvr_int_t ret = write_conn_close_at(conn, KVR_PTYPE_HSK, err_code);
    // Not confirmed yet: the peer may already have dropped its Handshake
    // keys (a server does so once it completes), so a 1-RTT copy goes too
    // whenever 1-RTT can be sent.
    if (ret == 0 && (f & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0) {
        // The copy is tried only after the Handshake close was written. Its result becomes the
        // return value, so an error from here can mean that the first close is already queued.
        return write_conn_close_at(conn, KVR_PTYPE_SHORT_HEADER, err_code);
    }
    return ret;
}

kvr_int_t kvr_write_data_blocked_to_packet(kvr_connection_t *conn, uint64_t data_limit) {
    // The packet type is fixed to 1-RTT whatever the connection state. A packet that cannot be
    // opened and a frame that does not fit both give -KVR_EWRITE_PKT, so a caller cannot tell them
    // apart.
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
    // Here the connection state picks the packet type, in contrast to the two blocked writers
    // above.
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

// The caller names the packet type. Passing KVR_PTYPE_NUM leaves the choice to the connection
// state, as in kvr_write_new_packet.
kvr_int_t kvr_write_max_stream_data_to_packet(kvr_connection_t *conn, uint64_t stream_id, uint64_t max_stream_data,
                                              kvr_pkt_type_t pkt_type) {
    return write_one_frame(
        conn, pkt_type, true, -KVR_EWRITE_PKT, "|kvr_gen_max_stream_data_frame error|",
        [&](kvr_packet_out_t *po) { return kvr_gen_max_stream_data_frame(po, stream_id, max_stream_data); },
        no_effect);
}

kvr_int_t kvr_write_max_streams_to_packet(kvr_connection_t *conn, uint64_t max_stream, bool bidirectional) {
    // QUIC stream IDs have 62 bits and the low two encode the stream type, which leaves at most
    // 2^60 streams of each type. Exactly 2^60 passes; 2^60 + 1 is refused before a packet is
    // opened, so there is nothing to give back.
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
    // QUIC allows HANDSHAKE_DONE only in 1-RTT packets, so the type is not left to the connection
    // state.
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_ENOBUF, "|kvr_gen_handshake_done_frame error|",
        [](kvr_packet_out_t *po) { return kvr_gen_handshake_done_frame(po); }, no_effect);
}

// Puts one datagram into a packet of its own. There is no move to the high-priority list, so the
// packet stays on the ordinary send list it was opened on.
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
    // A supplied id is used as it is and does not advance next_dgram_id. In the other case a new
    // id is drawn and, if the caller passed a pointer, reported through it. Asking for a supplied
    // id with a null pointer also draws a new one.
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
    // The order of the tests matters: levels below 3 are taken first, then the probing level, and
    // whatever is left gets FEC and no reinjection. USE_FEC also stops shared_high_pri from adding
    // frames to the packet.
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
    // A challenge tests one path, so it must travel there. This reason survives in
    // kvr_packet_out_on_specific_path even when the path is frozen, where weaker reasons are
    // dropped.
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PCPR);
    if (attach_path_status) {
        kvr_frame_ctx_t ctx = frame_ctx(conn);
        ret = kvr_gen_path_status_frame(&ctx, po, path->path_id, path->app_path_status_send_seq_num + 1,
                                        path->app_path_status);
        // The status is an optional extra. When it cannot be written, the used size still ends
        // after the challenge, and the packet goes out without it and counts as a success.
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
    // Only the tail of the list is looked at. If that packet cannot take the frame, older ones are
    // not searched and the caller opens a new packet.
    kvr_list_head_t *head = &sndq(conn)->sndq_send_packets_high_pri;
    if (kvr_list_empty(head)) {
        return nullptr;
    }
    kvr_packet_out_t *po = kvr_list_entry(head->prev, kvr_packet_out_t, po_list);
    // A packet without a path flag is free to go anywhere, so it may join; the caller binds it
    // afterwards. A bound one must already be on the same path.
    const bool same_path = po->po_path_flag == 0 || po->po_path_id == path_id;
    // A closed packet must take nothing more: bytes behind an ACK vanish when the ACK is cut off,
    // and a stream frame without a length runs to the end of the packet. The PMTUD and FEC flags
    // exclude packets whose content must stay as it was built.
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
    // One type byte plus the echoed data. With the 8 data bytes that RFC 9000 defines this comes
    // to 9.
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
        // This frees only a packet opened just above. A shared one already has frame type bits
        // set, so the call does nothing and its earlier frames are still sent.
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    bind_path(po, path->path_id, KVR_PATH_SPECIFIED_BY_PCPR);
    // A shared packet was found on the high-priority list, so only a new one has to be moved
    // there.
    if (!shared) {
        to_high_pri(conn, po);
    }
    checked(conn, po);
    return 0;
}

kvr_int_t kvr_write_path_abandon_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    // Tested before anything is opened, so a connection with an older multipath version returns
    // without a packet to recycle.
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
    // The packet is deliberately not bound to the path it names. With path flag 0 it can go out on
    // any path, even after the abandoned one is gone.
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
    // The number is stored only after the frame was encoded. With 4 stored, the frame carries 5;
    // if encoding fails, 4 stays and the next try uses 5 again.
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
