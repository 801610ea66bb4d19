#include "src/http3/kvr_h3_stream.h"

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

constexpr size_t kReadChunk = 4096;

bool is_uni_id(uint64_t id) { return (id & 0x2) != 0; }
bool is_client_bidi_id(uint64_t id) { return (id & 0x3) == 0; }
bool is_server(const kvr_h3_conn_t *h3c) { return h3c->conn->conn_type == KVR_CONN_TYPE_SERVER; }

bool is_critical(uint64_t type) {
    return type == KVR_H3_STREAM_TYPE_CONTROL || type == KVR_H3_STREAM_TYPE_QPACK_ENCODER ||
           type == KVR_H3_STREAM_TYPE_QPACK_DECODER;
}

int conn_error(kvr_h3_stream_t *h3s, uint64_t h3_err, int ret) {
    kvr_h3_conn_set_err(h3s->h3c, h3_err, ret);
    return ret;
}

// A finished control frame.
int on_control_frame(kvr_h3_stream_t *h3s) {
    kvr_h3_conn_t *h3c = h3s->h3c;
    kvr_h3_frame_t &f = h3s->pctx.frame_pctx.frame;
    switch (f.type) {
    case KVR_H3_FRM_CANCEL_PUSH:
        kvr_log(h3s->log, KVR_LOG_ERROR, "|invalid CANCEL_PUSH|push_id:%ui|", f.frame_payload.cancel_push.push_id.vi);
        return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_CANCEL_PUSH_ID);
    case KVR_H3_FRM_SETTINGS: {
        if (h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) {
            return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_CONTROL_FRAME_UNEXPECTED);
        }
        const int ret = kvr_h3_frm_parse_setting(f.frame_payload.settings.setting, &h3c->settings_hooks, h3s->log);
        if (ret != 0) {
            return ret;
        }
        h3c->flags |= KVR_H3_CONN_FLAG_SETTINGS_RECVED;
        return 0;
    }
    case KVR_H3_FRM_GOAWAY: {
        const uint64_t id = f.frame_payload.goaway.stream_id.vi;
        // A server's GOAWAY names a client-initiated bidirectional stream.
        if (!is_server(h3c) && !is_client_bidi_id(id)) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|GOAWAY ID of wrong stream type|id:%ui|", id);
            return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_GOAWAY_ID);
        }
        if ((h3c->flags & KVR_H3_CONN_FLAG_GOAWAY_RECVD) && id > h3c->goaway_stream_id) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|GOAWAY ID increased|old:%ui|new:%ui|", h3c->goaway_stream_id, id);
            return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_GOAWAY_ID);
        }
        h3c->goaway_stream_id = id;
        h3c->flags |= KVR_H3_CONN_FLAG_GOAWAY_RECVD;
        kvr_log(h3s->log, KVR_LOG_DEBUG, "|H3_GOAWAY|stream_id:%ui|", id);
        return 0;
    }
    case KVR_H3_FRM_MAX_PUSH_ID: {
        const uint64_t id = f.frame_payload.max_push_id.push_id.vi;
        if (!is_server(h3c)) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|client received MAX_PUSH_ID from server|");
            return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_INVALID_MAX_PUSH_ID);
        }
        if (id < h3c->max_stream_id_recvd) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|MAX_PUSH_ID decreased|old:%ui|new:%ui|", h3c->max_stream_id_recvd, id);
            return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_MAX_PUSH_ID);
        }
        h3c->max_stream_id_recvd = id;
        return 0;
    }
    default:
        kvr_log(h3s->log, KVR_LOG_INFO, "|ignore unknown frame|type:%xL|", f.type);
        return 0;
    }
}

ssize_t process_control(kvr_h3_stream_t *h3s, const unsigned char *data, size_t len) {
    kvr_h3_frame_pctx_t &pctx = h3s->pctx.frame_pctx;
    size_t off = 0;
    while (off < len) {
        const ssize_t n = kvr_h3_frm_parse(data + off, len - off, &pctx, h3s->h3c->flags);
        if (n < 0) {
            const uint64_t code = kvr_h3_frm_on_parse_error(&pctx, n, h3s->log);
            return conn_error(h3s, code, static_cast<int>(n));
        }
        off += static_cast<size_t>(n);
        if (pctx.state >= KVR_H3_FRM_STATE_PAYLOAD) {
            const uint64_t t = pctx.frame.type;
            if (t == KVR_H3_FRM_DATA || t == KVR_H3_FRM_HEADERS || t == KVR_H3_FRM_PUSH_PROMISE) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|request-only frame on control stream|type:%xL|", t);
                kvr_h3_frm_reset_pctx(&pctx);
                return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_CONTROL_FRAME_UNEXPECTED);
            }
            if (!(h3s->h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) && t != KVR_H3_FRM_SETTINGS) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|first control frame is not SETTINGS|type:%xL|", t);
                kvr_h3_frm_reset_pctx(&pctx);
                return conn_error(h3s, H3_MISSING_SETTINGS, -KVR_H3_MISSING_SETTINGS);
            }
        }
        if (pctx.state != KVR_H3_FRM_STATE_END) {
            if (off < len) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|parse frame state error|state:%d|data_len:%uz|processed:%uz|",
                        pctx.state, len, off);
                kvr_h3_frm_reset_pctx(&pctx);
                return -KVR_H3_DECODE_ERROR;
            }
            break;
        }
        const int ret = on_control_frame(h3s);
        kvr_h3_frm_reset_pctx(&pctx);
        if (ret < 0) {
            return ret;
        }
    }
    return static_cast<ssize_t>(off);
}

