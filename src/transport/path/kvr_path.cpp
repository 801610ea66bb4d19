/*
 * Creates and tears down the network paths of a connection, and keeps their scheduled packets,
 * quality ratings and statistics. Creation allocates a record from the connection's pool, attaches
 * its packet-number and send control, takes a connection ID for each direction and links the
 * record into conn_paths_list, which the address check, rating and statistics code walk.
 * Initialisation then makes path 0 active at once and starts a challenge on any other path.
 * Packets assigned to a path wait in its schedule buffers, and path_schedule_bytes must match them
 * because the congestion-window check adds it to the bytes in flight.
 */
#include "src/transport/path/kvr_path.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "src/common/kvr_random.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recv/kvr_recv_timestamps_info.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"

namespace {

// Local extended-ACK feature bit that asks for receive timestamps.
constexpr uint64_t kRecvTimestampsFeature = 2;

kvr_packet_out_t *po_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_packet_out_t, po_list); }

// Packets that are not ack-eliciting add nothing to path_schedule_bytes, so they take no room in
// the window check.
bool counts_in_flight(const kvr_packet_out_t *po) { return kvr_frame_types_ack_eliciting(po->po_frame_types); }

// Source ID of a new path: the given one must be in the path's inner set;
// without one the set's first unused ID is taken.
bool take_scid(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_cid_t *scid) {
    // A given ID is matched by its bytes within this path's inner set, and its entry keeps its
    // state. Only the branch without a given ID turns an UNUSED entry into a USED one.
    kvr_cid_set_t *set = &conn->scid_set;
    if (scid != nullptr) {
        kvr_cid_inner_t *entry = kvr_cid_in_cid_set(set, scid, path->path_id);
        if (entry == nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|invalid scid:%s|", kvr_cid_hex(scid, conn->engine->scid_buf));
            return false;
        }
        kvr_cid_copy(&path->path_scid, &entry->cid);
        scid->cid_seq_num = entry->cid.cid_seq_num;
        scid->path_id = entry->cid.path_id;
        return true;
    }
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path->path_id);
    if (inner == nullptr || inner->unused_cnt == 0 || kvr_get_unused_cid(set, &path->path_scid, path->path_id) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|conn don't have available scid|");
        return false;
    }
    return true;
}

// A given destination ID is copied as it stands, with no lookup in dcid_set and no state change.
// Without one, the path's first UNUSED entry is taken and becomes USED.
bool take_dcid(kvr_connection_t *conn, kvr_path_ctx_t *path, const kvr_cid_t *dcid) {
    if (dcid != nullptr) {
        kvr_cid_copy(&path->path_dcid, dcid);
        return true;
    }
    kvr_cid_set_t *set = &conn->dcid_set;
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path->path_id);
    if (inner == nullptr || inner->unused_cnt == 0 || kvr_get_unused_cid(set, &path->path_dcid, path->path_id) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|MP|conn don't have available dcid|");
        return false;
    }
    return true;
}

// A zero length on the connection leaves that address of the path as it was. Clearing addr_str_len
// keeps a text length from an earlier address from staying beside the new one.
void copy_conn_addrs(kvr_path_ctx_t *path, const kvr_connection_t *conn) {
    if (conn->peer_addrlen != 0) {
        std::memcpy(path->peer_addr, conn->peer_addr, conn->peer_addrlen);
        path->peer_addrlen = conn->peer_addrlen;
        path->addr_str_len = 0;
    }
    if (conn->local_addrlen != 0) {
        std::memcpy(path->local_addr, conn->local_addr, conn->local_addrlen);
        path->local_addrlen = conn->local_addrlen;
        path->addr_str_len = 0;
    }
}

// Back onto the connection's lists by what the packet waits for: probes,
// then retransmissions, then everything else.
kvr_list_head_t *conn_list_for(kvr_send_queue_t *q, const kvr_packet_out_t *po) {
    // The probe flag is tested first, so a packet that is both a probe and lost goes to the probe
    // list.
    if ((po->po_flag & KVR_POF_TLP) != 0) {
        return &q->sndq_pto_probe_packets;
    }
    if ((po->po_flag & KVR_POF_LOST) != 0) {
        return &q->sndq_lost_packets;
    }
    return &q->sndq_send_packets;
}

}  // namespace

// ---- lifecycle ----

