// The send side of an HTTP/3 stream: queued buffers flushed in order into
// the transport stream, plus the running DATA frame whose payload goes
// straight from the caller's buffer.
#include <algorithm>

#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_message.h"
#include "src/http3/kvr_h3_request.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

// With manually_triggered_send set in the config, the connection is not run from here unless
// always is true, which is what kvr_h3_stream_send_finish passes. A missing config counts as
// automatic sending.
void run_conn(kvr_h3_stream_t *h3s, bool always) {
    kvr_connection_t *conn = h3s->h3c->conn;
    kvr_engine_t *engine = conn->engine;
    if (always || engine->config == nullptr || engine->config->manually_triggered_send == 0) {
        kvr_engine_conn_logic(engine, conn);
    }
}

bool fin_sent(const kvr_h3_stream_t *h3s) { return (h3s->flags & KVR_HTTP3_STREAM_FLAG_FIN_SENT) != 0; }

// One transport send; a full send with FIN marks the stream finished.
ssize_t send_bytes(kvr_h3_stream_t *h3s, const unsigned char *p, size_t n, uint8_t fin) {
    const ssize_t ret = kvr_stream_send(h3s->stream, p, n, fin);
    // A short write leaves the flag clear even when fin was passed, so the caller has to offer the
    // rest with fin again. A zero-length send with fin counts as full.
    if (ret >= 0 && static_cast<size_t>(ret) == n && fin) {
        h3s->flags |= KVR_HTTP3_STREAM_FLAG_FIN_SENT;
    }
    return ret;
}

} // namespace

// Returns the last buffer of the list if it has room and no FIN, otherwise a new one added at the
// tail. expected_size only sizes a new buffer, so a reused tail may have less room. The list owns
// the result.
kvr_var_buf_t *kvr_h3_stream_get_buf(kvr_h3_stream_t *h3s, kvr_list_head_t *head, size_t expected_size) {
    if (!kvr_list_empty(head)) {
        kvr_var_buf_t *tail = kvr_list_entry(head->prev, kvr_list_buf_t, list_head)->buf;
        if (tail->data_len < tail->buf_len && !tail->fin_flag) {
            return tail;
        }
    }
    kvr_var_buf_t *buf = kvr_var_buf_create(expected_size != 0 ? expected_size : 1);
    if (buf == nullptr) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|create buf error|");
        return nullptr;
    }
    const int ret = kvr_list_buf_to_tail(head, buf);
    if (ret != 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|add new buf to blocked buf error|ret:%d", ret);
        kvr_var_buf_free(buf);
        return nullptr;
    }
    return buf;
}

kvr_var_buf_t *kvr_h3_stream_get_send_buf(kvr_h3_stream_t *h3s) {
    return kvr_h3_stream_get_buf(h3s, &h3s->send_buf, 256);
}

// Sends the queued buffers in list order and frees each one once the transport has taken all of
// it. On -KVR_EAGAIN the rest stays queued for the next call, which kvr_h3_stream_write_notify
// makes.
int kvr_h3_stream_send_buffer(kvr_h3_stream_t *h3s) {
    if (h3s->stream == nullptr) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|transport stream was NULL|stream_id:%ui|", h3s->stream_id);
        return -KVR_ESTATE;
    }
    while (!kvr_list_empty(&h3s->send_buf)) {
        auto *node = kvr_list_entry(h3s->send_buf.next, kvr_list_buf_t, list_head);
        kvr_var_buf_t *buf = node->buf;
        if (fin_sent(h3s)) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|send data after fin sent|stream_id:%ui", h3s->stream_id);
            kvr_list_buf_free(node);
            continue;
        }
        if (buf == nullptr || buf->data == nullptr) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|send_buf is NULL|");
            kvr_list_buf_free(node);
            continue;
        }
        const size_t unsent = buf->data_len - std::min(buf->consumed_len, buf->data_len);
        // An empty buffer with fin_flag still needs a send, because it carries the FIN alone.
        if (unsent != 0 || buf->fin_flag) {
            const ssize_t ret = send_bytes(h3s, buf->data + buf->consumed_len, unsent, buf->fin_flag);
            if (ret < 0) {
                if (ret != -KVR_EAGAIN && ret != -KVR_ESTREAM_RESET) {
                    kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_stream_send error|ret:%z|", ret);
                }
                return static_cast<int>(ret);
            }
            buf->consumed_len += static_cast<size_t>(ret);
            // consumed_len keeps the place across calls: with 300 bytes queued and 120 accepted it
            // becomes 120, and the next call sends the remaining 180.
            if (static_cast<size_t>(ret) < unsent) {
                return -KVR_EAGAIN;
            }
        }
        kvr_list_buf_free(node);
    }
    return 0;
}

