#include "src/congestion_control/kvr_win_filter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Step {
    uint64_t t;
    uint64_t val;
    uint64_t best;  // the filter's answer after the step
};

template <size_t N>
void run(uint64_t (*filter)(kvr_win_filter_t *, uint64_t, uint64_t, uint64_t), uint64_t win, const Step (&steps)[N]) {
    kvr_win_filter_t w;
    kvr_win_filter_reset(&w, steps[0].t, steps[0].val);
    for (size_t i = 1; i < N; i++) {
        SCOPED_TRACE(testing::Message() << "step " << i << " t=" << steps[i].t);
        EXPECT_EQ(filter(&w, win, steps[i].t, steps[i].val), steps[i].best);
    }
}

TEST(WinFilter, RunningMaximum) {
    const Step steps[] = {
        {0, 10, 10},
        {10, 5, 10},   // worse, recent: the best stays
        {30, 8, 10},   // a quarter window on: becomes second and third best
        {60, 6, 10},   // half a window on: becomes third best
        {110, 4, 8},   // the best left the window: the second takes over
        {200, 7, 7},   // better than the second: the older samples age out
        {250, 9, 9},   // a new best resets
        {400, 1, 1},   // nothing left inside the window: resets to the new value
        {410, 1, 1},   // equal to the best counts as a new best
    };
    run(kvr_win_filter_max, 100, steps);
}

TEST(WinFilter, RunningMinimum) {
    const Step steps[] = {
        {0, 50, 50},
        {10, 60, 50},
        {20, 40, 40},   // a new minimum
        {50, 45, 40},   // second best
        {130, 70, 45},  // the minimum expired
        {160, 44, 44},
        {300, 90, 90},  // the whole window expired
    };
    run(kvr_win_filter_min, 100, steps);
}

// Round-trip counts are the other time base: a window of 10 rounds.
TEST(WinFilter, RoundCountWindow) {
    const Step steps[] = {
        {1, 1000, 1000}, {2, 900, 1000}, {5, 950, 1000}, {12, 800, 950}, {16, 700, 800}, {23, 600, 700},
    };
    run(kvr_win_filter_max, 10, steps);
}

TEST(WinFilter, ResetSetsAllThreeSamples) {
    kvr_win_filter_t w;
    EXPECT_EQ(kvr_win_filter_reset(&w, 7, 123), 123u);
    for (const kvr_win_sample &s : w.s) {
        EXPECT_EQ(s.t, 7u);
        EXPECT_EQ(s.val, 123u);
    }
}

}  // namespace
