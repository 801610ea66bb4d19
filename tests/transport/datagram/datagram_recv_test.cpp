// Received DATAGRAM frames through the frame dispatcher: the size limit and
// its error, what reaches the application, and the receive delay it gets.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two vectors run in parallel, one entry in each per callback, so a datagram that causes no
// call leaves no trace in either.
struct read_log {
    std::vector<std::string> data;
    std::vector<uint64_t> delay;
};

// An established client whose application reads datagrams, announcing a
// local max_datagram_frame_size of 5.
class dgram_rx {
  public:
    dgram_rx() : env(KVR_ENGINE_CLIENT) {
        conn = env.client(kvr_conn_settings_t{});
        conn->conn_state = KVR_CONN_STATE_ESTABED;
        // The limit covers the whole frame, not just its payload: 0x31, 0x03 and three bytes make
        // exactly 5, as do 0x30 and four bytes.
        conn->local_settings.max_datagram_frame_size = 5;
        cbs.dgram_cbs.datagram_read_notify = [](kvr_connection_t *, void *ud, const void *data, size_t len,
                                                uint64_t delay) {
            auto *r = static_cast<read_log *>(ud);
            // The bytes are copied by length, since they point into a packet buffer that the next
            // feed replaces.
            r->data.emplace_back(static_cast<const char *>(data), len);
            r->delay.push_back(delay);
        };
        conn->app_proto_cbs = &cbs;
        conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
        conn->dgram_data = &reads;
    }
    // The destructor body runs before the members go, so the environment and callbacks still exist
    // while the connection is torn down.
    ~dgram_rx() { kvr_conn_destroy(conn); }
    // A copy would own the same connection and destroy it a second time.
    dgram_rx(const dgram_rx &) = delete;
    dgram_rx &operator=(const dgram_rx &) = delete;

    // Puts the bytes in a fresh packet and runs the dispatcher from pos to last. The packet holds
    // raw pointers, so payload_ keeps the bytes alive, and pi stays readable afterwards for checks
    // on the frame types found.
    kvr_int_t feed(Bytes payload, kvr_usec_t recv_time, kvr_pkt_type_t type = KVR_PTYPE_SHORT_HEADER) {
        payload_ = std::move(payload);
        pi = kvr_packet_in_t{};
        pi.pi_pkt.pkt_type = type;
        pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
        pi.pkt_recv_time = recv_time;
        pi.pos = payload_.data();
        pi.last = payload_.data() + payload_.size();
        pi.decode_payload = payload_.data();
        return kvr_process_frames(conn, &pi);
    }

    conn_test_env env;
    kvr_connection_t *conn = nullptr;
    kvr_app_proto_callbacks_t cbs{};
    read_log reads;
    kvr_packet_in_t pi{};

  private:
    Bytes payload_;
};

TEST(DatagramRecv, LimitsAndDelivery) {
    struct Case {
        const char *name;
        // Type 0x31 carries a length and 0x30 runs to the packet's end, so a 0x30 frame can only
        // come last. In the final case 0x40 announces a two-byte length of which one byte is
        // present.
        Bytes payload;
        kvr_int_t ret;
        uint64_t err;  // 0: none recorded
        std::vector<std::string> read;
    } cases[] = {
        {"with a length, exactly the limit", {0x31, 0x03, 'a', 'b', 'c'}, 0, 0, {"abc"}},
        {"without a length, to the packet's end", {0x30, 'x', 'y'}, 0, 0, {"xy"}},
        {"two in one packet", {0x31, 0x01, 'a', 0x30, 'b'}, 0, 0, {"a", "b"}},
        {"an empty datagram, consumed without a call", {0x31, 0x00}, 0, 0, {}},
        {"with a length, one byte over", {0x31, 0x04, 'a', 'b', 'c', 'd'}, -KVR_EPROTO, TRA_PROTOCOL_VIOLATION, {}},
        {"without a length, one byte over", {0x30, 'a', 'b', 'c', 'd', 'e'}, -KVR_EPROTO, TRA_PROTOCOL_VIOLATION, {}},
        {"a length past the packet", {0x31, 0x03, 'a'}, -KVR_EVINTREAD, TRA_FRAME_ENCODING_ERROR, {}},
        {"a length cut short", {0x31, 0x40}, -KVR_EVINTREAD, TRA_FRAME_ENCODING_ERROR, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case needs its own connection, because a recorded error stays on it.
        dgram_rx rx;
        EXPECT_EQ(rx.feed(tc.payload, rx.env.clock.now()), tc.ret);
        EXPECT_EQ(rx.conn->conn_err, tc.err);
        EXPECT_EQ((rx.conn->conn_flag & KVR_CONN_FLAG_ERROR) != 0, tc.err != 0);
        EXPECT_EQ(rx.reads.data, tc.read);
        // The bit is set for the empty datagram too, which shows that the frame was recognised
        // although no callback ran.
        if (tc.ret == 0) {
            EXPECT_NE(rx.pi.pi_frame_types & kvr_frame_bit(KVR_FRAME_DATAGRAM), 0u);
        }
    }
}

// The oversized frame is the connection's error even when nothing else
// looks at the result: the handler records it, with the sizes in the log.
TEST(DatagramRecv, OversizedFrameRecordsProtocolViolation) {
    dgram_rx rx;
    // The frame takes 2 + 4 = 6 bytes against a limit of 5.
    rx.feed({0x31, 0x04, 'a', 'b', 'c', 'd'}, rx.env.clock.now());
    EXPECT_EQ(rx.conn->conn_err, uint64_t{TRA_PROTOCOL_VIOLATION});
    EXPECT_NE(rx.conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY, 0u);
    EXPECT_TRUE(rx.env.logged("|the endpoint receives a DATAGRAM frame larger than max_datagram_frame_size|"
                              "max_datagram_frame_size:5|"));
}

TEST(DatagramRecv, NothingReachesAnApplicationNotThere) {
    dgram_rx rx;
    rx.conn->conn_flag &= ~KVR_CONN_FLAG_UPPER_CONN_EXIST;
    EXPECT_EQ(rx.feed({0x30, 'x'}, rx.env.clock.now()), 0);
    // With the flag back, the null callback is the one remaining reason for silence. In both
    // halves the frame is still consumed and the call returns 0.
    rx.conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    rx.cbs.dgram_cbs.datagram_read_notify = nullptr;
    EXPECT_EQ(rx.feed({0x30, 'y'}, rx.env.clock.now()), 0);
    EXPECT_TRUE(rx.reads.data.empty());
}

TEST(DatagramRecv, DelayIsNowMinusReceiveTimeNeverNegative) {
    dgram_rx rx;
    // Moving the clock on by a second keeps now - 250 from wrapping, wherever the clock started.
    rx.env.clock.advance_to(rx.env.clock.now() + 1000000);
    const kvr_usec_t now = rx.env.clock.now();
    ASSERT_EQ(rx.feed({0x30, 'a'}, now - 250), 0);
    ASSERT_EQ(rx.feed({0x30, 'b'}, now), 0);
    // A receive time stamped ahead of the clock is no delay, not a wrap.
    ASSERT_EQ(rx.feed({0x30, 'c'}, now + 40), 0);
    EXPECT_EQ(rx.reads.delay, (std::vector<uint64_t>{250, 0, 0}));
    // The first argument is the current time and the second the receive time. The extremes show
    // the clamp to 0 and that a full-range difference survives.
    EXPECT_EQ(kvr_datagram_recv_time_delta(0, UINT64_MAX), 0u);
    EXPECT_EQ(kvr_datagram_recv_time_delta(UINT64_MAX, 0), UINT64_MAX);
}

}  // namespace
