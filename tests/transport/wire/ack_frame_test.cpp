/*
 * Checks the encoders and decoders of ACK, ACK_MP and ACK_EXT frames, along with the records of
 * received packet numbers and receive times that feed them. In a round trip a Record collects the
 * numbers, the encoder writes them into a TestPacketOut, and the written bytes go through a
 * TestPacketIn to the parser, whose result is compared with the record. Malformed and boundary
 * input is spelled out as wire bytes instead. The frame context carries the settings both
 * directions use and takes the connection error when parsing fails, so tests that change a setting
 * must mind later uses of the same context.
 */
#include <kavri/kavri_errno.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/transport/wire/frame_test_util.h"

using namespace kvr_test;

namespace {

// Ties the lifetime of a receive record to a scope, so an ASSERT that leaves a test early still
// frees its ranges.
struct Record {
    Record() { kvr_recv_record_init(&rr); }
    // Delegates to the default constructor first, because the list must be initialised before a
    // number is added.
    explicit Record(std::initializer_list<kvr_packet_number_t> nums) : Record() {
        for (kvr_packet_number_t n : nums) {
            kvr_recv_record_add(&rr, n);
        }
    }
    ~Record() { kvr_recv_record_destroy(&rr); }
    // Walks the circular list until it is back at the head. The order is that of the list, highest
    // range first, the same as in an ACK frame, so tests can compare index by index.
    std::vector<kvr_pktno_range_t> ranges() const {
        std::vector<kvr_pktno_range_t> v;
        for (const kvr_list_head_t *l = rr.list_head.next; l != &rr.list_head; l = l->next) {
            v.push_back(*kvr_recv_record_range(l));
        }
        return v;
    }
    kvr_recv_record_t rr;
};

// Encodes an ACK from the record and decodes it again.
int ack_round_trip(const Record &rec, kvr_ack_info_t *ai, int *has_gap, size_t buf = 1252) {
    TestPacketOut out(static_cast<uint32_t>(buf), buf + KVR_ACK_SPACE);
    kvr_frame_ctx_t ctx = test_ctx();
    // The encoder below is given exponent 0 too. Both sides must agree, or the delay would come
    // back scaled.
    ctx.peer_ack_delay_exponent = 0;
    kvr_packet_number_t largest = 0;
    const int n = kvr_gen_ack_frame(&ctx, &out.po, 5000, 0, &rec.rr, 1000, has_gap, &largest);
    // An encoder error is handed to the caller before anything is parsed.
    if (n < 0) {
        return n;
    }
    TestPacketIn in(out.written(static_cast<size_t>(n)));
    const int ret = kvr_parse_ack_frame(&in.pi, &ctx, ai);
    EXPECT_EQ(in.consumed(), static_cast<size_t>(n));
    // The frame is written at time 5000 for a packet received at 1000.
    EXPECT_EQ(ai->ack_delay, 4000u);
    EXPECT_EQ(largest, ai->largest_acked);
    return ret;
}

TEST(AckFrame, RandomSetsComeBackAsTheTop64Ranges) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; round++) {
        Record rec;
        const int count = 1 + static_cast<int>(rng() % 400);
        // Few numbers over a wide span leave many gaps, while many over a narrow one merge into a
        // few ranges and bring duplicates.
        const uint64_t span = 1 + rng() % 2000;
        // Half of the rounds start at 2^40, which is too large for a 4-byte varint and forces the
        // 8-byte form.
        const uint64_t base = rng() % 2 ? 0 : (uint64_t{1} << 40);
        for (int i = 0; i < count; i++) {
            kvr_recv_record_add(&rec.rr, base + rng() % span);
        }
        const auto want = rec.ranges();
        // The record itself is expected to hold at most 64 ranges, so the encoder has nothing to
        // cut and the comparison can be exact.
        ASSERT_LE(want.size(), 64u);
        kvr_ack_info_t ai{};
        // Starts at a value the encoder does not produce, so a flag left unset would show.
        int has_gap = -1;
        ASSERT_EQ(ack_round_trip(rec, &ai, &has_gap), 0) << "round " << round;
        ASSERT_EQ(ai.n_ranges, want.size());
        EXPECT_EQ(has_gap, want.size() > 1 ? 1 : 0);
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(ai.ranges[i].low, want[i].low);
            EXPECT_EQ(ai.ranges[i].high, want[i].high);
        }
    }
}

