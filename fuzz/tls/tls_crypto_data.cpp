// CRYPTO data from a hostile peer, in any split and at any level, must never
// take a client or server TLS object out of bounds, crash it or leak.
//
// Input: byte 0 holds flags:
//   bit 0  client (else server)
//   bits 1-2 client certificate-verify flags
//   bit 3  a session blob follows (client): 2-byte big-endian length, bytes
//   bit 4  server RESET_STREAM_AT setting
//   bit 5  draft-29 instead of QUIC v1
//   bit 6  run a real handshake with the other side first, then feed the
//          chunks as post-handshake data
//   bit 7  the certificate-verify callback rejects
// Then chunks: a byte with the level in bits 0-1 and the length's high bits
// in bits 2-7, a byte with the length's low bits, the data (cut at the end
// of the input).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_tls.h"
#include "src/tls/kvr_tls_ctx.h"

namespace {

struct Side {
    kvr_tls_t *tls = nullptr;
    bool reject_chain = false;
    std::vector<uint8_t> out[KVR_ENC_LEV_MAX];
    ~Side() { kvr_tls_destroy(tls); }
};

Side *side_of(void *ud) { return static_cast<Side *>(ud); }

kvr_tls_callbacks_t callbacks() {
    kvr_tls_callbacks_t cbs{};
    cbs.crypto_data_cb = [](kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *ud) -> kvr_int_t {
        auto &out = side_of(ud)->out[level];
        out.insert(out.end(), data, data + len);
        return 0;
    };
    // Touch every byte handed out, so ASan sees a view past its buffer.
    cbs.tp_cb = [](const uint8_t *tp, size_t len, void *) {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < len; i++) {
            sink = sink ^ tp[i];
        }
    };
    cbs.alpn_select_cb = [](const char *alpn, size_t len, void *) -> kvr_int_t {
        volatile char sink = 0;
        for (size_t i = 0; i < len; i++) {
            sink = sink ^ alpn[i];
        }
        return 0;
    };
    cbs.cert_verify_cb = [](const unsigned char **certs, const size_t *lens, size_t n, void *ud) -> kvr_int_t {
        volatile unsigned char sink = 0;
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < lens[i]; j++) {
                sink = sink ^ certs[i][j];
            }
        }
        return side_of(ud)->reject_chain ? -1 : 0;
    };
    cbs.session_cb = [](const char *data, size_t len, void *) {
        volatile char sink = 0;
        for (size_t i = 0; i < len; i++) {
            sink = sink ^ data[i];
        }
    };
    cbs.keylog_cb = [](const char *line, void *) { (void)strlen(line); };
    cbs.error_cb = [](int, void *) {};
    cbs.transport_error_cb = [](uint64_t, void *) {};
    cbs.hsk_completed_cb = [](void *) {};
    cbs.msg_cb = [](kvr_tls_msg_type_t, const void *msg, size_t len, void *) -> kvr_int_t {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < len; i++) {
            sink = sink ^ static_cast<const uint8_t *>(msg)[i];
        }
        return 0;
    };
    return cbs;
}

std::string data_file(const char *name) { return std::string(KAVRI_TLS_TEST_DATA_DIR "/") + name; }

struct Contexts {
    kvr_tls_ctx_t *server = nullptr;
    kvr_tls_ctx_t *client = nullptr;
    Contexts() {
        const kvr_tls_callbacks_t cbs = callbacks();
        const std::string cert = data_file("server-chain.pem");
        const std::string key = data_file("server.key");
        // The ticket key the seed corpus's resumption ClientHello was made under.
        const std::string ticket_key(80, 'k');
        kvr_engine_ssl_config_t cfg{};
        cfg.cert_file = const_cast<char *>(cert.c_str());
        cfg.private_key_file = const_cast<char *>(key.c_str());
        cfg.session_ticket_key_data = const_cast<char *>(ticket_key.data());
        cfg.session_ticket_key_len = ticket_key.size();
        server = kvr_tls_ctx_create(KVR_TLS_TYPE_SERVER, &cfg, &cbs, nullptr);
        kvr_engine_ssl_config_t ccfg{};
        client = kvr_tls_ctx_create(KVR_TLS_TYPE_CLIENT, &ccfg, &cbs, nullptr);
        if (server == nullptr || client == nullptr || kvr_tls_ctx_register_alpn(server, "h3", 2) != 0) {
            std::abort();
        }
    }
};

