/*
 * Tests the virtual clock, the seeded random source and the simulated datagram network that the
 * other harness parts build on. Most network tests follow one path: configure a link for one
 * direction, send numbered payloads, run the network up to a virtual time, then compare the
 * receiver's log with the link's counters or the trace. Time moves when a test advances the clock
 * or runs the network, so arrival times can be checked to the microsecond. Random outcomes depend
 * on the seed, which lets rates be checked within fixed bounds and whole runs be compared entry by
 * entry.
 */
#include "tests/support/kvr_test_net.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "src/common/kvr_time.h"
#include "tests/harness/harness_fakes.h"
#include "tests/support/kvr_test_clock.h"

namespace {

const sockaddr_in client_addr = kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT);
const sockaddr_in server_addr = kvr_test_loopback_addr(KVR_TEST_SERVER_PORT);

bool same(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// ---- Clock ----

TEST(Clock, ScopeInstallsVirtualTimeAndRestoresTheHooks) {
    // Taken before the block below, whose end destroys the scope. The two checks after it then
    // show that the hooks are back to these values.
    const kvr_timestamp_pt mono = kvr_monotonic_timestamp;
    const kvr_timestamp_pt real = kvr_realtime_timestamp;
    {
        kvr_test_clock clock;
        kvr_test_clock_scope scope(clock);
        EXPECT_EQ(kvr_monotonic_timestamp(), kvr_test_clock::default_start);
        clock.advance(250);
        EXPECT_EQ(kvr_monotonic_timestamp(), kvr_test_clock::default_start + 250);
        EXPECT_EQ(kvr_test_clock::monotonic_ts(), clock.now());
        EXPECT_EQ(kvr_realtime_timestamp(), kvr_test_clock::realtime_epoch + clock.now());
        clock.advance_to(10);  // never backwards
        EXPECT_EQ(clock.now(), kvr_test_clock::default_start + 250);

        // A nested clock wins while it lives, then the outer one is back.
        {
            kvr_test_clock inner(5);
            kvr_test_clock_scope inner_scope(inner);
            EXPECT_EQ(kvr_monotonic_timestamp(), 5u);
        }
        EXPECT_EQ(kvr_monotonic_timestamp(), clock.now());

        // An engine replacing the hook while the scope lives does not outlast it.
        kvr_monotonic_timestamp = &kvr_test_clock::realtime_ts;
    }
    EXPECT_EQ(kvr_monotonic_timestamp, mono);
    EXPECT_EQ(kvr_realtime_timestamp, real);
}

TEST(Clock, ReadingWithoutAnInstalledClockAborts) {
    // The death test runs the call in a child process, so the abort does not end the test program.
    // It needs a moment when no clock scope is alive.
    EXPECT_DEATH(kvr_test_clock::monotonic_ts(), "no clock installed");
}

// ---- Randomness and addresses ----

TEST(Rng, SeededStreamsAndBounds) {
    kvr_test_rng a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 100; i++) {
        const uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        // Collected over 100 draws, because two different streams may agree on a single draw
        // without being equal.
        differs |= x != c.next();
    }
    EXPECT_TRUE(differs);

    kvr_test_rng r(7);
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; i++) {
        // The bound is inclusive: up_to(4) yields 0 to 4, hence five distinct values at the end.
        // With 2000 draws, missing one of them is practically impossible.
        const uint64_t v = r.up_to(4);
        ASSERT_LE(v, 4u);
        seen.insert(v);
        // Probabilities 0 and 1 must be certain, not just likely. The impairment table relies on
        // this when it allows no tolerance at 0% and 100%.
        ASSERT_FALSE(r.chance(0));
        ASSERT_TRUE(r.chance(1));
        const double u = r.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
    EXPECT_EQ(seen.size(), 5u);  // both ends reachable
    EXPECT_EQ(r.up_to(0), 0u);
}

TEST(Addr, LoopbackHelpers) {
    EXPECT_EQ(kvr_test_addr_str(kvr_test_sa(server_addr), sizeof(server_addr)), "127.0.0.1:4433");
    EXPECT_EQ(kvr_test_addr_str(kvr_test_sa(client_addr), sizeof(client_addr)), "127.0.0.1:50000");
    EXPECT_EQ(kvr_test_addr_str(nullptr, 0), "?");
    EXPECT_EQ(kvr_test_sa_len(server_addr), sizeof(sockaddr_in));
}

