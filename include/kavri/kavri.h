/* kavri: a QUIC transport library with HTTP/3. Plain C11 interface. */
#ifndef KAVRI_H
#define KAVRI_H

#include <kavri/kavri_typedef.h>
#include <kavri/kavri_errno.h>

/* Socket addresses, iovec and ssize_t of the transport callbacks. */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <basetsd.h>
typedef SSIZE_T ssize_t;
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#else
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRI_VERSION_STRING "1.9.8"
#define KAVRI_VERSION_MAJOR 1
#define KAVRI_VERSION_MINOR 9
#define KAVRI_VERSION_PATCH 8

/* Silence (non-zero) or restore (zero) every log line of every engine in the process. */
KVR_EXPORT_API void kvr_log_disable(kvr_bool_t disable);

/* ---- TLS configuration ---- */

/* Engine TLS configuration. NULL or empty strings take the defaults. */
typedef struct kvr_engine_ssl_config_s {
    char *private_key_file;      /* server: PEM private key file */
    char *cert_file;             /* server: PEM certificate chain file */
    char *ciphers;               /* TLS 1.3 cipher suites, colon-separated */
    char *groups;                /* key-exchange groups, colon-separated */
    uint32_t session_timeout;    /* seconds; 0 means 604800 */
    char *session_ticket_key_data; /* server: 48 or 80 bytes of ticket key material */
    size_t session_ticket_key_len;
} kvr_engine_ssl_config_t;

/* Group preference of one connection. */
typedef enum kvr_tls_group_type_e {
    KVR_TLS_GROUP_DEFAULT = 0,
    KVR_TLS_GROUP_P256_FIRST = 1,   /* "P-256:X25519:P-384:P-521" */
    KVR_TLS_GROUP_X25519_FIRST = 2, /* "X25519:P-256:P-384:P-521" */
    KVR_TLS_GROUP_P384_FIRST = 3,   /* "P-384:X25519:P-256:P-521" */
    KVR_TLS_GROUP_P521_FIRST = 4,   /* "P-521:P-384:X25519:P-256" */
} kvr_tls_group_type_t;

/* Bits of cert_verify_flag. */
typedef enum kvr_tls_cert_flag_e {
    KVR_TLS_CERT_FLAG_NEED_VERIFY = 1,        /* verify the server certificate and host name */
    KVR_TLS_CERT_FLAG_ALLOW_SELF_SIGNED = 2,  /* hand self-signed chains to the application */
} kvr_tls_cert_flag_t;

/* Per-connection TLS configuration of a client. */
typedef struct kvr_conn_ssl_config_s {
    char *session_ticket_data;          /* resumption blob from an earlier connection, or NULL */
    size_t session_ticket_len;
    char *transport_parameter_data;     /* saved peer transport parameters as text */
    size_t transport_parameter_data_len;
    uint8_t cert_verify_flag;           /* kvr_tls_cert_flag_t bits */
    kvr_tls_group_type_t tls_groups;
} kvr_conn_ssl_config_t;



/* ---- Connection IDs and transport parameters ---- */

/* Multipath extension version carried in the transport parameters. */
typedef enum kvr_multipath_version_s {
    KVR_ERR_MULTIPATH_VERSION = 0,
    KVR_MULTIPATH_10 = 10,
} kvr_multipath_version_t;

/* 0 when both connection IDs are non-null with equal length and bytes, -1 otherwise.
 * Sequence number, reset token and path are not compared. */
KVR_EXPORT_API kvr_int_t kvr_cid_is_equal(const kvr_cid_t *dst, const kvr_cid_t *src);

/* Encrypts the enc_len (at most 19) bytes after the first octet of cid_buf into the
 * same positions of out_buf under a 16-byte QUIC-LB key; the first octet of out_buf
 * is the caller's. 16 bytes take single-pass AES-128-ECB, other lengths the
 * four-pass algorithm. 0, -611 for bad parameters, -670 when encryption fails. */
KVR_EXPORT_API kvr_int_t kvr_lb_cid_encryption(const uint8_t *cid_buf, uint8_t enc_len, uint8_t *out_buf,
                                               size_t out_buf_len, const uint8_t *lb_cid_key,
                                               size_t lb_cid_key_len, kvr_engine_t *engine);


/* ---- Packets ---- */

/* Connection IDs of the first packet of a datagram, without a connection.
 * cid_len is the length of the library's own CIDs (short headers do not
 * carry it). 0, -KVR_EPARAM for an empty datagram or a cid_len above 20,
 * -KVR_EILLPKT for a malformed header. */
KVR_EXPORT_API kvr_int_t kvr_packet_parse_cid(kvr_cid_t *dcid, kvr_cid_t *scid, uint8_t cid_len,
                                              const unsigned char *buf, size_t size);


/* ---- Engine and connection ---- */

typedef enum kvr_engine_type_s {
    KVR_ENGINE_SERVER = 0,
    KVR_ENGINE_CLIENT = 1,
} kvr_engine_type_t;

typedef uint8_t kvr_flag_t;

/* Streams belong to the stream layer; callbacks only see the handle. */
typedef struct kvr_stream_s kvr_stream_t;

#define KVR_SUPPORT_VERSION_MAX 64
#define KVR_RESET_TOKEN_MAX_KEY_LEN 256
#define KVR_TOKEN_MAX_KEY_LEN 256
#define KVR_TOKEN_KEY_SLOTS 4

/* Engine configuration. Start from kvr_engine_get_default_config and change
 * members one by one: creation merges every member by its own rule, and some
 * (the log switches among them) are taken even when zero. */
