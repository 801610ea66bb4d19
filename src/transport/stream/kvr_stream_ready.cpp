// Read and write readiness of a stream, as far as crypto streams need it.
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

// A null next is a link still zeroed from allocation; a link pointing to itself was initialised or
// removed with kvr_list_del_init. It does not tell which list holds the link.
bool on_list(const kvr_list_head_t *link) { return link->next != nullptr && link->next != link; }

}  // namespace

void kvr_stream_wake_conn(kvr_connection_t *conn) {
    kvr_engine_t *engine = conn->engine;
    if (engine == nullptr) {
        return;
    }
    kvr_engine_remove_wakeup_queue(engine, conn);
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_engine_add_active_queue error|");
    }
}

namespace {

// The flag is set and the connection woken at every encryption level, but only 1-RTT streams join
// the connection's list. The on_list test keeps a second call from linking the same node twice,
// which would corrupt the list.
void ready(kvr_stream_t *stream, kvr_stream_flag_t flag, kvr_list_head_t *link, kvr_list_head_t *list) {
    stream->stream_flag |= flag;
    if (stream->stream_encrypt_level == KVR_ENC_LEV_1RTT && !on_list(link)) {
        kvr_list_add_tail(link, list);
    }
    kvr_stream_wake_conn(stream->stream_conn);
}

// Works on whichever list holds the link, including one a running pass has set aside. The link is
// reinitialised, so a repeated call does nothing more.
void shutdown(kvr_stream_t *stream, kvr_stream_flag_t flag, kvr_list_head_t *link) {
    stream->stream_flag &= ~flag;
    if (on_list(link)) {
        kvr_list_del_init(link);
    }
}

}  // namespace

void kvr_stream_ready_to_write(kvr_stream_t *stream) {
    ready(stream, KVR_STREAM_FLAG_READY_TO_WRITE, &stream->write_stream_list,
          &stream->stream_conn->conn_write_streams);
}

void kvr_stream_ready_to_read(kvr_stream_t *stream) {
    ready(stream, KVR_STREAM_FLAG_READY_TO_READ, &stream->read_stream_list, &stream->stream_conn->conn_read_streams);
}

void kvr_stream_shutdown_write(kvr_stream_t *stream) {
    shutdown(stream, KVR_STREAM_FLAG_READY_TO_WRITE, &stream->write_stream_list);
}

void kvr_stream_shutdown_read(kvr_stream_t *stream) {
    shutdown(stream, KVR_STREAM_FLAG_READY_TO_READ, &stream->read_stream_list);
}