// ---- Delivery ----

struct two_nodes : ::testing::Test {
    kvr_test_clock clock;
    kvr_test_clock_scope scope{clock};
    kvr_test_net net{clock, 1};
    recorder a{clock};
    recorder b{clock};
    // Initialised in declaration order, so the network and both recorders must stand above these
    // two lines, which already use them.
    kvr_test_net::node_id na = net.add_endpoint(a, client_addr);
    kvr_test_net::node_id nb = net.add_endpoint(b, server_addr);

    // numbered_payload never makes fewer than 8 bytes, so the expected return value is 8 for a
    // smaller size. The function returns void because ASSERT_EQ needs that to leave early.
    void send_ab(uint64_t n, size_t size = 100) {
        ASSERT_EQ(net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(n, size)),
                  static_cast<ssize_t>(size < 8 ? 8 : size));
    }
};

TEST_F(two_nodes, DeliversAfterTheDelayWithAddressesAndReceiveTime) {
    net.link(na, nb).delay = 30000;
    const kvr_usec_t t0 = clock.now();
    send_ab(1, 300);
    clock.advance(1000);
    send_ab(2, 300);
    net.run_until(t0 + 1000000);

    ASSERT_EQ(b.got.size(), 2u);
    EXPECT_EQ(b.got[0].recv_time, t0 + 30000);
    EXPECT_EQ(b.got[1].recv_time, t0 + 31000);
    for (const auto &r : b.got) {
        EXPECT_EQ(r.recv_time, r.clock_now);  // recv_time is the network's clock
        EXPECT_TRUE(same(r.local, server_addr));
        EXPECT_TRUE(same(r.peer, client_addr));
    }
    EXPECT_EQ(b.got[0].data, numbered_payload(1, 300));
    // The datagrams arrive 1000 us apart, so each one ends a batch of its own.
    EXPECT_EQ(b.batches, 2);
    EXPECT_TRUE(a.got.empty());
    // The run goes on to its deadline even though the last arrival was at t0 + 31000.
    EXPECT_EQ(clock.now(), t0 + 1000000);

    const auto &s = net.stats(na, nb);
    EXPECT_EQ(s.sent, 2u);
    EXPECT_EQ(s.sent_bytes, 600u);
    EXPECT_EQ(s.delivered, 2u);
    EXPECT_EQ(s.delivered_bytes, 600u);
    EXPECT_EQ(s.dropped + s.duplicated + s.reordered, 0u);
}

TEST_F(two_nodes, SimultaneousArrivalsFormOneBatch) {
    net.link(na, nb).delay = 500;
    for (uint64_t i = 0; i < 5; i++) {
        send_ab(i);
    }
    // The deadline is inclusive: datagrams due exactly 500 us from now are still delivered.
    net.run_until(clock.now() + 500);
    EXPECT_EQ(b.got.size(), 5u);
    EXPECT_EQ(b.batches, 1);
}

TEST_F(two_nodes, BlockedSenderAndUnknownDestination) {
    net.set_blocked(na, true);
    EXPECT_EQ(net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(1, 50)),
              kvr_test_net::send_blocked);
    EXPECT_EQ(net.stats(na, nb).blocked, 1u);
    EXPECT_EQ(net.stats(na, nb).sent, 0u);
    net.set_blocked(na, false);

    const sockaddr_in nowhere = kvr_test_loopback_addr(9);
    // As with a UDP socket, the sender sees success and gets the full length back. The datagram is
    // dropped at once, and the unroutable counter is the trace it leaves here.
    EXPECT_EQ(net.send(na, kvr_test_sa(nowhere), sizeof(nowhere), numbered_payload(1, 50)), 50);
    EXPECT_EQ(net.unroutable(), 1u);
    EXPECT_EQ(net.in_flight(), 0u);
}

TEST_F(two_nodes, SecondAddressRoutesAndIsThePeerOfItsSends) {
    const sockaddr_in a2 = kvr_test_loopback_addr(50001);
    net.add_address(na, a2);
    net.send_from(kvr_test_sa(a2), sizeof(a2), kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(1, 20));
    // Both addresses lead to the same node, and the receiver sees as local the one the sender
    // used, here a2.
    net.send(nb, kvr_test_sa(a2), sizeof(a2), numbered_payload(2, 20));
    net.run_until(clock.now() + 10);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_TRUE(same(b.got[0].peer, a2));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_TRUE(same(a.got[0].local, a2));
}

