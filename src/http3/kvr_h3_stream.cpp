/*
 * Turns the bytes of each transport stream into HTTP/3 events: it reads in chunks, sorts streams
 * by ID, parses control, QPACK and request frames, and passes headers and body to the request
 * object. A request whose header section needs QPACK entries not received yet is marked blocked;
 * its later bytes are buffered and replayed once the encoder stream has delivered them. Stream and
 * transport point at each other until the close path cuts the link, and a null h3s->stream means
 * the transport side is gone. The blocked byte counters on the stream and on the connection must
 * move together. Callbacks may close a stream in mid-work, which ref_cnt and the IN_READING flag
 * guard against.
 */
#include "src/http3/kvr_h3_stream.h"

#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_request.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Size of the stack buffers for transport reads. A read that returns less than this is taken to
// mean the transport has nothing more for now.
constexpr size_t kReadChunk = 4096;

// The low two bits of a QUIC stream ID give its kind: bit 1 marks unidirectional, bit 0 marks
// server-initiated. So 4 is a client bidirectional stream, 6 a client unidirectional one and 3 a
// server unidirectional one.
bool is_uni_id(uint64_t id) { return (id & 0x2) != 0; }
bool is_client_bidi_id(uint64_t id) { return (id & 0x3) == 0; }
bool is_server(const kvr_h3_conn_t *h3c) { return h3c->conn->conn_type == KVR_CONN_TYPE_SERVER; }

// HTTP/3 requires these streams to stay open as long as the connection; kvr_h3_stream_close_notify
// turns their closing into a connection error.
bool is_critical(uint64_t type) {
    return type == KVR_H3_STREAM_TYPE_CONTROL || type == KVR_H3_STREAM_TYPE_QPACK_ENCODER ||
           type == KVR_H3_STREAM_TYPE_QPACK_DECODER;
}

// Records the connection error and hands ret back, so that the recording and the return stay one
// statement. h3_err is the wire code, ret the library code.
int conn_error(kvr_h3_stream_t *h3s, uint64_t h3_err, int ret) {
    kvr_h3_conn_set_err(h3s->h3c, h3_err, ret);
    return ret;
}

// A finished control frame.
int on_control_frame(kvr_h3_stream_t *h3s) {
    kvr_h3_conn_t *h3c = h3s->h3c;
    kvr_h3_frame_t &f = h3s->pctx.frame_pctx.frame;
    switch (f.type) {
    // Refused whatever push ID it names.
    case KVR_H3_FRM_CANCEL_PUSH:
        kvr_log(h3s->log, KVR_LOG_ERROR, "|invalid CANCEL_PUSH|push_id:%ui|", f.frame_payload.cancel_push.push_id.vi);
        return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_CANCEL_PUSH_ID);
    case KVR_H3_FRM_SETTINGS: {
        if (h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) {
            return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_CONTROL_FRAME_UNEXPECTED);
        }
        // No conn_error on failure here: the parser has already reported the matching wire code
        // through settings_hooks.
        const int ret = kvr_h3_frm_parse_setting(f.frame_payload.settings.setting, &h3c->settings_hooks, h3s->log);
        if (ret != 0) {
            return ret;
        }
        // Set only after the payload was applied. process_control relies on it to let other frame
        // types through, and the check above uses it to refuse a second SETTINGS.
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
        // A later GOAWAY may repeat or lower the ID but not raise it: 8 then 4 is accepted, 4 then
        // 8 is an error. The flag is tested first because goaway_stream_id means nothing before
        // the first GOAWAY.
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
        // max_stream_id_recvd holds the last MAX_PUSH_ID value here, not a stream ID. Equal values
        // pass, lower ones are an error.
        if (id < h3c->max_stream_id_recvd) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|MAX_PUSH_ID decreased|old:%ui|new:%ui|", h3c->max_stream_id_recvd, id);
            return conn_error(h3s, H3_ID_ERROR, -KVR_H3_INVALID_MAX_PUSH_ID);
        }
        h3c->max_stream_id_recvd = id;
        return 0;
    }
    // HTTP/3 requires unknown frame types to be ignored so that extensions can be added. DATA,
    // HEADERS and PUSH_PROMISE do not get this far, as process_control refuses them earlier.
    default:
        kvr_log(h3s->log, KVR_LOG_INFO, "|ignore unknown frame|type:%xL|", f.type);
        return 0;
    }
}

