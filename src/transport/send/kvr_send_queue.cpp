/*
 * Moves a connection's outgoing packets between intrusive lists: waiting to be sent,
 * unacknowledged per number space, lost, probe, buffered and free. A packet has one link, so it
 * must leave its old list before it joins another, and flags on it tell whether the unacked count
 * or a path's scheduled bytes must be undone. Copies made for loss or probing point at their
 * original and hold a count on it, which keeps the original in place until the last copy is
 * released. Released packets go to the free list for reuse, and only the destroy calls give their
 * memory back.
 */
#include "src/transport/send/kvr_send_queue.h"

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/base/kvr_packet.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/stream/kvr_stream_ref.h"
#include "src/common/kvr_sat_math.h"

namespace {

// Recovers the packet from its embedded link. A list head is not inside a packet, so callers check
// for an empty list or stop at the head before converting.
kvr_packet_out_t *po_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_packet_out_t, po_list); }

// Harmless on a packet that is already off its list, because deleting also resets the link and the
// check then fails. Release code can therefore call it without knowing where the packet was.
void unlink(kvr_packet_out_t *po) {
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
}

bool ack_eliciting(const kvr_packet_out_t *po) { return kvr_frame_types_ack_eliciting(po->po_frame_types); }

// Clears the unacked-list mark, counting down without underflow.
void unflag_unacked(kvr_packet_out_t *po, kvr_send_queue_t *q) {
    if ((po->po_flag & KVR_POF_IN_UNACK_LIST) == 0) {
        return;
    }
    if (q->sndq_packets_in_unacked_list == 0) {
        kvr_log(q->sndq_conn->log, KVR_LOG_ERROR, "|the_number_of_unacked_packets_in_sndq_will_become_negative!|");
        return;
    }
    q->sndq_packets_in_unacked_list--;
    po->po_flag &= ~KVR_POF_IN_UNACK_LIST;
}

// Leaves a path buffer: flag and scheduled bytes undone.
void unflag_path_buf(kvr_packet_out_t *po, kvr_path_ctx_t *path) {
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) == 0) {
        return;
    }
    po->po_flag &= ~KVR_POF_IN_PATH_BUF_LIST;
    // Bytes come off only for ack-eliciting packets. With a null path the mark is still cleared,
    // so a later call does nothing.
    if (path != nullptr && ack_eliciting(po)) {
        path->path_schedule_bytes = kvr_sub_sat(path->path_schedule_bytes, po->po_cc_size);
    }
}

// Takes a packet off whatever list holds it, undoing that list's marks.
void leave_any_list(kvr_packet_out_t *po, kvr_send_queue_t *q) {
    unlink(po);
    // The buffer mark is tested first because only then must the path be looked up by id; the
    // caller knows the packet but not which path scheduled it.
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) != 0) {
        unflag_path_buf(po, kvr_conn_find_path_by_path_id(q->sndq_conn, po->po_path_id));
    }
    unflag_unacked(po, q);
}

// The packets of one list, walked so that the current one may leave it.
template <typename F>
void for_each_packet(kvr_list_head_t *head, F &&f) {
    // The successor is read before f runs, so f may unlink or recycle the current packet but must
    // not touch the next one. If f moved the next packet to the free list, the walk would carry on
    // there and miss its own head.
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, head) {
        f(po_of(pos));
    }
}

template <typename F>
void for_each_path(kvr_connection_t *conn, F &&f) {
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &conn->conn_paths_list) {
        f(kvr_list_entry(pos, kvr_path_ctx_t, path_list));
    }
}

// Failure is recorded on the connection as KVR_EMALLOC here, which is why the copy functions can
// return silently when they get null.
kvr_packet_out_t *new_packet_for_copy(kvr_send_queue_t *q) {
    kvr_packet_out_t *po = kvr_packet_out_get(q);
    if (po == nullptr) {
        kvr_conn_record_error(q->sndq_conn, KVR_EMALLOC);
    }
    return po;
}

}  // namespace

// The queue comes from the connection's pool, so kvr_send_queue_destroy empties the lists but does
// not free the struct. Each head must point at itself before use, since an empty list is a
// self-linked one and not a null one.
kvr_send_queue_t *kvr_send_queue_create(kvr_connection_t *conn) {
    auto *q = static_cast<kvr_send_queue_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_send_queue_t)));
    if (q == nullptr) {
        return nullptr;
    }
    q->sndq_conn = conn;
    kvr_init_list_head(&q->sndq_send_packets);
    kvr_init_list_head(&q->sndq_send_packets_high_pri);
    for (kvr_list_head_t &l : q->sndq_unacked_packets) {
        kvr_init_list_head(&l);
    }
    kvr_init_list_head(&q->sndq_lost_packets);
    kvr_init_list_head(&q->sndq_free_packets);
    kvr_init_list_head(&q->sndq_buff_1rtt_packets);
    kvr_init_list_head(&q->sndq_pto_probe_packets);
    // A setting of 0 selects the built-in maximum; a setting of 500, for example, is used as it
    // is.
    const uint64_t limit = conn->conn_settings.sndq_packets_used_max;
    q->sndq_packets_used_max = limit != 0 ? limit : KVR_SNDQ_PACKETS_USED_MAX;
    return q;
}

