// Packet headers: building, parsing, packet numbers, reserved bits and the
// connection-ID extractor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/base/kvr_packet.h"
#include "src/tls/kvr_crypto.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "tests/support/kvr_test_hex.h"

#ifdef KAVRI_HAVE_NGTCP2
#include <ngtcp2/ngtcp2.h>

#include <random>
#endif

namespace {

using bytes = std::vector<unsigned char>;

// Copies the helper's result element by element, so the tests compare plain unsigned char vectors
// whatever container the helper returns.
bytes hex(const std::string &s) {
    const auto v = kvr_test_from_hex(s);
    return bytes(v.begin(), v.end());
}

// The caller must keep b within cid_buf, as no length is checked here; the tests pass at most 20
// bytes. All other fields, path_id included, stay zero.
kvr_cid_t cid_of(const bytes &b) {
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(b.size());
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!b.empty()) {
        std::memcpy(c.cid_buf, b.data(), b.size());
    }
    return c;
}

// An outgoing packet over its own buffer.
struct out_packet {
    // Declared before po and kept alive with it, because po.po_buf points into this vector.
    // Copying an out_packet would leave the copy's po pointing at the source's buffer, so tests
    // build each one in place.
    bytes buf = bytes(KVR_PACKET_OUT_BUF_CAP);
    kvr_packet_out_t po{};
    explicit out_packet(kvr_pkt_type_t type, uint32_t buf_size = KVR_PACKET_OUT_BUF_CAP) {
        po.po_buf = buf.data();
        po.po_buf_cap = buf.size();
        // The limit the builders must respect, kept apart from the real capacity. A test can set
        // it to 12 and see the refusal while the memory behind it is still full size.
        po.po_buf_size = buf_size;
        po.po_pkt.pkt_type = type;
        // The packet number space follows from the type. KVR_PTYPE_NUM, used where the builder is
        // to fill in the type itself, gives KVR_PNS_N.
        po.po_pkt.pkt_pns = kvr_packet_type_to_pns(type);
    }
    // Goes by po_used_size, which the tests assign by hand after building a header; the result
    // means nothing before that.
    bytes written() const { return bytes(buf.begin(), buf.begin() + po.po_used_size); }
};

// A received datagram in an exact-size heap block, so ASan sees any read
// past its end.
struct in_packet {
    bytes data;
    // Separate output area handed to the init call next to the received bytes, which stay in data.
    bytes payload = bytes(1500);
    kvr_packet_in_t pi{};
    explicit in_packet(bytes d, size_t datagram_size = 0) : data(std::move(d)) {
        kvr_packet_in_init(&pi, data.empty() ? nullptr : data.data(), data.size(), payload.data(), payload.size(), 0);
        // Zero keeps the size that init recorded. Another value makes the bytes look like one
        // piece of a larger datagram, so the 1200-byte rule for Initials can be tested apart from
        // the length of the data.
        if (datagram_size != 0) {
            pi.datagram_size = datagram_size;
        }
        // Start from the unset value so that a path id of 0 or 3 seen after parsing must have been
        // written by the parser.
        pi.pi_path_id = KVR_PI_PATH_ID_UNSET;
    }
};

// QUIC v1 and draft-29 as they stand on the wire. Static storage matters: the contexts below keep
// a pointer to this array after their maker has returned.
const uint32_t kBothVersions[] = {0x00000001, 0xff00001d};

// The version starts as the "none yet" value, since a server learns it from the client's Initial
// and the parser writes it back. The parser also stores token and negotiation results in the
// context, so tests make a fresh one for each packet.
kvr_packet_parse_ctx_t server_ctx() {
    kvr_packet_parse_ctx_t ctx{};
    ctx.is_server = KVR_TRUE;
    ctx.version = KVR_IDRAFT_INIT_VER;
    ctx.support_version_list = kBothVersions;
    ctx.support_version_count = 2;
    return ctx;
}

// is_server stays false from the zero initialisation, and the version is already settled, as the
// client is the side that picked it. No CID hooks are set; tests that need them add them.
kvr_packet_parse_ctx_t client_ctx() {
    kvr_packet_parse_ctx_t ctx{};
    ctx.version = KVR_VERSION_V1;
    ctx.support_version_list = kBothVersions;
    ctx.support_version_count = 2;
    return ctx;
}

// RFC 9001 A.2: the client Initial's unprotected header (packet number 2),
// followed here by its 1178 bytes of payload, padded to 1200 bytes.
const char *kClientInitialHeader = "c300000001088394c8f03e5157080000449e00000002";
// RFC 9001 A.3: the server Initial's unprotected header (packet number 1).
const char *kServerInitialHeader = "c1000000010008f067a5502a4262b50040750001";

// The header is 22 bytes with the packet number at offset 18. Its Length field 449e is a 2-byte
// varint for 1182, which is 4 bytes of packet number plus 1178 of payload, so the packet ends
// exactly at byte 1200.
bytes client_initial_datagram() {
    bytes d = hex(kClientInitialHeader);
    d.resize(1200, 0);
    return d;
}

/* ---- Tables ---- */

TEST(PacketTables, TypeNamesLevelsAndSpaces) {
    struct row {
        // A plain int, so that the table can also hold values outside the enum, such as 200.
        int type;
        const char *name;
        kvr_encrypt_level_t level;
        kvr_pkt_num_space_t pns;
    };
    // Retry and Version Negotiation carry no packet number, hence KVR_PNS_N. The last two rows pin
    // the fallback for unknown types: the name "-", the Initial level and no number space.
    const row rows[] = {
        {KVR_PTYPE_INIT, "INIT", KVR_ENC_LEV_INIT, KVR_PNS_INIT},
        {KVR_PTYPE_0RTT, "0RTT", KVR_ENC_LEV_0RTT, KVR_PNS_APP_DATA},
        {KVR_PTYPE_HSK, "HSK", KVR_ENC_LEV_HSK, KVR_PNS_HSK},
        {KVR_PTYPE_RETRY, "RETRY", KVR_ENC_LEV_INIT, KVR_PNS_N},
        {KVR_PTYPE_SHORT_HEADER, "SHORT_HEADER", KVR_ENC_LEV_1RTT, KVR_PNS_APP_DATA},
        {KVR_PTYPE_VERSION_NEGOTIATION, "VERSION_NEGOTIATION", KVR_ENC_LEV_INIT, KVR_PNS_N},
        {KVR_PTYPE_NUM, "-", KVR_ENC_LEV_INIT, KVR_PNS_N},
        {200, "-", KVR_ENC_LEV_INIT, KVR_PNS_N},
    };
    for (const row &r : rows) {
        const auto t = static_cast<kvr_pkt_type_t>(r.type);
        EXPECT_STREQ(kvr_pkt_type_2_str(t), r.name) << r.type;
        EXPECT_EQ(kvr_packet_type_to_enc_level(t), r.level) << r.type;
        EXPECT_EQ(kvr_packet_type_to_pns(t), r.pns) << r.type;
    }
}

TEST(PacketTables, PacketTypeOfConnectionState) {
    // Indexed by the numeric connection state. The array and the loop bound of 12 must change
    // together, or the loop reads past the end or leaves states untested.
    const kvr_pkt_type_t expect[] = {KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_HSK,
                                     KVR_PTYPE_HSK,  KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_INIT,
                                     KVR_PTYPE_HSK,  KVR_PTYPE_HSK,  KVR_PTYPE_SHORT_HEADER, KVR_PTYPE_SHORT_HEADER};
    for (int st = 0; st < 12; st++) {
        EXPECT_EQ(kvr_conn_state_pkt_type(st), expect[st]) << st;
    }
}

