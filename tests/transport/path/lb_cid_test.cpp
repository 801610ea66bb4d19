#include "src/transport/path/kvr_lb_cid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_aes_ecb.h"
#include "tests/support/kvr_test_hex.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string &s) { return kvr_test_from_hex(s); }

std::string to_hex(const uint8_t *p, size_t n) { return kvr_test_to_hex(p, n); }

// ---- reference four-pass network over explicit bit strings ----
//
// Written from the algorithm's definition, independent of the byte-level
// code: the left half is the first 4n bits, the right half the last 4n.
// Each half is padded to ceil(n/2) bytes (the left one at its end, the right
// one at its front); a pass feeds AES with (padded half || zeros || n ||
// pass) and XORs the first ceil(n/2) output bytes, trimmed the same way, into
// the other half. Passes 1 and 3 change the right half, 2 and 4 the left.

using bitstr = std::vector<int>;

bitstr to_bits(const uint8_t *p, size_t n) {
    bitstr b;
    for (size_t i = 0; i < n; i++) {
        for (int k = 7; k >= 0; k--) {
            b.push_back((p[i] >> k) & 1);
        }
    }
    return b;
}

bytes from_bits(const bitstr &b) {
    bytes out((b.size() + 7) / 8, 0);
    for (size_t i = 0; i < b.size(); i++) {
        out[i / 8] |= static_cast<uint8_t>(b[i] << (7 - i % 8));
    }
    return out;
}

struct RefCipher {
    kvr_aes_ecb_t k;
    explicit RefCipher(const uint8_t *key) { EXPECT_EQ(kvr_aes_ecb_init(&k, key, 16), 0); }
    ~RefCipher() { kvr_aes_ecb_clear(&k); }

    // The bits the target half takes from AES(expand(source half)).
    bitstr round(const bitstr &src, bool src_is_left, size_t n, int pass) const {
        const size_t pad = 8 * ((n + 1) / 2) - src.size();
        bitstr padded;
        if (src_is_left) {
            padded = src;
            padded.insert(padded.end(), pad, 0);
        } else {
            padded.assign(pad, 0);
            padded.insert(padded.end(), src.begin(), src.end());
        }
        padded.insert(padded.end(), 128 - 16 - padded.size(), 0);
        const uint8_t tail[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(pass)};
        const bitstr t = to_bits(tail, 2);
        padded.insert(padded.end(), t.begin(), t.end());
        const bytes in = from_bits(padded);
        uint8_t e[16];
        kvr_aes_ecb_encrypt_block(&k, in.data(), e);
        const bitstr first = to_bits(e, (n + 1) / 2);
        // A left target keeps the leading bits, a right target the trailing ones.
        return src_is_left ? bitstr(first.end() - src.size(), first.end())
                           : bitstr(first.begin(), first.begin() + src.size());
    }

    static void xor_into(bitstr &a, const bitstr &b) {
        for (size_t i = 0; i < a.size(); i++) {
            a[i] ^= b[i];
        }
    }

    bytes run(const bytes &in, bool encrypt) const {
        const size_t n = in.size();
        const bitstr all = to_bits(in.data(), n);
        bitstr l(all.begin(), all.begin() + 4 * n), r(all.begin() + 4 * n, all.end());
        if (encrypt) {
            xor_into(r, round(l, true, n, 1));
            xor_into(l, round(r, false, n, 2));
            xor_into(r, round(l, true, n, 3));
            xor_into(l, round(r, false, n, 4));
        } else {
            xor_into(l, round(r, false, n, 4));
            xor_into(r, round(l, true, n, 3));
            xor_into(l, round(r, false, n, 2));
            xor_into(r, round(l, true, n, 1));
        }
        l.insert(l.end(), r.begin(), r.end());
        return from_bits(l);
    }
};

const bytes kKey = hex("8f95f09245765f80256934e50c66207f");

bytes lb_encrypt(const bytes &cid, uint8_t enc_len, kvr_int_t want = 0) {
    bytes out(cid.size(), 0xee);
    EXPECT_EQ(kvr_lb_cid_encryption(cid.data(), enc_len, out.data(), out.size(), kKey.data(), kKey.size(), nullptr),
              want);
    return out;
}

