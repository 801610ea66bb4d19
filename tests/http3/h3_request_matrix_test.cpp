// Requests between two kavri HTTP/3 engines driven only through the public
// C interface: bodies of several sizes both ways, trailers, many requests
// at once, a tiny stream window and a lossy link. Every body is checked by
// size and hash at the receiver.
#include <gtest/gtest.h>

#include <kavri/kavri.h>
#include <kavri/kavri_errno.h>
#include <kavri/kavri_http3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kvr_test_h3_headers.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;
// The largest body any case may use, 2097152 bytes; pattern() is sized from it, so a larger size
// in kCases would make pump() and expected_hash() read past the end.
constexpr size_t kMaxBody = 2 * 1024 * 1024;

// Body bytes: a slice of one fixed pattern, starting at the request's seed.
const std::vector<unsigned char> &pattern() {
    // Built once, on first use, and shared by sender and checker, so neither side has to keep a
    // copy of a body to verify it.
    static const std::vector<unsigned char> p = [] {
        // The 256 spare bytes leave room for the seed offset: the largest start is 255, and 255 +
        // 2097152 is still inside the 2097408 bytes.
        std::vector<unsigned char> v(kMaxBody + 256);
        // A xorshift generator. Its state must start non-zero, because shifts and xors of zero
        // stay zero and the pattern would be constant.
        uint32_t x = 2463534242u;
        for (auto &b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        return v;
    }();
    return p;
}

// 64-bit FNV-1a, with the running value passed in. Hashing a body piece by piece gives the same
// result as hashing it whole, however the reads happen to split it. The multiplication wraps
// modulo 2^64 by design.
uint64_t fnv(uint64_t h, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}
constexpr uint64_t kFnvInit = 14695981039346656037ull;
// Must use the same start as pump(), seed % 256: request 199 has seed 2587, so its body starts at
// pattern byte 27. Size 0 gives kFnvInit, which is also where got_hash starts, so an empty body
// compares equal.
uint64_t expected_hash(size_t seed, size_t size) { return fnv(kFnvInit, pattern().data() + seed % 256, size); }

using fields_t = kvr_test_fields;

using section = kvr_test_header_list;

// Copies by explicit length, so the result holds no pointers into the library's list and needs no
// terminating zero there.
fields_t to_fields(const kvr_http_headers_t *h) {
    fields_t out;
    for (size_t i = 0; i < h->count; i++) {
        const kvr_http_header_t &f = h->headers[i];
        out.emplace_back(std::string(reinterpret_cast<const char *>(f.name.data), f.name.len),
                         std::string(reinterpret_cast<const char *>(f.value.data), f.value.len));
    }
    return out;
}

// The first match wins. A missing field and an empty value both give an empty string, which
// respond() allows for.
std::string field(const fields_t &f, const std::string &name) {
    for (const auto &[n, v] : f) {
        if (n == name) {
            return v;
        }
    }
    return {};
}

// One side of one request: what it sends and what it has received.
struct exchange {
    kvr_h3_request_t *req = nullptr; // cleared when the library releases it
    uint64_t stream_id = UINT64_MAX;
    // sending
    std::unique_ptr<section> head, trailer;
    // off counts the body bytes the library has accepted, so a later pump() resumes there; the
    // next byte to send is pattern()[seed % 256 + off].
    size_t seed = 0, size = 0, off = 0;
    bool head_sent = false, trailer_sent = false, send_done = false;
    int send_error = 0;
    // receiving
    fields_t got_head, got_trailer;
    size_t got_size = 0;
    uint64_t got_hash = kFnvInit;
    bool got_fin = false;
    // A count rather than a flag, so that a second release of the same request would show up in
    // the final check.
    int closed = 0;
};

const fields_t kTrailer = {{"x-checksum", "fnv"}, {"x-end", "1"}};

// Each entry is a separate heap object because its raw address becomes the request's user data;
// growing the vector must not move it.
std::vector<std::unique_ptr<exchange>> g_server_side; // made as requests arrive
int g_client_closed = 0;
int g_handshakes = 0; // both sides' HTTP/3 handshake notices

// Sends as much as the library takes and can be called again at any time: the state in the
// exchange says where to go on. The FIN goes on exactly one piece: the headers if nothing follows,
// else the trailers if there are any, else the last body piece. The first error is kept and stops
// further sending.
void pump(exchange &e) {
    if (e.send_done || e.send_error != 0) {
        return;
    }
    const bool trailers = e.trailer != nullptr;
    if (!e.head_sent) {
        const ssize_t r = kvr_h3_request_send_headers(e.req, &e.head->list, e.size == 0 && !trailers);
        if (r < 0) {
            e.send_error = static_cast<int>(r);
            return;
        }
        e.head_sent = true;
        e.send_done = e.size == 0 && !trailers;
    }
    while (e.off < e.size) {
        // Offers at most 64 KiB per call: a 102400-byte body goes as 65536 bytes and then 36864,
        // if each call is taken whole.
        const size_t n = std::min<size_t>(e.size - e.off, 64 * 1024);
        // Computed afresh for each call. If the final piece is only partly taken, the next call
        // offers the remainder and carries the FIN again.
        const bool fin = e.off + n == e.size && !trailers;
        const ssize_t r = kvr_h3_request_send_body(e.req, pattern().data() + e.seed % 256 + e.off, n, fin);
        // Not an error: off is unchanged, and the write notification calls pump() again.
        if (r == -KVR_EAGAIN) {
            return;
        }
        if (r < 0) {
            e.send_error = static_cast<int>(r);
            return;
        }
        e.off += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < n) {
            return; // the write notification brings us back
        }
    }
    if (trailers && !e.trailer_sent) {
        const ssize_t r = kvr_h3_request_send_headers(e.req, &e.trailer->list, 1);
        if (r < 0) {
            e.send_error = static_cast<int>(r);
            return;
        }
        e.trailer_sent = true;
    }
    e.send_done = true;
}

