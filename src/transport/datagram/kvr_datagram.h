// QUIC datagrams of a connection: what the connection's own timers send.
#ifndef KVR_TRANSPORT_DATAGRAM_DATAGRAM_H
#define KVR_TRANSPORT_DATAGRAM_DATAGRAM_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

// kvr_datagram_send and the rest of the application's calls are public
// (kavri.h); KVR_DATA_QOS_PROBING marks the timer-driven resend of the last
// datagram.

struct kvr_packet_in_t;
// A received DATAGRAM whose packet type, the local support and the size
// limit were checked: handed to the application. data points into the packet.
kvr_int_t kvr_process_datagram_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const unsigned char *data,
                                     size_t len);

#endif
