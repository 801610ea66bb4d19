/*
 * Runs an HTTP/3 request on top of its stream, from creation to teardown, in both directions.
 * Received sections go to h3_header and body bytes to the body_buf list; read_flag records what is
 * unread, notify_read tells the application, and the recv functions clear the bits again. Reading
 * body can pull more from the transport, and meanwhile in_refill and held_notices put callbacks
 * off. Fields are sent from a reordered, lower-cased working copy, so the application's own names
 * stay as they are.
 */
#include "src/http3/kvr_h3_request.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

// Returns 0 when no callback is set or the notice is held, so a negative result comes from the
// application itself. The bits in read_flag are not cleared here; that is left to the recv
// functions.
int notify_read(kvr_h3_request_t *h3r, uint32_t flag) {
    if (h3r->request_if == nullptr || h3r->request_if->h3_request_read_notify == nullptr) {
        return 0;
    }
    if (h3r->in_refill != 0) {
        // A notice now would run the application's read inside its own
        // recv_body: later bytes would be stored before the ones it holds.
        h3r->held_notices |= flag;
        return 0;
    }
    const int ret = h3r->request_if->h3_request_read_notify(h3r, flag, h3r->user_data);
    if (ret < 0) {
        kvr_log(h3r->h3_stream->log, KVR_LOG_ERROR, "|h3_request_read_notify error|%d|stream_id:%ui|", ret,
                h3r->h3_stream->stream_id);
    }
    return ret;
}

bool is_server(const kvr_h3_request_t *h3r) {
    return h3r->h3_stream->h3c->conn->conn_type == KVR_CONN_TYPE_SERVER;
}

// Room for the lower-cased copies of one section's names.
constexpr size_t kLowerScratch = 4096;

bool has_upper(const kvr_str_t &name) {
    return std::any_of(name.data, name.data + name.len, [](unsigned char ch) { return ch >= 'A' && ch <= 'Z'; });
}

// What goes on the wire: pseudo-headers first, then regular fields, each in
// the application's order; fields without a name are left out and names are
// lower-cased into scratch. Entries point back at the application's, where
// the encoder leaves its hit flags.
int build_working_copy(kvr_log_t *log, const kvr_http_headers_t *in, kvr_http_headers_t *out, unsigned char *scratch) {
    if (kvr_h3_headers_create_buf(out, in->count) != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|malloc error|");
        return -KVR_H3_EMALLOC;
    }
    size_t used = 0;
    // A named field matches exactly one of the two passes, so out never needs more than the
    // in->count entries reserved above.
    for (const bool pseudo : {true, false}) {
        for (size_t i = 0; i < in->count; i++) {
            kvr_http_header_t &src = in->headers[i];
            if (src.name.len == 0 || (src.name.data[0] == ':') != pseudo) {
                continue;
            }
            kvr_http_header_t &dst = out->headers[out->count++];
            dst = src;
            dst.nv_hit_flags = 0;
            dst.src_header = &src;
            if (has_upper(src.name)) {
                // The copy takes one byte more than the name for its NUL: "Content-Type" has 12
                // characters and uses 13, and an unused scratch holds a name of at most 4095.
                // Names without capitals use no scratch and keep pointing at the application's
                // memory.
                if (src.name.len >= kLowerScratch - used) {
                    kvr_log(log, KVR_LOG_ERROR, "|copy header error|ret:%d|", -KVR_ELIMIT);
                    return -KVR_ELIMIT;
                }
                unsigned char *copy = scratch + used;
                std::transform(src.name.data, src.name.data + src.name.len, copy, [](unsigned char ch) {
                    return ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch - 'A' + 'a') : ch;
                });
                copy[src.name.len] = '\0';
                used += src.name.len + 1;
                dst.name.data = copy;
            }
            out->total_len += dst.name.len + dst.value.len;
        }
    }
    return 0;
}

} // namespace

