/*
 * Sends PINGs, for the application, for keep-alive and as loss probes, and holds some bookkeeping
 * for the send side. A notifying PING creates a record that the packets carrying it share by
 * reference count, and the connection lists it once at least one packet has been written. Probe
 * PINGs skip the record and go to the PTO probe list. The rest raises the connection's packet size
 * when its paths allow it, marks paths as application-limited, and buffers or frees early
 * datagrams and leftover ping records.
 */
#include "src/transport/send/kvr_ping.h"

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/recovery/kvr_pacing.h"
#include "src/transport/recovery/kvr_sample.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"

namespace {

kvr_pkt_type_t type_of_space(kvr_pkt_num_space_t pns) {
    switch (pns) {
        case KVR_PNS_INIT:
            return KVR_PTYPE_INIT;
        case KVR_PNS_HSK:
            return KVR_PTYPE_HSK;
        // The remaining spaces carry application data, which is sent in 1-RTT packets.
        default:
            return KVR_PTYPE_SHORT_HEADER;
    }
}

}  // namespace

// ---- PING ----

kvr_int_t kvr_conn_send_ping_internal(kvr_connection_t *conn, void *ping_user_data, bool notify) {
    // Past the established state nothing is sent, yet the call reports success, so 0 does not
    // prove that a PING was queued.
    if (conn->conn_state > KVR_CONN_STATE_ESTABED) {
        return 0;
    }
    // A keep-alive PING reports nothing and needs no record.
    kvr_ping_record_t *pr = nullptr;
    if (notify) {
        pr = kvr_ping_record_create();
        if (pr == nullptr) {
            return -KVR_EMALLOC;
        }
    }
    kvr_int_t ret = 0;
    bool written = false;
    // With multipath PINGs on, each active path gets a packet of its own, and all of them share
    // the one record.
    if (conn->enable_multipath == KVR_CONN_ENABLE_MP && conn->conn_settings.mp_ping_on) {
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            if (path->path_state != KVR_PATH_STATE_ACTIVE) {
                continue;
            }
            const kvr_int_t r = kvr_write_ping_to_packet(conn, path, ping_user_data, notify, pr);
            if (r != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|write ping error|path:%ui|", path->path_id);
                // A failing path does not stop the loop. The error is kept but returned only if no
                // path took a PING: with one failure and one success the call returns 0. With no
                // active path at all, ret is still 0 and the unused record is destroyed below.
                ret = r;
            } else {
                written = true;
            }
        }
    } else {
        ret = kvr_write_ping_to_packet(conn, nullptr, ping_user_data, notify, pr);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|write ping error|");
        }
        written = ret == 0;
    }
    if (!written) {
        // No packet holds the record: nobody else can free it.
        kvr_conn_destroy_ping_record(pr);
        return ret;
    }
    if (pr != nullptr) {
        // From now on the packets' references own it; the last one frees it.
        kvr_list_add_tail(&pr->list, &conn->ping_notification_list);
    }
    return 0;
}

kvr_int_t kvr_conn_send_ping(kvr_engine_t *engine, const kvr_cid_t *cid, void *ping_user_data) {
    kvr_connection_t *conn = kvr_engine_find_conn(engine, cid);
    if (conn == nullptr) {
        return -KVR_ECONN_NFOUND;
    }
    // Notification is always on here, so an allocation failure for the record can end the call
    // before any packet is written.
    const kvr_int_t ret = kvr_conn_send_ping_internal(conn, ping_user_data, true);
    if (ret != 0) {
        return ret;
    }
    // The connection leaves the timed queue and becomes active, then the engine runs it at once,
    // so the PING does not wait for the next wakeup. If it cannot be queued, the error is recorded
    // on the connection and this call still returns 0.
    kvr_engine_remove_wakeup_queue(engine, conn);
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
    }
    kvr_engine_conn_logic(engine, conn);
    return 0;
}

// Opens a packet in the given number space with just a PING in it. The packet is left on the
// ordinary send list, unbound to a path, and a caller that wants it elsewhere moves it.
kvr_packet_out_t *kvr_conn_gen_ping(kvr_connection_t *conn, kvr_pkt_num_space_t pns) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, type_of_space(pns));
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return nullptr;
    }
    // The room is tested before encoding, so a full packet takes the same error path as a failed
    // encoder.
    const int ret = kvr_get_po_remained_size(po) > 0 ? kvr_gen_ping_frame(po) : -KVR_ENOBUF;
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_ping_frame error|");
        if (po->po_frame_types == 0) {
            kvr_maybe_recycle_packet_out(po, conn);
            return nullptr;
        }
        return po;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    // With no user data and no record, the acknowledgement of this PING has nothing to report to
    // the application.
    po->po_user_data = nullptr;
    return po;
}

