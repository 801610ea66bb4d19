// Path choice per packet for the built-in schedulers over 2 and 8 active
// paths with open windows: the cost the send path pays for every queued
// packet, with no heap allocation allowed.
#include <benchmark/benchmark.h>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "tests/support/send_queue_model.h"

namespace {

// Times one scheduler decision, repeated over a fixed setup. PathSet prepares a connection whose
// listed paths all report a window of 1 << 30 bytes and differ in smoothed RTT, plus one STREAM
// packet; run then asks the given scheduler for a path for that same packet in each iteration. The
// bench sends nothing between calls, so no path fills up. The allocation count restarts only once
// PathSet is complete, and a nonzero count after the loop turns the run into an error.
uint64_t open_window(void *) { return 1u << 30; }
// Only the window getter is set; the other callbacks stay null.
const kvr_cong_ctrl_callback_t kOpenCc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = open_window;
    return cb;
}();

struct PathSet {
    explicit PathSet(int n) {
        kvr_connection_t *c = conn.conn();
        c->conn_settings.scheduler_params = {2000000, 500000, 375000, 30.0, 10.0, 2};
        c->conn_settings.initial_rtt = 250000;
        // Starts at 2, so Arg(2) adds no path and Arg(8) adds ids 2 to 7: 2, 4 and 6 as available,
        // 3, 5 and 7 as standby. The total matches n only if the connection already lists two
        // paths.
        for (uint64_t id = 2; id < static_cast<uint64_t>(n); id++) {
            auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(c->conn_pool, sizeof(kvr_path_ctx_t)));
            p->path_id = id;
            p->parent_conn = c;
            p->path_state = KVR_PATH_STATE_ACTIVE;
            p->app_path_status = id % 2 == 0 ? KVR_APP_PATH_STATUS_AVAILABLE : KVR_APP_PATH_STATUS_STANDBY;
            // The path comes from zeroed pool memory, and a zeroed list head is not an empty list,
            // so each one needs its own init before use.
            for (kvr_list_head_t &b : p->path_schedule_buf) {
                kvr_init_list_head(&b);
            }
            kvr_init_list_head(&p->path_reinj_tmp_buf);
            auto *ctl = static_cast<kvr_send_ctl_t *>(kvr_pcalloc(c->conn_pool, sizeof(kvr_send_ctl_t)));
            ctl->ctl_conn = c;
            ctl->ctl_path = p;
            kvr_init_list_head(&ctl->path_timer_manager.gp_timer_list);
            p->path_send_ctl = ctl;
            kvr_list_add_tail(&p->path_list, &c->conn_paths_list);
        }
        kvr_list_head_t *pos;
        uint64_t srtt = 30000;
        // Covers the paths the connection came with as well as the added ones, so each needs a
        // send controller by now. RTTs rise in list order, 30000, 31000 and so on, which leaves no
        // ties and puts the lowest first.
        kvr_list_for_each(pos, &c->conn_paths_list) {
            kvr_send_ctl_t *ctl = kvr_list_entry(pos, kvr_path_ctx_t, path_list)->path_send_ctl;
            ctl->ctl_cong_callback = &kOpenCc;
            ctl->ctl_srtt = srtt;
            srtt += 1000;
        }
        po.po_used_size = 1200;
        po.po_frame_types = kvr_frame_bit(KVR_FRAME_STREAM);
    }

    kvr_test::SendQueueConn conn{1200};
    kvr_packet_out_t po{};
};

void run(benchmark::State &state, const kvr_scheduler_callback_t &cb) {
    PathSet s(static_cast<int>(state.range(0)));
    kvr_bool_t blocked = 0;
    kvr_test_alloc_fail_at(0);  // restarts the allocation count
    for (auto _ : state) {
        benchmark::DoNotOptimize(cb.kvr_scheduler_get_path(nullptr, s.conn.conn(), &s.po, 1, 0, &blocked));
    }
    const unsigned long allocs = kvr_test_alloc_count();
    state.counters["heap_allocs"] = static_cast<double>(allocs);
    state.SetItemsProcessed(state.iterations());
    if (allocs != 0) {
        state.SkipWithError("path choice allocated");
    }
}

void BM_MinRttGetPath(benchmark::State &state) { run(state, kvr_minrtt_scheduler_cb); }
void BM_BackupGetPath(benchmark::State &state) { run(state, kvr_backup_scheduler_cb); }
void BM_RapGetPath(benchmark::State &state) { run(state, kvr_rap_scheduler_cb); }

BENCHMARK(BM_MinRttGetPath)->Arg(2)->Arg(8);
BENCHMARK(BM_BackupGetPath)->Arg(2)->Arg(8);
BENCHMARK(BM_RapGetPath)->Arg(2)->Arg(8);

}  // namespace
