// Streams end to end between two kavri engines on the in-memory network,
// driven only by the timers the engines ask for: bulk and many small streams
// under loss, reordering and duplication, partial-delivery resets, and the
// notifications of a whole connection's life.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/support/kvr_test_streams.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;
constexpr uint64_t kMB = 1000 * 1000;

// A pair whose both sides run the stream application.
struct stream_pair {
    explicit stream_pair(kvr_test_pair_options o) : p(with_streams(o)), cs(p.client_side), ss(p.server_side) {}
    static kvr_test_pair_options with_streams(kvr_test_pair_options o) {
        o.stream_cbs = kvr_test_streams::callbacks();
        return o;
    }
    void handshake() {
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return p.handshake_done() && p.client_conn && p.server_conn; })) << "no handshake";
    }
    const kvr_test_link_stats &up() { return p.net.stats(p.client_port->node(), p.server_port->node()); }
    void expect_no_conn_error() {
        ASSERT_NE(p.client_conn, nullptr);
        ASSERT_NE(p.server_conn, nullptr);
        EXPECT_EQ(kvr_conn_get_errno(p.client_conn), 0);
        EXPECT_EQ(kvr_conn_get_errno(p.server_conn), 0);
        EXPECT_EQ(p.client_ev.closing, 0);
        EXPECT_EQ(p.server_ev.closing, 0);
    }
    kvr_test_pair p;
    kvr_test_streams cs, ss;
};

kvr_test_link_config lossy_link() {
    kvr_test_link_config l;
    l.delay = 5000;
    l.loss = 0.05;
    l.reorder = 0.05;
    l.reorder_delay = 3000;
    l.duplicate = 0.05;
    return l;
}

// Every stream's bytes arrived exactly once, in order, with the FIN.
void expect_delivered(kvr_test_stream_rec &got, uint64_t bytes) {
    SCOPED_TRACE(got.id);
    EXPECT_TRUE(got.fin);
    EXPECT_EQ(got.received, bytes);
    EXPECT_EQ(got.mismatches, 0u) << "first wrong byte at " << got.first_mismatch.value_or(0);
    EXPECT_EQ(got.reset_reads, 0);
    EXPECT_EQ(got.recv_errors, 0) << got.last_recv_error;
}

// ---- Bulk: one stream, 100 MB ----

// KVR_TEST_BULK_MB changes the size (e.g. for a quick run): 100 MB take
// some 11-14 s under the sanitizers, 20 MB under 3 s.
uint64_t bulk_bytes() {
    const char *v = std::getenv("KVR_TEST_BULK_MB");
    return (v != nullptr ? std::strtoull(v, nullptr, 10) : 100) * kMB;
}

TEST(StreamEndToEnd, HundredMegabytesOverOneStreamArriveByteExactUnderLossReorderingAndDuplication) {
    kvr_test_pair_options o;
    o.link = lossy_link();
    stream_pair sp(o);
    sp.p.net.set_tracing(false);
    sp.handshake();
    const uint64_t total = bulk_bytes();
    // Unidirectional, so each side's stream ends without the other writing.
    kvr_test_stream_rec *r = sp.cs.open(sp.p.client_conn, KVR_STREAM_UNI, total, true);
    ASSERT_NE(r, nullptr);
    const kvr_stream_id_t id = r->id;
    EXPECT_EQ(id & 3, 2u) << "a client unidirectional stream";
    EXPECT_EQ(kvr_stream_get_direction(r->stream), KVR_STREAM_UNI);
    ASSERT_TRUE(sp.p.run([&] { return sp.ss.rec(id) != nullptr && sp.ss.rec(id)->fin; }, 3600 * kSecond))
        << "received " << (sp.ss.rec(id) ? sp.ss.rec(id)->received : 0) << " of " << total;
    expect_delivered(*sp.ss.rec(id), total);
    EXPECT_EQ(r->sent, total);
    EXPECT_EQ(r->send_errors, 0) << r->last_send_error;
    // The stream ends on both sides once its data is acknowledged.
    EXPECT_TRUE(sp.p.run([&] { return r->closed == 1 && sp.ss.rec(id)->closed == 1; }, 60 * kSecond));
    sp.expect_no_conn_error();
    // The link did lose, reorder and duplicate.
    EXPECT_GT(sp.up().lost, 0u);
    EXPECT_GT(sp.up().reordered, 0u);
    EXPECT_GT(sp.up().duplicated, 0u);
}

