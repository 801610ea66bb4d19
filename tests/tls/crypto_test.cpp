/*
 * Checks key derivation, packet protection, key update and token sealing against published vectors
 * and by round trips. The tests built on protect() and unprotect() share one path: a secret goes
 * through kvr_crypto_derive_keys into a sender's write slot and a receiver's read slot, the
 * payload is sealed and the header masked, and the receiver undoes both in reverse. Keys must be
 * installed before a packet call can succeed, and a traffic secret saved before an update. Other
 * tests probe the edges: short buffers, absent keys, wrong phases or paths, and a null cipher that
 * leaves data in clear.
 */
#include "src/tls/kvr_crypto.h"
#include "src/tls/boringssl/kvr_crypto_backend.h"

#include <gtest/gtest.h>
#include <kavri/kavri_errno.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/kvr_test_log.h"
#include "tests/support/kvr_test_hex.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const char *s) { return kvr_test_from_hex(s); }

// A buffer with no base reads as an empty vector, so an empty key slot can be compared without
// dereferencing null.
bytes vec(const kvr_vec_t &v) { return v.base == nullptr ? bytes{} : bytes(v.base, v.base + v.len); }

// Owns one kvr_crypto_t for the length of a test and destroys it on each way out, early ASSERT
// returns included. Copying is deleted because two owners would destroy the same object twice. c
// is null when the cipher id is refused, so check it before using the arrow on an id that may not
// be supported.
struct crypto_ptr {
    explicit crypto_ptr(uint32_t id) : c(kvr_crypto_create(id, nullptr)) {}
    ~crypto_ptr() { kvr_crypto_destroy(c); }
    crypto_ptr(const crypto_ptr &) = delete;
    crypto_ptr &operator=(const crypto_ptr &) = delete;
    kvr_crypto_t *operator->() const { return c; }
    kvr_crypto_t *c;
};

// The caller must keep the input within cid_buf and its size within one byte. The one caller here
// passes the 8-byte kOdcid.
kvr_cid_t cid_of(const bytes &b) {
    kvr_cid_t cid{};
    cid.cid_len = static_cast<uint8_t>(b.size());
    std::memcpy(cid.cid_buf, b.data(), b.size());
    return cid;
}

// The client's first destination connection ID in the RFC 9001 samples. Both sides' Initial
// secrets derive from it, and the Retry tags cover it.
const bytes kOdcid = hex("8394c8f03e515708");

// Both Initial secrets of a version from the RFC 9001 connection ID.
void initial_secrets(kvr_proto_version_t version, uint8_t client[32], uint8_t server[32]) {
    size_t salt_len = 0;
    // The salt depends on the version, so the same connection ID yields different secrets for v1
    // and draft 29.
    const uint8_t *salt = kvr_crypto_initial_salt(version, &salt_len);
    const kvr_cid_t odcid = cid_of(kOdcid);
    ASSERT_EQ(kvr_crypto_derive_initial_secret(client, 32, server, 32, &odcid, salt, salt_len), 0);
}

// A client-side and a server-side Initial crypto, keys installed.
struct initial_pair {
    // Failures are reported with EXPECT, since gtest's ASSERT macros return from the enclosing
    // function in a way a constructor does not allow.
    explicit initial_pair(kvr_proto_version_t version)
        : client(KVR_TLS_CIPHER_AES_128_GCM_SHA256), server(KVR_TLS_CIPHER_AES_128_GCM_SHA256) {
        uint8_t cs[32];
        uint8_t ss[32];
        initial_secrets(version, cs, ss);
        // The secrets are crossed: each side writes with its own and reads with the peer's. With
        // the same secret in both directions of one object, it would open its own packets instead
        // of the peer's.
        EXPECT_EQ(kvr_crypto_derive_keys(client.c, cs, 32, KVR_KEY_TYPE_TX_WRITE), 0);
        EXPECT_EQ(kvr_crypto_derive_keys(client.c, ss, 32, KVR_KEY_TYPE_RX_READ), 0);
        EXPECT_EQ(kvr_crypto_derive_keys(server.c, ss, 32, KVR_KEY_TYPE_TX_WRITE), 0);
        EXPECT_EQ(kvr_crypto_derive_keys(server.c, cs, 32, KVR_KEY_TYPE_RX_READ), 0);
    }
    crypto_ptr client;
    crypto_ptr server;
};

// Protects header || payload in one buffer: payload first, then the header
// over the sealed bytes, as a sender does.
bytes protect(kvr_crypto_t *c, kvr_pkt_type_t type, const bytes &header, size_t pn_offset, uint64_t pn,
              const bytes &payload, uint32_t phase = 0, uint64_t path = 0) {
    bytes pkt(header);
    // Room for the tag comes from the cipher. For the client Initial below that is 22 + 1162 + 16
    // = 1200 bytes.
    pkt.resize(header.size() + payload.size() + kvr_crypto_aead_tag_len(c));
    size_t n = 0;
    // The AEAD authenticates the header as it stands before masking, so the caller's clear copy is
    // passed, not a masked one. Header protection samples the sealed bytes, which do not exist
    // until this call returns; swapping the two steps would break both.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c, pn, phase, path, header.data(), header.size(), payload.data(),
                                         payload.size(), pkt.data() + header.size(), pkt.size() - header.size(),
                                         &n),
              0);
    EXPECT_EQ(n, payload.size() + kvr_crypto_aead_tag_len(c));
    EXPECT_EQ(kvr_crypto_encrypt_header(c, type, pkt.data(), pkt.data() + pn_offset, pkt.data() + pkt.size()), 0);
    return pkt;
}

// Removes header protection, then opens the payload in place; returns the
// result of opening and leaves the plaintext in *plain.
kvr_int_t unprotect(kvr_crypto_t *c, kvr_pkt_type_t type, bytes pkt, size_t pn_offset, uint64_t pn,
                    bytes *header_out, bytes *plain, uint32_t phase = 0, uint64_t path = 0) {
    // pkt was taken by value, so unmasking and opening in place leave the caller's packet intact,
    // and the same packet can be tried again with another phase, path or number.
    EXPECT_EQ(kvr_crypto_decrypt_header(c, type, pkt.data(), pkt.data() + pn_offset, pkt.data() + pkt.size()), 0);
    // The length bits are masked on the wire, so they can be read only now. An unmasked first byte
    // of 0xc3 gives 3 + 1 = 4 bytes, and with pn_offset 18 the header is 22 bytes long.
    const size_t pn_len = (pkt[0] & 3) + 1;
    const size_t hlen = pn_offset + pn_len;
    *header_out = bytes(pkt.begin(), pkt.begin() + static_cast<long>(hlen));
    size_t n = 0;
    uint8_t *payload = pkt.data() + hlen;
    // pn is the full number from the caller, not one decoded from the header, because the nonce
    // needs all its bits while the header holds at most four bytes. The unmasked header is the
    // associated data, so a wrongly unmasked bit makes the open fail too. On failure *plain keeps
    // its earlier content, although *header_out has already been set.
    const kvr_int_t ret = kvr_crypto_decrypt_payload(c, pn, phase, path, pkt.data(), hlen, payload,
                                                     pkt.size() - hlen, payload, pkt.size() - hlen, &n);
    if (ret == 0) {
        *plain = bytes(payload, payload + n);
    }
    return ret;
}

