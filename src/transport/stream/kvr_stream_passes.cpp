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
        if (s->stream_if == nullptr || s->stream_if->stream_write_notify == nullptr) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_write_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return pass_step::stop;
        }
        kvr_int_t ret;
        {
            kvr_engine_callback_scope in_cb(conn->engine);
            ret = s->stream_if->stream_write_notify(s, s->user_data);
        }
        if (ret < 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_write_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret,
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
        return pass_step::next;
    });
}

void kvr_process_read_streams(kvr_connection_t *conn) {
    run_pass(&conn->conn_read_streams, offsetof(kvr_stream_t, read_stream_list), [&](kvr_stream_t *s) {
        if (s->stream_if == nullptr || s->stream_if->stream_read_notify == nullptr) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_read_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return pass_step::stop;
        }
        kvr_int_t ret;
        {
            kvr_engine_callback_scope in_cb(conn->engine);
            ret = s->stream_if->stream_read_notify(s, s->user_data);
        }
        if (ret < 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream_read_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret,
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
        return pass_step::next;
    });
}
