/*
 * Drives a byte ring whose indexes keep growing and are mapped to storage by a mask. A small
 * owning wrapper covers the common calls. Fixed cases use hand-computed indexes at the wrap point,
 * at full capacity and at both ends of the stored range; a seeded random run then compares the
 * ring with a deque. Bytes are released from the front only, so a dequeue must name the current
 * front index, while copy and compare may address a range inside the stored bytes. Several checks
 * read the ring's fields directly and so depend on its layout.
 */
#include "src/common/utils/ringmem/kvr_ring_mem.h"

#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <deque>
#include <random>
#include <string_view>
#include <vector>

namespace {

// Owns the ring for the length of a test. Copying is deleted because two wrappers would free the
// same ring. Creation may yield null, so tests that need a ring with a given size check rm first.
struct RingMem {
    kvr_ring_mem_t *rm;
    explicit RingMem(size_t sz) : rm(kvr_ring_mem_create(sz)) {}
    ~RingMem() { kvr_ring_mem_free(rm); }
    RingMem(const RingMem &) = delete;
    RingMem &operator=(const RingMem &) = delete;

    kvr_ring_mem_idx_t put(std::string_view s) {
        // Starts at a value no caller expects, so an enqueue that reports success without setting
        // the index shows up in the caller's comparison.
        kvr_ring_mem_idx_t idx = 777;
        EXPECT_EQ(kvr_ring_mem_enqueue(rm, s.data(), s.size(), &idx), 0);
        return idx;
    }
    std::string get(kvr_ring_mem_idx_t idx, size_t len) {
        // The filler does not occur in the stored texts, so a byte that the copy skipped makes the
        // comparison fail.
        std::string out(len, '?');
        EXPECT_EQ(kvr_ring_mem_copy(rm, idx, len, out.data(), out.size()), 0);
        return out;
    }
};

TEST(RingMem, CreateRoundsUpAndZeroHasNoStorage) {
    RingMem r(100);
    ASSERT_NE(r.rm, nullptr);
    EXPECT_EQ(r.rm->capacity, 128u);
    EXPECT_EQ(r.rm->mask, 127u);

    RingMem empty(0);
    ASSERT_NE(empty.rm, nullptr);
    EXPECT_EQ(empty.rm->capacity, 0u);
    // The mask is capacity - 1, and 0 - 1 wraps to all ones in unsigned arithmetic. An empty
    // enqueue still succeeds here, while a single byte is refused.
    EXPECT_EQ(empty.rm->mask, UINT64_MAX);
    EXPECT_EQ(empty.put(""), 0u);
    kvr_ring_mem_idx_t idx;
    EXPECT_EQ(kvr_ring_mem_enqueue(empty.rm, "x", 1, &idx), -KVR_ELIMIT);

    // The next power of two above 2^63 is 2^64, which a 64-bit size cannot hold, so creation has
    // to fail instead of wrapping to 0.
    EXPECT_EQ(kvr_ring_mem_create((size_t{1} << 63) + 1), nullptr);
}

TEST(RingMem, IndexesGrowPastTheCapacity) {
    RingMem r(256);
    const std::string filler(250, 'f');
    // Each round empties the ring again, so 250 bytes fit every time while the index climbs past
    // the capacity of 256.
    for (int i = 0; i < 4; i++) {
        const kvr_ring_mem_idx_t idx = r.put(filler);
        ASSERT_EQ(kvr_ring_mem_dequeue(r.rm, idx, filler.size()), 0);
    }
    // sidx is 1000 now, at offset 1000 & 255 = 232; 30 bytes wrap.
    const kvr_ring_mem_idx_t idx = r.put("abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(idx, 1000u);
    // From offset 232 there are 24 bytes up to the end, a to x, so the 25th byte, y, lands at
    // offset 0.
    EXPECT_EQ(r.rm->buf[232], 'a');
    EXPECT_EQ(r.rm->buf[0], 'y');
    EXPECT_EQ(r.get(1000, 30), "abcdefghijklmnopqrstuvwxyz0123");
    // Index 1020 is at offset 252, so this read takes uvwx from the end of the storage and the
    // rest from its start.
    EXPECT_EQ(r.get(1020, 10), "uvwxyz0123");
    EXPECT_EQ(kvr_ring_mem_cmp(r.rm, 1000, "abcdefghijklmnopqrstuvwxyz0123", 30), 0);
    EXPECT_EQ(kvr_ring_mem_cmp(r.rm, 1000, "abcdefghijklmnopqrstuvwxyz0124", 30), -1);
    EXPECT_EQ(kvr_ring_mem_cmp(r.rm, 1001, "bcd", 3), 0);
}

TEST(RingMem, EnqueueWithoutRoomChangesNothing) {
    RingMem r(16);
    r.put("0123456789");
    // Copies the struct only, which is enough for eidx and used; the stored bytes are checked
    // separately through get.
    const kvr_ring_mem_t before = *r.rm;
    kvr_ring_mem_idx_t idx = 42;
    // 10 of 16 bytes are taken, so 6 are free and the 10 new ones are refused as a whole, not
    // stored in part.
    EXPECT_EQ(kvr_ring_mem_enqueue(r.rm, "abcdefghij", 10, &idx), -KVR_ELIMIT);
    EXPECT_EQ(idx, 42u);
    EXPECT_EQ(r.rm->eidx, before.eidx);
    EXPECT_EQ(r.rm->used, before.used);
    EXPECT_EQ(r.get(0, 10), "0123456789");
    r.put("abcdef"); // exactly the free room
    EXPECT_EQ(r.rm->used, 16u);
}

TEST(RingMem, RangeChecks) {
    RingMem r(16);
    r.put("0123456789");
    ASSERT_EQ(kvr_ring_mem_dequeue(r.rm, 0, 2), 0); // stored: [2, 10)
    char out[16];
    // Only copy looks at sz, so {2, 8, 7} fails there and still compares equal. In the UINT64_MAX
    // row idx + len wraps to 1, which a plain check of the sum against eidx would accept. A length
    // of zero is fine for copy but an error for compare.
    const struct {
        kvr_ring_mem_idx_t idx;
        size_t len;
        size_t sz;
        int copy;
        int cmp;
    } cases[] = {
        {2, 8, 16, 0, 0},
        {9, 1, 16, 0, 0},
        {2, 8, 7, -KVR_ENOBUF, 0},
        {1, 1, 16, -KVR_EPARAM, -KVR_EPARAM},  // released
        {10, 1, 16, -KVR_EPARAM, -KVR_EPARAM}, // not yet stored
        {8, 3, 16, -KVR_EPARAM, -KVR_EPARAM},  // runs past eidx
        {UINT64_MAX, 2, 16, -KVR_EPARAM, -KVR_EPARAM},
        {4, 0, 16, 0, -KVR_EPARAM},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_ring_mem_copy(r.rm, c.idx, c.len, out, c.sz), c.copy) << c.idx << "+" << c.len;
        // The byte at index i is the digit i, so shifting the literal by idx gives the expected
        // text. Indexes from 10 up use no shift, which keeps the pointer inside the literal.
        EXPECT_EQ(kvr_ring_mem_cmp(r.rm, c.idx, "0123456789" + (c.idx < 10 ? c.idx : 0), c.len), c.cmp)
            << c.idx << "+" << c.len;
    }
    EXPECT_EQ(kvr_ring_mem_dequeue(r.rm, 3, 1), -KVR_EPARAM); // not the front
    EXPECT_EQ(kvr_ring_mem_dequeue(r.rm, 2, 9), -KVR_EPARAM); // more than stored
    EXPECT_EQ(kvr_ring_mem_dequeue(r.rm, 2, 8), 0);
    EXPECT_EQ(r.rm->used, 0u);
}

TEST(RingMem, ResizePlacesBytesByTheNewMask) {
    RingMem r(8);
    r.put("abcdef");
    ASSERT_EQ(kvr_ring_mem_dequeue(r.rm, 0, 5), 0);
    r.put("ghijk"); // stored [5, 11): "fghijk", wrapping at 8
    // Six bytes are stored, so a size of 5 cannot hold them.
    EXPECT_EQ(kvr_ring_mem_resize(r.rm, 5), -KVR_EPARAM);
    EXPECT_EQ(kvr_ring_mem_resize(r.rm, 8), 0);
    EXPECT_EQ(kvr_ring_mem_resize(r.rm, (size_t{1} << 63) + 1), -KVR_EPARAM);
    EXPECT_EQ(r.rm->capacity, 8u);
    ASSERT_EQ(kvr_ring_mem_resize(r.rm, 9), 0);
    EXPECT_EQ(r.rm->capacity, 16u);
    // An index keeps its value across a resize but its offset depends on the mask. The byte i, at
    // index 8, sat at 8 & 7 = 0 and must move to 8 & 15 = 8, which makes the six bytes contiguous
    // from offset 5.
    EXPECT_EQ(std::string_view(reinterpret_cast<char *>(r.rm->buf) + 5, 6), "fghijk");
    EXPECT_EQ(r.get(5, 6), "fghijk");
}

// Random operations against a deque of the stored bytes.
TEST(RingMem, MatchesDequeModel) {
    // The fixed seed makes a failing round and step repeatable.
    std::mt19937 rng(777);
    for (int round = 0; round < 10; round++) {
        RingMem r(1 + rng() % 40);
        std::deque<char> model;
        kvr_ring_mem_idx_t sidx = 0;
        for (int step = 0; step < 3000; step++) {
            const size_t cap = r.rm->capacity;
            switch (rng() % 5) {
            case 0:
            case 1: {
                // Up to cap / 2 + 1 bytes, so that enqueues meet both enough and too little room.
                std::string s(rng() % (cap / 2 + 2), 0);
                for (char &c : s) {
                    c = static_cast<char>('a' + rng() % 26);
                }
                kvr_ring_mem_idx_t idx = 0;
                const int ret = kvr_ring_mem_enqueue(r.rm, s.data(), s.size(), &idx);
                // The model never holds more than cap bytes, so the subtraction cannot wrap.
                if (cap - model.size() < s.size()) {
                    EXPECT_EQ(ret, -KVR_ELIMIT);
                } else {
                    ASSERT_EQ(ret, 0);
                    EXPECT_EQ(idx, sidx + model.size());
                    model.insert(model.end(), s.begin(), s.end());
                }
                break;
            }
            case 2: {
                const size_t len = rng() % (model.size() + 1);
                ASSERT_EQ(kvr_ring_mem_dequeue(r.rm, sidx, len), 0);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(len));
                sidx += len;
                break;
            }
            case 3: {
                if (model.empty()) {
                    break;
                }
                const size_t off = rng() % model.size();
                const size_t len = 1 + rng() % (model.size() - off);
                const std::string want(model.begin() + static_cast<std::ptrdiff_t>(off),
                                       model.begin() + static_cast<std::ptrdiff_t>(off + len));
                EXPECT_EQ(r.get(sidx + off, len), want);
                EXPECT_EQ(kvr_ring_mem_cmp(r.rm, sidx + off, want.data(), len), 0);
                std::string other = want;
                // Flipping 0x20 turns a lower-case letter into its upper-case form, so the text is
                // certain to differ in one byte.
                other[rng() % len] ^= 0x20;
                EXPECT_NE(kvr_ring_mem_cmp(r.rm, sidx + off, other.data(), len), 0);
                break;
            }
            case 4:
                // Growth doubles at most, so keep the ring small.
                if (rng() % 3 == 0 && cap < 512) {
                    // Never below the stored size, which the ring would refuse.
                    const size_t want = model.size() + rng() % (cap + 3);
                    ASSERT_EQ(kvr_ring_mem_resize(r.rm, want), 0);
                    // A request within the current capacity leaves it alone; the ring does not
                    // shrink. With cap 16, asking for 17 gives 32.
                    EXPECT_EQ(r.rm->capacity, want <= cap ? cap : std::bit_ceil(want));
                }
                break;
            }
            ASSERT_EQ(r.rm->used, model.size());
            ASSERT_EQ(r.rm->sidx, sidx);
            ASSERT_EQ(r.rm->eidx, sidx + model.size());
            if (!model.empty()) {
                ASSERT_EQ(r.get(sidx, model.size()), std::string(model.begin(), model.end()))
                    << "round " << round << " step " << step;
            }
        }
    }
}

} // namespace
