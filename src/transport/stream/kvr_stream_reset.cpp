// Resets in both directions, STOP_SENDING, closing a stream by the
// application, and the acknowledgements that finish a partial-delivery reset.
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

bool reset_at_sent(const kvr_stream_t *s) { return s->reset_at.send_state == KVR_RESET_AT_SENT; }

// The bytes below it survive a reset that is on its way.
uint64_t surviving_size(const kvr_stream_t *s) { return reset_at_sent(s) ? s->reset_at.send_size : 0; }

// Reads the reset state to decide what stays queued, so callers must settle send_state and
// send_size first. With a sent reliable size of 1000 the limit is 1000; after a plain reset it is
// 0 and no queued stream data is kept.
void drop_queued(kvr_stream_t *s) {
    kvr_send_queue_drop_stream_frame_packets(s->stream_conn, s->stream_id, surviving_size(s));
    kvr_stream_shutdown_write(s);
}

// The caller names the last state that still counts as open, which relies on the order of the send
// states. A partial-delivery reset already sent counts as closed, so a peer's frame does not
// replace it.
bool send_side_open(const kvr_stream_t *s, kvr_send_stream_state_t last) {
    return !kvr_stream_is_recv_only(s) && !reset_at_sent(s) && s->stream_state_send <= last;
}

// Our own reset answering the peer's; a reliable size that waits for data
// is given up for it.
kvr_int_t reset_send_side(kvr_stream_t *s, uint64_t err_code) {
    // With a reliable size of 1000 and 400 bytes sent, the first call returns -KVR_EAGAIN.
    // Clearing the reliable size makes the second call take the plain path, which writes a
    // RESET_STREAM with final size 400.
    kvr_int_t ret = kvr_stream_do_reset(s, err_code);
    if (ret == -KVR_EAGAIN) {
        s->reset_at.send_size = 0;
        s->reset_at.send_state = KVR_RESET_AT_NONE;
        ret = kvr_stream_do_reset(s, err_code);
    }
    return ret;
}

void set_remote_close_msg(kvr_stream_t *s) {
    // The first reason recorded stays, so a stream closed locally keeps its message when the
    // peer's reset arrives later.
    if (s->stream_close_msg == nullptr) {
        s->stream_close_msg = "remote reset";
    }
}

kvr_int_t state_error(kvr_connection_t *conn, kvr_stream_t *s, const char *what) {
    kvr_log(conn->log, KVR_LOG_ERROR, "|%s|stream_id:%ui|", what, s->stream_id);
    return kvr_conn_record_peer_error(conn, TRA_STREAM_STATE_ERROR);
}

kvr_int_t final_size_error(kvr_connection_t *conn, kvr_stream_t *s, uint64_t final_size) {
    kvr_log(conn->log, KVR_LOG_ERROR, "|final size changed|stream_id:%ui|final_size:%ui|max_recv_offset:%ui|",
            s->stream_id, final_size, s->stream_max_recv_offset);
    return kvr_conn_record_peer_error(conn, TRA_FINAL_SIZE_ERROR);
}

