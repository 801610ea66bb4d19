// Bulk stream transfer between two kavri engines on the in-memory test
// network (tests/support), over one long-lived stream and over 100 streams
// per round, and the memory an idle established connection holds.
//
// Bulk counters: cpu_ns_per_byte is the CPU time of both engines, the
// network and the test application per delivered byte; aead_ns_per_byte is
// raw EVP_AEAD seal + open of the same bytes in packets of the transfer's
// mean size under the negotiated suite, run in the same process right after;
// cpu_over_aead is their ratio. heap_allocs_per_packet counts the library's
// allocations (kvr_malloc and friends) per datagram either way after a
// warm-up round; the goal is 0.
//
// Idle counters: heap_bytes_per_conn is the growth of the process heap
// (mallinfo2) per established, idle connection, client and server side
// together; pool_bytes_* are the per-connection pool regions (blocks and
// large blocks) of each side, pool_used_* what was carved from them.
#include <benchmark/benchmark.h>

#ifdef KAVRI_HAVE_NGTCP2_PEER  // the test support comes with the peer's target

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench/tls/raw_aead.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/common/kvr_str_hash.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/support/kvr_test_streams.h"

namespace {

constexpr kvr_usec_t kLimit = 600 * 1000000ull;
constexpr uint64_t kRoundBytes = 4 * 1024 * 1024;

double cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

kvr_test_pair_options pair_options() {
    kvr_test_pair_options o;
    o.link.delay = 1000;
    o.client_keylog = false;
    o.server_keylog = false;
    o.stream_cbs = kvr_test_streams::callbacks();
    return o;
}

// CPU nanoseconds of sealing and opening `bytes` in packets of payload_len.
double raw_aead_ns(uint32_t suite, uint64_t bytes, size_t payload_len) {
    kvr_bench_raw_aead raw(suite, payload_len);
    if (!raw.ready()) {
        return -1;
    }
    const double t0 = cpu_ns();
    for (uint64_t done = 0, pn = 0; done < bytes; done += payload_len, pn++) {
        if (!raw.seal_open(pn)) {
            return -1;
        }
        benchmark::DoNotOptimize(raw.plain());
    }
    return cpu_ns() - t0;
}

class bulk_pair {
  public:
    bulk_pair() : p_(pair_options()), cs_(p_.client_side), ss_(p_.server_side) {
        p_.net.set_tracing(false);
        cs_.pattern_bytes = false;
        ss_.verify = false;
    }

    bool start() {
        return p_.connect() != nullptr &&
               p_.run([&] { return p_.handshake_done() && p_.client_conn != nullptr && p_.server_conn != nullptr; });
    }

    // One round: kRoundBytes from client to server, over the one long-lived
    // stream or split over `streams` new streams that end with the round.
    bool round(int streams) {
        p_.client_ev.log.clear();
        p_.server_ev.log.clear();
        if (streams == 1) {
            if (bulk_ == nullptr && (bulk_ = cs_.open(p_.client_conn, KVR_STREAM_UNI, 0, false)) == nullptr) {
                return false;
            }
            const uint64_t target = bulk_->send_total + kRoundBytes;
            cs_.write(*bulk_, kRoundBytes, false);
            const kvr_stream_id_t id = bulk_->id;
            return p_.run([&] { return ss_.rec(id) != nullptr && ss_.rec(id)->received >= target; }, kLimit);
        }
        // Streams the peer's credit does not allow yet open when it returns.
        std::vector<kvr_stream_id_t> ids;
        kvr_usec_t retry_at = 0;
        const bool ok = p_.run(
            [&] {
                while (ids.size() < static_cast<size_t>(streams) && p_.clock.now() >= retry_at) {
                    kvr_test_stream_rec *r = cs_.open(p_.client_conn, KVR_STREAM_UNI, kRoundBytes / streams, true);
                    if (r == nullptr) {
                        retry_at = p_.clock.now() + 5000;
                        break;
                    }
                    ids.push_back(r->id);
                }
                if (ids.size() < static_cast<size_t>(streams)) {
                    return false;
                }
                for (kvr_stream_id_t id : ids) {
                    if (ss_.rec(id) == nullptr || !ss_.rec(id)->fin) {
                        return false;
                    }
                }
                return true;
            },
            kLimit);
        // Forget the finished streams' records so they do not pile up.
        for (kvr_stream_id_t id : ids) {
            if (ss_.rec(id) != nullptr && ss_.rec(id)->closed > 0) {
                ss_.streams().erase(id);
            }
        }
        return ok;
    }

    uint64_t datagrams() {
        return p_.net.stats(p_.client_port->node(), p_.server_port->node()).sent +
               p_.net.stats(p_.server_port->node(), p_.client_port->node()).sent;
    }
    const kvr_test_link_stats &up() { return p_.net.stats(p_.client_port->node(), p_.server_port->node()); }
    uint32_t suite() { return kvr_tls_get_1rtt_cipher_id(p_.client_conn->tls); }

