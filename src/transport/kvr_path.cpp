/*
 * Finds paths by ID and recognises the initial path by comparing IDs, not pointers; without an
 * initial path the answer is false.
 */
#include "src/transport/kvr_path.h"

#include "src/transport/kvr_multipath.h"

kvr_path_ctx_t *kvr_conn_find_path_by_path_id(kvr_connection_t *conn, uint64_t path_id) {
    return kvr_get_path_ctx(conn, path_id);
}

bool kvr_path_is_initial_path(const kvr_path_ctx_t *path) {
    const kvr_path_ctx_t *initial = path->parent_conn->conn_initial_path;
    return initial != nullptr && initial->path_id == path->path_id;
}
