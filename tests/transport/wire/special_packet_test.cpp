// Retry, Version Negotiation and stateless-reset packets, and the HMAC-MD5
// behind reset tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_hmac.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "tests/support/kvr_test_hex.h"

#ifdef KAVRI_HAVE_NGTCP2
#include <ngtcp2/ngtcp2.h>
#endif

namespace {

using bytes = std::vector<unsigned char>;

// Copies the helper's result into the type used by the tests, so a vector can be compared with
// EXPECT_EQ against bytes taken from a packet.
bytes hex(const std::string &s) {
    const auto v = kvr_test_from_hex(s);
    return bytes(v.begin(), v.end());
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts at most one CID's worth of bytes into a zeroed struct. The length is not checked here and
// is narrowed to 8 bits, so the caller must pass no more than cid_buf holds; the longest CIDs used
// below are 20 bytes.
kvr_cid_t cid_of(const bytes &b) {
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(b.size());
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes. The zeroed struct is already the right empty CID.
    if (!b.empty()) {
        std::memcpy(c.cid_buf, b.data(), b.size());
    }
    return c;
}

// Owns a datagram together with the parser's view of it. pi holds pointers into data, so data must
// not be resized while pi is in use, and a copy of this struct would still point into the buffer
// of its source.
struct in_packet {
    bytes data;
    kvr_packet_in_t pi{};
    explicit in_packet(bytes d) : data(std::move(d)) {
        kvr_packet_in_init(&pi, data.data(), data.size(), nullptr, 0, 0);
    }
};

// Versions offered by each test client: version 1 and draft-29. The count set in client must stay
// equal to the number of entries here.
const uint32_t kBothVersions[] = {0x00000001, 0xff00001d};

// RFC 9001 appendix A: the client's first DCID and its Retry (version 1),
// and the same Retry in draft-29.
const bytes kOdcid = hex("8394c8f03e515708");
// Reads as first byte ff, version 00000001, DCID length 00, SCID length 08, the SCID
// f067a5502a4262b5, the token 746f6b656e, then a 16-byte tag: 1 + 4 + 1 + 1 + 8 + 5 + 16 = 36
// bytes. The DCID is empty because the client chose an empty SCID.
const bytes kRetryV1 = hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
const bytes kRetryD29 = hex("ffff00001d0008f067a5502a4262b5746f6b656ed16926d81f6f9ca2953a8aa4575e1e49");

// Parse context of a client that has sent its first Initial. ctx points at the odcid and iscid
// members beside it, so a test may assign to those after construction and the parser sees the new
// values; a copied client would keep pointing at the CIDs of its source.
struct client {
    kvr_cid_t odcid = cid_of(kOdcid);
    kvr_cid_t iscid = cid_of({});
    kvr_packet_parse_ctx_t ctx{};
    explicit client(kvr_proto_version_t v = KVR_VERSION_V1) {
        ctx.version = v;
        ctx.support_version_list = kBothVersions;
        ctx.support_version_count = 2;
        ctx.original_dcid = &odcid;
        ctx.initial_scid = &iscid;
        // Version Negotiation is refused with -KVR_ESTATE while this is 0, so the VN tests depend
        // on it being set.
        ctx.client_initial_sent = 1;
    }
};

/* ---- Retry ---- */

TEST(Retry, TagOfRfcVectors) {
    for (auto [ver, pkt] : {std::pair{KVR_VERSION_V1, kRetryV1}, std::pair{KVR_IDRAFT_VER_29, kRetryD29}}) {
        unsigned char tag[16];
        // The tag covers the packet without its own last 16 bytes, here the first 20 of 36, plus
        // the original DCID. That DCID is not in the packet, which is why it is passed separately.
        ASSERT_EQ(kvr_gen_retry_integrity_tag(nullptr, ver, kOdcid.data(), 8, pkt.data(), pkt.size() - 16, tag, 16),
                  0);
        EXPECT_EQ(bytes(tag, tag + 16), bytes(pkt.end() - 16, pkt.end())) << ver;
    }
}

TEST(Retry, RfcVectorsAccepted) {
    for (auto [ver, pkt] : {std::pair{KVR_VERSION_V1, kRetryV1}, std::pair{KVR_IDRAFT_VER_29, kRetryD29}}) {
        client c(ver);
        in_packet in(pkt);
        ASSERT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), 0) << ver;
        EXPECT_EQ(in.pi.pi_pkt.pkt_type, KVR_PTYPE_RETRY);
        ASSERT_TRUE(c.ctx.retry_accepted) << ver;
        EXPECT_EQ(bytes(c.ctx.token, c.ctx.token + c.ctx.token_len), hex("746f6b656e"));
        EXPECT_EQ(bytes(in.pi.pi_pkt.pkt_scid.cid_buf, in.pi.pi_pkt.pkt_scid.cid_buf + 8), hex("f067a5502a4262b5"));
        // The end of the packet stays at the end of the datagram, tag included, even though the
        // token stops 16 bytes earlier.
        EXPECT_EQ(in.pi.last, in.data.data() + in.data.size());
    }
}

