/*
 * Checks the CID encryption of the load-balancer module against a bit-by-bit reference, the
 * FIPS-197 sample block and a table of fixed ciphertexts. RefCipher spells a CID body out as
 * single bits, runs four passes over its two halves and packs the result into bytes again, while
 * lb_encrypt puts the same body through the byte-level code. The reference takes its AES block
 * step from kvr_aes_ecb, so what it works out anew is the layout of halves, padding and pass
 * numbers. The closing tests pin parameter errors and the truncate, expand and XOR helpers.
 */
#include "src/transport/kvr_lb_cid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_aes_ecb.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string &s) {
    bytes out;
    // Stops before an unpaired last digit, so "abc" gives the single byte 0xab and an empty string
    // gives no bytes.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xf];
    }
    return s;
}

// ---- reference four-pass network over explicit bit strings ----
//
// Written from the algorithm's definition, independent of the byte-level
// code: the left half is the first 4n bits, the right half the last 4n;
// odd passes feed (pass || 0* || right) to AES and XOR its first 4n bits
// into the left half, even passes feed (left || 0* || pass) and XOR its
// last 4n bits into the right half.

using bitstr = std::vector<int>;

bitstr to_bits(const uint8_t *p, size_t n) {
    bitstr b;
    for (size_t i = 0; i < n; i++) {
        // The highest bit comes first, so 0x42 becomes 0,1,0,0,0,0,1,0 and cutting the vector in
        // half splits an odd middle byte between its high and low nibble.
        for (int k = 7; k >= 0; k--) {
            b.push_back((p[i] >> k) & 1);
        }
    }
    return b;
}

bytes from_bits(const bitstr &b) {
    bytes out((b.size() + 7) / 8, 0);
    for (size_t i = 0; i < b.size(); i++) {
        // Undoes to_bits by OR-ing into zeroed bytes: bit 0 lands on 0x80 of byte 0, bit 11 on
        // 0x10 of byte 1. Unused low bits of a last partial byte stay 0.
        out[i / 8] |= static_cast<uint8_t>(b[i] << (7 - i % 8));
    }
    return out;
}

struct RefCipher {
    kvr_aes_ecb_t k;
    explicit RefCipher(const uint8_t *key) { EXPECT_EQ(kvr_aes_ecb_init(&k, key, 16), 0); }
    ~RefCipher() { kvr_aes_ecb_clear(&k); }

    bitstr aes(const bitstr &in128) const {
        const bytes in = from_bits(in128);
        uint8_t out[16];
        kvr_aes_ecb_encrypt_block(&k, in.data(), out);
        return to_bits(out, 16);
    }

    bitstr round(const bitstr &half, int pass, bool odd) const {
        const uint8_t p = static_cast<uint8_t>(pass);
        const bitstr pb = to_bits(&p, 1);
        bitstr block;
        // Fills the block up to 128 bits beside the 8-bit pass number. A 19-byte body has halves
        // of 76 bits and gets 44 zeros. A half above 120 bits would make this unsigned length
        // wrap.
        const bitstr zeros(128 - 8 - half.size(), 0);
        if (odd) {
            block = pb;
            block.insert(block.end(), zeros.begin(), zeros.end());
            block.insert(block.end(), half.begin(), half.end());
        } else {
            block = half;
            block.insert(block.end(), zeros.begin(), zeros.end());
            block.insert(block.end(), pb.begin(), pb.end());
        }
        const bitstr e = aes(block);
        // The mask is cut from the side of the AES output where the half stood opposite: odd
        // passes put the half last and keep the first bits, even passes do the reverse.
        return odd ? bitstr(e.begin(), e.begin() + half.size()) : bitstr(e.end() - half.size(), e.end());
    }

    static void xor_into(bitstr &a, const bitstr &b) {
        for (size_t i = 0; i < a.size(); i++) {
            a[i] ^= b[i];
        }
    }

    // Both directions use the same round function and AES encryption alone, because XOR-ing the
    // same mask twice cancels out. The input must be whole bytes, which makes the bit count even
    // and the two halves equal.
    bytes run(const bytes &in, bool encrypt) const {
        const bitstr all = to_bits(in.data(), in.size());
        const size_t h = all.size() / 2;
        // For 7 bytes, h is 28, so the left half ends with the high nibble of byte 3 and the right
        // half starts with its low nibble.
        bitstr l(all.begin(), all.begin() + h), r(all.begin() + h, all.end());
        if (encrypt) {
            xor_into(l, round(r, 1, true));
            xor_into(r, round(l, 2, false));
            xor_into(l, round(r, 3, true));
            xor_into(r, round(l, 4, false));
        } else {
            // Decryption goes from pass 4 back to pass 1. At each step the half that fed the mask
            // has the value it had during encryption, so the mask comes out the same. Any other
            // order would give different masks.
            xor_into(r, round(l, 4, false));
            xor_into(l, round(r, 3, true));
            xor_into(r, round(l, 2, false));
            xor_into(l, round(r, 1, true));
        }
        l.insert(l.end(), r.begin(), r.end());
        return from_bits(l);
    }
};