void kvr_send_queue_destroy_packets_list(kvr_list_head_t *head) {
    // The ping record reference is given back while the packet still exists; after the destroy
    // call nothing would be left to name the record.
    for_each_packet(head, [](kvr_packet_out_t *po) {
        kvr_list_del_init(&po->po_list);
        kvr_packet_out_release_ping_record(po);
        kvr_packet_out_destroy(po);
    });
}

// Accepts null. Path buffers are not walked, so packets still scheduled on a path are not freed by
// this call.
void kvr_send_queue_destroy(kvr_send_queue_t *q) {
    if (q == nullptr) {
        return;
    }
    kvr_send_queue_destroy_packets_list(&q->sndq_send_packets);
    kvr_send_queue_destroy_packets_list(&q->sndq_send_packets_high_pri);
    for (kvr_list_head_t &l : q->sndq_unacked_packets) {
        kvr_send_queue_destroy_packets_list(&l);
    }
    kvr_send_queue_destroy_packets_list(&q->sndq_lost_packets);
    kvr_send_queue_destroy_packets_list(&q->sndq_free_packets);
    kvr_send_queue_destroy_packets_list(&q->sndq_buff_1rtt_packets);
    kvr_send_queue_destroy_packets_list(&q->sndq_pto_probe_packets);
    q->sndq_packets_in_unacked_list = 0;
    q->sndq_packets_used = 0;
    q->sndq_packets_used_bytes = 0;
    q->sndq_packets_free = 0;
}

void kvr_send_queue_pre_destroy_packets_list(kvr_send_queue_t *q, kvr_list_head_t *head) {
    // Meant for giving up whole lists: neither in-flight bytes nor stream references are lowered
    // packet by packet. kvr_send_queue_drop_packets zeroes the in-flight totals of each path
    // itself.
    for_each_packet(head, [q](kvr_packet_out_t *po) {
        kvr_list_del_init(&po->po_list);
        kvr_packet_out_release_ping_record(po);
        // The marks are wiped without counting down, because kvr_send_queue_pre_destroy sets the
        // unacked count to 0 once the lists are empty.
        po->po_flag &= ~(KVR_POF_IN_UNACK_LIST | KVR_POF_IN_PATH_BUF_LIST);
        kvr_list_add_tail(&po->po_list, &q->sndq_free_packets);
        q->sndq_packets_free++;
    });
}

void kvr_send_queue_pre_destroy(kvr_send_queue_t *q) {
    kvr_send_queue_pre_destroy_packets_list(q, &q->sndq_send_packets);
    kvr_send_queue_pre_destroy_packets_list(q, &q->sndq_send_packets_high_pri);
    for (kvr_list_head_t &l : q->sndq_unacked_packets) {
        kvr_send_queue_pre_destroy_packets_list(q, &l);
    }
    kvr_send_queue_pre_destroy_packets_list(q, &q->sndq_lost_packets);
    kvr_send_queue_pre_destroy_packets_list(q, &q->sndq_buff_1rtt_packets);
    kvr_send_queue_pre_destroy_packets_list(q, &q->sndq_pto_probe_packets);
    // Counters restart from what the lists now hold; packets still in path
    // buffers are counted back when the paths give them up.
    q->sndq_packets_in_unacked_list = 0;
    q->sndq_packets_used = 0;
    q->sndq_packets_used_bytes = 0;
    // Recounted by walking the list instead of relying on the increments made above, so the number
    // matches the list even if it had drifted before.
    uint64_t free_cnt = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &q->sndq_free_packets) {
        free_cnt++;
    }
    q->sndq_packets_free = free_cnt;
}

// Finds room for a frame of need bytes in a queued normal-priority packet of the same type, going
// from the tail backwards, and otherwise queues a new packet. The result is null when no new
// packet can be had.
kvr_packet_out_t *kvr_send_queue_get_packet_out(kvr_send_queue_t *q, size_t need, kvr_pkt_type_t pkt_type) {
    // Only the newest few are looked at, so a deep queue costs nothing here.
    int scanned = 0;
    for (kvr_list_head_t *pos = q->sndq_send_packets.prev; pos != &q->sndq_send_packets && scanned < KVR_SNDQ_REUSE_SCAN;
         pos = pos->prev, scanned++) {
        // Packets of another type and closed ones still use up a scan step, because continue runs
        // the loop's increment. A run of them at the tail therefore leads to a new packet even if
        // an older one has room.
        kvr_packet_out_t *po = po_of(pos);
        if (po->po_pkt.pkt_type != pkt_type || kvr_packet_out_is_closed(po)) {
            continue;
        }
        // A packet filled beyond its buffer size has no room left and is handled before the
        // remaining size is asked for. With a buffer size of 1200 and 1210 bytes used, it is
        // returned for a need of 0 and skipped for a need of 1.
        if (po->po_used_size > po->po_buf_size) {
            if (need == 0) {
                return po;
            }
            continue;
        }
        if (kvr_get_po_remained_size(po) >= need) {
            return po;
        }
    }
    return kvr_packet_out_get_and_insert_send(q, pkt_type);
}