// Parses as many control frames as the input holds and returns the bytes used. A frame cut off by
// the end of the input stays in the parser context and continues with the next call.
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
        // From this state on the type is known, so a forbidden frame is refused without waiting
        // for the rest of its payload.
        if (pctx.state >= KVR_H3_FRM_STATE_PAYLOAD) {
            const uint64_t t = pctx.frame.type;
            if (t == KVR_H3_FRM_DATA || t == KVR_H3_FRM_HEADERS || t == KVR_H3_FRM_PUSH_PROMISE) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|request-only frame on control stream|type:%xL|", t);
                kvr_h3_frm_reset_pctx(&pctx);
                return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_CONTROL_FRAME_UNEXPECTED);
            }
            // SETTINGS has to be the first frame on the control stream; until one has been
            // applied, another type fails the connection.
            if (!(h3s->h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) && t != KVR_H3_FRM_SETTINGS) {
                kvr_log(h3s->log, KVR_LOG_ERROR, "|first control frame is not SETTINGS|type:%xL|", t);
                kvr_h3_frm_reset_pctx(&pctx);
                return conn_error(h3s, H3_MISSING_SETTINGS, -KVR_H3_MISSING_SETTINGS);
            }
        }
        // An unfinished frame is normal only when the input ran out. If bytes are left, the parser
        // stopped early, and going on would misread them.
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
        // Comes after on_control_frame, which reads the payload out of this context, and before
        // the ret check, so that a failed frame is cleared as well.
        kvr_h3_frm_reset_pctx(&pctx);
        if (ret < 0) {
            return ret;
        }
    }
    return static_cast<ssize_t>(off);
}

