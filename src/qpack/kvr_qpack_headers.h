// Header lists as QPACK encodes and decodes them, and the classes of the
// field names that the static table knows.
#ifndef KVR_QPACK_HEADERS_H
#define KVR_QPACK_HEADERS_H

#include <cstddef>
#include <cstdint>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_str.h"

// One class per distinct static-table name, in order of first appearance.
enum kvr_hdr_type_t : uint8_t {
    KVR_HDR__AUTHORITY,
    KVR_HDR__PATH,
    KVR_HDR_AGE,
    KVR_HDR_CONTENT_DISPOSITION,
    KVR_HDR_CONTENT_LENGTH,
    KVR_HDR_COOKIE,
    KVR_HDR_DATE,
    KVR_HDR_ETAG,
    KVR_HDR_IF_MODIFIED_SINCE,
    KVR_HDR_IF_NONE_MATCH,
    KVR_HDR_LAST_MODIFIED,
    KVR_HDR_LINK,
    KVR_HDR_LOCATION,
    KVR_HDR_REFERER,
    KVR_HDR_SET_COOKIE,
    KVR_HDR__METHOD,
    KVR_HDR__SCHEME,
    KVR_HDR__STATUS,
    KVR_HDR_ACCEPT,
    KVR_HDR_ACCEPT_ENCODING,
    KVR_HDR_ACCEPT_RANGES,
    KVR_HDR_ACCESS_CONTROL_ALLOW_HEADERS,
    KVR_HDR_ACCESS_CONTROL_ALLOW_ORIGIN,
    KVR_HDR_CACHE_CONTROL,
    KVR_HDR_CONTENT_ENCODING,
    KVR_HDR_CONTENT_TYPE,
    KVR_HDR_RANGE,
    KVR_HDR_STRICT_TRANSPORT_SECURITY,
    KVR_HDR_VARY,
    KVR_HDR_X_CONTENT_TYPE_OPTIONS,
    KVR_HDR_X_XSS_PROTECTION,
    KVR_HDR_ACCEPT_LANGUAGE,
    KVR_HDR_ACCESS_CONTROL_ALLOW_CREDENTIALS,
    KVR_HDR_ACCESS_CONTROL_ALLOW_METHODS,
    KVR_HDR_ACCESS_CONTROL_EXPOSE_HEADERS,
    KVR_HDR_ACCESS_CONTROL_REQUEST_HEADERS,
    KVR_HDR_ACCESS_CONTROL_REQUEST_METHOD,
    KVR_HDR_ALT_SVC,
    KVR_HDR_AUTHORIZATION,
    KVR_HDR_CONTENT_SECURITY_POLICY,
    KVR_HDR_EARLY_DATA,
    KVR_HDR_EXPECT_CT,
    KVR_HDR_FORWARDED,
    KVR_HDR_IF_RANGE,
    KVR_HDR_ORIGIN,
    KVR_HDR_PURPOSE,
    KVR_HDR_SERVER,
    KVR_HDR_TIMING_ALLOW_ORIGIN,
    KVR_HDR_UPGRADE_INSECURE_REQUESTS,
    KVR_HDR_USER_AGENT,
    KVR_HDR_X_FORWARDED_FOR,
    KVR_HDR_X_FRAME_OPTIONS,
    KVR_HDR_STATIC_TABLE_END,
    KVR_HDR_UNKNOWN,
};

// The class of a field name: exact, case-sensitive match, else KVR_HDR_UNKNOWN.
kvr_hdr_type_t kvr_h3_hdr_type(const unsigned char *name, size_t nlen);

// The text of a class's name ("" for the two markers).
const char *kvr_hdr_type_name(kvr_hdr_type_t type);

// Header containers. The names and values of a decoded section live in a few
// blocks that the list owns (usually one per section), freed with it.
void kvr_h3_headers_initial(kvr_http_headers_t *headers);
// An empty array of capacity entries: 0, or -KVR_H3_EMALLOC (capacity 0 then).
int kvr_h3_headers_create_buf(kvr_http_headers_t *headers, size_t capacity);
// Moves the entries into an array of capacity entries: -KVR_H3_EPARAM below
// count, -KVR_H3_EMALLOC when memory runs out (unchanged).
int kvr_h3_headers_realloc_buf(kvr_http_headers_t *headers, size_t capacity);
// len bytes of text storage owned by the list, valid until it is freed;
// NULL when memory runs out. Each new block is at least twice the last, so
// a section takes a few blocks and their size stays within a small multiple
// of the text they hold.
unsigned char *kvr_h3_headers_text(kvr_http_headers_t *headers, size_t len);
// Frees the text blocks and the array, then zeroes the record.
void kvr_h3_headers_free(kvr_http_headers_t *headers);

#endif