int process_uni(kvr_h3_stream_t *h3s, const unsigned char *data, size_t len, uint8_t fin) {
    size_t off = 0;
    ssize_t ret = 0;
    if (!(h3s->flags & KVR_HTTP3_STREAM_FLAG_TYPE_IDENTIFIED)) {
        int done = 0;
        const ssize_t n = kvr_discrete_vint_parse(data, len, &h3s->pctx.type, &done);
        if (n < 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|parse uni-stream type error|ret:%z|", n);
            ret = -KVR_H3_DECODE_ERROR;
            goto fail;
        }
        off = static_cast<size_t>(n);
        if (!done) {
            if (off < len) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|parse uni-stream type state error|ret:%z", n);
                ret = -KVR_H3_DECODE_ERROR;
                goto fail;
            }
            if (fin) {
                // Ended inside the type: nothing to classify.
                return 0;
            }
            return 0;
        }
        h3s->type = h3s->pctx.type.vi;
        h3s->flags |= KVR_HTTP3_STREAM_FLAG_TYPE_IDENTIFIED;
        kvr_discrete_int_pctx_clear(&h3s->pctx.type);
        if (kvr_h3_conn_on_uni_stream_created(h3s->h3c, static_cast<kvr_h3_stream_type_t>(h3s->type)) != 0) {
            ret = -KVR_H3_INVALID_STREAM;
            goto fail;
        }
        // Streams of unknown types are read and dropped.
        if (kvr_h3_uni_stream_type_from_wire(h3s->type) == KVR_H3_STREAM_TYPE_UNI_IGNORED) {
            h3s->type = KVR_H3_STREAM_TYPE_UNI_IGNORED;
        }
    }
    if (off < len) {
        const unsigned char *p = data + off;
        const size_t sz = len - off;
        switch (h3s->type) {
        case KVR_H3_STREAM_TYPE_CONTROL:
            ret = process_control(h3s, p, sz);
            break;
        case KVR_H3_STREAM_TYPE_QPACK_ENCODER:
            ret = kvr_qpack_process_encoder(h3s->qpack, p, sz);
            break;
        case KVR_H3_STREAM_TYPE_QPACK_DECODER:
            ret = kvr_qpack_process_decoder(h3s->qpack, p, sz);
            break;
        default: // push (already refused) and unknown types
            ret = static_cast<ssize_t>(sz);
            break;
        }
        if (ret < 0) {
            goto fail;
        }
        if (static_cast<size_t>(ret) != sz) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|error processing uni-stream payload|sz:%uz|processed:%z|", sz, ret);
            ret = -KVR_H3_DECODE_ERROR;
            goto fail;
        }
    }
    return 0;
fail:
    kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_h3_stream_process_uni error|ret:%z|size:%uz|stream_id:%ui|", ret, len,
            h3s->stream_id);
    kvr_h3_conn_set_err(h3s->h3c, H3_FRAME_ERROR, static_cast<int>(ret));
    return -KVR_H3_EPROC_CONTROL;
}

void unbind(kvr_h3_stream_t *h3s) {
    if (h3s->stream != nullptr) {
        h3s->stream->user_data = nullptr;
        h3s->stream->stream_flag &= ~KVR_STREAM_FLAG_HAS_H3;
        h3s->stream = nullptr;
    }
}

// Bidirectional streams of the peer: request handling is not part of the
// library yet, so they are refused instead of left unread.
int process_bidi(kvr_h3_stream_t *h3s) {
    if (h3s->stream != nullptr) {
        kvr_log(h3s->log, KVR_LOG_INFO, "|request stream rejected|stream_id:%ui|", h3s->stream_id);
        return kvr_stream_close_with_error(h3s->stream, H3_REQUEST_REJECTED);
    }
    return 0;
}

} // namespace

