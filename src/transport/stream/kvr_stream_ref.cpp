/*
 * Keeps stream counters, send states and statistics in step with the packets that carry the
 * stream's frames. Each entry point filters on the packet's frame types or flags, walks its
 * stream-frame records and looks the stream up by id, skipping the stream's part when it no longer
 * exists. The increase and decrease calls form a pair joined by KVR_POF_STREAM_UNACK: the first
 * sets it, the second acts only while it is set and clears it. When the last reference of a
 * finished stream goes, the stream moves to DATA_RECVD and may be closed.
 */
#include "src/transport/stream/kvr_stream_ref.h"

#include "src/common/kvr_id_hash.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

constexpr kvr_frame_type_bit_t kStreamFrames = kvr_frame_bit(KVR_FRAME_STREAM);
// Wider than the mask above, so a packet with a reset and no STREAM frame still updates the send
// times and counts.
constexpr kvr_frame_type_bit_t kStatsFrames =
    kvr_frame_bit(KVR_FRAME_STREAM) | kvr_frame_bit(KVR_FRAME_RESET_STREAM) | kvr_frame_bit(KVR_FRAME_RESET_STREAM_AT);

kvr_stream_t *find_stream(kvr_connection_t *conn, uint64_t id) {
    if (conn->streams_hash == nullptr) {
        return nullptr;
    }
    return static_cast<kvr_stream_t *>(kvr_id_hash_find(conn->streams_hash, id));
}

// The used records, in order, up to the first one not in use.
template <typename F>
void for_each_record(kvr_packet_out_t *po, F &&f) {
    for (uint32_t i = 0; i < KVR_MAX_STREAM_FRAME_IN_PO; i++) {
        kvr_po_stream_frame_t &rec = po->po_stream_frames[i];
        // Records must be filled from the front without gaps, as one behind a gap would not be
        // visited. A return inside a callback skips just that record; the walk goes on.
        if (!rec.ps_is_used) {
            return;
        }
        f(i, rec);
    }
}

// A stamp of 0 means the packet was not held back, and leaves both the count and the duration
// alone.
void add_blocked(kvr_usec_t stamp, kvr_usec_t now, uint32_t &cnt, kvr_usec_t &duration) {
    if (stamp != 0) {
        cnt++;
        duration = kvr_add_sat(duration, kvr_time_diff(now, stamp));
    }
}

}  // namespace

void kvr_conn_increase_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *po) {
    // The flag test makes a second call for the same packet harmless: its frames are not counted
    // twice.
    if ((po->po_frame_types & kStreamFrames) == 0 || (po->po_flag & KVR_POF_STREAM_UNACK) != 0) {
        return;
    }
    // A copy adds no reference, because its content is already counted through the origin. It
    // still gets the flag below, so that whichever of the two is acknowledged first can release
    // the reference.
    if (po->po_origin == nullptr) {
        for_each_record(po, [&](uint32_t, kvr_po_stream_frame_t &rec) {
            kvr_stream_t *s = find_stream(conn, rec.ps_stream_id);
            if (s == nullptr) {
                return;
            }
            s->stream_unacked_pkt++;
            if (s->stream_state_send == KVR_SEND_STREAM_ST_READY) {
                s->stream_state_send = KVR_SEND_STREAM_ST_SEND;
            }
            // Tested after the READY step and not as its alternative, so a first packet that
            // already has the FIN goes from READY through SEND to DATA_SENT in one pass.
            if (rec.ps_has_fin && s->stream_state_send == KVR_SEND_STREAM_ST_SEND) {
                s->stream_state_send = KVR_SEND_STREAM_ST_DATA_SENT;
            }
        });
    }
    po->po_flag |= KVR_POF_STREAM_UNACK;
}

