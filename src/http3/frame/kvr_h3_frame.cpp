/*
 * Turns stream bytes into HTTP/3 frames and builds outgoing ones. kvr_h3_frm_parse moves a
 * per-stream context through TYPE, LEN, PAYLOAD and END, and can stop after any byte because the
 * partial varint, the bytes consumed and any payload buffer stay in that context. The payload
 * helpers share one rule: no byte past frame->len is taken, and consumed_len reaching len finishes
 * the frame. DATA and HEADERS payloads are counted by the caller through
 * kvr_h3_frm_payload_consumed instead. After END or an error the context must be reset before the
 * next frame. The writers compute sizes before allocating and touch the send list last.
 */
#include "src/http3/frame/kvr_h3_frame.h"

#include <algorithm>
#include <cstring>

#include "src/common/utils/kvr_cursor.h"
#include "src/http3/kvr_h3_defs.h"
#include "src/http3/kvr_h3_settings.h"

namespace {

// The frame types HTTP/2 used, which RFC 9114 section 7.2.8 forbids.
constexpr bool is_h2_reserved(uint64_t type) {
    return type == KVR_H3_FRM_RESERVED_PRIORITY || type == KVR_H3_FRM_RESERVED_PING ||
           type == KVR_H3_FRM_RESERVED_WINDOW_UPDATE || type == KVR_H3_FRM_RESERVED_CONTINUATION;
}

// Frames whose payload is exactly one varint.
constexpr bool is_one_varint(uint64_t type) {
    return type == KVR_H3_FRM_CANCEL_PUSH || type == KVR_H3_FRM_GOAWAY || type == KVR_H3_FRM_MAX_PUSH_ID ||
           type == KVR_H3_EXT_FRM_BIDI_STREAM_TYPE;
}

// Frames that cannot be empty: a varint or a field section is required.
constexpr bool needs_payload(uint64_t type) {
    return is_one_varint(type) || type == KVR_H3_FRM_HEADERS || type == KVR_H3_FRM_PUSH_PROMISE;
}

// Relies on consumed_len never exceeding len; otherwise the unsigned difference would wrap to a
// huge count. The code that takes bytes clamps them through avail_of or std::min to keep that.
uint64_t left_of(const kvr_h3_frame_t *frame) { return frame->len - frame->consumed_len; }

// The bytes of sz that belong to this frame.
size_t avail_of(const kvr_h3_frame_t *frame, size_t sz) {
    return static_cast<size_t>(std::min<uint64_t>(sz, left_of(frame)));
}

// Reads bytes of a varint that must lie inside the frame: one that wants
// bytes past the frame's end is refused.
ssize_t varint_in_frame(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, kvr_discrete_int_pctx_t *v,
                        int *done) {
    const ssize_t n = kvr_discrete_vint_parse(p, avail_of(frame, sz), v, done);
    frame->consumed_len += static_cast<uint64_t>(n);
    // The varint's first byte says how long it is, so a clash with the frame length shows only
    // here: with len 1 and a first byte of 0x40, which announces two bytes, one byte is consumed,
    // done stays 0 and consumed_len equals len, giving a decode error.
    if (!*done && frame->consumed_len == frame->len) {
        return -KVR_H3_DECODE_ERROR;
    }
    return n;
}

// A payload of one varint, which must end exactly at the frame's end.
ssize_t parse_one_varint(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, kvr_discrete_int_pctx_t *v,
                         int *fin) {
    *fin = 0;
    int done = 0;
    const ssize_t n = varint_in_frame(p, sz, frame, v, &done);
    if (n < 0) {
        return n;
    }
    if (done) {
        // The reverse mismatch: with len 2 and a one-byte varint 0x05, done is set at consumed_len
        // 1 and the spare byte makes the frame malformed.
        if (frame->consumed_len != frame->len) {
            return -KVR_H3_DECODE_ERROR;
        }
        *fin = 1;
    }
    return n;
}

// Collects up to the frame's end into buf; *fin when the frame is whole.
ssize_t collect(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, kvr_var_buf_t *buf, int *fin) {
    const size_t n = avail_of(frame, sz);
    if (kvr_var_buf_save_data(buf, p, n) != 0) {
        return -KVR_H3_EMALLOC;
    }
    frame->consumed_len += n;
    *fin = frame->consumed_len == frame->len;
    return static_cast<ssize_t>(n);
}

// Needs no data pointer: the payload is counted off across calls and dropped.
ssize_t skip_payload(size_t sz, kvr_h3_frame_t *frame, int *fin) {
    const size_t n = avail_of(frame, sz);
    frame->consumed_len += n;
    *fin = frame->consumed_len == frame->len;
    return static_cast<ssize_t>(n);
}

// A buffer for a payload of size bytes, grown as the bytes arrive so a
// length alone commits little memory.
kvr_var_buf_t *payload_buf(uint64_t size) {
    // At most 256 bytes at first, with the full size as the ceiling: a 4096-byte SETTINGS payload
    // starts at 256, a 40-byte one at 40.
    return kvr_var_buf_create_with_limit(static_cast<size_t>(std::min<uint64_t>(size, 256)),
                                         static_cast<size_t>(size));
}

// Checks a complete length against what the frame type allows.
int check_len(uint64_t type, uint64_t len) {
    if (len == 0) {
        return needs_payload(type) ? -KVR_H3_DECODE_ERROR : 0;
    }
    if (is_one_varint(type) && len > 8) {
        return -KVR_H3_DECODE_ERROR;
    }
    if (type == KVR_H3_FRM_SETTINGS && len > KVR_H3_SETTINGS_FRAME_MAX) {
        return -KVR_H3_DECODE_ERROR;
    }
    // The push ID takes up to 8 bytes of the length, so this bound is loose: 262152 passes here,
    // and if the push ID then takes one byte, the 262151 left are refused in
    // kvr_h3_frm_parse_push_promise.
    if (type == KVR_H3_FRM_PUSH_PROMISE && len > KVR_H3_PUSH_PROMISE_SECTION_MAX + 8) {
        return -KVR_H3_DECODE_ERROR;
    }
    return 0;
}

ssize_t parse_payload(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    switch (frame->type) {
    case KVR_H3_FRM_CANCEL_PUSH:
        return kvr_h3_frm_parse_cancel_push(p, sz, frame, fin);
    case KVR_H3_FRM_GOAWAY:
        return kvr_h3_frm_parse_goaway(p, sz, frame, fin);
    case KVR_H3_FRM_MAX_PUSH_ID:
        return kvr_h3_frm_parse_max_push_id(p, sz, frame, fin);
    case KVR_H3_FRM_SETTINGS:
        return kvr_h3_frm_parse_settings(p, sz, frame, fin);
    case KVR_H3_FRM_PUSH_PROMISE:
        return kvr_h3_frm_parse_push_promise(p, sz, frame, fin);
    case KVR_H3_EXT_FRM_BIDI_STREAM_TYPE:
        return parse_one_varint(p, sz, frame, &frame->frame_payload.stream_type.bidi_stream_type, fin);
    // Any other type that got this far, WT_STREAM on a connection without the WebTransport flag
    // included, is skipped rather than refused.
    default:
        return skip_payload(sz, frame, fin);
    }
}

} // namespace

