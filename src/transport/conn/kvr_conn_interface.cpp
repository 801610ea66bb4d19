/*
 * Reads and adjusts live connections for the application, and runs two periodic jobs, path MTU
 * probing and key updates, plus the direct sending of a path challenge. Functions that take an
 * engine and an ID look the connection up first and return an empty or zero result if it is
 * unknown; the others work on the connection they are handed. Path figures are gathered by one
 * shared walk over the active paths. Probing keeps its state in the connection between timer runs,
 * so each round continues the search where the last one stopped.
 */
#include "src/transport/conn/kvr_conn_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_conn_send.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

kvr_connection_t *find_conn(kvr_engine_t *engine, const kvr_cid_t *cid) { return kvr_engine_find_conn(engine, cid); }

// Visits the ACTIVE paths that have a send controller (only those with an
// available application status when available_only).
template <typename F>
void for_each_active_path(kvr_connection_t *conn, bool available_only, F &&f) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // Skipping paths without a send controller here lets the callbacks dereference
        // path_send_ctl unchecked.
        if (path->path_state != KVR_PATH_STATE_ACTIVE || path->path_send_ctl == nullptr) {
            continue;
        }
        if (available_only && path->app_path_status != KVR_APP_PATH_STATUS_AVAILABLE) {
            continue;
        }
        f(path);
    }
}

// Decides whether path MTU discovery may run. The local force bit wins whatever the peer says.
// Otherwise both ends must have set the bit for this end's role: a client whose peer offers only
// the server bit gets false.
bool pmtud_bit_agreed(const kvr_connection_t *conn) {
    const uint64_t local = conn->local_settings.enable_pmtud;
    const uint64_t peer = conn->remote_settings.enable_pmtud;
    if (local & KVR_PMTUD_FORCE_ENABLE) {
        return true;
    }
    const uint64_t own = conn->conn_type == KVR_CONN_TYPE_CLIENT ? KVR_PMTUD_ENABLE_CLIENT : KVR_PMTUD_ENABLE_SERVER;
    return (local & own) && (peer & own);
}

}  // namespace

// ---- exported ----

kvr_conn_stats_t kvr_conn_get_stats(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_conn_stats_t stats{};
    // Path ID 0 is a real path, so unused slots are marked with UINT64_MAX. An unknown connection
    // returns zeroed statistics with every slot marked this way.
    for (kvr_path_info_t &p : stats.paths_info) {
        p.path_id = UINT64_MAX;
    }
    kvr_connection_t *conn = find_conn(engine, cid);
    if (conn != nullptr) {
        kvr_conn_get_stats_internal(conn, &stats);
    }
    return stats;
}

// The RTT values come from the initial path alone, while the bytes in flight are summed over all
// active paths that have a send controller.
kvr_conn_qos_stats_t kvr_conn_get_qos_stats(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_conn_qos_stats_t qos{};
    kvr_connection_t *conn = find_conn(engine, cid);
    if (conn == nullptr) {
        return qos;
    }
    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    // Until the first RTT sample is taken, srtt and min_rtt are left at 0, so the controller's
    // starting values are not passed off as measurements.
    if (initial != nullptr && initial->path_send_ctl != nullptr &&
        initial->path_send_ctl->ctl_first_rtt_sample_time != 0) {
        qos.srtt = initial->path_send_ctl->ctl_srtt;
        qos.min_rtt = initial->path_send_ctl->ctl_minrtt;
    }
    for_each_active_path(conn, false, [&](kvr_path_ctx_t *path) {
        qos.inflight_bytes = kvr_add_sat(qos.inflight_bytes, path->path_send_ctl->ctl_bytes_in_flight);
    });
    return qos;
}

// Returns the newest RTT of the initial path. A result of 0 can also mean that the connection or
// its initial path was not found, and only the latter is logged.
kvr_usec_t kvr_conn_get_lastest_rtt(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_connection_t *conn = find_conn(engine, cid);
    if (conn == nullptr) {
        return 0;
    }
    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    if (initial == nullptr || initial->path_send_ctl == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|can not find initial path|cid:%s", kvr_scid_str(engine, cid));
        return 0;
    }
    return initial->path_send_ctl->ctl_latest_rtt;
}

// Only stores the value; no timer is rearmed here.
void kvr_conn_set_init_idle_timeout(kvr_connection_t *conn, uint64_t ms) {
    if (conn != nullptr) {
        conn->conn_settings.init_idle_time_out = ms;
    }
}

kvr_conn_type_t kvr_conn_get_type(kvr_connection_t *conn) { return conn->conn_type; }

