// Shared pieces of the handshake tests: the test ALPN, and packets of a
// captured datagram opened with the library's own header parsers and
// unprotection code, so a test can read what really went on the wire.
#ifndef KVR_TESTS_TRANSPORT_HANDSHAKE_HS_TEST_ENV_H
#define KVR_TESTS_TRANSPORT_HANDSHAKE_HS_TEST_ENV_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls_defs.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/wire/kvr_packet_in.h"

inline constexpr const char *kHsAlpn = "hq-test";

using crypto_ptr = std::unique_ptr<kvr_crypto_t, decltype(&kvr_crypto_destroy)>;

// Receive keys of one direction made from a traffic secret alone.
inline crypto_ptr rx_keys(uint32_t cipher_id, const std::vector<uint8_t> &secret) {
    crypto_ptr c(kvr_crypto_create(cipher_id, nullptr), kvr_crypto_destroy);
    if (c != nullptr && kvr_crypto_derive_keys(c.get(), secret.data(), secret.size(), KVR_KEY_TYPE_RX_READ) != 0) {
        c.reset();
    }
    return c;
}

// The client's Initial receive keys for a destination ID, as a server makes them.
inline crypto_ptr client_initial_keys(const kvr_cid_t &dcid) {
    size_t salt_len = 0;
    const uint8_t *salt = kvr_crypto_initial_salt(KVR_VERSION_V1, &salt_len);
    std::vector<uint8_t> client(32), server(32);
    if (kvr_crypto_derive_initial_secret(client.data(), client.size(), server.data(), server.size(), &dcid, salt,
                                         salt_len) != 0) {
        return {nullptr, kvr_crypto_destroy};
    }
    return rx_keys(KVR_TLS_CIPHER_AES_128_GCM_SHA256, client);
}

struct opened_packet {
    kvr_pkt_type_t type = KVR_PTYPE_INIT;
    kvr_cid_t dcid{};
    std::vector<uint8_t> token;  // Initial
    uint64_t pn = 0;
    std::vector<uint8_t> payload;  // the frames, trailing PADDING removed
};

inline bool is_long_header(std::span<const uint8_t> d) { return !d.empty() && (d[0] & 0x80) != 0; }
// Packet type bits of a version 1 long header.
inline kvr_pkt_type_t long_type(std::span<const uint8_t> d) { return static_cast<kvr_pkt_type_t>((d[0] >> 4) & 3); }

// The packet at the start of `packet` (a 1-RTT packet runs to the end of
// its datagram); short headers carry a destination ID of short_dcid_len
// bytes. *size, when given, is the packet's length, where a coalesced one
// would follow. False when the header does not parse or the keys do not
// open it.
inline bool open_packet(kvr_crypto_t *keys, std::span<const uint8_t> packet, uint8_t short_dcid_len,
                        opened_packet *out, size_t *size = nullptr) {
    const std::span<const uint8_t> datagram = packet;
    std::vector<uint8_t> buf(datagram.begin(), datagram.end());
    std::vector<uint8_t> scratch(2048);
    kvr_packet_in_t pi{};
    kvr_packet_in_init(&pi, buf.data(), buf.size(), scratch.data(), scratch.size(), 0);
    pi.pi_path_id = KVR_PI_PATH_ID_UNSET;
    const uint32_t v1 = 0x00000001;
    kvr_packet_parse_ctx_t ctx{};
    ctx.is_server = KVR_TRUE;
    ctx.version = KVR_VERSION_V1;
    ctx.support_version_list = &v1;
    ctx.support_version_count = 1;
    ctx.local_cid_len = short_dcid_len;
    const bool is_long = is_long_header(datagram);
    if ((is_long ? kvr_packet_parse_long_header(&ctx, &pi) : kvr_packet_parse_short_header(&ctx, &pi)) != 0) {
        return false;
    }
    out->type = pi.pi_pkt.pkt_type;
    out->dcid = pi.pi_pkt.pkt_dcid;
    out->token.assign(ctx.token, ctx.token + ctx.token_len);
    uint8_t *end = buf.data() + (pi.last - buf.data());
    if (size != nullptr) {
        *size = static_cast<size_t>(end - buf.data());
    }
    const size_t pn_at = pi.pi_pkt.pkt_num_offset;
    if (kvr_crypto_decrypt_header(keys, out->type, buf.data(), buf.data() + pn_at, end) != 0 ||
        kvr_packet_parse_pkt_num(&pi, 0) != 0) {
        return false;
    }
    out->pn = pi.pi_pkt.pkt_num;
    const size_t header_len = pn_at + (buf[0] & 0x03) + 1;
    if (header_len > static_cast<size_t>(end - buf.data())) {
        return false;
    }
    size_t len = 0;
    if (kvr_crypto_decrypt_payload(keys, out->pn, 0, 0, buf.data(), header_len, buf.data() + header_len,
                                   static_cast<size_t>(end - buf.data()) - header_len, scratch.data(), scratch.size(),
                                   &len) != 0) {
        return false;
    }
    while (len > 0 && scratch[len - 1] == 0) {
        len--;
    }
    out->payload.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(len));
    return true;
}

inline bool open_first_packet(kvr_crypto_t *keys, std::span<const uint8_t> datagram, uint8_t short_dcid_len,
                              opened_packet *out) {
    return open_packet(keys, datagram, short_dcid_len, out);
}

#endif