// Reads the stream type once, then routes the remaining bytes by it. The specific failure goes
// into the log and the connection error; the caller sees -KVR_H3_EPROC_CONTROL for each of them.
int process_uni(kvr_h3_stream_t *h3s, const unsigned char *data, size_t len, uint8_t fin) {
    size_t off = 0;
    ssize_t ret = 0;
    if (!(h3s->flags & KVR_HTTP3_STREAM_FLAG_TYPE_IDENTIFIED)) {
        // The type is a varint that may be split between reads. pctx.type keeps the bytes seen so
        // far, so a two-byte type arriving one byte at a time completes on the second call.
        int done = 0;
        const ssize_t n = kvr_discrete_vint_parse(data, len, &h3s->pctx.type, &done);
        if (n < 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|parse uni-stream type error|ret:%z|", n);
            ret = -KVR_H3_DECODE_ERROR;
            goto fail;
        }
        off = static_cast<size_t>(n);
        if (!done) {
            // A type that is still incomplete must have used all the input, since the missing
            // bytes can only come from a later read.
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
        // Gets the type as it came on the wire, before unknown types are folded into UNI_IGNORED
        // below. A nonzero result refuses the stream.
        if (kvr_h3_conn_on_uni_stream_created(h3s->h3c, static_cast<kvr_h3_stream_type_t>(h3s->type)) != 0) {
            ret = -KVR_H3_INVALID_STREAM;
            goto fail;
        }
        // Streams of unknown types are read and dropped.
        if (kvr_h3_uni_stream_type_from_wire(h3s->type) == KVR_H3_STREAM_TYPE_UNI_IGNORED) {
            h3s->type = KVR_H3_STREAM_TYPE_UNI_IGNORED;
        }
    }
    // Nothing is left when the read held only the type; the handlers then wait for the next one.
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
        // The handlers keep partial input in their own state, so a short count means lost bytes
        // and is treated as a decoding failure.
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

// Cuts the link in both directions. Afterwards the transport has no pointer to a stream about to
// be freed, and a later close notice finds no HTTP/3 stream and does nothing. Calling it twice is
// harmless.
void unbind(kvr_h3_stream_t *h3s) {
    if (h3s->stream != nullptr) {
        h3s->stream->user_data = nullptr;
        h3s->stream->stream_flag &= ~KVR_STREAM_FLAG_HAS_H3;
        h3s->stream = nullptr;
    }
}

bool is_blocked(const kvr_h3_stream_t *h3s) { return (h3s->flags & KVR_HTTP3_STREAM_FLAG_QPACK_DECODE_BLOCKED) != 0; }

// Also runs after each header decode that did not block, so it has to do nothing when the stream
// was neither marked nor listed.
void unblock(kvr_h3_stream_t *h3s) {
    h3s->flags &= ~KVR_HTTP3_STREAM_FLAG_QPACK_DECODE_BLOCKED;
    if (h3s->blocked_stream != nullptr) {
        kvr_h3_conn_remove_blocked_stream(h3s->h3c, h3s->blocked_stream);
        h3s->blocked_stream = nullptr;
    }
}

// HEADERS payload bytes present in [p, p + n): decoded into the section
// being received. The bytes consumed, or a negative code.
ssize_t take_headers(kvr_h3_stream_t *h3s, const unsigned char *p, size_t n) {
    kvr_h3_request_t *h3r = h3s->h3r;
    kvr_h3_frame_pctx_t &pctx = h3s->pctx.frame_pctx;
    kvr_http_headers_t *hdrs = kvr_h3_request_get_writing_headers(h3r);
    if (hdrs == nullptr) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|get writing header error|");
        return conn_error(h3s, H3_INTERNAL_ERROR, -KVR_H3_INVALID_HEADER);
    }
    const uint64_t left = kvr_h3_frm_payload_left(&pctx);
    // Limits the decoder to this frame's payload. With 300 bytes left and 100 present, 100 go in
    // and the end-of-section argument is false; with 4096 present, 300 go in and it is true.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n));
    int blocked = 0;
    const ssize_t r = kvr_qpack_dec_headers(h3s->qpack, h3s->ctx, p, take, hdrs, take == left, &blocked);
    // The code chosen here decides the scope of the damage: process_bidi answers
    // -KVR_H3_INVALID_HEADER by closing this stream alone, while -KVR_H3_EQPACK_DECODE fails the
    // connection.
    if (r < 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_h3_stream_process_request error|error frame type:%xL|", pctx.frame.type);
        // A section over our field-section limit is the message's fault,
        // not the connection's.
        return r == -KVR_ELIMIT ? -KVR_H3_INVALID_HEADER : -KVR_H3_EQPACK_DECODE;
    }
    // Advances the frame by what the decoder really used, which can be less than take when it
    // blocks. process_request then sees from the state whether the section is complete.
    kvr_h3_frm_payload_consumed(&pctx, static_cast<uint64_t>(r));
    h3r->compressed_header_recvd += static_cast<size_t>(r);
    if (blocked) {
        if (is_blocked(h3s)) {
            kvr_log(h3s->log, KVR_LOG_ERROR,
                    "|stream blocked twice, peer's qpack encoder violates protocol|stream_id:%ui|", h3s->stream_id);
            return conn_error(h3s, H3_GENERAL_PROTOCOL_ERROR, -KVR_H3_DECODE_ERROR);
        }
        // Registers the stream together with the insert count its section needs. The flag is set
        // only once this has succeeded, so a marked stream always has an entry to remove.
        h3s->blocked_stream =
            kvr_h3_conn_add_blocked_stream(h3s->h3c, h3s, kvr_qpack_get_req_rqrd_insert_cnt(h3s->ctx));
        if (h3s->blocked_stream == nullptr) {
            return -KVR_H3_BLOCKED_STREAM_EXCEED;
        }
        h3s->flags |= KVR_HTTP3_STREAM_FLAG_QPACK_DECODE_BLOCKED;
        kvr_log(h3s->log, KVR_LOG_DEBUG, "|request stream blocked|stream_id:%ui|", h3s->stream_id);
        // The bytes used before the block still count as consumed; the callers buffer what follows
        // them.
        return r;
    }
    unblock(h3s);
    return r;
}

// Frames of a request stream; the bytes consumed (fewer than data_len only
// when the stream blocked on QPACK) or a negative code.
ssize_t process_request(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_len, uint8_t fin) {
    // The request object is made on the first data of the stream. The type is set with it because
    // kvr_h3_stream_destroy frees h3r only for a REQUEST stream.
    if (h3s->h3r == nullptr) {
        if (kvr_h3_request_create_inner(h3s->h3c, h3s, h3s->user_data) == nullptr) {
            return -KVR_H3_ECREATE_REQUEST;
        }
        h3s->type = KVR_H3_STREAM_TYPE_REQUEST;
    }
    kvr_h3_request_t *h3r = h3s->h3r;
    kvr_h3_frame_pctx_t &pctx = h3s->pctx.frame_pctx;
    size_t off = 0;
    // Stops at a blocked section even with input left, because later frames must not overtake the
    // headers they follow.
    while (off < data_len && !is_blocked(h3s)) {
        const ssize_t n = kvr_h3_frm_parse(data + off, data_len - off, &pctx, h3s->h3c->flags);
        if (n < 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|parse frame error|ret:%z|state:%d|frame_type:%xL|", n, pctx.state,
                    pctx.frame.type);
            return conn_error(h3s, kvr_h3_frm_on_parse_error(&pctx, n, h3s->log), static_cast<int>(n));
        }
        off += static_cast<size_t>(n);
        // Type or length is still incomplete. If the input is used up the loop ends, and the
        // context carries the partial frame header over to the next call.
        if (pctx.state < KVR_H3_FRM_STATE_PAYLOAD) {
            continue;
        }
        const uint64_t type = pctx.frame.type;
        // Whether a frame fits depends on how many header sections are complete, on its type and
        // on which side we are.
        switch (kvr_h3_request_frame_check(h3r->completed_header_count, type, is_server(h3s->h3c))) {
        case KVR_H3_REQ_FRAME_UNEXPECTED:
            kvr_log(h3s->log, KVR_LOG_ERROR, "|unexpected frame on request stream|type:%xL|", type);
            kvr_h3_frm_reset_pctx(&pctx);
            return conn_error(h3s, H3_FRAME_UNEXPECTED, -KVR_H3_REQUEST_FRAME_UNEXPECTED);
        case KVR_H3_REQ_FRAME_ACCEPT:
            if (type == KVR_H3_FRM_DATA) {
                // A DATA frame is passed on piece by piece instead of being collected first. A
                // 10000-byte frame at the start of a 4096-byte read has a 3-byte header, so the
                // pieces are 4093, 4096 and 1811 bytes.
                const size_t take =
                    static_cast<size_t>(std::min<uint64_t>(kvr_h3_frm_payload_left(&pctx), data_len - off));
                if (kvr_h3_request_append_body(h3r, data + off, take) != 0) {
                    return -KVR_H3_EMALLOC;
                }
                kvr_h3_frm_payload_consumed(&pctx, take);
                off += take;
            } else if (pctx.state == KVR_H3_FRM_STATE_PAYLOAD) {
                const ssize_t r = take_headers(h3s, data + off, data_len - off);
                if (r < 0) {
                    return r;
                }
                off += static_cast<size_t>(r);
                if (pctx.state == KVR_H3_FRM_STATE_END) {
                    // Clears the decoding state of the finished section, so that trailers start
                    // from a fresh one. Both resets come before the request is told, so the
                    // finished frame is out of the parser by then.
                    kvr_qpack_clear_req_ctx(h3s->ctx);
                    kvr_h3_frm_reset_pctx(&pctx);
                    const int hr = kvr_h3_request_on_recv_header(h3r);
                    if (hr < 0) {
                        kvr_log(h3s->log, KVR_LOG_ERROR, "|recv header error|%d|", hr);
                        return hr;
                    }
                }
            }
            break;
        case KVR_H3_REQ_FRAME_SKIP:
            break;
        }
        if (pctx.state == KVR_H3_FRM_STATE_END) {
            kvr_h3_frm_reset_pctx(&pctx);
        }
    }
    // The FIN counts only when the bytes before it have been processed. On a blocked stream it is
    // stored with the buffered bytes and comes back here during the replay.
    if (fin && off == data_len && !is_blocked(h3s)) {
        if (kvr_h3_frm_parse_fin(&pctx) != 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|stream ended inside a frame|stream_id:%ui|", h3s->stream_id);
            return conn_error(h3s, H3_FRAME_ERROR, -KVR_H3_DECODE_ERROR);
        }
        // With no body waiting and no read flag pending, nothing else would tell the application
        // about the end, so it is reported at once. Otherwise fin_flag marks the end behind the
        // data still to be read.
        if (h3r->body_buffered == 0 && h3r->read_flag == 0) {
            const int r = kvr_h3_request_on_recv_empty_fin(h3r);
            if (r < 0) {
                return r;
            }
        } else {
            h3r->fin_flag = true;
        }
    }
    return static_cast<ssize_t>(off);
}

