// Per-path send controller: RTT estimate, loss detection and probe
// timeouts, bytes in flight, the congestion controller with its table, the
// pacer, the delivery-rate sampler and the path's timer manager.
#ifndef KVR_TRANSPORT_RECOVERY_SEND_CTL_H
#define KVR_TRANSPORT_RECOVERY_SEND_CTL_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/base/kvr_defs.h"
#include "src/transport/recovery/kvr_pacing.h"
#include "src/transport/recovery/kvr_sample.h"
#include "src/transport/conn/kvr_timer.h"

struct kvr_path_ctx_t;
struct kvr_pn_ctl_t;
struct kvr_send_queue_t;
struct kvr_packet_out_t;
struct kvr_ack_info_t;

// Largest acknowledged / received number before any arrived.
inline constexpr kvr_packet_number_t KVR_SEND_CTL_PN_NONE = ~kvr_packet_number_t{0};
inline constexpr kvr_usec_t KVR_SEND_CTL_MINRTT_NONE = 0xFFFFFFFF;

// Statistics recording state of the controller's periodic log lines.
struct kvr_send_ctl_info_t {
    kvr_usec_t last_record_time;
    kvr_usec_t last_rtt_time;
    kvr_usec_t last_lost_time;
    kvr_usec_t last_bw_time;
    kvr_usec_t record_interval;
    kvr_usec_t rtt_change_threshold;
    uint64_t bw_change_threshold;  // percent
    uint64_t last_lost_count;
    uint64_t last_send_count;
};

struct kvr_send_ctl_t {
    kvr_connection_t *ctl_conn;
    kvr_path_ctx_t *ctl_path;

    kvr_packet_number_t ctl_largest_acked[KVR_PNS_N];
    kvr_usec_t ctl_largest_acked_sent_time[KVR_PNS_N];  // non-zero once an ACK arrived in the space
    kvr_packet_number_t ctl_largest_received[KVR_PNS_N];
    kvr_usec_t ctl_largest_recv_time[KVR_PNS_N];
    uint32_t ctl_ack_eliciting_pkt[KVR_PNS_N];
    kvr_usec_t ctl_loss_time[KVR_PNS_N];
    kvr_usec_t ctl_last_inflight_pkt_sent_time;
    kvr_usec_t ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_N];
    kvr_packet_number_t ctl_last_sent_ack_eliciting_packet_number[KVR_PNS_N];

    kvr_usec_t ctl_srtt;
    kvr_usec_t ctl_rttvar;
    kvr_usec_t ctl_minrtt;
    kvr_usec_t ctl_latest_rtt;
    kvr_usec_t ctl_first_rtt_sample_time;  // 0 while there is no sample

    // Count, sum and sum of squares of RTT samples in milliseconds.
    uint64_t ctl_update_latest_rtt_count;
    uint64_t ctl_latest_rtt_sum;
    uint64_t ctl_latest_rtt_square_sum;

    kvr_timer_manager_t path_timer_manager;

    uint32_t ctl_pto_count;
    uint32_t ctl_send_count;
    uint32_t ctl_lost_count;
    uint32_t ctl_tlp_count;
    uint32_t ctl_spurious_loss_count;
    uint32_t ctl_lost_dgram_cnt;

    // Ring of the last three times the path was cwnd-limited (microseconds).
    kvr_msec_t ctl_recent_cwnd_limitation_time[3];
    uint8_t ctl_cwndlim_update_idx;

    uint32_t ctl_recv_count;
    uint32_t ctl_dgram_send_count;
    uint32_t ctl_dgram_recv_count;
    uint32_t ctl_reinj_dgram_send_count;
    uint32_t ctl_reinj_dgram_recv_count;

    uint32_t ctl_max_bytes_in_flight;
    uint8_t ctl_is_cwnd_limited;
    uint32_t ctl_bytes_in_flight;
    uint32_t ctl_bytes_ack_eliciting_inflight[KVR_PNS_N];
    uint32_t ctl_prior_bytes_in_flight;

    uint64_t ctl_bytes_send;
    uint64_t ctl_bytes_recv;
    uint64_t ctl_app_bytes_send;
    uint64_t ctl_app_bytes_recv;

    const kvr_cong_ctrl_callback_t *ctl_cong_callback;
    void *ctl_cong;

    kvr_pacing_t ctl_pacing;

    uint64_t ctl_prior_delivered;
    uint64_t ctl_delivered;
    uint64_t ctl_app_limited;  // 0, or the delivered count that ends the application-limited phase
    kvr_usec_t ctl_delivered_time;
    kvr_usec_t ctl_first_sent_time;
    uint32_t ctl_lost_pkts_number;

    kvr_packet_number_t ctl_reordering_packet_threshold;
    int32_t ctl_reordering_time_threshold_shift;

    kvr_sample_t sampler;

    kvr_send_ctl_info_t ctl_info;

    // Current and previous window.
    uint32_t ctl_recent_send_count[2];
    uint32_t ctl_recent_lost_count[2];
    kvr_usec_t ctl_recent_stats_timestamp;

    uint64_t ctl_ack_sent_cnt;
};

// ---- lifecycle ----

// From the connection's pool; NULL when it cannot allocate.
kvr_send_ctl_t *kvr_send_ctl_create(kvr_path_ctx_t *path);
void kvr_send_ctl_destroy(kvr_send_ctl_t *send_ctl);
// After a Retry: estimator and loss state as at creation, every queued and
// unacknowledged packet back on the send list.
void kvr_send_ctl_reset(kvr_send_ctl_t *send_ctl);

