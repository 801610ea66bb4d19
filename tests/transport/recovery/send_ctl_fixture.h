// A connection, a path and its send controller wired together without an
// engine, with a scripted congestion controller, for the sampler and pacer;
// and a connection with a real send queue, paths and send controllers made
// by kvr_send_ctl_create, with a recording controller and a fake clock.
#ifndef KVR_TESTS_TRANSPORT_SEND_CTL_FIXTURE_H
#define KVR_TESTS_TRANSPORT_SEND_CTL_FIXTURE_H

#include <memory>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/common/kvr_time.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "tests/support/kvr_test_log.h"
#include "tests/support/send_queue_model.h"

// Whatever the test sets is what the controller reports.
struct fake_cong_t {
    uint64_t cwnd = 14360;
    int slow_start = 0;
    uint32_t pacing_rate = 0;
};

// The callbacks receive the controller as a plain void pointer, so this cast holds only where
// ctl_cong points at a fake_cong_t, as send_ctl_fixture arranges.
inline fake_cong_t *fake_cong(void *cong) { return static_cast<fake_cong_t *>(cong); }

// A window controller: no pacing rate of its own.
inline constexpr kvr_cong_ctrl_callback_t fake_window_cc = [] {
    // The braces zero the table, so the operations not filled in below are null pointers. It suits
    // code that asks for the window and slow start and calls nothing else.
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return fake_cong(c)->cwnd; };
    cb.kvr_cong_ctl_in_slow_start = [](void *c) { return fake_cong(c)->slow_start; };
    return cb;
}();

// A rate-sample controller: gives the pacing rate and takes samples.
inline constexpr kvr_cong_ctrl_callback_t fake_rate_cc = [] {
    // Starting from the window table keeps both fakes reading the same fake_cong_t, so a test can
    // swap tables without changing how it sets cwnd.
    kvr_cong_ctrl_callback_t cb = fake_window_cc;
    cb.kvr_cong_ctl_get_pacing_rate = [](void *c) { return fake_cong(c)->pacing_rate; };
    // Takes the sample and discards it: the reported window and rate change only when the test
    // writes to cong.
    cb.kvr_cong_ctl_on_ack_multiple_pkts = [](void *, kvr_sample_t *) {};
    return cb;
}();

// The objects point at each other and ctl_cong points at the cong member, so the fixture has to
// stay where it was built. The unique_ptr members and the declared destructor rule out both
// copying and moving it.
struct send_ctl_fixture {
    kvr_test_log log;
    std::unique_ptr<kvr_connection_t> conn = std::make_unique<kvr_connection_t>();
    std::unique_ptr<kvr_path_ctx_t> path = std::make_unique<kvr_path_ctx_t>();
    std::unique_ptr<kvr_send_ctl_t> ctl = std::make_unique<kvr_send_ctl_t>();
    kvr_send_queue_t sndq{};
    fake_cong_t cong;

