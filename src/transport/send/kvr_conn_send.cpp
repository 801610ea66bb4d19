/*
 * Takes a connection's queued packets to the socket. Scheduling first moves them from the
 * connection's queues to per-path buffers, one buffer for each send type. The send loops then
 * empty those buffers, one datagram per call or in bursts: they drop packets that no longer need
 * sending, apply the amplification, window and pacing gates, finish the header, assign a number,
 * encrypt and call the application's write callback. A packet leaves its path buffer once its
 * datagram is accepted, and then waits for an acknowledgement or returns to the free list. Hard
 * failures close the path or set the connection to CLOSED, which the loops test as they go.
 */
#include "src/transport/send/kvr_conn_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "src/base/kvr_packet.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recovery/kvr_pacing.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_packet_process.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream_ref.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

// QUIC expands datagrams that carry these frames, so that validating a path also shows it can
// carry full-size datagrams. needs_padding and wire_size must agree on this set.
constexpr kvr_frame_type_bit_t kPathProbeFrames =
    kvr_frame_bit(KVR_FRAME_PATH_CHALLENGE) | kvr_frame_bit(KVR_FRAME_PATH_RESPONSE);
// Frames that leave pacing alone.
constexpr kvr_frame_type_bit_t kUnpacedFrames =
    kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP) | kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE);
// Bytes of packet number in a rebuilt short header. It must match the low two bits of the first
// byte written there: binary 11 stands for four bytes.
constexpr size_t kShortHeaderPnLen = 4;

kvr_packet_out_t *po_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_packet_out_t, po_list); }

bool ack_eliciting(const kvr_packet_out_t *po) { return kvr_frame_types_ack_eliciting(po->po_frame_types); }

bool is_server(const kvr_connection_t *conn) { return conn->conn_type == KVR_CONN_TYPE_SERVER; }

// These two types have no packet number, frames or packet protection, so the send loops put their
// bytes on the wire as built and do not keep them for an acknowledgement.
bool is_frameless(const kvr_packet_out_t *po) {
    return po->po_pkt.pkt_type == KVR_PTYPE_RETRY || po->po_pkt.pkt_type == KVR_PTYPE_VERSION_NEGOTIATION;
}

const char *frames_text(kvr_connection_t *conn, kvr_frame_type_bit_t frames) {
    return kvr_frame_type_2_str(conn->engine, frames);
}

const char *pkt_type_text(kvr_pkt_type_t type) { return kvr_pkt_type_2_str(type); }

// Writes one entry of a ring of recent sends, overwriting the oldest when it is full. size is the
// length handed to the socket, while conn_sent_pkts keeps counting past the ring.
void record_sent(kvr_connection_t *conn, const kvr_packet_out_t *po, size_t size, kvr_usec_t now) {
    kvr_pkt_stats_t &st = conn->snd_pkt_stats;
    const uint8_t i = st.curr_index % KVR_PKT_STATS_RING;
    st.pkt_types[i] = static_cast<uint32_t>(po->po_pkt.pkt_type);
    st.pkt_frames[i] = po->po_frame_types;
    st.pkt_size[i] = static_cast<uint32_t>(size);
    // Microseconds since the connection was created, stored as milliseconds: 2,500,000 becomes
    // 2500.
    st.pkt_timestamp[i] = kvr_time_diff(now, conn->conn_create_time) / 1000;
    st.pkt_pn[i] = po->po_pkt.pkt_num;
    st.curr_index = static_cast<uint8_t>((i + 1) % KVR_PKT_STATS_RING);
    st.conn_sent_pkts++;
}

// Out of the path buffer onto the unacknowledged list of its space, or back
// to the free list when nothing in it asks for an acknowledgement.
void retire_sent(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    // The packet leaves the path buffer before it is put on its next list, since it is linked
    // through a single po_list node.
    kvr_path_send_buffer_remove(path, po);
    if (ack_eliciting(po) && !is_frameless(po)) {
        kvr_send_queue_insert_unacked(po, &q->sndq_unacked_packets[po->po_pkt.pkt_pns], q);
    } else {
        kvr_send_queue_insert_free(po, &q->sndq_free_packets, q);
    }
}

// To be called once the socket has accepted the datagram, and before retire_sent, which may put
// the packet on the free list.
void after_sent(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po, kvr_usec_t now) {
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    // A packet holding nothing but ACK or CONNECTION_CLOSE frames uses up no pacing allowance. One
    // that mixes an ACK with stream data is charged its full used size.
    if (kvr_pacing_is_on(&ctl->ctl_pacing) && (po->po_frame_types & ~kUnpacedFrames) != 0) {
        kvr_pacing_on_packet_sent(&ctl->ctl_pacing, po->po_used_size);
    }
    // Before the send controller takes the LOST and probe marks off.
    kvr_conn_update_stream_stats_on_sent(conn, ctl, po, now);
    kvr_conn_increase_unacked_stream_ref(conn, po);
    kvr_send_ctl_on_packet_sent(ctl, path->path_pn_ctl, po, now);
    if ((po->po_frame_types & kvr_frame_bit(KVR_FRAME_DATAGRAM)) != 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|dgram_id:%ui|", po->po_dgram_id);
    }
}

// A client pads its Initial packets, a server just the ack-eliciting ones. In the other spaces
// padding is for path validation and path MTU probes.
bool needs_padding(const kvr_connection_t *conn, const kvr_packet_out_t *po) {
    if (po->po_pkt.pkt_pns == KVR_PNS_INIT) {
        return !is_server(conn) || ack_eliciting(po);
    }
    return (po->po_frame_types & kPathProbeFrames) != 0 || (po->po_flag & KVR_POF_PMTUD_PROBING) != 0;
}

// The log and the PMTUD choice are filled in; the other fields stay zero, so this context suits
// padding and not frames in general.
kvr_frame_ctx_t padding_ctx(const kvr_connection_t *conn) {
    kvr_frame_ctx_t ctx{};
    ctx.log = conn->log;
    ctx.enable_pmtud = conn->enable_pmtud != 0;
    return ctx;
}

// Pads to the plaintext target, never past what leaves room for the tag.
void pad_if_needed(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if (needs_padding(conn, po)) {
        const kvr_frame_ctx_t ctx = padding_ctx(conn);
        kvr_gen_padding_frame(&ctx, po);
    }
}

