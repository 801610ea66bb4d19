// QUIC datagrams of a connection: what the connection's own timers send.
#ifndef KVR_TRANSPORT_DATAGRAM_DATAGRAM_H
#define KVR_TRANSPORT_DATAGRAM_DATAGRAM_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

// QoS levels of a datagram; PROBING is a timer-driven resend of the last one.
inline constexpr int KVR_DATA_QOS_HIGHEST = 0;
inline constexpr int KVR_DATA_QOS_PROBING = 7;

// Sends one datagram: 0 with its id in dgram_id (when not NULL), or a
// negative code.
kvr_int_t kvr_datagram_send(kvr_connection_t *conn, const void *data, size_t data_len, uint64_t *dgram_id,
                            int qos_level);

struct kvr_packet_in_t;
// A received DATAGRAM whose packet type, the local support and the size
// limit were checked: handed to the application. data points into the packet.
kvr_int_t kvr_process_datagram_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const unsigned char *data,
                                     size_t len);

#endif
