// The connection receive path.
// The connection's receive path.
#ifndef KVR_TRANSPORT_RECV_CONN_RECV_H
#define KVR_TRANSPORT_RECV_CONN_RECV_H

#include <kavri/kavri.h>

// Decides whether the handshake is complete and acts on it: 0 or a negative code.
kvr_int_t kvr_conn_check_handshake_complete(kvr_connection_t *conn);
#include "src/base/kvr_defs.h"

// Replays the packets buffered at level while its keys were missing.
kvr_int_t kvr_conn_process_undecrypt_packet_in(kvr_connection_t *conn, kvr_encrypt_level_t level);
// Moves the 1-RTT packets built before 1-RTT keys were usable to the send list.
void kvr_conn_write_buffed_1rtt_packets(kvr_connection_t *conn);

#endif
