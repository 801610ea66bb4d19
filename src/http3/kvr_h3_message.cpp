/*
 * Checks HTTP/3 messages against the protocol's rules after their fields have been decoded, and
 * decides which frame types a request stream may carry. Validation walks the fields once, testing
 * each by itself and noting pseudo-headers and host in a section_state_t; when the walk succeeds,
 * check_required judges the combination, except for trailers, which have no mandatory fields. The
 * first fault ends the check with a log line and a negative code. The frame check is separate and
 * keeps no state: its caller passes in how many header sections are done.
 */
#include "src/http3/kvr_h3_message.h"

#include <array>
#include <string_view>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_sat_math.h"
#include "src/http3/frame/kvr_h3_frame.h"

namespace {

// The view borrows the string's bytes. A zero length never touches the data pointer, which may
// then be null.
std::string_view sv(const kvr_str_t &s) {
    return s.len != 0 ? std::string_view(reinterpret_cast<const char *>(s.data), s.len) : std::string_view();
}

// Characters of a field name: the token characters of RFC 9110 section
// 5.6.2, lower case only.
constexpr std::array<bool, 256> make_name_chars() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; c++) {
        t[c] = true;
    }
    for (int c = '0'; c <= '9'; c++) {
        t[c] = true;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}
// Has an entry for every byte value, so indexing with an unsigned char stays in bounds. Upper-case
// letters and ':' are false.
constexpr std::array<bool, 256> kNameChars = make_name_chars();

// Control characters other than HTAB have no place in a value (RFC 9110
// section 5.5); CR, LF and NUL among them would split or cut the field.
constexpr bool bad_value_char(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

enum class name_fault : uint8_t { NONE, UPPERCASE, INVALID };

// An upper-case letter is remembered while the scan goes on, so a worse character later wins:
// "Abc" gives UPPERCASE but "Ab c" gives INVALID. An empty name gives NONE, so callers must handle
// that case themselves.
name_fault check_name(std::string_view name) {
    name_fault f = name_fault::NONE;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (kNameChars[c]) {
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            f = name_fault::UPPERCASE;
            continue;
        }
        return name_fault::INVALID;
    }
    return f;
}

enum pseudo_t : uint8_t { P_METHOD, P_SCHEME, P_AUTHORITY, P_PATH, P_PROTOCOL, P_STATUS, P_COUNT };

// The order must match pseudo_t, because pseudo_of turns the index of a match straight into the
// enum value: ":path" is found at 3, which is P_PATH.
constexpr std::array<std::string_view, P_COUNT> kPseudo = {":method", ":scheme", ":authority",
                                                           ":path",   ":protocol", ":status"};