// The byte table and the integer table are parallel and share one index. Reading each 4-byte field
// in network order must give the integer at the same position, so a version added to only one of
// them fails here.
TEST(PacketTables, VersionValuesMatchWireFields) {
    for (int v = 0; v < KVR_VERSION_MAX; v++) {
        kvr_reader r(kvr_proto_version_field[v], 4);
        uint32_t wire = 0;
        ASSERT_TRUE(r.u32(wire));
        EXPECT_EQ(wire, kvr_proto_version_value[v]) << v;
    }
    EXPECT_EQ(kvr_proto_version_value[KVR_IDRAFT_VER_29], 0xff00001du);
    EXPECT_EQ(kvr_proto_version_from_wire(0x00000001), KVR_VERSION_V1);
    EXPECT_EQ(kvr_proto_version_from_wire(0xff00001d), KVR_IDRAFT_VER_29);
    // A wire value that is not in the table maps to the "none yet" version, not to a neighbouring
    // draft.
    EXPECT_EQ(kvr_proto_version_from_wire(0xff00001c), KVR_IDRAFT_INIT_VER);
    // One past the last index must yield 0 and not read beyond the table.
    EXPECT_EQ(kvr_proto_version_wire(KVR_VERSION_MAX), 0u);
}

TEST(PacketTables, FrameBitsAndAckEliciting) {
    // Bit 33 does not fit in 32 bits, so frame masks have to be built and kept as uint64_t.
    EXPECT_EQ(kvr_frame_bit(KVR_FRAME_RESET_STREAM_AT), uint64_t{1} << 33);
    // The mask has bits 0, 2, 18 and 20 set. None of them asks for an acknowledgement, and neither
    // does the combination.
    EXPECT_FALSE(kvr_frame_types_ack_eliciting(0x140005));
    // One ack-eliciting frame is enough: PING next to ACK makes the whole set eliciting.
    EXPECT_TRUE(kvr_frame_types_ack_eliciting(kvr_frame_bit(KVR_FRAME_PING) | kvr_frame_bit(KVR_FRAME_ACK)));
}

/* ---- Packet numbers ---- */

