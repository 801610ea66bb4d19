// Close, draining and connection errors.
#ifndef KVR_TRANSPORT_CONN_CONN_CLOSE_H
#define KVR_TRANSPORT_CONN_CONN_CLOSE_H

#include <kavri/kavri.h>

#include <cstdint>

// 0 when the token belongs to the connection (handled or ignored), 1 when it
// matches none of its destination IDs, -KVR_EPARAM for a null argument.
kvr_int_t kvr_conn_handle_stateless_reset(kvr_connection_t *conn, const uint8_t *sr_token);

#endif
