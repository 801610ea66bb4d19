// Streams between two kavri engines on the in-memory network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "tests/support/kvr_test_pair.h"

namespace {

// Runs a client and a server engine against each other and checks that bulk data, FINs, resets and
// 0-RTT data arrive intact. Tests install read or write callbacks on the pair, then drive both
// sides with run() until a condition holds or the time limit passes. Conditions mostly look at the
// events recorded per stream id for each side. Ordinary tests wait for established() before
// opening a stream, while the 0-RTT test writes before that and needs a ticket from an earlier
// connection. Times are in microseconds.
constexpr kvr_usec_t kSecond = 1000000;

// Produces the same bytes for the same length and seed, so the expected data can be compared
// whole, and different seeds keep mixed-up streams from matching. The 32-bit state wraps by
// design. The top byte is used because the low bits of such a generator repeat after short
// periods.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Writes what is left of `data` on each write notice, FIN with the last byte.
struct writer {
    std::string data;
    size_t sent = 0;
    bool fin_sent = false;
    // Sends until the FIN is taken or the stream accepts no more, and resumes from sent on the
    // next call. Being blocked is reported as 0, since it is normal in a write notice; other
    // errors go back to the caller.
    kvr_int_t step(kvr_stream_t *s) {
        while (!fin_sent) {
            // FIN is requested on every call, even when only part of the rest may be taken. It
            // counts as sent only once the whole rest was accepted.
            const ssize_t n = kvr_stream_send(s, reinterpret_cast<const unsigned char *>(data.data()) + sent,
                                              data.size() - sent, 1);
            if (n < 0) {
                return n == -KVR_EAGAIN ? 0 : static_cast<kvr_int_t>(n);
            }
            sent += static_cast<size_t>(n);
            // For empty data a return of 0 already completes the stream, as 0 equals the size.
            // That is why this comes before the check for no progress.
            fin_sent = sent == data.size();
            // Nothing was taken and data remains, so looping on would spin without progress.
            if (n == 0 && !fin_sent) {
                return 0;
            }
        }
        return 0;
    }
};

// The server's side alone is not enough: the client must also have seen the handshake confirmed.
bool established(const kvr_test_pair &p) {
    return p.handshake_done() && (p.client_conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0;
}

kvr_test_pair_options lossy(uint64_t seed) {
    kvr_test_pair_options o;
    o.seed = seed;
    o.link.loss = 0.05;
    o.link.reorder = 0.05;
    return o;
}

TEST(StreamE2e, BulkBytesArriveByteExactAndBothStreamsClose) {
    // Seed 1 runs on the default link and seed 2 on one with loss and reordering, so the same
    // checks also cover recovery.
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE(seed);
        kvr_test_pair p(seed == 1 ? kvr_test_pair_options{} : lossy(seed));
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return established(p); }));
        // The length is 1048593 bytes, which is 128 reads of 8192 bytes and 17 over, so the data
        // does not end on a buffer boundary.
        writer w{pattern(1024 * 1024 + 17, 7)};
        const std::string reply = "done";
        p.client_ev.on_stream_write = [&](kvr_stream_t *s) { return w.step(s); };
        // The server answers on the same stream once everything arrived.
        bool replied = false;
        // This handler does its own reading, so it also fills in the stream's event record that
        // the checks below compare.
        p.server_ev.on_stream_read = [&](kvr_stream_t *s) -> kvr_int_t {
            kvr_test_stream_events &se = p.server_ev.streams[kvr_stream_id(s)];
            unsigned char buf[8192];
            for (;;) {
                uint8_t fin = 0;
                const ssize_t n = kvr_stream_recv(s, buf, sizeof(buf), &fin);
                // Having nothing more to read ends up here too, so the handler returns 0 and waits
                // for the next notice.
                if (n < 0) {
                    return 0;
                }
                se.data.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
                if (fin != 0) {
                    se.fin = true;
                    if (!replied) {
                        // The reply counts as sent only if all of it was taken together with its
                        // FIN.
                        replied = kvr_stream_send(s, reinterpret_cast<const unsigned char *>(reply.data()),
                                                  reply.size(), 1) == static_cast<ssize_t>(reply.size());
                    }
                    return 0;
                }
            }
        };
        // The first bidirectional stream a client opens has id 0 and the next has id 4, which is
        // why the event records are looked up under these numbers.
        kvr_stream_t *s = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(p.run([&] { return p.client_ev.streams[0].fin; }, 120 * kSecond)) << "no reply";
        EXPECT_EQ(p.server_ev.streams[0].data.size(), w.data.size());
        EXPECT_TRUE(p.server_ev.streams[0].data == w.data);
        EXPECT_EQ(p.client_ev.streams[0].data, reply);
        // Both sides finished: each destroys its stream after a while.
        ASSERT_TRUE(p.run([&] { return p.client_ev.streams[0].closed == 1 && p.server_ev.streams[0].closed == 1; },
                          30 * kSecond));
        EXPECT_EQ(p.client_conn->conn_err, 0u);
        EXPECT_EQ(p.server_conn->conn_err, 0u);
        EXPECT_EQ(p.client_conn->finished_streams, 1u);
        EXPECT_EQ(p.server_conn->finished_streams, 1u);
    }
}

