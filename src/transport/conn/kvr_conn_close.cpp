/*
 * Ends connections, whether the application asks for it, an error forces it or the peer sends a
 * stateless reset. A local close goes through kvr_conn_close, which either closes at once or arms
 * the LINGER_CLOSE timer; kvr_conn_immediate_close then enters CLOSING and writes
 * CONNECTION_CLOSE. A stateless reset goes straight to DRAINING and writes nothing. Both use
 * kvr_conn_shutdown, which starts the draining timer and drops queued packets. The connection's
 * state, flags and conn_err tie the steps together, and two flags keep the closing callback from
 * running twice.
 */
#include "src/transport/conn/kvr_conn_close.h"

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/path/kvr_cid.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Marks application errors inside conn_err. The bit lies above the low 32 bits that
// kvr_conn_get_errno returns, so code 256 is stored with bit 63 set and still reads back as 256.
constexpr uint64_t kAppErrorBit = uint64_t{1} << 63;
constexpr kvr_timer_type_t kPathTimersStopped[] = {KVR_TIMER_ACK_INIT, KVR_TIMER_ACK_HSK, KVR_TIMER_ACK_01RTT,
                                                   KVR_TIMER_LOSS_DETECTION};

// CLOSING itself does not count here. That lets kvr_conn_immediate_close run again in CLOSING to
// write another close frame, and lets a stateless reset move a CLOSING connection on to DRAINING.
bool closing_or_later(const kvr_connection_t *conn) {
    return conn->conn_state == KVR_CONN_STATE_DRAINING || conn->conn_state == KVR_CONN_STATE_CLOSED;
}

// The probe timeout the closing period is measured in: the largest over the
// ACTIVE paths, or the initial estimate when none is ACTIVE, so that
// draining always lasts three of them.
kvr_usec_t closing_pto(kvr_connection_t *conn) {
    const kvr_usec_t pto = kvr_conn_get_max_pto(conn);
    if (pto != 0) {
        return pto;
    }
    // A configured initial_rtt of 0 falls back to the default of 250000, so the period is never
    // computed from a zero RTT.
    const kvr_usec_t rtt = conn->conn_settings.initial_rtt != 0 ? conn->conn_settings.initial_rtt
                                                                : KVR_DEFAULT_INITIAL_RTT;
    return kvr_pn_ctl_path_pto(rtt, rtt / 2, conn->remote_settings.max_ack_delay);
}

// Saturates instead of wrapping: UINT64_MAX / 3 still triples to exactly UINT64_MAX, and anything
// larger is held there. A wrapped product would give a very short closing period.
kvr_usec_t three_times(kvr_usec_t v) { return v > UINT64_MAX / 3 ? UINT64_MAX : 3 * v; }

// Nothing left to send or to be acknowledged.
bool nothing_outstanding(kvr_connection_t *conn) {
    const kvr_send_queue_t *q = conn->conn_send_queue;
    for (const kvr_list_head_t *l : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri, &q->sndq_lost_packets,
                                     &q->sndq_pto_probe_packets, &q->sndq_buff_1rtt_packets}) {
        if (!kvr_list_empty(l)) {
            return false;
        }
    }
    for (const kvr_list_head_t &l : q->sndq_unacked_packets) {
        if (!kvr_list_empty(&l)) {
            return false;
        }
    }
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        if (!kvr_path_schedule_buf_empty(kvr_list_entry(pos, kvr_path_ctx_t, path_list))) {
            return false;
        }
    }
    return true;
}

// Reset tokens are compared without an early exit.
bool token_equal(const uint8_t *a, const uint8_t *b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < KVR_STATELESS_RESET_TOKENLEN; i++) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// A token whose bytes are all zero counts as absent, and its ID takes no part in matching.
bool has_token(const kvr_cid_t &cid) {
    uint8_t any = 0;
    for (uint8_t b : cid.sr_token) {
        any = static_cast<uint8_t>(any | b);
    }
    return any != 0;
}

kvr_connection_t *find_by_scid(kvr_engine_t *engine, const kvr_cid_t *cid) { return kvr_engine_find_conn(engine, cid); }

}  // namespace

// Sets no state itself; the callers do that afterwards.
void kvr_conn_shutdown(kvr_connection_t *conn) {
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    // The timer is armed only once, so a stateless reset that arrives during CLOSING does not
    // prolong the period that is already running.
    if (!kvr_timer_is_set(m, KVR_TIMER_CONN_DRAINING)) {
        kvr_timer_set(m, KVR_TIMER_CONN_DRAINING, kvr_monotonic_timestamp(), three_times(closing_pto(conn)));
    }
    kvr_send_queue_drop_packets(conn);
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_send_ctl == nullptr) {
            continue;
        }
        // With the packets dropped there is nothing left to acknowledge or to detect as lost, so
        // these timers would only fire for nothing. The path's other timers are left alone.
        for (kvr_timer_type_t t : kPathTimersStopped) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|type:%s|", kvr_timer_type_2_str(t));
            kvr_timer_unset(&path->path_send_ctl->path_timer_manager, t);
        }
    }
}

