/*
 * Drives a port between an engine's callbacks and the simulated network, with a fake engine on
 * each side. A datagram written on one side crosses the link in virtual time and reaches the other
 * side's packet_process, which asks for a timer. When that timer runs out, main_logic writes a
 * reply through the port's static callbacks, which find their port through the user_data pointer.
 * Each fake therefore needs its port, clock and attachment before traffic runs, and SetUp does
 * that. The tests then compare what the fakes logged with the counters of ports and network.
 */
#include "tests/support/kvr_test_engine_port.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/harness/harness_fakes.h"

namespace {

const sockaddr_in client_addr = kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT);
const sockaddr_in server_addr = kvr_test_loopback_addr(KVR_TEST_SERVER_PORT);

// Compares family, port and address through a local copy, so the padding in sockaddr_in plays no
// part. The pointer must lead to at least sizeof(sockaddr_in) readable bytes.
bool same(const sockaddr *a, const sockaddr_in &b) {
    sockaddr_in x;
    std::memcpy(&x, a, sizeof(x));
    return x.sin_family == b.sin_family && x.sin_port == b.sin_port && x.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Stands in for an engine the way the port sees one: the three entry points
// and the callbacks it would make (timer requests, socket writes).
struct fake_engine {
    kvr_test_engine_port *port = nullptr;
    // Relative to the arrival and in microseconds: a datagram that arrives at t0 + 10000 gets its
    // main_logic run at t0 + 10500.
    kvr_usec_t ack_delay = 500;
    bool answer = true;
    unsigned reply_burst = 0;  // main_logic answers with write_mmsg of this many, else write_socket
    std::vector<std::string> got;
    std::vector<kvr_usec_t> recv_times;
    sockaddr_in last_peer{};
    int finish_recv_calls = 0;
    std::vector<kvr_usec_t> main_logic_at;
    // The unit depends on the call: bytes for write_socket (4 for "ack2"), datagrams for
    // write_mmsg (3 for a burst of three), or send_blocked.
    std::vector<ssize_t> write_results;
    kvr_test_clock *clock = nullptr;

    // The handle is the fake's own address under another type, and of() casts it back. It may go
    // just to functions that know this, such as those in fake_ops; an engine function would
    // misread the memory.
    kvr_engine_t *handle() { return reinterpret_cast<kvr_engine_t *>(this); }
    static fake_engine &of(kvr_engine_t *e) { return *reinterpret_cast<fake_engine *>(e); }

    static kvr_int_t packet_process(kvr_engine_t *e, const unsigned char *buf, size_t size, const sockaddr *local,
                                    socklen_t, const sockaddr *peer, socklen_t, kvr_usec_t recv_time,
                                    void *user_data) {
        fake_engine &f = of(e);
        EXPECT_EQ(user_data, f.port);
        EXPECT_TRUE(same(local, f.port->address()));
        EXPECT_EQ(recv_time, f.clock->now());
        f.got.emplace_back(reinterpret_cast<const char *>(buf), size);
        f.recv_times.push_back(recv_time);
        std::memcpy(&f.last_peer, peer, sizeof(f.last_peer));
        // Each datagram asks again, and a new request replaces the pending one, so a batch ends in
        // one main_logic run instead of one per datagram.
        kvr_test_engine_port::set_event_timer(f.ack_delay, f.port);
        return size == 3 ? -604 : 0;  // a 3-byte datagram is "unusable"
    }
    static void finish_recv(kvr_engine_t *e) { of(e).finish_recv_calls++; }
    static void main_logic(kvr_engine_t *e) {
        fake_engine &f = of(e);
        f.main_logic_at.push_back(f.clock->now());
        if (!f.answer) {
            return;
        }
        // The reply carries the number of datagrams received so far. "ack2" thus shows that one
        // run answered two datagrams, where separate runs would have sent "ack1" first.
        const std::string reply = "ack" + std::to_string(f.got.size());
        if (f.reply_burst == 0) {
            f.write_results.push_back(kvr_test_engine_port::write_socket(
                reinterpret_cast<const unsigned char *>(reply.data()), reply.size(), kvr_test_sa(f.last_peer),
                sizeof(f.last_peer), f.port));
            return;
        }
        std::vector<std::string> msgs;
        std::vector<iovec> iov;
        for (unsigned i = 0; i < f.reply_burst; i++) {
            msgs.push_back(reply + "." + std::to_string(i));
        }
        // The iovecs are taken once msgs is complete. Growing the vector may move the strings, and
        // a short string can keep its characters inside the object, so pointers taken earlier
        // could dangle.
        for (auto &m : msgs) {
            iov.push_back({m.data(), m.size()});
        }
        f.write_results.push_back(kvr_test_engine_port::write_mmsg(iov.data(), static_cast<unsigned>(iov.size()),
                                                                   kvr_test_sa(f.last_peer), sizeof(f.last_peer),
                                                                   f.port));
    }
};

const kvr_test_engine_ops fake_ops{&fake_engine::packet_process, &fake_engine::finish_recv,
                                   &fake_engine::main_logic};

// The member order matters: the scope needs the clock, the network needs the clock, and the ports
// need the network. Members are built from top to bottom and destroyed in reverse.
struct engine_pair : ::testing::Test {
    kvr_test_clock clock;
    kvr_test_clock_scope scope{clock};
    kvr_test_net net{clock, 8};
    kvr_test_engine_port client{net, client_addr, fake_ops};
    kvr_test_engine_port server{net, server_addr, fake_ops};
    fake_engine ce, se;

    void SetUp() override {
        for (auto [f, p] : {std::pair{&ce, &client}, std::pair{&se, &server}}) {
            f->port = p;
            f->clock = &clock;
            p->attach(f->handle());
        }
        // A silent client ends the exchange after one reply. If both sides answered, each ack
        // would call for another and the counts below would depend on the length of the run.
        ce.answer = false;
        net.set_links(client.node(), server.node(), [] {
            kvr_test_link_config c;
            c.delay = 10000;
            return c;
        }());
    }

    ssize_t client_write(const std::string &s) {
        return kvr_test_engine_port::write_socket(reinterpret_cast<const unsigned char *>(s.data()), s.size(),
                                                  kvr_test_sa(server_addr), sizeof(server_addr), &client);
    }
};

TEST_F(engine_pair, WritesReachThePeerAndTheRequestedTimerRunsTheMainLoop) {
    const kvr_usec_t t0 = clock.now();
    EXPECT_EQ(client_write("hello"), 5);
    EXPECT_EQ(client_write("world"), 5);
    net.run_until(t0 + 100000);

    // Both arrive in one batch; one finish_recv follows it.
    EXPECT_EQ(se.got, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(se.recv_times, (std::vector<kvr_usec_t>{t0 + 10000, t0 + 10000}));
    EXPECT_TRUE(same(kvr_test_sa(se.last_peer), client_addr));
    EXPECT_EQ(se.finish_recv_calls, 1);
    EXPECT_EQ(server.packets_processed, 2u);
    EXPECT_EQ(server.packet_errors, 0u);

    // The second request replaced the first: one run, 500 us after the arrival.
    EXPECT_EQ(server.timer_requests, 2u);
    EXPECT_EQ(server.last_wake_after, 500u);
    EXPECT_EQ(se.main_logic_at, (std::vector<kvr_usec_t>{t0 + 10500}));
    EXPECT_EQ(se.write_results, (std::vector<ssize_t>{4}));
    EXPECT_EQ(ce.got, (std::vector<std::string>{"ack2"}));
    EXPECT_EQ(ce.recv_times, (std::vector<kvr_usec_t>{t0 + 20500}));
    EXPECT_FALSE(server.timer_deadline().has_value());  // spent, not re-requested
}

TEST_F(engine_pair, PacketProcessResultsAreCounted) {
    client_write("bad");
    client_write("good");
    // The run lasts exactly the link delay. Both datagrams arrive at its last instant, and the
    // server's timer, 500 us later, has not fired yet.
    net.run_until(clock.now() + 10000);
    EXPECT_EQ(server.packets_processed, 2u);
    EXPECT_EQ(server.packet_errors, 1u);
    EXPECT_EQ(server.last_packet_result, 0);
}

TEST_F(engine_pair, BatchWritesAndABlockedSocket) {
    se.reply_burst = 3;
    client_write("x");
    net.run_until(clock.now() + 100000);
    EXPECT_EQ(se.write_results, (std::vector<ssize_t>{3}));
    EXPECT_EQ(ce.got, (std::vector<std::string>{"ack1.0", "ack1.1", "ack1.2"}));

    // A blocked socket answers -2 for single and batch writes alike.
    net.set_blocked(server.node(), true);
    client_write("y");
    net.run_until(clock.now() + 100000);
    se.reply_burst = 0;
    client_write("z");
    net.run_until(clock.now() + 100000);
    EXPECT_EQ(se.write_results, (std::vector<ssize_t>{3, kvr_test_net::send_blocked, kvr_test_net::send_blocked}));
    // Counted per call, not per datagram: the refused burst of three adds one and the refused
    // single write adds another. Receiving still works while the server is blocked, or main_logic
    // would not have run.
    EXPECT_EQ(net.stats(server.node(), client.node()).blocked, 2u);
    EXPECT_EQ(ce.got.size(), 3u);
}

TEST_F(engine_pair, PerPathWritesUseThePathSourceAddress) {
    const sockaddr_in second = kvr_test_loopback_addr(50001);
    net.add_address(client.node(), second);
    client.set_path_source(1, second);
    const unsigned char d[] = {1, 2, 3, 4};
    EXPECT_EQ(kvr_test_engine_port::write_socket_ex(1, d, sizeof(d), kvr_test_sa(server_addr), sizeof(server_addr),
                                                    &client),
              4);
    std::string m = "p0";
    iovec iov{m.data(), m.size()};
    EXPECT_EQ(kvr_test_engine_port::write_mmsg_ex(0, &iov, 1, kvr_test_sa(server_addr), sizeof(server_addr), &client),
              1);
    net.run_until(clock.now() + 10000);
    ASSERT_EQ(se.got.size(), 2u);
    // Both datagrams left at the same time over the same link, so they arrive in sending order and
    // last_peer belongs to the path 0 write.
    EXPECT_TRUE(same(kvr_test_sa(se.last_peer), client_addr));  // path 0: the first address

    // Stateless resets leave from the local address the engine names.
    se.got.clear();
    EXPECT_EQ(kvr_test_engine_port::stateless_reset(d, sizeof(d), kvr_test_sa(client_addr), sizeof(client_addr),
                                                    kvr_test_sa(server_addr), sizeof(server_addr), &server),
              4);
    net.run_until(clock.now() + 10000);
    // This one is the reset. The server's ack to the earlier datagrams leaves 500 us into this run
    // and needs 10000 us, so it is still in flight when the run ends.
    EXPECT_EQ(ce.got.size(), 1u);
}

TEST_F(engine_pair, SecondPathArrivesFromItsAddress) {
    const sockaddr_in second = kvr_test_loopback_addr(50001);
    net.add_address(client.node(), second);
    client.set_path_source(1, second);
    const unsigned char d[] = {9, 9};
    kvr_test_engine_port::write_socket_ex(1, d, sizeof(d), kvr_test_sa(server_addr), sizeof(server_addr), &client);
    net.run_until(clock.now() + 10000);
    ASSERT_EQ(se.got.size(), 1u);
    EXPECT_TRUE(same(kvr_test_sa(se.last_peer), second));
}

TEST_F(engine_pair, ForeignUserDataFailsTheTestInsteadOfWritingThroughIt) {
    int not_a_port = 0;
    const unsigned char d[] = {1};
    ssize_t r = 0;
    // The macro catches the failure the port reports and passes if its text contains the given
    // words. The result is kept in r so that it can be checked afterwards.
    EXPECT_NONFATAL_FAILURE(
        r = kvr_test_engine_port::write_socket(d, 1, kvr_test_sa(server_addr), sizeof(server_addr), &not_a_port),
        "is no test engine port");
    EXPECT_EQ(r, -1);
    EXPECT_NONFATAL_FAILURE(kvr_test_engine_port::set_event_timer(1, &not_a_port), "is no test engine port");
    EXPECT_EQ(net.in_flight(), 0u);
}

}  // namespace
