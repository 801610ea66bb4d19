// A log handle whose lines are kept for the test to inspect.
#ifndef KVR_TESTS_SUPPORT_TEST_LOG_H
#define KVR_TESTS_SUPPORT_TEST_LOG_H

#include <string>
#include <string_view>
#include <vector>

#include "src/common/kvr_log.h"

struct kvr_test_log_line {
    kvr_log_level_t level;
    bool stat;  // handed to the stat writer rather than the error writer
    std::string text;
};

class kvr_test_log {
  public:
    explicit kvr_test_log(kvr_log_level_t level = KVR_LOG_DEBUG);
    ~kvr_test_log();
    kvr_test_log(const kvr_test_log &) = delete;
    kvr_test_log &operator=(const kvr_test_log &) = delete;

    kvr_log_t *get() const { return log_; }
    // The writers the handle calls; a test may clear either to change routing.
    kvr_log_callbacks_t &callbacks() { return callbacks_; }
    // Whether any kept line contains text.
    bool contains(std::string_view text) const;

    std::vector<kvr_test_log_line> lines;

  private:
    kvr_log_callbacks_t callbacks_;
    kvr_log_t *log_;
};

#endif