kvr_int_t kvr_conn_immediate_close(kvr_connection_t *conn) {
    if (closing_or_later(conn)) {
        return 0;
    }
    // A server that has not yet received an Initial packet goes directly to CLOSED, with no
    // draining period and no close frame.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && (conn->conn_flag & KVR_CONN_FLAG_INIT_RECVD) == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|%s |server cannot send CONNECTION_CLOSE before initial pkt received|",
                kvr_conn_addr_str(conn));
        conn->conn_state = KVR_CONN_STATE_CLOSED;
        return 0;
    }
    // The shutdown runs only on the first entry. It has to come before the frame is written, since
    // it drops the queued packets and would take the new CONNECTION_CLOSE with them.
    if (conn->conn_state != KVR_CONN_STATE_CLOSING) {
        kvr_conn_shutdown(conn);
        kvr_log(conn->log, KVR_LOG_INFO, "|state to closing|state:%s|flags:%s", kvr_conn_state_2_str(conn->conn_state),
                kvr_conn_flag_2_str(conn, conn->conn_flag));
        conn->conn_state = KVR_CONN_STATE_CLOSING;
    }
    if (conn->conn_close_count >= KVR_MAX_CONN_CLOSE_FRAMES) {
        return 0;
    }
    // A failed write is logged and still counted, so repeated calls reach the limit either way,
    // and the caller gets 0.
    const kvr_int_t ret = kvr_write_conn_close_to_packet(conn, conn->conn_err);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_conn_close_to_packet error|ret:%d|", ret);
    }
    conn->conn_close_count++;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|gen_conn_close|state:%s|", kvr_conn_state_2_str(conn->conn_state));
    return 0;
}

kvr_int_t kvr_conn_close(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_connection_t *conn = find_by_scid(engine, cid);
    if (conn == nullptr) {
        return -KVR_ECONN_NFOUND;
    }
    kvr_log(conn->log, KVR_LOG_INFO, "|conn:%p|state:%s|flag:%s|", static_cast<void *>(conn),
            kvr_conn_state_2_str(conn->conn_state), kvr_conn_flag_2_str(conn, conn->conn_flag));
    // An earlier reason is kept. The text is a string literal, so there is nothing to free.
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local close";
    }
    if (closing_or_later(conn)) {
        return 0;
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    const kvr_linger_t &linger = conn->conn_settings.linger;
    // While the engine is running or inside a callback, even a close without linger goes through
    // the timer, with an interval of 0. With linger on and data outstanding, the interval is
    // linger_timeout, or three probe timeouts if that is 0.
    if (engine->in_callback != 0 || (engine->eng_flag & KVR_ENG_FLAG_RUNNING) != 0) {
        // From inside a callback the queues may be walked right now: the
        // close runs from the LINGER_CLOSE timer at the start of the next
        // step instead.
        if (linger.linger_on && !nothing_outstanding(conn)) {
            conn->conn_flag |= KVR_CONN_FLAG_LINGER_CLOSING;
            kvr_timer_set(m, KVR_TIMER_LINGER_CLOSE, now,
                          linger.linger_timeout != 0 ? linger.linger_timeout : three_times(closing_pto(conn)));
        } else {
            kvr_timer_set(m, KVR_TIMER_LINGER_CLOSE, now, 0);
        }
    } else if (!linger.linger_on || nothing_outstanding(conn)) {
        kvr_conn_immediate_close(conn);
    } else {
        conn->conn_flag |= KVR_CONN_FLAG_LINGER_CLOSING;
        kvr_timer_set(m, KVR_TIMER_LINGER_CLOSE, now,
                      linger.linger_timeout != 0 ? linger.linger_timeout : three_times(closing_pto(conn)));
    }
    // Needed on every route above: the engine has to pick the connection up soon, either to send
    // the close frame or to act on the new timer.
    kvr_engine_schedule_conn_now(engine, conn);
    return 0;
}

// Records the error without changing the state or sending anything. Because of the added bit even
// code 0 is stored as nonzero, so a second call finds conn_err set and leaves the first error and
// its type alone.
kvr_int_t kvr_conn_close_with_error(kvr_connection_t *conn, uint64_t err_code) {
    if (conn == nullptr || conn->conn_err != 0) {
        return 0;
    }
    kvr_conn_record_error(conn, err_code | kAppErrorBit);
    conn->conn_err_type = KVR_CONN_ERR_TYPE_APPLICATION;
    return 0;
}

