#include "src/transport/conn/kvr_conn.h"

// CONNECTION_CLOSE cannot be written yet; the close is reported as failed
// and the connection's state is left alone.
kvr_int_t kvr_conn_immediate_close(kvr_connection_t *) { return -KVR_EWRITE_PKT; }
