// Network paths of a connection. Path 0 exists from creation on; this holds
// the record and the calls connection set-up and teardown need.
#ifndef KVR_TRANSPORT_MULTIPATH_H
#define KVR_TRANSPORT_MULTIPATH_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"
#include "src/transport/kvr_pn_ctl.h"

typedef enum {
    KVR_PATH_STATE_INIT = 0,
    KVR_PATH_STATE_VALIDATING = 1,
    KVR_PATH_STATE_ACTIVE = 2,
    KVR_PATH_STATE_CLOSING = 3,
    KVR_PATH_STATE_CLOSED = 4,
} kvr_path_state_t;

typedef enum {
    KVR_APP_PATH_STATUS_NONE = 0,
    KVR_APP_PATH_STATUS_STANDBY = 1,
    KVR_APP_PATH_STATUS_AVAILABLE = 2,
    KVR_APP_PATH_STATUS_FROZEN = 3,
} kvr_app_path_status_t;

struct kvr_path_metrics_t {
    uint64_t path_send_bytes;
    uint64_t path_recv_bytes;
    uint64_t path_app_send_bytes;
    uint64_t path_app_recv_bytes;
};

struct kvr_path_ctx_t {
    uint64_t path_id;
    kvr_cid_t path_scid;
    kvr_cid_t path_dcid;
    alignas(8) unsigned char peer_addr[28];
    alignas(8) unsigned char local_addr[28];
    socklen_t peer_addrlen;
    socklen_t local_addrlen;
    kvr_path_state_t path_state;
    kvr_app_path_status_t app_path_status;
    kvr_send_ctl_t *path_send_ctl;  // NULL until the send controller exists
    kvr_pn_ctl_t *path_pn_ctl;
    kvr_connection_t *parent_conn;
    kvr_list_head_t path_list;
    kvr_path_metrics_t path_metrics;
    kvr_usec_t path_create_time;
    kvr_usec_t path_destroy_time;
};

// Path 0 from the connection's user source ID and current destination ID,
// active at once: 0 or -KVR_EMP_CREATE_PATH.
kvr_int_t kvr_conn_init_paths_list(kvr_connection_t *conn);
void kvr_conn_destroy_paths_list(kvr_connection_t *conn);
// Binds addresses to a path: 0, -KVR_EMP_PATH_NOT_FOUND, or -KVR_EPARAM for
// an address longer than 28 bytes.
kvr_int_t kvr_conn_server_init_path_addr(kvr_connection_t *conn, uint64_t path_id, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen);
kvr_path_ctx_t *kvr_get_path_ctx(kvr_connection_t *conn, uint64_t path_id);

// Packet-number control of a path, in the connection's pool; NULL on failure.
kvr_pn_ctl_t *kvr_pn_ctl_create(kvr_connection_t *conn);
// The path's control, the initial path's when path is NULL.
kvr_pn_ctl_t *kvr_get_pn_ctl(kvr_connection_t *conn, kvr_path_ctx_t *path);

#endif
