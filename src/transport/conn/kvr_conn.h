// The connection object every subsystem hangs its state on: identity,
// connection IDs, addresses, state and flags, owned objects, transport
// parameters, timers and counters.
#ifndef KVR_TRANSPORT_CONN_CONN_H
#define KVR_TRANSPORT_CONN_CONN_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_id_hash.h"
#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/common/kvr_memory_pool.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/base/kvr_packet.h"
#include "src/tls/kvr_tls_defs.h"
#include "src/transport/path/kvr_cid.h"
#include "src/base/kvr_defs.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/base/kvr_frame.h"
#include "src/transport/conn/kvr_timer.h"
#include "src/transport/wire/kvr_transport_params.h"

struct kvr_send_queue_t;
struct kvr_fec_ctl_t;
struct kvr_crypto_stream_t;
struct kvr_path_ctx_t;
struct kvr_pn_ctl_t;
struct kvr_packet_parse_ctx_t;

inline constexpr size_t KVR_CONN_ADDR_LEN = 28;
inline constexpr size_t KVR_CONN_ADDR_STR_LEN = 142;
inline constexpr size_t KVR_CONN_TOKEN_LEN = 256;
inline constexpr size_t KVR_AEAD_TAG_MAX = 16;
inline constexpr size_t KVR_MAX_PACKET_OUT_SIZE = 1420;
inline constexpr size_t KVR_MIN_RECV_WINDOW = 1420;
inline constexpr size_t KVR_DEFAULT_RECV_WINDOW = 63000;
inline constexpr kvr_usec_t KVR_DEFAULT_INITIAL_RTT = 250000;
inline constexpr uint64_t KVR_DEFAULT_MAX_ACK_DELAY = 25;
inline constexpr kvr_usec_t KVR_MIN_DGRAM_REDUNDANT_PROBE = 30000;
inline constexpr uint64_t KVR_MIN_STANDBY_PROBE_TIMEOUT = 500;
inline constexpr uint64_t KVR_FEC_MAX_WINDOW_SIZE = 96;
inline constexpr size_t KVR_DEFAULT_BLOCKED_BUF_PER_STREAM = 1024 * 1024;
inline constexpr size_t KVR_DEFAULT_BLOCKED_BUF_PER_CONN = 8 * 1024 * 1024;
inline constexpr uint64_t KVR_MAX_STREAM_DATA = 16 * 1024 * 1024;
inline constexpr uint64_t KVR_DEFAULT_MAX_STREAMS = 1024;
inline constexpr uint64_t KVR_LOCAL_ACTIVE_CID_LIMIT = 8;
inline constexpr uint64_t KVR_EXT_ACK_RECV_TIMESTAMPS = 2;
inline constexpr size_t KVR_LAST_DGRAM_BUF_LEN = 1420;
inline constexpr int KVR_PKT_STATS_RING = 3;

typedef enum {
    KVR_CONN_STATE_SERVER_INIT = 0,
    KVR_CONN_STATE_SERVER_INITIAL_RECVD = 1,
    KVR_CONN_STATE_SERVER_INITIAL_SENT = 2,
    KVR_CONN_STATE_SERVER_HANDSHAKE_SENT = 3,
    KVR_CONN_STATE_SERVER_HANDSHAKE_RECVD = 4,
    KVR_CONN_STATE_CLIENT_INIT = 5,
    KVR_CONN_STATE_CLIENT_INITIAL_SENT = 6,
    KVR_CONN_STATE_CLIENT_INITIAL_RECVD = 7,
    KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD = 8,
    KVR_CONN_STATE_CLIENT_HANDSHAKE_SENT = 9,
    KVR_CONN_STATE_ESTABED = 10,
    KVR_CONN_STATE_CLOSING = 11,
    KVR_CONN_STATE_DRAINING = 12,
    KVR_CONN_STATE_CLOSED = 13,
    KVR_CONN_STATE_N = 14,
} kvr_conn_state_t;