// Tells whether buffering more bytes would exceed the stream's or the connection's limit. Reaching
// a limit exactly is allowed: with a limit of 65536 and 61440 held, 4096 more pass and 4097 do
// not.
bool over_limits(const kvr_h3_stream_t *h3s, size_t adding) {
    const kvr_h3_conn_t *h3c = h3s->h3c;
    if (h3s->blocked_buf_size + adding > h3c->max_blocked_buf_per_stream) {
        kvr_log(h3s->log, KVR_LOG_ERROR,
                "|blocked buffer size limit exceeded|stream_id:%ui|current:%uz|adding:%uz|limit:%uz|", h3s->stream_id,
                h3s->blocked_buf_size, adding, h3c->max_blocked_buf_per_stream);
        return true;
    }
    if (h3c->total_blocked_buf_size + adding > h3c->max_blocked_buf_per_conn) {
        kvr_log(h3s->log, KVR_LOG_ERROR,
                "|connection blocked buffer size limit exceeded|total:%uz|adding:%uz|limit:%uz|",
                h3c->total_blocked_buf_size, adding, h3c->max_blocked_buf_per_conn);
        return true;
    }
    return false;
}

// Keeps bytes of a blocked stream for its replay.
int keep_blocked(kvr_h3_stream_t *h3s, const unsigned char *p, size_t n, uint8_t fin) {
    // Checked before allocating, so a peer that keeps sending on blocked streams is stopped by the
    // limits and not by memory running out.
    if (over_limits(h3s, n)) {
        return conn_error(h3s, H3_EXCESSIVE_LOAD, -KVR_H3_EPROC_REQUEST);
    }
    // n may be 0 when only a FIN has to be kept; the minimum size still gives a valid buffer to
    // carry the flag.
    kvr_var_buf_t *buf = kvr_var_buf_create(std::max<size_t>(n, 4096));
    if (buf == nullptr) {
        return -KVR_H3_EMALLOC;
    }
    std::memcpy(buf->data, p, n);
    buf->data_len = n;
    buf->fin_flag = fin;
    if (kvr_list_buf_to_tail(&h3s->blocked_buf, buf) != 0) {
        kvr_var_buf_free(buf);
        return -KVR_H3_EMALLOC;
    }
    // Counted only once the buffer is in the list. The replay subtracts what it consumes, and
    // kvr_h3_stream_destroy subtracts the rest.
    h3s->blocked_buf_size += n;
    h3s->h3c->total_blocked_buf_size += n;
    return 0;
}