// Queues the stream type as a variable-length integer and tries to flush it. The peer reads the
// type from the first bytes of a unidirectional stream, so this must be queued before any frame.
int kvr_h3_stream_send_uni_stream_hdr(kvr_h3_stream_t *h3s) {
    kvr_var_buf_t *buf = kvr_var_buf_create(kvr_put_varint_len(h3s->type));
    if (buf == nullptr) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|create buf for uni-stream type error|stream_id:%ui", h3s->stream_id);
        return -KVR_EMALLOC;
    }
    buf->data_len = static_cast<size_t>(kvr_put_varint(buf->data, h3s->type) - buf->data);
    const int r = kvr_list_buf_to_tail(&h3s->send_buf, buf);
    if (r != 0) {
        kvr_var_buf_free(buf);
        kvr_log(h3s->log, KVR_LOG_ERROR, "|add uni-stream hdr to send buf error|%d|stream_id:%ui", r, h3s->stream_id);
        return -1;
    }
    const int ret = kvr_h3_stream_send_buffer(h3s);
    // -KVR_EAGAIN counts as success, since the header stays in send_buf ahead of whatever is
    // queued later.
    if (ret < 0 && ret != -KVR_EAGAIN) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|send uni-stream hdr error|%d|stream_id:%ui", ret, h3s->stream_id);
        return ret;
    }
    return 0;
}

int kvr_h3_stream_write_setting_to_buffer(kvr_h3_stream_t *h3s, const kvr_h3_conn_settings_t *settings, uint8_t fin) {
    kvr_h3_conn_t *h3c = h3s->h3c;
    if (h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_QUEUED) {
        kvr_log(h3s->log, KVR_LOG_WARN, "|SETTINGS already queued|");
        return -KVR_ESTATE;
    }
    int ret = kvr_h3_frm_write_settings(&h3s->send_buf, settings, fin);
    if (ret != 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|write SETTINGS frame error|%d|stream_id:%ui|fin:%d|", ret, h3s->stream_id,
                static_cast<int>(fin));
        return ret;
    }
    // Set on the connection after the frame is queued but before the flush, so a failed frame
    // write leaves it clear while a failed flush still rules out a second SETTINGS frame.
    h3c->flags |= KVR_H3_CONN_FLAG_SETTINGS_QUEUED;
    ret = kvr_h3_stream_send_buffer(h3s);
    if (ret < 0 && ret != -KVR_EAGAIN) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|send SETTINGS frame error|%d|stream_id:%ui|fin:%d|", ret, h3s->stream_id,
                static_cast<int>(fin));
        return ret;
    }
    return 0;
}

int kvr_h3_stream_send_setting(kvr_h3_stream_t *h3s, const kvr_h3_conn_settings_t *settings, uint8_t fin) {
    const int ret = kvr_h3_stream_write_setting_to_buffer(h3s, settings, fin);
    return ret < 0 ? ret : 0;
}

