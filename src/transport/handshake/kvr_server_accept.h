// Retry, Version Negotiation, tokens and server accept.
#ifndef KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H
#define KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H

#include <kavri/kavri.h>

#include "src/transport/wire/kvr_packet_in.h"

// The first Initial of a server connection.
kvr_int_t kvr_conn_server_accept(kvr_connection_t *conn, kvr_packet_in_t *packet_in);
kvr_int_t kvr_conn_send_version_negotiation(kvr_connection_t *conn);
// The client's reaction to a valid Retry.
kvr_int_t kvr_conn_on_recv_retry(kvr_connection_t *conn, kvr_cid_t *retry_scid);

#endif
