// Writing stream data, the send side of flow control, the copies kept of
// 0-RTT writes, and the peer's flow-control and stream-count frames.
//
// Credit is used to the byte: a write takes what the smaller of the stream
// and connection credit allows, even less than a packet, and is blocked
// only with no credit at all. A peer that grows its window only as data
// arrives is never left waiting on a packet's worth it will not give.
#include <algorithm>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_out.h"

#include <cstring>

namespace {

// Measured against zero_rtt_count, a field of the connection, so the streams of one connection
// draw on the same budget. write_frames stops with -KVR_EAGAIN once the count has reached it.
constexpr uint32_t kMax0rttPackets = 30;

// Saturating on purpose: with a limit of 100 and 120 bytes already sent the credit is 0, where a
// plain unsigned subtraction would give a huge number and open the window wide.
uint64_t conn_credit(const kvr_connection_t *conn) {
    return kvr_sub_sat(conn->conn_flow_ctl.fc_max_data_can_send, conn->conn_flow_ctl.fc_data_sent);
}

// Counted from stream_send_offset, which a 0-RTT rejection sets back to 0, so resent bytes get
// their stream credit again. kvr_stream_update_flow_ctl can lower the limit below the offset, and
// the credit is then 0.
uint64_t stream_credit(const kvr_stream_t *s) {
    return kvr_sub_sat(s->stream_flow_ctl.fc_max_stream_data_can_send, s->stream_send_offset);
}

// Marks and announces what has no credit left: 0, -KVR_ECONN_BLOCKED or
// -KVR_ESTREAM_BLOCKED (the stream wins). A limit is announced once, and
// only in 1-RTT: the blocked frames have no place in 0-RTT packets, and the
// limits remembered for 0-RTT are replaced by the peer's own soon.
kvr_int_t note_blocked(kvr_stream_t *s) {
    kvr_connection_t *conn = s->stream_conn;
    // Before 1-RTT only the verdict is returned. No blocked flag is set, so a stream still blocked
    // when 1-RTT starts can make its announcement then.
    if ((conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) == 0) {
        return stream_credit(s) == 0 ? -KVR_ESTREAM_BLOCKED : conn_credit(conn) == 0 ? -KVR_ECONN_BLOCKED : 0;
    }
    kvr_int_t ret = 0;
    if (conn_credit(conn) == 0) {
        const uint64_t limit = conn->conn_flow_ctl.fc_max_data_can_send;
        kvr_log(conn->log, KVR_LOG_INFO, "|kvr_stream_send|exceed max_data:%ui|", limit);
        // The flag is what makes the announcement happen once per limit. It stays set over
        // repeated blocked writes until a larger MAX_DATA or a 0-RTT rejection clears it. A writer
        // error is only logged, and the caller still learns that it is blocked.
        if ((conn->conn_flag & KVR_CONN_FLAG_DATA_BLOCKED) == 0) {
            conn->conn_flag |= KVR_CONN_FLAG_DATA_BLOCKED;
            if (kvr_write_data_blocked_to_packet(conn, limit) != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_data_blocked_to_packet error|");
            }
        }
        ret = -KVR_ECONN_BLOCKED;
    }
    // Checked even when the connection is already blocked, so one call can announce both limits.
    // Only the return value is overwritten.
    if (stream_credit(s) == 0) {
        const uint64_t limit = s->stream_flow_ctl.fc_max_stream_data_can_send;
        kvr_log(conn->log, KVR_LOG_INFO, "|kvr_stream_send|exceed max_stream_data:%ui|", limit);
        // Same scheme per stream. The flag is cleared by a larger MAX_STREAM_DATA, by a higher
        // limit in kvr_stream_update_flow_ctl, or by a 0-RTT rejection.
        if ((s->stream_flag & KVR_STREAM_FLAG_DATA_BLOCKED) == 0) {
            s->stream_flag |= KVR_STREAM_FLAG_DATA_BLOCKED;
            if (kvr_write_stream_data_blocked_to_packet(conn, s->stream_id, limit) != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_stream_data_blocked_to_packet error|");
            }
        }
        ret = -KVR_ESTREAM_BLOCKED;
    }
    return ret;
}

// Writes data[0, size) (and the FIN after it) as STREAM frames of pkt_type
// within the credit. *written: bytes taken; *fin_written: the FIN went out.
// 0 when all went, -KVR_EAGAIN when credit, queue room or the 0-RTT packet
// budget ran out, or a writer error.
kvr_int_t write_frames(kvr_stream_t *s, kvr_pkt_type_t pkt_type, const unsigned char *data, size_t size, bool fin,
                       size_t *written, bool *fin_written) {
    kvr_connection_t *conn = s->stream_conn;
    kvr_send_queue_t *q = conn->conn_send_queue;
    *written = 0;
    *fin_written = false;
    // The second condition lets a FIN without data through: with size 0 and fin set the body runs
    // with an empty chunk. With size 0 and no fin it does not run, and the result is 0 with
    // nothing written.
    while (*written < size || (fin && !*fin_written)) {
        const size_t left = size - *written;
        const uint64_t credit = std::min(conn_credit(conn), stream_credit(s));
        // Lack of credit stops only real bytes. A bare FIN uses none, so it may go out with both
        // windows exhausted.
        if (left > 0 && credit == 0) {
            note_blocked(s);
            return -KVR_EAGAIN;
        }
        // Asked again on each pass, since frames written earlier in this loop may have used up the
        // room. Bytes taken so far stay counted in *written.
        if (!kvr_send_queue_can_write(q)) {
            q->sndq_full = KVR_TRUE;
            kvr_log(conn->log, KVR_LOG_DEBUG, "|too many packets used|sndq_packets_used:%ud|",
                    static_cast<uint32_t>(q->sndq_packets_used));
            return -KVR_EAGAIN;
        }
        if (pkt_type == KVR_PTYPE_0RTT && conn->zero_rtt_count >= kMax0rttPackets) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|too many 0rtt packets|zero_rtt_count:%ud|", conn->zero_rtt_count);
            return -KVR_EAGAIN;
        }
        kvr_conn_check_app_limit(conn);
        // With 5000 bytes left, 3000 of connection credit and 1200 of stream credit, the chunk is
        // 1200. The minimum is taken in 64 bits and never exceeds left, so the cast back to size_t
        // loses nothing.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, credit));
        // The FIN is offered only with the chunk that ends the data. If credit cuts the chunk
        // short, the FIN waits for a later pass.
        const bool last = fin && chunk == left;
        size_t n = 0;
        const kvr_int_t ret =
            kvr_write_stream_frame_to_packet(conn, s, pkt_type, last, data + *written, chunk, &n);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_stream_frame_to_packet error|");
            return ret;
        }
        *written += n;
        // The writer may take less than it was offered, and the FIN counts as sent only if the
        // whole last chunk went. This test must come before the one for n == 0: a bare FIN has
        // chunk 0 and n 0, and would otherwise be taken for a packet with no room.
        if (last && n == chunk) {
            *fin_written = true;
        } else if (n == 0) {
            return -KVR_EAGAIN;  // a fresh packet that takes nothing: try later
        }
    }
    return 0;
}