// A published packet: the sender's protection gives exactly `want`, and the
// receiver gets header and payload back from it.
void check_published_packet(kvr_crypto_t *sender, kvr_crypto_t *receiver, kvr_pkt_type_t type, const bytes &header,
                            size_t pn_offset, uint64_t pn, const bytes &payload, const bytes &want) {
    // Sealing has no random input, which is what allows an exact comparison. The receiver then
    // opens the published bytes rather than the ones just produced, so matching errors in the two
    // directions cannot cancel out.
    EXPECT_EQ(protect(sender, type, header, pn_offset, pn, payload), want);
    bytes got_header, got_payload;
    ASSERT_EQ(unprotect(receiver, type, want, pn_offset, pn, &got_header, &got_payload), 0);
    EXPECT_EQ(got_header, header);
    EXPECT_EQ(got_payload, payload);
}

// Feeds the computed PRK of each vector into the expand step, so an extract error shows up in both
// comparisons. Outputs of 42 and 82 bytes need two and three SHA-256 blocks, which exercises the
// chaining and the cut-off last block.
TEST(Hkdf, Rfc5869Sha256Vectors) {
    struct Case {
        bytes ikm, salt, info;
        const char *prk;
        const char *okm;
    };
    bytes ikm2, salt2, info2;
    // Three rising runs of 80 bytes: 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff. The last info
    // byte is 0xb0 + 79 = 0xff, so no cast drops bits.
    for (int i = 0; i < 80; i++) {
        ikm2.push_back(static_cast<uint8_t>(i));
        salt2.push_back(static_cast<uint8_t>(0x60 + i));
        info2.push_back(static_cast<uint8_t>(0xb0 + i));
    }
    const Case cases[] = {
        {bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {ikm2, salt2, info2, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {bytes(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    kvr_digest_t md;
    kvr_digest_init_sha256(&md);
    for (const Case &c : cases) {
        uint8_t prk[32];
        ASSERT_EQ(kvr_hkdf_extract(prk, sizeof(prk), c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(), &md),
                  0);
        EXPECT_EQ(bytes(prk, prk + 32), hex(c.prk));
        const bytes want = hex(c.okm);
        bytes okm(want.size());
        ASSERT_EQ(kvr_hkdf_expand(okm.data(), okm.size(), prk, sizeof(prk), c.info.data(), c.info.size(), &md), 0);
        EXPECT_EQ(okm, want);
    }
    // The extracted key is as long as the digest, 32 bytes for SHA-256, so a 16-byte buffer must
    // be refused rather than given a truncated key.
    uint8_t small[16];
    EXPECT_EQ(kvr_hkdf_extract(small, sizeof(small), cases[0].ikm.data(), 22, nullptr, 0, &md),
              -KVR_TLS_DERIVE_KEY_ERROR);
    // HKDF-Expand is limited to 255 blocks of output.
    std::vector<uint8_t> huge(255 * 32 + 1);
    // The block counter of HKDF-Expand is a single byte, so 255 * 32 = 8160 bytes is the longest
    // output. This asks for 8161.
    EXPECT_EQ(kvr_hkdf_expand(huge.data(), huge.size(), small, sizeof(small), nullptr, 0, &md),
              -KVR_TLS_DERIVE_KEY_ERROR);
}

// Initial keys of RFC 9001 appendix A.1 and of draft-ietf-quic-tls-29
// appendix A.1 (same connection ID, other salt).
TEST(InitialKeys, MatchPublishedVectors) {
    struct Side {
        const char *secret, *key, *iv, *hp;
    };
    struct Case {
        kvr_proto_version_t version;
        const char *salt;
        Side client, server;
    };
    const Case cases[] = {
        {KVR_VERSION_V1,
         "38762cf7f55934b34d179ae6a4c80cadccbb7f0a",
         {"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "1f369613dd76d5467730efcbe3b1a22d",
          "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
         {"3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "cf3a5331653c364c88f0f379b6067e37",
          "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"}},
        {KVR_IDRAFT_VER_29,
         "afbfec289993d24c9e9786f19c6111e04390a899",
         {"0088119288f1d866733ceeed15ff9d50902cf82952eee27e9d4d4918ea371d87", "175257a31eb09dea9366d8bb79ad80ba",
          "6b26114b9cba2b63a9e8dd4f", "9ddd12c994c0698b89374a9c077a3077"},
         {"006f881359244dd9ad1acf85f595bad67c13f9f5586f5e64e1acae1d9ea8f616", "149d0b1662ab871fbe63c49b5e655a5d",
          "bab2b12a4c76016ace47856d", "c0c499a65a60024a18a250974ea01dfa"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        size_t salt_len = 0;
        const uint8_t *salt = kvr_crypto_initial_salt(c.version, &salt_len);
        EXPECT_EQ(bytes(salt, salt + salt_len), hex(c.salt));

        uint8_t cs[32];
        uint8_t ss[32];
        initial_secrets(c.version, cs, ss);
        EXPECT_EQ(bytes(cs, cs + 32), hex(c.client.secret));
        EXPECT_EQ(bytes(ss, ss + 32), hex(c.server.secret));

        // One object takes the client secret for writing and the server secret for reading, as a
        // client would hold them, so both sides of the vector can be checked on it.
        crypto_ptr crypto(KVR_TLS_CIPHER_AES_128_GCM_SHA256);
        ASSERT_EQ(kvr_crypto_derive_keys(crypto.c, cs, 32, KVR_KEY_TYPE_TX_WRITE), 0);
        ASSERT_EQ(kvr_crypto_derive_keys(crypto.c, ss, 32, KVR_KEY_TYPE_RX_READ), 0);
        // Each secret expands to a packet key, an IV and a header key. The first two live in a
        // slot per key phase, and slot 0 is filled because a new object starts in phase 0. The
        // header key sits outside the slots because a key update does not replace it.
        EXPECT_EQ(vec(crypto->keys.tx_ckm[0].key), hex(c.client.key));
        EXPECT_EQ(vec(crypto->keys.tx_ckm[0].iv), hex(c.client.iv));
        EXPECT_EQ(vec(crypto->keys.tx_hp), hex(c.client.hp));
        EXPECT_EQ(vec(crypto->keys.rx_ckm[0].key), hex(c.server.key));
        EXPECT_EQ(vec(crypto->keys.rx_ckm[0].iv), hex(c.server.iv));
        EXPECT_EQ(vec(crypto->keys.rx_hp), hex(c.server.hp));
        EXPECT_TRUE(kvr_crypto_is_key_ready(crypto.c, KVR_KEY_TYPE_TX_WRITE));
        EXPECT_TRUE(kvr_crypto_is_key_ready(crypto.c, KVR_KEY_TYPE_RX_READ));
    }
    size_t len = 0;
    // These versions still yield a 20-byte salt, so a caller gets a pointer and a length it can
    // use.
    for (kvr_proto_version_t v : {KVR_IDRAFT_INIT_VER, KVR_IDRAFT_VER_NEGOTIATION}) {
        const uint8_t *salt = kvr_crypto_initial_salt(v, &len);
        EXPECT_EQ(bytes(salt, salt + len), bytes(20, 0));
    }
}

// RFC 9001 appendix A.2.
TEST(PacketProtection, Rfc9001ClientInitial) {
    // The header is a first byte, a 4-byte version, the 8-byte connection ID after its length, an
    // empty source ID, an empty token, a 2-byte length and 4 packet-number bytes, which puts the
    // number at offset 18. The length 0x449e is the varint for 1182, that is 4 + 1162 + 16.
    const bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
    bytes payload = hex(
        "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
        "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
        "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
        "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
        "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
        "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
        "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
        "75300901100f088394c8f03e51570806048000ffff");
    // The CRYPTO frame takes 245 bytes. The other 917 are zero, which QUIC reads as PADDING
    // frames.
    payload.resize(1162, 0x00);
    const bytes want = hex(
        "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
        "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
        "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
        "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
        "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
        "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
        "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
        "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
        "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
        "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
        "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
        "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
        "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
        "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
        "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
        "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
        "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
        "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
        "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
        "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
        "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
        "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
        "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
        "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
        "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
        "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
        "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
        "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
        "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
        "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
        "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
        "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
        "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
        "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
        "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
        "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
        "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
        "e221af44860018ab0856972e194cd934");
    // 22 of header, 1162 of payload and 16 of tag. A slip in the long literal stops the test here
    // instead of looking like a protection failure.
    ASSERT_EQ(want.size(), 1200u);
    initial_pair keys(KVR_VERSION_V1);
    check_published_packet(keys.client.c, keys.server.c, KVR_PTYPE_INIT, header, 18, 2, payload, want);
}

// RFC 9001 appendix A.3: a 2-byte packet number, sampled from the third
// protected byte.
TEST(PacketProtection, Rfc9001ServerInitial) {
    // The keys still come from the connection ID of the client's first packet, not from the one in
    // this header. Here the destination ID is empty and the source ID has eight bytes, so the
    // number again starts at offset 18, but the low bits 01 of the first byte make it two bytes
    // long.
    const bytes header = hex("c1000000010008f067a5502a4262b50040750001");
    const bytes payload = hex(
        "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
        "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
        "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
        "020304");
    const bytes want = hex(
        "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
        "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
        "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
        "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
        "2158407dd074ee");
    initial_pair keys(KVR_VERSION_V1);
    // Sender and receiver swap roles, so this covers the server's write keys and the client's read
    // keys, which the client Initial leaves out. The packet is 20 + 99 + 16 = 135 bytes.
    check_published_packet(keys.server.c, keys.client.c, KVR_PTYPE_INIT, header, 18, 1, payload, want);
}

// RFC 9001 appendix A.5: ChaCha20-Poly1305, ChaCha20 header protection and
// the "quic ku" step.
TEST(PacketProtection, Rfc9001ChaCha20ShortHeader) {
    const bytes secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    crypto_ptr tx(KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256);
    crypto_ptr rx(KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256);
    // Both objects get the same secret, one to write and one to read, because a traffic secret
    // serves a single direction.
    ASSERT_EQ(kvr_crypto_derive_keys(tx.c, secret.data(), secret.size(), KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_derive_keys(rx.c, secret.data(), secret.size(), KVR_KEY_TYPE_RX_READ), 0);
    EXPECT_EQ(vec(tx->keys.tx_ckm[0].key), hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
    EXPECT_EQ(vec(tx->keys.tx_ckm[0].iv), hex("e0459b3474bdd0e44a41c144"));
    EXPECT_EQ(vec(tx->keys.tx_hp), hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));

    // The number is 0x2700bff4. The header carries its low three bytes, 00bff4, and the low bits
    // 10 of the first byte 0x42 give that length as 2 + 1. The nonce still takes the whole number.
    const uint64_t pn = 654360564;
    const bytes want = hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    // This packet is only just long enough to sample: 4 header bytes, 1 of payload and 16 of tag
    // make 21, and the sample runs from offset 1 + 4 = 5 to the very end.
    check_published_packet(tx.c, rx.c, KVR_PTYPE_SHORT_HEADER, hex("4200bff4"), 1, pn, hex("01"), want);

    // An update starts from the saved traffic secret, so saving has to come first.
    ASSERT_EQ(kvr_crypto_save_application_traffic_secret_0(tx.c, secret.data(), secret.size(),
                                                           KVR_KEY_TYPE_TX_WRITE),
              0);
    ASSERT_EQ(kvr_crypto_derive_updated_keys(tx.c, KVR_KEY_TYPE_TX_WRITE), 0);
    // The object is still in phase 0, so the new secret lands in slot 1, the one for the other
    // phase.
    EXPECT_EQ(vec(tx->keys.tx_ckm[1].secret),
              hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
    // Header keys are not part of the update.
    EXPECT_EQ(vec(tx->keys.tx_hp), hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
}

// RFC 9001 appendix A.4 for v1; draft-ietf-quic-tls-29 appendix A.4 for
// draft 29 (other version field, key and nonce).
TEST(RetryIntegrity, PublishedTags) {
    struct Case {
        kvr_proto_version_t version;
        const char *retry;  // Retry packet without its tag
        const char *tag;
    };
    const Case cases[] = {
        {KVR_VERSION_V1, "ff000000010008f067a5502a4262b5746f6b656e", "04a265ba2eff4d829058fb3f0f2496ba"},
        {KVR_IDRAFT_VER_29, "ffff00001d0008f067a5502a4262b5746f6b656e", "d16926d81f6f9ca2953a8aa4575e1e49"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // The tag covers a pseudo-packet that is never sent: a length byte, the client's original
        // connection ID, then the Retry without its tag, here 1 + 8 + 20 = 29 bytes. This ties the
        // Retry to the connection ID the client first chose.
        bytes pseudo{static_cast<uint8_t>(kOdcid.size())};
        pseudo.insert(pseudo.end(), kOdcid.begin(), kOdcid.end());
        const bytes retry = hex(c.retry);
        pseudo.insert(pseudo.end(), retry.begin(), retry.end());
        uint8_t tag[16];
        size_t len = 0;
        ASSERT_EQ(kvr_tls_cal_retry_integrity_tag(nullptr, pseudo.data(), pseudo.size(), tag, sizeof(tag), &len,
                                                  c.version),
                  0);
        EXPECT_EQ(bytes(tag, tag + len), hex(c.tag));
        // Room for one byte less than the 16-byte tag must fail, not give a shortened tag.
        EXPECT_NE(kvr_tls_cal_retry_integrity_tag(nullptr, pseudo.data(), pseudo.size(), tag, 15, &len, c.version),
                  0);
    }
}

// A Retry tag needs a key and nonce that belong to the version. These two versions must fail here,
// although the salt lookup does give them a result.
TEST(RetryIntegrity, VersionsWithoutKeyFail) {
    const uint8_t pseudo[8] = {};
    uint8_t tag[16];
    size_t len = 0;
    for (kvr_proto_version_t v : {KVR_IDRAFT_INIT_VER, KVR_IDRAFT_VER_NEGOTIATION}) {
        EXPECT_EQ(kvr_tls_cal_retry_integrity_tag(nullptr, pseudo, sizeof(pseudo), tag, sizeof(tag), &len, v),
                  -KVR_TLS_INVALID_ARGUMENT);
    }
}

TEST(Nonce, PathIdEntersNonceOnlyOffPathZero) {
    const bytes iv = hex("fa044b2f42a3fd3b46fb255c");
    // RFC 9001 section 5.3: the IV XOR the left-padded packet number, every
    // one of its 62 bits; the path ID goes into the first four bytes.
    const struct {
        uint64_t pn, path;
        const char *nonce;
    } rows[] = {
        {2, 0, "fa044b2f42a3fd3b46fb255e"},
        {2, 1, "fa044b2e42a3fd3b46fb255e"},
        {(uint64_t{1} << 32) + 2, 0, "fa044b2f42a3fd3a46fb255e"},
        {0x3fffffff00000002, 0, "fa044b2f7d5c02c446fb255e"},
        {(uint64_t{1} << 32) + 2, 1, "fa044b2e42a3fd3a46fb255e"},
    };
    // In the third row bit 32 of the number reaches the eighth nonce byte, 3b XOR 01 = 3a. In the
    // fourth, 42a3fd3b XOR 3fffffff gives 7d5c02c4, so no upper bits are dropped. Path 1 turns the
    // fourth byte from 2f into 2e, while path 0 leaves the ordinary QUIC nonce.
    for (const auto &r : rows) {
        uint8_t n[12];
        kvr_crypto_make_nonce(iv.data(), iv.size(), r.pn, r.path, n);
        EXPECT_EQ(bytes(n, n + 12), hex(r.nonce)) << r.pn << " on path " << r.path;
    }

    // The same packet number sealed on two paths gives two ciphertexts, and
    // a packet only opens on the path it was sealed for.
    initial_pair keys(KVR_VERSION_V1);
    const bytes header = hex("c300000001088394c8f03e5157080000401a00000002");
    const bytes payload(24, 0x01);
    const bytes p0 = protect(keys.client.c, KVR_PTYPE_INIT, header, 18, 2, payload, 0, 0);
    const bytes p1 = protect(keys.client.c, KVR_PTYPE_INIT, header, 18, 2, payload, 0, 1);
    EXPECT_NE(p0, p1);
    bytes h, plain;
    EXPECT_EQ(unprotect(keys.server.c, KVR_PTYPE_INIT, p1, 18, 2, &h, &plain, 0, 1), 0);
    EXPECT_EQ(plain, payload);
    // The header unmasks as before, since header protection takes no path. Only the nonce is
    // wrong, and the tag check catches it.
    EXPECT_EQ(unprotect(keys.server.c, KVR_PTYPE_INIT, p1, 18, 2, &h, &plain, 0, 0), -KVR_TLS_DECRYPT_DATA_ERROR);

    // Packet numbers that agree in their low 32 bits seal differently.
    const uint64_t high = (uint64_t{1} << 32) + 2;
    // The clear header is the same as for number 2, because its four bytes hold just the low 32
    // bits. A receiver must therefore recover the full number before it opens the packet.
    const bytes ph = protect(keys.client.c, KVR_PTYPE_INIT, header, 18, high, payload);
    // Byte 22 is the first sealed byte. The header is left out because its mask is sampled from
    // the ciphertext, so a difference there would prove nothing about the sealing.
    EXPECT_NE(bytes(ph.begin() + 22, ph.end()), bytes(p0.begin() + 22, p0.end()));
    EXPECT_EQ(unprotect(keys.server.c, KVR_PTYPE_INIT, ph, 18, high, &h, &plain), 0);
    EXPECT_EQ(unprotect(keys.server.c, KVR_PTYPE_INIT, ph, 18, 2, &h, &plain), -KVR_TLS_DECRYPT_DATA_ERROR);
}

// Header protection masks only the packet-number length and the reserved
// (and, short, key-phase) bits of the first byte: a long header keeps its
// form, fixed and type bits (0xf0), a short one its form, fixed and spin
// bits (0xe0), and the bytes between the first and the packet number stay.
// Many payloads give many masks, so every maskable bit is seen to flip.
TEST(HeaderProtection, KeepsTheBitsItMustNotMask) {
    // Initial keys serve for all the header forms here: deriving keys and sealing take no packet
    // type, only the header calls do.
    initial_pair keys(KVR_VERSION_V1);
    const struct {
        kvr_pkt_type_t type;
        const char *header;
        size_t pn_offset;
        // Bits of the first byte that must come through unmasked. The complement is what may flip:
        // 0x0f for long headers, 0x1f for short ones.
        uint8_t keep;
    } forms[] = {
        {KVR_PTYPE_INIT, "c3000000010401020304040506070800404000000007", 18, 0xf0},
        {KVR_PTYPE_0RTT, "d1000000010401020304040506070840400007", 17, 0xf0},
        {KVR_PTYPE_HSK, "e1000000010401020304040506070840400007", 17, 0xf0},
        {KVR_PTYPE_SHORT_HEADER, "630102030400000007", 5, 0xe0},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.header);
        const bytes header = hex(f.header);
        uint8_t flipped = 0;
        // Another payload byte gives other ciphertext, hence another sample and mask. The secrets
        // are fixed, so the 64 masks repeat from run to run and the result does not vary by
        // chance.
        for (int i = 0; i < 64; i++) {
            const bytes payload(32, static_cast<uint8_t>(i));
            const bytes pkt = protect(keys.client.c, f.type, header, f.pn_offset, 7, payload);
            EXPECT_EQ(pkt[0] & f.keep, header[0] & f.keep) << i;
            EXPECT_EQ(bytes(pkt.begin() + 1, pkt.begin() + static_cast<long>(f.pn_offset)),
                      bytes(header.begin() + 1, header.begin() + static_cast<long>(f.pn_offset)));
            flipped |= static_cast<uint8_t>(pkt[0] ^ header[0]);
            bytes h, plain;
            ASSERT_EQ(unprotect(keys.server.c, f.type, pkt, f.pn_offset, 7, &h, &plain), 0);
            EXPECT_EQ(h, header);
        }
        // An exact match is needed: a bit that never flipped would mean it was sent in clear,
        // which a round trip alone cannot show, since both sides would agree on leaving it out.
        EXPECT_EQ(flipped, static_cast<uint8_t>(~f.keep));
    }
}

struct Suite {
    uint32_t id;
    const char *name;
};
constexpr Suite kSuites[] = {
    {KVR_TLS_CIPHER_AES_128_GCM_SHA256, "aes128"},
    {KVR_TLS_CIPHER_AES_256_GCM_SHA384, "aes256"},
    {KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256, "chacha20"},
    {KVR_TLS_CIPHER_NULL, "null"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Suite.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Suite &s, std::ostream *os) { *os << s.name; }

// Runs each TEST_P body once per entry of kSuites. The null cipher is among them, so a test that
// expects tampering to be noticed must exempt it.
class SuiteTest : public ::testing::TestWithParam<Suite> {};

// Seal and open with every header form and both key phases; any changed
// byte fails to open (under a real AEAD).
TEST_P(SuiteTest, RoundTripEveryPacketTypeAndPhase) {
    const uint32_t id = GetParam().id;
    crypto_ptr tx(id);
    crypto_ptr rx(id);
    ASSERT_NE(tx.c, nullptr);
    // 48 bytes is the digest length of SHA-384, which the AES-256 suite uses. The SHA-256 suites
    // are given the same 48 bytes.
    const bytes secret(48, 0x5a);
    for (kvr_crypto_t *c : {tx.c, rx.c}) {
        const kvr_key_type_t t = c == tx.c ? KVR_KEY_TYPE_TX_WRITE : KVR_KEY_TYPE_RX_READ;
        // The first call fills slot 0; saving the secret and updating then fills slot 1. Both
        // sides take the same steps, so their slots match. key_phase is not moved: sealing and
        // opening pick the slot from their phase argument.
        ASSERT_EQ(kvr_crypto_derive_keys(c, secret.data(), secret.size(), t), 0);
        ASSERT_EQ(kvr_crypto_save_application_traffic_secret_0(c, secret.data(), secret.size(), t), 0);
        ASSERT_EQ(kvr_crypto_derive_updated_keys(c, t), 0);
    }
    struct Form {
        kvr_pkt_type_t type;
        const char *header;
        size_t pn_offset;
    };
    const Form forms[] = {
        {KVR_PTYPE_INIT, "c3000000010401020304040506070800404000000007", 18},
        {KVR_PTYPE_0RTT, "d1000000010401020304040506070840400007", 17},
        {KVR_PTYPE_HSK, "e1000000010401020304040506070840400007", 17},
        {KVR_PTYPE_SHORT_HEADER, "430102030400000007", 5},
    };
    const bytes payload(64, 0xab);
    for (const Form &f : forms) {
        for (uint32_t phase = 0; phase < 2; phase++) {
            SCOPED_TRACE(testing::Message() << f.type << " phase " << phase);
            const bytes header = hex(f.header);
            const bytes pkt = protect(tx.c, f.type, header, f.pn_offset, 7, payload, phase, 3);
            bytes h, plain;
            ASSERT_EQ(unprotect(rx.c, f.type, pkt, f.pn_offset, 7, &h, &plain, phase, 3), 0);
            EXPECT_EQ(h, header);
            EXPECT_EQ(plain, payload);
            // Null protection neither masks the header nor checks a tag, so the header must appear
            // in clear and the rejections below would not happen.
            if (id == KVR_TLS_CIPHER_NULL) {
                EXPECT_EQ(bytes(pkt.begin(), pkt.begin() + static_cast<long>(header.size())), header);
                continue;
            }
            // The header still unmasks, as both phases share one header key. The packet key of the
            // other slot then fails the tag check.
            EXPECT_EQ(unprotect(rx.c, f.type, pkt, f.pn_offset, 7, &h, &plain, phase ^ 1, 3),
                      -KVR_TLS_DECRYPT_DATA_ERROR);
            // The first position lies inside the header-protection sample, for the Initial at
            // offset 25 in 22 to 37, so it spoils the mask as well as the ciphertext. The last one
            // is in the tag, beyond the sample, so the header unmasks correctly and only the tag
            // check can notice.
            for (size_t at : {header.size() + 3, pkt.size() - 1}) {
                bytes bad = pkt;
                bad[at] ^= 0x40;
                EXPECT_EQ(unprotect(rx.c, f.type, bad, f.pn_offset, 7, &h, &plain, phase, 3),
                          -KVR_TLS_DECRYPT_DATA_ERROR);
            }
        }
    }
}

// Creating the object is enough to fix the key, nonce, tag and digest lengths, but no key is
// derived yet, so it must not report ready. The null cipher has a one-byte key and nonce yet still
// reserves 16 tag bytes, which keeps packet sizes the same as under a real AEAD.
TEST_P(SuiteTest, LengthsComeFromTheCipher) {
    crypto_ptr c(GetParam().id);
    EXPECT_EQ(kvr_crypto_aead_tag_len(c.c), 16u);
    const size_t key = GetParam().id == KVR_TLS_CIPHER_AES_128_GCM_SHA256 ? 16
                       : GetParam().id == KVR_TLS_CIPHER_NULL          ? 1
                                                                       : 32;
    EXPECT_EQ(c->pp_aead.keylen, key);
    EXPECT_EQ(c->hp_cipher.keylen, key);
    EXPECT_EQ(c->pp_aead.noncelen, GetParam().id == KVR_TLS_CIPHER_NULL ? 1u : 12u);
    EXPECT_EQ(c->md.len, GetParam().id == KVR_TLS_CIPHER_AES_256_GCM_SHA384 ? 48u : 32u);
    EXPECT_EQ(c->key_phase, 0u);
    EXPECT_FALSE(kvr_crypto_is_key_ready(c.c, KVR_KEY_TYPE_TX_WRITE));
}

// The lambda makes the name the suffix of each test, such as aes128. gtest needs these unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, SuiteTest, ::testing::ValuesIn(kSuites),
                         [](const testing::TestParamInfo<Suite> &i) { return std::string(i.param.name); });

// After both sides updated and moved to phase 1, the previous phase's read
// keys still open delayed packets until they are discarded.
TEST(KeyUpdate, OldReadKeysOpenUntilDiscarded) {
    crypto_ptr tx(KVR_TLS_CIPHER_AES_128_GCM_SHA256);
    crypto_ptr rx(KVR_TLS_CIPHER_AES_128_GCM_SHA256);
    const bytes secret(32, 0x11);
    ASSERT_EQ(kvr_crypto_derive_keys(tx.c, secret.data(), 32, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_save_application_traffic_secret_0(tx.c, secret.data(), 32, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_derive_keys(rx.c, secret.data(), 32, KVR_KEY_TYPE_RX_READ), 0);
    ASSERT_EQ(kvr_crypto_save_application_traffic_secret_0(rx.c, secret.data(), 32, KVR_KEY_TYPE_RX_READ), 0);

    const bytes header = hex("430102030400000009");
    const bytes payload(40, 0x33);
    // Sealed in phase 0 before the update and kept back, to play a packet that arrives late.
    const bytes old_pkt = protect(tx.c, KVR_PTYPE_SHORT_HEADER, header, 5, 9, payload, 0);
    const bytes old_tx_key = vec(tx->keys.tx_ckm[0].key);

    // Each side derives the next keys on its own from the same saved secret. Nothing is exchanged,
    // so both must have made the same number of updates.
    ASSERT_EQ(kvr_crypto_derive_updated_keys(tx.c, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_derive_updated_keys(rx.c, KVR_KEY_TYPE_RX_READ), 0);
    EXPECT_NE(vec(tx->keys.tx_ckm[1].key), old_tx_key);
    EXPECT_EQ(vec(tx->keys.tx_ckm[0].key), old_tx_key);  // the current phase is untouched
    // Deriving only fills the other slot; moving to it is a separate step for the caller. The
    // current phase also settles which slot counts as old for the discard and which one the next
    // update writes.
    tx->key_phase = 1;
    rx->key_phase = 1;
    EXPECT_TRUE(kvr_crypto_is_key_ready(rx.c, KVR_KEY_TYPE_RX_READ));

    bytes new_header = header;
    new_header[0] |= 0x04;  // key-phase bit
    // The phase argument picks the slot, while the header bit announces it on the wire, so the
    // test sets both.
    const bytes new_pkt = protect(tx.c, KVR_PTYPE_SHORT_HEADER, new_header, 5, 10, payload, 1);
    bytes h, plain;
    EXPECT_EQ(unprotect(rx.c, KVR_PTYPE_SHORT_HEADER, new_pkt, 5, 10, &h, &plain, 1), 0);
    // A reordered packet: number 9 comes after 10 and needs slot 0, although the receiver is
    // already in phase 1.
    EXPECT_EQ(unprotect(rx.c, KVR_PTYPE_SHORT_HEADER, old_pkt, 5, 9, &h, &plain, 0), 0);
    EXPECT_EQ(plain, payload);

    // With key_phase at 1, slot 0 is the old one. Its key and its cipher context must both go,
    // while slot 1 stays usable.
    kvr_crypto_discard_old_keys(rx.c);
    EXPECT_EQ(rx->keys.rx_ckm[0].key.base, nullptr);
    EXPECT_EQ(rx->keys.rx_ckm[0].aead_ctx, nullptr);
    // The header key is not discarded, so unmasking still succeeds and the error comes from the
    // empty packet-key slot.
    EXPECT_EQ(unprotect(rx.c, KVR_PTYPE_SHORT_HEADER, old_pkt, 5, 9, &h, &plain, 0), -KVR_TLS_DECRYPT_DATA_ERROR);
    EXPECT_EQ(unprotect(rx.c, KVR_PTYPE_SHORT_HEADER, new_pkt, 5, 10, &h, &plain, 1), 0);

    // The next update goes from phase 1 back into slot 0.
    ASSERT_EQ(kvr_crypto_derive_updated_keys(rx.c, KVR_KEY_TYPE_RX_READ), 0);
    EXPECT_NE(rx->keys.rx_ckm[0].key.base, nullptr);
}

// An update fails without a saved secret, and also with one that is too long. Saving accepts the
// 65 bytes, so the length is refused only at the update, which must leave slot 1 without a key
// rather than half filled.
TEST(KeyUpdate, Failures) {
    crypto_ptr c(KVR_TLS_CIPHER_AES_128_GCM_SHA256);
    // No saved secret to update from.
    EXPECT_EQ(kvr_crypto_derive_updated_keys(c.c, KVR_KEY_TYPE_TX_WRITE), -KVR_TLS_UPDATE_KEY_ERROR);
    const bytes long_secret(65, 1);
    ASSERT_EQ(kvr_crypto_save_application_traffic_secret_0(c.c, long_secret.data(), long_secret.size(),
                                                           KVR_KEY_TYPE_TX_WRITE),
              0);
    EXPECT_EQ(kvr_crypto_derive_updated_keys(c.c, KVR_KEY_TYPE_TX_WRITE), -KVR_TLS_UPDATE_KEY_ERROR);
    EXPECT_EQ(c->keys.tx_ckm[1].key.base, nullptr);
}

// The sample starts four bytes after the start of the packet number whatever its real length. Here
// that is offset 1 + 4 = 5, so the packet needs 5 + 16 = 21 bytes.
TEST(HeaderProtection, SampleMustFitInBuffer) {
    initial_pair keys(KVR_VERSION_V1);
    // A 4-byte packet number needs 16 sample bytes after it.
    for (size_t after : {15u, 16u}) {
        bytes pkt = hex("4301020304");
        pkt.resize(pkt.size() + after, 0x22);
        const bytes orig = pkt;
        const kvr_int_t want = after < 16 ? -KVR_EILLPKT : 0;
        EXPECT_EQ(kvr_crypto_encrypt_header(keys.client.c, KVR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                            pkt.data() + pkt.size()),
                  want);
        EXPECT_EQ(kvr_crypto_decrypt_header(keys.server.c, KVR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                            pkt.data() + pkt.size()),
                  want);
        // This holds in both rounds for different reasons: with 15 bytes both calls refuse and
        // must not touch the packet, with 16 the second call undoes the first.
        EXPECT_EQ(pkt, orig);
    }
    bytes pkt(32, 0);
    // The pointers are out of order: here the packet number comes before the header start, and in
    // the next call the end comes before the number. That distance is -10, which must not pass as
    // a huge unsigned length.
    EXPECT_EQ(kvr_crypto_decrypt_header(keys.server.c, KVR_PTYPE_SHORT_HEADER, pkt.data() + 2, pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              -KVR_EILLPKT);
    EXPECT_EQ(kvr_crypto_decrypt_header(keys.server.c, KVR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 20,
                                        pkt.data() + 10),
              -KVR_EILLPKT);
}

// Operators search logs for this line by the name of the sample check.
TEST(HeaderProtection, ShortSampleIsLoggedUnderTheCheck) {
    // The log is declared first so that it outlives the crypto object writing to it. crypto_ptr
    // passes no log, so this test creates and destroys the object itself.
    kvr_test_log log;
    kvr_crypto_t *c = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, log.get());
    ASSERT_NE(c, nullptr);
    // 20 bytes with the number at offset 1 leave 19, one short of the 4 + 16 = 20 that the sample
    // check needs.
    bytes pkt(20, 0x43);
    EXPECT_EQ(kvr_crypto_decrypt_header(c, KVR_PTYPE_SHORT_HEADER, pkt.data(), pkt.data() + 1,
                                        pkt.data() + pkt.size()),
              -KVR_EILLPKT);
    EXPECT_TRUE(log.contains("|kvr_crypto_check_hp_sample|illegal pkt, hp sample exceed buffer|left:19|need:20|"));
    kvr_crypto_destroy(c);
}

// Without keys each operation must return an error instead of using an absent context. The codes
// are not uniform: masking a header gives KVR_EENCRYPT and sealing gives
// KVR_TLS_ENCRYPT_DATA_ERROR, while both receiving calls share KVR_TLS_DECRYPT_DATA_ERROR.
TEST(Protection, MissingKeys) {
    crypto_ptr c(KVR_TLS_CIPHER_AES_128_GCM_SHA256);
    bytes pkt(64, 0x40);
    uint8_t *p = pkt.data();
    uint8_t *end = p + pkt.size();
    size_t n = 0;
    EXPECT_EQ(kvr_crypto_encrypt_header(c.c, KVR_PTYPE_SHORT_HEADER, p, p + 1, end), -KVR_EENCRYPT);
    EXPECT_EQ(kvr_crypto_decrypt_header(c.c, KVR_PTYPE_SHORT_HEADER, p, p + 1, end), -KVR_TLS_DECRYPT_DATA_ERROR);
    // Seals in place: source and destination are both p + 4, behind a 4-byte header, with 60 bytes
    // of room.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 1, 0, 0, p, 4, p + 4, 16, p + 4, 60, &n), -KVR_TLS_ENCRYPT_DATA_ERROR);
    EXPECT_EQ(kvr_crypto_decrypt_payload(c.c, 1, 0, 0, p, 4, p + 4, 32, p + 4, 60, &n), -KVR_TLS_DECRYPT_DATA_ERROR);
    const bytes secret(32, 1);
    ASSERT_EQ(kvr_crypto_derive_keys(c.c, secret.data(), 32, KVR_KEY_TYPE_TX_WRITE), 0);
    // Phase 1 was never installed; an out-of-range phase is no phase.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 1, 1, 0, p, 4, p + 4, 16, p + 4, 60, &n), -KVR_TLS_ENCRYPT_DATA_ERROR);
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 1, 4, 0, p, 4, p + 4, 16, p + 4, 60, &n), -KVR_TLS_ENCRYPT_DATA_ERROR);
    // No room for the tag.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 1, 0, 0, p, 4, p + 4, 16, p + 4, 31, &n), -KVR_TLS_ENCRYPT_DATA_ERROR);
    // 16 bytes of payload and 16 of tag fill the 32 bytes exactly.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 1, 0, 0, p, 4, p + 4, 16, p + 4, 32, &n), 0);
    EXPECT_EQ(n, 32u);
}

// The input must hold at least the 16-byte tag, so 15 bytes are too few. In the second call 40 -
// 16 = 24 bytes of plaintext meet room for 23. Both give the same code as a failed tag check, so a
// caller cannot tell the cases apart by the result.
TEST(Protection, OpeningShortOrOversizedInputFails) {
    initial_pair keys(KVR_VERSION_V1);
    bytes buf(64, 0);
    size_t n = 0;
    EXPECT_EQ(kvr_crypto_decrypt_payload(keys.server.c, 1, 0, 0, buf.data(), 4, buf.data() + 4, 15, buf.data() + 4,
                                         60, &n),
              -KVR_TLS_DECRYPT_DATA_ERROR);
    // Plaintext would not fit the output.
    EXPECT_EQ(kvr_crypto_decrypt_payload(keys.server.c, 1, 0, 0, buf.data(), 4, buf.data() + 4, 40, buf.data(), 23,
                                         &n),
              -KVR_TLS_DECRYPT_DATA_ERROR);
}

// Null protection sends the payload as it is; the reserved tag bytes are
// zeroed rather than left as whatever the buffer held.
TEST(NullProtection, PayloadInClearTagZeroed) {
    crypto_ptr c(KVR_TLS_CIPHER_NULL);
    const bytes secret(32, 7);
    ASSERT_EQ(kvr_crypto_derive_keys(c.c, secret.data(), 32, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_derive_keys(c.c, secret.data(), 32, KVR_KEY_TYPE_RX_READ), 0);
    // Installing keys succeeds for the null cipher but makes no AEAD context, so a null aead_ctx
    // alone does not mean that the keys are missing.
    EXPECT_EQ(c->keys.tx_ckm[0].aead_ctx, nullptr);
    const bytes header = hex("4101020304");
    const bytes payload = hex("0102030405060708090a");
    // Filled with 0xee so that tag bytes left unwritten would show in the comparison.
    bytes out(payload.size() + 16, 0xee);
    size_t n = 0;
    ASSERT_EQ(kvr_crypto_encrypt_payload(c.c, 5, 0, 0, header.data(), header.size(), payload.data(), payload.size(),
                                         out.data(), out.size(), &n),
              0);
    bytes want = payload;
    want.resize(payload.size() + 16, 0);
    EXPECT_EQ(out, want);
    // Room for the tag is demanded even though none is computed: 10 + 16 = 26 bytes pass, 25 do
    // not.
    EXPECT_EQ(kvr_crypto_encrypt_payload(c.c, 5, 0, 0, header.data(), header.size(), payload.data(), payload.size(),
                                         out.data(), out.size() - 1, &n),
              -KVR_TLS_ENCRYPT_DATA_ERROR);

    // Whatever the last 16 bytes hold, they are ignored.
    bytes in = payload;
    in.resize(payload.size() + 16, 0x99);
    bytes plain(in.size());
    ASSERT_EQ(kvr_crypto_decrypt_payload(c.c, 5, 0, 0, header.data(), header.size(), in.data(), in.size(),
                                         plain.data(), plain.size(), &n),
              0);
    // plain has the size of the whole input, so only its first n = 26 - 16 = 10 bytes are payload.
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + static_cast<long>(n)), payload);

    uint8_t mask[5];
    const uint8_t zeros[5] = {};
    const uint8_t sample[16] = {1, 2, 3};
    // The stated room is 4 bytes for a 5-byte mask, while the array really holds 5, so a missed
    // size check would fail the test without writing out of bounds.
    EXPECT_EQ(kvr_null_hp_mask(&c->hp_cipher, nullptr, mask, 4, &n, zeros, 5, sample), -KVR_TLS_INTERNAL);
}

TEST(Crypto, UnknownCipherAndLimits) {
    // An id with no matching suite must give null, not an object without ciphers.
    EXPECT_EQ(kvr_crypto_create(0x03001304, nullptr), nullptr);
    // Destroying null must do nothing, because the destructor of crypto_ptr makes this very call
    // when creation was refused.
    kvr_crypto_destroy(nullptr);
    struct Case {
        uint32_t id;
        // How many packets may fail to open, and how many may be sealed, under one key. The 2^62
        // for ChaCha20 is the whole packet-number space, so it sets no limit in practice.
        uint64_t integrity, confidentiality;
    };
    const Case cases[] = {
        {KVR_TLS_CIPHER_AES_128_GCM_SHA256, 1ull << 52, 1ull << 23},
        {KVR_TLS_CIPHER_AES_256_GCM_SHA384, 1ull << 52, 1ull << 23},
        {KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256, 1ull << 36, 1ull << 62},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kvr_aead_integrity_limit(c.id), c.integrity);
        EXPECT_EQ(kvr_aead_confidentiality_limit(c.id), c.confidentiality);
    }
}

// Takes in two separate steps what initial_secrets gets from one call: extract with the connection
// ID as input key and the version's salt, then expand with a label. The final value is the v1
// client secret of InitialKeys, so a mismatch there can be traced to one step here.
TEST(HkdfExpandLabel, Rfc9001InitialSecret) {
    // initial_secret of RFC 9001 appendix A.1, then "client in".
    kvr_digest_t md;
    kvr_digest_init_sha256(&md);
    size_t salt_len = 0;
    const uint8_t *salt = kvr_crypto_initial_salt(KVR_VERSION_V1, &salt_len);
    uint8_t initial[32];
    ASSERT_EQ(kvr_hkdf_extract(initial, 32, kOdcid.data(), kOdcid.size(), salt, salt_len, &md), 0);
    EXPECT_EQ(bytes(initial, initial + 32), hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
    uint8_t out[32];
    // The length 9 leaves out the terminating zero of the label, which would otherwise become part
    // of the derivation.
    ASSERT_EQ(kvr_hkdf_expand_label(out, 32, initial, 32, reinterpret_cast<const uint8_t *>("client in"), 9, &md), 0);
    EXPECT_EQ(bytes(out, out + 32), hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
    // The TLS 1.3 label is stored with a 6-byte prefix behind a one-byte length. 6 + 250 = 256 is
    // one more than that byte can hold.
    const std::string too_long(250, 'x');
    EXPECT_EQ(kvr_hkdf_expand_label(out, 32, initial, 32, reinterpret_cast<const uint8_t *>(too_long.data()),
                                    too_long.size(), &md),
              -KVR_TLS_DERIVE_KEY_ERROR);
}

// Address-validation token bodies: what one secret seals only that secret
// opens, whole and untouched, into a buffer that takes the plaintext.
TEST(TokenSeal, OpenOnlyWhatTheSameSecretSealed) {
    const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t other[16];
    std::memcpy(other, secret, sizeof other);
    // A single changed bit is enough to make this a different secret.
    other[15] ^= 1;
    const uint8_t iv[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
    const uint8_t plain[8] = {192, 0, 2, 1, 0x68, 0x5b, 0x10, 0x00};
    uint8_t sealed[24];
    size_t sealed_len = 0;
    ASSERT_EQ(kvr_crypto_token_seal(secret, 16, iv, 12, plain, 8, sealed, sizeof sealed, &sealed_len), 0);
    // 8 bytes of plaintext and 16 of tag, the exact size of the sealed buffer.
    ASSERT_EQ(sealed_len, 24u);

    uint8_t out[8];
    size_t out_len = 0;
    ASSERT_EQ(kvr_crypto_token_open(secret, 16, iv, 12, sealed, sealed_len, out, sizeof out, &out_len), 0);
    EXPECT_EQ(out_len, 8u);
    EXPECT_EQ(std::memcmp(out, plain, 8), 0);

    EXPECT_NE(kvr_crypto_token_open(other, 16, iv, 12, sealed, sealed_len, out, sizeof out, &out_len), 0);
    uint8_t iv2[12];
    std::memcpy(iv2, iv, 12);
    // A changed nonce must fail just as a changed secret does, so whoever opens a token needs the
    // same iv it was sealed under.
    iv2[0] ^= 1;
    EXPECT_NE(kvr_crypto_token_open(secret, 16, iv2, 12, sealed, sealed_len, out, sizeof out, &out_len), 0);
    // Flips one bit in each byte of ciphertext and tag in turn. Flipping it back keeps each round
    // down to one change and leaves the token whole for the calls after the loop.
    for (size_t i = 0; i < sealed_len; i++) {
        sealed[i] ^= 0x40;
        EXPECT_NE(kvr_crypto_token_open(secret, 16, iv, 12, sealed, sealed_len, out, sizeof out, &out_len), 0) << i;
        sealed[i] ^= 0x40;
    }
    // A buffer one byte short is refused before anything is written.
    EXPECT_EQ(kvr_crypto_token_open(secret, 16, iv, 12, sealed, sealed_len, out, 7, &out_len), -KVR_TLS_NOBUF);
    // 15 bytes cannot even hold the tag. This is reported as KVR_TLS_NOBUF, whereas
    // kvr_crypto_decrypt_payload answers such short input with KVR_TLS_DECRYPT_DATA_ERROR.
    EXPECT_EQ(kvr_crypto_token_open(secret, 16, iv, 12, sealed, 15, out, sizeof out, &out_len), -KVR_TLS_NOBUF);
}

}  // namespace
