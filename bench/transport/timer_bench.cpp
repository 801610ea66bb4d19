// The timer work of one connection step: an expiry pass and the next
// wake-up over a connection manager and its paths' managers, with debug
// lines off as in production.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/common/kvr_log.h"
#include "src/transport/conn/kvr_timer.h"

namespace {

void noop(kvr_timer_type_t, kvr_usec_t, void *) {}
void gp_noop(kvr_gp_timer_id_t, kvr_usec_t, void *) {}

void BM_TimerStep(benchmark::State &state) {
    kvr_log_callbacks_t log_cbs{};
    kvr_log_t *log = kvr_log_init(KVR_LOG_WARN, 0, EVENT_IMPORTANCE_SELECTED, 0, 0, nullptr, &log_cbs, nullptr);
    kvr_timer_callbacks_t cbs;
    for (auto &cb : cbs.timeout_cb) {
        cb = noop;
    }
    // Connection manager plus one path manager per argument.
    std::vector<kvr_timer_manager_t> managers(1 + static_cast<size_t>(state.range(0)));
    for (auto &m : managers) {
        kvr_timer_init(&m, log, &cbs, nullptr);
    }
    kvr_timer_set(&managers[0], KVR_TIMER_CONN_IDLE, 0, 30000000);
    kvr_timer_set(&managers[0], KVR_TIMER_PING, 0, 15000000);
    kvr_timer_gp_timer_set(&managers[0], kvr_timer_register_gp_timer(&managers[0], "dgram_probe", gp_noop, nullptr),
                           20000000);
    for (size_t i = 1; i < managers.size(); i++) {
        kvr_timer_set(&managers[i], KVR_TIMER_LOSS_DETECTION, 0, 200000);
        kvr_timer_set(&managers[i], KVR_TIMER_PATH_IDLE, 0, 30000000);
    }

    // The ACK timer of each path fires once per step and is re-armed.
    kvr_usec_t now = 1000;
    for (auto _ : state) {
        kvr_usec_t wake = UINT64_MAX;
        for (size_t i = 1; i < managers.size(); i++) {
            kvr_timer_set(&managers[i], KVR_TIMER_ACK_01RTT, now, 0);
        }
        for (auto &m : managers) {
            kvr_timer_expire(&m, now);
            const kvr_usec_t w = kvr_timer_next_expire(&m);
            if (w != 0 && w < wake) {
                wake = w;
            }
        }
        benchmark::DoNotOptimize(wake);
        now += 10;
    }
    for (auto &m : managers) {
        kvr_timer_destroy_gp_timer_list(&m);
    }
    kvr_log_release(log);
}
BENCHMARK(BM_TimerStep)->Arg(1)->Arg(8);

}  // namespace
