// Random operation sequences against the send queue, with every invariant
// checked after each step.
#include <gtest/gtest.h>

#include <random>
#include <vector>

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
