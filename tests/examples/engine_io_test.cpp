// The example programs' loop over real sockets: two kavri engines on
// 127.0.0.1 complete a handshake driven only by epoll, their timerfds and
// recvmmsg/sendmmsg; the key log gets the secrets; signals stop the loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "examples/common/kvr_ex_engine_io.h"
#include "examples/common/kvr_ex_loop.h"
#include "examples/common/kvr_ex_net.h"

namespace {

constexpr char kAlpn[] = "kvr-test";

// Handshakes seen per connection user data (the conn_io of the connection).
std::map<void *, int> &handshakes() {
    static std::map<void *, int> h;
    return h;
}

struct side {
    side(kvr_ex::event_loop &loop, kvr_engine_type_t type, const std::string &keylog_path) : io(loop) {
        kvr_ex::address local;
        EXPECT_EQ(kvr_ex::resolve("127.0.0.1", 0, local), 0);
        EXPECT_EQ(sock->open(local), 0);
        if (!keylog_path.empty()) {
            EXPECT_EQ(io.keylog.open(keylog_path), 0);
        }
        kvr_config_t cfg;
        kvr_engine_get_default_config(&cfg, type);
        cfg.cfg_log_level = KVR_LOG_WARN;
        cfg.sendmmsg_on = 1;  // writes go through write_mmsg
        kvr_engine_ssl_config_t ssl{};
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
        kvr_engine_callback_t ecb{};
        kvr_transport_callbacks_t tcb{};
        io.fill(ecb, tcb);
        engine = kvr_engine_create(type, &cfg, &ssl, &ecb, &tcb, &io);
        EXPECT_NE(engine, nullptr);
        io.attach(engine);
        kvr_app_proto_callbacks_t ap{};
        ap.conn_cbs.conn_handshake_finished = [](kvr_connection_t *, void *user_data, void *) {
            handshakes()[user_data]++;
        };
        EXPECT_EQ(kvr_engine_register_alpn(engine, kAlpn, sizeof kAlpn - 1, &ap, nullptr), 0);
        EXPECT_EQ(io.add_socket(*sock), 0);
    }
    ~side() { kvr_engine_destroy(engine); }

