/*
 * Points the process-wide time hooks at whichever virtual clock is installed. A scope saves the
 * previous clock and both hooks, puts its own in place and restores all three when it ends, so
 * nested scopes must end in reverse order.
 */
#include "tests/support/kvr_test_clock.h"

#include <cstdio>
#include <cstdlib>

#include "src/common/kvr_time.h"

namespace {

kvr_test_clock *installed_clock = nullptr;

kvr_test_clock &installed() {
    if (installed_clock == nullptr) {
        // A reading without a clock would silently mix in real time.
        std::fputs("kvr_test_clock: read with no clock installed\n", stderr);
        std::abort();
    }
    return *installed_clock;
}

}  // namespace

kvr_usec_t kvr_test_clock::monotonic_ts() { return installed().now(); }

// At the default start of 1000000 this reads 1767225601000000.
kvr_usec_t kvr_test_clock::realtime_ts() { return realtime_epoch + installed().now(); }

kvr_test_clock_scope::kvr_test_clock_scope(kvr_test_clock &clock)
    : prev_clock_(installed_clock), prev_monotonic_(kvr_monotonic_timestamp), prev_realtime_(kvr_realtime_timestamp) {
    // Only the address is kept, so the clock must outlive the scope.
    installed_clock = &clock;
    kvr_monotonic_timestamp = &kvr_test_clock::monotonic_ts;
    kvr_realtime_timestamp = &kvr_test_clock::realtime_ts;
}

kvr_test_clock_scope::~kvr_test_clock_scope() {
    installed_clock = prev_clock_;
    kvr_monotonic_timestamp = prev_monotonic_;
    kvr_realtime_timestamp = prev_realtime_;
}
