// Frame encoders (kvr_gen_*_frame: one frame at the end of a packet being
// built) and decoders (kvr_parse_*_frame: one frame at a received packet's
// cursor). Encoders return the frame's size or a negative code and leave the
// packet untouched on failure.
//
// Decoders read peer bytes only through the bounded reader. On success they
// move the cursor behind the frame, set the frame's bit and return 0. On
// failure the cursor and the frame bits stay as they were (an ACK's ranges
// may be half filled), and the decoder returns one named negative code and
// records in the frame context (kvr_frame_ctx_set_err, first error wins) the
// one transport error that fault maps to:
//   frame cut short, any field         -KVR_EVINTREAD         FRAME_ENCODING_ERROR
//   value the frame may not carry      -KVR_EILLEGAL_FRAME    FRAME_ENCODING_ERROR
//   field sent in a form not allowed   -KVR_EPROTO            FRAME_ENCODING_ERROR
//   stream used against its direction  -KVR_EPROTO            STREAM_STATE_ERROR
//   frame not allowed here             -KVR_EPROTO            PROTOCOL_VIOLATION
//   value too large for us to hold     -KVR_ENOBUF            INTERNAL_ERROR
//   allocation failure                 -KVR_EMALLOC           INTERNAL_ERROR
//   ACK_EXT timestamps out of range    -KVR_EACK_EXT_ABN_VAL  FRAME_ENCODING_ERROR
// A few results drop the packet without a connection error and record
// nothing: -KVR_EIGNORE_PKT and -KVR_EFEC_TOLERABLE_ERROR. Every decoder's
// result must be used.
#ifndef KVR_TRANSPORT_WIRE_FRAME_CODEC_H
#define KVR_TRANSPORT_WIRE_FRAME_CODEC_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/base/kvr_frame.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/recv/kvr_recv_timestamps_info.h"


// The connection state the codecs read and the errors they record. The
// connection fills one of these from its settings and transport parameters.
struct kvr_frame_ctx_t {
    kvr_log_t *log;
    bool is_server;
    bool simulate_ecn;
    bool enable_pmtud;
    bool fec_encoder_configured;
    uint32_t multipath_version;
    uint64_t peer_ack_delay_exponent;
    uint64_t local_max_datagram_frame_size;
    uint64_t receive_timestamps_exponent;
    uint64_t max_receive_timestamps_per_ack;
    kvr_usec_t create_time;
    // First recorded error wins.
    bool has_err;
    uint64_t conn_err;
    kvr_conn_err_type_t conn_err_type;
};

void kvr_frame_ctx_set_err(kvr_frame_ctx_t *conn, uint64_t err);

// A decoded STREAM or CRYPTO frame; data is a heap copy (null when empty)
// that the receiver frees with kvr_free.
struct kvr_stream_frame_t {
    unsigned char *data;
    uint32_t data_length;
    uint64_t data_offset;
    uint8_t fin;
};

// A STREAM frame read in place: data points into the packet's payload and
// lives as long as the packet does.
struct kvr_stream_frame_view_t {
    const unsigned char *data;
    uint32_t data_length;
    uint64_t data_offset;
    uint8_t fin;
};

// Timestamps decoded from one ACK_EXT, newest first.
#define KVR_MAX_ACK_TIMESTAMPS 64
struct kvr_ack_timestamp_info_t {
    uint32_t report_num;
    kvr_packet_number_t pkt_nums[KVR_MAX_ACK_TIMESTAMPS];
    kvr_usec_t recv_ts[KVR_MAX_ACK_TIMESTAMPS];
};

// A received repair symbol; key and payload point into the packet.
struct kvr_fec_rpr_frame_t {
    uint32_t block_id;
    uint32_t symbol_idx;
    uint32_t repair_key_size;
    const unsigned char *repair_key;
    uint32_t payload_size;
    const unsigned char *payload;
};

// What the sender's FEC state supplies for one repair frame.
struct kvr_fec_repair_src_t {
    uint64_t fec_flow_id;
    int64_t fec_ele_bit_size;
    bool is_xor;
    int64_t repair_key_size;
    const unsigned char *repair_key;
    int64_t repair_symbol_size;
    const unsigned char *repair_symbol;
};

#define KVR_MAX_REPAIR_IDX 9
#define KVR_MAX_RPR_SYMBOL_SEND 1423
#define KVR_MAX_RPR_SYMBOL_RECV 1424
#define KVR_MAX_CLOSE_REASON_LEN 128
#define KVR_PATH_CHALLENGE_DATA_LEN 8
// Type, Flow ID and the widest Source Payload ID.
#define KVR_SID_FRAME_MAX_SIZE 13

// ---- RFC 9000 frames, RESET_STREAM_AT and DATAGRAM ----
int kvr_gen_padding_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out);
int kvr_gen_ping_frame(kvr_packet_out_t *packet_out);
int kvr_gen_reset_stream_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t err_code,
                               uint64_t final_size);