typedef struct kvr_config_s {
    kvr_log_level_t cfg_log_level;
    kvr_flag_t cfg_log_event;
    qlog_event_importance_t cfg_qlog_importance;
    kvr_flag_t cfg_log_timestamp;
    kvr_flag_t cfg_log_level_name;

    size_t conn_pool_size;
    size_t streams_hash_bucket_size;
    size_t conns_hash_bucket_size;
    size_t conns_active_pq_capacity;
    size_t conns_wakeup_pq_capacity;

    uint32_t support_version_list[KVR_SUPPORT_VERSION_MAX];
    uint32_t support_version_count;

    uint8_t cid_len;
    uint8_t cid_negotiate;

    uint8_t reset_token_key[KVR_RESET_TOKEN_MAX_KEY_LEN];
    size_t reset_token_keylen;

    int sendmmsg_on;
    uint8_t enable_h3_ext;
    uint8_t manually_triggered_send;

    uint32_t hash_conflict_threshold;

    uint8_t token_key_list[KVR_TOKEN_KEY_SLOTS][KVR_TOKEN_MAX_KEY_LEN];
    uint16_t tk_len_list[KVR_TOKEN_KEY_SLOTS];
    uint8_t cur_tk_index;
} kvr_config_t;

/* Engine callbacks. */
typedef void (*kvr_set_event_timer_pt)(kvr_usec_t wake_after, void *user_data);
typedef ssize_t (*kvr_cid_generate_pt)(const kvr_cid_t *ori_cid, uint8_t *cid_buf, size_t cid_buflen,
                                       void *user_data);
typedef void (*kvr_keylog_pt)(const kvr_cid_t *scid, const char *line, void *user_data);

typedef struct kvr_engine_callback_s {
    /* Required: call kvr_engine_main_logic after wake_after microseconds;
     * each call replaces the previous request. */
    kvr_set_event_timer_pt set_event_timer;
    kvr_log_callbacks_t log_callbacks;
    kvr_cid_generate_pt cid_generate_cb;
    kvr_keylog_pt keylog_cb;
    /* Optional clocks; they replace the process-wide hooks for every engine. */
    kvr_timestamp_pt realtime_ts;
    kvr_timestamp_pt monotonic_ts;
} kvr_engine_callback_t;

/* Transport callbacks. The user data is the connection's unless noted. */
typedef int (*kvr_server_accept_pt)(kvr_engine_t *engine, kvr_connection_t *conn, const kvr_cid_t *scid,
                                    void *user_data);
typedef void (*kvr_server_refuse_pt)(kvr_engine_t *engine, kvr_connection_t *conn, const kvr_cid_t *scid,
                                     void *user_data);
/* user_data is the one given to kvr_engine_packet_process. */
typedef ssize_t (*kvr_stateless_reset_pt)(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                          socklen_t peer_addrlen, const struct sockaddr *local_addr,
                                          socklen_t local_addrlen, void *user_data);
/* -1 error, -2 would block. */
typedef ssize_t (*kvr_socket_write_pt)(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                       socklen_t peer_addrlen, void *user_data);
typedef ssize_t (*kvr_socket_write_mmsg_pt)(const struct iovec *msg_iov, unsigned int vlen,
                                            const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                            void *user_data);
typedef ssize_t (*kvr_socket_write_ex_pt)(uint64_t path_id, const unsigned char *buf, size_t size,
                                          const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                          void *user_data);
typedef ssize_t (*kvr_socket_write_mmsg_ex_pt)(uint64_t path_id, const struct iovec *msg_iov, unsigned int vlen,
                                               const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                               void *user_data);
typedef void (*kvr_conn_update_cid_notify_pt)(kvr_connection_t *conn, const kvr_cid_t *retire_cid,
                                              const kvr_cid_t *new_cid, void *user_data);
typedef void (*kvr_save_token_pt)(const unsigned char *token, uint32_t token_len, void *user_data);
typedef void (*kvr_save_string_pt)(const char *data, size_t data_len, void *user_data);
/* 0 accepts the chain. */
typedef int (*kvr_cert_verify_pt)(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                                  void *user_data);
typedef void (*kvr_ready_to_create_path_notify_pt)(const kvr_cid_t *scid, void *user_data);
typedef int (*kvr_path_created_notify_pt)(kvr_connection_t *conn, const kvr_cid_t *scid, uint64_t path_id,
                                          void *user_data);
typedef void (*kvr_path_removed_notify_pt)(const kvr_cid_t *scid, uint64_t path_id, void *user_data);
typedef kvr_int_t (*kvr_conn_closing_notify_pt)(kvr_connection_t *conn, const kvr_cid_t *cid, kvr_int_t err_code,
                                                void *user_data);
typedef void (*kvr_conn_peer_addr_changed_notify_pt)(kvr_connection_t *conn, void *user_data);
typedef void (*kvr_path_peer_addr_changed_notify_pt)(kvr_connection_t *conn, uint64_t path_id, void *user_data);
typedef kvr_int_t (*kvr_conn_cert_cb_pt)(const char *sni, void **chain, void **crt, void **key, void *user_data);
typedef void (*kvr_conn_ssl_msg_cb_pt)(int write_p, const void *buf, size_t len, void *user_data);
/* 1 answers the first Initial with a Retry. */
typedef int (*kvr_conn_retry_packet_condition_check_pt)(kvr_engine_t *engine, kvr_connection_t *conn,
                                                        const kvr_cid_t *cid, void *user_data);

typedef struct kvr_transport_callbacks_s {
    kvr_server_accept_pt server_accept;
    kvr_server_refuse_pt server_refuse;
    kvr_stateless_reset_pt stateless_reset;
    kvr_socket_write_pt write_socket;
    kvr_socket_write_mmsg_pt write_mmsg;
    kvr_socket_write_ex_pt write_socket_ex;
    kvr_socket_write_mmsg_ex_pt write_mmsg_ex;
    kvr_conn_update_cid_notify_pt conn_update_cid_notify;
    kvr_save_token_pt save_token;
    kvr_save_string_pt save_session_cb;
    kvr_save_string_pt save_tp_cb;
    kvr_cert_verify_pt cert_verify_cb;
    kvr_ready_to_create_path_notify_pt ready_to_create_path_notify;
    kvr_path_created_notify_pt path_created_notify;
    kvr_path_removed_notify_pt path_removed_notify;
    kvr_conn_closing_notify_pt conn_closing;
    kvr_conn_peer_addr_changed_notify_pt conn_peer_addr_changed_notify;
    kvr_path_peer_addr_changed_notify_pt path_peer_addr_changed_notify;
    kvr_conn_cert_cb_pt conn_cert_cb;
    kvr_conn_ssl_msg_cb_pt conn_ssl_msg_cb;
    kvr_conn_retry_packet_condition_check_pt conn_retry_packet_condition_check;
    kvr_socket_write_pt conn_send_packet_before_accept;
} kvr_transport_callbacks_t;

