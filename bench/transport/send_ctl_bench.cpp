// ACK processing with packets in flight: every iteration sends one STREAM
// packet and acknowledges one, with a window of 64 or 4096 packets between
// them, or with nothing left outstanding.
#include <benchmark/benchmark.h>

#include "src/common/kvr_time.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "tests/support/send_queue_model.h"

namespace {

// Drives the send controller's ACK handling without a network or real time. AckLoop sets up a
// connection with stub congestion control and a clock that moves only when send or ack adds 10 to
// bench_now. Its send numbers a packet, files it as unacknowledged and reports it to the
// controller; its ack passes in a hand-built ACK with one range. Both benchmarks send before they
// acknowledge in each iteration and differ in the range they name.
struct bench_window_t {
    uint64_t cwnd;
};

// The window is set to the maximum at init and no callback changes it, so it does not shrink or
// grow with ACKs, and congestion control adds almost nothing to the measured time.
constexpr kvr_cong_ctrl_callback_t bench_cc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_size = [] { return sizeof(bench_window_t); };
    cb.kvr_cong_ctl_init = [](void *c, kvr_send_ctl_t *, kvr_cc_params_t) {
        static_cast<bench_window_t *>(c)->cwnd = UINT64_MAX;
    };
    cb.kvr_cong_ctl_on_ack = [](void *, kvr_packet_out_t *, kvr_usec_t) {};
    cb.kvr_cong_ctl_on_lost = [](void *, kvr_usec_t) {};
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return static_cast<bench_window_t *>(c)->cwnd; };
    cb.kvr_cong_ctl_in_slow_start = [](void *) { return 0; };
    cb.kvr_cong_ctl_in_recovery = [](void *) { return 0; };
    cb.kvr_cong_ctl_restart_from_idle = [](void *, uint64_t) {};
    return cb;
}();

// Shared by all AckLoop objects and not reset between them, so time never steps back from one
// benchmark to the next.
kvr_usec_t bench_now = 1;
kvr_usec_t bench_clock() { return bench_now; }

class AckLoop {
  public:
    AckLoop() : c_(1200, 0, false) {
        saved_ = kvr_monotonic_timestamp;
        // Replaces a process-wide function pointer, so two AckLoop objects must not overlap unless
        // they are destroyed in reverse order.
        kvr_monotonic_timestamp = bench_clock;
        kvr_connection_t *conn = c_.conn();
        // Must come before the assignments below, which override some of the defaults it fills in.
        kvr_conn_settings_init_default(&conn->conn_settings);
        conn->conn_settings.cong_ctrl_callback = bench_cc;
        conn->conn_settings.initial_rtt = KVR_DEFAULT_INITIAL_RTT;
        // Keeps packet numbers consecutive. BM_AckOldestOfWindow relies on this: with gaps, pn -
        // window could name a number that was not sent.
        conn->conn_settings.disable_pn_skipping = 1;
        conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
        path_ = conn->conn_initial_path;
        path_->path_send_ctl = kvr_send_ctl_create(path_);
    }
    ~AckLoop() {
        // Runs while c_ is still alive, since members are destroyed after this body, and while the
        // bench clock is still installed.
        kvr_send_ctl_destroy(path_->path_send_ctl);
        kvr_monotonic_timestamp = saved_;
    }

    kvr_packet_number_t send() {
        kvr_send_queue_t *q = c_.q();
        kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(q, KVR_PTYPE_SHORT_HEADER);
        // The packet is linked through po_list, the same link the unacknowledged list uses below,
        // so it has to leave the send list first.
        kvr_send_queue_remove_send(&po->po_list);
        po->po_frame_types = kvr_frame_bit(KVR_FRAME_STREAM);
        po->po_used_size = 1200;
        po->po_enc_size = 1216;
        bench_now += 10;
        po->po_sent_time = bench_now;
        kvr_pn_ctl_set_next_pn_for_packet(path_->path_pn_ctl, po, bench_now, 1, 0, nullptr);
        kvr_send_queue_insert_unacked(po, &q->sndq_unacked_packets[KVR_PNS_APP_DATA], q);
        kvr_send_ctl_on_packet_sent(path_->path_send_ctl, path_->path_pn_ctl, po, bench_now);
        return po->po_pkt.pkt_num;
    }

    void ack(kvr_packet_number_t low, kvr_packet_number_t high) {
        kvr_ack_info_t info{};
        info.pns = KVR_PNS_APP_DATA;
        info.n_ranges = 1;
        // Both ends are inclusive: {5, 5} acknowledges just packet 5.
        info.ranges[0] = {low, high};
        info.largest_acked = high;
        bench_now += 10;
        kvr_send_ctl_on_ack_received(path_->path_send_ctl, path_->path_pn_ctl, c_.q(), &info, bench_now, true);
    }

  private:
    kvr_test::SendQueueConn c_;
    kvr_path_ctx_t *path_;
    kvr_timestamp_pt saved_;
};

void BM_AckOldestOfWindow(benchmark::State &state) {
    const auto window = static_cast<kvr_packet_number_t>(state.range(0));
    AckLoop loop;
    for (kvr_packet_number_t i = 0; i < window; i++) {
        loop.send();
    }
    for (auto _ : state) {
        const kvr_packet_number_t pn = loop.send();
        // With window 64 and numbers starting at 0, the setup sends 0 to 63, then the first
        // iteration sends 64 and acknowledges 0, leaving 64 outstanding again. A packet sent in
        // the loop is acknowledged 64 iterations later, so its RTT sample is 64 * 20 + 10 = 1290.
        loop.ack(pn - window, pn - window);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckOldestOfWindow)->Arg(64)->Arg(4096);

// ACKs that cover everything sent so far, one per packet: the walk and loss
// detection only ever see the newest packet.
void BM_AckEachPacket(benchmark::State &state) {
    AckLoop loop;
    for (auto _ : state) {
        const kvr_packet_number_t pn = loop.send();
        // The range restarts at 0 each time: for pn 5 it names six packets, but 0 to 4 were
        // acknowledged by earlier iterations and only 5 is new.
        loop.ack(0, pn);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckEachPacket);

}  // namespace
