// Requests end to end between two HTTP/3 engines: a client request with
// headers, body and FIN decoded at the server, and the response back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/http3/kvr_h3_conn.h"
#include "src/http3/kvr_h3_request.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

// A header list over strings the test owns.
struct header_list {
    explicit header_list(std::vector<std::pair<std::string, std::string>> f) : fields(std::move(f)) {
        for (auto &[n, v] : fields) {
            kvr_http_header_t h{};
            h.name = {n.size(), reinterpret_cast<unsigned char *>(n.data())};
            h.value = {v.size(), reinterpret_cast<unsigned char *>(v.data())};
            entries.push_back(h);
            list.total_len += n.size() + v.size();
        }
        list.headers = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
    }
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<kvr_http_header_t> entries;
    kvr_http_headers_t list{};
};

// What one side's request callbacks saw.
struct msg_side {
    kvr_h3_request_t *req = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool fin = false;
    int created = 0, closed = 0, empty_fins = 0;
    kvr_h3_conn_t *h3c = nullptr;
};
msg_side g_cli, g_srv;

msg_side &side_of(kvr_h3_conn_t *h3c) {
    return h3c->conn->conn_type == KVR_CONN_TYPE_SERVER ? g_srv : g_cli;
}
msg_side &side_of(kvr_h3_request_t *r) { return side_of(r->h3_stream->h3c); }

void read_all(kvr_h3_request_t *r, uint32_t flag) {
    msg_side &s = side_of(r);
    if (flag & KVR_REQ_NOTIFY_READ_EMPTY_FIN) {
        s.empty_fins++;
        s.fin = true;
    }
    uint8_t fin = 0;
    while (kvr_http_headers_t *h = kvr_h3_request_recv_headers(r, &fin)) {
        for (size_t i = 0; i < h->count; i++) {
            s.headers.emplace_back(std::string(reinterpret_cast<char *>(h->headers[i].name.data), h->headers[i].name.len),
                                   std::string(reinterpret_cast<char *>(h->headers[i].value.data),
                                               h->headers[i].value.len));
        }
        s.fin |= fin != 0;
    }
    unsigned char buf[3]; // small, so a body takes several reads
    for (;;) {
        const ssize_t n = kvr_h3_request_recv_body(r, buf, sizeof(buf), &fin);
        if (n < 0) {
            break;
        }
        s.body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        s.fin |= fin != 0;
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
    void SetUp() override {
        g_cli = {};
        g_srv = {};
        kvr_test_pair_options o;
        o.alpn = "h3";
        pair = std::make_unique<kvr_test_pair>(o);
        kvr_h3_callbacks_t cbs = callbacks();
        ASSERT_EQ(kvr_h3_ctx_init(pair->client, &cbs), 0);
        ASSERT_EQ(kvr_h3_ctx_init(pair->server, &cbs), 0);
        cid = pair->connect();
        ASSERT_NE(cid, nullptr);
        ASSERT_TRUE(pair->run(
            [] {
                return g_cli.h3c != nullptr && g_srv.h3c != nullptr &&
                       (g_cli.h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED) &&
                       (g_srv.h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_RECVED);
            },
            5 * kSecond));
    }
    std::unique_ptr<kvr_test_pair> pair;
    const kvr_cid_t *cid = nullptr;
};

TEST_F(H3Request, HeadersBodyAndFinReachTheServerAndTheResponseComesBack) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    header_list h({{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/up"},
                   {"content-type", "text/plain"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 0), 0);
    const std::string body = "hello, server";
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
    ASSERT_EQ(kvr_h3_request_send_body(g_srv.req, reinterpret_cast<const unsigned char *>("world"), 5, 0), 5);
    // An empty DATA frame carries the FIN and counts as success.
    EXPECT_EQ(kvr_h3_request_send_body(g_srv.req, nullptr, 0, 1), 0);
    EXPECT_EQ(kvr_h3_request_finish(g_srv.req), -KVR_H3_STATE_ERROR);
    ASSERT_TRUE(pair->run([] { return g_cli.fin; }, 5 * kSecond));
    EXPECT_EQ(g_cli.headers, resp.fields);
    EXPECT_EQ(g_cli.body, "world");
    EXPECT_EQ(pair->client_ev.closing, 0);
    EXPECT_EQ(pair->server_ev.closing, 0);
}

TEST_F(H3Request, BareFinAfterHeadersIsOneEmptyFinNotice) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    header_list h({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 0), 0);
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
    ASSERT_EQ(kvr_h3_request_send_body(req, reinterpret_cast<const unsigned char *>("abc"), 3, 1), 3);
    ASSERT_TRUE(pair->run([&] { return pair->server_ev.closing > 0; }, 5 * kSecond));
    EXPECT_EQ(static_cast<uint64_t>(pair->server_ev.closing_err) & 0xffffffffu, H3_FRAME_UNEXPECTED);
}

TEST_F(H3Request, MalformedHeadersResetOnlyTheStream) {
    kvr_h3_request_t *req = kvr_h3_request_create(pair->client, cid, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // A pseudo-header after a regular field (sent as given: the send side
    // does not reorder fields yet).
    header_list h({{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {"accept", "*/*"},
                   {":path", "/"}});
    ASSERT_GT(kvr_h3_request_send_headers(req, &h.list, 1), 0);
    ASSERT_TRUE(pair->run([] { return g_srv.closed > 0; }, 5 * kSecond));
    EXPECT_TRUE(g_srv.headers.empty());
    EXPECT_EQ(pair->server_ev.closing, 0) << "the connection stays";
}

TEST_F(H3Request, RequestsAreRefusedAfterGoaway) {
    g_cli.h3c->flags |= KVR_H3_CONN_FLAG_GOAWAY_RECVD;
    g_cli.h3c->goaway_stream_id = 0;
    EXPECT_EQ(kvr_h3_request_create(pair->client, cid, nullptr, nullptr), nullptr);
}

} // namespace
