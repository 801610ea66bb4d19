// Full QUIC handshakes per CPU-second between two in-process endpoints on the
// in-memory test network (tests/support), the server with an ECDSA P-256
// certificate (tests/tls/data/server-chain.pem and server.key on both
// sides): 1-RTT, and resumed with 0-RTT. The CPU time covers both endpoints
// and the network, so a rate is comparable only with another pair run
// through the same harness.
//
// The ngtcp2 resumed case carries a small request in 0-RTT. kavri has no
// streams yet and its PING goes in 1-RTT, so its resumed case counts
// resumptions where the client had 0-RTT keys at once and the server
// accepted early data. The kavri client checks the server's handshake
// signature but not its chain; the ngtcp2 client checks both, except in
// BM_Ngtcp2HandshakeNoChainCheck. Each kavri iteration also closes cleanly (the
// client's CONNECTION_CLOSE, the server draining, both connections freed);
// the ngtcp2 pair drops its connections without a word.
#include <benchmark/benchmark.h>

#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <memory>
#include <string>
#include <string_view>

#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

namespace {

constexpr kvr_usec_t kHandshakeLimit = 5000000;
constexpr std::string_view kEarlyRequest = "GET /index.html";

// Runs pair.handshake() once per iteration and reports the rate. A pair is
// anything with `bool handshake()` that completes one full handshake and
// leaves both endpoints ready for the next.
template <class Pair>
void run_handshakes(benchmark::State &state, Pair &pair) {
    for (auto _ : state) {
        if (!pair.handshake()) {
            state.SkipWithError("handshake did not complete");
            break;
        }
    }
    state.counters["handshakes_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Sets up the network both pairs share: a 1 ms link each way, so virtual time
// moves on (the network counts steps per instant) and no trace is kept.
struct bench_net {
    kvr_test_clock clock;
    kvr_test_net net{clock, 1};
    bench_net() { net.set_tracing(false); }
    void settle() {
        // Stragglers of the last handshake (final ACKs) land on forgotten connections.
        while (net.in_flight() > 0 && net.step()) {
        }
    }
    void link(kvr_test_net::node_id a, kvr_test_net::node_id b) {
        kvr_test_link_config cfg;
        cfg.delay = 1000;
        net.set_links(a, b, cfg);
    }
};

class ngtcp2_pair {
  public:
    // check_chain: the client verifies the server's chain against the test CA.
    explicit ngtcp2_pair(bool zero_rtt, bool check_chain = true) : zero_rtt_(zero_rtt) {
        kvr_test_ngtcp2_options so;
        so.role = kvr_test_ngtcp2_role::server;
        so.seed = 2;
        server_ = std::make_unique<kvr_test_ngtcp2_peer>(b_.net, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), so);
        kvr_test_ngtcp2_options co;
        co.verify_peer = check_chain;
        client_ = std::make_unique<kvr_test_ngtcp2_peer>(b_.net, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), co);
        b_.link(client_->node(), server_->node());
    }

    bool ready() const { return server_->setup_error().empty() && client_->setup_error().empty(); }

    // Resumption needs a ticket: one plain handshake first, outside the timing.
    bool prime() {
        const bool zero_rtt = zero_rtt_;
        zero_rtt_ = false;
        const bool ok = handshake() && b_.net.run_until([&] { return client_->conn()->session().resumable(); },
                                                        b_.net.now() + kHandshakeLimit);
        if (ok) {
            session_ = client_->conn()->session();
        }
        zero_rtt_ = zero_rtt;
        return ok;
    }

    bool handshake() {
        client_->discard_conns();
        server_->discard_conns();
        b_.settle();
        if (zero_rtt_) {
            client_->options().resume = session_;
        }
        if (client_->connect(server_->address()) != 0) {
            return false;
        }
        kvr_test_ngtcp2_conn &c = *client_->conn();
        int64_t id = -1;
        if (zero_rtt_ && ((id = c.open_bidi()) < 0 || c.write(id, kEarlyRequest, true) != 0)) {
            return false;
        }
        const bool done = b_.net.run_until(
            [&] {
                kvr_test_ngtcp2_conn *s = server_->conn();
                if (!c.handshake_confirmed() || !s || !s->handshake_completed()) {
                    return false;
                }
                return !zero_rtt_ || (s->stream(id) && s->stream(id)->fin_received);
            },
            b_.net.now() + kHandshakeLimit);
        if (!done || (zero_rtt_ && !c.early_data_accepted())) {
            return false;
        }
        if (zero_rtt_ && c.session().resumable()) {
            session_ = c.session();  // the newest ticket, as a real client keeps it
        }
        return true;
    }

  private:
    bench_net b_;
    bool zero_rtt_;
    std::unique_ptr<kvr_test_ngtcp2_peer> server_;
    std::unique_ptr<kvr_test_ngtcp2_peer> client_;
    kvr_test_ngtcp2_session session_;
};


// Two kavri engines, kept across iterations like the ngtcp2 endpoints; each
// iteration connects, completes the handshake, closes and waits until both
// engines have freed their connection.
class kavri_pair {
  public:
    kavri_pair(bool zero_rtt, kvr_tls_group_type_t groups) : p_(options()), zero_rtt_(zero_rtt), groups_(groups) {
        p_.net.set_tracing(false);
    }