// ---- Impairments, by table ----

struct impairment_case {
    const char *name;
    // These go into the link; the three below are what should come out, and they can differ. In
    // the last row, duplication applies to the 80% that survive, 0.8 * 0.1 = 0.08. Those survivors
    // make 0.88 deliveries per datagram sent, of which a tenth is held: 0.088.
    double loss, duplicate, reorder;
    // Expected fractions of the datagrams sent.
    double lost, duplicated, reordered;
};

// 100% reordering holds every datagram by the same time, so none overtakes another.
const impairment_case impairment_cases[] = {
    {"ideal", 0, 0, 0, 0, 0, 0},
    {"loss 10%", 0.10, 0, 0, 0.10, 0, 0},
    {"loss 50%", 0.50, 0, 0, 0.50, 0, 0},
    {"loss 100%", 1, 0, 0, 1, 0, 0},
    {"duplicate 5%", 0, 0.05, 0, 0, 0.05, 0},
    {"duplicate 100%", 0, 1, 0, 0, 1, 0},
    {"reorder 10%", 0, 0, 0.10, 0, 0, 0.10},
    {"reorder 100%", 0, 0, 1, 0, 0, 0},
    {"all at once", 0.20, 0.10, 0.10, 0.20, 0.08, 0.088},  // copies of a held datagram are both late
};

TEST(Impairments, RatesMatchTheConfiguration) {
    constexpr uint64_t n = 20000;
    for (const auto &c : impairment_cases) {
        SCOPED_TRACE(c.name);
        kvr_test_clock clock;
        kvr_test_net net(clock, 99);
        recorder a(clock), b(clock);
        const auto na = net.add_endpoint(a, client_addr);
        const auto nb = net.add_endpoint(b, server_addr);
        kvr_test_link_config cfg;
        cfg.loss = c.loss;
        cfg.duplicate = c.duplicate;
        cfg.reorder = c.reorder;
        cfg.delay = 20000;
        cfg.reorder_delay = 5000;
        net.link(na, nb) = cfg;
        // 20000 datagrams per case would fill the trace, and this test reads the counters and the
        // receiver's log instead.
        net.set_tracing(false);
        for (uint64_t i = 0; i < n; i++) {
            net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(i + 1, 64));
            // At one datagram per 100 us, one held for 5000 us is passed by about 50 later ones,
            // so holding it shows up as reordering at the receiver.
            net.run_until(clock.now() + 100);
        }
        net.run_until(clock.now() + 1000000);

        const auto &s = net.stats(na, nb);
        auto expect_rate = [&](uint64_t got, double rate, const char *what) {
            // For a rate of 0.10 this is 2000, and the tolerance comes to 5 * sqrt(20000 * 0.1 *
            // 0.9) + 1, about 213.
            const double want = rate * n;
            // Exact at 0% and 100%, else within five standard deviations.
            const double tol = (rate == 0 || rate == 1) ? 0 : 5 * std::sqrt(n * rate * (1 - rate)) + 1;
            EXPECT_NEAR(static_cast<double>(got), want, tol) << what;
        };
        EXPECT_EQ(s.sent, n);
        expect_rate(s.lost, c.lost, "lost");
        expect_rate(s.duplicated, c.duplicated, "duplicated");
        expect_rate(s.reordered, c.reordered, "reordered");
        // No bandwidth or queue limit is set here, so random loss is the sole cause of drops.
        EXPECT_EQ(s.dropped, s.lost);
        EXPECT_EQ(s.delivered, n - s.lost + s.duplicated);

        // What the receiver saw agrees with the counters.
        ASSERT_EQ(b.got.size(), s.delivered);
        uint64_t max_seen = 0, late = 0;
        std::map<uint64_t, int> copies;
        for (const auto &r : b.got) {
            const uint64_t num = payload_number(r.data);
            // Strictly less, so a copy that arrives right after its original does not count as
            // late. A held datagram and its copy both count once a higher number has been seen.
            late += num < max_seen;
            max_seen = std::max(max_seen, num);
            copies[num]++;
        }
        EXPECT_EQ(late, s.reordered);
        uint64_t twice = 0;
        for (const auto &[num, k] : copies) {
            ASSERT_LE(k, 2);
            twice += k == 2;
        }
        EXPECT_EQ(twice, s.duplicated);
        if (c.reorder == 1) {
            // Shows that the datagrams really were held although none counts as reordered: the
            // first one, sent at the start, takes 20000 + 5000 us.
            EXPECT_EQ(b.got.front().recv_time, kvr_test_clock::default_start + 25000);
        }
    }
}