// Compares the token with those of the peer's IDs on every path. Returns 1 if no ID has it, and 0
// if it matched or the connection is already past closing, even where the reset is then ignored.
// sr_token must point to KVR_STATELESS_RESET_TOKENLEN readable bytes.
kvr_int_t kvr_conn_handle_stateless_reset(kvr_connection_t *conn, const uint8_t *sr_token) {
    if (conn == nullptr || sr_token == nullptr) {
        return -KVR_EPARAM;
    }
    if (closing_or_later(conn)) {
        kvr_log(conn->log, KVR_LOG_INFO, "|conn closing, ignore pkt");
        return 0;
    }
    const kvr_cid_inner_t *match = nullptr;
    const kvr_cid_set_inner_t *match_set = nullptr;
    kvr_list_head_t *spos;
    kvr_list_for_each(spos, &conn->dcid_set.cid_set_list) {
        auto *set = kvr_list_entry(spos, kvr_cid_set_inner_t, next);
        kvr_list_head_t *cpos;
        kvr_list_for_each(cpos, &set->cid_list) {
            auto *entry = kvr_list_entry(cpos, kvr_cid_inner_t, list);
            // Every entry is looked at, so the time taken does not tell
            // which one matched.
            if (has_token(entry->cid) && token_equal(entry->cid.sr_token, sr_token) && match == nullptr) {
                match = entry;
                match_set = set;
            }
        }
    }
    if (match == nullptr) {
        return 1;
    }
    kvr_log(conn->log, KVR_LOG_INFO, "|====>|receive stateless reset|cid:%s|sr_token:%s|",
            kvr_dcid_str(conn->engine, &match->cid), kvr_sr_token_str(conn->engine, sr_token));
    // Only an ID in use may be reset: tokens of IDs not used yet, retired or
    // on an abandoned path are ignored.
    if (match_set->set_state == KVR_CID_SET_ABANDONED || match->state != KVR_CID_USED) {
        return 0;
    }
    // Shutdown comes first because it measures the draining time from the paths. An error or close
    // message recorded earlier is kept as the real cause.
    kvr_conn_shutdown(conn);
    conn->conn_state = KVR_CONN_STATE_DRAINING;
    if (conn->conn_err == 0) {
        conn->conn_err = KVR_ESTATELESS_RESET;
    }
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "stateless reset";
    }
    // Only requests the callback, which kvr_conn_closing_notify makes later.
    conn->conn_flag |= KVR_CONN_FLAG_CONN_CLOSING_NOTIFY;
    return 0;
}

void kvr_conn_closing_notify(kvr_connection_t *conn) {
    const kvr_conn_closing_notify_pt cb = conn->transport_cbs.conn_closing;
    if (cb == nullptr || (conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY) == 0) {
        return;
    }
    // The request is cleared and the NOTIFIED mark set before the callback runs, so a nested call
    // from inside it returns early. Without a callback the function has already returned and the
    // request stays set.
    conn->conn_flag &= ~KVR_CONN_FLAG_CONN_CLOSING_NOTIFY;
    if ((conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFIED) != 0) {
        return;
    }
    conn->conn_flag |= KVR_CONN_FLAG_CONN_CLOSING_NOTIFIED;
    kvr_engine_callback_scope in_cb(conn->engine);
    cb(conn, &conn->scid_set.user_scid, kvr_conn_get_errno(conn), conn->user_data);
}

// Gives the low 32 bits of conn_err, which strips the application mark. A result of 0 can
// therefore mean no error, a null connection or an application close with code 0;
// kvr_conn_get_err_type helps to tell them apart.
kvr_int_t kvr_conn_get_errno(kvr_connection_t *conn) {
    if (conn == nullptr) {
        return 0;
    }
    return static_cast<kvr_int_t>(static_cast<uint32_t>(conn->conn_err));
}

kvr_conn_err_type_t kvr_conn_get_err_type(kvr_connection_t *conn) {
    return conn != nullptr ? conn->conn_err_type : KVR_CONN_ERR_TYPE_UNKNOWN;
}

void *kvr_conn_get_ssl(kvr_connection_t *conn) {
    if (conn == nullptr || conn->tls == nullptr) {
        return nullptr;
    }
    return kvr_tls_get_ssl(conn->tls);
}

// Expects a code as kvr_conn_get_errno returns it. Just these two 0-RTT parameter errors give
// true.
kvr_bool_t kvr_conn_should_clear_0rtt_ticket(kvr_int_t conn_err) {
    return conn_err == TRA_0RTT_TRANS_PARAMS_ERROR || conn_err == TRA_0RTT_DGRAM_PARAMS_ERROR ? KVR_TRUE : KVR_FALSE;
}

// Completed and confirmed are separate flags, so this can return 1 while
// kvr_conn_is_handshake_confirmed still returns 0. New connection IDs wait for the confirmed flag.
kvr_int_t kvr_conn_check_handshake_completed(kvr_connection_t *conn) {
    return (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_COMPLETED) != 0 ? 1 : 0;
}

kvr_int_t kvr_conn_is_handshake_confirmed(kvr_connection_t *conn) {
    return (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0 ? 1 : 0;
}