void kvr_h3_frm_reset_pctx(kvr_h3_frame_pctx_t *pctx) {
    // The payload is a union, so frame.type decides which member holds a buffer; freeing by the
    // wrong type would treat varint state as a pointer.
    if (pctx->frame.type == KVR_H3_FRM_SETTINGS) {
        kvr_var_buf_free(pctx->frame.frame_payload.settings.setting);
    } else if (pctx->frame.type == KVR_H3_FRM_PUSH_PROMISE) {
        kvr_var_buf_free(pctx->frame.frame_payload.push_promise.encoded_field_section);
    }
    std::memset(pctx, 0, sizeof(*pctx));
    pctx->state = KVR_H3_FRM_STATE_TYPE;
    pctx->frame.type = KVR_H3_FRM_UNKNOWN;
}

ssize_t kvr_h3_frm_parse_cancel_push(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    return parse_one_varint(p, sz, frame, &frame->frame_payload.cancel_push.push_id, fin);
}

ssize_t kvr_h3_frm_parse_goaway(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    return parse_one_varint(p, sz, frame, &frame->frame_payload.goaway.stream_id, fin);
}

ssize_t kvr_h3_frm_parse_max_push_id(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    return parse_one_varint(p, sz, frame, &frame->frame_payload.max_push_id.push_id, fin);
}