TEST(Impairments, DelayAndJitterStayInRangeAndKeepOrder) {
    kvr_test_clock clock;
    kvr_test_net net(clock, 5);
    recorder a(clock), b(clock);
    const auto na = net.add_endpoint(a, client_addr);
    const auto nb = net.add_endpoint(b, server_addr);
    net.link(na, nb).delay = 40000;
    net.link(na, nb).jitter = 10000;
    constexpr uint64_t n = 5000;
    std::vector<kvr_usec_t> sent_at;
    for (uint64_t i = 0; i < n; i++) {
        sent_at.push_back(clock.now());
        net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(i, 64));
        net.run_until(clock.now() + 20000);  // wider than the jitter: no clamping to order
    }
    net.run_until(clock.now() + 1000000);
    ASSERT_EQ(b.got.size(), n);
    double sum = 0;
    kvr_usec_t lo = UINT64_MAX, hi = 0;
    for (uint64_t i = 0; i < n; i++) {
        ASSERT_EQ(payload_number(b.got[i].data), i);
        // The i-th arrival can be paired with the i-th send time because the line above has just
        // checked the order.
        const kvr_usec_t d = b.got[i].recv_time - sent_at[i];
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        sum += static_cast<double>(d);
    }
    EXPECT_GE(lo, 40000u);
    EXPECT_LE(hi, 50000u);
    // 5000 draws over a range of 10000 us lie about 2 us apart, so an empty strip of 200 us at
    // either end would mean that the range is cut short.
    EXPECT_LT(lo, 40200u);  // the whole range is used
    EXPECT_GT(hi, 49800u);
    // The mean of 40000 to 50000 is 45000. A uniform spread of width 10000 has a deviation of
    // 10000 / sqrt(12), and the average of n draws has that over sqrt(n); five of those are about
    // 204 us.
    EXPECT_NEAR(sum / n, 45000, 5 * 10000 / std::sqrt(12.0 * n));
    EXPECT_EQ(net.stats(na, nb).reordered, 0u);

    // Sent closer than the jitter, datagrams still arrive in order.
    b.got.clear();
    for (uint64_t i = 0; i < 200; i++) {
        net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(i, 64));
        // Gaps of 100 us against up to 10000 us of jitter: a datagram with a small draw would
        // overtake its predecessors if the network did not hold it back.
        net.run_until(clock.now() + 100);
    }
    net.run_until(clock.now() + 1000000);
    ASSERT_EQ(b.got.size(), 200u);
    for (uint64_t i = 0; i < 200; i++) {
        EXPECT_EQ(payload_number(b.got[i].data), i);
    }
}

// ---- Bandwidth ----

TEST_F(two_nodes, BandwidthSerialisesBackToBack) {
    auto &l = net.link(na, nb);
    l.bandwidth_bps = 1000000;  // 1250 bytes take 10 ms
    l.delay = 5000;
    const kvr_usec_t t0 = clock.now();
    for (uint64_t i = 0; i < 10; i++) {
        send_ab(i, 1250);
    }
    net.run_until(t0 + 1000000);
    ASSERT_EQ(b.got.size(), 10u);
    for (uint64_t i = 0; i < 10; i++) {
        // Datagram i waits for the i before it and then takes its own 10 ms, and the delay is
        // added once: the first arrives at t0 + 15000, the tenth at t0 + 105000.
        EXPECT_EQ(b.got[i].recv_time, t0 + 5000 + (i + 1) * 10000) << i;
    }
    // An idle link starts afresh.
    const kvr_usec_t t1 = clock.now();
    send_ab(10, 1250);
    net.run_until(t1 + 100000);
    EXPECT_EQ(b.got.back().recv_time, t1 + 15000);
}

