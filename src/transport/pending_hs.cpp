// Stand-ins for functions of other branches, so this branch links and its
// tests run. Each is a stand-in until merged.
#include "src/common/kvr_memory_pool.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_loop.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/send/kvr_conn_send.h"

// stand-in until merged
void kvr_engine_conn_logic(kvr_engine_t *, kvr_connection_t *) {}

// stand-in until merged
kvr_int_t kvr_engine_add_active_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    if (conn->conn_flag & KVR_CONN_FLAG_TICKING) {
        return 0;
    }
    kvr_conns_pq_elem_t elem{conn->last_ticked_time, conn};
    if (kvr_pq_push(engine->conns_active_pq, elem.time_us, &elem.conn) != 0) {
        return -KVR_EMALLOC;
    }
    conn->conn_flag |= KVR_CONN_FLAG_TICKING;
    return 0;
}

// stand-in until merged
kvr_int_t kvr_enc_packet_with_pn(kvr_connection_t *, kvr_path_ctx_t *, kvr_packet_out_t *) { return -KVR_EENCRYPT; }
