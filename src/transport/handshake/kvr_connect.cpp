/*
 * Builds a client connection from the caller's settings and drives its first step through the
 * engine. Arguments are checked before anything is allocated; then connection IDs are made, the
 * connection is created, and TLS, the remembered 0-RTT limits, ALPN, token and address are set up
 * in that order. The application is notified next, and only then is the connection queued and run.
 * A failure after creation takes the connection off the active queue and destroys it, so the
 * caller gets either a live connection or null.
 */
#include "src/transport/handshake/kvr_connect.h"

#include <netinet/in.h>

#include <cstring>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_transport_params.h"

namespace {

// Fills cid from the caller's bytes when specify is exactly 1, otherwise generates one. Given
// bytes are read for the engine's configured cid_len, so the buffer must hold at least that many.
kvr_int_t make_cid(kvr_engine_t *engine, uint8_t specify, const unsigned char *given, kvr_cid_t *cid) {
    if (specify == 1) {
        kvr_cid_set(cid, given, engine->config->cid_len);
        cid->cid_seq_num = 0;
        cid->path_id = 0;
        return 0;
    }
    if (kvr_generate_cid(engine, nullptr, cid, 0) != 0) {
        return -1;
    }
    cid->path_id = 0;
    return 0;
}

// The local transport parameters travel in the ClientHello, so they are encoded before the TLS
// instance exists. Whatever shapes them has to be set on the connection by then.
kvr_int_t create_client_tls(kvr_connection_t *conn, const char *server_host, int no_crypto_flag,
                            const kvr_conn_ssl_config_t *ssl_config, const char *alpn) {
    uint8_t tp[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t tp_len = 0;
    const kvr_int_t ret = kvr_conn_encode_local_tp(conn, tp, sizeof tp, &tp_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|encode transport parameter error|ret:%d", ret);
        return ret;
    }
    // TLS copies what it keeps; these views live for the call only.
    kvr_tls_config_t cfg{};
    cfg.cert_verify_flag = ssl_config->cert_verify_flag;
    // Only the value 1 turns the option on; a 2 from the caller ends up as 0.
    cfg.no_crypto_flag = no_crypto_flag == 1 ? 1 : 0;
    cfg.tls_groups = const_cast<char *>(kvr_tls_groups_of(ssl_config->tls_groups));
    // Pointer and length are kept in step: a null ticket with length 50, or a ticket with length
    // 0, both become null and 0.
    cfg.session_ticket = ssl_config->session_ticket_len > 0 ? ssl_config->session_ticket_data : nullptr;
    cfg.session_ticket_len = cfg.session_ticket != nullptr ? ssl_config->session_ticket_len : 0;
    cfg.alpn = const_cast<char *>(alpn);
    cfg.hostname = const_cast<char *>(server_host);
    cfg.trans_params = tp;
    cfg.trans_params_len = tp_len;
    cfg.reset_stream_at = conn->local_settings.reset_stream_at ? 1 : 0;
    // The Initial keys are derived from original_dcid, so it must already be filled in.
    return kvr_conn_create_tls(conn, &cfg, &conn->original_dcid);
}

void install_remembered_params(kvr_connection_t *conn, const kvr_conn_ssl_config_t *ssl_config) {
    if (ssl_config->transport_parameter_data == nullptr || ssl_config->transport_parameter_data_len == 0) {
        return;
    }
    kvr_transport_params_t params;
    kvr_init_transport_params(&params);
    // Text that does not read leaves the connection without remembered limits.
    if (kvr_read_transport_params(ssl_config->transport_parameter_data, ssl_config->transport_parameter_data_len,
                                  &params) != 0) {
        return;
    }
    // Applies the limits stored with an earlier session, which let 0-RTT data be sized before the
    // server's own parameters arrive.
    kvr_conn_set_early_remote_transport_params(conn, &params);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|0RTT_transport_params|max_datagram_frame_size:%ui|",
            conn->remote_settings.max_datagram_frame_size);
}

// Steps after the connection exists; a failure is cleaned up by the caller.
kvr_int_t build_client(kvr_connection_t *conn, const unsigned char *token, unsigned token_len, const char *server_host,
                       int no_crypto_flag, const kvr_conn_ssl_config_t *ssl_config, const char *alpn,
                       const struct sockaddr *peer_addr, socklen_t peer_addrlen) {
    // Comes first because create_client_tls derives the Initial keys from this copy.
    kvr_cid_copy(&conn->original_dcid, &conn->dcid_set.current_dcid);
    // Creating the stream on a client also marks it ready to write, which is how the ClientHello
    // gets picked up by the first write pass.
    kvr_crypto_stream_t *stream = kvr_create_crypto_stream(conn, KVR_ENC_LEV_INIT, nullptr);
    if (stream == nullptr) {
        return -KVR_EMALLOC;
    }
    conn->crypto_stream[KVR_ENC_LEV_INIT] = stream;
    // Set ahead of create_client_tls, which encodes the local parameters.
    conn->local_settings.no_crypto = no_crypto_flag == 1 ? 1 : 0;
    kvr_int_t ret = create_client_tls(conn, server_host, no_crypto_flag, ssl_config, alpn);
    if (ret != 0) {
        return ret;
    }
    install_remembered_params(conn, ssl_config);
    ret = kvr_conn_client_on_alpn(conn, reinterpret_cast<const unsigned char *>(alpn), std::strlen(alpn));
    if (ret != 0) {
        return ret;
    }
    kvr_datagram_record_mss(conn);
    // The length was checked against KVR_MAX_TOKEN_LEN by kvr_client_connect and is not checked
    // again. The test also keeps a null token away from memcpy.
    if (token_len > 0) {
        std::memcpy(conn->conn_token, token, token_len);
    }
    conn->conn_token_len = token_len;
    // The address is optional. The length that arrives here is already cut to the address itself.
    if (peer_addr != nullptr && peer_addrlen != 0) {
        ret = kvr_conn_set_peer_addr(conn, peer_addr, peer_addrlen);
        if (ret != 0) {
            return ret;
        }
    }
    kvr_conn_client_init_path_addr(conn);
    if (kvr_path_ctx_t *path = conn->conn_initial_path; path != nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|conn_addr:%s|cp_addr_len:%d|pp_addr_len:%d|", path->path_id,
                kvr_conn_addr_str(conn), static_cast<int32_t>(conn->peer_addrlen),
                static_cast<int32_t>(path->peer_addrlen));
    }
    return 0;
}

