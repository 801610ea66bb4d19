/*
 * Holds the QPACK static table and answers queries on it in both directions. Decoding goes from an
 * index to text through kvr_stable_get_nv; encoding goes from a header class and value to an index
 * through kvr_stable_lookup. The lookup starts at the class's first row, given by
 * kvr_stable_header_idx, and follows rows of the same class, using hop where a name's rows are not
 * adjacent. The two arrays and the order of kvr_hdr_type_t must therefore agree, and a change to
 * one needs a matching change to the others. The tables are constant, so lookups share no changing
 * state.
 */
#include "src/qpack/kvr_stable.h"

#include <cstring>

#include <kavri/kavri_errno.h>

// First static-table row of each class, indexed by the class's enumerator. The two numberings part
// where a name has several rows: KVR_HDR__METHOD is 15 and starts at row 15, but its seven rows
// push KVR_HDR__SCHEME, 16, to row 22 and KVR_HDR__STATUS, 17, to row 24.
const uint8_t kvr_stable_header_idx[KVR_HDR_STATIC_TABLE_END] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 22, 24, 29, 31, 32, 33, 35, 36, 42, 44,
    55, 56, 59, 61, 62, 72, 73, 76, 79, 80, 81, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97,
};

// A row's position is its index on the wire, so rows must not be moved, added or dropped. The last
// field is hop: 0 means that the search goes on to the next row, another number is the row where
// the same name resumes. Two names need it: ":status" goes from row 28 to 63, and
// "access-control-allow-headers" from row 34 to 75. Zero can mean no hop because hops only lead
// forward.
const kvr_stable_entry_t kvr_g_static_table[KVR_STABLE_COUNT] = {
    {":authority", "", KVR_HDR__AUTHORITY, 0},
    {":path", "/", KVR_HDR__PATH, 0},
    {"age", "0", KVR_HDR_AGE, 0},
    {"content-disposition", "", KVR_HDR_CONTENT_DISPOSITION, 0},
    {"content-length", "0", KVR_HDR_CONTENT_LENGTH, 0},
    {"cookie", "", KVR_HDR_COOKIE, 0},
    {"date", "", KVR_HDR_DATE, 0},
    {"etag", "", KVR_HDR_ETAG, 0},
    {"if-modified-since", "", KVR_HDR_IF_MODIFIED_SINCE, 0},
    {"if-none-match", "", KVR_HDR_IF_NONE_MATCH, 0},
    {"last-modified", "", KVR_HDR_LAST_MODIFIED, 0},
    {"link", "", KVR_HDR_LINK, 0},
    {"location", "", KVR_HDR_LOCATION, 0},
    {"referer", "", KVR_HDR_REFERER, 0},
    {"set-cookie", "", KVR_HDR_SET_COOKIE, 0},
    {":method", "CONNECT", KVR_HDR__METHOD, 0},
    {":method", "DELETE", KVR_HDR__METHOD, 0},
    {":method", "GET", KVR_HDR__METHOD, 0},
    {":method", "HEAD", KVR_HDR__METHOD, 0},
    {":method", "OPTIONS", KVR_HDR__METHOD, 0},
    {":method", "POST", KVR_HDR__METHOD, 0},
    {":method", "PUT", KVR_HDR__METHOD, 0},
    {":scheme", "http", KVR_HDR__SCHEME, 0},
    {":scheme", "https", KVR_HDR__SCHEME, 0},
    {":status", "103", KVR_HDR__STATUS, 0},
    {":status", "200", KVR_HDR__STATUS, 0},
    {":status", "304", KVR_HDR__STATUS, 0},
    {":status", "404", KVR_HDR__STATUS, 0},
    {":status", "503", KVR_HDR__STATUS, 63},
    {"accept", "*/*", KVR_HDR_ACCEPT, 0},
    {"accept", "application/dns-message", KVR_HDR_ACCEPT, 0},
    {"accept-encoding", "gzip, deflate, br", KVR_HDR_ACCEPT_ENCODING, 0},
    {"accept-ranges", "bytes", KVR_HDR_ACCEPT_RANGES, 0},
    {"access-control-allow-headers", "cache-control", KVR_HDR_ACCESS_CONTROL_ALLOW_HEADERS, 0},
    {"access-control-allow-headers", "content-type", KVR_HDR_ACCESS_CONTROL_ALLOW_HEADERS, 75},
    {"access-control-allow-origin", "*", KVR_HDR_ACCESS_CONTROL_ALLOW_ORIGIN, 0},
    {"cache-control", "max-age=0", KVR_HDR_CACHE_CONTROL, 0},
    {"cache-control", "max-age=2592000", KVR_HDR_CACHE_CONTROL, 0},
    {"cache-control", "max-age=604800", KVR_HDR_CACHE_CONTROL, 0},
    {"cache-control", "no-cache", KVR_HDR_CACHE_CONTROL, 0},
    {"cache-control", "no-store", KVR_HDR_CACHE_CONTROL, 0},
    {"cache-control", "public, max-age=31536000", KVR_HDR_CACHE_CONTROL, 0},
    {"content-encoding", "br", KVR_HDR_CONTENT_ENCODING, 0},
    {"content-encoding", "gzip", KVR_HDR_CONTENT_ENCODING, 0},
    {"content-type", "application/dns-message", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "application/javascript", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "application/json", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "application/x-www-form-urlencoded", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "image/gif", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "image/jpeg", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "image/png", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "text/css", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "text/html; charset=utf-8", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "text/plain", KVR_HDR_CONTENT_TYPE, 0},
    {"content-type", "text/plain;charset=utf-8", KVR_HDR_CONTENT_TYPE, 0},
    {"range", "bytes=0-", KVR_HDR_RANGE, 0},
    {"strict-transport-security", "max-age=31536000", KVR_HDR_STRICT_TRANSPORT_SECURITY, 0},
    {"strict-transport-security", "max-age=31536000; includesubdomains", KVR_HDR_STRICT_TRANSPORT_SECURITY, 0},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload", KVR_HDR_STRICT_TRANSPORT_SECURITY,
     0},
    {"vary", "accept-encoding", KVR_HDR_VARY, 0},
    {"vary", "origin", KVR_HDR_VARY, 0},
    {"x-content-type-options", "nosniff", KVR_HDR_X_CONTENT_TYPE_OPTIONS, 0},
    {"x-xss-protection", "1; mode=block", KVR_HDR_X_XSS_PROTECTION, 0},
    {":status", "100", KVR_HDR__STATUS, 0},
    {":status", "204", KVR_HDR__STATUS, 0},
    {":status", "206", KVR_HDR__STATUS, 0},
    {":status", "302", KVR_HDR__STATUS, 0},
    {":status", "400", KVR_HDR__STATUS, 0},
    {":status", "403", KVR_HDR__STATUS, 0},
    {":status", "421", KVR_HDR__STATUS, 0},
    {":status", "425", KVR_HDR__STATUS, 0},
    {":status", "500", KVR_HDR__STATUS, 0},
    {"accept-language", "", KVR_HDR_ACCEPT_LANGUAGE, 0},
    {"access-control-allow-credentials", "FALSE", KVR_HDR_ACCESS_CONTROL_ALLOW_CREDENTIALS, 0},
    {"access-control-allow-credentials", "TRUE", KVR_HDR_ACCESS_CONTROL_ALLOW_CREDENTIALS, 0},
    {"access-control-allow-headers", "*", KVR_HDR_ACCESS_CONTROL_ALLOW_HEADERS, 0},
    {"access-control-allow-methods", "get", KVR_HDR_ACCESS_CONTROL_ALLOW_METHODS, 0},
    {"access-control-allow-methods", "get, post, options", KVR_HDR_ACCESS_CONTROL_ALLOW_METHODS, 0},
    {"access-control-allow-methods", "options", KVR_HDR_ACCESS_CONTROL_ALLOW_METHODS, 0},
    {"access-control-expose-headers", "content-length", KVR_HDR_ACCESS_CONTROL_EXPOSE_HEADERS, 0},
    {"access-control-request-headers", "content-type", KVR_HDR_ACCESS_CONTROL_REQUEST_HEADERS, 0},
    {"access-control-request-method", "get", KVR_HDR_ACCESS_CONTROL_REQUEST_METHOD, 0},
    {"access-control-request-method", "post", KVR_HDR_ACCESS_CONTROL_REQUEST_METHOD, 0},
    {"alt-svc", "clear", KVR_HDR_ALT_SVC, 0},
    {"authorization", "", KVR_HDR_AUTHORIZATION, 0},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'",
     KVR_HDR_CONTENT_SECURITY_POLICY, 0},
    {"early-data", "1", KVR_HDR_EARLY_DATA, 0},
    {"expect-ct", "", KVR_HDR_EXPECT_CT, 0},
    {"forwarded", "", KVR_HDR_FORWARDED, 0},
    {"if-range", "", KVR_HDR_IF_RANGE, 0},
    {"origin", "", KVR_HDR_ORIGIN, 0},
    {"purpose", "prefetch", KVR_HDR_PURPOSE, 0},
    {"server", "", KVR_HDR_SERVER, 0},
    {"timing-allow-origin", "*", KVR_HDR_TIMING_ALLOW_ORIGIN, 0},
    {"upgrade-insecure-requests", "1", KVR_HDR_UPGRADE_INSECURE_REQUESTS, 0},
    {"user-agent", "", KVR_HDR_USER_AGENT, 0},
    {"x-forwarded-for", "", KVR_HDR_X_FORWARDED_FOR, 0},
    {"x-frame-options", "deny", KVR_HDR_X_FRAME_OPTIONS, 0},
    {"x-frame-options", "sameorigin", KVR_HDR_X_FRAME_OPTIONS, 0},
};