kvr_packet_out_t *kvr_send_queue_get_packet_out_for_stream(kvr_send_queue_t *q, size_t need, kvr_pkt_type_t pkt_type,
                                                           const kvr_stream_t *stream) {
    // Only the tail packet of the list matching the stream's priority is a candidate, so new
    // stream data is not placed in front of packets queued after an older one.
    const uint64_t stream_id = stream->stream_id;
    const bool high_pri = stream->stream_priority == KVR_STREAM_PRI_HIGH;
    kvr_list_head_t *head = high_pri ? &q->sndq_send_packets_high_pri : &q->sndq_send_packets;
    if (!kvr_list_empty(head)) {
        kvr_packet_out_t *po = po_of(head->prev);
        // The tail is reused when its last stream frame belongs to the same stream and it holds
        // one or two stream frames. With an index of 2 the frame checked is entry 1; with 0 or 3 a
        // new packet is taken. Packets with SID or repair symbol frames are left alone.
        constexpr kvr_frame_type_bit_t fec_bits = kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);
        if (po->po_pkt.pkt_type == pkt_type && !kvr_packet_out_is_closed(po) && po->po_used_size <= po->po_buf_size &&
            kvr_get_po_remained_size(po) >= need && (po->po_stream_frames_idx == 1 || po->po_stream_frames_idx == 2) &&
            po->po_stream_frames[po->po_stream_frames_idx - 1].ps_stream_id == stream_id &&
            (po->po_frame_types & fec_bits) == 0) {
            return po;
        }
    }
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(q, pkt_type);
    if (po == nullptr) {
        return nullptr;
    }
    // The new packet was already queued on the normal list, so it is moved and not inserted. A
    // move leaves sndq_packets_used alone, which keeps the packet counted once.
    if (high_pri) {
        kvr_send_queue_move_to_tail(&po->po_list, &q->sndq_send_packets_high_pri);
    }
    // Counts packets, not frames: data added to a reused tail packet returns earlier and does not
    // reach this line.
    if (pkt_type == KVR_PTYPE_0RTT) {
        q->sndq_conn->zero_rtt_count++;
    }
    return po;
}

// Raises the used count, which kvr_send_queue_insert_free lowers again. It serves the lost and
// probe lists as well, so the head passed in decides where the packet waits. The packet must be
// off any other list.
void kvr_send_queue_insert_send(kvr_packet_out_t *po, kvr_list_head_t *head, kvr_send_queue_t *q) {
    kvr_list_add_tail(&po->po_list, head);
    q->sndq_packets_used++;
}

// The used count stays as it is, since a packet taken off a send list is still in use until it
// reaches the free list.
void kvr_send_queue_remove_send(kvr_list_head_t *pos) { kvr_list_del_init(pos); }

// Expects the packet to be unlinked, with its unacked or path buffer mark already undone by the
// caller. An original whose count falls to zero here is not freed; release_origin or
// kvr_reset_stream_release_origin must run first where that is wanted.
void kvr_send_queue_insert_free(kvr_packet_out_t *po, kvr_list_head_t *head, kvr_send_queue_t *q) {
    kvr_packet_out_release_ping_record(po);
    // A freed copy no longer holds its origin.
    if (po->po_origin != nullptr) {
        if (po->po_origin->po_origin_ref_cnt > 0) {
            po->po_origin->po_origin_ref_cnt--;
        }
        po->po_origin = nullptr;
    }
    kvr_list_add_tail(&po->po_list, head);
    q->sndq_packets_free++;
    // Stops at zero because kvr_send_queue_pre_destroy resets the count while path buffers can
    // still hold packets that are freed later.
    if (q->sndq_packets_used > 0) {
        q->sndq_packets_used--;
    }
}

void kvr_send_queue_remove_free(kvr_list_head_t *pos, kvr_send_queue_t *q) {
    kvr_list_del_init(pos);
    if (q->sndq_packets_free > 0) {
        q->sndq_packets_free--;
    }
}

void kvr_send_queue_insert_buff(kvr_list_head_t *pos, kvr_list_head_t *head) { kvr_list_add_tail(pos, head); }

// Lowers the used count, which kvr_send_queue_insert_buff does not raise. A packet that goes from
// here to kvr_send_queue_insert_send is thus counted down and up again and ends at the same total.
void kvr_send_queue_remove_buff(kvr_list_head_t *pos, kvr_send_queue_t *q) {
    kvr_list_del_init(pos);
    if (q->sndq_packets_used > 0) {
        q->sndq_packets_used--;
    }
}

void kvr_send_queue_insert_probe(kvr_list_head_t *pos, kvr_list_head_t *head) { kvr_list_add_tail(pos, head); }

// Deletes before adding, so the position must be a linked or initialised node. Counters and marks
// stay untouched, which makes this suitable only for moves between lists that share the same
// accounting.
void kvr_send_queue_move_to_head(kvr_list_head_t *pos, kvr_list_head_t *head) {
    kvr_list_del_init(pos);
    kvr_list_add(pos, head);
}

void kvr_send_queue_move_to_tail(kvr_list_head_t *pos, kvr_list_head_t *head) {
    kvr_list_del_init(pos);
    kvr_list_add_tail(pos, head);
}

void kvr_send_queue_move_to_high_pri(kvr_list_head_t *pos, kvr_send_queue_t *q) {
    kvr_send_queue_move_to_tail(pos, &q->sndq_send_packets_high_pri);
}