// The pseudo-header of a name, P_COUNT for none of ours.
pseudo_t pseudo_of(std::string_view name) {
    for (uint8_t i = 0; i < P_COUNT; i++) {
        if (kPseudo[i] == name) {
            return static_cast<pseudo_t>(i);
        }
    }
    return P_COUNT;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What one pass over a section has gathered. The views point into the caller's headers and must
// not outlive them. seen is kept apart from value so that an empty pseudo-header can be told from
// an absent one.
struct section_state_t {
    std::array<bool, P_COUNT> seen{};
    std::array<std::string_view, P_COUNT> value{};
    bool regular_seen = false;
    size_t host_count = 0;
    std::string_view host;
};

// Logs the position and length of the field but not its bytes, which at this point may hold
// characters unfit for a log line.
int malformed(const kvr_h3_msg_ctx_t *ctx, const char *why, size_t index, std::string_view name) {
    kvr_log(ctx->log, KVR_LOG_ERROR, "|%s|conn:%p|stream_id:%ui|field_index:%uz|name_len:%uz|", why, ctx->conn,
            ctx->stream_id, index, name.size());
    return -KVR_H3_EMALFORMED_HEADER;
}

// The mandatory pseudo-headers of a request (RFC 9114 section 4.3.1, and
// extended CONNECT of RFC 9220) or a response (section 4.3.2).
int check_required(const section_state_t &st, const kvr_h3_msg_ctx_t *ctx) {
    const auto fail = [ctx](const char *why) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|%s|conn:%p|stream_id:%ui|", why, ctx->conn, ctx->stream_id);
        return -KVR_H3_EMALFORMED_HEADER;
    };
    if (!ctx->is_request) {
        const std::string_view s = st.value[P_STATUS];
        if (!st.seen[P_STATUS]) {
            return fail("missing :status");
        }
        // The size test comes first so that the three index accesses stay in bounds. "200" passes;
        // "20" and "2x0" do not.
        if (s.size() != 3 || !is_digit(s[0]) || !is_digit(s[1]) || !is_digit(s[2])) {
            return fail("invalid :status");
        }
        return 0;
    }
    if (!st.seen[P_METHOD]) {
        return fail("missing :method");
    }
    const bool connect = st.value[P_METHOD] == "CONNECT";
    if (st.seen[P_PROTOCOL] && !connect) {
        return fail(":protocol without CONNECT");
    }
    // Plain CONNECT names only an authority, so :scheme and :path are refused. With :protocol
    // present it is extended CONNECT and falls to the other branch, which needs both, as for any
    // other method.
    if (connect && !st.seen[P_PROTOCOL]) {
        if (!st.seen[P_AUTHORITY] || st.seen[P_SCHEME] || st.seen[P_PATH]) {
            return fail("invalid CONNECT pseudo-headers");
        }
    } else if (!st.seen[P_SCHEME] || !st.seen[P_PATH]) {
        return fail("missing :scheme or :path");
    }
    if (st.seen[P_PATH] && st.value[P_PATH].empty()) {
        return fail("empty :path");
    }
    // Has to come before the comparison with :authority below, since st.host keeps only the last
    // host value.
    if (st.host_count > 1) {
        return fail("repeated host");
    }
    const std::string_view scheme = st.value[P_SCHEME];
    // Only these two schemes demand an authority; a request with another scheme may omit both
    // :authority and host.
    if (st.seen[P_SCHEME] && (scheme == "http" || scheme == "https")) {
        if (!st.seen[P_AUTHORITY] && st.host_count == 0) {
            return fail("missing :authority and host");
        }
    }
    // A byte-for-byte comparison: the same host with ":443" on one side only counts as different.
    if (st.seen[P_AUTHORITY] && st.host_count != 0 && st.value[P_AUTHORITY] != st.host) {
        return fail(":authority and host differ");
    }
    return 0;
}

} // namespace

// Names are compared in lower case only, so callers must have refused or folded upper case first;
// validation does so through check_name. For "te" the value must be exactly "trailers", so
// "trailers, gzip" is forbidden.
bool kvr_h3_hdr_is_forbidden(const unsigned char *name, size_t nlen, const unsigned char *value, size_t vlen) {
    const std::string_view n = nlen != 0 ? std::string_view(reinterpret_cast<const char *>(name), nlen)
                                         : std::string_view();
    if (n == "te") {
        const std::string_view v = vlen != 0 ? std::string_view(reinterpret_cast<const char *>(value), vlen)
                                             : std::string_view();
        return v != "trailers";
    }
    return n == "connection" || n == "upgrade" || n == "keep-alive" || n == "proxy-connection" ||
           n == "transfer-encoding";
}

// Adds 32 per field, the overhead RFC 9114 counts towards the field section size limit: three
// fields with a total_len of 100 give 196.
uint64_t kvr_h3_headers_section_size(const kvr_http_headers_t *headers) {
    return kvr_add_sat(headers->total_len, kvr_mul_sat(headers->count, 32));
}

