// A datagram inside its connection: coalesced packets, what follows each
// packet (peer ID confirmation, space discards, address validation,
// acknowledgement bookkeeping), buffering of packets that cannot be opened
// yet, and the completion of the handshake.
#ifndef KVR_TRANSPORT_RECV_CONN_RECV_H
#define KVR_TRANSPORT_RECV_CONN_RECV_H

#include <kavri/kavri.h>

#include <cstddef>

#include "src/base/kvr_defs.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

struct kvr_path_ctx_t;
struct kvr_pn_ctl_t;

// Frames whose packets need no immediate run of the connection.
inline constexpr kvr_frame_type_bit_t KVR_FRAME_NO_IMMEDIATE_RUN =
    kvr_frame_bit(KVR_FRAME_PADDING) | kvr_frame_bit(KVR_FRAME_STREAM) | kvr_frame_bit(KVR_FRAME_DATAGRAM) |
    kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);
static_assert(KVR_FRAME_NO_IMMEDIATE_RUN == 0x1a0000081);
inline constexpr kvr_frame_type_bit_t KVR_FRAME_APP_DATA =
    kvr_frame_bit(KVR_FRAME_STREAM) | kvr_frame_bit(KVR_FRAME_DATAGRAM);

// Results of a packet that end or skip it without failing the datagram.
bool kvr_conn_recv_is_ignorable(kvr_int_t ret);

kvr_int_t kvr_conn_process_packet(kvr_connection_t *c, const unsigned char *packet_in_buf, size_t packet_in_size,
                                  kvr_usec_t recv_time);
// The same, telling how many packets were opened and processed: only those
// keep a connection alive or move it to a new address.
kvr_int_t kvr_conn_process_datagram(kvr_connection_t *c, const unsigned char *packet_in_buf, size_t packet_in_size,
                                    kvr_usec_t recv_time, size_t *processed);

kvr_int_t kvr_conn_buff_undecrypt_packet_in(kvr_packet_in_t *packet_in, kvr_connection_t *conn,
                                            kvr_encrypt_level_t level);
kvr_int_t kvr_conn_process_undecrypt_packet_in(kvr_connection_t *conn, kvr_encrypt_level_t level);
void kvr_conn_process_undecrypt_packets(kvr_connection_t *conn);

void kvr_conn_buff_1rtt_packet(kvr_connection_t *conn, kvr_packet_out_t *po);
void kvr_conn_write_buffed_1rtt_packets(kvr_connection_t *conn);

kvr_int_t kvr_conn_check_handshake_complete(kvr_connection_t *conn);
kvr_int_t kvr_conn_handshake_complete(kvr_connection_t *conn);
void kvr_conn_addr_validated(kvr_connection_t *c);
void kvr_conn_process_packet_recved_path(kvr_connection_t *conn, kvr_cid_t *scid, size_t packet_in_size,
                                         kvr_usec_t recv_time);

// The ACK decision after a packet of pns was recorded on the path.
void kvr_maybe_should_ack(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_pn_ctl_t *pn_ctl,
                          kvr_pkt_num_space_t pns, bool out_of_order, kvr_usec_t now);

#endif