    bool ready() const { return p_.client != nullptr && p_.server != nullptr; }

    // Resumption needs a ticket and the server's parameters: one plain
    // handshake first, outside the timing.
    bool prime() {
        const bool zero_rtt = zero_rtt_;
        zero_rtt_ = false;
        p_.client_ev.session.clear();
        priming_ = true;
        const bool hs = handshake();
        priming_ = false;
        const bool ok = hs && !p_.client_ev.session.empty() && !p_.client_ev.tp.empty();
        if (ok) {
            keep_session();
        }
        zero_rtt_ = zero_rtt;
        return ok;
    }

    bool handshake() {
        // Warnings the engines log are kept by the pair; keep them from piling up.
        p_.client_ev.log.clear();
        p_.server_ev.log.clear();
        const int client_done = p_.client_ev.handshakes + 1;
        const int server_done = p_.server_ev.handshakes + 1;
        const int client_closed = p_.client_ev.conn_closed + 1;
        const int server_closed = p_.server_ev.conn_closed + 1;
        kvr_conn_ssl_config_t ssl{};
        ssl.tls_groups = groups_;
        if (zero_rtt_) {
            ssl.session_ticket_data = session_.data();
            ssl.session_ticket_len = session_.size();
            ssl.transport_parameter_data = tp_.data();
            ssl.transport_parameter_data_len = tp_.size();
        }
        const kvr_cid_t *cid = p_.connect(&ssl);
        if (cid == nullptr || p_.client_conn == nullptr) {
            return false;
        }
        if (zero_rtt_ && (p_.client_conn->tls == nullptr || !kvr_tls_is_ready_to_send_early_data(p_.client_conn->tls))) {
            return false;  // no 0-RTT keys from the ticket
        }
        bool early_ok = false;
        const bool done = p_.run(
            [&] {
                if (p_.server_conn != nullptr && (p_.server_conn->conn_flag & KVR_CONN_FLAG_0RTT_OK) != 0) {
                    early_ok = true;
                }
                return p_.client_ev.handshakes >= client_done && p_.server_ev.handshakes >= server_done &&
                       (!zero_rtt_ || early_ok) && (!priming_ || !p_.client_ev.session.empty());
            },
            kHandshakeLimit);
        if (!done || kvr_conn_close(p_.client, cid) != 0) {
            return false;
        }
        if (zero_rtt_ && !p_.client_ev.session.empty()) {
            keep_session();  // the newest ticket, as a real client keeps it
        }
        // Both were told, and the next pass of their loops frees the
        // connections: a live one always waits in one of the two queues.
        return p_.run(
            [&] {
                return p_.client_ev.conn_closed >= client_closed && p_.server_ev.conn_closed >= server_closed &&
                       queued(p_.client) == 0 && queued(p_.server) == 0;
            },
            kHandshakeLimit);
    }