// Returns the length of the encoded section without the frame header, even when the frame is still
// queued because the transport was full. An absent or empty list returns 0 with nothing queued,
// and no FIN is sent either.
ssize_t kvr_h3_stream_send_headers(kvr_h3_stream_t *h3s, const kvr_http_headers_t *headers, uint8_t fin) {
    if (headers == nullptr || headers->count == 0) {
        return 0;
    }
    kvr_h3_conn_t *h3c = h3s->h3c;
    const uint64_t size = kvr_h3_headers_section_size(headers);
    if (size > h3c->peer_h3_conn_settings.max_field_section_size) {
        kvr_log(h3s->log, KVR_LOG_ERROR,
                "|large nv|conn:%p|fields_size:%ui|exceed|SETTINGS_MAX_FIELD_SECTION_SIZE:%ui|",
                static_cast<void *>(h3c->conn), size, h3c->peer_h3_conn_settings.max_field_section_size);
        return -KVR_H3_INVALID_HEADER;
    }
    h3s->flags |= KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY;
    ssize_t ret = 0;
    kvr_var_buf_t *section = kvr_var_buf_create(std::max<size_t>(headers->total_len, 256));
    if (section == nullptr) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|malloc error|stream_id:%ui|fin:%d|", h3s->stream_id, static_cast<int>(fin));
        ret = -KVR_EMALLOC;
    } else if ((ret = kvr_qpack_enc_headers(h3s->qpack, h3s->stream_id, headers, section)) != 0) {
        kvr_var_buf_free(section);
    } else {
        // The length is read before section is handed over: after a successful frame write this
        // function no longer touches it.
        const size_t encoded = section->data_len;
        ret = kvr_h3_frm_write_headers(&h3s->send_buf, section, fin);
        if (ret != 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|write HEADERS frame error|stream_id:%ui|fin:%d|", h3s->stream_id,
                    static_cast<int>(fin));
            kvr_var_buf_free(section);
        } else {
            const int r = kvr_h3_stream_send_buffer(h3s);
            if (r < 0 && r != -KVR_EAGAIN) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|send HEADERS frame error|%d|stream_id:%ui|fin:%d|", r,
                        h3s->stream_id, static_cast<int>(fin));
                ret = r;
            } else {
                ret = static_cast<ssize_t>(encoded);
            }
        }
    }
    if (ret < 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_h3_stream_write_headers error|ret:%z||stream_id:%ui", ret,
                h3s->stream_id);
        if (ret <= -KVR_H3_EMALLOC) {
            kvr_h3_conn_set_err(h3c, H3_INTERNAL_ERROR, static_cast<int>(ret));
        }
    }
    // A queued HEADERS frame is flushed by the write callback.
    h3s->flags &= ~KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY;
    // Reached after failures too. The flag is cleared first, so a write callback made during this
    // run flushes the queue without calling the application's write notice.
    run_conn(h3s, false);
    return ret;
}

// Returns the payload bytes accepted, not counting frame headers. h3s->data_frame outlives the
// call: once a header has announced a length, later calls must supply the bytes still owed to that
// frame, so after a partial return the caller goes on with the unaccepted bytes.
ssize_t kvr_h3_stream_send_data_frame(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_size,
                                      uint8_t fin) {
    // Queued buffers such as a HEADERS frame must leave before payload that bypasses the queue;
    // until they all have, no data is taken.
    int fr = kvr_h3_stream_send_buffer(h3s);
    if (fr < 0) {
        return fr;
    }
    if (fin_sent(h3s)) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|send data after fin sent|stream_id:%ui", h3s->stream_id);
        return -KVR_H3_STATE_ERROR;
    }
    kvr_h3_data_frame_t &df = h3s->data_frame;
    size_t sent = 0;
    do {
        if (fin_sent(h3s)) {
            break;
        }
        if (df.data_sent > df.data_len) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|data_sent exceed data_len|");
            kvr_h3_conn_set_err(h3s->h3c, H3_INTERNAL_ERROR, -KVR_H3_STATE_ERROR);
            return -KVR_H3_STATE_ERROR;
        }
        uint8_t frame_fin = fin;
        // Both tests are needed: an empty frame has data_sent equal to data_len from the start,
        // yet its header may be only partly sent.
        if (df.data_sent == df.data_len && df.header_len == df.header_sent) {
            // A new frame for everything not accepted yet in this call.
            df.data_len = data_size - sent;
            df.data_sent = 0;
            df.header_buf[0] = 0x00;
            // One type byte plus the length: 1000 bytes need a two-byte length, so header_len is
            // 3. The longest length takes eight bytes, which fits header_buf.
            df.header_len = static_cast<size_t>(kvr_put_varint(df.header_buf + 1, df.data_len) - df.header_buf);
            df.header_sent = 0;
        } else if (data_size - sent > df.data_len - df.data_sent) {
            // The open frame cannot hold all the data, so FIN waits for the next one. With 600
            // bytes owed and 800 passed, this round sends 600 without FIN and the next opens a
            // frame of 200 that carries it.
            frame_fin = 0;
        }
        if (df.header_sent < df.header_len) {
            // An empty frame has no payload send to carry the FIN, so the header carries it.
            const bool empty = df.data_len == 0;
            const ssize_t r = send_bytes(h3s, df.header_buf + df.header_sent, df.header_len - df.header_sent,
                                         empty ? frame_fin : 0);
            if (r == -KVR_EAGAIN) {
                break;
            }
            if (r < 0) {
                return r;
            }
            df.header_sent += static_cast<size_t>(r);
            if (df.header_sent < df.header_len || empty) {
                break;
            }
        }
        const size_t chunk = std::min(data_size - sent, df.data_len - df.data_sent);
        // FIN goes only with the bytes that complete the frame. If 600 are owed and 200 are
        // passed, it is held back, since ending there would cut the frame short.
        const uint8_t chunk_fin = frame_fin && chunk == df.data_len - df.data_sent;
        const ssize_t r = send_bytes(h3s, data + sent, chunk, chunk_fin);
        if (r == -KVR_EAGAIN) {
            break;
        }
        if (r < 0) {
            return r;
        }
        df.data_sent += static_cast<size_t>(r);
        sent += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < chunk) {
            break;
        }
    } while (sent < data_size);
    // No payload accepted reads as -KVR_EAGAIN even if the header went out; the retry finds the
    // header complete and goes on with the payload. 0 is returned only for an empty call whose FIN
    // was sent.
    if (sent == 0 && !(data_size == 0 && fin_sent(h3s))) {
        return -KVR_EAGAIN;
    }
    return static_cast<ssize_t>(sent);
}

