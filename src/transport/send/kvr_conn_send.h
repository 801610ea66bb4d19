// The connection's send path: queued packets are scheduled onto paths,
// numbered, padded, protected and handed to the application's socket
// callbacks, then given to the send controller and the unacknowledged lists.
#ifndef KVR_TRANSPORT_SEND_CONN_SEND_H
#define KVR_TRANSPORT_SEND_CONN_SEND_H

#include <kavri/kavri.h>

#include <cstddef>

#include "src/common/kvr_list.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/wire/kvr_packet_out.h"

// Datagrams of one burst, and the room of each.
inline constexpr int KVR_MAX_BURST_NUM = 32;
inline constexpr size_t KVR_BURST_SLOT_SIZE = 1500;
// Plaintext size a padded packet reaches: 1200 bytes with the 16-byte tag.
inline constexpr size_t KVR_MIN_PADDED_PLAINTEXT = 1184;

void *kvr_conn_get_user_data(kvr_connection_t *conn);

// ---- scheduling ----
void kvr_conn_schedule_packets_to_paths(kvr_connection_t *conn);
void kvr_conn_schedule_packets(kvr_connection_t *conn, kvr_list_head_t *list, bool check_cwnd,
                               kvr_send_type_t send_type);

// ---- send loops ----
// True when the engine and the connection send in bursts.
bool kvr_conn_uses_batch_send(kvr_connection_t *conn);
// The four buffers of every path in the order PTO probes, retransmissions,
// high priority, normal, batch or single as the connection sends.
void kvr_conn_send_all(kvr_connection_t *conn);
void kvr_conn_send_packets(kvr_connection_t *conn);
void kvr_conn_send_packets_batch(kvr_connection_t *conn);
void kvr_conn_transmit_pto_probe_packets(kvr_connection_t *conn);
void kvr_conn_transmit_pto_probe_packets_batch(kvr_connection_t *conn);
void kvr_conn_retransmit_lost_packets(kvr_connection_t *conn);
void kvr_conn_retransmit_lost_packets_batch(kvr_connection_t *conn);
// Result of the last send (or 0); list takes back what an error leaves.
kvr_int_t kvr_path_send_packets(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_list_head_t *list, bool check_cwnd,
                                kvr_send_type_t send_type);
// Datagrams the socket took, or a negative code.
kvr_int_t kvr_path_send_burst_packets(kvr_connection_t *conn, kvr_path_ctx_t *path, bool check_cwnd,
                                      kvr_send_type_t send_type);

// ---- one datagram ----
// len, or -KVR_EAGAIN (the socket would block), -KVR_ESOCKET,
// -KVR_EPACKET_FILETER_CALLBACK.
ssize_t kvr_send(kvr_connection_t *conn, kvr_path_ctx_t *path, const unsigned char *data, size_t len);

// ---- one packet ----
// Header fix-ups, padding, number and protection into the connection's
// encryption buffer. 0 or -KVR_EENCRYPT.
kvr_int_t kvr_enc_packet_with_pn(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *packet_out);
// The same into buf (cap bytes); *len gets the protected size.
kvr_int_t kvr_enc_packet_with_pn_into(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *packet_out,
                                      unsigned char *buf, size_t cap, size_t *len);
// 1 when the packet's content was acknowledged or dropped through another
// copy (the packet is then released), else 0.
int kvr_check_acked_or_dropped_pkt(kvr_connection_t *conn, kvr_packet_out_t *packet_out, kvr_send_type_t send_type);
// 0, or -KVR_EWRITE_PKT when the packet cannot become a short-header one (the
// connection records INTERNAL_ERROR).
kvr_int_t kvr_convert_pkt_0rtt_2_1rtt(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
const char *kvr_path_addr_str(kvr_path_ctx_t *path);

// ---- shared with probes and pings ----
// CLOSED after a broken socket (err KVR_ESOCKET) or a failed encryption
// (KVR_EENCRYPT), always with an error recorded (unless one already was) so
// that kvr_conn_get_errno never reads 0 and conn_closing is delivered.
void kvr_conn_fail_send(kvr_connection_t *conn, uint64_t err);

#endif