TEST_F(two_nodes, BandwidthRoundingDoesNotAccumulate) {
    net.link(na, nb).bandwidth_bps = 3000000;  // 100 bytes take 266.67 us
    const kvr_usec_t t0 = clock.now();
    for (uint64_t i = 0; i < 30; i++) {
        send_ab(i, 100);
    }
    net.run_until(t0 + 100000);
    ASSERT_EQ(b.got.size(), 30u);
    for (uint64_t k = 1; k <= 30; k++) {
        // 100 bytes are 800 bits at 3 bits per microsecond, and the + 2 rounds the total up.
        // Arrivals are at 267, 534 and 800 us; rounding each datagram separately would put the
        // third at 801.
        EXPECT_EQ(b.got[k - 1].recv_time, t0 + (k * 800 + 2) / 3) << k;
    }
}

TEST_F(two_nodes, FullQueueDropsTheTail) {
    auto &l = net.link(na, nb);
    l.bandwidth_bps = 1000000;
    l.queue_bytes = 5000;  // four 1250-byte datagrams, the one on the wire included
    const kvr_usec_t t0 = clock.now();
    for (uint64_t i = 0; i < 10; i++) {
        send_ab(i, 1250);
    }
    // Held by reference, so the check after the second round of sends sees the updated counter.
    const auto &s = net.stats(na, nb);
    EXPECT_EQ(s.queue_dropped, 6u);
    EXPECT_EQ(s.dropped, 6u);
    EXPECT_EQ(s.lost, 0u);

    // Once the first has left the queue there is room for one more, behind the rest.
    net.run_until(t0 + 10000);
    // The first datagram has just finished, leaving 3750 bytes queued. Number 10 fills the queue
    // to 5000 again and number 11 finds no room.
    send_ab(10, 1250);
    send_ab(11, 1250);
    EXPECT_EQ(s.queue_dropped, 7u);
    net.run_until(t0 + 1000000);
    ASSERT_EQ(b.got.size(), 5u);
    EXPECT_EQ(payload_number(b.got[3].data), 3u);
    EXPECT_EQ(payload_number(b.got[4].data), 10u);
    // Number 10 is the fifth datagram over the wire, and five times 10 ms is 50 ms with no delay
    // configured.
    EXPECT_EQ(b.got[4].recv_time, t0 + 50000);
}

TEST_F(two_nodes, RandomLossHappensAfterTheBottleneck) {
    auto &l = net.link(na, nb);
    l.bandwidth_bps = 1000000;
    l.loss = 1;
    const kvr_usec_t t0 = clock.now();
    send_ab(1, 1250);
    // Changed while the first datagram is still on the wire, which is lost all the same: the loss
    // setting in force at the time of sending decides.
    l.loss = 0;
    send_ab(2, 1250);
    net.run_until(t0 + 100000);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0].recv_time, t0 + 20000);  // waited behind the lost one
}

// ---- Timers and the run loop ----

class alarm_clock : public kvr_test_endpoint {
  public:
    explicit alarm_clock(kvr_test_clock &clock) : clock_(clock) {}
    void deliver(std::span<const uint8_t>, const sockaddr *, socklen_t, const sockaddr *, socklen_t,
                 kvr_usec_t t) override {
        log.push_back({'d', t});
    }
    std::optional<kvr_usec_t> timer_deadline() const override { return timer.deadline(); }
    void on_timer(kvr_usec_t now) override {
        EXPECT_EQ(now, clock_.now());
        log.push_back({'t', now});
        // Asking again for the current instant keeps a timer due without letting time pass; the
        // stuck-loop test uses this.
        if (rearm_at_now) {
            timer.arm_at(now);
        } else if (!next.empty()) {
            timer.arm_at(next.front());
            next.erase(next.begin());
        } else {
            // Without this the expired deadline would stand, and the timer would be due again at
            // the same instant.
            timer.clear();
        }
    }
    kvr_test_timer timer;
    // Absolute times, used from the front, one per firing.
    std::vector<kvr_usec_t> next;
    bool rearm_at_now = false;
    std::vector<std::pair<char, kvr_usec_t>> log;

  private:
    kvr_test_clock &clock_;
};