kvr_h3_request_t *kvr_h3_request_create_inner(kvr_h3_conn_t *h3c, kvr_h3_stream_t *h3s, void *user_data) {
    auto *h3r = static_cast<kvr_h3_request_t *>(kvr_calloc(1, sizeof(kvr_h3_request_t)));
    if (h3r == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_request_create_inner error|");
        return nullptr;
    }
    h3r->h3_stream = h3s;
    h3r->user_data = user_data;
    h3r->request_if = &h3c->h3_request_callbacks;
    kvr_init_list_head(&h3r->body_buf);
    // The link is set in both directions before the create callback runs, so calls made from
    // inside the callback can already go from one object to the other.
    h3s->h3r = h3r;
    if (h3r->request_if->h3_request_create_notify != nullptr) {
        h3r->request_if->h3_request_create_notify(h3r, user_data);
    }
    return h3r;
}

void kvr_h3_request_destroy(kvr_h3_request_t *h3r) {
    // The callback comes before the freeing, so the application can still look at the sections and
    // counters in it, but must not use the request afterwards.
    if (h3r->request_if != nullptr && h3r->request_if->h3_request_close_notify != nullptr) {
        h3r->request_if->h3_request_close_notify(h3r, h3r->user_data);
    }
    kvr_h3_headers_free(&h3r->h3_header[0]);
    kvr_h3_headers_free(&h3r->h3_header[1]);
    kvr_list_buf_list_free(&h3r->body_buf);
    kvr_free(h3r);
}

kvr_http_headers_t *kvr_h3_request_get_writing_headers(kvr_h3_request_t *h3r) {
    // completed_header_count doubles as the index of the section now being received: 0 for the
    // header, 1 for the trailers. After both there is no slot left and the result is NULL.
    return h3r->completed_header_count < 2 ? &h3r->h3_header[h3r->completed_header_count] : nullptr;
}

int kvr_h3_request_on_recv_header(kvr_h3_request_t *h3r) {
    kvr_h3_stream_t *h3s = h3r->h3_stream;
    const uint8_t idx = h3r->completed_header_count;
    // Body still waiting when the trailers arrive is announced first, so the application hears of
    // it before the trailer bit appears in read_flag.
    if (idx == KVR_H3_REQUEST_TRAILER && h3r->body_buffered != 0) {
        h3r->read_flag |= KVR_REQ_NOTIFY_READ_BODY;
        const int ret = notify_read(h3r, h3r->read_flag);
        if (ret < 0) {
            return ret;
        }
    }
    if (idx >= 2) {
        kvr_log(h3s->log, KVR_LOG_WARN, "|headers count exceed 2|stream_id:%ui|", h3s->stream_id);
        return -KVR_H3_INVALID_HEADER;
    }
    kvr_http_headers_t *hdrs = &h3r->h3_header[idx];
    // The limit applies to the size with 32 added per field, not to total_len: a lone :path of "/"
    // counts 5 + 1 + 32 = 38.
    const uint64_t size = kvr_h3_headers_section_size(hdrs);
    const uint64_t limit = h3s->h3c->local_h3_conn_settings.max_field_section_size;
    if (size > limit) {
        kvr_log(h3s->log, KVR_LOG_ERROR,
                "|large nv|conn:%p|fields_size:%ui|exceed|SETTINGS_MAX_FIELD_SECTION_SIZE:%ui|",
                static_cast<void *>(h3s->h3c->conn), size, limit);
        return -KVR_H3_INVALID_HEADER;
    }
    // idx can serve as the section because the header constant is 0 and the trailer constant 1.
    // What a server receives is a request, hence is_server for is_request.
    const kvr_h3_msg_ctx_t ctx{idx, is_server(h3r), h3s->log, h3s->h3c->conn, h3s->stream_id};
    const int vr = kvr_h3_headers_validate(hdrs, &ctx);
    if (vr != 0) {
        return vr;
    }
    h3r->read_flag |= idx == KVR_H3_REQUEST_HEADER ? KVR_REQ_NOTIFY_READ_HEADER : KVR_REQ_NOTIFY_READ_TRAILER;
    h3r->header_recvd += hdrs->total_len;
    h3r->completed_header_count++;
    return notify_read(h3r, h3r->read_flag);
}