// Reads what the transport has for a blocked stream into its buffers, up
// to the limits.
int read_blocked(kvr_h3_stream_t *h3s) {
    unsigned char buf[kReadChunk];
    for (;;) {
        uint8_t fin = 0;
        const ssize_t n = kvr_stream_recv(h3s->stream, buf, sizeof(buf), &fin);
        if (n == -KVR_EAGAIN) {
            return 0;
        }
        if (n < 0) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_stream_recv error|%z|", n);
            // A code of its own, which read_stream turns into success: a failed transport read
            // ends the reading but is not an HTTP/3 error.
            return -KVR_H3_STREAM_RECV_ERROR;
        }
        // Lets kvr_h3_stream_close_notify see that the data is complete, so that the stream can
        // outlive its transport until the replay.
        if (fin) {
            h3s->flags |= KVR_HTTP3_STREAM_FLAG_READ_EOF;
        }
        const int r = keep_blocked(h3s, buf, static_cast<size_t>(n), fin);
        if (r < 0) {
            return r;
        }
        if (fin || static_cast<size_t>(n) < sizeof(buf)) {
            return 0;
        }
    }
}

// Handles input of a bidirectional stream and decides what a failure costs: a bad message closes
// only this stream and returns 0, anything else becomes a connection error. Bytes left over by a
// block are buffered here.
int process_bidi(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_len, uint8_t fin) {
    // Bytes that arrive while blocked go behind those already stored, so the replay sees them in
    // stream order.
    if (is_blocked(h3s)) {
        return keep_blocked(h3s, data, data_len, fin);
    }
    const ssize_t r = process_request(h3s, data, data_len, fin);
    if (r < 0) {
        kvr_log(h3s->log, KVR_LOG_ERROR, "|kvr_h3_stream_process_bidi|%z|", r);
        // take_headers can return -KVR_H3_INVALID_HEADER after recording a connection error as
        // well; the conn_err test sends that case down the connection path.
        if ((r == -KVR_H3_INVALID_HEADER || r == -KVR_H3_EMALFORMED_HEADER) && h3s->h3c->conn->conn_err == 0) {
            // A QPACK stream cancellation tells the peer's encoder that we will not read this
            // stream's remaining sections, so it can release the table entries they refer to.
            kvr_qpack_cancel_stream(h3s->qpack, h3s->ctx);
            if (h3s->stream != nullptr) {
                kvr_stream_close_with_error(h3s->stream, H3_MESSAGE_ERROR);
            }
            return 0;
        }
        kvr_h3_conn_set_err(h3s->h3c, H3_FRAME_ERROR, static_cast<int>(r));
        return -KVR_H3_EPROC_REQUEST;
    }
    if (static_cast<size_t>(r) < data_len) {
        if (!is_blocked(h3s)) {
            kvr_log(h3s->log, KVR_LOG_ERROR, "|h3_stream is not blocked|processed:%z|data_len:%uz", r, data_len);
            return -1;
        }
        // Keeps the part not consumed. If 1000 bytes came in and decoding blocked after 300, the
        // last 700 are stored together with the FIN flag.
        return keep_blocked(h3s, data + r, data_len - static_cast<size_t>(r), fin);
    }
    if (is_blocked(h3s) && fin) {
        // The FIN came with the bytes that blocked: keep it for the replay.
        return keep_blocked(h3s, data + r, 0, fin);
    }
    return 0;
}

} // namespace

// Creates the HTTP/3 side of a transport stream and links the two. Returns null with nothing left
// allocated when memory runs out. The request object of a request stream follows later, in
// process_request.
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
    // The zeroed memory would read as frame type 0, which is DATA in HTTP/3.
    h3s->pctx.frame_pctx.frame.type = KVR_H3_FRM_UNKNOWN;
    kvr_h3_priority_init(&h3s->priority);
    // The transport learns of the object last, after the steps that can fail, so it never holds a
    // pointer to one freed above.
    stream->user_data = h3s;
    stream->stream_flag |= KVR_STREAM_FLAG_HAS_H3;
    return h3s;
}