// ---- Many small streams, echoed ----

constexpr int kSmallStreams = 1000;

uint64_t small_size(int i) { return 1 + (static_cast<uint64_t>(i) * 7919) % 3000; }

// Bidirectional streams the server echoes, or one-way streams; either way
// the server allows fewer at once than the test opens, so its credit must
// come back as streams end.
class StreamEndToEndMany : public ::testing::TestWithParam<kvr_stream_direction_t> {};

TEST_P(StreamEndToEndMany, ThousandSmallStreamsArriveByteExactUnderLossReorderingAndDuplication) {
    const kvr_stream_direction_t dir = GetParam();
    const bool bidi = dir == KVR_STREAM_BIDI;
    kvr_test_pair_options o;
    o.link = lossy_link();
    o.seed = 7;
    o.server_settings = [](kvr_conn_settings_t &s) {
        s.max_streams_bidi = 64;
        s.max_streams_uni = 64;
    };
    stream_pair sp(o);
    sp.p.net.set_tracing(false);
    sp.ss.echo = true;
    sp.handshake();
    std::vector<kvr_stream_id_t> ids;
    // A refused open writes STREAMS_BLOCKED: the next try waits a while.
    kvr_usec_t retry_at = 0;
    auto open_more = [&] {
        while (ids.size() < kSmallStreams && sp.p.clock.now() >= retry_at) {
            kvr_test_stream_rec *r = sp.cs.open(sp.p.client_conn, dir, small_size(static_cast<int>(ids.size())), true);
            if (r == nullptr) {
                retry_at = sp.p.clock.now() + 5000;  // out of credit until the server's MAX_STREAMS
                break;
            }
            ids.push_back(r->id);
        }
    };
    open_more();
    EXPECT_LE(ids.size(), 64u) << "opened beyond the peer's stream limit";
    // Done when every stream reached its end: the echo back at the client,
    // or the one-way stream at the server.
    kvr_test_streams &done_at = bidi ? sp.cs : sp.ss;
    ASSERT_TRUE(sp.p.run(
        [&] {
            open_more();
            return ids.size() == kSmallStreams && done_at.count_fin() == kSmallStreams;
        },
        600 * kSecond))
        << "opened " << ids.size() << ", complete " << done_at.count_fin();
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_NE(sp.ss.rec(ids[i]), nullptr);
        expect_delivered(*sp.ss.rec(ids[i]), small_size(static_cast<int>(i)));  // the request
        if (bidi) {
            expect_delivered(*sp.cs.rec(ids[i]), small_size(static_cast<int>(i)));  // its echo
        }
        EXPECT_EQ(ids[i] & 3, bidi ? 0u : 2u);
        EXPECT_EQ(sp.ss.rec(ids[i])->created, 1);
    }
    // Each stream ends once on each side.
    EXPECT_TRUE(sp.p.run([&] { return sp.cs.count_closed() == kSmallStreams && sp.ss.count_closed() == kSmallStreams; },
                         60 * kSecond))
        << sp.cs.count_closed() << " " << sp.ss.count_closed();
    sp.expect_no_conn_error();
    EXPECT_GT(sp.up().lost, 0u);
    EXPECT_GT(sp.up().duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Directions, StreamEndToEndMany, ::testing::Values(KVR_STREAM_BIDI, KVR_STREAM_UNI),
                         [](const auto &info) { return std::string(info.param == KVR_STREAM_BIDI ? "echoed_bidi" : "uni"); });

// ---- RESET_STREAM_AT ----

