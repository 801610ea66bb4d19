// Retry, Version Negotiation, tokens and server accept.
#ifndef KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H
#define KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H

#include <kavri/kavri.h>

// Queues a Version Negotiation packet: 0 or -KVR_EWRITE_PKT.
kvr_int_t kvr_conn_send_version_negotiation(kvr_connection_t *conn);

#endif