ssize_t kvr_h3_stream_send_data(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_size, uint8_t fin) {
    if (data == nullptr && data_size != 0) {
        return -KVR_H3_EPARAM;
    }
    // Makes the write callback tell the application when it can send again. This function clears
    // it only when all of data was accepted, so partial, blocked and failed sends leave it set.
    h3s->flags |= KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY;
    const ssize_t ret = kvr_h3_stream_send_data_frame(h3s, data, data_size, fin);
    if (ret == -KVR_EAGAIN) {
        return ret;
    }
    if (ret < 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|send data frame error|%z|", ret);
        return ret;
    }
    if (static_cast<size_t>(ret) == data_size) {
        h3s->flags &= ~KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY;
    }
    run_conn(h3s, false);
    return ret;
}

// Puts FIN on the last queued buffer, or queues an empty buffer for it when none is waiting. On
// -KVR_EAGAIN the FIN stays queued and the write callback sends it.
int kvr_h3_stream_send_finish(kvr_h3_stream_t *h3s) {
    if (kvr_list_empty(&h3s->send_buf)) {
        // One byte of room although nothing is written: kvr_h3_stream_send_buffer discards buffers
        // whose data is NULL, and the FIN with them.
        kvr_var_buf_t *buf = kvr_var_buf_create(1);
        if (buf == nullptr) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|create buffer error|");
            return -KVR_EMALLOC;
        }
        buf->fin_flag = 1;
        if (kvr_list_buf_to_tail(&h3s->send_buf, buf) != 0) {
            kvr_var_buf_free(buf);
            kvr_log(h3s->log, KVR_LOG_ERROR, "|add buffer to the end of send buf list error|");
            return -1;
        }
    } else {
        kvr_list_entry(h3s->send_buf.prev, kvr_list_buf_t, list_head)->buf->fin_flag = 1;
    }
    const int ret = kvr_h3_stream_send_buffer(h3s);
    if (ret == -KVR_EAGAIN) {
        return ret;
    }
    if (ret != 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|h3 stream send buffer error|ret:%d|", ret);
        return ret;
    }
    run_conn(h3s, true);
    return 0;
}

// Flushes the queue first and calls the application only once all of it is gone. A blocked or
// reset stream returns 0 without that call.
kvr_int_t kvr_h3_stream_write_notify(kvr_stream_t *, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    if (h3s == nullptr) {
        return 0;
    }
    const int ret = kvr_h3_stream_send_buffer(h3s);
    if (ret == -KVR_EAGAIN || ret == -KVR_ESTREAM_RESET) {
        kvr_log(h3s->log, KVR_LOG_DEBUG, "|stream not available|stream_id:%ui|ret:%d|", h3s->stream_id, ret);
        return 0;
    }
    if (ret < 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|send buf error|%d|stream_id:%ui|", ret, h3s->stream_id);
        return ret;
    }
    // h3r shares a union with h3_ext_bs, so it is read only on request streams.
    kvr_h3_request_t *h3r = h3s->type == KVR_H3_STREAM_TYPE_REQUEST ? h3s->h3r : nullptr;
    if (h3r != nullptr && (h3s->flags & KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY) && h3r->request_if != nullptr &&
        h3r->request_if->h3_request_write_notify != nullptr) {
        const int r = h3r->request_if->h3_request_write_notify(h3r, h3r->user_data);
        if (r < 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|h3_request_write_notify error|%d|", r);
            return r;
        }
    }
    return 0;
}