TEST(Retry, AnyFlippedBitIsDiscarded) {
    // Visits the 288 bits of the 36-byte packet one at a time. Bit 37, for example, is mask 0x20
    // in byte 4.
    for (size_t bit = 0; bit < kRetryV1.size() * 8; bit++) {
        bytes pkt = kRetryV1;
        pkt[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        client c;
        in_packet in(pkt);
        // Refused or dropped, by the header or by the tag: the outcome is in the context.
        static_cast<void>(kvr_packet_parse_long_header(&c.ctx, &in.pi));
        EXPECT_FALSE(c.ctx.retry_accepted) << bit;
        EXPECT_EQ(c.ctx.token, nullptr) << bit;
        // Flipping bit 32 turns version 00000001 into 0, which makes the packet a Version
        // Negotiation. Its SCID is not the client's original DCID, so it must not abort the
        // connection either.
        EXPECT_FALSE(c.ctx.vn_abort) << bit;
    }
}

TEST(Retry, BuildMatchesRfcVector) {
    unsigned char buf[400];
    const bytes scid = hex("f067a5502a4262b5");
    const bytes token{'t', 'o', 'k', 'e', 'n'};
    const int n = kvr_gen_retry_packet(nullptr, buf, sizeof(buf), nullptr, 0, scid.data(), 8, kOdcid.data(), 8,
                                       token.data(), 5, KVR_VERSION_V1);
    // 7 is the first byte, four version bytes and two CID length bytes; then come the empty DCID,
    // the 8-byte SCID, the 5-byte token and the 16-byte tag, 36 in total.
    ASSERT_EQ(n, 7 + 0 + 8 + 5 + 16);
    // The vector's first byte carries random unused bits; ours are zero, so
    // the tag differs but the rest is byte-exact and the packet verifies.
    EXPECT_EQ(buf[0], 0xf0);
    // Compares the 19 bytes between the first byte and the tag.
    EXPECT_EQ(bytes(buf + 1, buf + n - 16), bytes(kRetryV1.begin() + 1, kRetryV1.end() - 16));
    client c;
    in_packet in(bytes(buf, buf + n));
    ASSERT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), 0);
    EXPECT_TRUE(c.ctx.retry_accepted);

    // With room for 35 bytes where 36 are needed, the builder must report an error instead of a
    // shortened packet.
    EXPECT_EQ(kvr_gen_retry_packet(nullptr, buf, static_cast<size_t>(n) - 1, nullptr, 0, scid.data(), 8,
                                   kOdcid.data(), 8, token.data(), 5, KVR_VERSION_V1),
              -KVR_ENOBUF);
}

// Builds a version 1 Retry with an empty DCID, the SCID of the RFC vector and a token of the given
// length. Left as returned, its zero tag serves as a wrong tag in the tests below.
bytes retry_with_token(size_t token_len) {
    bytes pkt = hex("f0000000010008f067a5502a4262b5");
    pkt.insert(pkt.end(), token_len, 0x74);
    pkt.insert(pkt.end(), 16, 0x00);  // tag filled by the caller if needed
    return pkt;
}