namespace {

// Appends s with a terminator that data_len leaves out, so the text can be read as a C string and
// the next append overwrites the NUL. Adding "age" to an empty buffer reserves 4 bytes, sets
// data_len to 3 and puts the NUL at offset 3.
int append_nul(kvr_var_buf_t *buf, std::string_view s) {
    if (kvr_var_buf_save_prepare(buf, s.size() + 1) != 0) {
        return -KVR_EMALLOC;
    }
    std::memcpy(buf->data + buf->data_len, s.data(), s.size());
    buf->data_len += s.size();
    buf->data[buf->data_len] = '\0';
    return 0;
}

} // namespace

// Appends to what the buffers already hold. A null value_buf asks for the name alone, whereas
// name_buf is required. If the value cannot be stored, the name has already been appended.
int kvr_stable_get_nv(uint64_t idx, kvr_var_buf_t *name_buf, kvr_var_buf_t *value_buf) {
    if (idx >= KVR_STABLE_COUNT || name_buf == nullptr) {
        return -KVR_EPARAM;
    }
    const kvr_stable_entry_t &e = kvr_g_static_table[idx];
    if (append_nul(name_buf, e.name) != 0) {
        return -KVR_EMALLOC;
    }
    if (value_buf != nullptr && append_nul(value_buf, e.value) != 0) {
        return -KVR_EMALLOC;
    }
    return 0;
}

