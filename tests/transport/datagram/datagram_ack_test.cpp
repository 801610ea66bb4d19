// Acknowledgement and loss notices of datagrams through the send
// controller: one report per id however many copies were sent.
#include <gtest/gtest.h>

#include <vector>

#include "src/transport/datagram/kvr_datagram.h"
#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

// These tests push packets through the fixture's send controller and check which datagram ids the
// application hears back. listen hooks a recording object into the connection as dgram_data, the
// callbacks append to it, and each test compares the recorded ids with an exact list, so a
// repeated notice fails as surely as a missing one. The last test records packet size notices in
// the same way. Packets are built by hand, so a test writes po_dgram_id itself before the packet
// is copied, acknowledged or lost.
constexpr kvr_frame_type_bit_t DGRAM = kvr_frame_bit(KVR_FRAME_DATAGRAM);
constexpr kvr_frame_type_bit_t STREAM = kvr_frame_bit(KVR_FRAME_STREAM);

struct notices {
    std::vector<uint64_t> acked, lost;
};

notices &notices_of(void *ud) { return *static_cast<notices *>(ud); }

// The connection keeps the addresses of cbs and n, not copies, so both must stay alive while ACKs
// and losses are processed. The flag counts as much as the callbacks: without it the notices are
// dropped.
void listen(send_ctl_conn &c, kvr_app_proto_callbacks_t &cbs, notices &n) {
    cbs = {};
    cbs.dgram_cbs.datagram_acked_notify = [](kvr_connection_t *, uint64_t id, void *ud) {
        notices_of(ud).acked.push_back(id);
    };
    cbs.dgram_cbs.datagram_lost_notify = [](kvr_connection_t *, uint64_t id, void *ud) -> kvr_int_t {
        notices_of(ud).lost.push_back(id);
        return 0;
    };
    c.conn()->app_proto_cbs = &cbs;
    c.conn()->dgram_data = &n;
    c.conn()->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
}

// A datagram packet and a copy of it (a probe or reinjected copy points at
// its original), acknowledged in each order.
TEST(DatagramAck, AnIdAcknowledgedThroughTwoCopiesIsReportedOnce) {
    struct Case {
        const char *name;
        // Each pair is the first and last packet number of a range, so {0, 1} covers both packets.
        // In the second case packet 0 is acknowledged again along with packet 1, which must add no
        // second notice.
        std::vector<std::vector<std::pair<uint64_t, uint64_t>>> acks;  // one ACK per entry
    } cases[] = {
        {"both in one ACK", {{{0, 1}}}},
        {"the original first", {{{0, 0}}, {{0, 1}}}},
        {"the copy first", {{{1, 1}}, {{0, 1}}}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        kvr_app_proto_callbacks_t cbs;
        notices n;
        listen(c, cbs, n);
        kvr_packet_out_t *orig = c.send(KVR_PNS_APP_DATA, DGRAM, 500, 10000);
        // The id has to be set before the copy is made, because the copy takes it over, as the
        // assertion below confirms.
        orig->po_dgram_id = 42;
        kvr_send_queue_copy_to_probe(orig, c.q(), c.conn()->conn_initial_path);
        kvr_packet_out_t *copy = kvr_test::nth_packet(&c.q()->sndq_pto_probe_packets, 0);
        ASSERT_EQ(copy->po_origin, orig);
        ASSERT_EQ(copy->po_dgram_id, 42u);
        c.send_queued(copy, 11000);
        kvr_usec_t t = 60000;
        for (const auto &ranges : tc.acks) {
            ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, ranges, t), 0);
            t += 10000;
        }
        // Comparing the whole vector is what proves the single report: two notices would give {42,
        // 42}.
        EXPECT_EQ(n.acked, (std::vector<uint64_t>{42}));
        EXPECT_TRUE(n.lost.empty());
    }
}