kvr_path_ctx_t *kvr_path_create(kvr_connection_t *conn, kvr_cid_t *scid, kvr_cid_t *dcid, uint64_t path_id) {
    // The limit is checked against create_path_count, which rises only at the end of this
    // function, so an attempt that fails in here uses up none of it.
    if (conn->create_path_count >= KVR_MAX_PATHS_COUNT) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|too many paths|current maximum:%d|", KVR_MAX_PATHS_COUNT);
        return nullptr;
    }
    auto *path = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_path_ctx_t)));
    if (path == nullptr) {
        return nullptr;
    }
    path->parent_conn = conn;
    path->path_id = path_id;
    path->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
    // Linked before anything can fail, so destroying a partial path walks
    // empty lists.
    for (kvr_list_head_t &head : path->path_schedule_buf) {
        kvr_init_list_head(&head);
    }
    kvr_init_list_head(&path->path_reinj_tmp_buf);
    kvr_init_list_head(&path->path_list);

    path->path_pn_ctl = kvr_pn_ctl_create(conn);
    if (path->path_pn_ctl == nullptr) {
        goto fail;
    }
    if ((conn->local_settings.extended_ack_features & kRecvTimestampsFeature) != 0) {
        path->recv_ts_info = kvr_recv_timestamps_info_create();
        if (path->recv_ts_info == nullptr) {
            goto fail;
        }
        path->recv_ts_info->is_first_pkt = 1;
    }
    path->path_send_ctl = kvr_send_ctl_create(path);
    if (path->path_send_ctl == nullptr) {
        goto fail;
    }
    // The source ID comes first, and when it cannot be had no destination ID is consumed.
    if (!take_scid(conn, path, scid) || !take_dcid(conn, path, dcid)) {
        goto fail;
    }
    // The sets become USED only once both IDs are in hand. After a failure the source set can
    // still be UNUSED, the state kvr_cid_sets_available_path_id looks for when it offers a path
    // ID.
    kvr_cid_set_update_state(&conn->scid_set, path_id, KVR_CID_SET_USED);
    kvr_cid_set_update_state(&conn->dcid_set, path_id, KVR_CID_SET_USED);

    path->path_create_time = kvr_monotonic_timestamp();
    path->curr_pkt_out_size = conn->pkt_out_size;
    path->path_max_pkt_out_size = conn->max_pkt_out_size;
    kvr_list_add_tail(&path->path_list, &conn->conn_paths_list);
    conn->create_path_count++;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|dcid:%s|scid:%s|create_path_count:%ud|", path->path_id,
            kvr_cid_hex(&path->path_dcid, conn->engine->dcid_buf),
            kvr_cid_hex(&path->path_scid, conn->engine->scid_buf), conn->create_path_count);
    return path;

// The record is not yet on conn_paths_list at any jump to here, so nothing has to be unlinked. C++
// forbids a goto past an initialised local, so declare new ones above the first jump or in an
// inner block.
fail:
    kvr_path_destroy(path);
    return nullptr;
}

