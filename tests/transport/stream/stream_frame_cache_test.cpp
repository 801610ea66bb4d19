// The engine's cache of received-frame records and full-packet buffers.
#include <gtest/gtest.h>

#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_frame_cache.h"

namespace {

// Fills byte i with i * 7 modulo 256, so byte 37 is 259 - 256 = 3. Since 7 is odd, the pattern
// repeats only after 256 bytes, and a copy taken from a slightly wrong offset does not compare
// equal.
std::vector<unsigned char> bytes(size_t n) {
    std::vector<unsigned char> v;
    for (size_t i = 0; i < n; i++) {
        v.push_back(static_cast<unsigned char>(i * 7));
    }
    return v;
}

TEST(StreamFrameCache, FullPacketFramesAreMadeFromReleasedOnesWithoutAllocating) {
    kvr_stream_frame_cache_t cache{};
    const std::vector<unsigned char> data = bytes(1200);
    kvr_stream_data_frame_t *a = kvr_stream_data_frame_new(&cache, data.data(), data.size());
    ASSERT_NE(a, nullptr);
    kvr_stream_data_frame_release(a);
    EXPECT_EQ(cache.n_records, 1u);
    EXPECT_EQ(cache.n_buffers, 1u);

    // Armed after the first frame has gone back to the cache, so the count read below covers just
    // the creation of the second frame. Both its record and its buffer have to come from the
    // cache.
    kvr_test_alloc_fail_at(0);
    kvr_stream_data_frame_t *b = kvr_stream_data_frame_new(&cache, data.data(), data.size());
    EXPECT_EQ(kvr_test_alloc_count(), 0u) << "a steady stream must not allocate per packet";
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(b->data, b->data + b->data_length), data);
    kvr_stream_data_frame_release(b);
    // Releasing b put its record and buffer back, so destroy has one of each to give up and must
    // leave both counters at zero.
    kvr_stream_frame_cache_destroy(&cache);
    EXPECT_EQ(cache.n_records, 0u);
    EXPECT_EQ(cache.n_buffers, 0u);
}

// Small data gets a block of its own size and never holds a full buffer;
// a cached buffer trimmed to little gives its buffer back.
TEST(StreamFrameCache, SmallAndTrimmedDataHoldNoFullBuffer) {
    kvr_stream_frame_cache_t cache{};
    const std::vector<unsigned char> data = bytes(1400);
    kvr_stream_data_frame_t *small = kvr_stream_data_frame_new(&cache, data.data(), 100);
    ASSERT_NE(small, nullptr);
    // data_cache tells where the data block goes on release: null for a block of its own size, the
    // cache for a full buffer.
    EXPECT_EQ(small->data_cache, nullptr);
    kvr_stream_data_frame_t *big = kvr_stream_data_frame_new(&cache, data.data(), data.size());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->data_cache, &cache);

    // Skips 1300 bytes and keeps 100, the tail of the 1400. The bytes must be moved out before the
    // buffer returns to the cache. The call leaves data_length to the caller, hence the next line.
    kvr_stream_data_frame_keep(big, 1300, 100);
    big->data_length = 100;
    EXPECT_EQ(big->data_cache, nullptr);
    EXPECT_EQ(cache.n_buffers, 1u) << "the full buffer went back";
    EXPECT_EQ(std::vector<unsigned char>(big->data, big->data + 100),
              std::vector<unsigned char>(data.begin() + 1300, data.end()));
    kvr_stream_data_frame_release(small);
    kvr_stream_data_frame_release(big);
    // Neither release adds a buffer: small had none and big already gave its own back. Both
    // records are cached, which makes two.
    EXPECT_EQ(cache.n_buffers, 1u);
    EXPECT_EQ(cache.n_records, 2u);
    kvr_stream_frame_cache_destroy(&cache);
}

TEST(StreamFrameCache, KeepsAtMostItsLimit) {
    kvr_stream_frame_cache_t cache{};
    const std::vector<unsigned char> data = bytes(1200);
    std::vector<kvr_stream_data_frame_t *> frames;
    // The frames must be alive together. Releasing each before making the next would reuse one
    // record and one buffer, and the limit would not be reached.
    for (uint32_t i = 0; i < KVR_STREAM_FRAME_CACHE_MAX + 10; i++) {
        frames.push_back(kvr_stream_data_frame_new(&cache, data.data(), data.size()));
        ASSERT_NE(frames.back(), nullptr);
    }
    for (kvr_stream_data_frame_t *f : frames) {
        kvr_stream_data_frame_release(f);
    }
    // The last ten releases find the cache full, so neither counter may pass the limit.
    EXPECT_EQ(cache.n_records, KVR_STREAM_FRAME_CACHE_MAX);
    EXPECT_EQ(cache.n_buffers, KVR_STREAM_FRAME_CACHE_MAX);
    kvr_stream_frame_cache_destroy(&cache);
}

}  // namespace