int kvr_gen_stop_sending_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t err_code);
int kvr_gen_crypto_frame(kvr_packet_out_t *packet_out, uint64_t offset, const unsigned char *payload,
                         uint64_t payload_size, size_t *written);
int kvr_gen_new_token_frame(kvr_packet_out_t *packet_out, const unsigned char *token, size_t token_len);
int kvr_gen_stream_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t offset, bool fin,
                         const unsigned char *payload, size_t size, size_t *written_size);
int kvr_gen_max_data_frame(kvr_packet_out_t *packet_out, uint64_t max_data);
int kvr_gen_max_stream_data_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t max_stream_data);
int kvr_gen_max_streams_frame(kvr_packet_out_t *packet_out, uint64_t max_streams, bool bidirectional);
int kvr_gen_data_blocked_frame(kvr_packet_out_t *packet_out, uint64_t data_limit);
int kvr_gen_stream_data_blocked_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t limit);
int kvr_gen_streams_blocked_frame(kvr_packet_out_t *packet_out, uint64_t stream_limit, bool bidirectional);
int kvr_gen_new_conn_id_frame(kvr_packet_out_t *packet_out, const kvr_cid_t *new_cid, uint64_t retire_prior_to,
                              const unsigned char *sr_token);
int kvr_gen_retire_conn_id_frame(kvr_packet_out_t *packet_out, uint64_t seq_num);
int kvr_gen_path_challenge_frame(kvr_packet_out_t *packet_out, const unsigned char *data);
int kvr_gen_path_response_frame(kvr_packet_out_t *packet_out, const unsigned char *data);
int kvr_gen_conn_close_frame(kvr_packet_out_t *packet_out, uint64_t err_code, bool is_app, uint64_t frame_type,
                             const unsigned char *reason, size_t reason_len);
int kvr_gen_handshake_done_frame(kvr_packet_out_t *packet_out);
int kvr_gen_reset_stream_at_frame(kvr_packet_out_t *packet_out, kvr_stream_id_t stream_id, uint64_t error,
                                  uint64_t final_size, uint64_t reliable_size);
// Advances po_used_size itself; returns 0.
int kvr_gen_datagram_frame(kvr_packet_out_t *packet_out, const unsigned char *payload, size_t size);