void kvr_conn_set_pkt_filter_callback(kvr_connection_t *conn, kvr_conn_pkt_filter_pt pf, void *pf_ud) {
    if (conn == nullptr) {
        return;
    }
    conn->pkt_filter_cb = pf;
    conn->pkt_filter_cb_user_data = pf_ud;
}

void kvr_conn_unset_pkt_filter_callback(kvr_connection_t *conn) {
    if (conn == nullptr) {
        return;
    }
    conn->pkt_filter_cb = nullptr;
    conn->pkt_filter_cb_user_data = nullptr;
    kvr_log(conn->log, KVR_LOG_INFO, "|conn unset pkt filter callback, willuse write_socket again");
}

// Returns a copy the caller can edit before creating a connection. The low-delay type changes
// three values on top of the defaults; other types get the defaults unchanged.
kvr_conn_settings_t kvr_conn_get_conn_settings_template(kvr_conn_settings_type_t settings_type) {
    kvr_conn_settings_t s;
    kvr_conn_settings_init_default(&s);
    if (settings_type == KVR_CONN_SETTINGS_LOW_DELAY) {
        s.ack_frequency = 1;
        s.loss_detection_pkt_thresh = 2;
        s.pto_backoff_factor = 1.5;
    }
    return s;
}

kvr_conn_public_local_trans_settings_t kvr_conn_get_public_local_trans_settings(kvr_connection_t *conn) {
    kvr_conn_public_local_trans_settings_t s{};
    s.max_datagram_frame_size = conn->local_settings.max_datagram_frame_size;
    s.datagram_redundancy = conn->conn_settings.datagram_redundancy;
    return s;
}

void kvr_conn_set_public_local_trans_settings(kvr_connection_t *conn,
                                              const kvr_conn_public_local_trans_settings_t *settings) {
    if (conn == nullptr || settings == nullptr) {
        return;
    }
    // The value is held twice, in the local transport parameters and in the connection settings,
    // and both must change together. The flag is raised only on a real change, so setting the same
    // size again has no effect.
    if (settings->max_datagram_frame_size != conn->local_settings.max_datagram_frame_size) {
        conn->local_settings.max_datagram_frame_size = settings->max_datagram_frame_size;
        conn->conn_settings.max_datagram_frame_size = settings->max_datagram_frame_size;
        conn->conn_flag |= KVR_CONN_FLAG_LOCAL_TP_UPDATED;
    }
}

kvr_conn_public_remote_trans_settings_t kvr_conn_get_public_remote_trans_settings(kvr_connection_t *conn) {
    kvr_conn_public_remote_trans_settings_t s{};
    s.max_datagram_frame_size = conn->remote_settings.max_datagram_frame_size;
    return s;
}

// Overwrites the limit recorded for the peer. Unlike the local setter, it raises no flag.
void kvr_conn_set_public_remote_trans_settings(kvr_connection_t *conn,
                                               const kvr_conn_public_remote_trans_settings_t *settings) {
    if (conn == nullptr || settings == nullptr) {
        return;
    }
    conn->remote_settings.max_datagram_frame_size = settings->max_datagram_frame_size;
}

size_t kvr_conn_available_paths(kvr_engine_t *engine, const kvr_cid_t *cid) {
    kvr_connection_t *conn = find_conn(engine, cid);
    if (conn == nullptr) {
        return 0;
    }
    size_t n = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        // Counts every active path, whatever its application status and even without a send
        // controller, so the number can exceed what for_each_active_path visits.
        if (kvr_list_entry(pos, kvr_path_ctx_t, path_list)->path_state == KVR_PATH_STATE_ACTIVE) {
            n++;
        }
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_conn_available_paths|%d|", static_cast<int32_t>(n));
    return n;
}

// ---- internal ----

uint64_t kvr_conn_get_idle_timeout(kvr_connection_t *conn) { return kvr_conn_idle_timeout_ms(conn); }

// Highest consecutive PTO count among the paths visited; 0 also when no path qualifies.
uint32_t kvr_conn_get_max_pto_backoff(kvr_connection_t *conn, kvr_bool_t available_only) {
    uint32_t max = 0;
    for_each_active_path(conn, available_only != 0,
                         [&](kvr_path_ctx_t *path) { max = std::max(max, path->path_send_ctl->ctl_pto_count); });
    return max;
}

// Returns UINT64_MAX when no path qualifies, so callers must check for that before doing
// arithmetic on the result.
kvr_usec_t kvr_conn_get_min_srtt(kvr_connection_t *conn, kvr_bool_t available_only) {
    kvr_usec_t min = UINT64_MAX;
    for_each_active_path(conn, available_only != 0,
                         [&](kvr_path_ctx_t *path) { min = std::min(min, path->path_send_ctl->ctl_srtt); });
    return min;
}

