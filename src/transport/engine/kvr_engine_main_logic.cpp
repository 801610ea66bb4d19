#include "src/transport/engine/kvr_engine_main_logic.h"

#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "src/transport/path/kvr_cid.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/send/kvr_conn_send.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"

namespace {

bool has_error(const kvr_connection_t *conn) { return (conn->conn_flag & KVR_CONN_FLAG_ERROR) != 0; }

bool any_undecrypt_buffered(const kvr_connection_t *conn) {
    for (uint32_t n : conn->undecrypt_count) {
        if (n != 0) {
            return true;
        }
    }
    return false;
}

void replay_undecrypt(kvr_connection_t *conn) {
    for (int lev = 0; lev < KVR_ENC_LEV_MAX; lev++) {
        if (conn->undecrypt_count[lev] != 0) {
            kvr_conn_process_undecrypt_packet_in(conn, static_cast<kvr_encrypt_level_t>(lev));
        }
    }
}

void close_at_once(kvr_connection_t *conn) {
    if (kvr_conn_immediate_close(conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_immediate_close error|");
    }
}

// Stream notifications and writes come with the stream layer; until then
// only the send-queue gate and the datagram notification run here.
void application_writes(kvr_connection_t *conn) {
    kvr_process_read_streams(conn);
    kvr_send_queue_t *q = conn->conn_send_queue;
    if (!kvr_send_queue_can_write(q)) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_send_queue_can_write false|");
        return;
    }
    if (!q->sndq_full) {
        kvr_process_write_streams(conn);
        // While the peer's datagram limit is unknown the wait goes on: the
        // notice would be skipped and the refused sender never hear again.
        const bool limit_known = conn->remote_settings.max_datagram_frame_size != 0 ||
                                 (conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0;
        if ((conn->conn_flag & KVR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT) != 0 && limit_known) {
            kvr_datagram_notify_write(conn);
            conn->conn_flag &= ~KVR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
        }
    } else if (kvr_send_queue_release_enough_space(q)) {
        q->sndq_full = KVR_FALSE;
        kvr_process_write_streams(conn);
        kvr_datagram_notify_write(conn);
    }
}

void check_mp_ready(kvr_connection_t *conn) {
    if (conn->enable_multipath != KVR_CONN_ENABLE_MP || (conn->conn_flag & KVR_CONN_FLAG_MP_WAIT_MP_READY) == 0 ||
        conn->conn_settings.multipath_version < KVR_MULTIPATH_10) {
        return;
    }
    // Only the first unused source set is looked at.
    kvr_cid_set_inner_t *sset = nullptr;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->scid_set.cid_set_list) {
        auto *s = kvr_list_entry(pos, kvr_cid_set_inner_t, next);
        if (s->set_state == KVR_CID_SET_UNUSED) {
            sset = s;
            break;
        }
    }
    if (sset == nullptr) {
        return;
    }
    kvr_cid_set_inner_t *dset = kvr_get_path_cid_set(&conn->dcid_set, sset->path_id);
    if (dset != nullptr && dset->unused_cnt > 0 && sset->acked_unused > 0) {
        conn->conn_flag &= ~KVR_CONN_FLAG_MP_WAIT_MP_READY;
        conn->conn_flag |= KVR_CONN_FLAG_MP_READY_NOTIFY;
    }
}

// Stage 7 of a step, for states up to ESTABED.
void step_open_connection(kvr_connection_t *conn) {
    if (any_undecrypt_buffered(conn)) {
        replay_undecrypt(conn);
    }
    if (!has_error(conn)) {
        kvr_process_crypto_read_streams(conn);
        if (any_undecrypt_buffered(conn)) {
            replay_undecrypt(conn);
        }
    }
    if (has_error(conn)) {
        close_at_once(conn);
        return;
    }
    kvr_process_crypto_write_streams(conn);
    if (any_undecrypt_buffered(conn)) {
        replay_undecrypt(conn);
    }
    if (has_error(conn)) {
        close_at_once(conn);
        return;
    }
    const bool can_1rtt = (conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0;
    if (can_1rtt && !kvr_list_empty(&conn->conn_send_queue->sndq_buff_1rtt_packets)) {
        kvr_conn_write_buffed_1rtt_packets(conn);
        if (has_error(conn)) {
            close_at_once(conn);
            return;
        }
    }
    if (can_1rtt) {
        application_writes(conn);
    }
    if (has_error(conn)) {
        close_at_once(conn);
        return;
    }
    if (conn->ack_flag != 0 && kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_ack_or_mp_ack_or_ext_ack_to_packets error|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    if (has_error(conn)) {
        close_at_once(conn);
        return;
    }
    if (kvr_conn_try_add_new_conn_id(conn, 0) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_try_add_new_conn_id error|");
    }
    check_mp_ready(conn);
    if ((conn->conn_flag & KVR_CONN_FLAG_MP_READY_NOTIFY) != 0) {
        if (conn->transport_cbs.ready_to_create_path_notify != nullptr) {
            kvr_engine_callback_scope in_cb(conn->engine);
            conn->transport_cbs.ready_to_create_path_notify(&conn->scid_set.user_scid, conn->user_data);
        }
        conn->conn_flag &= ~KVR_CONN_FLAG_MP_READY_NOTIFY;
    }
    if ((conn->conn_flag & KVR_CONN_FLAG_PING) != 0 && kvr_conn_send_ping_internal(conn, nullptr, false) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_ping_to_packet error|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    if (has_error(conn)) {
        close_at_once(conn);
        return;
    }
    if ((conn->conn_flag & KVR_CONN_FLAG_VERSION_NEGOTIATION) != 0 && kvr_conn_send_version_negotiation(conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|send version negotiation error|");
    }
    if ((conn->conn_flag & KVR_CONN_FLAG_PMTUD_PROBING) != 0) {
        kvr_conn_ptmud_probing(conn);
    }
}

// Schedules and sends what the step left queued.
void send_after_step(kvr_connection_t *conn, kvr_usec_t now) {
    conn->last_ticked_time = now;
    kvr_conn_schedule_packets_to_paths(conn);
    kvr_conn_send_all(conn);
    if (conn->conn_state != KVR_CONN_STATE_CLOSED && (conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0 &&
        (conn->conn_settings.mp_enable_reinjection & KVR_REINJ_UNACK_AFTER_SEND) != 0) {
        // The reinjected copies join the buffers here once reinjection
        // exists; what the first pass left is sent once more.
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            kvr_path_send_packets(conn, path, &conn->conn_send_queue->sndq_send_packets_high_pri, false,
                                  KVR_SEND_TYPE_NORMAL_HIGH_PRI);
        }
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            kvr_path_send_packets(conn, path, &conn->conn_send_queue->sndq_send_packets, true, KVR_SEND_TYPE_NORMAL);
        }
    }
}

enum class requeue_result { waiting, parked, destroyed, retry_active };

// After a step: a live connection with a timer waits for it; a CLOSED one,
// or one with nothing left to wake it, is destroyed or (NO_DESTROY) parked
// with key 0. A push that fails records INTERNAL_ERROR and puts the
// connection back on the active queue, whose slot it just left, so the next
// pass runs it again.
requeue_result requeue_after_step(kvr_engine_t *engine, kvr_connection_t *conn) {
    conn->conn_flag &= ~KVR_CONN_FLAG_TICKING;
    bool destroy = conn->conn_state == KVR_CONN_STATE_CLOSED;
    if (!destroy) {
        conn->next_tick_time = kvr_conn_next_wakeup_time(conn);
        destroy = conn->next_tick_time == 0;
    }
    if (destroy && (engine->eng_flag & KVR_ENG_FLAG_NO_DESTROY) == 0) {
        // A close the send path ended (socket or encryption failure) is
        // reported before the connection goes.
        kvr_conn_closing_notify(conn);
        kvr_log(conn->log, KVR_LOG_INFO, "|conn:%p|%s|conn_state:%ud|next_tick_time:%ui", static_cast<void *>(conn),
                kvr_conn_addr_str(conn), static_cast<uint32_t>(conn->conn_state), conn->next_tick_time);
        kvr_conn_destroy(conn);
        return requeue_result::destroyed;
    }
    if (destroy) {
        conn->next_tick_time = 0;
    }
    if (kvr_engine_add_wakeup_queue(engine, conn) == 0) {
        return destroy ? requeue_result::parked : requeue_result::waiting;
    }
    kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|conn:%p|not queued|", static_cast<void *>(conn));
    }
    return requeue_result::retry_active;
}

void wakeup_pass(kvr_engine_t *engine, kvr_usec_t now) {
    kvr_pq_t *pq = engine->conns_wait_wakeup_pq;
    while (!kvr_pq_empty(pq)) {
        kvr_conns_pq_elem_t *top = kvr_conns_pq_top(pq);
        kvr_connection_t *conn = top->conn;
        if (conn == nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|wakeup|NULL ptr, skip|");
            kvr_conns_pq_pop(pq);
            continue;
        }
        if (now < top->time_us) {
            break;
        }
        const kvr_usec_t key = top->time_us;
        // The top always leaves, whatever the flags say, so the pass ends.
        kvr_conns_pq_pop(pq);
        conn->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
        if ((conn->conn_flag & KVR_CONN_FLAG_TICKING) != 0) {
            continue;
        }
        if (kvr_engine_add_active_queue(engine, conn) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conns_pq_push error|");
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            // Back into the slot it just left; the next pass tries again.
            if (kvr_conns_pq_push(pq, conn, key) == 0) {
                conn->conn_flag |= KVR_CONN_FLAG_WAIT_WAKEUP;
            }
            break;
        }
    }
}

void request_timer(kvr_engine_t *engine, kvr_usec_t wake_after) {
    if (engine->eng_callback.set_event_timer != nullptr) {
        engine->eng_callback.set_event_timer(wake_after, engine->user_data);
    }
}

void request_next_timer(kvr_engine_t *engine) {
    if (!kvr_pq_empty(engine->conns_active_pq)) {
        // Left for the next pass (a failed push, or queued by a callback).
        request_timer(engine, 1);
        return;
    }
    kvr_conns_pq_elem_t *top = kvr_conns_pq_top(engine->conns_wait_wakeup_pq);
    if (top == nullptr) {
        kvr_log(engine->log, KVR_LOG_DEBUG, "|NULL wakeup top|");
        return;
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_log(engine->log, KVR_LOG_DEBUG, "|wakeup:%ui|now:%ui|diff:%ui|", top->time_us, now,
            kvr_time_diff(top->time_us, now));
    request_timer(engine, kvr_timer_wake_after(top->time_us, now));
}

bool refuse_run(kvr_engine_t *engine, const char *what) {
    if ((engine->eng_flag & KVR_ENG_FLAG_RUNNING) != 0) {
        kvr_log(engine->log, KVR_LOG_DEBUG, "|engine is running|");
        return true;
    }
    // From inside a callback outside a run (say, during datagram input):
    // refused now, and the timer asked for brings the run right after.
    if (engine->in_callback != 0) {
        kvr_log(engine->log, KVR_LOG_DEBUG, "|%s|deferred, in callback|", what);
        kvr_engine_wakeup_once(engine);
        return true;
    }
    return false;
}

void main_loop(kvr_engine_t *engine) {
    if (refuse_run(engine, "kvr_engine_main_logic")) {
        return;
    }
    engine->eng_flag |= KVR_ENG_FLAG_RUNNING;
    kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_log(engine->log, KVR_LOG_DEBUG, "|BEGIN|now:%ui|", now);

    wakeup_pass(engine, now);

    // Only what is queued now runs in this pass; anything put back by a
    // failed push (or by a callback) waits for the next one.
    kvr_pq_t *active = engine->conns_active_pq;
    size_t budget = active->count;
    while (budget-- > 0 && !kvr_pq_empty(active)) {
        kvr_connection_t *conn = kvr_conns_pq_top(active)->conn;
        kvr_conns_pq_pop(active);
        if (conn == nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|active|NULL ptr, skip|");
            continue;
        }
        now = kvr_monotonic_timestamp();
        kvr_engine_process_conn(conn, now);
        if (conn->conn_state != KVR_CONN_STATE_CLOSED) {
            send_after_step(conn, now);
        }
        requeue_after_step(engine, conn);
    }

    request_next_timer(engine);
    engine->eng_flag &= ~KVR_ENG_FLAG_RUNNING;
    kvr_log(engine->log, KVR_LOG_DEBUG, "|END|now:%ui|", kvr_monotonic_timestamp());
}

void run_without_destroy(kvr_engine_t *engine) {
    if ((engine->eng_flag & KVR_ENG_FLAG_NO_DESTROY) != 0) {
        main_loop(engine);
        return;
    }
    engine->eng_flag |= KVR_ENG_FLAG_NO_DESTROY;
    main_loop(engine);
    engine->eng_flag &= ~KVR_ENG_FLAG_NO_DESTROY;
}

}  // namespace

void kvr_engine_main_logic(kvr_engine_t *engine) {
    if (engine != nullptr) {
        main_loop(engine);
    }
}

void kvr_engine_finish_recv(kvr_engine_t *engine) {
    if (engine != nullptr) {
        run_without_destroy(engine);
    }
}

void kvr_engine_finish_send(kvr_engine_t *engine) {
    if (engine != nullptr) {
        run_without_destroy(engine);
    }
}

void kvr_engine_wakeup_once(kvr_engine_t *engine) { request_timer(engine, 1); }

void kvr_engine_schedule_conn_now(kvr_engine_t *engine, kvr_connection_t *conn) {
    kvr_engine_remove_wakeup_queue(engine, conn);
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    kvr_engine_wakeup_once(engine);
}

void kvr_engine_conn_logic(kvr_engine_t *engine, kvr_connection_t *conn) {
    if ((engine->eng_flag & KVR_ENG_FLAG_RUNNING) != 0) {
        kvr_log(engine->log, KVR_LOG_DEBUG, "|engine is running on conn:%s|", kvr_conn_addr_str(conn));
        return;
    }
    if (engine->in_callback != 0) {
        // The connection waits on the active queue for the run the timer brings.
        kvr_engine_schedule_conn_now(engine, conn);
        return;
    }
    engine->eng_flag |= KVR_ENG_FLAG_RUNNING;
    // Destruction belongs to a main-loop run: here a CLOSED connection or
    // one without a timer is parked with key 0.
    const bool had_no_destroy = (engine->eng_flag & KVR_ENG_FLAG_NO_DESTROY) != 0;
    engine->eng_flag |= KVR_ENG_FLAG_NO_DESTROY;
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_engine_remove_active_queue(engine, conn);
    kvr_engine_remove_wakeup_queue(engine, conn);
    conn->conn_flag |= KVR_CONN_FLAG_TICKING;  // destruction in the step only marks it CLOSED
    kvr_engine_process_conn(conn, now);
    if (conn->conn_state != KVR_CONN_STATE_CLOSED) {
        send_after_step(conn, now);
    }
    requeue_after_step(engine, conn);
    if (!had_no_destroy) {
        engine->eng_flag &= ~KVR_ENG_FLAG_NO_DESTROY;
    }
    request_next_timer(engine);
    engine->eng_flag &= ~KVR_ENG_FLAG_RUNNING;
    kvr_log(engine->log, KVR_LOG_DEBUG, "|END|");
}

kvr_int_t kvr_conn_continue_send_by_conn(kvr_connection_t *conn) {
    if (conn == nullptr) {
        return 0;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|conn:%p|", static_cast<void *>(conn));
    kvr_engine_t *engine = conn->engine;
    kvr_engine_remove_wakeup_queue(engine, conn);
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    kvr_engine_conn_logic(engine, conn);
    return 0;
}

kvr_int_t kvr_conn_continue_send(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_connection_t *conn = kvr_engine_find_conn(engine, cid);
    if (conn == nullptr) {
        return -KVR_ECONN_NFOUND;
    }
    return kvr_conn_continue_send_by_conn(conn);
}

kvr_usec_t kvr_conn_next_wakeup_time(kvr_connection_t *conn) {
    kvr_usec_t earliest = kvr_timer_next_expire(&conn->conn_timer_manager);
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // A VALIDATING or CLOSING path's timers must wake the engine too.
        if (path->path_state == KVR_PATH_STATE_CLOSED || path->path_send_ctl == nullptr) {
            continue;
        }
        const kvr_usec_t t = kvr_timer_next_expire(&path->path_send_ctl->path_timer_manager);
        if (t != 0 && (earliest == 0 || t < earliest)) {
            earliest = t;
        }
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|wakeup_time:%ui|", earliest);
    return earliest;
}

void kvr_engine_process_conn(kvr_connection_t *conn, kvr_usec_t now) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|conn:%p|state:%s|flag:%s|now:%ui|", static_cast<void *>(conn),
            kvr_conn_state_2_str(conn->conn_state), kvr_conn_flag_2_str(conn, conn->conn_flag), now);
    kvr_conn_timer_expire(conn, now);
    kvr_conn_closing_notify(conn);

    if ((conn->conn_flag & KVR_CONN_FLAG_TIME_OUT) != 0) {
        conn->conn_state = KVR_CONN_STATE_CLOSED;
        return;
    }
    if (has_error(conn)) {
        close_at_once(conn);
    } else if ((conn->conn_flag & KVR_CONN_FLAG_LINGER_CLOSING) != 0) {
        if (kvr_send_queue_out_queue_empty(conn->conn_send_queue)) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|%s |out queue empty, close connection|", kvr_conn_addr_str(conn));
            kvr_timer_unset(&conn->conn_timer_manager, KVR_TIMER_LINGER_CLOSE);
            close_at_once(conn);
            conn->conn_flag &= ~KVR_CONN_FLAG_LINGER_CLOSING;
        }
    } else if (conn->conn_state <= KVR_CONN_STATE_ESTABED) {
        step_open_connection(conn);
    }
    // A close inside the step may have asked for the notification.
    kvr_conn_closing_notify(conn);
    conn->packet_need_process_count = 0;
    conn->conn_flag &= ~KVR_CONN_FLAG_NEED_RUN;
}
