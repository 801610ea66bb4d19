/*
 * Classifies field names and owns the memory of a header list. A name is looked up through a table
 * built at compile time that groups the known names by length. A list consists of an entry array,
 * replaced by a larger one as it grows, and a chain of text blocks that stay where they are, so
 * text pointers survive array growth. Both are released together by kvr_h3_headers_free.
 */
#include "src/qpack/kvr_qpack_headers.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"

namespace {

// The position of a name is its kvr_hdr_type_t value, since lookups cast the index to the enum; a
// name added or moved here needs the same change there.
constexpr std::array<std::string_view, KVR_HDR_STATIC_TABLE_END> kNames = {
    ":authority",
    ":path",
    "age",
    "content-disposition",
    "content-length",
    "cookie",
    "date",
    "etag",
    "if-modified-since",
    "if-none-match",
    "last-modified",
    "link",
    "location",
    "referer",
    "set-cookie",
    ":method",
    ":scheme",
    ":status",
    "accept",
    "accept-encoding",
    "accept-ranges",
    "access-control-allow-headers",
    "access-control-allow-origin",
    "cache-control",
    "content-encoding",
    "content-type",
    "range",
    "strict-transport-security",
    "vary",
    "x-content-type-options",
    "x-xss-protection",
    "accept-language",
    "access-control-allow-credentials",
    "access-control-allow-methods",
    "access-control-expose-headers",
    "access-control-request-headers",
    "access-control-request-method",
    "alt-svc",
    "authorization",
    "content-security-policy",
    "early-data",
    "expect-ct",
    "forwarded",
    "if-range",
    "origin",
    "purpose",
    "server",
    "timing-allow-origin",
    "upgrade-insecure-requests",
    "user-agent",
    "x-forwarded-for",
    "x-frame-options",
};

// Length of the longest known name, access-control-allow-credentials. A longer one would index
// past the tables and stop the compile-time build.
constexpr size_t kMaxNameLen = 32;

// For each length, the classes whose name has it: a name is compared only
// with the few candidates of its length.
struct by_len_t {
    // Room for eight names of one length; a ninth would fail to compile.
    std::array<std::array<uint8_t, 8>, kMaxNameLen + 1> cls{};
    std::array<uint8_t, kMaxNameLen + 1> n{};
};

constexpr by_len_t make_by_len() {
    by_len_t t{};
    for (size_t c = 0; c < kNames.size(); c++) {
        const size_t len = kNames[c].size();
        t.cls[len][t.n[len]++] = static_cast<uint8_t>(c);
    }
    return t;
}

constexpr by_len_t kByLen = make_by_len();

} // namespace

// The comparison is exact, so "Cookie" is unknown while "cookie" is found. A seven-byte name is
// compared with at most six candidates, such as referer and :status.
kvr_hdr_type_t kvr_h3_hdr_type(const unsigned char *name, size_t nlen) {
    if (nlen == 0 || nlen > kMaxNameLen) {
        return KVR_HDR_UNKNOWN;
    }
    for (uint8_t i = 0; i < kByLen.n[nlen]; i++) {
        const uint8_t c = kByLen.cls[nlen][i];
        if (std::memcmp(kNames[c].data(), name, nlen) == 0) {
            return static_cast<kvr_hdr_type_t>(c);
        }
    }
    return KVR_HDR_UNKNOWN;
}

// The views are made from string literals, so the returned pointer is NUL-terminated.
const char *kvr_hdr_type_name(kvr_hdr_type_t type) {
    return type < KVR_HDR_STATIC_TABLE_END ? kNames[type].data() : "";
}

void kvr_h3_headers_initial(kvr_http_headers_t *headers) { *headers = kvr_http_headers_t{}; }

// Any array already held is overwritten without being freed, so the list must have none. Capacity
// 0 still allocates one slot but is recorded as 0.
int kvr_h3_headers_create_buf(kvr_http_headers_t *headers, size_t capacity) {
    // Entries are written whole as they are added; none past count is read.
    const size_t n = capacity != 0 ? capacity : 1;
    // A count whose byte size would overflow takes the same failure path as a refused allocation.
    headers->headers = n <= SIZE_MAX / sizeof(kvr_http_header_t)
                           ? static_cast<kvr_http_header_t *>(kvr_malloc(n * sizeof(kvr_http_header_t)))
                           : nullptr;
    headers->count = 0;
    headers->total_len = 0;
    if (headers->headers == nullptr) {
        headers->capacity = 0;
        return -KVR_H3_EMALLOC;
    }
    headers->capacity = capacity;
    return 0;
}

// Cannot drop entries: a capacity below count is refused. The old array is freed only after the
// copy, so a failure leaves the list intact, while success invalidates pointers to entries.
int kvr_h3_headers_realloc_buf(kvr_http_headers_t *headers, size_t capacity) {
    if (capacity < headers->count) {
        return -KVR_H3_EPARAM;
    }
    auto *arr = static_cast<kvr_http_header_t *>(kvr_calloc(capacity != 0 ? capacity : 1, sizeof(kvr_http_header_t)));
    if (arr == nullptr) {
        return -KVR_H3_EMALLOC;
    }
    // An empty list may have a null array, which memcpy must not be given even for zero bytes.
    if (headers->count != 0) {
        std::memcpy(arr, headers->headers, headers->count * sizeof(kvr_http_header_t));
    }
    kvr_free(headers->headers);
    headers->headers = arr;
    headers->capacity = capacity;
    return 0;
}

// Header of one allocation whose text follows directly; the newest block comes first in the chain.
struct kvr_hdr_text_block_t {
    kvr_hdr_text_block_t *next;
    size_t size; // bytes after the record
    size_t used;
};

namespace {
// Holds a typical section whole, so most sections take one text block.
constexpr size_t kFirstTextBlock = 512;
} // namespace

// Hands out len uninitialised bytes from the newest block. If 500 of 512 are used and 20 are
// wanted, a 1024-byte block is added and the 12 spare bytes stay unused; a request for 3000 would
// get a block of exactly that size.
unsigned char *kvr_h3_headers_text(kvr_http_headers_t *headers, size_t len) {
    kvr_hdr_text_block_t *b = headers->text;
    if (b == nullptr || b->size - b->used < len) {
        size_t size = b == nullptr ? kFirstTextBlock : b->size * 2;
        if (size < len) {
            size = len;
        }
        if (size > SIZE_MAX - sizeof(kvr_hdr_text_block_t)) {
            return nullptr;
        }
        auto *nb = static_cast<kvr_hdr_text_block_t *>(kvr_malloc(sizeof(kvr_hdr_text_block_t) + size));
        if (nb == nullptr) {
            return nullptr;
        }
        nb->next = b;
        nb->size = size;
        nb->used = 0;
        headers->text = b = nb;
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(b + 1) + b->used;
    b->used += len;
    return p;
}

// Invalidates all entries and their text, then resets the list to empty so it can be used again.
void kvr_h3_headers_free(kvr_http_headers_t *headers) {
    for (kvr_hdr_text_block_t *b = headers->text; b != nullptr;) {
        kvr_hdr_text_block_t *next = b->next;
        kvr_free(b);
        b = next;
    }
    kvr_free(headers->headers);
    kvr_h3_headers_initial(headers);
}