// Releases the node together with the bytes it owns. It is unlinked first, so the list stays
// intact for a caller that is still walking it. sw_data is null for a copy that holds only a FIN.
void free_buff(kvr_stream_write_buff_t *b) {
    kvr_list_del_init(&b->list);
    kvr_free(b->sw_data);
    kvr_free(b);
}

bool has_kept_0rtt(const kvr_stream_t *s) { return !kvr_list_empty(&s->stream_write_buff_list.write_buff_list); }

// The kept 0-RTT copies, once the outcome is known: freed after an
// acceptance, resent (as credit allows) after a rejection. True when none
// is left, so new data may follow.
bool flush_kept_0rtt(kvr_stream_t *s) {
    if (!has_kept_0rtt(s)) {
        return true;
    }
    const kvr_conn_flag_t f = s->stream_conn->conn_flag;
    if ((f & KVR_CONN_FLAG_0RTT_REJ) != 0) {
        // The resend also returns 0 when it merely ran out of credit, so the list has to be looked
        // at again before new data is let through.
        return kvr_stream_write_buffed_data_to_packets(s) == 0 && !has_kept_0rtt(s);
    }
    if ((f & KVR_CONN_FLAG_0RTT_OK) != 0) {
        kvr_destroy_write_buff_list(&s->stream_write_buff_list.write_buff_list);
        return true;
    }
    // The outcome is still open, so the copies must be kept. kvr_stream_send turns this into
    // -KVR_EAGAIN for the new bytes.
    return false;
}