/* Callbacks of one application protocol, registered by ALPN. */
typedef int (*kvr_conn_notify_pt)(kvr_connection_t *conn, const kvr_cid_t *cid, void *conn_user_data,
                                  void *conn_proto_data);
typedef void (*kvr_handshake_finished_pt)(kvr_connection_t *conn, void *conn_user_data, void *conn_proto_data);
typedef void (*kvr_conn_ping_ack_notify_pt)(kvr_connection_t *conn, const kvr_cid_t *cid, void *ping_user_data,
                                            void *conn_user_data, void *conn_proto_data);

typedef struct kvr_conn_callbacks_s {
    kvr_conn_notify_pt conn_create_notify;
    kvr_conn_notify_pt conn_close_notify;
    kvr_handshake_finished_pt conn_handshake_finished;
    kvr_conn_ping_ack_notify_pt conn_ping_acked;
} kvr_conn_callbacks_t;

typedef kvr_int_t (*kvr_stream_notify_pt)(kvr_stream_t *stream, void *strm_user_data);
typedef void (*kvr_stream_closing_notify_pt)(kvr_stream_t *stream, kvr_int_t err_code, void *strm_user_data);
typedef void (*kvr_stream_stop_sending_notify_pt)(kvr_stream_t *stream, uint64_t err_code, void *strm_user_data);

typedef struct kvr_stream_callbacks_s {
    kvr_stream_notify_pt stream_read_notify;
    kvr_stream_notify_pt stream_write_notify;
    kvr_stream_notify_pt stream_create_notify;
    kvr_stream_notify_pt stream_close_notify;
    kvr_stream_closing_notify_pt stream_closing_notify;
    kvr_stream_stop_sending_notify_pt stream_stop_sending_notify;
} kvr_stream_callbacks_t;

typedef void (*kvr_datagram_read_notify_pt)(kvr_connection_t *conn, void *user_data, const void *data, size_t data_len,
                                            uint64_t recv_time);
typedef void (*kvr_datagram_write_notify_pt)(kvr_connection_t *conn, void *user_data);
typedef void (*kvr_datagram_acked_notify_pt)(kvr_connection_t *conn, uint64_t dgram_id, void *user_data);
typedef kvr_int_t (*kvr_datagram_lost_notify_pt)(kvr_connection_t *conn, uint64_t dgram_id, void *user_data);
typedef void (*kvr_datagram_mss_updated_notify_pt)(kvr_connection_t *conn, size_t max_datagram_size,
                                                   void *user_data);

typedef struct kvr_datagram_callbacks_s {
    kvr_datagram_read_notify_pt datagram_read_notify;
    kvr_datagram_write_notify_pt datagram_write_notify;
    kvr_datagram_acked_notify_pt datagram_acked_notify;
    kvr_datagram_lost_notify_pt datagram_lost_notify;
    kvr_datagram_mss_updated_notify_pt datagram_mss_updated_notify;
} kvr_datagram_callbacks_t;

typedef struct kvr_app_proto_callbacks_s {
    kvr_conn_callbacks_t conn_cbs;
    kvr_stream_callbacks_t stream_cbs;
    kvr_datagram_callbacks_t dgram_cbs;
} kvr_app_proto_callbacks_t;

/* Merges the built-in defaults of the engine type (server 0, client any
 * other value) into config; 0, or -KVR_EPARAM for a NULL config. */
KVR_EXPORT_API kvr_int_t kvr_engine_get_default_config(kvr_config_t *config, kvr_engine_type_t engine_type);

/* Engine creation, configuration and the protocols registered by ALPN. */

/* NULL on failure. engine_config may be NULL (built-in defaults); ssl_config
 * is required, and so is engine_callback->set_event_timer. A configuration
 * with sendmmsg_on needs write_mmsg or write_mmsg_ex. Without a configured
 * reset_token_key a random one is drawn, so stateless resets then do not
 * survive a restart. */
KVR_EXPORT_API kvr_engine_t *kvr_engine_create(kvr_engine_type_t engine_type, const kvr_config_t *engine_config,
                                               const kvr_engine_ssl_config_t *ssl_config,
                                               const kvr_engine_callback_t *engine_callback,
                                               const kvr_transport_callbacks_t *transport_cbs, void *user_data);
/* Destroys every connection, then the engine. NULL is ignored (0). Refused
 * with -KVR_ESTATE from inside one of the engine's callbacks. */
KVR_EXPORT_API kvr_int_t kvr_engine_destroy(kvr_engine_t *engine);
/* Merges engine_config over the engine's configuration: 0, or -KVR_EPARAM at the
 * first invalid member (the members before it stay merged). */
KVR_EXPORT_API kvr_int_t kvr_engine_set_config(kvr_engine_t *engine, const kvr_config_t *engine_config);
/* Sets the engine log's level at once; connections created later copy it. */
KVR_EXPORT_API void kvr_engine_set_log_level(kvr_engine_t *engine, kvr_log_level_t level);
KVR_EXPORT_API uint8_t kvr_engine_config_get_cid_len(kvr_engine_t *engine);

/* Registers a protocol: a name registered already has its callbacks and
 * context replaced. alp_ctx becomes the engine's, released with the
 * library's allocator when the engine is destroyed. 0, -KVR_EPARAM (no name,
 * or 256 bytes and more), -KVR_EMALLOC. */
KVR_EXPORT_API kvr_int_t kvr_engine_register_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                                  kvr_app_proto_callbacks_t *ap_cbs, void *alp_ctx);
/* 0, or -KVR_EALPN_NOT_REGISTERED. The context is not released. */
KVR_EXPORT_API kvr_int_t kvr_engine_unregister_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len);
KVR_EXPORT_API void *kvr_engine_get_alpn_ctx(kvr_engine_t *engine, const char *alpn, size_t alpn_len);

