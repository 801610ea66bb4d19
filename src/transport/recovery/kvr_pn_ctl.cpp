/*
 * Hands out the packet numbers of a path and keeps the receive and ACK-sent state of its number
 * spaces. Each space has a counter for the next number; in the application space the counter now
 * and then jumps over a short range, which is remembered so that an ACK naming a number inside it
 * can be refused. Received packets enter the receive record, and an ACK of a packet that carried
 * one of our ACKs trims it. Just one gap is remembered, so the time that ends its check is also
 * the time after which a new gap may replace it.
 */
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/common/kvr_sat_math.h"

#include <cstring>

namespace {

constexpr kvr_usec_t KVR_PTO_MIN_RTTVAR_TERM = 1000;
// A gap is taken when now % 10 is 0 or 1, or after this many numbers.
constexpr uint64_t KVR_SKIP_MOD = 10;
constexpr uint64_t KVR_SKIP_FORCE_AFTER = 1024;
constexpr uint64_t KVR_SKIP_LEN_MOD = 7;
constexpr uint64_t KVR_SKIP_PTO_FACTOR = 3;

bool valid_pns(kvr_pkt_num_space_t pns) { return static_cast<unsigned>(pns) < KVR_PNS_N; }

}  // namespace

int kvr_pn_ctl_init(kvr_pn_ctl_t *pn_ctl) {
    std::memset(pn_ctl, 0, sizeof(*pn_ctl));
    for (int i = 0; i < KVR_PNS_N; i++) {
        kvr_recv_record_init(&pn_ctl->ctl_recv_record[i]);
    }
    for (int i = 0; i < KVR_PNS_N; i++) {
        if (kvr_ack_sent_record_init(&pn_ctl->ack_sent_record[i]) != 0) {
            // j runs up to and including i, so the ring whose init just failed is destroyed along
            // with the ones before it.
            for (int j = 0; j <= i; j++) {
                kvr_ack_sent_record_destroy(&pn_ctl->ack_sent_record[j]);
            }
            return -KVR_EMALLOC;
        }
    }
    return 0;
}

void kvr_pn_ctl_destroy(kvr_pn_ctl_t *pn_ctl) {
    if (pn_ctl == nullptr) {
        return;
    }
    for (int i = 0; i < KVR_PNS_N; i++) {
        kvr_recv_record_destroy(&pn_ctl->ctl_recv_record[i]);
        kvr_ack_sent_record_destroy(&pn_ctl->ack_sent_record[i]);
    }
}

kvr_usec_t kvr_pn_ctl_path_pto(kvr_usec_t srtt, kvr_usec_t rttvar, uint64_t max_ack_delay_ms) {
    const kvr_usec_t var = kvr_mul_sat(rttvar, 4);
    return kvr_add_sat(kvr_add_sat(srtt, var > KVR_PTO_MIN_RTTVAR_TERM ? var : KVR_PTO_MIN_RTTVAR_TERM),
                   kvr_mul_sat(max_ack_delay_ms, 1000));
}

kvr_packet_number_t kvr_pn_ctl_next_pn(kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns, kvr_usec_t now,
                                       kvr_bool_t disable_pn_skipping, kvr_usec_t max_active_pto, kvr_log_t *log) {
    if (!valid_pns(pns)) {
        return 0;
    }
    const kvr_packet_number_t n = pn_ctl->ctl_packet_number[pns];
    // Number 0 is never skipped. The strict comparison with ctl_next_skip_chance pairs with
    // kvr_pn_ctl_check_optimistic_ack, which stops checking at that very time, so a gap is not
    // overwritten while ACKs are still held against it.
    const bool skip = !disable_pn_skipping && pns == KVR_PNS_APP_DATA && n > 0 &&
                      pn_ctl->ctl_next_skip_chance < now &&
                      (now % KVR_SKIP_MOD <= 1 || n > pn_ctl->ctl_skipped_pn_high + KVR_SKIP_FORCE_AFTER);
    if (!skip) {
        pn_ctl->ctl_packet_number[pns] = n + 1;
        return n;
    }
    // extra is 0 to 6. With n = 50 and now = 7001, now % 10 is 1 and now % 7 is 1: 50 and 51
    // become the gap, the packet gets 52 and the counter moves to 53.
    const uint64_t extra = now % KVR_SKIP_LEN_MOD;
    pn_ctl->ctl_skipped_pn_low = n;
    pn_ctl->ctl_skipped_pn_high = n + extra;
    pn_ctl->ctl_next_skip_chance = kvr_add_sat(now, kvr_mul_sat(max_active_pto, KVR_SKIP_PTO_FACTOR));
    kvr_log(log, KVR_LOG_DEBUG,
            "|optimistic ack detection|skipped_range:%ui-%ui|next_skip_chance:%ui|current_time:%ui|",
            pn_ctl->ctl_skipped_pn_low, pn_ctl->ctl_skipped_pn_high, pn_ctl->ctl_next_skip_chance, now);
    const kvr_packet_number_t pn = n + extra + 1;
    pn_ctl->ctl_packet_number[pns] = pn + 1;
    return pn;
}