// A reset of the receive side with reliable size 0, whichever frame
// carried it. The final size is accounted once: a retransmitted reset finds
// the side reset already and only repeats the notice.
kvr_int_t process_reset_stream_fields(kvr_connection_t *conn, kvr_stream_t *s, uint64_t err_code,
                                      uint64_t final_size) {
    kvr_stream_reset_at_t &ra = s->reset_at;
    // True once a RESET_STREAM_AT with a non-zero reliable size has taken effect, even if a later
    // reset has since lowered that size to 0.
    const bool after_reset_at = ra.recv_state != KVR_RESET_AT_RECV_NONE;
    if (after_reset_at) {
        if (err_code != ra.recv_error) {
            return state_error(conn, s, "reset error code changed");
        }
    } else if (kvr_stream_recv_side_reset(s)) {
        if (err_code != ra.recv_error) {
            return state_error(conn, s, "reset error code changed");
        }
        // For a side already reset, stream_max_recv_offset stands for the final size, so a
        // repeated reset must name the same value.
        if (final_size != s->stream_max_recv_offset) {
            return final_size_error(conn, s, final_size);
        }
        kvr_stream_closing(s, static_cast<kvr_int_t>(err_code));
        return 0;
    }
    // Comes before our own reset and before the receive state changes, so a bad final size fails
    // with the stream still as it was.
    kvr_int_t ret = kvr_stream_account_reset_final_size(conn, s, final_size);
    if (ret != 0) {
        return ret;
    }
    // The peer's reset also ends our direction, with the peer's error code. A side whose data is
    // acknowledged in full is past DATA_SENT and needs no reset.
    if (send_side_open(s, KVR_SEND_STREAM_ST_DATA_SENT)) {
        ret = reset_send_side(s, err_code);
        if (ret != 0) {
            return ret;
        }
    }
    // The application has read the whole stream, so there is nothing left to cut short and no
    // notice is given.
    if (s->stream_state_recv == KVR_RECV_STREAM_ST_DATA_READ) {
        return 0;
    }
    // The earlier promise of reliable bytes drops to 0. The length is stored because a late
    // RESET_STREAM_AT, whose reliable size can no longer be smaller, is checked against it.
    if (after_reset_at) {
        ra.recv_size = 0;
        ra.recv_state = KVR_RESET_AT_ORDINARY;
        s->stream_data_in.stream_length = final_size;
        s->stream_data_in.stream_determined = KVR_TRUE;
    }
    // Kept for the comparison with later resets, which must carry the same code.
    ra.recv_error = err_code;
    set_remote_close_msg(s);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_id:%ui|stream_state_recv:%d|stream_state_send:%d|", s->stream_id,
            static_cast<int>(s->stream_state_recv), static_cast<int>(s->stream_state_send));
    kvr_stream_complete_recv_reset(s, err_code, final_size, false);
    return 0;
}

// A RESET_STREAM_AT that takes effect now (none before, or a smaller
// reliable size than before).
kvr_int_t apply_reset_at(kvr_connection_t *conn, kvr_stream_t *s, uint64_t err_code, uint64_t final_size,
                         uint64_t reliable_size) {
    // Accounts the final size first, then takes one of three ways: reliable size 0 is handled as
    // an ordinary reset, bytes still owed to the reader keep the stream readable, and a reader
    // already at or past the reliable size gets the reset at once.
    kvr_stream_reset_at_t &ra = s->reset_at;
    const kvr_int_t ret = kvr_stream_account_reset_final_size(conn, s, final_size);
    if (ret != 0) {
        return ret;
    }
    ra.recv_seen = KVR_TRUE;
    if (reliable_size == 0) {
        // Stored before the call, so that the error code check there finds it equal.
        ra.recv_error = err_code;
        return process_reset_stream_fields(conn, s, err_code, final_size);
    }
    // Past DATA_RECVD there are no reliable bytes left to wait for, so the receive state stays as
    // it is.
    if (s->stream_state_recv > KVR_RECV_STREAM_ST_DATA_RECVD) {
        return 0;
    }
    kvr_stream_data_in_t &in = s->stream_data_in;
    in.stream_length = final_size;
    in.stream_determined = KVR_TRUE;
    ra.recv_state = KVR_RESET_AT_RELIABLE;
    ra.recv_size = reliable_size;
    ra.recv_error = err_code;
    set_remote_close_msg(s);
    s->stream_stats.peer_reset_time = kvr_monotonic_timestamp();
    // Take a final size of 5000 and a reliable size of 2000, with 500 bytes read. If the data is
    // contiguous up to 2400, the state becomes DATA_RECVD; if only up to 1500, it becomes
    // SIZE_KNOWN and the stream waits for the rest. With 2000 bytes already read, the reset
    // completes immediately.
    if (in.next_read_offset < reliable_size) {
        s->stream_state_recv =
            in.merged_offset_end >= reliable_size ? KVR_RECV_STREAM_ST_DATA_RECVD : KVR_RECV_STREAM_ST_SIZE_KNOWN;
        kvr_stream_ready_to_read(s);
    } else {
        kvr_stream_complete_recv_reset(s, err_code, final_size, false);
    }
    return 0;
}