// Here the empty case gives 0, the opposite end of the range from kvr_conn_get_min_srtt.
kvr_usec_t kvr_conn_get_max_srtt(kvr_connection_t *conn) {
    kvr_usec_t max = 0;
    for_each_active_path(conn, false, [&](kvr_path_ctx_t *path) { max = std::max(max, path->path_send_ctl->ctl_srtt); });
    return max;
}

void kvr_conn_encode_mp_settings(kvr_connection_t *conn, char *buf, size_t buf_sz) {
    // Five numbers, the versions in hex: the longest text is well below 30.
    if (buf == nullptr || buf_sz < 30) {
        return;
    }
    std::snprintf(buf, buf_sz, "%d/%d/%d/%x/%x", conn->enable_multipath == KVR_CONN_ENABLE_MP ? 1 : 0,
                  conn->local_settings.enable_multipath ? 1 : 0, conn->remote_settings.enable_multipath ? 1 : 0,
                  static_cast<unsigned>(conn->local_settings.multipath_version),
                  static_cast<unsigned>(conn->remote_settings.multipath_version));
}

// Records the outcome of the negotiation and starts probing if it can. Before the handshake
// completes only the result is stored and no timer is set, so another call is needed afterwards.
void kvr_conn_try_to_enable_pmtud(kvr_connection_t *conn) {
    conn->enable_pmtud = pmtud_bit_agreed(conn) ? 1 : 0;
    if (!conn->enable_pmtud || !(conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_COMPLETED)) {
        return;
    }
    // Without multipath the first probe is due almost at once, after 1 microsecond; with it, the
    // start is put off.
    const kvr_usec_t delay = conn->enable_multipath == KVR_CONN_ENABLE_MP ? KVR_PMTUD_MP_START_DELAY : 1;
    kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_PMTUD_PROBING, kvr_monotonic_timestamp(), delay);
}

// One round of the size search: lower the target if it has failed too often, send a probe of that
// size on each active path, then set the timer for the next round. Returning early leaves the
// timer unset, which is how the search ends.
void kvr_conn_ptmud_probing(kvr_connection_t *conn) {
    if (conn->conn_state > KVR_CONN_STATE_ESTABED) {
        kvr_log(conn->log, KVR_LOG_INFO, "|conn closing, cannot send PMTUD probing|");
        return;
    }
    const kvr_conn_flag_t need = KVR_CONN_FLAG_CAN_SEND_1RTT | KVR_CONN_FLAG_HANDSHAKE_COMPLETED;
    if ((conn->conn_flag & need) != need) {
        return;
    }
    // Cleared only after the checks above, so a round that comes too early leaves the request
    // pending.
    conn->conn_flag &= ~KVR_CONN_FLAG_PMTUD_PROBING;
    if (conn->probing_cnt >= KVR_PMTUD_MAX_PROBES) {
        // That size does not get through: search below it.
        conn->max_pkt_out_size = std::max(conn->probing_pkt_out_size - 1, conn->pkt_out_size);
        conn->probing_pkt_out_size = std::max((conn->max_pkt_out_size + conn->pkt_out_size) / 2, conn->pkt_out_size);
        conn->probing_cnt = 0;
    }
    // When the ceiling is this close to the working size, a further probe could gain too little,
    // so the search stops.
    if (conn->max_pkt_out_size < conn->pkt_out_size + KVR_PMTUD_MIN_GAIN) {
        return;
    }
    conn->MTU_updated_count++;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_ACTIVE) {
            continue;
        }
        // A failure on one path is logged and the other paths are still probed.
        const kvr_int_t ret = kvr_write_pmtud_ping_to_packet(path, conn->probing_pkt_out_size, KVR_PTYPE_SHORT_HEADER);
        if (ret < 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|genrate PMTUD ping packet error|ret:%d|", ret);
        }
    }
    uint64_t interval = 0;
    // The wait doubles with each unanswered round of the same size: an interval of 500000 gives
    // 500000, 1000000, then 2000000. If the shift would overflow, the longest possible wait is
    // used.
    if (!kvr_shl_checked(conn->conn_settings.pmtud_probing_interval, conn->probing_cnt, &interval)) {
        interval = UINT64_MAX;
    }
    kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_PMTUD_PROBING, kvr_monotonic_timestamp(), interval);
    // Counted after the interval is worked out, so the first round waits the plain interval.
    conn->probing_cnt++;
}