KVR_EXPORT_API void *kvr_engine_get_priv_ctx(kvr_engine_t *engine);
/* Stores priv_ctx once: -KVR_ESTATE while one is stored. */
KVR_EXPORT_API kvr_int_t kvr_engine_set_priv_ctx(kvr_engine_t *engine, void *priv_ctx);

/* Lower-case hex of a connection ID in the engine's scratch buffer for
 * source or destination IDs; valid until the next call of the same kind. */
KVR_EXPORT_API const char *kvr_scid_str(kvr_engine_t *engine, const kvr_cid_t *scid);
KVR_EXPORT_API const char *kvr_dcid_str(kvr_engine_t *engine, const kvr_cid_t *dcid);
/* The current destination ID of the connection with that source ID, or NULL. */
KVR_EXPORT_API const char *kvr_dcid_str_by_scid(kvr_engine_t *engine, const kvr_cid_t *scid);

/* ---- Datagram input ---- */

/* Hands one received UDP datagram to the engine, with its local and peer
 * addresses and its receive time. 0 or the connection's processing result;
 * -KVR_EILLPKT for an unusable datagram, -KVR_ECREATE_CONN when a server
 * connection cannot be made, -KVR_ECONN_NFOUND when no connection took it,
 * -KVR_EFATAL when its connection could not be queued. user_data goes to a
 * new server connection and to the stateless_reset callback. */
KVR_EXPORT_API kvr_int_t kvr_engine_packet_process(kvr_engine_t *engine, const unsigned char *packet_in_buf,
                                                   size_t packet_in_size, const struct sockaddr *local_addr,
                                                   socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                                   socklen_t peer_addrlen, kvr_usec_t recv_time, void *user_data);

/* ---- Main loop ---- */

/* Runs due connections and asks for the next timer; call it when the timer
 * requested through set_event_timer fires. Refused (logged) while a run of
 * the engine is in progress or from inside one of its callbacks. */
KVR_EXPORT_API void kvr_engine_main_logic(kvr_engine_t *engine);
/* Call after a batch of kvr_engine_packet_process calls (or of sends): runs
 * the engine without destroying closed connections, which the next
 * kvr_engine_main_logic does. */
KVR_EXPORT_API void kvr_engine_finish_recv(kvr_engine_t *engine);
KVR_EXPORT_API void kvr_engine_finish_send(kvr_engine_t *engine);
/* Lets the connection of the source ID send what it has queued: 0, or
 * -KVR_ECONN_NFOUND. */
KVR_EXPORT_API kvr_int_t kvr_conn_continue_send(kvr_engine_t *engine, const kvr_cid_t *cid);
/* The same for a connection; NULL is ignored. 0. */
KVR_EXPORT_API kvr_int_t kvr_conn_continue_send_by_conn(kvr_connection_t *conn);


/* ---- Connection settings ---- */

/* Internal objects the pluggable tables are called with; opaque here. */
struct kvr_send_ctl_t;
struct kvr_packet_out_t;
struct kvr_sample_t;
struct kvr_path_ctx_t;
struct kvr_log_t;
struct kvr_bbr_info_interface_t;

/* Congestion-control parameters, passed by value to the controller. */
typedef struct kvr_cc_params_s {
    uint32_t customize_on;
    uint32_t init_cwnd;
    uint32_t min_cwnd;
    uint32_t expect_bw;
    uint32_t max_expect_bw;
    uint8_t bbr_enable_lt_bw;
    uint8_t bbr_ignore_app_limit;
    uint32_t cc_optimization_flags;
    double copa_delta_base;
    double copa_delta_max;
    double copa_delta_ai_unit;
} kvr_cc_params_t;

/* A congestion controller: a constant table copied into the settings.
 * Slots a controller does not implement are NULL. */
typedef struct kvr_congestion_control_callback_s {
    size_t (*kvr_cong_ctl_size)(void);
    void (*kvr_cong_ctl_init)(void *cong, struct kvr_send_ctl_t *send_ctl, kvr_cc_params_t cc_params);
    void (*kvr_cong_ctl_on_lost)(void *cong, kvr_usec_t lost_sent_time);
    void (*kvr_cong_ctl_on_ack)(void *cong, struct kvr_packet_out_t *packet_out, kvr_usec_t now);
    uint64_t (*kvr_cong_ctl_get_cwnd)(void *cong);
    void (*kvr_cong_ctl_reset_cwnd)(void *cong);
    int (*kvr_cong_ctl_in_slow_start)(void *cong);
    int (*kvr_cong_ctl_in_recovery)(void *cong);
    void (*kvr_cong_ctl_restart_from_idle)(void *cong, uint64_t arg);
    void (*kvr_cong_ctl_on_ack_multiple_pkts)(void *cong, struct kvr_sample_t *sample);
    void (*kvr_cong_ctl_init_bbr)(void *cong, struct kvr_sample_t *sampler, kvr_cc_params_t cc_params);
    uint32_t (*kvr_cong_ctl_get_pacing_rate)(void *cong);
    uint32_t (*kvr_cong_ctl_get_bandwidth_estimate)(void *cong);
    const struct kvr_bbr_info_interface_t *kvr_cong_ctl_info_cb;
} kvr_cong_ctrl_callback_t;

/* Built-in window controllers; Cubic is the default. The unlimited one
 * leaves sending to the pacer and the peer's flow control. */
KVR_EXPORT_API extern const kvr_cong_ctrl_callback_t kvr_cubic_cb;
KVR_EXPORT_API extern const kvr_cong_ctrl_callback_t kvr_reno_cb;
KVR_EXPORT_API extern const kvr_cong_ctrl_callback_t kvr_unlimited_cc_cb;

/* Path-class thresholds of the schedulers. */
typedef struct kvr_scheduler_params_u {
    uint64_t rtt_us_thr_high;
    uint64_t rtt_us_thr_low;
    uint64_t bw_Bps_thr;
    double loss_percent_thr_high;
    double loss_percent_thr_low;
    uint32_t pto_cnt_thr;
} kvr_scheduler_params_t;

