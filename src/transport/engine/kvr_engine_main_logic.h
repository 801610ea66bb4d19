// The main loop: the application's timer, the end of a receive or send
// batch and application writes run the connections of the two queues.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOGIC_H
#define KVR_TRANSPORT_ENGINE_ENGINE_MAIN_LOGIC_H

#include <kavri/kavri.h>

// (kvr_engine_main_logic, kvr_engine_finish_recv, kvr_engine_finish_send,
// kvr_conn_continue_send and kvr_conn_continue_send_by_conn are public.)

// One connection's run after an application write.
void kvr_engine_conn_logic(kvr_engine_t *engine, kvr_connection_t *conn);
// One connection step, in its fixed order of stages.
void kvr_engine_process_conn(kvr_connection_t *conn, kvr_usec_t now);
// set_event_timer(1) when the application gave the callback.
void kvr_engine_wakeup_once(kvr_engine_t *engine);
// Earliest expiry of the connection's timers and those of every path that
// is not CLOSED; 0 when none runs.
kvr_usec_t kvr_conn_next_wakeup_time(kvr_connection_t *conn);
// Puts the connection on the active queue (off the wake-up queue first) and
// asks the application for a run at once.
void kvr_engine_schedule_conn_now(kvr_engine_t *engine, kvr_connection_t *conn);

#endif
