// An outgoing packet from the moment a writer opens it until it is
// acknowledged, declared lost and resent, or recycled.
#ifndef KVR_TRANSPORT_WIRE_PACKET_OUT_H
#define KVR_TRANSPORT_WIRE_PACKET_OUT_H

#include <kavri/kavri.h>
#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/kvr_sat_math.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/base/kvr_frame.h"
#include "src/base/kvr_packet.h"

// An ACK may run this far past po_buf_size, up to the buffer capacity.
#define KVR_ACK_SPACE 16
// Tail kept free for the FEC source-symbol ID frame: 4 type bytes, the
// Flow ID and the widest (8-byte) Source Payload ID.
#define KVR_FEC_RESERVED_SIZE 13
#define KVR_MAX_STREAM_FRAME_IN_PO 3

typedef enum {
    KVR_POF_IN_FLIGHT = 0x1,
    KVR_POF_LOST = 0x2,
    KVR_POF_DCID_NOT_DONE = 0x4,
    KVR_POF_RESERVED = 0x8,
    KVR_POF_TLP = 0x10,
    KVR_POF_STREAM_UNACK = 0x20,
    KVR_POF_RETRANSED = 0x40,
    KVR_POF_NOTIFY = 0x80,
    KVR_POF_RESEND = 0x100,
    KVR_POF_REINJECTED_ORIGIN = 0x200,
    KVR_POF_REINJECTED_REPLICA = 0x400,
    KVR_POF_IN_PATH_BUF_LIST = 0x800,
    KVR_POF_IN_UNACK_LIST = 0x1000,
    KVR_POF_NOT_SCHEDULE = 0x2000,
    KVR_POF_NOT_REINJECT = 0x4000,
    KVR_POF_DROPPED_DGRAM = 0x8000,
    KVR_POF_REINJECT_DIFF_PATH = 0x10000,
    KVR_POF_PMTUD_PROBING = 0x20000,
    KVR_POF_QOS_HIGH = 0x40000,
    KVR_POF_QOS_PROBING = 0x80000,
    KVR_POF_SPURIOUS_LOSS = 0x100000,
    KVR_POF_USE_FEC = 0x200000,
    KVR_POF_STREAM_NO_LEN = 0x400000,
    KVR_POF_INFLIGHT_CANCELED = 0x800000,
} kvr_packet_out_flag_t;

typedef enum {
    KVR_PATH_SPECIFIED_BY_ACK = 1,
    KVR_PATH_SPECIFIED_BY_PCPR = 2,
    KVR_PATH_SPECIFIED_BY_PTO = 4,
    KVR_PATH_SPECIFIED_BY_REINJ = 8,
    KVR_PATH_SPECIFIED_BY_PTMUD = 16,
    KVR_PATH_SPECIFIED_BY_KAP = 32,
    KVR_PATH_SPECIFIED_BY_PQP = 64,
    KVR_PATH_SPECIFIED_BY_FEC = 128,
} kvr_path_specified_flag_t;

struct kvr_po_stream_frame_t {
    uint64_t ps_stream_id;
    uint64_t ps_offset;
    uint32_t ps_length;
    uint32_t ps_type_offset;
    uint32_t ps_length_offset;
    uint64_t ps_reset_at_size;
    uint8_t ps_is_used;
    uint8_t ps_has_fin;
    uint8_t ps_is_reset_at;
    uint8_t ps_is_reset;
};

struct kvr_ping_record_t;

struct kvr_packet_out_t {
    kvr_packet_t po_pkt;
    kvr_list_head_t po_list;
    unsigned char *po_buf;
    unsigned char *po_ppktno;
    unsigned char *po_payload;
    kvr_packet_out_t *po_origin;
    void *po_user_data;
    unsigned char *po_padding;
    size_t po_buf_cap;
    uint32_t po_buf_size;
    uint32_t po_used_size;
    uint32_t po_enc_size;
    uint32_t po_ack_offset;
    uint32_t po_flag;
    kvr_packet_number_t po_largest_ack;
    kvr_usec_t po_sent_time;
    kvr_frame_type_bit_t po_frame_types;
    kvr_po_stream_frame_t po_stream_frames[KVR_MAX_STREAM_FRAME_IN_PO];
    uint32_t po_stream_frames_idx;
    uint8_t po_stream_fec_blk_mode;
    uint32_t po_origin_ref_cnt;
    uint32_t po_acked;
    uint64_t po_delivered;
    kvr_usec_t po_delivered_time;
    kvr_usec_t po_first_sent_time;
    kvr_bool_t po_is_app_limited;
    uint64_t po_tx_in_flight;
    uint32_t po_lost;
    uint64_t po_dgram_id;
    uint8_t po_path_flag;
    uint64_t po_path_id;
    uint32_t po_cc_size;
    uint64_t po_stream_offset;
    uint64_t po_stream_id;
    size_t po_max_pkt_out_size;
    size_t po_reserved_size;
    kvr_ping_record_t *po_pr;
    kvr_usec_t po_sched_cwnd_blk_ts;
    kvr_usec_t po_send_cwnd_blk_ts;
    kvr_usec_t po_send_pacing_blk_ts;
    uint64_t po_new_cid_seq;
    uint32_t po_new_cid_path;
};