typedef enum kvr_scheduler_conn_event_e {
    KVR_SCHED_EVENT_CONN_ROUND_START = 0,
    KVR_SCHED_EVENT_CONN_ROUND_FIN = 1,
} kvr_scheduler_conn_event_t;

typedef enum kvr_scheduler_path_event_e {
    KVR_SCHED_EVENT_PATH_NOT_FULL = 0,
} kvr_scheduler_path_event_t;

typedef struct kvr_scheduler_callback_s {
    size_t (*kvr_scheduler_size)(void);
    void (*kvr_scheduler_init)(void *scheduler, struct kvr_log_t *log, kvr_scheduler_params_t *params);
    struct kvr_path_ctx_t *(*kvr_scheduler_get_path)(void *scheduler, kvr_connection_t *conn,
                                                     struct kvr_packet_out_t *packet_out, int check_cwnd,
                                                     int reinject, kvr_bool_t *cc_blocked);
    void (*kvr_scheduler_handle_path_event)(void *scheduler, struct kvr_path_ctx_t *path,
                                            kvr_scheduler_path_event_t event, void *event_arg);
    void (*kvr_scheduler_handle_conn_event)(void *scheduler, kvr_connection_t *conn,
                                            kvr_scheduler_conn_event_t event, void *event_arg);
} kvr_scheduler_callback_t;

/* The built-in path schedulers; none keeps state of its own. */
KVR_EXPORT_API extern const kvr_scheduler_callback_t kvr_minrtt_scheduler_cb;
KVR_EXPORT_API extern const kvr_scheduler_callback_t kvr_backup_scheduler_cb;
KVR_EXPORT_API extern const kvr_scheduler_callback_t kvr_backup_fec_scheduler_cb;
KVR_EXPORT_API extern const kvr_scheduler_callback_t kvr_rap_scheduler_cb;

/* Bits of mp_enable_reinjection, also the moment of a reinjection pass. */
typedef enum kvr_reinjection_mode_e {
    KVR_REINJ_UNACK_AFTER_SCHED = 1,
    KVR_REINJ_UNACK_BEFORE_SCHED = 2,
    KVR_REINJ_UNACK_AFTER_SEND = 4,
} kvr_reinjection_mode_t;

typedef struct kvr_reinj_ctl_callback_s {
    size_t (*kvr_reinj_ctl_size)(void);
    void (*kvr_reinj_ctl_init)(void *reinj_ctl, kvr_connection_t *conn);
    void (*kvr_reinj_ctl_update)(void *reinj_ctl, void *arg);
    void (*kvr_reinj_ctl_reset)(void *reinj_ctl, void *arg);
    kvr_bool_t (*kvr_reinj_ctl_can_reinject)(void *reinj_ctl, struct kvr_packet_out_t *packet_out,
                                             kvr_reinjection_mode_t mode);
} kvr_reinj_ctl_callback_t;

/* FEC scheme identifiers. */
typedef enum kvr_fec_schemes_e {
    KVR_REED_SOLOMON_CODE = 8,
    KVR_XOR_CODE = 11,
    KVR_PACKET_MASK_CODE = 12,
} kvr_fec_schemes_e;

#define KVR_FEC_MAX_SCHEME_NUM 5

/* Filled by FEC negotiation, never by the application. */
typedef struct kvr_fec_code_callback_s {
    void (*kvr_fec_init)(kvr_connection_t *conn);
    kvr_int_t (*kvr_fec_encode)(kvr_connection_t *conn, unsigned char *input, size_t size,
                                unsigned char **outputs, uint8_t block_mode);
    kvr_int_t (*kvr_fec_decode)(kvr_connection_t *conn, unsigned char **outputs, size_t *output_size, int block_id);
    kvr_int_t (*kvr_fec_decode_one)(kvr_connection_t *conn, unsigned char *output, int block_id, int symbol_idx);
    void (*kvr_fec_init_one)(kvr_connection_t *conn, uint8_t block_mode);
} kvr_fec_code_callback_t;

typedef struct kvr_fec_params_s {
    float fec_code_rate;
    uint64_t fec_ele_bit_size;
    uint64_t fec_protected_frames;
    uint64_t fec_max_window_size;
    uint64_t fec_max_symbol_num_per_block;
    uint8_t fec_mp_mode;
    uint8_t fec_log_on;
    uint64_t fec_encoder_schemes_num;
    uint64_t fec_decoder_schemes_num;
    kvr_fec_schemes_e fec_encoder_schemes[KVR_FEC_MAX_SCHEME_NUM];
    kvr_fec_schemes_e fec_decoder_schemes[KVR_FEC_MAX_SCHEME_NUM];
    kvr_fec_schemes_e fec_encoder_scheme;
    kvr_fec_schemes_e fec_decoder_scheme;
    uint64_t fec_blk_log_mod;
    uint8_t fec_packet_mask_mode;
} kvr_fec_params_t;

typedef struct kvr_linger_s {
    uint32_t linger_on;
    kvr_usec_t linger_timeout;
} kvr_linger_t;

#define KVR_CO_STR_MAX_LEN 80

/* Per-connection settings. A client passes them to its connect call; a
 * server sets its defaults with kvr_server_set_conn_settings. Zero members
 * take the library's defaults (times in ms unless noted as microseconds). */
