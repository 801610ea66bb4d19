// Received-section validation, connection-specific fields, the section
// size and the order of frames on a request stream.
#include <gtest/gtest.h>

#include <string>

#include "src/http3/frame/kvr_h3_frame.h"
#include "src/http3/kvr_h3_message.h"
#include "tests/qpack/qpack_test_util.h"

namespace {

// The tables compare these with return values directly. Errors come back as negated codes, so the
// constants carry the minus sign and a row can hold its expected result as a plain int.
constexpr int kOk = 0;
constexpr int kMalformed = -KVR_H3_EMALFORMED_HEADER;
constexpr int kForbidden = -KVR_H3_INVALID_HEADER;

// The order matters: validate() treats every kind from REQUEST_TRAILERS on as a trailer section. A
// new header kind therefore has to go before REQUEST_TRAILERS, and a new trailer kind after it.
enum kind_t { REQUEST, RESPONSE, REQUEST_TRAILERS, RESPONSE_TRAILERS };

// One row of the table. The name also becomes the suffix of the generated test's name, so it has
// to be unique and use only letters, digits and underscores, or gtest rejects it.
struct msg_case {
    const char *name;
    kind_t kind;
    field_list fields;
    int ret;
};

// Builds the C header list and the context for one row and returns the validator's raw result. The
// list lives in h for the whole call, so the pointer from h.get() stays valid while it is being
// read.
int validate(const msg_case &c) {
    header_list h(c.fields);
    // The section type has just two values here, and both are spelled REQUEST even for responses.
    // The bool after it is what tells the directions apart. RESPONSE, for example, gives
    // KVR_H3_REQUEST_HEADER with false, and RESPONSE_TRAILERS gives KVR_H3_REQUEST_TRAILER with
    // false.
    const kvr_h3_msg_ctx_t ctx{
        static_cast<uint8_t>(c.kind >= REQUEST_TRAILERS ? KVR_H3_REQUEST_TRAILER : KVR_H3_REQUEST_HEADER),
        c.kind == REQUEST || c.kind == REQUEST_TRAILERS, nullptr, nullptr, 4};
    return kvr_h3_headers_validate(h.get(), &ctx);
}

// A minimal request that validates by itself, so a row that appends one field to it fails because
// of that field alone.
const field_list kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/"}};

// The extra fields go after the four pseudo-headers, where regular fields are allowed to start.
// Rows that need a pseudo-header missing, repeated or out of place spell out their whole list
// instead. The function works on a copy, so kGet stays the same for all rows.
field_list get_with(const field_list &extra) {
    field_list f = kGet;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

class MessageTable : public ::testing::TestWithParam<msg_case> {};

TEST_P(MessageTable, Validate) { EXPECT_EQ(validate(GetParam()), GetParam().ret); }

// A malformed section and a well-formed one with a connection-specific field return different
// codes, and the rows keep them apart. The two_hosts row fails although both values equal
// :authority, so repetition alone is enough. The scheme decides whether an authority is needed:
// https without one fails, urn passes. Names and values with a NUL are built with an explicit
// length, since a plain literal would end at the NUL and test a shorter string. A te field is
// accepted with the value trailers and refused with gzip.
INSTANTIATE_TEST_SUITE_P(
    Sections, MessageTable,
    ::testing::Values(
        msg_case{"get", REQUEST, get_with({{"accept", "*/*"}}), kOk},
        msg_case{"get_with_host_only", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}}, kOk},
        msg_case{"authority_matches_host", REQUEST, get_with({{"host", "a.example"}}), kOk},
        msg_case{"authority_differs_from_host", REQUEST, get_with({{"host", "b.example"}}), kMalformed},
        msg_case{"two_hosts", REQUEST, get_with({{"host", "a.example"}, {"host", "a.example"}}), kMalformed},
        msg_case{"https_without_authority", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, kMalformed},
        msg_case{"other_scheme_without_authority", REQUEST, {{":method", "GET"}, {":scheme", "urn"}, {":path", "x"}}, kOk},
        msg_case{"connect", REQUEST, {{":method", "CONNECT"}, {":authority", "a:443"}}, kOk},
        msg_case{"connect_with_path", REQUEST, {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}}, kMalformed},
        msg_case{"connect_without_authority", REQUEST, {{":method", "CONNECT"}}, kMalformed},
        msg_case{"extended_connect", REQUEST,
                 {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/wt"}}, kOk},
        msg_case{"protocol_without_connect", REQUEST, field_list{{":method", "GET"}, {":protocol", "x"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"missing_method", REQUEST, {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"missing_path", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, kMalformed},
        msg_case{"missing_scheme", REQUEST, {{":method", "GET"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"empty_path", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}, kMalformed},
        msg_case{"duplicated_method", REQUEST, {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"status_in_request", REQUEST, field_list{{":status", "200"}, {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"unknown_pseudo", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {":foo", "1"}}, kMalformed},
        msg_case{"pseudo_after_regular", REQUEST, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {"accept", "*/*"}, {":path", "/"}}, kMalformed},
        msg_case{"uppercase_name", REQUEST, get_with({{"Accept", "*/*"}}), kMalformed},
        msg_case{"uppercase_pseudo", REQUEST, {{":Method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, kMalformed},
        msg_case{"empty_name", REQUEST, get_with({{"", "x"}}), kMalformed},
        msg_case{"space_in_name", REQUEST, get_with({{"x y", "1"}}), kMalformed},
        msg_case{"colon_inside_name", REQUEST, get_with({{"x:y", "1"}}), kMalformed},
        msg_case{"cr_in_name", REQUEST, get_with({{"x\r", "1"}}), kMalformed},
        msg_case{"nul_in_name", REQUEST, get_with({{std::string("x\0y", 3), "1"}}), kMalformed},
        msg_case{"cr_in_value", REQUEST, get_with({{"x", "a\rb"}}), kMalformed},
        msg_case{"lf_in_value", REQUEST, get_with({{"x", "a\nb"}}), kMalformed},
        msg_case{"nul_in_value", REQUEST, get_with({{"x", std::string("a\0b", 3)}}), kMalformed},
        msg_case{"del_in_value", REQUEST, get_with({{"x", "a\x7f"}}), kMalformed},
        msg_case{"tab_and_high_bytes_in_value", REQUEST, get_with({{"x", "a\tb\xc3\xa9"}}), kOk},
        msg_case{"connection", REQUEST, get_with({{"connection", "close"}}), kForbidden},
        msg_case{"upgrade", REQUEST, get_with({{"upgrade", "h2c"}}), kForbidden},
        msg_case{"keep_alive", REQUEST, get_with({{"keep-alive", "1"}}), kForbidden},
        msg_case{"proxy_connection", REQUEST, get_with({{"proxy-connection", "x"}}), kForbidden},
        msg_case{"transfer_encoding", REQUEST, get_with({{"transfer-encoding", "chunked"}}), kForbidden},
        msg_case{"te_trailers", REQUEST, get_with({{"te", "trailers"}}), kOk},
        msg_case{"te_other", REQUEST, get_with({{"te", "gzip"}}), kForbidden},
        msg_case{"response", RESPONSE, {{":status", "200"}, {"content-type", "text/plain"}}, kOk},
        msg_case{"response_missing_status", RESPONSE, {{"content-type", "text/plain"}}, kMalformed},
        msg_case{"response_bad_status", RESPONSE, {{":status", "20x"}}, kMalformed},
        msg_case{"response_long_status", RESPONSE, {{":status", "2000"}}, kMalformed},
        msg_case{"response_with_method", RESPONSE, {{":status", "200"}, {":method", "GET"}}, kMalformed},
        msg_case{"response_two_statuses", RESPONSE, {{":status", "200"}, {":status", "204"}}, kMalformed},
        msg_case{"trailers", REQUEST_TRAILERS, {{"x-checksum", "abc"}}, kOk},
        msg_case{"empty_trailers", RESPONSE_TRAILERS, {}, kOk},
        msg_case{"pseudo_in_trailers", RESPONSE_TRAILERS, {{":status", "200"}}, kMalformed},
        msg_case{"pseudo_in_request_trailers", REQUEST_TRAILERS, {{":path", "/"}}, kMalformed},
        msg_case{"forbidden_in_trailers", RESPONSE_TRAILERS, {{"transfer-encoding", "chunked"}}, kForbidden}),
    [](const auto &info) { return std::string(info.param.name); });

// Calls the predicate directly, without the rest of the validation. Both connectio and connections
// must pass, which catches a comparison that matches only a prefix or ignores the length. For te
// the whole value counts: an empty one and "trailers, gzip" are both forbidden. An empty name is
// not forbidden here; the validator reports it as malformed instead, as the empty_name row shows.
TEST(H3Message, ForbiddenRule) {
    const struct {
        std::string name, value;
        bool forbidden;
    } cases[] = {
        {"te", "trailers", false},  {"te", "trailers, gzip", true}, {"te", "", true},
        {"connection", "", true},   {"upgrade", "x", true},         {"keep-alive", "", true},
        {"proxy-connection", "", true}, {"transfer-encoding", "chunked", true},
        {"connectio", "", false},   {"connections", "", false},     {"host", "a", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_h3_hdr_is_forbidden(reinterpret_cast<const unsigned char *>(c.name.data()), c.name.size(),
                                          reinterpret_cast<const unsigned char *>(c.value.data()), c.value.size()),
                  c.forbidden)
            << c.name << ": " << c.value;
    }
}

// Each field adds 32 to the bytes of its name and value. Here a, bc and de make 5 bytes and two
// fields add 64, which gives 69.
TEST(H3Message, SectionSize) {
    header_list h(field_list{{"a", "bc"}, {"de", ""}});
    // A copy of the struct, so that total_len can be set by hand while the field count still comes
    // from the list. Its pointers are still those of h, which has to outlive it.
    kvr_http_headers_t l = *h.get();
    l.total_len = 5;
    EXPECT_EQ(kvr_h3_headers_section_size(&l), 5u + 64);
    // The sum must saturate. With a 64-bit size_t, adding 64 to SIZE_MAX would wrap to 63 and make
    // a huge section look tiny.
    l.total_len = SIZE_MAX;
    EXPECT_EQ(kvr_h3_headers_section_size(&l), UINT64_MAX);
}

// The verdict depends on how many header sections are complete, on the frame type and on which
// side is reading.
TEST(H3Message, RequestFrameOrder) {
    using V = kvr_h3_req_frame_verdict_t;
    const struct {
        // Header sections already received: 0 before the first, 1 once the headers are in, 2 once
        // the trailers are in. DATA is accepted only at 1.
        uint8_t done;
        uint64_t type;
        // True when the reader is the server. It changes the verdict for PUSH_PROMISE, which a
        // server refuses and a client skips.
        bool server;
        // SKIP means the frame is ignored and the stream goes on. Type 0x21, which has no named
        // constant here, gets it both before the headers and after the trailers.
        V want;
    } cases[] = {
        {0, KVR_H3_FRM_HEADERS, true, KVR_H3_REQ_FRAME_ACCEPT},
        {0, KVR_H3_FRM_DATA, true, KVR_H3_REQ_FRAME_UNEXPECTED}, // DATA before HEADERS
        {1, KVR_H3_FRM_DATA, true, KVR_H3_REQ_FRAME_ACCEPT},
        {1, KVR_H3_FRM_HEADERS, true, KVR_H3_REQ_FRAME_ACCEPT},  // trailers
        {2, KVR_H3_FRM_DATA, true, KVR_H3_REQ_FRAME_UNEXPECTED}, // DATA after trailers
        {2, KVR_H3_FRM_HEADERS, false, KVR_H3_REQ_FRAME_UNEXPECTED}, // a third section
        {1, KVR_H3_FRM_SETTINGS, true, KVR_H3_REQ_FRAME_UNEXPECTED},
        {1, KVR_H3_FRM_GOAWAY, false, KVR_H3_REQ_FRAME_UNEXPECTED},
        {0, KVR_H3_FRM_CANCEL_PUSH, true, KVR_H3_REQ_FRAME_UNEXPECTED},
        {1, KVR_H3_FRM_MAX_PUSH_ID, true, KVR_H3_REQ_FRAME_UNEXPECTED},
        {1, KVR_H3_FRM_RESERVED_PING, true, KVR_H3_REQ_FRAME_UNEXPECTED},
        {1, KVR_H3_FRM_PUSH_PROMISE, true, KVR_H3_REQ_FRAME_UNEXPECTED},
        {1, KVR_H3_FRM_PUSH_PROMISE, false, KVR_H3_REQ_FRAME_SKIP},
        {0, 0x21, true, KVR_H3_REQ_FRAME_SKIP},
        {2, 0x21, true, KVR_H3_REQ_FRAME_SKIP},
    };
    for (const auto &c : cases) {
        // The count is cast to int for the failure message because a uint8_t would be streamed as
        // a character.
        EXPECT_EQ(kvr_h3_request_frame_check(c.done, c.type, c.server), c.want)
            << int(c.done) << " " << c.type << " " << c.server;
    }
}

} // namespace