// Copies the bytes and counts them but tells nobody; kvr_h3_request_on_recv_body gives the notice.
// A buffer that could not be queued is freed here, as the list did not take it.
int kvr_h3_request_append_body(kvr_h3_request_t *h3r, const unsigned char *p, size_t n) {
    if (n == 0) {
        return 0;
    }
    kvr_var_buf_t *buf = kvr_var_buf_create(n);
    if (buf == nullptr) {
        return -KVR_H3_EMALLOC;
    }
    std::memcpy(buf->data, p, n);
    buf->data_len = n;
    if (kvr_list_buf_to_tail(&h3r->body_buf, buf) != 0) {
        kvr_var_buf_free(buf);
        return -KVR_H3_EMALLOC;
    }
    h3r->body_buf_count++;
    h3r->body_buffered += n;
    return 0;
}

int kvr_h3_request_on_recv_body(kvr_h3_request_t *h3r) {
    if (h3r->body_buffered == 0) {
        return 0;
    }
    h3r->read_flag |= KVR_REQ_NOTIFY_READ_BODY;
    return notify_read(h3r, h3r->read_flag);
}

// Reports what is unread now and not what was unread when the notice was held, as the application
// may have read it since. If just a body notice was held and the body is drained, flag is 0 and no
// callback runs.
int kvr_h3_request_deliver_held_notices(kvr_h3_request_t *h3r) {
    const uint32_t held = h3r->held_notices;
    if (held == 0 || h3r->in_refill != 0) {
        return 0;
    }
    // Cleared before the callback, which may read body, start another refill and hold new notices;
    // clearing afterwards would lose those.
    h3r->held_notices = 0;
    // What is still unread, or the empty FIN that was held.
    const uint32_t flag = h3r->read_flag != 0 ? h3r->read_flag : (held & KVR_REQ_NOTIFY_READ_EMPTY_FIN);
    return flag != 0 ? notify_read(h3r, flag) : 0;
}

int kvr_h3_request_on_recv_empty_fin(kvr_h3_request_t *h3r) {
    if (h3r->fin_flag) {
        kvr_log(h3r->h3_stream->log, KVR_LOG_WARN, "|duplicated fin|");
        return 0;
    }
    h3r->fin_flag = true;
    // With something still unread no extra notice is needed: fin_flag is set, and the recv
    // functions pass it on through *fin.
    if (h3r->read_flag == 0) {
        return notify_read(h3r, KVR_REQ_NOTIFY_READ_EMPTY_FIN);
    }
    return 0;
}

void kvr_h3_request_closing(kvr_h3_request_t *h3r, kvr_int_t err) {
    if (h3r->request_if != nullptr && h3r->request_if->h3_request_closing_notify != nullptr) {
        h3r->request_if->h3_request_closing_notify(h3r, err, h3r->user_data);
    }
}

kvr_h3_request_t *kvr_h3_request_create(kvr_engine_t *engine, const kvr_cid_t *cid, kvr_stream_settings_t *settings,
                                        void *user_data) {
    kvr_connection_t *conn = kvr_engine_find_conn(engine, cid);
    if (conn == nullptr || conn->proto_data == nullptr) {
        return nullptr;
    }
    auto *h3c = static_cast<kvr_h3_conn_t *>(conn->proto_data);
    // After GOAWAY the server will not process new requests.
    if (h3c->flags & KVR_H3_CONN_FLAG_GOAWAY_RECVD) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|goaway recvd, request refused|");
        return nullptr;
    }
    kvr_stream_t *stream = kvr_stream_create(engine, cid, settings, nullptr);
    if (stream == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_stream_create error|");
        return nullptr;
    }
    kvr_h3_stream_t *h3s = kvr_h3_stream_create(h3c, stream, KVR_H3_STREAM_TYPE_REQUEST, user_data);
    if (h3s == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_create error|");
        kvr_stream_close(stream);
        return nullptr;
    }
    // This also runs the create callback, so the application meets the request there before it
    // gets it as the result of this function.
    if (kvr_h3_request_create_inner(h3c, h3s, user_data) == nullptr) {
        kvr_h3_stream_close(h3s);
        return nullptr;
    }
    return h3s->h3r;
}

int kvr_h3_request_close(kvr_h3_request_t *h3r) {
    if (h3r == nullptr) {
        return -KVR_H3_EPARAM;
    }
    return kvr_h3_stream_close(h3r->h3_stream);
}