const bytes kKey = hex("8f95f09245765f80256934e50c66207f");

bytes lb_encrypt(const bytes &cid, uint8_t enc_len, kvr_int_t want = 0) {
    // The 0xee fill shows whether the first octet was touched, since the encryption has to write
    // the body behind it and leave out[0] alone.
    bytes out(cid.size(), 0xee);
    EXPECT_EQ(kvr_lb_cid_encryption(cid.data(), enc_len, out.data(), out.size(), kKey.data(), kKey.size(), nullptr),
              want);
    return out;
}

// A plaintext CID: first octet then enc_len bytes.
bytes plain_cid(size_t enc_len) {
    bytes c{0x07};
    for (size_t i = 0; i < enc_len; i++) {
        // Gives 0x3e, 0x6f, 0xa0 and so on. The fifth value, 0x102, is cut to 0x02. The step is
        // odd, so bytes do not repeat within these short bodies.
        c.push_back(static_cast<uint8_t>(0x31 * (i + 1) + 0x0d));
    }
    return c;
}

// The published AES example (FIPS-197 appendix C.1) as a 16-byte CID body.
TEST(LbCid, SixteenBytesAreSinglePassAes) {
    const bytes key = hex("000102030405060708090a0b0c0d0e0f");
    bytes cid = {0x42};
    const bytes body = hex("00112233445566778899aabbccddeeff");
    cid.insert(cid.end(), body.begin(), body.end());
    uint8_t out[17];
    out[0] = 0x99;
    ASSERT_EQ(kvr_lb_cid_encryption(cid.data(), 16, out, sizeof(out), key.data(), key.size(), nullptr), 0);
    EXPECT_EQ(out[0], 0x99);  // the first octet is the caller's
    EXPECT_EQ(to_hex(out + 1, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(LbCid, FourPassMatchesReferenceAndInvertsForEveryLength) {
    const RefCipher ref(kKey.data());
    for (uint8_t n = 1; n <= KVR_LB_CID_MAX_ENC_LEN; n++) {
        // Sixteen bytes fill exactly one AES block and take the single-pass route tested above,
        // which the four-pass reference does not model.
        if (n == 16) {
            continue;
        }
        SCOPED_TRACE(static_cast<int>(n));
        const bytes cid = plain_cid(n);
        const bytes out = lb_encrypt(cid, n);
        const bytes body(cid.begin() + 1, cid.end());
        const bytes enc(out.begin() + 1, out.end());
        EXPECT_EQ(out[0], 0xee);
        EXPECT_EQ(enc, ref.run(body, true));
        EXPECT_NE(enc, body);
        // Decrypting the library's output with the reference proves that the original body can be
        // recovered, not just that two encryptions agree.
        EXPECT_EQ(ref.run(enc, false), body);
    }
}

// Known ciphertexts for every four-pass length under one key, as the
// reference above computes them, so any change of bit layout shows.
TEST(LbCid, FrozenVectors) {
    // Entries without a vector stay null and are skipped below. That covers index 0 and index 16,
    // the single-pass length.
    const char *want[KVR_LB_CID_MAX_ENC_LEN + 1] = {};
    want[1] = "61";
    want[2] = "736e";
    want[3] = "726344";
    want[4] = "b3f0ab47";
    want[5] = "40b13c344c";
    want[6] = "bf318adc8a8c";
    want[7] = "db84a8a15dcda7";
    want[8] = "770d362c9cbc375e";
    want[9] = "23da0f670cc6ee3333";
    want[10] = "f11fe39aba3f9fec06b8";
    want[11] = "11d8d5eb664d14d0042d09";
    want[12] = "1459c54631f9d635089f1b47";
    want[13] = "3d12e873e4da367d6df02943b0";
    want[14] = "98e4841c9a9931acb13e1f4f77f7";
    want[15] = "2b723e2370394e7605b6444f643e94";
    want[17] = "0e170929a78271924e33e5b668431a55b2";
    want[18] = "12366777bf4f625c73ed42ed816916549b58";
    want[19] = "0825531916bca29119a8d110a0ab43c2c6406b";
    for (uint8_t n = 1; n <= KVR_LB_CID_MAX_ENC_LEN; n++) {
        if (want[n] == nullptr) {
            continue;
        }
        SCOPED_TRACE(static_cast<int>(n));
        const bytes out = lb_encrypt(plain_cid(n), n);
        EXPECT_EQ(to_hex(out.data() + 1, n), want[n]);
    }
}

TEST(LbCid, OddLengthsKeepTheHalvesApart) {
    // Changing only the right half's nibble of the middle byte changes the
    // output; the four passes reach every output bit.
    bytes a = plain_cid(7), b = a;
    b[1 + 3] ^= 0x01;
    EXPECT_NE(lb_encrypt(a, 7), lb_encrypt(b, 7));
    b = a;
    // Flips a bit in the high nibble of the same byte, which belongs to the left half, so a change
    // on either side of the split must reach the output.
    b[1 + 3] ^= 0x10;
    EXPECT_NE(lb_encrypt(a, 7), lb_encrypt(b, 7));
}

TEST(LbCid, Errors) {
    // Holds 21 bytes, so even the rejected length of 20 describes input that really exists.
    const bytes cid = plain_cid(20);
    uint8_t out[32];
    const uint8_t key15[15] = {};
    struct Case {
        const char *name;
        uint8_t enc_len;
        size_t out_len;
        const uint8_t *key;
        size_t key_len;
        kvr_int_t want;
    };
    // The output needs enc_len + 1 bytes because of the first octet: 8 bytes fail for enc_len 8
    // and 9 succeed. A zero length has its own error code, apart from the parameter errors.
    const Case cases[] = {
        {"enc_len 20", 20, sizeof(out), kKey.data(), 16, -KVR_EPARAM},
        {"15-byte key", 8, sizeof(out), key15, 15, -KVR_EPARAM},
        {"no key", 8, sizeof(out), nullptr, 16, -KVR_EPARAM},
        {"out_buf_len equal to enc_len", 8, 8, kKey.data(), 16, -KVR_EPARAM},
        {"out_buf_len one more than enc_len", 8, 9, kKey.data(), 16, 0},
        {"enc_len 0", 0, sizeof(out), kKey.data(), 16, -KVR_EENCRYPT_LB_CID},
        {"enc_len 19", 19, sizeof(out), kKey.data(), 16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvr_lb_cid_encryption(cid.data(), c.enc_len, out, c.out_len, c.key, c.key_len, nullptr), c.want);
    }
}

TEST(LbCid, BitOperations) {
    uint8_t block[16], out[16];
    for (int i = 0; i < 16; i++) {
        block[i] = static_cast<uint8_t>(0xa0 + i);
    }
    // Keeps the first 12 bits, a0 and the high nibble of a1, and clears the rest.
    ASSERT_EQ(kvr_truncate_right(block, 12, out, nullptr), 0);
    EXPECT_EQ(to_hex(out, 16), "a0a00000000000000000000000000000");
    // Keeps the last 12 bits, eaf, and moves them to the front of the output. They are
    // right-aligned in two bytes, hence 0e af.
    ASSERT_EQ(kvr_truncate_left(block, 12, out, nullptr), 0);
    EXPECT_EQ(to_hex(out, 16), "0eaf0000000000000000000000000000");
    ASSERT_EQ(kvr_truncate_left(block, 16, out, nullptr), 0);
    EXPECT_EQ(to_hex(out, 16), "aeaf0000000000000000000000000000");
    // A full 128 bits leaves nothing to truncate and is refused on both sides.
    EXPECT_EQ(kvr_truncate_right(block, 128, out, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_truncate_left(block, 128, out, nullptr), -KVR_EPARAM);

    const uint8_t half[3] = {0x11, 0x22, 0x33};
    // Builds the input block of an odd pass, with the pass number first and the half at the end.
    // expand_right below mirrors it for even passes.
    ASSERT_EQ(kvr_expand_left(half, 3, 1, out), 0);
    EXPECT_EQ(to_hex(out, 16), "01000000000000000000000000112233");
    ASSERT_EQ(kvr_expand_right(half, 3, 2, out), 0);
    EXPECT_EQ(to_hex(out, 16), "11223300000000000000000000000002");
    // A 16-byte half would leave no room for the pass number.
    EXPECT_EQ(kvr_expand_left(block, 16, 1, out), -KVR_EPARAM);
    EXPECT_EQ(kvr_expand_right(block, 16, 1, out), -KVR_EPARAM);

    uint8_t x[3];
    // The inputs have 3 and 2 bytes, so the checks cover the two positions where both supply data.
    kvr_array_xor(half, 3, block, 2, x, 3);
    EXPECT_EQ(x[0], 0x11 ^ 0xa0);
    EXPECT_EQ(x[1], 0x22 ^ 0xa1);
}

}  // namespace