TEST(PacketNumber, DecodeTable) {
    struct row {
        kvr_packet_number_t largest;
        uint64_t truncated;
        // Bytes in the truncated field, so the window is 2^(8 * len) numbers wide.
        size_t len;
        kvr_packet_number_t expect;
    };
    // Trace of the second row by the RFC's method: 0xabe8b4 is expected next, and its upper bits
    // with the field give 0xab5c02. Adding the half window 0x8000 gives 0xabdc02, still not above
    // the expected number, so one window of 0x10000 is added: 0xac5c02. In the row with largest
    // 10, the candidate 0xf0 is far above 11 but smaller than a window, so nothing can be
    // subtracted.
    const row rows[] = {
        {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 appendix A.3
        {0xabe8b3, 0x5c02, 2, 0xac5c02},      // appendix A.2, first example
        {0xabe8b3, 0xace8fe, 3, 0xace8fe},    // appendix A.2, second example
        {0, 0, 1, 0},                         // nothing received yet
        {0, 1, 1, 1},
        {0xff, 0x00, 1, 0x100},               // wraps upwards
        {0x100, 0xff, 1, 0xff},               // just below expected
        {0x17f, 0x00, 1, 0x200},              // candidate + hwin <= expected
        {10, 0xf0, 1, 0xf0},                  // no window below zero
        {KVR_MAX_PKT_NUM - 1, 0xff, 1, KVR_MAX_PKT_NUM},
        {KVR_MAX_PKT_NUM, 0x00, 1, KVR_MAX_PKT_NUM - 0xff},  // never past 2^62 - 1
        {UINT64_MAX, 0x00, 4, (uint64_t{1} << 62) - (uint64_t{1} << 32)},  // saturates
    };
    for (const row &r : rows) {
        EXPECT_EQ(kvr_packet_decode_pkt_num(r.largest, r.truncated, r.len), r.expect)
            << std::hex << r.largest << " " << r.truncated;
    }
}

// The last argument is the field length minus one, as it is encoded in the header's low two bits;
// the return value is the byte count. With 3, four bytes are written and the leading 0x11 of
// 0x1122334455 is dropped.
TEST(PacketNumber, WriteLowBytesBigEndian) {
    unsigned char buf[4] = {};
    EXPECT_EQ(kvr_write_packet_number(buf, 0xac5c02, 1), 2);
    EXPECT_EQ(bytes(buf, buf + 2), hex("5c02"));
    EXPECT_EQ(kvr_write_packet_number(buf, 0x1122334455, 3), 4);
    EXPECT_EQ(bytes(buf, buf + 4), hex("22334455"));
}

TEST(PacketNumber, ParseReadsTheUnprotectedField) {
    bytes d = hex(kServerInitialHeader);
    // The header's Length is 0x75 = 117: 2 bytes of packet number and 115 of payload. Without this
    // padding the long-header parser would refuse the packet as cut short.
    d.resize(d.size() + 115, 0);
    in_packet in(d);
    kvr_packet_parse_ctx_t ctx = client_ctx();
    ASSERT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
    ASSERT_EQ(kvr_packet_parse_pkt_num(&in.pi, 0), 0);
    EXPECT_EQ(in.pi.pi_pkt.pkt_num, 1u);
    // The same field, 0001, is read again with another largest number. 0x20000 is expected next,
    // so the upper bits come from there and the result is 0x20001.
    ASSERT_EQ(kvr_packet_parse_pkt_num(&in.pi, 0x1ffff), 0);  // 2-byte field
    EXPECT_EQ(in.pi.pi_pkt.pkt_num, 0x20001u);
}

TEST(PacketNumber, ParseRefusesFieldBeyondPacket) {
    // Short header, no DCID, 4-byte number but only 2 bytes left.
    in_packet in(hex("43aabb"));
    kvr_packet_parse_ctx_t ctx = client_ctx();
    // The header alone is accepted, because the number's length sits in bits that are normally
    // still masked at this stage. The shortage can only be noticed when the number itself is read,
    // in the next call.
    ASSERT_EQ(kvr_packet_parse_short_header(&ctx, &in.pi), 0);
    EXPECT_EQ(kvr_packet_parse_pkt_num(&in.pi, 0), -KVR_EILLPKT);
}

/* ---- Building ---- */

TEST(LongHeaderBuild, ServerInitialOfRfc9001) {
    out_packet out(KVR_PTYPE_INIT);
    out.po.po_pkt.pkt_num = 1;
    const bytes scid = hex("f067a5502a4262b5");
    const int n = kvr_gen_long_packet_header(&out.po, nullptr, 0, scid.data(), 8, nullptr, 0, KVR_VERSION_V1, 1);
    // 1 first byte, 4 version, 1 for the empty DCID, 1 + 8 SCID, 1 token length, 2 Length and 2
    // packet number make 20. The size function has to agree, as does the packet number position at
    // 18.
    ASSERT_EQ(n, 20);
    EXPECT_EQ(static_cast<size_t>(n), kvr_long_packet_header_size(0, 8, 0, 1, KVR_PTYPE_INIT));
    EXPECT_EQ(out.po.po_ppktno, out.po.po_buf + 18);
    EXPECT_EQ(out.po.po_payload, out.po.po_buf + 20);
    // The Length field can only be filled in once the payload size is known, so po_used_size must
    // be set before the update. Here 135 - 18 = 117, written as 4075 in the 2-byte form.
    out.po.po_used_size = static_cast<uint32_t>(n) + 115;  // payload of the RFC's packet
    kvr_long_packet_update_length(&out.po);
    EXPECT_EQ(bytes(out.buf.begin(), out.buf.begin() + n), hex(kServerInitialHeader));
}

TEST(LongHeaderBuild, ClientInitialOfRfc9001) {
    // The library never uses a SCID below 3 bytes, so the RFC's empty SCID is
    // refused; with one the rest of the header is laid out the same way.
    out_packet out(KVR_PTYPE_INIT);
    out.po.po_pkt.pkt_num = 2;
    const bytes dcid = hex("8394c8f03e515708");
    // The same out packet is used for the next call, so a refused build must leave it fit for
    // another attempt.
    EXPECT_EQ(kvr_gen_long_packet_header(&out.po, dcid.data(), 8, nullptr, 0, nullptr, 0, KVR_VERSION_V1, 3),
              -KVR_EILLPKT);
    const bytes scid = hex("aabbcc");
    const int n = kvr_gen_long_packet_header(&out.po, dcid.data(), 8, scid.data(), 3, nullptr, 0, KVR_VERSION_V1, 3);
    // The 22 bytes of the RFC header plus the 3 bytes of SCID. Length remains 449e, since it
    // counts only from the packet number onwards.
    ASSERT_EQ(n, 25);
    out.po.po_used_size = static_cast<uint32_t>(n) + 1178;
    kvr_long_packet_update_length(&out.po);
    EXPECT_EQ(bytes(out.buf.begin(), out.buf.begin() + n), hex("c300000001088394c8f03e51570803aabbcc00449e00000002"));
}

TEST(LongHeaderBuild, TokenTypesAndFailures) {
    const bytes cid = hex("0102030405");
    // 70 bytes, because lengths above 63 need a 2-byte varint, which moves everything after the
    // token by one more byte.
    const bytes token(70, 0x5a);
    {
        out_packet out(KVR_PTYPE_INIT);
        const int n = kvr_gen_long_packet_header(&out.po, cid.data(), 5, cid.data(), 5, token.data(), token.size(),
                                                 KVR_IDRAFT_VER_29, 3);
        ASSERT_EQ(static_cast<size_t>(n), kvr_long_packet_header_size(5, 5, 70, 3, KVR_PTYPE_INIT));
        EXPECT_EQ(out.buf[0], 0xc3);
        EXPECT_EQ(bytes(out.buf.begin() + 1, out.buf.begin() + 5), hex("ff00001d"));
        // The token length follows the first byte, the version and both 5-byte CIDs with their
        // length bytes: 1 + 4 + 6 + 6 = 17. 70 is 0x46, with the 2-byte prefix 4046.
        EXPECT_EQ(bytes(out.buf.begin() + 17, out.buf.begin() + 19), hex("4046"));  // 2-byte token length
    }
    {
        // Handshake and 0-RTT carry no token; reserved bits are zero.
        out_packet hs(KVR_PTYPE_HSK);
        // A token is passed on purpose and must be left out: 17 bytes up to the end of the SCID, 2
        // of Length and 4 of packet number give 23.
        EXPECT_EQ(kvr_gen_long_packet_header(&hs.po, cid.data(), 5, cid.data(), 5, token.data(), token.size(),
                                             KVR_VERSION_V1, 3),
                  23);
        // 0xc0 for long form and fixed bit, 0x20 for the Handshake type and 3 for a 4-byte number.
        // The 0-RTT packet below has type bits 0x10 and so starts with 0xd3.
        EXPECT_EQ(hs.buf[0], 0xe3);
        out_packet zr(KVR_PTYPE_0RTT);
        EXPECT_EQ(kvr_gen_long_packet_header(&zr.po, cid.data(), 5, cid.data(), 5, nullptr, 0, KVR_VERSION_V1, 3), 23);
        EXPECT_EQ(zr.buf[0], 0xd3);
    }
    {
        out_packet out(KVR_PTYPE_INIT);
        // The negotiation entry is not a version that a packet can be built for, so it gets a
        // protocol error and not a buffer error.
        EXPECT_EQ(kvr_gen_long_packet_header(&out.po, cid.data(), 5, cid.data(), 5, nullptr, 0,
                                             KVR_IDRAFT_VER_NEGOTIATION, 3),
                  -KVR_EPROTO);
        // The full header is 17 bytes to the end of the SCID, 1 for the empty token length, 2 of
        // Length and 4 of number.
        out.po.po_buf_size = 23;  // one byte short of 24
        EXPECT_EQ(kvr_gen_long_packet_header(&out.po, cid.data(), 5, cid.data(), 5, nullptr, 0, KVR_VERSION_V1, 3),
                  -KVR_ENOBUF);
        out.po.po_buf_size = 40;
        // 40 - 17 leaves 23 bytes, again one too few, although 40 alone would be plenty.
        out.po.po_reserved_size = 17;  // the FEC tail counts against the room
        EXPECT_EQ(kvr_gen_long_packet_header(&out.po, cid.data(), 5, cid.data(), 5, nullptr, 0, KVR_VERSION_V1, 3),
                  -KVR_ENOBUF);
    }
}

TEST(ShortHeaderBuild, FixedFormAndKeyPhase) {
    const bytes dcid = hex("0011223344556677");
    for (unsigned char kp : {0, 1}) {
        // The type is left invalid on purpose; the short-header builder has to set it, which is
        // checked below.
        out_packet out(KVR_PTYPE_NUM);
        const int n = kvr_gen_short_packet_header(&out.po, dcid.data(), 8, 3, 0x0102030405, kp);
        // 1 first byte, 8 of DCID and 4 of packet number. There are no length fields, and of the
        // 5-byte number only the low four bytes are sent.
        ASSERT_EQ(n, 13);
        EXPECT_EQ(static_cast<size_t>(n), kvr_short_packet_header_size(8, 3));
        // 0x40 fixed bit, 0x20 spin bit, 3 for a 4-byte number, and 0x04 when the key phase is 1.
        EXPECT_EQ(out.buf[0], kp ? 0x67 : 0x63);  // spin bit always set
        EXPECT_EQ(out.po.po_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(bytes(out.po.po_ppktno, out.po.po_ppktno + 4), hex("02030405"));
        EXPECT_EQ(out.po.po_payload, out.po.po_buf + 13);
        out.po.po_used_size = 13;
        // Changes the key phase in the finished header. The other bits must survive, so the first
        // byte swaps between 0x63 and 0x67.
        kvr_short_packet_update_key_phase(&out.po, !kp);
        EXPECT_EQ(out.buf[0], kp ? 0x63 : 0x67);
    }
    out_packet small(KVR_PTYPE_SHORT_HEADER, 12);
    EXPECT_EQ(kvr_gen_short_packet_header(&small.po, dcid.data(), 8, 3, 0, 0), -KVR_ENOBUF);
}

TEST(ShortHeaderBuild, UpdateDcidSameLengthOverwrites) {
    out_packet out(KVR_PTYPE_SHORT_HEADER);
    const bytes a = hex("0102030405060708"), b = hex("a1a2a3a4a5a6a7a8");
    ASSERT_EQ(kvr_gen_short_packet_header(&out.po, a.data(), 8, 3, 7, 0), 13);
    out.buf[13] = 0x01;  // PING
    out.po.po_used_size = 14;
    const bytes before = out.written();
    const kvr_cid_t nb = cid_of(b);
    ASSERT_EQ(kvr_short_packet_update_dcid(&out.po, &nb), 0);
    // The expected packet is the old one with only bytes 1 to 8 replaced, so a change to the first
    // byte, the number or the payload would show.
    bytes expect = before;
    std::memcpy(expect.data() + 1, b.data(), 8);
    EXPECT_EQ(out.written(), expect);
}

TEST(ShortHeaderBuild, UpdateDcidOtherLengthRebuildsHeader) {
    // 0 and 4 pull the payload towards the start and 20 pushes it away. Both directions matter
    // because the old and new payload ranges can overlap, and a copy in the wrong order would
    // destroy bytes.
    for (size_t new_len : {0u, 4u, 20u}) {
        out_packet out(KVR_PTYPE_SHORT_HEADER);
        const bytes old_cid = hex("0102030405060708");
        ASSERT_EQ(kvr_gen_short_packet_header(&out.po, old_cid.data(), 8, 3, 0x11223344, 1), 13);
        const bytes payload = hex("0801020304050607");
        std::memcpy(out.po.po_payload, payload.data(), payload.size());
        out.po.po_used_size = 13 + payload.size();
        // These offsets count from the start of the buffer and point at positions inside the
        // payload at 13 to 20. When the header changes size they have to move with the payload, or
        // later edits through them would hit the wrong bytes.
        out.po.po_ack_offset = 15;
        out.po.po_stream_frames[0].ps_is_used = 1;
        out.po.po_stream_frames[0].ps_type_offset = 13;
        out.po.po_stream_frames[0].ps_length_offset = 16;

        bytes nc(new_len);
        for (size_t i = 0; i < new_len; i++) {
            nc[i] = static_cast<unsigned char>(0xc0 + i);
        }
        const kvr_cid_t c = cid_of(nc);
        ASSERT_EQ(kvr_short_packet_update_dcid(&out.po, &c), 0) << new_len;

        // 0x67 has the key phase set, as built above; rebuilding the header must carry over the
        // key phase and the 4-byte number length.
        bytes expect{0x67};
        expect.insert(expect.end(), nc.begin(), nc.end());
        const bytes pn = hex("11223344");
        expect.insert(expect.end(), pn.begin(), pn.end());
        expect.insert(expect.end(), payload.begin(), payload.end());
        EXPECT_EQ(out.written(), expect) << new_len;
        // Signed, as a shorter CID gives a negative shift. With an empty CID it is -8: the payload
        // moves from 13 to 5 and the ack offset from 15 to 7. With 20 bytes it is +12, giving 25
        // and 27.
        const ptrdiff_t delta = static_cast<ptrdiff_t>(new_len) - 8;
        EXPECT_EQ(out.po.po_ppktno, out.po.po_buf + 1 + new_len);
        EXPECT_EQ(out.po.po_payload, out.po.po_buf + 5 + new_len);
        EXPECT_EQ(static_cast<ptrdiff_t>(out.po.po_ack_offset), 15 + delta);
        EXPECT_EQ(static_cast<ptrdiff_t>(out.po.po_stream_frames[0].ps_type_offset), 13 + delta);
        EXPECT_EQ(static_cast<ptrdiff_t>(out.po.po_stream_frames[0].ps_length_offset), 16 + delta);
    }
}

TEST(ShortHeaderBuild, UpdateDcidRefusals) {
    const bytes cid = hex("0102030405060708");
    out_packet full(KVR_PTYPE_SHORT_HEADER, 100);
    ASSERT_EQ(kvr_gen_short_packet_header(&full.po, cid.data(), 8, 3, 0, 0), 13);
    // The packet now fills its limit of 100 bytes, so a CID only one byte longer no longer fits.
    full.po.po_used_size = 100;
    const bytes longer(9, 0xee);
    kvr_cid_t c = cid_of(longer);
    // The space check has to come before anything is moved, so that a refused update leaves a
    // packet that can still be sent.
    const bytes before = full.written();
    EXPECT_EQ(kvr_short_packet_update_dcid(&full.po, &c), -KVR_ENOBUF);
    EXPECT_EQ(full.written(), before);  // untouched
    // Set by hand, as 21 is over the QUIC limit of 20. This is a bad argument, not a lack of room,
    // hence the other error code.
    c.cid_len = 21;
    EXPECT_EQ(kvr_short_packet_update_dcid(&full.po, &c), -KVR_EPARAM);

    out_packet lng(KVR_PTYPE_HSK);
    EXPECT_EQ(kvr_short_packet_update_dcid(&lng.po, &c), -KVR_EPARAM);
}

TEST(ReservedBits, ZeroUnlessMarkingAgreed) {
    struct row {
        kvr_pkt_type_t type;
        uint32_t flag;
        kvr_bool_t marking_on;
        // Bits that marking adds to the first byte. The reserved bits are 0x18 in a short header
        // and 0x0c in a long one, which is why the same mark is 0x10 or 0x08. Handshake packets
        // are left unmarked even when marking is agreed.
        unsigned char expect_or;
    };
    const row rows[] = {
        {KVR_PTYPE_SHORT_HEADER, KVR_POF_REINJECTED_REPLICA, 1, 0x10},
        {KVR_PTYPE_SHORT_HEADER, KVR_POF_REINJECTED_REPLICA, 0, 0x00},
        {KVR_PTYPE_SHORT_HEADER, 0, 1, 0x00},
        {KVR_PTYPE_0RTT, KVR_POF_REINJECTED_REPLICA, 1, 0x08},
        {KVR_PTYPE_HSK, KVR_POF_REINJECTED_REPLICA, 1, 0x00},
    };
    const bytes cid = hex("0102030405");
    for (const row &r : rows) {
        out_packet out(r.type);
        if (r.type == KVR_PTYPE_SHORT_HEADER) {
            kvr_gen_short_packet_header(&out.po, cid.data(), 5, 3, 0, 0);
        } else {
            kvr_gen_long_packet_header(&out.po, cid.data(), 5, cid.data(), 5, nullptr, 0, KVR_VERSION_V1, 3);
        }
        const unsigned char b0 = out.buf[0];
        // The builder itself must leave the reserved bits at zero; otherwise the OR below could
        // not show what the marking step added.
        EXPECT_EQ(b0 & (r.type == KVR_PTYPE_SHORT_HEADER ? 0x18 : 0x0c), 0);
        out.po.po_flag = r.flag;
        kvr_packet_update_reserved_bits(&out.po, r.marking_on);
        EXPECT_EQ(out.buf[0], b0 | r.expect_or) << r.type;

        // Read back on the other side.
        in_packet in(bytes(out.buf.begin(), out.buf.begin() + 30));
        // No parser runs in this test, so the type has to be supplied: it decides which reserved
        // bit is looked at.
        in.pi.pi_pkt.pkt_type = r.type;
        // The receiver applies the same marking_on condition as the sender, so with marking off
        // the flag stays clear.
        kvr_packet_in_check_reinjected(&in.pi, r.marking_on);
        EXPECT_EQ((in.pi.pi_flag & KVR_PIF_REINJECTED_REPLICA) != 0, r.expect_or != 0) << r.type;
    }
}

/* ---- Long-header parsing ---- */

TEST(LongHeaderParse, ClientInitialOfRfc9001) {
    in_packet in(client_initial_datagram());
    kvr_packet_parse_ctx_t ctx = server_ctx();
    ASSERT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
    // A reference, not a copy, so the packet number parsed at the end of the test is visible
    // through it.
    const kvr_packet_t &p = in.pi.pi_pkt;
    EXPECT_EQ(p.pkt_type, KVR_PTYPE_INIT);
    EXPECT_EQ(p.pkt_pns, KVR_PNS_INIT);
    EXPECT_EQ(bytes(p.pkt_dcid.cid_buf, p.pkt_dcid.cid_buf + p.pkt_dcid.cid_len), hex("8394c8f03e515708"));
    EXPECT_EQ(p.pkt_scid.cid_len, 0);
    EXPECT_EQ(p.length, 1182u);
    EXPECT_EQ(p.pkt_num_offset, 18u);
    EXPECT_EQ(in.pi.pi_path_id, 0u);
    // Offset 18 plus Length 1182 is exactly the end of the datagram.
    EXPECT_EQ(in.pi.last, in.data.data() + 1200);
    EXPECT_EQ(ctx.version, KVR_VERSION_V1);  // chosen by the server
    EXPECT_EQ(ctx.token_len, 0u);
    ASSERT_EQ(kvr_packet_parse_pkt_num(&in.pi, 0), 0);
    EXPECT_EQ(p.pkt_num, 2u);
}

// A protected Initial parses as it was built: the bits the header parser
// reads are never masked, and the packet number comes back once protection
// is removed. Many payloads give many masks.
TEST(LongHeaderParse, ProtectedInitialParses) {
    size_t salt_len = 0;
    const uint8_t *salt = kvr_crypto_initial_salt(KVR_VERSION_V1, &salt_len);
    // Initial keys come from the DCID the client chose and a salt fixed for the version, so both
    // ends can derive them without a handshake.
    const kvr_cid_t odcid = cid_of(hex("8394c8f03e515708"));
    uint8_t client_secret[32], server_secret[32];
    ASSERT_EQ(kvr_crypto_derive_initial_secret(client_secret, 32, server_secret, 32, &odcid, salt, salt_len), 0);
    using crypto_ptr = std::unique_ptr<kvr_crypto_t, decltype(&kvr_crypto_destroy)>;
    // One context for writing and one for reading. Both are keyed from the client's secret, as the
    // reader plays the server receiving the client's packet. The unique_ptrs release them even if
    // an ASSERT leaves the test early.
    const crypto_ptr tx_owner(kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, nullptr), kvr_crypto_destroy);
    const crypto_ptr rx_owner(kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, nullptr), kvr_crypto_destroy);
    kvr_crypto_t *tx = tx_owner.get();
    kvr_crypto_t *rx = rx_owner.get();
    ASSERT_EQ(kvr_crypto_derive_keys(tx, client_secret, 32, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_crypto_derive_keys(rx, client_secret, 32, KVR_KEY_TYPE_RX_READ), 0);
    for (int i = 0; i < 32; i++) {
        SCOPED_TRACE(i);
        bytes d = client_initial_datagram();
        // The header protection sample starts 4 bytes after the packet number offset, at byte 22,
        // which is where this fill begins. The values run from 1 to 218 without a repeat, so each
        // round samples different bytes. The payload itself is not encrypted; the fill only plays
        // the ciphertext.
        std::fill(d.begin() + 22, d.end(), static_cast<unsigned char>(i * 7 + 1));
        ASSERT_EQ(kvr_crypto_encrypt_header(tx, KVR_PTYPE_INIT, d.data(), d.data() + 18, d.data() + d.size()), 0);
        in_packet in(d);
        kvr_packet_parse_ctx_t ctx = server_ctx();
        // Parsed while still protected, as on a real receive path. For a long header, only the low
        // four bits of the first byte and the packet number are masked, so type, CIDs and Length
        // must already be right.
        ASSERT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
        EXPECT_EQ(in.pi.pi_pkt.pkt_type, KVR_PTYPE_INIT);
        EXPECT_EQ(in.pi.pi_pkt.length, 1182u);
        ASSERT_EQ(in.pi.pi_pkt.pkt_num_offset, 18u);
        // Removes the mask in place in in.data, the buffer pi refers to. This has to come before
        // the packet number is parsed, which needs both the number's length bits and its bytes in
        // clear.
        ASSERT_EQ(kvr_crypto_decrypt_header(rx, KVR_PTYPE_INIT, in.data.data(), in.data.data() + 18,
                                            in.data.data() + in.data.size()),
                  0);
        ASSERT_EQ(kvr_packet_parse_pkt_num(&in.pi, 0), 0);
        EXPECT_EQ(in.pi.pi_pkt.pkt_num, 2u);
    }
}

TEST(LongHeaderParse, ServerInitialOfRfc9001) {
    bytes d = hex(kServerInitialHeader);
    d.resize(d.size() + 115 + 30, 0xaa);  // 30 bytes of a following coalesced packet
    in_packet in(d);
    kvr_packet_parse_ctx_t ctx = client_ctx();
    ASSERT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
    EXPECT_EQ(in.pi.pi_pkt.pkt_scid.cid_len, 8);
    EXPECT_EQ(in.pi.pi_pkt.pkt_dcid.cid_len, 0);  // empty DCID accepted
    EXPECT_EQ(in.pi.pi_pkt.length, 0x75u);
    // Length ends this packet; the rest is the next one.
    EXPECT_EQ(in.pi.last, in.data.data() + 18 + 0x75);
}

// Long header with the given CID lengths, an Initial token and Length.
bytes long_header(unsigned char b0, uint32_t version, size_t dcid_len, size_t scid_len, size_t token_len,
                  size_t length, size_t pad_to = 1200) {
    // The values are written as given and not checked against each other, so a test can ask for a
    // 21-byte CID or a Length that reaches past the data.
    bytes d{b0, static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
            static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
    d.push_back(static_cast<unsigned char>(dcid_len));
    d.insert(d.end(), dcid_len, 0xd1);
    d.push_back(static_cast<unsigned char>(scid_len));
    d.insert(d.end(), scid_len, 0x5c);
    // Type bits 00 mean Initial, the only type here that gets a token field.
    if ((b0 & 0x30) == 0) {
        unsigned char v[8];
        // kvr_put_varint returns the position after the last byte it wrote, which serves as the
        // end of the inserted range.
        d.insert(d.end(), v, kvr_put_varint(v, token_len));
        d.insert(d.end(), token_len, 0x70);
    }
    unsigned char v[8];
    d.insert(d.end(), v, kvr_put_varint(v, length));
    // Only ever lengthens. With pad_to 0 the result ends right after Length; otherwise the zeros
    // stand for packet number and payload.
    if (d.size() < pad_to) {
        d.resize(pad_to, 0);
    }
    return d;
}

// n must not exceed b.size().
bytes cut(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + n); }

TEST(LongHeaderParse, FieldLimitsTable) {
    struct row {
        const char *what;
        bytes data;
        kvr_int_t expect;
    };
    // Each limit has a row on either side of it. The token row is cut at 35: its data would start
    // at 25, so just 10 of the 100 announced bytes are there. In the Length row the packet number
    // starts at 26, so 1174 bytes remain of the claimed 1200.
    const row rows[] = {
        {"20-byte DCID", long_header(0xc3, 1, 20, 8, 0, 100), 0},
        {"21-byte DCID", long_header(0xc3, 1, 21, 8, 0, 100), -KVR_EILLPKT},
        {"20-byte SCID", long_header(0xc3, 1, 8, 20, 0, 100), 0},
        {"21-byte SCID", long_header(0xc3, 1, 8, 21, 0, 100), -KVR_EILLPKT},
        {"256-byte token", long_header(0xc3, 1, 8, 8, 256, 100), 0},
        {"257-byte token", long_header(0xc3, 1, 8, 8, 257, 100), -KVR_EILLPKT},
        {"token past the end", cut(long_header(0xc3, 1, 8, 8, 100, 1, 0), 35), -KVR_EILLPKT},
        {"Length past the end", long_header(0xc3, 1, 8, 8, 0, 1200), -KVR_EILLPKT},
        {"fixed bit 0", long_header(0x83, 1, 8, 8, 0, 100), -KVR_EILLPKT},
        {"6 bytes", bytes{0xc3, 0, 0, 0, 1, 0}, -KVR_EILLPKT},
        {"DCID length but nothing after", bytes{0xc3, 0, 0, 0, 1, 2, 0xaa, 0xbb}, -KVR_EILLPKT},
        {"unsupported version", long_header(0xc3, 0xff00001c, 8, 8, 0, 100), -KVR_EVERSION},
    };
    for (const row &r : rows) {
        in_packet in(r.data);
        kvr_packet_parse_ctx_t ctx = server_ctx();
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), r.expect) << r.what;
    }
}