TEST(Retry, TokenLengthBounds) {
    struct row {
        size_t token_len;
        bool needs_tag;
        kvr_int_t expect;
    };
    // Token lengths 1 to 256 are accepted, and 0 and 257 fall just outside. The refused rows can
    // keep a wrong tag: a tag mismatch alone returns 0, so -KVR_EILLPKT can only come from the
    // length check.
    const row rows[] = {{0, false, -KVR_EILLPKT}, {257, false, -KVR_EILLPKT}, {1, true, 0}, {256, true, 0}};
    for (const row &r : rows) {
        bytes pkt = retry_with_token(r.token_len);
        if (r.needs_tag) {
            // The tag is written in place. The input ends 16 bytes before the end of the packet,
            // exactly where the output begins, so the two do not overlap.
            ASSERT_EQ(kvr_gen_retry_integrity_tag(nullptr, KVR_VERSION_V1, kOdcid.data(), 8, pkt.data(),
                                                  pkt.size() - 16, pkt.data() + pkt.size() - 16, 16),
                      0);
        }
        client c;
        in_packet in(pkt);
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), r.expect) << r.token_len;
        EXPECT_EQ(c.ctx.retry_accepted, r.expect == 0) << r.token_len;
        if (r.expect == 0) {
            EXPECT_EQ(c.ctx.token_len, r.token_len);
        }
    }
}

TEST(Retry, RefusedOrIgnoredWithoutTouchingTheToken) {
    {
        client c;
        // The packet is the valid RFC vector, so the role alone causes the refusal: Retry travels
        // only from server to client.
        c.ctx.is_server = 1;
        in_packet in(kRetryV1);
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), -KVR_EPROTO);
    }
    {
        // SCID equal to the client's first DCID.
        client c;
        // The 21 bytes of 0x11 stand for a 5-byte token and a 16-byte tag. That tag is wrong, but
        // a wrong tag would return 0, so the error shows that the SCID check decided.
        in_packet in(cat(hex("f0000000010008"), cat(kOdcid, bytes(21, 0x11))));
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), -KVR_EILLPKT);
    }
    {
        // A second Retry, or one after the server's Initial.
        client c;
        // The Retry itself would be accepted by a fresh client; only this flag makes the parser
        // drop it.
        c.ctx.retry_or_initial_recvd = 1;
        in_packet in(kRetryV1);
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), 0);
        // A dropped Retry still returns 0, with pos moved to the end so that the rest of the
        // datagram counts as consumed.
        EXPECT_EQ(in.pi.pos, in.pi.last);
        EXPECT_FALSE(c.ctx.retry_accepted);
    }
    {
        // A wrong tag changes nothing.
        client c;
        in_packet in(retry_with_token(10));
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), 0);
        EXPECT_EQ(in.pi.pos, in.pi.last);
        EXPECT_FALSE(c.ctx.retry_accepted);
        EXPECT_EQ(c.ctx.token, nullptr);
    }
}

TEST(Retry, PseudoPacketLimit) {
    unsigned char retry[320] = {0xf0};
    unsigned char tag[16];
    // 20-byte original DCID: the Retry may be at most 304 bytes.
    const bytes odcid(20, 0x01);
    // The tag is computed over a pseudo-packet that puts one length byte and the original DCID
    // before the Retry. With 20 DCID bytes, 304 gives 1 + 20 + 304 = 325 bytes and 305 gives one
    // too many. The array holds 320, so both lengths stay inside it.
    EXPECT_EQ(kvr_gen_retry_integrity_tag(nullptr, KVR_VERSION_V1, odcid.data(), 20, retry, 305, tag, 16), -KVR_EPARAM);
    EXPECT_EQ(kvr_gen_retry_integrity_tag(nullptr, KVR_VERSION_V1, odcid.data(), 20, retry, 304, tag, 16), 0);
}

/* ---- Version Negotiation ---- */