    std::string cert = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server-chain.pem";
    std::string key = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key";
    std::unique_ptr<kvr_ex::udp_socket> sock = std::make_unique<kvr_ex::udp_socket>();
    kvr_ex::engine_io io;
    kvr_engine_t *engine = nullptr;
};

TEST(ExampleEngineIo, HandshakeOverLoopbackSockets) {
    handshakes().clear();
    char dir[] = "/tmp/kvr-engine-io-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string keylog = std::string(dir) + "/keys.log";

    // The client's own connection object, as an example program would have;
    // it outlives the engines, which may still write while being destroyed.
    struct client_conn : kvr_ex::conn_io {
        int requests = 0;
    } mine;
    kvr_ex::event_loop loop;
    ASSERT_TRUE(loop.ok());
    side server(loop, KVR_ENGINE_SERVER, "");
    side client(loop, KVR_ENGINE_CLIENT, keylog);
    ASSERT_TRUE(server.io.ok() && client.io.ok());

    const kvr_ex::address &to = server.sock->local();
    kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
    kvr_conn_ssl_config_t none{};
    mine.sock = client.sock.get();
    ASSERT_NE(kvr_connect(client.engine, &s, nullptr, 0, "test.kavri.example", 0, &none, to.sa(), to.len, kAlpn,
                          static_cast<kvr_ex::conn_io *>(&mine)),
              nullptr);

    const kvr_usec_t deadline = kvr_ex::now_us() + 5000000;
    while (kvr_ex::now_us() < deadline &&
           (handshakes()[&mine] == 0 || handshakes()[server.sock->io()] == 0)) {
        ASSERT_GE(loop.run_once(100), 0);
    }
    EXPECT_EQ(handshakes()[&mine], 1);
    EXPECT_EQ(handshakes()[server.sock->io()], 1);  // the server connection got the receiving socket's conn_io
    // Both directions went through the batch paths and nothing was refused.
    EXPECT_GT(client.sock->datagrams_out, 0u);
    EXPECT_GT(server.sock->datagrams_out, 0u);
    // The server may still have datagrams on their way (its tickets, acks).
    EXPECT_GT(client.sock->datagrams_in, 0u);
    EXPECT_LE(client.sock->datagrams_in, server.sock->datagrams_out);
    EXPECT_LE(server.sock->datagrams_in, client.sock->datagrams_out);
    EXPECT_EQ(client.io.packet_errors, 0u);
    EXPECT_EQ(server.io.packet_errors, 0u);

    // Key log: owner-only, one NSS line per secret, client traffic secrets among them.
    struct stat st {};
    ASSERT_EQ(stat(keylog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(keylog);
    std::string line, all;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        all += line + "\n";
    }
    EXPECT_GE(lines, 4);
    EXPECT_NE(all.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos) << all;
    std::remove(keylog.c_str());
    rmdir(dir);
}

TEST(ExampleEngineIo, TimerFiresOnceAndRearms) {
    kvr_ex::event_loop loop;
    kvr_ex::timer t;
    int fired = 0;
    ASSERT_EQ(t.open(loop, [&] { fired++; }), 0);
    t.arm_after(0);  // "now" must not disarm a timerfd
    EXPECT_TRUE(t.armed());
    loop.run_once(1000);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t.armed());
    t.arm_after(2000000);
    t.arm_after(1000);  // a new request replaces the earlier one
    loop.run_once(1000);
    EXPECT_EQ(fired, 2);
    t.arm_after(1000);
    t.disarm();
    EXPECT_EQ(loop.run_once(20), 0);
    EXPECT_EQ(fired, 2);
}

TEST(ExampleEngineIo, SignalStopsTheLoop) {
    kvr_ex::event_loop loop;
    ASSERT_EQ(loop.stop_on_signals({SIGUSR1}), 0);
    kvr_ex::timer t;
    ASSERT_EQ(t.open(loop, [] { kill(getpid(), SIGUSR1); }), 0);
    t.arm_after(1000);
    EXPECT_EQ(loop.run(kvr_ex::now_us() + 2000000), 0);
    EXPECT_EQ(loop.last_signal(), SIGUSR1);
    // Without a stop the deadline ends the run.
    EXPECT_EQ(loop.run(kvr_ex::now_us() + 10000), -ETIMEDOUT);
}

TEST(ExampleEngineIo, HandlerMayRemoveItself) {
    kvr_ex::event_loop loop;
    kvr_ex::timer a, b;
    int runs = 0;
    ASSERT_EQ(a.open(loop, [&] { runs++; a.close(); b.close(); }), 0);
    ASSERT_EQ(b.open(loop, [&] { runs++; a.close(); b.close(); }), 0);
    a.arm_after(0);
    b.arm_after(0);
    usleep(2000);  // both ready in one epoll turn
    loop.run_once(100);
    EXPECT_EQ(runs, 1);  // the second was removed by the first before its turn
}

TEST(ExampleNet, AddressesParseAndPrint) {
    kvr_ex::address a;
    ASSERT_EQ(kvr_ex::resolve_host_port("127.0.0.1:4433", a), 0);
    EXPECT_EQ(a.str(), "127.0.0.1:4433");
    ASSERT_EQ(kvr_ex::resolve_host_port("[::1]:443", a), 0);
    EXPECT_EQ(a.family(), AF_INET6);
    EXPECT_EQ(a.str(), "[::1]:443");
    for (const char *bad : {"127.0.0.1", "127.0.0.1:", "::1:443", "127.0.0.1:65536", "127.0.0.1:4x"}) {
        EXPECT_EQ(kvr_ex::resolve_host_port(bad, a), -EINVAL) << bad;
    }
}

TEST(ExampleNet, BatchSendAndReceiveKeepBoundaries) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto rx = std::make_unique<kvr_ex::udp_socket>();
        auto tx = std::make_unique<kvr_ex::udp_socket>();
        kvr_ex::address local;
        ASSERT_EQ(kvr_ex::resolve(host, 0, local), 0);
        const int rc = rx->open(local);
        if (rc == -EADDRNOTAVAIL || rc == -EAFNOSUPPORT) {
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(tx->open(local, &rx->local()), 0);  // connected: its local address is fixed
        EXPECT_NE(tx->local().port(), 0);
        EXPECT_EQ(rx->recv_batch(), 0);  // nothing waiting is not an error

        std::string big(kvr_ex::udp_socket::kSlot + 1, 'x');  // too long for a slot: dropped
        const std::string a = "first", b = "second";
        const iovec iov[] = {{const_cast<char *>(a.data()), a.size()},
                             {const_cast<char *>(big.data()), big.size()},
                             {const_cast<char *>(b.data()), b.size()}};
        ASSERT_EQ(tx->send_batch(iov, 3, rx->local().sa(), rx->local().len), 3);
        usleep(1000);
        ASSERT_EQ(rx->recv_batch(), 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rx->payload(0).data()), rx->payload(0).size()), a);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rx->payload(1).data()), rx->payload(1).size()), b);
        EXPECT_EQ(kvr_ex::address::from(rx->peer(1), rx->peer_len(1)).str(), tx->local().str());
        EXPECT_EQ(rx->truncated, 1u);
        EXPECT_EQ(rx->datagrams_in, 2u);
    }
}

}  // namespace
