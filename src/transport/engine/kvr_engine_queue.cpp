#include "src/transport/engine/kvr_engine_queue.h"

#include "src/transport/conn/kvr_conn.h"

kvr_int_t kvr_engine_remove_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    if (!(conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP)) {
        return 0;
    }
    kvr_pq_t *pq = engine->conns_wait_wakeup_pq;
    // The queue keeps wakeup_pq_index current; the element there is taken
    // only when it is this connection's (after a pop the index is stale).
    if (pq != nullptr && conn->wakeup_pq_index < pq->count) {
        auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, conn->wakeup_pq_index));
        if (e->conn == conn) {
            kvr_pq_remove(pq, conn->wakeup_pq_index);
        }
    }
    conn->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
    return 0;
}
