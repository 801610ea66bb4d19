// The engine's main loop (declarations this branch calls).
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOOP_H
#define KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOOP_H

#include <kavri/kavri.h>

// The run for one connection after an application call.
void kvr_engine_conn_logic(kvr_engine_t *engine, kvr_connection_t *conn);

#endif