// The datagram the packet becomes, padding and tag included: what the
// amplification limit must count.
size_t wire_size(const kvr_connection_t *conn, const kvr_packet_out_t *po) {
    // Predicts the size before padding is applied, since the gate runs ahead of encryption. With
    // 300 bytes used and a target of 1100, the result is 1100 plus the tag.
    size_t size = po->po_used_size;
    // Padding behind a stream frame without a length would be read as stream data, so such a
    // packet is counted at its used size.
    if (needs_padding(conn, po) && (po->po_flag & KVR_POF_STREAM_NO_LEN) == 0) {
        const bool path_probe =
            (po->po_frame_types & kPathProbeFrames) != 0 || (po->po_flag & KVR_POF_PMTUD_PROBING) != 0;
        // With PMTUD on, probes and path validation fill the packet's own size, which may be above
        // the fixed minimum used in the other cases.
        size_t target = conn->enable_pmtud != 0 && path_probe ? size_t{po->po_buf_size} + KVR_AEAD_TAG_MAX
                                                              : KVR_MIN_PADDED_PLAINTEXT;
        // The comparison keeps the unsigned subtraction from wrapping when the buffer is no larger
        // than the tag.
        const size_t limit = po->po_buf_cap > KVR_AEAD_TAG_MAX ? po->po_buf_cap - KVR_AEAD_TAG_MAX : 0;
        target = target < limit ? target : limit;
        size = size > target ? size : target;
    }
    return size + KVR_AEAD_TAG_MAX;
}

// The gates every packet passes before it is protected: anti-amplification
// on a server path (counting the datagram it becomes), then, when asked,
// window and pacing. A burst passes what it already holds: placed_cc for
// the window, placed_wire for the amplification limit.
bool gate_allows(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po, bool check_cwnd,
                 uint32_t placed_cc, size_t placed_wire, kvr_usec_t now) {
    // False means blocked, not failed: the loops stop there, and this packet and those behind it
    // keep their places in the path buffer.
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    // A true result means the limit would be exceeded. The size passed in includes what the
    // current burst has already prepared, because ctl_bytes_send does not show those datagrams
    // yet.
    if (kvr_send_ctl_check_anti_amplification(ctl, placed_wire + wire_size(conn, po))) {
        kvr_log(conn->log, KVR_LOG_INFO, "|blocked by anti amplification limit|total_sent:%ui|3*total_recv:%ui|",
                ctl->ctl_bytes_send, kvr_mul_div_sat(conn->conn_settings.anti_amplification_limit, ctl->ctl_bytes_recv, 1));
        return false;
    }
    if (check_cwnd && !kvr_send_packet_check_cc(ctl, po, placed_cc, now)) {
        conn->send_cc_blocked++;
        // The first refusal's time is kept, so later refusals do not shorten the measured wait.
        // send_cc_blocked, in contrast, counts each refusal.
        if (po->po_send_cwnd_blk_ts == 0) {
            po->po_send_cwnd_blk_ts = now;
        }
        return false;
    }
    return true;
}

// A packet filled to its size may still take a longer destination ID: the
// buffer keeps room past the size, and the size stays 32 bytes under the
// peer's largest datagram, so up to 20 more bytes still reach the peer.
kvr_int_t update_dcid(kvr_packet_out_t *po, const kvr_cid_t *dcid) {
    kvr_int_t r = kvr_short_packet_update_dcid(po, dcid);
    // A retry helps just when room was the problem and the buffer extends past the tag. Other
    // errors go straight back to the caller.
    if (r != -KVR_ENOBUF || po->po_buf_cap <= KVR_AEAD_TAG_MAX) {
        return r;
    }
    const uint32_t size = po->po_buf_size;
    const size_t reserved = po->po_reserved_size;
    // Opens the packet up to the tag for one attempt. A full 1200-byte packet whose ID grows from
    // 8 to 20 bytes needs 1212, which fits if the capacity less the tag is at least that.
    po->po_buf_size = static_cast<uint32_t>(po->po_buf_cap - KVR_AEAD_TAG_MAX);
    po->po_reserved_size = 0;
    r = kvr_short_packet_update_dcid(po, dcid);
    // Restored whether or not the second attempt worked, so later writers still see the normal
    // size limit and reservation.
    po->po_buf_size = size;
    po->po_reserved_size = reserved;
    return r;
}

bool marking_agreed(const kvr_connection_t *) {
    // Both ends must agree on the reinjection marking, and no signal of that
    // agreement exists: the reserved bits stay zero.
    return false;
}

}  // namespace

void *kvr_conn_get_user_data(kvr_connection_t *conn) { return conn != nullptr ? conn->user_data : nullptr; }

// CLOSED is what stops the sending: the loops test the state before they take the next packet or
// path.
void kvr_conn_fail_send(kvr_connection_t *conn, uint64_t err) {
    kvr_conn_record_error(conn, err);
    conn->conn_state = KVR_CONN_STATE_CLOSED;
}

// ---- scheduling ----

void kvr_conn_schedule_packets(kvr_connection_t *conn, kvr_list_head_t *list, bool check_cwnd,
                               kvr_send_type_t send_type) {
    const kvr_scheduler_callback_t *sched = conn->scheduler_callback;
    kvr_list_head_t *pos, *next;
    // Appending relinks the packet into a path buffer, so the next node has to be saved before the
    // body runs.
    kvr_list_for_each_safe(pos, next, list) {
        kvr_packet_out_t *po = po_of(pos);
        kvr_path_ctx_t *path = nullptr;
        if (kvr_packet_out_on_specific_path(conn, po, &path)) {
            // Bound to a path that cannot take it now (or given back): it
            // stays where it is.
            if (path == nullptr) {
                continue;
            }
            kvr_log(conn->log, KVR_LOG_DEBUG, "|specify|path:%ui|state:%d|frame_type:%s|stream_id:%ui|stream_offset:%ui|",
                    path->path_id, static_cast<int>(path->path_state), frames_text(conn, po->po_frame_types),
                    po->po_stream_id, po->po_stream_offset);
        } else {
            kvr_bool_t cc_blocked = KVR_FALSE;
            if (sched != nullptr && sched->kvr_scheduler_get_path != nullptr) {
                // The scheduler chooses for packets that are not bound to a path. cc_blocked tells
                // a full window apart from having no usable path.
                path = sched->kvr_scheduler_get_path(conn->scheduler, conn, po, check_cwnd ? 1 : 0, 0, &cc_blocked);
            }
            // The walk ends here, unlike for a bound packet, which is merely skipped. Packets
            // behind this one stay queued in order for a later round.
            if (path == nullptr) {
                if (cc_blocked) {
                    conn->sched_cc_blocked++;
                    // Set once, so it marks the first time the window held this packet back during
                    // scheduling.
                    if (po->po_sched_cwnd_blk_ts == 0) {
                        po->po_sched_cwnd_blk_ts = kvr_monotonic_timestamp();
                    }
                }
                break;
            }
        }
        kvr_path_send_buffer_append(path, po, &path->path_schedule_buf[send_type]);
    }
}