  private:
    kvr_test_pair p_;
    kvr_test_streams cs_, ss_;
    kvr_test_stream_rec *bulk_ = nullptr;
};

void BM_KavriStreamBulk(benchmark::State &state) {
    const int streams = static_cast<int>(state.range(0));
    bulk_pair pair;
    if (!pair.start() || !pair.round(streams)) {  // the warm-up round fills pools and free lists
        state.SkipWithError("no transfer");
        return;
    }
    const uint64_t dgrams0 = pair.datagrams();
    const uint64_t up_pkts0 = pair.up().sent;
    const uint64_t up_bytes0 = pair.up().sent_bytes;
    kvr_test_alloc_fail_at(0);  // restarts the allocation count
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = cpu_ns();
        if (!pair.round(streams)) {
            state.SkipWithError("transfer stalled");
            return;
        }
        cpu += cpu_ns() - t0;
    }
    const unsigned long allocs = kvr_test_alloc_count();
    const uint64_t bytes = static_cast<uint64_t>(state.iterations()) * kRoundBytes;
    const uint64_t dgrams = pair.datagrams() - dgrams0;
    const uint64_t up_pkts = pair.up().sent - up_pkts0;
    const size_t mean = up_pkts ? static_cast<size_t>((pair.up().sent_bytes - up_bytes0) / up_pkts) : 1200;
    const double aead = raw_aead_ns(pair.suite(), bytes, mean > 60 ? mean - 38 : mean);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_ns_per_byte"] = cpu / static_cast<double>(bytes);
    state.counters["aead_ns_per_byte"] = aead / static_cast<double>(bytes);
    state.counters["cpu_over_aead"] = aead > 0 ? cpu / aead : 0;
    state.counters["heap_allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(dgrams ? dgrams : 1);
    state.counters["datagrams_per_MB"] = static_cast<double>(dgrams) * 1e6 / static_cast<double>(bytes);
    state.counters["mean_datagram"] = static_cast<double>(mean);
}
BENCHMARK(BM_KavriStreamBulk)->ArgName("streams")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Idle established connections ----

struct pool_use {
    size_t held = 0;
    size_t used = 0;
};

pool_use pool_of(const kvr_memory_pool_t *pool) {
    pool_use u;
    const auto *region_start = reinterpret_cast<const char *>(pool);
    const size_t region = static_cast<size_t>(pool->block.end - region_start);
    for (const kvr_memory_block_t *b = &pool->block; b != nullptr; b = b->next) {
        u.held += region;
        const char *data = b == &pool->block ? region_start + sizeof(kvr_memory_pool_t)
                                             : reinterpret_cast<const char *>(b) + sizeof(kvr_memory_block_t);
        u.used += static_cast<size_t>(b->last - data);
    }
    for (const kvr_memory_large_t *l = pool->large; l != nullptr; l = l->next) {
        u.held += sizeof(kvr_memory_large_t) + l->size;
        u.used += l->size;
    }
    return u;
}

// Pools of every connection of an engine (its source-ID table may hold one
// connection under several IDs).
pool_use engine_pools(const kvr_engine_t *engine, size_t *conns) {
    std::vector<const kvr_connection_t *> seen;
    pool_use total;
    const kvr_str_hash_table_t *t = engine->conns_hash;
    for (uint64_t i = 0; i < t->count; i++) {
        for (const kvr_str_hash_node_t *n = t->list[i]; n != nullptr; n = n->next) {
            const auto *c = static_cast<const kvr_connection_t *>(n->element.value);
            if (std::find(seen.begin(), seen.end(), c) != seen.end()) {
                continue;
            }
            seen.push_back(c);
            const pool_use u = pool_of(c->conn_pool);
            total.held += u.held;
            total.used += u.used;
        }
    }
    *conns = seen.size();
    return total;
}

void BM_KavriIdleConnectionBytes(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        kvr_test_pair p(pair_options());
        p.net.set_tracing(false);
        // One handshake first, so that what every engine and TLS context
        // builds once is not counted.
        if (p.connect() == nullptr || !p.run([&] { return p.handshake_done(); })) {
            state.SkipWithError("no handshake");
            return;
        }
        p.run([] { return false; }, 1000000);
        p.client_ev.log.clear();
        p.server_ev.log.clear();
        const size_t heap0 = mallinfo2().uordblks;
        for (int i = 0; i < n; i++) {
            if (p.connect() == nullptr) {
                state.SkipWithError("connect failed");
                return;
            }
        }
        if (!p.run([&] { return p.client_ev.handshakes == n + 1 && p.server_ev.handshakes == n + 1; }, 60000000)) {
            state.SkipWithError("handshakes did not complete");
            return;
        }
        p.run([] { return false; }, 2000000);  // acknowledgements settle; the connections sit idle
        p.client_ev.log.clear();
        p.server_ev.log.clear();
        p.client_ev.session.clear();
        p.client_ev.tp.clear();
        const size_t heap1 = mallinfo2().uordblks;
        size_t cn = 0, sn = 0;
        const pool_use cp = engine_pools(p.client, &cn);
        const pool_use sp = engine_pools(p.server, &sn);
        if (cn != static_cast<size_t>(n + 1) || sn != static_cast<size_t>(n + 1)) {
            state.SkipWithError("a connection went away");
            return;
        }
        state.counters["heap_bytes_per_conn"] = (static_cast<double>(heap1) - static_cast<double>(heap0)) / n;
        state.counters["pool_bytes_client"] = static_cast<double>(cp.held) / static_cast<double>(cn);
        state.counters["pool_bytes_server"] = static_cast<double>(sp.held) / static_cast<double>(sn);
        state.counters["pool_used_client"] = static_cast<double>(cp.used) / static_cast<double>(cn);
        state.counters["pool_used_server"] = static_cast<double>(sp.used) / static_cast<double>(sn);
    }
}
BENCHMARK(BM_KavriIdleConnectionBytes)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
