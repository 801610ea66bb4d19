// The send queue's limit, reuse, copies, releases and drops.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <vector>

#include "src/common/kvr_malloc.h"
#include "tests/support/send_queue_model.h"
#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

using kvr_test::check_send_queue;
using kvr_test::list_len;
using kvr_test::nth_packet;
using kvr_test::SendQueueConn;

// Shortens the mask tests and updates below.
constexpr kvr_frame_type_bit_t bit(kvr_frame_type_t t) { return kvr_frame_bit(t); }

// A packet of type on the send list carrying a PING after a 20-byte header.
kvr_packet_out_t *ping_packet(SendQueueConn &c, kvr_pkt_type_t type) {
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(c.q(), type);
    // The header bytes are only reserved, not written: these tests look at sizes, pointers and
    // lists, not at a header that could be parsed.
    po->po_used_size = 20;
    po->po_payload = po->po_buf + 20;
    // 0x01 is the PING frame type on the wire. With it the used size becomes 21, the figure behind
    // the byte counts in the tests below. The frame mask is set as well, so that the bytes and the
    // bookkeeping agree.
    po->po_buf[20] = 0x01;
    po->po_used_size++;
    po->po_frame_types |= bit(KVR_FRAME_PING);
    return po;
}

// Sent on path: in flight and on its space's unacked list.
void sent(SendQueueConn &c, kvr_packet_out_t *po, uint64_t path_id = 0) {
    // Does by hand the bookkeeping of a send. The packet must leave the send list first, because
    // the same link then puts it on the unacknowledged list.
    kvr_send_queue_remove_send(&po->po_list);
    po->po_path_id = path_id;
    po->po_flag |= KVR_POF_IN_FLIGHT;
    kvr_send_ctl_t *ctl = c.path(path_id)->path_send_ctl;
    // The path's total and the count for the packet's number space rise together, since PING and
    // STREAM packets both elicit acknowledgements. The release has to take the same size off both,
    // so po_used_size must not change after this point.
    ctl->ctl_bytes_in_flight += po->po_used_size;
    ctl->ctl_bytes_ack_eliciting_inflight[po->po_pkt.pkt_pns] += po->po_used_size;
    kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[po->po_pkt.pkt_pns], c.q());
}

// Opens a packet with a 20-byte header area and one STREAM frame without FIN. The buffer below
// limits len to 1000, and the frame must also fit in the packet.
kvr_packet_out_t *stream_packet(kvr_send_queue_t *q, uint64_t sid, uint64_t offset, size_t len,
                                kvr_pkt_type_t type = KVR_PTYPE_SHORT_HEADER) {
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(q, type);
    po->po_used_size = 20;
    po->po_payload = po->po_buf + 20;
    static const unsigned char data[1000] = {};
    size_t written = 0;
    const int n = kvr_gen_stream_frame(po, sid, offset, false, data, len, &written);
    // n counts the whole frame with its header, while written counts stream data only. This is
    // EXPECT and not ASSERT because a fatal gtest assertion needs a function that returns void.
    EXPECT_GT(n, 0);
    po->po_used_size += static_cast<uint32_t>(n);
    return po;
}

kvr_packet_out_t *stream_packet(SendQueueConn &c, uint64_t sid, uint64_t offset, size_t len) {
    return stream_packet(c.q(), sid, offset, len);
}

TEST(SendQueue, LimitStopsWritesAndResumesAtATenth) {
    SendQueueConn c;
    kvr_send_queue_t *q = c.q();
    ASSERT_EQ(q->sndq_packets_used_max, KVR_SNDQ_PACKETS_USED_MAX);
    struct Case {
        uint64_t used;
        bool can_write;
        bool resume;
    };
    // Two thresholds keep writers from flapping at the limit. Writing stops at 18000 used, but
    // resuming needs a tenth free: 16200 leaves exactly 1800 and passes, 16201 leaves 1799 and
    // does not, although a write would still be accepted there.
    const Case cases[] = {{0, true, true}, {16200, true, true}, {16201, true, false}, {17999, true, false},
                          {18000, false, false}};
    for (const Case &tc : cases) {
        q->sndq_packets_used = tc.used;
        EXPECT_EQ(kvr_send_queue_can_write(q), tc.can_write) << tc.used;
        EXPECT_EQ(kvr_send_queue_release_enough_space(q), tc.resume) << tc.used;
    }
    // The counter was set by hand, so it goes back to match the queue, which holds no packets.
    q->sndq_packets_used = 0;
    SendQueueConn small(1200, 50);
    EXPECT_EQ(small.q()->sndq_packets_used_max, 50u);
}

