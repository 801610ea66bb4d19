/*
 * Supplies outgoing packet records with their buffers and handles them until they are reused or
 * freed. Records come from the send queue's free list or the heap, are wiped before use, and go
 * back to the free list when a writer leaves them without frames. Copies have their own buffer but
 * share the origin packet and the ping record with their source through reference counts. The
 * remaining functions cut an ACK back out of a packet and decide which path a packet may use.
 */
#include "src/transport/wire/kvr_packet_out.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/send/kvr_send_queue.h"

// ---- pool and record ----

namespace {

// Wiping the record also clears its buffer pointer and links, so both are set again. The arguments
// are passed by value, so a caller may hand in the record's own po_buf and po_buf_cap.
void reset_record(kvr_packet_out_t *po, unsigned char *buf, size_t cap) {
    *po = kvr_packet_out_t{};
    po->po_buf = buf;
    po->po_buf_cap = cap;
    kvr_init_list_head(&po->po_list);
}

}  // namespace

kvr_packet_out_t *kvr_packet_out_get(kvr_send_queue_t *q) {
    kvr_packet_out_t *po;
    if (!kvr_list_empty(&q->sndq_free_packets)) {
        po = kvr_list_entry(q->sndq_free_packets.next, kvr_packet_out_t, po_list);
        // The record must leave the free list before the reset, which overwrites the links its
        // neighbours depend on.
        kvr_send_queue_remove_free(&po->po_list, q);
        reset_record(po, po->po_buf, po->po_buf_cap);
    } else {
        po = static_cast<kvr_packet_out_t *>(kvr_calloc(1, sizeof(kvr_packet_out_t)));
        if (po == nullptr) {
            return nullptr;
        }
        auto *buf = static_cast<unsigned char *>(kvr_malloc(KVR_PACKET_OUT_BUF_CAP));
        if (buf == nullptr) {
            // The record is of no use without a buffer, so a failed second allocation undoes the
            // first.
            kvr_free(po);
            return nullptr;
        }
        reset_record(po, buf, KVR_PACKET_OUT_BUF_CAP);
    }
    const kvr_connection_t *conn = q->sndq_conn;
    // The connection's size is clamped when set; the buffer is the hard end.
    size_t size = conn->pkt_out_size;
    // The limit stops short of the real end of the buffer, so room for an ACK and the AEAD tag
    // remains even in a packet filled up to po_buf_size.
    if (size > KVR_PACKET_OUT_BUF_CAP - KVR_ACK_SPACE - KVR_AEAD_TAG_MAX) {
        size = KVR_PACKET_OUT_BUF_CAP - KVR_ACK_SPACE - KVR_AEAD_TAG_MAX;
    }
    po->po_buf_size = static_cast<uint32_t>(size);
    // The tail is held back only when an FEC encoder is configured.
    // kvr_packet_out_remove_ack_frame restores the same amount after it cuts off a SID.
    po->po_reserved_size = conn->conn_settings.fec_params.fec_encoder_scheme != 0 ? KVR_FEC_RESERVED_SIZE : 0;
    return po;
}

kvr_packet_out_t *kvr_packet_out_get_and_insert_send(kvr_send_queue_t *q, kvr_pkt_type_t pkt_type) {
    kvr_packet_out_t *po = kvr_packet_out_get(q);
    if (po == nullptr) {
        return nullptr;
    }
    po->po_pkt.pkt_type = pkt_type;
    // The number space is derived from the type, so the two cannot disagree.
    po->po_pkt.pkt_pns = kvr_packet_type_to_pns(pkt_type);
    po->po_pkt.pkt_num = 0;
    kvr_send_queue_insert_send(po, &q->sndq_send_packets, q);
    return po;
}

void kvr_packet_out_destroy(kvr_packet_out_t *po) {
    if (po == nullptr) {
        return;
    }
    // Only the buffer and the record are freed. List links, the ping record and the count on the
    // origin are not touched, so they must be settled before this call.
    kvr_free(po->po_buf);
    kvr_free(po);
}

