/*
 * Checks the pool allocator through the addresses it returns and through its internal bookkeeping.
 * Tests create a pool of a chosen byte size, request memory and then read max, large, current and
 * the block chain to see which path served the request. Requests below max advance last in a
 * block, others go on the large list, and a block that misses too often drops out of the search.
 * Pools are held by a smart pointer, so an ASSERT that leaves a test early still destroys them.
 */
#include "src/common/kvr_memory_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. That query
// needs its own nested #if, since a preprocessor without __has_feature could not parse it beside
// the defined() test.
#define KVR_TEST_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVR_TEST_HAVE_ASAN 1
#endif
#endif
#ifdef KVR_TEST_HAVE_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The block bookkeeping (last, failed, current) is the same in both builds;
// only where the caller's bytes live differs. Checks on returned addresses
// inside blocks hold only for the normal build.
#if KVR_POOL_SANITIZE
constexpr bool kPointersInBlocks = false;
#else
constexpr bool kPointersInBlocks = true;
#endif

namespace {

// The pool structure is carved out of the size given to kvr_create_pool, so callers get at most
// size - kHeader bytes of it.
constexpr size_t kHeader = sizeof(kvr_memory_pool_t);

// unique_ptr skips its deleter for null, so a refused pool never reaches kvr_destroy_pool.
struct PoolDeleter {
    void operator()(kvr_memory_pool_t *p) const { kvr_destroy_pool(p); }
};
using Pool = std::unique_ptr<kvr_memory_pool_t, PoolDeleter>;

Pool make_pool(size_t size) { return Pool(kvr_create_pool(size)); }

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % KVR_POOL_ALIGNMENT == 0; }

// True if all size bytes from p lie between the block's start and its end. Testing c <= end first
// keeps the difference non-negative before the cast, and comparing size with the remaining room
// avoids forming c + size past the block. An empty range exactly at end counts as inside.
bool inside(const kvr_memory_block_t *b, const void *p, size_t size) {
    const char *c = static_cast<const char *>(p);
    const char *start = reinterpret_cast<const char *>(b);
    return c >= start && c <= b->end && size <= static_cast<size_t>(b->end - c);
}

// Counts from 0, the block embedded in the pool, and returns null when the chain has no block n.
// Tests use that null to prove that no further block was added.
kvr_memory_block_t *nth_block(kvr_memory_pool_t *pool, size_t n) {
    kvr_memory_block_t *b = &pool->block;
    while (n-- > 0 && b != nullptr) {
        b = b->next;
    }
    return b;
}

TEST(MemoryPool, RefusesSizesUpToTheHeader) {
    EXPECT_EQ(kvr_create_pool(0), nullptr);
    EXPECT_EQ(kvr_create_pool(kHeader), nullptr);
    Pool p = make_pool(kHeader + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max, 1u);
}

