// Header- and payload-protection removal on arbitrary packets at arbitrary
// packet-number offsets must stay inside the packet; what is sealed must
// open again to the same bytes.
//
// Input: byte 0 picks the suite (bits 0-1), the header form (bit 2) and the
// key phase (bit 3); byte 1 is the packet-number offset; byte 2 the path ID;
// the rest is the packet.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static keyring keys;
    if (size < 3) {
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
