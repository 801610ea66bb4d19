/*
 * Decides when a path may send another packet, when a sent one counts as acknowledged or lost, and
 * when to probe. A packet passes the window and the pacer, then the send bookkeeping stamps it,
 * counts it in flight and arms the loss timer. An ACK walks the unacked list, which the paths
 * share, then updates the RTT, detects losses and hands the finished rate sample to the congestion
 * controller. A packet's in-flight flag and its controller's byte counters have to change
 * together. Notifications raised during a walk are queued and delivered to the application
 * afterwards.
 */
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/engine/kvr_engine.h"

#include <cmath>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/congestion_control/kvr_cong_ctl.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_ref.h"

namespace {

constexpr kvr_frame_type_bit_t fbit(kvr_frame_type_t t) { return kvr_frame_bit(t); }

// Frames that never wait for the window or the pacer.
constexpr kvr_frame_type_bit_t CWND_EXEMPT =
    fbit(KVR_FRAME_ACK) | fbit(KVR_FRAME_CONNECTION_CLOSE) | fbit(KVR_FRAME_ACK_MP);
// Frames a lost packet is not resent for.
constexpr kvr_frame_type_bit_t NOT_RETRANSMITTABLE =
    fbit(KVR_FRAME_PADDING) | fbit(KVR_FRAME_PING) | fbit(KVR_FRAME_ACK) | fbit(KVR_FRAME_PATH_RESPONSE) |
    fbit(KVR_FRAME_CONNECTION_CLOSE) | fbit(KVR_FRAME_DATAGRAM) | fbit(KVR_FRAME_SID) |
    fbit(KVR_FRAME_REPAIR_SYMBOL);

// One millisecond in microseconds: the least variance term of a probe timeout and the least loss
// delay, so that a very steady RTT does not lead to timers that fire almost at once.
constexpr kvr_usec_t GRANULARITY = 1000;
// Cap on the reported ACK delay until the handshake is confirmed; from then on the peer's own
// max_ack_delay is the cap.
constexpr kvr_usec_t ACK_DELAY_BEFORE_CONFIRMED = 25000;
// Two to the 16th, which is why the shift used for a backoff factor of 2 stops at a count of 16.
constexpr double PTO_FACTOR_MAX = 65536.0;
// Both the running sum and the next square must be at most this, so their sum is at most 2^63 and
// fits.
constexpr uint64_t RTT_SQUARE_SUM_MAX = uint64_t{1} << 62;
// A record_interval shorter than this turns the periodic server statistics off altogether.
constexpr kvr_usec_t STATS_MIN_INTERVAL = 10000;

bool has_frame(const kvr_packet_out_t *po, kvr_frame_type_t t) { return (po->po_frame_types & fbit(t)) != 0; }
// True only if no frame lies outside the exempt set: a lone ACK passes freely, while an ACK
// together with PADDING or STREAM has to wait for the window.
bool cwnd_exempt(const kvr_packet_out_t *po) { return (po->po_frame_types & ~CWND_EXEMPT) == 0; }
bool ack_eliciting(const kvr_packet_out_t *po) { return kvr_frame_types_ack_eliciting(po->po_frame_types); }
// One frame outside the set is enough, so a DATAGRAM packed together with a STREAM frame is resent
// as a whole.
bool retransmittable(const kvr_packet_out_t *po) { return (po->po_frame_types & ~NOT_RETRANSMITTABLE) != 0; }
bool carries_app_data(const kvr_packet_out_t *po) {
    return has_frame(po, KVR_FRAME_STREAM) || has_frame(po, KVR_FRAME_DATAGRAM);
}

kvr_log_t *log_of(const kvr_send_ctl_t *ctl) { return ctl->ctl_conn->log; }
uint64_t path_id_of(const kvr_send_ctl_t *ctl) { return ctl->ctl_path != nullptr ? ctl->ctl_path->path_id : 0; }
void *vp(const void *p) { return const_cast<void *>(p); }

bool handshake_confirmed(const kvr_connection_t *conn) {
    return (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0;
}
bool is_server(const kvr_connection_t *conn) { return conn->conn_type == KVR_CONN_TYPE_SERVER; }

kvr_usec_t peer_max_ack_delay(const kvr_connection_t *conn) {
    return kvr_msec_to_usec(conn->remote_settings.max_ack_delay);
}


// srtt + max(4 * rttvar, granularity), saturating.
kvr_usec_t rtt_spread(const kvr_send_ctl_t *ctl) {
    // The variance term has a floor: with srtt 50000 and rttvar 100, four times the variance is
    // 400, the floor of 1000 applies and the result is 51000.
    const kvr_usec_t var4 = kvr_mul_sat(ctl->ctl_rttvar, 4);
    return kvr_add_sat(ctl->ctl_srtt, var4 > GRANULARITY ? var4 : GRANULARITY);
}

// The send controller of the path the packet went out on; NULL (logged)
// when that path is gone.
kvr_send_ctl_t *ctl_of_packet(kvr_connection_t *conn, const kvr_packet_out_t *po) {
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (path == nullptr || path->path_send_ctl == nullptr) {
        kvr_log(conn->log, KVR_LOG_WARN, "|can't find path by id|%ui|", po->po_path_id);
        return nullptr;
    }
    return path->path_send_ctl;
}

// The initial path has been validated by the handshake; later paths by
// their own PATH_CHALLENGE.
bool addr_unvalidated(const kvr_send_ctl_t *ctl) {
    const kvr_path_ctx_t *path = ctl->ctl_path;
    if (path == nullptr || kvr_path_is_initial_path(path)) {
        return (ctl->ctl_conn->conn_flag & KVR_CONN_FLAG_ADDR_VALIDATED) == 0;
    }
    // Depends on the order of the path states: those below ACTIVE count as not yet validated.
    return path->path_state < KVR_PATH_STATE_ACTIVE;
}

uint64_t amplification_budget(const kvr_send_ctl_t *ctl) {
    const uint32_t limit = ctl->ctl_conn->conn_settings.anti_amplification_limit;
    // Dividing by 1 turns the helper into a saturating product. With a limit of 3 and 1200 bytes
    // received the budget is 3600.
    return kvr_mul_div_sat(limit, ctl->ctl_bytes_recv, 1);
}

// True when a server on an unvalidated path cannot send one more byte.
bool amplification_limited(const kvr_send_ctl_t *ctl) {
    const kvr_connection_t *conn = ctl->ctl_conn;
    // The limit binds only a server, only until the address is validated, and only after it has
    // sent its first bytes on the path.
    if (!is_server(conn) || ctl->ctl_bytes_send == 0 || !addr_unvalidated(ctl)) {
        return false;
    }
    return ctl->ctl_bytes_send >= amplification_budget(ctl);
}

bool peer_completed_addr_validation(const kvr_send_ctl_t *ctl) {
    const kvr_connection_t *conn = ctl->ctl_conn;
    // A server takes the peer's validation as given. A client cannot be sure until the handshake
    // is confirmed or an ACK in the handshake space arrives, and until then it keeps its probe
    // timer running, because a server at its amplification limit can send nothing more before it
    // hears from the client.
    if (is_server(conn) || handshake_confirmed(conn)) {
        return true;
    }
    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    return initial != nullptr && initial->path_send_ctl != nullptr &&
           kvr_send_ctl_ack_received_in_pns(initial->path_send_ctl, KVR_PNS_HSK);
}

// Frame names for DEBUG lines, in the engine's scratch buffer.
const char *frames_text(kvr_connection_t *conn, kvr_frame_type_bit_t frames) {
    return conn->engine != nullptr ? kvr_frame_type_2_str(conn->engine, frames) : "";
}

bool valid_pns(kvr_pkt_num_space_t pns) { return pns >= KVR_PNS_INIT && pns < KVR_PNS_N; }

// ---- application notifications ----
//
// Callbacks into the application run only once no list walk is in
// progress: the application may write from them, and a write may run the
// connection, which sends, loses and frees packets. Notifications raised
// during a walk are queued here and delivered when the operation ends.

// PMTU_RAISED: a probe's size reached its path; the connection's sizes and
// the datagram MSS (whose change the application hears) follow.
enum notice_kind_t : uint8_t { NOTICE_DGRAM_ACKED, NOTICE_DGRAM_LOST, NOTICE_PING_ACKED, NOTICE_PMTU_RAISED };

// One queued callback. dgram_id is used by the two datagram kinds, user_data by PING_ACKED alone,
// and PMTU_RAISED needs neither.
struct notice_t {
    notice_kind_t kind;
    uint64_t dgram_id;
    void *user_data;
    // DGRAM_LOST only: a copy of the datagram's packet, on no queue list,
    // kept until the application says whether it wants it sent again.
    kvr_packet_out_t *held;
};

// Collects callbacks during a walk and runs them on destruction, so the scope of the object
// decides when the application is called. The first 16 notices fit in the object itself; beyond
// that the storage moves to the heap and doubles. Copying is forbidden because the held packets
// are linked to the list head inside the object.
class notice_queue {
  public:
    explicit notice_queue(kvr_connection_t *conn) : conn_(conn) { kvr_init_list_head(&held_); }
    ~notice_queue() {
        deliver();
        kvr_free(heap_);
    }
    notice_queue(const notice_queue &) = delete;
    notice_queue &operator=(const notice_queue &) = delete;

    kvr_list_head_t *held_list() { return &held_; }

    void push(const notice_t &n) {
        // If the storage cannot grow, the notice is lost but its packet must not be: a held copy
        // sits only on the held list, so it is disposed of as if the application had declined it.
        if (count_ == cap_ && !grow()) {
            kvr_log(conn_->log, KVR_LOG_ERROR, "|notification dropped|kind:%d|", static_cast<int>(n.kind));
            if (n.held != nullptr) {
                drop_held(n.held);
            }
            return;
        }
        data()[count_++] = n;
    }

    // Runs the queued callbacks in the order they were raised. Re-entry from
    // a callback may queue nothing here: each operation has its own queue.
    void deliver() {
        if (count_ == 0) {
            return;
        }
        kvr_engine_callback_scope in_cb(conn_->engine);
        for (size_t i = 0; i < count_; i++) {
            const notice_t n = data()[i];
            // Looked up again for each notice, because an earlier callback may have changed the
            // connection's flags.
            const kvr_app_proto_callbacks_t *cbs = upper_exists() ? conn_->app_proto_cbs : nullptr;
            switch (n.kind) {
            case NOTICE_DGRAM_ACKED:
                kvr_datagram_notify_ack(conn_, n.dgram_id);
                break;
            case NOTICE_PMTU_RAISED:
                kvr_conn_try_to_update_mss(conn_);
                break;
            case NOTICE_PING_ACKED:
                if (cbs != nullptr && cbs->conn_cbs.conn_ping_acked != nullptr) {
                    cbs->conn_cbs.conn_ping_acked(conn_, &conn_->scid_set.user_scid, n.user_data, conn_->user_data,
                                                  conn_->proto_data);
                }
                break;
            case NOTICE_DGRAM_LOST: {
                const kvr_int_t again = kvr_datagram_notify_loss(conn_, n.dgram_id);
                if (n.held != nullptr) {
                    // Only an answer of exactly 1 sends the datagram again; any other value drops
                    // the held copy. Without a held copy the answer has no effect, since the
                    // packet's fate was already settled when it was found lost.
                    if (again == 1) {
                        release_held(n.held);
                    } else {
                        drop_held(n.held);
                    }
                }
                break;
            }
            }
        }
        count_ = 0;
    }

  private:
    bool upper_exists() const {
        return conn_->app_proto_cbs != nullptr && (conn_->conn_flag & KVR_CONN_FLAG_UPPER_CONN_EXIST) != 0;
    }
    notice_t *data() { return heap_ != nullptr ? heap_ : inline_; }

    bool grow() {
        const size_t cap = cap_ * 2;
        auto *p = static_cast<notice_t *>(kvr_malloc(cap * sizeof(notice_t)));
        if (p == nullptr) {
            return false;
        }
        // data() still points at the old storage here, as heap_ is replaced only after the copy;
        // freeing or assigning earlier would lose the queued notices.
        for (size_t i = 0; i < count_; i++) {
            p[i] = data()[i];
        }
        kvr_free(heap_);
        heap_ = p;
        cap_ = cap;
        return true;
    }

    // A held copy is counted again as it rejoins the lost list.
    void release_held(kvr_packet_out_t *copy) {
        kvr_send_queue_t *q = conn_->conn_send_queue;
        // The packet has a single list link, so it must leave the held list before it is inserted
        // elsewhere.
        kvr_list_del_init(&copy->po_list);
        kvr_send_queue_insert_send(copy, &q->sndq_lost_packets, q);
    }
    // The application declined: the copy goes to the free list.
    void drop_held(kvr_packet_out_t *copy) {
        // The copy first goes back on the lost list, because hold_copy took it out of the queue's
        // bookkeeping and the removal below is meant for a packet the queue knows.
        release_held(copy);
        copy->po_flag |= KVR_POF_DROPPED_DGRAM;
        kvr_send_queue_maybe_remove_unacked(copy, conn_->conn_send_queue, nullptr);
    }

    static constexpr size_t INLINE_CAP = 16;
    kvr_connection_t *conn_;
    notice_t inline_[INLINE_CAP];
    notice_t *heap_ = nullptr;
    size_t count_ = 0;
    size_t cap_ = INLINE_CAP;
    kvr_list_head_t held_;
};

void on_packet_acked(kvr_send_ctl_t *ctl, kvr_packet_out_t *po, kvr_usec_t now, int do_cc, notice_queue &notices);
bool indirectly_ack_or_drop(kvr_connection_t *conn, kvr_packet_out_t *po, notice_queue &notices,
                            kvr_send_queue_release_batch &released);
void detect_lost(kvr_send_ctl_t *ctl, kvr_send_queue_t *q, kvr_pkt_num_space_t pns, kvr_usec_t now,
                 notice_queue &notices);

// Starts the RTT estimate from the configured initial value, with half of it as variance. It
// leaves ctl_first_rtt_sample_time alone: a caller that wants the next sample to replace the
// estimate, rather than be averaged into it, must zero that field as well.
void init_estimator(kvr_send_ctl_t *ctl) {
    const kvr_usec_t initial_rtt = ctl->ctl_conn->conn_settings.initial_rtt;
    ctl->ctl_minrtt = KVR_SEND_CTL_MINRTT_NONE;
    ctl->ctl_srtt = initial_rtt;
    ctl->ctl_rttvar = initial_rtt / 2;
}

void init_loss_state(kvr_send_ctl_t *ctl) {
    for (int s = 0; s < KVR_PNS_N; s++) {
        // 0 is a valid packet number, so "nothing yet" needs its own value.
        ctl->ctl_largest_acked[s] = KVR_SEND_CTL_PN_NONE;
        ctl->ctl_largest_received[s] = KVR_SEND_CTL_PN_NONE;
        ctl->ctl_largest_acked_sent_time[s] = 0;
        ctl->ctl_largest_recv_time[s] = 0;
        ctl->ctl_loss_time[s] = 0;
    }
}

void init_info(kvr_send_ctl_t *ctl) {
    ctl->ctl_info = kvr_send_ctl_info_t{};
    // The intervals are in microseconds: at most one record of a kind per 100 ms, and an RTT
    // change is logged only when srtt moves by more than 50 ms. The bandwidth threshold is a
    // percentage.
    ctl->ctl_info.record_interval = 100000;
    ctl->ctl_info.rtt_change_threshold = 50000;
    ctl->ctl_info.bw_change_threshold = 50;
}

void init_timers(kvr_send_ctl_t *ctl) {
    kvr_connection_t *conn = ctl->ctl_conn;
    // Reset calls this on a controller in use, so the timers on the list are released before the
    // manager is set up again. The idle timer then counts from now.
    kvr_timer_destroy_gp_timer_list(&ctl->path_timer_manager);
    kvr_timer_init(&ctl->path_timer_manager, conn->log, ctl);
    kvr_timer_set(&ctl->path_timer_manager, KVR_TIMER_PATH_IDLE, kvr_monotonic_timestamp(),
                  kvr_msec_to_usec(kvr_conn_idle_timeout_ms(conn)));
}

void init_pacer(kvr_send_ctl_t *ctl) {
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    int on = ctl->ctl_conn->conn_settings.pacing_on;
    if (cb != nullptr && cb->kvr_cong_ctl_on_ack_multiple_pkts != nullptr) {
        on = 1;  // rate-based controllers rely on the pacer
    }
    kvr_pacing_init(&ctl->ctl_pacing, on, ctl);
}

bool window_allows(kvr_send_ctl_t *ctl, kvr_packet_out_t *po, uint32_t schedule_bytes, kvr_usec_t now) {
    if (kvr_send_ctl_can_send(ctl, po, schedule_bytes)) {
        return true;
    }
    kvr_log(log_of(ctl), KVR_LOG_DEBUG, "|blocked by congestion control|po_sz:%ud|", po->po_used_size);
    // Only the first refusal is stamped, so the field tells since when the packet has been
    // waiting, however often it is tried again.
    if (po->po_send_cwnd_blk_ts == 0) {
        po->po_send_cwnd_blk_ts = now;
    }
    return false;
}

}  // namespace

// ---- lifecycle ----

kvr_send_ctl_t *kvr_send_ctl_create(kvr_path_ctx_t *path) {
    kvr_connection_t *conn = path->parent_conn;
    // The controller comes zeroed from the connection's pool, so the failure paths below release
    // the timers but not the memory.
    auto *ctl = static_cast<kvr_send_ctl_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_send_ctl_t)));
    if (ctl == nullptr) {
        return nullptr;
    }
    ctl->ctl_conn = conn;
    ctl->ctl_path = path;
    init_estimator(ctl);
    ctl->ctl_reordering_packet_threshold = conn->conn_settings.loss_detection_pkt_thresh;
    // A shift of 3 sets the time threshold to 9/8 of the RTT: m plus m >> 3.
    ctl->ctl_reordering_time_threshold_shift = 3;
    init_loss_state(ctl);
    // init_timers begins by destroying this list, so the head must be valid even on a fresh
    // controller.
    kvr_init_list_head(&ctl->path_timer_manager.gp_timer_list);
    init_timers(ctl);

    // Settings that name no controller get Cubic; a table missing a required
    // operation is refused here rather than called through a NULL slot later.
    const kvr_cong_ctrl_callback_t *cb = kvr_cong_ctl_choose(&conn->conn_settings.cong_ctrl_callback);
    if (cb == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid congestion controller|path:%ui|", path->path_id);
        kvr_timer_destroy_gp_timer_list(&ctl->path_timer_manager);
        return nullptr;
    }
    ctl->ctl_cong_callback = cb;
    const size_t size = cb->kvr_cong_ctl_size != nullptr ? cb->kvr_cong_ctl_size() : 0;
    // A 0-byte state is valid; the pool still gives a distinct pointer.
    ctl->ctl_cong = kvr_pcalloc(conn->conn_pool, size != 0 ? size : 1);
    if (ctl->ctl_cong == nullptr) {
        kvr_timer_destroy_gp_timer_list(&ctl->path_timer_manager);
        return nullptr;
    }
    // A controller that offers kvr_cong_ctl_init_bbr is started with the rate sample, the others
    // with the send controller. The presence of that slot also selects the calling convention for
    // the restart from idle and for the ACK update.
    if (cb->kvr_cong_ctl_init_bbr != nullptr) {
        cb->kvr_cong_ctl_init_bbr(ctl->ctl_cong, &ctl->sampler, conn->conn_settings.cc_params);
    } else {
        cb->kvr_cong_ctl_init(ctl->ctl_cong, ctl, conn->conn_settings.cc_params);
    }
    // Must follow the choice of the controller: the pacer is forced on when ctl_cong_callback has
    // an ACK handler that works on samples.
    init_pacer(ctl);
    init_info(ctl);
    // Resetting the sample keeps this pointer, so setting it once is enough.
    ctl->sampler.send_ctl = ctl;
    return ctl;
}