TEST(AckFrame, SingleRangeHasCountZeroAndNoGap) {
    Record rec{1, 2, 3};
    TestPacketOut out;
    kvr_frame_ctx_t ctx = test_ctx();
    int has_gap = -1;
    kvr_packet_number_t largest;
    ASSERT_EQ(kvr_gen_ack_frame(&ctx, &out.po, 0, 0, &rec.rr, 0, &has_gap, &largest), 5);
    // Type, largest 3, delay 0, no further ranges, and a first range of 2, which reaches down to 3
    // - 2 = 1.
    EXPECT_EQ(out.written(5), (Bytes{0x02, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_EQ(has_gap, 0);
}

TEST(AckFrame, EncoderRefusals) {
    kvr_frame_ctx_t ctx = test_ctx();
    int has_gap;
    kvr_packet_number_t largest;
    Record empty;
    TestPacketOut out;
    // An empty record has no largest number to acknowledge, so there is no frame to write.
    EXPECT_EQ(kvr_gen_ack_frame(&ctx, &out.po, 0, 0, &empty.rr, 0, &has_gap, &largest), -KVR_ENULLPTR);

    // 64 ranges of 3-byte gaps and lengths do not fit 30 bytes: the whole frame fails.
    Record many;
    // Neighbours are 100000 apart, so a gap is encoded as 100000 - 2 = 99998, far too large for a
    // 2-byte varint, and there are 63 such gaps.
    for (uint64_t i = 0; i < 64; i++) {
        kvr_recv_record_add(&many.rr, i * 100000);
    }
    TestPacketOut small(14, 30);
    EXPECT_EQ(kvr_gen_ack_frame(&ctx, &small.po, 0, 0, &many.rr, 0, &has_gap, &largest), -KVR_ENOBUF);
    // The frame bit is set only on success, so a failed attempt does not mark the packet as
    // carrying an ACK.
    EXPECT_EQ(small.po.po_frame_types, 0u);

    ctx.multipath_version = 9;
    EXPECT_EQ(kvr_gen_ack_mp_frame(&ctx, 0, &out.po, 0, 0, &many.rr, 0, &has_gap, &largest),
              -KVR_EMP_INVALID_MP_VERTION);
}

TEST(AckFrame, DelayNeverWraps) {
    Record rec{5};
    kvr_frame_ctx_t ctx = test_ctx();
    int has_gap;
    kvr_packet_number_t largest;
    // A receive time after "now" gives delay 0; an exponent of 64 or more as well.
    for (uint64_t exp : {0u, 64u, 200u}) {
        TestPacketOut out;
        // Exponent 0 is paired with a receive time of 200, later than the current time of 100. The
        // large exponents have a real delay of 100, which a shift by 64 or more could not handle,
        // since C++ leaves it undefined.
        ASSERT_GT(kvr_gen_ack_frame(&ctx, &out.po, 100, exp, &rec.rr, exp == 0 ? 200 : 0, &has_gap, &largest), 0);
        // The delay follows the one-byte type and the one-byte largest number.
        EXPECT_EQ(out.po.po_buf[2], 0x00);
    }
    // ACK_MP carries no delay outside the application space.
    TestPacketOut init;
    init.po.po_pkt.pkt_pns = KVR_PNS_INIT;
    ASSERT_GT(kvr_gen_ack_mp_frame(&ctx, 0, &init.po, 9000, 0, &rec.rr, 0, &has_gap, &largest), 0);
    // Four bytes of type, the path ID and the largest number come before the delay. The times 9000
    // and 0 would give a non-zero value in the application space.
    EXPECT_EQ(init.po.po_buf[6], 0x00);

    // The decoder saturates a delay the peer's exponent would overflow.
    for (uint64_t exp : {61u, 64u}) {
        // The delay field 0x7f 0xff is 16383. Shifted by 61 it exceeds 64 bits, and a shift by 64
        // is not defined at all.
        TestPacketIn in({0x02, 0x05, 0x7f, 0xff, 0x00, 0x00});
        ctx.peer_ack_delay_exponent = exp;
        kvr_ack_info_t ai{};
        ASSERT_EQ(kvr_parse_ack_frame(&in.pi, &ctx, &ai), 0);
        EXPECT_EQ(ai.ack_delay, UINT64_MAX);
    }
}

TEST(AckFrame, MalformedRangesAreFrameEncodingErrors) {
    // The last case is an ACK_MP frame on path 0, whose first range of 2 reaches below its largest
    // number 1.
    const Bytes cases[] = {
        {0x02, 0x05, 0x00, 0x00, 0x06},              // first range above largest
        {0x02, 0x0a, 0x00, 0x01, 0x00, 0x09, 0x00},  // previous low 10 < gap 9 + 2
        {0x02, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x09},  // range 9 above high 8
        {0x95, 0x22, 0x8c, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        TestPacketIn in(cases[i]);
        kvr_frame_ctx_t ctx = test_ctx();
        kvr_ack_info_t ai{};
        uint64_t pid;
        const int ret = i == 3 ? kvr_parse_ack_mp_frame(&in.pi, &ctx, &pid, &ai) : kvr_parse_ack_frame(&in.pi, &ctx, &ai);
        EXPECT_EQ(ret, -KVR_EILLEGAL_FRAME) << i;
        // The return value alone is not enough: the context must also name the error with which
        // the connection is to be closed.
        EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR}) << i;
    }
    // The boundary cases are valid: gap up to previous low - 2, range down to 0.
    TestPacketIn ok({0x02, 0x0a, 0x00, 0x01, 0x00, 0x08, 0x00});
    kvr_frame_ctx_t ctx = test_ctx();
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&ok.pi, &ctx, &ai), 0);
    // The next high is the previous low minus the gap minus 2: 10 - 8 - 2 = 0. With length 0 the
    // range is just packet 0.
    EXPECT_EQ(ai.ranges[1].low, 0u);
    EXPECT_EQ(ai.ranges[1].high, 0u);
}

