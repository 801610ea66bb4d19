/*
 * Checks a ring buffer of fixed-size elements: how logical indexes map to slots, what the edge
 * cases return, and that resizing keeps the order. A small owning wrapper stores and reads
 * uint32_t values, while the tests call the C functions directly for results and errors. Directed
 * tests read cap, mask and offset to pin down the layout. The last test applies random operations
 * to the ring and to a std::deque side by side and compares the full contents after each step.
 */
#include "src/common/utils/ringarray/kvr_ring_array.h"

#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <cstring>
#include <deque>
#include <random>

namespace {

// Owns one array and destroys it, so copying is deleted: two copies would destroy the same array
// twice. The helpers don't check ra for null.
struct RingArray {
    kvr_rarray_t *ra;
    explicit RingArray(size_t cap, size_t esize = sizeof(uint32_t)) : ra(kvr_rarray_create(cap, esize)) {}
    ~RingArray() { kvr_rarray_destroy(ra); }
    RingArray(const RingArray &) = delete;
    RingArray &operator=(const RingArray &) = delete;

    // The library returns the new slot and the caller fills it. A full array yields null, so there
    // must be room before this is called.
    void push(uint32_t v) { std::memcpy(kvr_rarray_push(ra), &v, sizeof v); }
    void push_front(uint32_t v) { std::memcpy(kvr_rarray_push_front(ra), &v, sizeof v); }
    uint32_t at(size_t i) {
        uint32_t v;
        std::memcpy(&v, kvr_rarray_get(ra, i), sizeof v);
        return v;
    }
    // Physical slot of logical element i, from its byte distance to the buffer start. It shows
    // whether the content wraps, which at() can't reveal.
    size_t slot_of(size_t i) {
        return static_cast<size_t>(static_cast<unsigned char *>(kvr_rarray_get(ra, i)) -
                                   static_cast<unsigned char *>(ra->buf)) /
               ra->esize;
    }
};

TEST(RingArray, CapacityRoundsUpAndPushFrontWrapsToLastSlot) {
    RingArray a(3);
    ASSERT_NE(a.ra, nullptr);
    EXPECT_EQ(a.ra->cap, 4u);
    EXPECT_EQ(a.ra->mask, 3u);
    EXPECT_EQ(kvr_rarray_front(a.ra), nullptr);
    a.push_front(7);
    // Stepping back from offset 0 gives (0 - 1) & 3 = 3, the last slot.
    EXPECT_EQ(a.ra->offset, 3u);
    EXPECT_EQ(a.slot_of(0), 3u);
    EXPECT_EQ(a.at(0), 7u);
}

TEST(RingArray, ZeroElementSizeGivesAnEmptyArray) {
    RingArray a(8, 0);
    ASSERT_NE(a.ra, nullptr);
    EXPECT_EQ(a.ra->cap, 0u);
    // mask is cap - 1, which wraps around for cap 0. Such an array is full and empty at once, so
    // pushes and pops both fail.
    EXPECT_EQ(a.ra->mask, SIZE_MAX);
    EXPECT_TRUE(kvr_rarray_full(a.ra));
    EXPECT_EQ(kvr_rarray_push(a.ra), nullptr);
    EXPECT_EQ(kvr_rarray_push_front(a.ra), nullptr);
    EXPECT_EQ(kvr_rarray_pop_front(a.ra), -1);
}

TEST(RingArray, RefusesImpossibleSizes) {
    // No power of two at or above 2^63 + 1 fits a 64-bit size_t, so the capacity can't be rounded
    // up.
    EXPECT_EQ(kvr_rarray_create((size_t{1} << 63) + 1, 1), nullptr);
    EXPECT_EQ(kvr_rarray_create(size_t{1} << 62, 16), nullptr); // bytes overflow
    EXPECT_EQ(kvr_rarray_get(nullptr, 0), nullptr);
}

TEST(RingArray, PopsAndEmptyErrors) {
    RingArray a(4);
    EXPECT_EQ(kvr_rarray_pop_front(a.ra), -1);
    EXPECT_EQ(kvr_rarray_pop_back(a.ra), -1);
    EXPECT_EQ(kvr_rarray_pop_from(a.ra, 0), -1);
    for (uint32_t v = 0; v < 4; v++) {
        a.push(v);
    }
    EXPECT_TRUE(kvr_rarray_full(a.ra));
    EXPECT_EQ(kvr_rarray_push(a.ra), nullptr);
    EXPECT_EQ(kvr_rarray_push_front(a.ra), nullptr);
    EXPECT_EQ(kvr_rarray_get(a.ra, 4), nullptr);
    EXPECT_EQ(kvr_rarray_pop_from(a.ra, 4), -1);
    // pop_from drops the element at the index and all behind it, so index 1 of four leaves only
    // element 0.
    EXPECT_EQ(kvr_rarray_pop_from(a.ra, 1), 0);
    EXPECT_EQ(kvr_rarray_size(a.ra), 1u);
    EXPECT_EQ(a.at(0), 0u);
}

// A full array of capacity 4 whose front sits in slot 2 wraps: slots 2, 3, 0, 1.
TEST(RingArray, ResizeOfFullWrappedArrayKeepsOrder) {
    RingArray a(4);
    // Two pushes and two pops empty the array but leave offset at 2, which makes the next four
    // values wrap.
    for (uint32_t v = 0; v < 2; v++) {
        a.push(99);
    }
    for (uint32_t v = 0; v < 2; v++) {
        ASSERT_EQ(kvr_rarray_pop_front(a.ra), 0);
    }
    for (uint32_t v = 10; v < 14; v++) {
        a.push(v);
    }
    ASSERT_TRUE(kvr_rarray_full(a.ra));
    ASSERT_EQ(a.ra->offset, 2u);
    ASSERT_EQ(a.slot_of(2), 0u);

    // 3 is below the four elements held, so the resize is refused rather than dropping one.
    EXPECT_EQ(kvr_rarray_resize(a.ra, 3), -KVR_EPARAM);
    EXPECT_EQ(kvr_rarray_resize(a.ra, 4), 0);
    EXPECT_EQ(a.ra->offset, 2u) << "a resize to the same capacity changes nothing";
    EXPECT_EQ(kvr_rarray_resize(a.ra, (size_t{1} << 63) + 1), -KVR_EMALLOC);
    EXPECT_EQ(a.ra->cap, 4u);

    ASSERT_EQ(kvr_rarray_resize(a.ra, 5), 0);
    EXPECT_EQ(a.ra->cap, 8u);
    EXPECT_EQ(a.ra->mask, 7u);
    EXPECT_EQ(a.ra->offset, 0u);
    ASSERT_EQ(kvr_rarray_size(a.ra), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(a.at(i), 10 + i);
        EXPECT_EQ(a.slot_of(i), i);
    }
    // The front moves to slot 7, and index 5 then maps to (7 + 5) & 7 = 4, so this also exercises
    // wrapping with the new mask.
    a.push_front(9);
    a.push(14);
    EXPECT_EQ(a.at(0), 9u);
    EXPECT_EQ(a.at(5), 14u);
}

// Random operations against std::deque, with growth at arbitrary moments.
TEST(RingArray, MatchesDequeModel) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        RingArray a(1 + rng() % 6);
        std::deque<uint32_t> model;
        for (int step = 0; step < 2000; step++) {
            const uint32_t v = static_cast<uint32_t>(rng());
            switch (rng() % 8) {
            case 0:
            case 1:
                if (kvr_rarray_full(a.ra)) {
                    EXPECT_EQ(kvr_rarray_push(a.ra), nullptr);
                } else {
                    a.push(v);
                    model.push_back(v);
                }
                break;
            case 2:
            case 3:
                if (kvr_rarray_full(a.ra)) {
                    EXPECT_EQ(kvr_rarray_push_front(a.ra), nullptr);
                } else {
                    a.push_front(v);
                    model.push_front(v);
                }
                break;
            case 4:
                EXPECT_EQ(kvr_rarray_pop_front(a.ra), model.empty() ? -1 : 0);
                // Popping an empty std::deque is undefined, so the model is guarded while the ring
                // must report -1.
                if (!model.empty()) {
                    model.pop_front();
                }
                break;
            case 5:
                EXPECT_EQ(kvr_rarray_pop_back(a.ra), model.empty() ? -1 : 0);
                if (!model.empty()) {
                    model.pop_back();
                }
                break;
            case 6: {
                // Drawing from size + 1 values lets idx equal the size, the first index that must
                // fail.
                const size_t idx = model.empty() ? 0 : rng() % (model.size() + 1);
                const bool ok = idx < model.size();
                EXPECT_EQ(kvr_rarray_pop_from(a.ra, idx), ok ? 0 : -1);
                if (ok) {
                    model.resize(idx);
                }
                break;
            }
            case 7:
                // Mostly when full, so wrapped content gets copied.
                if ((kvr_rarray_full(a.ra) || rng() % 4 == 0) && a.ra->cap < 512) {
                    const size_t cap = a.ra->cap;
                    // want is never below the current length, so the resize must succeed. A full
                    // array of 4 draws 4 to 9 and ends with capacity 4, 8 or 16. The limit of 512
                    // above keeps growth bounded: from 256 the largest want is 513, which gives
                    // 1024.
                    const size_t want = model.size() + rng() % (cap + 2);
                    ASSERT_EQ(kvr_rarray_resize(a.ra, want), 0);
                    EXPECT_EQ(a.ra->cap, want <= cap ? cap : std::bit_ceil(want));
                }
                break;
            }
            ASSERT_EQ(kvr_rarray_size(a.ra), model.size());
            ASSERT_LE(model.size(), a.ra->cap);
            for (size_t i = 0; i < model.size(); i++) {
                ASSERT_EQ(a.at(i), model[i]) << "round " << round << " step " << step;
            }
            EXPECT_EQ(kvr_rarray_get(a.ra, model.size()), nullptr);
        }
    }
}

} // namespace