void kvr_send_ctl_destroy(kvr_send_ctl_t *send_ctl) {
    kvr_log(log_of(send_ctl), KVR_LOG_DEBUG, "|destroy|");
    // The counters are cleared so that a destroyed controller reports nothing in flight. Its
    // memory is not freed here; it belongs to the connection's pool.
    send_ctl->ctl_bytes_in_flight = 0;
    for (uint32_t &b : send_ctl->ctl_bytes_ack_eliciting_inflight) {
        b = 0;
    }
    kvr_timer_destroy_gp_timer_list(&send_ctl->path_timer_manager);
}

void kvr_send_ctl_reset(kvr_send_ctl_t *send_ctl) {
    kvr_connection_t *conn = send_ctl->ctl_conn;
    // Returns the recovery state to that of a new path and requeues the connection's packets. With
    // ctl_first_rtt_sample_time zeroed further down, the first RTT measured afterwards replaces
    // the initial estimate.
    send_ctl->ctl_pto_count = 0;
    init_estimator(send_ctl);
    send_ctl->ctl_max_bytes_in_flight = 0;
    // A Retry restarts the handshake: the configured threshold is not kept.
    send_ctl->ctl_reordering_packet_threshold = 3;
    send_ctl->ctl_reordering_time_threshold_shift = 3;
    send_ctl->ctl_ack_sent_cnt = 0;
    send_ctl->ctl_first_rtt_sample_time = 0;
    send_ctl->ctl_is_cwnd_limited = 0;
    send_ctl->ctl_delivered = 0;
    send_ctl->ctl_lost_pkts_number = 0;
    init_loss_state(send_ctl);
    init_timers(send_ctl);
    init_pacer(send_ctl);
    init_info(send_ctl);

    kvr_send_queue_t *q = conn->conn_send_queue;
    if (q == nullptr) {
        return;
    }
    // Everything goes out again under the new connection ID, oldest first.
    kvr_list_head_t again;
    kvr_init_list_head(&again);
    for (kvr_list_head_t &unacked : q->sndq_unacked_packets) {
        kvr_list_head_t *pos, *next;
        // The safe form of the loop is needed because each packet is moved to another list through
        // the same link.
        kvr_list_for_each_safe(pos, next, &unacked) {
            kvr_packet_out_t *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
            kvr_send_queue_remove_unacked(po, q);
            // Takes the bytes out of the counters and clears the in-flight flag; with the flag
            // left set, kvr_send_ctl_on_packet_sent would not count the packet when it goes out
            // again.
            kvr_send_ctl_decrease_inflight(conn, po);
            kvr_list_add_tail(&po->po_list, &again);
        }
    }
    // Packets that were already sent stand first, then the high-priority, lost and probe lists,
    // and the plain send list last. That list is empty by the time the joined sequence is moved
    // into it, so the order holds.
    kvr_list_splice_tail_init(&q->sndq_send_packets_high_pri, &again);
    kvr_list_splice_tail_init(&q->sndq_lost_packets, &again);
    kvr_list_splice_tail_init(&q->sndq_pto_probe_packets, &again);
    kvr_list_splice_tail_init(&q->sndq_send_packets, &again);
    kvr_list_splice_tail_init(&again, &q->sndq_send_packets);
}

// ---- send gate and bookkeeping ----