// Fills the path buffers and sends nothing itself. The order of the four calls gives probes and
// lost packets first claim on the paths; probes and high-priority packets are placed without a
// window check.
void kvr_conn_schedule_packets_to_paths(kvr_connection_t *conn) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    const kvr_scheduler_callback_t *sched = conn->scheduler_callback;
    // The round and path events below are for multipath alone. On a single path the scheduler is
    // still asked for a path, but hears no events.
    const bool mp = conn->enable_multipath == KVR_CONN_ENABLE_MP && sched != nullptr;
    if (mp && sched->kvr_scheduler_handle_conn_event != nullptr) {
        sched->kvr_scheduler_handle_conn_event(conn->scheduler, conn, KVR_SCHED_EVENT_CONN_ROUND_START, nullptr);
    }
    kvr_conn_schedule_packets(conn, &q->sndq_pto_probe_packets, false, KVR_SEND_TYPE_PTO_PROBE);
    kvr_conn_schedule_packets(conn, &q->sndq_lost_packets, true, KVR_SEND_TYPE_RETRANS);
    kvr_conn_schedule_packets(conn, &q->sndq_send_packets_high_pri, false, KVR_SEND_TYPE_NORMAL_HIGH_PRI);
    kvr_conn_schedule_packets(conn, &q->sndq_send_packets, true, KVR_SEND_TYPE_NORMAL);
    if (!mp) {
        return;
    }
    if (sched->kvr_scheduler_handle_path_event != nullptr) {
        const uint64_t mss = uint64_t{conn->pkt_out_size} + 16;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            if (path->path_state != KVR_PATH_STATE_ACTIVE || path->path_send_ctl == nullptr) {
                continue;
            }
            // What the path would hold with one more full packet. With 12000 in flight, 3000
            // scheduled and an mss of 1216 this is 16216: a window of 16000 gives no event, one of
            // 17000 does.
            const uint64_t need =
                uint64_t{path->path_send_ctl->ctl_bytes_in_flight} + path->path_schedule_bytes + mss;
            if (kvr_send_ctl_get_cwnd(path->path_send_ctl) >= need) {
                sched->kvr_scheduler_handle_path_event(conn->scheduler, path, KVR_SCHED_EVENT_PATH_NOT_FULL, nullptr);
            }
        }
    }
    // Comes last, so the scheduler has heard about paths with spare room before the round is
    // declared finished.
    if (sched->kvr_scheduler_handle_conn_event != nullptr) {
        sched->kvr_scheduler_handle_conn_event(conn->scheduler, conn, KVR_SCHED_EVENT_CONN_ROUND_FIN, nullptr);
    }
}

// ---- one packet ----

namespace {

// Returns 1 when the packet no longer needs sending and 0 when it should go on. released must
// outlive the caller's list walk, because an original freed early could be the walk's saved next
// node.
int check_acked_or_dropped(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_send_type_t send_type,
                           kvr_send_queue_release_batch &released) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|conn:%p|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|", static_cast<void *>(conn),
            po->po_pkt.pkt_num, po->po_used_size, pkt_type_text(po->po_pkt.pkt_type),
            frames_text(conn, po->po_frame_types));
    if (kvr_send_ctl_indirectly_ack_or_drop_po(conn, po, released)) {
        return 1;
    }
    // Packets from the lost queue are marked just before sending, so the stream statistics in
    // after_sent can tell a retransmission from a first send.
    if (send_type == KVR_SEND_TYPE_RETRANS) {
        po->po_flag |= KVR_POF_LOST;
    }
    return 0;
}

}  // namespace

// The batch ends with this call, so whatever it holds is released on return. Code in the middle of
// a list walk should use the inner function with a batch that lives as long as the walk.
int kvr_check_acked_or_dropped_pkt(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_send_type_t send_type) {
    kvr_send_queue_release_batch released(conn->conn_send_queue);
    return check_acked_or_dropped(conn, po, send_type, released);
}