TEST(LongHeaderParse, ServerTakesTheToken) {
    in_packet in(long_header(0xc3, 1, 8, 8, 256, 100));
    kvr_packet_parse_ctx_t ctx = server_ctx();
    ASSERT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
    ASSERT_EQ(ctx.token_len, 256u);
    // The token is not copied: ctx.token points into the received data and is valid only as long
    // as that buffer. The sum is first byte and version, both CIDs with their length bytes, and
    // the 2-byte token length.
    EXPECT_EQ(ctx.token, in.data.data() + 5 + 1 + 8 + 1 + 8 + 2);
    EXPECT_EQ(ctx.token[0], 0x70);

    in_packet cl(long_header(0xc3, 1, 8, 8, 10, 100));
    kvr_packet_parse_ctx_t cctx = client_ctx();
    ASSERT_EQ(kvr_packet_parse_long_header(&cctx, &cl.pi), 0);
    EXPECT_EQ(cctx.token, nullptr);  // a client skips it
}

TEST(LongHeaderParse, SmallServerInitialIsDropped) {
    // Whole datagram sizes count: packets coalesced with the Initial too.
    for (size_t size : {1199u, 1200u}) {
        // Only 200 bytes are really present, and the packet itself ends at 126. The reported
        // datagram size alone decides between refusal and success.
        in_packet in(long_header(0xc3, 1, 8, 8, 0, 100, 200), size);
        kvr_packet_parse_ctx_t ctx = server_ctx();
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), size < 1200 ? -KVR_EILLPKT : 0) << size;
    }
    // A client takes small Initials.
    in_packet in(long_header(0xc3, 1, 8, 8, 0, 100, 200));
    kvr_packet_parse_ctx_t ctx = client_ctx();
    EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
}

