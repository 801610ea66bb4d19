// kavri's streams against an independent implementation (ngtcp2), with kavri
// as client and as server: bulk both ways, many concurrent streams of both
// directions, a 1-kB flow-control window, resets and STOP_SENDING both
// ways, and loss. Every case compares the bytes each side received with
// the seeded pattern the other side wrote, and the reset codes each saw.
#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_engine.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/kvr_test_streams.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

enum class kavri_role { client, server };

std::string role_name(kavri_role r) { return r == kavri_role::client ? "kavri_client" : "kavri_server"; }

std::vector<uint8_t> pattern(int64_t id, uint64_t off, uint64_t len) {
    std::vector<uint8_t> v(len);
    kvr_test_stream_fill(static_cast<uint64_t>(id), off, v);
    return v;
}

// The bytes ngtcp2 received on a stream are the pattern of that stream.
::testing::AssertionResult is_pattern(const kvr_test_ngtcp2_stream *s, uint64_t len) {
    if (s == nullptr) {
        return ::testing::AssertionFailure() << "no such stream at ngtcp2";
    }
    if (s->received.size() != len) {
        return ::testing::AssertionFailure() << "stream " << s->id << ": " << s->received.size() << " bytes, want " << len;
    }
    const size_t ok = kvr_test_stream_check(static_cast<uint64_t>(s->id), 0, s->received);
    if (ok != len) {
        return ::testing::AssertionFailure() << "stream " << s->id << ": first wrong byte at " << ok;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult delivered(const kvr_test_stream_rec *r, uint64_t len) {
    if (r == nullptr) {
        return ::testing::AssertionFailure() << "no such stream at kavri";
    }
    if (!r->fin || r->received != len || r->mismatches != 0 || r->reset_reads != 0 || r->recv_errors != 0) {
        return ::testing::AssertionFailure() << "stream " << r->id << ": fin " << r->fin << ", " << r->received
                                             << " of " << len << " bytes, " << r->mismatches << " wrong, "
                                             << r->reset_reads << " resets, " << r->recv_errors << " errors";
    }
    return ::testing::AssertionSuccess();
}

class KavriNgtcp2Streams : public ::testing::Test {
  protected:
    kvr_test_clock clock_;
    kvr_test_clock_scope clock_scope_{clock_};
    std::unique_ptr<kvr_test_net> net_ = std::make_unique<kvr_test_net>(clock_, 11);
    std::unique_ptr<kvr_test_engine> kvr_;
    std::unique_ptr<kvr_test_streams> app_;
    std::unique_ptr<kvr_test_ngtcp2_peer> ng_;
    kvr_test_link_config link_;
    kavri_role role_ = kavri_role::client;

    // Starts both endpoints and connects; ng tunes ngtcp2 (its role is set here).
    void start(kavri_role role, kvr_test_ngtcp2_options no = {}, kvr_test_engine_options eo = {}) {
        role_ = role;
        net_->set_tracing(false);
        eo.log = eo.log || std::getenv("KVR_TEST_LOG") != nullptr;
        eo.stream_cbs = kvr_test_streams::callbacks();
        no.seed = 2;
        const sockaddr_in kvr_addr = kvr_test_loopback_addr(role == kavri_role::client ? KVR_TEST_CLIENT_PORT : KVR_TEST_SERVER_PORT);
        const sockaddr_in ng_addr = kvr_test_loopback_addr(role == kavri_role::client ? KVR_TEST_SERVER_PORT : KVR_TEST_CLIENT_PORT);
        eo.type = role == kavri_role::client ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER;
        no.role = role == kavri_role::client ? kvr_test_ngtcp2_role::server : kvr_test_ngtcp2_role::client;
        kvr_ = std::make_unique<kvr_test_engine>(*net_, kvr_addr, eo);
        ASSERT_NE(kvr_->engine, nullptr);
        app_ = std::make_unique<kvr_test_streams>(*kvr_);
        ng_ = std::make_unique<kvr_test_ngtcp2_peer>(*net_, ng_addr, no);
        ASSERT_EQ(ng_->setup_error(), "");
        net_->set_links(kvr_->port->node(), ng_->node(), link_);
        if (role == kavri_role::client) {
            ASSERT_NE(kvr_->connect(ng_->address()), nullptr);
        } else {
            ASSERT_EQ(ng_->connect(kvr_->port->address()), 0);
        }
        ASSERT_TRUE(run([&] {
            return kvr_->ev.handshakes >= 1 && kvr_->conn != nullptr && ng_->conn() != nullptr &&
                   nc().handshake_confirmed();
        })) << kvr_test_ngtcp2_error_name(ng_->conn() ? nc().last_error() : 0);
    }

    bool run(const std::function<bool()> &pred, kvr_usec_t limit = 10 * kSecond) {
        return net_->run_until(pred, net_->now() + limit);
    }
    kvr_test_ngtcp2_conn &nc() { return *ng_->conn(); }
    kvr_connection_t *kconn() { return kvr_->conn; }

    // ngtcp2 opens a stream and writes len pattern bytes (and FIN).
    int64_t ng_open(bool bidi, uint64_t len, bool fin) {
        const int64_t id = bidi ? nc().open_bidi() : nc().open_uni();
        EXPECT_GE(id, 0) << kvr_test_ngtcp2_error_name(static_cast<int>(id));
        if (id >= 0) {
            EXPECT_EQ(nc().write(id, pattern(id, 0, len), fin), 0);
        }
        return id;
    }

    void expect_clean() {
        ASSERT_NE(kconn(), nullptr);
        EXPECT_EQ(kvr_conn_get_errno(kconn()), 0);
        EXPECT_EQ(kvr_->ev.closing, 0);
        EXPECT_EQ(nc().last_error(), 0) << kvr_test_ngtcp2_error_name(nc().last_error());
        EXPECT_FALSE(nc().peer_close().has_value());
        EXPECT_EQ(kvr_->port->packet_errors, 0u);
    }
};

// ---- Bulk, both ways at once ----

struct bulk_case {
    const char *name;
    kavri_role role;
    uint64_t bytes;
    double loss;
};

class KavriNgtcp2Bulk : public KavriNgtcp2Streams, public ::testing::WithParamInterface<bulk_case> {};

TEST_P(KavriNgtcp2Bulk, EachSideReceivesTheOthersStreamByteExact) {
    const bulk_case &c = GetParam();
    link_.delay = 5000;
    link_.loss = c.loss;
    link_.reorder = c.loss;
    start(c.role);
    kvr_test_stream_rec *out = app_->open(kconn(), KVR_STREAM_UNI, c.bytes, true);
    ASSERT_NE(out, nullptr);
    const int64_t in = ng_open(false, c.bytes, true);
    ASSERT_GE(in, 0);
    ASSERT_TRUE(run(
        [&] {
            const kvr_test_ngtcp2_stream *s = nc().stream(static_cast<int64_t>(out->id));
            return s && s->fin_received && app_->rec(in) && app_->rec(in)->fin;
        },
        600 * kSecond))
        << "kavri sent " << out->sent << ", ngtcp2 got "
        << (nc().stream(out->id) ? nc().stream(out->id)->received_bytes : 0) << ", kavri got "
        << (app_->rec(in) ? app_->rec(in)->received : 0);
    EXPECT_TRUE(is_pattern(nc().stream(static_cast<int64_t>(out->id)), c.bytes));
    EXPECT_TRUE(delivered(app_->rec(in), c.bytes));
    EXPECT_EQ(out->send_errors, 0) << out->last_send_error;
    // kavri's stream ends once ngtcp2 acknowledged it all.
    EXPECT_TRUE(run([&] { return out->closed == 1 && app_->rec(in)->closed == 1; }, 30 * kSecond));
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, KavriNgtcp2Bulk,
                         ::testing::Values(bulk_case{"kavri_client", kavri_role::client, 8000000, 0},
                                           bulk_case{"kavri_server", kavri_role::server, 8000000, 0},
                                           bulk_case{"kavri_client_loss", kavri_role::client, 2000000, 0.05},
                                           bulk_case{"kavri_server_loss", kavri_role::server, 2000000, 0.05}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Many concurrent streams of both directions ----

struct many_case {
    const char *name;
    kavri_role role;
    double loss;
};

class KavriNgtcp2ManyStreams : public KavriNgtcp2Streams, public ::testing::WithParamInterface<many_case> {};

uint64_t many_size(int i) { return 1 + (static_cast<uint64_t>(i) * 4099) % 20000; }

// The client opens bidirectional streams the server echoes, and each side
// opens unidirectional streams to the other, all at once (more than ngtcp2's
// stream limit, so credit must come back while they run).
TEST_P(KavriNgtcp2ManyStreams, EchoedAndOneWayStreamsAllArriveByteExact) {
    const many_case &c = GetParam();
    constexpr int kEach = 120;
    link_.delay = 5000;
    link_.loss = c.loss;
    link_.reorder = c.loss;
    kvr_test_ngtcp2_options no;
    no.echo = true;  // as a server
    start(c.role, no);
    app_->echo = true;  // as a server
    const bool kclient = c.role == kavri_role::client;
    std::vector<int64_t> bidi, kuni, nuni;  // bidi by the client, uni by kavri, uni by ngtcp2
    // A refused open writes STREAMS_BLOCKED, so a refused direction is tried
    // again only after a while, as an application would on its next event.
    kvr_usec_t retry_at[3] = {0, 0, 0};
    auto may_try = [&](int k) { return net_->now() >= retry_at[k]; };
    auto refused = [&](int k) { retry_at[k] = net_->now() + 5000; };
    auto open_more = [&] {
        while (bidi.size() < kEach && may_try(0)) {
            const uint64_t len = many_size(static_cast<int>(bidi.size()));
            int64_t id = -1;
            if (kclient) {
                kvr_test_stream_rec *r = app_->open(kconn(), KVR_STREAM_BIDI, len, true);
                id = r ? static_cast<int64_t>(r->id) : -1;
            } else {
                id = nc().open_bidi();
                if (id >= 0) {
                    EXPECT_EQ(nc().write(id, pattern(id, 0, len), true), 0);
                }
            }
            if (id < 0) {
                refused(0);
                break;
            }
            bidi.push_back(id);
        }
        while (kuni.size() < kEach && may_try(1)) {
            kvr_test_stream_rec *r = app_->open(kconn(), KVR_STREAM_UNI, many_size(static_cast<int>(kuni.size()) + 7), true);
            if (r == nullptr) {
                refused(1);
                break;
            }
            kuni.push_back(static_cast<int64_t>(r->id));
        }
        while (nuni.size() < kEach && may_try(2)) {
            const int64_t id = nc().open_uni();
            if (id < 0) {
                refused(2);
                break;
            }
            EXPECT_EQ(nc().write(id, pattern(id, 0, many_size(static_cast<int>(nuni.size()) + 13)), true), 0);
            nuni.push_back(id);
        }
    };
    auto all_done = [&] {
        if (bidi.size() < kEach || kuni.size() < kEach || nuni.size() < kEach) {
            return false;
        }
        for (size_t i = 0; i < kEach; i++) {
            const kvr_test_ngtcp2_stream *nb = nc().stream(bidi[i]);
            const kvr_test_stream_rec *kb = app_->rec(static_cast<kvr_stream_id_t>(bidi[i]));
            const kvr_test_ngtcp2_stream *nu = nc().stream(kuni[i]);
            const kvr_test_stream_rec *ku = app_->rec(static_cast<kvr_stream_id_t>(nuni[i]));
            if (!nb || !nb->fin_received || !kb || !kb->fin || !nu || !nu->fin_received || !ku || !ku->fin) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(run(
        [&] {
            open_more();
            return all_done();
        },
        300 * kSecond))
        << "opened " << bidi.size() << "/" << kuni.size() << "/" << nuni.size() << ", kavri FINs "
        << app_->count_fin() << ", kavri's one-way streams ngtcp2 finished/closed " << [&] {
               int fin = 0, closed = 0;
               for (int64_t id : kuni) {
                   const kvr_test_ngtcp2_stream *u = nc().stream(id);
                   fin += u && u->fin_received;
                   closed += u && u->closed;
               }
               return std::to_string(fin) + "/" + std::to_string(closed);
           }();
    for (size_t i = 0; i < kEach; i++) {
        SCOPED_TRACE(i);
        const uint64_t blen = many_size(static_cast<int>(i));
        // The request at the server and its echo at the client.
        EXPECT_TRUE(is_pattern(nc().stream(bidi[i]), blen));
        EXPECT_TRUE(delivered(app_->rec(static_cast<kvr_stream_id_t>(bidi[i])), blen));
        EXPECT_TRUE(is_pattern(nc().stream(kuni[i]), many_size(static_cast<int>(i) + 7)));
        EXPECT_TRUE(delivered(app_->rec(static_cast<kvr_stream_id_t>(nuni[i])), many_size(static_cast<int>(i) + 13)));
    }
    EXPECT_EQ(app_->total_mismatches(), 0u);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, KavriNgtcp2ManyStreams,
                         ::testing::Values(many_case{"kavri_client", kavri_role::client, 0},
                                           many_case{"kavri_server", kavri_role::server, 0},
                                           many_case{"kavri_client_loss", kavri_role::client, 0.05},
                                           many_case{"kavri_server_loss", kavri_role::server, 0.05}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A 1-kB flow-control window ----

class KavriNgtcp2SmallWindow : public KavriNgtcp2Streams, public ::testing::WithParamInterface<kavri_role> {};

// ngtcp2 gives 1024 bytes of stream and connection credit at a time (more as
// it reads). kavri must still move the whole stream, a window at a time.
TEST_P(KavriNgtcp2SmallWindow, KavriSendsThroughAOneKilobyteWindow) {
    link_.delay = 5000;
    kvr_test_ngtcp2_options no;
    no.initial_max_data = 1024;
    no.initial_max_stream_data_bidi_local = 1024;
    no.initial_max_stream_data_bidi_remote = 1024;
    no.initial_max_stream_data_uni = 1024;
    start(GetParam(), no);
    constexpr uint64_t kBytes = 64 * 1024;
    kvr_test_stream_rec *out = app_->open(kconn(), KVR_STREAM_UNI, kBytes, true);
    ASSERT_NE(out, nullptr);
    const bool done = run(
        [&] {
            const kvr_test_ngtcp2_stream *s = nc().stream(static_cast<int64_t>(out->id));
            return s && s->fin_received;
        },
        120 * kSecond);
    const kvr_test_ngtcp2_stream *s = nc().stream(static_cast<int64_t>(out->id));
    EXPECT_TRUE(done) << "kavri accepted " << out->sent << " bytes, ngtcp2 received "
                      << (s ? s->received_bytes : 0) << " of " << kBytes;
    EXPECT_TRUE(is_pattern(s, kBytes));
    EXPECT_EQ(out->send_errors, 0) << out->last_send_error;
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Roles, KavriNgtcp2SmallWindow, ::testing::Values(kavri_role::client, kavri_role::server),
                         [](const auto &info) { return role_name(info.param); });

// kavri's own receive window made small: a receive rate of 1000 bytes per
// second over a 10 ms path keeps the stream window at the 4-kB floor. While
// kavri's application does not read, ngtcp2's echo stops at the window; as it
// reads, the rest comes in.
TEST_F(KavriNgtcp2Streams, KavriClientReceivesThroughASmallWindowAsItReads) {
    link_.delay = 5000;
    kvr_test_ngtcp2_options no;
    no.echo = true;
    kvr_test_engine_options eo;
    eo.settings = [](kvr_conn_settings_t &s) {
        s.enable_stream_rate_limit = 1;
        s.init_recv_window = 4096;
    };
    start(kavri_role::client, no, eo);
    ASSERT_TRUE(nc().peer_transport_params().has_value());
    // What kavri announced for the streams it opens.
    EXPECT_EQ(nc().peer_transport_params()->initial_max_stream_data_bidi_local, 4096u);
    app_->read_on_notify = false;
    constexpr uint64_t kBytes = 200000;
    kvr_stream_settings_t rate{};
    rate.recv_rate_bytes_per_sec = 1000;
    kvr_test_stream_rec *r = app_->open_by_cid(kvr_->cid, kBytes, true, &rate);
    ASSERT_NE(r, nullptr);
    const auto id = static_cast<int64_t>(r->id);
    ASSERT_TRUE(run([&] { return nc().stream(id) && nc().stream(id)->fin_received; })) << "the request did not arrive";
    run([] { return false; }, 2 * kSecond);
    app_->drain(*r);
    EXPECT_GT(r->received, 0u);
    EXPECT_LE(r->received, 4096u) << "more than the window arrived unread";
    EXPECT_FALSE(r->fin);
    app_->read_on_notify = true;
    app_->drain(*r);
    ASSERT_TRUE(run([&] { return r->fin; }, 60 * kSecond)) << "read " << r->received;
    EXPECT_TRUE(delivered(r, kBytes));
    EXPECT_TRUE(is_pattern(nc().stream(id), kBytes));
    expect_clean();
}

// ---- Resets and STOP_SENDING ----

struct reset_case {
    const char *name;
    kavri_role role;
    double loss;  // the reset frames themselves may need resending
};

class KavriNgtcp2Resets : public KavriNgtcp2Streams, public ::testing::WithParamInterface<reset_case> {
  protected:
    void start_case() {
        link_.delay = 5000;
        link_.loss = GetParam().loss;
        start(GetParam().role);
    }
};

// kavri resets its stream: ngtcp2 sees the code and the final size kavri wrote.
TEST_P(KavriNgtcp2Resets, KavriResetReachesNgtcp2WithCodeAndFinalSize) {
    start_case();
    kvr_test_stream_rec *out = app_->open(kconn(), KVR_STREAM_UNI, 10000, false);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run([&] { return out->sent == 10000; }));
    ASSERT_EQ(kvr_stream_reset(out->stream, 0x11), 0);
    ASSERT_TRUE(run([&] {
        const kvr_test_ngtcp2_stream *s = nc().stream(static_cast<int64_t>(out->id));
        return s && s->reset_code.has_value();
    }));
    const kvr_test_ngtcp2_stream *s = nc().stream(static_cast<int64_t>(out->id));
    EXPECT_EQ(*s->reset_code, 0x11u);
    EXPECT_EQ(s->reset_final_size, 10000u);
    EXPECT_FALSE(s->fin_received);
    // Acknowledged, the reset ends kavri's stream.
    EXPECT_TRUE(run([&] { return out->closed == 1; }));
    expect_clean();
}

// ngtcp2 resets a bidirectional stream kavri is still echoing: kavri reports
// the code once, and resets its own side with the same code.
TEST_P(KavriNgtcp2Resets, Ngtcp2ResetReachesKavriWhichResetsItsSideToo) {
    start_case();
    app_->echo = true;
    const int64_t id = ng_open(true, 5000, false);
    ASSERT_GE(id, 0);
    const auto kid = static_cast<kvr_stream_id_t>(id);
    ASSERT_TRUE(run([&] { return app_->rec(kid) && app_->rec(kid)->received == 5000 && nc().stream(id)->received_bytes == 5000; }));
    ASSERT_EQ(nc().reset_stream(id, 0x22), 0);
    ASSERT_TRUE(run([&] { return app_->rec(kid)->reset_reads >= 1 && nc().stream(id)->reset_code.has_value(); }))
        << "kavri reset reads " << app_->rec(kid)->reset_reads;
    const kvr_test_stream_rec &r = *app_->rec(kid);
    // A RESET_STREAM that arrives again (resent after a lost acknowledgement)
    // repeats the closing notification, with the same code.
    if (GetParam().loss == 0) {
        EXPECT_EQ(r.closing, 1);
    } else {
        EXPECT_GE(r.closing, 1);
    }
    EXPECT_EQ(r.closing_err, 0x22);
    EXPECT_EQ(r.received, 5000u);
    EXPECT_EQ(*nc().stream(id)->reset_code, 0x22u);
    EXPECT_EQ(nc().stream(id)->reset_final_size, 5000u);
    EXPECT_TRUE(run([&] { return app_->rec(kid)->closed == 1; }));
    expect_clean();
}

// ngtcp2 sends STOP_SENDING on a stream kavri writes: kavri is told the code
// and answers with RESET_STREAM of that code; later writes are refused.
TEST_P(KavriNgtcp2Resets, Ngtcp2StopSendingMakesKavriResetWithItsCode) {
    start_case();
    kvr_test_stream_rec *out = app_->open(kconn(), KVR_STREAM_UNI, 50000, false);
    ASSERT_NE(out, nullptr);
    const auto id = static_cast<int64_t>(out->id);
    ASSERT_TRUE(run([&] { return nc().stream(id) && nc().stream(id)->received_bytes == 50000; }));
    ASSERT_EQ(nc().stop_sending(id, 0x33), 0);
    ASSERT_TRUE(run([&] { return out->stop_sending == 1 && nc().stream(id)->reset_code.has_value(); }))
        << "stop_sending notifications " << out->stop_sending;
    EXPECT_EQ(out->stop_sending_err, 0x33u);
    EXPECT_EQ(*nc().stream(id)->reset_code, 0x33u);
    EXPECT_EQ(nc().stream(id)->reset_final_size, 50000u);
    ASSERT_NE(out->stream, nullptr);
    EXPECT_EQ(kvr_stream_send(out->stream, reinterpret_cast<const unsigned char *>("late"), 4, 0), -KVR_ESTREAM_RESET);
    EXPECT_TRUE(run([&] { return out->closed == 1; }));
    expect_clean();
}

// kavri closes a stream ngtcp2 is still writing: its STOP_SENDING makes
// ngtcp2 reset the stream with kavri's code (0x10c), so the flow stops.
TEST_P(KavriNgtcp2Resets, KavriStopSendingEndsNgtcp2sStream) {
    start_case();
    constexpr uint64_t kBytes = 4000000;
    const int64_t id = ng_open(false, kBytes, true);
    ASSERT_GE(id, 0);
    const auto kid = static_cast<kvr_stream_id_t>(id);
    ASSERT_TRUE(run([&] { return app_->rec(kid) && app_->rec(kid)->received > 0; }));
    ASSERT_EQ(kvr_stream_close(app_->rec(kid)->stream), 0);
    ASSERT_TRUE(run([&] { return nc().stream(id)->closed; })) << "ngtcp2 still sending";
    EXPECT_EQ(nc().stream(id)->close_code.value_or(0), 0x10cu);
    EXPECT_FALSE(app_->rec(kid)->fin);
    EXPECT_LT(app_->rec(kid)->received, kBytes);
    EXPECT_EQ(app_->rec(kid)->mismatches, 0u);
    EXPECT_TRUE(run([&] { return app_->rec(kid)->closed == 1; }));
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, KavriNgtcp2Resets,
                         ::testing::Values(reset_case{"kavri_client", kavri_role::client, 0},
                                           reset_case{"kavri_server", kavri_role::server, 0},
                                           reset_case{"kavri_client_loss", kavri_role::client, 0.1},
                                           reset_case{"kavri_server_loss", kavri_role::server, 0.1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

#endif
