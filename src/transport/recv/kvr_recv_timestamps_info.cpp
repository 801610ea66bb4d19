/*
 * Records the numbers and arrival times of received packets in a ring of slots and reads them back
 * oldest first. Adding writes at end_idx, drops the oldest entry once the ring is full, and
 * refuses numbers below the expected one, so the stored numbers increase. new_range_flag holds one
 * bit per slot for entries that break a consecutive run, and the size estimate charges extra for
 * those bits.
 */
#include "src/transport/recv/kvr_recv_timestamps_info.h"

#include <bit>

#include "src/common/kvr_malloc.h"

kvr_recv_timestamps_info_t *kvr_recv_timestamps_info_create() {
    auto *ts = static_cast<kvr_recv_timestamps_info_t *>(kvr_calloc(1, sizeof(kvr_recv_timestamps_info_t)));
    if (ts != nullptr) {
        ts->is_first_pkt = 1;
    }
    return ts;
}

void kvr_recv_timestamps_info_destroy(kvr_recv_timestamps_info_t *ts_info) { kvr_free(ts_info); }

void kvr_recv_timestamps_info_add_pkt(kvr_recv_timestamps_info_t *ts, kvr_packet_number_t pkt_num,
                                      kvr_usec_t recv_time) {
    const uint32_t slot = ts->end_idx;
    // slot is masked to 0..63 when end_idx moves, so the shift stays inside the 64-bit mask.
    const uint64_t bit = uint64_t{1} << slot;
    if (ts->is_first_pkt) {
        ts->is_first_pkt = 0;
        ts->expected_next_pkt_num = pkt_num;
        ts->new_range_flag &= ~bit;
    } else if (pkt_num < ts->expected_next_pkt_num) {
        return;  // late or reordered: timestamps are reported for increasing numbers only
    } else if (pkt_num > ts->expected_next_pkt_num) {
        // A gap starts a new range: if 5 was expected and 8 arrives, this slot's bit is set and 9
        // is expected next.
        ts->new_range_flag |= bit;
    } else {
        ts->new_range_flag &= ~bit;
    }
    ts->pkt_nums[slot] = pkt_num;
    ts->recv_timestamps[slot] = recv_time;
    ts->end_idx = (slot + 1) & (KVR_RECV_TIMESTAMPS_SLOTS - 1);
    // Equal indices would read as an empty ring, so the oldest entry gives way. With start 0 and
    // end 63, the write fills slot 63, end wraps to 0 and start moves to 1.
    if (ts->end_idx == ts->start_idx) {
        ts->start_idx = (ts->start_idx + 1) & (KVR_RECV_TIMESTAMPS_SLOTS - 1);
    }
    ts->expected_next_pkt_num = pkt_num + 1;
    if (ts->cur_len < KVR_RECV_TIMESTAMPS_SLOTS - 1) {
        ts->cur_len++;
    }
}

// is_first_pkt and expected_next_pkt_num are kept, so numbers seen before the clear are still
// refused afterwards.
void kvr_recv_timestamps_info_clear(kvr_recv_timestamps_info_t *ts) {
    ts->start_idx = 0;
    ts->end_idx = 0;
    ts->cur_len = 0;
    ts->new_range_flag = 0;
}

uint32_t kvr_recv_timestamps_info_length(const kvr_recv_timestamps_info_t *ts) {
    return ts == nullptr ? 0 : ts->cur_len;
}

bool kvr_recv_timestamps_info_fetch(const kvr_recv_timestamps_info_t *ts, uint32_t idx,
                                    kvr_packet_number_t *pkt_num, kvr_usec_t *recv_time) {
    if (ts == nullptr || idx >= ts->cur_len) {
        return false;
    }
    // The mask wraps the index: start 60 and idx 10 give 70, which is slot 6.
    const uint32_t slot = (ts->start_idx + idx) & (KVR_RECV_TIMESTAMPS_SLOTS - 1);
    *pkt_num = ts->pkt_nums[slot];
    *recv_time = ts->recv_timestamps[slot];
    return true;
}

uint32_t kvr_recv_timestamps_info_need_bytes_estimate(const kvr_recv_timestamps_info_t *ts) {
    if (ts == nullptr || ts->cur_len == 0) {
        return 1;
    }
    // Ten entries with two range marks give 10 + 4 + 6 = 20.
    return ts->cur_len + 2 * static_cast<uint32_t>(std::popcount(ts->new_range_flag)) + 6;
}

void kvr_recv_timestamps_info_set_nobuf_flag(kvr_recv_timestamps_info_t *ts, uint8_t nobuf_for_ts) {
    ts->nobuf_for_ts_in_last_ext_ack = nobuf_for_ts;
}