TEST(Timers, FireAtTheRequestedVirtualTime) {
    kvr_test_clock clock;
    kvr_test_net net(clock, 3);
    alarm_clock x(clock), y(clock);
    const auto nx = net.add_endpoint(x, client_addr);
    net.add_endpoint(y, server_addr);
    const kvr_usec_t t0 = clock.now();
    x.timer.arm_at(t0 + 700);
    // The firing at 700 takes the first entry and the firing at 900 takes the second, which lies
    // past the end of the run and stays pending.
    x.next = {t0 + 900, t0 + 5000};
    y.timer.arm_at(t0 + 800);
    net.run_until(t0 + 3000);
    using ev = std::pair<char, kvr_usec_t>;
    EXPECT_EQ(x.log, (std::vector<ev>{{'t', t0 + 700}, {'t', t0 + 900}}));
    EXPECT_EQ(y.log, (std::vector<ev>{{'t', t0 + 800}}));
    EXPECT_EQ(net.next_event_time(), t0 + 5000);
    EXPECT_EQ(clock.now(), t0 + 3000);

    // A request already in the past fires at once, without moving the clock back.
    y.timer.arm_at(t0 + 100);
    // The overdue timer of y comes before the one x still has at t0 + 5000, and it is handed the
    // current time, t0 + 3000, not the time it asked for.
    EXPECT_TRUE(net.step());
    EXPECT_EQ(y.log.back(), ev('t', t0 + 3000));

    // Arrival and timer at the same instant: the arrival comes first.
    net.link(1, nx).delay = 2000;
    x.timer.arm_at(clock.now() + 2000);
    x.next.clear();
    const kvr_usec_t at = clock.now() + 2000;
    net.send(1, kvr_test_sa(client_addr), sizeof(client_addr), numbered_payload(1, 10));
    net.run_until(at);
    EXPECT_EQ(x.log, (std::vector<ev>{{'t', t0 + 700}, {'t', t0 + 900}, {'d', at}, {'t', at}}));
}

TEST(RunLoop, RunUntilPredicateStopsAtTheEvent) {
    kvr_test_clock clock;
    kvr_test_net net(clock, 3);
    alarm_clock x(clock);
    net.add_endpoint(x, client_addr);
    const kvr_usec_t t0 = clock.now();
    x.timer.arm_at(t0 + 1234);
    // The predicate form returns true as soon as the condition holds and leaves the clock at that
    // event. When the condition is not met, as in the second call, it returns false with the clock
    // at the deadline.
    EXPECT_TRUE(net.run_until([&] { return !x.log.empty(); }, t0 + 10000));
    EXPECT_EQ(clock.now(), t0 + 1234);
    EXPECT_FALSE(net.run_until([&] { return x.log.size() > 1; }, t0 + 10000));
    EXPECT_EQ(clock.now(), t0 + 10000);
}

TEST(RunLoop, ATimerThatNeverLetsTimeMoveIsReported) {
    kvr_test_clock clock;
    kvr_test_net net(clock, 3);
    alarm_clock x(clock);
    net.add_endpoint(x, client_addr);
    // Lowered from its default so that the loop gives up after exactly 100 firings, the number
    // checked below.
    net.max_steps_at_one_time = 100;
    x.rearm_at_now = true;
    x.timer.arm_at(clock.now() + 10);
    EXPECT_NONFATAL_FAILURE(net.run_until(clock.now() + 1000), "test network stuck");
    EXPECT_TRUE(net.stuck());
    EXPECT_EQ(x.log.size(), 100u);
}

// ---- Determinism ----

std::vector<kvr_test_trace_entry> chaotic_run(uint64_t seed) {
    // Clock, network and endpoints are new in each call, so the seed is all that differs between
    // two runs.
    kvr_test_clock clock;
    kvr_test_net net(clock, seed);
    pinger p(clock, net);
    echo e(clock, net);
    const auto np = net.add_endpoint(p, client_addr);
    const auto ne = net.add_endpoint(e, server_addr);
    e.bind(ne);
    kvr_test_link_config cfg;
    cfg.loss = 0.1;
    cfg.duplicate = 0.05;
    cfg.reorder = 0.1;
    cfg.reorder_delay = 3000;
    cfg.delay = 10000;
    cfg.jitter = 2000;
    cfg.bandwidth_bps = 8000000;
    // The link carries one byte per microsecond. The four sizes average about 728 bytes and one is
    // sent every 500 us, so the queue outgrows this limit and tail drops occur too.
    cfg.queue_bytes = 6000;
    net.set_links(np, ne, cfg);
    p.start(np, server_addr, 400, 500, {1200, 300, 1350, 64});
    net.run_until(clock.now() + 2000000);
    EXPECT_EQ(p.sent, 400u);
    return net.trace();
}

