/*
 * Keeps the connection's list of paths, binds socket addresses to them and settles whether both
 * ends use multipath. Path 0 is created first and remembered as conn_initial_path, which the
 * packet-number lookup and the client's address binding fall back on. Binding addresses to a later
 * path also decides its fate: a peer address already used by an active path closes it, otherwise
 * the application is notified and may refuse it. Negotiation reads the local and remote settings,
 * so the remote ones must have arrived before it runs.
 */
#include "src/transport/multipath/kvr_multipath.h"

#include <cstring>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

namespace {

// The multipath draft's protocol-violation code.
constexpr uint64_t kMpProtocolViolation = 0x1001d76d3ded42f3ULL;

// Gives a view into the byte buffer, not a copy, so the result is valid only as long as the path
// that holds the buffer.
const struct sockaddr *as_sockaddr(const unsigned char *buf) { return reinterpret_cast<const struct sockaddr *>(buf); }

}  // namespace

// A record whose initialisation fails is not released here; it stays in the connection's pool.
kvr_pn_ctl_t *kvr_pn_ctl_create(kvr_connection_t *conn) {
    auto *pn_ctl = static_cast<kvr_pn_ctl_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_pn_ctl_t)));
    if (pn_ctl == nullptr || kvr_pn_ctl_init(pn_ctl) != 0) {
        return nullptr;
    }
    return pn_ctl;
}

// Still yields NULL when the connection has no initial path, so callers must check the result.
kvr_pn_ctl_t *kvr_get_pn_ctl(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    if (path == nullptr) {
        path = conn->conn_initial_path;
    }
    return path != nullptr ? path->path_pn_ctl : nullptr;
}

// Walks the list from its head and returns the first match, so the cost grows with the number of
// paths.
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

kvr_int_t kvr_conn_init_paths_list(kvr_connection_t *conn) {
    kvr_path_ctx_t *path = kvr_conn_create_path_inner(conn, &conn->scid_set.user_scid, &conn->dcid_set.current_dcid,
                                                      KVR_APP_PATH_STATUS_AVAILABLE, 0);
    // Stored before the check, so after a failure the field is NULL and later lookups see that
    // there is no initial path.
    conn->conn_initial_path = path;
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_create_path_inner fail|");
        return -KVR_EMP_CREATE_PATH;
    }
    return 0;
}

void kvr_conn_destroy_paths_list(kvr_connection_t *conn) {
    kvr_list_head_t *pos, *n;
    // The safe form fetches the next entry in advance, because the current path is destroyed
    // inside the loop.
    kvr_list_for_each_safe(pos, n, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // Unlinked first, so the list no longer refers to the path while it is being destroyed.
        kvr_list_del_init(pos);
        kvr_path_destroy(path);
    }
    // The initial path was one of those just destroyed, so the pointer must not outlive the loop.
    conn->conn_initial_path = nullptr;
}

kvr_int_t kvr_conn_server_init_path_addr(kvr_connection_t *conn, uint64_t path_id, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen) {
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        return -KVR_EMP_PATH_NOT_FOUND;
    }
    // Path 0 is active from creation and so exempt. Other paths can be bound only while they are
    // validating.
    if (path_id != 0 && path->path_state != KVR_PATH_STATE_VALIDATING) {
        return -KVR_EMP_PATH_STATE_ERROR;
    }
    if (local_addr != nullptr && local_addrlen != 0) {
        // Checked before the copy, since the field is a fixed array. An IPv6 address of 28 bytes
        // just fits, and one of 29 is refused.
        if (local_addrlen > sizeof(path->local_addr)) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|local addr too large|addr_len:%d|", static_cast<int32_t>(local_addrlen));
            return -KVR_ENOBUF;
        }
        std::memcpy(path->local_addr, local_addr, local_addrlen);
        path->local_addrlen = local_addrlen;
        // The new address outdates the path's address text, so its length is reset.
        path->addr_str_len = 0;
    }
    if (peer_addr != nullptr && peer_addrlen != 0) {
        // On this error a local address given in the same call has already been stored.
        if (peer_addrlen > sizeof(path->peer_addr)) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|peer addr too large|addr_len:%d|", static_cast<int32_t>(peer_addrlen));
            return -KVR_ENOBUF;
        }
        std::memcpy(path->peer_addr, peer_addr, peer_addrlen);
        path->peer_addrlen = peer_addrlen;
        path->addr_str_len = 0;
    }
    kvr_engine_t *engine = conn->engine;
    // Path 0 skips both the conflict search and the notification and goes straight to the final
    // log line.
    if (path_id != 0) {
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->conn_paths_list) {
            auto *other = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
            // Only other active paths with a known peer address can conflict.
            if (other == path || other->path_state != KVR_PATH_STATE_ACTIVE || other->peer_addrlen == 0 ||
                !kvr_is_same_addr(as_sockaddr(other->peer_addr), as_sockaddr(path->peer_addr))) {
                continue;
            }
            // The new path gives way and the existing one stays. The function still returns 0 and
            // sends no notification, so the result does not tell the caller about the close.
            kvr_path_immediate_close(path);
            if (conn->log != nullptr && KVR_LOG_STATS <= conn->log->log_level) {
                // The connection's text is cached first: building it reuses
                // the engine's address buffers that the two IPs go into.
                const char *conn_text = kvr_conn_addr_str(conn);
                const char *cur = kvr_peer_addr_str(engine, as_sockaddr(path->peer_addr), path->peer_addrlen);
                // The local-address helper formats a peer address here on purpose: it uses the
                // other engine buffer, so the text in cur survives until the log call.
                const char *conflict = kvr_local_addr_str(engine, as_sockaddr(other->peer_addr), other->peer_addrlen);
                kvr_log(conn->log, KVR_LOG_STATS,
                        "|MP|path:%ui|conn:%s|cannot activate this path, due to the same IP|curIP:%s|conflictIP:%s|",
                        path->path_id, conn_text, cur, conflict);
            }
            return 0;
        }
        if (conn->transport_cbs.path_created_notify != nullptr) {
            // The scope object lives to the end of this block and so covers the whole callback.
            kvr_engine_callback_scope in_cb(conn->engine);
            const int ret = conn->transport_cbs.path_created_notify(conn, &conn->scid_set.user_scid, path->path_id,
                                                                     conn->user_data);
            // The application's value is returned unchanged. The addresses copied above remain in
            // the path.
            if (ret != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|path_created_notify fail|path:%ui|", path->path_id);
                return ret;
            }
        }
    }
    kvr_log(conn->log, KVR_LOG_STATS, "|path:%ui|%s|", path->path_id,
            kvr_peer_addr_str(engine, as_sockaddr(path->peer_addr), path->peer_addrlen));
    return 0;
}