// Partial-delivery reset complete on the send side: the reset is
// acknowledged and so is every byte below its reliable size.
void check_reset_at_done(kvr_stream_t *s) {
    // Called from both acknowledgement paths, since either the reset or the data may be confirmed
    // last. A pending update blocks completion, because the peer has not yet been told the lowered
    // size. Requiring DATA_SENT makes the move to DATA_RECVD happen once.
    const kvr_stream_reset_at_t &ra = s->reset_at;
    if (ra.send_state == KVR_RESET_AT_SENT && !ra.send_update_pending && ra.send_reset_acked &&
        s->stream_acked_offset >= ra.send_size && s->stream_state_send == KVR_SEND_STREAM_ST_DATA_SENT) {
        s->stream_state_send = KVR_SEND_STREAM_ST_DATA_RECVD;
        kvr_stream_maybe_need_close(s);
    }
}

}  // namespace

// Writes the reset that fits the stream's state and then drops the queued data it makes pointless.
// A repeat with the same code succeeds without a new frame unless the reliable size was lowered
// meanwhile. State changes follow a successful write, so a failed call can be tried again.
kvr_int_t kvr_stream_do_reset(kvr_stream_t *stream, uint64_t error_code) {
    kvr_connection_t *conn = stream->stream_conn;
    kvr_stream_reset_at_t &ra = stream->reset_at;
    kvr_int_t ret;
    if (ra.send_state == KVR_RESET_AT_SENT) {
        // A reset already sent cannot change its error code.
        if (error_code != ra.send_error) {
            return -KVR_ESTATE;
        }
        if (!ra.send_update_pending) {
            return 0;
        }
        // The new frame repeats the stored error code and final size; the reliable size alone
        // differs. The acknowledged mark is cleared, since it belonged to the frame with the
        // larger size.
        if (ra.send_size != 0) {
            ret = kvr_write_reset_stream_at_to_packet(conn, stream, ra.send_error, ra.send_final_size, ra.send_size);
            ra.send_reset_acked = KVR_FALSE;
        } else {
            // Reliable size 0 is expressed as a plain RESET_STREAM. Leaving the SENT state lowers
            // the surviving size to 0 for the drop below and takes the stream out of the
            // partial-delivery completion check.
            ret = kvr_write_reset_stream_to_packet(conn, stream, ra.send_error, ra.send_final_size);
            if (ret == 0) {
                ra.send_state = KVR_RESET_AT_NONE;
            }
        }
        // The pending mark stays set on failure, so the next call writes the lowered size again.
        if (ret != 0) {
            return ret;
        }
        ra.send_update_pending = KVR_FALSE;
        drop_queued(stream);
        return 0;
    }
    switch (stream->stream_state_send) {
        case KVR_SEND_STREAM_ST_DATA_RECVD:
            // The peer has acknowledged what was sent, so a reset would have no effect and counts
            // as done.
            return 0;
        case KVR_SEND_STREAM_ST_RESET_SENT:
        case KVR_SEND_STREAM_ST_RESET_RECVD:
            return error_code == ra.send_error ? 0 : -KVR_ESTATE;
        default:
            break;
    }
    if (ra.send_state == KVR_RESET_AT_READY && ra.send_size != 0) {
        if (!conn->remote_settings.reset_stream_at) {
            return -KVR_ESTATE;
        }
        // The frame's final size is the current send offset, and a reliable size may not exceed
        // it. With 1000 reliable bytes and 400 sent, the caller has to send 600 more before trying
        // again.
        if (stream->stream_send_offset < ra.send_size) {
            return -KVR_EAGAIN;
        }
        ret = kvr_write_reset_stream_at_to_packet(conn, stream, error_code, stream->stream_send_offset, ra.send_size);
        if (ret != 0) {
            return ret;
        }
        ra.send_state = KVR_RESET_AT_SENT;
        // The final size is frozen here, because a later frame with a lowered reliable size must
        // repeat it.
        ra.send_final_size = stream->stream_send_offset;
        ra.send_error = error_code;
        ra.send_update_pending = KVR_FALSE;
        ra.send_reset_acked = KVR_FALSE;
        stream->stream_err = error_code;
        // DATA_SENT rather than a reset state: the bytes below the reliable size still have to be
        // delivered and acknowledged.
        stream->stream_state_send = KVR_SEND_STREAM_ST_DATA_SENT;
    } else {
        // Also taken when the reliable size was set to 0. The send offset becomes the final size.
        ret = kvr_write_reset_stream_to_packet(conn, stream, error_code, stream->stream_send_offset);
        if (ret != 0) {
            return ret;
        }
    }
    // Must follow the state changes above, as the amount to keep is read from them.
    drop_queued(stream);
    return 0;
}