// The error says that the version is not usable; the separate flag says whether to answer with
// Version Negotiation. Small datagrams get the error without the flag, so a short packet cannot
// trigger a reply.
TEST(LongHeaderParse, UnsupportedVersionAsksForNegotiationOnlyInFullDatagrams) {
    const uint32_t only_v1[] = {0x00000001};
    struct row {
        uint32_t wire;
        size_t datagram;
        kvr_int_t expect;
        kvr_bool_t vn;
    };
    const row rows[] = {
        {0xff00001d, 1200, -KVR_EVERSION, 1},  // valid, but not configured
        {0x1a2a3a4a, 1200, -KVR_EVERSION, 1},
        {0x1a2a3a4a, 1199, -KVR_EVERSION, 0},  // too small to answer
        {0x00000001, 1200, 0, 0},
    };
    for (const row &r : rows) {
        // Here the data is really padded to the row's size, so no override is needed.
        in_packet in(long_header(0xc3, r.wire, 8, 8, 0, 100, r.datagram));
        kvr_packet_parse_ctx_t ctx = server_ctx();
        // Replaces the default list, so that draft-29, which the library knows, is treated just
        // like an invented version.
        ctx.support_version_list = only_v1;
        ctx.support_version_count = 1;
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), r.expect) << std::hex << r.wire;
        EXPECT_EQ(ctx.version_negotiation, r.vn) << std::hex << r.wire;
    }
}