// Replaces the long header with a short one in place and keeps the frames. With an 8-byte ID the
// new header is 1 + 8 + 4 = 13 bytes; an old header of 30 and a payload of 1000 take the used size
// from 1030 to 1013. Packets of other types are left alone and count as success.
kvr_int_t kvr_convert_pkt_0rtt_2_1rtt(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if (po->po_pkt.pkt_type != KVR_PTYPE_0RTT) {
        return 0;
    }
    const kvr_cid_t *dcid = &conn->dcid_set.current_dcid;
    // Keeps the payload pointer inside the used part of the buffer, so neither length computed
    // below can wrap around.
    if (po->po_payload == nullptr || po->po_payload < po->po_buf || po->po_payload > po->po_buf + po->po_used_size) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|fatal|long_header_is_shorter_than_short_header|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return -KVR_EWRITE_PKT;
    }
    const size_t old_hdr = static_cast<size_t>(po->po_payload - po->po_buf);
    const size_t new_hdr = 1 + size_t{dcid->cid_len} + kShortHeaderPnLen;
    const size_t payload_len = po->po_used_size - old_hdr;
    // A header that grows moves the payload up, as long as the buffer keeps
    // room for the tag.
    if (new_hdr + payload_len + KVR_AEAD_TAG_MAX > po->po_buf_cap) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|fatal|long_header_is_shorter_than_short_header|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return -KVR_EWRITE_PKT;
    }
    // An ACK cannot start inside the header. Such an offset would no longer point at the frame
    // after the shift, so the packet is refused before anything has been moved.
    if (po->po_ack_offset != 0 && po->po_ack_offset < old_hdr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|fatal|wrong_ack_frame_offset|");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return -KVR_EWRITE_PKT;
    }
    // Signed on purpose: it is -17 when a 30-byte header shrinks to 13, and positive when a long
    // destination ID makes the header grow.
    const ptrdiff_t delta = static_cast<ptrdiff_t>(new_hdr) - static_cast<ptrdiff_t>(old_hdr);
    // The ranges can overlap, hence memmove. It must come before the header is written, because a
    // growing header would overwrite the first payload bytes.
    std::memmove(po->po_buf + new_hdr, po->po_buf + old_hdr, payload_len);
    const uint64_t phase = conn->key_update_ctx.cur_out_key_phase;
    // Both values have the fixed bit set and low bits 11 for a four-byte packet number. They
    // differ in 0x04, the key phase bit.
    po->po_buf[0] = phase != 0 ? 0x67 : 0x63;
    std::memcpy(po->po_buf + 1, dcid->cid_buf, dcid->cid_len);
    // The number is left at zero here; the encryption step assigns the real one and writes it
    // through po_ppktno.
    std::memset(po->po_buf + 1 + dcid->cid_len, 0, kShortHeaderPnLen);
    po->po_ppktno = po->po_buf + 1 + dcid->cid_len;
    po->po_payload = po->po_buf + new_hdr;
    // Pointers and offsets into the payload must move by the same amount, or later edits of
    // padding, ACK and stream frames would hit the wrong bytes.
    if (po->po_padding != nullptr) {
        po->po_padding += delta;
    }
    po->po_used_size = static_cast<uint32_t>(new_hdr + payload_len);
    if (po->po_ack_offset != 0) {
        po->po_ack_offset = static_cast<uint32_t>(static_cast<ptrdiff_t>(po->po_ack_offset) + delta);
    }
    for (auto &sf : po->po_stream_frames) {
        if (sf.ps_is_used) {
            sf.ps_type_offset = static_cast<uint32_t>(static_cast<ptrdiff_t>(sf.ps_type_offset) + delta);
            sf.ps_length_offset = static_cast<uint32_t>(static_cast<ptrdiff_t>(sf.ps_length_offset) + delta);
        }
    }
    kvr_cid_copy(&po->po_pkt.pkt_dcid, dcid);
    po->po_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
    // 0-RTT and 1-RTT packets share the application data number space in QUIC, so numbering and
    // loss tracking carry on unchanged.
    po->po_pkt.pkt_pns = KVR_PNS_APP_DATA;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|0RTT to 1RTT|conn:%p|type:%d|pkt_num:%ui|pns:%d|frame:%s|",
            static_cast<void *>(conn), static_cast<int>(po->po_pkt.pkt_type), po->po_pkt.pkt_num,
            static_cast<int>(po->po_pkt.pkt_pns), frames_text(conn, po->po_frame_types));
    return 0;
}