// Frees the stream and what it owns without touching the transport stream, so a caller must have
// cut that link first, as kvr_h3_stream_detach_and_destroy and the close notice do.
void kvr_h3_stream_destroy(kvr_h3_stream_t *h3s) {
    if (h3s->blocked_stream != nullptr) {
        kvr_h3_conn_remove_blocked_stream(h3s->h3c, h3s->blocked_stream);
        h3s->blocked_stream = nullptr;
    }
    if (h3s->type == KVR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr) {
        kvr_h3_request_destroy(h3s->h3r);
        h3s->h3r = nullptr;
    }
    kvr_h3_frm_reset_pctx(&h3s->pctx.frame_pctx);
    kvr_qpack_destroy_req_ctx(h3s->ctx);
    kvr_list_buf_list_free(&h3s->send_buf);
    // Gives back the bytes never replayed; otherwise the connection's total would stay too high
    // and other blocked streams would hit the limit early.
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
    // Tells the close notice not to keep a blocked stream waiting for its replay, as the
    // application no longer wants the data.
    h3s->flags |= KVR_HTTP3_STREAM_FLAG_ACTIVELY_CLOSED;
    kvr_log(h3s->log, KVR_LOG_DEBUG, "|h3s close");
    kvr_stream_t *stream = h3s->stream;
    if (stream != nullptr) {
        if (h3s->flags & KVR_HTTP3_STREAM_FLAG_FIN_SENT) {
            // Everything we send is queued with its FIN: a reset would throw
            // away a tail not acknowledged yet. Only stop the peer's side.
            if (stream->stream_state_recv <= KVR_RECV_STREAM_ST_SIZE_KNOWN &&
                !(stream->stream_flag & KVR_STREAM_FLAG_STOP_SENDING_SENT)) {
                const kvr_int_t ret =
                    kvr_write_stop_sending_to_packet(stream->stream_conn, stream, H3_REQUEST_CANCELLED);
                if (ret != 0) {
                    return ret;
                }
                // Set only after the frame was written, so a failed attempt can be repeated.
                // read_stream tests the same flag before it asks for a stop.
                stream->stream_flag |= KVR_STREAM_FLAG_STOP_SENDING_SENT;
                kvr_stream_wake_conn(stream->stream_conn);
            }
            return 0;
        }
        if (!(h3s->flags & KVR_HTTP3_STREAM_FLAG_READ_EOF)) {
            kvr_qpack_cancel_stream(h3s->qpack, h3s->ctx);
        }
        return kvr_stream_close_with_error(stream, H3_REQUEST_CANCELLED);
    }
    // The transport stream is already gone, so no close notice will free the object. During a
    // replay ref_cnt is above zero and the object has to stay, since the replay still uses it
    // after the callback.
    if (h3s->ref_cnt == 0) {
        kvr_h3_stream_destroy(h3s);
    }
    return 0;
}

// Takes the transport's current error while the stream is linked. Later it returns the copy that
// kvr_h3_stream_close_notify saved before cutting the link.
uint64_t kvr_h3_stream_get_err(kvr_h3_stream_t *h3s) {
    if (h3s->stream != nullptr) {
        h3s->stream_err = h3s->stream->stream_err;
    }
    return h3s->stream_err;
}

// Entry point for received bytes. Empty input matters only with a FIN; the stream ID alone chooses
// between the two paths.
int kvr_h3_stream_process_in(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_len, uint8_t fin) {
    if (data_len == 0 && !fin) {
        return 0;
    }
    if (is_uni_id(h3s->stream_id)) {
        return process_uni(h3s, data, data_len, fin);
    }
    return process_bidi(h3s, data, data_len, fin);
}

// Replays the buffered bytes of a stream whose QPACK entries have arrived, then resumes reading
// from the transport. The stream may be destroyed before this returns, so a caller must not use
// h3s afterwards without checking.
int kvr_h3_stream_process_blocked_stream(kvr_h3_stream_t *h3s) {
    kvr_log(h3s->log, KVR_LOG_DEBUG, "|decode blocked header success|stream_id:%ui|", h3s->stream_id);
    kvr_h3_conn_t *h3c = h3s->h3c;
    // The replay reaches the application, which may close the stream.
    h3s->ref_cnt++;
    // Has to come before the loop, because process_request consumes nothing while the stream is
    // marked blocked.
    unblock(h3s);
    int ret = 0;
    while (!kvr_list_empty(&h3s->blocked_buf)) {
        auto *node = kvr_list_entry(h3s->blocked_buf.next, kvr_list_buf_t, list_head);
        kvr_var_buf_t *b = node->buf;
        // A buffer can be partly consumed by an earlier replay that blocked again. left is 0 for
        // one that only carries the FIN.
        const size_t left = b->data_len - b->consumed_len;
        const ssize_t r = process_request(h3s, b->data + b->consumed_len, left, b->fin_flag);
        if (r < 0) {
            // Same split as in process_bidi: a bad message closes this stream and leaves ret at 0,
            // other failures are recorded on the connection.
            if (r == -KVR_H3_INVALID_HEADER || r == -KVR_H3_EMALFORMED_HEADER) {
                kvr_qpack_cancel_stream(h3s->qpack, h3s->ctx);
                if (h3s->stream != nullptr) {
                    kvr_stream_close_with_error(h3s->stream, H3_MESSAGE_ERROR);
                }
            } else {
                kvr_h3_conn_set_err(h3c, H3_FRAME_ERROR, static_cast<int>(r));
                ret = static_cast<int>(r);
            }
            break;
        }
        b->consumed_len += static_cast<size_t>(r);
        h3s->blocked_buf_size -= static_cast<size_t>(r);
        h3c->total_blocked_buf_size -= static_cast<size_t>(r);
        // The stream blocked again on a later section, such as trailers. A used-up buffer is
        // dropped unless it carries the FIN, which the next replay still has to deliver.
        if (b->consumed_len < b->data_len || is_blocked(h3s)) {
            if (b->consumed_len == b->data_len && !b->fin_flag) {
                kvr_list_buf_free(node);
            }
            break;
        }
        kvr_list_buf_free(node);
    }
    // Body collected by the replay is announced once, after the loop, and not for each buffer.
    if (ret == 0 && !is_blocked(h3s) && h3s->h3r != nullptr) {
        ret = kvr_h3_request_on_recv_body(h3s->h3r);
    }
    h3s->ref_cnt--;
    // The transport stream closed while this one was waiting, and the close notice left the
    // freeing to us. h3s is invalid after the destroy, hence the immediate return.
    if (h3s->stream == nullptr && !is_blocked(h3s) && h3s->ref_cnt == 0) {
        kvr_log(h3s->log, KVR_LOG_INFO,
                "|h3 stream unblocked and destroyed while transport stream was closed|stream_id:%ui", h3s->stream_id);
        kvr_h3_stream_destroy(h3s);
        return ret;
    }
    if (ret == 0 && !is_blocked(h3s) && h3s->stream != nullptr && !(h3s->flags & KVR_HTTP3_STREAM_FLAG_READ_EOF)) {
        // What the transport held back while we were blocked.
        ret = kvr_h3_stream_read_notify(h3s->stream, h3s);
    }
    return ret;
}

