// Full QUIC handshakes per CPU-second between two in-process endpoints on the
// in-memory test network (tests/support), the server with an ECDSA P-256
// certificate: 1-RTT, and resumed with 0-RTT carrying a small request. The
// CPU time covers both endpoints and the network, so a rate is comparable
// only with another pair run through the same harness.
#include <benchmark/benchmark.h>

#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <memory>
#include <string_view>

#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

namespace {

constexpr kvr_usec_t kHandshakeLimit = 5000000;
constexpr std::string_view kEarlyRequest = "GET /index.html";

// Runs pair.handshake() once per iteration and reports the rate. A pair is
// anything with `bool handshake()` that completes one full handshake and
// leaves both endpoints ready for the next.
//
// kavri-vs-kavri: add a pair over two engines on kvr_test_engine_port (same
// clock/network set-up as ngtcp2_pair, server on tests/tls/data/server-chain.pem
// and server.key) and register BM_KavriHandshake / BM_KavriHandshakeResumed0Rtt
// beside the ngtcp2 ones through run_handshakes(), so one run yields both
// rates for the ratio.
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
    explicit ngtcp2_pair(bool zero_rtt) : zero_rtt_(zero_rtt) {
        kvr_test_ngtcp2_options so;
        so.role = kvr_test_ngtcp2_role::server;
        so.seed = 2;
        server_ = std::make_unique<kvr_test_ngtcp2_peer>(b_.net, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), so);
        client_ = std::make_unique<kvr_test_ngtcp2_peer>(b_.net, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT),
                                                         kvr_test_ngtcp2_options{});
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

void BM_Ngtcp2Handshake(benchmark::State &state) {
    ngtcp2_pair pair(false);
    if (!pair.ready()) {
        state.SkipWithError("TLS credentials did not load");
        return;
    }
    run_handshakes(state, pair);
}
BENCHMARK(BM_Ngtcp2Handshake);

void BM_Ngtcp2HandshakeResumed0Rtt(benchmark::State &state) {
    ngtcp2_pair pair(true);
    if (!pair.ready() || !pair.prime()) {
        state.SkipWithError("no resumable session");
        return;
    }
    run_handshakes(state, pair);
}
BENCHMARK(BM_Ngtcp2HandshakeResumed0Rtt);

}  // namespace

#endif
