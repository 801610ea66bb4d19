// Header- and payload-protection removal on arbitrary packets at arbitrary
// packet-number offsets must stay inside the packet; what is sealed must
// open again to the same bytes.
//
// Input: byte 0 picks the suite (bits 0-1), the header form (bit 2) and the
// key phase (bit 3); byte 1 is the packet-number offset; byte 2 the path ID;
// the rest is the packet.
//
// With bit 4 of byte 0 set, Initial keys instead: byte 1 gives the original
// destination ID's length (bits 0-4) and the version (bits 5-6), then come
// its bytes, a byte with the number of key updates and the packet number,
// and the payload. Both ends derive their keys from that ID; what the
// client seals in an Initial the server opens, header and payload, before
// and after every key update, and never with the other phase or the other
// end's own keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "src/tls/kvr_crypto.h"

namespace {

constexpr uint32_t kSuites[] = {KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_TLS_CIPHER_AES_256_GCM_SHA384,
                                KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256, KVR_TLS_CIPHER_NULL};

// One crypto per suite with both directions and both key phases installed
// from the same secret, so everything sealed here opens here.
struct keyring {
    kvr_crypto_t *c[4];
    keyring() {
        const uint8_t secret[48] = {0x42};
        for (size_t i = 0; i < 4; i++) {
            c[i] = kvr_crypto_create(kSuites[i], nullptr);
            for (kvr_key_type_t t : {KVR_KEY_TYPE_RX_READ, KVR_KEY_TYPE_TX_WRITE}) {
                if (kvr_crypto_derive_keys(c[i], secret, sizeof(secret), t) != 0 ||
                    kvr_crypto_save_application_traffic_secret_0(c[i], secret, sizeof(secret), t) != 0 ||
                    kvr_crypto_derive_updated_keys(c[i], t) != 0) {
                    std::abort();
                }
            }
        }
    }
    ~keyring() {
        for (kvr_crypto_t *k : c) {
            kvr_crypto_destroy(k);
        }
    }
};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct crypto_ptr {
    kvr_crypto_t *c = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, nullptr);
    ~crypto_ptr() { kvr_crypto_destroy(c); }
};

// A long-header Initial with a 4-byte packet number, sealed by one end with
// the keys of tx_phase and opened by the other with those of rx_phase; false
// when it does not open.
bool initial_round_trip(kvr_crypto_t *tx, kvr_crypto_t *rx, uint32_t tx_phase, uint32_t rx_phase, uint64_t pn,
                        const uint8_t *payload, size_t len) {
    const size_t tag = kvr_crypto_aead_tag_len(tx);
    // First byte, version, empty IDs, empty token, a 2-byte length, the number.
    const uint8_t header[] = {0xc3, 0, 0, 0, 1, 0, 0, 0, 0x40, 0,
                              static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 16),
                              static_cast<uint8_t>(pn >> 8), static_cast<uint8_t>(pn)};
    constexpr size_t hlen = sizeof(header);
    constexpr size_t pn_off = hlen - 4;
    std::vector<uint8_t> pkt(hlen + len + tag);
    std::memcpy(pkt.data(), header, hlen);
    size_t n = 0;
    check(kvr_crypto_encrypt_payload(tx, pn, tx_phase, 0, pkt.data(), hlen, payload, len, pkt.data() + hlen,
                                     len + tag, &n) == 0 &&
          n == len + tag);
    if (kvr_crypto_encrypt_header(tx, KVR_PTYPE_INIT, pkt.data(), pkt.data() + pn_off, pkt.data() + pkt.size()) !=
        0) {
        check(len + tag < 20);  // too short to sample is the only refusal
        return true;
    }
    // Protection touches only the low four bits of the first byte and the number.
    check((pkt[0] & 0xf0) == (header[0] & 0xf0) && std::memcmp(pkt.data() + 1, header + 1, pn_off - 1) == 0);
    if (kvr_crypto_decrypt_header(rx, KVR_PTYPE_INIT, pkt.data(), pkt.data() + pn_off, pkt.data() + pkt.size()) !=
        0) {
        return false;
    }
    if (std::memcmp(pkt.data(), header, hlen) != 0) {
        return false;
    }
    std::vector<uint8_t> out(len + 1);
    return kvr_crypto_decrypt_payload(rx, pn, rx_phase, 0, pkt.data(), hlen, pkt.data() + hlen, len + tag,
                                      out.data(), out.size(), &n) == 0 &&
           n == len && (len == 0 || std::memcmp(out.data(), payload, len) == 0);
}