// Finishes a packet and writes its protected form to buf. Whatever changes the header or the
// length has to happen before the encryption, because the header is authenticated along with the
// payload. A failure at any stage closes the connection and returns -KVR_EENCRYPT.
kvr_int_t kvr_enc_packet_with_pn_into(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po,
                                      unsigned char *buf, size_t cap, size_t *len) {
    // A DCID of another length rebuilds the header (new packets and lost
    // copies alike).
    if (po->po_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER) {
        const kvr_int_t r = update_dcid(po, &path->path_dcid);
        if (r != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|update dcid error|ret:%d|", r);
            kvr_log(conn->log, KVR_LOG_ERROR, "|encrypt packet error|");
            kvr_conn_fail_send(conn, KVR_EENCRYPT);
            return -KVR_EENCRYPT;
        }
        kvr_cid_copy(&po->po_pkt.pkt_dcid, &path->path_dcid);
    }
    pad_if_needed(conn, po);
    // Early data that is still unsent when 1-RTT keys become usable goes out under those keys
    // instead.
    if (po->po_pkt.pkt_type == KVR_PTYPE_0RTT && (conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0) {
        if (kvr_convert_pkt_0rtt_2_1rtt(conn, po) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|encrypt packet error|");
            kvr_conn_fail_send(conn, KVR_EENCRYPT);
            return -KVR_EENCRYPT;
        }
        // The conversion uses the connection's current ID, while this path may have a different
        // one, so the header is adjusted once more.
        const kvr_int_t r = update_dcid(po, &path->path_dcid);
        if (r != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|encrypt packet error|");
            kvr_conn_fail_send(conn, KVR_EENCRYPT);
            return -KVR_EENCRYPT;
        }
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    // The number is assigned at this late point, so a retransmitted packet goes out under a new
    // one; QUIC does not allow a number to be reused.
    kvr_pn_ctl_set_next_pn_for_packet(path->path_pn_ctl, po, now, conn->conn_settings.disable_pn_skipping,
                                      kvr_conn_get_max_pto(conn), conn->log);
    if (po->po_ppktno != nullptr) {
        kvr_write_packet_number(po->po_ppktno, po->po_pkt.pkt_num, 3);
    }
    // Both header forms hold a field that may be stale by now: the key phase if keys were updated
    // since the packet was built, and the length if padding was added.
    if (po->po_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER) {
        kvr_short_packet_update_key_phase(po, static_cast<int>(conn->key_update_ctx.cur_out_key_phase));
    } else {
        kvr_long_packet_update_length(po);
    }
    kvr_packet_update_reserved_bits(po, conn->conn_settings.marking_reinjection != 0 && marking_agreed(conn));
    const kvr_int_t r = kvr_packet_encrypt_buf(conn, po, buf, cap, len);
    if (r != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|encrypt packet error|");
        // The protection layer may have recorded its own error (first wins);
        // otherwise the close must still not read as a clean one.
        kvr_conn_fail_send(conn, KVR_EENCRYPT);
        return -KVR_EENCRYPT;
    }
    return 0;
}

// Uses the connection's single output buffer, so the result lasts until the next packet is
// encrypted this way. Bursts pass their own slots instead.
kvr_int_t kvr_enc_packet_with_pn(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    return kvr_enc_packet_with_pn_into(conn, path, po, conn->enc_pkt, conn->enc_pkt_cap, &conn->enc_pkt_len);
}

// ---- one datagram ----

namespace {

// A broken socket closes only its path while another ACTIVE path remains;
// otherwise the connection, with an error the application can read.
void on_broken_socket(kvr_connection_t *conn, kvr_path_ctx_t *path, const char *what) {
    // write_socket_ex is given the path ID, so a failure there can be pinned on one path. The
    // plain callback is not told which path it serves.
    if (conn->transport_cbs.write_socket_ex != nullptr && path != nullptr) {
        path->path_flag |= KVR_PATH_FLAG_SOCKET_ERROR;
    }
    // With two active paths just this one is closed. With one, the connection fails if this is
    // that path, but survives if the broken path was not active, for instance still validating.
    if (conn->enable_multipath == KVR_CONN_ENABLE_MP && path != nullptr &&
        (conn->active_path_count > 1 || path->path_state != KVR_PATH_STATE_ACTIVE)) {
        // A path that is already closing is left to finish; closing it twice is avoided.
        if (path->path_state < KVR_PATH_STATE_CLOSING) {
            const kvr_int_t r = kvr_path_immediate_close(path);
            if (r != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_immediate_close error|ret:%d|", r);
            }
        }
        return;
    }
    kvr_log(conn->log, KVR_LOG_ERROR, "|conn:%p|%s|", static_cast<void *>(conn), what);
    kvr_conn_fail_send(conn, KVR_ESOCKET);
}

const sockaddr *peer_of(const kvr_connection_t *conn) { return reinterpret_cast<const sockaddr *>(conn->peer_addr); }
const sockaddr *peer_of(const kvr_path_ctx_t *path) { return reinterpret_cast<const sockaddr *>(path->peer_addr); }

}  // namespace

// Returns len on success or a negative code. A packet filter replaces the socket entirely;
// otherwise a server connection that is not yet accepted has its own callback, and the rest prefer
// the per-path callback to the plain one. -KVR_EAGAIN is the outcome after which the send loops
// keep their buffers for another try.
ssize_t kvr_send(kvr_connection_t *conn, kvr_path_ctx_t *path, const unsigned char *data, size_t len) {
    const kvr_transport_callbacks_t &cbs = conn->transport_cbs;
    const auto sent_len = static_cast<ssize_t>(len);
    if (conn->pkt_filter_cb != nullptr) {
        kvr_int_t r;
        {
            // The inner braces end the callback scope before the result is handled, so error
            // handling does not run inside it.
            kvr_engine_callback_scope in_cb(conn->engine);
            r = conn->pkt_filter_cb(data, len, peer_of(conn), conn->peer_addrlen, conn->pkt_filter_cb_user_data);
        }
        // Zero or more counts as the whole datagram being taken, whatever number the filter
        // returned.
        if (r >= 0) {
            return sent_len;
        }
        if (r == -2) {
            return -KVR_EAGAIN;
        }
        kvr_log(conn->log, KVR_LOG_ERROR, "|pkt_filter_cb error|conn:%p|size:%ud|sent:%z|", static_cast<void *>(conn),
                static_cast<uint32_t>(len), static_cast<ssize_t>(r));
        return -KVR_EPACKET_FILETER_CALLBACK;
    }
    ssize_t r;
    // Until the application has accepted the connection, its datagrams go through this separate
    // callback.
    if (is_server(conn) && (conn->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT) == 0) {
        if (cbs.conn_send_packet_before_accept == nullptr) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|conn_send_packet_before_accept NULL|");
            return -KVR_ESOCKET;
        }
        {
            kvr_engine_callback_scope in_cb(conn->engine);
            r = cbs.conn_send_packet_before_accept(data, len, peer_of(path), path->peer_addrlen, conn->user_data);
        }
        if (r != sent_len) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|send packet before accept error|conn:%p|size:%ud|sent:%z|",
                    static_cast<void *>(conn), static_cast<uint32_t>(len), r);
            if (r == -2) {
                return -KVR_EAGAIN;
            }
            // Before acceptance just -1 closes the path or connection. A short count is reported
            // as an error without closing.
            if (r == -1) {
                on_broken_socket(conn, path, "socket exception, close connection");
            }
            return -KVR_ESOCKET;
        }
        return sent_len;
    }
    {
        kvr_engine_callback_scope in_cb(conn->engine);
        if (cbs.write_socket_ex != nullptr) {
            r = cbs.write_socket_ex(path->path_id, data, len, peer_of(path), path->peer_addrlen, conn->user_data);
        } else if (cbs.write_socket != nullptr) {
            r = cbs.write_socket(data, len, peer_of(conn), conn->peer_addrlen, conn->user_data);
        } else {
            // Having no write callback is handled like a broken socket, since nothing could ever
            // be sent.
            r = -1;
        }
    }
    if (r == sent_len) {
        return sent_len;
    }
    kvr_log(conn->log, KVR_LOG_ERROR, "|write_socket error|conn:%p|size:%ud|sent:%z|", static_cast<void *>(conn),
            static_cast<uint32_t>(len), r);
    if (cbs.write_socket_ex != nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|write_socket error|path:%ui|path_addr:%s|peer_addrlen:%d|", path->path_id,
                kvr_path_addr_str(path), static_cast<int>(path->peer_addrlen));
    }
    if (r == -2) {
        return -KVR_EAGAIN;
    }
    // -1 is a broken socket; a short write leaves a datagram that no peer
    // can use, so it counts as one too.
    on_broken_socket(conn, path, "socket exception, close connection");
    return -KVR_ESOCKET;
}

// ---- send loops ----