TEST(SendQueue, FreedPacketsKeepTheirBuffersForReuse) {
    SendQueueConn c;
    kvr_packet_out_t *po = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    unsigned char *buf = po->po_buf;
    sent(c, po);
    // The packet has no copies, so this releases it to the free list at once.
    kvr_send_queue_maybe_remove_unacked(po, c.q(), nullptr);
    EXPECT_EQ(c.q()->sndq_packets_free, 1u);
    // Asks for another packet type on purpose: the record that comes back must have lost its old
    // size, frames, flags and number space, and keep only its buffer.
    kvr_packet_out_t *again = kvr_packet_out_get_and_insert_send(c.q(), KVR_PTYPE_HSK);
    EXPECT_EQ(again, po);
    EXPECT_EQ(again->po_buf, buf);
    EXPECT_EQ(again->po_used_size, 0u);
    EXPECT_EQ(again->po_frame_types, 0u);
    EXPECT_EQ(again->po_flag, 0u);
    EXPECT_EQ(again->po_pkt.pkt_pns, KVR_PNS_HSK);
    EXPECT_EQ(again->po_buf_size, 1200u);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, CopiesOwnTheirBufferAndHoldTheirOrigin) {
    SendQueueConn c;
    kvr_packet_out_t *po = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    // Non-zero times, so that the zero sum checked on the copies shows all three were cleared.
    po->po_sched_cwnd_blk_ts = 5;
    po->po_send_cwnd_blk_ts = 6;
    po->po_send_pacing_blk_ts = 7;
    sent(c, po);
    kvr_send_queue_copy_to_lost(po, c.q(), false);
    kvr_send_queue_copy_to_probe(po, c.q(), c.path(1));
    ASSERT_EQ(po->po_origin_ref_cnt, 2u);
    kvr_packet_out_t *lost = nth_packet(&c.q()->sndq_lost_packets, 0);
    kvr_packet_out_t *probe = nth_packet(&c.q()->sndq_pto_probe_packets, 0);
    for (kvr_packet_out_t *copy : {lost, probe}) {
        EXPECT_NE(copy->po_buf, po->po_buf);
        // The payload pointer has to be moved into the copy's own buffer. Taken over unchanged, it
        // would point into the original's buffer, which can be reused for another packet.
        EXPECT_EQ(copy->po_payload, copy->po_buf + 20);
        EXPECT_EQ(copy->po_origin, po);
        // These flags say which list a packet is on. The original is on the unacknowledged list
        // and the copy is not, so an inherited flag would upset the counts when the copy is
        // released.
        EXPECT_EQ(copy->po_flag & (KVR_POF_IN_UNACK_LIST | KVR_POF_IN_PATH_BUF_LIST), 0u);
        EXPECT_EQ(copy->po_sched_cwnd_blk_ts + copy->po_send_cwnd_blk_ts + copy->po_send_pacing_blk_ts, 0u);
        EXPECT_EQ(std::memcmp(copy->po_buf, po->po_buf, po->po_used_size), 0);
    }
    EXPECT_EQ(probe->po_path_id, 1u);
    EXPECT_EQ(probe->po_path_flag, KVR_PATH_SPECIFIED_BY_PTO);
    EXPECT_NE(po->po_flag & KVR_POF_RETRANSED, 0u);  // a probe always marks it
    // A copy of a copy points at the first packet.
    kvr_send_queue_copy_to_lost(lost, c.q(), false);
    EXPECT_EQ(nth_packet(&c.q()->sndq_lost_packets, 1)->po_origin, po);
    // Copying the copy raised the first packet's count from 2 to 3. References stay one level
    // deep, so releasing a copy has just one origin to update.
    EXPECT_EQ(po->po_origin_ref_cnt, 3u);
    EXPECT_EQ(check_send_queue(c), "");

    // The origin goes to the free list with its last copy, not before.
    kvr_send_queue_maybe_remove_unacked(po, c.q(), nullptr);
    // Three copies still refer to the packet, so the release above leaves it on its list.
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    kvr_send_queue_maybe_remove_unacked(lost, c.q(), nullptr);
    kvr_send_queue_maybe_remove_unacked(probe, c.q(), nullptr);
    EXPECT_EQ(po->po_origin_ref_cnt, 1u);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    // The first lost copy is gone, so the copy of the copy is now at the front. Its release takes
    // the count from 1 to 0, and the origin goes with it.
    kvr_send_queue_maybe_remove_unacked(nth_packet(&c.q()->sndq_lost_packets, 0), c.q(), nullptr);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]));
    EXPECT_EQ(c.path(0)->path_send_ctl->ctl_bytes_in_flight, 0u);
    // The origin and its three copies.
    EXPECT_EQ(c.q()->sndq_packets_free, 4u);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, CopyFailureRecordsTheAllocationError) {
    SendQueueConn c;
    kvr_packet_out_t *po = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    sent(c, po);
    // The free list is empty, so the copy needs a new allocation, and the first one fails.
    kvr_test_alloc_fail_at(1);
    kvr_send_queue_copy_to_lost(po, c.q(), true);
    kvr_test_alloc_fail_at(0);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_lost_packets));
    // A failed copy leaves the original as it was: no reference is counted and it is not marked as
    // retransmitted.
    EXPECT_EQ(po->po_origin_ref_cnt, 0u);
    EXPECT_EQ(po->po_flag & KVR_POF_RETRANSED, 0u);
    // The caller gets no result from the copy call, so the failure reaches it through the
    // connection's error code and error flag.
    EXPECT_EQ(c.conn()->conn_err, uint64_t{KVR_EMALLOC});
    EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, TooManyUnackedPacketsRecordTheLimitError) {
    SendQueueConn c;
    kvr_packet_out_t *po = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    kvr_send_queue_remove_send(&po->po_list);
    // One packet stands in for many. Each insertion raises the counter, and unlinking by hand does
    // not lower it, so the loop ends with the counter at the maximum and the list empty.
    for (uint64_t i = 0; i < KVR_SNDQ_MAX_UNACKED; i++) {
        kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], c.q());
        kvr_list_del_init(&po->po_list);
        po->po_flag &= ~KVR_POF_IN_UNACK_LIST;  // counted, as if another packet
    }
    // Exactly the maximum is still allowed; the next insertion is the one that records the error.
    EXPECT_EQ(c.conn()->conn_err, 0u);
    kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], c.q());
    EXPECT_EQ(c.conn()->conn_err, uint64_t{KVR_ELIMIT});
    // Removal counts down once and never below zero.
    c.q()->sndq_packets_in_unacked_list = 0;
    // The packet is still listed while the counter is already 0. The counter is unsigned, so a
    // plain decrement would wrap to a huge value.
    kvr_send_queue_remove_unacked(po, c.q());
    EXPECT_EQ(c.q()->sndq_packets_in_unacked_list, 0u);
    // Removal only unlinked the packet; putting it on the free list gives it back to the queue.
    kvr_send_queue_insert_free(po, &c.q()->sndq_free_packets, c.q());
}