TEST(AckFrame, MoreThan64RangesReadButNotStored) {
    // Largest 1000, 70 further single-packet ranges with gap 0.
    Bytes wire = {0x02, 0x43, 0xe8, 0x00, 0x40, 70, 0x00};
    // Gap 0 and length 0 put each range two below the one before: 998, 996 and so on.
    for (int i = 0; i < 70; i++) {
        wire.push_back(0x00);
        wire.push_back(0x00);
    }
    wire.push_back(0x01);  // a PING behind it
    TestPacketIn in(wire);
    kvr_frame_ctx_t ctx = test_ctx();
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&in.pi, &ctx, &ai), 0);
    EXPECT_EQ(ai.n_ranges, 64u);
    EXPECT_EQ(ai.ranges[63].high, 1000u - 2 * 63);
    // All 70 ranges are consumed although 64 are stored. Stopping at the 64th would leave the rest
    // to be read as new frames.
    EXPECT_EQ(in.consumed(), wire.size() - 1);
}

TEST(AckFrame, EcnCountsConsumedSoTheNextFrameParses) {
    // After the single range come the three ECN counts 1, 2 and 3, the last one in the 2-byte
    // form, and then a PING.
    TestPacketIn in({0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x40, 0x03, 0x01});
    kvr_frame_ctx_t ctx = test_ctx();
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&in.pi, &ctx, &ai), 0);
    EXPECT_EQ(kvr_parse_ping_frame(&in.pi, &ctx), 0);
    EXPECT_EQ(in.pi.pos, in.pi.last);
}

// ---------------------------------------------------------------------------
// ACK_EXT timestamps.

Bytes ack_ext_head() { return {0x40, 0xb1, 0x0c, 0x00, 0x00, 0x00, 0x02}; }  // largest 12, [12, 12]

// The context is taken by value, so an error set by one call does not show in the next.
int parse_ext(const Bytes &wire, kvr_ack_timestamp_info_t *ts, kvr_frame_ctx_t ctx = test_ctx()) {
    TestPacketIn in(wire);
    kvr_ack_info_t ai{};
    return kvr_parse_ack_ext_frame(&in.pi, &ctx, &ai, ts);
}

TEST(AckExtFrame, AbnormalTimestampSections) {
    kvr_ack_timestamp_info_t ts{};
    // Numbers count down from the largest, which is 12: a gap of 0x0d = 13 would land on -1. Two
    // deltas after gap 0 stand for packets 12 and 11. A range without deltas has an error code of
    // its own.
    struct Case {
        Bytes tail;  // from the Timestamp Range Count on
        int ret;
    } cases[] = {
        {{0x01, 0x00, 0x00}, -KVR_EIGNORE_PKT},                                // delta count 0
        {{0x40, 0x40}, -KVR_EACK_EXT_ABN_VAL},                                 // 64 ranges
        {{0x01, 0x00, 0x40, 0x40}, -KVR_EACK_EXT_ABN_VAL},                     // 64 deltas
        {{0x01, 0x0d, 0x01, 0x00}, -KVR_EACK_EXT_ABN_VAL},                     // gap above largest
        {{0x02, 0x00, 0x01, 0x01, 0x0d, 0x01, 0x00}, -KVR_EACK_EXT_ABN_VAL},   // number below 0
        {{0x01, 0x00, 0x02, 0x00, 0x43, 0xe9}, -KVR_EACK_EXT_ABN_VAL},         // time below 0
        {{0x01, 0x00, 0x02, 0x00, 0x00}, 0},                                   // 12 then 11
        {{0x00}, 0},                                                           // no ranges
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(parse_ext(cat({ack_ext_head(), cases[i].tail}), &ts), cases[i].ret) << i;
    }
}

