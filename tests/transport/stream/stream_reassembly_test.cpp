// Reassembly of received stream frames: the byte-array property run, the
// ordered cases that show merging and duplicates, and the memory bounds a
// peer cannot push past by withholding the first byte.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/stream_reassembly_model.h"

namespace {

using kvr_test::make_data_frame;
using kvr_test::ReassemblyModel;

// Random frame splits, overlaps, repeats, reorders and reads against the
// model, every invariant checked after every step, for many inputs.
TEST(StreamReassembly, RandomFramesMatchTheByteModel) {
    for (uint32_t seed = 1; seed <= 64; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<uint8_t> ops(2000 + rng() % 4000);
        for (auto &b : ops) {
            b = static_cast<uint8_t>(rng());
        }
        ReassemblyModel model(seed % 2 ? 20000 : 3000);
        kvr_test::ByteSource src(ops.data(), ops.size());
        EXPECT_EQ(model.run(src), "");
    }
}

struct step {
    uint64_t offset;
    uint32_t len;
    kvr_int_t want;
    uint64_t merged_after;
};

TEST(StreamReassembly, OrderedCases) {
    struct {
        const char *name;
        std::vector<step> steps;
        uint64_t read_back;  // one read returns this much
    } cases[] = {
        {"gap then fill", {{0, 100, 0, 100}, {200, 100, 0, 100}, {100, 100, 0, 300}}, 300},
        {"overlap with new bytes", {{0, 100, 0, 100}, {50, 100, 0, 150}}, 150},
        {"covered by one frame", {{0, 100, 0, 100}, {10, 50, -KVR_EDUP_FRAME, 100}}, 100},
        {"same frame twice", {{200, 100, 0, 0}, {200, 100, -KVR_EDUP_FRAME, 0}}, 0},
        {"empty frame", {{0, 100, 0, 100}, {100, 0, -KVR_EDUP_FRAME, 100}}, 100},
        {"spans kept frames and gaps", {{10, 10, 0, 0}, {30, 10, 0, 0}, {0, 50, 0, 50}}, 50},
        {"cut short by a frame reaching past it", {{40, 60, 0, 0}, {0, 50, 0, 100}}, 100},
        {"covered by two frames", {{0, 50, 0, 50}, {50, 50, 0, 100}, {20, 60, -KVR_EDUP_FRAME, 100}}, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReassemblyModel model(1000);
        kvr_stream_t *s = model.stream();
        for (const step &st : c.steps) {
            EXPECT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(st.offset, st.len)), st.want);
            EXPECT_EQ(s->stream_data_in.merged_offset_end, st.merged_after);
        }
        std::vector<unsigned char> buf(1000);
        ASSERT_EQ(kvr_stream_copy_out(s, buf.data(), buf.size()), c.read_back);
        for (uint64_t i = 0; i < c.read_back; i++) {
            ASSERT_EQ(buf[i], kvr_test::stream_byte(i)) << i;
        }
        EXPECT_EQ(s->stream_data_in.next_read_offset, c.read_back);
    }
}

// A read that stops inside a frame resumes there; a later frame that starts
// below what was read keeps only its unread part.
TEST(StreamReassembly, PartialReadsAndLateOverlap) {
    ReassemblyModel model(1000);
    kvr_stream_t *s = model.stream();
    ASSERT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(0, 100)), 0);
    unsigned char buf[64];
    ASSERT_EQ(kvr_stream_copy_out(s, buf, 30), 30u);
    EXPECT_EQ(s->stream_data_in.buffered_data_bytes, 70u);
    ASSERT_EQ(kvr_stream_copy_out(s, buf, 64), 64u);
    EXPECT_EQ(buf[0], kvr_test::stream_byte(30));
    EXPECT_EQ(kvr_stream_copy_out(s, buf, 64), 6u);
    EXPECT_EQ(s->stream_data_in.buffered_frame_count, 0u);
    // Bytes 0..99 are read and gone; 100..119 are new.
    ASSERT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(20, 100)), 0);
    EXPECT_EQ(s->stream_data_in.buffered_data_bytes, 20u);
    EXPECT_EQ(s->stream_data_in.merged_offset_end, 120u);
    ASSERT_EQ(kvr_stream_copy_out(s, buf, 64), 20u);
    EXPECT_EQ(buf[0], kvr_test::stream_byte(100));
    EXPECT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(0, 120)), -KVR_EDUP_FRAME);
}

