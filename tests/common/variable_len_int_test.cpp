/*
 * Checks QUIC variable-length integers: reading from a bounded range, writing the shortest form,
 * and parsing from separate pieces. The top two bits of the first byte select 1, 2, 4 or 8 bytes,
 * and the remaining bits hold the value in big-endian order. The piecewise parser keeps its
 * progress in a context between calls and sets fin once an integer is complete.
 */
#include "src/common/utils/vint/kvr_variable_len_int.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The size of bytes is also the reader's expected return value. For example, 0x7b 0xbd starts with
// the bits 01, so two bytes, and leaves 0x3bbd = 15293.
struct VintCase {
    std::vector<unsigned char> bytes;
    uint64_t value;
};

// RFC 9000 appendix A.1.
const VintCase kRfcCases[] = {
    {{0x25}, 37},
    {{0x7b, 0xbd}, 15293},
    {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
    {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ULL},
};

TEST(Varint, ReadsRfcVectors) {
    for (const auto &c : kRfcCases) {
        uint64_t v = 0;
        EXPECT_EQ(kvr_vint_read(c.bytes.data(), c.bytes.data() + c.bytes.size(), &v),
                  static_cast<int>(c.bytes.size()));
        EXPECT_EQ(v, c.value);
    }
}

TEST(Varint, TruncatedEncodingLeavesValueUntouched) {
    for (const auto &c : kRfcCases) {
        // Starts with empty input and stops one byte short of the full encoding.
        for (size_t cut = 0; cut < c.bytes.size(); cut++) {
            uint64_t v = 777;
            EXPECT_EQ(kvr_vint_read(c.bytes.data(), c.bytes.data() + cut, &v), -1) << cut;
            EXPECT_EQ(v, 777u);
        }
    }
}

TEST(Varint, WritesShortestForm) {
    // Values on both sides of each change of length: 6, 14, 30 and 62 bits remain after the length
    // bits.
    const struct {
        uint64_t v;
        size_t len;
    } cases[] = {{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1ULL << 30) - 1, 4}, {1ULL << 30, 8},
                 {KVR_MAX_VINT, 8}};
    for (const auto &c : cases) {
        unsigned char buf[8] = {};
        EXPECT_EQ(kvr_put_varint_len(c.v), c.len);
        unsigned char *end = kvr_put_varint(buf, c.v);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(static_cast<size_t>(end - buf), c.len);
        uint64_t back = 0;
        EXPECT_EQ(kvr_vint_read(buf, end, &back), static_cast<int>(c.len));
        EXPECT_EQ(back, c.v);
    }
}

TEST(Varint, RefusesValuesAboveTheRange) {
    unsigned char buf[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(kvr_put_varint(buf, KVR_MAX_VINT + 1), nullptr);
    EXPECT_EQ(buf[0], 0xaa);
    // The length is still 8 for a value that cannot be written, so only the null from
    // kvr_put_varint reports the refusal.
    EXPECT_EQ(kvr_put_varint_len(KVR_MAX_VINT + 1), 8u);
}

TEST(Varint, IncrementalParseAcrossPieces) {
    kvr_discrete_int_pctx_t ctx;
    kvr_discrete_int_pctx_clear(&ctx);
    const unsigned char a[] = {0x9d}, b[] = {0x7f, 0x3e}, c[] = {0x7d};
    int fin = -1;
    EXPECT_EQ(kvr_discrete_vint_parse(a, 1, &ctx, &fin), 1);
    EXPECT_EQ(fin, 0);
    EXPECT_EQ(kvr_discrete_vint_parse(b, 2, &ctx, &fin), 2);
    EXPECT_EQ(fin, 0);
    EXPECT_EQ(kvr_discrete_vint_parse(c, 1, &ctx, &fin), 1);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(ctx.vi, 494878333u);
    EXPECT_EQ(ctx.left, 0u);
    // An empty piece consumes nothing and sets fin back to 0, even after a finished integer.
    EXPECT_EQ(kvr_discrete_vint_parse(c, 0, &ctx, &fin), 0);
    EXPECT_EQ(fin, 0);
}

TEST(Varint, IncrementalParseStopsAtIntegerEnd) {
    // Two integers back to back: the first call consumes only the first.
    const unsigned char in[] = {0x7b, 0xbd, 0x25};
    kvr_discrete_int_pctx_t ctx;
    kvr_discrete_int_pctx_clear(&ctx);
    int fin = 0;
    EXPECT_EQ(kvr_discrete_vint_parse(in, sizeof(in), &ctx, &fin), 2);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(ctx.vi, 15293u);
    // The context is not cleared in between: after a finished integer the next call starts a new
    // one.
    EXPECT_EQ(kvr_discrete_vint_parse(in + 2, 1, &ctx, &fin), 1);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(ctx.vi, 37u);
}

}  // namespace
