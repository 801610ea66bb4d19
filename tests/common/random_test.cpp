#include "src/common/kvr_random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/kvr_test_log.h"

namespace {

struct gen_deleter {
    void operator()(kvr_random_generator_t *g) const { kvr_random_generator_destroy(g); }
};
using gen_ptr = std::unique_ptr<kvr_random_generator_t, gen_deleter>;

class RandomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gen_.reset(kvr_random_generator_create(log_.get()));
        ASSERT_NE(gen_, nullptr);
    }

    // The pool's device replaced by a non-blocking pipe holding `bytes`
    // bytes; the generator owns the read end from now on.
    void feed_from_pipe(size_t bytes, bool close_writer) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        std::vector<unsigned char> data(bytes);
        for (size_t i = 0; i < bytes; i++) {
            data[i] = static_cast<unsigned char>(i + 1);
        }
        if (bytes != 0) {
            ASSERT_EQ(write(fds[1], data.data(), bytes), static_cast<ssize_t>(bytes));
        }
        if (gen_->rand_fd != -1) {
            close(gen_->rand_fd);
        }
        gen_->rand_fd = fds[0];
        if (close_writer) {
            close(fds[1]);
        } else {
            writer_ = fds[1];
        }
    }

    void TearDown() override {
        if (writer_ != -1) {
            close(writer_);
        }
    }

    kvr_test_log log_;
    gen_ptr gen_;
    int writer_ = -1;
};

TEST_F(RandomTest, FreshGeneratorIsEmptyAndZeroByteRequestRefills) {
    EXPECT_EQ(gen_->rand_fd, -1);
    EXPECT_EQ(gen_->rand_buf.len, 0u);
    EXPECT_EQ(gen_->rand_buf_size, KVR_RANDOM_POOL_SIZE);
    EXPECT_EQ(gen_->rand_buf_offset, 0u);

    EXPECT_EQ(kvr_get_random(gen_.get(), nullptr, 0), 0);
    EXPECT_EQ(gen_->rand_buf.len, KVR_RANDOM_POOL_SIZE);
    EXPECT_EQ(gen_->rand_buf_offset, 0u);
    ASSERT_NE(gen_->rand_fd, -1);
    // Read without blocking, and not inherited by a child that execs.
    EXPECT_NE(fcntl(gen_->rand_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(gen_->rand_fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(log_.lines.empty());
}

// An empty request needs no buffer, whether it refills or is served from the pool.
TEST_F(RandomTest, ZeroByteRequestFromAWarmPool) {
    unsigned char a[16];
    ASSERT_EQ(kvr_get_random(gen_.get(), a, sizeof(a)), 0);
    EXPECT_EQ(kvr_get_random(gen_.get(), nullptr, 0), 0);
    EXPECT_EQ(gen_->rand_buf_offset, 16u);
}

// Requests are served from the pool in order, never the same bytes twice; a
// request for exactly what remains refills instead.
TEST_F(RandomTest, ServesThePoolInOrderAndRefillsOnExactFit) {
    unsigned char a[16];
    unsigned char b[16];
    ASSERT_EQ(kvr_get_random(gen_.get(), a, sizeof(a)), 0);
    ASSERT_EQ(kvr_get_random(gen_.get(), b, sizeof(b)), 0);
    EXPECT_EQ(gen_->rand_buf_offset, 32u);
    EXPECT_EQ(std::memcmp(a, gen_->rand_buf.data, 16), 0);
    EXPECT_EQ(std::memcmp(b, gen_->rand_buf.data + 16, 16), 0);
    EXPECT_NE(std::memcmp(a, b, 16), 0);

    std::vector<unsigned char> rest(KVR_RANDOM_POOL_SIZE - 32);
    std::vector<unsigned char> old_pool(gen_->rand_buf.data, gen_->rand_buf.data + KVR_RANDOM_POOL_SIZE);
    ASSERT_EQ(kvr_get_random(gen_.get(), rest.data(), rest.size()), 0);
    EXPECT_EQ(gen_->rand_buf_offset, rest.size());
    EXPECT_EQ(std::memcmp(rest.data(), gen_->rand_buf.data, rest.size()), 0);
    EXPECT_NE(std::memcmp(rest.data(), old_pool.data() + 32, rest.size()), 0);

    // Larger than the pool can ever hold.
    std::vector<unsigned char> huge(KVR_RANDOM_POOL_SIZE + 1);
    EXPECT_EQ(kvr_get_random(gen_.get(), huge.data(), huge.size()), -1);
    EXPECT_TRUE(log_.contains("|random|can not generate rand buf|"));
}

// A device that would block hands over what it has: enough is a success,
// too little a failure that leaves the pool's bookkeeping as it was.
TEST_F(RandomTest, ShortNonBlockingRead) {
    feed_from_pipe(10, false);
    unsigned char buf[16] = {};
    EXPECT_EQ(kvr_get_random(gen_.get(), buf, 16), -1);
    EXPECT_EQ(gen_->rand_buf.len, 0u);
    EXPECT_EQ(gen_->rand_buf_offset, 0u);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].level, KVR_LOG_WARN);
    // "%zu" is %z followed by a literal 'u'.
    EXPECT_EQ(log_.lines[0].text, "|kvr_get_random|random|can not generate rand buf|10u|16u|");
    EXPECT_NE(gen_->rand_fd, -1);

    const unsigned char more[10] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(write(writer_, more, sizeof(more)), 10);
    ASSERT_EQ(kvr_get_random(gen_.get(), buf, 8), 0);
    EXPECT_EQ(gen_->rand_buf.len, 10u);
    EXPECT_EQ(gen_->rand_buf_offset, 8u);
    const unsigned char want[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);

    ASSERT_EQ(kvr_get_random(gen_.get(), buf, 1), 0);
    EXPECT_EQ(buf[0], 19);
    // One byte left: asking for it refills, and the pipe is empty.
    EXPECT_EQ(kvr_get_random(gen_.get(), buf, 1), -1);
    EXPECT_EQ(gen_->rand_buf_offset, 9u);
}

// End of file closes the device; the next request opens it again.
TEST_F(RandomTest, EndOfFileClosesAndTheNextRequestReopens) {
    feed_from_pipe(4, true);
    unsigned char buf[8];
    EXPECT_EQ(kvr_get_random(gen_.get(), buf, 8), -1);
    EXPECT_EQ(gen_->rand_fd, -1);
    EXPECT_TRUE(log_.contains("|random|fail to read bytes from /dev/urandom|"));
    EXPECT_TRUE(log_.contains("|random|can not generate rand buf|4u|8u|"));

    log_.lines.clear();
    EXPECT_EQ(kvr_get_random(gen_.get(), buf, 8), 0);
    EXPECT_NE(gen_->rand_fd, -1);
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(RandomTest, OpenFailureIsReportedAndRetried) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    unsigned char buf[8];
    const kvr_int_t r = kvr_get_random(gen_.get(), buf, 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(r, -1);
    EXPECT_EQ(gen_->rand_fd, -1);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].text, "|kvr_get_random|random|can not open /dev/urandom|\n");
    EXPECT_EQ(kvr_get_random(gen_.get(), buf, 8), 0);
}

TEST(RandomInt, NonNegative31Bit) {
    uint32_t seen_or = 0;
    for (int i = 0; i < 1000; i++) {
        const uint32_t v = kvr_random();
        ASSERT_LT(v, 1u << 31);
        seen_or |= v;
    }
    EXPECT_GT(seen_or, 1u << 20);
}

}  // namespace