ssize_t kvr_h3_frm_parse_settings(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    *fin = 0;
    if (frame->len > KVR_H3_SETTINGS_FRAME_MAX) {
        return -KVR_H3_DECODE_ERROR;
    }
    // A reference into the frame, so the buffer made on the first call is found again on the next;
    // it depends on the payload having been zeroed when the length was read.
    kvr_var_buf_t *&buf = frame->frame_payload.settings.setting;
    if (buf == nullptr) {
        buf = payload_buf(frame->len);
        if (buf == nullptr) {
            return -KVR_H3_EMALLOC;
        }
    }
    return collect(p, sz, frame, buf, fin);
}

ssize_t kvr_h3_frm_parse_push_promise(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin) {
    *fin = 0;
    kvr_h3_frame_push_promise_t &pp = frame->frame_payload.push_promise;
    ssize_t used = 0;
    // count tells a resumed call which half it is in. used stays 0 when the push ID was finished
    // in an earlier call, and all of p then belongs to the section.
    if (pp.count == 0) {
        int done = 0;
        used = varint_in_frame(p, sz, frame, &pp.push_id, &done);
        if (used < 0 || !done) {
            return used;
        }
        // The push ID ran to the frame's end: there is no section.
        if (frame->consumed_len == frame->len) {
            return -KVR_H3_DECODE_ERROR;
        }
        // The section is whatever the frame holds after the push ID as it
        // was encoded, minimal or not.
        const uint64_t section = left_of(frame);
        if (section > KVR_H3_PUSH_PROMISE_SECTION_MAX) {
            return -KVR_H3_DECODE_ERROR;
        }
        pp.encoded_field_section = payload_buf(section);
        if (pp.encoded_field_section == nullptr) {
            return -KVR_H3_EMALLOC;
        }
        pp.count = 1;
    }
    // The push ID bytes taken in this call are skipped and added back to the result: with len 10
    // and a two-byte push ID, five input bytes give used 2, three bytes collected and a return of
    // 5.
    const ssize_t n = collect(p + used, sz - static_cast<size_t>(used), frame, pp.encoded_field_section, fin);
    return n < 0 ? n : used + n;
}

ssize_t kvr_h3_frm_parse(const unsigned char *p, size_t sz, kvr_h3_frame_pctx_t *pctx, uint64_t conn_flags) {
    // A finished frame may still own its payload buffer, and starting over would zero the pointer
    // to it, so a reset is demanded first.
    if (pctx->state == KVR_H3_FRM_STATE_END) {
        return -KVR_H3_DECODE_ERROR;
    }
    size_t pos = 0;
    int fin = 0;
    if (pctx->state == KVR_H3_FRM_STATE_TYPE) {
        pos += static_cast<size_t>(kvr_discrete_vint_parse(p, sz, &pctx->pctx, &fin));
        if (!fin) {
            return static_cast<ssize_t>(pos);
        }
        // Cleared before the type is stored, so a reset that comes before the length is read finds
        // a null buffer pointer.
        std::memset(&pctx->frame, 0, sizeof(pctx->frame));
        pctx->frame.type = pctx->pctx.vi;
        kvr_discrete_int_pctx_clear(&pctx->pctx);
        pctx->state = KVR_H3_FRM_STATE_LEN;
        // Refused on the type alone, without waiting for the length. frame.type is already stored,
        // which lets kvr_h3_frm_on_parse_error log it.
        if (is_h2_reserved(pctx->frame.type)) {
            return -KVR_H3_RESERVED_FRAME_UNEXPECTED;
        }
        if (pctx->frame.type == KVR_H3_FRM_WT_STREAM && (conn_flags & KVR_H3_CONN_FLAG_WEBTRANSPORT)) {
            return -KVR_H3_INVALID_FRAME_TYPE;
        }
    }
    if (pctx->state == KVR_H3_FRM_STATE_LEN) {
        pos += static_cast<size_t>(kvr_discrete_vint_parse(p + pos, sz - pos, &pctx->pctx, &fin));
        if (!fin) {
            return static_cast<ssize_t>(pos);
        }
        kvr_h3_frame_t &f = pctx->frame;
        f.len = pctx->pctx.vi;
        f.consumed_len = 0;
        std::memset(&f.frame_payload, 0, sizeof(f.frame_payload));
        kvr_discrete_int_pctx_clear(&pctx->pctx);
        const int ret = check_len(f.type, f.len);
        if (ret != 0) {
            return ret;
        }
        pctx->state = f.len == 0 ? KVR_H3_FRM_STATE_END : KVR_H3_FRM_STATE_PAYLOAD;
        if (pctx->state == KVR_H3_FRM_STATE_END) {
            return static_cast<ssize_t>(pos);
        }
    }
    // PAYLOAD
    if (pctx->frame.type == KVR_H3_FRM_DATA || pctx->frame.type == KVR_H3_FRM_HEADERS) {
        // Further calls in this state return 0 and make no progress; kvr_h3_frm_payload_consumed
        // is what ends the frame.
        return static_cast<ssize_t>(pos);
    }
    const ssize_t n = parse_payload(p + pos, sz - pos, &pctx->frame, &fin);
    if (n < 0) {
        return n == -KVR_H3_EMALLOC ? n : -KVR_H3_DECODE_ERROR;
    }
    pos += static_cast<size_t>(n);
    if (fin) {
        pctx->state = KVR_H3_FRM_STATE_END;
    }
    return static_cast<ssize_t>(pos);
}

