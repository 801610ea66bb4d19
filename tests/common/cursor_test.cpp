#include "src/common/utils/kvr_cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Input sized exactly, so ASan sees any read past its end. Not inlined: an
// optimiser that sees the allocation's size warns about the refused reads.
[[gnu::noinline]] std::vector<unsigned char> bytes(std::initializer_list<unsigned char> b) {
    return std::vector<unsigned char>(b);
}

// An output buffer of n bytes of 0xee, for the same reason not inlined.
[[gnu::noinline]] std::vector<unsigned char> output(size_t n) { return std::vector<unsigned char>(n, 0xee); }

TEST(Reader, BigEndianIntegersAndTheirBounds) {
    const auto in = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    kvr_reader r(in.data(), in.size());
    uint8_t a;
    uint16_t b;
    uint32_t c;
    ASSERT_TRUE(r.u8(a));
    ASSERT_TRUE(r.u16(b));
    ASSERT_TRUE(r.u24(c));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x040506u);
    EXPECT_EQ(r.remaining(), 3u);

    // Too few bytes: nothing is read and the cursor stays put.
    uint32_t d = 0xdead;
    uint64_t e = 0xbeef;
    EXPECT_FALSE(r.u32(d));
    EXPECT_FALSE(r.u64(e));
    EXPECT_FALSE(r.uint_n(e, 4));
    EXPECT_FALSE(r.uint_n(e, 9));
    EXPECT_EQ(d, 0xdeadu);
    EXPECT_EQ(e, 0xbeefu);
    EXPECT_EQ(r.pos(), in.data() + 6);

    ASSERT_TRUE(r.uint_n(e, 3));
    EXPECT_EQ(e, 0x070809u);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.uint_n(e, 0));
    EXPECT_EQ(e, 0u);
}

TEST(Reader, InvertedRangeIsEmpty) {
    const auto in = bytes({1, 2, 3});
    kvr_reader r(in.data() + 2, in.data());
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.remaining(), 0u);
    uint8_t v;
    EXPECT_FALSE(r.u8(v));
    EXPECT_TRUE(kvr_reader().empty());
}

TEST(Reader, VarintsAndLengthPrefixedRanges) {
    // 0x25 = 37; then a prefix of 3 and three bytes; then a 2-byte prefix
    // (0x40 0x05 = 5) with only two bytes behind it.
    const auto in = bytes({0x25, 0x03, 'a', 'b', 'c', 0x40, 0x05, 'x', 'y'});
    kvr_reader r(in.data(), in.size());
    uint64_t v;
    ASSERT_TRUE(r.varint(v));
    EXPECT_EQ(v, 37u);

    kvr_reader sub;
    ASSERT_TRUE(r.varint_prefixed(sub));
    EXPECT_EQ(sub.pos(), in.data() + 2);
    EXPECT_EQ(sub.remaining(), 3u);

    const unsigned char *before = r.pos();
    EXPECT_FALSE(r.varint_prefixed(sub));
    EXPECT_EQ(r.pos(), before) << "a failed prefixed read consumes nothing";
    EXPECT_EQ(sub.remaining(), 3u) << "and leaves the output alone";

    // A varint cut by the end of the range.
    kvr_reader cut(in.data() + 5, 1);
    EXPECT_FALSE(cut.varint(v));
    EXPECT_EQ(cut.remaining(), 1u);
}

TEST(Reader, SkipBytesCopyAndSub) {
    const auto in = bytes({1, 2, 3, 4, 5});
    kvr_reader r(in.data(), in.size());
    EXPECT_FALSE(r.skip(6));
    ASSERT_TRUE(r.skip(1));

    const unsigned char *p = nullptr;
    EXPECT_FALSE(r.bytes(p, 5));
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(r.bytes(p, 1));
    EXPECT_EQ(*p, 2);

    unsigned char out[4] = {};
    EXPECT_FALSE(r.copy(out, 4));
    EXPECT_EQ(out[0], 0);
    ASSERT_TRUE(r.copy(out, 1));
    EXPECT_EQ(out[0], 3);
    EXPECT_TRUE(r.copy(nullptr, 0));

    kvr_reader s;
    EXPECT_FALSE(r.sub(s, 3));
    ASSERT_TRUE(r.sub(s, 2));
    EXPECT_TRUE(r.empty());
    uint16_t v;
    ASSERT_TRUE(s.u16(v));
    EXPECT_EQ(v, 0x0405);
}

TEST(Writer, IntegersVarintsAndTheirBounds) {
    std::vector<unsigned char> buf = output(12);
    kvr_writer w(buf.data(), buf.size());
    ASSERT_TRUE(w.u8(0x1ff));  // the low byte only
    ASSERT_TRUE(w.u16(0x0203));
    ASSERT_TRUE(w.uint_n(0x040506, 3));
    ASSERT_TRUE(w.varint(15293));
    EXPECT_EQ(w.written(), 8u);
    EXPECT_EQ(w.room(), 4u);

    // Neither fits: nothing is written.
    EXPECT_FALSE(w.u64(1));
    EXPECT_FALSE(w.varint(1ULL << 30));
    EXPECT_FALSE(w.varint(KVR_MAX_VINT + 1));
    EXPECT_FALSE(w.uint_n(1, 9));
    EXPECT_EQ(w.written(), 8u);
    EXPECT_EQ(buf[8], 0xee);

    ASSERT_TRUE(w.varint(494878333));
    EXPECT_EQ(w.room(), 0u);
    const auto want = bytes({0xff, 0x02, 0x03, 0x04, 0x05, 0x06, 0x7b, 0xbd, 0x9d, 0x7f, 0x3e, 0x7d});
    EXPECT_EQ(buf, want);
}

TEST(Writer, BytesFillAndReserve) {
    std::vector<unsigned char> buf = output(6);
    kvr_writer w(buf.data(), buf.data() + buf.size());
    unsigned char *slot = nullptr;
    ASSERT_TRUE(w.reserve(slot, 2));
    EXPECT_EQ(slot, buf.data());
    const unsigned char src[] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_FALSE(w.bytes(src, 5));
    ASSERT_TRUE(w.bytes(src, 2));
    EXPECT_FALSE(w.fill(0, 3));
    ASSERT_TRUE(w.fill(0, 2));
    EXPECT_FALSE(w.reserve(slot, 1));
    EXPECT_EQ(slot, buf.data());
    slot[0] = 'L';
    slot[1] = 'N';
    EXPECT_EQ(buf, bytes({'L', 'N', 'a', 'b', 0, 0}));
}

// A writer with no room (even one over no buffer at all) takes empty writes.
TEST(Writer, EmptyWritesIntoNoBuffer) {
    kvr_writer w;
    EXPECT_TRUE(w.bytes(nullptr, 0));
    EXPECT_TRUE(w.fill(0, 0));
    EXPECT_FALSE(w.fill(0, 1));
    EXPECT_FALSE(w.u8(0));
    EXPECT_EQ(w.written(), 0u);

    unsigned char buf[2];
    kvr_writer inverted(buf + 1, buf);
    EXPECT_EQ(inverted.room(), 0u);
    EXPECT_FALSE(inverted.u8(0));
}

}  // namespace
