#include "src/transport/stream/kvr_stream_ref.h"

void kvr_conn_decrease_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *packet_out) {
    // Streams keep no references yet: nothing is held, so nothing to lower.
    (void)conn;
    (void)packet_out;
}