TEST(LongHeaderParse, VersionNegotiationKnownByVersionZero) {
    // Random type bits, even a clear fixed bit, do not hide a VN packet.
    for (unsigned char b0 : {0x80, 0xc3, 0xf0, 0xbf}) {
        // Version 0, a 1-byte DCID aa, a 1-byte SCID bb, and one offered version, v1.
        bytes d{b0, 0, 0, 0, 0, 1, 0xaa, 1, 0xbb, 0, 0, 0, 1};
        in_packet srv(d);
        kvr_packet_parse_ctx_t sctx = server_ctx();
        // Version Negotiation only travels from server to client, so a server refuses it.
        EXPECT_EQ(kvr_packet_parse_long_header(&sctx, &srv.pi), -KVR_EILLPKT);

        in_packet cl(d);
        kvr_packet_parse_ctx_t cctx = client_ctx();
        // A server answers with the CIDs swapped: the client's own SCID comes back as DCID and its
        // original DCID as SCID. The context holds pointers to these locals, so they must outlive
        // the parse call.
        const kvr_cid_t odcid = cid_of({0xbb}), iscid = cid_of({0xaa});
        cctx.original_dcid = &odcid;
        cctx.initial_scid = &iscid;
        cctx.client_initial_sent = 1;
        EXPECT_EQ(kvr_packet_parse_long_header(&cctx, &cl.pi), 0) << int(b0);
        EXPECT_EQ(cl.pi.pi_pkt.pkt_type, KVR_PTYPE_VERSION_NEGOTIATION);
    }
}

// Refuses whatever it is given, so the parse result shows whether the hook was consulted at all.
kvr_int_t refuse_cids(void *, const kvr_cid_t *, const kvr_cid_t *) { return -1; }

TEST(LongHeaderParse, SettledCidsCheckedForHandshake) {
    // While dcid_ok is false the CIDs are not settled and the hook is skipped, so the packet
    // passes. Once it is set, the refusal turns into an illegal packet.
    for (bool dcid_ok : {false, true}) {
        in_packet in(long_header(0xe3, 1, 8, 8, 0, 100));
        kvr_packet_parse_ctx_t ctx = client_ctx();
        ctx.dcid_ok = dcid_ok;
        ctx.long_cids_check = refuse_cids;
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), dcid_ok ? -KVR_EILLPKT : 0);
    }
    // Initial packets are not checked.
    in_packet in(long_header(0xc3, 1, 8, 8, 0, 100));
    kvr_packet_parse_ctx_t ctx = client_ctx();
    ctx.dcid_ok = 1;
    ctx.long_cids_check = refuse_cids;
    EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
}

// Length claims every byte up to 1200, so even the 1199-byte prefix is one byte short and must
// fail.
TEST(LongHeaderParse, EveryPrefixFailsCleanly) {
    const bytes full = client_initial_datagram();
    for (size_t n = 0; n < 1200; n++) {
        // The datagram is reported as full size, so the 1200-byte rule does not reject the
        // prefixes first and hide the bounds checks under test. For n = 0, in_packet passes a null
        // pointer.
        in_packet in(bytes(full.begin(), full.begin() + n), 1200);
        kvr_packet_parse_ctx_t ctx = server_ctx();
        EXPECT_NE(kvr_packet_parse_long_header(&ctx, &in.pi), 0) << n;
    }
}

