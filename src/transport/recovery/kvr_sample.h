// Delivery-rate sampling: packets are stamped when sent, every newly
// acknowledged packet updates the sample, and one sample is completed per
// ACK frame for the rate-based congestion controllers.
#ifndef KVR_TRANSPORT_RECOVERY_SAMPLE_H
#define KVR_TRANSPORT_RECOVERY_SAMPLE_H

#include <kavri/kavri_typedef.h>

#include <cstdint>

struct kvr_send_ctl_t;
struct kvr_send_queue_t;
struct kvr_packet_out_t;

typedef enum {
    KVR_RATE_SAMPLE_VALID = 0,
    KVR_RATE_SAMPLE_ACK_NOTHING = 1,
    KVR_RATE_SAMPLE_INTERVAL_TOO_SAMLL = 2,
} kvr_sample_type_t;

struct kvr_sample_t {
    kvr_usec_t now;
    uint64_t prior_delivered;
    kvr_usec_t interval;
    uint32_t delivered;
    uint32_t acked;
    uint32_t bytes_inflight;
    uint32_t prior_inflight;
    kvr_usec_t rtt;
    uint32_t is_app_limited;
    uint32_t loss;
    uint64_t total_acked;
    kvr_usec_t srtt;
    kvr_usec_t prior_time;
    kvr_usec_t ack_elapse;
    kvr_usec_t send_elapse;
    uint32_t delivery_rate;
    kvr_usec_t lagest_ack_time;
    kvr_send_ctl_t *send_ctl;  // kept across resets
    kvr_usec_t po_sent_time;
    uint32_t prior_lost;
    uint64_t tx_in_flight;
    uint32_t lost_pkts;
    uint32_t total_lost_pkts;
};

// Stamps a packet about to leave with the path's delivery state.
void kvr_sample_on_sent(kvr_packet_out_t *packet_out, kvr_send_ctl_t *send_ctl, kvr_usec_t now);
// Zeroes the sample for a new ACK; the owning controller stays.
void kvr_init_sample_before_ack(kvr_sample_t *sampler);
// One newly acknowledged packet.
void kvr_update_sample(kvr_sample_t *sampler, kvr_packet_out_t *packet, kvr_send_ctl_t *send_ctl, kvr_usec_t now);
// Completes the sample once the ACK's packets and losses are counted.
kvr_sample_type_t kvr_generate_sample(kvr_sample_t *sampler, kvr_send_ctl_t *send_ctl, kvr_usec_t now);
// True when the path has just become application-limited; marks where that
// phase ends.
bool kvr_sample_check_app_limited(kvr_sample_t *sampler, kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue);

#endif