bool kvr_send_ctl_can_send(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes) {
    kvr_connection_t *conn = send_ctl->ctl_conn;
    uint64_t cwnd = kvr_send_ctl_get_cwnd(send_ctl);
    const uint32_t sndbuf = conn->conn_settings.so_sndbuf;
    // A configured send buffer smaller than the window takes its place; 0 means no such limit.
    if (sndbuf != 0 && sndbuf < cwnd) {
        cwnd = sndbuf;
    }
    // Summed in 64 bits so that the counters cannot wrap. With a window of 14000, 12000 in flight,
    // 1000 scheduled and a packet of 1200, the need is 14200 and the packet is refused; at exactly
    // 14000 it would pass.
    const uint64_t need = uint64_t{schedule_bytes} + send_ctl->ctl_bytes_in_flight + packet_out->po_used_size;
    const bool can = cwnd >= need;
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|%s |path:%ui|can:%d|pkt_sz:%ud|schedule_bytes:%ud|inflight:%ud|cwnd:%ud|conn:%p|stream_id:%ui|"
            "stream_offset:%ui|",
            kvr_conn_addr_str(conn), path_id_of(send_ctl), can ? 1 : 0, packet_out->po_used_size, schedule_bytes,
            send_ctl->ctl_bytes_in_flight, kvr_clamp_u32(cwnd), vp(conn), packet_out->po_stream_id,
            packet_out->po_stream_offset);
    return can;
}

// Asks the window alone, while kvr_send_packet_check_cc below also asks the pacer.
bool kvr_send_packet_cwnd_allows(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes,
                                 kvr_usec_t now) {
    if (cwnd_exempt(packet_out)) {
        return true;
    }
    return window_allows(send_ctl, packet_out, schedule_bytes, now);
}

bool kvr_send_packet_check_cc(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes,
                              kvr_usec_t now) {
    if (cwnd_exempt(packet_out)) {
        return true;
    }
    // The window comes first: a packet it refuses does not reach the pacer, so the pacer neither
    // records a shortfall nor does the packet get a pacing timestamp.
    if (!window_allows(send_ctl, packet_out, schedule_bytes, now)) {
        return false;
    }
    if (kvr_pacing_is_on(&send_ctl->ctl_pacing)) {
        // The budget has to cover the packets already scheduled in this pass as well as this one,
        // otherwise each of them would be measured against the same bytes.
        const uint32_t total = kvr_clamp_u32(uint64_t{schedule_bytes} + packet_out->po_used_size);
        if (!kvr_pacing_can_write(&send_ctl->ctl_pacing, total)) {
            kvr_log(log_of(send_ctl), KVR_LOG_DEBUG, "|pacing blocked|");
            if (packet_out->po_send_pacing_blk_ts == 0) {
                packet_out->po_send_pacing_blk_ts = now;
            }
            return false;
        }
    }
    return true;
}

void kvr_send_ctl_on_packet_sent(kvr_send_ctl_t *send_ctl, kvr_pn_ctl_t *pn_ctl, kvr_packet_out_t *packet_out,
                                 kvr_usec_t now) {
    kvr_connection_t *conn = send_ctl->ctl_conn;
    kvr_packet_out_t *po = packet_out;
    const kvr_pkt_num_space_t pns = po->po_pkt.pkt_pns;
    if (!valid_pns(pns)) {
        return;
    }
    const kvr_packet_number_t pn = po->po_pkt.pkt_num;

    // Must run before the in-flight bytes are raised below: it takes a zero count as the end of an
    // idle spell and adds this packet's size itself.
    kvr_sample_on_sent(po, send_ctl, now);
    if (pn_ctl != nullptr) {
        // Only ever raised. on_ack_received rejects an ACK above this number, so it has to be
        // recorded for every packet that leaves, including packets that carry nothing but an ACK.
        if (pn > pn_ctl->ctl_largest_sent[pns]) {
            pn_ctl->ctl_largest_sent[pns] = pn;
        }
    }
    send_ctl->ctl_bytes_send += po->po_enc_size;
    if (carries_app_data(po)) {
        send_ctl->ctl_app_bytes_send += po->po_enc_size;
    }
    // A nonzero po_largest_ack means that the packet carries an ACK of ours. Recording it lets
    // kvr_pn_ctl_on_ack_of_ack find out later how far the peer has seen our acknowledgements.
    if (pn_ctl != nullptr && po->po_largest_ack != 0) {
        kvr_ack_sent_record_add(&pn_ctl->ack_sent_record[pns], po, send_ctl->ctl_srtt, now);
    }

    // Packets made up only of exempt frames skip this whole block: they are not counted in flight,
    // arm no timer and do not appear in the send and loss counts.
    if (!cwnd_exempt(po)) {
        const bool eliciting = ack_eliciting(po);
        if (eliciting) {
            send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[pns] = po->po_sent_time;
            send_ctl->ctl_last_sent_ack_eliciting_packet_number[pns] = pn;
        }

        const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
        // Has to be tested before this packet is added to the in-flight bytes. The slot takes
        // different arguments by kind of controller: those with kvr_cong_ctl_init_bbr get the
        // delivered count, and only after an application-limited phase, the others get the time of
        // the last in-flight send.
        if (send_ctl->ctl_bytes_in_flight == 0 && cb != nullptr && cb->kvr_cong_ctl_restart_from_idle != nullptr) {
            if (cb->kvr_cong_ctl_init_bbr != nullptr) {
                if (send_ctl->ctl_app_limited != 0) {
                    cb->kvr_cong_ctl_restart_from_idle(send_ctl->ctl_cong, send_ctl->ctl_delivered);
                }
            } else {
                kvr_log(conn->log, KVR_LOG_DEBUG, "|Restart from idle|");
                cb->kvr_cong_ctl_restart_from_idle(send_ctl->ctl_cong, send_ctl->ctl_last_inflight_pkt_sent_time);
            }
        }

        // The flag keeps a packet from being counted twice. The bytes go to the controller of the
        // path named in the packet, the same one kvr_send_ctl_decrease_inflight will look up when
        // taking them off.
        if ((po->po_flag & KVR_POF_IN_FLIGHT) == 0) {
            kvr_send_ctl_t *owner = ctl_of_packet(conn, po);
            if (owner != nullptr && eliciting) {
                owner->ctl_bytes_in_flight = kvr_clamp_u32(uint64_t{owner->ctl_bytes_in_flight} + po->po_used_size);
                owner->ctl_bytes_ack_eliciting_inflight[pns] =
                    kvr_clamp_u32(uint64_t{owner->ctl_bytes_ack_eliciting_inflight[pns]} + po->po_used_size);
                po->po_flag |= KVR_POF_IN_FLIGHT;
            }
        }

        // Comes after the counting above, since the timer is computed from the ack-eliciting bytes
        // in flight. A PMTUD probe does not move the timer.
        if (eliciting && (po->po_flag & KVR_POF_PMTUD_PROBING) == 0) {
            kvr_send_ctl_set_loss_detection_timer(send_ctl);
        }

        // A resend is counted when it leaves, not when the loss is found. Clearing the flag keeps
        // the same packet from being counted a second time, and the same goes for probes below.
        if ((po->po_flag & KVR_POF_LOST) != 0) {
            send_ctl->ctl_lost_count++;
            send_ctl->ctl_recent_lost_count[0]++;
            po->po_flag &= ~KVR_POF_LOST;
        }
        if ((po->po_flag & KVR_POF_TLP) != 0) {
            send_ctl->ctl_tlp_count++;
            send_ctl->ctl_recent_lost_count[0]++;
            po->po_flag &= ~KVR_POF_TLP;
        }

        if (has_frame(po, KVR_FRAME_DATAGRAM)) {
            conn->dgram_stats.total_dgram++;
            send_ctl->ctl_dgram_send_count++;
            if ((po->po_flag & KVR_POF_REINJECTED_REPLICA) != 0) {
                send_ctl->ctl_reinj_dgram_send_count++;
                if ((po->po_flag & KVR_POF_QOS_HIGH) != 0) {
                    conn->dgram_stats.hp_red_dgram++;
                    conn->dgram_stats.hp_dgram++;
                    // A replica that travels on another path than its original is counted
                    // separately, on top of the general replica count.
                    if (po->po_origin != nullptr && po->po_origin->po_path_id != po->po_path_id) {
                        conn->dgram_stats.hp_red_dgram_mp++;
                    }
                }
            } else if ((po->po_flag & KVR_POF_QOS_HIGH) != 0) {
                conn->dgram_stats.hp_dgram++;
            }
            if ((po->po_flag & KVR_POF_QOS_PROBING) != 0) {
                conn->dgram_stats.timer_red_dgram++;
            }
        }

        send_ctl->ctl_send_count++;
        send_ctl->ctl_recent_send_count[0]++;
        kvr_stream_path_metrics_on_send(conn, po);
        send_ctl->ctl_last_inflight_pkt_sent_time = now;
        // The peak is what kvr_send_ctl_is_cwnd_limited compares with the window during slow
        // start; persistent congestion and a reset put it back to 0.
        if (send_ctl->ctl_bytes_in_flight > send_ctl->ctl_max_bytes_in_flight) {
            send_ctl->ctl_max_bytes_in_flight = send_ctl->ctl_bytes_in_flight;
        }

        const uint64_t cwnd = kvr_send_ctl_get_cwnd(send_ctl);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|cwnd:%ud|inflight:%ud|", path_id_of(send_ctl),
                kvr_clamp_u32(cwnd), send_ctl->ctl_bytes_in_flight);
        // Limited means that one more full packet would not fit. With a window of 14000, packets
        // of 1200 and 13000 in flight, 1200 + 13000 + 16 is 14216, so the flag is set.
        send_ctl->ctl_is_cwnd_limited =
            cwnd < uint64_t{conn->pkt_out_size} + send_ctl->ctl_bytes_in_flight + 16 ? 1 : 0;
        if (send_ctl->ctl_is_cwnd_limited) {
            // Keeps the last three times at which the window was the limit; the index runs 0, 1, 2
            // and then overwrites 0.
            send_ctl->ctl_recent_cwnd_limitation_time[send_ctl->ctl_cwndlim_update_idx] = now;
            send_ctl->ctl_cwndlim_update_idx = static_cast<uint8_t>((send_ctl->ctl_cwndlim_update_idx + 1) % 3);
        }
    }

    // Only the first CONNECTION_CLOSE sets the time, so repeats do not push it forward.
    if (has_frame(po, KVR_FRAME_CONNECTION_CLOSE) && conn->conn_close_send_time == 0) {
        conn->conn_close_send_time = now;
    }
    if (has_frame(po, KVR_FRAME_HANDSHAKE_DONE)) {
        conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_DONE_SENT;
    }
    conn->conn_last_send_time = now;
    if (send_ctl->ctl_recent_stats_timestamp == 0) {
        send_ctl->ctl_recent_stats_timestamp = now;
    }
    // Slot 0 collects the current period and slot 1 holds the last finished one. A period lasts
    // five smoothed RTTs: with srtt 40000 the counts move on at the first send 200000 us or more
    // after the period began.
    const kvr_usec_t window = kvr_mul_sat(send_ctl->ctl_srtt, 5);
    if (now >= kvr_add_sat(send_ctl->ctl_recent_stats_timestamp, window)) {
        send_ctl->ctl_recent_stats_timestamp = now;
        send_ctl->ctl_recent_send_count[1] = send_ctl->ctl_recent_send_count[0];
        send_ctl->ctl_recent_lost_count[1] = send_ctl->ctl_recent_lost_count[0];
        send_ctl->ctl_recent_send_count[0] = 0;
        send_ctl->ctl_recent_lost_count[0] = 0;
    }
}

// ---- acknowledgement ----

namespace {

// Range index holding pn, moving the cursor upwards from the lowest range
// (ranges are stored highest first); -1 when pn falls in a gap.
struct range_cursor {
    const kvr_ack_info_t *ack;
    int idx;  // current range, counting down towards ranges[0]

    explicit range_cursor(const kvr_ack_info_t *a) : ack(a), idx(static_cast<int>(a->n_ranges) - 1) {}