// Switches the connection's bookkeeping to the next 1-RTT key phase and tells TLS about it. Always
// returns 0.
kvr_int_t kvr_conn_confirm_key_update(kvr_connection_t *conn) {
    kvr_key_update_ctx_t &ku = conn->key_update_ctx;
    ku.key_update_cnt++;
    kvr_path_ctx_t *initial = conn->conn_initial_path;
    if (initial != nullptr && initial->path_pn_ctl != nullptr) {
        ku.first_sent_pktno = initial->path_pn_ctl->ctl_packet_number[KVR_PNS_APP_DATA];
    }
    // UINT64_MAX means no packet has been received in the new phase yet.
    ku.first_recv_pktno = UINT64_MAX;
    // The phase is a single bit, so XOR with 1 alternates it between 0 and 1. It must flip before
    // the TLS call below, which is given the new value.
    ku.cur_out_key_phase ^= 1;
    ku.next_in_key_phase ^= 1;
    ku.enc_pkt_cnt = 0;
    if (conn->tls != nullptr) {
        kvr_tls_set_1rtt_key_phase(conn->tls, static_cast<uint32_t>(ku.cur_out_key_phase));
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|key phase changed to %ui|", ku.cur_out_key_phase);
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const kvr_usec_t pto = kvr_conn_get_max_pto(conn);
    // Three times the PTO, capped because the product would wrap for a huge PTO. A PTO of 100000
    // gives a wait of 300000.
    const kvr_usec_t wait = pto > UINT64_MAX / 3 ? UINT64_MAX : 3 * pto;
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    // A timer that is already running keeps its earlier deadline, while the guard below is always
    // moved forward.
    if (!kvr_timer_is_set(m, KVR_TIMER_KEY_UPDATE)) {
        kvr_timer_set(m, KVR_TIMER_KEY_UPDATE, now, wait);
    }
    ku.initiate_time_guard = kvr_add_sat(now, wait);
    return 0;
}

// Sends a PATH_CHALLENGE at once to the path's rebinding address, bypassing the normal send queue.
// It needs write_socket_ex, since the packet goes out on a given path. The result is 0 only if the
// whole packet was written.
kvr_int_t kvr_conn_send_path_challenge(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    const kvr_socket_write_ex_pt write_ex = conn->transport_cbs.write_socket_ex;
    if (write_ex == nullptr) {
        kvr_log(conn->log, KVR_LOG_WARN, "|write_socket_ex not registered while sending PATH_CHALLENGE");
        return -1;
    }
    // Done before a packet is taken, so a failure here has nothing to give back.
    kvr_int_t ret = kvr_generate_path_challenge_data(conn, path);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_generate_path_challenge_data error|%d|", ret);
        return ret;
    }
    // From this point on, each way out has to call release, or the packet would stay in the send
    // queue.
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    kvr_send_queue_t *q = conn->conn_send_queue;
    // The challenge is not tracked by loss recovery: the packet always goes
    // back to the free list.
    auto release = [&] {
        kvr_send_queue_remove_send(&po->po_list);
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    };
    ret = kvr_gen_path_challenge_frame(po, path->path_challenge_data);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_path_challenge_frame error|%d|", ret);
        release();
        return -KVR_ENOBUF;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    po->po_path_flag |= KVR_PATH_SPECIFIED_BY_PCPR;
    po->po_path_id = path->path_id;
    // The encrypted bytes land in conn->enc_pkt, which the connection reuses, so they are written
    // out right away.
    ret = kvr_enc_packet_with_pn(conn, path, po);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_enc_packet_with_pn error|%d|", ret);
        release();
        return ret;
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    po->po_sent_time = now;
    ssize_t sent;
    {
        // The inner block ends the callback scope as soon as the write returns, before the logging
        // and the release.
        kvr_engine_callback_scope in_cb(conn->engine);
        sent = write_ex(path->path_id, conn->enc_pkt, conn->enc_pkt_len,
                        reinterpret_cast<const struct sockaddr *>(path->rebinding_addr), path->rebinding_addrlen,
                        conn->user_data);
    }
    // A short write counts as failure: 600 bytes sent out of 1200 gives -KVR_ESOCKET. Casting the
    // length to signed keeps a negative result from being compared as a huge number.
    if (sent == static_cast<ssize_t>(conn->enc_pkt_len)) {
        kvr_log(conn->log, KVR_LOG_INFO,
                "|<==|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|",
                static_cast<void *>(conn), po->po_pkt.pkt_num, po->po_used_size, static_cast<int64_t>(sent),
                kvr_pkt_type_2_str(po->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types),
                path->path_send_ctl != nullptr ? path->path_send_ctl->ctl_bytes_in_flight : 0u, now);
        ret = 0;
    } else {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|write_socket error|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|now:%ui|",
                static_cast<void *>(conn), po->po_pkt.pkt_num, po->po_used_size, static_cast<int64_t>(sent),
                kvr_pkt_type_2_str(po->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types), now);
        ret = -KVR_ESOCKET;
    }
    release();
    return ret;
}