TEST(SendQueue, ReuseLooksAtTheNewestFewPacketsOnly) {
    SendQueueConn c;
    // Only 21 of its 1200 bytes are used, so a request for 100 would fit. Its position is the one
    // reason it is not chosen.
    kvr_packet_out_t *roomy = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    std::vector<kvr_packet_out_t *> full;
    for (int i = 0; i < KVR_SNDQ_REUSE_SCAN; i++) {
        full.push_back(ping_packet(c, KVR_PTYPE_SHORT_HEADER));
        // Marks the packet as filled to the end. There are as many of these as the scan looks at,
        // so the scan finds no room before it stops.
        full.back()->po_used_size = full.back()->po_buf_size;
    }
    // The roomy packet is behind the window: a new one is opened.
    kvr_packet_out_t *got = kvr_send_queue_get_packet_out(c.q(), 100, KVR_PTYPE_SHORT_HEADER);
    EXPECT_NE(got, roomy);
    EXPECT_EQ(got->po_used_size, 0u);
    got->po_frame_types = bit(KVR_FRAME_PING);
    // Within the window, the newest packet of the type with room is reused.
    EXPECT_EQ(kvr_send_queue_get_packet_out(c.q(), 100, KVR_PTYPE_SHORT_HEADER), got);
    // The type has to match too, so this opens a Handshake packet. That one is now the newest, and
    // the next short-header lookup has to look past it to find the earlier packet.
    EXPECT_NE(kvr_send_queue_get_packet_out(c.q(), 100, KVR_PTYPE_HSK), got);
    // An over-full packet serves need 0 only.
    EXPECT_EQ(kvr_send_queue_get_packet_out(c.q(), 0, KVR_PTYPE_SHORT_HEADER), got);
}

