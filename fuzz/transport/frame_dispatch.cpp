// Fuzzed frames through the dispatcher of an established-looking connection:
// every input is a short run of decrypted packets (packet type, flags and
// payload chosen by the input) fed to kvr_process_frames on a fresh client
// or server connection that has sent packets in every space, holds a spare
// source ID and, when asked, runs multipath. The cursor must end inside the
// payload, and once the connection is destroyed no engine table may keep an
// entry (a stale one would point at freed memory).
//
// Input: byte 0 chooses role (bit 0), state (bits 1-2: established,
// handshake, closing, draining), multipath (bit 3), RESET_STREAM_AT
// (bit 4), and for a server (bit 5) a fresh TLS server in state SERVER_INIT,
// so CRYPTO data reaches TLS and the crypto streams answer; bit 6 gives the
// connection an application that reads every datagram, with a local
// DATAGRAM limit of 64 bytes that short packets can break. Then packets: one byte (bits 0-1 packet type: Initial, 0-RTT,
// Handshake, 1-RTT; bit 2 rebuilt by FEC; bit 3 reinjected), one length
// byte, that many payload bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/tls/kvr_tls.h"
#include "src/tls/kvr_tls_ctx.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recv/kvr_frame_dispatch.h"

namespace {

kvr_usec_t fake_now = 1'000'000'000;
kvr_usec_t fake_clock() { return fake_now; }

size_t table_entries(const kvr_str_hash_table_t *table) {
    size_t n = 0;
    for (uint64_t i = 0; i < table->count; i++) {
        for (const kvr_str_hash_node_t *node = table->list[i]; node != nullptr; node = node->next) {
            n++;
        }
    }
    return n;
}

kvr_engine_t *make_engine(kvr_engine_type_t type) {
    static const char cert[] = KAVRI_TLS_TEST_DATA_DIR "/server.pem";
    static const char key[] = KAVRI_TLS_TEST_DATA_DIR "/server.key";
    kvr_engine_ssl_config_t ssl{};
    ssl.cert_file = const_cast<char *>(cert);
    ssl.private_key_file = const_cast<char *>(key);
    kvr_engine_callback_t cbs{};
    cbs.set_event_timer = [](kvr_usec_t, void *) {};
    cbs.monotonic_ts = fake_clock;
    cbs.realtime_ts = fake_clock;
    kvr_transport_callbacks_t tp{};
    kvr_config_t cfg{};
    kvr_engine_get_default_config(&cfg, type);
    cfg.cfg_log_level = KVR_LOG_FATAL;
    cfg.conns_hash_bucket_size = 64;
    static const char reset_key[] = "reset-key-for-fuzzing";
    std::memcpy(cfg.reset_token_key, reset_key, sizeof(reset_key) - 1);
    cfg.reset_token_keylen = sizeof(reset_key) - 1;
    return kvr_engine_create(type, &cfg, &ssl, &cbs, &tp, nullptr);
}

kvr_engine_t *engine_for(bool server) {
    static kvr_engine_t *client_engine = make_engine(KVR_ENGINE_CLIENT);
    static kvr_engine_t *server_engine = make_engine(KVR_ENGINE_SERVER);
    return server ? server_engine : client_engine;
}

// What the connection's TLS glue does for the crypto streams.
kvr_tls_ctx_t *server_tls_ctx() {
    static kvr_tls_ctx_t *ctx = [] {
        kvr_tls_callbacks_t cbs{};
        cbs.crypto_data_cb = [](kvr_encrypt_level_t level, const uint8_t *d, size_t len, void *ud) -> kvr_int_t {
            auto *conn = static_cast<kvr_connection_t *>(ud);
            if (level == KVR_ENC_LEV_INIT) {
                conn->conn_flag |= KVR_CONN_FLAG_TLS_CH;
            }
            return kvr_conn_append_crypto_data(conn, level, d, len);
        };
        cbs.alpn_select_cb = [](const char *, size_t, void *) -> kvr_int_t { return 0; };
        cbs.hsk_completed_cb = [](void *ud) {
            static_cast<kvr_connection_t *>(ud)->conn_flag |= KVR_CONN_FLAG_TLS_HSK_COMPLETED;
        };
        static const char cert[] = KAVRI_TLS_TEST_DATA_DIR "/server.pem";
        static const char key[] = KAVRI_TLS_TEST_DATA_DIR "/server.key";
        static const char ticket_key[80] = {};
        kvr_engine_ssl_config_t cfg{};
        cfg.cert_file = const_cast<char *>(cert);
        cfg.private_key_file = const_cast<char *>(key);
        cfg.session_ticket_key_data = const_cast<char *>(ticket_key);
        cfg.session_ticket_key_len = sizeof(ticket_key);
        kvr_tls_ctx_t *c = kvr_tls_ctx_create(KVR_TLS_TYPE_SERVER, &cfg, &cbs, nullptr);
        if (c != nullptr) {
            kvr_tls_ctx_register_alpn(c, "h3", 2);
        }
        return c;
    }();
    return ctx;
}

void attach_server_tls(kvr_connection_t *conn) {
    static const uint8_t tp[] = {0x03, 0x02, 0x45, 0xc0, 0x08, 0x01, 0x64};
    kvr_tls_config_t cfg{};
    cfg.trans_params = const_cast<uint8_t *>(tp);
    cfg.trans_params_len = sizeof(tp);
    conn->tls = kvr_tls_create(server_tls_ctx(), &cfg, nullptr, conn);
    const uint8_t odcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    kvr_cid_t cid{};
    kvr_cid_set(&cid, odcid, sizeof(odcid));
    if (conn->tls == nullptr || kvr_tls_init(conn->tls, KVR_VERSION_V1, &cid) != 0) {
        std::abort();
    }
    conn->conn_state = KVR_CONN_STATE_SERVER_INIT;
}

kvr_connection_t *make_conn(kvr_engine_t *engine, bool server) {
    const uint8_t a[8] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
    const uint8_t b[8] = {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
    kvr_cid_t dcid{}, scid{};
    kvr_cid_set(&dcid, b, sizeof(b));
    kvr_cid_set(&scid, a, sizeof(a));
    kvr_conn_settings_t s{};
    if (!server) {
        return kvr_conn_create(engine, &dcid, &scid, &s, nullptr, KVR_CONN_TYPE_CLIENT);
    }
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    local.sin_port = htons(4433);
    peer.sin_port = htons(5555);
    return kvr_conn_server_create(engine, reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                  reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), &dcid, &scid, &s, nullptr);
}

// Reads every byte it is handed, so a datagram pointing past its packet
// is caught.
kvr_app_proto_callbacks_t *datagram_reader() {
    static kvr_app_proto_callbacks_t cbs = [] {
        kvr_app_proto_callbacks_t c{};
        c.dgram_cbs.datagram_read_notify = [](kvr_connection_t *, void *, const void *data, size_t len, uint64_t) {
            static volatile uint8_t sink;
            for (size_t i = 0; i < len; i++) {
                sink = sink ^ static_cast<const uint8_t *>(data)[i];
            }
        };
        return c;
    }();
    return &cbs;
}

void prepare(kvr_connection_t *conn, uint8_t setup) {
    const bool server = (setup & 1) != 0;
    static constexpr kvr_conn_state_t kClient[] = {KVR_CONN_STATE_ESTABED, KVR_CONN_STATE_CLIENT_INITIAL_RECVD,
                                                   KVR_CONN_STATE_CLOSING, KVR_CONN_STATE_DRAINING};
    static constexpr kvr_conn_state_t kServer[] = {KVR_CONN_STATE_ESTABED, KVR_CONN_STATE_SERVER_INITIAL_SENT,
                                                   KVR_CONN_STATE_CLOSING, KVR_CONN_STATE_DRAINING};
    const unsigned pick = (setup >> 1) & 3u;
    conn->conn_state = server ? kServer[pick] : kClient[pick];
    conn->version = KVR_VERSION_V1;
    conn->local_settings.max_datagram_frame_size = 1200;
    conn->local_settings.reset_stream_at = (setup & 0x10) != 0;
    conn->conn_settings.disable_pn_skipping = 1;
    kvr_pn_ctl_t *pn = conn->conn_initial_path->path_pn_ctl;
    for (int pns = 0; pns < KVR_PNS_N; pns++) {
        pn->ctl_packet_number[pns] = 40;
        pn->ctl_largest_sent[pns] = 39;
    }
    kvr_cid_t spare{};
    const uint8_t id[8] = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
    kvr_cid_set(&spare, id, sizeof(id));
    spare.cid_seq_num = 1;
    if (kvr_cid_set_insert_cid(&conn->scid_set, &spare, KVR_CID_USED, 8, 0) == 0) {
        kvr_insert_conns_hash(conn->engine->conns_hash, conn, spare.cid_buf, spare.cid_len);
        kvr_cid_set_set_largest_seq_or_rpt(&conn->scid_set, 0, 1);
    }
    if (setup & 0x08) {
        conn->enable_multipath = KVR_CONN_ENABLE_MP;
        conn->conn_settings.multipath_version = KVR_MULTIPATH_10;
        conn->local_max_path_id = 3;
        conn->remote_max_path_id = 3;
    }
    if (server && (setup & 0x20)) {
        attach_server_tls(conn);
    }
    if (setup & 0x40) {
        conn->local_settings.max_datagram_frame_size = 64;
        conn->app_proto_cbs = datagram_reader();
        conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t setup = data[0];
    kvr_engine_t *engine = engine_for((setup & 1) != 0);
    if (engine == nullptr) {
        std::abort();
    }
    kvr_connection_t *conn = make_conn(engine, (setup & 1) != 0);
    if (conn == nullptr) {
        std::abort();  // the same connection is made every time
    }
    prepare(conn, setup);

    static constexpr kvr_pkt_type_t kTypes[] = {KVR_PTYPE_INIT, KVR_PTYPE_0RTT, KVR_PTYPE_HSK,
                                                KVR_PTYPE_SHORT_HEADER};
    static constexpr kvr_pkt_num_space_t kSpaces[] = {KVR_PNS_INIT, KVR_PNS_APP_DATA, KVR_PNS_HSK, KVR_PNS_APP_DATA};
    size_t at = 1;
    for (int n = 0; n < 16 && at + 2 <= size; n++) {
        const uint8_t head = data[at];
        const size_t len = data[at + 1] <= size - at - 2 ? data[at + 1] : size - at - 2;
        at += 2;
        // The payload in a block of its own, so reading past it is caught.
        auto *payload = static_cast<unsigned char *>(std::malloc(len == 0 ? 1 : len));
        if (len != 0) {
            std::memcpy(payload, data + at, len);
        }
        at += len;
        kvr_packet_in_t pi{};
        pi.pi_pkt.pkt_type = kTypes[head & 3];
        pi.pi_pkt.pkt_pns = kSpaces[head & 3];
        pi.pi_pkt.pkt_dcid = conn->scid_set.user_scid;
        pi.pi_path_id = 0;
        pi.pi_flag = ((head & 4) ? KVR_PIF_FEC_RECOVERED : 0) | ((head & 8) ? KVR_PIF_REINJECTED_REPLICA : 0);
        pi.buf = payload;
        pi.buf_size = len;
        pi.decode_payload = payload;
        pi.decode_payload_len = len;
        pi.pos = payload;
        pi.last = payload + len;
        pi.pkt_recv_time = fake_now;
        kvr_process_frames(conn, &pi);
        if (pi.pos < payload || pi.pos > payload + len) {
            std::abort();
        }
        // The main loop's crypto passes follow every packet.
        kvr_process_crypto_read_streams(conn);
        kvr_process_crypto_write_streams(conn);
        std::free(payload);
        fake_now += 1000;
        if (conn->conn_state == KVR_CONN_STATE_CLOSED) {
            break;
        }
    }
    // Handshake progress may have queued it to run; this harness has no loop.
    kvr_engine_remove_active_queue(engine, conn);
    kvr_engine_remove_wakeup_queue(engine, conn);
    kvr_conn_destroy(conn);
    if (table_entries(engine->conns_hash) != 0 || table_entries(engine->conns_hash_dcid) != 0 ||
        table_entries(engine->conns_hash_sr_token) != 0) {
        std::abort();
    }
    return 0;
}