// A VN from the server to the client of `client`: DCID = the client's
// initial SCID (empty), SCID = its original DCID.
bytes vn_packet(const std::vector<uint32_t> &versions, size_t trailing = 0) {
    // First byte c5 has the long-header bit set, the four zero bytes are the version that marks
    // Version Negotiation, then DCID length 0 and SCID length 8.
    bytes pkt = cat(hex("c5000000000008"), kOdcid);
    for (uint32_t v : versions) {
        // Versions go out in network byte order: 0xff00001d becomes ff 00 00 1d.
        pkt.push_back(static_cast<unsigned char>(v >> 24));
        pkt.push_back(static_cast<unsigned char>(v >> 16));
        pkt.push_back(static_cast<unsigned char>(v >> 8));
        pkt.push_back(static_cast<unsigned char>(v));
    }
    // Extra bytes after the last version. The tests use 3, too few to form another one.
    pkt.insert(pkt.end(), trailing, 0xee);
    return pkt;
}

TEST(VersionNegotiation, DecisionTable) {
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 300; i++) {
        // 300 distinct nonzero values, 0x0a0a0a00 to 0x0a0a0b2b, none of which the client
        // supports.
        many.push_back(0x0a0a0a00 + i);
    }
    std::vector<uint32_t> late = many;
    late[280] = 0xff00001d;  // beyond the 256 retained
    std::vector<uint32_t> in_time = many;
    // Index 255 is the 256th entry, the last one that is retained.
    in_time[255] = 0xff00001d;
    // Zeros and duplicates do not take a place.
    std::vector<uint32_t> padded(many.begin(), many.begin() + 255);
    // Two zeros and two repeats go in front of 255 distinct versions, so draft-29 is the 260th
    // entry on the wire but the 256th distinct nonzero one. Counting the padding would push it
    // past the limit and lose it.
    padded.insert(padded.begin(), {0, 0x0a0a0a00, 0, 0x0a0a0a01});
    padded.push_back(0xff00001d);

    struct row {
        const char *what;
        bytes pkt;
        kvr_int_t expect;
        // Value expected in vn_mutual_version, 0 when no shared version was found.
        uint32_t mutual;
    };
    // A list naming the version in use is ignored with 0, because a server that supports it had no
    // reason to negotiate. Any other usable list aborts the attempt, with or without a mutual
    // version. At least one whole 4-byte version is needed; less than that is a malformed packet.
    const row rows[] = {
        {"lists the current version", vn_packet({0x1a1a1a1a, 0x00000001}), 0, 0},
        {"only draft-29", vn_packet({0xff00001d}), -KVR_EVERSION_NEGOTIATION, 0xff00001d},
        {"nothing in common", vn_packet({0x1a1a1a1a}), -KVR_EVERSION_NEGOTIATION, 0},
        {"4 + 3 bytes", vn_packet({0xff00001d}, 3), -KVR_EVERSION_NEGOTIATION, 0xff00001d},
        {"trailing bytes ignored", vn_packet({0x1a1a1a1a}, 3), -KVR_EVERSION_NEGOTIATION, 0},
        {"mutual beyond 256", vn_packet(late), -KVR_EVERSION_NEGOTIATION, 0},
        {"mutual as the 256th", vn_packet(in_time), -KVR_EVERSION_NEGOTIATION, 0xff00001d},
        {"zeros and duplicates skipped", vn_packet(padded), -KVR_EVERSION_NEGOTIATION, 0xff00001d},
        {"empty list", vn_packet({}), -KVR_EILLPKT, 0},
        {"three bytes only", vn_packet({}, 3), -KVR_EILLPKT, 0},
    };
    for (const row &r : rows) {
        // The outcome is stored in the context, so each row needs a fresh client.
        client c;
        in_packet in(r.pkt);
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), r.expect) << r.what;
        EXPECT_EQ(c.ctx.vn_abort, r.expect == -KVR_EVERSION_NEGOTIATION) << r.what;
        EXPECT_EQ(c.ctx.vn_mutual_version, r.mutual) << r.what;
    }
}