// A reset may be recorded in reset_at or in the send state, and either is enough. kvr_stream_send
// asks this before it looks at the FIN flag, so a stream both finished and reset reports the
// reset.
bool send_side_reset(const kvr_stream_t *s) {
    return s->reset_at.send_state == KVR_RESET_AT_SENT || s->stream_state_send == KVR_SEND_STREAM_ST_RESET_SENT ||
           s->stream_state_send == KVR_SEND_STREAM_ST_RESET_RECVD;
}

}  // namespace

// Asks for the credit verdict without writing stream data. It is not a pure query: in 1-RTT,
// note_blocked may set the blocked flags and write the blocked frames.
kvr_int_t kvr_stream_do_send_flow_ctl(kvr_stream_t *stream) {
    kvr_log(stream->stream_conn->log, KVR_LOG_DEBUG, "|conn_flow_ctl|window:%ui|",
            conn_credit(stream->stream_conn));
    return note_blocked(stream);
}

// The same gate that kvr_stream_send puts before new 1-RTT bytes, for callers outside this file.
bool kvr_stream_flush_kept_0rtt(kvr_stream_t *stream) { return flush_kept_0rtt(stream); }

// Sets the stream's send limit from the peer's transport parameters. Those are named from the
// peer's point of view, so a bidirectional stream that this side opened is governed by the peer's
// "remote" value.
void kvr_stream_update_flow_ctl(kvr_stream_t *stream) {
    kvr_connection_t *conn = stream->stream_conn;
    const kvr_trans_settings_t &r = conn->remote_settings;
    // Bit 0 of a stream ID is set for streams opened by the server. On a client, stream 4 has it
    // clear, false equals false, and the stream is its own; stream 1 belongs to the peer.
    const bool own = ((stream->stream_id & 0x1) != 0) == (conn->conn_type == KVR_CONN_TYPE_SERVER);
    uint64_t limit;
    // Bit 1 marks a unidirectional stream, for which one limit applies whoever opened it.
    if ((stream->stream_id & 0x2) != 0) {
        limit = r.max_stream_data_uni;
    } else if (own) {
        limit = r.max_stream_data_bidi_remote;
    } else {
        limit = r.max_stream_data_bidi_local;
    }
    kvr_stream_flow_ctl_t &fc = stream->stream_flow_ctl;
    // Only a higher limit re-arms the blocked announcement. Under the same or a lower limit the
    // peer has nothing new to hear.
    if (limit > fc.fc_max_stream_data_can_send) {
        stream->stream_flag &= ~KVR_STREAM_FLAG_DATA_BLOCKED;
    }
    // Assigned, not raised: the value remembered for 0-RTT gives way to the received one even if
    // that is smaller. Later MAX_STREAM_DATA frames, in contrast, can only raise it.
    fc.fc_max_stream_data_can_send = limit;
}