#define KVR_CONN_FLAGS(X)                        \
    X(WAIT_WAKEUP, "WAIT_WAKEUP")                \
    X(HANDSHAKE_COMPLETED, "HSK_DONE")           \
    X(CAN_SEND_1RTT, "CAN_SEND_1RTT")            \
    X(TICKING, "TICKING")                        \
    X(ACK_HAS_GAP, "HAS_GAP")                    \
    X(TIME_OUT, "TIME_OUT")                      \
    X(ERROR, "ERROR")                            \
    X(DATA_BLOCKED, "DATA_BLOCKED")              \
    X(DCID_OK, "DCID_OK")                        \
    X(TOKEN_OK, "TOKEN_OK")                      \
    X(HAS_0RTT, "HAS_0RTT")                      \
    X(0RTT_OK, "0RTT_OK")                        \
    X(0RTT_REJ, "0RTT_REJECT")                   \
    X(UPPER_CONN_EXIST, "UPPER_CONN_EXIST")      \
    X(INIT_RECVD, "INIT_RECVD")                  \
    X(NEED_RUN, "NEED_RUN")                      \
    X(PING, "PING")                              \
    X(HSK_ACKED, "HSK_ACKED")                    \
    X(RESERVE, "RESERVE")                        \
    X(HANDSHAKE_DONE_RECVD, "HSK_DONE_RECVD")    \
    X(UPDATE_NEW_TOKEN, "UPDATE_NEW_TOKEN")      \
    X(VERSION_NEGOTIATION, "VERSION_NEGOTIATION") \
    X(HANDSHAKE_CONFIRMED, "HSK_CONFIRMED")      \
    X(HANDSHAKE_DONE_ACKED, "HSK_DONE_ACKED")    \
    X(ADDR_VALIDATED, "ADDR_VALIDATED")          \
    X(LINGER_CLOSING, "LINGER_CLOSING")          \
    X(RETRY_RECVD, "RETRY_RECVD")                \
    X(TLS_CH, nullptr)                           \
    X(TLS_HSK_COMPLETED, "TLS_HSK_CMPTD")        \
    X(RECV_NEW_PATH, "RECV_NEW_PATH")            \
    X(VALIDATE_REBINDING, "VALIDATE_REBINDING")  \
    X(CONN_CLOSING_NOTIFY, "CLOSING_NOTIFY")     \
    X(CONN_CLOSING_NOTIFIED, "CLOSING_NOTIFIED") \
    X(DGRAM_WAIT_FOR_1RTT, "DGRAM_WAIT_FOR_1RTT") \
    X(LOCAL_TP_UPDATED, "LOCAL_TP_UPDATED")      \
    X(PMTUD_PROBING, "PMTUD_PROBING")            \
    X(NO_DGRAM_NOTIFIED, "NO_DGRAM_NOTIFIED")    \
    X(DGRAM_MSS_NOTIFY, "DGRAM_MSS_NOTIFY")      \
    X(MP_WAIT_MP_READY, "MP_WAIT_MP_READY")      \
    X(MP_READY_NOTIFY, "MP_READY_NOTIFY")        \
    X(HANDSHAKE_DONE_SENT, "HANDSHAKE_DONE_SENT") \
    X(SERVER_ACCEPT, "SERVER_ACCEPT")            \
    X(RETRY_SENT, "RETRY_PACKET_SENT")

typedef enum {
#define KVR_CONN_FLAG_SHIFT_ENUM(name, text) KVR_CONN_FLAG_##name##_SHIFT,
    KVR_CONN_FLAGS(KVR_CONN_FLAG_SHIFT_ENUM)
#undef KVR_CONN_FLAG_SHIFT_ENUM
    KVR_CONN_FLAG_SHIFT_NUM,
} kvr_conn_flag_shift_t;

static_assert(KVR_CONN_FLAG_SHIFT_NUM == 43);
static_assert(KVR_CONN_FLAG_TLS_CH_SHIFT == 27 && KVR_CONN_FLAG_RETRY_SENT_SHIFT == 42);