TEST(VersionNegotiation, OnlyForTheClientsOwnAttempt) {
    {
        client c;
        // Without an Initial sent there is nothing for the server to answer, so even a list with a
        // mutual version is refused and must not set vn_abort.
        c.ctx.client_initial_sent = 0;
        c.ctx.conn_state = 7;
        in_packet in(vn_packet({0xff00001d}));
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), -KVR_ESTATE);
        EXPECT_FALSE(c.ctx.vn_abort);
    }
    {
        // SCID must be the original DCID, DCID our initial SCID.
        client c;
        const kvr_cid_t other = cid_of(hex("0102030405060708"));
        // The same length as the SCID in the packet but different bytes, so the contents must be
        // compared and not just the lengths.
        c.ctx.original_dcid = &other;
        in_packet in(vn_packet({0xff00001d}));
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), -KVR_EILLPKT);
    }
    {
        client c;
        const kvr_cid_t other = cid_of(hex("01"));
        // Here the lengths differ: the client's SCID is one byte while the packet's DCID is empty.
        c.ctx.initial_scid = &other;
        in_packet in(vn_packet({0xff00001d}));
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), -KVR_EILLPKT);
    }
}

/* ---- HMAC-MD5 and stateless reset ---- */

TEST(HmacMd5, Rfc2202Vectors) {
    struct row {
        bytes key;
        bytes data;
        const char *digest;
    };
    // Takes the characters without the terminating zero, which is not part of the RFC's input.
    auto text = [](const char *s) { return bytes(s, s + std::strlen(s)); };
    bytes key4;
    for (int i = 1; i <= 25; i++) {
        key4.push_back(static_cast<unsigned char>(i));
    }
    // The key lengths cover both paths of HMAC: those up to the 64-byte MD5 block are padded with
    // zeros, while the 80-byte keys are first hashed down to 16 bytes.
    const row rows[] = {
        {bytes(16, 0x0b), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {bytes(16, 0xaa), bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {bytes(16, 0x0c), text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const row &r : rows) {
        uint8_t out[KVR_HMAC_MD5_LEN];
        ASSERT_EQ(kvr_hmac_md5(r.key.data(), r.key.size(), r.data.data(), r.data.size(), out), 0);
        EXPECT_EQ(bytes(out, out + 16), hex(r.digest)) << r.digest;
        // Reset tokens are the same digest over the CID's bytes.
        if (r.data.size() <= KVR_MAX_CID_LEN) {
            // Only data that fits a CID gets here, since cid_of does not check the length before
            // copying.
            const kvr_cid_t cid = cid_of(r.data);
            unsigned char token[16];
            ASSERT_EQ(kvr_gen_reset_token(&cid, token, 16, r.key.data(), r.key.size()), 0);
            EXPECT_EQ(bytes(token, token + 16), hex(r.digest));
            unsigned char shortened[8] = {};
            // A token shorter than the digest is its leading part, so 8 bytes must equal the first
            // half of the 16-byte token.
            ASSERT_EQ(kvr_gen_reset_token(&cid, shortened, 8, r.key.data(), r.key.size()), 0);
            EXPECT_EQ(bytes(shortened, shortened + 8), bytes(token, token + 8));
        }
    }
}

int fill_counter(void *ud, unsigned char *buf, size_t len) {
    auto *seed = static_cast<unsigned char *>(ud);
    for (size_t i = 0; i < len; i++) {
        buf[i] = static_cast<unsigned char>((*seed)++);
    }
    return 0;
}

// Random source that fails, to show that the error reaches the caller of the packet generator.
int fill_fail(void *, unsigned char *, size_t) { return -1; }

TEST(StatelessReset, PacketEndsWithTheTokenOfItsCid) {
    const bytes key(32, 0x42);
    const kvr_cid_t cid = cid_of(hex("a0a1a2a3a4a5a6a7"));
    unsigned char token[16];
    ASSERT_EQ(kvr_gen_reset_token(&cid, token, 16, key.data(), key.size()), 0);
    // The seeds start the filler with different top bits. Whatever the source delivers, the packet
    // must begin with binary 01: long-header bit clear, fixed bit set.
    for (unsigned char seed : {0x00, 0x80, 0xff}) {
        // 21 is the shortest reset allowed, 5 leading bytes plus the 16-byte token.
        for (size_t len : {21u, 43u}) {
            bytes pkt(len + 4, 0x99);  // bytes past max_len stay untouched
            // fill_counter advances the byte it is given, so it works on a copy and both lengths
            // start from the same seed.
            unsigned char s = seed;
            ASSERT_EQ(kvr_gen_reset_packet(&cid, pkt.data(), key.data(), key.size(), len, fill_counter, &s),
                      static_cast<int>(len));
            EXPECT_EQ(pkt[0] & 0xc0, 0x40) << "short-header form";
            EXPECT_EQ(bytes(pkt.begin() + len - 16, pkt.begin() + len), bytes(token, token + 16));
            EXPECT_EQ(pkt[len], 0x99);
            const unsigned char *sr = nullptr;
            // Round trip: the parser must find the token that the generator placed at the end.
            ASSERT_EQ(kvr_packet_parse_stateless_reset(pkt.data(), len, &sr), 0);
            EXPECT_EQ(std::memcmp(sr, token, 16), 0);
        }
    }
    unsigned char buf[43];
    // The length is valid here, so the failure comes from the random source alone.
    EXPECT_EQ(kvr_gen_reset_packet(&cid, buf, key.data(), key.size(), 43, fill_fail, nullptr), -KVR_ESYS);
    // One byte below the minimum of 21 is refused as a bad parameter.
    EXPECT_EQ(kvr_gen_reset_packet(&cid, buf, key.data(), key.size(), 20, fill_counter, buf), -KVR_EPARAM);
}

TEST(StatelessReset, RecognisedFrom21Bytes) {
    const bytes d(21, 0x41);
    const unsigned char *sr = nullptr;
    EXPECT_EQ(kvr_packet_parse_stateless_reset(d.data(), 21, &sr), 0);
    // The result points into the datagram itself, at 21 - 16 = 5, so it is valid only as long as
    // that buffer.
    EXPECT_EQ(sr, d.data() + 5);
    EXPECT_EQ(kvr_packet_parse_stateless_reset(d.data(), 20, &sr), -KVR_EILLPKT);
}

TEST(StatelessReset, LogHashIsShortAndStable) {
    // The two tokens differ only in their third byte, so the hash has to depend on more than the
    // first two.
    unsigned char a[16] = {1, 2, 3}, b[16] = {1, 2, 4};
    EXPECT_EQ(kvr_reset_token_log_hash(a), kvr_reset_token_log_hash(a));
    EXPECT_NE(kvr_reset_token_log_hash(a), kvr_reset_token_log_hash(b));
}

#ifdef KAVRI_HAVE_NGTCP2
/* ---- Against another implementation ---- */

// Their Version Negotiation, as the client that caused it receives it.
TEST(VersionNegotiation, ParsesAnotherWriters) {
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 300; i++) {
        // Steps of 16 keep the 300 values distinct and nonzero, so none of them is skipped as a
        // duplicate or a zero.
        many.push_back(0x1a2a3a4a + (i << 4));
    }
    // The 255th entry, still within the 256 that are retained.
    many[254] = 0xff00001d;
    struct row {
        const char *what;
        bytes odcid;
        bytes iscid;
        // Filler for the unused bits of the first byte, which must not affect the parser's
        // decision.
        uint8_t unused;
        std::vector<uint32_t> versions;
        kvr_int_t expect;
        uint32_t mutual;
    };
    const row rows[] = {
        {"grease and draft-29", kOdcid, {}, 0x00, {0x1a1a1a1a, 0xff00001d}, -KVR_EVERSION_NEGOTIATION, 0xff00001d},
        {"lists the current version", bytes(20, 0x31), bytes(20, 0x32), 0x7f, {0x0a0a0a0a, 0x00000001}, 0, 0},
        {"nothing in common", hex("01"), hex("0203040506"), 0x3f, {0x5a5a5a5a}, -KVR_EVERSION_NEGOTIATION, 0},
        {"mutual deep in a long list", kOdcid, hex("aabbcc"), 0x55, many, -KVR_EVERSION_NEGOTIATION, 0xff00001d},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Exact size of the packet: 7 fixed bytes, both CIDs and 4 bytes per version. The first
        // row gives 7 + 8 + 0 + 8 = 23.
        bytes pkt(7 + r.odcid.size() + r.iscid.size() + 4 * r.versions.size());
        // The packet travels back to the client, so the CIDs swap roles: the client's SCID is
        // passed as the DCID and its original DCID as the SCID.
        const ngtcp2_ssize n =
            ngtcp2_pkt_write_version_negotiation(pkt.data(), pkt.size(), r.unused, r.iscid.data(), r.iscid.size(),
                                                 r.odcid.data(), r.odcid.size(), r.versions.data(), r.versions.size());
        ASSERT_EQ(n, static_cast<ngtcp2_ssize>(pkt.size()));
        client c;
        // The context already points at these two members, so assigning to them is enough to match
        // the packet.
        c.odcid = cid_of(r.odcid);
        c.iscid = cid_of(r.iscid);
        in_packet in(pkt);
        EXPECT_EQ(kvr_packet_parse_long_header(&c.ctx, &in.pi), r.expect);
        EXPECT_EQ(in.pi.pi_pkt.pkt_type, KVR_PTYPE_VERSION_NEGOTIATION);
        EXPECT_EQ(c.ctx.vn_abort, r.expect != 0);
        EXPECT_EQ(c.ctx.vn_mutual_version, r.mutual);
    }
}

TEST(StatelessReset, ParsesAnotherWriters) {
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    for (int i = 0; i < 16; i++) {
        token[i] = static_cast<uint8_t>(0xe0 + i);
    }
    // Must hold at least the largest randlen used below, 1184 bytes.
    const bytes rnd(1200, 0xc3);
    for (size_t randlen : {size_t{NGTCP2_MIN_STATELESS_RESET_RANDLEN}, size_t{27}, size_t{1184}}) {
        bytes pkt(1 + randlen + 16);
        const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(pkt.data(), pkt.size(), token, rnd.data(), randlen);
        ASSERT_GT(n, 0) << randlen;
        const unsigned char *sr = nullptr;
        // The parser gets the length actually written, not the buffer size, because it looks for
        // the token in the last 16 bytes of what it is given.
        ASSERT_EQ(kvr_packet_parse_stateless_reset(pkt.data(), static_cast<size_t>(n), &sr), 0) << randlen;
        EXPECT_EQ(bytes(sr, sr + 16), bytes(token, token + 16)) << randlen;
    }
}

// A reset must pass for an ordinary short-header packet with the
// receiver's CID length, its token in the last 16 bytes.
TEST(StatelessReset, LooksLikeAShortHeaderToAnotherDecoder) {
    const bytes key(32, 0x42);
    const kvr_cid_t cid = cid_of(hex("a0a1a2a3a4a5a6a7"));
    unsigned char token[16];
    ASSERT_EQ(kvr_gen_reset_token(&cid, token, 16, key.data(), key.size()), 0);
    // The four seeds cover the four combinations of the top two bits, which the generator has to
    // override.
    for (unsigned char seed : {0x00, 0x40, 0x80, 0xc0}) {
        for (size_t len : {21u, 43u, 1200u}) {
            bytes pkt(len);
            unsigned char s = seed;
            ASSERT_EQ(kvr_gen_reset_packet(&cid, pkt.data(), key.data(), key.size(), len, fill_counter, &s),
                      static_cast<int>(len));
            ngtcp2_pkt_hd hd{};
            // A short header does not carry its CID length, so the decoder has to be told the 8
            // bytes the receiver uses.
            EXPECT_GT(ngtcp2_pkt_decode_hd_short(&hd, pkt.data(), pkt.size(), cid.cid_len), 0) << len;
            EXPECT_EQ(hd.type, NGTCP2_PKT_1RTT);
            // Neither flag may be set: the first would mean a long header, the second a cleared
            // fixed bit.
            EXPECT_EQ(hd.flags & (NGTCP2_PKT_FLAG_LONG_FORM | NGTCP2_PKT_FLAG_FIXED_BIT_CLEAR), 0);
            EXPECT_EQ(bytes(pkt.end() - 16, pkt.end()), bytes(token, token + 16));
        }
    }
}
#endif

}  // namespace