// Path 0 needs no challenge and counts as validated right away. Any other path gets fresh
// challenge data, a queued challenge frame and a timeout, and stays VALIDATING. An error return
// leaves the path linked, and the caller has to unlink and destroy it.
kvr_int_t kvr_path_init(kvr_path_ctx_t *path, kvr_connection_t *conn) {
    copy_conn_addrs(path, conn);
    if (path->path_id == 0) {
        if (path->path_state != KVR_PATH_STATE_ACTIVE) {
            conn->active_path_count++;
        }
        path->path_state = KVR_PATH_STATE_ACTIVE;
        conn->validated_path_count++;
    } else {
        // The random bytes must be in place before the frame that carries them is written.
        kvr_int_t ret = kvr_generate_path_challenge_data(conn, path);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_generate_path_challenge_data error|%d|", ret);
            return ret;
        }
        ret = kvr_write_path_challenge_frame_to_packet(conn, path,
                                                       path->app_path_status == KVR_APP_PATH_STATUS_STANDBY);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_path_challenge_frame_to_packet error|%d|", ret);
            return ret;
        }
        // A path that was already ACTIVE gives back its place in the active count before it
        // returns to validation. The test for zero keeps the counter from wrapping.
        if (path->path_state == KVR_PATH_STATE_ACTIVE && conn->active_path_count > 0) {
            conn->active_path_count--;
        }
        path->path_state = KVR_PATH_STATE_VALIDATING;
        // The validation timeout: three of the largest probe timeouts.
        const kvr_usec_t own_pto = kvr_send_ctl_calc_pto(path->path_send_ctl);
        // The path's own timeout can exceed the connection's figure, so the larger one is used.
        // With 300 ms for the connection and 450 ms for the path, the timer runs for 1350 ms.
        const kvr_usec_t max_pto = std::max(kvr_conn_get_max_pto(conn), own_pto);
        kvr_timer_set(&path->path_send_ctl->path_timer_manager, KVR_TIMER_PATH_IDLE, kvr_monotonic_timestamp(),
                      kvr_mul_div_sat(max_pto, 3, 1));
    }
    kvr_engine_t *engine = conn->engine;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|conn_addr:%s|cp_addr_len:%d|path_addr:%s|pp_addr_len:%d|",
            path->path_id,
            kvr_peer_addr_str(engine, reinterpret_cast<const struct sockaddr *>(conn->peer_addr), conn->peer_addrlen),
            static_cast<int32_t>(conn->peer_addrlen),
            kvr_peer_addr_str(engine, reinterpret_cast<const struct sockaddr *>(path->peer_addr), path->peer_addrlen),
            static_cast<int32_t>(path->peer_addrlen));
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|dcid:%s|scid:%s|state:%d|", path->path_id,
            kvr_cid_hex(&path->path_dcid, engine->dcid_buf), kvr_cid_hex(&path->path_scid, engine->scid_buf),
            static_cast<int32_t>(path->path_state));
    return 0;
}

kvr_path_ctx_t *kvr_conn_create_path_inner(kvr_connection_t *conn, kvr_cid_t *scid, kvr_cid_t *dcid,
                                           kvr_app_path_status_t path_status, uint64_t path_id) {
    kvr_path_ctx_t *path = kvr_path_create(conn, scid, dcid, path_id);
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_create error|");
        return nullptr;
    }
    // This has to come before kvr_path_init, which reads the status to choose how the challenge is
    // written; kvr_path_create has set it to AVAILABLE.
    path->app_path_status = path_status;
    const kvr_int_t ret = kvr_path_init(path, conn);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_init error|%d|", ret);
        // A path that never started is not left on the list to be found or
        // scheduled; it still counts as created.
        kvr_list_del_init(&path->path_list);
        kvr_path_destroy(path);
        return nullptr;
    }
    return path;
}

// Accepts null and a partly built path. Each pointer is nulled once its object is gone, so a
// repeated call skips it. The record is not taken off conn_paths_list here; the caller does that
// first.
void kvr_path_destroy(kvr_path_ctx_t *path) {
    if (path == nullptr) {
        return;
    }
    if (path->path_send_ctl != nullptr) {
        kvr_send_ctl_destroy(path->path_send_ctl);
        path->path_send_ctl = nullptr;
    }
    if (path->path_pn_ctl != nullptr) {
        kvr_pn_ctl_destroy(path->path_pn_ctl);
        path->path_pn_ctl = nullptr;
    }
    if (path->recv_ts_info != nullptr) {
        kvr_recv_timestamps_info_destroy(path->recv_ts_info);
        path->recv_ts_info = nullptr;
    }
    for (kvr_list_head_t &buf : path->path_schedule_buf) {
        kvr_send_queue_destroy_packets_list(&buf);
    }
    path->path_schedule_bytes = 0;
    // The record itself lives in the connection's pool.
}

// Each call overwrites the previous challenge, so a response to the older bytes no longer matches
// the stored ones.
kvr_int_t kvr_generate_path_challenge_data(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    return kvr_get_random(conn->engine->rand_generator, path->path_challenge_data, sizeof(path->path_challenge_data));
}

// ---- lookups ----

kvr_path_ctx_t *kvr_conn_find_path_by_path_id(kvr_connection_t *conn, uint64_t path_id) {
    return kvr_get_path_ctx(conn, path_id);
}

// A match writes the entry's sequence number and path into scid, so the caller's ID is changed,
// and the path is then looked up by that path_id. If the ID is known but its path does not exist,
// the result of that lookup is returned without trying the fallback below.
kvr_path_ctx_t *kvr_conn_find_path_by_scid(kvr_connection_t *conn, kvr_cid_t *scid) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->scid_set.cid_set_list) {
        auto *inner = kvr_list_entry(pos, kvr_cid_set_inner_t, next);
        if (kvr_cid_in_cid_set(&conn->scid_set, scid, inner->path_id) != nullptr) {
            return kvr_conn_find_path_by_path_id(conn, scid->path_id);
        }
    }
    // A client addresses its first packets to an ID it chose itself, which is not among the
    // server's source IDs. kvr_cid_is_equal returns 0 for a match.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && kvr_cid_is_equal(scid, &conn->original_dcid) == 0) {
        return conn->conn_initial_path;
    }
    return nullptr;
}