// A plaintext CID: first octet then enc_len bytes.
bytes plain_cid(size_t enc_len) {
    bytes c{0x07};
    for (size_t i = 0; i < enc_len; i++) {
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

// The draft's published encrypted-CID vectors (config rotation bits and
// length self-encoding in the first octet, server ID and nonce after it).
TEST(LbCid, DraftVectors) {
    struct Case {
        const char *sid;
        const char *nonce;
        const char *cid;
    };
    const Case cases[] = {
        {"ed793a", "ee080dbf", "0720b1d07b359d3c"},
        {"ed793a51d49b8f5fab65", "ee080dbf48", "2fcc381bc74cb4fbad2823a3d1f8fed2"},
        {"ed793a51d49b8f5f", "ee080dbf48c0d1e5", "504dd2d05a7b0de9b2b9907afb5ecf8cc3"},
        {"ed793a51d49b8f5fab", "ee080dbf48c0d1e55d", "125779c9cc86beb3a3a4a3ca96fce4bfe0cdbc"},
    };
    const RefCipher ref(kKey.data());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cid);
        const bytes want = hex(c.cid);
        bytes plain = {want[0]};
        for (const bytes &part : {hex(c.sid), hex(c.nonce)}) {
            plain.insert(plain.end(), part.begin(), part.end());
        }
        ASSERT_EQ(plain.size(), want.size());
        const auto enc_len = static_cast<uint8_t>(plain.size() - 1);
        bytes out(want.size(), 0);
        out[0] = want[0];
        ASSERT_EQ(kvr_lb_cid_encryption(plain.data(), enc_len, out.data(), out.size(), kKey.data(), kKey.size(),
                                        nullptr),
                  0);
        EXPECT_EQ(to_hex(out.data(), out.size()), c.cid);
        if (enc_len != 16) {
            EXPECT_EQ(ref.run(bytes(plain.begin() + 1, plain.end()), true), bytes(want.begin() + 1, want.end()));
            EXPECT_EQ(ref.run(bytes(want.begin() + 1, want.end()), false), bytes(plain.begin() + 1, plain.end()));
        }
    }
}

TEST(LbCid, FourPassMatchesReferenceAndInvertsForEveryLength) {
    const RefCipher ref(kKey.data());
    for (uint8_t n = 1; n <= KVR_LB_CID_MAX_ENC_LEN; n++) {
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
        EXPECT_EQ(ref.run(enc, false), body);
    }
}

// Ciphertexts for every four-pass length under the draft's key, as the
// reference above computes them (the draft publishes only some lengths),
// so any change of bit layout shows.
TEST(LbCid, FrozenVectors) {
    const char *want[KVR_LB_CID_MAX_ENC_LEN + 1] = {};
    want[1] = "03";
    want[2] = "3671";
    want[3] = "a2cc2b";
    want[4] = "945cf3d6";
    want[5] = "ce3c47a229";
    want[6] = "2df90732db3e";
    want[7] = "779e347841e47b";
    want[8] = "e70586c32062c590";
    want[9] = "78564b424921ec575f";
    want[10] = "1f08588e68becb089975";
    want[11] = "f9c90878e7649b3823af23";
    want[12] = "1d2ff434b0c0b8473396416a";
    want[13] = "bb998f90b1bafb8210b80815e0";
    want[14] = "854b8712945f5a80c5e8a4c9ae6d";
    want[15] = "8016b2beef6a95ecfc1cd24b885b2a";
    want[17] = "5ba300fd62f78dbe32d53c4a2c370d84dd";
    want[18] = "66b46817dbd943789c4c37444ec3af81cf13";
    want[19] = "6e7da0d1c5cd1fbdaad0cef40647b2cecf5136";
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
    b[1 + 3] ^= 0x10;
    EXPECT_NE(lb_encrypt(a, 7), lb_encrypt(b, 7));
}

TEST(LbCid, Errors) {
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

TEST(LbCid, ExpandAndXor) {
    uint8_t out[16];
    const uint8_t half[3] = {0x11, 0x22, 0x30};
    ASSERT_EQ(kvr_lb_expand(half, 3, 5, 2, out), 0);
    EXPECT_EQ(to_hex(out, 16), "11223000000000000000000000000502");
    uint8_t big[15] = {};
    EXPECT_EQ(kvr_lb_expand(big, 15, 19, 1, out), -KVR_EPARAM);

    uint8_t x[3];
    const uint8_t other[2] = {0xa0, 0xa1};
    kvr_array_xor(half, 3, other, 2, x, 3);
    EXPECT_EQ(x[0], 0x11 ^ 0xa0);
    EXPECT_EQ(x[1], 0x22 ^ 0xa1);
}

}  // namespace