TEST(StreamE2e, AResetReachesThePeerAndIsEchoed) {
    kvr_test_pair p;
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return established(p); }));
    kvr_stream_t *s = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    const std::string data = pattern(5000, 3);
    // Sent without FIN, so the sending side is still open when the reset comes.
    ASSERT_EQ(kvr_stream_send(s, reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    // Waits until the server has read everything, so that the reset cannot overtake the data and
    // the server's stream surely exists.
    ASSERT_TRUE(p.run([&] { return p.server_ev.streams[0].data.size() == data.size(); }));
    ASSERT_EQ(kvr_stream_reset(s, 42), 0);
    // The client's record turns true only when the server's own reset has come back, so this
    // covers both directions.
    ASSERT_TRUE(p.run([&] { return p.server_ev.streams[0].reset && p.client_ev.streams[0].reset; }));
    kvr_stream_t *peer = kvr_find_stream_by_id(0, p.server_conn->streams_hash);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->stream_err, 42u);
    // The server's own side was reset with the same code.
    EXPECT_EQ(peer->reset_at.send_error, 42u);
    EXPECT_EQ(p.server_conn->conn_err, 0u);
    EXPECT_EQ(p.client_conn->conn_err, 0u);
    // Connection credit of the reset came back on both ends.
    EXPECT_EQ(p.server_conn->conn_flow_ctl.fc_data_read, p.server_conn->conn_flow_ctl.fc_data_recved);
}

TEST(StreamE2e, CallbacksReadAndWriteOtherStreams) {
    kvr_test_pair p;
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return established(p); }));
    const std::string a = pattern(20000, 1), b = pattern(30000, 2);
    kvr_stream_t *sa = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    kvr_stream_t *sb = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    // The client writes both streams from the notice of the first only.
    writer wa{a}, wb{b};
    // Notices for the second stream are ignored, so its data can only get out through the first
    // stream's notice. An error from the second writer is returned before the first one runs.
    p.client_ev.on_stream_write = [&](kvr_stream_t *s) -> kvr_int_t {
        if (s != sa) {
            return 0;
        }
        const kvr_int_t r = wb.step(sb);
        return r != 0 ? r : wa.step(sa);
    };
    // The server reads both from whichever notice comes, and answers each
    // from the notice of the other.
    std::string got[2];
    bool fin[2] = {false, false}, answered[2] = {false, false};
    p.server_ev.on_stream_read = [&](kvr_stream_t *) -> kvr_int_t {
        for (int i = 0; i < 2; i++) {
            // Index 0 maps to stream 0 and index 1 to stream 4. The lookup gives null until the
            // peer's stream exists here, so it is repeated on each notice.
            kvr_stream_t *s = kvr_find_stream_by_id(static_cast<kvr_stream_id_t>(4 * i), p.server_conn->streams_hash);
            if (s == nullptr || fin[i]) {
                continue;
            }
            unsigned char buf[4096];
            uint8_t f = 0;
            ssize_t n;
            while ((n = kvr_stream_recv(s, buf, sizeof(buf), &f)) >= 0) {
                got[i].append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
                // Stops at FIN and remembers it, so later notices do not read a finished stream
                // again.
                if (f != 0) {
                    fin[i] = true;
                    break;
                }
            }
        }
        for (int i = 0; i < 2; i++) {
            // Picks the opposite stream: 4 for index 0, and 0 for index 1.
            kvr_stream_t *other = kvr_find_stream_by_id(static_cast<kvr_stream_id_t>(4 * (1 - i)),
                                                        p.server_conn->streams_hash);
            if (fin[i] && !answered[i] && other != nullptr) {
                kvr_stream_t *s = kvr_find_stream_by_id(static_cast<kvr_stream_id_t>(4 * i), p.server_conn->streams_hash);
                const unsigned char x = static_cast<unsigned char>('0' + i);
                // Stays false if the byte and its FIN were not taken, so the next notice tries
                // again. Stream 0 is answered with "0" and stream 4 with "1".
                answered[i] = s != nullptr && kvr_stream_send(s, &x, 1, 1) == 1;
            }
        }
        return 0;
    };
    ASSERT_TRUE(p.run([&] { return p.client_ev.streams[0].fin && p.client_ev.streams[4].fin; }, 30 * kSecond));
    EXPECT_TRUE(got[0] == a);
    EXPECT_TRUE(got[1] == b);
    EXPECT_EQ(p.client_ev.streams[0].data, "0");
    EXPECT_EQ(p.client_ev.streams[4].data, "1");
    EXPECT_EQ(p.client_conn->conn_err, 0u);
    EXPECT_EQ(p.server_conn->conn_err, 0u);
}