ssize_t kvr_h3_request_send_headers(kvr_h3_request_t *h3r, const kvr_http_headers_t *headers, uint8_t fin) {
    if (h3r == nullptr || headers == nullptr || (headers->headers == nullptr && headers->count != 0)) {
        return -KVR_H3_EPARAM;
    }
    kvr_log_t *log = h3r->h3_stream->log;
    if (h3r->h3_stream->stream == nullptr || (h3r->h3_stream->flags & KVR_HTTP3_STREAM_FLAG_FIN_SENT)) {
        return -KVR_H3_STATE_ERROR;
    }
    std::unique_ptr<unsigned char, kvr_free_deleter> scratch(static_cast<unsigned char *>(kvr_malloc(kLowerScratch)));
    if (scratch == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|malloc buf for lowercase error|");
        return -KVR_EMALLOC;
    }
    kvr_http_headers_t work;
    kvr_h3_headers_initial(&work);
    // Frees the working copy on each return below. scratch is declared earlier and so destroyed
    // later, which keeps the lower-cased names valid for as long as work refers to them.
    struct work_guard {
        kvr_http_headers_t *h;
        ~work_guard() { kvr_h3_headers_free(h); }
    } guard{&work};
    const int built = build_working_copy(log, headers, &work, scratch.get());
    if (built != 0) {
        return built;
    }
    // Checked on the copy because kvr_h3_hdr_is_forbidden expects lower-case names: an
    // application's "Connection" is caught here as "connection", before anything is sent.
    for (size_t i = 0; i < work.count; i++) {
        const kvr_http_header_t &h = work.headers[i];
        if (kvr_h3_hdr_is_forbidden(h.name.data, h.name.len, h.value.data, h.value.len)) {
            kvr_log(log, KVR_LOG_ERROR, "|forbidden header in h3 send|name:%*s|", h.name.len, h.name.data);
            return -KVR_H3_INVALID_HEADER;
        }
    }
    const ssize_t ret = kvr_h3_stream_send_headers(h3r->h3_stream, &work, fin);
    if (ret > 0) {
        h3r->compressed_header_sent += static_cast<size_t>(ret);
        h3r->header_sent += work.total_len;
    }
    return ret;
}

ssize_t kvr_h3_request_send_body(kvr_h3_request_t *h3r, const unsigned char *data, size_t data_size, uint8_t fin) {
    if (h3r == nullptr || (data == nullptr && data_size != 0)) {
        return -KVR_H3_EPARAM;
    }
    if (h3r->h3_stream->stream == nullptr) {
        return -KVR_H3_STATE_ERROR;
    }
    const ssize_t ret = kvr_h3_stream_send_data(h3r->h3_stream, data, data_size, fin);
    if (ret < 0) {
        if (ret != -KVR_EAGAIN) {
            kvr_log(h3r->h3_stream->log, KVR_LOG_ERROR,
                    "|kvr_h3_stream_send_data error|stream_id:%ui|ret:%z|data_size:%uz|fin:%d|",
                    h3r->h3_stream->stream_id, ret, data_size, static_cast<int>(fin));
        }
        return ret;
    }
    h3r->body_sent += static_cast<size_t>(ret);
    // A partial write does not end the body even with fin set. If 600 of 1000 bytes are taken,
    // body_sent grows by 600 and the final size stays unset until a later call gets the other 400
    // through with fin.
    if (static_cast<size_t>(ret) == data_size && fin) {
        h3r->body_sent_final_size = h3r->body_sent;
    }
    return ret;
}

ssize_t kvr_h3_request_finish(kvr_h3_request_t *h3r) {
    if (h3r == nullptr) {
        return -KVR_H3_EPARAM;
    }
    if (h3r->h3_stream->stream == nullptr || (h3r->h3_stream->flags & KVR_HTTP3_STREAM_FLAG_FIN_SENT)) {
        return -KVR_H3_STATE_ERROR;
    }
    return kvr_h3_stream_send_finish(h3r->h3_stream);
}

