// The engine's main loop and the connection queues it runs.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOOP_H
#define KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOOP_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/common/kvr_priority_q.h"

// The run the application's timer starts (exported).
void kvr_engine_main_logic(kvr_engine_t *engine);

// 0, or -KVR_EMALLOC when the queue cannot grow.
int kvr_conns_pq_push(kvr_pq_t *pq, kvr_connection_t *conn, uint64_t time_us);

#endif
