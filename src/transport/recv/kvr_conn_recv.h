// The connection receive path.
#ifndef KVR_TRANSPORT_RECV_CONN_RECV_H
#define KVR_TRANSPORT_RECV_CONN_RECV_H

#include <kavri/kavri.h>

// Decides whether the handshake is complete and acts on it: 0 or a negative code.
kvr_int_t kvr_conn_check_handshake_complete(kvr_connection_t *conn);

#endif