uint64_t kvr_h3_frm_payload_left(const kvr_h3_frame_pctx_t *pctx) {
    return pctx->state == KVR_H3_FRM_STATE_PAYLOAD ? left_of(&pctx->frame) : 0;
}

void kvr_h3_frm_payload_consumed(kvr_h3_frame_pctx_t *pctx, uint64_t n) {
    if (pctx->state != KVR_H3_FRM_STATE_PAYLOAD) {
        return;
    }
    // Clamped to what is left, so a count that is too large ends the frame instead of pushing
    // consumed_len past len.
    pctx->frame.consumed_len += std::min(n, left_of(&pctx->frame));
    if (pctx->frame.consumed_len == pctx->frame.len) {
        pctx->state = KVR_H3_FRM_STATE_END;
    }
}

int kvr_h3_frm_parse_fin(const kvr_h3_frame_pctx_t *pctx) {
    switch (pctx->state) {
    case KVR_H3_FRM_STATE_END:
        return 0;
    case KVR_H3_FRM_STATE_TYPE:
        // Between frames unless a type varint has begun.
        return pctx->pctx.left == 0 ? 0 : -KVR_H3_DECODE_ERROR;
    default:
        return -KVR_H3_DECODE_ERROR;
    }
}

uint64_t kvr_h3_frm_on_parse_error(kvr_h3_frame_pctx_t *pctx, ssize_t err, kvr_log_t *log) {
    uint64_t code = H3_FRAME_ERROR;
    if (err == -KVR_H3_RESERVED_FRAME_UNEXPECTED) {
        kvr_log(log, KVR_LOG_ERROR, "|HTTP/2 reserved frame received|type:%xL|", pctx->frame.type);
        code = H3_FRAME_UNEXPECTED;
    } else if (err == -KVR_H3_EMALLOC) {
        code = H3_INTERNAL_ERROR;
    } else {
        kvr_log(log, KVR_LOG_ERROR, "|frame parse error|ret:%z|state:%d|type:%xL|", err, pctx->state,
                pctx->frame.type);
    }
    // Last, because the reset overwrites the type and state the log lines print.
    kvr_h3_frm_reset_pctx(pctx);
    return code;
}

namespace {

// Queues one buffer at the tail, or frees it.
int queue(kvr_list_head_t *send_buf, kvr_var_buf_t *buf) {
    // On failure the buffer is freed here, so the writers must not touch buf after calling this.
    if (kvr_list_buf_to_tail(send_buf, buf) != 0) {
        kvr_var_buf_free(buf);
        return -1;
    }
    return 0;
}

} // namespace

