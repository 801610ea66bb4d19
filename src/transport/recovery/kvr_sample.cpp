/*
 * Measures how fast a path delivers data. Each packet is stamped on sending with the path's
 * running totals and clocks; when it is acknowledged, the difference between those stamps and the
 * current totals gives the bytes delivered and the time that took. For each ACK the sample is
 * first reset, then updated per acknowledged packet, and completed once losses are counted, in
 * that order. The controller's delivered count also serves as the mark at which an
 * application-limited phase ends.
 */
#include "src/transport/recovery/kvr_sample.h"

#include "src/common/kvr_log.h"
#include "src/common/kvr_sat_math.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"

namespace {

kvr_log_t *ctl_log(const kvr_send_ctl_t *send_ctl) { return send_ctl->ctl_conn->log; }

// Differences of running counters: a reference ahead of the counter (which
// only a reset can cause) yields 0, not a wrapped count.
constexpr uint64_t counter_diff(uint64_t now_count, uint64_t then_count) {
    return kvr_sub_sat(now_count, then_count);
}

}  // namespace

void kvr_sample_on_sent(kvr_packet_out_t *packet_out, kvr_send_ctl_t *send_ctl, kvr_usec_t now) {
    // After an idle spell both clocks restart at this packet, so that the silence is not counted
    // as transfer time. The test needs the in-flight count from before this packet is added.
    if (send_ctl->ctl_bytes_in_flight == 0) {
        send_ctl->ctl_first_sent_time = now;
        send_ctl->ctl_delivered_time = now;
    }
    packet_out->po_delivered_time = send_ctl->ctl_delivered_time;
    packet_out->po_first_sent_time = send_ctl->ctl_first_sent_time;
    packet_out->po_delivered = send_ctl->ctl_delivered;
    packet_out->po_is_app_limited = send_ctl->ctl_app_limited != 0 ? 1 : 0;
    packet_out->po_lost = send_ctl->ctl_lost_pkts_number;
    // The packet adds its own size here because the controller's counter does not include it yet:
    // 12000 bytes in flight and a packet of 1200 give 13200.
    packet_out->po_tx_in_flight = uint64_t{send_ctl->ctl_bytes_in_flight} + packet_out->po_used_size;
}

void kvr_init_sample_before_ack(kvr_sample_t *sampler) {
    kvr_send_ctl_t *owner = sampler->send_ctl;
    *sampler = kvr_sample_t{};
    sampler->send_ctl = owner;
}

