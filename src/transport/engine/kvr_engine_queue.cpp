#include "src/transport/engine/kvr_engine_queue.h"

#include "src/transport/conn/kvr_conn.h"

int kvr_conns_pq_push(kvr_pq_t *pq, kvr_connection_t *conn, uint64_t time_us) {
    if (kvr_pq_push(pq, time_us, &conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_pq_push error|count:%uz|capacity:%uz|", pq->count, pq->capacity);
        return -KVR_EMALLOC;
    }
    return 0;
}

void kvr_conns_pq_pop(kvr_pq_t *pq) { kvr_pq_pop(pq); }

kvr_conns_pq_elem_t *kvr_conns_pq_top(kvr_pq_t *pq) {
    if (pq == nullptr || kvr_pq_empty(pq)) {
        return nullptr;
    }
    return reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_top(pq));
}

kvr_connection_t *kvr_conns_pq_pop_top_conn(kvr_pq_t *pq) {
    kvr_conns_pq_elem_t *e = kvr_conns_pq_top(pq);
    if (e == nullptr) {
        return nullptr;
    }
    kvr_connection_t *conn = e->conn;
    kvr_pq_pop(pq);
    return conn;
}

void kvr_conns_pq_remove(kvr_pq_t *pq, kvr_connection_t *conn) {
    // After a pop the recorded index is stale: only this connection's own
    // element is taken.
    if (pq == nullptr || conn->wakeup_pq_index >= pq->count) {
        return;
    }
    auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, conn->wakeup_pq_index));
    if (e->conn == conn) {
        kvr_pq_remove(pq, conn->wakeup_pq_index);
    }
}

kvr_int_t kvr_engine_add_active_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|last_ticked_time:%ui|", conn->last_ticked_time);
    if ((conn->conn_flag & (KVR_CONN_FLAG_TICKING | KVR_CONN_FLAG_WAIT_WAKEUP)) != 0) {
        return 0;
    }
    const int ret = kvr_conns_pq_push(engine->conns_active_pq, conn, conn->last_ticked_time);
    if (ret != 0) {
        return ret;
    }
    conn->conn_flag |= KVR_CONN_FLAG_TICKING;
    return 0;
}

void kvr_engine_remove_active_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|last_ticked_time:%ui|pd_index:%ud|", conn->last_ticked_time,
            conn->wakeup_pq_index);
    if ((conn->conn_flag & KVR_CONN_FLAG_TICKING) == 0) {
        return;
    }
    kvr_conns_pq_remove(engine->conns_active_pq, conn);
    conn->conn_flag &= ~KVR_CONN_FLAG_TICKING;
}

kvr_int_t kvr_engine_add_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|next_tick_time:%ui|", conn->next_tick_time);
    if ((conn->conn_flag & (KVR_CONN_FLAG_TICKING | KVR_CONN_FLAG_WAIT_WAKEUP)) != 0) {
        return 0;
    }
    const int ret = kvr_conns_pq_push(engine->conns_wait_wakeup_pq, conn, conn->next_tick_time);
    if (ret != 0) {
        return ret;
    }
    conn->conn_flag |= KVR_CONN_FLAG_WAIT_WAKEUP;
    return 0;
}

kvr_int_t kvr_engine_remove_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|next_tick_time:%ui|pq_index:%ud|", conn->next_tick_time,
            conn->wakeup_pq_index);
    if ((conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP) == 0) {
        return 0;
    }
    kvr_conns_pq_remove(engine->conns_wait_wakeup_pq, conn);
    conn->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
    return 0;
}