// Having no initial path counts as success. The lengths are copied even when they are 0, so an
// unknown address on the connection also becomes unknown on the path.
kvr_int_t kvr_conn_client_init_path_addr(kvr_connection_t *conn) {
    kvr_path_ctx_t *path = conn->conn_initial_path;
    if (path == nullptr) {
        return 0;
    }
    if (conn->peer_addrlen != 0) {
        std::memcpy(path->peer_addr, conn->peer_addr, conn->peer_addrlen);
    }
    path->peer_addrlen = conn->peer_addrlen;
    if (conn->local_addrlen != 0) {
        std::memcpy(path->local_addr, conn->local_addr, conn->local_addrlen);
    }
    path->local_addrlen = conn->local_addrlen;
    path->addr_str_len = 0;
    return 0;
}

// ---- negotiation ----

kvr_multipath_mode_t kvr_conn_enable_multipath(kvr_connection_t *conn) {
    const kvr_trans_settings_t &l = conn->local_settings;
    const kvr_trans_settings_t &r = conn->remote_settings;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_conn_enable_multipath|%d|%d|", static_cast<int32_t>(l.enable_multipath),
            static_cast<int32_t>(r.enable_multipath));
    // Both ends must have the value 1 exactly; anything else leaves multipath off.
    if (l.enable_multipath != 1 || r.enable_multipath != 1) {
        return KVR_CONN_NOT_ENABLE_MP;
    }
    // Multipath tells paths apart by connection ID, which an empty ID cannot do. This is recorded
    // as a connection error, unlike the plain refusal above.
    if (conn->dcid_set.current_dcid.cid_len == 0 || conn->scid_set.user_scid.cid_len == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|zero-length DCID|");
        kvr_conn_record_error(conn, kMpProtocolViolation);
        return KVR_CONN_NOT_ENABLE_MP;
    }
    conn->local_max_path_id = l.init_max_path_id;
    conn->remote_max_path_id = r.init_max_path_id;
    // Path IDs are bounded by the stricter end: limits of 8 and 4 give 4. The three limits are
    // written only once multipath is accepted.
    conn->curr_max_path_id = std::min(l.init_max_path_id, r.init_max_path_id);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|1RTT_transport_params|max_path_id:local:%ui|max_path_id:remote:%ui|",
            conn->local_max_path_id, conn->remote_max_path_id);
    return KVR_CONN_ENABLE_MP;
}

kvr_multipath_version_t kvr_conn_multipath_version_negotiation(kvr_connection_t *conn) {
    if (conn->local_settings.multipath_version == KVR_MULTIPATH_10 &&
        conn->remote_settings.multipath_version == KVR_MULTIPATH_10) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|multipath version negotiation succeed on multipath 0%d|",
                static_cast<int32_t>(KVR_MULTIPATH_10));
        return KVR_MULTIPATH_10;
    }
    return KVR_ERR_MULTIPATH_VERSION;
}

kvr_int_t kvr_conn_is_current_mp_version_supported(kvr_multipath_version_t version) {
    return version == KVR_MULTIPATH_10 ? 0 : -KVR_EMP_INVALID_MP_VERTION;
}