    // Callers must ask in rising order, because the cursor never goes back. With ranges 20-30 and
    // 5-10 it starts at the second: 7 is covered, 15 moves it to the first range and falls below
    // its low end, 25 is covered and 31 exhausts it.
    bool covers(kvr_packet_number_t pn) {
        while (idx >= 0 && pn > ack->ranges[idx].high) {
            idx--;
        }
        return idx >= 0 && pn >= ack->ranges[idx].low;
    }
};

void take_rtt_sample(kvr_send_ctl_t *ctl, kvr_usec_t latest_rtt, kvr_usec_t ack_delay, kvr_usec_t now) {
    kvr_connection_t *conn = ctl->ctl_conn;
    ctl->ctl_latest_rtt = latest_rtt;

    const uint64_t ms = latest_rtt / 1000;
    const uint64_t sq = kvr_mul_sat(ms, ms);
    // Once either value is out of range nothing more is added, so the count, the sum and the sum
    // of squares keep describing the same set of samples.
    if (ctl->ctl_latest_rtt_square_sum <= RTT_SQUARE_SUM_MAX && sq <= RTT_SQUARE_SUM_MAX) {
        ctl->ctl_update_latest_rtt_count++;
        ctl->ctl_latest_rtt_sum = kvr_add_sat(ctl->ctl_latest_rtt_sum, ms);
        ctl->ctl_latest_rtt_square_sum = kvr_add_sat(ctl->ctl_latest_rtt_square_sum, sq);
    } else {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|out of range|");
    }

    // The first sample replaces the configured estimate outright, and the reported ACK delay is
    // not applied to it.
    if (ctl->ctl_first_rtt_sample_time == 0) {
        ctl->ctl_minrtt = latest_rtt;
        ctl->ctl_srtt = latest_rtt;
        ctl->ctl_rttvar = latest_rtt / 2;
        // 0 means "no sample yet", so a sample taken at time 0 is recorded as 1.
        ctl->ctl_first_rtt_sample_time = now != 0 ? now : 1;
        return;
    }

    const kvr_usec_t old_srtt = ctl->ctl_srtt;
    const kvr_usec_t old_rttvar = ctl->ctl_rttvar;
    // The minimum takes the raw value, before any ACK delay is removed. Doing it first also
    // ensures that latest_rtt minus ctl_minrtt below cannot wrap.
    if (latest_rtt < ctl->ctl_minrtt) {
        ctl->ctl_minrtt = latest_rtt;
    }
    const kvr_usec_t cap = handshake_confirmed(conn) ? peer_max_ack_delay(conn) : ACK_DELAY_BEFORE_CONFIRMED;
    if (ack_delay > cap) {
        ack_delay = cap;
    }
    kvr_usec_t adjusted = latest_rtt;
    // The delay is subtracted only if the result does not fall below the minimum RTT. With a
    // minimum of 40000 and a sample of 60000, a delay of 10000 gives 50000, but one of 25000 would
    // give 35000 and is ignored.
    if (latest_rtt - ctl->ctl_minrtt >= ack_delay) {
        adjusted = latest_rtt - ack_delay;
    }
    const kvr_usec_t dev = ctl->ctl_srtt > adjusted ? ctl->ctl_srtt - adjusted : adjusted - ctl->ctl_srtt;
    // The variance is updated before srtt because dev refers to the old srtt. With srtt 80000,
    // rttvar 20000 and an adjusted sample of 60000, dev is 20000, the variance stays 20000 and
    // srtt becomes 80000 - 10000 + 7500 = 77500.
    ctl->ctl_rttvar = ctl->ctl_rttvar - ctl->ctl_rttvar / 4 + dev / 4;
    ctl->ctl_srtt = ctl->ctl_srtt - ctl->ctl_srtt / 8 + adjusted / 8;

    const kvr_usec_t moved = old_srtt > ctl->ctl_srtt ? old_srtt - ctl->ctl_srtt : ctl->ctl_srtt - old_srtt;
    kvr_send_ctl_info_t &info = ctl->ctl_info;
    if (moved > info.rtt_change_threshold && now >= kvr_add_sat(info.last_rtt_time, info.record_interval)) {
        kvr_log(conn->log, KVR_LOG_STATS,
                "|%s |before update rtt|srtt:%ui|rttvar:%ui|after update rtt|srtt:%ui|rttvar:%ui|minrtt:%ui|"
                "latest_rtt:%ui|ack_delay:%ui|",
                kvr_conn_addr_str(conn), old_srtt, old_rttvar, ctl->ctl_srtt, ctl->ctl_rttvar, ctl->ctl_minrtt,
                latest_rtt, ack_delay);
        info.last_rtt_time = now;
    }
}

// Reordering seen: widen the thresholds so the same reordering is not
// taken for loss again.
void adapt_to_spurious_loss(kvr_send_ctl_t *ctl, kvr_packet_number_t largest, kvr_packet_number_t spurious_pn,
                            kvr_usec_t spurious_sent, kvr_usec_t ack_recv_time) {
    // Needs the feature switched on and a largest acknowledged number not below the spurious one,
    // or the subtraction that follows would wrap.
    if (ctl->ctl_conn->conn_settings.spurious_loss_detect_on == 0 || largest < spurious_pn) {
        return;
    }
    // With 20 acknowledged and 15 wrongly declared lost the gap is 6. detect_lost then takes 20 -
    // 6 = 14 as the highest number lost by count, so 15 would have survived.
    const kvr_packet_number_t gap = largest - spurious_pn + 1;
    if (gap > ctl->ctl_reordering_packet_threshold) {
        ctl->ctl_reordering_packet_threshold = gap;
    }
    if (ack_recv_time >= spurious_sent) {
        const kvr_usec_t late = ack_recv_time - spurious_sent;
        const kvr_usec_t m = ctl->ctl_srtt > ctl->ctl_latest_rtt ? ctl->ctl_srtt : ctl->ctl_latest_rtt;
        int32_t shift = ctl->ctl_reordering_time_threshold_shift;
        // A smaller shift means a longer delay, up to twice the RTT at shift 0. With m = 40000 and
        // a packet 55000 late, shift 3 allows 45000 and shift 2 50000, both too short; shift 1
        // allows 60000 and is kept.
        if (shift > 0 && shift < 64 && kvr_add_sat(m, m >> shift) < late) {
            int32_t r = shift - 1;
            while (r > 0 && kvr_add_sat(m, m >> r) < late) {
                r--;
            }
            ctl->ctl_reordering_time_threshold_shift = r;
        }
    }
    kvr_log(log_of(ctl), KVR_LOG_DEBUG, "|ctl_reordering_packet_threshold:%ui|ctl_reordering_time_threshold_shift:%d|",
            ctl->ctl_reordering_packet_threshold, ctl->ctl_reordering_time_threshold_shift);
}

void update_controller(kvr_send_ctl_t *ctl, kvr_sample_type_t sample_type, kvr_usec_t now) {
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    if (cb == nullptr || cb->kvr_cong_ctl_on_ack_multiple_pkts == nullptr) {
        return;
    }
    kvr_connection_t *conn = ctl->ctl_conn;
    // Controllers with a sample handler but no kvr_cong_ctl_init_bbr also get samples whose
    // interval was too short, because the acknowledged bytes are filled in by then. The others get
    // only valid samples, since a short interval leaves no usable rate.
    if (cb->kvr_cong_ctl_init_bbr == nullptr) {
        if (sample_type != KVR_RATE_SAMPLE_ACK_NOTHING) {
            cb->kvr_cong_ctl_on_ack_multiple_pkts(ctl->ctl_cong, &ctl->sampler);
        }
        return;
    }
    if (sample_type != KVR_RATE_SAMPLE_VALID) {
        return;
    }
    kvr_send_ctl_info_t &info = ctl->ctl_info;
    // The bandwidth is read before and after the update only if a record could be written now,
    // which spares the two queries on most ACKs when logging is low or a record is recent.
    const bool record = conn->log != nullptr && conn->log->log_level >= KVR_LOG_STATS &&
                        now >= kvr_add_sat(info.last_bw_time, info.record_interval);
    const uint64_t before = record ? kvr_send_ctl_get_est_bw(ctl) : 0;
    cb->kvr_cong_ctl_on_ack_multiple_pkts(ctl->ctl_cong, &ctl->sampler);
    if (!record) {
        return;
    }
    const uint64_t after = kvr_send_ctl_get_est_bw(ctl);
    const uint64_t change = after > before ? after - before : before - after;
    // Compares percentages without dividing: from 1000000 to 1600000 the change times 100 is
    // 60000000, above 1000000 times 50, so the jump is logged.
    if (after != 0 && kvr_mul_div_sat(change, 100, 1) > kvr_mul_div_sat(before, info.bw_change_threshold, 1)) {
        kvr_log(conn->log, KVR_LOG_STATS, "|%s |bandwidth change record|bw_before:%ui|bw_after:%ui|srtt:%ui|cwnd:%ui|",
                kvr_conn_addr_str(conn), before, after, ctl->ctl_srtt, kvr_send_ctl_get_cwnd(ctl));
        info.last_bw_time = now;
    }
}

void record_server_stats(kvr_send_ctl_t *ctl, kvr_usec_t now) {
    kvr_connection_t *conn = ctl->ctl_conn;
    kvr_send_ctl_info_t &info = ctl->ctl_info;
    // Needs a server, a log at STATS level and a full record_interval since the last line; the
    // other calls return without querying the controller.
    if (!is_server(conn) || conn->log == nullptr || conn->log->log_level < KVR_LOG_STATS ||
        info.record_interval < STATS_MIN_INTERVAL || now < kvr_add_sat(info.last_record_time, info.record_interval)) {
        return;
    }
    info.last_record_time = now;
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    const int recovery = cb != nullptr && cb->kvr_cong_ctl_in_recovery != nullptr
                             ? cb->kvr_cong_ctl_in_recovery(ctl->ctl_cong)
                             : 0;
    const int slow_start = cb != nullptr && cb->kvr_cong_ctl_in_slow_start != nullptr
                               ? cb->kvr_cong_ctl_in_slow_start(ctl->ctl_cong)
                               : 0;
    // Mode, rates and min RTT come from the controller's info table once
    // the rate-based controllers provide one.
    const uint32_t mode = 0;
    const uint64_t pacing_rate = 0, bw = 0, min_rtt = 0;
    kvr_log(conn->log, KVR_LOG_STATS,
            "|%s |path:%ui||cwnd:%ui|inflight:%ud|mode:%ud|applimit:%ud|pacing_rate:%ui|bw:%ui|srtt:%ui|"
            "latest_rtt:%ui|min_rtt:%ui|send:%ud|lost:%ud|tlp:%ud|recv:%ud|recovery:%ud|slow_start:%ud|"
            "conn_life:%ui|acked:%ui|delivered:%ui|is_cwnd_limited:%d|",
            kvr_conn_addr_str(conn), path_id_of(ctl), kvr_send_ctl_get_cwnd(ctl), ctl->ctl_bytes_in_flight, mode,
            static_cast<uint32_t>(ctl->ctl_app_limited != 0), pacing_rate, bw, ctl->ctl_srtt, ctl->ctl_latest_rtt,
            min_rtt, ctl->ctl_send_count, ctl->ctl_lost_count, ctl->ctl_tlp_count, ctl->ctl_recv_count,
            static_cast<uint32_t>(recovery), static_cast<uint32_t>(slow_start),
            kvr_time_diff(now, conn->conn_create_time), ctl->sampler.total_acked, ctl->ctl_delivered,
            static_cast<int>(ctl->ctl_is_cwnd_limited));
}

// Applies one ACK to the path. The order matters: the ACK is validated before any state changes,
// then packets are marked, the RTT is sampled, the reordering thresholds are widened and losses
// are detected with those new values. The timer is set again from what is still in flight, and the
// rate sample is completed last because it includes the losses. Callbacks are only queued in
// notices; the caller lets them run.
kvr_int_t on_ack_received(kvr_send_ctl_t *ctl, kvr_pn_ctl_t *pn_ctl, kvr_send_queue_t *q, const kvr_ack_info_t *ack,
                          kvr_usec_t ack_recv_time, bool ack_on_same_path, notice_queue &notices) {
    kvr_connection_t *conn = ctl->ctl_conn;
    const kvr_pkt_num_space_t pns = ack->pns;
    if (!valid_pns(pns) || ack->n_ranges == 0 || ack->n_ranges > KVR_MAX_ACK_RANGE_CNT) {
        return 0;
    }
    const kvr_packet_number_t largest_in_ack = ack->ranges[0].high;

    if (pn_ctl != nullptr) {
        // Checked before the walk, so an ACK that claims a skipped number releases nothing and
        // changes no estimate.
        if (kvr_pn_ctl_check_optimistic_ack(pn_ctl, ack, ack_recv_time, conn->conn_settings.disable_pn_skipping,
                                            conn->log) != 0) {
            kvr_conn_record_error(conn, TRA_PROTOCOL_VIOLATION);
            return -KVR_EPROTO;
        }
        // Nothing was ever sent with a number above the largest sent; an ACK
        // claiming one is a protocol violation.
        if (pn_ctl->ctl_packet_number[pns] == 0 || largest_in_ack > pn_ctl->ctl_largest_sent[pns]) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|pkt is not sent yet|%ui|", largest_in_ack);
            kvr_conn_record_error(conn, TRA_PROTOCOL_VIOLATION);
            return -KVR_EPROTO;
        }
    }