TEST(SendQueue, StreamDataReusesOnlyThatStreamsNewestPacket) {
    struct Case {
        const char *name;
        uint64_t sid_in_packet;
        uint64_t sid_asked;
        kvr_frame_type_t extra;
        bool reused;
    };
    const Case cases[] = {
        {"same stream", 4, 4, KVR_FRAME_STREAM, true},
        {"other stream", 4, 8, KVR_FRAME_STREAM, false},
        {"carries a SID frame", 4, 4, KVR_FRAME_SID, false},
        {"carries an ACK", 4, 4, KVR_FRAME_ACK, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        SendQueueConn c;
        kvr_packet_out_t *po = stream_packet(c, tc.sid_in_packet, 0, 10);
        // stream_packet has already set the STREAM bit, so the first two cases add nothing here
        // and differ in the stream id alone.
        po->po_frame_types |= bit(tc.extra);
        const kvr_stream_t asked = kvr_test::make_stream(tc.sid_asked);
        // The packet holds little more than 30 bytes, so 50 more fit in every case and lack of
        // room never explains a refusal.
        kvr_packet_out_t *got = kvr_send_queue_get_packet_out_for_stream(c.q(), 50, KVR_PTYPE_SHORT_HEADER, &asked);
        EXPECT_EQ(got == po, tc.reused);
    }
    // Three records fill a packet: the stream's next data goes elsewhere.
    {
        SendQueueConn c;
        kvr_packet_out_t *po = stream_packet(c, 8, 0, 10);
        static const unsigned char data[10] = {};
        size_t written = 0;
        // Stream 4 is added last, so the packet's newest frame belongs to the stream that asks
        // below. That leaves the used-up records as the reason for the refusal.
        for (uint64_t sid : {12, 4}) {
            const int n = kvr_gen_stream_frame(po, sid, 0, false, data, 10, &written);
            ASSERT_GT(n, 0);
            po->po_used_size += static_cast<uint32_t>(n);
        }
        ASSERT_EQ(po->po_stream_frames_idx, 3u);
        const kvr_stream_t s4 = kvr_test::make_stream(4);
        EXPECT_NE(kvr_send_queue_get_packet_out_for_stream(c.q(), 50, KVR_PTYPE_SHORT_HEADER, &s4), po);
        // The frame writer keeps the same limit itself: a fourth STREAM frame is refused even
        // though there are bytes to spare.
        EXPECT_EQ(kvr_gen_stream_frame(po, 16, 0, false, data, 10, &written), -KVR_ELIMIT);
    }
    // A high-priority stream takes a new packet onto the high-priority list;
    // a new 0-RTT packet is counted.
    SendQueueConn c;
    // Leaves a packet of the same stream on the normal list, which the high-priority stream must
    // not end up sharing.
    stream_packet(c, 4, 0, 10);
    const kvr_stream_t high = kvr_test::make_stream(4, true);
    kvr_packet_out_t *hp = kvr_send_queue_get_packet_out_for_stream(c.q(), 50, KVR_PTYPE_0RTT, &high);
    EXPECT_EQ(nth_packet(&c.q()->sndq_send_packets_high_pri, 0), hp);
    EXPECT_EQ(c.conn()->zero_rtt_count, 1u);
}

TEST(SendQueue, DroppingHandshakeKeepsOtherSpacesAndResetsProbeState) {
    SendQueueConn c;
    kvr_packet_out_t *init = ping_packet(c, KVR_PTYPE_INIT);
    kvr_packet_out_t *hsk = ping_packet(c, KVR_PTYPE_HSK);
    kvr_packet_out_t *app = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    for (kvr_packet_out_t *po : {init, hsk, app}) {
        sent(c, po);
    }
    ping_packet(c, KVR_PTYPE_HSK);  // still waiting
    // The copy refers to the sent Handshake packet, so the drop has to release both, from two
    // different lists.
    kvr_send_queue_copy_to_lost(hsk, c.q(), true);
    kvr_send_ctl_t *ctl = c.path(0)->path_send_ctl;
    // Non-zero values, so that the zeros checked after the drop show a real reset.
    ctl->ctl_pto_count = 3;
    ctl->ctl_loss_time[KVR_PNS_HSK] = 99;
    ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_HSK] = 98;
    kvr_send_queue_drop_handshake_packets(c.conn());
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_HSK], 0u);
    EXPECT_EQ(ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_HSK], 0u);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_unacked_packets[KVR_PNS_HSK]));
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_lost_packets));
    // The Initial and application packets left this list when they were sent, so only the waiting
    // Handshake packet had to go.
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets));
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_INIT]), 1u);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(ctl->ctl_bytes_ack_eliciting_inflight[KVR_PNS_HSK], 0u);
    // The Initial and application packets remain, 21 bytes each, so 42 of the 63 bytes stay in
    // flight.
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2u * init->po_used_size);
    EXPECT_EQ(check_send_queue(c), "");

    // Above the 1200 bytes of this queue's packets, so that the return to 1200 shows when the
    // Initial space is dropped.
    c.conn()->max_acked_po_size = 1400;
    kvr_send_queue_drop_initial_packets(c.conn());
    EXPECT_EQ(c.conn()->max_acked_po_size, 1200u);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_unacked_packets[KVR_PNS_INIT]));
    // Retry and other types select no space.
    kvr_send_queue_drop_packets_with_type(ctl, c.q(), KVR_PTYPE_RETRY);
    // The application packet is still there, so a type without a number space of its own is not
    // taken for another space.
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, RejectedZeroRttLeavesNoZeroRttPacketAnywhere) {
    SendQueueConn c;
    kvr_packet_out_t *sent0 = ping_packet(c, KVR_PTYPE_0RTT);
    sent(c, sent0);
    // 0-RTT and short-header packets share the application number space. The drop must go by
    // packet type; going by space would lose this packet too.
    kvr_packet_out_t *app = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    sent(c, app);
    kvr_send_queue_copy_to_lost(sent0, c.q(), true);
    // From here a 0-RTT packet also waits on the high-priority list and another in a path's
    // buffer, next to the sent one and its lost copy. The drop has to visit all of these places.
    kvr_packet_out_t *hp = ping_packet(c, KVR_PTYPE_0RTT);
    kvr_send_queue_move_to_high_pri(&hp->po_list, c.q());
    kvr_packet_out_t *buffered = ping_packet(c, KVR_PTYPE_0RTT);
    kvr_path_ctx_t *p1 = c.path(1);
    kvr_path_send_buffer_append(p1, buffered, &p1->path_schedule_buf[KVR_SEND_TYPE_NORMAL_HIGH_PRI]);
    kvr_packet_out_t *keep = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    kvr_path_send_buffer_append(p1, keep, &p1->path_schedule_buf[KVR_SEND_TYPE_NORMAL]);
    // Two packets of 21 bytes are buffered on the path. Dropping one must lower the sum to 21 as
    // well as unlink it.
    ASSERT_EQ(p1->path_schedule_bytes, 2u * keep->po_used_size);

    kvr_send_queue_drop_0rtt_packets(c.conn());
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_lost_packets));
    EXPECT_TRUE(kvr_list_empty(&p1->path_schedule_buf[KVR_SEND_TYPE_NORMAL_HIGH_PRI]));
    EXPECT_EQ(nth_packet(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], 0), app);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(nth_packet(&p1->path_schedule_buf[KVR_SEND_TYPE_NORMAL], 0), keep);
    EXPECT_EQ(p1->path_schedule_bytes, keep->po_used_size);
    // The dropped packet's bytes are taken off the path it was sent on, which leaves only those of
    // the short-header packet.
    EXPECT_EQ(c.path(0)->path_send_ctl->ctl_bytes_in_flight, app->po_used_size);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, StreamResetKeepsDataBelowTheReliableSize) {
    SendQueueConn c;
    std::vector<kvr_packet_out_t *> pkts;
    // The packets cover bytes 0 to 499, 500 to 999, 1000 to 1499 and 1500 to 1999 of stream 4.
    for (uint64_t off : {0, 500, 1000, 1500}) {
        pkts.push_back(stream_packet(c, 4, off, 500));
    }
    // Sending the first and third leaves the second and fourth waiting, so each list holds one
    // packet below offset 1000 and one from 1000 on.
    sent(c, pkts[0]);
    sent(c, pkts[2]);
    kvr_packet_out_t *other = stream_packet(c, 8, 0, 100);
    // With a reliable size of 1000, the packets at 0 and 500 stay and those at 1000 and 1500 go.
    // The packet of stream 8 stays whatever its offset.
    kvr_send_queue_drop_stream_frame_packets(c.conn(), 4, 1000);
    EXPECT_EQ(nth_packet(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], 0), pkts[0]);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(nth_packet(&c.q()->sndq_send_packets, 0), pkts[1]);
    EXPECT_EQ(nth_packet(&c.q()->sndq_send_packets, 1), other);
    EXPECT_EQ(list_len(&c.q()->sndq_send_packets), 2u);
    EXPECT_EQ(c.path(0)->path_send_ctl->ctl_bytes_in_flight, pkts[0]->po_used_size);
    EXPECT_EQ(check_send_queue(c), "");
    // Without a reliable size everything of the stream goes, copies too.
    kvr_send_queue_copy_to_lost(pkts[0], c.q(), true);
    kvr_send_queue_drop_stream_frame_packets(c.conn(), 4, 0);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]));
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_lost_packets));
    // Only the packet of stream 8 is left.
    EXPECT_EQ(list_len(&c.q()->sndq_send_packets), 1u);
    EXPECT_EQ(check_send_queue(c), "");
}