// Free space for frames: po_buf_size less what is written and the reserved tail.
inline size_t kvr_get_po_remained_size(const kvr_packet_out_t *po) {
    return static_cast<size_t>(kvr_sub_sat(po->po_buf_size, uint64_t{po->po_used_size} + po->po_reserved_size));
}

// The buffer's bytes behind what is written: no frame may pass them.
inline size_t kvr_get_po_cap_left(const kvr_packet_out_t *po) {
    return static_cast<size_t>(kvr_sub_sat(po->po_buf_cap, po->po_used_size));
}

// ACK frames may also use the ACK space, but never past the buffer's capacity.
inline size_t kvr_get_po_remained_size_with_ack_spc(const kvr_packet_out_t *po) {
    const size_t room = kvr_get_po_remained_size(po) + KVR_ACK_SPACE;
    const size_t cap_left = kvr_get_po_cap_left(po);
    return room < cap_left ? room : cap_left;
}

struct kvr_send_queue_t;
struct kvr_path_ctx_t;

// Bytes a PMTU probe may be asked for: padded to probing size + 16 before
// protection and sealed with a 16-byte tag, it must still fit the buffer.
inline constexpr size_t KVR_MAX_PMTUD_PROBING_SIZE = KVR_PACKET_OUT_BUF_CAP - 2 * 16;

// ---- pool and record ----
// A cleared record from the free list (buffer kept) or a new one with its
// own buffer; po_buf_size and po_reserved_size from the connection. Not on
// any list. Null when memory runs out.
kvr_packet_out_t *kvr_packet_out_get(kvr_send_queue_t *send_queue);
// The same, typed, numbered 0 and appended to the send list.
kvr_packet_out_t *kvr_packet_out_get_and_insert_send(kvr_send_queue_t *send_queue, kvr_pkt_type_t pkt_type);
void kvr_packet_out_destroy(kvr_packet_out_t *packet_out);
// A packet without frames goes back to the free list.
void kvr_maybe_recycle_packet_out(kvr_packet_out_t *packet_out, kvr_connection_t *conn);
// The one copy every copier uses: dst becomes src in its own buffer, on no
// list, pointing at src's origin (or src), sharing src's ping record with a
// reference of its own.
void kvr_packet_out_copy(kvr_packet_out_t *dst, kvr_packet_out_t *src);
// Drops the packet's ping-record reference; the last one frees the record.
void kvr_packet_out_release_ping_record(kvr_packet_out_t *packet_out);
// Cuts the ACK (or ACK_MP) frame off the end of the packet, with its bits,
// its path binding and po_largest_ack; a SID behind it goes too and gives
// its reserved tail back.
void kvr_packet_out_remove_ack_frame(kvr_packet_out_t *packet_out);
// True when nothing may be appended: an ACK that may be cut off on resend,
// or a STREAM frame without a Length field, ends the packet.
bool kvr_packet_out_is_closed(const kvr_packet_out_t *packet_out);

bool kvr_packet_out_on_specific_path(kvr_connection_t *conn, kvr_packet_out_t *po, kvr_path_ctx_t **path);
bool kvr_packet_out_can_pto_probe(const kvr_packet_out_t *po, uint64_t path_id);

// Re-parses the packet's frames with the decoders and checks its layout
// (room for the tag, nothing behind an ACK or a STREAM without Length);
// aborts on a fault. Debug builds run it after every writer.
void kvr_packet_out_self_check(kvr_connection_t *conn, const kvr_packet_out_t *packet_out);

// ---- opening a packet ----
kvr_int_t kvr_write_packet_header(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// KVR_PTYPE_NUM: the type of the connection's state.
kvr_packet_out_t *kvr_write_new_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type);
// A packet of the type with need bytes of room: reused or new.
kvr_packet_out_t *kvr_write_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type, size_t need);

// ---- frame writers ----
struct kvr_ping_record_t;

