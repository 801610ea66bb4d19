// One QUIC stream of a connection: identity, send and receive state, flow
// control, list links, callbacks and statistics. Crypto streams reuse it.
#ifndef KVR_TRANSPORT_STREAM_STREAM_H
#define KVR_TRANSPORT_STREAM_STREAM_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/common/kvr_id_hash.h"
#include "src/common/kvr_list.h"
#include "src/base/kvr_defs.h"
#include "src/transport/path/kvr_path.h"

struct kvr_packet_out_t;
struct kvr_packet_in_t;
struct kvr_stream_frame_t;
struct kvr_stream_frame_view_t;

#define KVR_STREAM_PATH_METRICS_NUM 8
#define KVR_STREAM_TRANS_STATE_LEN 128
// No stream window, and no receive window set for a first write, exceeds this.
inline constexpr uint64_t KVR_MAX_STREAM_WINDOW = 16 * 1024 * 1024;

typedef enum {
    KVR_CLI_BID = 0,
    KVR_SVR_BID = 1,
    KVR_CLI_UNI = 2,
    KVR_SVR_UNI = 3,
} kvr_stream_type_t;

typedef enum {
    KVR_STREAM_FLAG_READY_TO_WRITE = 1,
    KVR_STREAM_FLAG_READY_TO_READ = 2,
    KVR_STREAM_FLAG_DATA_BLOCKED = 4,
    KVR_STREAM_FLAG_HAS_0RTT = 8,
    KVR_STREAM_FLAG_HAS_H3 = 16,
    KVR_STREAM_FLAG_NEED_CLOSE = 32,
    KVR_STREAM_FLAG_FIN_WRITE = 64,
    KVR_STREAM_FLAG_CLOSED = 128,
    KVR_STREAM_FLAG_UNEXPECTED = 256,
    KVR_STREAM_FLAG_DISCARDED = 512,
    KVR_STREAM_FLAG_STOP_SENDING_SENT = 1024,
} kvr_stream_flag_bits_t;
typedef uint32_t kvr_stream_flag_t;

typedef enum {
    KVR_SEND_STREAM_ST_READY = 0,
    KVR_SEND_STREAM_ST_SEND = 1,
    KVR_SEND_STREAM_ST_DATA_SENT = 2,
    KVR_SEND_STREAM_ST_DATA_RECVD = 3,
    KVR_SEND_STREAM_ST_RESET_SENT = 4,
    KVR_SEND_STREAM_ST_RESET_RECVD = 5,
} kvr_send_stream_state_t;

typedef enum {
    KVR_RECV_STREAM_ST_RECV = 0,
    KVR_RECV_STREAM_ST_SIZE_KNOWN = 1,
    KVR_RECV_STREAM_ST_DATA_RECVD = 2,
    KVR_RECV_STREAM_ST_DATA_READ = 3,
    KVR_RECV_STREAM_ST_RESET_RECVD = 4,
    KVR_RECV_STREAM_ST_RESET_READ = 5,
} kvr_recv_stream_state_t;

typedef enum {
    KVR_STREAM_PRI_DEFAULT = 0,
    KVR_STREAM_PRI_HIGH = 1,
    KVR_STREAM_PRI_NORMAL = 2,
} kvr_stream_priority_t;

typedef enum {
    KVR_RESET_AT_NONE = 0,
    KVR_RESET_AT_READY = 1,
    KVR_RESET_AT_SENT = 2,
} kvr_reset_at_send_state_t;

typedef enum {
    KVR_RESET_AT_RECV_NONE = 0,
    KVR_RESET_AT_RELIABLE = 1,
    KVR_RESET_AT_ORDINARY = 2,
} kvr_reset_at_recv_state_t;

struct kvr_stream_flow_ctl_t {
    uint64_t fc_max_stream_data_can_send;  // peer's limit on our send offset
    uint64_t fc_max_stream_data_can_recv;  // limit we announced
    uint64_t fc_stream_recv_window_size;
    kvr_usec_t fc_last_window_update_time;
};

// Copies of data written in 0-RTT, kept for resending after a rejection.
struct kvr_stream_write_buff_list_t {
    kvr_list_head_t write_buff_list;
    uint64_t next_write_offset;
    uint64_t total_len;
};

struct kvr_stream_ack_range_t {
    kvr_list_head_t list;
    uint64_t start;
    uint64_t end;
};