// The server answers a request once it has read all of it.
void respond(exchange &e) {
    // std::stoul throws on an empty string. The leading "0" turns a missing field into 0 and
    // leaves a number as it is: "0512" parses as decimal 512.
    const size_t want = std::stoul("0" + field(e.got_head, "x-want"));
    // The shift by 7 makes the response a different slice of the pattern than the request, so a
    // body echoed back by mistake would fail the hash check.
    e.seed = std::stoul("0" + field(e.got_head, "x-seed")) + 7;
    e.size = want;
    e.head = std::make_unique<section>(fields_t{{":status", "200"}, {"x-got", std::to_string(e.got_size)}});
    if (!e.got_trailer.empty()) {
        e.trailer = std::make_unique<section>(kTrailer);
    }
    pump(e);
}

// Reads until recv_body reports nothing more. Headers are tried again after every body read, which
// is how a trailer section behind the body gets picked up. The first section fills got_head and a
// later one got_trailer.
void drain(exchange &e, uint32_t flag) {
    // The FIN may be announced by this flag alone, so it is recorded before any read.
    if (flag & KVR_REQ_NOTIFY_READ_EMPTY_FIN) {
        e.got_fin = true;
    }
    uint8_t fin = 0;
    for (;;) {
        if (kvr_http_headers_t *h = kvr_h3_request_recv_headers(e.req, &fin)) {
            (e.got_head.empty() ? e.got_head : e.got_trailer) = to_fields(h);
            e.got_fin |= fin != 0;
            continue;
        }
        unsigned char buf[16384];
        const ssize_t n = kvr_h3_request_recv_body(e.req, buf, sizeof(buf), &fin);
        if (n < 0) {
            break;
        }
        // Hash and size are updated as pieces arrive; the body itself is not stored.
        e.got_hash = fnv(e.got_hash, buf, static_cast<size_t>(n));
        e.got_size += static_cast<size_t>(n);
        // Recorded before the test for 0, since an empty read can still bring the FIN.
        e.got_fin |= fin != 0;
        if (n == 0) {
            break;
        }
    }
}