// Returns the number of bytes taken, 0 when only a FIN went or the stream was already finished, or
// a negative code. A short count is a success, and the caller offers the rest again from there.
// The stream must not be used after the call without knowing that it still exists, because the
// engine run at the end may destroy it.
ssize_t kvr_stream_send(kvr_stream_t *stream, const unsigned char *send_data, size_t send_data_size, uint8_t fin) {
    // A null pointer is accepted with size 0, which is how a FIN is sent alone.
    if (stream == nullptr || (send_data == nullptr && send_data_size != 0)) {
        return -KVR_EPARAM;
    }
    kvr_connection_t *conn = stream->stream_conn;
    if (kvr_stream_is_recv_only(stream)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|receive-only stream|stream_id:%ui|", stream->stream_id);
        return -KVR_EPARAM;
    }
    // Compares by rank, so the connection states must stay in order, with those that forbid
    // sending at or above CLOSING.
    if (conn->conn_state >= KVR_CONN_STATE_CLOSING) {
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |conn closing, cannot send|stream_id:%ui|", kvr_conn_addr_str(conn),
                stream->stream_id);
        kvr_stream_shutdown_write(stream);
        return -KVR_CLOSING;
    }
    if (send_side_reset(stream)) {
        kvr_log(conn->log, KVR_LOG_INFO, "|%s |stream reset sent, cannot send|stream_id:%ui|",
                kvr_conn_addr_str(conn), stream->stream_id);
        kvr_stream_shutdown_write(stream);
        return -KVR_ESTREAM_RESET;
    }
    // Sending after the FIN is answered with 0, not with an error, and the offered bytes are
    // dropped. A 0-RTT rejection clears this flag so that the stream can send again.
    if ((stream->stream_flag & KVR_STREAM_FLAG_FIN_WRITE) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|%s |fin write, cannot send|stream_id:%ui|", kvr_conn_addr_str(conn),
                stream->stream_id);
        kvr_stream_shutdown_write(stream);
        return 0;
    }
    // Marked ready before the attempt and taken off again only when everything went. After a
    // partial or blocked write the mark stays, so the rest can be tried later.
    kvr_stream_ready_to_write(stream);

    size_t written = 0;
    bool fin_written = false;
    kvr_int_t ret;
    kvr_pkt_type_t pkt_type = KVR_PTYPE_SHORT_HEADER;
    if ((conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0) {
        // New bytes follow whatever 0-RTT copies still wait to be resent.
        ret = flush_kept_0rtt(stream) ? write_frames(stream, pkt_type, send_data, send_data_size, fin != 0, &written,
                                                     &fin_written)
                                      : -KVR_EAGAIN;
        if (ret == 0) {
            kvr_stream_shutdown_write(stream);
        }
    } else if (conn->conn_type == KVR_CONN_TYPE_CLIENT && (conn->conn_flag & KVR_CONN_FLAG_0RTT_REJ) == 0 &&
               kvr_conn_is_ready_to_send_early_data(conn)) {
        pkt_type = KVR_PTYPE_0RTT;
        // Both flags are raised before the first write. The one on the stream is what
        // kvr_conn_on_0rtt_rejected_streams looks for when it picks the streams to start over.
        conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
        stream->stream_flag |= KVR_STREAM_FLAG_HAS_0RTT;
        // 0-RTT obeys the remembered limits just as 1-RTT obeys the received ones.
        ret = write_frames(stream, pkt_type, send_data, send_data_size, fin != 0, &written, &fin_written);
        // Only what really went out is copied. If 1200 of 5000 bytes were taken, 1200 are kept
        // here and the other 3800 remain with the caller, so a resend cannot duplicate them.
        if (written > 0 || fin_written) {
            kvr_stream_buff_data(stream, send_data, written, fin_written ? 1 : 0);
        }
        if (ret == 0) {
            kvr_stream_shutdown_write(stream);
        }
    } else {
        // Reached by a server without 1-RTT, and by a client that cannot send early data or has
        // had it rejected. All of them try again later.
        kvr_log(conn->log, KVR_LOG_DEBUG, "|blocked by no 0RTT support|");
        ret = -KVR_EAGAIN;
    }
    // -KVR_EAGAIN is ordinary back-pressure. Other failures are recorded as a connection error,
    // even when some bytes were taken and the return value is their count.
    if (ret != 0 && ret != -KVR_EAGAIN) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }

    // Zero means not yet set, so only the first write that moves data is timed. Unidirectional
    // streams, with bit 1 set, do not count.
    if (conn->first_data_send_time == 0 && (stream->stream_id & 0x2) == 0 && written > 0) {
        conn->first_data_send_time = kvr_monotonic_timestamp();
    }
    kvr_log(conn->log, KVR_LOG_INFO,
            "|ret:%d|stream_id:%ui|stream_send_offset:%ui|pkt_type:%s|buff_1rtt:%d|send_data_size:%uz|offset:%uz|"
            "fin:%d|stream_flag:%d|conn:%p|conn_state:%s|flag:%s|",
            ret, stream->stream_id, stream->stream_send_offset, kvr_pkt_type_2_str(pkt_type), 0, send_data_size,
            written, static_cast<int>(fin), static_cast<int>(stream->stream_flag), static_cast<void *>(conn),
            kvr_conn_state_2_str(conn->conn_state), kvr_conn_flag_2_str(conn, conn->conn_flag));
    kvr_stream_wake_conn(conn);
    // An empty string marks the state as not yet recorded, so it is filled on an early send and
    // not overwritten later.
    if (stream->begin_trans_state[0] == '\0') {
        kvr_conn_encode_transport_state(conn, stream->begin_trans_state, sizeof(stream->begin_trans_state));
    }
    // With this flag set the connection has been woken above, but the engine is not run from
    // inside this call.
    const bool h3 = (stream->stream_flag & KVR_STREAM_FLAG_HAS_H3) != 0;
    ssize_t result;
    // Progress outranks the error: 1200 bytes taken before a block yield 1200, and the block shows
    // on the next call.
    if (written > 0) {
        result = static_cast<ssize_t>(written);
    } else if (fin_written) {
        result = 0;
    } else {
        // ret can be 0 here when the call had neither bytes nor a FIN. That is reported as
        // -KVR_EAGAIN, because 0 stands for a FIN that went out.
        result = ret != 0 ? ret : -KVR_EAGAIN;
    }
    // The stream may be destroyed by the run: nothing touches it after.
    if (!h3) {
        kvr_engine_conn_logic(conn->engine, conn);
    }
    return result;
}

