// Requests end to end between two HTTP/3 engines: a client request with
// headers, body and FIN decoded at the server, and the response back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/http3/kvr_h3_conn.h"
#include "src/http3/kvr_h3_request.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_h3_headers.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

using header_list = kvr_test_header_list;

// What one side's request callbacks saw.
struct msg_side {
    kvr_h3_request_t *req = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool fin = false;
    // Counters let a test tell one notice from several; they add up over all requests on that
    // side.
    int created = 0, closed = 0, empty_fins = 0;
    kvr_h3_conn_t *h3c = nullptr;
};
// Shared by callbacks and tests, since captureless callbacks have no other way to reach them
// without user data.
msg_side g_cli, g_srv;
// H3Request::SetUp() clears this, but H3BlockedRequest::start() does not, so a test that sets it
// has to put it back to false.
bool g_hold_body = false; // the application leaves body unread

// Both engines are given the same callbacks, so the side is worked out from the transport
// connection's type.
msg_side &side_of(kvr_h3_conn_t *h3c) {
    return h3c->conn->conn_type == KVR_CONN_TYPE_SERVER ? g_srv : g_cli;
}
msg_side &side_of(kvr_h3_request_t *r) { return side_of(r->h3_stream->h3c); }

// Takes whatever is ready for one request: all header sections first, then the body unless it is
// held back. Every section is appended to the same headers list, so a test compares the list as a
// whole.
void read_all(kvr_h3_request_t *r, uint32_t flag) {
    msg_side &s = side_of(r);
    if (flag & KVR_REQ_NOTIFY_READ_EMPTY_FIN) {
        // Counted apart from fin so that a test can tell a FIN announced on its own from one that
        // came with headers or body.
        s.empty_fins++;
        s.fin = true;
    }
    uint8_t fin = 0;
    while (kvr_http_headers_t *h = kvr_h3_request_recv_headers(r, &fin)) {
        for (size_t i = 0; i < h->count; i++) {
            const kvr_http_header_t &f = h->headers[i];
            s.headers.emplace_back(std::string(reinterpret_cast<char *>(f.name.data), f.name.len),
                                   std::string(reinterpret_cast<char *>(f.value.data), f.value.len));
        }
        s.fin |= fin != 0;
    }
    // With 3 bytes, the 13-byte "hello, server" takes five reads: 3, 3, 3, 3 and 1.
    unsigned char buf[3]; // small, so a body takes several reads
    // While the body is held, headers are still delivered but recv_body is not called, so the body
    // has to wait inside the library.
    while (!g_hold_body) {
        const ssize_t n = kvr_h3_request_recv_body(r, buf, sizeof(buf), &fin);
        if (n < 0) {
            break;
        }
        s.body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        s.fin |= fin != 0;
        // The FIN ends the body, and 0 means nothing more for now; a later notification starts the
        // loop again.
        if (fin || n == 0) {
            break;
        }
    }
}

kvr_h3_callbacks_t callbacks() {
    kvr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = [](kvr_h3_conn_t *h3c, const kvr_cid_t *, void *) {
        side_of(h3c).h3c = h3c;
        return 0;
    };
    cbs.h3r_cbs.h3_request_create_notify = [](kvr_h3_request_t *r, void *) {
        msg_side &s = side_of(r);
        s.req = r;
        s.created++;
        return 0;
    };
    cbs.h3r_cbs.h3_request_close_notify = [](kvr_h3_request_t *r, void *) {
        msg_side &s = side_of(r);
        s.closed++;
        // A second request may already have taken this slot when the first one closes; its pointer
        // must not be wiped.
        if (s.req == r) {
            s.req = nullptr;
        }
        return 0;
    };
    cbs.h3r_cbs.h3_request_read_notify = [](kvr_h3_request_t *r, uint32_t flag, void *) {
        read_all(r, flag);
        return 0;
    };
    return cbs;
}