kvr_int_t kvr_stream_reset(kvr_stream_t *stream, uint64_t error_code) {
    // The error code travels as a QUIC variable-length integer, which bounds its value.
    if (stream == nullptr || error_code > KVR_MAX_VINT || kvr_stream_is_recv_only(stream)) {
        return -KVR_EPARAM;
    }
    // A stream finished by its FIN can no longer be reset. One finished by a partial-delivery
    // reset passes, so that repeating the same code still succeeds.
    if (stream->stream_state_send == KVR_SEND_STREAM_ST_DATA_RECVD && !reset_at_sent(stream)) {
        return -KVR_ESTATE;
    }
    const kvr_int_t ret = kvr_stream_do_reset(stream, error_code);
    if (ret != 0) {
        return ret;
    }
    kvr_stream_wake_conn(stream->stream_conn);
    return 0;
}

// Before a reset is sent this just records the size for kvr_stream_do_reset to use. Afterwards the
// size may only shrink, and the change goes out with the next kvr_stream_do_reset call, not from
// here.
kvr_int_t kvr_stream_set_reliable_size(kvr_stream_t *stream, uint64_t reliable_size) {
    if (stream == nullptr || reliable_size > KVR_MAX_VINT || kvr_stream_is_recv_only(stream)) {
        return -KVR_EPARAM;
    }
    kvr_connection_t *conn = stream->stream_conn;
    // A non-zero size needs the peer's support, and that is relied on only after the handshake is
    // complete. Size 0 asks for nothing beyond a plain reset and is accepted without it.
    if (reliable_size != 0 && ((conn->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED) == 0 ||
                               !conn->remote_settings.reset_stream_at)) {
        return -KVR_ESTATE;
    }
    kvr_stream_reset_at_t &ra = stream->reset_at;
    const bool sent = reset_at_sent(stream);
    // The send side is finished or reset, so the one request that succeeds is a repeat of the size
    // already sent.
    if (stream->stream_state_send >= KVR_SEND_STREAM_ST_DATA_RECVD) {
        return sent && ra.send_size == reliable_size ? 0 : -KVR_ESTATE;
    }
    if (!sent) {
        // Nothing has been promised to the peer yet, so the size may go up as well as down.
        ra.send_size = reliable_size;
        ra.send_state = KVR_RESET_AT_READY;
        return 0;
    }
    // After a reset with size 1000, a request for 1200 is refused, 1000 returns success without a
    // change, and 600 is stored and marked as pending.
    if (reliable_size > ra.send_size) {
        return -KVR_ESTATE;
    }
    if (reliable_size < ra.send_size) {
        ra.send_size = reliable_size;
        ra.send_update_pending = KVR_TRUE;
    }
    return 0;
}