// ---- 0-RTT copies ----

kvr_int_t kvr_stream_buff_data(kvr_stream_t *stream, const unsigned char *data, size_t size, uint8_t fin) {
    kvr_connection_t *conn = stream->stream_conn;
    // Zeroed memory matters here: next_write_offset starts at 0 and sw_data stays null for a copy
    // that holds only a FIN.
    auto *b = static_cast<kvr_stream_write_buff_t *>(kvr_calloc(1, sizeof(kvr_stream_write_buff_t)));
    if (b == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return -KVR_EMALLOC;
    }
    if (size > 0) {
        b->sw_data = static_cast<unsigned char *>(kvr_malloc(size));
        if (b->sw_data == nullptr) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc sw_data error|");
            kvr_free(b);
            return -KVR_EMALLOC;
        }
        std::memcpy(b->sw_data, data, size);
    }
    kvr_stream_write_buff_list_t &l = stream->stream_write_buff_list;
    b->data_length = size;
    // The place of this copy among the kept bytes: copies of 1200 and 800 bytes get offsets 0 and
    // 1200, and total_len ends at 2000.
    b->data_offset = l.total_len;
    b->fin = fin;
    l.total_len += size;
    // Added at the tail, so the list is in the order of the writes. The resend relies on that to
    // rebuild the stream.
    kvr_list_add_tail(&b->list, &l.write_buff_list);
    return 0;
}

