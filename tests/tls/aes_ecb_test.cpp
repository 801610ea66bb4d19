/*
 * Checks the single-block AES calls against known ciphertexts and checks which key lengths are
 * refused. Each vector goes through init, encrypt, decrypt of the fresh result, and clear, so both
 * directions are tested under one key schedule.
 */
#include "src/tls/kvr_aes_ecb.h"

#include <kavri/kavri_errno.h>

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstring>

#include "tests/support/kvr_test_hex.h"

namespace {

// Returns a fixed 32 bytes whatever the input: shorter values are zero-padded, longer ones cut.
// Callers therefore pass the real key length separately and compare only 16 bytes of a block.
std::array<uint8_t, 32> hex(const char *s) {
    std::array<uint8_t, 32> out{};
    const auto v = kvr_test_from_hex(s);
    std::memcpy(out.data(), v.data(), std::min(v.size(), out.size()));
    return out;
}

// FIPS-197 appendix C example vectors.
TEST(AesEcb, Fips197Vectors) {
    struct Case {
        const char *key;
        size_t key_len;
        const char *cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 32,
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = hex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        const auto key = hex(c.key);
        const auto want = hex(c.cipher);
        kvr_aes_ecb_t k;
        ASSERT_EQ(kvr_aes_ecb_init(&k, key.data(), c.key_len), 0);
        uint8_t out[16];
        uint8_t back[16];
        kvr_aes_ecb_encrypt_block(&k, plain.data(), out);
        EXPECT_EQ(std::memcmp(out, want.data(), 16), 0) << c.key;
        kvr_aes_ecb_decrypt_block(&k, out, back);
        EXPECT_EQ(std::memcmp(back, plain.data(), 16), 0) << c.key;
        kvr_aes_ecb_clear(&k);
    }
}

// 24 bytes is a valid AES-192 key, yet init takes only 16 or 32.
TEST(AesEcb, RejectsOtherKeyLengths) {
    kvr_aes_ecb_t k;
    const uint8_t key[24] = {};
    EXPECT_EQ(kvr_aes_ecb_init(&k, key, 24), -KVR_TLS_INVALID_ARGUMENT);
    EXPECT_EQ(kvr_aes_ecb_init(&k, key, 0), -KVR_TLS_INVALID_ARGUMENT);
}

}  // namespace