    bool trim = false;
    kvr_packet_number_t largest_acked_ack = 0;
    if (pn_ctl != nullptr) {
        largest_acked_ack = pn_ctl->ctl_largest_acked_ack[pns];
        // This already trims the receive record by way of the ACK-sent ring. The walk below may
        // find an acknowledged packet that carried a still larger ACK, and then the record is
        // trimmed once more at the end.
        trim = kvr_pn_ctl_on_ack_of_ack(pn_ctl, ack, conn->log);
        largest_acked_ack = pn_ctl->ctl_largest_acked_ack[pns];
    }

    kvr_init_sample_before_ack(&ctl->sampler);

    const uint64_t path_id = path_id_of(ctl);
    bool any_acked = false, largest_advanced = false, eliciting_acked = false, ignore_rtt = false;
    bool spurious = false;
    kvr_packet_number_t spurious_pn = 0;
    kvr_usec_t spurious_sent = 0;
    range_cursor cursor(ack);

    kvr_send_queue_release_batch released(q);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &q->sndq_unacked_packets[pns]) {
        kvr_packet_out_t *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
        // The list is shared by every path: filter first, so another path's
        // higher numbers do not end this path's walk.
        if (po->po_path_id != path_id) {
            continue;
        }
        const kvr_packet_number_t pn = po->po_pkt.pkt_num;
        if (pn > largest_in_ack) {
            break;
        }
        if (po->po_acked != 0 || !cursor.covers(pn)) {
            continue;
        }

        // The totals are noted just before the first newly acknowledged packet changes them; the
        // sample derives from them what this ACK delivered and how much was in flight before it.
        if (!any_acked) {
            any_acked = true;
            ctl->ctl_prior_delivered = ctl->ctl_delivered;
            ctl->ctl_prior_bytes_in_flight = ctl->ctl_bytes_in_flight;
        }
        if (ctl->ctl_largest_acked[pns] == KVR_SEND_CTL_PN_NONE || pn > ctl->ctl_largest_acked[pns]) {
            ctl->ctl_largest_acked[pns] = pn;
            ctl->ctl_largest_acked_sent_time[pns] = po->po_sent_time;
            largest_advanced = true;
            // Follows the largest newly acknowledged packet, whose send time the RTT would be
            // taken from: if that packet is a PMTUD probe, no RTT sample is made.
            ignore_rtt = (po->po_flag & KVR_POF_PMTUD_PROBING) != 0;
        }
        if (ack_eliciting(po)) {
            eliciting_acked = true;
        }
        if (pn_ctl != nullptr && po->po_largest_ack != 0 && po->po_largest_ack > largest_acked_ack) {
            largest_acked_ack = po->po_largest_ack;
            pn_ctl->ctl_largest_acked_ack[pns] = largest_acked_ack;
            trim = true;
        }
        // Runs before on_packet_acked and before the packet may be released, as it reads the
        // stamps made at send time.
        kvr_update_sample(&ctl->sampler, po, ctl, ack_recv_time);

        // The packet was resent, yet the original has arrived, so its loss was declared wrongly.
        // The second flag keeps it from being counted twice. Only the first such packet of the
        // walk is remembered: it has the lowest number and so shows the widest reordering.
        if ((po->po_flag & KVR_POF_RETRANSED) != 0 && (po->po_flag & KVR_POF_SPURIOUS_LOSS) == 0) {
            ctl->ctl_spurious_loss_count++;
            po->po_flag |= KVR_POF_SPURIOUS_LOSS;
            if (!spurious) {
                spurious = true;
                spurious_pn = pn;
                spurious_sent = po->po_sent_time;
            }
        }

        // Asked before on_packet_acked marks the packet and its origin as acknowledged.
        if (has_frame(po, KVR_FRAME_DATAGRAM) && kvr_datagram_ack_is_new(conn, po)) {
            notices.push({NOTICE_DGRAM_ACKED, po->po_dgram_id, nullptr, nullptr});
        }

        on_packet_acked(ctl, po, ack_recv_time, 1, notices);
        if (po->po_used_size > conn->max_acked_po_size) {
            conn->max_acked_po_size = size_t{po->po_used_size} + 16;
        }
        released.maybe_remove_unacked(po, nullptr);
    }
    // This walk's batch is finished before detect_lost walks the same list with a batch of its
    // own.
    released.release();

    if (!any_acked) {
        return 0;
    }

    // A sample needs an ACK that came back on the path itself, otherwise it would mix two paths'
    // delays. It also needs a new largest number and at least one ack-eliciting packet, because
    // the peer may hold back an ACK for other packets as long as it likes.
    if (ack_on_same_path && largest_advanced && eliciting_acked) {
        if (ignore_rtt) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|ignore_rtt:%ui|", ctl->ctl_largest_acked[pns]);
        } else if (ack_recv_time >= ctl->ctl_largest_acked_sent_time[pns]) {
            take_rtt_sample(ctl, ack_recv_time - ctl->ctl_largest_acked_sent_time[pns], ack->ack_delay,
                            ack_recv_time);
        }
    }

    // Placed before loss detection so that the widened thresholds already protect the packets
    // examined in this pass.
    if (spurious) {
        adapt_to_spurious_loss(ctl, ctl->ctl_largest_acked[pns], spurious_pn, spurious_sent, ack_recv_time);
    }

    detect_lost(ctl, q, pns, ack_recv_time, notices);

    if (trim && pn_ctl != nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_recv_record_del from %ui|pns:%d|", largest_acked_ack + 1,
                static_cast<int>(pns));
        kvr_recv_record_del(&pn_ctl->ctl_recv_record[pns], largest_acked_ack + 1);
    }

    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    // The backoff ends once the peer is known to have validated this side's address. A client
    // without that proof keeps its count, so its probes go on spacing out while the server may
    // still be blocked.
    if (is_server(conn) || handshake_confirmed(conn) ||
        (initial != nullptr && initial->path_send_ctl != nullptr &&
         kvr_send_ctl_ack_received_in_pns(initial->path_send_ctl, KVR_PNS_HSK))) {
        ctl->ctl_pto_count = 0;
    }
    kvr_send_ctl_set_loss_detection_timer(ctl);

    // Delivery has passed the mark set when the application ran dry, so packets sent from now on
    // are no longer stamped as application-limited.
    if (ctl->ctl_app_limited != 0 && ctl->ctl_app_limited < ctl->ctl_delivered) {
        ctl->ctl_app_limited = 0;
    }

    // Must come after detect_lost, or the sample would miss the losses found with this ACK.
    const kvr_sample_type_t sample_type = kvr_generate_sample(&ctl->sampler, ctl, ack_recv_time);
    update_controller(ctl, sample_type, ack_recv_time);
    record_server_stats(ctl, ack_recv_time);
    return 0;
}

}  // namespace

kvr_int_t kvr_send_ctl_on_ack_received(kvr_send_ctl_t *send_ctl, kvr_pn_ctl_t *pn_ctl, kvr_send_queue_t *send_queue,
                                       const kvr_ack_info_t *ack_info, kvr_usec_t ack_recv_time,
                                       bool ack_on_same_path) {
    // Destroyed only when this function returns, after on_ack_received has finished with the
    // lists. Callbacks from the application therefore find no walk of this call in progress, on
    // the error returns too.
    notice_queue notices(send_ctl->ctl_conn);
    return on_ack_received(send_ctl, pn_ctl, send_queue, ack_info, ack_recv_time, ack_on_same_path, notices);
}