void kvr_conn_decrease_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if ((po->po_flag & KVR_POF_STREAM_UNACK) == 0) {
        return;
    }
    // The acknowledged marks must still be clear when the first acknowledgement comes through
    // here; set earlier, they would skip the release and the count would never reach zero.
    const bool acked = po->po_acked != 0 || (po->po_origin != nullptr && po->po_origin->po_acked != 0);
    if (!acked) {
        const kvr_usec_t now = kvr_monotonic_timestamp();
        for_each_record(po, [&](uint32_t, kvr_po_stream_frame_t &rec) {
            kvr_stream_t *s = find_stream(conn, rec.ps_stream_id);
            if (s == nullptr) {
                return;
            }
            if (s->stream_unacked_pkt == 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|stream_unacked_pkt too small|");
            } else {
                s->stream_unacked_pkt--;
            }
            if (rec.ps_has_fin && s->stream_stats.first_fin_ack_time == 0) {
                s->stream_stats.first_fin_ack_time = now;
            }
            // A partial-delivery reset also sits in DATA_SENT, but it ends by its own rule, when
            // the reset and the bytes below the reliable size are acknowledged, so the count must
            // not finish it here.
            if (s->stream_unacked_pkt == 0 && s->stream_state_send == KVR_SEND_STREAM_ST_DATA_SENT &&
                s->reset_at.send_state != KVR_RESET_AT_SENT) {
                s->stream_state_send = KVR_SEND_STREAM_ST_DATA_RECVD;
                kvr_log(conn->log, KVR_LOG_DEBUG, "|stream enter DATA RECVD|stream_id:%ui", s->stream_id);
                kvr_stream_maybe_need_close(s);
            }
        });
    }
    po->po_flag &= ~KVR_POF_STREAM_UNACK;
}

void kvr_stream_path_metrics_on_send(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if ((po->po_frame_types & kStreamFrames) == 0) {
        return;
    }
    const bool replica = (po->po_flag & KVR_POF_REINJECTED_REPLICA) != 0;
    for_each_record(po, [&](uint32_t, kvr_po_stream_frame_t &rec) {
        if (rec.ps_is_reset || rec.ps_is_reset_at) {
            return;
        }
        // Added before the lookup, so the connection totals include bytes of streams that are gone
        // and of paths without a record. A replica counts in both totals.
        conn->stream_stats.send_bytes += rec.ps_length;
        if (replica) {
            conn->stream_stats.reinjected_bytes += rec.ps_length;
        }
        kvr_stream_t *s = find_stream(conn, rec.ps_stream_id);
        // Only paths 0..7 have a record.
        if (s == nullptr || po->po_path_id >= KVR_STREAM_PATH_METRICS_NUM) {
            return;
        }
        kvr_path_metrics_t &m = s->paths_info[po->po_path_id];
        m.path_id = po->po_path_id;
        m.path_pkt_send_count++;
        m.path_send_bytes += rec.ps_length;
        if (replica) {
            m.path_send_reinject_bytes += rec.ps_length;
        }
    });
}

void kvr_conn_update_stream_stats_on_sent(kvr_connection_t *conn, kvr_send_ctl_t *send_ctl, kvr_packet_out_t *po,
                                          kvr_usec_t now) {
    if ((po->po_frame_types & kStatsFrames) == 0) {
        return;
    }
    for_each_record(po, [&](uint32_t i, kvr_po_stream_frame_t &rec) {
        kvr_stream_t *s = find_stream(conn, rec.ps_stream_id);
        if (s == nullptr) {
            return;
        }
        kvr_stream_times_stats_t &st = s->stream_stats;
        if (st.first_snd_time == 0) {
            st.first_snd_time = now;
        }
        // The local FIN time follows the latest transmission, while the first FIN time stays at
        // the earliest.
        if (rec.ps_has_fin) {
            st.local_fin_snd_time = now;
            if (st.first_fin_snd_time == 0) {
                st.first_fin_snd_time = now;
            }
        }
        if (rec.ps_is_reset || rec.ps_is_reset_at) {
            st.local_reset_time = now;
        }
        // The rest counts once per stream per packet.
        for (uint32_t j = 0; j < i; j++) {
            if (po->po_stream_frames[j].ps_stream_id == rec.ps_stream_id) {
                return;
            }
        }
        // Both congestion-window stamps feed the same pair of counters, so a packet held back at
        // both points adds two to the count.
        add_blocked(po->po_sched_cwnd_blk_ts, now, st.cwnd_blk_cnt, st.cwnd_blk_duration);
        add_blocked(po->po_send_cwnd_blk_ts, now, st.cwnd_blk_cnt, st.cwnd_blk_duration);
        add_blocked(po->po_send_pacing_blk_ts, now, st.pacing_blk_cnt, st.pacing_blk_duration);
        if ((po->po_flag & (KVR_POF_LOST | KVR_POF_TLP)) != 0) {
            st.retrans_pkt_cnt++;
        }
        st.sent_pkt_cnt++;
        if (send_ctl != nullptr && send_ctl->ctl_pto_count > st.max_pto_backoff) {
            st.max_pto_backoff = send_ctl->ctl_pto_count;
        }
    });
}