struct kvr_stream_reset_at_t {
    uint64_t send_size;  // reliable size asked for the send side
    uint64_t send_final_size;
    uint64_t send_error;
    uint64_t recv_size;  // reliable size received
    uint64_t recv_error;
    kvr_bool_t send_update_pending;  // a smaller reliable size waits to be sent
    kvr_bool_t send_reset_acked;
    kvr_bool_t recv_seen;
    kvr_reset_at_send_state_t send_state;
    kvr_reset_at_recv_state_t recv_state;
};

// Reassembly of received data.
struct kvr_stream_data_in_t {
    kvr_list_head_t frames_tailq;  // ascending offsets
    uint64_t merged_offset_end;    // all data below it has arrived
    uint64_t next_read_offset;     // all data below it was read
    uint64_t stream_length;
    kvr_bool_t stream_determined;  // final size known
    uint32_t buffered_frame_count;
    uint64_t buffered_data_bytes;
};

struct kvr_stream_times_stats_t {
    kvr_usec_t create_time;
    kvr_usec_t peer_fin_rcv_time;
    kvr_usec_t peer_fin_read_time;
    kvr_usec_t local_fin_write_time;
    kvr_usec_t local_fin_snd_time;
    kvr_usec_t first_fin_snd_time;
    kvr_usec_t first_write_time;
    kvr_usec_t first_snd_time;
    kvr_usec_t first_fin_ack_time;
    kvr_usec_t all_data_acked_time;
    kvr_usec_t close_time;
    kvr_usec_t app_reset_time;
    kvr_usec_t local_reset_time;
    kvr_usec_t peer_reset_time;
    kvr_usec_t first_rcv_time;
    uint32_t cwnd_blk_cnt;
    uint32_t pacing_blk_cnt;
    kvr_usec_t cwnd_blk_duration;
    kvr_usec_t pacing_blk_duration;
    uint32_t retrans_pkt_cnt;
    uint32_t sent_pkt_cnt;
    uint32_t max_pto_backoff;
    uint32_t fec_recov_cnt;
    kvr_usec_t fec_repair_time;
    uint32_t fec_blk_lack_cnt;
    kvr_usec_t fec_blk_lack_time;
    kvr_usec_t fec_recv_time;
    kvr_usec_t final_packet_time;
    kvr_usec_t stream_recv_time;
    uint32_t fec_send_rpr_cnt;
};

// Stream-level FEC: the stream's marked packets run from head to tail.
struct kvr_stream_fec_ctl_t {
    kvr_bool_t enable_fec;
    float fec_code_rate;
    uint32_t stream_fec_syb_num;
    kvr_packet_out_t *stream_fec_head_packet;
    kvr_packet_out_t *stream_fec_tail_packet;
};

typedef kvr_int_t (*kvr_stream_stop_sending_prepare_pt)(kvr_stream_t *stream, uint64_t err_code);

struct kvr_stream_s {
    kvr_connection_t *stream_conn;
    kvr_stream_id_t stream_id;
    kvr_stream_type_t stream_type;
    void *user_data;
    kvr_stream_callbacks_t *stream_if;
    kvr_stream_stop_sending_prepare_pt stop_sending_prepare;
    kvr_stream_flow_ctl_t stream_flow_ctl;
    kvr_stream_write_buff_list_t stream_write_buff_list;
    kvr_list_head_t write_stream_list;
    kvr_list_head_t read_stream_list;
    kvr_list_head_t closing_stream_list;
    kvr_list_head_t all_stream_list;
    uint64_t stream_send_offset;   // bytes written into STREAM frames
    uint64_t stream_acked_offset;  // every byte below it is acknowledged
    kvr_list_head_t stream_acked_ranges;  // kvr_stream_ack_range_t above it, ascending
    kvr_stream_reset_at_t reset_at;
    uint64_t stream_max_recv_offset;
    kvr_stream_flag_t stream_flag;
    kvr_encrypt_level_t stream_encrypt_level;
    kvr_stream_data_in_t stream_data_in;
    uint32_t stream_unacked_pkt;  // packets in flight carrying this stream's frames
    int64_t stream_refcnt;
    kvr_send_stream_state_t stream_state_send;
    kvr_recv_stream_state_t stream_state_recv;
    kvr_usec_t stream_close_time;
    uint64_t stream_err;
    const char *stream_close_msg;
    kvr_stream_times_stats_t stream_stats;
    kvr_path_metrics_t paths_info[KVR_STREAM_PATH_METRICS_NUM];
    uint8_t stream_mp_usage_schedule;
    uint8_t stream_mp_usage_reinject;
    uint8_t stream_fec_blk_mode;
    uint64_t recv_rate_bytes_per_sec;  // 0: no limit
    char begin_trans_state[KVR_STREAM_TRANS_STATE_LEN];
    char end_trans_state[KVR_STREAM_TRANS_STATE_LEN];
    kvr_stream_priority_t stream_priority;
    kvr_stream_fec_ctl_t stream_fec_ctl;
};

