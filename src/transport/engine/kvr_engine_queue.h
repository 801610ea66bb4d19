// The engine's active and wake-up queues. A connection is in at most one of
// them; KVR_CONN_FLAG_TICKING / KVR_CONN_FLAG_WAIT_WAKEUP say which, and
// wakeup_pq_index is its element's position there.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_QUEUE_H
#define KVR_TRANSPORT_ENGINE_ENGINE_QUEUE_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/common/kvr_priority_q.h"

struct kvr_conns_pq_elem_t;

// ---- the queues as connection queues ----
// 0, or -KVR_EMALLOC when the queue cannot grow.
int kvr_conns_pq_push(kvr_pq_t *pq, kvr_connection_t *conn, uint64_t time_us);
void kvr_conns_pq_pop(kvr_pq_t *pq);
kvr_conns_pq_elem_t *kvr_conns_pq_top(kvr_pq_t *pq);
kvr_connection_t *kvr_conns_pq_pop_top_conn(kvr_pq_t *pq);
// Removes the connection's element; a stale index (not this connection's
// element, or not below the count) removes nothing.
void kvr_conns_pq_remove(kvr_pq_t *pq, kvr_connection_t *conn);

// ---- membership ----
// 0 when queued or already in a queue; the push error otherwise.
kvr_int_t kvr_engine_add_active_queue(kvr_engine_t *engine, kvr_connection_t *conn);
void kvr_engine_remove_active_queue(kvr_engine_t *engine, kvr_connection_t *conn);
// Keyed by next_tick_time. 0 when queued or already in a queue; the push
// error otherwise (the connection is then in no queue).
kvr_int_t kvr_engine_add_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn);
// Takes the connection out of the wake-up queue: 0, or a negative code when
// it cannot.
kvr_int_t kvr_engine_remove_wakeup_queue(kvr_engine_t *engine, kvr_connection_t *conn);
// Puts the connection on the active queue: 0 (also when it is there
// already) or the queue's error.
kvr_int_t kvr_engine_add_active_queue(kvr_engine_t *engine, kvr_connection_t *conn);

// Puts the connection on the active queue: 0 (also when already there) or
// the push error.
kvr_int_t kvr_engine_add_active_queue(kvr_engine_t *engine, kvr_connection_t *conn);

#endif
