// What a path remembers about the packets it received in one number space:
// the received numbers as ranges, the ring of sent ACKs that lets old ranges
// be forgotten, and the decision whether an ACK is due.
#ifndef KVR_TRANSPORT_RECV_RECV_RECORD_H
#define KVR_TRANSPORT_RECV_RECV_RECORD_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/base/kvr_defs.h"

// A record keeps at most this many ranges; an ACK carries at most this many.
#define KVR_MAX_ACK_RANGE_CNT 64
#define KVR_ACK_SENT_RECORD_CAP 8

struct kvr_pktno_range_t {
    kvr_packet_number_t low;
    kvr_packet_number_t high;
};

struct kvr_pktno_range_node_t {
    kvr_pktno_range_t pktno_range;
    kvr_list_head_t list;
};

// Ranges highest first, disjoint and never adjacent. Numbers below
// rr_del_from are forgotten: they were acknowledged to a peer that has seen
// the ACK, or dropped by the range cap, and count as duplicates.
struct kvr_recv_record_t {
    kvr_list_head_t list_head;
    kvr_packet_number_t rr_del_from;
    kvr_int_t node_count;
};

typedef enum {
    KVR_PKTRANGE_OK = 0,
    KVR_PKTRANGE_DUP = 1,
    KVR_PKTRANGE_ERR = 2,
} kvr_pkt_range_status;

// A decoded acknowledgement, ranges highest first and both ends included.
struct kvr_ack_info_t {
    kvr_pkt_num_space_t pns;
    uint64_t path_id;
    uint32_t n_ranges;
    kvr_pktno_range_t ranges[KVR_MAX_ACK_RANGE_CNT];
    kvr_usec_t ack_delay;
    kvr_packet_number_t largest_acked;
};

struct kvr_ack_sent_entry_t {
    kvr_packet_number_t pkt_num;
    kvr_packet_number_t largest_ack;
};

// Ring of the packets that carried an ACK, newest first, at most one entry
// per smoothed RTT.
struct kvr_ack_sent_record_t {
    kvr_ack_sent_entry_t *ack_sent;
    uint32_t head; /* slot of the newest entry */
    uint32_t count;
    kvr_usec_t last_add_time;
};

// An empty record; it allocates nothing until the first add.
void kvr_recv_record_init(kvr_recv_record_t *recv_record);
kvr_pkt_range_status kvr_recv_record_add(kvr_recv_record_t *recv_record, kvr_packet_number_t packet_number);
// True for a number already recorded or below the forget point: a packet
// that must not be processed again.
bool kvr_recv_record_contains(const kvr_recv_record_t *recv_record, kvr_packet_number_t packet_number);
// Forgets every number below del_from.
void kvr_recv_record_del(kvr_recv_record_t *recv_record, kvr_packet_number_t del_from);
// The highest number recorded, 0 when empty. Trimming can empty the record;
// packet-number decoding keeps its own largest-received number.
kvr_packet_number_t kvr_recv_record_largest(const kvr_recv_record_t *recv_record);
void kvr_recv_record_destroy(kvr_recv_record_t *recv_record);
// "#high-low" of the three highest ranges plus a version tag; returns the
// length written (without the NUL, which is always written when buff_size > 0).
int kvr_recv_record_print(const kvr_recv_record_t *recv_record, char *buff, size_t buff_size);

inline bool kvr_recv_record_empty(const kvr_recv_record_t *recv_record) {
    return kvr_list_empty(&recv_record->list_head);
}

inline const kvr_pktno_range_t *kvr_recv_record_range(const kvr_list_head_t *node) {
    return &reinterpret_cast<const kvr_pktno_range_node_t *>(reinterpret_cast<const char *>(node) -
                                                             offsetof(kvr_pktno_range_node_t, list))
                ->pktno_range;
}

// 0, or -KVR_EMALLOC when the ring cannot be allocated.
int kvr_ack_sent_record_init(kvr_ack_sent_record_t *record);
void kvr_ack_sent_record_destroy(kvr_ack_sent_record_t *record);
struct kvr_packet_out_t;
// Notes a sent packet that carries an ACK (its number and po_largest_ack):
// 0, or -KVR_ENULLPTR on a record that was never allocated.
int kvr_ack_sent_record_add(kvr_ack_sent_record_t *record, const kvr_packet_out_t *packet_out, kvr_usec_t srtt,
                            kvr_usec_t now);
// The largest number of an ACK of ours the peer has now acknowledged, 0 for none.
kvr_packet_number_t kvr_ack_sent_record_on_ack(kvr_ack_sent_record_t *record, const kvr_ack_info_t *ack_info);

// Should-ack path flags, one per space (0x08 shifted by the space).
#define KVR_PATH_FLAG_SHOULD_ACK_INIT 0x08
#define KVR_PATH_FLAG_SHOULD_ACK_HSK 0x10
#define KVR_PATH_FLAG_SHOULD_ACK_01RTT 0x20

// Path ids whose ACK bits fit the connection's 64-bit ack_flag (3 per path).
inline constexpr uint64_t KVR_ACK_FLAG_MAX_PATH_ID = 20;

// Bit (pns + 3 x path id) of the connection's ack_flag, or 0 for a path id
// that has no bit of its own (above 20) or a space out of range. Callers keep
// the path's own should-ack flag either way.
constexpr uint64_t kvr_ack_flag_bit(kvr_pkt_num_space_t pns, uint64_t path_id) {
    const auto space = static_cast<unsigned>(pns);
    if (space >= KVR_PNS_N || path_id > KVR_ACK_FLAG_MAX_PATH_ID) {
        return 0;
    }
    return uint64_t{1} << (space + 3 * path_id);
}

// Everything the ACK decision reads, gathered by the caller from the
// connection, path, send controller and timers.
struct kvr_ack_decision_input_t {
    kvr_log_t *log;
    kvr_pkt_num_space_t pns;
    uint64_t path_id;
    bool already_should_ack; /* the path's should-ack flag of the space */
    bool can_send_1rtt;
    bool hsk_tx_key_ready;
    bool handshake_confirmed;
    bool adaptive_ack_frequency;
    bool out_of_order;
    bool ack_timer_armed;
    uint32_t ack_frequency;
    uint32_t ack_eliciting_pkt; /* ctl_ack_eliciting_pkt of the space */
    uint64_t ack_sent_cnt;      /* ctl_ack_sent_cnt */
    uint64_t max_ack_delay_ms;
    kvr_usec_t now;
};

typedef enum {
    KVR_ACK_DECISION_NONE = 0,      /* nothing to do */
    KVR_ACK_DECISION_ALREADY = 1,   /* flag already set */
    KVR_ACK_DECISION_HELD = 2,      /* keys of the space not ready */
    KVR_ACK_DECISION_ARM_TIMER = 3, /* arm the space's ACK timer at timer_expire */
    KVR_ACK_DECISION_KEEP_TIMER = 4, /* timer already armed, leave it */
    KVR_ACK_DECISION_ACK_NOW = 5,   /* set the flags, disarm the timer */
} kvr_ack_decision_action_t;

struct kvr_ack_decision_t {
    kvr_ack_decision_action_t action;
    uint32_t ack_freq;
    kvr_usec_t timer_expire;
    uint32_t path_flag;    /* should-ack flag to set for ACK_NOW */
    uint64_t ack_flag_bit; /* ack_flag bit to set for ACK_NOW, 0 when the path has none */
};

// The decision alone: the caller sets the flags and arms or disarms the
// space's ACK timer as the result says.
kvr_ack_decision_t kvr_ack_decide(const kvr_ack_decision_input_t *in);

#endif
