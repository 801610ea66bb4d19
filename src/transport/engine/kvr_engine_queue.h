// The engine's active and wake-up queues.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_QUEUE_H
#define KVR_TRANSPORT_ENGINE_ENGINE_QUEUE_H

#include <kavri/kavri.h>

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