// After a Retry every packet is queued again and may go out in any order:
// here a lost packet's copy is sent ahead of its original. Dropping the
// stream releases the copy first, and with it the original, which is the
// next packet of the walk.
TEST(SendQueue, StreamResetReleasesACopySentAheadOfItsOriginal) {
    send_ctl_conn c;
    kvr_list_head_t *unacked = &c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA];
    // Before a Retry the handshake is not complete, so stream data can only have gone out as
    // 0-RTT.
    kvr_packet_out_t *orig = stream_packet(c.q(), 4, 0, 500, KVR_PTYPE_0RTT);
    c.send_queued(orig, 10000);
    kvr_packet_out_t *copy = c.lose(orig);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->po_origin, orig);

    // Plays the part of the Retry: both packets are waiting to be sent again afterwards.
    kvr_send_ctl_reset(c.ctl());
    // The send order sets the order on the unacknowledged list, so sending the copy first puts it
    // directly ahead of its original.
    c.send_queued(copy, 70000);
    c.send_queued(orig, 70001);
    ASSERT_EQ(nth_packet(unacked, 0), copy);
    ASSERT_EQ(nth_packet(unacked, 1), orig);

    // Releasing the copy drops the last reference to the original. A walk that had saved the
    // original as its next entry would carry on from a packet that is by then on the free list.
    kvr_send_queue_drop_stream_frame_packets(c.conn(), 4, 0);
    EXPECT_TRUE(kvr_list_empty(unacked));
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    EXPECT_EQ(c.q()->sndq_packets_free, 4u);  // the copy took an acknowledged PING's record
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