namespace {

void on_pmtu_probe_acked(kvr_connection_t *conn, kvr_packet_out_t *po, notice_queue &notices) {
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (path == nullptr) {
        return;
    }
    // A probe may be acknowledged after its path has moved on to a state beyond ACTIVE; its size
    // is then of no use and the sizes stay as they are.
    if (path->path_state > KVR_PATH_STATE_ACTIVE) {
        kvr_log(conn->log, KVR_LOG_WARN, "|PMTUD probe acked on invalid path|path:%ui|", path->path_id);
        return;
    }
    path->curr_pkt_out_size = po->po_buf_size;
    path->path_max_pkt_out_size = po->po_max_pkt_out_size;
    // The connection's packet size follows its smallest path, and the
    // datagram MSS the packet size, once the walk is over.
    notices.push({NOTICE_PMTU_RAISED, 0, nullptr, nullptr});
}

// Applies what the arrival of a packet means for each kind of frame in it. It is also called for a
// copy whose original was acknowledged, with do_cc 0 and a time of 0: the frames then take effect
// but the congestion controller hears nothing.
void on_packet_acked(kvr_send_ctl_t *ctl, kvr_packet_out_t *po, kvr_usec_t now, int do_cc, notice_queue &notices) {
    kvr_connection_t *conn = ctl->ctl_conn;
    if (is_server(conn) && has_frame(po, KVR_FRAME_HANDSHAKE_DONE)) {
        conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_DONE_ACKED;
    }
    kvr_conn_decrease_unacked_stream_ref(conn, po);
    if (has_frame(po, KVR_FRAME_RESET_STREAM_AT)) {
        kvr_send_ctl_on_reset_stream_acked(ctl, po);
    }

    // What the frames' arrival means holds even for a packet already declared
    // lost: its resent copy is released unsent or unacknowledged once this
    // acknowledgement is seen, so nothing else would ever record it.
    const bool in_flight = (po->po_flag & KVR_POF_IN_FLIGHT) != 0;
    // The flag was read beforehand because kvr_send_ctl_decrease_inflight clears it, and the
    // controller call further down still needs to know.
    if (in_flight) {
        kvr_send_ctl_decrease_inflight(conn, po);
    }
    // Leaves out packets that also hold a RESET_STREAM_AT: those went through the same handler
    // above, which goes over all stream records of the packet.
    if (has_frame(po, KVR_FRAME_RESET_STREAM) && !has_frame(po, KVR_FRAME_RESET_STREAM_AT)) {
        kvr_send_ctl_on_reset_stream_acked(ctl, po);
    }
    if (has_frame(po, KVR_FRAME_CRYPTO) && po->po_pkt.pkt_pns == KVR_PNS_HSK) {
        conn->conn_flag |= KVR_CONN_FLAG_HSK_ACKED;
    }
    if (has_frame(po, KVR_FRAME_PING) && (po->po_flag & KVR_POF_NOTIFY) != 0) {
        // Copies of a PING can share a record, and whichever is acknowledged first sets notified,
        // so the application hears of it once. A PING without a record is reported directly.
        kvr_ping_record_t *pr = po->po_pr;
        if (pr == nullptr || pr->notified == 0) {
            if (pr != nullptr) {
                pr->notified = 1;
            }
            notices.push({NOTICE_PING_ACKED, 0, po->po_user_data, nullptr});
        }
    }
    if ((po->po_flag & KVR_POF_PMTUD_PROBING) != 0) {
        on_pmtu_probe_acked(conn, po, notices);
    }
    if (has_frame(po, KVR_FRAME_NEW_CONNECTION_ID) || has_frame(po, KVR_FRAME_MP_NEW_CONNECTION_ID)) {
        kvr_cid_set_on_cid_acked(&conn->scid_set, po->po_new_cid_path, po->po_new_cid_seq);
    }
    // The congestion controller sees only packets it still counted in flight.
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    if (in_flight && do_cc && cb != nullptr && cb->kvr_cong_ctl_on_ack != nullptr) {
        cb->kvr_cong_ctl_on_ack(ctl->ctl_cong, po, now);
    }

    po->po_acked = 1;
    // Marking the original lets indirectly_ack_or_drop recognise the remaining copies of it, which
    // are then released instead of being sent or declared lost.
    if (po->po_origin != nullptr) {
        po->po_origin->po_acked = 1;
    }
    // Acknowledged ranges matter only to a partial-delivery reset.
    if (conn->remote_settings.reset_stream_at && conn->conn_state <= KVR_CONN_STATE_ESTABED &&
        has_frame(po, KVR_FRAME_STREAM)) {
        for (uint32_t i = 0; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
            const kvr_po_stream_frame_t &rec = po->po_stream_frames[i];
            // The records are filled from the front, so the first unused one ends the list.
            if (!rec.ps_is_used) {
                break;
            }
            kvr_stream_t *s = kvr_find_stream_by_id(rec.ps_stream_id, conn->streams_hash);
            // The stream may be closed already, and records of resets or empty frames stand for no
            // data range.
            if (s == nullptr || rec.ps_is_reset || rec.ps_is_reset_at || rec.ps_length == 0) {
                continue;
            }
            if (kvr_stream_on_data_acked(s, rec.ps_offset, rec.ps_length) != 0) {
                kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
                return;
            }
        }
    }
}

// Settles a packet whose data needs no further care: it or its original was acknowledged, or its
// datagram was given up. A result of true means that po went to the release batch and must not be
// touched by the caller; false means that nothing was changed.
bool indirectly_ack_or_drop(kvr_connection_t *conn, kvr_packet_out_t *po, notice_queue &notices,
                            kvr_send_queue_release_batch &released) {
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (path == nullptr || path->path_send_ctl == nullptr) {
        return false;
    }
    kvr_packet_out_t *origin = po->po_origin;
    const bool origin_acked = origin != nullptr && origin->po_acked != 0;
    const bool dropped = has_frame(po, KVR_FRAME_DATAGRAM) &&
                         ((po->po_flag & KVR_POF_DROPPED_DGRAM) != 0 ||
                          (origin != nullptr && (origin->po_flag & KVR_POF_DROPPED_DGRAM) != 0));
    if (po->po_acked == 0 && !origin_acked && !dropped) {
        return false;
    }
    // Only a copy still owes the effects of an acknowledgement. A packet acknowledged itself has
    // had them applied, so it skips both branches and is merely released.
    if (origin_acked) {
        on_packet_acked(path->path_send_ctl, po, 0, 0, notices);
    } else if (dropped) {
        kvr_send_ctl_on_dgram_dropped(conn, po);
    }
    released.maybe_remove_unacked(po, path);
    return true;
}

// A copy of a lost datagram packet for the application to claim once the
// walk is over. It leaves every queue list and its original: whatever the
// application's callbacks do to the queue cannot reach it, and it needs
// nothing that they may release.
kvr_packet_out_t *hold_copy(kvr_send_queue_t *q, kvr_packet_out_t *po, notice_queue &notices) {
    // The copy function returns no result, so the old tail is kept: if the tail has not moved
    // afterwards, no copy was made.
    kvr_list_head_t *tail = q->sndq_lost_packets.prev;
    kvr_send_queue_copy_to_lost(po, q, false);
    if (q->sndq_lost_packets.prev == tail) {
        return nullptr;  // out of memory, recorded by the queue
    }
    kvr_packet_out_t *copy = kvr_list_entry(q->sndq_lost_packets.prev, kvr_packet_out_t, po_list);
    // Held, it is counted nowhere: a queue reset in a callback leaves it be.
    kvr_send_queue_remove_buff(&copy->po_list, q);
    // The copy gives up its share of the original's reference count before the pointer is cleared;
    // otherwise the original would keep waiting for a copy that no longer refers to it.
    if (copy->po_origin != nullptr && copy->po_origin->po_origin_ref_cnt > 0) {
        copy->po_origin->po_origin_ref_cnt--;
    }
    copy->po_origin = nullptr;
    kvr_list_add_tail(&copy->po_list, notices.held_list());
    return copy;
}

// One lost, in-flight packet.
void on_packet_lost(kvr_send_ctl_t *ctl, kvr_send_queue_t *q, kvr_packet_out_t *po, notice_queue &notices,
                    kvr_send_queue_release_batch &released) {
    kvr_connection_t *conn = ctl->ctl_conn;
    // Clears the in-flight flag as well, and detect_lost uses that flag to pass over a packet it
    // has already handled.
    kvr_send_ctl_decrease_inflight(conn, po);

    const bool dgram = has_frame(po, KVR_FRAME_DATAGRAM);
    const bool app_hears = dgram && kvr_datagram_loss_is_heard(conn);
    if (dgram) {
        ctl->ctl_lost_dgram_cnt++;
    }

    // A copy is queued and the lost packet is not released here, so a late ACK can still find it
    // and reveal the loss as spurious. The datagram notice carries no held copy, as the packet is
    // resent whatever the application answers.
    if (retransmittable(po)) {
        kvr_send_queue_copy_to_lost(po, q, true);
        if (app_hears) {
            notices.push({NOTICE_DGRAM_LOST, po->po_dgram_id, nullptr, nullptr});
        }
        return;
    }
    if (dgram) {
        // A datagram is resent without asking when the connection forces it or when this packet
        // asked for notification.
        const bool forced = conn->conn_settings.datagram_force_retrans_on != 0 || (po->po_flag & KVR_POF_NOTIFY) != 0;
        if (forced) {
            kvr_send_queue_copy_to_lost(po, q, true);
            if (app_hears) {
                notices.push({NOTICE_DGRAM_LOST, po->po_dgram_id, nullptr, nullptr});
            }
            return;
        }
        if (app_hears) {
            // A first transmission may come back if the application asks;
            // a lost copy's original still stands for the datagram.
            kvr_packet_out_t *copy = po->po_origin == nullptr ? hold_copy(q, po, notices) : nullptr;
            notices.push({NOTICE_DGRAM_LOST, po->po_dgram_id, nullptr, copy});
            // The held copy now stands for the datagram, so the lost packet itself can go. If no
            // copy could be made the code falls through and the datagram is given up.
            if (copy != nullptr) {
                released.maybe_remove_unacked(po, nullptr);
                return;
            }
        }
        // The original is marked too, so that other copies of the same datagram are found dropped
        // by indirectly_ack_or_drop and do not go out.
        po->po_flag |= KVR_POF_DROPPED_DGRAM;
        if (po->po_origin != nullptr) {
            po->po_origin->po_flag |= KVR_POF_DROPPED_DGRAM;
        }
        released.maybe_remove_unacked(po, nullptr);
        return;
    }
    // Reached by packets without data to resend, such as a PING; one that someone waits for is
    // sent again, the rest are released.
    if ((po->po_flag & KVR_POF_NOTIFY) != 0) {
        kvr_send_queue_copy_to_lost(po, q, true);
        return;
    }
    released.maybe_remove_unacked(po, nullptr);
}

// Declares packets lost when enough later ones were acknowledged or enough time has passed, and
// leaves in ctl_loss_time the moment at which the next undecided packet would be due. It does not
// arm the timer itself; a caller that wants the new time to take effect must call
// kvr_send_ctl_set_loss_detection_timer afterwards, as on_ack_received does.
void detect_lost(kvr_send_ctl_t *ctl, kvr_send_queue_t *q, kvr_pkt_num_space_t pns, kvr_usec_t now,
                 notice_queue &notices) {
    kvr_connection_t *conn = ctl->ctl_conn;
    if (!valid_pns(pns)) {
        return;
    }
    // Rebuilt from nothing in each pass, since packets that held the earlier time may be
    // acknowledged or lost by now.
    ctl->ctl_loss_time[pns] = 0;
    ctl->sampler.loss = 0;
    const kvr_packet_number_t largest_acked = ctl->ctl_largest_acked[pns];
    if (largest_acked == KVR_SEND_CTL_PN_NONE) {
        kvr_log(conn->log, KVR_LOG_WARN, "|exception|largest acked is not recorded|");
        return;
    }

    const kvr_usec_t m = ctl->ctl_srtt > ctl->ctl_latest_rtt ? ctl->ctl_srtt : ctl->ctl_latest_rtt;
    const int32_t shift = ctl->ctl_reordering_time_threshold_shift;
    // The larger of the smoothed and latest RTT plus a fraction of it. With srtt 40000, a latest
    // RTT of 48000 and shift 3, the delay is 48000 + 6000 = 54000.
    kvr_usec_t loss_delay = kvr_add_sat(m, shift >= 0 ? kvr_shr_sat(m, static_cast<uint64_t>(shift)) : 0);
    if (loss_delay < GRANULARITY) {
        loss_delay = GRANULARITY;
    }
    const kvr_packet_number_t thresh = ctl->ctl_reordering_packet_threshold;
    // With 10 acknowledged and a threshold of 3, numbers up to 7 are lost by count. With only 2
    // acknowledged the subtraction would wrap, so the marker switches the count rule off.
    const kvr_packet_number_t lost_pn = largest_acked < thresh ? KVR_SEND_CTL_PN_NONE : largest_acked - thresh;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|largest_acked:%ui|lost_pn:%ui|thresh:%ui|", largest_acked, lost_pn, thresh);
    kvr_list_head_t *unacked = &q->sndq_unacked_packets[pns];
    if (kvr_list_empty(unacked)) {
        return;
    }
    const kvr_usec_t lost_send_time = kvr_time_diff(now, loss_delay);

    const uint64_t path_id = path_id_of(ctl);
    uint32_t lost = 0;
    kvr_usec_t largest_lost_sent = 0;
    kvr_send_queue_release_batch released(q);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, unacked) {
        kvr_packet_out_t *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
        if (po->po_path_id != path_id) {
            continue;
        }
        // Only packets sent before an acknowledged one can be judged lost. The path filter has to
        // come first, as the list also holds other paths' numbers.
        if (po->po_pkt.pkt_num > largest_acked) {
            break;
        }
        // Asked before the loss rules: a copy whose original has arrived is not a loss and must
        // not reduce the window.
        if (indirectly_ack_or_drop(conn, po, notices, released)) {
            continue;
        }
        const bool by_time = po->po_sent_time <= lost_send_time;
        const bool by_count = lost_pn != KVR_SEND_CTL_PN_NONE && po->po_pkt.pkt_num <= lost_pn;
        if (!by_time && !by_count) {
            // The packet is not late enough yet. The earliest such deadline of the space is kept,
            // so that the timer fires when the first of them becomes due.
            const kvr_usec_t t = kvr_add_sat(po->po_sent_time, loss_delay);
            if (ctl->ctl_loss_time[pns] == 0 || t < ctl->ctl_loss_time[pns]) {
                ctl->ctl_loss_time[pns] = t;
            }
            continue;
        }
        // A packet no longer in flight has already been taken out of the counters, for instance
        // when it was declared lost in an earlier pass. Treating it again would queue another copy
        // and count the loss twice.
        if ((po->po_flag & KVR_POF_IN_FLIGHT) == 0) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|it's a copy of origin pkt|acked:%d|origin_acked:%d|origin_ref_cnt:%d|",
                    static_cast<int>(po->po_acked),
                    po->po_origin != nullptr ? static_cast<int>(po->po_origin->po_acked) : -1,
                    static_cast<int>(po->po_origin_ref_cnt));
            continue;
        }

        // Copied out first because on_packet_lost may release po, and these values are still
        // needed for the log and for the latest lost send time.
        const kvr_packet_number_t pn = po->po_pkt.pkt_num;
        const kvr_usec_t sent = po->po_sent_time;
        const kvr_frame_type_bit_t frames = po->po_frame_types;
        on_packet_lost(ctl, q, po, notices, released);
        conn->detected_loss_cnt++;
        if (conn->log != nullptr && conn->log->log_level >= KVR_LOG_DEBUG) {
            kvr_log(conn->log, KVR_LOG_DEBUG,
                    "|mark lost|pns:%d|pkt_num:%ui|lost_pn:%ui|po_sent_time:%ui|lost_send_time:%ui|loss_delay:%ui|"
                    "frame:%s|repair:%d|",
                    static_cast<int>(pns), pn, lost_pn, sent, lost_send_time, loss_delay,
                    frames_text(conn, frames),
                    static_cast<int>((frames & fbit(KVR_FRAME_REPAIR_SYMBOL)) != 0));
        }
        lost++;
        if (sent > largest_lost_sent) {
            largest_lost_sent = sent;
        }
    }
    released.release();

    // Raised before the rate sample is generated, which reads it for the packets lost since its
    // reference.
    ctl->ctl_lost_pkts_number += lost;
    ctl->sampler.loss = lost;
    if (lost == 0) {
        return;
    }

    kvr_log(conn->log, KVR_LOG_DEBUG, "|OnLostDetection|largest_lost sent time: %lu|", largest_lost_sent);
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    if (cb != nullptr && cb->kvr_cong_ctl_on_lost != nullptr) {
        // Called once per pass with the send time of the latest lost packet, not once per packet,
        // so a burst of losses reaches the controller as one event.
        cb->kvr_cong_ctl_on_lost(ctl->ctl_cong, largest_lost_sent);
    }

    // Persistent congestion: after more than one probe timeout, even the latest lost packet is
    // older than three probe timeouts. With srtt 40000, rttvar 5000 and a peer delay of 25 ms, one
    // timeout is 40000 + 20000 + 25000 = 85000 and the limit is 255000. A controller without a
    // reset slot is not checked.
    if (ctl->ctl_first_rtt_sample_time != 0 && cb != nullptr && cb->kvr_cong_ctl_reset_cwnd != nullptr &&
        ctl->ctl_pto_count > 1) {
        const kvr_usec_t pto = kvr_add_sat(rtt_spread(ctl), peer_max_ack_delay(conn));
        const kvr_usec_t period = kvr_mul_sat(pto, 3);
        if (kvr_time_diff(now, largest_lost_sent) > period) {
            ctl->ctl_max_bytes_in_flight = 0;
            kvr_log(conn->log, KVR_LOG_DEBUG,
                    "|OnLostDetection|persistent_congestion|reset_rtt|old_srtt:%ui|old_rttvar:%ui|old_minrtt:%ui|",
                    ctl->ctl_srtt, ctl->ctl_rttvar, ctl->ctl_minrtt);
            init_estimator(ctl);
            // Makes the next RTT replace the estimate, as on a new path; the old values no longer
            // describe the network.
            ctl->ctl_first_rtt_sample_time = 0;
            cb->kvr_cong_ctl_reset_cwnd(ctl->ctl_cong);
        }
    }

    kvr_send_ctl_info_t &info = ctl->ctl_info;
    // Writes at most one record per interval. The lost count includes this pass explicitly,
    // because ctl_lost_count grows only when the resends leave.
    if (now >= kvr_add_sat(info.last_lost_time, info.record_interval)) {
        info.last_lost_time = now;
        info.last_lost_count = uint64_t{lost} + ctl->ctl_lost_count;
        info.last_send_count = ctl->ctl_send_count;
        kvr_log(conn->log, KVR_LOG_STATS,
                "|%s |lost interval:%ui|lost_count:%ui|send_count:%ui|pkt_num:%ui|po_send_time:%ui|srtt:%ui|cwnd:%ud|"
                "bw:%ui|conn_life:%ui|now:%ui|last_lost_time:%ui|",
                kvr_conn_addr_str(conn), info.record_interval, info.last_lost_count, info.last_send_count,
                ctl->ctl_largest_acked[pns], largest_lost_sent, ctl->ctl_srtt,
                kvr_clamp_u32(kvr_send_ctl_get_cwnd(ctl)), kvr_send_ctl_get_est_bw(ctl),
                kvr_time_diff(now, conn->conn_create_time), now, info.last_lost_time);
    }
}

}  // namespace

