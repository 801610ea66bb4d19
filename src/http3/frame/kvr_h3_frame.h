// HTTP/3 frames (RFC 9114 section 7): the incremental parser that reads a
// frame's type, length and payload from stream bytes cut anywhere, the
// payload parsers of the control frames, and the writers of HEADERS,
// SETTINGS and our BIDI_STREAM_TYPE extension frame.
//
// DATA and HEADERS payloads are not taken by the parser: it stops at the
// payload and the stream layer takes the bytes itself, telling the parser
// how many through kvr_h3_frm_payload_consumed. Every other payload is
// parsed here; the stream layer reads the finished frame's fields from
// pctx->frame.frame_payload once the state is KVR_H3_FRM_STATE_END:
// cancel_push.push_id.vi, goaway.stream_id.vi, max_push_id.push_id.vi,
// stream_type.bidi_stream_type.vi, settings.setting (NULL for an empty
// frame), push_promise.push_id.vi and push_promise.encoded_field_section.
#ifndef KVR_HTTP3_FRAME_H3_FRAME_H
#define KVR_HTTP3_FRAME_H3_FRAME_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"

enum kvr_h3_frm_type_t : uint64_t {
    KVR_H3_FRM_DATA = 0x0,
    KVR_H3_FRM_HEADERS = 0x1,
    KVR_H3_FRM_RESERVED_PRIORITY = 0x2,
    KVR_H3_FRM_CANCEL_PUSH = 0x3,
    KVR_H3_FRM_SETTINGS = 0x4,
    KVR_H3_FRM_PUSH_PROMISE = 0x5,
    KVR_H3_FRM_RESERVED_PING = 0x6,
    KVR_H3_FRM_GOAWAY = 0x7,
    KVR_H3_FRM_RESERVED_WINDOW_UPDATE = 0x8,
    KVR_H3_FRM_RESERVED_CONTINUATION = 0x9,
    KVR_H3_FRM_MAX_PUSH_ID = 0xd,
    KVR_H3_EXT_FRM_BIDI_STREAM_TYPE = 0x20,
    KVR_H3_FRM_WT_STREAM = 0x41,
    KVR_H3_FRM_UNKNOWN = UINT64_MAX, // no frame being parsed
};

enum {
    KVR_H3_FRM_STATE_TYPE = 0,
    KVR_H3_FRM_STATE_LEN = 1,
    KVR_H3_FRM_STATE_PAYLOAD = 2,
    KVR_H3_FRM_STATE_END = 3,
};

// Values of the BIDI_STREAM_TYPE frame.
enum : uint64_t {
    KVR_H3_BIDI_STREAM_TYPE_REQUEST = 0,
    KVR_H3_BIDI_STREAM_TYPE_BYTESTREAM = 1,
};

// Payload limits: a SETTINGS frame is collected whole, so is the field
// section of a PUSH_PROMISE.
constexpr uint64_t KVR_H3_SETTINGS_FRAME_MAX = 4096;
constexpr uint64_t KVR_H3_PUSH_PROMISE_SECTION_MAX = 262144;

struct kvr_h3_frame_cancel_push_t {
    kvr_discrete_int_pctx_t push_id;
};
struct kvr_h3_frame_goaway_t {
    kvr_discrete_int_pctx_t stream_id;
};
struct kvr_h3_frame_max_push_id_t {
    kvr_discrete_int_pctx_t push_id;
};
struct kvr_h3_frame_settings_t {
    kvr_var_buf_t *setting; // owned; freed by kvr_h3_frm_reset_pctx
};
struct kvr_h3_frame_push_promise_t {
    kvr_discrete_int_pctx_t push_id;
    kvr_var_buf_t *encoded_field_section; // owned; freed by kvr_h3_frm_reset_pctx
    uint8_t count;                        // 0 while the push ID is read, 1 after
};
struct kvr_h3_ext_frame_bidi_stream_type_t {
    kvr_discrete_int_pctx_t bidi_stream_type;
};

union kvr_h3_frame_pl_t {
    // headers and data: nothing, the stream layer takes their payload
    kvr_h3_frame_cancel_push_t cancel_push;
    kvr_h3_frame_settings_t settings;
    kvr_h3_frame_push_promise_t push_promise;
    kvr_h3_frame_goaway_t goaway;
    kvr_h3_frame_max_push_id_t max_push_id;
    kvr_h3_ext_frame_bidi_stream_type_t stream_type;
};

