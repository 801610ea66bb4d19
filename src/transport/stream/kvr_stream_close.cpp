// The end of a stream: finished streams wait three probe timeouts on the
// closing list (late frames still find them), then the STREAM_CLOSE timer
// destroys them.
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

// A reset still waiting for its acknowledgement (RESET_SENT) does not count as done.
bool send_done(const kvr_stream_t *s) {
    return s->stream_state_send == KVR_SEND_STREAM_ST_DATA_RECVD ||
           s->stream_state_send == KVR_SEND_STREAM_ST_RESET_RECVD;
}

// The end must have been read, not just received: DATA_RECVD and RESET_RECVD still keep the stream
// open.
bool recv_done(const kvr_stream_t *s) {
    return s->stream_state_recv == KVR_RECV_STREAM_ST_DATA_READ ||
           s->stream_state_recv == KVR_RECV_STREAM_ST_RESET_READ;
}

void schedule_close(kvr_stream_t *s) {
    kvr_connection_t *conn = s->stream_conn;
    const kvr_usec_t now = kvr_monotonic_timestamp();
    // Saturating arithmetic keeps a huge probe timeout from wrapping round to a deadline in the
    // past.
    const kvr_usec_t delay = kvr_mul_sat(kvr_conn_get_max_pto(conn), 3);
    const kvr_usec_t at = kvr_add_sat(now, delay);
    kvr_timer_manager_t *tm = &conn->conn_timer_manager;
    // One timer serves the whole closing list, so it is only ever moved earlier. With a deadline
    // of 1300, a timer set for 1200 stays, and its handler re-arms for 1300.
    if (!kvr_timer_is_set(tm, KVR_TIMER_STREAM_CLOSE) || kvr_timer_get_expire(tm, KVR_TIMER_STREAM_CLOSE) > at) {
        kvr_timer_set(tm, KVR_TIMER_STREAM_CLOSE, now, delay);
    }
    s->stream_close_time = at;
    // An empty link means the stream is not on the closing list yet; adding it twice would corrupt
    // the list.
    if (kvr_list_empty(&s->closing_stream_list)) {
        kvr_list_add_tail(&s->closing_stream_list, &conn->conn_closing_streams);
    }
    kvr_stream_shutdown_read(s);
    kvr_stream_shutdown_write(s);
}

// Both callers test NEED_CLOSE first, so the closing time and deadline are set once and later
// calls cannot push them back.
void mark_need_close(kvr_stream_t *s) {
    s->stream_flag |= KVR_STREAM_FLAG_NEED_CLOSE;
    s->stream_stats.close_time = kvr_monotonic_timestamp();
    schedule_close(s);
}

}  // namespace

void kvr_stream_closing(kvr_stream_t *stream, kvr_int_t err) {
    if (stream->stream_if != nullptr && stream->stream_if->stream_closing_notify != nullptr) {
        kvr_engine_callback_scope in_cb(stream->stream_conn->engine);
        stream->stream_if->stream_closing_notify(stream, err, stream->user_data);
    }
}

void kvr_stream_maybe_need_close(kvr_stream_t *stream) {
    if ((stream->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE) != 0) {
        return;
    }
    kvr_connection_t *conn = stream->stream_conn;
    kvr_stream_times_stats_t &st = stream->stream_stats;
    // Zero means not recorded yet, so later calls keep the first time.
    if (stream->stream_state_send == KVR_SEND_STREAM_ST_DATA_RECVD && st.all_data_acked_time == 0) {
        st.all_data_acked_time = kvr_monotonic_timestamp();
    }
    // The snapshot is taken when the send side ends, even if the receive side is still open.
    if (send_done(stream) && stream->end_trans_state[0] == '\0') {
        kvr_conn_encode_transport_state(conn, stream->end_trans_state, sizeof(stream->end_trans_state));
    }
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        const auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_send_ctl != nullptr && path->path_send_ctl->ctl_pto_count > st.max_pto_backoff) {
            st.max_pto_backoff = path->path_send_ctl->ctl_pto_count;
        }
    }
    // A unidirectional stream waits only for the side it has. A bidirectional one needs both: send
    // DATA_RECVD with receive SIZE_KNOWN stays open.
    bool finished;
    if (kvr_stream_is_send_only(stream)) {
        finished = send_done(stream);
    } else if (kvr_stream_is_recv_only(stream)) {
        finished = recv_done(stream);
    } else {
        finished = send_done(stream) && recv_done(stream);
    }
    if (!finished) {
        return;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_id:%ui|stream_type:%d|", stream->stream_id,
            static_cast<int>(stream->stream_type));
    mark_need_close(stream);
}

// Schedules the close whatever the send and receive states are, but with the same delay as a
// finished stream.
void kvr_stream_close_discarded_stream(kvr_stream_t *stream) {
    if ((stream->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE) != 0) {
        return;
    }
    mark_need_close(stream);
}

void kvr_timer_stream_close_timeout(kvr_connection_t *conn, kvr_usec_t now) {
    kvr_usec_t earliest = 0;
    kvr_list_head_t *pos, *next;
    // The safe form fetches the next link beforehand, because the current stream is destroyed
    // inside the loop.
    kvr_list_for_each_safe(pos, next, &conn->conn_closing_streams) {
        auto *s = kvr_list_entry(pos, kvr_stream_t, closing_stream_list);
        // A deadline equal to now is due, so earliest - now below is always above zero. At now
        // 1300, deadlines 1300 and 1450 destroy the first stream and re-arm with 150.
        if (s->stream_close_time > now) {
            if (earliest == 0 || s->stream_close_time < earliest) {
                earliest = s->stream_close_time;
            }
            continue;
        }
        kvr_list_del_init(pos);
        if (s->stream_close_msg == nullptr) {
            s->stream_close_msg = "finished";
        }
        kvr_destroy_stream(s);
    }
    if (earliest != 0) {
        kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_STREAM_CLOSE, now, earliest - now);
    }
}

void kvr_destroy_all_streams(kvr_connection_t *conn) {
    // A null link means the list head was never initialised, and the empty test would not
    // recognise that.
    if (conn->conn_all_streams.next == nullptr) {
        return;
    }
    // Restarts from the head each time, so the loop ends only if kvr_destroy_stream unlinks the
    // stream from this list. Closing deadlines are ignored here.
    while (!kvr_list_empty(&conn->conn_all_streams)) {
        auto *s = kvr_list_entry(conn->conn_all_streams.next, kvr_stream_t, all_stream_list);
        if (s->stream_close_msg == nullptr) {
            s->stream_close_msg = "conn closed";
        }
        kvr_destroy_stream(s);
    }
}