int kvr_h3_headers_validate(const kvr_http_headers_t *headers, const kvr_h3_msg_ctx_t *ctx) {
    section_state_t st;
    for (size_t i = 0; i < headers->count; i++) {
        const kvr_http_header_t &h = headers->headers[i];
        const std::string_view name = sv(h.name);
        const std::string_view value = sv(h.value);
        if (name.empty()) {
            return malformed(ctx, "empty field name", i, name);
        }
        const bool pseudo = name[0] == ':';
        // The leading colon is stripped because ':' is not a name character. A lone ":" passes
        // this test and is refused further down as an unknown pseudo-header.
        switch (check_name(pseudo ? name.substr(1) : name)) {
        case name_fault::UPPERCASE:
            return malformed(ctx, "uppercase character in field name", i, name);
        case name_fault::INVALID:
            return malformed(ctx, "invalid character in field name", i, name);
        case name_fault::NONE:
            break;
        }
        // Runs before the pseudo-header branch so that values such as :path are covered too.
        for (const char c : value) {
            if (bad_value_char(static_cast<unsigned char>(c))) {
                return malformed(ctx, "invalid character in field value", i, name);
            }
        }
        if (pseudo) {
            if (st.regular_seen) {
                return malformed(ctx, "pseudo-header after regular field", i, name);
            }
            if (ctx->section == KVR_H3_REQUEST_TRAILER) {
                return malformed(ctx, "pseudo-header in trailers", i, name);
            }
            const pseudo_t p = pseudo_of(name);
            // The second test refuses a pseudo-header of the wrong direction: in a request :status
            // makes both sides true, and in a response anything but :status makes both false.
            if (p == P_COUNT || (p == P_STATUS) == ctx->is_request) {
                return malformed(ctx, "unknown pseudo-header", i, name);
            }
            if (st.seen[p]) {
                return malformed(ctx, "duplicated pseudo-header", i, name);
            }
            st.seen[p] = true;
            st.value[p] = value;
            continue;
        }
        st.regular_seen = true;
        if (kvr_h3_hdr_is_forbidden(h.name.data, h.name.len, h.value.data, h.value.len)) {
            kvr_log(ctx->log, KVR_LOG_ERROR, "|forbidden header in h3|conn:%p|stream_id:%ui|name:%*s|", ctx->conn,
                    ctx->stream_id, static_cast<uint64_t>(h.name.len), h.name.data);
            return -KVR_H3_INVALID_HEADER;
        }
        // Repeats are only counted here; check_required refuses them, and only for requests.
        if (name == "host") {
            st.host_count++;
            st.host = value;
        }
    }
    return ctx->section == KVR_H3_REQUEST_TRAILER ? 0 : check_required(st, ctx);
}

// sections_done is 0 before the header section, 1 after it and 2 after the trailers. So HEADERS,
// DATA, HEADERS is accepted, and a further DATA or HEADERS is unexpected.
kvr_h3_req_frame_verdict_t kvr_h3_request_frame_check(uint8_t sections_done, uint64_t frame_type, bool is_server) {
    switch (frame_type) {
    case KVR_H3_FRM_DATA:
        // Body only between the header section and the trailers.
        return sections_done == 1 ? KVR_H3_REQ_FRAME_ACCEPT : KVR_H3_REQ_FRAME_UNEXPECTED;
    case KVR_H3_FRM_HEADERS:
        return sections_done < 2 ? KVR_H3_REQ_FRAME_ACCEPT : KVR_H3_REQ_FRAME_UNEXPECTED;
    // Known types that do not belong on a request stream: those of the control stream and those
    // reserved because HTTP/2 used them.
    case KVR_H3_FRM_CANCEL_PUSH:
    case KVR_H3_FRM_SETTINGS:
    case KVR_H3_FRM_GOAWAY:
    case KVR_H3_FRM_MAX_PUSH_ID:
    case KVR_H3_FRM_RESERVED_PRIORITY:
    case KVR_H3_FRM_RESERVED_PING:
    case KVR_H3_FRM_RESERVED_WINDOW_UPDATE:
    case KVR_H3_FRM_RESERVED_CONTINUATION:
        return KVR_H3_REQ_FRAME_UNEXPECTED;
    // Only a server may send a push promise, so one arriving at a server is an error, while a
    // client passes over it.
    case KVR_H3_FRM_PUSH_PROMISE:
        return is_server ? KVR_H3_REQ_FRAME_UNEXPECTED : KVR_H3_REQ_FRAME_SKIP;
    // Unknown types, the reserved grease ones among them, must be skipped rather than refused, so
    // that extensions can add frames.
    default:
        return KVR_H3_REQ_FRAME_SKIP;
    }
}