kvr_h3_stream_t *kvr_h3_stream_create(kvr_h3_conn_t *h3c, kvr_stream_t *stream, uint64_t type, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(kvr_calloc(1, sizeof(kvr_h3_stream_t)));
    if (h3s == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return nullptr;
    }
    h3s->ctx = kvr_qpack_create_req_ctx(stream->stream_id);
    if (h3s->ctx == nullptr) {
        kvr_free(h3s);
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return nullptr;
    }
    h3s->stream = stream;
    h3s->stream_id = stream->stream_id;
    h3s->user_data = user_data;
    h3s->h3c = h3c;
    h3s->type = type;
    h3s->qpack = h3c->qpack;
    h3s->log = h3c->log;
    h3s->recv_rate_limit = stream->recv_rate_bytes_per_sec;
    kvr_init_list_head(&h3s->send_buf);
    kvr_init_list_head(&h3s->blocked_buf);
    h3s->pctx.frame_pctx.frame.type = KVR_H3_FRM_UNKNOWN;
    kvr_h3_priority_init(&h3s->priority);
    stream->user_data = h3s;
    stream->stream_flag |= KVR_STREAM_FLAG_HAS_H3;
    return h3s;
}

void kvr_h3_stream_destroy(kvr_h3_stream_t *h3s) {
    if (h3s->blocked_stream != nullptr) {
        kvr_h3_conn_remove_blocked_stream(h3s->h3c, h3s->blocked_stream);
        h3s->blocked_stream = nullptr;
    }
    kvr_h3_frm_reset_pctx(&h3s->pctx.frame_pctx);
    kvr_qpack_destroy_req_ctx(h3s->ctx);
    kvr_list_buf_list_free(&h3s->send_buf);
    h3s->h3c->total_blocked_buf_size -= h3s->blocked_buf_size;
    kvr_list_buf_list_free(&h3s->blocked_buf);
    kvr_log(h3s->log, KVR_LOG_DEBUG, "|stream_id:%ui|h3_stream_type:%ui|", h3s->stream_id, h3s->type);
    kvr_free(h3s);
}

void kvr_h3_stream_detach_and_destroy(kvr_h3_stream_t *h3s) {
    unbind(h3s);
    kvr_h3_stream_destroy(h3s);
}

int kvr_h3_stream_close(kvr_h3_stream_t *h3s) {
    h3s->flags |= KVR_HTTP3_STREAM_FLAG_ACTIVELY_CLOSED;
    kvr_log(h3s->log, KVR_LOG_DEBUG, "|h3s close");
    if (h3s->stream != nullptr) {
        return kvr_stream_close_with_error(h3s->stream, H3_REQUEST_CANCELLED);
    }
    if (h3s->ref_cnt == 0) {
        kvr_h3_stream_destroy(h3s);
    }
    return 0;
}

uint64_t kvr_h3_stream_get_err(kvr_h3_stream_t *h3s) {
    if (h3s->stream != nullptr) {
        h3s->stream_err = h3s->stream->stream_err;
    }
    return h3s->stream_err;
}

int kvr_h3_stream_process_in(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_len, uint8_t fin) {
    if (data_len == 0 && !fin) {
        return 0;
    }
    if (is_uni_id(h3s->stream_id)) {
        return process_uni(h3s, data, data_len, fin);
    }
    return process_bidi(h3s);
}

int kvr_h3_stream_process_blocked_stream(kvr_h3_stream_t *h3s) {
    // Nothing blocks before request streams are decoded; drop the entry.
    if (h3s->blocked_stream != nullptr) {
        kvr_h3_conn_remove_blocked_stream(h3s->h3c, h3s->blocked_stream);
        h3s->blocked_stream = nullptr;
    }
    h3s->flags &= ~KVR_HTTP3_STREAM_FLAG_QPACK_DECODE_BLOCKED;
    return 0;
}

kvr_int_t kvr_h3_stream_create_notify(kvr_stream_t *stream, void *) {
    kvr_connection_t *conn = stream->stream_conn;
    if (conn->conn_type != KVR_CONN_TYPE_SERVER && stream->stream_type == KVR_SVR_BID) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|ignore server initiated bidi-streams at client|");
        return -KVR_ECREATE_STREAM;
    }
    return 0;
}