typedef struct kvr_conn_settings_s {
    int pacing_on;
    int ping_on;
    kvr_cong_ctrl_callback_t cong_ctrl_callback;
    kvr_cc_params_t cc_params;
    uint32_t so_sndbuf;
    uint64_t sndq_packets_used_max;
    kvr_linger_t linger;
    kvr_proto_version_t proto_version;
    uint64_t init_idle_time_out;
    uint64_t idle_time_out;
    kvr_usec_t fec_conn_queue_rpr_timeout;        /* microseconds */
    int32_t spurious_loss_detect_on;
    uint32_t anti_amplification_limit;
    uint64_t keyupdate_pkt_threshold;
    size_t max_pkt_out_size;
    size_t probing_pkt_out_size;
    uint64_t max_datagram_frame_size;
    uint64_t enable_multipath;
    kvr_multipath_version_t multipath_version;
    uint64_t init_max_path_id;
    uint64_t least_available_cid_count;
    int mp_enable_reinjection;                    /* kvr_reinjection_mode_t bits */
    double reinj_flexible_deadline_srtt_factor;
    uint64_t reinj_hard_deadline;                 /* microseconds */
    uint64_t reinj_deadline_lower_bound;          /* microseconds */
    uint8_t mp_ack_on_any_path;
    uint8_t mp_ping_on;
    kvr_scheduler_callback_t scheduler_callback;
    kvr_scheduler_params_t scheduler_params;
    kvr_reinj_ctl_callback_t reinj_ctl_callback;
    uint64_t standby_path_probe_timeout;
    uint32_t max_ack_delay;
    uint32_t ack_frequency;
    uint8_t adaptive_ack_frequency;
    uint64_t loss_detection_pkt_thresh;
    double pto_backoff_factor;
    uint8_t datagram_redundancy;
    uint8_t datagram_force_retrans_on;
    kvr_usec_t datagram_redundant_probe;          /* microseconds */
    uint8_t enable_pmtud;
    kvr_usec_t pmtud_probing_interval;            /* microseconds */
    uint8_t marking_reinjection;
    uint64_t recv_rate_bytes_per_sec;
    uint8_t enable_stream_rate_limit;
    uint32_t init_recv_window;
    kvr_bool_t is_interop_mode;
    char conn_option_str[KVR_CO_STR_MAX_LEN];
    kvr_usec_t initial_rtt;                       /* microseconds */
    kvr_usec_t initial_pto_duration;              /* microseconds */
    uint64_t enable_encode_fec;
    uint64_t enable_decode_fec;
    kvr_fec_params_t fec_params;
    kvr_fec_code_callback_t fec_callback;
    uint64_t close_dgram_redundancy;
    uint8_t disable_send_mmsg;
    uint8_t control_pto_value;
    uint64_t max_udp_payload_size;
    uint8_t fec_level;
    uint64_t extended_ack_features;
    uint64_t max_receive_timestamps_per_ack;
    uint64_t receive_timestamps_exponent;
    uint8_t disable_pn_skipping;
    uint8_t specify_client_scid;
    unsigned char client_scid[KVR_MAX_CID_LEN];
    uint8_t specify_client_dcid;
    unsigned char client_dcid[KVR_MAX_CID_LEN];
    uint64_t max_streams_bidi;
    uint64_t max_streams_uni;
    uint8_t simulate_ecn;
    size_t max_blocked_buf_per_stream;
    size_t max_blocked_buf_per_conn;
    kvr_bool_t enable_reset_stream_at;
} kvr_conn_settings_t;

/* Replaces a server engine's default connection settings: each member is
 * taken by its own rule (some only when non-zero, some clamped). */
KVR_EXPORT_API void kvr_server_set_conn_settings(kvr_engine_t *engine, const kvr_conn_settings_t *settings);

/* The application's data handed to the transport callbacks. */
KVR_EXPORT_API void kvr_conn_set_transport_user_data(kvr_connection_t *conn, void *user_data);
/* The application protocol's connection object. */
KVR_EXPORT_API void kvr_conn_set_alp_user_data(kvr_connection_t *conn, void *proto_data);
/* Copy the address and its length: 0, or -KVR_ENOBUF when addr_cap is below the stored length. */
KVR_EXPORT_API kvr_int_t kvr_conn_get_peer_addr(kvr_connection_t *conn, struct sockaddr *addr, socklen_t addr_cap,
                                               socklen_t *peer_addr_len);
KVR_EXPORT_API kvr_int_t kvr_conn_get_local_addr(kvr_connection_t *conn, struct sockaddr *addr, socklen_t addr_cap,
                                                socklen_t *local_addr_len);

/* ---- Client connect ---- */

/* Starts a client connection and sends its first Initial. token (at most 256
 * bytes, may be NULL) is one a server gave earlier through save_token;
 * server_host names the server for SNI and certificate checks (NULL takes a
 * default name); no_crypto_flag 1 asks for null packet protection, which
 * only takes effect when the server asks for it too. peer_addr may be a
 * struct sockaddr_storage: only the address's own length is kept, and an
 * address that does not fit is refused. alpn is a non-NULL string of at most
 * 127 characters. Returns the connection's source ID, the handle of later
 * calls, or NULL when anything fails (nothing is left behind then). */
KVR_EXPORT_API const kvr_cid_t *kvr_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                                            const unsigned char *token, unsigned token_len, const char *server_host,
                                            int no_crypto_flag, const kvr_conn_ssl_config_t *conn_ssl_config,
                                            const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                            const char *alpn, void *user_data);

/* True once a resumed session's 0-RTT write keys are in place. */
KVR_EXPORT_API kvr_bool_t kvr_conn_is_ready_to_send_early_data(kvr_connection_t *conn);

/* ---- Close ---- */

/* Closes the connection of the source ID (after its queued data when linger
 * is on): 0, or -KVR_ECONN_NFOUND. */
KVR_EXPORT_API kvr_int_t kvr_conn_close(kvr_engine_t *engine, const kvr_cid_t *cid);
/* Records an application error (the first error wins); the next step closes
 * the connection with it. 0. */
KVR_EXPORT_API kvr_int_t kvr_conn_close_with_error(kvr_connection_t *conn, uint64_t err_code);
/* The connection's error without the application bit; never 0 once the
 * connection closed because of an error. */
KVR_EXPORT_API kvr_int_t kvr_conn_get_errno(kvr_connection_t *conn);
KVR_EXPORT_API kvr_conn_err_type_t kvr_conn_get_err_type(kvr_connection_t *conn);
/* The TLS library's object of the connection (an SSL *), or NULL. */
KVR_EXPORT_API void *kvr_conn_get_ssl(kvr_connection_t *conn);
/* True for the errors after which a kept 0-RTT ticket must be dropped. */
KVR_EXPORT_API kvr_bool_t kvr_conn_should_clear_0rtt_ticket(kvr_int_t conn_err);