TEST(MemoryPool, MaxIsRoomCappedAt4096) {
    const struct {
        size_t size;
        size_t max;
    } cases[] = {{kHeader + 1, 1}, {1024, 1024 - kHeader}, {4096, 4096 - kHeader}, {4096 + kHeader, 4096},
                 {65536, 4096}};
    for (const auto &c : cases) {
        Pool p = make_pool(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(p->max, c.max) << c.size;
        EXPECT_EQ(p->current, &p->block);
        EXPECT_EQ(p->large, nullptr);
        // The cap limits only max. end still marks the full size, so a 65536-byte pool can serve
        // many small requests from one block.
        EXPECT_EQ(p->block.end, reinterpret_cast<char *>(p.get()) + c.size);
    }
}

TEST(MemoryPool, RequestsOfMaxAndAboveAreLarge) {
    Pool p = make_pool(4096);
    ASSERT_NE(p, nullptr);
    const size_t max = p->max;

    char *last = p->block.last;
    void *small = kvr_palloc(p.get(), max - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_GT(p->block.last, last) << "one byte below max comes from the block";
    EXPECT_EQ(p->block.next, nullptr);
    if (kPointersInBlocks) {
        EXPECT_TRUE(inside(&p->block, small, max - 1));
        EXPECT_EQ(p->large, nullptr);
    }

    // max itself already counts as large, so the limit is exclusive. An unchanged last shows that
    // nothing was taken from the block.
    for (size_t size : {max, max + 1, size_t{100000}}) {
        last = p->block.last;
        void *big = kvr_palloc(p.get(), size);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(p->block.last, last) << size;
        ASSERT_NE(p->large, nullptr);
        // The list record sits directly in front of the caller's bytes, so one record past
        // p->large must be the returned address.
        EXPECT_EQ(static_cast<void *>(p->large + 1), big) << "newest large allocation heads the list";
        EXPECT_EQ(p->large->size, size);
        EXPECT_TRUE(aligned(big));
        std::memset(big, 0x5a, size);
    }
}

TEST(MemoryPool, SmallRequestsStartOn16ByteBoundaries) {
    // Sizes of two consecutive requests and the distance between them.
    const struct {
        size_t first;
        size_t second;
        // The distance is first rounded up to 16: 17 bytes move the next start to 32, while a
        // request of 0 uses nothing and the next one starts at the same address.
        size_t distance;
    } cases[] = {{16, 16, 16}, {1, 1, 16}, {17, 1, 32}, {0, 1, 0}, {32, 8, 32}};
    for (const auto &c : cases) {
        Pool p = make_pool(4096);
        ASSERT_NE(p, nullptr);
        void *a = kvr_palloc(p.get(), c.first);
        const char *after_first = p->block.last;
        void *b = kvr_palloc(p.get(), c.second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(aligned(a));
        EXPECT_TRUE(aligned(b));
        // The second request ends distance + second bytes past the first's start.
        EXPECT_EQ(static_cast<size_t>(p->block.last - after_first) + c.first, c.distance + c.second)
            << c.first << "," << c.second;
        if (kPointersInBlocks) {
            EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), static_cast<ptrdiff_t>(c.distance));
        }
    }
}

TEST(MemoryPool, RandomRequestsAreAlignedAndUsable) {
    std::mt19937 rng(7);
    // The smallest pool has max 1, so there only requests of size 0 stay below the limit; the
    // 16384-byte pool reaches the 4096 cap.
    for (size_t pool_size : {kHeader + 1, size_t{200}, size_t{1024}, size_t{4096}, size_t{16384}}) {
        Pool p = make_pool(pool_size);
        ASSERT_NE(p, nullptr);
        std::vector<std::pair<unsigned char *, size_t>> got;
        for (int i = 0; i < 400; i++) {
            const size_t size = rng() % 3 == 0 ? rng() % 6000 : rng() % 100;
            auto *q = static_cast<unsigned char *>(i % 2 ? kvr_pcalloc(p.get(), size) : kvr_palloc(p.get(), size));
            ASSERT_NE(q, nullptr);
            ASSERT_TRUE(aligned(q)) << pool_size << " " << size;
            // The fill is read back only after all 400 requests, so a later allocation that writes
            // into an earlier one shows up.
            std::memset(q, i & 0xff, size);
            got.emplace_back(q, size);
        }
        // No allocation overlapped another.
        for (size_t i = 0; i < got.size(); i++) {
            for (size_t j = 0; j < got[i].second; j++) {
                ASSERT_EQ(got[i].first[j], static_cast<unsigned char>(i & 0xff));
            }
        }
        for (kvr_memory_block_t *b = &p->block; b != nullptr; b = b->next) {
            EXPECT_LE(b->last, b->end);
        }
    }
}

TEST(MemoryPool, PcallocZeroes) {
    Pool p = make_pool(1024);
    ASSERT_NE(p, nullptr);
    // max - 1 and max lie on either side of the limit, so zeroing is checked for small and for
    // large requests.
    for (size_t size : {size_t{1}, size_t{100}, p->max - 1, p->max, size_t{5000}}) {
        auto *q = static_cast<unsigned char *>(kvr_pcalloc(p.get(), size));
        ASSERT_NE(q, nullptr);
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(q[i], 0) << size << " at " << i;
        }
    }
}