kvr_int_t kvr_path_send_packets(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_list_head_t *list, bool check_cwnd,
                                kvr_send_type_t send_type) {
    kvr_int_t ret = 0;
    kvr_list_head_t *buf = &path->path_schedule_buf[send_type];
    // Originals freed by releasing a copy wait until the walk is over.
    kvr_send_queue_release_batch released(conn->conn_send_queue);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, buf) {
        // Tested for each packet because callbacks and failures during the walk can close the
        // connection.
        if (conn->conn_state == KVR_CONN_STATE_CLOSED) {
            break;
        }
        kvr_packet_out_t *po = po_of(pos);
        if (check_acked_or_dropped(conn, po, send_type, released) != 0) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|canceled_bytes:%ud|reinj:%d|", path->path_id, po->po_used_size,
                    (po->po_flag & KVR_POF_REINJECTED_REPLICA) != 0 ? 1 : 0);
            continue;
        }
        const kvr_usec_t now = kvr_monotonic_timestamp();
        // The two zeros say that nothing is prepared but uncounted: here each packet is sent and
        // accounted for before the next is checked. Being blocked ends the walk with ret still 0.
        if (!gate_allows(conn, path, po, check_cwnd, 0, 0, now)) {
            break;
        }
        if (is_frameless(po)) {
            const ssize_t sent = kvr_send(conn, path, po->po_buf, po->po_used_size);
            if (sent < 0) {
                ret = static_cast<kvr_int_t>(sent);
                break;
            }
            kvr_log(conn->log, KVR_LOG_INFO, "|<==|conn:%p|size:%ud|sent:%z|pkt_type:%s|", static_cast<void *>(conn),
                    po->po_used_size, sent, pkt_type_text(po->po_pkt.pkt_type));
            record_sent(conn, po, po->po_used_size, now);
            retire_sent(conn, path, po);
            continue;
        }
        ret = kvr_enc_packet_with_pn(conn, path, po);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|path:%ui|pkt_type:%d|pn:%ui|frames:%ui|size:%ud|", path->path_id,
                    static_cast<int>(po->po_pkt.pkt_type), po->po_pkt.pkt_num, po->po_frame_types, po->po_used_size);
            break;
        }
        // Stamped before the write, so a round-trip sample includes the time spent in the socket
        // call.
        po->po_sent_time = now;
        const ssize_t sent = kvr_send(conn, path, conn->enc_pkt, conn->enc_pkt_len);
        if (sent != static_cast<ssize_t>(conn->enc_pkt_len)) {
            kvr_log(conn->log, KVR_LOG_ERROR,
                    "|write_socket error|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|now:%ui|",
                    static_cast<void *>(conn), path->path_id, po->po_pkt.pkt_num, po->po_used_size, sent,
                    pkt_type_text(po->po_pkt.pkt_type), frames_text(conn, po->po_frame_types), now);
            // A non-negative count that differs from the datagram's length becomes an error here,
            // so the caller does not take it for success.
            ret = sent < 0 ? static_cast<kvr_int_t>(sent) : -KVR_ESOCKET;
            break;
        }
        kvr_log(conn->log, KVR_LOG_INFO,
                "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|"
                "stream_id:%ui|stream_offset:%ui|",
                static_cast<void *>(conn), path->path_id, po->po_pkt.pkt_num, po->po_used_size, sent,
                pkt_type_text(po->po_pkt.pkt_type), frames_text(conn, po->po_frame_types),
                path->path_send_ctl->ctl_bytes_in_flight, now, po->po_stream_id, po->po_stream_offset);
        record_sent(conn, po, conn->enc_pkt_len, now);
        after_sent(conn, path, po, now);
        // Comes last because it may return the packet to the free list, after which it must not be
        // read.
        retire_sent(conn, path, po);
    }
    // -KVR_EAGAIN leaves the remaining packets in the path buffer for the next attempt. After
    // other errors the buffer is cleared, with the connection queue of the same type passed along.
    if (ret < 0 && ret != -KVR_EAGAIN) {
        kvr_path_send_buffer_clear(conn, path, list, send_type);
    }
    return ret;
}

namespace {

// The arrays run in parallel: index i is one datagram's bytes, its iovec and its packet. iov
// points into slot, so a copied burst would still refer to the slots of the first one.
struct burst_t {
    unsigned char slot[KVR_MAX_BURST_NUM][KVR_BURST_SLOT_SIZE];
    struct iovec iov[KVR_MAX_BURST_NUM];
    kvr_packet_out_t *po[KVR_MAX_BURST_NUM];
    int count = 0;
};

// One call for the whole burst: datagrams the socket took, or a code.
kvr_int_t write_burst(kvr_connection_t *conn, kvr_path_ctx_t *path, burst_t &b) {
    const kvr_transport_callbacks_t &cbs = conn->transport_cbs;
    if (conn->pkt_filter_cb != nullptr) {
        for (int i = 0; i < b.count; i++) {
            kvr_int_t r;
            {
                kvr_engine_callback_scope in_cb(conn->engine);
                r = conn->pkt_filter_cb(static_cast<const unsigned char *>(b.iov[i].iov_base), b.iov[i].iov_len,
                                        peer_of(conn), conn->peer_addrlen, conn->pkt_filter_cb_user_data);
            }
            // A refusal partway reports the datagrams already taken. If the third of five is
            // refused the result is 2, so those two are accounted for and the rest stay queued.
            // The error code shows up when the first one is refused.
            if (r < 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|pkt_filter_cb error|conn:%p|size:%ud|sent:%z|sent_cnt:%d|",
                        static_cast<void *>(conn), static_cast<uint32_t>(b.iov[i].iov_len), static_cast<ssize_t>(r), i);
                if (r == -2) {
                    return i > 0 ? i : -KVR_EAGAIN;
                }
                return i > 0 ? i : -KVR_EPACKET_FILETER_CALLBACK;
            }
        }
        return b.count;
    }
    ssize_t r;
    {
        kvr_engine_callback_scope in_cb(conn->engine);
        const auto n = static_cast<unsigned int>(b.count);
        if (cbs.write_mmsg_ex != nullptr) {
            r = cbs.write_mmsg_ex(path->path_id, b.iov, n, peer_of(path), path->peer_addrlen, conn->user_data);
        } else if (cbs.write_mmsg != nullptr) {
            r = cbs.write_mmsg(b.iov, n, peer_of(conn), conn->peer_addrlen, conn->user_data);
        } else {
            r = -1;
        }
    }
    if (r >= 0) {
        // The caller indexes its packet array up to this count, so a callback that returns too
        // much is held to the burst size.
        return static_cast<kvr_int_t>(r > b.count ? b.count : r);
    }
    kvr_log(conn->log, KVR_LOG_ERROR, "|error send mmsg|conn:%p|cnt:%d|", static_cast<void *>(conn), b.count);
    if (r == -2) {
        return -KVR_EAGAIN;
    }
    on_broken_socket(conn, path, "socket exception, close connection");
    return -KVR_ESOCKET;
}

}  // namespace