kvr_packet_out_t *kvr_conn_send_one_ack_eliciting_pkt(kvr_connection_t *conn, kvr_pkt_num_space_t pns) {
    return kvr_conn_gen_ping(conn, pns);
}

kvr_int_t kvr_path_send_ping_to_probe(kvr_path_ctx_t *path, kvr_pkt_num_space_t pns, uint8_t flag) {
    kvr_connection_t *conn = path->parent_conn;
    kvr_packet_out_t *po = kvr_conn_gen_ping(conn, pns);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    // The caller's reason is added to the flag, and the id makes it refer to this path. Both are
    // set before the packet joins the probe list.
    po->po_path_flag |= flag;
    po->po_path_id = path->path_id;
    kvr_send_queue_move_to_tail(&po->po_list, &conn->conn_send_queue->sndq_pto_probe_packets);
    return 0;
}

// ---- send bookkeeping ----

void kvr_conn_try_to_update_mss(kvr_connection_t *conn) {
    kvr_path_ctx_t *smallest = nullptr;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // States up to ACTIVE count, so a path that is not active yet can also hold the size down.
        if (path->path_state > KVR_PATH_STATE_ACTIVE) {
            continue;
        }
        if (smallest == nullptr || path->curr_pkt_out_size < smallest->curr_pkt_out_size) {
            smallest = path;
        }
    }
    // The connection has one size for all its paths, so the smallest path decides, and the size
    // only ever grows here. Paths of 1400 and 1300 raise a connection from 1200 to 1300; if the
    // smallest is 1200, nothing changes.
    if (smallest == nullptr || smallest->curr_pkt_out_size <= conn->pkt_out_size) {
        return;
    }
    conn->pkt_out_size = smallest->curr_pkt_out_size;
    conn->max_pkt_out_size = smallest->path_max_pkt_out_size;
    // Probing starts over from the new size: the target becomes the path's maximum, the attempt
    // count returns to 0, and the old timer is dropped because it belonged to the earlier round.
    conn->probing_pkt_out_size = smallest->path_max_pkt_out_size;
    conn->probing_cnt = 0;
    conn->conn_flag |= KVR_CONN_FLAG_PMTUD_PROBING;
    kvr_timer_unset(&conn->conn_timer_manager, KVR_TIMER_PMTUD_PROBING);
    // This comes after the sizes are stored, so that the datagram limit is worked out from the new
    // ones.
    kvr_datagram_record_mss(conn);
}

void kvr_conn_check_app_limit(kvr_connection_t *conn) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        kvr_send_ctl_t *ctl = path->path_send_ctl;
        if (path->path_state != KVR_PATH_STATE_ACTIVE || ctl == nullptr) {
            continue;
        }
        // Each path is judged by its own sampler. Pacing is told only for a path that lacks data
        // to send, so the others keep their pacing state.
        if (kvr_sample_check_app_limited(&ctl->sampler, ctl, conn->conn_send_queue)) {
            kvr_pacing_on_app_limit(&ctl->ctl_pacing);
        }
    }
}

kvr_int_t kvr_conn_buff_0rtt_datagram(kvr_connection_t *conn, const void *data, size_t data_len, uint64_t dgram_id,
                                      int qos_level) {
    kvr_datagram_0rtt_buffer_t *entry = kvr_datagram_create_0rtt_buffer(data, data_len, dgram_id, qos_level);
    if (entry == nullptr) {
        return -KVR_EMALLOC;
    }
    // Adding at the tail keeps the datagrams in the order they were handed in.
    kvr_list_add_tail(&entry->list, &conn->dgram_0rtt_buffer_list);
    return 0;
}

void kvr_conn_free_0rtt_datagrams(kvr_connection_t *conn) {
    kvr_list_head_t *pos, *next;
    // The loop frees the entry it stands on, so the next one has to be read beforehand. Each entry
    // is unlinked before it is destroyed.
    kvr_list_for_each_safe(pos, next, &conn->dgram_0rtt_buffer_list) {
        auto *entry = kvr_list_entry(pos, kvr_datagram_0rtt_buffer_t, list);
        kvr_list_del_init(&entry->list);
        kvr_datagram_destroy_0rtt_buffer(entry);
    }
}

void kvr_conn_free_ping_records(kvr_connection_t *conn) {
    kvr_list_head_t *pos, *next;
    // The records are destroyed whatever their reference count, so no packet may release its ping
    // record after this call.
    kvr_list_for_each_safe(pos, next, &conn->ping_notification_list) {
        kvr_conn_destroy_ping_record(kvr_list_entry(pos, kvr_ping_record_t, list));
    }
}