TEST(SendQueue, ShutdownEmptiesEveryListIntoTheFreeList) {
    SendQueueConn c;
    kvr_packet_out_t *a = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    sent(c, a);
    kvr_send_queue_copy_to_lost(a, c.q(), true);
    kvr_packet_out_t *b = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
    // With this, the four packets are spread over the unacknowledged list, the lost list, a path's
    // buffer and, with the next line, the send list.
    kvr_path_send_buffer_append(c.path(1), b, &c.path(1)->path_schedule_buf[KVR_SEND_TYPE_NORMAL]);
    ping_packet(c, KVR_PTYPE_HSK);
    EXPECT_FALSE(kvr_send_queue_out_queue_empty(c.q()));
    kvr_send_queue_drop_packets(c.conn());
    EXPECT_TRUE(kvr_send_queue_out_queue_empty(c.q()));
    // The sent packet, its lost copy, the buffered packet and the waiting Handshake packet.
    EXPECT_EQ(c.q()->sndq_packets_free, 4u);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    EXPECT_EQ(c.path(0)->path_send_ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(c.path(1)->path_schedule_bytes, 0u);
    EXPECT_EQ(check_send_queue(c), "");
}

TEST(SendQueue, PathBindingFollowsThePathsState) {
    struct Case {
        const char *name;
        uint8_t flag;
        uint64_t path_id;
        kvr_path_state_t state;
        kvr_app_path_status_t status;
        // True tells the caller not to choose a path of its own for the packet, and path_set says
        // whether it was given one. True without a path means the packet cannot go out now: it
        // waits for a frozen path, or it has been recycled. False leaves the packet free for any
        // path.
        bool result;
        bool path_set;
        uint8_t flag_after;
        bool freed;
    };
    // The frozen cases show how the flags are trimmed. With PCPR and ACK both set, ACK is cleared
    // and PCPR keeps the packet bound; with ACK alone nothing remains, so the binding ends and the
    // result is false.
    const Case cases[] = {
        {"no binding", 0, 1, KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_AVAILABLE, false, false, 0, false},
        {"active path", KVR_PATH_SPECIFIED_BY_PTO, 1, KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_AVAILABLE, true,
         true, KVR_PATH_SPECIFIED_BY_PTO, false},
        {"frozen keeps probing bits", KVR_PATH_SPECIFIED_BY_PCPR | KVR_PATH_SPECIFIED_BY_ACK, 1,
         KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_FROZEN, true, false, KVR_PATH_SPECIFIED_BY_PCPR, false},
        {"frozen without probing bits", KVR_PATH_SPECIFIED_BY_ACK, 1, KVR_PATH_STATE_ACTIVE,
         KVR_APP_PATH_STATUS_FROZEN, false, false, 0, false},
        {"closing path, probe recycled", KVR_PATH_SPECIFIED_BY_PTMUD, 1, KVR_PATH_STATE_CLOSING,
         KVR_APP_PATH_STATUS_AVAILABLE, true, false, KVR_PATH_SPECIFIED_BY_PTMUD, true},
        {"gone path, free to go anywhere", KVR_PATH_SPECIFIED_BY_REINJ, 5, KVR_PATH_STATE_ACTIVE,
         KVR_APP_PATH_STATUS_AVAILABLE, false, false, 0, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        SendQueueConn c;
        c.path(1)->path_state = tc.state;
        c.path(1)->app_path_status = tc.status;
        kvr_packet_out_t *po = ping_packet(c, KVR_PTYPE_SHORT_HEADER);
        po->po_path_flag = tc.flag;
        po->po_path_id = tc.path_id;
        // Starts as null, so a non-null value afterwards can only have come from the call.
        kvr_path_ctx_t *path = nullptr;
        EXPECT_EQ(kvr_packet_out_on_specific_path(c.conn(), po, &path), tc.result);
        EXPECT_EQ(path != nullptr, tc.path_set);
        // In the recycled case the packet is already on the free list. Reading it still works
        // because the free list keeps the record, and its flag has not been cleared yet.
        EXPECT_EQ(po->po_path_flag, tc.flag_after);
        EXPECT_EQ(c.q()->sndq_packets_free, tc.freed ? 1u : 0u);
        EXPECT_EQ(check_send_queue(c), "");
    }
}

}  // namespace