// Path IDs are compared, not pointers, and before an initial path is set the answer is false.
bool kvr_path_is_initial_path(const kvr_path_ctx_t *path) {
    const kvr_path_ctx_t *initial = path->parent_conn->conn_initial_path;
    return initial != nullptr && initial->path_id == path->path_id;
}

// A path idles out as its connection does.
kvr_msec_t kvr_path_get_idle_timeout(kvr_path_ctx_t *path) { return kvr_conn_idle_timeout_ms(path->parent_conn); }

// ---- addresses ----

bool kvr_is_same_addr(const struct sockaddr *sa1, const struct sockaddr *sa2) {
    // Equality means family, port and address. IPv6 flow information and scope ID are not
    // compared, and two addresses of any other family are reported as different.
    if (sa1 == nullptr || sa2 == nullptr || sa1->sa_family != sa2->sa_family) {
        return false;
    }
    if (sa1->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const struct sockaddr_in *>(sa1);
        const auto *b = reinterpret_cast<const struct sockaddr_in *>(sa2);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (sa1->sa_family == AF_INET6) {
        const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(sa1);
        const auto *b = reinterpret_cast<const struct sockaddr_in6 *>(sa2);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
    }
    return false;
}

bool kvr_is_same_addr_as_any_path(kvr_connection_t *conn, const struct sockaddr *peer_addr) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // A path with no peer address yet is skipped, since its buffer holds no address to
        // compare.
        if (path->peer_addrlen != 0 &&
            kvr_is_same_addr(reinterpret_cast<const struct sockaddr *>(path->peer_addr), peer_addr)) {
            return true;
        }
    }
    return false;
}

// ---- schedule buffers ----

void kvr_path_send_buffer_append(kvr_path_ctx_t *path, kvr_packet_out_t *po, kvr_list_head_t *head) {
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    kvr_list_add_tail(&po->po_list, head);
    po->po_path_id = path->path_id;
    // The flag ensures a packet is counted once, even when it moves between buffers of the same
    // path. A packet going to another path must first pass through kvr_path_send_buffer_remove, or
    // its bytes stay with the old path. The size is frozen in po_cc_size so that removal subtracts
    // the amount added here.
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) == 0) {
        po->po_flag |= KVR_POF_IN_PATH_BUF_LIST;
        po->po_cc_size = po->po_used_size;
        if (counts_in_flight(po)) {
            path->path_schedule_bytes += po->po_cc_size;
        }
    }
}

// Undoes the append: the bytes come off only if the flag shows they were counted, so a second call
// changes nothing. The saturating subtraction stops the total at zero.
void kvr_path_send_buffer_remove(kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) != 0) {
        po->po_flag &= ~KVR_POF_IN_PATH_BUF_LIST;
        if (counts_in_flight(po)) {
            path->path_schedule_bytes =
                kvr_sub_sat(path->path_schedule_bytes, po->po_cc_size);
        }
    }
}

void kvr_path_send_buffer_clear(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_list_head_t *head,
                                kvr_send_type_t send_type) {
    if (send_type < 0 || send_type >= KVR_SEND_TYPE_N) {
        return;
    }
    kvr_send_queue_t *q = conn->conn_send_queue;
    // Walked from the tail and each packet put at a head, so the buffer's
    // order survives in front of what the list held.
    kvr_list_head_t *buf = &path->path_schedule_buf[send_type];
    // Removal must come before the insertion, because it unlinks the packet and clears its flag.
    // With A, B, C in the buffer and X on the target list, the steps give C X, then B C X, then A
    // B C X. Without a given head the target is chosen per packet, so one buffer can spread over
    // several lists.
    while (!kvr_list_empty(buf)) {
        kvr_packet_out_t *po = po_of(buf->prev);
        kvr_path_send_buffer_remove(path, po);
        kvr_list_head_t *dst = head != nullptr ? head : conn_list_for(q, po);
        kvr_list_add(&po->po_list, dst);
    }
    // Each removal already took its packet's bytes off; the other buffers'
    // packets still count.
}