// A peer that withholds byte 0 and sends thousands of frames, each one byte
// further on, has one copy of each byte kept, never a copy per frame.
TEST(StreamReassembly, OverlapAttackKeepsEachByteOnce) {
    constexpr uint64_t kWindow = 64 * 1024;
    ReassemblyModel model(kWindow);
    kvr_stream_t *s = model.stream();
    for (uint64_t i = 1; i + 1200 <= kWindow; i++) {
        ASSERT_EQ(model.offer(i, 1200), "") << i;
        ASSERT_LE(s->stream_data_in.buffered_data_bytes, kWindow);
    }
    EXPECT_EQ(model.check(), "");
    EXPECT_EQ(s->stream_data_in.merged_offset_end, 0u);
    uint64_t kept = 0;
    for (kvr_list_head_t *p = s->stream_data_in.frames_tailq.next; p != &s->stream_data_in.frames_tailq; p = p->next) {
        kept += kvr_list_entry(p, kvr_stream_data_frame_t, list)->data_length;
    }
    EXPECT_EQ(kept, s->stream_data_in.buffered_data_bytes);
    EXPECT_LE(kept, kWindow - 1);
    // The missing byte arrives: everything reads back in one go.
    ASSERT_EQ(model.offer(0, 1, true), "");
    const uint64_t readable = s->stream_data_in.merged_offset_end;
    EXPECT_GT(readable, 1200u);
    std::vector<unsigned char> buf(kWindow);
    const size_t n = kvr_stream_copy_out(s, buf.data(), buf.size());
    EXPECT_EQ(n, readable);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(buf[i], kvr_test::stream_byte(i)) << i;
    }
}

// A high-BDP peer with a 16 MiB window loses its first packet: the ~14000
// full frames behind it are all kept, and the retransmission completes it.
TEST(StreamReassembly, LargeWindowOfFullFramesFitsTheFrameAllowance) {
    constexpr uint64_t kWindow = 16 * 1024 * 1024;
    constexpr uint32_t kFrame = 1200;
    ReassemblyModel model(kWindow);
    kvr_stream_t *s = model.stream();
    uint64_t off = kFrame;
    for (; off + kFrame <= kWindow; off += kFrame) {
        ASSERT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(off, kFrame)), 0) << off;
    }
    EXPECT_GT(s->stream_data_in.buffered_frame_count, KVR_STREAM_MAX_BUFFERED_FRAMES);
    ASSERT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(0, kFrame)), 0);
    EXPECT_EQ(s->stream_data_in.merged_offset_end, off);
}

// One-byte fragments with one-byte gaps are what the allowance stops: past
// 8192 of them the next fragment is refused, but the frame that fills the
// front still goes in.
TEST(StreamReassembly, TinyFragmentsMeetTheFrameAllowance) {
    constexpr uint64_t kWindow = 1024 * 1024;
    ReassemblyModel model(kWindow);
    kvr_stream_t *s = model.stream();
    uint64_t kept = 0;
    kvr_int_t ret = 0;
    for (uint64_t off = 10; off < kWindow && ret == 0; off += 2, kept++) {
        ret = kvr_insert_stream_frame(model.conn(), s, make_data_frame(off, 1));
    }
    EXPECT_EQ(ret, -KVR_ELIMIT);
    EXPECT_EQ(kept - 1, KVR_STREAM_MAX_BUFFERED_FRAMES);
    EXPECT_EQ(kvr_insert_stream_frame(model.conn(), s, make_data_frame(0, 10)), 0);
    EXPECT_EQ(s->stream_data_in.merged_offset_end, 11u);
}

}  // namespace