class H3Request : public ::testing::Test {
  protected:
    // Connects a fresh pair for each test and returns once both sides have each other's SETTINGS.
    // The callback state is cleared first, because the callbacks write to it as soon as the
    // connection comes up.
    void SetUp() override {
        g_cli = {};
        g_srv = {};
        g_hold_body = false;
        kvr_test_pair_options o;
        o.alpn = "h3";
        pair = std::make_unique<kvr_test_pair>(o);
        kvr_h3_callbacks_t cbs = callbacks();
        ASSERT_EQ(kvr_h3_ctx_init(pair->client, &cbs), 0);
        ASSERT_EQ(kvr_h3_ctx_init(pair->server, &cbs), 0);
        // Applied before connect(), so the limit is in place when the connection is made. Zero
        // leaves the engine's own default.
        if (server_max_section != 0) {
            kvr_h3_engine_set_max_field_section_size(pair->server, server_max_section);
        }
        cid = pair->connect();
        ASSERT_NE(cid, nullptr);
        ASSERT_TRUE(pair->run(
            [] {
                // The peer's limits are known only after its SETTINGS arrive; the test for
                // oversized sections depends on the client knowing them before it sends.
                return g_cli.h3c != nullptr && g_srv.h3c != nullptr &&
                       (g_cli.h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) &&
                       (g_srv.h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED);
            },
            5 * kSecond));
    }
    std::unique_ptr<kvr_test_pair> pair;
    const kvr_cid_t *cid = nullptr;
    // Static so that a derived fixture can set it before the base SetUp() runs. It is shared by
    // all tests, hence the reset to 0 afterwards.
    static inline size_t server_max_section = 0;
};

class H3RequestSmallSections : public H3Request {
  protected:
    void SetUp() override {
        server_max_section = 200;
        H3Request::SetUp();
        // Reached even if the base set-up fails, because a failed ASSERT only returns from the
        // function it is in.
        server_max_section = 0;
    }
};

TEST_F(H3RequestSmallSections, ASectionOverTheLocalLimitResetsOnlyItsStream) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // HTTP/3 counts name, value and 32 bytes for each field. The x-long field alone is 6 + 300 +
    // 32 = 338, over the limit of 200.
    header_list h({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"},
                   {"x-long", std::string(300, 'v')}});
    // We never send what the peer announced it will not take...
    EXPECT_EQ(kvr_h3_request_send_headers(req, &h.list, 1), -KVR_H3_INVALID_HEADER);
    // ...so act as a sender that ignores the limit.
    g_cli.h3c->peer_h3_conn_settings.max_field_section_size = UINT64_MAX;
    // Only the client's copy of the peer limit was raised. The server still applies its own 200,
    // so the same list now leaves the client and is refused on arrival.
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 1), 0);
    ASSERT_TRUE(pair->run([] { return g_srv.closed > 0; }, 5 * kSecond));
    // The oversized section must not be handed over even in part; the comparison at the end also
    // needs this list to be empty still.
    EXPECT_TRUE(g_srv.headers.empty());
    EXPECT_EQ(pair->server_ev.closing, 0) << "the connection stays";
    // The connection still carries requests.
    kvr_h3_request_t *ok = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(ok, nullptr);
    // These four fields count 42 + 44 + 53 + 38 = 177 bytes, which is within 200.
    header_list small({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}});
    ASSERT_GT(kvr_h3_request_send_headers(ok, &small.list, 1), 0);
    ASSERT_TRUE(pair->run([] { return g_srv.fin; }, 5 * kSecond));
    EXPECT_EQ(g_srv.headers, small.fields);
}