    // No connection left in either engine's table. Walking the server's
    // table costs more than a handshake, so this runs after the timing.
    bool freed() const { return kvr_test_pair::conns(p_.client) == 0 && kvr_test_pair::conns(p_.server) == 0; }

  private:
    static kvr_test_pair_options options() {
        kvr_test_pair_options o;
        o.link.delay = 1000;
        // Key-log lines would be formatted and kept for every handshake.
        o.client_keylog = false;
        o.server_keylog = false;
        return o;
    }
    static size_t queued(const kvr_engine_t *engine) {
        return engine->conns_active_pq->count + engine->conns_wait_wakeup_pq->count;
    }
    void keep_session() {
        session_ = p_.client_ev.session;
        tp_ = p_.client_ev.tp;
    }

    kvr_test_pair p_;
    bool zero_rtt_;
    kvr_tls_group_type_t groups_;
    bool priming_ = false;
    std::string session_, tp_;
};

void BM_Ngtcp2Handshake(benchmark::State &state) {
    ngtcp2_pair pair(false);
    if (!pair.ready()) {
        state.SkipWithError("TLS credentials did not load");
        return;
    }
    run_handshakes(state, pair);
}
BENCHMARK(BM_Ngtcp2Handshake);

// The kavri client below has no trust store to check the chain against (its
// application would do it in cert_verify_cb): this is the like-for-like rate.
void BM_Ngtcp2HandshakeNoChainCheck(benchmark::State &state) {
    ngtcp2_pair pair(false, false);
    if (!pair.ready()) {
        state.SkipWithError("TLS credentials did not load");
        return;
    }
    run_handshakes(state, pair);
}
BENCHMARK(BM_Ngtcp2HandshakeNoChainCheck);

void BM_Ngtcp2HandshakeResumed0Rtt(benchmark::State &state) {
    ngtcp2_pair pair(true);
    if (!pair.ready() || !pair.prime()) {
        state.SkipWithError("no resumable session");
        return;
    }
    run_handshakes(state, pair);
}
BENCHMARK(BM_Ngtcp2HandshakeResumed0Rtt);

void kavri_handshakes(benchmark::State &state, bool zero_rtt, kvr_tls_group_type_t groups) {
    kavri_pair pair(zero_rtt, groups);
    if (!pair.ready()) {
        state.SkipWithError("engines did not start");
        return;
    }
    if (zero_rtt && !pair.prime()) {
        state.SkipWithError("no resumable session");
        return;
    }
    run_handshakes(state, pair);
    if (!pair.freed()) {
        state.SkipWithError("connections left after close");
    }
}

// The GnuTLS endpoints above exchange keys over X25519; so does this pair.
void BM_KavriHandshake(benchmark::State &state) { kavri_handshakes(state, false, KVR_TLS_GROUP_X25519_FIRST); }
BENCHMARK(BM_KavriHandshake);

void BM_KavriHandshakeResumed0Rtt(benchmark::State &state) {
    kavri_handshakes(state, true, KVR_TLS_GROUP_X25519_FIRST);
}
BENCHMARK(BM_KavriHandshakeResumed0Rtt);

// The library's default group list, P-256 first.
void BM_KavriHandshakeP256Kex(benchmark::State &state) { kavri_handshakes(state, false, KVR_TLS_GROUP_DEFAULT); }
BENCHMARK(BM_KavriHandshakeP256Kex);

void BM_KavriHandshakeResumed0RttP256Kex(benchmark::State &state) {
    kavri_handshakes(state, true, KVR_TLS_GROUP_DEFAULT);
}
BENCHMARK(BM_KavriHandshakeResumed0RttP256Kex);

}  // namespace

#endif