// Returns 2 for a row matching name and value, 1 for the name only, with *idx at the class's first
// row, and 0 for neither, with *idx untouched. The name's bytes are not compared: htype stands for
// them, so it must be the class of that very name.
int kvr_stable_lookup(const unsigned char *, size_t nlen, const unsigned char *value, size_t vlen,
                      kvr_hdr_type_t htype, uint64_t *idx) {
    // The comparison covers both markers, as KVR_HDR_UNKNOWN is numbered after
    // KVR_HDR_STATIC_TABLE_END; either would index past the array below.
    if (htype >= KVR_HDR_STATIC_TABLE_END || nlen == 0) {
        return 0;
    }
    const size_t first = kvr_stable_header_idx[htype];
    size_t i = first;
    // A row of another class ends the search. For ":status" with "418" it visits rows 24 to 28 and
    // 63 to 71, stops at 72 and reports a name match at 24; with "404" it stops at row 27 with a
    // full match.
    while (i < KVR_STABLE_COUNT && kvr_g_static_table[i].type == htype) {
        const std::string_view v = kvr_g_static_table[i].value;
        // Lengths are compared first, so memcmp stays within both strings, and a zero length skips
        // it, so value is not read then. The match is case-sensitive.
        if (v.size() == vlen && (vlen == 0 || std::memcmp(v.data(), value, vlen) == 0)) {
            *idx = i;
            return 2;
        }
        i = kvr_g_static_table[i].hop != 0 ? kvr_g_static_table[i].hop : i + 1;
    }
    *idx = first;
    return 1;
}