// Ends each direction the stream has: a reset for the sending side and STOP_SENDING for the
// receiving side. Then it runs the connection so that the frames can leave. Repeated calls and
// calls on a connection past the established state return 0 early or skip the frames already
// written.
kvr_int_t kvr_stream_close_with_error(kvr_stream_t *stream, uint64_t err_code) {
    kvr_connection_t *conn = stream->stream_conn;
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|stream_id:%ui|stream_state_send:%d|stream_state_recv:%d|conn:%p|conn_state:%s|err_code:%ui|",
            stream->stream_id, static_cast<int>(stream->stream_state_send),
            static_cast<int>(stream->stream_state_recv), static_cast<void *>(conn),
            kvr_conn_state_2_str(conn->conn_state), err_code);
    if (stream->stream_close_msg == nullptr) {
        stream->stream_close_msg = "local reset";
    }
    const bool past_estab = conn->conn_state > KVR_CONN_STATE_ESTABED;
    if (kvr_stream_is_send_only(stream)) {
        // A one-way stream has one frame to write, so once that has been done there is nothing
        // left to do. A two-way stream goes on, as either direction may still be open.
        if (stream->stream_state_send >= KVR_SEND_STREAM_ST_RESET_SENT || past_estab) {
            return 0;
        }
    } else if (kvr_stream_is_recv_only(stream)) {
        if ((stream->stream_flag & KVR_STREAM_FLAG_STOP_SENDING_SENT) != 0 || past_estab) {
            return 0;
        }
    } else if (past_estab) {
        return 0;
    }
    if (!kvr_stream_is_recv_only(stream) && stream->stream_state_send <= KVR_SEND_STREAM_ST_DATA_RECVD) {
        // Remembered before the call because kvr_stream_do_reset returns success for DATA_RECVD
        // without recording the error, which is then set below.
        const bool was_recvd = stream->stream_state_send == KVR_SEND_STREAM_ST_DATA_RECVD;
        // Reuses the code of a partial-delivery reset already sent, since a different one would be
        // refused. This also lets a lowered reliable size go out on close.
        const kvr_int_t ret = kvr_stream_do_reset(stream, reset_at_sent(stream) ? stream->reset_at.send_error : err_code);
        // Returns before STOP_SENDING and the write shutdown, so the application can still send up
        // to the reliable size and then close again.
        if (ret == -KVR_EAGAIN) {
            return ret;
        }
        // Other failures become a connection error but do not stop the close; the receiving side
        // is still handled.
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_reset_stream_to_packet error|%d|", ret);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
        if (was_recvd && !reset_at_sent(stream)) {
            stream->stream_err = err_code;
        }
    }
    // Past SIZE_KNOWN the peer has no more data to deliver, so asking it to stop would be
    // pointless. The flag is set only after a successful write and keeps a second close from
    // writing the frame again.
    if (!kvr_stream_is_send_only(stream) && stream->stream_state_recv <= KVR_RECV_STREAM_ST_SIZE_KNOWN &&
        (stream->stream_flag & KVR_STREAM_FLAG_STOP_SENDING_SENT) == 0) {
        const kvr_int_t ret = kvr_write_stop_sending_to_packet(conn, stream, err_code);
        if (ret == 0) {
            stream->stream_flag |= KVR_STREAM_FLAG_STOP_SENDING_SENT;
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_stop_sending_to_packet error|%d|", ret);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
    }
    kvr_stream_wake_conn(conn);
    kvr_stream_shutdown_write(stream);
    // The stream may be gone once the connection has run.
    kvr_engine_conn_logic(conn->engine, conn);
    return 0;
}

kvr_int_t kvr_stream_close(kvr_stream_t *stream) {
    // Checked here because kvr_stream_close_with_error reads the stream at once.
    if (stream == nullptr) {
        return -KVR_EPARAM;
    }
    return kvr_stream_close_with_error(stream, 0x10c);
}

// Ends the receiving side. With consume_reset the reset counts as read and the stream may close at
// once; without it the stream is made readable so that the application can collect the reset. A
// repeated call skips the discard and credit steps but still gives the closing notice.
void kvr_stream_complete_recv_reset(kvr_stream_t *stream, uint64_t error_code, uint64_t final_size,
                                    bool consume_reset) {
    if (stream->stream_state_recv == KVR_RECV_STREAM_ST_DATA_READ) {
        return;
    }
    kvr_connection_t *conn = stream->stream_conn;
    stream->stream_err = error_code;
    if (!kvr_stream_recv_side_reset(stream)) {
        kvr_stream_data_in_t &in = stream->stream_data_in;
        // The unread bytes count as read, so their credit comes back; only
        // bytes counted as received can be (the final size was accounted).
        kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
        const uint64_t end = final_size < stream->stream_max_recv_offset ? final_size : stream->stream_max_recv_offset;
        // With a final size of 5000 accounted and 2000 bytes read, 3000 are added. The saturating
        // subtraction gives 0 if the reader is already at or past the end.
        fc.fc_data_read = kvr_add_sat(fc.fc_data_read, kvr_sub_sat(end, in.next_read_offset));
        // The buffered frames go together with their two counters, which must stay in agreement
        // with the list.
        kvr_destroy_frame_list(&in.frames_tailq);
        in.buffered_frame_count = 0;
        in.buffered_data_bytes = 0;
        stream->stream_state_recv = KVR_RECV_STREAM_ST_RESET_RECVD;
        stream->stream_stats.peer_reset_time = kvr_monotonic_timestamp();
        // Runs after fc_data_read was raised, so the connection's flow control sees the returned
        // credit.
        kvr_stream_do_recv_conn_flow_ctl(stream);
    }
    if (consume_reset) {
        stream->stream_state_recv = KVR_RECV_STREAM_ST_RESET_READ;
        kvr_stream_shutdown_read(stream);
        kvr_stream_maybe_need_close(stream);
    } else {
        kvr_stream_ready_to_read(stream);
    }
    kvr_stream_closing(stream, static_cast<kvr_int_t>(error_code));
}