void destroy_half_made(kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_INFO, "|destroy conn as create failure|conn:%p|%s", static_cast<void *>(conn),
            kvr_conn_addr_str(conn));
    // Saved beforehand because conn cannot be read after kvr_conn_destroy.
    kvr_log_t *log = conn->engine->log;
    // Creating the Initial crypto stream already queued it to run.
    kvr_engine_remove_active_queue(conn->engine, conn);
    kvr_conn_destroy(conn);
    kvr_log(log, KVR_LOG_ERROR, "|create connection error|");
}

}  // namespace

// Trims the given length to what the family needs. On Linux an AF_INET address passed with 128
// bytes yields 16, while one passed with 8 is refused. Other families keep the given length,
// subject to the same upper limit, and *own is written only on success.
kvr_int_t kvr_sockaddr_own_len(const struct sockaddr *addr, socklen_t given, socklen_t *own) {
    socklen_t need = given;
    if (addr != nullptr && given >= sizeof(addr->sa_family)) {
        if (addr->sa_family == AF_INET) {
            need = sizeof(struct sockaddr_in);
        } else if (addr->sa_family == AF_INET6) {
            need = sizeof(struct sockaddr_in6);
        }
    }
    if (given < need || need > KVR_CONN_ADDR_LEN) {
        return -KVR_EPARAM;
    }
    *own = need;
    return 0;
}