void kvr_send_queue_insert_unacked(kvr_packet_out_t *po, kvr_list_head_t *head, kvr_send_queue_t *q) {
    kvr_list_add_tail(&po->po_list, head);
    // The mark makes counting idempotent: a packet put back while still marked is relinked but not
    // counted a second time.
    if ((po->po_flag & KVR_POF_IN_UNACK_LIST) != 0) {
        return;
    }
    po->po_flag |= KVR_POF_IN_UNACK_LIST;
    q->sndq_packets_in_unacked_list++;
    // Going over the limit does not refuse the packet. It is already linked and counted, and the
    // connection error is what reports the condition.
    if (q->sndq_packets_in_unacked_list > KVR_SNDQ_MAX_UNACKED) {
        kvr_connection_t *conn = q->sndq_conn;
        kvr_conn_record_error(conn, KVR_ELIMIT);  // the first error wins
        kvr_log(conn->log, KVR_LOG_ERROR, "|sndq unack packets exceed|sndq_packets_in_unacked_list:%ui|",
                q->sndq_packets_in_unacked_list);
    }
}

// Takes the packet out of the unacked accounting only. In-flight bytes, stream references and the
// free list remain the caller's business.
void kvr_send_queue_remove_unacked(kvr_packet_out_t *po, kvr_send_queue_t *q) {
    unlink(po);
    unflag_unacked(po, q);
}

namespace {

// Off its list for release: a path buffer's marks when the path is given
// and the packet is in one of its buffers, else the unacked list's.
void leave_for_release(kvr_packet_out_t *po, kvr_send_queue_t *q, kvr_path_ctx_t *path) {
    unlink(po);
    if (path != nullptr && (po->po_flag & KVR_POF_IN_PATH_BUF_LIST) != 0) {
        unflag_path_buf(po, path);
    } else {
        unflag_unacked(po, q);
    }
}

// A released copy lets go of its original; the last one frees it.
void release_origin(kvr_packet_out_t *po, kvr_send_queue_t *q) {
    kvr_packet_out_t *origin = po->po_origin;
    if (origin == nullptr) {
        return;
    }
    // Cleared before the count goes down, because kvr_send_queue_insert_free also lowers the
    // origin's count when this pointer is set; leaving it would count the same copy twice.
    po->po_origin = nullptr;
    if (origin->po_origin_ref_cnt > 0) {
        origin->po_origin_ref_cnt--;
    }
    // With two copies out, the first release takes the count from 2 to 1 and the original stays
    // where it is. The second takes it to 0, and the original leaves its list, gives up its
    // in-flight bytes and is recycled.
    if (origin->po_origin_ref_cnt == 0) {
        kvr_send_ctl_decrease_inflight(q->sndq_conn, origin);
        leave_any_list(origin, q);
        kvr_send_queue_insert_free(origin, &q->sndq_free_packets, q);
    }
}

// An original still referenced by copies waits for the last of them.
bool waits_for_copies(const kvr_packet_out_t *po) { return po->po_origin == nullptr && po->po_origin_ref_cnt > 0; }

}  // namespace

// Releasing a copy can also recycle its original, wherever that is linked. A caller walking a list
// that may hold the original should use kvr_send_queue_release_batch, which delays that step.
void kvr_send_queue_maybe_remove_unacked(kvr_packet_out_t *po, kvr_send_queue_t *q, kvr_path_ctx_t *path) {
    // The original stays on its list with its marks intact; release_origin picks it up when the
    // last copy goes.
    if (waits_for_copies(po)) {
        return;
    }
    leave_for_release(po, q, path);
    release_origin(po, q);
    kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
}

void kvr_send_queue_release_batch::maybe_remove_unacked(kvr_packet_out_t *po, kvr_path_ctx_t *path) {
    if (waits_for_copies(po)) {
        return;
    }
    leave_for_release(po, q_, path);
    // The original may be the very packet the caller's walk visits next, so the copy is parked and
    // keeps its reference. Until release runs, waits_for_copies still holds the original back.
    if (po->po_origin != nullptr) {
        kvr_list_add_tail(&po->po_list, &copies_);
        return;
    }
    kvr_send_queue_insert_free(po, &q_->sndq_free_packets, q_);
}

// To be called once the walk is over. The head is read afresh each round, so no saved successor
// can go stale while originals are unlinked.
void kvr_send_queue_release_batch::release() {
    while (!kvr_list_empty(&copies_)) {
        kvr_packet_out_t *po = po_of(copies_.next);
        kvr_list_del_init(&po->po_list);
        release_origin(po, q_);
        kvr_send_queue_insert_free(po, &q_->sndq_free_packets, q_);
    }
}

namespace {

// Shared by both copiers: a fresh record that is src in its own buffer.
kvr_packet_out_t *copy_for_resend(kvr_packet_out_t *src, kvr_send_queue_t *q) {
    kvr_packet_out_t *dst = new_packet_for_copy(q);
    if (dst == nullptr) {
        return nullptr;
    }
    kvr_packet_out_copy(dst, src);
    // These two marks describe what happened to the source. The copy is about to be sent for the
    // first time, so it must not start out as already retransmitted or wrongly declared lost.
    dst->po_flag &= ~(KVR_POF_RETRANSED | KVR_POF_SPURIOUS_LOSS);
    return dst;
}

}  // namespace

// The source packet stays on its own list, so a late acknowledgement can still find it there. If
// no packet can be had, nothing is queued and the source stays unmarked.
void kvr_send_queue_copy_to_lost(kvr_packet_out_t *po, kvr_send_queue_t *q, bool mark_retrans) {
    kvr_packet_out_t *dst = copy_for_resend(po, q);
    if (dst == nullptr) {
        return;
    }
    // An ACK frame reports what had been received when the source was built, so it would be out of
    // date in a resend. The probe flag is dropped too, which frees a copy of a probe from the path
    // chosen for that probe.
    kvr_packet_out_remove_ack_frame(dst);
    dst->po_path_flag &= ~KVR_PATH_SPECIFIED_BY_PTO;
    kvr_send_queue_insert_send(dst, &q->sndq_lost_packets, q);
    if (mark_retrans) {
        po->po_flag |= KVR_POF_RETRANSED;
    }
}