TEST(DatagramAck, DeDuplicationLooksAtThePacketAndItsOrigin) {
    struct Case {
        const char *name;
        bool acked, has_origin, origin_acked;
        // An ACK is new only if neither the packet nor its origin was acknowledged before. The
        // last case shows that the packet's own mark is enough, even when its origin is still
        // open.
        bool is_new;
    } cases[] = {
        {"a first transmission", false, false, false, true},
        {"a first transmission already acknowledged", true, false, false, false},
        {"a copy whose original is not acknowledged", false, true, false, true},
        {"a copy whose original is acknowledged", false, true, true, false},
        {"an acknowledged copy", true, true, false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        // These packets live on the stack and never enter a queue; the function needs just their
        // marks and the origin pointer.
        kvr_packet_out_t origin{}, po{};
        origin.po_acked = tc.origin_acked ? 1 : 0;
        po.po_acked = tc.acked ? 1 : 0;
        po.po_origin = tc.has_origin ? &origin : nullptr;
        EXPECT_EQ(kvr_datagram_ack_is_new(c.conn(), &po), tc.is_new);
    }
}

TEST(DatagramAck, NoticesNeedTheApplication) {
    send_ctl_conn c;
    kvr_app_proto_callbacks_t cbs;
    notices n;
    listen(c, cbs, n);
    // The callbacks stay installed, so the cleared flag alone must silence both notices. A loss
    // nobody hears of still returns 0.
    c.conn()->conn_flag &= ~KVR_CONN_FLAG_UPPER_CONN_EXIST;
    EXPECT_FALSE(kvr_datagram_loss_is_heard(c.conn()));
    kvr_datagram_notify_ack(c.conn(), 1);
    EXPECT_EQ(kvr_datagram_notify_loss(c.conn(), 2), 0);
    EXPECT_TRUE(n.acked.empty());
    EXPECT_TRUE(n.lost.empty());

    // A lost datagram is reported once, with its id.
    c.conn()->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    kvr_packet_out_t *po = c.send(KVR_PNS_APP_DATA, DGRAM, 500, 10000);
    po->po_dgram_id = 7;
    c.lose(po);
    c.send(KVR_PNS_APP_DATA, STREAM, 500, 200000);
    // Id 2, whose loss was announced while the flag was off, is not delivered late: the list holds
    // 7 and nothing else.
    EXPECT_EQ(n.lost, (std::vector<uint64_t>{7}));
    EXPECT_TRUE(n.acked.empty());
}

// A PMTU probe acknowledged raises the packet size, and with it the MSS;
// the application hears of it once the ACK's walk is over.
TEST(DatagramAck, PmtuRaiseReportsTheLargerMssAfterTheWalk) {
    send_ctl_conn c;
    kvr_connection_t *conn = c.conn();
    // The callback reaches the controller through c and notes the bytes in flight at the moment of
    // the notice, which is how the test sees when it came.
    struct seen_t {
        send_ctl_conn *c;
        std::vector<size_t> mss;
        std::vector<uint64_t> in_flight;
    } seen{&c, {}, {}};
    kvr_app_proto_callbacks_t cbs{};
    cbs.dgram_cbs.datagram_mss_updated_notify = [](kvr_connection_t *, size_t mss, void *ud) {
        auto *s = static_cast<seen_t *>(ud);
        s->mss.push_back(mss);
        s->in_flight.push_back(s->c->ctl()->ctl_bytes_in_flight);
    };
    conn->app_proto_cbs = &cbs;
    conn->dgram_data = &seen;
    conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST | KVR_CONN_FLAG_CAN_SEND_1RTT;
    // Both peer limits are wide enough that the packet size is what bounds the MSS, before and
    // after the raise.
    conn->remote_settings.max_datagram_frame_size = 65535;
    conn->remote_settings.max_udp_payload_size = 1500;
    conn->dcid_set.current_dcid.cid_len = 8;
    conn->pkt_out_size = 1200;
    conn->conn_initial_path->curr_pkt_out_size = 1200;
    // This first report sets the baseline, 1200 - 16 = 1184, so that the later one can be seen as
    // growth.
    kvr_datagram_record_mss(conn);
    ASSERT_EQ(seen.mss, (std::vector<size_t>{1184}));

    kvr_packet_out_t *probe = c.send(KVR_PNS_APP_DATA, kvr_frame_bit(KVR_FRAME_PING), 1400, 10000);
    probe->po_flag |= KVR_POF_PMTUD_PROBING;
    probe->po_buf_size = 1400;
    // The new packet size is expected to be 1400, not this larger 1420.
    probe->po_max_pkt_out_size = 1420;
    // The second packet makes the timing visible: a notice given before it left flight would
    // record a count above 0.
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000);
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 1}}, 60000), 0);
    EXPECT_EQ(conn->pkt_out_size, 1400u);
    EXPECT_EQ(kvr_datagram_get_mss(conn), 1384u);
    EXPECT_EQ(seen.mss, (std::vector<size_t>{1184, 1384}));
    // Both acknowledged packets had left flight: the walk was over.
    EXPECT_EQ(seen.in_flight.back(), 0u);
}

}  // namespace