struct kvr_h3_frame_t {
    uint64_t type; // kvr_h3_frm_type_t, or any other wire type
    uint64_t len;
    uint64_t consumed_len; // payload bytes taken so far
    kvr_h3_frame_pl_t frame_payload;
};

// One per HTTP/3 stream. All zero except the type, as after
// kvr_h3_frm_reset_pctx, is the start state.
struct kvr_h3_frame_pctx_t {
    int state;
    kvr_h3_frame_t frame;
    kvr_discrete_int_pctx_t pctx; // the type or length varint being read
};

// Frees a held payload buffer and returns to the start of a frame. Call
// after every finished frame and on every error.
void kvr_h3_frm_reset_pctx(kvr_h3_frame_pctx_t *pctx);

// Consumes what it can of the sz bytes at p for the current frame; the
// bytes consumed, or a negative code: -KVR_H3_DECODE_ERROR for a malformed
// frame (or a call after END without a reset), -KVR_H3_RESERVED_FRAME_UNEXPECTED
// for a type HTTP/2 used, -KVR_H3_INVALID_FRAME_TYPE for a WebTransport stream
// frame on a WebTransport connection, -KVR_H3_EMALLOC. conn_flags are the
// HTTP/3 connection's flags. pctx->state tells how far the frame is.
ssize_t kvr_h3_frm_parse(const unsigned char *p, size_t sz, kvr_h3_frame_pctx_t *pctx, uint64_t conn_flags);

// Payload bytes of the current frame not taken yet.
uint64_t kvr_h3_frm_payload_left(const kvr_h3_frame_pctx_t *pctx);

// The stream layer took n bytes of a DATA or HEADERS payload (at most what
// is left); the frame is finished (END) when none is left.
void kvr_h3_frm_payload_consumed(kvr_h3_frame_pctx_t *pctx, uint64_t n);

// The stream ended (FIN) here: 0 at a frame boundary, -KVR_H3_DECODE_ERROR
// (H3_FRAME_ERROR) inside a frame.
int kvr_h3_frm_parse_fin(const kvr_h3_frame_pctx_t *pctx);

// The wire code a parse error closes the connection with, after logging it
// and resetting pctx: H3_FRAME_UNEXPECTED for an HTTP/2 frame type,
// H3_INTERNAL_ERROR for exhausted memory, H3_FRAME_ERROR otherwise.
uint64_t kvr_h3_frm_on_parse_error(kvr_h3_frame_pctx_t *pctx, ssize_t err, kvr_log_t *log);

// Payload parsers: consume what the frame still lacks from the sz bytes at
// p, set *fin when its payload is complete. The bytes consumed, or negative
// for a payload that disagrees with the frame length.
ssize_t kvr_h3_frm_parse_cancel_push(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin);
ssize_t kvr_h3_frm_parse_goaway(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin);
ssize_t kvr_h3_frm_parse_max_push_id(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin);
ssize_t kvr_h3_frm_parse_settings(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin);
ssize_t kvr_h3_frm_parse_push_promise(const unsigned char *p, size_t sz, kvr_h3_frame_t *frame, int *fin);

// Writers: append one frame to a stream's send list (kvr_list_buf_t
// nodes). 0, or -KVR_EMALLOC (buffer) or -1 (list node) with nothing
// appended.
//
// HEADERS: the frame header, then the section buffer itself, whose
// fin_flag becomes fin; the list owns the section once this succeeds. An
// empty section is refused with -KVR_H3_EPARAM.
int kvr_h3_frm_write_headers(kvr_list_head_t *send_buf, kvr_var_buf_t *encoded_field_section, uint8_t fin);
// SETTINGS from validated settings (-KVR_EPARAM otherwise): the field
// section size, the QPACK table capacity and blocked streams, then the
// extension entries, one buffer of exactly the frame's size.
int kvr_h3_frm_write_settings(kvr_list_head_t *send_buf, const kvr_h3_conn_settings_t *settings, uint8_t fin);
// BIDI_STREAM_TYPE: 0x20, the value's varint size, the value; only the two
// defined values (-KVR_EPARAM otherwise).
int kvr_h3_ext_frm_write_bidi_stream_type(kvr_list_head_t *send_buf, uint64_t stream_type, uint8_t fin);

#endif