typedef uint64_t kvr_conn_flag_t;

#define KVR_CONN_FLAG_BIT_CONST(name, text) \
    inline constexpr kvr_conn_flag_t KVR_CONN_FLAG_##name = kvr_conn_flag_t{1} << KVR_CONN_FLAG_##name##_SHIFT;
KVR_CONN_FLAGS(KVR_CONN_FLAG_BIT_CONST)
#undef KVR_CONN_FLAG_BIT_CONST

typedef enum {
    KVR_CONN_NOT_ENABLE_MP = 0,
    KVR_CONN_ENABLE_MP = 1,
} kvr_multipath_mode_t;

// Local and peer transport parameters as numbers.
struct kvr_trans_settings_t {
    kvr_preferred_addr_t preferred_address;
    uint64_t max_idle_timeout;  // milliseconds
    uint8_t stateless_reset_token[KVR_STATELESS_RESET_TOKENLEN];
    uint8_t stateless_reset_token_present;
    uint64_t max_udp_payload_size;
    uint64_t max_data;
    uint64_t max_stream_data_bidi_local;
    uint64_t max_stream_data_bidi_remote;
    uint64_t max_stream_data_uni;
    uint64_t max_streams_bidi;
    uint64_t max_streams_uni;
    uint64_t ack_delay_exponent;
    uint64_t max_ack_delay;
    uint8_t disable_active_migration;
    uint64_t active_connection_id_limit;
    uint64_t no_crypto;
    uint64_t enable_multipath;
    kvr_multipath_version_t multipath_version;
    uint64_t max_datagram_frame_size;
    kvr_bool_t reset_stream_at;
    uint32_t conn_options[KVR_MAX_CONN_OPTIONS];
    uint8_t conn_option_num;
    kvr_fec_version_t fec_version;
    uint64_t enable_encode_fec;
    uint64_t enable_decode_fec;
    uint64_t fec_max_symbols_num;
    uint64_t fec_encoder_schemes[KVR_FEC_MAX_SCHEMES];
    uint64_t fec_decoder_schemes[KVR_FEC_MAX_SCHEMES];
    uint64_t fec_encoder_schemes_num;
    uint64_t fec_decoder_schemes_num;
    kvr_dgram_red_setting_e close_dgram_redundancy;
    uint64_t init_max_path_id;
    uint64_t extended_ack_features;
    uint64_t max_receive_timestamps_per_ack;
    uint64_t receive_timestamps_exponent;
    uint64_t enable_pmtud;
};

struct kvr_conn_flow_ctl_t {
    uint64_t fc_max_data_can_send;
    uint64_t fc_max_data_can_recv;
    uint64_t fc_max_streams_bidi_can_send;
    uint64_t fc_max_streams_bidi_can_recv;
    uint64_t fc_max_streams_bidi_recv_wind;
    uint64_t fc_max_streams_uni_can_send;
    uint64_t fc_max_streams_uni_can_recv;
    uint64_t fc_max_streams_uni_recv_wind;
    // The limit of the last STREAMS_BLOCKED sent, plus one (0: none yet),
    // so a refused open announces each limit once.
    uint64_t fc_streams_blocked_sent_bidi;
    uint64_t fc_streams_blocked_sent_uni;
    uint64_t fc_data_sent;
    uint64_t fc_data_recved;
    uint64_t fc_data_read;
    uint64_t fc_recv_windows_size;
    kvr_usec_t fc_last_window_update_time;
};

// The key-update bookkeeping; filled by the key-update code.
struct kvr_key_update_ctx_t {
    uint64_t cur_out_key_phase;
    uint64_t next_in_key_phase;
    uint64_t key_update_cnt;
    uint64_t first_sent_pktno;
    uint64_t first_recv_pktno;
    uint64_t enc_pkt_cnt;
    uint64_t aead_confidentiality_limit;  // 0 until the 1-RTT suite is known
    kvr_usec_t initiate_time_guard;
};