// Only refuses server-initiated bidirectional streams at a client, which HTTP/3 does not use
// without an extension. The HTTP/3 object itself is created by the first read.
kvr_int_t kvr_h3_stream_create_notify(kvr_stream_t *stream, void *) {
    kvr_connection_t *conn = stream->stream_conn;
    if (conn->conn_type != KVR_CONN_TYPE_SERVER && stream->stream_type == KVR_SVR_BID) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|ignore server initiated bidi-streams at client|");
        return -KVR_ECREATE_STREAM;
    }
    return 0;
}

namespace {
kvr_int_t read_stream(kvr_stream_t *stream, void *user_data, bool body_notice);
} // namespace

kvr_int_t kvr_h3_stream_read_notify(kvr_stream_t *stream, void *user_data) {
    return read_stream(stream, user_data, true);
}

// Reads like kvr_h3_stream_read_notify but without a body notice at the end, for a caller that is
// going to take the body itself. Returns 0 when the transport stream is gone.
int kvr_h3_stream_pump(kvr_h3_stream_t *h3s) {
    return h3s->stream != nullptr ? read_stream(h3s->stream, h3s, false) : 0;
}

namespace {
// Moves data from the transport into the HTTP/3 layer until the transport is drained, the body
// buffer is full, the stream blocks or an error occurs. With body_notice set it then tells the
// request about new body or delivers the held notices.
kvr_int_t read_stream(kvr_stream_t *stream, void *user_data, bool body_notice) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    auto *h3c = static_cast<kvr_h3_conn_t *>(stream->stream_conn->proto_data);
    if (h3c == nullptr) {
        return 0;
    }
    // First read of a stream opened by the peer. Its type stays unknown until process_uni or
    // process_request sets it.
    if (h3s == nullptr) {
        h3s = kvr_h3_stream_create(h3c, stream, KVR_H3_STREAM_TYPE_UNKNOWN, nullptr);
        if (h3s == nullptr) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_create error|");
            return -KVR_H3_ECREATE_STREAM;
        }
        kvr_log(h3c->log, KVR_LOG_DEBUG, "|create h3stream|stream_id:%ui", h3s->stream_id);
    }
    // A callback made during processing can ask for another read of the same stream. The outer
    // call still holds unprocessed bytes, so a nested read would handle later bytes first.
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
            return ret;
        }
        stream->stream_flag |= KVR_STREAM_FLAG_STOP_SENDING_SENT;
        kvr_stream_wake_conn(stream->stream_conn);
        return 0;
    }
    h3s->flags |= KVR_HTTP3_STREAM_IN_READING;
    unsigned char buf[kReadChunk];
    int ret = 0;
    // Header decoding cannot go on yet, so new bytes are only stored. No body notice follows, as
    // nothing reached the request.
    if (is_blocked(h3s)) {
        ret = read_blocked(h3s);
        h3s->flags &= ~KVR_HTTP3_STREAM_IN_READING;
        return ret == -KVR_H3_STREAM_RECV_ERROR ? 0 : ret;
    }
    // The body check comes before each read, so it stops the next read and does not cut the
    // current one: with 65535 bytes buffered, one more chunk of up to 4096 is still taken.
    for (;;) {
        // Body waits in the transport until the application reads, so the
        // peer's credit comes back only as fast as it is consumed.
        if (h3s->h3r != nullptr && h3s->h3r->body_buffered >= KVR_H3_REQUEST_BODY_BUFFER_MAX) {
            break;
        }
        uint8_t fin = 0;
        const ssize_t n = kvr_stream_recv(stream, buf, sizeof(buf), &fin);
        if (n == -KVR_EAGAIN) {
            break;
        }
        // ret is left as it was, so a failed transport read just ends the loop and is not reported
        // as a failure of the connection.
        if (n < 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_stream_recv error|%z|", n);
            break;
        }
        if (fin) {
            h3s->flags |= KVR_HTTP3_STREAM_FLAG_READ_EOF;
        }
        // Remembered to notice whether this chunk adds entries to the QPACK dynamic table, which
        // only encoder stream data does.
        const uint64_t insert_count = kvr_qpack_get_dec_insert_count(h3c->qpack);
        ret = kvr_h3_stream_process_in(h3s, buf, static_cast<size_t>(n), fin);
        if (ret < 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_process_in error|%d|", ret);
            // Catches failures that nobody recorded yet. The codes are negative, so the comparison
            // selects -KVR_H3_EMALLOC and codes of larger magnitude.
            if (ret <= -KVR_H3_EMALLOC && h3c->conn->conn_err == 0) {
                kvr_h3_conn_set_err(h3c, H3_INTERNAL_ERROR, ret);
            }
            break;
        }
        // This chunk blocked the stream, so what the transport still holds is moved to the blocked
        // buffers. After a FIN there is nothing more to fetch.
        if (is_blocked(h3s) && !fin) {
            ret = read_blocked(h3s);
            if (ret < 0) {
                break;
            }
        }
        // New table entries may complete sections that other streams wait for, so those streams
        // get their replay now.
        if (kvr_qpack_get_dec_insert_count(h3c->qpack) != insert_count) {
            ret = kvr_h3_conn_process_blocked_stream(h3c);
            if (ret < 0) {
                kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_conn_process_blocked_stream error|ret:%d|stream_id:%ui",
                        ret, h3s->stream_id);
                break;
            }
        }
        // A short read means the transport is drained, and a null stream means a callback closed
        // it, so reading on would use a dead pointer.
        if (fin || static_cast<size_t>(n) < sizeof(buf) || h3s->stream == nullptr || is_blocked(h3s)) {
            break;
        }
    }
    h3s->flags &= ~KVR_HTTP3_STREAM_IN_READING;
    if (ret == -KVR_H3_STREAM_RECV_ERROR) {
        ret = 0;
    }
    // Notices held back during a refill take the place of the normal body notice. A call through
    // kvr_h3_stream_pump sends neither, because body_notice is false.
    if (ret == 0 && body_notice && h3s->h3r != nullptr && !is_blocked(h3s) && h3s->h3r->held_notices != 0) {
        ret = kvr_h3_request_deliver_held_notices(h3s->h3r);
    } else if (ret == 0 && body_notice && h3s->h3r != nullptr && !is_blocked(h3s)) {
        ret = kvr_h3_request_on_recv_body(h3s->h3r);
        if (ret < 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|recv body error|%d|", ret);
        }
    }
    return ret < 0 ? ret : 0;
}
} // namespace