// Sends the kept copies in order as 1-RTT frames and frees each one once it is fully out. It
// returns 0 also when credit or queue room ran out, so callers must check the list to know whether
// anything is left.
kvr_int_t kvr_stream_write_buffed_data_to_packets(kvr_stream_t *stream) {
    kvr_connection_t *conn = stream->stream_conn;
    kvr_list_head_t *pos, *next;
    // The safe form of the loop is needed because free_buff releases the current node.
    kvr_list_for_each_safe(pos, next, &stream->stream_write_buff_list.write_buff_list) {
        auto *b = kvr_list_entry(pos, kvr_stream_write_buff_t, list);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|resend 1RTT stream packets|stream_id:%ui|offset:%uz|fin:%d|",
                stream->stream_id, static_cast<size_t>(b->data_offset + b->next_write_offset),
                static_cast<int>(b->fin));
        size_t n = 0;
        bool fin_written = false;
        const size_t left = static_cast<size_t>(b->data_length - b->next_write_offset);
        const kvr_int_t ret = write_frames(stream, KVR_PTYPE_SHORT_HEADER, b->sw_data + b->next_write_offset, left,
                                           b->fin != 0, &n, &fin_written);
        // Advanced before ret is looked at, so partial progress survives. If 500 of 1200 bytes
        // went, the next call starts at 500 and offers 700.
        b->next_write_offset += n;
        if (ret == -KVR_EAGAIN) {
            return 0;  // the rest waits for credit
        }
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_stream_frame_to_packet error|");
            return ret;
        }
        // Reached only when the bytes and any FIN have gone. If the bytes went but the FIN did
        // not, the node stays with nothing left but its FIN, and the next call sends that alone.
        free_buff(b);
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|write 1RTT packets|");
    return 0;
}

void kvr_destroy_write_buff_list(kvr_list_head_t *list) {
    // A null next means that the head was never initialised. The empty test compares against the
    // head itself and would not catch this.
    if (list->next == nullptr) {
        return;
    }
    // Takes the first node each time. free_buff unlinks it, so the loop moves on and ends at an
    // empty list.
    while (!kvr_list_empty(list)) {
        free_buff(kvr_list_entry(list->next, kvr_stream_write_buff_t, list));
    }
}

void kvr_conn_on_0rtt_accepted_streams(kvr_connection_t *conn) {
    kvr_list_head_t *pos;
    // Safe to combine with flush_kept_0rtt, which frees the same lists on acceptance: whichever
    // comes second finds them empty.
    kvr_list_for_each(pos, &conn->conn_all_streams) {
        auto *s = kvr_list_entry(pos, kvr_stream_t, all_stream_list);
        kvr_destroy_write_buff_list(&s->stream_write_buff_list.write_buff_list);
    }
}

kvr_int_t kvr_conn_on_0rtt_rejected_streams(kvr_connection_t *conn) {
    // The 0-RTT packets are gone: each stream starts over from offset 0
    // with its kept copies, which the write pass sends once 1-RTT can go.
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_all_streams) {
        auto *s = kvr_list_entry(pos, kvr_stream_t, all_stream_list);
        if ((s->stream_flag & KVR_STREAM_FLAG_HAS_0RTT) == 0) {
            continue;
        }
        // The FIN went with the lost packets, and the kept copy carries it again. Were FIN_WRITE
        // left set, kvr_stream_send would return early and never reach the resend.
        s->stream_flag &= ~(KVR_STREAM_FLAG_HAS_0RTT | KVR_STREAM_FLAG_FIN_WRITE | KVR_STREAM_FLAG_DATA_BLOCKED);
        // The rewind also restores stream credit: with a limit of 3000 and 1200 bytes sent, it
        // goes from 1800 back to 3000.
        s->stream_send_offset = 0;
        s->stream_acked_offset = 0;
        // Relies on the order of the send states: those ranked above DATA_SENT keep their state
        // and are not reopened.
        if (s->stream_state_send <= KVR_SEND_STREAM_ST_DATA_SENT) {
            s->stream_state_send = KVR_SEND_STREAM_ST_READY;
        }
        kvr_stream_ready_to_write(s);
    }
    conn->conn_flag &= ~KVR_CONN_FLAG_DATA_BLOCKED;
    return 0;
}

// ---- received frames ----