struct kvr_pkt_stats_t {
    uint32_t pkt_types[KVR_PKT_STATS_RING];
    kvr_frame_type_bit_t pkt_frames[KVR_PKT_STATS_RING];
    uint32_t pkt_size[KVR_PKT_STATS_RING];
    uint32_t pkt_udp_size[KVR_PKT_STATS_RING];
    int pkt_err[KVR_PKT_STATS_RING];
    kvr_usec_t pkt_timestamp[KVR_PKT_STATS_RING];
    uint64_t pkt_pn[KVR_PKT_STATS_RING];
    uint32_t conn_rcvd_pkts;
    uint32_t conn_udp_pkts;
    uint32_t conn_sent_pkts;
    uint8_t curr_index;  // next ring slot
};

struct kvr_dgram_stats_t {
    uint64_t total_dgram;
    uint64_t hp_dgram;
    uint64_t hp_red_dgram;
    uint64_t hp_red_dgram_mp;
    uint64_t timer_red_dgram;
};

struct kvr_stream_stats_t {
    uint64_t send_bytes;
    uint64_t reinjected_bytes;
    uint64_t recv_bytes;
};

struct kvr_connection_s {
    kvr_conn_settings_t conn_settings;
    kvr_engine_t *engine;
    kvr_proto_version_t version;
    kvr_conn_type_t conn_type;

    kvr_cid_t original_dcid;
    kvr_cid_t initial_scid;
    kvr_cid_t retry_scid;
    kvr_cid_set_t dcid_set;
    kvr_cid_set_t scid_set;

    alignas(8) unsigned char peer_addr[KVR_CONN_ADDR_LEN];
    alignas(8) unsigned char local_addr[KVR_CONN_ADDR_LEN];
    socklen_t peer_addrlen;
    socklen_t local_addrlen;
    char addr_str[KVR_CONN_ADDR_STR_LEN];
    size_t addr_str_len;

    unsigned char conn_token[KVR_CONN_TOKEN_LEN];
    uint32_t conn_token_len;
    unsigned char *enc_pkt;
    size_t enc_pkt_cap;
    size_t enc_pkt_len;

    uint32_t zero_rtt_count;
    uint32_t retry_count;
    uint32_t conn_close_count;
    uint32_t packet_need_process_count;

    kvr_conn_state_t conn_state;
    kvr_conn_flag_t conn_flag;
    uint64_t ack_flag;

    kvr_memory_pool_t *conn_pool;
    kvr_tls_t *tls;
    kvr_id_hash_table_t *streams_hash;
    kvr_id_hash_table_t *passive_streams_hash;
    kvr_list_head_t conn_write_streams;
    kvr_list_head_t conn_read_streams;
    kvr_list_head_t conn_closing_streams;
    kvr_list_head_t conn_all_streams;
    kvr_crypto_stream_t *crypto_stream[KVR_ENC_LEV_MAX];
    kvr_send_queue_t *conn_send_queue;
    kvr_timer_manager_t conn_timer_manager;
    kvr_fec_ctl_t *fec_ctl;
    const kvr_scheduler_callback_t *scheduler_callback;
    void *scheduler;
    const kvr_reinj_ctl_callback_t *reinj_callback;
    void *reinj_ctl;
    kvr_list_head_t conn_paths_list;
    kvr_path_ctx_t *conn_initial_path;

    uint64_t cur_stream_id_bidi_local;
    uint64_t cur_stream_id_uni_local;
    int64_t max_stream_id_bidi_remote;
    int64_t max_stream_id_uni_remote;

    kvr_trans_settings_t local_settings;
    kvr_trans_settings_t remote_settings;

    kvr_transport_callbacks_t transport_cbs;
    void *user_data;
    char *alpn;
    size_t alpn_len;
    kvr_app_proto_callbacks_t *app_proto_cbs;
    void *proto_data;
    void *dgram_data;

    kvr_list_head_t undecrypt_packet_in[KVR_ENC_LEV_MAX];
    uint32_t undecrypt_count[KVR_ENC_LEV_MAX];

    kvr_log_t *log;

