// Per-path record of recent packet numbers and receive times, the source
// of the timestamps an ACK_EXT frame carries.
#ifndef KVR_TRANSPORT_RECV_RECV_TIMESTAMPS_INFO_H
#define KVR_TRANSPORT_RECV_RECV_TIMESTAMPS_INFO_H

#include <kavri/kavri_typedef.h>

#include <cstdint>

#include "src/base/kvr_defs.h"

#define KVR_RECV_TIMESTAMPS_SLOTS 64

// A ring of 64 slots holding at most 63 entries, oldest at start_idx.
struct kvr_recv_timestamps_info_t {
    uint32_t start_idx;
    uint32_t end_idx;
    uint32_t cur_len;
    kvr_packet_number_t expected_next_pkt_num;
    kvr_usec_t recv_timestamps[KVR_RECV_TIMESTAMPS_SLOTS];
    kvr_packet_number_t pkt_nums[KVR_RECV_TIMESTAMPS_SLOTS];
    // Bit i: the entry in slot i does not follow its predecessor's number by one.
    uint64_t new_range_flag;
    uint8_t is_first_pkt;
    uint8_t nobuf_for_ts_in_last_ext_ack;
};

kvr_recv_timestamps_info_t *kvr_recv_timestamps_info_create();
void kvr_recv_timestamps_info_destroy(kvr_recv_timestamps_info_t *ts_info);
void kvr_recv_timestamps_info_add_pkt(kvr_recv_timestamps_info_t *ts_info, kvr_packet_number_t pkt_num,
                                      kvr_usec_t recv_time);
void kvr_recv_timestamps_info_clear(kvr_recv_timestamps_info_t *ts_info);
uint32_t kvr_recv_timestamps_info_length(const kvr_recv_timestamps_info_t *ts_info);
// Entry idx counted from the oldest; false when idx is not below the length.
bool kvr_recv_timestamps_info_fetch(const kvr_recv_timestamps_info_t *ts_info, uint32_t idx,
                                    kvr_packet_number_t *pkt_num, kvr_usec_t *recv_time);
// Bytes an ACK_EXT needs for the timestamps held (an estimate).
uint32_t kvr_recv_timestamps_info_need_bytes_estimate(const kvr_recv_timestamps_info_t *ts_info);
void kvr_recv_timestamps_info_set_nobuf_flag(kvr_recv_timestamps_info_t *ts_info, uint8_t nobuf_for_ts);

#endif
