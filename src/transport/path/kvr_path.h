// One network path of a connection: its connection IDs and addresses,
// validation state and application status, its send controller and
// packet-number control, the four schedule buffers the path scheduler fills,
// the reinjection buffer and counters.
#ifndef KVR_TRANSPORT_PATH_PATH_H
#define KVR_TRANSPORT_PATH_PATH_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/conn/kvr_timer.h"

struct kvr_send_ctl_t;
struct kvr_pn_ctl_t;
struct kvr_send_queue_t;
struct kvr_packet_out_t;
struct kvr_recv_timestamps_info_t;

// States compare by their order (at most ACTIVE, above CLOSING).
typedef enum {
    KVR_PATH_STATE_INIT = 0,
    KVR_PATH_STATE_VALIDATING = 1,
    KVR_PATH_STATE_ACTIVE = 2,
    KVR_PATH_STATE_CLOSING = 3,
    KVR_PATH_STATE_CLOSED = 4,
} kvr_path_state_t;

// Bits of path_flag. The three should-ack bits (one per space) come with
// the receive records.
typedef uint32_t kvr_path_flag_t;
// A status change waits for validation and must then be sent.
inline constexpr kvr_path_flag_t KVR_PATH_FLAG_SEND_STATUS = 1;
// A status received from the peer waits for validation.
inline constexpr kvr_path_flag_t KVR_PATH_FLAG_RECV_STATUS = 2;
inline constexpr kvr_path_flag_t KVR_PATH_FLAG_SOCKET_ERROR = 4;
static_assert(KVR_PATH_FLAG_SHOULD_ACK_INIT == 8 && KVR_PATH_FLAG_SHOULD_ACK_HSK == 16 &&
              KVR_PATH_FLAG_SHOULD_ACK_01RTT == 32);

// Index of path_schedule_buf.
typedef enum {
    KVR_SEND_TYPE_NORMAL = 0,
    KVR_SEND_TYPE_NORMAL_HIGH_PRI = 1,
    KVR_SEND_TYPE_RETRANS = 2,
    KVR_SEND_TYPE_PTO_PROBE = 3,
    KVR_SEND_TYPE_N = 4,
} kvr_send_type_t;

// Even = available, odd = not; class / 2 is the quality HIGH, MID, LOW.
typedef enum {
    KVR_PATH_CLASS_AVAILABLE_HIGH = 0,
    KVR_PATH_CLASS_STANDBY_HIGH = 1,
    KVR_PATH_CLASS_AVAILABLE_MID = 2,
    KVR_PATH_CLASS_STANDBY_MID = 3,
    KVR_PATH_CLASS_AVAILABLE_LOW = 4,
    KVR_PATH_CLASS_STANDBY_LOW = 5,
    KVR_PATH_CLASS_PERF_CLASS_SIZE = 6,
} kvr_path_perf_class_t;

struct kvr_path_metrics_t {
    uint64_t path_id;
    uint64_t path_pkt_recv_count;
    uint64_t path_pkt_send_count;
    uint64_t path_send_bytes;
    uint64_t path_send_reinject_bytes;
    uint64_t path_recv_bytes;
    uint64_t path_recv_reinject_bytes;
    uint64_t path_recv_effective_bytes;
    uint64_t path_recv_effective_reinject_bytes;
    uint64_t path_srtt;
    uint8_t path_app_status;
};

struct kvr_path_ctx_t {
    uint64_t path_id;  // 0 for the initial path
    kvr_cid_t path_scid;
    kvr_cid_t path_dcid;
    alignas(8) unsigned char peer_addr[KVR_CONN_ADDR_LEN];
    alignas(8) unsigned char local_addr[KVR_CONN_ADDR_LEN];
    socklen_t peer_addrlen;  // 0 = not set
    socklen_t local_addrlen;
    char addr_str[KVR_CONN_ADDR_STR_LEN];
    socklen_t addr_str_len;  // 0 whenever an address changes, so the text is rebuilt
    uint32_t rebinding_count;
    uint32_t rebinding_valid;
    alignas(8) unsigned char rebinding_addr[KVR_CONN_ADDR_LEN];
    socklen_t rebinding_addrlen;
    int rebinding_check_response;
    kvr_path_state_t path_state;
    unsigned char path_challenge_data[8];
    kvr_path_flag_t path_flag;
    kvr_app_path_status_t app_path_status;
    kvr_app_path_status_t next_app_path_state;  // requested before validation
    uint64_t app_path_status_send_seq_num;
    uint64_t app_path_status_recv_seq_num;
    kvr_usec_t last_app_path_status_changed_time;
    kvr_send_ctl_t *path_send_ctl;  // owns the path's timer manager
    kvr_pn_ctl_t *path_pn_ctl;
    kvr_list_head_t path_schedule_buf[KVR_SEND_TYPE_N];
    // Congestion-controlled bytes of buffered packets that count in flight.
    uint32_t path_schedule_bytes;
    kvr_list_head_t path_reinj_tmp_buf;  // reinjected copies waiting for the NORMAL buffer
    kvr_connection_t *parent_conn;
    kvr_list_head_t path_list;  // link in the connection's path list
    kvr_path_metrics_t path_metrics;
    kvr_usec_t path_create_time;
    kvr_usec_t path_destroy_time;  // reported when non-zero
    uint32_t standby_probe_count;
    uint32_t app_path_status_changed_count;
    size_t curr_pkt_out_size;
    size_t path_max_pkt_out_size;
    kvr_recv_timestamps_info_t *recv_ts_info;  // only with receive timestamps negotiated
};