int kvr_h3_frm_write_headers(kvr_list_head_t *send_buf, kvr_var_buf_t *section, uint8_t fin) {
    if (section == nullptr || section->data_len == 0) {
        return -KVR_H3_EPARAM;
    }
    // The HEADERS type, 0x1, takes one byte. A 100-byte section needs a two-byte length, so its
    // header is 3 bytes.
    const size_t hlen = 1 + kvr_put_varint_len(section->data_len);
    kvr_var_buf_t *hdr = kvr_var_buf_create(hlen);
    if (hdr == nullptr) {
        return -KVR_EMALLOC;
    }
    kvr_writer w(hdr->data, hdr->buf_len);
    if (!w.varint(KVR_H3_FRM_HEADERS) || !w.varint(section->data_len)) {
        kvr_var_buf_free(hdr);
        return -KVR_H3_EPARAM;
    }
    hdr->data_len = w.written();
    // Both nodes first, so a failure leaves the list as it was.
    kvr_list_buf_t *hnode = kvr_list_buf_create(hdr);
    if (hnode == nullptr) {
        kvr_var_buf_free(hdr);
        return -1;
    }
    kvr_list_buf_t *snode = kvr_list_buf_create(section);
    if (snode == nullptr) {
        kvr_list_buf_free(hnode);
        return -1;
    }
    // Set on the section and not on the header, since the stream may end only after the section's
    // bytes; until this point a failure leaves fin_flag as the caller had it.
    section->fin_flag = fin;
    kvr_list_add_tail(&hnode->list_head, send_buf);
    kvr_list_add_tail(&snode->list_head, send_buf);
    return 0;
}

int kvr_h3_frm_write_settings(kvr_list_head_t *send_buf, const kvr_h3_conn_settings_t *s, uint8_t fin) {
    if (kvr_h3_conn_settings_validate(s, nullptr) != 0) {
        return -KVR_EPARAM;
    }
    const kvr_h3_setting_t std_entries[] = {
        {KVR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE, s->max_field_section_size},
        {KVR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY, s->qpack_dec_max_table_capacity},
        {KVR_H3_SETTINGS_QPACK_BLOCKED_STREAMS, s->qpack_blocked_streams},
    };
    const auto entry_len = [](const kvr_h3_setting_t &e) {
        return kvr_put_varint_len(e.identifier) + kvr_put_varint_len(e.value);
    };
    // The payload length precedes the entries on the wire, so the entries are measured first and
    // written in a second pass. Three entries of two bytes each give payload 6 and, with one byte
    // each for type and length, total 8.
    size_t payload = 0;
    for (const kvr_h3_setting_t &e : std_entries) {
        payload += entry_len(e);
    }
    for (size_t i = 0; i < s->extern_settings_count; i++) {
        payload += entry_len(s->extern_settings[i]);
    }
    const size_t total = kvr_put_varint_len(KVR_H3_FRM_SETTINGS) + kvr_put_varint_len(payload) + payload;
    kvr_var_buf_t *buf = kvr_var_buf_create(total);
    if (buf == nullptr) {
        return -KVR_EMALLOC;
    }
    kvr_writer w(buf->data, buf->buf_len);
    bool ok = w.varint(KVR_H3_FRM_SETTINGS) && w.varint(payload);
    for (const kvr_h3_setting_t &e : std_entries) {
        ok = ok && w.varint(e.identifier) && w.varint(e.value);
    }
    for (size_t i = 0; i < s->extern_settings_count; i++) {
        ok = ok && w.varint(s->extern_settings[i].identifier) && w.varint(s->extern_settings[i].value);
    }
    if (!ok || w.written() != total) {
        kvr_var_buf_free(buf);
        return -KVR_EPARAM;
    }
    buf->data_len = total;
    buf->fin_flag = fin;
    return queue(send_buf, buf);
}

int kvr_h3_ext_frm_write_bidi_stream_type(kvr_list_head_t *send_buf, uint64_t stream_type, uint8_t fin) {
    if (stream_type != KVR_H3_BIDI_STREAM_TYPE_REQUEST && stream_type != KVR_H3_BIDI_STREAM_TYPE_BYTESTREAM) {
        return -KVR_EPARAM;
    }
    // Both allowed values, 0 and 1, encode in one byte, so vlen is 1 and the length field itself
    // fits the single byte added here. REQUEST goes out as 0x20 0x01 0x00.
    const size_t vlen = kvr_put_varint_len(stream_type);
    const size_t total = kvr_put_varint_len(KVR_H3_EXT_FRM_BIDI_STREAM_TYPE) + 1 + vlen;
    kvr_var_buf_t *buf = kvr_var_buf_create(total);
    if (buf == nullptr) {
        return -KVR_EMALLOC;
    }
    kvr_writer w(buf->data, buf->buf_len);
    if (!w.varint(KVR_H3_EXT_FRM_BIDI_STREAM_TYPE) || !w.varint(vlen) || !w.varint(stream_type)) {
        kvr_var_buf_free(buf);
        return -KVR_EPARAM;
    }
    buf->data_len = w.written();
    buf->fin_flag = fin;
    return queue(send_buf, buf);
}
