// The per-packet cost of the window controllers: one on_ack for each
// acknowledged packet, in congestion avoidance where Cubic evaluates its curve.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

void BM_OnAckAvoidance(benchmark::State &state, const kvr_cong_ctrl_callback_t *cb) {
    std::vector<unsigned char> cong(cb->kvr_cong_ctl_size());
    kvr_send_ctl_t ctl{};
    ctl.ctl_max_bytes_in_flight = 1u << 30;
    ctl.ctl_is_cwnd_limited = 1;
    cb->kvr_cong_ctl_init(cong.data(), &ctl, kvr_cc_params_t{});
    // A loss stamped with the real clock; later packets are sent after it.
    cb->kvr_cong_ctl_on_lost(cong.data(), 1);

    kvr_packet_out_t po{};
    po.po_used_size = 1200;
    kvr_usec_t now = UINT64_C(1) << 52;
    for (auto _ : state) {
        now += 100;
        po.po_sent_time = now - 50000;
        cb->kvr_cong_ctl_on_ack(cong.data(), &po, now);
        benchmark::DoNotOptimize(cong.data());
    }
}

BENCHMARK_CAPTURE(BM_OnAckAvoidance, cubic, &kvr_cubic_cb);
BENCHMARK_CAPTURE(BM_OnAckAvoidance, new_reno, &kvr_reno_cb);

}  // namespace
