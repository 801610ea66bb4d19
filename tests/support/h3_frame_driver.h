// Runs the HTTP/3 frame parser over stream bytes cut into pieces, taking
// DATA and HEADERS payloads the way the stream layer does, and records what
// came out: the finished frames, the first error and the verdict at the
// stream's end. Two runs over the same bytes must agree however they are
// cut. Shared by the unit tests and the fuzz target.
#ifndef KVR_TESTS_SUPPORT_H3_FRAME_DRIVER_H
#define KVR_TESTS_SUPPORT_H3_FRAME_DRIVER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/http3/frame/kvr_h3_frame.h"

struct h3_frame_event {
    uint64_t type = 0;
    uint64_t len = 0;
    uint64_t value = 0;  // the varint of a one-varint frame, the push ID of a PUSH_PROMISE
    std::string payload; // DATA, HEADERS, SETTINGS payload or PUSH_PROMISE section
    bool operator==(const h3_frame_event &) const = default;
};

struct h3_frame_run {
    std::vector<h3_frame_event> events;
    ssize_t error = 0; // first negative parse result
    int end = 0;       // kvr_h3_frm_parse_fin once the bytes are used up (no error)
    bool operator==(const h3_frame_run &) const = default;
};

inline h3_frame_event h3_finished_frame(const kvr_h3_frame_t &f) {
    h3_frame_event e;
    e.type = f.type;
    e.len = f.len;
    const auto text = [](const kvr_var_buf_t *b) {
        return b != nullptr && b->data_len != 0 ? std::string(reinterpret_cast<const char *>(b->data), b->data_len)
                                                : std::string();
    };
    switch (f.type) {
    case KVR_H3_FRM_CANCEL_PUSH:
        e.value = f.frame_payload.cancel_push.push_id.vi;
        break;
    case KVR_H3_FRM_GOAWAY:
        e.value = f.frame_payload.goaway.stream_id.vi;
        break;
    case KVR_H3_FRM_MAX_PUSH_ID:
        e.value = f.frame_payload.max_push_id.push_id.vi;
        break;
    case KVR_H3_EXT_FRM_BIDI_STREAM_TYPE:
        e.value = f.frame_payload.stream_type.bidi_stream_type.vi;
        break;
    case KVR_H3_FRM_SETTINGS:
        e.payload = text(f.frame_payload.settings.setting);
        break;
    case KVR_H3_FRM_PUSH_PROMISE:
        e.value = f.frame_payload.push_promise.push_id.vi;
        e.payload = text(f.frame_payload.push_promise.encoded_field_section);
        break;
    default:
        break;
    }
    return e;
}

// Feeds data in pieces of the sizes in `pieces` (0 counts as 1), the rest
// in one last piece.
inline h3_frame_run h3_run_frames(const uint8_t *data, size_t n, const std::vector<size_t> &pieces,
                                  uint64_t conn_flags = 0) {
    h3_frame_run run;
    kvr_h3_frame_pctx_t pctx;
    kvr_h3_frm_reset_pctx(&pctx);
    std::string body; // DATA or HEADERS payload of the frame in progress
    size_t off = 0;
    size_t piece = 0;
    while (off < n && run.error == 0) {
        const size_t want = piece < pieces.size() ? std::max<size_t>(pieces[piece], 1) : n - off;
        piece++;
        const uint8_t *p = data + off;
        const size_t len = std::min(want, n - off);
        off += len;
        size_t pos = 0;
        while (pos < len) {
            const ssize_t r = kvr_h3_frm_parse(p + pos, len - pos, &pctx, conn_flags);
            if (r < 0) {
                run.error = r;
                break;
            }
            size_t used = static_cast<size_t>(r);
            if (pctx.state == KVR_H3_FRM_STATE_PAYLOAD &&
                (pctx.frame.type == KVR_H3_FRM_DATA || pctx.frame.type == KVR_H3_FRM_HEADERS)) {
                const size_t take = static_cast<size_t>(
                    std::min<uint64_t>(kvr_h3_frm_payload_left(&pctx), len - pos - used));
                body.append(reinterpret_cast<const char *>(p + pos + used), take);
                kvr_h3_frm_payload_consumed(&pctx, take);
                used += take;
            }
            if (pctx.state == KVR_H3_FRM_STATE_END) {
                h3_frame_event e = h3_finished_frame(pctx.frame);
                if (e.type == KVR_H3_FRM_DATA || e.type == KVR_H3_FRM_HEADERS) {
                    e.payload.swap(body);
                    body.clear();
                }
                run.events.push_back(std::move(e));
                kvr_h3_frm_reset_pctx(&pctx);
            } else if (used == 0) {
                run.error = 1; // no progress: a parser fault
                break;
            }
            pos += used;
        }
    }
    if (run.error == 0) {
        run.end = kvr_h3_frm_parse_fin(&pctx);
    }
    kvr_h3_frm_reset_pctx(&pctx);
    return run;
}

#endif
