// Per-path packet-number control: the next and largest numbers of each
// space, the receive records and ACK-sent rings, and packet-number skipping,
// which leaves small never-used gaps in the application space so that a
// peer acknowledging a number it never got is caught.
#ifndef KVR_TRANSPORT_RECOVERY_PN_CTL_H
#define KVR_TRANSPORT_RECOVERY_PN_CTL_H

#include <kavri/kavri_errno.h>
#include <kavri/kavri_typedef.h>

#include "src/common/kvr_log.h"
#include "src/base/kvr_defs.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recv/kvr_recv_record.h"

struct kvr_pn_ctl_t {
    kvr_packet_number_t ctl_packet_number[KVR_PNS_N];
    // Largest number an ACK of ours covered that the peer has seen acknowledged.
    kvr_packet_number_t ctl_largest_acked_ack[KVR_PNS_N];
    kvr_packet_number_t ctl_largest_sent[KVR_PNS_N];
    kvr_recv_record_t ctl_recv_record[KVR_PNS_N];
    kvr_ack_sent_record_t ack_sent_record[KVR_PNS_N];
    kvr_packet_number_t ctl_skipped_pn_low;
    kvr_packet_number_t ctl_skipped_pn_high;
    // No new gap before this time; until then ACKs are checked against the
    // current one.
    kvr_usec_t ctl_next_skip_chance;
    // Largest number received per space, the reference for packet-number
    // decoding. Kept apart from the record, which trimming may empty.
    kvr_packet_number_t ctl_largest_recvd[KVR_PNS_N];
};

// Zeroed control with empty records; 0, or -KVR_EMALLOC when a ring cannot be
// allocated (nothing is left allocated then).
int kvr_pn_ctl_init(kvr_pn_ctl_t *pn_ctl);
// Frees every receive-record node and the rings; the record itself belongs
// to its owner (the connection's pool).
void kvr_pn_ctl_destroy(kvr_pn_ctl_t *pn_ctl);

// Probe timeout a path contributes to the skip interval:
// srtt + max(4 * rttvar, 1 ms) + max_ack_delay, saturating.
kvr_usec_t kvr_pn_ctl_path_pto(kvr_usec_t srtt, kvr_usec_t rttvar, uint64_t max_ack_delay_ms);

// The number for the next packet of pns; may skip one to seven numbers of
// the application space. max_active_pto is the largest kvr_pn_ctl_path_pto
// over the connection's ACTIVE paths (0 when none).
kvr_packet_number_t kvr_pn_ctl_next_pn(kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns, kvr_usec_t now,
                                       kvr_bool_t disable_pn_skipping, kvr_usec_t max_active_pto, kvr_log_t *log);
// Numbers the packet (po_pkt.pkt_num) from its space.
void kvr_pn_ctl_set_next_pn_for_packet(kvr_pn_ctl_t *pn_ctl, kvr_packet_out_t *packet_out, kvr_usec_t now,
                                       kvr_bool_t disable_pn_skipping, kvr_usec_t max_active_pto, kvr_log_t *log);

// 0, or -KVR_EPROTO when an ACK received at recv_time acknowledges a number
// of the fresh gap (an optimistic ACK): the connection then records
// PROTOCOL_VIOLATION.
kvr_int_t kvr_pn_ctl_check_optimistic_ack(const kvr_pn_ctl_t *pn_ctl, const kvr_ack_info_t *ack_info,
                                          kvr_usec_t recv_time, kvr_bool_t disable_pn_skipping, kvr_log_t *log);

// Records a decrypted packet in its space's receive record and raises the
// largest received number.
kvr_pkt_range_status kvr_pn_ctl_on_packet_received(kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns,
                                                   kvr_packet_number_t pkt_num);
// Reference for decoding a packet number of pns (0 before any packet).
kvr_packet_number_t kvr_pn_ctl_largest_received(const kvr_pn_ctl_t *pn_ctl, kvr_pkt_num_space_t pns);

// ACK of an ACK: when the ACK covers one of our ACK-carrying packets, raise
// ctl_largest_acked_ack and forget the received numbers up to it. True when
// the record was trimmed.
bool kvr_pn_ctl_on_ack_of_ack(kvr_pn_ctl_t *pn_ctl, const kvr_ack_info_t *ack_info, kvr_log_t *log);

#endif