void kvr_send_ctl_on_packet_acked(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, kvr_usec_t now,
                                  int do_cc) {
    notice_queue notices(send_ctl->ctl_conn);
    on_packet_acked(send_ctl, packet_out, now, do_cc, notices);
}

void kvr_send_ctl_detect_lost(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue, kvr_pkt_num_space_t pns,
                              kvr_usec_t now) {
    notice_queue notices(send_ctl->ctl_conn);
    detect_lost(send_ctl, send_queue, pns, now, notices);
}

bool kvr_send_ctl_indirectly_ack_or_drop_po(kvr_connection_t *conn, kvr_packet_out_t *packet_out) {
    // Notices go out after the release: an application that re-enters from
    // them must find no copy parked off every list.
    notice_queue notices(conn);
    kvr_send_queue_release_batch released(conn->conn_send_queue);
    return indirectly_ack_or_drop(conn, packet_out, notices, released);
}

bool kvr_send_ctl_indirectly_ack_or_drop_po(kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                            kvr_send_queue_release_batch &released) {
    notice_queue notices(conn);
    return indirectly_ack_or_drop(conn, packet_out, notices, released);
}

void kvr_send_ctl_on_dgram_dropped(kvr_connection_t *conn, kvr_packet_out_t *packet_out) {
    // The bytes have to leave the counters now, since a dropped packet will see neither an
    // acknowledgement nor a loss that would remove them.
    if ((packet_out->po_flag & KVR_POF_IN_FLIGHT) != 0) {
        kvr_send_ctl_decrease_inflight(conn, packet_out);
    }
    packet_out->po_flag |= KVR_POF_DROPPED_DGRAM;
    if (packet_out->po_origin != nullptr) {
        packet_out->po_origin->po_flag |= KVR_POF_DROPPED_DGRAM;
    }
}

// Takes a packet out of flight. Every way out of flight in this code comes through here, and a
// second call for the same packet returns at the flag test. The flag is cleared even when the path
// is gone, because then no counter is left to correct.
void kvr_send_ctl_decrease_inflight(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if ((po->po_flag & KVR_POF_IN_FLIGHT) == 0 || !ack_eliciting(po)) {
        return;
    }
    po->po_flag &= ~KVR_POF_IN_FLIGHT;
    kvr_send_ctl_t *ctl = ctl_of_packet(conn, po);
    if (ctl == nullptr || !valid_pns(po->po_pkt.pkt_pns)) {
        return;
    }
    // Stops at 0 instead of wrapping, because a wrapped count would look like a huge amount in
    // flight and block the path.
    auto sub = [](uint32_t &v, uint32_t n) { v = static_cast<uint32_t>(kvr_sub_sat(v, n)); };
    sub(ctl->ctl_bytes_ack_eliciting_inflight[po->po_pkt.pkt_pns], po->po_used_size);
    sub(ctl->ctl_bytes_in_flight, po->po_used_size);
    // Canceled bytes leave a hole in the sending that is not the network's doing, so the path is
    // marked application-limited until what remains in flight has been delivered. As elsewhere, 1
    // stands in for a mark of 0.
    if ((po->po_flag & KVR_POF_INFLIGHT_CANCELED) != 0) {
        po->po_flag &= ~KVR_POF_INFLIGHT_CANCELED;
        ctl->ctl_app_limited = ctl->ctl_delivered + ctl->ctl_bytes_in_flight;
        if (ctl->ctl_app_limited == 0) {
            ctl->ctl_app_limited = 1;
        }
    }
}

// Goes through the packet's stream records and completes the resets in them. Both kinds of reset
// frame use it, and a packet may hold records of several streams.
void kvr_send_ctl_on_reset_stream_acked(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out) {
    kvr_connection_t *conn = send_ctl->ctl_conn;
    for (uint32_t i = 0; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
        const kvr_po_stream_frame_t &rec = packet_out->po_stream_frames[i];
        if (!rec.ps_is_used) {
            break;
        }
        kvr_stream_t *s = kvr_find_stream_by_id(rec.ps_stream_id, conn->streams_hash);
        if (s == nullptr) {
            continue;
        }
        // The stream is told the size up to which data was still to be delivered; whether it is
        // finished depends on that data too. After the connection has started closing this is
        // skipped.
        if (rec.ps_is_reset_at) {
            if (conn->conn_state <= KVR_CONN_STATE_ESTABED) {
                kvr_stream_on_reset_at_acked(s, rec.ps_reset_at_size);
            }
        } else if (rec.ps_is_reset && s->stream_state_send == KVR_SEND_STREAM_ST_RESET_SENT) {
            // Reached only from RESET_SENT, so a second acknowledgement of the same reset changes
            // nothing.
            s->stream_state_send = KVR_SEND_STREAM_ST_RESET_RECVD;
            kvr_stream_maybe_need_close(s);
        }
    }
}

// ---- timers ----

kvr_usec_t kvr_send_ctl_get_earliest_loss_time(kvr_send_ctl_t *send_ctl, kvr_pkt_num_space_t *pns_ret) {
    kvr_usec_t earliest = 0;
    kvr_pkt_num_space_t pns = KVR_PNS_INIT;
    for (int s = 0; s < KVR_PNS_N; s++) {
        const kvr_usec_t t = send_ctl->ctl_loss_time[s];
        // 0 means that the space has no deadline. The comparison is strict, so on a tie the lower
        // space wins.
        if (t != 0 && (earliest == 0 || t < earliest)) {
            earliest = t;
            pns = static_cast<kvr_pkt_num_space_t>(s);
        }
    }
    if (pns_ret != nullptr) {
        *pns_ret = pns;
    }
    return earliest;
}