    kvr_usec_t last_ticked_time;
    kvr_usec_t next_tick_time;
    kvr_usec_t conn_create_time;
    kvr_usec_t handshake_complete_time;
    kvr_usec_t first_data_send_time;
    kvr_usec_t conn_close_recv_time;
    kvr_usec_t conn_close_send_time;
    kvr_usec_t conn_last_send_time;
    kvr_usec_t conn_last_recv_time;
    kvr_usec_t conn_hsk_recv_time;

    kvr_conn_flow_ctl_t conn_flow_ctl;

    uint32_t wakeup_pq_index;

    uint64_t conn_err;
    kvr_conn_err_type_t conn_err_type;
    const char *conn_close_msg;

    kvr_multipath_mode_t enable_multipath;
    uint64_t validating_path_id;
    uint32_t create_path_count;
    uint32_t validated_path_count;
    uint32_t active_path_count;
    uint64_t curr_max_path_id;
    uint64_t local_max_path_id;
    uint64_t remote_max_path_id;
    uint32_t MTU_updated_count;
    uint64_t packet_dropped_count;  // wide enough for the AEAD integrity limits

    kvr_list_head_t initial_crypto_data_list;
    kvr_list_head_t hsk_crypto_data_list;
    kvr_list_head_t application_crypto_data_list;
    uint64_t crypto_data_total_len;
    kvr_key_update_ctx_t key_update_ctx;

    kvr_conn_pkt_filter_pt pkt_filter_cb;
    void *pkt_filter_cb_user_data;
    uint64_t next_dgram_id;
    kvr_list_head_t dgram_0rtt_buffer_list;
    uint16_t dgram_mss;
    kvr_dgram_stats_t dgram_stats;
    kvr_stream_stats_t stream_stats;
    kvr_gp_timer_id_t dgram_probe_timer;
    kvr_var_buf_t *last_dgram;

    size_t pkt_out_size;
    size_t max_pkt_out_size;
    size_t probing_pkt_out_size;
    uint32_t probing_cnt;
    size_t max_acked_po_size;
    uint8_t enable_pmtud;

    kvr_list_head_t ping_notification_list;
    uint32_t sched_cc_blocked;
    uint32_t send_cc_blocked;
    uint32_t detected_loss_cnt;
    uint16_t max_pto_cnt;
    uint32_t finished_streams;
    uint32_t cli_bidi_streams;
    uint32_t svr_bidi_streams;
    uint32_t fec_neg_fail_reason;  // bits up to 512
    kvr_pkt_stats_t rcv_pkt_stats;
    kvr_pkt_stats_t snd_pkt_stats;
    uint32_t burst_loss_cnt;
    kvr_usec_t conn_avg_close_delay;
    kvr_usec_t conn_avg_recv_delay;
    kvr_usec_t conn_latest_close_delay;
    int conn_calculated_frames;
    uint64_t passive_bidi_stream_cnt;
    uint64_t passive_bidi_stream_max;
};

// ---- names ----
const char *kvr_conn_state_2_str(kvr_conn_state_t state);
// Names of the set flags, each followed by a blank, in the engine's flag
// buffer; stops before the first name that does not fit.
const char *kvr_conn_flag_2_str(kvr_connection_t *conn, kvr_conn_flag_t flags);
// Same, into a caller's buffer.
const char *kvr_conn_flag_2_str_buf(kvr_conn_flag_t flags, char *buf, size_t cap);
// Names of the set frame-type bits, each followed by a blank, in the
// engine's frame-type buffer.
const char *kvr_frame_type_2_str(kvr_engine_t *engine, kvr_frame_type_bit_t type_bits);
const char *kvr_frame_type_2_str_buf(kvr_frame_type_bit_t type_bits, char *buf, size_t cap);

// ---- errors ----
// Records err unless one is recorded already (the first error wins).
void kvr_conn_record_error(kvr_connection_t *conn, uint64_t err);
// Records err and gives -KVR_EPROTO, for a peer's protocol error.
kvr_int_t kvr_conn_record_peer_error(kvr_connection_t *conn, uint64_t err);
void kvr_conn_closing(kvr_connection_t *conn);