    // Keeps the pointer cb rather than a copy, so a test passing its own table must keep it alive
    // as long as the fixture. The two tables above have static storage and meet this.
    explicit send_ctl_fixture(const kvr_cong_ctrl_callback_t *cb = &fake_window_cc) {
        conn->log = log.get();
        conn->pkt_out_size = 1200;
        conn->conn_settings.initial_rtt = KVR_DEFAULT_INITIAL_RTT;
        conn->conn_initial_path = path.get();
        path->parent_conn = conn.get();
        path->path_send_ctl = ctl.get();
        // A zeroed list head is not an empty list, because entries are linked through the head
        // itself. Each head has to be initialised before anything is added or walked.
        for (auto &head : path->path_schedule_buf) {
            kvr_init_list_head(&head);
        }
        kvr_init_list_head(&path->path_reinj_tmp_buf);
        for (kvr_list_head_t *head : {&sndq.sndq_send_packets, &sndq.sndq_send_packets_high_pri,
                                      &sndq.sndq_pto_probe_packets, &sndq.sndq_lost_packets, &sndq.sndq_free_packets,
                                      &sndq.sndq_buff_1rtt_packets}) {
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
        // Times are in microseconds, so this is a smoothed RTT of 100 ms. The minimum starts at
        // its "none" value, as if no sample had been taken yet.
        ctl->ctl_srtt = 100000;
        ctl->ctl_minrtt = KVR_SEND_CTL_MINRTT_NONE;
        // The sampler finds its controller through this back pointer, so it must be set before the
        // sampler is used.
        ctl->sampler.send_ctl = ctl.get();
        kvr_timer_init(&ctl->path_timer_manager, log.get(), nullptr, nullptr);
    }
    // The body runs before the members are destroyed, so ctl and the log the timer manager was
    // given still exist here.
    ~send_ctl_fixture() { kvr_timer_destroy_gp_timer_list(&ctl->path_timer_manager); }

    void confirm_handshake() { conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED; }
};

// ---- a connection with real send controllers ----

// Records what the send controller tells it; the window is the test's.
struct recording_cong_t {
    uint64_t cwnd;
    // Packet numbers in the order they were reported, which lets a test check the direction of the
    // ACK walk as well as its result.
    std::vector<kvr_packet_number_t> acked;
    // One entry per loss report, not per lost packet. When 0 and 1 are lost together, the single
    // entry is the send time of 1, the later one.
    std::vector<kvr_usec_t> lost_sent_times;
    int resets;
    int restarts;
};

inline recording_cong_t *recording_cong(void *c) { return static_cast<recording_cong_t *>(c); }

inline constexpr kvr_cong_ctrl_callback_t recording_cc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_size = [] { return sizeof(recording_cong_t); };
    cb.kvr_cong_ctl_init = [](void *c, kvr_send_ctl_t *, kvr_cc_params_t) {
        // The vectors need their constructors run, so the recorder is built in place in the block
        // handed in. The window starts at 1000000 bytes, which leaves the gate open until a test
        // lowers cwnd.
        new (c) recording_cong_t{1000000, {}, {}, 0, 0};
    };
    cb.kvr_cong_ctl_on_lost = [](void *c, kvr_usec_t t) { recording_cong(c)->lost_sent_times.push_back(t); };
    cb.kvr_cong_ctl_on_ack = [](void *c, kvr_packet_out_t *po, kvr_usec_t) {
        // Copies the number and not the packet pointer, since an acknowledged packet can be
        // released and reused once the ACK is processed.
        recording_cong(c)->acked.push_back(po->po_pkt.pkt_num);
    };
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return recording_cong(c)->cwnd; };
    cb.kvr_cong_ctl_reset_cwnd = [](void *c) { recording_cong(c)->resets++; };
    cb.kvr_cong_ctl_restart_from_idle = [](void *c, uint64_t) { recording_cong(c)->restarts++; };
    // Slow start and recovery are answered with a constant 0, so no decision that asks about them
    // depends on the packets a test happens to send.
    cb.kvr_cong_ctl_in_slow_start = [](void *) { return 0; };
    cb.kvr_cong_ctl_in_recovery = [](void *) { return 0; };
    return cb;
}();

// The process clock the controller reads for its timers, set by the test.
inline kvr_usec_t fake_clock_now = 1000000;
// Reading the clock does not advance it. Time stands still until a test writes fake_clock_now,
// which is what makes exact timer expiries comparable.
inline kvr_usec_t fake_clock() { return fake_clock_now; }