TEST(Determinism, SameSeedSameTraceOtherSeedOtherTrace) {
    const auto t1 = chaotic_run(2026);
    const auto t2 = chaotic_run(2026);
    const auto t3 = chaotic_run(2027);
    // Must hold before the loop, which uses the same index for both traces.
    ASSERT_EQ(t1.size(), t2.size());
    for (size_t i = 0; i < t1.size(); i++) {
        ASSERT_EQ(t1[i], t2[i]) << i << ": " << kvr_test_trace_str(t1[i]) << " vs " << kvr_test_trace_str(t2[i]);
    }
    EXPECT_NE(t1, t3);

    // The run exercised every kind of event.
    std::set<kvr_test_event_kind> kinds;
    for (const auto &e : t1) {
        kinds.insert(e.kind);
    }
    // Without this check, a change of settings could drop one kind of event and the comparison
    // above would cover less unnoticed.
    EXPECT_EQ(kinds.size(), 6u);
}

TEST(RunLoop, AZeroDelayReplyArrivesInALaterStep) {
    kvr_test_clock clock;
    kvr_test_net net(clock, 3);
    echo x(clock, net), y(clock, net);
    const auto nx = net.add_endpoint(x, client_addr);
    const auto ny = net.add_endpoint(y, server_addr);
    x.bind(nx);
    y.bind(ny);
    // Each side echoes its first 50 datagrams. y gets the opening one plus 50 echoes from x, 51 in
    // all, and leaves the last unanswered. With no limit the exchange would go on without time
    // moving.
    x.limit = y.limit = 50;
    net.send(nx, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(1, 10));
    const kvr_usec_t t0 = clock.now();
    // The deadline is the current time, so the run handles what is due now and the clock stays
    // put.
    net.run_until(t0);
    // Each delivery is its own batch, so the endpoints' batch ends interleave with the ping-pong.
    EXPECT_EQ(y.got.size(), 51u);
    EXPECT_EQ(y.batches, 51);
    EXPECT_EQ(x.batches, 50);
    EXPECT_EQ(clock.now(), t0);
}

TEST(Determinism, ChangingOneImpairmentKeepsTheOthersChoices) {
    // The datagrams lost stay the same whatever the duplication and reordering.
    auto lost = [](double dup, double reorder) {
        kvr_test_clock clock;
        kvr_test_net net(clock, 12);
        recorder a(clock), b(clock);
        const auto na = net.add_endpoint(a, client_addr);
        net.add_endpoint(b, server_addr);
        net.link(na, 1).loss = 0.3;
        net.link(na, 1).duplicate = dup;
        net.link(na, 1).reorder = reorder;
        for (uint64_t i = 0; i < 300; i++) {
            // The network is not run at all: the loss entries are already in the trace when send
            // returns.
            net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(i, 20));
        }
        std::vector<uint64_t> seqs;
        for (const auto &e : net.trace()) {
            if (e.kind == kvr_test_event_kind::loss) {
                seqs.push_back(e.seq);
            }
        }
        return seqs;
    };
    const auto base = lost(0, 0);
    // About 90 of 300 are expected. The check keeps the comparisons below from passing on empty or
    // very short lists.
    EXPECT_GT(base.size(), 50u);
    EXPECT_EQ(base, lost(0.4, 0));
    EXPECT_EQ(base, lost(0, 0.4));
}

TEST(Determinism, OneDirectionsSettingsDoNotShiftTheOther) {
    // Seed-stable per direction: loss added on b->a leaves a->b's fate unchanged.
    auto run = [](double back_loss) {
        kvr_test_clock clock;
        kvr_test_net net(clock, 11);
        recorder a(clock), b(clock);
        const auto na = net.add_endpoint(a, client_addr);
        const auto nb = net.add_endpoint(b, server_addr);
        net.link(na, nb).loss = 0.3;
        net.link(nb, na).loss = back_loss;
        for (uint64_t i = 0; i < 300; i++) {
            // The b to a datagram goes first in each round. If both directions drew from one
            // random stream, a change in its draws would shift the fate of the a to b datagram
            // after it.
            net.send(nb, kvr_test_sa(client_addr), sizeof(client_addr), numbered_payload(i, 20));
            net.send(na, kvr_test_sa(server_addr), sizeof(server_addr), numbered_payload(i, 20));
        }
        net.run_until(clock.now() + 1);
        std::vector<uint64_t> got;
        for (const auto &r : b.got) {
            got.push_back(payload_number(r.data));
        }
        return got;
    };
    EXPECT_EQ(run(0), run(0.5));
}

}  // namespace