// ---- settings ----
// The built-in defaults of every connection setting.
void kvr_conn_settings_init_default(kvr_conn_settings_t *settings);
// Normalises a connection's copy of its settings against the engine
// defaults; fills version with the connection's wire version.
void kvr_conn_normalize_settings(kvr_conn_settings_t *s, const kvr_conn_settings_t *engine_default,
                                 kvr_conn_type_t type, kvr_proto_version_t *version);
// The server-default rules of kvr_server_set_conn_settings, without the engine.
void kvr_conn_merge_server_settings(kvr_conn_settings_t *dst, const kvr_conn_settings_t *src);
// Packet size of a connection: min(max_pkt_out_size, max_udp_payload_size -
// 32), never above what fits a packet buffer with its tag.
size_t kvr_conn_pkt_out_size(size_t max_pkt_out_size, uint64_t max_udp_payload_size);

// ---- local transport parameters ----
void kvr_conn_init_local_settings(kvr_connection_t *conn, uint64_t given_extended_ack_features);
// Up to 16 tags of exactly 4 letters or digits, each ended by ',' or the end.
uint8_t kvr_conn_parse_conn_options(const char *str, size_t max_len, uint32_t tags[KVR_MAX_CONN_OPTIONS]);
kvr_int_t kvr_conn_get_local_transport_params(kvr_connection_t *conn, kvr_transport_params_t *params);
kvr_int_t kvr_conn_encode_local_tp(kvr_connection_t *conn, uint8_t *dst, size_t dst_cap, size_t *dst_len);

// ---- creation and destruction ----
kvr_connection_t *kvr_conn_create(kvr_engine_t *engine, kvr_cid_t *dcid, kvr_cid_t *scid,
                                  const kvr_conn_settings_t *settings, void *user_data, kvr_conn_type_t type);
kvr_connection_t *kvr_conn_server_create(kvr_engine_t *engine, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen, kvr_cid_t *dcid, kvr_cid_t *scid,
                                         kvr_conn_settings_t *settings, void *user_data);
void kvr_conn_destroy(kvr_connection_t *conn);
void kvr_conn_dgram_probe_timeout(kvr_gp_timer_id_t id, kvr_usec_t now, void *user_data);
kvr_int_t kvr_conn_client_on_alpn(kvr_connection_t *conn, const unsigned char *alpn, size_t alpn_len);

// Stores an address: 0, or -KVR_EPARAM for one longer than KVR_CONN_ADDR_LEN
// (nothing is copied then).
kvr_int_t kvr_conn_set_local_addr(kvr_connection_t *conn, const struct sockaddr *addr, socklen_t len);
kvr_int_t kvr_conn_set_peer_addr(kvr_connection_t *conn, const struct sockaddr *addr, socklen_t len);

// ---- engine tables ----
// Adds (cid, conn) to a table: 0 or -KVR_EMALLOC; -KVR_EPARAM when the key is
// already there (a duplicate source ID is refused).
kvr_int_t kvr_insert_conns_hash(kvr_str_hash_table_t *table, kvr_connection_t *conn, const uint8_t *data, size_t len);
// Removes the entry of (key, conn) only: 0 or -1 when absent.
kvr_int_t kvr_remove_conns_hash(kvr_str_hash_table_t *table, kvr_connection_t *conn, const uint8_t *data, size_t len);
kvr_connection_t *kvr_find_conns_hash(kvr_str_hash_table_t *table, const uint8_t *data, size_t len);
// The connection an application call names by one of its source IDs; NULL,
// after an error line, when the engine has none.
kvr_connection_t *kvr_engine_find_conn(kvr_engine_t *engine, const kvr_cid_t *cid);

