// QUIC datagrams of a connection: the payload limit (MSS), sending with the
// 0-RTT copies, received DATAGRAM frames and the application's notices.
#ifndef KVR_TRANSPORT_DATAGRAM_DATAGRAM_H
#define KVR_TRANSPORT_DATAGRAM_DATAGRAM_H

#include <kavri/kavri.h>

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// kvr_datagram_send, kvr_datagram_send_multiple, the MSS and user-data calls
// are public (kavri.h); KVR_DATA_QOS_PROBING marks the timer-driven resend of
// the last datagram.

struct kvr_packet_in_t;
struct kvr_packet_out_t;
struct kvr_datagram_0rtt_buffer_t;

// Most kept 0-RTT datagrams sent again per call after 0-RTT was rejected.
inline constexpr size_t KVR_DGRAM_RESEND_BATCH = 32;
// 0-RTT packets a connection builds for datagrams at most.
inline constexpr uint32_t KVR_DGRAM_MAX_0RTT_PACKETS = 30;

// As kvr_datagram_send_multiple; with use_supplied_dgram_id the ids come
// from dgram_id_list instead of the connection's counter (a resend keeps
// the id the application was given).
kvr_int_t kvr_datagram_send_multiple_internal(kvr_connection_t *conn, const struct iovec *iov,
                                              uint64_t *dgram_id_list, size_t iov_size, size_t *sent_cnt,
                                              size_t *sent_bytes, kvr_data_qos_level_t qos_level,
                                              bool use_supplied_dgram_id);

// Recomputes dgram_mss from the keys, the peer's limits and the packet size,
// and tells the application when it grew (or is 0 once 1-RTT is possible).
void kvr_datagram_record_mss(kvr_connection_t *conn);

// ---- the application's notices ----
// datagram_write_notify, when the peer takes datagrams and the application's
// connection exists.
void kvr_datagram_notify_write(kvr_connection_t *conn);
// Whether an acknowledged DATAGRAM packet is news: neither it nor the packet
// it copies was acknowledged before. The one place acknowledgements are
// de-duplicated, so each id is reported once however often it was sent.
// Call it before the packet is marked acknowledged.
bool kvr_datagram_ack_is_new(kvr_connection_t *conn, const kvr_packet_out_t *packet_out);
// Whether a lost datagram would reach the application's lost callback.
bool kvr_datagram_loss_is_heard(const kvr_connection_t *conn);
// The send controller defers these two until no list walk runs, by then the
// packet may be gone: they take the id it carried.
// datagram_acked_notify for an id kvr_datagram_ack_is_new let through.
void kvr_datagram_notify_ack(kvr_connection_t *conn, uint64_t dgram_id);
// datagram_lost_notify's answer (1 asks for a resend), 0 when nobody hears.
kvr_int_t kvr_datagram_notify_loss(kvr_connection_t *conn, uint64_t dgram_id);

// ---- receiving ----
// A received DATAGRAM whose packet type, the local support and the size
// limit were checked: handed to the application. data points into the packet.
kvr_int_t kvr_process_datagram_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const unsigned char *data,
                                     size_t len);
// now - recv_time, 0 for a receive time in the future.
uint64_t kvr_datagram_recv_time_delta(kvr_usec_t now, kvr_usec_t recv_time);

// ---- 0-RTT copies ----
// A copy of one datagram sent in 0-RTT (no data copy for length 0); null
// when memory runs out.
kvr_datagram_0rtt_buffer_t *kvr_datagram_create_0rtt_buffer(const void *data, size_t data_len, uint64_t dgram_id,
                                                            int qos_level);
void kvr_datagram_destroy_0rtt_buffer(kvr_datagram_0rtt_buffer_t *buffer);
// 0-RTT was rejected: the kept datagrams go out again as 1-RTT with their
// ids, and the copies are freed. A failure records INTERNAL_ERROR.
kvr_int_t kvr_conn_resend_0rtt_datagram(kvr_connection_t *conn);

#endif