[[nodiscard]] int kvr_parse_padding_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_ping_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_reset_stream_frame(kvr_packet_in_t *packet_in, kvr_stream_id_t *stream_id,
                                               uint64_t *err_code, uint64_t *final_size, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_stop_sending_frame(kvr_packet_in_t *packet_in, kvr_stream_id_t *stream_id,
                                               uint64_t *err_code, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_crypto_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame);
// *token_len: the buffer's size on entry, the token's length on return.
[[nodiscard]] int kvr_parse_new_token_frame(kvr_packet_in_t *packet_in, unsigned char *token, uint32_t *token_len,
                                            kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_stream_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame,
                                         kvr_stream_id_t *stream_id);
[[nodiscard]] int kvr_parse_stream_frame_view(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn,
                                              kvr_stream_frame_view_t *frame, kvr_stream_id_t *stream_id);
[[nodiscard]] int kvr_parse_max_data_frame(kvr_packet_in_t *packet_in, uint64_t *max_data, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_max_stream_data_frame(kvr_packet_in_t *packet_in, kvr_stream_id_t *stream_id,
                                                  uint64_t *max_stream_data, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_max_streams_frame(kvr_packet_in_t *packet_in, uint64_t *max_streams, bool *bidirectional,
                                              kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_data_blocked_frame(kvr_packet_in_t *packet_in, uint64_t *data_limit, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_stream_data_blocked_frame(kvr_packet_in_t *packet_in, kvr_stream_id_t *stream_id,
                                                      uint64_t *limit, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_streams_blocked_frame(kvr_packet_in_t *packet_in, uint64_t *stream_limit,
                                                  bool *bidirectional, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_new_conn_id_frame(kvr_packet_in_t *packet_in, kvr_cid_t *new_cid, uint64_t *retire_prior_to,
                                              kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_retire_conn_id_frame(kvr_packet_in_t *packet_in, uint64_t *seq_num, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_path_challenge_frame(kvr_packet_in_t *packet_in, unsigned char *data,
                                                 kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_path_response_frame(kvr_packet_in_t *packet_in, unsigned char *data, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_conn_close_frame(kvr_packet_in_t *packet_in, uint64_t *err_code, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_handshake_done_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_reset_stream_at_frame(kvr_packet_in_t *packet_in, kvr_stream_id_t *stream_id,
                                                  uint64_t *error, uint64_t *final_size, uint64_t *reliable_size,
                                                  kvr_frame_ctx_t *conn);
// *buffer points into the packet.
[[nodiscard]] int kvr_parse_datagram_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn,
                                           const unsigned char **buffer, size_t *size);

// ---- ACK frames ----
// The writer advances po_used_size by the result.
int kvr_gen_ack_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, kvr_usec_t now,
                      uint64_t ack_delay_exponent, const kvr_recv_record_t *recv_record,
                      kvr_usec_t largest_pkt_recv_time, int *has_gap, kvr_packet_number_t *largest_ack);
int kvr_gen_ack_mp_frame(kvr_frame_ctx_t *conn, uint64_t path_id, kvr_packet_out_t *packet_out, kvr_usec_t now,
                         uint64_t ack_delay_exponent, const kvr_recv_record_t *recv_record,
                         kvr_usec_t largest_pkt_recv_time, int *has_gap, kvr_packet_number_t *largest_ack);
int kvr_gen_ack_ext_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, kvr_usec_t now,
                          uint64_t ack_delay_exponent, const kvr_recv_record_t *recv_record,
                          kvr_usec_t largest_pkt_recv_time, int *has_gap, kvr_packet_number_t *largest_ack,
                          kvr_recv_timestamps_info_t *recv_ts_info);

[[nodiscard]] int kvr_parse_ack_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info);
[[nodiscard]] int kvr_parse_ack_mp_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, uint64_t *path_id,
                                         kvr_ack_info_t *ack_info);
[[nodiscard]] int kvr_parse_ack_ext_frame(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info,
                                          kvr_ack_timestamp_info_t *ack_ts_info);

// ---- multipath frames ----
int kvr_gen_path_abandon_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, uint64_t path_id,
                               uint64_t error_code);
int kvr_gen_path_status_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, uint64_t path_id,
                              uint64_t path_status_seq_num, uint64_t status);
int kvr_gen_mp_new_conn_id_frame(kvr_packet_out_t *packet_out, const kvr_cid_t *new_cid, uint64_t retire_prior_to,
                                 const unsigned char *sr_token, uint64_t path_id);
int kvr_gen_mp_retire_conn_id_frame(kvr_packet_out_t *packet_out, uint64_t seq_num, uint64_t path_id);

[[nodiscard]] int kvr_parse_path_abandon_frame(kvr_packet_in_t *packet_in, uint64_t *path_id, uint64_t *error_code,
                                               kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_path_status_frame(kvr_packet_in_t *packet_in, uint64_t *path_id,
                                              uint64_t *path_status_seq_num, uint64_t *path_status,
                                              kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_mp_new_conn_id_frame(kvr_packet_in_t *packet_in, kvr_cid_t *new_cid,
                                                 uint64_t *retire_prior_to, uint64_t *path_id, kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_mp_retire_conn_id_frame(kvr_packet_in_t *packet_in, uint64_t *seq_num, uint64_t *path_id,
                                                    kvr_frame_ctx_t *conn);
[[nodiscard]] int kvr_parse_max_path_id_frame(kvr_packet_in_t *packet_in, uint64_t *max_path_id, kvr_frame_ctx_t *conn);

// ---- FEC frames ----
int kvr_check_gen_sid_param(const kvr_frame_ctx_t *conn, const kvr_packet_out_t *packet_out);
// block_num / symbol_num: the packet's block mode's fec_send_block_num and fec_send_symbol_num.
int kvr_gen_sid_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, uint64_t block_num,
                      uint64_t symbol_num);
// Advances po_used_size itself; returns 0.
int kvr_gen_repair_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *packet_out, uint64_t fss_esi,
                         uint64_t repair_idx, const kvr_fec_repair_src_t *src);

[[nodiscard]] int kvr_parse_sid_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *packet_in, uint64_t *src_payload_id,
                                      uint64_t *symbol_size);
[[nodiscard]] int kvr_parse_repair_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *packet_in,
                                         kvr_fec_rpr_frame_t *rpr_symbol);

// Symbols set in one mask and not the other, most significant bit of byte 0
// first: their count and the position of the first.
void kvr_get_lack_src_syb(const unsigned char *pm, const unsigned char *recv_mask, int m_size, uint8_t *syb_idx,
                          uint8_t *syb_num);

// ---- Any frame by its type ----
// What the decoder of one frame type filled in; stream and CRYPTO data in
// `stream` is a heap copy the caller frees with kvr_free.
struct kvr_frame_fields_t {
    uint64_t a, b, c, d;
    bool bidi;
    kvr_stream_frame_t stream;
    kvr_cid_t cid;
    unsigned char token[KVR_MAX_TOKEN_LEN];
    uint32_t token_len;
    kvr_ack_info_t ack;
    kvr_ack_timestamp_info_t ack_ts;
    kvr_fec_rpr_frame_t repair;
    const unsigned char *dgram;
    size_t dgram_len;
};

// Decodes one frame whose type was already read, with the decoder a peer
// uses for that type; -KVR_EILLEGAL_FRAME for a type no decoder knows.
[[nodiscard]] int kvr_parse_frame_by_type(kvr_packet_in_t *packet_in, kvr_frame_ctx_t *conn, uint64_t type,
                                          kvr_frame_fields_t *out);

#endif