// ---- received frames ----

kvr_int_t kvr_process_reset_stream_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code,
                                         uint64_t final_size) {
    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    // A missing stream is an error only if one is recorded on the connection; otherwise the frame
    // is ignored.
    if (s == nullptr) {
        return conn->conn_err != 0 ? -KVR_EPROTO : 0;
    }
    // Both settings share one final-size check (RFC 9000 4.5), so a reset
    // is accounted once and never beyond the connection's limit.
    return process_reset_stream_fields(conn, s, err_code, final_size);
}

kvr_int_t kvr_process_reset_stream_at_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code,
                                            uint64_t final_size, uint64_t reliable_size) {
    // Checked before the lookup, so a malformed frame is refused whether or not its stream still
    // exists. Equal sizes are valid: the whole stream is then reliable.
    if (reliable_size > final_size) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|reliable size above final size|stream_id:%ui|", stream_id);
        return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
    }
    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    if (s == nullptr) {
        return conn->conn_err != 0 ? -KVR_EPROTO : 0;
    }
    if (kvr_stream_is_send_only(s)) {
        return state_error(conn, s, "RESET_STREAM_AT on send-only stream");
    }
    kvr_stream_reset_at_t &ra = s->reset_at;
    // No RESET_STREAM_AT with a non-zero size is in force. It applies in full unless a plain reset
    // came first; in that case it must agree with that reset on error code and final size.
    if (ra.recv_state == KVR_RESET_AT_RECV_NONE) {
        if (!kvr_stream_recv_side_reset(s)) {
            return apply_reset_at(conn, s, err_code, final_size, reliable_size);
        }
        if (err_code != ra.recv_error) {
            return state_error(conn, s, "reset error code changed");
        }
        if (final_size != s->stream_max_recv_offset) {
            return final_size_error(conn, s, final_size);
        }
        ra.recv_seen = KVR_TRUE;
        // The buffered data is already discarded, so a non-zero reliable size can no longer be
        // honoured and is ignored. Size 0 repeats the reset notice.
        return reliable_size == 0 ? process_reset_stream_fields(conn, s, err_code, final_size) : 0;
    }
    if (err_code != ra.recv_error) {
        return state_error(conn, s, "reset error code changed");
    }
    // A lower size, say 500 after 2000, releases the reader earlier and takes effect. An equal or
    // larger one is a repeat or a frame that arrived out of order, and changes nothing once its
    // final size has been checked.
    if (reliable_size < ra.recv_size) {
        return apply_reset_at(conn, s, err_code, final_size, reliable_size);
    }
    if (final_size != s->stream_data_in.stream_length) {
        return final_size_error(conn, s, final_size);
    }
    return 0;
}