void kvr_packet_out_release_ping_record(kvr_packet_out_t *po) {
    kvr_ping_record_t *pr = po->po_pr;
    if (pr == nullptr) {
        return;
    }
    // Clearing the pointer first makes a second call on the same packet harmless, so one packet
    // cannot give back two references.
    po->po_pr = nullptr;
    // The last holder destroys the record. With a count of 2 the first release leaves 1 and the
    // second one frees it.
    if (pr->ref_cnt <= 1) {
        kvr_conn_destroy_ping_record(pr);
    } else {
        pr->ref_cnt--;
    }
}

void kvr_maybe_recycle_packet_out(kvr_packet_out_t *po, kvr_connection_t *conn) {
    // Any frame type bit means the packet carries something that must still be sent, so it stays
    // where it is. Writers can therefore call this on every error path, even for a shared packet.
    if (po == nullptr || po->po_frame_types != 0) {
        return;
    }
    kvr_send_queue_t *q = conn->conn_send_queue;
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
}

void kvr_packet_out_copy(kvr_packet_out_t *dst, kvr_packet_out_t *src) {
    // dst must already own a buffer. Its pointer and capacity are saved because the struct
    // assignment overwrites them with those of src.
    unsigned char *buf = dst->po_buf;
    const size_t cap = dst->po_buf_cap;
    *dst = *src;
    // Own buffer and links: the copy shares nothing with src but the origin
    // and the ping record, each with a reference of its own.
    dst->po_buf = buf;
    dst->po_buf_cap = cap;
    kvr_init_list_head(&dst->po_list);
    size_t used = src->po_used_size;
    // The copy is limited to what dst can hold, and the used size is lowered to match.
    if (used > cap) {
        used = cap;
        dst->po_used_size = static_cast<uint32_t>(cap);
    }
    std::memcpy(dst->po_buf, src->po_buf, used);
    auto move_ptr = [&](unsigned char *p) -> unsigned char * {
        // Pointers into src are moved to the same offset in dst: a payload 30 bytes into src ends
        // up 30 bytes into dst. The end position counts as inside. Null, or a position beyond the
        // copied bytes, becomes null.
        return p != nullptr && p >= src->po_buf && p <= src->po_buf + used ? dst->po_buf + (p - src->po_buf) : nullptr;
    };
    dst->po_ppktno = move_ptr(src->po_ppktno);
    dst->po_payload = move_ptr(src->po_payload);
    dst->po_padding = move_ptr(src->po_padding);

    // Origins never form a chain. If B is copied from A and C from B, both point to A, whose count
    // is then 2.
    kvr_packet_out_t *origin = src->po_origin != nullptr ? src->po_origin : src;
    dst->po_origin = origin;
    origin->po_origin_ref_cnt++;
    // The assignment brought over the count of src, but no packet refers to this copy yet.
    dst->po_origin_ref_cnt = 0;
    // Not sent yet: on no list and not in flight, whatever src is.
    dst->po_flag &= ~(KVR_POF_IN_PATH_BUF_LIST | KVR_POF_IN_UNACK_LIST | KVR_POF_IN_FLIGHT);
    if (dst->po_pr != nullptr) {
        dst->po_pr->ref_cnt++;
    }
    dst->po_sched_cwnd_blk_ts = 0;
    dst->po_send_cwnd_blk_ts = 0;
    dst->po_send_pacing_blk_ts = 0;
}

