// Datagrams from a hostile peer, parsed through a real connection's parse
// context (its own IDs, versions and state) and applied back to it with
// kvr_conn_apply_packet_parse_ctx, one after another on the same connection,
// client or server. Between packets the connection moves on as it would
// (first Initial sent, DCID settled). After each packet: the stored token
// fits its buffer and is the packet's when one was handed over, a server's
// version once chosen never changes, a client never takes another version,
// and a Version Negotiation that ends the connection leaves it closed with
// the error recorded.
//
// Input: a settings byte, then datagrams: a kind byte (bit 0: build a Retry
// from the bytes that follow, bit 1: flip one of its bytes; bits 2-3: move
// the connection on), a length byte, and that many bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "tests/support/byte_source.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

kvr_usec_t fake_now = 1000000;
kvr_usec_t fake_clock() { return fake_now; }

const uint8_t kScid[] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
const uint8_t kDcid[] = {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};

// One engine per role for the whole run: made once, as a process would.
struct engines {
    std::string cert = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.pem";
    std::string key = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key";
    kvr_engine_ssl_config_t ssl{};
    kvr_engine_callback_t cbs{};
    kvr_transport_callbacks_t tp{};
    kvr_config_t cfg[2]{};
    kvr_engine_t *engine[2]{};

    engines() {
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
        cbs.set_event_timer = [](kvr_usec_t, void *) {};
        cbs.monotonic_ts = fake_clock;
        cbs.realtime_ts = fake_clock;
        const kvr_engine_type_t types[2] = {KVR_ENGINE_CLIENT, KVR_ENGINE_SERVER};
        for (int i = 0; i < 2; i++) {
            kvr_engine_get_default_config(&cfg[i], types[i]);
            cfg[i].conns_hash_bucket_size = 64;
            cfg[i].streams_hash_bucket_size = 10;
            std::memcpy(cfg[i].reset_token_key, "reset-key-for-fuzzing", 20);
            cfg[i].reset_token_keylen = 20;
            engine[i] = kvr_engine_create(types[i], &cfg[i], &ssl, &cbs, &tp, nullptr);
            check(engine[i] != nullptr);
        }
    }
    ~engines() {
        for (kvr_engine_t *e : engine) {
            kvr_engine_destroy(e);
        }
    }
};

kvr_connection_t *make_conn(engines &e, bool server) {
    kvr_cid_t d, s;
    kvr_cid_set(&d, kDcid, sizeof(kDcid));
    kvr_cid_set(&s, kScid, sizeof(kScid));
    kvr_conn_settings_t settings{};
    if (!server) {
        kvr_connection_t *conn = kvr_conn_create(e.engine[0], &d, &s, &settings, nullptr, KVR_CONN_TYPE_CLIENT);
        if (conn != nullptr) {
            conn->original_dcid = d;
        }
        return conn;
    }
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    local.sin_port = htons(4433);
    peer.sin_port = htons(5555);
    // The server's view: the client's SCID is our DCID, its chosen DCID our SCID.
    return kvr_conn_server_create(e.engine[1], reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                  reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), &s, &d, &settings,
                                  nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static engines e;
    kvr_test::ByteSource in(data, size);
    const uint8_t setup = in.next();
    const bool server = (setup & 1) != 0;
    kvr_connection_t *conn = make_conn(e, server);
    if (conn == nullptr) {
        return 0;
    }
    if (!server && (setup & 2) != 0) {
        conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    }
    const kvr_proto_version_t client_version = conn->version;

    for (int n = 0; n < 16 && !in.done(); n++) {
        const uint8_t kind = in.next();
        const size_t len = in.next() + ((kind & 0x80) != 0 ? 1024u : 0u);
        std::vector<uint8_t> body;
        for (size_t i = 0; i < len && !in.done(); i++) {
            body.push_back(in.next());
        }
        if ((kind & 0x0c) == 0x04) {
            conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
        } else if ((kind & 0x0c) == 0x08) {
            conn->conn_flag |= KVR_CONN_FLAG_DCID_OK;
        }
        if ((kind & 1) != 0) {
            // A Retry from our IDs with the body as its new SCID and token,
            // intact or with one byte flipped.
            const size_t scid_len = body.empty() ? 0 : body[0] % (KVR_MAX_CID_LEN + 1);
            const size_t token_len = body.size() > 1 + scid_len ? body.size() - 1 - scid_len : 0;
            std::vector<uint8_t> scid(scid_len + 1, 0x5a);
            for (size_t i = 0; i < scid_len && 1 + i < body.size(); i++) {
                scid[i] = body[1 + i];
            }
            body.push_back(0);  // the token may be empty: keep its pointer valid
            uint8_t buf[2048];
            const int got = kvr_gen_retry_packet(nullptr, buf, sizeof(buf), kScid, sizeof(kScid), scid.data(),
                                                 static_cast<unsigned char>(scid_len), kDcid, sizeof(kDcid),
                                                 body.data() + (body.size() - 1 - token_len),
                                                 static_cast<unsigned>(token_len), KVR_VERSION_V1);
            if (got <= 0) {
                continue;
            }
            body.assign(buf, buf + got);
            if ((kind & 2) != 0) {
                body[(kind >> 4) % body.size()] ^= 0x01;
            }
        }
        if (body.empty()) {
            continue;
        }
        // Exactly the datagram on the heap, so a read past it is caught.
        std::unique_ptr<uint8_t[]> dgram(new uint8_t[body.size()]);
        std::memcpy(dgram.get(), body.data(), body.size());
        unsigned char *const end = dgram.get() + body.size();
        kvr_packet_in_t pi{};
        kvr_packet_in_init(&pi, dgram.get(), body.size(), nullptr, 0, 0);

        const kvr_proto_version_t before = conn->version;
        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        const kvr_int_t parsed = (pi.pos[0] & 0x80) != 0 ? kvr_packet_parse_long_header(&ctx, &pi)
                                                         : kvr_packet_parse_short_header(&ctx, &pi);
        (void)parsed;  // failures still leave outputs to apply, as the receive path does
        if (ctx.token != nullptr) {
            check(ctx.token >= dgram.get() && ctx.token_len <= static_cast<size_t>(end - ctx.token));
        }
        const kvr_int_t applied = kvr_conn_apply_packet_parse_ctx(conn, &ctx);
        check(conn->conn_token_len <= sizeof(conn->conn_token));
        if (ctx.token != nullptr && applied == 0) {
            check(conn->conn_token_len == ctx.token_len &&
                  std::memcmp(conn->conn_token, ctx.token, ctx.token_len) == 0);
        }
        if (server) {
            check(before == KVR_IDRAFT_INIT_VER || conn->version == before);
            check(conn->version == KVR_IDRAFT_INIT_VER || conn->version == KVR_VERSION_V1 ||
                  conn->version == KVR_IDRAFT_VER_29);
        } else {
            check(conn->version == client_version);
        }
        if (ctx.vn_abort) {
            check(!server && conn->conn_state == KVR_CONN_STATE_CLOSED &&
                  (conn->conn_flag & KVR_CONN_FLAG_ERROR) != 0);
        }
        check(!ctx.retry_accepted || !server);
    }
    kvr_conn_destroy(conn);
    return 0;
}