/* ---- Short-header parsing ---- */

struct dcid_table {
    // The hook's user data: the one CID accepted as ours and the path it belongs to.
    bytes ours;
    uint64_t path_id;
};

kvr_int_t check_dcid(void *ud, kvr_cid_t *dcid) {
    auto *t = static_cast<dcid_table *>(ud);
    // The length is compared first, so memcmp reads only bytes that both sides have.
    if (dcid->cid_len != t->ours.size() || std::memcmp(dcid->cid_buf, t->ours.data(), t->ours.size()) != 0) {
        return -1;
    }
    // The hook reports the path through the CID it was given; the parser then takes it over into
    // pi_path_id.
    dcid->path_id = t->path_id;
    return 0;
}

TEST(ShortHeaderParse, DcidCheckAndPath) {
    dcid_table table{hex("0102030405060708"), 3};
    kvr_packet_parse_ctx_t ctx = client_ctx();
    // A short header does not carry its CID length, so the receiver has to supply the length it
    // uses for its own CIDs.
    ctx.local_cid_len = 8;
    ctx.short_dcid_check = check_dcid;
    ctx.hook_ud = &table;

    in_packet in(hex("630102030405060708aabbccdd0011"));
    ASSERT_EQ(kvr_packet_parse_short_header(&ctx, &in.pi), 0);
    EXPECT_EQ(in.pi.pi_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(in.pi.pi_pkt.pkt_pns, KVR_PNS_APP_DATA);
    EXPECT_EQ(in.pi.pi_path_id, 3u);
    EXPECT_EQ(in.pi.pi_pkt.pkt_num_offset, 9u);
    // With no Length field the packet runs to the end of the datagram: 15 bytes minus the number's
    // offset 9 leaves 6.
    EXPECT_EQ(in.pi.pi_pkt.length, 6u);
    EXPECT_EQ(in.pi.last, in.data.data() + in.data.size());

    // Same shape but a different last CID byte, so only the hook can turn it away.
    in_packet other(hex("630102030405060709aabbccdd0011"));
    EXPECT_EQ(kvr_packet_parse_short_header(&ctx, &other.pi), -KVR_EILLPKT);
}

TEST(ShortHeaderParse, LimitsTable) {
    struct row {
        const char *what;
        uint8_t cid_len;
        bytes data;
        kvr_int_t expect;
        size_t pn_offset;
    };
    // On success the number's offset is 1 + cid_len. A header with nothing behind it still passes;
    // the missing number is left to the packet number parser. The last row has 40 bytes of data,
    // so it fails for the CID length of 21 and not for lack of bytes.
    const row rows[] = {
        {"zero-length CIDs", 0, hex("43aabbccdd"), 0, 1},
        {"one byte, no CID", 0, hex("43"), 0, 1},
        {"CID exactly fills", 4, hex("4301020304"), 0, 5},
        {"CID longer than packet", 4, hex("43010203"), -KVR_EILLPKT, 0},
        {"fixed bit 0", 0, hex("03aabbccdd"), -KVR_EILLPKT, 0},
        {"local CID length 21", 21, bytes(40, 0x43), -KVR_EILLPKT, 0},
    };
    for (const row &r : rows) {
        in_packet in(r.data);
        kvr_packet_parse_ctx_t ctx = client_ctx();
        ctx.local_cid_len = r.cid_len;
        EXPECT_EQ(kvr_packet_parse_short_header(&ctx, &in.pi), r.expect) << r.what;
        // Failing rows hold 0 only as filler, so the offset is not compared for them.
        if (r.expect == 0) {
            EXPECT_EQ(in.pi.pi_pkt.pkt_num_offset, r.pn_offset) << r.what;
        }
    }
}

/* ---- Connection IDs without a connection ---- */

TEST(ParseCid, Table) {
    struct row {
        const char *what;
        bytes data;
        uint8_t cid_len;
        kvr_int_t expect;
        bytes dcid;
        bytes scid;
    };
    // cid_len counts for short headers only; long headers state their own lengths, so the "long,
    // empty CIDs" row passes 8 and still gets empty IDs. A long header needs at least 7 bytes:
    // first byte, version and two length bytes. In "SCID cut" two bytes are announced and one is
    // present.
    const row rows[] = {
        {"empty", {}, 0, -KVR_EPARAM, {}, {}},
        {"cid_len 21", hex("40"), 21, -KVR_EPARAM, {}, {}},
        {"neither form bit", hex("3f0102"), 1, -KVR_EILLPKT, {}, {}},
        {"short, no CID", hex("40"), 0, 0, {}, {}},
        {"short, CID does not fit", hex("40"), 1, -KVR_EILLPKT, {}, {}},
        {"short", hex("41a1a2a3ff"), 3, 0, hex("a1a2a3"), {}},
        {"long 6 bytes", hex("c00000000100"), 0, -KVR_EILLPKT, {}, {}},
        {"long, empty CIDs", hex("c0000000010000"), 8, 0, {}, {}},
        {"client Initial", client_initial_datagram(), 8, 0, hex("8394c8f03e515708"), {}},
        {"server Initial", hex(kServerInitialHeader), 0, 0, {}, hex("f067a5502a4262b5")},
        {"DCID 21", long_header(0xc3, 1, 21, 8, 0, 100), 0, -KVR_EILLPKT, {}, {}},
        {"SCID 21", long_header(0xc3, 1, 8, 21, 0, 100), 0, -KVR_EILLPKT, {}, {}},
        {"DCID 20", long_header(0xc3, 1, 20, 0, 0, 100), 0, 0, bytes(20, 0xd1), {}},
        {"DCID without SCID length", hex("c00000000102aabb"), 0, -KVR_EILLPKT, {}, {}},
        {"SCID cut", hex("c0000000010002aa"), 0, -KVR_EILLPKT, {}, {}},
    };
    for (const row &r : rows) {
        const bytes data = r.data;  // exact-size block
        kvr_cid_t dcid{}, scid{};
        // No valid length is 99, so an output the function did not write can be told from one it
        // set to 0.
        dcid.cid_len = 99;
        scid.cid_len = 99;
        const kvr_int_t ret = kvr_packet_parse_cid(&dcid, &scid, r.cid_len, data.empty() ? nullptr : data.data(),
                                                   data.size());
        EXPECT_EQ(ret, r.expect) << r.what;
        if (ret == 0) {
            EXPECT_EQ(bytes(dcid.cid_buf, dcid.cid_buf + dcid.cid_len), r.dcid) << r.what;
            if (data[0] & 0x80) {
                EXPECT_EQ(bytes(scid.cid_buf, scid.cid_buf + scid.cid_len), r.scid) << r.what;
            } else {
                EXPECT_EQ(scid.cid_len, 99) << "short headers leave scid alone";
            }
        }
    }
}

TEST(ParseCid, EveryPrefixOfALongHeader) {
    // Version, two 20-byte CIDs and their lengths: 47 bytes.
    const bytes full = long_header(0xc3, 1, 20, 20, 0, 100, 0);
    for (size_t n = 1; n <= 47; n++) {
        const bytes prefix = cut(full, n);
        kvr_cid_t dcid{}, scid{};
        EXPECT_EQ(kvr_packet_parse_cid(&dcid, &scid, 8, prefix.data(), prefix.size()), n < 47 ? -KVR_EILLPKT : 0)
            << n;
    }
}

#ifdef KAVRI_HAVE_NGTCP2
// Where both decoders speak the version (v1, draft-29) and the fixed bit is
// set, they agree on success and on the IDs.
TEST(ParseCid, AgreesWithAnotherDecoder) {
    // A fixed seed, so a failing iteration can be reproduced with the same build.
    std::mt19937 rng(20261231);
    auto byte = [&] { return static_cast<unsigned char>(rng()); };
    for (int iter = 0; iter < 200000; iter++) {
        bytes d;
        const bool lng = rng() & 1;
        // 0 to 20, the valid range; a larger value would be refused as a bad argument before the
        // data was looked at.
        uint8_t cid_len = static_cast<uint8_t>(rng() % 21);
        if (lng) {
            // Form and fixed bit are forced on and the other six bits are random, so all long
            // types occur. CID lengths go up to 23, which includes some over the limit of 20.
            d = long_header(0xc0 | (byte() & 0x3f), (rng() & 1) ? 0x00000001 : 0xff00001d, rng() % 24, rng() % 24,
                            0, 100, 0);
        } else {
            d.push_back(0x40 | (byte() & 0x3f));
            const size_t n = rng() % 24;
            for (size_t i = 0; i < n; i++) {
                d.push_back(byte());
            }
        }
        // Between 1 byte and the full size; empty input is covered by the table test.
        d.resize(1 + rng() % d.size());  // any prefix
        const bytes data = d;

        kvr_cid_t dcid{}, scid{};
        const kvr_int_t ours = kvr_packet_parse_cid(&dcid, &scid, cid_len, data.data(), data.size());
        ngtcp2_version_cid vc{};
        const int theirs = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cid_len);
        // The two libraries use different error codes, so only success against failure is
        // compared.
        ASSERT_EQ(ours == 0, theirs == 0) << iter << " size " << data.size();
        if (ours != 0) {
            continue;
        }
        ASSERT_EQ(dcid.cid_len, vc.dcidlen);
        // The length test comes first because an empty ID may come with a null pointer.
        ASSERT_TRUE(vc.dcidlen == 0 || std::memcmp(dcid.cid_buf, vc.dcid, vc.dcidlen) == 0);
        // The SCID is compared for long headers only, as a short header has none.
        if (lng) {
            ASSERT_EQ(scid.cid_len, vc.scidlen);
            ASSERT_TRUE(vc.scidlen == 0 || std::memcmp(scid.cid_buf, vc.scid, vc.scidlen) == 0);
        }
    }
}
#endif

