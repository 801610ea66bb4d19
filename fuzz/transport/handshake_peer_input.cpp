// What a peer controls in the handshake glue: the address-validation token
// of a client's Initial and the transport-parameter extension of either
// side. The first byte picks the case: bit 0 clear checks the rest as a
// token (bit 1: the peer is IPv6); bit 0 set hands the rest to the checks of
// a server's parameters as a client holds them (bit 1: after a Retry,
// bit 2: with 0-RTT accepted on remembered limits). Nothing may crash, and
// a refused input must leave a connection error.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_token.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"

namespace {

kvr_engine_t *engine() {
    static kvr_engine_t *e = [] {
        kvr_config_t cfg{};
        kvr_engine_get_default_config(&cfg, KVR_ENGINE_CLIENT);
        cfg.cfg_log_level = KVR_LOG_FATAL;
        cfg.conns_hash_bucket_size = 16;
        kvr_engine_ssl_config_t ssl{};
        kvr_engine_callback_t cbs{};
        cbs.set_event_timer = [](kvr_usec_t, void *) {};
        kvr_transport_callbacks_t tcbs{};
        return kvr_engine_create(KVR_ENGINE_CLIENT, &cfg, &ssl, &cbs, &tcbs, nullptr);
    }();
    return e;
}

kvr_cid_t cid(uint8_t b) {
    uint8_t bytes[8];
    std::memset(bytes, b, sizeof bytes);
    kvr_cid_t c;
    kvr_cid_set(&c, bytes, sizeof bytes);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || engine() == nullptr) {
        return 0;
    }
    const uint8_t mode = data[0];
    kvr_conn_settings_t s;
    kvr_conn_settings_init_default(&s);
    kvr_cid_t dcid = cid(0xd1);
    kvr_cid_t scid = cid(0xc1);
    kvr_connection_t *conn = kvr_conn_create(engine(), &dcid, &scid, &s, nullptr, KVR_CONN_TYPE_CLIENT);
    if (conn == nullptr) {
        return 0;
    }
    if ((mode & 1) == 0) {
        if (mode & 2) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "2001:db8::1", &a.sin6_addr);
            kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
            kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        }
        const bool ok = kvr_conn_check_token(conn, data + 1, size - 1);
        if (ok != ((conn->conn_flag & KVR_CONN_FLAG_TOKEN_OK) != 0)) {
            std::abort();
        }
    } else {
        kvr_cid_copy(&conn->original_dcid, &dcid);
        const kvr_cid_t server = cid(0x5e);
        kvr_cid_copy(&conn->dcid_set.current_dcid, &server);
        if (mode & 2) {
            conn->conn_flag |= KVR_CONN_FLAG_RETRY_RECVD;
            conn->retry_scid = cid(0x7e);
        }
        const bool zero_rtt = (mode & 4) != 0;
        if (zero_rtt) {
            kvr_transport_params_t r;
            kvr_init_transport_params(&r);
            r.initial_max_data = 1000;
            r.initial_max_streams_bidi = 4;
            kvr_conn_set_early_remote_transport_params(conn, &r);
        }
        kvr_transport_params_t p;
        kvr_init_transport_params(&p);
        kvr_int_t ret = kvr_decode_transport_params(&p, KVR_TP_TYPE_ENCRYPTED_EXTENSIONS, data + 1, size - 1);
        if (ret == 0) {
            ret = kvr_conn_on_peer_transport_params(conn, &p, zero_rtt);
        } else {
            kvr_conn_tls_transport_params_cb(data + 1, size - 1, conn);
        }
        if (ret != 0 && conn->conn_err == 0) {
            std::abort();
        }
    }
    kvr_conn_destroy(conn);
    return 0;
}