TEST(MemoryPool, NewBlockHasThePoolsSizeAndAlignedData) {
    Pool p = make_pool(1024);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(kvr_palloc(p.get(), 900), nullptr);
    void *q = kvr_palloc(p.get(), 900);
    ASSERT_NE(q, nullptr);
    kvr_memory_block_t *b1 = p->block.next;
    ASSERT_NE(b1, nullptr);
    const char *start = reinterpret_cast<char *>(b1);
    EXPECT_EQ(b1->end - start, 1024);
    // A chained block carries only the block header, not the larger pool header, and its data
    // follows without padding, so last is that header plus 900.
    EXPECT_EQ(b1->last - start, static_cast<ptrdiff_t>(sizeof(kvr_memory_block_t) + 900));
    EXPECT_EQ(b1->failed, 0u);
    EXPECT_EQ(b1->next, nullptr);
    if (kPointersInBlocks) {
        EXPECT_EQ(static_cast<char *>(q), start + sizeof(kvr_memory_block_t));
    }
}

// Each 900-byte request in a 1024-byte pool needs a fresh block. Every
// block searched in vain counts a miss except the newest old one, so after
// request r block k has r - k - 2 misses; the fifth miss retires it.
TEST(MemoryPool, SearchSkipsABlockAfterItsFifthMiss) {
    Pool p = make_pool(1024);
    ASSERT_NE(p, nullptr);
    for (int r = 1; r <= 6; r++) {
        ASSERT_NE(kvr_palloc(p.get(), 900), nullptr);
    }
    // With r = 6, block 0 has 6 - 0 - 2 = 4 misses and block 4 has none. Block 5 was created for
    // the sixth request and has not been searched in vain.
    const unsigned int after6[] = {4, 3, 2, 1, 0, 0};
    for (size_t k = 0; k < 6; k++) {
        ASSERT_NE(nth_block(p.get(), k), nullptr);
        EXPECT_EQ(nth_block(p.get(), k)->failed, after6[k]) << k;
    }
    EXPECT_EQ(nth_block(p.get(), 6), nullptr);
    EXPECT_EQ(p->current, &p->block);

    // The first block still has room for a small request.
    char *b0_last = p->block.last;
    // Block 0 serves this at once, so its count is still 4 and the next 900-byte request brings
    // the fifth miss.
    ASSERT_NE(kvr_palloc(p.get(), 16), nullptr);
    EXPECT_GT(p->block.last, b0_last);

    ASSERT_NE(kvr_palloc(p.get(), 900), nullptr);
    EXPECT_EQ(p->block.failed, 5u);
    EXPECT_EQ(p->current, nth_block(p.get(), 1));

    b0_last = p->block.last;
    kvr_memory_block_t *b1 = nth_block(p.get(), 1);
    char *b1_last = b1->last;
    void *q = kvr_palloc(p.get(), 16);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(p->block.last, b0_last) << "retired block is not searched";
    EXPECT_GT(b1->last, b1_last);
    if (kPointersInBlocks) {
        EXPECT_TRUE(inside(b1, q, 16));
    }
}

TEST(MemoryPool, SanitizerModeGivesEachAllocationItsOwnHeapBlock) {
#if KVR_POOL_SANITIZE && defined(KVR_TEST_HAVE_ASAN)
    Pool p = make_pool(4096);
    ASSERT_NE(p, nullptr);
    for (size_t size : {size_t{1}, size_t{24}, size_t{100}, p->max - 1, p->max, size_t{9000}}) {
        auto *q = static_cast<char *>(kvr_palloc(p.get(), size));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(aligned(q));
        EXPECT_FALSE(inside(&p->block, q, size));
        EXPECT_EQ(__asan_region_is_poisoned(q, size), nullptr) << size;
        // The byte right after the request must be poisoned even for sizes such as 1 or 100, so
        // rounding up to the alignment can't hide a small overrun.
        EXPECT_TRUE(__asan_address_is_poisoned(q + size)) << "overflow of " << size << " goes unseen";
    }
#else
    GTEST_SKIP() << "needs KVR_POOL_SANITIZE under AddressSanitizer";
#endif
}

}  // namespace