void kvr_path_schedule_buf_pre_destroy(kvr_send_queue_t *send_queue, kvr_path_ctx_t *path) {
    for (kvr_list_head_t &buf : path->path_schedule_buf) {
        kvr_send_queue_pre_destroy_packets_list(send_queue, &buf);
    }
    // The lists are handed over in bulk, bypassing kvr_path_send_buffer_remove, so the total has
    // to be reset here.
    path->path_schedule_bytes = 0;
}

// ---- window and class ----

bool kvr_path_is_full(kvr_path_ctx_t *path) {
    // Asks whether one more full packet would fit. With 9600 bytes in flight, 1200 scheduled and a
    // packet size of 1200, need is 12016, so a window of 12000 is full. A path without send
    // control counts as full, which keeps packets off it.
    const kvr_send_ctl_t *ctl = path->path_send_ctl;
    if (ctl == nullptr) {
        return true;
    }
    const uint64_t need = kvr_add_sat(kvr_add_sat(uint64_t{ctl->ctl_bytes_in_flight}, path->path_schedule_bytes),
                                      kvr_add_sat(path->parent_conn->pkt_out_size, 16));
    return kvr_send_ctl_get_cwnd(ctl) < need;
}

namespace {

// Larger of the two recent windows' lost * 100 / sent; an empty window is 0.
double recent_loss_rate(const uint64_t sent[2], const uint64_t lost[2]) {
    // Taking the larger rate lets a burst of loss in either window show. Sent counts of 200 and 50
    // with losses of 2 and 1 give 1 and 2 percent, so the result is 2.
    double rate = 0.0;
    for (int w = 0; w < 2; w++) {
        if (sent[w] != 0) {
            const double r = static_cast<double>(lost[w]) * 100.0 / static_cast<double>(sent[w]);
            rate = r > rate ? r : rate;
        }
    }
    return rate;
}

// Bytes per second: the congestion controller's own estimate if it offers one, else one window per
// round trip. A window of 30000 bytes and an RTT of 50000 microseconds give 600000. Before the
// first RTT sample initial_rtt is the divisor.
uint64_t path_bandwidth(const kvr_path_ctx_t *path) {
    const kvr_send_ctl_t *ctl = path->path_send_ctl;
    if (ctl == nullptr) {
        return 0;
    }
    const kvr_cong_ctrl_callback_t *cb = ctl->ctl_cong_callback;
    if (cb != nullptr && cb->kvr_cong_ctl_get_bandwidth_estimate != nullptr) {
        return cb->kvr_cong_ctl_get_bandwidth_estimate(ctl->ctl_cong);
    }
    const kvr_usec_t srtt = ctl->ctl_srtt != 0 ? ctl->ctl_srtt : path->parent_conn->conn_settings.initial_rtt;
    return kvr_mul_div_sat(kvr_send_ctl_get_cwnd(ctl), 1000000, srtt);
}

}  // namespace