class send_ctl_conn {
  public:
    explicit send_ctl_conn(kvr_conn_type_t type = KVR_CONN_TYPE_CLIENT, bool second_path = false,
                           kvr_log_level_t level = KVR_LOG_DEBUG)
        : log_(level), c_(1200, 0, false) {
        // The clock is replaced before the controllers are made, so no timer sees real time. Two
        // objects may overlap if the later one is destroyed first: it saves fake_clock and puts it
        // back, and the earlier one restores the real clock.
        saved_clock_ = kvr_monotonic_timestamp;
        kvr_monotonic_timestamp = fake_clock;
        fake_clock_now = 1000000;
        kvr_connection_t *conn = c_.conn();
        conn->log = log_.get();
        conn->conn_type = type;
        // Fills in the whole settings struct, so the RTT and controller overrides must come after
        // it or they would be lost.
        kvr_conn_settings_init_default(&conn->conn_settings);
        conn->conn_settings.initial_rtt = KVR_DEFAULT_INITIAL_RTT;
        conn->conn_settings.cong_ctrl_callback = recording_cc;
        // This setting is in milliseconds, unlike the microsecond times used elsewhere here.
        conn->remote_settings.max_ack_delay = KVR_DEFAULT_MAX_ACK_DELAY;
        // The position in paths_ doubles as the path id: the initial path is 0 and the optional
        // second one, added below, is 1.
        paths_.push_back(conn->conn_initial_path);
        if (second_path) {
            auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_path_ctx_t)));
            p->path_id = 1;
            p->parent_conn = conn;
            p->path_state = KVR_PATH_STATE_ACTIVE;
            for (kvr_list_head_t &b : p->path_schedule_buf) {
                kvr_init_list_head(&b);
            }
            kvr_init_list_head(&p->path_reinj_tmp_buf);
            // A separate packet-number control per path makes each path count from 0, so equal
            // numbers on two paths name different packets.
            p->path_pn_ctl = kvr_pn_ctl_create(conn);
            kvr_list_add_tail(&p->path_list, &conn->conn_paths_list);
            paths_.push_back(p);
        }
        // Comes last because creation reads the settings, and every path needs its back pointer
        // and lists by then.
        for (kvr_path_ctx_t *p : paths_) {
            p->path_send_ctl = kvr_send_ctl_create(p);
        }
    }
    ~send_ctl_conn() {
        for (kvr_path_ctx_t *p : paths_) {
            if (p->path_send_ctl != nullptr) {
                kvr_send_ctl_destroy(p->path_send_ctl);
                // Matches the placement new in the init callback: the explicit call frees the
                // recorder's vectors, while the block holding it is not freed here. It still reads
                // the controller after its destroy call, so that storage has to outlive the call.
                recording_cong(p->path_send_ctl->ctl_cong)->~recording_cong_t();
            }
        }
        kvr_monotonic_timestamp = saved_clock_;
    }
    // A copy would run the recorder destructors and restore the clock a second time.
    send_ctl_conn(const send_ctl_conn &) = delete;
    send_ctl_conn &operator=(const send_ctl_conn &) = delete;

    kvr_connection_t *conn() const { return c_.conn(); }
    kvr_send_queue_t *q() const { return c_.q(); }
    // at() throws on a path id that was not created, instead of reading past the vector.
    kvr_send_ctl_t *ctl(uint64_t path_id = 0) const { return paths_.at(path_id)->path_send_ctl; }
    kvr_pn_ctl_t *pn(uint64_t path_id = 0) const { return paths_.at(path_id)->path_pn_ctl; }
    recording_cong_t &cc(uint64_t path_id = 0) const { return *recording_cong(ctl(path_id)->ctl_cong); }
    const kvr_test::SendQueueConn &queue_conn() const { return c_; }
    kvr_test_log &log() { return log_; }

    void confirm_handshake() { conn()->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED; }

    // A packet of pns with the given frames and size, numbered by its path's
    // packet-number control, sent at time sent and put on its unacked list.
    kvr_packet_out_t *send(kvr_pkt_num_space_t pns, kvr_frame_type_bit_t frames, uint32_t size, kvr_usec_t sent,
                           uint64_t path_id = 0) {
        // Indexed by packet-number space, so the entries must stand in the order Initial,
        // Handshake, application data.
        static constexpr kvr_pkt_type_t type_of[KVR_PNS_N] = {KVR_PTYPE_INIT, KVR_PTYPE_HSK, KVR_PTYPE_SHORT_HEADER};
        kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(q(), type_of[pns]);
        // A packet has one list link. It has to leave the send list it was created on before it
        // can join the unacked list.
        kvr_send_queue_remove_send(&po->po_list);
        po->po_frame_types = frames;
        po->po_used_size = size;
        // Encoded size is 16 bytes above the used size. Tests rely on the difference: a 1000-byte
        // packet adds 1000 to the bytes in flight but 1016 to the bytes sent.
        po->po_enc_size = size + 16;
        po->po_sent_time = sent;
        po->po_path_id = path_id;
        // The number has to be assigned before the next two calls, which file the packet and
        // record it as sent.
        kvr_pn_ctl_set_next_pn_for_packet(pn(path_id), po, sent, 1, 0, conn()->log);
        kvr_send_queue_insert_unacked(po, &q()->sndq_unacked_packets[pns], q());
        kvr_send_ctl_on_packet_sent(ctl(path_id), pn(path_id), po, sent);
        return po;
    }

    // A packet taken off the send list (a copy, or one queued again after a
    // Retry) sent on path_id at time sent.
    void send_queued(kvr_packet_out_t *po, kvr_usec_t sent, uint64_t path_id = 0) {
        // Keeps the frames, sizes and origin the packet already has and renews its send time, path
        // and number. The space comes from the packet itself.
        kvr_send_queue_remove_send(&po->po_list);
        po->po_sent_time = sent;
        po->po_path_id = path_id;
        kvr_pn_ctl_set_next_pn_for_packet(pn(path_id), po, sent, 1, 0, conn()->log);
        kvr_send_queue_insert_unacked(po, &q()->sndq_unacked_packets[po->po_pkt.pkt_pns], q());
        kvr_send_ctl_on_packet_sent(ctl(path_id), pn(path_id), po, sent);
    }

    // Three PINGs sent after po and acknowledged declare po lost: its copy,
    // waiting on the lost list (null when none was made).
    kvr_packet_out_t *lose(kvr_packet_out_t *po) {
        const kvr_pkt_num_space_t pns = po->po_pkt.pkt_pns;
        // Read before the PINGs go out, this is the number the first of them will get. If po is 0,
        // the PINGs are 1 to 3 and the ACK of 1..3 puts po three behind, which reaches the packet
        // threshold.
        const kvr_packet_number_t first = pn()->ctl_packet_number[pns];
        for (int i = 0; i < 3; i++) {
            send(pns, kvr_frame_bit(KVR_FRAME_PING), 100, po->po_sent_time + 1000 + i);
        }
        ack(pns, {{first, first + 2}}, po->po_sent_time + 50000);
        // The entry before the head is the last one. It is returned whatever packet it came from,
        // so call this with an empty lost list. Everything here works on path 0.
        kvr_list_head_t *lost = &q()->sndq_lost_packets;
        return kvr_list_empty(lost) ? nullptr : kvr_list_entry(lost->prev, kvr_packet_out_t, po_list);
    }

    // An ACK of [low, high] ranges, highest first.
    kvr_int_t ack(kvr_pkt_num_space_t pns, std::vector<std::pair<uint64_t, uint64_t>> ranges, kvr_usec_t recv_time,
                  kvr_usec_t ack_delay = 0, uint64_t path_id = 0, bool same_path = true) {
        kvr_ack_info_t info{};
        info.pns = pns;
        info.path_id = path_id;
        for (auto [low, high] : ranges) {
            info.ranges[info.n_ranges++] = {low, high};
        }
        info.ack_delay = ack_delay;
        // Taken from the first range, hence the highest-first order: {{2, 3}, {0, 0}} gives 3.
        // With no ranges it is 0.
        info.largest_acked = ranges.empty() ? 0 : ranges.front().second;
        return kvr_send_ctl_on_ack_received(ctl(path_id), pn(path_id), q(), &info, recv_time, same_path);
    }

  private:
    // Declared before c_ and so destroyed after it, because the connection keeps a pointer to this
    // log.
    kvr_test_log log_;
    kvr_test::SendQueueConn c_;
    // Borrowed pointers, indexed by path id; the paths themselves belong to the connection.
    std::vector<kvr_path_ctx_t *> paths_;
    kvr_timestamp_pt saved_clock_;
};

#endif
