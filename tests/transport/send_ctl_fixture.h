// A connection, a path and its send controller wired together without an
// engine, with a scripted congestion controller, for the sampler and pacer.
#ifndef KVR_TESTS_TRANSPORT_SEND_CTL_FIXTURE_H
#define KVR_TESTS_TRANSPORT_SEND_CTL_FIXTURE_H

#include <memory>

#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_packet_out.h"
#include "src/transport/kvr_path.h"
#include "src/transport/kvr_send_ctl.h"
#include "src/transport/kvr_send_queue.h"
#include "tests/support/kvr_test_log.h"

// Whatever the test sets is what the controller reports.
struct fake_cong_t {
    uint64_t cwnd = 14360;
    int slow_start = 0;
    uint32_t pacing_rate = 0;
};

// The controller state travels through the callbacks as an untyped pointer, so ctl_cong must point
// to a fake_cong_t whenever one of the tables below is used.
inline fake_cong_t *fake_cong(void *cong) { return static_cast<fake_cong_t *>(cong); }

// A window controller: no pacing rate of its own.
inline constexpr kvr_cong_ctrl_callback_t fake_window_cc = [] {
    // Value initialization leaves the callbacks not assigned here null, which is how this table
    // says that it has no pacing rate and takes no samples.
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return fake_cong(c)->cwnd; };
    cb.kvr_cong_ctl_in_slow_start = [](void *c) { return fake_cong(c)->slow_start; };
    return cb;
}();

// A rate-sample controller: gives the pacing rate and takes samples.
inline constexpr kvr_cong_ctrl_callback_t fake_rate_cc = [] {
    // Starts as a copy of the window table, so the window and slow start answers are the same in
    // both.
    kvr_cong_ctrl_callback_t cb = fake_window_cc;
    cb.kvr_cong_ctl_get_pacing_rate = [](void *c) { return fake_cong(c)->pacing_rate; };
    // The sample is discarded; what matters is that the entry is not null.
    cb.kvr_cong_ctl_on_ack_multiple_pkts = [](void *, kvr_sample_t *) {};
    return cb;
}();

// The objects refer to each other by raw pointer, and the controller points at the member cong.
// The unique_ptr members and the declared destructor leave the fixture neither copyable nor
// movable, so those addresses hold for its lifetime.
struct send_ctl_fixture {
    kvr_test_log log;
    std::unique_ptr<kvr_connection_t> conn = std::make_unique<kvr_connection_t>();
    std::unique_ptr<kvr_path_ctx_t> path = std::make_unique<kvr_path_ctx_t>();
    std::unique_ptr<kvr_send_ctl_t> ctl = std::make_unique<kvr_send_ctl_t>();
    kvr_send_queue_t sndq{};
    fake_cong_t cong;

    // Only the pointer to the table is kept, so a table passed in must outlive the fixture. The
    // two tables above have static storage and meet this.
    explicit send_ctl_fixture(const kvr_cong_ctrl_callback_t *cb = &fake_window_cc) {
        conn->log = log.get();
        conn->pkt_out_size = 1200;
        conn->conn_settings.initial_rtt = KVR_DEFAULT_INITIAL_RTT;
        conn->conn_initial_path = path.get();
        path->parent_conn = conn.get();
        path->path_send_ctl = ctl.get();
        // No engine or connection setup runs here, so every list head used by the path and the
        // queue is initialized by hand.
        for (auto &head : path->path_schedule_buf) {
            kvr_init_list_head(&head);
        }
        kvr_init_list_head(&path->path_reinj_tmp_buf);
        for (kvr_list_head_t *head : {&sndq.sndq_send_packets, &sndq.sndq_send_packets_high_pri, &sndq.sndq_pto_probe_packets, &sndq.sndq_lost_packets,
                                      &sndq.sndq_free_packets, &sndq.sndq_buff_1rtt_packets}) {
            kvr_init_list_head(head);
        }
        for (auto &head : sndq.sndq_unacked_packets) {
            kvr_init_list_head(&head);
        }
        sndq.sndq_conn = conn.get();

        ctl->ctl_conn = conn.get();
        ctl->ctl_path = path.get();
        ctl->ctl_cong_callback = cb;
        ctl->ctl_cong = &cong;
        ctl->ctl_srtt = 100000;
        ctl->ctl_minrtt = KVR_SEND_CTL_MINRTT_NONE;
        ctl->sampler.send_ctl = ctl.get();
        kvr_timer_init(&ctl->path_timer_manager, log.get(), nullptr, nullptr);
    }
    // The timer manager sits inside the controller, so its timer list has to be released before
    // the unique_ptr frees the controller.
    ~send_ctl_fixture() { kvr_timer_destroy_gp_timer_list(&ctl->path_timer_manager); }

    void confirm_handshake() { conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED; }
};

#endif