// ---- 0-RTT ----

std::string ticket_key(char fill) { return std::string(48, fill); }

// Replaces the value of one "name=value" entry of a parameter text.
void set_param(std::string &tp, const std::string &name, uint64_t value) {
    const size_t at = tp.find(name + "=");
    // A fatal failure returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_NE(at, std::string::npos) << name << " in " << tp;
    const size_t from = at + name.size() + 1;
    size_t to = from;
    while (to < tp.size() && tp[to] >= '0' && tp[to] <= '9') {
        to++;
    }
    // Only the digits are replaced, and the new number may have a different length:
    // "initial_max_data=70000" becomes "initial_max_data=5000" and the entries around it stay as
    // they were.
    tp.replace(from, to - from, std::to_string(value));
}

struct ticket {
    std::string session, tp;
};

// Runs one complete connection to obtain what a later 0-RTT attempt needs. The session and the
// transport parameters are reported through events, so it waits for both before closing. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; callers check the
// result.
ticket first_connection(char key) {
    kvr_test_pair_options o;
    o.session_ticket_key = ticket_key(key);
    kvr_test_pair first(o);
    ticket t;
    EXPECT_NE(first.connect(), nullptr);
    EXPECT_TRUE(first.run([&] {
        return established(first) && !first.client_ev.session.empty() && !first.client_ev.tp.empty();
    }));
    t.session = first.client_ev.session;
    t.tp = first.client_ev.tp;
    kvr_conn_close(first.client, first.client_cid);
    first.run([&] { return first.client_ev.conn_closed >= 1; });
    return t;
}

class StreamE2e0rtt : public ::testing::TestWithParam<bool> {};

TEST_P(StreamE2e0rtt, EarlyWritesKeepTheRememberedLimitsAndArriveEitherWay) {
    // When true, the second server has the key that made the ticket and can accept it. When false,
    // its key differs, so the early data is refused and has to be sent again after the handshake.
    const bool accepted = GetParam();
    ticket t = first_connection('a');
    ASSERT_FALSE(t.tp.empty());
    // Remembered limits smaller than a 0-RTT flight.
    ASSERT_NO_FATAL_FAILURE(set_param(t.tp, "initial_max_stream_data_bidi_remote", 3000));
    ASSERT_NO_FATAL_FAILURE(set_param(t.tp, "initial_max_data", 5000));

    kvr_test_pair_options o;
    o.session_ticket_key = ticket_key(accepted ? 'a' : 'b');
    kvr_test_pair p(o);
    kvr_conn_ssl_config_t ssl{};
    // The configuration only points into the strings of t, which therefore has to stay alive and
    // unchanged while it is in use.
    ssl.session_ticket_data = t.session.data();
    ssl.session_ticket_len = t.session.size();
    ssl.transport_parameter_data = t.tp.data();
    ssl.transport_parameter_data_len = t.tp.size();
    ASSERT_NE(p.connect(&ssl), nullptr);
    ASSERT_NE(p.client_conn, nullptr);
    ASSERT_TRUE(kvr_conn_is_ready_to_send_early_data(p.client_conn));

    const std::string data = pattern(100000, 9);
    writer w{data};
    kvr_stream_t *s = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The first send takes 3000 of the 100000 bytes; after that the stream is blocked, which
    // step() reports as 0.
    ASSERT_EQ(w.step(s), 0) << p.client_conn->conn_err;
    // 0-RTT took exactly the remembered stream credit.
    EXPECT_EQ(w.sent, 3000u);
    EXPECT_EQ(s->stream_send_offset, 3000u);
    EXPECT_NE(p.client_conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT, 0u);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_HAS_0RTT, 0u);
    // All early bytes are kept, since a rejection means they must be sent again.
    EXPECT_EQ(s->stream_write_buff_list.total_len, 3000u);

    // Installed only after the early write, so that 3000 is exactly what one call achieved. Later
    // notices continue from that offset, even after a rejection, because resending the early bytes
    // is left to the transport.
    p.client_ev.on_stream_write = [&](kvr_stream_t *st) { return w.step(st); };
    ASSERT_TRUE(p.run([&] { return p.server_ev.streams[0].fin; }, 30 * kSecond)) << "stream did not arrive";
    EXPECT_TRUE(p.server_ev.streams[0].data == data);
    const kvr_0rtt_flag_t outcome = accepted ? KVR_0RTT_ACCEPT : KVR_0RTT_REJECT;
    EXPECT_EQ(kvr_conn_get_stats(p.client, p.client_cid).early_data_flag, outcome);
    // The kept copies are gone once the outcome is known.
    EXPECT_TRUE(kvr_list_empty(&s->stream_write_buff_list.write_buff_list));
    EXPECT_EQ(p.client_conn->conn_err, 0u);
    EXPECT_EQ(p.server_conn->conn_err, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcome, StreamE2e0rtt, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "accepted" : "rejected"; });

}  // namespace
