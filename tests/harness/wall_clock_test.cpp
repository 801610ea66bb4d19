// The harness must not read real time: a run over hours of virtual time
// takes no clock reading at all. The C library's clock functions are
// interposed in this binary and counted.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include "src/common/kvr_time.h"
#include "tests/harness/harness_fakes.h"
#include "tests/support/kvr_test_engine_port.h"

namespace {

unsigned long clock_reads = 0;

template <typename F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
    static const auto real = next_symbol<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    clock_reads++;
    return real(id, ts);
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept {
    static const auto real = next_symbol<int (*)(struct timeval *, void *)>("gettimeofday");
    clock_reads++;
    return real(tv, tz);
}

extern "C" time_t time(time_t *t) noexcept {
    static const auto real = next_symbol<time_t (*)(time_t *)>("time");
    clock_reads++;
    return real(t);
}

namespace {

TEST(WallClock, InterpositionSeesTheLibraryClocks) {
    // Without this the test below could pass by seeing nothing.
    const unsigned long before = clock_reads;
    (void)kvr_monotonic_now();
    (void)kvr_now();
    EXPECT_EQ(clock_reads, before + 2);
}

TEST(WallClock, ARunOverHoursOfVirtualTimeReadsNoClock) {
    kvr_test_clock clock;
    kvr_test_clock_scope scope(clock);
    kvr_test_net net(clock, 77);
    pinger p(clock, net);
    echo e(clock, net);
    const auto np = net.add_endpoint(p, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT));
    const auto ne = net.add_endpoint(e, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT));
    e.bind(ne);
    kvr_test_link_config cfg;
    cfg.loss = 0.1;
    cfg.duplicate = 0.1;
    cfg.reorder = 0.1;
    cfg.delay = 3600ull * 1000000;  // an hour each way
    cfg.jitter = 1000;
    cfg.bandwidth_bps = 1000000;
    net.set_links(np, ne, cfg);

    const kvr_usec_t t0 = clock.now();
    const unsigned long before = clock_reads;
    p.start(np, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), 200, 60ull * 1000000);
    net.run_until(t0 + 4 * 3600ull * 1000000);
    const kvr_usec_t hooked = kvr_monotonic_timestamp();
    const unsigned long reads = clock_reads - before;

    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(hooked, t0 + 4 * 3600ull * 1000000);
    EXPECT_EQ(p.sent, 200u);
    EXPECT_GT(p.got.size(), 100u);
    for (const auto &r : p.got) {
        EXPECT_GE(r.recv_time, t0 + 2 * 3600ull * 1000000);
    }
}

}  // namespace