TEST(AckExtFrame, SlotLimitCheckedBeforeStoring) {
    // Two ranges of 40 timestamps each: more than 64 in all.
    Bytes wire = {0x40, 0xb1, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02};
    for (int r = 0; r < 2; r++) {
        wire.push_back(r == 0 ? 0x00 : 0x05);
        wire.push_back(40);
        wire.insert(wire.end(), 40, 0x00);
    }
    kvr_frame_ctx_t ctx = test_ctx();
    // Raised well above 64, so that the fixed number of slots is the limit that is reached.
    ctx.max_receive_timestamps_per_ack = 1000;
    kvr_ack_timestamp_info_t ts{};
    EXPECT_EQ(parse_ext(wire, &ts, ctx), -KVR_EACK_EXT_ABN_VAL);
    // The first range fills 40 slots and the second 24 more. The 65th timestamp is refused before
    // it is written.
    EXPECT_EQ(ts.report_num, 64u);
    // The local per-ACK limit applies first.
    ctx.max_receive_timestamps_per_ack = 10;
    EXPECT_EQ(parse_ext(wire, &ts, ctx), -KVR_EACK_EXT_ABN_VAL);
    // ts still held 64 entries from the call before, so this also shows that the count starts
    // again from 0.
    EXPECT_EQ(ts.report_num, 10u);
}

TEST(AckExtFrame, NoRoomForTimestampsKeepsTheRecord) {
    Record rec{5, 10, 11, 12};
    kvr_frame_ctx_t ctx = test_ctx();
    kvr_recv_timestamps_info_t *ts = kvr_recv_timestamps_info_create();
    for (kvr_packet_number_t n : {10, 11, 12}) {
        kvr_recv_timestamps_info_add_pkt(ts, n, ctx.create_time + n * 1000);
    }
    // Three entries plus 6 bytes. The ring test below shows that a further range adds 2.
    EXPECT_EQ(kvr_recv_timestamps_info_need_bytes_estimate(ts), 9u);
    int has_gap;
    kvr_packet_number_t largest;
    // 16 bytes: the first check (6 + 1 + 9) passes, the second range leaves 7 < 9.
    TestPacketOut tight(0, 16);
    // Two bytes of type, then largest, delay, range count, first range, gap, length and features
    // at one byte each.
    ASSERT_EQ(kvr_gen_ack_ext_frame(&ctx, &tight.po, 0, 0, &rec.rr, 0, &has_gap, &largest, ts), 9);
    EXPECT_EQ(tight.po.po_buf[8], 0x00);  // features: no timestamps
    EXPECT_EQ(ts->nobuf_for_ts_in_last_ext_ack, 1);
    // Entries left out of this frame are kept, so a later ACK can still carry them.
    EXPECT_EQ(kvr_recv_timestamps_info_length(ts), 3u);
    TestPacketOut too_tight(0, 15);
    // One byte less than 6 + 1 + 9 = 16 fails the first check, and the whole frame is refused.
    EXPECT_EQ(kvr_gen_ack_ext_frame(&ctx, &too_tight.po, 0, 0, &rec.rr, 0, &has_gap, &largest, ts), -KVR_ENOBUF);

    // With room the timestamps go out and the record is cleared.
    TestPacketOut out;
    ASSERT_GT(kvr_gen_ack_ext_frame(&ctx, &out.po, 0, 0, &rec.rr, 0, &has_gap, &largest, ts), 0);
    EXPECT_EQ(out.po.po_buf[8], 0x02);
    // Sending empties the record, so each receive time is reported once.
    EXPECT_EQ(kvr_recv_timestamps_info_length(ts), 0u);
    EXPECT_EQ(ts->nobuf_for_ts_in_last_ext_ack, 0);
    kvr_recv_timestamps_info_destroy(ts);
}