void kvr_update_sample(kvr_sample_t *sampler, kvr_packet_out_t *packet, kvr_send_ctl_t *send_ctl, kvr_usec_t now) {
    // A zero po_delivered_time marks a packet already sampled; it is cleared at the end of this
    // function, so a second call cannot add the same bytes to ctl_delivered again.
    if (packet->po_delivered_time == 0) {
        kvr_log(ctl_log(send_ctl), KVR_LOG_DEBUG, "|packet:%ui already acked|", packet->po_pkt.pkt_num);
        return;
    }

    send_ctl->ctl_delivered += packet->po_used_size;
    send_ctl->ctl_delivered_time = now;

    // The most recently sent packet of the ACK is the sample's reference.
    if (sampler->prior_delivered == 0 || sampler->prior_delivered < packet->po_delivered) {
        const bool confirmed = (send_ctl->ctl_conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0;
        sampler->prior_lost = packet->po_lost;
        sampler->tx_in_flight = packet->po_tx_in_flight;
        sampler->prior_delivered = packet->po_delivered;
        sampler->prior_time = packet->po_delivered_time;
        // Handshake traffic is paced by the handshake, not by the path.
        sampler->is_app_limited = confirmed ? packet->po_is_app_limited : 1;
        sampler->send_elapse = kvr_time_diff(packet->po_sent_time, packet->po_first_sent_time);
        sampler->ack_elapse = kvr_time_diff(now, packet->po_delivered_time);
        // Packets sent from now on measure their send interval from this packet's send time, which
        // makes successive samples cover successive stretches of sending.
        send_ctl->ctl_first_sent_time = packet->po_sent_time;
        sampler->lagest_ack_time = now;
        kvr_log(ctl_log(send_ctl), KVR_LOG_DEBUG,
                "|sampler_update|prior_lost:%ud|tx_in_flight:%ui|prior_delivered:%ui|prior_time:%ui|"
                "is_app_limited:%ud|send_elapse:%ui|ack_elapse:%ui|ctl_first_sent_time:%ui|lagest_ack_time:%ui|"
                "curr_delivered:%ui|",
                sampler->prior_lost, sampler->tx_in_flight, sampler->prior_delivered, sampler->prior_time,
                sampler->is_app_limited, sampler->send_elapse, sampler->ack_elapse, send_ctl->ctl_first_sent_time,
                sampler->lagest_ack_time, send_ctl->ctl_delivered);
    }

    sampler->po_sent_time = packet->po_sent_time;
    kvr_log(ctl_log(send_ctl), KVR_LOG_DEBUG, "|sampler_sent_time_update:%ui|", sampler->po_sent_time);
    packet->po_delivered_time = 0;
}

kvr_sample_type_t kvr_generate_sample(kvr_sample_t *sampler, kvr_send_ctl_t *send_ctl, kvr_usec_t now) {
    // prior_time stays 0 after the reset when no packet of the ACK updated the sample.
    if (sampler->prior_time == 0) {
        sampler->interval = 0;
        kvr_log(ctl_log(send_ctl), KVR_LOG_WARN, "|sampler_prior_time_is_zero!|");
        return KVR_RATE_SAMPLE_ACK_NOTHING;
    }

    // delivered counts from the moment the reference packet was sent, about a round trip of data,
    // whereas acked below counts only what this ACK added since ctl_prior_delivered was noted.
    const uint64_t delivered = counter_diff(send_ctl->ctl_delivered, sampler->prior_delivered);
    sampler->acked = kvr_clamp_u32(counter_diff(send_ctl->ctl_delivered, send_ctl->ctl_prior_delivered));
    // The longer of the two intervals is used, so neither a burst of sends nor a bunch of ACKs
    // arriving together makes the path look faster than it is.
    sampler->interval = sampler->send_elapse > sampler->ack_elapse ? sampler->send_elapse : sampler->ack_elapse;
    sampler->delivered = kvr_clamp_u32(delivered);
    sampler->lost_pkts = kvr_clamp_u32(counter_diff(send_ctl->ctl_lost_pkts_number, sampler->prior_lost));
    sampler->now = now;
    sampler->rtt = send_ctl->ctl_latest_rtt;
    sampler->srtt = send_ctl->ctl_srtt;
    sampler->bytes_inflight = send_ctl->ctl_bytes_in_flight;
    sampler->prior_inflight = send_ctl->ctl_prior_bytes_in_flight;
    sampler->total_acked = send_ctl->ctl_delivered;
    sampler->total_lost_pkts = send_ctl->ctl_lost_pkts_number;

    // Shorter than one round trip, ACK compression would inflate the rate.
    if (sampler->interval < send_ctl->ctl_minrtt) {
        sampler->interval = 0;
        return KVR_RATE_SAMPLE_INTERVAL_TOO_SAMLL;
    }

    if (sampler->interval != 0) {
        // Bytes per second from bytes and microseconds: 30000 bytes over 20000 us give 1500000.
        // The result is held to 32 bits.
        sampler->delivery_rate = kvr_clamp_u32(kvr_mul_div_sat(delivered, 1000000, sampler->interval));
    }
    kvr_log(ctl_log(send_ctl), KVR_LOG_DEBUG, "|sampler: send_elapse %ui, ack_elapse %ui, delivered %ud|rate %ui|lost %ud|",
            sampler->send_elapse, sampler->ack_elapse, sampler->delivered, uint64_t{sampler->delivery_rate},
            sampler->loss);
    return KVR_RATE_SAMPLE_VALID;
}

namespace {

// The connection's send, lost and probe lists.
bool conn_queues_empty(const kvr_send_queue_t *send_queue, bool *sndq, bool *lostq, bool *ptoq) {
    *sndq = kvr_list_empty(&send_queue->sndq_send_packets);
    *lostq = kvr_list_empty(&send_queue->sndq_lost_packets);
    *ptoq = kvr_list_empty(&send_queue->sndq_pto_probe_packets);
    // The three flags are read into variables first, so the caller can log each of them even when
    // an earlier one is already false.
    return *sndq && *lostq && *ptoq;
}

}  // namespace

bool kvr_sample_check_app_limited(kvr_sample_t *sampler, kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue) {
    const kvr_connection_t *conn = send_ctl->ctl_conn;
    const kvr_path_ctx_t *path = send_ctl->ctl_path;
    const uint64_t cwnd = kvr_send_ctl_get_cwnd(send_ctl);
    const uint64_t need = kvr_add_sat(uint64_t{conn->pkt_out_size} + send_ctl->ctl_bytes_in_flight, 16);
    const bool cwnd_limited = cwnd < need;
    const bool path_empty = path == nullptr || kvr_path_schedule_buf_empty(path);
    bool sndq = false, lostq = false, ptoq = false;
    const bool queues_empty = conn_queues_empty(send_queue, &sndq, &lostq, &ptoq);
    const uint64_t path_id = path != nullptr ? path->path_id : 0;

    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|check_applimit|path:%ui|inflight:%ud|now_cwnd_limited:%d|all_path_empty:%d|sndq:%d|lostq:%d|ptoq:%d|",
            path_id, send_ctl->ctl_bytes_in_flight, int{cwnd_limited}, int{path_empty}, int{sndq}, int{lostq},
            int{ptoq});

    // The application is the limit only if the window has room for another full packet and nothing
    // waits in the path's buffer or the three queues.
    if (cwnd_limited || !path_empty || !queues_empty) {
        return false;
    }
    // 0 means "not limited", so a limit that would land on 0 is kept at 1.
    const uint64_t mark = kvr_add_sat(send_ctl->ctl_delivered, send_ctl->ctl_bytes_in_flight);
    // With 80000 bytes delivered and 20000 in flight the mark is 100000. on_ack_received clears it
    // once ctl_delivered has passed it, that is, after everything now in flight has been delivered
    // and more.
    send_ctl->ctl_app_limited = mark != 0 ? mark : 1;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|applimit:%ui|", path_id, send_ctl->ctl_app_limited);
    return true;
}