struct kvr_stream_frame_cache_t;

// A received STREAM frame kept for reassembly: the frame's own copy of its
// bytes, in ascending offset order on frames_tailq. Made and released by
// kvr_stream_data_frame_new / _release (kvr_stream_frame_cache.h); the two
// cache pointers say where record and data go back to (NULL: freed).
struct kvr_stream_data_frame_t {
    kvr_list_head_t list;
    unsigned char *data;
    uint32_t data_length;
    uint64_t data_offset;
    uint64_t next_read_offset;  // read position within the frame
    uint8_t fin;
    kvr_stream_frame_cache_t *record_cache;
    kvr_stream_frame_cache_t *data_cache;
};

// One write kept from 0-RTT, resent as 1-RTT after a rejection.
struct kvr_stream_write_buff_t {
    kvr_list_head_t list;
    unsigned char *sw_data;
    uint64_t data_length;
    uint64_t data_offset;  // total length written before it
    uint64_t next_write_offset;
    uint8_t fin;
};

// ---- objects, ids and limits (kvr_stream.cpp) ----
// stream_id -1 opens the next local stream of stream_type; otherwise the
// peer's stream of that id. NULL on failure.
kvr_stream_t *kvr_create_stream_with_conn(kvr_connection_t *conn, int64_t stream_id, kvr_stream_type_t stream_type,
                                          kvr_stream_settings_t *settings, void *user_data);
// A peer-initiated stream first named by a frame; NULL when it was closed
// before or cannot be opened (the error, if any, is recorded).
kvr_stream_t *kvr_passive_create_stream(kvr_connection_t *conn, kvr_stream_id_t stream_id, void *user_data);
kvr_stream_t *kvr_find_stream_by_id(kvr_stream_id_t stream_id, kvr_id_hash_table_t *streams_hash);
// The stream a received frame names: a missing peer stream is opened, a
// missing local one (destroyed; the dispatcher refused never-opened ones)
// is NULL after a warning.
kvr_stream_t *kvr_stream_of_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id);
void kvr_destroy_stream(kvr_stream_t *stream);
kvr_int_t kvr_stream_do_create_flow_ctl(kvr_connection_t *conn, int64_t stream_id, kvr_stream_type_t stream_type);
bool kvr_stream_is_send_only(const kvr_stream_t *stream);
bool kvr_stream_is_recv_only(const kvr_stream_t *stream);
void kvr_stream_set_priority(kvr_stream_t *stream, kvr_stream_priority_t priority);
void kvr_stream_set_multipath_usage(kvr_stream_t *stream, uint8_t schedule, uint8_t reinject);

// ---- resets and ends (kvr_stream_reset.cpp, kvr_stream_close.cpp) ----
kvr_int_t kvr_stream_close_with_error(kvr_stream_t *stream, uint64_t err_code);
kvr_int_t kvr_stream_do_reset(kvr_stream_t *stream, uint64_t error_code);
void kvr_stream_complete_recv_reset(kvr_stream_t *stream, uint64_t error_code, uint64_t final_size,
                                    bool consume_reset);
void kvr_stream_closing(kvr_stream_t *stream, kvr_int_t err);
void kvr_stream_maybe_need_close(kvr_stream_t *stream);
void kvr_stream_close_discarded_stream(kvr_stream_t *stream);
// Loss recovery reports each acknowledged STREAM and RESET_STREAM_AT frame.
kvr_int_t kvr_stream_on_data_acked(kvr_stream_t *stream, uint64_t offset, uint64_t length);
void kvr_stream_on_reset_at_acked(kvr_stream_t *stream, uint64_t reliable_size);
// The connection's STREAM_CLOSE timer: destroys closing streams whose time came.
void kvr_timer_stream_close_timeout(kvr_connection_t *conn, kvr_usec_t now);
// Connection destruction: every stream left.
void kvr_destroy_all_streams(kvr_connection_t *conn);