// Returns when the next probe is due and, through pns_ret, for which space. The base duration
// comes from the RTT estimate or the settings and grows with ctl_pto_count. The time counts from
// the last ack-eliciting send of a space, or from now when nothing is in flight. If bytes are in
// flight but no space qualifies, the result is UINT64_MAX.
kvr_usec_t kvr_send_ctl_get_pto_time_and_space(kvr_send_ctl_t *send_ctl, kvr_usec_t now,
                                               kvr_pkt_num_space_t *pns_ret) {
    kvr_connection_t *conn = send_ctl->ctl_conn;
    const kvr_conn_settings_t &s = conn->conn_settings;
    const uint32_t count = send_ctl->ctl_pto_count;

    double factor;
    // The usual factor of 2 is an exact shift: a count of 3 gives 8. From 16 on the cap is used,
    // which also keeps the shift within the 32-bit type.
    if (std::fabs(s.pto_backoff_factor - 2.0) < 1e-7) {
        factor = count >= 16 ? PTO_FACTOR_MAX : static_cast<double>(uint32_t{1} << count);
    } else {
        factor = std::pow(s.pto_backoff_factor, static_cast<double>(count));
    }
    // Also catches NaN and negative results, which no conversion may see.
    if (!(factor <= PTO_FACTOR_MAX)) {
        factor = PTO_FACTOR_MAX;
    } else if (!(factor >= 0.0)) {
        factor = 0.0;
    }

    kvr_usec_t duration = rtt_spread(send_ctl);
    if (s.control_pto_value) {
        // RTT samples of 0 (a coarse receive clock) would make srtt + srtt/4
        // a zero timeout: probes at every wake-up, however often backed off.
        duration = kvr_add_sat(send_ctl->ctl_srtt, send_ctl->ctl_srtt / 4);
        if (duration < GRANULARITY) {
            duration = GRANULARITY;
        }
    }
    // Until the first RTT sample a configured initial duration overrides both calculations above.
    if (send_ctl->ctl_first_rtt_sample_time == 0 && s.initial_pto_duration != 0) {
        duration = s.initial_pto_duration;
    }
    auto scale = [factor](kvr_usec_t v) -> kvr_usec_t {
        const double d = static_cast<double>(v) * factor;
        // The constant is 2^64 as a double. Converting a value that large to a 64-bit integer is
        // undefined, so it becomes the largest time instead.
        return d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<kvr_usec_t>(d);
    };
    const kvr_usec_t backoff = scale(duration);
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|srtt:%ud|rtt_var:%ud|pto_duration:%ud|backoff_factor:%.2f|backoff:%.2f|pto_cnt:%d|max_ack_delay:%d|",
            kvr_clamp_u32(send_ctl->ctl_srtt), kvr_clamp_u32(send_ctl->ctl_rttvar), kvr_clamp_u32(duration), factor,
            static_cast<double>(backoff), static_cast<int>(count),
            static_cast<int>(kvr_clamp_u32(conn->remote_settings.max_ack_delay)));

    // This case serves a client still waiting for proof that the server validated its address. It
    // probes in the handshake space as soon as it can encrypt there, otherwise in the initial
    // space.
    if (send_ctl->ctl_bytes_in_flight == 0) {
        if (peer_completed_addr_validation(send_ctl)) {
            kvr_log(conn->log, KVR_LOG_WARN, "|exception|handshake not confirmed");
        }
        const bool hsk_keys =
            conn->tls != nullptr && kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_TX_WRITE);
        if (pns_ret != nullptr) {
            *pns_ret = hsk_keys ? KVR_PNS_HSK : KVR_PNS_INIT;
        }
        return kvr_add_sat(now, backoff);
    }

    kvr_usec_t earliest = UINT64_MAX;
    kvr_pkt_num_space_t pns = KVR_PNS_INIT;
    bool found = false;  // a saturated time still names its space
    for (int i = 0; i < KVR_PNS_N; i++) {
        const auto space = static_cast<kvr_pkt_num_space_t>(i);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|conn:%p|path:%ui|PNS: %ud, unacked: %ud|", vp(conn),
                path_id_of(send_ctl), static_cast<uint32_t>(i), send_ctl->ctl_bytes_ack_eliciting_inflight[i]);
        // A space with nothing ack-eliciting outstanding has nothing to probe for, and its last
        // send time would be out of date.
        if (send_ctl->ctl_bytes_ack_eliciting_inflight[i] == 0) {
            continue;
        }
        kvr_usec_t t = kvr_add_sat(send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[i], backoff);
        if (space == KVR_PNS_APP_DATA) {
            // Application data gets no probe timeout before the handshake is confirmed, as the
            // peer may not yet be able to read or acknowledge it.
            if (!handshake_confirmed(conn)) {
                kvr_log(conn->log, KVR_LOG_DEBUG, "|handshake not confirmed|");
                break;
            }
            // Only in this space may the peer delay its ACKs, and that allowance backs off too.
            // With a base of 60000, a factor of 2 and a delay of 25 ms, the probe is due 120000 +
            // 50000 = 170000 us after the last send.
            t = kvr_add_sat(t, scale(peer_max_ack_delay(conn)));
        }
        if (!found || t < earliest) {
            found = true;
            earliest = t;
            pns = space;
        }
    }
    if (pns_ret != nullptr) {
        *pns_ret = pns;
    }
    return earliest;
}

// One timer serves two purposes, in a fixed order: a pending loss deadline comes first, and
// otherwise it runs to the next probe timeout. It is stopped when the amplification limit forbids
// sending, or when nothing is outstanding and the peer needs no help with address validation. Call
// it again whenever one of these inputs changes.
void kvr_send_ctl_set_loss_detection_timer(kvr_send_ctl_t *send_ctl) {
    if (send_ctl == nullptr) {
        return;
    }
    kvr_connection_t *conn = send_ctl->ctl_conn;
    kvr_timer_manager_t *tm = &send_ctl->path_timer_manager;
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const uint64_t path_id = path_id_of(send_ctl);
    kvr_pkt_num_space_t pns = KVR_PNS_INIT;

    const kvr_usec_t loss_time = kvr_send_ctl_get_earliest_loss_time(send_ctl, &pns);
    if (loss_time != 0) {
        const kvr_usec_t interval = kvr_time_diff(loss_time, now);
        kvr_timer_set(tm, KVR_TIMER_LOSS_DETECTION, now, interval);
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|kvr_timer_set|earliest loss time|KVR_TIMER_LOSS_DETECTION|conn:%p|path:%ui|pns:%d|expire:%ui|"
                "now:%ui|interval:%ui|",
                vp(conn), path_id, static_cast<int>(pns), kvr_add_sat(now, interval), now, interval);
        return;
    }

    // A probe could not be sent anyway. kvr_send_ctl_on_dgram_received sets the timer again when
    // new bytes from the peer lift the limit.
    if (amplification_limited(send_ctl)) {
        kvr_timer_unset(tm, KVR_TIMER_LOSS_DETECTION);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|amplification limit|stop timer|conn:%p|path:%ui|", vp(conn), path_id);
        return;
    }

    uint64_t eliciting = 0;
    for (uint32_t b : send_ctl->ctl_bytes_ack_eliciting_inflight) {
        eliciting += b;
    }
    // Without the second condition a client with nothing in flight would stop its timer, and both
    // sides could wait for each other if the server is blocked.
    if (eliciting == 0 && peer_completed_addr_validation(send_ctl)) {
        kvr_timer_unset(tm, KVR_TIMER_LOSS_DETECTION);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|unset|no ack-eliciting pkts in flight|conn:%p|path:%ui|", vp(conn),
                path_id);
        return;
    }

    const kvr_usec_t pto = kvr_send_ctl_get_pto_time_and_space(send_ctl, now, &pns);
    const kvr_usec_t interval = kvr_time_diff(pto, now);
    kvr_timer_set(tm, KVR_TIMER_LOSS_DETECTION, now, interval);
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|kvr_timer_set|update|PTO|KVR_TIMER_LOSS_DETECTION|conn:%p|path:%ui|pns:%d|expire:%ui|now:%ui|"
            "interval:%ui|pto_count:%ud|srtt:%ui",
            vp(conn), path_id, static_cast<int>(pns), kvr_add_sat(now, interval), now, interval,
            send_ctl->ctl_pto_count, send_ctl->ctl_srtt);
}

void kvr_send_ctl_rearm_ld_timer(kvr_send_ctl_t *send_ctl) {
    // A running timer is left alone, so repeated calls do not postpone it.
    if (!kvr_timer_is_set(&send_ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION)) {
        kvr_send_ctl_set_loss_detection_timer(send_ctl);
    }
}

void kvr_send_ctl_on_pns_discard(kvr_send_ctl_t *send_ctl, kvr_pkt_num_space_t pns) {
    if (!valid_pns(pns)) {
        return;
    }
    // The in-flight bytes of the space are not cleared here. Its packets have to leave through
    // kvr_send_ctl_decrease_inflight before this call; a space with bytes left would be timed from
    // a send time of 0.
    send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[pns] = 0;
    send_ctl->ctl_loss_time[pns] = 0;
    // Dropping a space means that the handshake has advanced, so the backoff starts over, and the
    // timer is then computed from the remaining spaces.
    send_ctl->ctl_pto_count = 0;
    kvr_log(log_of(send_ctl), KVR_LOG_INFO, "|kvr_send_ctl_set_loss_detection_timer on discard pns:%ud",
            static_cast<uint32_t>(pns));
    kvr_send_ctl_set_loss_detection_timer(send_ctl);
}

// ---- anti-amplification ----

bool kvr_send_ctl_check_anti_amplification(kvr_send_ctl_t *send_ctl, size_t send_bytes) {
    const kvr_connection_t *conn = send_ctl->ctl_conn;
    if (!is_server(conn) || send_ctl->ctl_bytes_send == 0 || !addr_unvalidated(send_ctl)) {
        return false;
    }
    // Up to exactly limit x received may go out; one byte more may not.
    const uint64_t after = kvr_add_sat(send_ctl->ctl_bytes_send, send_bytes != 0 ? send_bytes : 1);
    // With a limit of 3, 1200 bytes received and 2400 sent, another 1200 reach exactly 3600 and
    // are allowed, while 1201 are refused. A size of 0 is asked as 1 byte, so it tells whether
    // anything at all may go out.
    return after > amplification_budget(send_ctl);
}

void kvr_send_ctl_on_dgram_received(kvr_send_ctl_t *send_ctl, size_t dgram_size) {
    // Read before the bytes are added: only the change from blocked to unblocked restarts the
    // timer, which was stopped because of the limit.
    const bool was_blocked = amplification_limited(send_ctl);
    send_ctl->ctl_bytes_recv = kvr_add_sat(send_ctl->ctl_bytes_recv, dgram_size);
    send_ctl->ctl_recv_count++;
    if (was_blocked && !amplification_limited(send_ctl)) {
        kvr_log(log_of(send_ctl), KVR_LOG_DEBUG, "|anti-amplification state unlock|");
        kvr_send_ctl_set_loss_detection_timer(send_ctl);
    }
}

// ---- getters ----

uint64_t kvr_send_ctl_get_est_bw(kvr_send_ctl_t *send_ctl) {
    const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
    if (cb == nullptr) {
        return 0;
    }
    // A controller with an estimate of its own is asked directly; for the others one window per
    // round trip stands in for the bandwidth.
    if (cb->kvr_cong_ctl_get_bandwidth_estimate != nullptr) {
        return cb->kvr_cong_ctl_get_bandwidth_estimate(send_ctl->ctl_cong);
    }
    kvr_usec_t srtt = send_ctl->ctl_srtt;
    // Samples of 0 can bring srtt to 0, which could not serve as a divisor, so the configured
    // initial RTT is used.
    if (srtt == 0) {
        srtt = send_ctl->ctl_conn->conn_settings.initial_rtt;
    }
    // Bytes per second: a window of 60000 and an srtt of 30000 us give 2000000.
    return kvr_mul_div_sat(kvr_send_ctl_get_cwnd(send_ctl), 1000000, srtt);
}

bool kvr_send_ctl_is_cwnd_limited(kvr_send_ctl_t *send_ctl) {
    const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
    const bool slow_start =
        cb != nullptr && cb->kvr_cong_ctl_in_slow_start != nullptr && cb->kvr_cong_ctl_in_slow_start(send_ctl->ctl_cong);
    // Outside slow start the answer is the flag from the last counted send. In slow start using
    // more than half of the window is enough, so that the window can keep growing: with a window
    // of 40000 and a peak of 25000 in flight, 40000 is below 50000 and the path counts as limited.
    if (!slow_start) {
        return send_ctl->ctl_is_cwnd_limited != 0;
    }
    const uint64_t cwnd = kvr_send_ctl_get_cwnd(send_ctl);
    const uint64_t twice = uint64_t{send_ctl->ctl_max_bytes_in_flight} * 2;
    kvr_log(log_of(send_ctl), KVR_LOG_DEBUG, "|cwnd: %ud, 2*max_inflight: %ud|", kvr_clamp_u32(cwnd),
            kvr_clamp_u32(twice));
    return cwnd < twice;
}

kvr_usec_t kvr_send_ctl_calc_pto(const kvr_send_ctl_t *send_ctl) {
    // The plain probe timeout, without the backoff or the configured overrides that
    // kvr_send_ctl_get_pto_time_and_space applies. The peer's ACK delay is always included.
    return kvr_add_sat(rtt_spread(send_ctl), peer_max_ack_delay(send_ctl->ctl_conn));
}