kvr_int_t kvr_write_ping_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path, void *po_user_data, bool notify,
                                   kvr_ping_record_t *pr);
kvr_int_t kvr_write_pmtud_ping_to_packet(kvr_path_ctx_t *path, size_t probing_size, kvr_pkt_type_t pkt_type);
kvr_int_t kvr_write_conn_close_to_packet(kvr_connection_t *conn, uint64_t err_code);
kvr_int_t kvr_write_data_blocked_to_packet(kvr_connection_t *conn, uint64_t data_limit);
kvr_int_t kvr_write_stream_data_blocked_to_packet(kvr_connection_t *conn, uint64_t stream_id,
                                                  uint64_t stream_data_limit);
kvr_int_t kvr_write_streams_blocked_to_packet(kvr_connection_t *conn, uint64_t stream_limit, bool bidirectional);
kvr_int_t kvr_write_max_data_to_packet(kvr_connection_t *conn, uint64_t max_data);
kvr_int_t kvr_write_max_stream_data_to_packet(kvr_connection_t *conn, uint64_t stream_id, uint64_t max_stream_data,
                                              kvr_pkt_type_t pkt_type);
kvr_int_t kvr_write_max_streams_to_packet(kvr_connection_t *conn, uint64_t max_stream, bool bidirectional);
kvr_int_t kvr_write_handshake_done_frame_to_packet(kvr_connection_t *conn);
kvr_int_t kvr_write_datagram_frame_to_packet(kvr_connection_t *conn, kvr_pkt_type_t pkt_type,
                                             const unsigned char *data, size_t data_len, uint64_t *dgram_id,
                                             bool use_supplied_dgram_id, int qos_level);
kvr_int_t kvr_write_path_challenge_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path,
                                                   bool attach_path_status);
kvr_int_t kvr_write_path_response_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path,
                                                  const unsigned char *path_response_data);
kvr_int_t kvr_write_path_abandon_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path);
kvr_int_t kvr_write_path_status_frame_to_packet(kvr_connection_t *conn, kvr_path_ctx_t *path);

// A new source connection ID announced for path 0 (NEW_CONNECTION_ID) or
// for one path (MP_NEW_CONNECTION_ID).
kvr_int_t kvr_write_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to);
kvr_int_t kvr_write_mp_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to,
                                                   uint64_t path_id);
// Retires a destination connection ID; a path that used it moves on first.
kvr_int_t kvr_write_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num);
kvr_int_t kvr_write_mp_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num, uint64_t path_id);

// Stream frames. STREAM takes as much of payload as fits at the stream's
// send offset and reports the count in *send_data_written.
kvr_int_t kvr_write_stream_frame_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, kvr_pkt_type_t pkt_type,
                                           bool fin, const unsigned char *payload, size_t payload_size,
                                           size_t *send_data_written);
kvr_int_t kvr_write_reset_stream_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code,
                                           uint64_t final_size);
kvr_int_t kvr_write_reset_stream_at_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code,
                                              uint64_t final_size, uint64_t reliable_size);
kvr_int_t kvr_write_stop_sending_to_packet(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t err_code);
// A fresh address-validation token for the peer (server side).
kvr_int_t kvr_write_new_token_to_packet(kvr_connection_t *conn);

// ACK frames of one space into a given packet (or, for the last writer,
// into the packets the connection run chooses).
kvr_int_t kvr_write_ack_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *packet_out, kvr_pkt_num_space_t pns);
kvr_int_t kvr_write_ack_mp_to_one_packet(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *packet_out,
                                         kvr_pkt_num_space_t pns);
kvr_int_t kvr_write_ack_ext_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *packet_out,
                                          kvr_pkt_num_space_t pns, bool is_new_pkt);
kvr_int_t kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(kvr_connection_t *conn);

// FEC. The source-symbol ID goes into the packet's reserved tail (behind an
// ACK when there is one); -663 when the packet cannot take it.
kvr_int_t kvr_write_sid_frame_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// One REPAIR_SYMBOL packet from the send state of block mode bm_idx, left
// on the send list; null when none could be built.
kvr_packet_out_t *kvr_write_one_repair_packet(kvr_connection_t *conn, uint64_t fss_esi, uint64_t repair_idx,
                                              uint8_t bm_idx);
// Up to repair_packet_num repair packets, each linked right behind the one
// before, starting behind prev.
kvr_int_t kvr_write_repair_packets(kvr_connection_t *conn, uint64_t fss_esi, kvr_list_head_t *prev,
                                   int repair_packet_num, uint8_t bm_idx);

#endif