// ---- main-loop passes (kvr_stream_passes.cpp) ----
void kvr_process_write_streams(kvr_connection_t *conn);
void kvr_process_read_streams(kvr_connection_t *conn);

// ---- sending and send flow control (kvr_stream_send.cpp) ----
// 0, -KVR_ECONN_BLOCKED or -KVR_ESTREAM_BLOCKED.
kvr_int_t kvr_stream_do_send_flow_ctl(kvr_stream_t *stream);
// Send limit from the peer's transport parameters for the stream's type.
void kvr_stream_update_flow_ctl(kvr_stream_t *stream);
kvr_int_t kvr_stream_buff_data(kvr_stream_t *stream, const unsigned char *data, size_t size, uint8_t fin);
kvr_int_t kvr_stream_write_buffed_data_to_packets(kvr_stream_t *stream);
void kvr_destroy_write_buff_list(kvr_list_head_t *list);
// Once the 0-RTT outcome is known, frees (accepted) or resends within the
// credit (rejected) the stream's kept copies; true when none is left.
bool kvr_stream_flush_kept_0rtt(kvr_stream_t *stream);
// 0-RTT answered: accepted frees the kept copies, rejected resends them.
void kvr_conn_on_0rtt_accepted_streams(kvr_connection_t *conn);
kvr_int_t kvr_conn_on_0rtt_rejected_streams(kvr_connection_t *conn);

// ---- receiving, reassembly and receive flow control (kvr_stream_recv.cpp,
// kvr_stream_reassembly.cpp) ----
// Takes frame (kvr_malloc'd, with its data): 0 kept, -KVR_EDUP_FRAME
// (nothing new; freed), -KVR_ELIMIT (refused; freed).
kvr_int_t kvr_insert_stream_frame(kvr_connection_t *conn, kvr_stream_t *stream, kvr_stream_data_frame_t *frame);
void kvr_destroy_frame_list(kvr_list_head_t *list);
// Final size of a reset: 0, or -KVR_EPROTO with FINAL_SIZE_ERROR or
// FLOW_CONTROL_ERROR recorded.
kvr_int_t kvr_stream_account_reset_final_size(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t final_size);
// Connection receive-window update after the application read from stream.
void kvr_stream_do_recv_conn_flow_ctl(kvr_stream_t *stream);
// The receive side was reset (RESET_RECVD or RESET_READ).
bool kvr_stream_recv_side_reset(const kvr_stream_t *stream);

// ---- readiness ----
// Set the flag; a 1-RTT stream not yet on the connection's write (read)
// list joins it; the connection is woken.
void kvr_stream_ready_to_write(kvr_stream_t *stream);
void kvr_stream_ready_to_read(kvr_stream_t *stream);
// Clear the flag and leave the list.
void kvr_stream_shutdown_write(kvr_stream_t *stream);
void kvr_stream_shutdown_read(kvr_stream_t *stream);
// Off the wake-up queue and onto the active queue, so the next run serves it.
void kvr_stream_wake_conn(kvr_connection_t *conn);

// ---- received stream frames ----
// The dispatcher has decoded the frame, checked the stream's direction, that
// a peer stream lies below the limit we announced and that a local stream
// was opened. 0 or a negative code (with the connection error recorded).
// STREAM: frame->data points into the packet; what is kept is copied.
kvr_int_t kvr_process_stream_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in,
                                   const kvr_stream_frame_view_t *frame, kvr_stream_id_t stream_id);
kvr_int_t kvr_process_reset_stream_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code,
                                         uint64_t final_size);
kvr_int_t kvr_process_reset_stream_at_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code,
                                            uint64_t final_size, uint64_t reliable_size);
kvr_int_t kvr_process_stop_sending_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id, uint64_t err_code);
kvr_int_t kvr_process_max_data_frame(kvr_connection_t *conn, uint64_t max_data);
kvr_int_t kvr_process_max_stream_data_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id,
                                            uint64_t max_stream_data);
kvr_int_t kvr_process_max_streams_frame(kvr_connection_t *conn, uint64_t max_streams, bool bidirectional);
kvr_int_t kvr_process_data_blocked_frame(kvr_connection_t *conn, uint64_t data_limit);
kvr_int_t kvr_process_stream_data_blocked_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id,
                                                uint64_t stream_data_limit);
kvr_int_t kvr_process_streams_blocked_frame(kvr_connection_t *conn, uint64_t stream_limit, bool bidirectional);

#endif
