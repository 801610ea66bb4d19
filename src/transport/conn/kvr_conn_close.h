// Ending connections: the close calls, the closing period and draining,
// stateless resets, the one-shot closing notification and error accessors.
#ifndef KVR_TRANSPORT_CONN_CONN_CLOSE_H
#define KVR_TRANSPORT_CONN_CONN_CLOSE_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/transport/conn/kvr_conn.h"

// At most this many CONNECTION_CLOSE frames in a connection's life.
inline constexpr uint32_t KVR_MAX_CONN_CLOSE_FRAMES = 3;

// (kvr_conn_immediate_close and kvr_conn_get_max_pto: kvr_conn.h.)
// Starts draining: CONN_DRAINING at now + 3 x PTO, queued packets dropped,
// the paths' ACK and loss timers stopped.
void kvr_conn_shutdown(kvr_connection_t *conn);
// 0 when the token is the connection's (handled or ignored), 1 when it
// matches no destination ID, -KVR_EPARAM for a null argument.
kvr_int_t kvr_conn_handle_stateless_reset(kvr_connection_t *conn, const uint8_t *sr_token);
// conn_closing, at most once per connection.
void kvr_conn_closing_notify(kvr_connection_t *conn);
kvr_int_t kvr_conn_check_handshake_completed(kvr_connection_t *conn);
kvr_int_t kvr_conn_is_handshake_confirmed(kvr_connection_t *conn);

#endif
