/*
 * Creates, finds and tears down a connection's path records, each with its own packet-number
 * control. Records are allocated from the connection pool and linked into conn_paths_list, with
 * conn_initial_path as a shortcut to path 0. The initial path has to exist before its addresses
 * can be stored or its packet-number control looked up.
 */
#include "src/transport/kvr_multipath.h"

#include <cstring>

#include "src/common/kvr_time.h"
#include "src/transport/kvr_conn.h"

// If initialisation fails, the allocation is not handed back here; it remains in the connection
// pool.
kvr_pn_ctl_t *kvr_pn_ctl_create(kvr_connection_t *conn) {
    auto *pn_ctl = static_cast<kvr_pn_ctl_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_pn_ctl_t)));
    if (pn_ctl == nullptr || kvr_pn_ctl_init(pn_ctl) != 0) {
        return nullptr;
    }
    return pn_ctl;
}

// A null path stands for the initial one. The result is null when that does not exist either, as
// after kvr_conn_destroy_paths_list.
kvr_pn_ctl_t *kvr_get_pn_ctl(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    if (path == nullptr) {
        path = conn->conn_initial_path;
    }
    return path != nullptr ? path->path_pn_ctl : nullptr;
}

kvr_path_ctx_t *kvr_get_path_ctx(kvr_connection_t *conn, uint64_t path_id) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_id == path_id) {
            return path;
        }
    }
    return nullptr;
}

// Sets up path 0 as active and already validated. The ID sets must be filled beforehand, because
// the path takes its own copies of the current IDs.
kvr_int_t kvr_conn_init_paths_list(kvr_connection_t *conn) {
    // Path records live in the pool; their packet-number rings are freed
    // with the path list.
    auto *path = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_path_ctx_t)));
    if (path != nullptr) {
        path->path_pn_ctl = kvr_pn_ctl_create(conn);
    }
    // Both allocations are checked before the record is linked, so a half-built path never enters
    // the list.
    if (path == nullptr || path->path_pn_ctl == nullptr) {
        conn->conn_initial_path = nullptr;
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_create_path_inner fail|");
        return -KVR_EMP_CREATE_PATH;
    }
    path->path_id = 0;
    path->parent_conn = conn;
    // Zeroed list heads are not empty lists: every buffer walk needs them linked.
    for (kvr_list_head_t &head : path->path_schedule_buf) {
        kvr_init_list_head(&head);
    }
    kvr_init_list_head(&path->path_reinj_tmp_buf);
    kvr_cid_copy(&path->path_scid, &conn->scid_set.user_scid);
    kvr_cid_copy(&path->path_dcid, &conn->dcid_set.current_dcid);
    path->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
    path->path_state = KVR_PATH_STATE_ACTIVE;
    path->path_create_time = kvr_monotonic_now();
    kvr_list_add_tail(&path->path_list, &conn->conn_paths_list);
    conn->conn_initial_path = path;
    conn->create_path_count++;
    conn->validated_path_count++;
    conn->active_path_count++;
    return 0;
}

// Only the packet-number controls are destroyed; the records belong to the pool. Clearing
// conn_initial_path keeps later lookups from reaching an unlinked path.
void kvr_conn_destroy_paths_list(kvr_connection_t *conn) {
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        kvr_list_del_init(pos);
        if (path->path_pn_ctl != nullptr) {
            kvr_pn_ctl_destroy(path->path_pn_ctl);
        }
    }
    conn->conn_initial_path = nullptr;
}

kvr_int_t kvr_conn_server_init_path_addr(kvr_connection_t *conn, uint64_t path_id, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen) {
    kvr_path_ctx_t *path = kvr_get_path_ctx(conn, path_id);
    if (path == nullptr) {
        return -KVR_EMP_PATH_NOT_FOUND;
    }
    // All checks come before the first copy, so a rejected call leaves the stored addresses as
    // they were. A null address is accepted when its length is 0, and the stored length then
    // becomes 0.
    if (local_addrlen > sizeof(path->local_addr) || peer_addrlen > sizeof(path->peer_addr) ||
        (local_addrlen > 0 && local_addr == nullptr) || (peer_addrlen > 0 && peer_addr == nullptr)) {
        return -KVR_EPARAM;
    }
    if (local_addrlen > 0) {
        memcpy(path->local_addr, local_addr, local_addrlen);
    }
    path->local_addrlen = local_addrlen;
    if (peer_addrlen > 0) {
        memcpy(path->peer_addr, peer_addr, peer_addrlen);
    }
    path->peer_addrlen = peer_addrlen;
    return 0;
}