kvr_connection_t *kvr_client_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                                     const unsigned char *token, unsigned token_len, const char *server_host,
                                     int no_crypto_flag, const kvr_conn_ssl_config_t *conn_ssl_config,
                                     const char *alpn, const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                     void *user_data) {
    if (engine == nullptr || alpn == nullptr) {
        return nullptr;
    }
    if (conn_ssl_config == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|kvr_conn_ssl_config is NULL|");
        return nullptr;
    }
    if (token_len > KVR_MAX_TOKEN_LEN || (token_len > 0 && token == nullptr)) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|%ud exceed KVR_MAX_TOKEN_LEN|", token_len);
        return nullptr;
    }
    // Stays 0 when no address was given, which makes build_client skip the address step.
    socklen_t addr_len = 0;
    if (peer_addr != nullptr && peer_addrlen != 0 && kvr_sockaddr_own_len(peer_addr, peer_addrlen, &addr_len) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|peer addr invalid|addr_len:%d|", static_cast<int32_t>(peer_addrlen));
        return nullptr;
    }
    // Lives on this stack frame and is pointed to by conn_settings, so it has to be declared
    // outside the if block.
    kvr_conn_settings_t defaults;
    if (conn_settings == nullptr) {
        kvr_conn_settings_init_default(&defaults);
        conn_settings = &defaults;
    }
    // This local copy of the source ID outlives the connection and is what the final lookup relies
    // on.
    kvr_cid_t scid{};
    kvr_cid_t dcid{};
    if (make_cid(engine, conn_settings->specify_client_scid, conn_settings->client_scid, &scid) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|generate scid error|");
        return nullptr;
    }
    if (make_cid(engine, conn_settings->specify_client_dcid, conn_settings->client_dcid, &dcid) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|generate dcid error|");
        return nullptr;
    }
    kvr_connection_t *conn = kvr_conn_create(engine, &dcid, &scid, conn_settings, user_data, KVR_CONN_TYPE_CLIENT);
    if (conn == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|create connection error|");
        return nullptr;
    }
    if (build_client(conn, token, token_len, server_host, no_crypto_flag, conn_ssl_config, alpn, peer_addr,
                     addr_len) != 0) {
        destroy_half_made(conn);
        return nullptr;
    }

    // Runs before the first engine step, so the application knows the connection before any packet
    // work is done for it.
    const kvr_conn_notify_pt notify =
        conn->app_proto_cbs != nullptr ? conn->app_proto_cbs->conn_cbs.conn_create_notify : nullptr;
    if (notify != nullptr) {
        int rc;
        {
            kvr_engine_callback_scope in_cb(engine);
            rc = notify(conn, &conn->scid_set.user_scid, user_data, nullptr);
        }
        // A refusal destroys the connection at once. It may already be in the active queue from
        // stream creation, hence the removal first.
        if (rc != 0) {
            kvr_log(conn->log, KVR_LOG_INFO, "|destroy conn as create_notify return failure|conn:%p|%s",
                    static_cast<void *>(conn), kvr_conn_addr_str(conn));
            kvr_engine_remove_active_queue(engine, conn);
            kvr_conn_destroy(conn);
            return nullptr;
        }
        conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    }

    // Taken out of the wakeup queue before it is put in the active one, since it is about to run
    // now.
    if (conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP) {
        kvr_engine_remove_wakeup_queue(engine, conn);
    }
    // A connection in no queue would be out of the engine's reach: it goes.
    if (kvr_engine_add_active_queue(engine, conn) != 0) {
        destroy_half_made(conn);
        return nullptr;
    }
    kvr_engine_conn_logic(engine, conn);
    // The first step may have failed and destroyed it.
    if (kvr_find_conns_hash(engine->conns_hash, scid.cid_buf, scid.cid_len) != conn) {
        return nullptr;
    }
    return conn;
}

// The returned ID lies inside the connection, so it is valid only as long as the connection lives.
const kvr_cid_t *kvr_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                             const unsigned char *token, unsigned token_len, const char *server_host, int no_crypto_flag,
                             const kvr_conn_ssl_config_t *conn_ssl_config, const struct sockaddr *peer_addr,
                             socklen_t peer_addrlen, const char *alpn, void *user_data) {
    // The TLS layer offers at most this much; refuse before building anything.
    if (alpn == nullptr || strnlen(alpn, KVR_TLS_MAX_CLIENT_ALPN_LEN + 1) > KVR_TLS_MAX_CLIENT_ALPN_LEN) {
        return nullptr;
    }
    kvr_connection_t *conn = kvr_client_connect(engine, conn_settings, token, token_len, server_host, no_crypto_flag,
                                                conn_ssl_config, alpn, peer_addr, peer_addrlen, user_data);
    if (conn == nullptr) {
        // A null engine is itself one of the reasons for failure, and then there is no log to
        // write to.
        if (engine != nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|kvr_client_connect error|");
        }
        return nullptr;
    }
    return &conn->scid_set.user_scid;
}