kvr_int_t kvr_path_send_burst_packets(kvr_connection_t *conn, kvr_path_ctx_t *path, bool check_cwnd,
                                      kvr_send_type_t send_type) {
    burst_t b;  // 48 KB of slots on the stack: no allocation per burst
    // placed and placed_wire carry the burst's own load. In-flight bytes and bytes sent are
    // updated after the write, so without these sums each packet would be judged as if it were
    // alone.
    uint32_t placed = 0;
    size_t placed_wire = 0;
    // One time serves the whole burst: for pacing, for the sent time and for the statistics.
    const kvr_usec_t now = kvr_monotonic_timestamp();
    kvr_list_head_t *buf = &path->path_schedule_buf[send_type];
    // Originals freed by releasing a copy wait until the walk is over.
    kvr_send_queue_release_batch released(conn->conn_send_queue);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, buf) {
        // The buffer may hold more than one burst; the caller comes back for the rest after a full
        // one.
        if (b.count == KVR_MAX_BURST_NUM || conn->conn_state == KVR_CONN_STATE_CLOSED) {
            break;
        }
        kvr_packet_out_t *po = po_of(pos);
        unsigned char *slot = b.slot[b.count];
        size_t len = 0;
        if (is_frameless(po)) {
            len = po->po_used_size < KVR_BURST_SLOT_SIZE ? po->po_used_size : KVR_BURST_SLOT_SIZE;
            std::memcpy(slot, po->po_buf, len);
        } else {
            if (check_acked_or_dropped(conn, po, send_type, released) != 0) {
                continue;
            }
            if (!gate_allows(conn, path, po, check_cwnd, placed, placed_wire, now)) {
                break;
            }
            if (kvr_enc_packet_with_pn_into(conn, path, po, slot, KVR_BURST_SLOT_SIZE, &len) != 0) {
                // The connection is already closed at this point, so the datagrams prepared before
                // this one are dropped unsent.
                return -KVR_EENCRYPT;
            }
            po->po_enc_size = static_cast<uint32_t>(len);
            po->po_sent_time = now;
            // The window counts the packet's plaintext size, the amplification limit the encrypted
            // datagram, so two sums are needed.
            placed += po->po_used_size;
            placed_wire += len;
        }
        b.iov[b.count].iov_base = slot;
        b.iov[b.count].iov_len = len;
        b.po[b.count] = po;
        // Advanced for packets that really go into the burst, so one that was dropped leaves its
        // slot to the next.
        b.count++;
    }
    if (b.count == 0) {
        return 0;
    }
    const kvr_int_t sent = write_burst(conn, path, b);
    // Nothing has left the path buffer yet, so after a failure the packets are still there to
    // retry or to clear.
    if (sent < 0) {
        return sent;
    }
    if (sent < b.count) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|error send msg|sent:%ui||cnt:%d|", static_cast<uint64_t>(sent), b.count);
    }
    // With ten prepared and seven taken, the first seven are recorded and retired. The last three
    // stay in the path buffer and are numbered and encrypted again next time.
    for (int i = 0; i < sent; i++) {
        kvr_packet_out_t *po = b.po[i];
        record_sent(conn, po, b.iov[i].iov_len, now);
        if (is_frameless(po)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|<==|conn:%p|size:%ud|sent:%z|pkt_type:%s|", static_cast<void *>(conn),
                    po->po_used_size, static_cast<ssize_t>(b.iov[i].iov_len), pkt_type_text(po->po_pkt.pkt_type));
        } else {
            after_sent(conn, path, po, now);
            kvr_log(conn->log, KVR_LOG_INFO,
                    "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|",
                    static_cast<void *>(conn), path->path_id, po->po_pkt.pkt_num, po->po_used_size,
                    static_cast<ssize_t>(b.iov[i].iov_len), pkt_type_text(po->po_pkt.pkt_type),
                    frames_text(conn, po->po_frame_types), path->path_send_ctl->ctl_bytes_in_flight, now);
        }
        retire_sent(conn, path, po);
    }
    return sent;
}

namespace {

// Must pair queues and send types exactly as kvr_conn_schedule_packets_to_paths does, or packets
// cleared from a path would be handled with the wrong queue.
kvr_list_head_t *conn_list_of(kvr_connection_t *conn, kvr_send_type_t t) {
    kvr_send_queue_t *q = conn->conn_send_queue;
    switch (t) {
        case KVR_SEND_TYPE_PTO_PROBE:
            return &q->sndq_pto_probe_packets;
        case KVR_SEND_TYPE_RETRANS:
            return &q->sndq_lost_packets;
        case KVR_SEND_TYPE_NORMAL_HIGH_PRI:
            return &q->sndq_send_packets_high_pri;
        default:
            return &q->sndq_send_packets;
    }
}

// Sending may close the path being visited, so the walk saves the next node first. The state is
// tested before each path, because a failure on one can close the connection. Paths without a send
// controller are passed over, as the senders use it without checking.
template <typename F>
void for_each_path(kvr_connection_t *conn, F &&f) {
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &conn->conn_paths_list) {
        if (conn->conn_state == KVR_CONN_STATE_CLOSED) {
            return;
        }
        kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_send_ctl != nullptr) {
            f(path);
        }
    }
}

// The result is ignored on purpose of the walk: an error on one path does not keep the others from
// sending unless it closed the connection.
void send_single(kvr_connection_t *conn, kvr_send_type_t t, bool check_cwnd) {
    for_each_path(conn, [&](kvr_path_ctx_t *path) { kvr_path_send_packets(conn, path, conn_list_of(conn, t), check_cwnd, t); });
}