kvr_path_perf_class_t kvr_path_get_perf_class(kvr_path_ctx_t *path) {
    kvr_connection_t *conn = path->parent_conn;
    const kvr_scheduler_params_t &p = conn->conn_settings.scheduler_params;

    // Stays at the maximum when no path is ACTIVE; the later minimum with rtt_us_thr_low then
    // decides the bar alone.
    kvr_usec_t min_srtt = UINT64_MAX;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *other = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (other->path_state == KVR_PATH_STATE_ACTIVE && other->path_send_ctl != nullptr) {
            min_srtt = std::min(min_srtt, other->path_send_ctl->ctl_srtt);
        }
    }

    const kvr_send_ctl_t *ctl = path->path_send_ctl;
    const kvr_usec_t srtt = ctl != nullptr ? ctl->ctl_srtt : 0;
    const uint32_t pto_count = ctl != nullptr ? ctl->ctl_pto_count : 0;
    // Without send control this is 0, which rules out HIGH whenever bw_Bps_thr is above zero.
    const uint64_t bw = path_bandwidth(path);
    double loss_rate = 0.0;
    if (ctl != nullptr) {
        const uint64_t sent[2] = {ctl->ctl_recent_send_count[0], ctl->ctl_recent_send_count[1]};
        const uint64_t lost[2] = {ctl->ctl_recent_lost_count[0], ctl->ctl_recent_lost_count[1]};
        loss_rate = recent_loss_rate(sent, lost);
    }
    kvr_log(conn->log, KVR_LOG_DEBUG,
            "|conn:%p|path_id:%ui|path_srtt:%ui|min_srtt:%ui|path_bw:%ui|loss_rate:%.2f|path_pto:%ud|",
            static_cast<void *>(conn), path->path_id, srtt, min_srtt, bw, loss_rate, pto_count);

    int quality;  // 0 HIGH, 1 MID, 2 LOW
    // One failed test is enough for LOW: RTT above the high threshold, probe timeouts reaching
    // their threshold, or loss above the high percentage.
    if (!(p.rtt_us_thr_high >= srtt && pto_count < p.pto_cnt_thr && loss_rate <= p.loss_percent_thr_high)) {
        quality = 2;
    } else {
        const uint64_t three_min = kvr_mul_div_sat(min_srtt, 3, 1);
        // The bar is relative as well as absolute. With a best RTT of 20 ms and a low threshold of
        // 100 ms it is 60 ms, so a 70 ms path drops to MID.
        const uint64_t rtt_bar = std::min(p.rtt_us_thr_low, three_min);
        quality = (srtt > rtt_bar || bw < p.bw_Bps_thr || loss_rate > p.loss_percent_thr_low) ? 1 : 0;
    }
    const int standby = path->app_path_status == KVR_APP_PATH_STATUS_AVAILABLE ? 0 : 1;
    // The enum's values must follow this numbering: an available HIGH path is 0, a standby HIGH
    // path 1, an available MID path 2 and a standby LOW path 5.
    return static_cast<kvr_path_perf_class_t>(quality * 2 + standby);
}

// Counts are summed per window over the listed paths before dividing, so busy paths weigh more.
// Ten lost of 100 on one path and none of 900 on another make 1 percent, not 10.
double kvr_conn_recent_loss_rate(kvr_connection_t *conn) {
    uint64_t sent[2] = {};
    uint64_t lost[2] = {};
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        const kvr_send_ctl_t *ctl = kvr_list_entry(pos, kvr_path_ctx_t, path_list)->path_send_ctl;
        if (ctl == nullptr) {
            continue;
        }
        for (int w = 0; w < 2; w++) {
            sent[w] += ctl->ctl_recent_send_count[w];
            lost[w] += ctl->ctl_recent_lost_count[w];
        }
    }
    return recent_loss_rate(sent, lost);
}

// ---- statistics ----

void kvr_path_record_info(kvr_path_ctx_t *path, kvr_path_info_t *info) {
    *info = kvr_path_info_t{};
    const kvr_connection_t *conn = path->parent_conn;
    info->path_id = path->path_id;
    info->path_state = static_cast<uint8_t>(path->path_state);
    info->app_path_status = static_cast<uint8_t>(path->app_path_status);
    // Times are milliseconds since the connection was created. A destroy time of 0 means the path
    // has not been destroyed, and is reported as 0 rather than as a difference.
    info->path_create_time = kvr_time_diff(path->path_create_time, conn->conn_create_time) / 1000;
    info->path_destroy_time =
        path->path_destroy_time != 0 ? kvr_time_diff(path->path_destroy_time, conn->conn_create_time) / 1000 : 0;
    info->standby_probe_count = path->standby_probe_count;
    info->app_path_status_changed_count = path->app_path_status_changed_count;
    const kvr_send_ctl_t *ctl = path->path_send_ctl;
    // The record was zeroed at the start, so a path without send control reports zero for all the
    // counters below.
    if (ctl == nullptr) {
        return;
    }
    info->path_bytes_send = ctl->ctl_bytes_send;
    info->path_bytes_recv = ctl->ctl_bytes_recv;
    info->srtt = ctl->ctl_srtt;
    info->loss_cnt = ctl->ctl_lost_count;
    info->tlp_cnt = ctl->ctl_tlp_count;
    info->pkt_send_cnt = ctl->ctl_send_count;
    info->pkt_recv_cnt = ctl->ctl_recv_count;
    info->dgram_send_cnt = ctl->ctl_dgram_send_count;
    info->dgram_recv_cnt = ctl->ctl_dgram_recv_count;
    info->red_dgram_send_cnt = ctl->ctl_reinj_dgram_send_count;
    info->red_dgram_recv_cnt = ctl->ctl_reinj_dgram_recv_count;
}