// The transport stream is closing: records the error, drops the connection's references and frees
// the HTTP/3 stream, unless a replay or a held count still needs it.
kvr_int_t kvr_h3_stream_close_notify(kvr_stream_t *stream, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    if (!(stream->stream_flag & KVR_STREAM_FLAG_HAS_H3) || h3s == nullptr) {
        kvr_log(stream->stream_conn->log, KVR_LOG_DEBUG, "|has no h3 stream|stream_id:%ui", stream->stream_id);
        return 0;
    }
    h3s->flags |= KVR_HTTP3_STREAM_FLAG_CLOSED;
    kvr_connection_t *conn = stream->stream_conn;
    // Losing a critical stream is an error only on an established connection that is not closing
    // already, since a shutdown closes these streams too. The type must have been read from the
    // wire, or the stream must be one of our own three.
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
    // The connection must not keep a pointer to one of its own streams once that stream is freed.
    for (kvr_h3_stream_t **s : {&h3c->control_stream_out, &h3c->qenc_stream, &h3c->qdec_stream}) {
        if (*s == h3s) {
            *s = nullptr;
        }
    }
    unbind(h3s);
    // The data is complete but waits for QPACK entries. The object stays alive without a transport
    // stream, and kvr_h3_stream_process_blocked_stream destroys it after the replay.
    if (is_blocked(h3s) && (h3s->flags & KVR_HTTP3_STREAM_FLAG_READ_EOF) &&
        !(h3s->flags & KVR_HTTP3_STREAM_FLAG_ACTIVELY_CLOSED)) {
        kvr_log(h3s->log, KVR_LOG_INFO,
                "|transport stream close while blocked and fin, will delay until unblocked|stream_id:%ui|h3s:%p|",
                h3s->stream_id, static_cast<void *>(h3s));
        return 0;
    }
    // With a count held, the replay that holds it finds the null stream pointer and does the
    // destroy.
    if (h3s->ref_cnt == 0) {
        kvr_h3_stream_destroy(h3s);
    }
    return 0;
}

// Passes the closing error on to the request, if there is one; control and QPACK streams have
// nobody to tell.
void kvr_h3_stream_closing_notify(kvr_stream_t *, kvr_int_t err_code, void *user_data) {
    auto *h3s = static_cast<kvr_h3_stream_t *>(user_data);
    if (h3s != nullptr && h3s->type == KVR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr) {
        kvr_h3_request_closing(h3s->h3r, err_code);
    }
}