// Hands out one section per call, the header before the trailers, and clears its bit so that it is
// not returned twice. The result points into the request, which owns it until
// kvr_h3_request_destroy.
kvr_http_headers_t *kvr_h3_request_recv_headers(kvr_h3_request_t *h3r, uint8_t *fin) {
    if (h3r == nullptr || fin == nullptr) {
        return nullptr;
    }
    *fin = 0;
    if (h3r->read_flag & KVR_REQ_NOTIFY_READ_HEADER) {
        h3r->read_flag &= ~KVR_REQ_NOTIFY_READ_HEADER;
        *fin = h3r->read_flag == 0 && h3r->fin_flag;
        return &h3r->h3_header[KVR_H3_REQUEST_HEADER];
    }
    if (h3r->read_flag & KVR_REQ_NOTIFY_READ_TRAILER) {
        h3r->read_flag &= ~KVR_REQ_NOTIFY_READ_TRAILER;
        *fin = h3r->fin_flag;
        return &h3r->h3_header[KVR_H3_REQUEST_TRAILER];
    }
    return nullptr;
}

ssize_t kvr_h3_request_recv_body(kvr_h3_request_t *h3r, unsigned char *recv_buf, size_t recv_buf_size, uint8_t *fin) {
    if (h3r == nullptr || fin == nullptr || (recv_buf == nullptr && recv_buf_size != 0)) {
        return -KVR_H3_EPARAM;
    }
    *fin = 0;
    size_t copied = 0;
    // With buffers of 500 and 700 bytes and room for 600, the first is copied and freed, then 100
    // bytes of the second follow. Its consumed_len of 100 is where the next call resumes, and
    // body_buffered falls from 1200 to 600.
    while (!kvr_list_empty(&h3r->body_buf) && copied < recv_buf_size) {
        auto *node = kvr_list_entry(h3r->body_buf.next, kvr_list_buf_t, list_head);
        kvr_var_buf_t *b = node->buf;
        const size_t n = std::min(recv_buf_size - copied, b->data_len - b->consumed_len);
        std::memcpy(recv_buf + copied, b->data + b->consumed_len, n);
        b->consumed_len += n;
        copied += n;
        if (b->consumed_len == b->data_len) {
            kvr_list_buf_free(node);
            h3r->body_buf_count--;
        }
    }
    h3r->body_buffered -= copied;
    h3r->body_recvd += copied;
    // Unread trailers hold the fin back, since reporting it here would tell the application that
    // nothing follows the body.
    if (kvr_list_empty(&h3r->body_buf)) {
        h3r->read_flag &= ~KVR_REQ_NOTIFY_READ_BODY;
        *fin = h3r->fin_flag && !(h3r->read_flag & KVR_REQ_NOTIFY_READ_TRAILER);
        if (*fin) {
            h3r->body_recvd_final_size = h3r->body_recvd;
        }
    }
    // Room again: take more from the transport now, which returns the
    // credit to the peer as it is read. The body notice is left out, the
    // caller is reading already.
    kvr_h3_stream_t *h3s = h3r->h3_stream;
    // *fin is already settled at this point, so a FIN that the pump brings in is not reported by
    // this call.
    if (copied != 0 && h3s->stream != nullptr && h3r->body_buffered < KVR_H3_REQUEST_BODY_BUFFER_MAX &&
        !(h3s->flags & KVR_HTTP3_STREAM_FLAG_READ_EOF)) {
        h3r->in_refill++;
        kvr_h3_stream_pump(h3s);
        h3r->in_refill--;
        if (h3r->held_notices != 0 && h3s->stream != nullptr) {
            // The next read pass tells the application.
            kvr_stream_ready_to_read(h3s->stream);
            kvr_engine_schedule_conn_now(h3s->stream->stream_conn->engine, h3s->stream->stream_conn);
        }
    }
    // A result of 0 therefore comes with *fin set and means the end. Having nothing to copy yet
    // gives -KVR_EAGAIN, and so does a recv_buf_size of 0 while body is waiting.
    if (copied == 0 && !*fin) {
        return -KVR_EAGAIN;
    }
    return static_cast<ssize_t>(copied);
}

void kvr_h3_request_set_user_data(kvr_h3_request_t *h3r, void *user_data) {
    if (h3r != nullptr) {
        h3r->user_data = user_data;
    }
}

void *kvr_h3_get_conn_user_data_by_request(kvr_h3_request_t *h3r) {
    return h3r != nullptr ? h3r->h3_stream->h3c->user_data : nullptr;
}

// Stream id 0 is valid in QUIC, so a result of 0 does not by itself mean that h3r was NULL.
uint64_t kvr_h3_stream_id(kvr_h3_request_t *h3r) { return h3r != nullptr ? h3r->h3_stream->stream_id : 0; }
