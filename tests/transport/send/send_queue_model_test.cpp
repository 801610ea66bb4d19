// Random operation sequences against the send queue, with every invariant
// checked after each step.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "tests/support/kvr_test_log.h"
#include "tests/support/send_queue_model.h"

namespace {

using kvr_test::ByteSource;
using kvr_test::SendQueueConn;
using kvr_test::SendQueueModel;

TEST(SendQueueModel, RandomSequencesKeepInvariants) {
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> ops(1500);
        for (uint8_t &b : ops) {
            b = static_cast<uint8_t>(rng());
        }
        SendQueueConn c;
        SendQueueModel model(c);
        ByteSource in(ops.data(), ops.size());
        const std::string err = model.run(in);
        ASSERT_TRUE(err.empty()) << "seed " << seed << ": " << err;
    }
}

}  // namespace

namespace {

// With the log at DEBUG every line of the queue and the writers is
// formatted on the way; none may fault.
TEST(SendQueueModel, DebugLoggingOnTheWay) {
    kvr_test_log log(KVR_LOG_DEBUG);
    auto *engine = static_cast<kvr_engine_t *>(kvr_calloc(1, sizeof(kvr_engine_t)));
    for (uint32_t seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> ops(800);
        for (uint8_t &b : ops) {
            b = static_cast<uint8_t>(rng());
        }
        kvr_test::SendQueueConn c;
        c.conn()->log = log.get();
        c.conn()->engine = engine;
        kvr_test::SendQueueModel model(c);
        kvr_test::ByteSource in(ops.data(), ops.size());
        ASSERT_EQ(model.run(in), "") << "seed " << seed;
    }
    kvr_free(engine);
    EXPECT_TRUE(log.contains("|drop pkt from "));
    EXPECT_TRUE(log.contains("|ack_size:"));
}

}  // namespace
