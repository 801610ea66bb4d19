// Connection operations: path-MTU discovery, key-update confirmation,
// PATH_CHALLENGE for a peer's new address.
#ifndef KVR_TRANSPORT_CONN_CONN_INTERFACE_H
#define KVR_TRANSPORT_CONN_CONN_INTERFACE_H

#include <kavri/kavri.h>

struct kvr_path_ctx_t;

kvr_int_t kvr_conn_try_to_enable_pmtud(kvr_connection_t *conn);
kvr_int_t kvr_conn_confirm_key_update(kvr_connection_t *conn);
kvr_int_t kvr_conn_send_path_challenge(kvr_connection_t *conn, kvr_path_ctx_t *path);

#endif
