// HTTP/3 message rules (RFC 9114 sections 4.1 to 4.3): the connection-
// specific fields, the validation of a received header or trailer section,
// and the order of frames on a request stream.
#ifndef KVR_HTTP3_H3_MESSAGE_H
#define KVR_HTTP3_H3_MESSAGE_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/qpack/kvr_qpack_headers.h"

// Which section of a message: the header section or the trailers.
enum : uint8_t {
    KVR_H3_REQUEST_HEADER = 0,
    KVR_H3_REQUEST_TRAILER = 1,
};

// Fields HTTP/3 does not carry (lower-case names): connection, upgrade,
// keep-alive, proxy-connection, transfer-encoding, and te with any value
// but "trailers".
bool kvr_h3_hdr_is_forbidden(const unsigned char *name, size_t nlen, const unsigned char *value, size_t vlen);

// The section's size as SETTINGS_MAX_FIELD_SECTION_SIZE counts it: names
// and values plus 32 per field, saturating.
uint64_t kvr_h3_headers_section_size(const kvr_http_headers_t *headers);

// What kind of message a received section belongs to.
struct kvr_h3_msg_ctx_t {
    uint8_t section;  // KVR_H3_REQUEST_HEADER or KVR_H3_REQUEST_TRAILER
    bool is_request;  // a request (we are the server) or a response
    kvr_log_t *log;   // for the refusal's log line; may be NULL
    const void *conn; // shown in the log line
    uint64_t stream_id;
};

// Checks a received section. 0, -KVR_H3_INVALID_HEADER for a connection-
// specific field, -KVR_H3_EMALFORMED_HEADER for anything else that makes
// the message malformed: an empty or invalid field name (upper case, CR,
// LF, NUL or any other character outside a token), a value with CR, LF,
// NUL or another control character, a pseudo-header after a regular field,
// an unknown, repeated or (in trailers) any pseudo-header, a missing
// mandatory pseudo-header, an empty :path, a :status that is not three
// digits, or :authority and host that disagree. Both results reset the
// stream with H3_MESSAGE_ERROR.
int kvr_h3_headers_validate(const kvr_http_headers_t *headers, const kvr_h3_msg_ctx_t *ctx);

// What a request stream does with a frame, given the sections it has
// completed (0 before the header section, 1 after it, 2 after trailers).
enum kvr_h3_req_frame_verdict_t : uint8_t {
    KVR_H3_REQ_FRAME_ACCEPT,     // DATA or HEADERS: the message takes it
    KVR_H3_REQ_FRAME_SKIP,       // unknown or extension frame, or a push at a client: parsed and dropped
    KVR_H3_REQ_FRAME_UNEXPECTED, // H3_FRAME_UNEXPECTED (-KVR_H3_REQUEST_FRAME_UNEXPECTED)
};

// DATA before the header section, DATA or HEADERS after the trailers, a
// control-stream frame, or a PUSH_PROMISE sent to a server are unexpected.
kvr_h3_req_frame_verdict_t kvr_h3_request_frame_check(uint8_t sections_done, uint64_t frame_type, bool is_server);

#endif