void kvr_pn_ctl_set_next_pn_for_packet(kvr_pn_ctl_t *pn_ctl, kvr_packet_out_t *packet_out, kvr_usec_t now,
                                       kvr_bool_t disable_pn_skipping, kvr_usec_t max_active_pto, kvr_log_t *log) {
    packet_out->po_pkt.pkt_num =
        kvr_pn_ctl_next_pn(pn_ctl, packet_out->po_pkt.pkt_pns, now, disable_pn_skipping, max_active_pto, log);
}

kvr_int_t kvr_pn_ctl_check_optimistic_ack(const kvr_pn_ctl_t *pn_ctl, const kvr_ack_info_t *ack_info,
                                          kvr_usec_t recv_time, kvr_bool_t disable_pn_skipping, kvr_log_t *log) {
    // ctl_next_skip_chance starts at 0, so before the first gap this returns for every receive
    // time and the zeroed range is not mistaken for a gap at number 0.
    if (disable_pn_skipping || ack_info->pns != KVR_PNS_APP_DATA || recv_time >= pn_ctl->ctl_next_skip_chance) {
        return 0;
    }
    const uint32_t n = ack_info->n_ranges < KVR_MAX_ACK_RANGE_CNT ? ack_info->n_ranges : KVR_MAX_ACK_RANGE_CNT;
    for (uint32_t i = 0; i < n; i++) {
        const kvr_pktno_range_t &r = ack_info->ranges[i];
        const kvr_packet_number_t lo = r.low > pn_ctl->ctl_skipped_pn_low ? r.low : pn_ctl->ctl_skipped_pn_low;
        const kvr_packet_number_t hi = r.high < pn_ctl->ctl_skipped_pn_high ? r.high : pn_ctl->ctl_skipped_pn_high;
        // lo and hi are the overlap of the ACK range with the gap. For a gap of 50-51, the range
        // 40-50 leaves 50-50 and is caught, while 52-60 gives lo 52 above hi 51 and passes.
        if (lo <= hi) {
            kvr_log(log, KVR_LOG_ERROR, "|optimistic ack attack detected|ack_range:%ui-%ui|skipped_range:%ui-%ui|",
                    r.low, r.high, pn_ctl->ctl_skipped_pn_low, pn_ctl->ctl_skipped_pn_high);
            return -KVR_EPROTO;
        }
    }
    return 0;
}

kvr_pkt_range_status kvr_pn_ctl_on_packet_received(kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns,
                                                   kvr_packet_number_t pkt_num) {
    if (!valid_pns(pns)) {
        return KVR_PKTRANGE_ERR;
    }
    const kvr_pkt_range_status st = kvr_recv_record_add(&pn_ctl->ctl_recv_record[pns], pkt_num);
    // Only a number the record newly accepted may raise the largest; a duplicate or a failed
    // insertion leaves the decoding reference as it was.
    if (st == KVR_PKTRANGE_OK && pkt_num > pn_ctl->ctl_largest_recvd[pns]) {
        pn_ctl->ctl_largest_recvd[pns] = pkt_num;
    }
    return st;
}

kvr_packet_number_t kvr_pn_ctl_largest_received(const kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns) {
    return valid_pns(pns) ? pn_ctl->ctl_largest_recvd[pns] : 0;
}

bool kvr_pn_ctl_on_ack_of_ack(kvr_pn_ctl_t *pn_ctl, const kvr_ack_info_t *ack_info, kvr_log_t *log) {
    const kvr_pkt_num_space_t pns = ack_info->pns;
    if (!valid_pns(pns)) {
        return false;
    }
    const kvr_packet_number_t largest = kvr_ack_sent_record_on_ack(&pn_ctl->ack_sent_record[pns], ack_info);
    // An ACK that raises nothing returns before the deletion, so the point from which received
    // numbers are kept only moves up.
    if (largest <= pn_ctl->ctl_largest_acked_ack[pns]) {
        return false;
    }
    pn_ctl->ctl_largest_acked_ack[pns] = largest;
    kvr_log(log, KVR_LOG_DEBUG, "|kvr_recv_record_del from %ui|pns:%d|", largest + 1, pns);
    kvr_recv_record_del(&pn_ctl->ctl_recv_record[pns], largest + 1);
    return true;
}
