/*
 * Provides a reinjection callback table whose init call stores borrowed log and connection
 * pointers in caller-supplied memory. The decision callback does not read that state.
 */
#include "src/transport/multipath/kvr_reinjection.h"

#include "src/transport/conn/kvr_conn.h"

namespace {
struct reinj_state_t {
    kvr_log_t *log;
    kvr_connection_t *conn;
};

size_t state_size() { return sizeof(reinj_state_t); }
// ctl must point to at least state_size() bytes.
void init_state(void *ctl, kvr_connection_t *conn) {
    auto *st = static_cast<reinj_state_t *>(ctl);
    st->log = conn->log;
    st->conn = conn;
}
// The copy decision joins with reinjection; until then nothing is copied.
kvr_bool_t never(void *, struct kvr_packet_out_t *, kvr_reinjection_mode_t) { return KVR_FALSE; }
}  // namespace

const kvr_reinj_ctl_callback_t kvr_dgram_reinj_ctl_cb = {state_size, init_state, nullptr, nullptr, never};
