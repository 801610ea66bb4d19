// Connections with packet keys installed by hand (no handshake is run), and
// protected packets built by the sending side's own protection code.
#ifndef KVR_TESTS_TRANSPORT_RECV_RECV_TEST_UTIL_H
#define KVR_TESTS_TRANSPORT_RECV_RECV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recv/kvr_packet_process.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_codec.h"

using bytes = std::vector<uint8_t>;

// A real TLS instance of the connection's role (so CRYPTO data has a
// handshake to go to) with the Initial keys of odcid.
inline void install_initial_keys(kvr_connection_t *conn, const kvr_cid_t &odcid) {
    kvr_tls_config_t cfg{};
    cfg.hostname = const_cast<char *>("localhost");
    cfg.alpn = const_cast<char *>("h3");
    conn->tls = kvr_tls_create(conn->engine->tls_ctx, &cfg, conn->log, conn);
    ASSERT_NE(conn->tls, nullptr);
    conn->tls->version = KVR_VERSION_V1;
    conn->tls->crypto[KVR_ENC_LEV_INIT] = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, conn->log);
    ASSERT_EQ(kvr_tls_derive_and_install_initial_keys(conn->tls, &odcid), 0);
}

// Keys of one level from the client's and the server's traffic secrets.
inline void install_level_keys(kvr_connection_t *conn, kvr_encrypt_level_t level, uint8_t client_fill,
                               uint8_t server_fill) {
    const bytes c(32, client_fill);
    const bytes s(32, server_fill);
    const bool client = conn->conn_type == KVR_CONN_TYPE_CLIENT;
    // No peer handshake runs here: its transport parameters count as taken,
    // so new keys do not hand the connection an empty set.
    conn->tls->flag |= KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD;
    ASSERT_EQ(kvr_tls_on_secret(conn->tls, level, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_TX_WRITE,
                                (client ? c : s).data(), 32),
              0);
    ASSERT_EQ(kvr_tls_on_secret(conn->tls, level, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_RX_READ,
                                (client ? s : c).data(), 32),
              0);
}

struct packet_spec {
    kvr_pkt_type_t type;
    kvr_packet_number_t pn;
    bytes dcid;
    bytes scid;            // long headers
    size_t pad_to = 0;     // payload padded with PADDING up to this packet size
    bytes frames = {0x01};  // PING
    uint32_t key_phase = 0;
};

// The packet as `sender` protects it.
inline bytes build_packet(kvr_connection_t *sender, const packet_spec &p) {
    unsigned char buf[KVR_PACKET_OUT_BUF_CAP] = {};
    kvr_packet_out_t po{};
    po.po_buf = buf;
    po.po_buf_cap = sizeof(buf);
    po.po_buf_size = 1400;
    po.po_pkt.pkt_type = p.type;
    po.po_pkt.pkt_num = p.pn;
    int n = p.type == KVR_PTYPE_SHORT_HEADER
                ? kvr_gen_short_packet_header(&po, p.dcid.data(), static_cast<unsigned>(p.dcid.size()), 3, p.pn,
                                              static_cast<unsigned char>(p.key_phase))
                : kvr_gen_long_packet_header(&po, p.dcid.data(), static_cast<unsigned char>(p.dcid.size()),
                                             p.scid.data(), static_cast<unsigned char>(p.scid.size()), nullptr, 0,
                                             KVR_VERSION_V1, 3);
    EXPECT_GT(n, 0);
    po.po_used_size = static_cast<uint32_t>(n);
    std::memcpy(buf + po.po_used_size, p.frames.data(), p.frames.size());
    po.po_used_size += static_cast<uint32_t>(p.frames.size());
    const size_t tag = 16;
    if (p.pad_to > po.po_used_size + tag) {
        po.po_used_size = static_cast<uint32_t>(p.pad_to - tag);  // zero bytes: PADDING
    }
    unsigned char out[KVR_PACKET_OUT_BUF_CAP];
    size_t len = 0;
    EXPECT_EQ(kvr_packet_encrypt_buf(sender, &po, out, sizeof(out), &len), 0);
    return bytes(out, out + len);
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

#endif
