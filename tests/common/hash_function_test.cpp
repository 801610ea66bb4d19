/*
 * Checks SipHash, MD5 and 32-bit MurmurHash2 against fixed known answers, and the first two also
 * against BoringSSL on random input. The generators have constant seeds, so a failure repeats on
 * the next run. Inputs are placed at odd addresses in several tests to exercise unaligned loads.
 * MD5 has to be driven as init, any number of updates, then final, whereas a SipHash context is
 * set up once and can hash many messages.
 */
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/siphash.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/kvr_byte_order.h"
#include "src/common/kvr_md5.h"
#include "src/common/kvr_murmur_hash.h"
#include "src/common/kvr_siphash.h"
#include "tests/support/kvr_test_hex.h"

namespace {

// Gives a view of the same memory, not a copy, so the pointer is good only while the text lives.
// The length has to be passed separately.
const unsigned char *bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

std::string hex(const unsigned char *p, size_t n) { return kvr_test_to_hex(p, n); }

// The arguments after the key are the output size of 8 bytes, 2 rounds per message word and 4
// final rounds.
kvr_siphash_ctx_t sip24(const unsigned char key[KVR_SIPHASH_KEY_SIZE]) {
    kvr_siphash_ctx_t ctx;
    kvr_siphash_init(&ctx, key, 8, 2, 4);
    return ctx;
}

// The 64 vectors of the SipHash-2-4 reference implementation (key 00..0f,
// message 00..i-1 for vector i), each 8-byte output read as a little-endian
// word.
constexpr std::array<uint64_t, 64> kSipHashVectors = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

TEST(SipHash, ReferenceVectors) {
    unsigned char key[KVR_SIPHASH_KEY_SIZE];
    unsigned char msg[64];
    for (size_t i = 0; i < sizeof(key); i++) {
        key[i] = static_cast<unsigned char>(i);
    }
    for (size_t i = 0; i < sizeof(msg); i++) {
        msg[i] = static_cast<unsigned char>(i);
    }
    const kvr_siphash_ctx_t ctx = sip24(key);
    // Each vector hashes a prefix of the same buffer. Lengths 0 to 63 cover each possible tail of
    // 0 to 7 bytes after the whole 8-byte words.
    for (size_t len = 0; len < kSipHashVectors.size(); len++) {
        EXPECT_EQ(kvr_siphash_get_hash(&ctx, msg, len), kSipHashVectors[len]) << "message length " << len;
    }
}

TEST(SipHash, ContextIsReusableAndOnlyEightByteOutputHashes) {
    unsigned char key[KVR_SIPHASH_KEY_SIZE] = {};
    kvr_siphash_ctx_t ctx = sip24(key);
    // The text is 13 bytes long, one whole 8-byte word and a tail of 5.
    const uint64_t h = kvr_siphash_get_hash(&ctx, bytes("connection id"), 13);
    EXPECT_EQ(kvr_siphash_get_hash(&ctx, bytes("connection id"), 13), h);
    // Zero is what a context with another output size returns, so a real hash has to differ from
    // it for the loop below to mean anything.
    EXPECT_NE(h, 0u);

    for (int size : {0, 4, 16}) {
        kvr_siphash_ctx_t other;
        kvr_siphash_init(&other, key, size, 2, 4);
        EXPECT_EQ(kvr_siphash_get_hash(&other, bytes("connection id"), 13), 0u) << size;
    }
}

TEST(SipHash, MatchesBoringSslOnRandomInput) {
    std::mt19937_64 rng(0x5197);
    std::vector<unsigned char> msg;
    for (int round = 0; round < 2000; round++) {
        unsigned char key[KVR_SIPHASH_KEY_SIZE];
        for (auto &b : key) {
            b = static_cast<unsigned char>(rng());
        }
        // The first 300 rounds take lengths 0 to 299 in turn, so none is left to chance; the other
        // 1700 draw from the same range.
        const size_t len = round < 300 ? static_cast<size_t>(round) : rng() % 300;
        // Unaligned starts: the loads must not assume alignment.
        const size_t offset = rng() % 8;
        msg.resize(len + offset);
        for (auto &b : msg) {
            b = static_cast<unsigned char>(rng());
        }
        // BoringSSL takes the key as two 64-bit words, so the bytes are loaded little-endian: 00
        // to 07 would become 0x0706050403020100.
        const uint64_t ref_key[2] = {kvr_load_le<uint64_t>(key), kvr_load_le<uint64_t>(key + 8)};
        const kvr_siphash_ctx_t ctx = sip24(key);
        ASSERT_EQ(kvr_siphash_get_hash(&ctx, msg.data() + offset, len), SIPHASH_24(ref_key, msg.data() + offset, len))
            << "length " << len;
    }
}

std::string md5_hex(std::string_view s) {
    kvr_md5_t ctx;
    unsigned char digest[KVR_MD5_DIGEST_SIZE];
    kvr_md5_init(&ctx);
    kvr_md5_update(&ctx, s.data(), s.size());
    kvr_md5_final(digest, &ctx);
    return hex(digest, sizeof(digest));
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
    const struct {
        const char *msg;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(md5_hex(c.msg), c.digest) << '"' << c.msg << '"';
    }
}

// Padding edges (55, 56, 63, 64 bytes) and arbitrary update chunking, each
// against BoringSSL's one-shot MD5.
TEST(Md5, MatchesBoringSslForAnyChunking) {
    std::mt19937 rng(1321);
    // MD5 appends one marker byte and an 8-byte length. 55 + 9 = 64 still fits one block while 56
    // spills into a second, and 119 and 120 sit on the same edge one block later.
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
    for (int i = 0; i < 300; i++) {
        lengths.push_back(rng() % 700);
    }
    for (size_t len : lengths) {
        // The spare byte lets the data start at index 1, and it also gives length 0 a real
        // address.
        std::vector<unsigned char> msg(len + 1);
        for (auto &b : msg) {
            b = static_cast<unsigned char>(rng());
        }
        const unsigned char *data = msg.data() + 1;  // unaligned
        unsigned char want[MD5_DIGEST_LENGTH];
        MD5(data, len, want);

        kvr_md5_t ctx;
        kvr_md5_init(&ctx);
        // For length 0 the loop does not run, so final directly after init is tested too.
        for (size_t done = 0; done < len;) {
            // About a third of the draws allow up to 199 bytes, which can span several blocks; the
            // rest stay below 10 and fill a block piecemeal. A draw of 0 makes an empty update,
            // which must change nothing, and the loop simply draws again.
            const size_t chunk = std::min<size_t>(len - done, rng() % 3 == 0 ? rng() % 200 : rng() % 10);
            kvr_md5_update(&ctx, data + done, chunk);
            done += chunk;
        }
        unsigned char got[KVR_MD5_DIGEST_SIZE];
        kvr_md5_final(got, &ctx);
        ASSERT_EQ(hex(got, sizeof(got)), hex(want, sizeof(want))) << "length " << len;
    }
}

TEST(Md5, BodyConsumesWholeBlocksOnly) {
    unsigned char data[150];
    for (size_t i = 0; i < sizeof(data); i++) {
        // The product is cut to 8 bits, and since 7 is odd all 150 bytes differ. A block read from
        // the wrong place therefore sees different data.
        data[i] = static_cast<unsigned char>(i * 7);
    }
    kvr_md5_t ctx;
    kvr_md5_init(&ctx);
    // 150 bytes are two blocks of 64 and 22 left over, so the returned pointer marks the first
    // byte not consumed.
    EXPECT_EQ(kvr_md5_body(&ctx, data, sizeof(data)), data + 128);

    // Two blocks through the body and the rest through update give the digest
    // of the whole message once the byte count is the caller's.
    ctx.bytes = 128;
    // The count was set to the 128 bytes already consumed; these 22 bring it to 150, the length
    // that the final padding has to encode.
    kvr_md5_update(&ctx, data + 128, sizeof(data) - 128);
    unsigned char got[KVR_MD5_DIGEST_SIZE];
    kvr_md5_final(got, &ctx);
    unsigned char want[MD5_DIGEST_LENGTH];
    MD5(data, sizeof(data), want);
    EXPECT_EQ(hex(got, sizeof(got)), hex(want, sizeof(want)));
}

// Published 32-bit MurmurHash2 with seed 0 (values from an independent
// transcription of the published algorithm).
TEST(MurmurHash2, KnownValues) {
    // The lengths 0 to 5, 12 and 43 give tails of 0 to 3 bytes after the whole 4-byte words, both
    // with and without such words. The 43-byte sentence is ten words and a tail of 3.
    const struct {
        std::string_view msg;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x92685f5e},
        {"ab", 0x1aa14063},
        {"abc", 0x13577c9b},
        {"abcd", 0x26873021},
        {"hello", 0xe56129cb},
        {"hello, world", 0x4b4c9d80},
        {"The quick brown fox jumps over the lazy dog", 0x212729d0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_murmur_hash2(bytes(c.msg), c.msg.size()), c.hash) << '"' << c.msg << '"';
        // Same value from an unaligned copy.
        std::vector<unsigned char> copy(c.msg.size() + 3);
        // Starting 3 bytes into the allocation puts the text off a 4-byte boundary.
        std::memcpy(copy.data() + 3, c.msg.data(), c.msg.size());
        EXPECT_EQ(kvr_murmur_hash2(copy.data() + 3, c.msg.size()), c.hash) << '"' << c.msg << '"';
    }
}

}  // namespace
