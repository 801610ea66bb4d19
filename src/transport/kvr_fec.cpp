#include "src/transport/kvr_fec.h"

#include "src/transport/kvr_conn.h"

kvr_int_t kvr_fec_ctl_create(kvr_connection_t *conn) {
    // No FEC control exists yet: the caller switches FEC off.
    conn->fec_ctl = nullptr;
    return -KVR_EFEC_NOT_SUPPORT_FEC;
}

void kvr_fec_ctl_destroy(kvr_connection_t *conn) { conn->fec_ctl = nullptr; }
