// Network paths of a connection. Path 0 exists from creation on; this holds
// the calls connection set-up and teardown need (the record is kvr_path.h's).
#ifndef KVR_TRANSPORT_MULTIPATH_H
#define KVR_TRANSPORT_MULTIPATH_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"
#include "src/transport/kvr_path.h"
#include "src/transport/kvr_pn_ctl.h"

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
