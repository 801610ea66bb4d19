// Probe packets sent when a probe timeout fires: one or two ack-eliciting
// packets of the space, copied onto the probe list pinned to the path.
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"

namespace {

kvr_packet_out_t *po_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_packet_out_t, po_list); }

bool has(const kvr_packet_out_t *po, kvr_frame_type_t t) { return (po->po_frame_types & kvr_frame_bit(t)) != 0; }

// Frames whose loss alone does not make a packet worth probing.
constexpr kvr_frame_type_bit_t kNotWorthProbing =
    kvr_frame_bit(KVR_FRAME_PADDING) | kvr_frame_bit(KVR_FRAME_PING) | kvr_frame_bit(KVR_FRAME_ACK) |
    kvr_frame_bit(KVR_FRAME_PATH_RESPONSE) | kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE) |
    kvr_frame_bit(KVR_FRAME_DATAGRAM) | kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);

bool worth_probing(const kvr_connection_t *conn, const kvr_packet_out_t *po) {
    if (!kvr_frame_types_ack_eliciting(po->po_frame_types)) {
        return false;
    }
    return (po->po_frame_types & ~kNotWorthProbing) != 0 || (po->po_flag & KVR_POF_NOTIFY) != 0 ||
           (has(po, KVR_FRAME_DATAGRAM) && conn->conn_settings.datagram_force_retrans_on != 0);
}

}  // namespace

bool kvr_conn_send_probe_pkt(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|conn:%p|path:%ui|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|conn_state:%s|",
            static_cast<void *>(conn), path->path_id, po->po_pkt.pkt_num, po->po_used_size,
            kvr_pkt_type_2_str(po->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types),
            kvr_conn_state_2_str(conn->conn_state));
    // A reinjection controller may take the probe over once reinjection
    // exists; until then every probe is a copy on this path.
    if ((po->po_flag & KVR_POF_IN_FLIGHT) != 0) {
        conn->detected_loss_cnt++;
        if (kvr_conn_find_path_by_path_id(conn, po->po_path_id) == nullptr) {
            kvr_log(conn->log, KVR_LOG_WARN, "|can't find path by id|%ui|", po->po_path_id);
        }
    }
    kvr_send_ctl_decrease_inflight(conn, po);
    kvr_send_queue_copy_to_probe(po, conn->conn_send_queue, path);
    po->po_flag |= KVR_POF_TLP;
    if (has(po, KVR_FRAME_DATAGRAM) && path->path_send_ctl != nullptr) {
        path->path_send_ctl->ctl_lost_dgram_cnt++;
    }
    return false;
}

bool kvr_path_send_one_or_two_ack_elicit_pkts(kvr_path_ctx_t *path, kvr_pkt_num_space_t pns) {
    kvr_connection_t *conn = path->parent_conn;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|send two ack-eliciting pkts|path:%ui|pns:%d|", path->path_id,
            static_cast<int>(pns));
    if (pns < KVR_PNS_INIT || pns >= KVR_PNS_N) {
        return false;
    }
    // A server waits for HANDSHAKE_DONE to be acknowledged: the packet
    // carrying it goes first.
    bool hsd_mode = conn->conn_type == KVR_CONN_TYPE_SERVER &&
                    (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_DONE_SENT) != 0 &&
                    (conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_DONE_ACKED) == 0;
    bool reinjected = false;
    int probes = 0;
    kvr_packet_out_t *first = nullptr;
    kvr_packet_out_t *remembered = nullptr;
    auto probe = [&](kvr_packet_out_t *po) {
        if (!reinjected && kvr_conn_send_probe_pkt(conn, path, po)) {
            reinjected = true;
        }
        if (++probes == 1) {
            first = po;
        }
    };
    kvr_list_head_t *head = &conn->conn_send_queue->sndq_unacked_packets[pns];
    for (kvr_list_head_t *pos = head->next; pos != head && probes < 2;) {
        kvr_packet_out_t *po = po_of(pos);
        kvr_list_head_t *next = pos->next;
        // An acknowledged original that copies still refer to stays on the
        // list: starting over would find it first again, forever.
        const bool stays_listed = po->po_origin == nullptr && po->po_origin_ref_cnt > 0;
        // A release may also free po's origin, which may be next: the walk
        // starts over on the list as it now is.
        if (kvr_send_ctl_indirectly_ack_or_drop_po(conn, po)) {
            if (remembered == po) {
                remembered = nullptr;
            }
            pos = stays_listed ? next : head->next;
            continue;
        }
        pos = next;
        if (!kvr_packet_out_can_pto_probe(po, path->path_id) || !worth_probing(conn, po)) {
            continue;
        }
        if (hsd_mode) {
            if (!has(po, KVR_FRAME_HANDSHAKE_DONE)) {
                if (remembered == nullptr) {
                    remembered = po;
                }
                continue;
            }
            probe(po);
            if (remembered != nullptr) {
                probe(remembered);
                break;
            }
            hsd_mode = false;
            continue;
        }
        probe(po);
    }
    if (probes == 1) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|dup pkt on PTO, pkt_num:%ui|", first->po_pkt.pkt_num);
        probe(first);
    } else if (probes == 0) {
        for (int cnt = 2; cnt > 0; cnt--) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|PING on PTO, cnt: %d|", cnt);
            if (kvr_path_send_ping_to_probe(path, pns, KVR_PATH_SPECIFIED_BY_PTO) != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_send_ping_to_probe error|");
            }
        }
    }
    return reinjected;
}