kvr_int_t kvr_process_max_data_frame(kvr_connection_t *conn, uint64_t max_data) {
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    // Limits only grow. Frames can arrive out of order, so a smaller or equal value is logged and
    // ignored, not treated as an error.
    if (max_data > fc.fc_max_data_can_send) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|max_data:%ui|max_data_old:%ui|", max_data, fc.fc_max_data_can_send);
        fc.fc_max_data_can_send = max_data;
        conn->conn_flag &= ~KVR_CONN_FLAG_DATA_BLOCKED;
    } else {
        kvr_log(conn->log, KVR_LOG_INFO, "|max_data too small|max_data:%ui|max_data_old:%ui|", max_data,
                fc.fc_max_data_can_send);
    }
    return 0;
}

kvr_int_t kvr_process_max_stream_data_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id,
                                            uint64_t max_stream_data) {
    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    if (s == nullptr) {
        // No stream is not by itself a fault: conn_err tells whether the lookup raised an error,
        // and otherwise the frame is simply ignored.
        return conn->conn_err != 0 ? -KVR_EPROTO : 0;
    }
    kvr_stream_flow_ctl_t &fc = s->stream_flow_ctl;
    // A repeated frame with the same limit takes the other branch and so does not re-arm the
    // blocked announcement.
    if (max_stream_data > fc.fc_max_stream_data_can_send) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|max_stream_data=%ui|max_stream_data_old=%ui|", max_stream_data,
                fc.fc_max_stream_data_can_send);
        fc.fc_max_stream_data_can_send = max_stream_data;
        s->stream_flag &= ~KVR_STREAM_FLAG_DATA_BLOCKED;
    } else {
        kvr_log(conn->log, KVR_LOG_INFO, "|max_stream_data too small|max_stream_data=%ui|max_stream_data_old=%ui|",
                max_stream_data, fc.fc_max_stream_data_can_send);
    }
    return 0;
}

kvr_int_t kvr_process_max_streams_frame(kvr_connection_t *conn, uint64_t max_streams, bool bidirectional) {
    // The limit itself is still accepted; only a value above it is refused.
    if (max_streams > KVR_MAX_STREAMS_LIMIT) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_process_max_streams_frame error|receive max_streams:%ui|",
                max_streams);
        return -KVR_EPROTO;
    }
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    // A reference, so the maximum is stored in the counter of the right direction. A late frame
    // with a smaller value changes nothing.
    uint64_t &limit = bidirectional ? fc.fc_max_streams_bidi_can_send : fc.fc_max_streams_uni_can_send;
    limit = std::max(limit, max_streams);
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|fc_max_streams_bidi_can_send:%ui|fc_max_streams_uni_can_send:%ui|bidirectional:%d|max_streams:%ui|",
            fc.fc_max_streams_bidi_can_send, fc.fc_max_streams_uni_can_send, bidirectional ? 1 : 0, max_streams);
    return 0;
}

kvr_int_t kvr_process_streams_blocked_frame(kvr_connection_t *conn, uint64_t stream_limit, bool bidirectional) {
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    const uint64_t can_recv = bidirectional ? fc.fc_max_streams_bidi_can_recv : fc.fc_max_streams_uni_can_recv;
    const uint64_t wind = bidirectional ? fc.fc_max_streams_bidi_recv_wind : fc.fc_max_streams_uni_recv_wind;
    // The peer can only be blocked at a limit it was given, so a claim above can_recv makes no
    // sense and the packet is ignored.
    if (stream_limit > can_recv) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_process_streams_blocked_frame stream_limit invalid|stream_limit:%ui|",
                stream_limit);
        return -KVR_EIGNORE_PKT;
    }
    // Credit handed back by finished streams is announced now.
    if (wind > can_recv) {
        // can_recv above is a copy, so the new limit is stored through this reference. With 100
        // granted and a window of 108, 108 is stored and announced; with the two equal, no frame
        // is written.
        uint64_t &limit = bidirectional ? fc.fc_max_streams_bidi_can_recv : fc.fc_max_streams_uni_can_recv;
        limit = std::min(wind, KVR_MAX_STREAMS_LIMIT);
        const kvr_int_t ret = kvr_write_max_streams_to_packet(conn, limit, bidirectional);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_streams_to_packet error|");
            return ret;
        }
    }
    return 0;
}