const uint8_t kClientTp[] = {0x01, 0x02, 0x43, 0xe8, 0x04, 0x04, 0x80, 0x10, 0x00, 0x00};
const uint8_t kServerTp[] = {0x03, 0x02, 0x45, 0xc0, 0x08, 0x01, 0x64};

kvr_tls_t *make(const Contexts &ctxs, bool client, uint8_t flags, const char *session, size_t session_len,
                Side *side) {
    kvr_tls_config_t cfg{};
    if (client) {
        cfg.hostname = const_cast<char *>("test.kavri.example");
        cfg.alpn = const_cast<char *>("h3");
        cfg.cert_verify_flag = (flags >> 1) & 3;
        cfg.trans_params = const_cast<uint8_t *>(kClientTp);
        cfg.trans_params_len = sizeof(kClientTp);
        cfg.session_ticket = const_cast<char *>(session);
        cfg.session_ticket_len = session_len;
    } else {
        cfg.trans_params = const_cast<uint8_t *>(kServerTp);
        cfg.trans_params_len = sizeof(kServerTp);
        cfg.reset_stream_at = (flags >> 4) & 1;
    }
    side->reject_chain = (flags & 0x80) != 0;
    side->tls = kvr_tls_create(client ? ctxs.client : ctxs.server, &cfg, nullptr, side);
    return side->tls;
}

// Moves queued bytes between two real sides until nothing moves.
bool pump(Side &a, Side &b) {
    for (int round = 0; round < 16; round++) {
        bool moved = false;
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            for (int level = 0; level < KVR_ENC_LEV_MAX; level++) {
                if (from->out[level].empty()) {
                    continue;
                }
                std::vector<uint8_t> bytes;
                bytes.swap(from->out[level]);
                moved = true;
                if (kvr_tls_process_crypto_data(to->tls, static_cast<kvr_encrypt_level_t>(level), bytes.data(),
                                                bytes.size()) != 0) {
                    return false;
                }
            }
        }
        if (!moved) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Contexts ctxs;
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    const bool client = (flags & 1) != 0;
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;

    // The application's session blob is as untrusted as the wire: an exact
    // heap copy, so reading past it shows.
    std::vector<char> session;
    if (client && (flags & 8) != 0 && end - p >= 2) {
        size_t n = (static_cast<size_t>(p[0]) << 8) | p[1];
        p += 2;
        n = n < static_cast<size_t>(end - p) ? n : static_cast<size_t>(end - p);
        session.assign(p, p + n);
        p += n;
    }

    const kvr_proto_version_t version = (flags & 0x20) != 0 ? KVR_IDRAFT_VER_29 : KVR_VERSION_V1;
    kvr_cid_t odcid{};
    odcid.cid_len = 8;
    memset(odcid.cid_buf, 0x5a, 8);

    Side target;
    Side other;
    if (make(ctxs, client, flags, session.empty() ? nullptr : session.data(), session.size(), &target) == nullptr) {
        return 0;
    }
    if ((flags & 0x40) != 0) {
        // Post-handshake: a real peer completes the handshake first.
        if (make(ctxs, !client, flags & ~0x80, nullptr, 0, &other) == nullptr) {
            std::abort();
        }
        kvr_tls_t *srv = client ? other.tls : target.tls;
        kvr_tls_t *cli = client ? target.tls : other.tls;
        if (kvr_tls_init(srv, version, &odcid) != 0 || kvr_tls_init(cli, version, &odcid) != 0 ||
            !pump(target, other)) {
            return 0;
        }
    } else if (kvr_tls_init(target.tls, version, &odcid) != 0) {
        return 0;
    }

    while (end - p >= 2) {
        const auto level = static_cast<kvr_encrypt_level_t>(p[0] & 3);
        size_t n = (static_cast<size_t>(p[0] >> 2) << 8) | p[1];
        p += 2;
        n = n < static_cast<size_t>(end - p) ? n : static_cast<size_t>(end - p);
        if (kvr_tls_process_crypto_data(target.tls, level, p, n) != 0) {
            break;
        }
        p += n;
    }
    return 0;
}