struct reset_at_case {
    const char *name;
    double loss;
    uint64_t written;   // bytes written before the reset
    uint64_t reliable;  // reliable size
    bool read_later;    // the receiver reads only after the reset arrived
    uint64_t lowered = 0;  // non-zero: a second reset lowers the reliable size to it
};

class StreamResetAt : public ::testing::TestWithParam<reset_at_case> {};

TEST_P(StreamResetAt, DeliversExactlyTheReliablePrefixThenTheReset) {
    const reset_at_case &c = GetParam();
    kvr_test_pair_options o;
    o.link.delay = 5000;
    o.link.loss = c.loss;
    o.seed = 3;
    o.client_settings = [](kvr_conn_settings_t &s) { s.enable_reset_stream_at = 1; };
    o.server_settings = [](kvr_conn_settings_t &s) { s.enable_reset_stream_at = 1; };
    stream_pair sp(o);
    sp.ss.read_on_notify = !c.read_later;
    sp.handshake();
    kvr_test_stream_rec *r = sp.cs.open(sp.p.client_conn, KVR_STREAM_BIDI, c.written, false);
    ASSERT_NE(r, nullptr);
    const kvr_stream_id_t id = r->id;
    ASSERT_TRUE(sp.p.run([&] { return r->sent == c.written; }, 30 * kSecond)) << "written " << r->sent;
    ASSERT_EQ(kvr_stream_set_reliable_size(r->stream, c.reliable), 0);
    ASSERT_EQ(kvr_stream_reset(r->stream, 0x3e), 0);
    EXPECT_EQ(kvr_stream_send(r->stream, reinterpret_cast<const unsigned char *>("x"), 1, 0), -KVR_ESTREAM_RESET);
    const uint64_t reliable = c.lowered != 0 ? c.lowered : c.reliable;
    if (c.lowered != 0) {
        // Before the peer acknowledged the first one (afterwards the promise
        // is kept already and cannot shrink).
        EXPECT_EQ(kvr_stream_set_reliable_size(r->stream, c.reliable + 1), -KVR_ESTATE) << "raised";
        ASSERT_EQ(kvr_stream_set_reliable_size(r->stream, c.lowered), 0);
        EXPECT_EQ(kvr_stream_reset(r->stream, 0x3f), -KVR_ESTATE) << "another code";
        ASSERT_EQ(kvr_stream_reset(r->stream, 0x3e), 0);
    }
    kvr_test_stream_rec *seen = nullptr;
    if (c.read_later) {
        sp.p.run([] { return false; }, 3 * kSecond);  // everything up to the reliable size has arrived
        seen = sp.ss.rec(id);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->received, 0u);
        sp.ss.drain(*seen);
        sp.ss.drain(*seen);
    } else {
        ASSERT_TRUE(sp.p.run([&] { return (seen = sp.ss.rec(id)) != nullptr; }, 10 * kSecond));
    }
    kvr_test_stream_rec &got = *seen;
    if (!c.read_later) {
        ASSERT_TRUE(sp.p.run([&] { return got.reset_reads >= 1; }, 60 * kSecond)) << "read " << got.received;
    }
    EXPECT_EQ(got.received, reliable);
    EXPECT_EQ(got.received_at_reset, reliable);
    EXPECT_GE(got.reset_reads, 1);
    EXPECT_EQ(got.mismatches, 0u) << "first wrong byte at " << got.first_mismatch.value_or(0);
    EXPECT_FALSE(got.fin);
    EXPECT_EQ(got.closing, 1);
    EXPECT_EQ(got.closing_err, 0x3e);
    EXPECT_EQ(got.recv_errors, 0) << got.last_recv_error;
    sp.expect_no_conn_error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamResetAt,
    ::testing::Values(reset_at_case{"prefix_read_as_it_arrives", 0, 200000, 70000, false},
                      reset_at_case{"prefix_read_after_the_reset", 0, 200000, 70000, true},
                      reset_at_case{"all_written_is_reliable", 0, 50000, 50000, true},
                      reset_at_case{"zero_reliable_is_a_plain_reset", 0, 50000, 0, true},
                      reset_at_case{"prefix_under_loss", 0.05, 300000, 123457, false},
                      reset_at_case{"lowered_by_a_second_reset", 0, 200000, 70000, true, 30000}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the peer's reset_stream_at a reliable size cannot be promised, and a
// reliable size beyond what was written must wait.
TEST(StreamResetAtRefusal, ReliableSizeNeedsThePeersSettingAndTheWrittenBytes) {
    for (const bool server_on : {false, true}) {
        SCOPED_TRACE(server_on);
        kvr_test_pair_options o;
        o.link.delay = 5000;
        o.client_settings = [](kvr_conn_settings_t &s) { s.enable_reset_stream_at = 1; };
        o.server_settings = [&](kvr_conn_settings_t &s) { s.enable_reset_stream_at = server_on ? 1 : 0; };
        stream_pair sp(o);
        sp.handshake();
        kvr_test_stream_rec *r = sp.cs.open(sp.p.client_conn, KVR_STREAM_BIDI, 1000, false);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(sp.p.run([&] { return r->sent == 1000; }));
        if (!server_on) {
            EXPECT_EQ(kvr_stream_set_reliable_size(r->stream, 500), -KVR_ESTATE);
            continue;
        }
        ASSERT_EQ(kvr_stream_set_reliable_size(r->stream, 5000), 0);
        EXPECT_EQ(kvr_stream_reset(r->stream, 7), -KVR_EAGAIN);
        sp.p.run([] { return false; }, kSecond);
        ASSERT_NE(sp.ss.rec(r->id), nullptr);
        EXPECT_EQ(sp.ss.rec(r->id)->closing, 0) << "a refused reset reached the peer";
        sp.cs.write(*r, 4000, false);
        ASSERT_TRUE(sp.p.run([&] { return r->sent == 5000; }));
        EXPECT_EQ(kvr_stream_reset(r->stream, 7), 0);
        ASSERT_TRUE(sp.p.run([&] { return sp.ss.rec(r->id)->reset_reads >= 1; }, 10 * kSecond));
        EXPECT_EQ(sp.ss.rec(r->id)->received, 5000u);
        EXPECT_EQ(sp.ss.rec(r->id)->closing_err, 7);
    }
}

// ---- A small receive window, read outside the callbacks ----

// A receive rate of 1000 bytes per second keeps the client's stream window
// at its 4-kB floor. The client's application first leaves the server's echo
// unread, then reads from outside any callback (as after its own timer):
// the window it frees must reach the server, or the echo stalls.
TEST(StreamEndToEndWindow, ReadingOutsideACallbackReopensASmallWindow) {
    kvr_test_pair_options o;
    o.link.delay = 5000;
    o.client_settings = [](kvr_conn_settings_t &s) {
        s.enable_stream_rate_limit = 1;
        s.init_recv_window = 4096;
    };
    stream_pair sp(o);
    sp.ss.echo = true;
    sp.cs.read_on_notify = false;
    sp.handshake();
    constexpr uint64_t kBytes = 100000;
    kvr_stream_settings_t rate{};
    rate.recv_rate_bytes_per_sec = 1000;
    kvr_test_stream_rec *r = sp.cs.open_by_cid(sp.p.client_cid, kBytes, true, &rate);
    ASSERT_NE(r, nullptr);
    const kvr_stream_id_t id = r->id;
    ASSERT_TRUE(sp.p.run([&] { return sp.ss.rec(id) != nullptr && sp.ss.rec(id)->fin; })) << "no request";
    sp.p.run([] { return false; }, 2 * kSecond);
    sp.cs.drain(*r);
    EXPECT_GT(r->received, 0u);
    EXPECT_LE(r->received, 4096u) << "more than the window arrived unread";
    sp.cs.read_on_notify = true;
    sp.cs.drain(*r);
    ASSERT_TRUE(sp.p.run([&] { return r->fin; }, 30 * kSecond)) << "read " << r->received << " of " << kBytes;
    expect_delivered(*r, kBytes);
    sp.expect_no_conn_error();
}

// ---- A whole connection's life ----

// Handshake, streams of every kind both ways, then a close: everything runs
// off the engines' own timer requests, and each application is told of each
// stream's end and the connection's end exactly once.
TEST(StreamEndToEndLifecycle, StreamsAndConnectionEndWithEachNotificationOnce) {
    kvr_test_pair_options o;
    o.link.delay = 10000;
    stream_pair sp(o);
    sp.ss.echo = true;
    sp.cs.echo = true;
    sp.handshake();
    kvr_test_stream_rec *cb = sp.cs.open(sp.p.client_conn, KVR_STREAM_BIDI, 30000, true);
    kvr_test_stream_rec *cu = sp.cs.open(sp.p.client_conn, KVR_STREAM_UNI, 20000, true);
    kvr_test_stream_rec *sb = sp.ss.open(sp.p.server_conn, KVR_STREAM_BIDI, 10000, true);
    kvr_test_stream_rec *su = sp.ss.open(sp.p.server_conn, KVR_STREAM_UNI, 5000, true);
    // Left open at the close: the connection's end must end it too.
    kvr_test_stream_rec *open_one = sp.cs.open(sp.p.client_conn, KVR_STREAM_BIDI, 1000, false);
    ASSERT_TRUE(cb && cu && sb && su && open_one);
    EXPECT_EQ(cb->id, 0u);
    EXPECT_EQ(cu->id, 2u);
    EXPECT_EQ(sb->id, 1u);
    EXPECT_EQ(su->id, 3u);
    EXPECT_EQ(open_one->id, 4u);
    ASSERT_TRUE(sp.p.run([&] {
        return cb->fin && sb->fin && sp.ss.rec(cu->id) && sp.ss.rec(cu->id)->fin && sp.cs.rec(su->id) &&
               sp.cs.rec(su->id)->fin && sp.ss.rec(open_one->id) && sp.ss.rec(open_one->id)->received == 1000;
    }, 20 * kSecond));
    expect_delivered(*cb, 30000);
    expect_delivered(*sb, 10000);
    expect_delivered(*sp.ss.rec(cu->id), 20000);
    expect_delivered(*sp.cs.rec(su->id), 5000);
    // The finished streams end on both sides; the open one stays.
    ASSERT_TRUE(sp.p.run([&] { return sp.cs.count_closed() == 4 && sp.ss.count_closed() == 4; }, 10 * kSecond))
        << sp.cs.count_closed() << " " << sp.ss.count_closed();
    EXPECT_EQ(open_one->closed, 0);
    sp.expect_no_conn_error();

    ASSERT_EQ(kvr_conn_close(sp.p.client, sp.p.client_cid), 0);
    ASSERT_TRUE(sp.p.run([&] { return sp.p.both_closed(); }, 10 * kSecond));
    sp.p.run([] { return false; }, 5 * kSecond);  // nothing more may come
    EXPECT_EQ(sp.p.client_ev.conn_closed, 1);
    EXPECT_EQ(sp.p.server_ev.conn_closed, 1);
    EXPECT_EQ(kvr_test_pair::conns(sp.p.client), 0u);
    EXPECT_EQ(kvr_test_pair::conns(sp.p.server), 0u);
    for (auto *app : {&sp.cs, &sp.ss}) {
        EXPECT_EQ(app->streams().size(), 5u);
        for (auto &[id, r] : app->streams()) {
            SCOPED_TRACE(id);
            EXPECT_EQ(r.closed, 1);
            EXPECT_EQ(r.created, 1);
            EXPECT_EQ(r.send_errors, 0) << r.last_send_error;
            EXPECT_EQ(r.recv_errors, 0) << r.last_recv_error;
        }
    }
}

}  // namespace
