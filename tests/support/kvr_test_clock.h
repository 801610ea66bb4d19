// A virtual clock for tests: time moves only when the test (or the test
// network) advances it, so timer-driven behaviour is exact and repeatable.
#ifndef KVR_TESTS_SUPPORT_TEST_CLOCK_H
#define KVR_TESTS_SUPPORT_TEST_CLOCK_H

#include <kavri/kavri_typedef.h>

class kvr_test_clock {
  public:
    // Starts above zero: code under test may treat a zero time as "never".
    static constexpr kvr_usec_t default_start = 1000000;
    // Real-time readings are this fixed epoch plus the virtual time.
    static constexpr kvr_usec_t realtime_epoch = 1767225600ull * 1000000;  // 2026-01-01

    explicit kvr_test_clock(kvr_usec_t start = default_start) : now_(start) {}
    kvr_test_clock(const kvr_test_clock &) = delete;
    kvr_test_clock &operator=(const kvr_test_clock &) = delete;

    kvr_usec_t now() const { return now_; }
    void advance(kvr_usec_t delta) { now_ += delta; }
    // Moves forward to t; a t in the past leaves the clock where it is.
    void advance_to(kvr_usec_t t) {
        if (t > now_) {
            now_ = t;
        }
    }

    // kvr_timestamp_pt readings of the installed clock (see kvr_test_clock_scope):
    // the engine's monotonic_ts and realtime_ts callbacks.
    static kvr_usec_t monotonic_ts();
    static kvr_usec_t realtime_ts();

  private:
    kvr_usec_t now_;
};

// Installs a clock for its lifetime: as the clock read by
// kvr_test_clock::monotonic_ts/realtime_ts and as the process-wide hooks
// kvr_monotonic_timestamp and kvr_realtime_timestamp. The previous clock
// and hooks come back on destruction, including when an engine replaced the
// hooks in between. Scopes nest.
class kvr_test_clock_scope {
  public:
    explicit kvr_test_clock_scope(kvr_test_clock &clock);
    ~kvr_test_clock_scope();
    kvr_test_clock_scope(const kvr_test_clock_scope &) = delete;
    kvr_test_clock_scope &operator=(const kvr_test_clock_scope &) = delete;

  private:
    kvr_test_clock *prev_clock_;
    kvr_timestamp_pt prev_monotonic_;
    kvr_timestamp_pt prev_realtime_;
};

#endif