TEST(AckExtFrame, BudgetLimitsTimestampsWritten) {
    Record rec;
    kvr_frame_ctx_t ctx = test_ctx();
    for (kvr_packet_number_t n = 1; n <= 30; n++) {
        kvr_recv_record_add(&rec.rr, n);
    }
    for (uint64_t budget : {0u, 1u, 10u}) {
        // Made anew for each budget, because a successful write clears the record.
        kvr_recv_timestamps_info_t *ts = kvr_recv_timestamps_info_create();
        for (kvr_packet_number_t n = 1; n <= 30; n++) {
            kvr_recv_timestamps_info_add_pkt(ts, n, ctx.create_time + n * 1000);
        }
        // The encoder's limit. The decoder reads the same field, so it is raised to 64 before
        // parsing to keep it from hiding what was written.
        ctx.max_receive_timestamps_per_ack = budget;
        TestPacketOut out;
        int has_gap;
        kvr_packet_number_t largest;
        const int n = kvr_gen_ack_ext_frame(&ctx, &out.po, 0, 0, &rec.rr, 0, &has_gap, &largest, ts);
        ASSERT_GT(n, 0);
        TestPacketIn in(out.written(static_cast<size_t>(n)));
        kvr_ack_info_t ai{};
        kvr_ack_timestamp_info_t got{};
        ctx.max_receive_timestamps_per_ack = 64;
        ASSERT_EQ(kvr_parse_ack_ext_frame(&in.pi, &ctx, &ai, &got), 0);
        EXPECT_EQ(got.report_num, budget);
        for (uint32_t i = 0; i < got.report_num; i++) {
            // The newest packets come first, so a small budget drops the oldest: 10 entries cover
            // packets 30 down to 21.
            EXPECT_EQ(got.pkt_nums[i], 30u - i);
            // Recorded in microseconds, reported in milliseconds: packet n arrived n * 1000 us
            // after create_time.
            EXPECT_EQ(got.recv_ts[i], ctx.create_time / 1000 + 30 - i);
        }
        kvr_recv_timestamps_info_destroy(ts);
    }
}

TEST(RecvTimestamps, RingHoldsThe63Newest) {
    kvr_recv_timestamps_info_t *ts = kvr_recv_timestamps_info_create();
    ASSERT_NE(ts, nullptr);
    for (kvr_packet_number_t n = 0; n < 100; n++) {
        kvr_recv_timestamps_info_add_pkt(ts, n, n * 10);
    }
    EXPECT_EQ(kvr_recv_timestamps_info_length(ts), 63u);
    kvr_packet_number_t pn;
    kvr_usec_t t;
    ASSERT_TRUE(kvr_recv_timestamps_info_fetch(ts, 0, &pn, &t));
    // Index 0 is the oldest entry. Of the packets 0 to 99 the first 100 - 63 = 37 have been
    // overwritten.
    EXPECT_EQ(pn, 37u);
    ASSERT_TRUE(kvr_recv_timestamps_info_fetch(ts, 62, &pn, &t));
    EXPECT_EQ(pn, 99u);
    EXPECT_EQ(t, 990u);
    EXPECT_FALSE(kvr_recv_timestamps_info_fetch(ts, 63, &pn, &t));

    // Numbers below the expected one are not recorded; a jump marks a new range.
    kvr_recv_timestamps_info_add_pkt(ts, 50, 0);
    // After 99 the next expected number is 100, so packet 50 leaves the ring as it was.
    EXPECT_EQ(kvr_recv_timestamps_info_length(ts), 63u);
    ASSERT_TRUE(kvr_recv_timestamps_info_fetch(ts, 62, &pn, &t));
    EXPECT_EQ(pn, 99u);
    kvr_recv_timestamps_info_add_pkt(ts, 200, 0);
    // Packet 200 pushes out the oldest entry, so there are still 63, now in two ranges: 63 + 2 + 6
    // = 71.
    EXPECT_EQ(kvr_recv_timestamps_info_need_bytes_estimate(ts), 63u + 2 + 6);
    kvr_recv_timestamps_info_destroy(ts);
    // Both calls accept null, so cleanup code need not check whether a record was ever created.
    kvr_recv_timestamps_info_destroy(nullptr);
    EXPECT_EQ(kvr_recv_timestamps_info_length(nullptr), 0u);
}

}  // namespace