void kvr_send_queue_copy_to_probe(kvr_packet_out_t *po, kvr_send_queue_t *q, kvr_path_ctx_t *path) {
    kvr_packet_out_t *dst = copy_for_resend(po, q);
    if (dst == nullptr) {
        return;
    }
    // The flag and the path id together pin the probe to one path; a null path gives id 0.
    dst->po_path_flag |= KVR_PATH_SPECIFIED_BY_PTO;
    dst->po_path_id = path != nullptr ? path->path_id : 0;
    kvr_send_queue_insert_send(dst, &q->sndq_pto_probe_packets, q);
    // Set on the source, not on the copy, and reached only when a copy was queued, so a failed
    // allocation does not leave the source marked as resent.
    po->po_flag |= KVR_POF_RETRANSED;
}

// True only when nothing waits to be sent and nothing waits to be acknowledged, on the
// connection's lists or in the path schedule buffers. Free packets do not matter.
bool kvr_send_queue_out_queue_empty(kvr_send_queue_t *q) {
    if (!kvr_list_empty(&q->sndq_send_packets) || !kvr_list_empty(&q->sndq_send_packets_high_pri) ||
        !kvr_list_empty(&q->sndq_lost_packets) || !kvr_list_empty(&q->sndq_pto_probe_packets) ||
        !kvr_list_empty(&q->sndq_buff_1rtt_packets)) {
        return false;
    }
    for (const kvr_list_head_t &l : q->sndq_unacked_packets) {
        if (!kvr_list_empty(&l)) {
            return false;
        }
    }
    // The path walk cannot stop early, so the answer is gathered in a flag; after the first filled
    // buffer it stays false.
    bool empty = true;
    for_each_path(q->sndq_conn, [&empty](kvr_path_ctx_t *path) { empty = empty && kvr_path_schedule_buf_empty(path); });
    return empty;
}

void kvr_send_queue_drop_packets(kvr_connection_t *conn) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|sndq_packets_used:%ui|sndq_packets_used_bytes:%ui|sndq_packets_free:%ui|",
            q->sndq_packets_used, q->sndq_packets_used_bytes, q->sndq_packets_free);
    // Runs before the paths give up their buffers, because it restarts the counters from zero and
    // would wipe out whatever the paths had added.
    kvr_send_queue_pre_destroy(q);
    for_each_path(conn, [conn, q](kvr_path_ctx_t *path) {
        kvr_send_ctl_t *ctl = path->path_send_ctl;
        if (ctl != nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|ctl_bytes_in_flight:%ui|", path->path_id,
                    uint64_t{ctl->ctl_bytes_in_flight});
            // Zeroed as a whole, since the packets were moved to the free list without lowering
            // the in-flight bytes one by one.
            ctl->ctl_bytes_in_flight = 0;
            for (uint32_t &b : ctl->ctl_bytes_ack_eliciting_inflight) {
                b = 0;
            }
        }
        kvr_path_schedule_buf_pre_destroy(q, path);
    });
}

namespace {

bool is_0rtt(const kvr_packet_out_t *po) { return po->po_pkt.pkt_type == KVR_PTYPE_0RTT; }

// Drops one packet of a connection list: out of flight, stream references
// lowered for an original, free list.
void drop_0rtt_from(kvr_connection_t *conn, kvr_send_queue_t *q, kvr_list_head_t *head) {
    for_each_packet(head, [conn, q](kvr_packet_out_t *po) {
        if (!is_0rtt(po)) {
            return;
        }
        unlink(po);
        unflag_unacked(po, q);
        kvr_send_ctl_decrease_inflight(conn, po);
        // The stream references belong to the original. Lowering them for a copy as well would
        // count the same data twice; a copy only lets go of its origin when it reaches the free
        // list.
        if (po->po_origin == nullptr) {
            kvr_conn_decrease_unacked_stream_ref(conn, po);
        }
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    });
}

// Works like drop_0rtt_from, but undoes the path's scheduled bytes instead of the unacked count,
// which needs the path that owns the buffer.
void drop_0rtt_from_path_buf(kvr_connection_t *conn, kvr_send_queue_t *q, kvr_path_ctx_t *path, kvr_send_type_t t) {
    for_each_packet(&path->path_schedule_buf[t], [conn, q, path](kvr_packet_out_t *po) {
        if (!is_0rtt(po)) {
            return;
        }
        unlink(po);
        unflag_path_buf(po, path);
        kvr_send_ctl_decrease_inflight(conn, po);
        if (po->po_origin == nullptr) {
            kvr_conn_decrease_unacked_stream_ref(conn, po);
        }
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    });
}

}  // namespace