TEST_F(H3Request, HeadersBodyAndFinReachTheServerAndTheResponseComesBack) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    header_list h({{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/up"},
                   {"content-type", "text/plain"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 0), 0);
    const std::string body = "hello, server";
    // The body is small enough to be taken by a single call, which then returns its full length
    // and sends the FIN with it.
    ASSERT_EQ(kvr_h3_request_send_body(req, reinterpret_cast<const unsigned char *>(body.data()), body.size(), 1),
              static_cast<ssize_t>(body.size()));
    // Nothing may follow the FIN.
    EXPECT_EQ(kvr_h3_request_send_body(req, reinterpret_cast<const unsigned char *>("x"), 1, 0), -KVR_H3_STATE_ERROR);

    ASSERT_TRUE(pair->run([] { return g_srv.fin; }, 5 * kSecond));
    EXPECT_EQ(g_srv.headers, h.fields);
    EXPECT_EQ(g_srv.body, body);
    EXPECT_EQ(g_srv.created, 1);

    ASSERT_NE(g_srv.req, nullptr);
    header_list resp(std::vector<std::pair<std::string, std::string>>{{":status", "200"}});
    ASSERT_GT(kvr_h3_request_send_headers(g_srv.req, &resp.list, 0), 0);
    // Sent without the FIN on purpose, so that the empty send below has to carry it.
    ASSERT_EQ(kvr_h3_request_send_body(g_srv.req, reinterpret_cast<const unsigned char *>("world"), 5, 0), 5);
    // An empty DATA frame carries the FIN and counts as success.
    EXPECT_EQ(kvr_h3_request_send_body(g_srv.req, nullptr, 0, 1), 0);
    // The FIN has already gone out, so finishing again is an error and not a repeated success.
    EXPECT_EQ(kvr_h3_request_finish(g_srv.req), -KVR_H3_STATE_ERROR);
    ASSERT_TRUE(pair->run([] { return g_cli.fin; }, 5 * kSecond));
    EXPECT_EQ(g_cli.headers, resp.fields);
    EXPECT_EQ(g_cli.body, "world");
    EXPECT_EQ(pair->client_ev.closing, 0);
    EXPECT_EQ(pair->server_ev.closing, 0);
}

TEST_F(H3Request, BodyIsTakenFromTheTransportOnlyAsTheApplicationReadsIt) {
    // Set before the request exists, so that the server's callback never takes a byte of the body
    // in the first phase.
    g_hold_body = true;
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    header_list h({{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 0), 0);
    std::string body(300 * 1000, 'b');
    for (size_t i = 0; i < body.size(); i++) {
        // A repeating alphabet and not one letter, so that most lost, repeated or reordered pieces
        // change the text and not just its length.
        body[i] = static_cast<char>('a' + i % 26);
    }
    size_t sent = 0;
    // Used as a run() condition: each time it is polled it offers everything not yet taken, then
    // returns false so that the run goes on. Asking for the FIN every time relies on it being sent
    // only with the last byte. A negative result is ignored and the send is tried again at the
    // next poll.
    const auto push = [&] {
        if (sent < body.size()) {
            const ssize_t n = kvr_h3_request_send_body(
                req, reinterpret_cast<const unsigned char *>(body.data()) + sent, body.size() - sent, 1);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
        }
        return false;
    };
    // Since push never returns true, this runs until the time is up, long enough for the server's
    // buffer to fill and the flow to stall.
    pair->run(push, 2 * kSecond);
    ASSERT_NE(g_srv.req, nullptr);
    // The buffer may overshoot its limit by up to 4096 bytes; what matters is that it stays far
    // below the 300000 bytes on offer.
    EXPECT_LE(g_srv.req->body_buffered, KVR_H3_REQUEST_BODY_BUFFER_MAX + 4096);
    EXPECT_GT(g_srv.req->body_buffered, 0u);

    // Reading until nothing is left makes room; the read callback then takes
    // the rest as it comes.
    g_hold_body = false;
    std::string got;
    unsigned char buf[16384];
    uint8_t f = 0;
    ssize_t n;
    // Reads directly, without running the pair, so what arrives beyond the buffered amount can
    // only have been drawn from the transport by the reads themselves.
    while ((n = kvr_h3_request_recv_body(g_srv.req, buf, sizeof(buf), &f)) > 0) {
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        if (f) {
            // The callback did not see this FIN, so it is noted by hand or the run below would
            // wait for it in vain.
            g_srv.fin = true;
            break;
        }
    }
    EXPECT_GT(got.size(), KVR_H3_REQUEST_BODY_BUFFER_MAX) << "reading drew more from the transport";
    // push() comes first so that it is called on each poll; it returns false, and the FIN at the
    // server ends the run.
    ASSERT_TRUE(pair->run([&] { return push() || g_srv.fin; }, 20 * kSecond))
        << g_srv.body.size() << " read, " << (g_srv.req ? g_srv.req->body_buffered : 0) << " buffered";
    // The direct reads came before the callback's, so the two parts join in stream order.
    got += g_srv.body;
    EXPECT_EQ(got.size(), body.size());
    // A plain truth check, so that a mismatch does not print 300000 characters.
    EXPECT_TRUE(got == body);
    g_hold_body = false;
}

TEST_F(H3Request, BareFinAfterHeadersIsOneEmptyFinNotice) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    header_list h({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 0), 0);
    // Waiting for the headers to be delivered first makes sure that the FIN travels separately and
    // cannot be reported along with them.
    ASSERT_TRUE(pair->run([] { return !g_srv.headers.empty(); }, 5 * kSecond));
    EXPECT_FALSE(g_srv.fin);
    EXPECT_EQ(kvr_h3_request_finish(req), 0);
    ASSERT_TRUE(pair->run([] { return g_srv.fin; }, 5 * kSecond));
    EXPECT_EQ(g_srv.empty_fins, 1);
    EXPECT_TRUE(g_srv.body.empty());
}

TEST_F(H3Request, RequestStartingWithDataClosesTheConnectionWithFrameUnexpected) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // The sending side accepts body before headers, which lets the test produce the wrong frame
    // order through the ordinary call.
    ASSERT_EQ(kvr_h3_request_send_body(req, reinterpret_cast<const unsigned char *>("abc"), 3, 1), 3);
    ASSERT_TRUE(pair->run([&] { return pair->server_ev.closing > 0; }, 5 * kSecond));
    // Compares the low 32 bits only, so whatever the transport's error value holds above them does
    // not matter.
    EXPECT_EQ(static_cast<uint64_t>(pair->server_ev.closing_err) & 0xffffffffu, H3_FRAME_UNEXPECTED);
}

