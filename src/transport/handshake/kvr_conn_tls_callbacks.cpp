/*
 * Turns the events of a connection's TLS instance into changes on that connection and, where one
 * is registered, into calls to the application. kvr_conn_create_tls hands the connection over as
 * user data, and the functions in the table cast it back. Handshake bytes are queued per
 * encryption level for the crypto streams to send, decoded peer parameters are applied, and errors
 * are recorded on the connection. Calls into application code run inside a
 * kvr_engine_callback_scope.
 */
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"

#include <algorithm>
#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"
#include "src/transport/wire/kvr_transport_params.h"

namespace {

// The cast is unchecked: user_data must be the connection that was given to kvr_tls_create.
kvr_connection_t *conn_of(void *user_data) { return static_cast<kvr_connection_t *>(user_data); }

}  // namespace

// Entries are matched to the fields of kvr_tls_callbacks_t by position, so the order here must
// follow that struct.
const kvr_tls_callbacks_t kvr_conn_tls_cbs = {
    kvr_conn_tls_crypto_data_cb,         kvr_conn_tls_transport_params_cb, kvr_conn_tls_alpn_select_cb,
    kvr_conn_tls_cert_verify_cb,         kvr_conn_tls_session_cb,          kvr_conn_tls_keylog_cb,
    kvr_conn_tls_error_cb,               kvr_conn_tls_transport_error_cb,  kvr_conn_tls_handshake_completed_cb,
    kvr_conn_tls_cert_cb,                kvr_conn_tls_msg_cb,
};

// If the second step fails, conn->tls keeps pointing at the created instance. Nothing is released
// here, so the caller has to dispose of the connection as a whole.
kvr_int_t kvr_conn_create_tls(kvr_connection_t *conn, const kvr_tls_config_t *cfg, const kvr_cid_t *odcid) {
    conn->tls = kvr_tls_create(conn->engine->tls_ctx, cfg, conn->log, conn);
    if (conn->tls == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|create tls instance error");
        return -KVR_TLS_FATAL;
    }
    // Comes after conn->tls is set, because a client starts its ClientHello here and callbacks on
    // this connection can run before the call returns.
    if (kvr_tls_init(conn->tls, conn->version, odcid) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|init tls error|");
        return -KVR_TLS_FATAL;
    }
    return 0;
}

kvr_int_t kvr_conn_tls_crypto_data_cb(kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    // Only the Initial, Handshake and 1-RTT levels have a list; TLS output at another level has
    // nowhere to go and ends the connection.
    if (kvr_conn_crypto_data_list(conn, level) == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|impossible crypto data from encryption level|level:%d|",
                static_cast<int32_t>(level));
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return -KVR_EFATAL;
    }
    // TLS only writes handshake bytes once it has read a ClientHello (a
    // server, also for a HelloRetryRequest) or started one (a client).
    conn->conn_flag |= KVR_CONN_FLAG_TLS_CH;
    // Comparing len with the room left avoids overflow in a sum, and the clamp keeps the
    // subtraction from wrapping. With 10,485,700 of the 10,485,760 bytes used, 60 more pass and 61
    // are refused. Sending bytes gives no room back, as the total counts everything ever queued.
    if (len > KVR_MAX_CRYPTO_DATA_TOTAL_LEN - std::min<uint64_t>(conn->crypto_data_total_len,
                                                                 KVR_MAX_CRYPTO_DATA_TOTAL_LEN)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto_data_total_len exceed limit|total_len:%ui|",
                conn->crypto_data_total_len + len);
        kvr_conn_record_error(conn, TRA_CRYPTO_BUFFER_EXCEEDED);
        return -KVR_EFATAL;
    }
    const kvr_int_t ret = kvr_conn_append_crypto_data(conn, level, data, len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_create_hs_buffer failed|");
    }
    return ret;
}

// There is no return value, so a decoding failure reaches the connection only as a recorded error,
// and none of the parameters are applied.
void kvr_conn_tls_transport_params_cb(const uint8_t *tp, size_t len, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    const bool client = conn->conn_type == KVR_CONN_TYPE_CLIENT;
    kvr_transport_params_t params;
    kvr_init_transport_params(&params);
    if (kvr_decode_transport_params(&params, client ? KVR_TP_TYPE_ENCRYPTED_EXTENSIONS : KVR_TP_TYPE_CLIENT_HELLO,
                                    tp, len) != 0) {
        kvr_conn_record_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
        return;
    }
    // Holds only for a client that has 0-RTT, resumed its session and had early data accepted. The
    // null test must stay ahead of the reads through conn->tls.
    const bool zero_rtt_accepted = client && (conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT) && conn->tls != nullptr &&
                                   conn->tls->resumption &&
                                   kvr_tls_is_early_data_accepted(conn->tls) == KVR_TLS_EARLY_DATA_ACCEPT;
    kvr_conn_on_peer_transport_params(conn, &params, zero_rtt_accepted);
}

