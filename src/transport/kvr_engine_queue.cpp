#include "src/transport/kvr_engine_queue.h"

#include "src/transport/kvr_conn.h"

kvr_int_t kvr_engine_remove_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    if (!(conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP)) {
        return 0;
    }
    kvr_pq_t *pq = engine->conns_wait_wakeup_pq;
    // The element may already be gone (engine teardown pops before it
    // destroys); only this connection's own element is removed.
    if (pq != nullptr) {
        for (size_t i = 0; i < pq->count; i++) {
            auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, i));
            if (e->conn == conn) {
                kvr_pq_remove(pq, i);
                break;
            }
        }
    }
    conn->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
    return 0;
}