/* ---- Connection interface ---- */

typedef enum kvr_conn_type_e {
    KVR_CONN_TYPE_CLIENT = 0,
    KVR_CONN_TYPE_SERVER = 1,
} kvr_conn_type_t;

/* One path in the connection statistics; path_id is all ones for an entry
 * not in use. */
typedef struct kvr_path_info_s {
    uint64_t path_id;
    uint8_t path_state;
    uint8_t app_path_status;
    uint64_t path_bytes_send;
    uint64_t path_bytes_recv;
    uint64_t path_create_time;   /* ms since the connection was created */
    uint64_t path_destroy_time;  /* ms since the connection was created, 0 while alive */
    uint64_t srtt;
    uint32_t loss_cnt;
    uint32_t tlp_cnt;
    uint32_t pkt_send_cnt;
    uint32_t pkt_recv_cnt;
    uint32_t dgram_send_cnt;
    uint32_t dgram_recv_cnt;
    uint32_t red_dgram_send_cnt;
    uint32_t red_dgram_recv_cnt;
    uint32_t standby_probe_count;
    uint32_t app_path_status_changed_count;
} kvr_path_info_t;

#define KVR_MAX_PATHS_COUNT 8

typedef enum kvr_0rtt_flag_e {
    KVR_0RTT_NONE = 0,
    KVR_0RTT_ACCEPT = 1,
    KVR_0RTT_REJECT = 2,
} kvr_0rtt_flag_t;

typedef struct kvr_conn_stats_s {
    uint32_t send_count;
    uint32_t lost_count;
    uint32_t tlp_count;
    uint32_t spurious_loss_count;
    uint32_t lost_dgram_count;
    kvr_usec_t srtt;
    kvr_usec_t min_rtt;
    uint64_t inflight_bytes;
    kvr_0rtt_flag_t early_data_flag;
    uint32_t recv_count;
    int spurious_loss_detect_on;
    int conn_err;
    char ack_info[50];
    int enable_multipath;
    int mp_state;
    int total_rebind_count;
    int total_rebind_valid;
    kvr_path_info_t paths_info[KVR_MAX_PATHS_COUNT];
    char conn_info[400];
    char alpn[256];
    char extern_conn_info[128];
    uint32_t send_fec_cnt;
    uint8_t enable_fec;
    uint64_t total_app_bytes;
    uint64_t standby_path_app_bytes;
    uint32_t max_acked_mtu;
    uint32_t fec_recover_pkt_cnt;
    kvr_usec_t avg_close_time;
} kvr_conn_stats_t;

typedef struct kvr_conn_qos_stats_s {
    kvr_usec_t srtt;
    kvr_usec_t min_rtt;
    uint64_t inflight_bytes;
} kvr_conn_qos_stats_t;

typedef struct kvr_conn_public_local_trans_settings_s {
    uint64_t max_datagram_frame_size;
    uint8_t datagram_redundancy;
} kvr_conn_public_local_trans_settings_t;

typedef struct kvr_conn_public_remote_trans_settings_s {
    uint64_t max_datagram_frame_size;
} kvr_conn_public_remote_trans_settings_t;

typedef enum kvr_conn_settings_type_e {
    KVR_CONN_SETTINGS_DEFAULT = 0,
    KVR_CONN_SETTINGS_LOW_DELAY = 1,
} kvr_conn_settings_type_t;

/* Takes every datagram of a connection instead of the socket callbacks. */
typedef kvr_int_t (*kvr_conn_pkt_filter_pt)(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                            socklen_t peer_addrlen, void *cb_user_data);

/* Statistics of the connection with source ID cid; zeroed (every path entry
 * unused) when there is none. */
KVR_EXPORT_API kvr_conn_stats_t kvr_conn_get_stats(kvr_engine_t *engine, const kvr_cid_t *cid);
/* RTT of the initial path (once measured) and bytes in flight over all paths. */
KVR_EXPORT_API kvr_conn_qos_stats_t kvr_conn_get_qos_stats(kvr_engine_t *engine, const kvr_cid_t *cid);
/* The initial path's latest RTT sample in microseconds, 0 without one. */
KVR_EXPORT_API kvr_usec_t kvr_conn_get_lastest_rtt(kvr_engine_t *engine, const kvr_cid_t *cid);
/* Idle timeout in ms before the handshake completes (server side). */
KVR_EXPORT_API void kvr_conn_set_init_idle_timeout(kvr_connection_t *conn, uint64_t ms);
/* Client or server. */
KVR_EXPORT_API kvr_conn_type_t kvr_conn_get_type(kvr_connection_t *conn);
/* From now on every datagram of the connection goes to pf instead of the
 * socket callbacks. */
KVR_EXPORT_API void kvr_conn_set_pkt_filter_callback(kvr_connection_t *conn, kvr_conn_pkt_filter_pt pf,
                                                     void *pf_ud);
/* Back to the socket callbacks. NULL is ignored. */
KVR_EXPORT_API void kvr_conn_unset_pkt_filter_callback(kvr_connection_t *conn);
/* The library's default connection settings, or the low-delay variant. */
KVR_EXPORT_API kvr_conn_settings_t kvr_conn_get_conn_settings_template(kvr_conn_settings_type_t settings_type);
/* The local max_datagram_frame_size (and the datagram_redundancy setting). */
KVR_EXPORT_API kvr_conn_public_local_trans_settings_t kvr_conn_get_public_local_trans_settings(kvr_connection_t *conn);
/* A new max_datagram_frame_size is announced in the transport parameters
 * not yet sent. NULL arguments are ignored. */
KVR_EXPORT_API void kvr_conn_set_public_local_trans_settings(kvr_connection_t *conn,
                                                             const kvr_conn_public_local_trans_settings_t *settings);
/* The peer's max_datagram_frame_size; the setter restores a remembered one. */
KVR_EXPORT_API kvr_conn_public_remote_trans_settings_t kvr_conn_get_public_remote_trans_settings(
    kvr_connection_t *conn);