// The role is a template parameter because the lambdas must convert to plain function pointers and
// so cannot capture it.
template <bool Server> kvr_h3_callbacks_t callbacks() {
    kvr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_handshake_finished = [](kvr_h3_conn_t *, void *) { g_handshakes++; };
    cbs.h3r_cbs.h3_request_create_notify = [](kvr_h3_request_t *r, void *ud) {
        if constexpr (Server) {
            g_server_side.push_back(std::make_unique<exchange>());
            g_server_side.back()->req = r;
            g_server_side.back()->stream_id = kvr_h3_stream_id(r);
            // From here on the read, write and close callbacks for this request receive the new
            // exchange as ud.
            kvr_h3_request_set_user_data(r, g_server_side.back().get());
        } else {
            static_cast<exchange *>(ud)->req = r;
            static_cast<exchange *>(ud)->stream_id = kvr_h3_stream_id(r);
        }
        return 0;
    };
    cbs.h3r_cbs.h3_request_read_notify = [](kvr_h3_request_t *r, uint32_t flag, void *ud) {
        auto &e = *static_cast<exchange *>(ud);
        // Remembers the state before draining so that respond() runs only on the change to
        // finished; a further notification must not rebuild the response while it is being sent.
        const bool was_fin = e.got_fin;
        drain(e, flag);
        if (Server && e.got_fin && !was_fin) {
            respond(e);
        }
        (void)r;
        return 0;
    };
    cbs.h3r_cbs.h3_request_write_notify = [](kvr_h3_request_t *, void *ud) {
        pump(*static_cast<exchange *>(ud));
        return 0;
    };
    cbs.h3r_cbs.h3_request_close_notify = [](kvr_h3_request_t *, void *ud) {
        if (ud != nullptr) {
            static_cast<exchange *>(ud)->closed++;
            // The pointer is not to be used after this; the test closes only requests whose req is
            // still set.
            static_cast<exchange *>(ud)->req = nullptr;
        }
        if (!Server) {
            g_client_closed++;
        }
        return 0;
    };
    return cbs;
}