// Binds the chosen protocol, tells the application about the connection, then refreshes the
// transport parameters held by TLS. The update flag is tested last, so a change flagged by the
// earlier steps still gets in.
kvr_int_t kvr_conn_tls_alpn_select_cb(const char *alpn, size_t alpn_len, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    if (alpn_len == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|can't get application layer callback|ret:%d", -KVR_EPARAM);
        return -KVR_EPARAM;
    }
    // Copies the name and the registration's callbacks; logs its refusal.
    kvr_int_t ret = kvr_conn_client_on_alpn(conn, reinterpret_cast<const unsigned char *>(alpn), alpn_len);
    if (ret != 0) {
        return ret;
    }
    const kvr_conn_notify_pt notify = conn->app_proto_cbs->conn_cbs.conn_create_notify;
    if (notify != nullptr) {
        // The inner block ends the callback scope before the result is acted on.
        int rc;
        {
            kvr_engine_callback_scope in_cb(conn->engine);
            rc = notify(conn, &conn->scid_set.user_scid, conn->user_data, conn->proto_data);
        }
        if (rc != 0) {
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return -1;
        }
        // Set only after the application accepted the connection; with no notify callback it stays
        // clear.
        conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    }
    kvr_datagram_record_mss(conn);
    if (conn->conn_flag & KVR_CONN_FLAG_LOCAL_TP_UPDATED) {
        uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
        size_t len = 0;
        ret = kvr_conn_encode_local_tp(conn, buf, sizeof(buf), &len);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|server encode tp error|ret:%d|", ret);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return -1;
        }
        ret = conn->tls != nullptr ? kvr_tls_update_tp(conn->tls, buf, len) : 0;
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|server tls update tp error|ret:%d|", ret);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return -1;
        }
        // Cleared only once the new encoding was taken, so a failed update leaves the flag
        // standing.
        conn->conn_flag &= ~KVR_CONN_FLAG_LOCAL_TP_UPDATED;
        kvr_log(conn->log, KVR_LOG_INFO, "|update tp|max_datagram_frame_size:%ui|",
                conn->local_settings.max_datagram_frame_size);
    }
    return 0;
}

kvr_int_t kvr_conn_tls_cert_verify_cb(const unsigned char **certs, const size_t *cert_len, size_t certs_len,
                                      void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    // Without the application's judgement an unverified chain is refused.
    if (conn->transport_cbs.cert_verify_cb == nullptr) {
        return -1;
    }
    // The scope object lives until the application's verdict is returned, and that verdict goes
    // back to TLS unchanged.
    kvr_engine_callback_scope in_cb(conn->engine);
    return conn->transport_cbs.cert_verify_cb(certs, cert_len, certs_len, conn->user_data);
}

// Without a registered callback the session data is simply dropped; no copy is kept on the
// connection.
void kvr_conn_tls_session_cb(const char *data, size_t data_len, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    if (conn->transport_cbs.save_session_cb == nullptr) {
        return;
    }
    kvr_engine_callback_scope in_cb(conn->engine);
    conn->transport_cbs.save_session_cb(data, data_len, conn->user_data);
}

void kvr_conn_tls_keylog_cb(const char *line, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    kvr_engine_t *engine = conn->engine;
    if (engine == nullptr || engine->eng_callback.keylog_cb == nullptr) {
        return;
    }
    kvr_engine_callback_scope in_cb(engine);
    // Gets the engine's user data, not the connection's, so the connection ID is what tells the
    // application whose line this is.
    engine->eng_callback.keylog_cb(&conn->scid_set.user_scid, line, engine->user_data);
}

void kvr_conn_tls_error_cb(int tls_err, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    // Going through uint32_t stops sign extension: -1 becomes 0xffffffff instead of 64 set bits. A
    // value of 40 is recorded as TRA_CRYPTO_ERROR + 40.
    const uint64_t err = static_cast<uint64_t>(static_cast<uint32_t>(tls_err));
    kvr_log(conn->log, KVR_LOG_ERROR, "|tls error|0x%xi|", err);
    kvr_conn_record_error(conn, TRA_CRYPTO_ERROR + err);
}

void kvr_conn_tls_transport_error_cb(uint64_t transport_err, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    kvr_log(conn->log, KVR_LOG_ERROR, "|transport error from tls|0x%xi|", transport_err);
    // Already a transport code, so it is recorded without the TRA_CRYPTO_ERROR base.
    kvr_conn_record_error(conn, transport_err);
}

void kvr_conn_tls_handshake_completed_cb(void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    // Leaves conn_state alone. A client's Handshake-level write callback reads this flag to decide
    // when to move to the established state.
    conn->conn_flag |= KVR_CONN_FLAG_TLS_HSK_COMPLETED;
    conn->handshake_complete_time = kvr_monotonic_timestamp();
}

kvr_int_t kvr_conn_tls_cert_cb(const char *sni, void **chain, void **crt, void **key, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    if (conn->transport_cbs.conn_cert_cb == nullptr) {
        // Zero with chain, crt and key untouched means the application had no certificate to
        // supply.
        return 0;
    }
    kvr_engine_callback_scope in_cb(conn->engine);
    return conn->transport_cbs.conn_cert_cb(sni, chain, crt, key, conn->user_data);
}

kvr_int_t kvr_conn_tls_msg_cb(kvr_tls_msg_type_t msg_type, const void *msg, size_t msg_len, void *user_data) {
    kvr_connection_t *conn = conn_of(user_data);
    if (conn->transport_cbs.conn_ssl_msg_cb == nullptr) {
        return 0;
    }
    // A received ClientHello, or a ServerHello we wrote.
    const int write_p = msg_type == KVR_TLS_1_3_SERVER_HELLO ? 1 : 0;
    kvr_engine_callback_scope in_cb(conn->engine);
    conn->transport_cbs.conn_ssl_msg_cb(write_p, msg, msg_len, conn->user_data);
    // Observation only: the application's callback cannot fail the handshake from here.
    return 0;
}