void send_batch(kvr_connection_t *conn, kvr_send_type_t t, bool check_cwnd) {
    for_each_path(conn, [&](kvr_path_ctx_t *path) {
        while (!kvr_list_empty(&path->path_schedule_buf[t])) {
            const kvr_int_t r = kvr_path_send_burst_packets(conn, path, check_cwnd, t);
            // Just a full burst suggests there is more to send at once. A smaller count means that
            // the buffer ran out, a gate closed or the socket took part of the burst, so the loop
            // ends instead of spinning.
            if (r == KVR_MAX_BURST_NUM) {
                continue;
            }
            // The burst function leaves the buffer alone on errors, so the clearing that
            // kvr_path_send_packets does for itself happens here.
            if (r < 0 && r != -KVR_EAGAIN) {
                kvr_path_send_buffer_clear(conn, path, conn_list_of(conn, t), t);
            }
            break;
        }
    });
}

}  // namespace

// Probes skip the window check because QUIC recovery lets them exceed the congestion window;
// otherwise a full window with lost acknowledgements could stall the connection.
void kvr_conn_transmit_pto_probe_packets(kvr_connection_t *conn) { send_single(conn, KVR_SEND_TYPE_PTO_PROBE, false); }
void kvr_conn_transmit_pto_probe_packets_batch(kvr_connection_t *conn) {
    send_batch(conn, KVR_SEND_TYPE_PTO_PROBE, false);
}
// Retransmissions obey the window, unlike probes, so heavy loss does not add to the congestion.
void kvr_conn_retransmit_lost_packets(kvr_connection_t *conn) { send_single(conn, KVR_SEND_TYPE_RETRANS, true); }
void kvr_conn_retransmit_lost_packets_batch(kvr_connection_t *conn) { send_batch(conn, KVR_SEND_TYPE_RETRANS, true); }

// High-priority packets, among them ACKs written to new packets, go first and are not held by the
// window. Ordinary packets follow and are.
void kvr_conn_send_packets(kvr_connection_t *conn) {
    send_single(conn, KVR_SEND_TYPE_NORMAL_HIGH_PRI, false);
    send_single(conn, KVR_SEND_TYPE_NORMAL, true);
}

void kvr_conn_send_packets_batch(kvr_connection_t *conn) {
    send_batch(conn, KVR_SEND_TYPE_NORMAL_HIGH_PRI, false);
    send_batch(conn, KVR_SEND_TYPE_NORMAL, true);
}

bool kvr_conn_uses_batch_send(kvr_connection_t *conn) {
    const kvr_engine_t *engine = conn->engine;
    if (engine == nullptr || engine->config == nullptr || !engine->config->sendmmsg_on ||
        (conn->transport_cbs.write_mmsg == nullptr && conn->transport_cbs.write_mmsg_ex == nullptr) ||
        conn->conn_settings.disable_send_mmsg != 0) {
        return false;
    }
    // Before acceptance a server must use the special callback in kvr_send, which takes one
    // datagram per call, so bursts have to wait.
    return engine->eng_type != KVR_ENGINE_SERVER || (conn->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT) != 0;
}

// Empties the path buffers, so packets have to be scheduled to paths beforehand. Both branches
// keep the same order: probes, lost packets, high priority, then ordinary ones.
void kvr_conn_send_all(kvr_connection_t *conn) {
    if (kvr_conn_uses_batch_send(conn)) {
        kvr_conn_transmit_pto_probe_packets_batch(conn);
        kvr_conn_retransmit_lost_packets_batch(conn);
        kvr_conn_send_packets_batch(conn);
    } else {
        kvr_conn_transmit_pto_probe_packets(conn);
        kvr_conn_retransmit_lost_packets(conn);
        kvr_conn_send_packets(conn);
    }
}

// ---- path text ----

namespace {

// Address and port of a stored socket address; false when it cannot be shown.
bool addr_text(const unsigned char *addr, socklen_t len, char *out, size_t cap, int *port) {
    // Both outputs are set before anything can fail, so an unsupported family or a short address
    // leaves an empty text and port 0.
    out[0] = '\0';
    *port = 0;
    const auto *sa = reinterpret_cast<const sockaddr *>(addr);
    // The length is tested before the family is read, so a stored address that is too short is not
    // interpreted.
    if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        *port = ntohs(in->sin_port);
        return inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(cap)) != nullptr;
    }
    if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        *port = ntohs(in6->sin6_port);
        return inet_ntop(AF_INET6, &in6->sin6_addr, out, static_cast<socklen_t>(cap)) != nullptr;
    }
    return false;
}

}  // namespace

// The text is built once and kept in the path. While addr_str_len is non-zero the kept text is
// returned, even if the path's IDs have changed since. The pointer refers to the path's own
// storage and is valid as long as the path is.
const char *kvr_path_addr_str(kvr_path_ctx_t *path) {
    if (path->addr_str_len != 0) {
        return path->addr_str;
    }
    // This fixed text is not cached, so a call made after the addresses and IDs are known builds
    // the real one.
    if (path->local_addrlen == 0 || path->peer_addrlen == 0 || path->path_scid.cid_len == 0 ||
        path->path_dcid.cid_len == 0) {
        return "addr or cid not avail";
    }
    char local[KVR_ADDR_STR_LEN], peer[KVR_ADDR_STR_LEN];
    char scid[KVR_CID_STR_LEN], dcid[KVR_CID_STR_LEN];
    int lport = 0, pport = 0;
    // An address that cannot be shown leaves its part empty, and the rest of the text is still
    // produced.
    if (!addr_text(path->local_addr, path->local_addrlen, local, sizeof(local), &lport)) {
        local[0] = '\0';
    }
    if (!addr_text(path->peer_addr, path->peer_addrlen, peer, sizeof(peer), &pport)) {
        peer[0] = '\0';
    }
    const int n = std::snprintf(path->addr_str, sizeof(path->addr_str), "l-%s-%d-%s p-%s-%d-%s", local, lport,
                                kvr_cid_hex(&path->path_scid, scid), peer, pport, kvr_cid_hex(&path->path_dcid, dcid));
    // If formatting fails the length stays 0, so the next call tries again.
    path->addr_str_len = n > 0 ? static_cast<socklen_t>(n) : 0;
    return path->addr_str;
}
