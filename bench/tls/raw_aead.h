// The raw AEAD baseline of the benchmarks: one prepared EVP_AEAD_CTX per
// direction, a nonce per packet, seal then open of one packet in place.
#ifndef KVR_BENCH_TLS_RAW_AEAD_H
#define KVR_BENCH_TLS_RAW_AEAD_H

#include <openssl/aead.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/tls/kvr_crypto.h"

// Data goes in a circle: plain_ is sealed into pkt_ behind the header, then opened back into
// plain_, so the object can be used for any number of packets without refilling. Callers must see
// ready() return true before calling seal_open().
class kvr_bench_raw_aead {
  public:
    static constexpr size_t kHeaderLen = 22;
    static constexpr size_t kTagLen = 16;

    // A packet of header, payload_len bytes and tag, under the suite's AEAD.
    kvr_bench_raw_aead(uint32_t suite, size_t payload_len)
        : payload_len_(payload_len), pkt_(kHeaderLen + payload_len + kTagLen, 0x5a), plain_(payload_len, 0xa5) {
        const EVP_AEAD *aead = aead_of(suite);
        // Unlisted bytes are zero. EVP_AEAD_key_length picks how many are used: 16 for
        // AES-128-GCM, all 32 for the other two.
        const uint8_t key[32] = {1, 2, 3};
        // True only when both contexts were set up; the second is not attempted if the first
        // fails.
        ready_ =
            EVP_AEAD_CTX_init_with_direction(&seal_, aead, key, EVP_AEAD_key_length(aead), kTagLen, evp_aead_seal) ==
                1 &&
            EVP_AEAD_CTX_init_with_direction(&open_, aead, key, EVP_AEAD_key_length(aead), kTagLen, evp_aead_open) ==
                1;
    }
    ~kvr_bench_raw_aead() {
        if (ready_) {
            EVP_AEAD_CTX_cleanup(&seal_);
            EVP_AEAD_CTX_cleanup(&open_);
        }
    }
    // A copy would share the contexts' state and clean it up twice.
    kvr_bench_raw_aead(const kvr_bench_raw_aead &) = delete;
    kvr_bench_raw_aead &operator=(const kvr_bench_raw_aead &) = delete;

    bool ready() const { return ready_; }
    size_t packet_len() const { return pkt_.size(); }
    const uint8_t *plain() const { return plain_.data(); }

    // Seals and opens packet number pn: false when either fails.
    bool seal_open(uint64_t pn) {
        uint8_t nonce[12];
        std::memcpy(nonce, kIv, sizeof(nonce));
        for (size_t i = 0; i < 8; i++) {
            // XORs the packet number, big-endian, into the last eight nonce bytes, so different
            // numbers never share a nonce. For pn 0x0102, byte 11 becomes 2 ^ 2 = 0 and byte 10
            // becomes 1 ^ 1 = 0; the first four bytes keep the IV.
            nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
        }
        size_t n = 0;
        uint8_t *payload = pkt_.data() + kHeaderLen;
        // Sealing sets n to the payload plus tag, which opening takes as its input length. Both
        // calls must be given the same nonce and header bytes, or the tag check fails.
        return EVP_AEAD_CTX_seal(&seal_, payload, &n, payload_len_ + kTagLen, nonce, sizeof(nonce), plain_.data(),
                                 payload_len_, pkt_.data(), kHeaderLen) == 1 &&
               EVP_AEAD_CTX_open(&open_, plain_.data(), &n, payload_len_, nonce, sizeof(nonce), payload, n,
                                 pkt_.data(), kHeaderLen) == 1;
    }

    static const EVP_AEAD *aead_of(uint32_t suite) {
        switch (suite) {
            case KVR_TLS_CIPHER_AES_256_GCM_SHA384:
                return EVP_aead_aes_256_gcm();
            case KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256:
                return EVP_aead_chacha20_poly1305();
            // Any other suite value falls back to AES-128-GCM instead of failing.
            default:
                return EVP_aead_aes_128_gcm();
        }
    }

  private:
    static constexpr uint8_t kIv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    size_t payload_len_;
    std::vector<uint8_t> pkt_;
    std::vector<uint8_t> plain_;
    EVP_AEAD_CTX seal_;
    EVP_AEAD_CTX open_;
    bool ready_ = false;
};

#endif