// 0-RTT and short header packets share the application data space, so each list is filtered by
// packet type and the 1-RTT packets keep their places.
void kvr_send_queue_drop_0rtt_packets(kvr_connection_t *conn) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    drop_0rtt_from(conn, q, &q->sndq_unacked_packets[KVR_PNS_APP_DATA]);
    drop_0rtt_from(conn, q, &q->sndq_send_packets);
    // 0-RTT control frames sit on the high-priority list; they go too.
    drop_0rtt_from(conn, q, &q->sndq_send_packets_high_pri);
    drop_0rtt_from(conn, q, &q->sndq_lost_packets);
    drop_0rtt_from(conn, q, &q->sndq_pto_probe_packets);
    for_each_path(conn, [conn, q](kvr_path_ctx_t *path) {
        drop_0rtt_from_path_buf(conn, q, path, KVR_SEND_TYPE_NORMAL);
        drop_0rtt_from_path_buf(conn, q, path, KVR_SEND_TYPE_NORMAL_HIGH_PRI);
        drop_0rtt_from_path_buf(conn, q, path, KVR_SEND_TYPE_RETRANS);
        drop_0rtt_from_path_buf(conn, q, path, KVR_SEND_TYPE_PTO_PROBE);
    });
}

void kvr_send_queue_drop_packets_from_list_with_type(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *q,
                                                     kvr_pkt_type_t type, kvr_list_head_t *list, const char *list_name,
                                                     bool path_buffer) {
    kvr_connection_t *conn = q->sndq_conn;
    // The path comes from the send control, so a null control means a null path. A path buffer
    // should be passed together with its own path's control, or its scheduled bytes are not
    // lowered.
    kvr_path_ctx_t *path = send_ctl != nullptr ? send_ctl->ctl_path : nullptr;
    for_each_packet(list, [&](kvr_packet_out_t *po) {
        if (po->po_pkt.pkt_type != type) {
            return;
        }
        // Only the list, the buffer mark and the scheduled bytes are handled here. In-flight bytes
        // are given back for the unacked packets, in kvr_send_queue_drop_packets_with_type.
        unlink(po);
        if (path_buffer) {
            unflag_path_buf(po, path);
        }
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|drop pkt from %s list|inflight:%ud|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|len:%ud|",
                list_name, send_ctl != nullptr ? send_ctl->ctl_bytes_in_flight : 0u,
                send_ctl != nullptr ? kvr_send_ctl_get_cwnd(send_ctl) : uint64_t{0}, po->po_pkt.pkt_num,
                static_cast<int>(po->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types),
                po->po_used_size);
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    });
}

namespace {

// The unacked packets of a space are about to be freed whatever their type,
// but only copies of the dropped type go with them: the others become
// stand-alone packets so that none points at a freed record.
void detach_copies_of_unacked(kvr_connection_t *conn, kvr_send_queue_t *q, kvr_pkt_num_space_t pns) {
    auto detach = [pns](kvr_packet_out_t *po) {
        kvr_packet_out_t *origin = po->po_origin;
        // Dropping KVR_PTYPE_0RTT, for example, empties the whole application data space. A short
        // header copy on the lost list survives that, so its link to an original in that space is
        // cut here.
        if (origin != nullptr && (origin->po_flag & KVR_POF_IN_UNACK_LIST) != 0 && origin->po_pkt.pkt_pns == pns) {
            if (origin->po_origin_ref_cnt > 0) {
                origin->po_origin_ref_cnt--;
            }
            po->po_origin = nullptr;
        }
    };
    for (kvr_list_head_t *head : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri, &q->sndq_lost_packets,
                                  &q->sndq_pto_probe_packets, &q->sndq_buff_1rtt_packets}) {
        for_each_packet(head, detach);
    }
    for_each_path(conn, [&](kvr_path_ctx_t *path) {
        for (kvr_list_head_t &buf : path->path_schedule_buf) {
            for_each_packet(&buf, detach);
        }
        // The reinjection buffer is not one of the path_schedule_buf entries and needs its own
        // walk, or a copy in it could keep a pointer to a recycled packet.
        for_each_packet(&path->path_reinj_tmp_buf, detach);
    });
}

}  // namespace