// ---- lifecycle ----

kvr_path_ctx_t *kvr_path_create(kvr_connection_t *conn, kvr_cid_t *scid, kvr_cid_t *dcid, uint64_t path_id);
kvr_int_t kvr_path_init(kvr_path_ctx_t *path, kvr_connection_t *conn);
kvr_path_ctx_t *kvr_conn_create_path_inner(kvr_connection_t *conn, kvr_cid_t *scid, kvr_cid_t *dcid,
                                           kvr_app_path_status_t path_status, uint64_t path_id);
kvr_int_t kvr_path_validate(kvr_path_ctx_t *path);
kvr_int_t kvr_path_immediate_close(kvr_path_ctx_t *path);
kvr_int_t kvr_path_closed(kvr_path_ctx_t *path);
void kvr_path_destroy(kvr_path_ctx_t *path);
kvr_int_t kvr_set_application_path_status(kvr_path_ctx_t *path, kvr_app_path_status_t status, bool is_tx);

// ---- lookups ----

kvr_path_ctx_t *kvr_conn_find_path_by_path_id(kvr_connection_t *conn, uint64_t path_id);
kvr_path_ctx_t *kvr_conn_find_path_by_scid(kvr_connection_t *conn, kvr_cid_t *scid);
bool kvr_path_is_initial_path(const kvr_path_ctx_t *path);
kvr_msec_t kvr_path_get_idle_timeout(kvr_path_ctx_t *path);

// ---- addresses ----

// Same family and port, and the same IPv4 address or 16-byte IPv6 address.
// Any other family never matches.
bool kvr_is_same_addr(const struct sockaddr *sa1, const struct sockaddr *sa2);
bool kvr_is_same_addr_as_any_path(kvr_connection_t *conn, const struct sockaddr *peer_addr);

// ---- schedule buffers ----

// Unlinks the packet from its list onto the tail of head (one of the path's
// buffers) and accounts its congestion-controlled size.
void kvr_path_send_buffer_append(kvr_path_ctx_t *path, kvr_packet_out_t *packet_out, kvr_list_head_t *head);
void kvr_path_send_buffer_remove(kvr_path_ctx_t *path, kvr_packet_out_t *packet_out);
// Empties buffer send_type onto head, or by the packets' flags onto the
// connection's probe, lost or send list when head is NULL.
void kvr_path_send_buffer_clear(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_list_head_t *head,
                                kvr_send_type_t send_type);
void kvr_path_schedule_buf_pre_destroy(kvr_send_queue_t *send_queue, kvr_path_ctx_t *path);
inline bool kvr_path_schedule_buf_empty(const kvr_path_ctx_t *path) {
    for (const kvr_list_head_t &head : path->path_schedule_buf) {
        if (!kvr_list_empty(&head)) {
            return false;
        }
    }
    return true;
}
void kvr_path_move_unack_packets_from_conn(kvr_path_ctx_t *path, kvr_connection_t *conn);

// ---- window and class ----

bool kvr_path_is_full(kvr_path_ctx_t *path);
kvr_path_perf_class_t kvr_path_get_perf_class(kvr_path_ctx_t *path);
double kvr_conn_recent_loss_rate(kvr_connection_t *conn);
kvr_int_t kvr_path_standby_probe(kvr_path_ctx_t *path);
// 0, or the random generator's negative code.
kvr_int_t kvr_generate_path_challenge_data(kvr_connection_t *conn, kvr_path_ctx_t *path);

// ---- statistics ----

// Per-path arrays (stream and request counters, statistics records) hold
// path ids 0..7 only; anything above is out of range and never indexed.
inline bool kvr_path_id_in_stats_range(uint64_t path_id) { return path_id < KVR_MAX_PATHS_COUNT; }
void kvr_conn_path_metrics_print(kvr_connection_t *conn, kvr_conn_stats_t *stats);
// paths_info, total_app_bytes and standby_path_app_bytes over the first 8
// paths past validation; send_ctl_only also leaves out paths without a send
// controller.
void kvr_conn_paths_info_fill(kvr_connection_t *conn, kvr_conn_stats_t *stats, bool send_ctl_only);
void kvr_path_record_info(kvr_path_ctx_t *path, kvr_path_info_t *path_info);

#endif