kvr_int_t kvr_process_stop_sending_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code) {
    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    if (s == nullptr) {
        return conn->conn_err != 0 ? -KVR_EPROTO : 0;
    }
    if (s->stop_sending_prepare != nullptr) {
        // The hook can put the request off with -KVR_EAGAIN: the frame then counts as handled,
        // with neither a reset nor a notification from here. Another non-zero result is returned
        // to the caller.
        const kvr_int_t ret = s->stop_sending_prepare(s, err_code);
        if (ret == -KVR_EAGAIN) {
            return 0;
        }
        if (ret != 0) {
            return ret;
        }
    }
    // DATA_RECVD is let through here, unlike for a peer's reset, but kvr_stream_do_reset then
    // returns success without writing a frame.
    if (send_side_open(s, KVR_SEND_STREAM_ST_DATA_RECVD)) {
        const kvr_int_t ret = reset_send_side(s, err_code);
        if (ret != 0) {
            return ret;
        }
    }
    if (s->stream_if != nullptr && s->stream_if->stream_stop_sending_notify != nullptr) {
        // The scope object covers the callback and ends with this block. The notification is given
        // even if no reset was needed.
        kvr_engine_callback_scope in_cb(conn->engine);
        s->stream_if->stream_stop_sending_notify(s, err_code, s->user_data);
    }
    return 0;
}

// ---- acknowledgements ----

kvr_int_t kvr_stream_on_data_acked(kvr_stream_t *stream, uint64_t offset, uint64_t length) {
    // A frame with just a FIN has no bytes to record.
    if (length == 0) {
        return 0;
    }
    uint64_t end = 0;
    // An offset and length whose sum overflows are rejected before they can be compared as a
    // range.
    if (!kvr_add_checked(offset, length, &end)) {
        return -KVR_EPARAM;
    }
    // The range lies inside the acknowledged prefix, so this is a duplicate.
    if (end <= stream->stream_acked_offset) {
        return 0;
    }
    kvr_list_head_t *ranges = &stream->stream_acked_ranges;
    kvr_list_head_t *pos, *next;
    // The range extends the prefix. With 1000 acknowledged and 1500 to 2000 stored, an
    // acknowledgement of 900 to 1500 moves the prefix to 1500; the stored range then touches it,
    // takes it to 2000 and is freed. The list is ordered by start, so the first gap ends the walk.
    if (offset <= stream->stream_acked_offset) {
        stream->stream_acked_offset = end;
        kvr_list_for_each_safe(pos, next, ranges) {
            auto *r = kvr_list_entry(pos, kvr_stream_ack_range_t, list);
            if (r->start > stream->stream_acked_offset) {
                break;
            }
            if (r->end > stream->stream_acked_offset) {
                stream->stream_acked_offset = r->end;
            }
            kvr_list_del_init(pos);
            kvr_free(r);
        }
    } else {
        // Merge with every stored range it overlaps or touches, keep order.
        uint64_t start = offset;
        kvr_list_head_t *insert_before = ranges;
        kvr_list_for_each_safe(pos, next, ranges) {
            auto *r = kvr_list_entry(pos, kvr_stream_ack_range_t, list);
            // Strictly smaller, so a range that ends exactly at the new start is merged. Given 200
            // to 300 and 400 to 500, acknowledging 300 to 400 leaves one range from 200 to 500.
            if (r->end < start) {
                continue;
            }
            // The first range beyond a gap marks the insertion point. Without one, the list head
            // stays as the mark and the new range goes to the end.
            if (r->start > end) {
                insert_before = pos;
                break;
            }
            start = start < r->start ? start : r->start;
            end = end > r->end ? end : r->end;
            kvr_list_del_init(pos);
            kvr_free(r);
        }
        auto *nr = static_cast<kvr_stream_ack_range_t *>(kvr_malloc(sizeof(kvr_stream_ack_range_t)));
        if (nr == nullptr) {
            return -KVR_EMALLOC;
        }
        nr->start = start;
        nr->end = end;
        // Adding at the tail of a node places the entry just before it, which keeps the list
        // ordered.
        kvr_list_add_tail(&nr->list, insert_before);
    }
    check_reset_at_done(stream);
    return 0;
}

void kvr_stream_on_reset_at_acked(kvr_stream_t *stream, uint64_t reliable_size) {
    kvr_stream_reset_at_t &ra = stream->reset_at;
    // The size must match the one now in force. If 1000 was lowered to 600, a late acknowledgement
    // of the 1000 frame is ignored, both while the update is pending and after it has been sent.
    if (ra.send_state != KVR_RESET_AT_SENT || ra.send_update_pending || reliable_size != ra.send_size) {
        return;
    }
    ra.send_reset_acked = KVR_TRUE;
    check_reset_at_done(stream);
}