#ifdef KAVRI_HAVE_NGTCP2
// Headers we build, read back by another decoder: same fields, and it
// stops where our packet-number field starts.
TEST(LongHeaderBuild, AnotherDecoderReadsTheFields) {
    const bytes token(70, 0x5a);
    const struct {
        kvr_pkt_type_t type;
        uint8_t their_type;
    } types[] = {
        {KVR_PTYPE_INIT, NGTCP2_PKT_INITIAL}, {KVR_PTYPE_0RTT, NGTCP2_PKT_0RTT}, {KVR_PTYPE_HSK, NGTCP2_PKT_HANDSHAKE}};
    for (const auto &t : types) {
        for (kvr_proto_version_t ver : {KVR_VERSION_V1, KVR_IDRAFT_VER_29}) {
            for (uint8_t dcid_len : {0, 8, 20}) {
                // Starts at 3, the shortest SCID the builder accepts.
                for (uint8_t scid_len : {3, 20}) {
                    for (unsigned char pn_bits = 0; pn_bits < 4; pn_bits++) {
                        SCOPED_TRACE(testing::Message() << t.type << " v" << ver << " dcid " << int{dcid_len}
                                                        << " scid " << int{scid_len} << " pn " << int{pn_bits});
                        const bytes dcid(dcid_len, 0xd0), scid(scid_len, 0x5c);
                        out_packet out(t.type);
                        out.po.po_pkt.pkt_num = 0x0a0b0c0d;
                        const int n = kvr_gen_long_packet_header(&out.po, dcid.data(), dcid_len, scid.data(), scid_len,
                                                                 token.data(), token.size(), ver, pn_bits);
                        ASSERT_GT(n, 0);
                        // 100 bytes of payload are only counted, not written; the buffer is zero
                        // there. Length must be updated after this, before the packet is copied
                        // out.
                        out.po.po_used_size = static_cast<uint32_t>(n) + 100;
                        kvr_long_packet_update_length(&out.po);
                        const bytes pkt = out.written();

                        ngtcp2_pkt_hd hd{};
                        const ngtcp2_ssize hlen = ngtcp2_pkt_decode_hd_long(&hd, pkt.data(), pkt.size());
                        // The other decoder stops before the packet number, as its length is
                        // normally still masked. Its header length must therefore equal our packet
                        // number offset.
                        ASSERT_EQ(hlen, out.po.po_ppktno - out.po.po_buf);
                        EXPECT_EQ(hd.type, t.their_type);
                        // Exact equality also shows that the fixed bit is set, as ngtcp2 would
                        // report a clear one with a further flag.
                        EXPECT_EQ(hd.flags, NGTCP2_PKT_FLAG_LONG_FORM);
                        EXPECT_EQ(hd.version, kvr_proto_version_wire(ver));
                        EXPECT_EQ(bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen), dcid);
                        EXPECT_EQ(bytes(hd.scid.data, hd.scid.data + hd.scid.datalen), scid);
                        // Length covers the packet number, pn_bits + 1 bytes, and the payload.
                        EXPECT_EQ(hd.len, pn_bits + 1u + 100u);
                        const bytes their_token(hd.token.base, hd.token.base + hd.token.len);
                        // The builder gets the token for all three types, but only the Initial may
                        // carry it.
                        EXPECT_EQ(their_token, t.type == KVR_PTYPE_INIT ? token : bytes{});
                    }
                }
            }
        }
    }
}

TEST(ShortHeaderBuild, AnotherDecoderReadsTheFields) {
    // The key phase and packet-number length sit under header protection,
    // which that decoder leaves alone; the rest it must read as we wrote it.
    for (uint8_t dcid_len : {0, 8, 20}) {
        for (unsigned char pn_bits = 0; pn_bits < 4; pn_bits++) {
            SCOPED_TRACE(testing::Message() << "dcid " << int{dcid_len} << " pn " << int{pn_bits});
            const bytes dcid(dcid_len, 0xd1);
            out_packet out(KVR_PTYPE_SHORT_HEADER);
            const int n = kvr_gen_short_packet_header(&out.po, dcid.data(), dcid_len, pn_bits, 0x0102030405, 1);
            ASSERT_GT(n, 0);
            out.po.po_used_size = static_cast<uint32_t>(n) + 20;
            const bytes pkt = out.written();

            ngtcp2_pkt_hd hd{};
            // The DCID length is passed in, since nothing in a short header tells it.
            const ngtcp2_ssize hlen = ngtcp2_pkt_decode_hd_short(&hd, pkt.data(), pkt.size(), dcid_len);
            ASSERT_EQ(hlen, out.po.po_ppktno - out.po.po_buf);
            EXPECT_EQ(hd.type, NGTCP2_PKT_1RTT);
            // Neither flag may be present: the header is in short form and its fixed bit is set.
            // Other flags are not judged.
            EXPECT_EQ(hd.flags & (NGTCP2_PKT_FLAG_LONG_FORM | NGTCP2_PKT_FLAG_FIXED_BIT_CLEAR), 0);
            EXPECT_EQ(bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen), dcid);
        }
    }
}
#endif

}  // namespace