TEST_F(H3Request, MalformedHeadersResetOnlyTheStream) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // A pseudo-header after a regular field, written by the stream layer
    // as given (the request call would put it first).
    header_list h({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {"accept", "*/*"},
                   {":path", "/"}});
    ASSERT_GT(kvr_h3_stream_send_headers(req->h3_stream, &h.list, 1), 0);
    // The server releases the request without handing over any headers, as a malformed section is
    // an error of its stream and not of the connection.
    ASSERT_TRUE(pair->run([] { return g_srv.closed > 0; }, 5 * kSecond));
    EXPECT_TRUE(g_srv.headers.empty());
    EXPECT_EQ(pair->server_ev.closing, 0) << "the connection stays";
}

TEST_F(H3Request, RequestsAreRefusedAfterGoaway) {
    // Sets the state by hand instead of having the server send a GOAWAY. With a last stream id of
    // 0, even the first request has to be refused.
    g_cli.h3c->flags |= KVR_H3_CONN_FLAG_GOAWAY_RECVD;
    g_cli.h3c->goaway_stream_id = 0;
    EXPECT_EQ(kvr_h3_request_create(pair->client, cid, nullptr, nullptr), nullptr);
}

} // namespace

namespace {

// The client speaks raw QUIC and writes HTTP/3 and QPACK bytes itself, so
// a request can refer to a dynamic-table entry that has not arrived yet.
class H3BlockedRequest : public ::testing::Test {
  protected:
    // A function rather than SetUp(), because the limit has to be chosen by each test before the
    // pair is made. Zero keeps the default limit.
    void start(size_t per_stream_limit = 0) {
        g_cli = {};
        g_srv = {};
        kvr_test_pair_options o;
        o.alpn = "h3";
        if (per_stream_limit != 0) {
            o.server_settings = [per_stream_limit](kvr_conn_settings_t &s) {
                s.max_blocked_buf_per_stream = per_stream_limit;
            };
        }
        pair = std::make_unique<kvr_test_pair>(o);
        kvr_h3_callbacks_t cbs = callbacks();
        // Only the server gets the HTTP/3 layer. The client still offers "h3" in ALPN but has no
        // HTTP/3 connection object, so the wait below uses its transport handshake count.
        ASSERT_EQ(kvr_h3_ctx_init(pair->server, &cbs), 0);
        ASSERT_NE(pair->connect(), nullptr);
        ASSERT_TRUE(pair->run([&] { return g_srv.h3c != nullptr && pair->client_ev.handshakes > 0; }, 5 * kSecond));
        send_uni({0x00, 0x04, 0x00}); // control stream, empty SETTINGS
    }
    // A failed ASSERT returns from this helper only, so the test carries on after it.
    void send_uni(const std::vector<uint8_t> &bytes) {
        kvr_stream_t *st = kvr_stream_create_with_direction(pair->client_conn, KVR_STREAM_UNI, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(kvr_stream_send(st, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    kvr_stream_t *send_bidi(const std::vector<uint8_t> &bytes, uint8_t fin) {
        kvr_stream_t *st = kvr_stream_create_with_direction(pair->client_conn, KVR_STREAM_BIDI, nullptr);
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_NE(st, nullptr);
        EXPECT_EQ(kvr_stream_send(st, bytes.data(), bytes.size(), fin), static_cast<ssize_t>(bytes.size()));
        return st;
    }
    std::unique_ptr<kvr_test_pair> pair;
};

// HEADERS whose :path is dynamic entry 0 (Required Insert Count 1, with
// the server's 512-entry table): :method GET, :scheme https, :authority
// example.com from the static table.
const std::vector<uint8_t> kBlockedHeaders = {0x01, 0x12, 0x02, 0x00, 0xd1, 0xd7, 0x50, 0x0b, 'e', 'x', 'a',
                                              'm',  'p',  'l',  'e',  '.',  'c',  'o',  'm',  0x80};
// Encoder stream: capacity 16384, then insert :path "/" (static name 1).
const std::vector<uint8_t> kEncoderInsert = {0x02, 0x3f, 0xe1, 0x7f, 0xc1, 0x01, '/'};

TEST_F(H3BlockedRequest, IsBufferedWithItsFinAndReplayedWhenTheEntryArrives) {
    start();
    std::vector<uint8_t> req = kBlockedHeaders;
    // Adds a DATA frame, type 0 and length 2, on the same stream. It must wait behind the blocked
    // headers although it could be read by itself.
    req.insert(req.end(), {0x00, 0x02, 'h', 'i'});
    send_bidi(req, 1);
    ASSERT_TRUE(pair->run([] { return g_srv.h3c->block_stream_count == 1; }, 5 * kSecond));
    // Runs for another 100 ms with a condition that never holds, so that anything delivered too
    // early would show in the checks below.
    pair->run([] { return false; }, kSecond / 10);
    EXPECT_TRUE(g_srv.headers.empty());
    // The HEADERS frame is 20 bytes: 2 of frame header, 2 of section prefix and 16 of field lines.
    // The DATA frame adds 2 + 2.
    EXPECT_EQ(g_srv.h3c->total_blocked_buf_size, 16u + 4u) << "the section after its prefix, then the DATA frame";

    // The insert arrives on the encoder stream, a different one from the request, and that alone
    // must release the blocked request; nothing more is sent on it.
    send_uni(kEncoderInsert);
    ASSERT_TRUE(pair->run([] { return g_srv.fin; }, 5 * kSecond));
    ASSERT_EQ(g_srv.headers.size(), 4u);
    EXPECT_EQ(g_srv.headers[3], (std::pair<std::string, std::string>{":path", "/"}));
    EXPECT_EQ(g_srv.body, "hi");
    // Both counters must return to zero, or finished requests would go on using up the
    // connection's allowance for blocked streams.
    EXPECT_EQ(g_srv.h3c->block_stream_count, 0u);
    EXPECT_EQ(g_srv.h3c->total_blocked_buf_size, 0u);
    EXPECT_EQ(pair->server_ev.closing, 0);
}

TEST_F(H3BlockedRequest, BytesOverThePerStreamLimitCloseWithExcessiveLoad) {
    start(100);
    std::vector<uint8_t> req = kBlockedHeaders;
    req.push_back(0x00);
    // A length above 63 needs a two-byte QUIC integer: 0x40 marks the two-byte form and the next
    // byte holds the 200.
    req.push_back(0x40);
    req.push_back(200); // DATA of 200 bytes, over the 100-byte limit
    req.insert(req.end(), 200, 'x');
    send_bidi(req, 0);
    ASSERT_TRUE(pair->run([&] { return pair->server_ev.closing > 0; }, 5 * kSecond));
    EXPECT_EQ(static_cast<uint64_t>(pair->server_ev.closing_err) & 0xffffffffu, H3_EXCESSIVE_LOAD);
}

} // namespace

namespace {

TEST_F(H3Request, SentSectionPutsPseudoHeadersFirstAndLowerCasesNames) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // Refused before anything is written: a name whose lower-case copy does
    // not fit, and a forbidden field once lower-cased.
    header_list huge({{":method", "GET"}, {"X" + std::string(4095, 'a'), "v"}});
    EXPECT_EQ(kvr_h3_request_send_headers(req, &huge.list, 1), -KVR_ELIMIT);
    // The only value HTTP/3 allows for te is "trailers", as in the list below. The name has to be
    // lower-cased before the check, or "TE" would slip past it.
    header_list te({{":method", "GET"}, {"TE", "gzip"}});
    EXPECT_EQ(kvr_h3_request_send_headers(req, &te.list, 1), -KVR_H3_INVALID_HEADER);

    // Eight fields go in and seven come out: the one with an empty name is dropped. Pseudo-headers
    // move to the front, and each group keeps its own order.
    header_list h({{"content-type", "text/plain"}, {":method", "GET"}, {"Host", "example.com"}, {"", "dropped"},
                   {":path", "/x"}, {"te", "trailers"}, {":scheme", "https"}, {":authority", "example.com"}});
    // Asks for the reference kind to be written back. This entry is first here but fifth as sent,
    // so the result has to be matched to its original place.
    h.entries[0].save_nv_hit_flags = 1;
    // The two refused calls left the request unused, so it can still send its first section.
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 1), 0);
    // The application's list is left as it was.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h.entries[2].name.data), h.entries[2].name.len), "Host");
    // The list must not keep a link to the library's reordered copy once the call has returned.
    EXPECT_EQ(h.list.headers[1].src_header, nullptr);
    ASSERT_TRUE(pair->run([] { return g_srv.fin; }, 5 * kSecond));
    const std::vector<std::pair<std::string, std::string>> want = {
        {":method", "GET"},          {":path", "/x"},         {":scheme", "https"}, {":authority", "example.com"},
        {"content-type", "text/plain"}, {"host", "example.com"}, {"te", "trailers"}};
    EXPECT_EQ(g_srv.headers, want);
    // The encoder's reference kind reached the application's entry: the
    // static table holds "content-type: text/plain" whole.
    EXPECT_EQ(h.entries[0].nv_hit_flags, 2);
}

} // namespace