struct matrix_case {
    const char *name;
    bool post;           // the request carries a body of `size`
    size_t size;         // request body (POST) or response body (GET)
    bool trailers;       // both directions end with a trailer section
    int requests;        // opened at once
    double loss;         // on both links
    bool tiny_window;    // smallest stream receive window on both sides
    const char *known_fault = nullptr; // why the case is skipped for now
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
const matrix_case kCases[] = {
    {"get_empty", false, 0, false, 1, 0, false},
    {"get_1", false, 1, false, 1, 0, false},
    {"get_100k", false, 100 * 1024, false, 1, 0, false},
    {"get_2m", false, kMaxBody, false, 1, 0, false},
    {"post_empty", true, 0, false, 1, 0, false},
    {"post_1", true, 1, false, 1, 0, false},
    {"post_100k", true, 100 * 1024, false, 1, 0, false},
    {"post_2m", true, kMaxBody, false, 1, 0, false},
    {"post_trailers", true, 100 * 1024, true, 1, 0, false},
    {"get_trailers_empty_body", false, 0, true, 1, 0, false},
    {"concurrent_200", true, 1000, false, 200, 0, false},
    {"tiny_window", true, 100 * 1024, true, 4, 0, true},
    {"tiny_window_one_request", true, 100 * 1024, true, 1, 0, true},
    {"loss_5pct", true, 200 * 1024, true, 8, 0.05, false},
};

// Without this, GoogleTest would print the raw bytes of the struct as the parameter.
void PrintTo(const matrix_case &c, std::ostream *os) { *os << c.name; }

class H3RequestMatrix : public ::testing::TestWithParam<matrix_case> {};

TEST_P(H3RequestMatrix, BodiesArriveIntactBothWays) {
    const matrix_case &c = GetParam();
    if (c.known_fault != nullptr) {
        GTEST_SKIP() << c.known_fault;
    }
    // These globals outlive a case, so each case has to start them afresh.
    g_server_side.clear();
    g_client_closed = 0;
    g_handshakes = 0;
    kvr_test_pair_options o;
    o.alpn = "h3";
    o.link.loss = c.loss;
    if (c.tiny_window) {
        // A 102400-byte body is about 72 times this window, so sending has to stop and resume
        // through the write notification.
        o.client_settings = o.server_settings = [](kvr_conn_settings_t &s) { s.init_recv_window = 1420; };
    }
    std::vector<std::unique_ptr<exchange>> cli; // outlives the engines, which may still call back
    kvr_test_pair pair(o);
    const kvr_h3_callbacks_t cli_cbs = callbacks<false>(), srv_cbs = callbacks<true>();
    ASSERT_EQ(kvr_h3_ctx_init(pair.client, &cli_cbs), 0);
    ASSERT_EQ(kvr_h3_ctx_init(pair.server, &srv_cbs), 0);
    const kvr_cid_t *cid = pair.connect();
    ASSERT_NE(cid, nullptr);
    // Both engines count into the same variable, one notice each.
    ASSERT_TRUE(pair.run([] { return g_handshakes == 2; }, 10 * kSecond));

    for (int i = 0; i < c.requests; i++) {
        auto e = std::make_unique<exchange>();
        e->seed = static_cast<size_t>(i) * 13;
        e->size = c.post ? c.size : 0;
        // A POST asks for half its own size back: 102400 gives 51200, and 1 gives 0, so post_1
        // gets an empty response body. A GET sends nothing and asks for the full size.
        const size_t want = c.post ? c.size / 2 : c.size;
        e->head = std::make_unique<section>(fields_t{{":method", c.post ? "POST" : "GET"},
                                                     {":scheme", "https"},
                                                     {":authority", "example.com"},
                                                     {":path", "/m/" + std::to_string(i)},
                                                     {"x-seed", std::to_string(e->seed)},
                                                     {"x-want", std::to_string(want)}});
        if (c.trailers) {
            e->trailer = std::make_unique<section>(kTrailer);
        }
        // The create callback runs inside this call and fills in req and stream_id through the
        // user data; the check on e->req below relies on it.
        kvr_h3_request_t *r = kvr_h3_request_create(pair.client, cid, nullptr, e.get());
        ASSERT_NE(r, nullptr) << i;
        ASSERT_EQ(e->req, r);
        pump(*e);
        ASSERT_EQ(e->send_error, 0) << i;
        cli.push_back(std::move(e));
    }
    const bool done = pair.run(
        [&] {
            return std::all_of(cli.begin(), cli.end(), [](const auto &e) { return e->got_fin; });
        },
        120 * kSecond);
    const auto finished = std::count_if(cli.begin(), cli.end(), [](const auto &e) { return e->got_fin; });
    ASSERT_TRUE(done) << finished << " of " << c.requests << " responses complete";
    ASSERT_EQ(g_server_side.size(), cli.size());

    for (size_t i = 0; i < cli.size(); i++) {
        exchange &ce = *cli[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(ce.send_done);
        EXPECT_EQ(ce.send_error, 0);
        // The server's view of this request, found by its path.
        const std::string path = "/m/" + std::to_string(i);
        // Server entries stand in order of arrival, which loss can change, so they are matched by
        // the unique path and not by index.
        auto it = std::find_if(g_server_side.begin(), g_server_side.end(),
                               [&](const auto &s) { return field(s->got_head, ":path") == path; });
        ASSERT_NE(it, g_server_side.end());
        exchange &se = **it;
        EXPECT_EQ(se.got_head, ce.head->fields);
        EXPECT_EQ(se.got_size, ce.size);
        EXPECT_EQ(se.got_hash, expected_hash(ce.seed, ce.size));
        EXPECT_EQ(se.got_trailer, c.trailers ? kTrailer : fields_t{});
        EXPECT_TRUE(se.send_done);
        EXPECT_EQ(se.send_error, 0);
        // The response.
        EXPECT_EQ(field(ce.got_head, ":status"), "200");
        EXPECT_EQ(field(ce.got_head, "x-got"), std::to_string(ce.size));
        EXPECT_EQ(ce.got_size, se.size);
        EXPECT_EQ(ce.got_hash, expected_hash(se.seed, se.size));
        EXPECT_EQ(ce.got_trailer, c.trailers ? kTrailer : fields_t{});
        // Client-initiated bidirectional QUIC streams are numbered 0, 4, 8 and so on, so request 3
        // is on stream 12.
        EXPECT_EQ(ce.stream_id, static_cast<uint64_t>(i) * 4);
    }
    EXPECT_EQ(pair.client_ev.closing, 0);
    EXPECT_EQ(pair.server_ev.closing, 0);

    // A request done both ways is released once its stream closes; close
    // what is left, and every request is released exactly once.
    for (auto &e : cli) {
        if (e->req != nullptr) {
            EXPECT_EQ(kvr_h3_request_close(e->req), 0);
        }
    }
    // The result is not tested here because the next check reports the actual count.
    pair.run([&] { return g_client_closed == c.requests; }, 10 * kSecond);
    EXPECT_EQ(g_client_closed, c.requests);
    EXPECT_TRUE(std::all_of(cli.begin(), cli.end(), [](const auto &e) { return e->closed == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, H3RequestMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<matrix_case> &i) { return std::string(i.param.name); });

} // namespace