KVR_EXPORT_API void kvr_conn_set_public_remote_trans_settings(kvr_connection_t *conn,
                                                              const kvr_conn_public_remote_trans_settings_t *settings);
/* Number of active paths of the connection with source ID cid, 0 without one. */
KVR_EXPORT_API size_t kvr_conn_available_paths(kvr_engine_t *engine, const kvr_cid_t *cid);
/* Sends a PING on the connection of the source ID; its acknowledgement is
 * reported through conn_ping_acked with ping_user_data. 0, -KVR_ECONN_NFOUND
 * or the write error. */
KVR_EXPORT_API kvr_int_t kvr_conn_send_ping(kvr_engine_t *engine, const kvr_cid_t *cid, void *ping_user_data);


/* ---- Streams ---- */

typedef enum kvr_stream_direction_e {
    KVR_STREAM_BIDI = 0,
    KVR_STREAM_UNI = 1,
} kvr_stream_direction_t;

typedef struct kvr_stream_settings_s {
    uint64_t recv_rate_bytes_per_sec; /* 0: no receive-rate window */
} kvr_stream_settings_t;

/* Opens a client bidirectional stream on the connection of source ID cid;
 * settings may be NULL. NULL when the connection is unknown, closing or out
 * of stream credit. */
KVR_EXPORT_API kvr_stream_t *kvr_stream_create(kvr_engine_t *engine, const kvr_cid_t *cid,
                                               kvr_stream_settings_t *settings, void *user_data);
/* Opens a local stream of the direction on conn, of this endpoint's role. */
KVR_EXPORT_API kvr_stream_t *kvr_stream_create_with_direction(kvr_connection_t *conn, kvr_stream_direction_t dir,
                                                              void *user_data);
KVR_EXPORT_API kvr_stream_direction_t kvr_stream_get_direction(kvr_stream_t *stream);
KVR_EXPORT_API kvr_stream_id_t kvr_stream_id(kvr_stream_t *stream);
KVR_EXPORT_API void kvr_stream_set_user_data(kvr_stream_t *stream, void *user_data);
/* The connection's user data, and its application protocol's object. */
KVR_EXPORT_API void *kvr_get_conn_user_data_by_stream(kvr_stream_t *stream);
KVR_EXPORT_API void *kvr_get_conn_alp_user_data_by_stream(kvr_stream_t *stream);
/* Resets what is still open of the stream with error 0x10c. */
KVR_EXPORT_API kvr_int_t kvr_stream_close(kvr_stream_t *stream);
/* Resets the send side (RESET_STREAM, or RESET_STREAM_AT after
 * kvr_stream_set_reliable_size): 0, -KVR_EPARAM, -KVR_ESTATE, or -KVR_EAGAIN
 * while fewer bytes than the reliable size were written. */
KVR_EXPORT_API kvr_int_t kvr_stream_reset(kvr_stream_t *stream, uint64_t error_code);
/* The prefix a later reset still delivers (needs the peer's reset_stream_at
 * and a completed handshake for a non-zero size). */
KVR_EXPORT_API kvr_int_t kvr_stream_set_reliable_size(kvr_stream_t *stream, uint64_t reliable_size);
/* Bytes accepted (0 for a FIN without data), or -KVR_CLOSING,
 * -KVR_ESTREAM_RESET, -KVR_EAGAIN (nothing accepted now), -KVR_EPARAM. */
KVR_EXPORT_API ssize_t kvr_stream_send(kvr_stream_t *stream, const unsigned char *send_data, size_t send_data_size,
                                       uint8_t fin);
/* Bytes copied (0 with *fin 1 when only the FIN is delivered), -KVR_EAGAIN
 * when nothing is readable, -KVR_ESTREAM_RESET once the peer reset it. */
KVR_EXPORT_API ssize_t kvr_stream_recv(kvr_stream_t *stream, unsigned char *recv_buf, size_t recv_buf_size,
                                       uint8_t *fin);
/* Applies a receive rate (needs enable_stream_rate_limit): 0 or -KVR_EPARAM. */
KVR_EXPORT_API kvr_int_t kvr_stream_update_settings(kvr_stream_t *stream, kvr_stream_settings_t *settings);

/* ---- Datagrams ---- */

typedef enum kvr_data_qos_level_e {
    KVR_DATA_QOS_HIGHEST = 1,
    KVR_DATA_QOS_HIGH = 2,
    KVR_DATA_QOS_MEDIUM = 3,
    KVR_DATA_QOS_NORMAL = 4,
    KVR_DATA_QOS_LOW = 5,
    KVR_DATA_QOS_LOWEST = 6,
    KVR_DATA_QOS_PROBING = 7,
} kvr_data_qos_level_t;

/* The largest datagram payload sendable now (0 when none). */
KVR_EXPORT_API size_t kvr_datagram_get_mss(kvr_connection_t *conn);
/* The context handed to every datagram callback; recomputes the MSS. */
KVR_EXPORT_API void kvr_datagram_set_user_data(kvr_connection_t *conn, void *dgram_data);
KVR_EXPORT_API void *kvr_datagram_get_user_data(kvr_connection_t *conn);
/* Sends one datagram: 0 with its id in *dgram_id (when not NULL), or
 * -KVR_EPARAM, -KVR_CLOSING, -KVR_EAGAIN (not now), -KVR_EDGRAM_NOT_SUPPORTED,
 * -KVR_EDGRAM_TOO_LARGE or a write error. */
KVR_EXPORT_API kvr_int_t kvr_datagram_send(kvr_connection_t *conn, const void *data, size_t data_len,
                                           uint64_t *dgram_id, kvr_data_qos_level_t qos_level);
/* Sends the entries in order until one cannot go; *sent_cnt and *sent_bytes
 * tell how many went, their ids land in dgram_id_list when given. */
KVR_EXPORT_API kvr_int_t kvr_datagram_send_multiple(kvr_connection_t *conn, const struct iovec *iov,
                                                    uint64_t *dgram_id_list, size_t iov_size, size_t *sent_cnt,
                                                    size_t *sent_bytes, kvr_data_qos_level_t qos_level);


#ifdef __cplusplus
}
#endif

#endif