// ---- connection-ID glue ----
kvr_int_t kvr_conn_add_path_cid_sets(kvr_connection_t *conn, uint64_t path_id);
kvr_int_t kvr_conn_get_available_path_id(kvr_connection_t *conn, uint64_t *path_id);
kvr_int_t kvr_conn_check_dcid(kvr_connection_t *conn, kvr_cid_t *dcid);
kvr_int_t kvr_conn_set_cid_retired_ts(kvr_connection_t *conn, kvr_cid_inner_t *inner_cid);
// Largest probe timeout over the ACTIVE paths, 0 without one.
kvr_usec_t kvr_conn_get_max_pto(kvr_connection_t *conn);
kvr_int_t kvr_conn_update_user_scid(kvr_connection_t *conn);
kvr_int_t kvr_conn_try_add_new_conn_id(kvr_connection_t *conn, uint64_t retire_prior_to);

// ---- header parsing ----
// The header parsers see the connection only through a parse context. Init
// fills one for a packet of conn (outputs cleared, hooks on conn's ID sets);
// conn must outlive it.
void kvr_conn_packet_parse_ctx_init(kvr_connection_t *conn, kvr_packet_parse_ctx_t *ctx);
// Applies what the parsers reported, whatever their result: a server's
// version choice, the Version Negotiation flag, the token into conn_token,
// and a Version Negotiation abort (VERSION_NEGOTIATION_ERROR, CLOSED). 0, or
// -KVR_EILLPKT for a token beyond conn_token (conn_token is left as it was).
// A Retry is only half taken over here: on 0 with ctx->retry_accepted the
// caller must still call kvr_conn_on_recv_retry(conn, &pkt_scid), which
// switches to the Retry's SCID and resends the Initials with the token.
kvr_int_t kvr_conn_apply_packet_parse_ctx(kvr_connection_t *conn, const kvr_packet_parse_ctx_t *ctx);

// ---- timers ----
// The standard callbacks of every manager's slots.
extern const kvr_timer_callbacks_t kvr_conn_timer_callbacks;
// A manager with the standard callbacks (the connection's manager and each
// path's use it).
void kvr_timer_init(kvr_timer_manager_t *manager, kvr_log_t *log, void *user_data);
void kvr_conn_init_timer_manager(kvr_connection_t *conn);
void kvr_conn_timer_expire(kvr_connection_t *conn, kvr_usec_t now);
kvr_int_t kvr_conn_gp_timer_set(kvr_connection_t *conn, kvr_gp_timer_id_t id, kvr_usec_t expire_time);
kvr_msec_t kvr_conn_idle_timeout_ms(const kvr_connection_t *conn);
void kvr_timer_conn_idle_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_conn_draining_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_ping_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_retire_cid_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_pmtud_probing_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_linger_close_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_key_update_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_fec_conn_queue_rpr_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
// Path slots; user data is the path's send controller.
void kvr_timer_ack_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_loss_detection_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_pacing_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_nat_rebinding_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_path_idle_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
void kvr_timer_path_draining_timeout(kvr_timer_type_t type, kvr_usec_t now, void *user_data);

// ---- probe timeouts ----
// Sends one or two ack-eliciting packets of pns on the path when its probe
// timeout fires; true when a reinjection replaced a probe.
bool kvr_path_send_one_or_two_ack_elicit_pkts(kvr_path_ctx_t *path, kvr_pkt_num_space_t pns);

// ---- closing ----
// Enters CLOSING and writes CONNECTION_CLOSE: 0 or a negative code.
kvr_int_t kvr_conn_immediate_close(kvr_connection_t *conn);

// ---- statistics and texts ----
// (kvr_conn_stats_t and kvr_path_info_t are public.)
const char *kvr_conn_addr_str(kvr_connection_t *conn);
char *kvr_local_addr_str(kvr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen);
char *kvr_peer_addr_str(kvr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen);
void kvr_conn_encode_transport_state(kvr_connection_t *conn, char *buf, size_t buf_sz);
void kvr_conn_get_stats_internal(kvr_connection_t *conn, kvr_conn_stats_t *stats);
const char *kvr_fec_scheme_2_str(uint64_t scheme);

#endif
