// Arbitrary datagrams into kvr_engine_packet_process of a server engine or
// of a client engine whose connection is in the middle of its handshake.
// Besides raw bytes, a record may ask for its bytes to be sent as the frame
// payload of a correctly protected Initial, Handshake or 1-RTT packet from
// the connection's peer, so the receive path and the frame handlers behind
// it are reached.
//
// Input: byte 0 bit 0 picks the engine (0 server, 1 client), bit 1 marks
// its connection's handshake done, then records
// of [kind][length, 2 bytes][bytes]; kind & 3: 0 raw, 1 Initial, 2 Handshake,
// 3 1-RTT; kind & 4 on a raw record puts the connection's ID in the header.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/recv/kvr_packet_process.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

const uint8_t kClientScid[8] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
const uint8_t kServerScid[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

kvr_cid_t cid(const uint8_t (&b)[8]) {
    kvr_cid_t c{};
    kvr_cid_set(&c, b, sizeof(b));
    return c;
}

sockaddr_in v4(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

kvr_usec_t fake_now = 1000000;
kvr_usec_t fake_clock() { return fake_now; }

kvr_engine_t *make_engine(kvr_engine_type_t type) {
    static const std::string cert = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.pem";
    static const std::string key = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key";
    kvr_config_t cfg;
    kvr_engine_get_default_config(&cfg, type);
    cfg.cfg_log_level = KVR_LOG_REPORT;
    // The table walk after every input stays cheap.
    cfg.conns_hash_bucket_size = 64;
    kvr_engine_ssl_config_t ssl{};
    ssl.cert_file = const_cast<char *>(cert.c_str());
    ssl.private_key_file = const_cast<char *>(key.c_str());
    kvr_engine_callback_t cbs{};
    cbs.set_event_timer = [](kvr_usec_t, void *) {};
    cbs.log_callbacks.kvr_log_write_err = [](kvr_log_level_t, const void *, size_t, void *) {};
    cbs.log_callbacks.kvr_log_write_stat = [](kvr_log_level_t, const void *, size_t, void *) {};
    cbs.monotonic_ts = fake_clock;
    cbs.realtime_ts = fake_clock;
    kvr_transport_callbacks_t tcbs{};
    tcbs.write_socket = [](const unsigned char *, size_t size, const sockaddr *, socklen_t, void *) {
        return static_cast<ssize_t>(size);
    };
    tcbs.stateless_reset = [](const unsigned char *, size_t size, const sockaddr *, socklen_t, const sockaddr *,
                              socklen_t, void *) { return static_cast<ssize_t>(size); };
    return kvr_engine_create(type, &cfg, &ssl, &cbs, &tcbs, nullptr);
}

// Initial keys of the client's first DCID and fixed Handshake and 1-RTT
// secrets, as if the handshake had reached that point.
bool install_keys(kvr_connection_t *conn) {
    kvr_tls_config_t cfg{};
    cfg.hostname = const_cast<char *>("localhost");
    cfg.alpn = const_cast<char *>("h3");
    conn->tls = kvr_tls_create(conn->engine->tls_ctx, &cfg, conn->log, conn);
    if (conn->tls == nullptr) {
        return false;
    }
    conn->tls->version = KVR_VERSION_V1;
    conn->tls->crypto[KVR_ENC_LEV_INIT] = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, conn->log);
    const kvr_cid_t odcid = cid(kServerScid);
    if (kvr_tls_derive_and_install_initial_keys(conn->tls, &odcid) != 0) {
        return false;
    }
    const bool client = conn->conn_type == KVR_CONN_TYPE_CLIENT;
    for (kvr_encrypt_level_t level : {KVR_ENC_LEV_HSK, KVR_ENC_LEV_1RTT}) {
        uint8_t c[32];
        uint8_t s[32];
        std::memset(c, 0x10 + level, sizeof(c));
        std::memset(s, 0x20 + level, sizeof(s));
        if (kvr_tls_on_secret(conn->tls, level, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_TX_WRITE,
                              client ? c : s, 32) != 0 ||
            kvr_tls_on_secret(conn->tls, level, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_RX_READ,
                              client ? s : c, 32) != 0) {
            return false;
        }
    }
    return true;
}

// The payload as a protected packet of `sender`, into out; its length or 0.
size_t protect(kvr_connection_t *sender, kvr_pkt_type_t type, kvr_packet_number_t pn, const uint8_t *payload,
               size_t len, unsigned char *out, size_t cap) {
    unsigned char buf[KVR_PACKET_OUT_BUF_CAP] = {};
    kvr_packet_out_t po{};
    po.po_buf = buf;
    po.po_buf_cap = sizeof(buf);
    po.po_buf_size = 1400;
    po.po_pkt.pkt_type = type;
    po.po_pkt.pkt_num = pn;
    const kvr_cid_t &dcid = sender->dcid_set.current_dcid;
    const kvr_cid_t &scid = sender->scid_set.user_scid;
    const int n = type == KVR_PTYPE_SHORT_HEADER
                      ? kvr_gen_short_packet_header(&po, dcid.cid_buf, dcid.cid_len, 3, pn, 0)
                      : kvr_gen_long_packet_header(&po, dcid.cid_buf, dcid.cid_len, scid.cid_buf, scid.cid_len,
                                                   nullptr, 0, KVR_VERSION_V1, 3);
    if (n <= 0) {
        return 0;
    }
    po.po_used_size = static_cast<uint32_t>(n);
    // A client's Initial fills a full datagram; zeros are PADDING.
    const size_t room = 1200 - 16 - po.po_used_size;
    len = len < room ? len : room;
    std::memcpy(buf + po.po_used_size, payload, len);
    po.po_used_size += static_cast<uint32_t>(len);
    if (type == KVR_PTYPE_INIT || po.po_used_size < 24) {
        po.po_used_size = type == KVR_PTYPE_INIT ? 1200 - 16 : 24;
    }
    size_t out_len = 0;
    return kvr_packet_encrypt_buf(sender, &po, out, cap, &out_len) == 0 ? out_len : 0;
}

// Every connection left in an engine's queues goes; then no table may
// still name one.
void drain(kvr_engine_t *engine) {
    for (kvr_pq_t *pq : {engine->conns_active_pq, engine->conns_wait_wakeup_pq}) {
        const kvr_conn_flag_t member =
            pq == engine->conns_active_pq ? KVR_CONN_FLAG_TICKING : KVR_CONN_FLAG_WAIT_WAKEUP;
        while (!kvr_pq_empty(pq)) {
            kvr_connection_t *conn = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_top(pq))->conn;
            kvr_pq_pop(pq);
            conn->conn_flag &= ~member;
            kvr_conn_destroy(conn);
        }
    }
    for (const kvr_str_hash_table_t *t : {engine->conns_hash, engine->conns_hash_dcid, engine->conns_hash_sr_token}) {
        for (uint64_t i = 0; i < t->count; i++) {
            if (t->list[i] != nullptr) {
                std::abort();  // an entry outlived its connection
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Engines (and their certificates) are made once; each input starts
    // with fresh connections and reset counters.
    static kvr_engine_t *server_engine = make_engine(KVR_ENGINE_SERVER);
    static kvr_engine_t *client_engine = make_engine(KVR_ENGINE_CLIENT);
    if (server_engine == nullptr || client_engine == nullptr) {
        std::abort();
    }
    fake_now = 1000000;
    for (kvr_engine_t *e : {server_engine, client_engine}) {
        std::memset(e->reset_sent_cnt, 0, sizeof(e->reset_sent_cnt));
        e->reset_sent_cnt_cleared = 0;
    }
    kvr_cid_t client_scid = cid(kClientScid);
    kvr_cid_t server_scid = cid(kServerScid);
    kvr_conn_settings_t settings{};
    kvr_connection_t *client = kvr_conn_create(client_engine, &server_scid, &client_scid, &settings, nullptr,
                                               KVR_CONN_TYPE_CLIENT);
    const sockaddr_in server_addr = v4("10.0.0.1", 4433);
    const sockaddr_in client_addr = v4("10.0.0.2", 5555);
    kvr_connection_t *server =
        kvr_conn_server_create(server_engine, reinterpret_cast<const sockaddr *>(&server_addr), sizeof(server_addr),
                               reinterpret_cast<const sockaddr *>(&client_addr), sizeof(client_addr), &client_scid,
                               &server_scid, &settings, nullptr);
    if (client == nullptr || server == nullptr || !install_keys(client) || !install_keys(server)) {
        std::abort();
    }
    client->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    server->conn_flag |= KVR_CONN_FLAG_SERVER_ACCEPT;
    // Bit 1: the target has finished its handshake, so 1-RTT packets open.
    if (data[0] & 2) {
        kvr_connection_t *done = (data[0] & 1) ? client : server;
        done->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED | KVR_CONN_FLAG_CAN_SEND_1RTT | KVR_CONN_FLAG_DCID_OK;
    }

    const bool to_client = (data[0] & 1) != 0;
    kvr_engine_t *engine = to_client ? client_engine : server_engine;
    kvr_connection_t *target = to_client ? client : server;
    kvr_connection_t *peer = to_client ? server : client;
    const sockaddr_in &local = to_client ? client_addr : server_addr;
    const sockaddr_in &remote = to_client ? server_addr : client_addr;
    kvr_packet_number_t pn[3] = {0, 0, 0};
    size_t at = 1;
    for (int records = 0; records < 16 && at + 3 <= size; records++) {
        const uint8_t kind = data[at];
        size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        len = len < size - at ? len : size - at;
        unsigned char dgram[1500];
        size_t dlen = 0;
        static constexpr kvr_pkt_type_t kTypes[] = {KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_HSK,
                                                    KVR_PTYPE_SHORT_HEADER};
        if ((kind & 3) == 0) {
            dlen = len < sizeof(dgram) ? len : sizeof(dgram);
            std::memcpy(dgram, data + at, dlen);
            // The connection's ID where a header carries its DCID.
            const kvr_cid_t &id = target->scid_set.user_scid;
            if ((kind & 4) && dlen > size_t{1} + id.cid_len) {
                if (dgram[0] & 0x80) {
                    if (dlen > size_t{6} + id.cid_len) {
                        dgram[5] = id.cid_len;
                        std::memcpy(dgram + 6, id.cid_buf, id.cid_len);
                    }
                } else {
                    std::memcpy(dgram + 1, id.cid_buf, id.cid_len);
                }
            }
        } else {
            const int space = (kind & 3) - 1;
            dlen = protect(peer, kTypes[kind & 3], pn[space]++, data + at, len, dgram, sizeof(dgram));
        }
        at += len;
        if (dlen == 0) {
            continue;
        }
        kvr_engine_packet_process(engine, dgram, dlen, reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                  reinterpret_cast<const sockaddr *>(&remote), sizeof(remote), fake_now, nullptr);
        fake_now += 1000;
    }
    // Unqueued connections go now, queued ones with the queues.
    kvr_conn_destroy(client);
    kvr_conn_destroy(server);
    drain(server_engine);
    drain(client_engine);
    return 0;
}
