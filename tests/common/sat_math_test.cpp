/*
 * Checks 64-bit arithmetic that clamps at UINT64_MAX instead of wrapping, and an addition that
 * reports overflow by its return value. Both tests walk a table of operands around the point where
 * the exact result stops fitting.
 */
#include "src/common/kvr_sat_math.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMax = UINT64_MAX;

// The largest operands that still fit, and the first ones that do not.
TEST(SatMath, MultiplyAndAddAtTheEdge) {
    // UINT64_MAX is a multiple of 3, so kMax / 3 * 3 is kMax exactly, without overflow; raising
    // the first factor by one passes it.
    struct Case {
        uint64_t a, b, mul, add;
        bool add_fits;
    } cases[] = {
        {0, kMax, 0, kMax, true},
        {kMax, 0, 0, kMax, true},
        {kMax / 3, 3, kMax / 3 * 3, kMax / 3 + 3, true},
        {kMax / 3 + 1, 3, kMax, kMax / 3 + 4, true},
        {uint64_t{1} << 32, uint64_t{1} << 31, uint64_t{1} << 63, (uint64_t{1} << 32) + (uint64_t{1} << 31), true},
        {uint64_t{1} << 32, uint64_t{1} << 32, kMax, uint64_t{1} << 33, true},
        {kMax - 5, 5, kMax, kMax, true},
        {kMax - 5, 6, kMax, kMax, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(kvr_mul_sat(c.a, c.b), c.mul);
        EXPECT_EQ(kvr_mul_sat(c.b, c.a), c.mul);
        EXPECT_EQ(kvr_add_sat(c.a, c.b), c.add);
        uint64_t sum = 77;
        EXPECT_EQ(kvr_add_checked(c.a, c.b, &sum), c.add_fits);
        EXPECT_EQ(sum, c.add_fits ? c.a + c.b : 77u) << "a refused sum leaves the output alone";
    }
}

// Shifts: every bit kept, or saturation (left) and zero (right) once bits go.
TEST(SatMath, ShiftsAtTheEdge) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so the functions must handle such
    // counts themselves. 3 << 62 keeps both its bits, while 4 << 62 would be 2^64 and saturates.
    struct Case {
        uint64_t x, shift, left, right;
    } cases[] = {
        {0, 200, 0, 0},
        {1, 63, uint64_t{1} << 63, 0},
        {1, 64, kMax, 0},
        {3, 62, uint64_t{3} << 62, 0},
        {4, 62, kMax, 0},
        {kMax >> 4, 4, kMax - 15, kMax >> 8},
        {kMax, 1, kMax, kMax >> 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " by " << c.shift);
        EXPECT_EQ(kvr_shl_sat(c.x, c.shift), c.left);
        EXPECT_EQ(kvr_shr_sat(c.x, c.shift), c.right);
    }
}

}  // namespace