void kvr_send_queue_drop_packets_with_type(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *q, kvr_pkt_type_t type) {
    kvr_connection_t *conn = q->sndq_conn;
    kvr_pkt_num_space_t pns;
    // Maps the packet type to its number space. A type without one is logged and nothing is
    // dropped.
    switch (type) {
        case KVR_PTYPE_INIT:
            pns = KVR_PNS_INIT;
            break;
        case KVR_PTYPE_HSK:
            pns = KVR_PNS_HSK;
            break;
        case KVR_PTYPE_0RTT:
        case KVR_PTYPE_SHORT_HEADER:
            pns = KVR_PNS_APP_DATA;
            break;
        default:
            kvr_log(conn->log, KVR_LOG_ERROR, "|illegal packet type|type:%d|", static_cast<int>(type));
            return;
    }
    // Must come before the unacked walk: detaching recognises the affected originals by their
    // unacked mark, which that walk clears.
    detach_copies_of_unacked(conn, q, pns);
    for_each_packet(&q->sndq_unacked_packets[pns], [&](kvr_packet_out_t *po) {
        unlink(po);
        unflag_unacked(po, q);
        kvr_send_ctl_decrease_inflight(conn, po);
        kvr_conn_decrease_unacked_stream_ref(conn, po);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|drop pkt from unacked|inflight:%ud|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|",
                send_ctl != nullptr ? send_ctl->ctl_bytes_in_flight : 0u,
                send_ctl != nullptr ? kvr_send_ctl_get_cwnd(send_ctl) : uint64_t{0}, po->po_pkt.pkt_num,
                static_cast<int>(po->po_pkt.pkt_type), kvr_frame_type_2_str(conn->engine, po->po_frame_types));
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    });
    kvr_send_queue_drop_packets_from_list_with_type(send_ctl, q, type, &q->sndq_send_packets_high_pri, "high_pri",
                                                    false);
    kvr_send_queue_drop_packets_from_list_with_type(send_ctl, q, type, &q->sndq_send_packets, "send", false);
    kvr_send_queue_drop_packets_from_list_with_type(send_ctl, q, type, &q->sndq_lost_packets, "lost", false);
    kvr_send_queue_drop_packets_from_list_with_type(send_ctl, q, type, &q->sndq_pto_probe_packets, "pto_probe",
                                                    false);
    for_each_path(conn, [&](kvr_path_ctx_t *path) {
        kvr_send_ctl_t *ctl = path->path_send_ctl;
        // The buffers are the path's own: its bytes are what drops.
        static constexpr const char *kNames[KVR_SEND_TYPE_N] = {"path_send", "path_high_pri", "path_lost",
                                                                 "path_pto_probe"};
        // The names are indexed by send type, so their order must follow the enum values, while
        // the order of this loop is free.
        for (int t : {KVR_SEND_TYPE_NORMAL_HIGH_PRI, KVR_SEND_TYPE_NORMAL, KVR_SEND_TYPE_RETRANS,
                      KVR_SEND_TYPE_PTO_PROBE}) {
            if (ctl != nullptr) {
                kvr_send_queue_drop_packets_from_list_with_type(ctl, q, type, &path->path_schedule_buf[t], kNames[t],
                                                                true);
            } else {
                // Without a send control the shared function would see no path and leave
                // path_schedule_bytes too high, so the buffer is walked here with the path at
                // hand.
                for_each_packet(&path->path_schedule_buf[t], [&](kvr_packet_out_t *po) {
                    if (po->po_pkt.pkt_type == type) {
                        unlink(po);
                        unflag_path_buf(po, path);
                        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
                    }
                });
            }
        }
    });
}

namespace {

void drop_space_on_initial_path(kvr_connection_t *conn, kvr_pkt_type_t type, kvr_pkt_num_space_t pns) {
    kvr_path_ctx_t *path = conn->conn_initial_path;
    kvr_send_ctl_t *ctl = path != nullptr ? path->path_send_ctl : nullptr;
    kvr_send_queue_drop_packets_with_type(ctl, conn->conn_send_queue, type);
    // The packets are dropped even without an initial path or its send control; only the timer
    // work depends on them.
    if (ctl == nullptr) {
        return;
    }
    // The discarded space must no longer produce a loss or probe deadline, so its times are
    // cleared and the probe backoff starts over. The timer is set afterwards so that it is worked
    // out from the cleared values.
    ctl->ctl_time_of_last_sent_ack_eliciting_packet[pns] = 0;
    ctl->ctl_loss_time[pns] = 0;
    ctl->ctl_pto_count = 0;
    kvr_log(conn->log, KVR_LOG_INFO, "|kvr_send_ctl_set_loss_detection_timer on discard pns:%ud",
            static_cast<uint32_t>(pns));
    kvr_send_ctl_set_loss_detection_timer(ctl);
}

}  // namespace

void kvr_send_queue_drop_initial_packets(kvr_connection_t *conn) {
    drop_space_on_initial_path(conn, KVR_PTYPE_INIT, KVR_PNS_INIT);
    conn->max_acked_po_size = 1200;
}

void kvr_send_queue_drop_handshake_packets(kvr_connection_t *conn) {
    drop_space_on_initial_path(conn, KVR_PTYPE_HSK, KVR_PNS_HSK);
}