void kvr_conn_path_metrics_print(kvr_connection_t *conn, kvr_conn_stats_t *stats) {
    stats->enable_multipath = static_cast<int>(conn->enable_multipath);
    // With a single path created, mp_state keeps the caller's value. Otherwise it is 1 once two
    // paths have been validated, and 2 when further paths were created but fewer than two
    // validated.
    if (conn->create_path_count > 1) {
        stats->mp_state = conn->validated_path_count >= 2 ? 1 : 2;
    }
    kvr_conn_paths_info_fill(conn, stats, false);
}

// Fills records from the front of paths_info, stopping at its capacity. Both totals cover just the
// paths recorded, and the standby total is part of the overall one. Slots past the last record are
// left as the caller had them.
void kvr_conn_paths_info_fill(kvr_connection_t *conn, kvr_conn_stats_t *stats, bool send_ctl_only) {
    uint64_t total = 0;
    uint64_t standby = 0;
    int n = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        if (n == KVR_MAX_PATHS_COUNT) {
            break;
        }
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // The comparison relies on the order of the state enum: VALIDATING and the states before
        // it are left out. Skipped paths use no slot, so the records stay contiguous.
        if (path->path_state <= KVR_PATH_STATE_VALIDATING || (send_ctl_only && path->path_send_ctl == nullptr)) {
            continue;
        }
        kvr_path_info_t &rec = stats->paths_info[n++];
        rec = kvr_path_info_t{};
        rec.path_id = path->path_id;
        rec.app_path_status = static_cast<uint8_t>(path->app_path_status);
        const kvr_send_ctl_t *ctl = path->path_send_ctl;
        if (ctl != nullptr) {
            rec.pkt_recv_cnt = ctl->ctl_recv_count;
            rec.pkt_send_cnt = ctl->ctl_send_count;
            // These are application bytes, unlike the same fields in kvr_path_record_info, which
            // take the path's overall byte counters.
            rec.path_bytes_send = ctl->ctl_app_bytes_send;
            rec.path_bytes_recv = ctl->ctl_app_bytes_recv;
        }
        const uint64_t bytes = kvr_add_sat(rec.path_bytes_send, rec.path_bytes_recv);
        total = kvr_add_sat(total, bytes);
        if (path->app_path_status == KVR_APP_PATH_STATUS_STANDBY) {
            standby = kvr_add_sat(standby, bytes);
        }
    }
    stats->total_app_bytes = total;
    stats->standby_path_app_bytes = standby;
}

// Sends a PING on the given path by queueing it with the probe packets. On failure nothing is
// queued and the probe count stays unchanged; a packet already obtained is recycled.
kvr_int_t kvr_path_standby_probe(kvr_path_ctx_t *path) {
    kvr_connection_t *conn = path->parent_conn;
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int ret = kvr_gen_ping_frame(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return -KVR_EWRITE_PKT;
    }
    // The writer returns the frame's length, which has to be added before the packet is queued, or
    // the PING would lie outside its used size.
    po->po_used_size += static_cast<uint32_t>(ret);
    // The flag and the path ID belong together: they mark the packet as bound to this path.
    po->po_path_flag |= KVR_PATH_SPECIFIED_BY_PQP;
    po->po_path_id = path->path_id;
    kvr_send_queue_move_to_tail(&po->po_list, &conn->conn_send_queue->sndq_pto_probe_packets);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|PING|path:%ui|", path->path_id);
    path->standby_probe_count++;
    return 0;
}

// ---- parts of the multipath lifecycle still to come ----
// Validation, abandon, close and status changes arrive with the multipath
// work; until then each reports that it could not act.

kvr_int_t kvr_path_validate(kvr_path_ctx_t *) { return -KVR_EMP_PATH_STATE_ERROR; }

kvr_int_t kvr_path_immediate_close(kvr_path_ctx_t *) { return -KVR_EMP_PATH_STATE_ERROR; }

kvr_int_t kvr_path_closed(kvr_path_ctx_t *) { return -KVR_EMP_PATH_STATE_ERROR; }

kvr_int_t kvr_set_application_path_status(kvr_path_ctx_t *, kvr_app_path_status_t, bool) {
    return -KVR_EMP_PATH_STATE_ERROR;
}

void kvr_path_move_unack_packets_from_conn(kvr_path_ctx_t *, kvr_connection_t *) {}