void kvr_packet_out_remove_ack_frame(kvr_packet_out_t *po) {
    constexpr kvr_frame_type_bit_t ack_bits = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP);
    if ((po->po_frame_types & ack_bits) == 0) {
        return;
    }
    // Writers put nothing behind an ACK but the SID, so the cut loses no
    // other frame.
    if (po->po_ack_offset < po->po_used_size) {
        // Everything from the start of the ACK is dropped. With 900 bytes used and the ACK at 600,
        // the packet ends at 600.
        po->po_used_size = po->po_ack_offset;
    }
    // Padding that began at or behind the new end is gone, so its pointer and type bit must go
    // too. In the example above, padding at 600 or 700 is forgotten and padding at 500 stays.
    if (po->po_padding != nullptr && po->po_padding >= po->po_buf + po->po_used_size) {
        po->po_padding = nullptr;
        po->po_frame_types &= ~kvr_frame_bit(KVR_FRAME_PADDING);
    }
    // A SID in a packet with an ACK sits behind it (ACKs are never added
    // after a SID), so it went with the cut: its tail is free again.
    if ((po->po_frame_types & kvr_frame_bit(KVR_FRAME_SID)) != 0) {
        po->po_frame_types &= ~kvr_frame_bit(KVR_FRAME_SID);
        po->po_reserved_size = KVR_FEC_RESERVED_SIZE;
    }
    po->po_frame_types &= ~ack_bits;
    // Only the ACK's reason for the path is removed. A packet also bound by a path challenge keeps
    // that binding.
    po->po_path_flag &= ~KVR_PATH_SPECIFIED_BY_ACK;
    po->po_largest_ack = 0;
}

bool kvr_packet_out_is_closed(const kvr_packet_out_t *po) {
    constexpr kvr_frame_type_bit_t ack_bits = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP);
    return (po->po_frame_types & ack_bits) != 0 || (po->po_flag & KVR_POF_STREAM_NO_LEN) != 0;
}

// Tells whether a packet is tied to a path. False means any path will do. True with *path set
// names the path to use. True with *path null means do not send it now: either its path is frozen,
// or the path is gone and the packet has already moved to the free list.
bool kvr_packet_out_on_specific_path(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_path_ctx_t **path) {
    *path = nullptr;
    if (po->po_path_flag == 0) {
        return false;
    }
    // The equality test matters: the binding is lifted only if the ACK is the sole reason for it.
    // A packet that is also tied to its path for another reason stays there.
    if (po->po_path_flag == KVR_PATH_SPECIFIED_BY_ACK && (po->po_frame_types & kvr_frame_bit(KVR_FRAME_ACK_MP)) != 0 &&
        conn->conn_settings.mp_ack_on_any_path) {
        po->po_path_flag = 0;
        return false;
    }
    constexpr uint8_t kept = KVR_PATH_SPECIFIED_BY_PCPR | KVR_PATH_SPECIFIED_BY_PTMUD | KVR_PATH_SPECIFIED_BY_KAP |
                             KVR_PATH_SPECIFIED_BY_PQP;
    kvr_path_ctx_t *p = kvr_conn_find_path_by_path_id(conn, po->po_path_id);
    if (p != nullptr && p->path_state <= KVR_PATH_STATE_ACTIVE) {
        if (p->app_path_status != KVR_APP_PATH_STATUS_FROZEN) {
            *path = p;
            return true;
        }
        // On a frozen path only the reasons in kept still hold the packet. If none is left, it
        // becomes free for other paths.
        po->po_path_flag &= kept;
        return po->po_path_flag != 0;
    }
    po->po_path_flag &= kept;
    if (po->po_path_flag == 0) {
        return false;
    }
    // Only meaningful on its own path, which is gone: give it back.
    kvr_send_queue_t *q = conn->conn_send_queue;
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    return true;
}

bool kvr_packet_out_can_pto_probe(const kvr_packet_out_t *po, uint64_t path_id) {
    // Keep-alive packets are not in this set, so they may serve as a probe on another path. A
    // challenge bound to path 0 may probe path 0 but not path 1.
    constexpr uint8_t pinned = KVR_PATH_SPECIFIED_BY_PCPR | KVR_PATH_SPECIFIED_BY_REINJ | KVR_PATH_SPECIFIED_BY_PTMUD;
    return !((po->po_path_flag & pinned) != 0 && po->po_path_id != path_id);
}
