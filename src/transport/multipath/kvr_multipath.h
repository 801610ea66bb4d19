// Network paths of a connection: path 0 from creation on, address binding
// and multipath negotiation (the path record is kvr_path.h's).
#ifndef KVR_TRANSPORT_MULTIPATH_MULTIPATH_H
#define KVR_TRANSPORT_MULTIPATH_MULTIPATH_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"

// Path 0 from the connection's user source ID and current destination ID,
// active at once: 0 or -KVR_EMP_CREATE_PATH.
kvr_int_t kvr_conn_init_paths_list(kvr_connection_t *conn);
void kvr_conn_destroy_paths_list(kvr_connection_t *conn);
// Binds addresses to a path: 0, -KVR_EMP_PATH_NOT_FOUND, -KVR_EMP_PATH_STATE_ERROR
// for a path other than 0 that is not validating, -KVR_ENOBUF for an address
// longer than 28 bytes, or the refusal of path_created_notify.
kvr_int_t kvr_conn_server_init_path_addr(kvr_connection_t *conn, uint64_t path_id, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen);
// The connection's addresses into the initial path; 0.
kvr_int_t kvr_conn_client_init_path_addr(kvr_connection_t *conn);
kvr_path_ctx_t *kvr_get_path_ctx(kvr_connection_t *conn, uint64_t path_id);

// ---- negotiation ----

kvr_multipath_mode_t kvr_conn_enable_multipath(kvr_connection_t *conn);
kvr_multipath_version_t kvr_conn_multipath_version_negotiation(kvr_connection_t *conn);
// 0 for version 10, else -KVR_EMP_INVALID_MP_VERTION.
kvr_int_t kvr_conn_is_current_mp_version_supported(kvr_multipath_version_t version);

// Packet-number control of a path, in the connection's pool; NULL on failure.
kvr_pn_ctl_t *kvr_pn_ctl_create(kvr_connection_t *conn);
// The path's control, the initial path's when path is NULL.
kvr_pn_ctl_t *kvr_get_pn_ctl(kvr_connection_t *conn, kvr_path_ctx_t *path);

#endif
