// The receive side between two kavri engines on the in-memory network: a
// connection window far smaller than the data, a reader that takes little
// at a time, and a stream the application refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

std::string bytes_of(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// Sends the rest of data whenever the stream may write; FIN with the end.
struct sender {
    std::string_view data;
    size_t done = 0;
    kvr_int_t on_write(kvr_stream_t *s) {
        while (done < data.size()) {
            const ssize_t n = kvr_stream_send(s, reinterpret_cast<const unsigned char *>(data.data()) + done,
                                              data.size() - done, 1);
            if (n <= 0) {
                return n == -KVR_EAGAIN || n == 0 ? 0 : static_cast<kvr_int_t>(n);
            }
            done += static_cast<size_t>(n);
        }
        return 0;
    }
};

// A server whose connection window is 63000 bytes: a receive rate of
// 100 kB/s puts it at its floor, and the window updates keep it there.
kvr_test_pair_options small_window(uint64_t seed, double loss) {
    kvr_test_pair_options o;
    o.seed = seed;
    o.link.loss = loss;
    o.link.reorder = loss;
    o.server_settings = [](kvr_conn_settings_t &s) { s.recv_rate_bytes_per_sec = 100000; };
    return o;
}

bool ready(kvr_test_pair &p) {
    return p.run([&] { return p.handshake_done(); }) && p.client_conn != nullptr && p.server_conn != nullptr;
}

// 600 kB through a 63000-byte connection window, read 700 bytes a call:
// every byte arrives in order, and the credit the reader returns is what
// keeps the sender going.
TEST(StreamRecvE2e, SmallConnectionWindowAndASlowReader) {
    for (uint64_t seed : {1, 4}) {
        SCOPED_TRACE(seed);
        kvr_test_pair p(small_window(seed, seed == 1 ? 0.0 : 0.04));
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(ready(p));
        ASSERT_EQ(p.server_conn->conn_flow_ctl.fc_recv_windows_size, 63000u);
        const std::string data = bytes_of(600 * 1000 + 3, 11);
        sender tx{data};
        p.client_ev.on_stream_write = [&](kvr_stream_t *s) { return tx.on_write(s); };
        std::string got;
        bool fin_seen = false;
        p.server_ev.on_stream_read = [&](kvr_stream_t *s) -> kvr_int_t {
            unsigned char buf[700];
            for (;;) {
                uint8_t fin = 0;
                const ssize_t n = kvr_stream_recv(s, buf, sizeof(buf), &fin);
                if (n < 0) {
                    return 0;
                }
                got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
                if (fin != 0) {
                    fin_seen = true;
                    return 0;
                }
            }
        };
        ASSERT_NE(kvr_stream_create(p.client, p.client_cid, nullptr, nullptr), nullptr);
        ASSERT_TRUE(p.run([&] { return fin_seen; }, 120 * kSecond)) << got.size() << " bytes arrived";
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        const kvr_conn_flow_ctl_t &fc = p.server_conn->conn_flow_ctl;
        EXPECT_EQ(fc.fc_data_read, data.size());
        EXPECT_EQ(fc.fc_data_recved, data.size());
        EXPECT_LE(fc.fc_data_recved, fc.fc_max_data_can_recv);
        EXPECT_LE(fc.fc_recv_windows_size, KVR_MAX_STREAM_WINDOW);
        EXPECT_EQ(p.server_conn->conn_err, 0u);
        EXPECT_EQ(p.client_conn->conn_err, 0u);
    }
}

// The server refuses the client's first stream; everything sent on it is
// dropped, yet it used connection credit that must come back, or the second
// stream, sent after it, would wait forever.
TEST(StreamRecvE2e, ARefusedStreamDoesNotStarveTheConnection) {
    kvr_test_pair p(small_window(2, 0.0));
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(ready(p));
    p.server_ev.on_stream_create = [](kvr_stream_t *s) -> kvr_int_t { return kvr_stream_id(s) == 0 ? -1 : 0; };
    const std::string refused = bytes_of(300 * 1000, 5);
    const std::string wanted = bytes_of(20 * 1000, 6);
    sender tx0{refused};
    sender tx4{wanted};
    p.client_ev.on_stream_write = [&](kvr_stream_t *s) {
        return kvr_stream_id(s) == 0 ? tx0.on_write(s) : tx4.on_write(s);
    };
    kvr_stream_t *s0 = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    ASSERT_NE(s0, nullptr);
    ASSERT_EQ(tx0.on_write(s0), 0);
    ASSERT_TRUE(p.run([&] { return tx0.done == refused.size(); }, 60 * kSecond)) << tx0.done << " bytes sent";
    kvr_stream_t *s4 = kvr_stream_create(p.client, p.client_cid, nullptr, nullptr);
    ASSERT_NE(s4, nullptr);
    ASSERT_TRUE(p.run([&] { return p.server_ev.streams[4].fin; }, 60 * kSecond)) << "the second stream starved";
    EXPECT_TRUE(p.server_ev.streams[4].data == wanted);
    EXPECT_TRUE(p.server_ev.streams[0].data.empty());
    const kvr_conn_flow_ctl_t &fc = p.server_conn->conn_flow_ctl;
    EXPECT_EQ(fc.fc_data_recved, refused.size() + wanted.size());
    EXPECT_EQ(fc.fc_data_read, fc.fc_data_recved);
    EXPECT_EQ(p.server_conn->conn_err, 0u);
    EXPECT_EQ(p.client_conn->conn_err, 0u);
}

}  // namespace