// ---- send gate and bookkeeping ----

// The send loop's gate: window, then pacer.
bool kvr_send_packet_check_cc(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes,
                              kvr_usec_t now);
// The window alone, for the path schedulers.
bool kvr_send_packet_cwnd_allows(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes,
                                 kvr_usec_t now);
// The window test without the exemption of ACK-only packets.
bool kvr_send_ctl_can_send(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, uint32_t schedule_bytes);
void kvr_send_ctl_on_packet_sent(kvr_send_ctl_t *send_ctl, kvr_pn_ctl_t *pn_ctl, kvr_packet_out_t *packet_out,
                                 kvr_usec_t now);

// ---- acknowledgement and loss ----

// 0 or -KVR_EPROTO.
kvr_int_t kvr_send_ctl_on_ack_received(kvr_send_ctl_t *send_ctl, kvr_pn_ctl_t *pn_ctl, kvr_send_queue_t *send_queue,
                                       const kvr_ack_info_t *ack_info, kvr_usec_t ack_recv_time,
                                       bool ack_on_same_path);
void kvr_send_ctl_on_packet_acked(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out, kvr_usec_t now,
                                  int do_cc);
void kvr_send_ctl_detect_lost(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue, kvr_pkt_num_space_t pns,
                              kvr_usec_t now);
void kvr_send_ctl_set_loss_detection_timer(kvr_send_ctl_t *send_ctl);
// Arms LOSS_DETECTION only when it is not armed.
void kvr_send_ctl_rearm_ld_timer(kvr_send_ctl_t *send_ctl);
kvr_usec_t kvr_send_ctl_get_pto_time_and_space(kvr_send_ctl_t *send_ctl, kvr_usec_t now,
                                               kvr_pkt_num_space_t *pns_ret);
// Earliest non-zero loss time and its space (ties keep the lower); 0 for none.
kvr_usec_t kvr_send_ctl_get_earliest_loss_time(kvr_send_ctl_t *send_ctl, kvr_pkt_num_space_t *pns_ret);
void kvr_send_ctl_on_pns_discard(kvr_send_ctl_t *send_ctl, kvr_pkt_num_space_t pns);

// ---- anti-amplification ----

void kvr_send_ctl_on_dgram_received(kvr_send_ctl_t *send_ctl, size_t dgram_size);
bool kvr_send_ctl_check_anti_amplification(kvr_send_ctl_t *send_ctl, size_t send_bytes);

// ---- packets that leave flight without a loss ----

// True when the packet was released because it or its origin was acknowledged
// or its datagram was dropped.
bool kvr_send_ctl_indirectly_ack_or_drop_po(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// The same inside a walk over a packet list: an original freed by releasing
// its copy may be the walk's next packet, so originals wait in `released`
// until the walk is over.
class kvr_send_queue_release_batch;
bool kvr_send_ctl_indirectly_ack_or_drop_po(kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                            kvr_send_queue_release_batch &released);
void kvr_send_ctl_on_dgram_dropped(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// Takes an in-flight, ack-eliciting packet out of its path's bytes in flight.
void kvr_send_ctl_decrease_inflight(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
void kvr_send_ctl_on_reset_stream_acked(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out);

// ---- getters ----

inline kvr_usec_t kvr_send_ctl_get_srtt(const kvr_send_ctl_t *send_ctl) { return send_ctl->ctl_srtt; }
inline bool kvr_send_ctl_ack_received_in_pns(const kvr_send_ctl_t *send_ctl, kvr_pkt_num_space_t pns) {
    return send_ctl->ctl_largest_acked_sent_time[pns] != 0;
}
// (lost + probes) / sent; 0 when nothing was sent.
inline float kvr_send_ctl_get_retrans_rate(const kvr_send_ctl_t *send_ctl) {
    if (send_ctl->ctl_send_count == 0) {
        return 0.0f;
    }
    return static_cast<float>(uint64_t{send_ctl->ctl_lost_count} + send_ctl->ctl_tlp_count) /
           static_cast<float>(send_ctl->ctl_send_count);
}
inline float kvr_send_ctl_get_spurious_loss_rate(const kvr_send_ctl_t *send_ctl) {
    if (send_ctl->ctl_send_count == 0) {
        return 0.0f;
    }
    return static_cast<float>(send_ctl->ctl_spurious_loss_count) / static_cast<float>(send_ctl->ctl_send_count);
}
uint64_t kvr_send_ctl_get_est_bw(kvr_send_ctl_t *send_ctl);
// Bytes per second, as the pacer computes it.
uint64_t kvr_send_ctl_get_pacing_rate(kvr_send_ctl_t *send_ctl);
bool kvr_send_ctl_is_cwnd_limited(kvr_send_ctl_t *send_ctl);
// srtt + max(4 rttvar, 1 ms) + the peer's max_ack_delay.
kvr_usec_t kvr_send_ctl_calc_pto(const kvr_send_ctl_t *send_ctl);

// The congestion window through the controller's table; 0 without one.
inline uint64_t kvr_send_ctl_get_cwnd(const kvr_send_ctl_t *send_ctl) {
    const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
    if (cb == nullptr || cb->kvr_cong_ctl_get_cwnd == nullptr) {
        return 0;
    }
    return cb->kvr_cong_ctl_get_cwnd(send_ctl->ctl_cong);
}

#endif
