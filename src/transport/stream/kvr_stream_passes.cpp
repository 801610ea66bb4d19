// The main loop's read and write passes over the connection's ready lists.
//
// A pass first moves the whole list aside and takes one stream at a time
// from there back onto the connection's list before calling it. A callback
// may then read, write, reset or unlink any stream, this one or another: a
// stream that leaves the list meanwhile is simply not called, and one that
// becomes ready meanwhile waits for the next pass.
#include <cstddef>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

enum class pass_step { next, stop };

template <typename Call>
void run_pass(kvr_list_head_t *list, size_t link_offset, Call &&call) {
    kvr_list_head_t pending;
    kvr_init_list_head(&pending);
    kvr_list_splice_tail_init(list, &pending);
    while (!kvr_list_empty(&pending)) {
        kvr_list_head_t *link = pending.next;
        kvr_list_del_init(link);
        kvr_list_add_tail(link, list);
        auto *stream = reinterpret_cast<kvr_stream_t *>(reinterpret_cast<char *>(link) - link_offset);
        if (call(stream) == pass_step::stop) {
            break;
        }
    }
    kvr_list_splice_tail_init(&pending, list);
}

// One notice of a pass: a missing callback ends the pass, a failing one is
// recorded and the pass goes on. Both are internal errors.
template <bool Write>
pass_step notify(kvr_connection_t *conn, kvr_stream_t *s) {
    kvr_stream_notify_pt cb = nullptr;
    if (s->stream_if != nullptr) {
        cb = Write ? s->stream_if->stream_write_notify : s->stream_if->stream_read_notify;
    }
    const int flag = static_cast<int>(s->stream_flag);
    void *c = static_cast<void *>(conn);
    if (cb == nullptr) {
        if (Write) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_write_notify is NULL|flag:%d|stream_id:%ui|conn:%p|", flag,
                    s->stream_id, c);
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_read_notify is NULL|flag:%d|stream_id:%ui|conn:%p|", flag,
                    s->stream_id, c);
        }
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return pass_step::stop;
    }
    kvr_int_t ret;
    {
        kvr_engine_callback_scope in_cb(conn->engine);
        ret = cb(s, s->user_data);
    }
    if (ret < 0) {
        if (Write) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_write_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret, flag,
                    s->stream_id, c);
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_read_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret, flag,
                    s->stream_id, c);
        }
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    return pass_step::next;
}

}  // namespace

void kvr_process_write_streams(kvr_connection_t *conn) {
    run_pass(&conn->conn_write_streams, offsetof(kvr_stream_t, write_stream_list), [&](kvr_stream_t *s) {
        if ((s->stream_flag & KVR_STREAM_FLAG_DATA_BLOCKED) != 0 ||
            (conn->conn_flag & KVR_CONN_FLAG_DATA_BLOCKED) != 0) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|DATA_BLOCKED|stream_id:%ui|conn:%p|", s->stream_id,
                    static_cast<void *>(conn));
            return pass_step::next;
        }
        // Data kept from a rejected 0-RTT goes first, as credit allows.
        if (!kvr_stream_flush_kept_0rtt(s)) {
            return pass_step::next;
        }
        return notify<true>(conn, s);
    });
}

void kvr_process_read_streams(kvr_connection_t *conn) {
    run_pass(&conn->conn_read_streams, offsetof(kvr_stream_t, read_stream_list),
             [&](kvr_stream_t *s) { return notify<false>(conn, s); });
}