kvr_int_t kvr_h3_stream_read_notify(kvr_stream_t *stream, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    auto *h3c = static_cast<kvr_h3_conn_t *>(stream->stream_conn->proto_data);
    if (h3c == nullptr) {
        return 0;
    }
    if (h3s == nullptr) {
        h3s = kvr_h3_stream_create(h3c, stream, KVR_H3_STREAM_TYPE_UNKNOWN, nullptr);
        if (h3s == nullptr) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_create error|");
            return -KVR_H3_ECREATE_STREAM;
        }
        kvr_log(h3c->log, KVR_LOG_DEBUG, "|create h3stream|stream_id:%ui", h3s->stream_id);
    }
    if (h3s->flags & KVR_HTTP3_STREAM_IN_READING) {
        kvr_log(h3c->log, KVR_LOG_DEBUG, "|read again|stream_id:%ui|", h3s->stream_id);
        return 0;
    }
    // GOAWAY limits the requests a server will still process: only a
    // client applies it, only to its own bidirectional streams, and asks
    // for the stop once.
    if (!is_server(h3c) && is_client_bidi_id(h3s->stream_id) && kvr_h3_conn_is_goaway_recved(h3c, h3s->stream_id)) {
        if (stream->stream_flag & KVR_STREAM_FLAG_STOP_SENDING_SENT) {
            return 0;
        }
        const kvr_int_t ret = kvr_write_stop_sending_to_packet(stream->stream_conn, stream, H3_REQUEST_CANCELLED);
        if (ret != 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_write_stop_sending_to_packet error|%d|", ret);
        }
        return ret;
    }
    h3s->flags |= KVR_HTTP3_STREAM_IN_READING;
    unsigned char buf[kReadChunk];
    int ret = 0;
    for (;;) {
        uint8_t fin = 0;
        const ssize_t n = kvr_stream_recv(stream, buf, sizeof(buf), &fin);
        if (n == -KVR_EAGAIN) {
            break;
        }
        if (n < 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_stream_recv error|%z|", n);
            break;
        }
        if (fin) {
            h3s->flags |= KVR_HTTP3_STREAM_FLAG_READ_EOF;
        }
        const uint64_t insert_count = kvr_qpack_get_dec_insert_count(h3c->qpack);
        ret = kvr_h3_stream_process_in(h3s, buf, static_cast<size_t>(n), fin);
        if (ret < 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_process_in error|%d|", ret);
            if (ret <= -KVR_H3_EMALLOC && h3c->conn->conn_err == 0) {
                kvr_h3_conn_set_err(h3c, H3_INTERNAL_ERROR, ret);
            }
            break;
        }
        if (kvr_qpack_get_dec_insert_count(h3c->qpack) != insert_count) {
            ret = kvr_h3_conn_process_blocked_stream(h3c);
            if (ret < 0) {
                kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_conn_process_blocked_stream error|ret:%d|stream_id:%ui",
                        ret, h3s->stream_id);
                break;
            }
        }
        if (fin || static_cast<size_t>(n) < sizeof(buf) || h3s->stream == nullptr) {
            break;
        }
    }
    h3s->flags &= ~KVR_HTTP3_STREAM_IN_READING;
    return ret < 0 ? ret : 0;
}

kvr_int_t kvr_h3_stream_close_notify(kvr_stream_t *stream, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    if (!(stream->stream_flag & KVR_STREAM_FLAG_HAS_H3) || h3s == nullptr) {
        kvr_log(stream->stream_conn->log, KVR_LOG_DEBUG, "|has no h3 stream|stream_id:%ui", stream->stream_id);
        return 0;
    }
    h3s->flags |= KVR_HTTP3_STREAM_FLAG_CLOSED;
    kvr_connection_t *conn = stream->stream_conn;
    if (is_uni_id(h3s->stream_id) && is_critical(h3s->type) &&
        (h3s->flags & KVR_HTTP3_STREAM_FLAG_TYPE_IDENTIFIED || h3s == h3s->h3c->control_stream_out ||
         h3s == h3s->h3c->qenc_stream || h3s == h3s->h3c->qdec_stream) &&
        !(conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY) && conn->conn_state == KVR_CONN_STATE_ESTABED) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|peer closed critical stream|type:%ui|stream_id:%ui|h3s:%p", h3s->type,
                h3s->stream_id, static_cast<void *>(h3s));
        kvr_h3_conn_set_err(h3s->h3c, H3_CLOSED_CRITICAL_STREAM, -KVR_H3_CLOSE_CRITICAL_STREAM);
    }
    h3s->stream_err = stream->stream_err;
    kvr_h3_conn_t *h3c = h3s->h3c;
    for (kvr_h3_stream_t **s : {&h3c->control_stream_out, &h3c->qenc_stream, &h3c->qdec_stream}) {
        if (*s == h3s) {
            *s = nullptr;
        }
    }
    unbind(h3s);
    kvr_h3_stream_destroy(h3s);
    return 0;
}

void kvr_h3_stream_closing_notify(kvr_stream_t *, kvr_int_t, void *) {
    // Request objects get their closing notice once requests exist.
}