void initial_keys(const uint8_t *data, size_t size) {
    if (size < 2) {
        return;
    }
    static constexpr kvr_proto_version_t kVersions[] = {KVR_VERSION_V1, KVR_IDRAFT_VER_29, KVR_IDRAFT_INIT_VER,
                                                        KVR_VERSION_V1};
    const size_t cid_len = (data[1] & 0x1f) > KVR_MAX_CID_LEN ? KVR_MAX_CID_LEN : data[1] & 0x1f;
    const kvr_proto_version_t version = kVersions[(data[1] >> 5) & 3];
    data += 2;
    size -= 2;
    kvr_cid_t odcid{};
    odcid.cid_len = static_cast<uint8_t>(cid_len < size ? cid_len : size);
    if (odcid.cid_len != 0) {
        std::memcpy(odcid.cid_buf, data, odcid.cid_len);
    }
    data += odcid.cid_len;
    size -= odcid.cid_len;
    const uint8_t updates = size > 0 ? data[0] : 0;
    const uint64_t pn = uint64_t{updates} << 24 | 0x123456;
    if (size > 0) {
        data++;
        size--;
    }

    size_t salt_len = 0;
    const uint8_t *salt = kvr_crypto_initial_salt(version, &salt_len);
    uint8_t client_secret[32], server_secret[32];
    check(kvr_crypto_derive_initial_secret(client_secret, sizeof(client_secret), server_secret,
                                           sizeof(server_secret), &odcid, salt, salt_len) == 0);
    check(std::memcmp(client_secret, server_secret, sizeof(client_secret)) != 0);
    crypto_ptr client, server;
    check(client.c != nullptr && server.c != nullptr);
    const struct {
        kvr_crypto_t *c;
        const uint8_t *secret;
        kvr_key_type_t type;
    } installs[] = {{client.c, client_secret, KVR_KEY_TYPE_TX_WRITE},
                    {client.c, server_secret, KVR_KEY_TYPE_RX_READ},
                    {server.c, server_secret, KVR_KEY_TYPE_TX_WRITE},
                    {server.c, client_secret, KVR_KEY_TYPE_RX_READ}};
    for (const auto &i : installs) {
        check(kvr_crypto_derive_keys(i.c, i.secret, 32, i.type) == 0 &&
              kvr_crypto_save_application_traffic_secret_0(i.c, i.secret, 32, i.type) == 0);
    }

    check(initial_round_trip(client.c, server.c, 0, 0, pn, data, size));
    check(initial_round_trip(server.c, client.c, 0, 0, pn, data, size));
    // An end cannot open what it sealed itself: the two directions differ.
    check(size + 16 < 20 || !initial_round_trip(client.c, client.c, 0, 0, pn, data, size));

    // Key updates, each end deriving the other phase from the current one.
    for (uint32_t u = 0; u < (updates & 7u); u++) {
        for (kvr_crypto_t *c : {client.c, server.c}) {
            check(kvr_crypto_derive_updated_keys(c, KVR_KEY_TYPE_TX_WRITE) == 0 &&
                  kvr_crypto_derive_updated_keys(c, KVR_KEY_TYPE_RX_READ) == 0);
            c->key_phase ^= 1;
        }
        const uint32_t phase = client.c->key_phase;
        check(initial_round_trip(client.c, server.c, phase, phase, pn + u, data, size));
        check(initial_round_trip(server.c, client.c, phase, phase, pn + u, data, size));
        // The phases hold different keys; the one left behind still opens its own.
        const bool sampled = size + 16 >= 20;
        check(!sampled || !initial_round_trip(client.c, server.c, phase, phase ^ 1, pn + u, data, size));
        check(initial_round_trip(client.c, server.c, phase ^ 1, phase ^ 1, pn + u, data, size));
        if ((updates & 8) != 0) {
            kvr_crypto_discard_old_keys(server.c);
            // Discarded keys open nothing, and trying must not fault.
            check(!sampled || !initial_round_trip(client.c, server.c, phase ^ 1, phase ^ 1, pn + u, data, size));
            break;
        }
    }
    kvr_crypto_cleanse(client_secret, sizeof(client_secret));
    kvr_crypto_cleanse(server_secret, sizeof(server_secret));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static keyring keys;
    if (size < 3) {
        return 0;
    }
    if ((data[0] & 0x10) != 0) {
        initial_keys(data, size);
        return 0;
    }
    kvr_crypto_t *c = keys.c[data[0] & 3];
    const kvr_pkt_type_t type = (data[0] & 4) != 0 ? KVR_PTYPE_SHORT_HEADER : KVR_PTYPE_HSK;
    const uint32_t phase = (data[0] >> 3) & 1;
    const uint64_t path = data[2];
    const size_t len = size - 3;
    // Exactly the packet's size on the heap, so any overrun is caught.
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0) {
        std::memcpy(pkt.get(), data + 3, len);
    }
    uint8_t *p = pkt.get();
    uint8_t *end = p + len;
    const size_t pn_off = len == 0 ? 0 : data[1] % (len + 1);

    // Receive side: remove header protection, then open what follows the
    // packet number in place.
    if (kvr_crypto_decrypt_header(c, type, p, p + pn_off, end) == 0) {
        const size_t hlen = pn_off + (p[0] & 3) + 1;
        if (hlen <= len) {
            size_t n = 0;
            (void)kvr_crypto_decrypt_payload(c, 7, phase, path, p, hlen, p + hlen, len - hlen, p + hlen, len - hlen,
                                             &n);
        }
    }

    // Send side: seal the input as a payload behind a one-byte header, protect
    // the header, and check that everything comes back.
    const size_t tag = kvr_crypto_aead_tag_len(c);
    std::vector<uint8_t> out(1 + 4 + len + tag);
    out[0] = 0x43;  // short header, 4-byte packet number
    std::memcpy(out.data() + 1, "\x00\x00\x00\x07", 4);
    size_t n = 0;
    if (kvr_crypto_encrypt_payload(c, 7, phase, path, out.data(), 5, data + 3, len, out.data() + 5, len + tag, &n) !=
            0 ||
        n != len + tag) {
        std::abort();
    }
    const kvr_int_t hp = kvr_crypto_encrypt_header(c, KVR_PTYPE_SHORT_HEADER, out.data(), out.data() + 1,
                                                   out.data() + out.size());
    if (hp != 0) {
        // Too short to sample: the one failure header protection may have.
        if (out.size() - 1 >= 20) {
            std::abort();
        }
        return 0;
    }
    if (kvr_crypto_decrypt_header(c, KVR_PTYPE_SHORT_HEADER, out.data(), out.data() + 1, out.data() + out.size()) !=
            0 ||
        out[0] != 0x43 || std::memcmp(out.data() + 1, "\x00\x00\x00\x07", 4) != 0) {
        std::abort();
    }
    if (kvr_crypto_decrypt_payload(c, 7, phase, path, out.data(), 5, out.data() + 5, len + tag, out.data() + 5,
                                   len + tag, &n) != 0 ||
        n != len || (len != 0 && std::memcmp(out.data() + 5, data + 3, len) != 0)) {
        std::abort();
    }
    return 0;
}