namespace {

// Packets holding nothing but this stream's data (and frames that may go
// with it) can be dropped once the stream is reset; data below a reliable
// size that was promised stays.
bool droppable_for_stream(const kvr_packet_out_t *po, uint64_t stream_id, uint64_t reliable_size) {
    constexpr kvr_frame_type_bit_t allowed = kvr_frame_bit(KVR_FRAME_STREAM) | kvr_frame_bit(KVR_FRAME_ACK) |
                                             kvr_frame_bit(KVR_FRAME_ACK_MP) | kvr_frame_bit(KVR_FRAME_SID);
    // At least one stream frame is required and nothing outside the allowed set. A packet with
    // STREAM and ACK passes, while one that also carries a PING is kept.
    if ((po->po_frame_types & ~allowed) != 0 || (po->po_frame_types & kvr_frame_bit(KVR_FRAME_STREAM)) == 0) {
        return false;
    }
    const kvr_po_stream_frame_t *f = po->po_stream_frames;
    if (!f[0].ps_is_used || f[0].ps_stream_id != stream_id) {
        return false;
    }
    // Unused slots are skipped, but a single frame of another stream keeps the packet, since
    // dropping it would lose that stream's data.
    for (int i = 1; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
        if (f[i].ps_is_used && f[i].ps_stream_id != stream_id) {
            return false;
        }
    }
    // With a reliable size of 1000, a frame starting at 900 keeps the packet and one starting at
    // 1000 does not. Empty frames never hold it back, and a reliable size of 0 protects nothing.
    for (int i = 0; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
        if (f[i].ps_is_used && f[i].ps_stream_id == stream_id && f[i].ps_length != 0 &&
            f[i].ps_offset < reliable_size) {
            return false;
        }
    }
    return true;
}

// State shared by all list walks of one kvr_send_queue_drop_stream_frame_packets call.
struct stream_drop_t {
    kvr_connection_t *conn;
    kvr_send_queue_t *q;
    uint64_t stream_id;
    uint64_t reliable_size;
    int count;
    // Dropped copies, off every list, that release their originals once all
    // lists are walked: an original freed with its last copy may be the
    // packet a walk visits next.
    kvr_list_head_t copies;
};

// Releases a dropped packet: an original its stream references now, a copy
// its origin once the walks are over.
void release_stream_packet(stream_drop_t &d, kvr_packet_out_t *po) {
    d.count++;
    if (po->po_origin != nullptr) {
        // The packet's only link is reused for this list, so the caller must have unlinked it
        // first.
        kvr_list_add_tail(&po->po_list, &d.copies);
        return;
    }
    kvr_conn_decrease_unacked_stream_ref(d.conn, po);
    kvr_send_queue_insert_free(po, &d.q->sndq_free_packets, d.q);
}

void release_stream_copies(stream_drop_t &d) {
    while (!kvr_list_empty(&d.copies)) {
        kvr_packet_out_t *po = po_of(d.copies.next);
        kvr_list_del_init(&po->po_list);
        // Clears the copy's origin pointer before the copy is freed, so the count is lowered once.
        // The original goes too if it qualifies by itself.
        kvr_reset_stream_release_origin(d.conn, po, d.stream_id, d.reliable_size);
        kvr_send_queue_insert_free(po, &d.q->sndq_free_packets, d.q);
    }
}

void drop_stream_from_list(stream_drop_t &d, kvr_list_head_t *head, kvr_path_ctx_t *path) {
    for_each_packet(head, [&](kvr_packet_out_t *po) {
        if (!droppable_for_stream(po, d.stream_id, d.reliable_size)) {
            return;
        }
        // Skipped here, but not forgotten: when its last copy is dropped in the same call,
        // release_stream_copies can still free it from the unacked list.
        if (waits_for_copies(po)) {
            return;
        }
        unlink(po);
        if (path != nullptr) {
            unflag_path_buf(po, path);
        }
        release_stream_packet(d, po);
    });
}

}  // namespace

void kvr_send_queue_drop_stream_frame_packets(kvr_connection_t *conn, uint64_t stream_id, uint64_t reliable_size) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    stream_drop_t d{conn, q, stream_id, reliable_size, 0, {}};
    // Brace initialisation leaves null links, and a null head is not an empty list. It has to
    // point at itself before the first copy is added.
    kvr_init_list_head(&d.copies);

    // Only this walk gives back in-flight bytes, since these packets have been sent and await
    // acknowledgement. The walks after it undo just the list and path buffer accounting.
    for_each_packet(&q->sndq_unacked_packets[KVR_PNS_APP_DATA], [&](kvr_packet_out_t *po) {
        if (!droppable_for_stream(po, stream_id, reliable_size)) {
            return;
        }
        if (waits_for_copies(po)) {
            return;
        }
        po->po_flag |= KVR_POF_INFLIGHT_CANCELED;
        kvr_send_ctl_decrease_inflight(conn, po);
        unlink(po);
        unflag_unacked(po, q);
        release_stream_packet(d, po);
    });
    drop_stream_from_list(d, &q->sndq_send_packets, nullptr);
    drop_stream_from_list(d, &q->sndq_send_packets_high_pri, nullptr);
    drop_stream_from_list(d, &q->sndq_buff_1rtt_packets, nullptr);
    drop_stream_from_list(d, &q->sndq_lost_packets, nullptr);
    drop_stream_from_list(d, &q->sndq_pto_probe_packets, nullptr);
    for_each_path(conn, [&](kvr_path_ctx_t *path) {
        for (kvr_list_head_t &buf : path->path_schedule_buf) {
            drop_stream_from_list(d, &buf, path);
        }
        drop_stream_from_list(d, &path->path_reinj_tmp_buf, path);
    });
    release_stream_copies(d);
    // The count covers originals and copies dropped by the walks, not originals freed afterwards
    // through their last copy.
    if (d.count > 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_id:%ui|to_drop: %d|count:%d|", stream_id, 1, d.count);
    }
}

void kvr_reset_stream_release_origin(kvr_connection_t *conn, kvr_packet_out_t *packet, uint64_t stream_id,
                                     uint64_t reliable_size) {
    kvr_packet_out_t *origin = packet->po_origin;
    if (origin == nullptr) {
        return;
    }
    packet->po_origin = nullptr;
    if (origin->po_origin_ref_cnt > 0) {
        origin->po_origin_ref_cnt--;
    }
    // Stricter than release_origin: the last copy is gone, yet the original is freed only if it is
    // unacked and itself droppable. An original with data at offset 900 and a reliable size of
    // 1000 stays to be acknowledged or resent.
    if (origin->po_origin_ref_cnt != 0 || (origin->po_flag & KVR_POF_IN_UNACK_LIST) == 0 ||
        !droppable_for_stream(origin, stream_id, reliable_size)) {
        return;
    }
    kvr_send_queue_t *q = conn->conn_send_queue;
    origin->po_flag |= KVR_POF_INFLIGHT_CANCELED;
    kvr_send_ctl_decrease_inflight(conn, origin);
    leave_any_list(origin, q);
    // The walks lowered no stream references for the copies, so the original's own are lowered
    // here, once, before its record can be reused.
    kvr_conn_decrease_unacked_stream_ref(conn, origin);
    kvr_send_queue_insert_free(origin, &q->sndq_free_packets, q);
}
