/*
 * Checks the transport parameter encoder, decoder and text reader and writer against bytes built
 * by hand and, when KAVRI_HAVE_NGTCP2 is defined, against ngtcp2. The small writers at the top
 * build expected or malformed extensions without the encoder under test, and the fixture functions
 * return filled records that the encode, round-trip and ngtcp2 tests start from. Decoding and text
 * reading are driven by tables whose rows hold an input, the exact return code and an optional
 * check of the resulting record. full_server_params() and full_server_wire() describe the same
 * data twice, as a record and as bytes, so a change to one needs the matching change in the other.
 */
#include "src/transport/wire/kvr_transport_params.h"

#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "tests/support/kvr_test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifdef KAVRI_HAVE_NGTCP2
#include <arpa/inet.h>
#include <ngtcp2/ngtcp2.h>
#endif

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string &s) { return kvr_test_from_hex(s); }

// An independent varint writer, so expected bytes don't come from the code under test.
void vint(bytes &b, uint64_t v) {
    // The top two bits of the first byte give the length: 00 for one byte, 01 for two, 10 for four
    // and 11 for eight. Each value takes the shortest form that holds it, so 63 is one byte and 64
    // is two.
    if (v < 64) {
        b.push_back(static_cast<uint8_t>(v));
    } else if (v < 16384) {
        // For 1500 (0x5dc) this gives 0x40 | 0x05 = 0x45 and then 0xdc. The cast drops the high
        // bits from the second byte.
        b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
        b.push_back(static_cast<uint8_t>(v));
    } else if (v < (1ull << 30)) {
        // Bytes go out from the highest to the lowest, and just the first one carries the length
        // prefix. 0xfec002 becomes 80 fe c0 02, the form the expected strings below use.
        for (int i = 3; i >= 0; i--) {
            b.push_back(static_cast<uint8_t>((v >> (8 * i)) | (i == 3 ? 0x80 : 0)));
        }
    } else {
        // The value must stay below 2^62. A larger one would run into the two prefix bits, and
        // nothing here checks for that.
        for (int i = 7; i >= 0; i--) {
            b.push_back(static_cast<uint8_t>((v >> (8 * i)) | (i == 7 ? 0xc0 : 0)));
        }
    }
}

// Writes one parameter as identifier, value length and value. The length counts bytes, so param(b,
// 0x03, vbytes(1500)) appends 03 02 45 dc.
void param(bytes &b, uint64_t id, const bytes &value) {
    vint(b, id);
    vint(b, value.size());
    b.insert(b.end(), value.begin(), value.end());
}

// Gives a varint as a value of its own, so that param() can put the length of its encoding in
// front of it.
bytes vbytes(uint64_t v) {
    bytes b;
    vint(b, v);
    return b;
}

kvr_cid_t make_cid(std::initializer_list<uint8_t> v) {
    // Zeroing the whole struct first makes the unused tail of cid_buf predictable, which matters
    // to expect_same_wire_fields(), where the preferred address is compared with memcmp. The list
    // must fit in cid_buf, as the copy is not bounded.
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(v.size());
    std::copy(v.begin(), v.end(), c.cid_buf);
    return c;
}

kvr_transport_params_t defaults() {
    // The record is indeterminate until the init call fills it, so nothing may be read or set
    // before that.
    kvr_transport_params_t p;
    kvr_init_transport_params(&p);
    return p;
}

bytes encode(const kvr_transport_params_t &p, kvr_transport_params_type_t t) {
    uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t n = 0;
    // EXPECT is used because ASSERT returns without a value and so works only in void functions.
    // When the encoder fails and leaves n alone, n is still 0 and the caller gets an empty vector.
    EXPECT_EQ(kvr_encode_transport_params(&p, t, buf, sizeof(buf), &n), 0);
    return bytes(buf, buf + n);
}

// Every member the wire carries and the server sets.
kvr_transport_params_t full_server_params() {
    // Neighbouring fields get different values, such as 100, 200 and 300 for the three stream data
    // limits, so that two fields swapped by the encoder or decoder show up as a mismatch.
    kvr_transport_params_t p = defaults();
    p.reset_stream_at = 1;
    p.original_dest_connection_id = make_cid({0xde, 0xad, 0xbe, 0xef});
    p.original_dest_connection_id_present = 1;
    p.max_idle_timeout = 30000;
    for (int i = 0; i < 16; i++) {
        p.stateless_reset_token[i] = static_cast<uint8_t>(0xa0 + i);
    }
    p.stateless_reset_token_present = 1;
    p.max_udp_payload_size = 1500;
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 100;
    p.initial_max_stream_data_bidi_remote = 200;
    p.initial_max_stream_data_uni = 300;
    p.initial_max_streams_bidi = 10;
    p.initial_max_streams_uni = 3;
    p.ack_delay_exponent = 8;
    p.max_ack_delay = 40;
    p.disable_active_migration = 1;
    kvr_preferred_addr_t &pa = p.preferred_address;
    const uint8_t v4[4] = {192, 0, 2, 1};
    std::memcpy(pa.ipv4, v4, 4);
    // Ports are kept as plain host numbers here. On the wire 4433 is 11 51 and 443 is 01 bb, high
    // byte first.
    pa.ipv4_port = 4433;
    for (int i = 0; i < 16; i++) {
        pa.ipv6[i] = static_cast<uint8_t>(i);
        pa.stateless_reset_token[i] = static_cast<uint8_t>(0x50 + i);
    }
    pa.ipv6_port = 443;
    pa.cid = make_cid({1, 2, 3, 4, 5, 6, 7, 8});
    p.preferred_address_present = 1;
    p.active_connection_id_limit = 8;
    p.initial_source_connection_id = make_cid({0x11, 0x22});
    p.initial_source_connection_id_present = 1;
    p.retry_source_connection_id = make_cid({0x33});
    p.retry_source_connection_id_present = 1;
    p.max_datagram_frame_size = 65535;
    p.no_crypto = 1;
    p.enable_multipath = 1;
    p.multipath_version = KVR_MULTIPATH_10;
    p.init_max_path_id = 7;
    p.enable_pmtud = 1;
    p.close_dgram_redundancy = KVR_RED_SET_CLOSE;
    p.conn_options[0] = 0x41424344;  // "ABCD"
    // This is "1234" in ASCII. Each option is a 32-bit number whose highest byte goes out first,
    // which is why parameter 0x3128 reads as ABCD1234 on the wire.
    p.conn_options[1] = 0x31323334;
    p.conn_option_num = 2;
    p.enable_encode_fec = 1;
    // The decoder drops scheme numbers it doesn't know, so the round-trip tests depend on the
    // numbers here, 11, 8 and 12, being known ones.
    p.fec_encoder_schemes[0] = 11;
    p.fec_encoder_schemes[1] = 8;
    p.fec_encoder_schemes_num = 2;
    p.fec_max_symbols_num = 10;
    p.enable_decode_fec = 1;
    p.fec_decoder_schemes[0] = 12;
    p.fec_decoder_schemes_num = 1;
    p.extended_ack_features = 2;
    p.max_receive_timestamps_per_ack = 32;
    p.receive_timestamps_exponent = 3;
    return p;
}

// The order of the calls is the order the encoder must write, and it isn't ascending: 0x1d comes
// first and 0x13 follows the long identifiers. The comparison is byte for byte, so moving a line
// here changes what the tests demand.
bytes full_server_wire(kvr_transport_params_type_t t) {
    const bool ee = t == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS;
    bytes b;
    // A flag parameter has no value, and its presence alone carries the meaning. This one is just
    // the two bytes 1d 00.
    param(b, 0x1d, {});
    param(b, 0x00, {0xde, 0xad, 0xbe, 0xef});
    param(b, 0x01, vbytes(30000));
    if (ee) {
        bytes tok;
        for (int i = 0; i < 16; i++) {
            tok.push_back(static_cast<uint8_t>(0xa0 + i));
        }
        param(b, 0x02, tok);
    }
    param(b, 0x03, vbytes(1500));
    param(b, 0x04, vbytes(1 << 20));
    param(b, 0x05, vbytes(100));
    param(b, 0x06, vbytes(200));
    param(b, 0x07, vbytes(300));
    param(b, 0x08, vbytes(10));
    param(b, 0x09, vbytes(3));
    param(b, 0x0a, vbytes(8));
    param(b, 0x0b, vbytes(40));
    param(b, 0x0c, {});
    if (ee) {
        // The value is laid out as IPv4 address, port, IPv6 address, port, CID length, CID and
        // reset token. With the 8-byte CID that makes 4 + 2 + 16 + 2 + 1 + 8 + 16 = 49 bytes.
        bytes pa = {192, 0, 2, 1, 0x11, 0x51};
        for (int i = 0; i < 16; i++) {
            pa.push_back(static_cast<uint8_t>(i));
        }
        pa.insert(pa.end(), {0x01, 0xbb, 8, 1, 2, 3, 4, 5, 6, 7, 8});
        for (int i = 0; i < 16; i++) {
            pa.push_back(static_cast<uint8_t>(0x50 + i));
        }
        param(b, 0x0d, pa);
    }
    param(b, 0x0e, vbytes(8));
    param(b, 0x0f, {0x11, 0x22});
    param(b, 0x10, {0x33});
    // 65535 is past the two-byte limit of 16383, so its value takes four bytes: 80 00 ff ff.
    param(b, 0x20, vbytes(65535));
    param(b, 0x1000, vbytes(1));
    param(b, 0x0f739bbc1b666d09ull, vbytes(7));
    param(b, 0x0e08a234ff112300ull, vbytes(1));
    param(b, 0x13, {0x01});
    param(b, 0x3128, {'A', 'B', 'C', 'D', '1', '2', '3', '4'});
    param(b, 0xfec002, {});
    // A scheme list starts with its count: two entries follow here, 11 and then 8, in the order of
    // the array.
    param(b, 0xfece01, {2, 11, 8});
    param(b, 0xfecb02, vbytes(10));
    param(b, 0xfecd02, {1, 12});
    param(b, 0x0ff0a004, vbytes(2));
    param(b, 0x0ff0a002, vbytes(32));
    param(b, 0x0ff0a003, vbytes(3));
    return b;
}

TEST(TransportParamsEncode, DefaultsAreOnlyTheFecVersion) {
    // 0xfec002 needs 24 bits and so takes a four-byte varint, followed by a length of 0. Fields
    // that still hold their defaults are left out, since the decoder fills in the same values for
    // parameters it doesn't see.
    EXPECT_EQ(encode(defaults(), KVR_TP_TYPE_CLIENT_HELLO), hex("80fec002 00"));
    EXPECT_EQ(encode(defaults(), KVR_TP_TYPE_ENCRYPTED_EXTENSIONS), hex("80fec002 00"));
}

TEST(TransportParamsEncode, FullServerSetInWireOrder) {
    // The same record is encoded for both message types. The encoder still writes the original and
    // retry connection IDs in a ClientHello if they are marked present, while the decoder refuses
    // them there, so a client has to leave them unset.
    const kvr_transport_params_t p = full_server_params();
    EXPECT_EQ(encode(p, KVR_TP_TYPE_ENCRYPTED_EXTENSIONS), full_server_wire(KVR_TP_TYPE_ENCRYPTED_EXTENSIONS));
    // The reset token and preferred address belong to EncryptedExtensions only.
    EXPECT_EQ(encode(p, KVR_TP_TYPE_CLIENT_HELLO), full_server_wire(KVR_TP_TYPE_CLIENT_HELLO));
}

TEST(TransportParamsEncode, IdentifierWidths) {
    kvr_transport_params_t p = defaults();
    // The three identifiers cover the two, eight and four byte forms: 0x1000 gains the prefix 0x40
    // and becomes 50 00, the multipath identifier starts with 0x0f | 0xc0 = 0xcf, and 0xfec002
    // starts with 0x80.
    p.enable_multipath = 1;
    p.multipath_version = KVR_MULTIPATH_10;
    p.init_max_path_id = 2;
    p.no_crypto = 1;
    EXPECT_EQ(encode(p, KVR_TP_TYPE_CLIENT_HELLO), hex("5000 01 01"
                                                       "cf739bbc1b666d09 01 02"
                                                       "80fec002 00"));
}

TEST(TransportParamsEncode, OmissionRules) {
    kvr_transport_params_t p = defaults();
    // Multipath needs version 10; a preferred address needs a CID; schemes need 1..5 entries.
    p.enable_multipath = 1;
    p.multipath_version = KVR_ERR_MULTIPATH_VERSION;
    // The present flag is set but the CID stays as defaults() left it, and that is enough for the
    // encoder to drop the whole address.
    p.preferred_address_present = 1;
    p.enable_encode_fec = 1;
    p.fec_encoder_schemes_num = 0;
    p.enable_decode_fec = 1;
    // Six is one more than the decoder accepts. Together with the 0 above it tests both ends of
    // the range, and in both cases the parameter is left out and the call still succeeds.
    p.fec_decoder_schemes_num = 6;
    p.max_receive_timestamps_per_ack = 5;  // only with extended_ack_features
    p.close_dgram_redundancy = KVR_RED_NOT_USE;
    EXPECT_EQ(encode(p, KVR_TP_TYPE_ENCRYPTED_EXTENSIONS), hex("80fec002 00"));
}

TEST(TransportParamsEncode, ShortBufferWritesNothing) {
    const kvr_transport_params_t p = full_server_params();
    const bytes want = full_server_wire(KVR_TP_TYPE_ENCRYPTED_EXTENSIONS);
    // The buffer is one byte too small, and the fill value 0x5a and the odd starting length 12345
    // make any write visible. The encoder has to find out that the output doesn't fit before it
    // stores the first byte or touches the length.
    std::vector<uint8_t> buf(want.size() - 1, 0x5a);
    size_t n = 12345;
    EXPECT_EQ(kvr_encode_transport_params(&p, KVR_TP_TYPE_ENCRYPTED_EXTENSIONS, buf.data(), buf.size(), &n),
              -KVR_TLS_NOBUF);
    EXPECT_EQ(n, 12345u);
    for (uint8_t c : buf) {
        ASSERT_EQ(c, 0x5a);
    }
    // A buffer of exactly the needed size must work, so the size check can't ask for spare room.
    buf.resize(want.size());
    EXPECT_EQ(kvr_encode_transport_params(&p, KVR_TP_TYPE_ENCRYPTED_EXTENSIONS, buf.data(), buf.size(), &n), 0);
    EXPECT_EQ(n, want.size());
}

TEST(TransportParamsEncode, UnencodableValueIsRefused) {
    kvr_transport_params_t p = defaults();
    // KVR_MAX_VINT is 2^62 - 1, the largest number a varint can hold. One more has no encoding,
    // and the encoder must report that instead of writing a shortened number.
    p.initial_max_data = KVR_MAX_VINT + 1;
    uint8_t buf[64];
    size_t n = 0;
    EXPECT_EQ(kvr_encode_transport_params(&p, KVR_TP_TYPE_CLIENT_HELLO, buf, sizeof(buf), &n),
              -KVR_TLS_MALFORMED_TRANSPORT_PARAM);
    // Starting again from the defaults removes the oversized limit, so that the CID length is the
    // only thing left to refuse.
    p = defaults();
    p.initial_source_connection_id_present = 1;
    // A connection ID holds at most 20 bytes, and the decoder table tests the same boundary from
    // the other side.
    p.initial_source_connection_id.cid_len = 21;
    EXPECT_EQ(kvr_encode_transport_params(&p, KVR_TP_TYPE_CLIENT_HELLO, buf, sizeof(buf), &n),
              -KVR_TLS_MALFORMED_TRANSPORT_PARAM);
}

// ---- decoder ----

constexpr auto CH = KVR_TP_TYPE_CLIENT_HELLO;
constexpr auto EE = KVR_TP_TYPE_ENCRYPTED_EXTENSIONS;

// Gives a complete extension holding a single parameter, so a table row fails or passes on that
// parameter alone. Rows that depend on several parameters or their order join such pieces with
// cat().
bytes tp(uint64_t id, const bytes &value) {
    bytes b;
    param(b, id, value);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes &x : parts) {
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

bytes n_bytes(size_t n, uint8_t v = 0x77) { return bytes(n, v); }

// Builds the value of parameter 0x0d with a chosen CID length. The address and port bytes are all
// 0x01, the CID counts up from 0xc0 and the token is all 0xee, so a check can tell from a byte
// which part it was read from.
bytes preferred_address(uint8_t cid_len, size_t drop_tail = 0) {
    bytes pa(4 + 2 + 16 + 2, 0x01);
    pa.push_back(cid_len);
    for (uint8_t i = 0; i < cid_len; i++) {
        pa.push_back(static_cast<uint8_t>(0xc0 + i));
    }
    for (int i = 0; i < 16; i++) {
        pa.push_back(0xee);
    }
    // Cuts bytes from the end while the CID length byte keeps its value. With an 8-byte CID the
    // value is 49 bytes: dropping 1 leaves 15 token bytes, and dropping 24 removes the token and
    // the whole CID, so the length byte 8 is the last byte. drop_tail must not exceed the size, or
    // the subtraction wraps.
    pa.resize(pa.size() - drop_tail);
    return pa;
}

// One row of the decoder table. ret is compared exactly, and check may be nullptr. When check is
// set it also runs after a refused input, which is how rows state what a failed decode leaves in
// the record.
struct DecodeCase {
    const char *name;
    kvr_transport_params_type_t type;
    bytes in;
    kvr_int_t ret;
    std::function<void(const kvr_transport_params_t &)> check;
};

TEST(TransportParamsDecode, Table) {
    using P = const kvr_transport_params_t &;
    // The functions under test return 0 or a positive count on success and a negated KVR_TLS_ code
    // on failure.
    const kvr_int_t BAD = -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    // Limits come mostly in pairs, the last accepted value and the first refused one. The stream
    // count rows spell out the bytes: 2^60 has the top byte 0x10, which becomes 0xd0 with the
    // eight-byte prefix 0xc0. In 01 01 40 the value is the single byte 0x40, which announces a
    // two-byte varint; a decoder that read on into the next parameter would wrongly accept it.
    const DecodeCase cases[] = {
        {"empty extension gives the defaults", CH, {}, 0,
         [](P p) {
             // The record is filled with 0xcc before the call, so these numbers can only come from
             // the decoder, which sets the defaults even for an empty extension.
             EXPECT_EQ(p.max_udp_payload_size, 65527u);
             EXPECT_EQ(p.ack_delay_exponent, 3u);
             EXPECT_EQ(p.max_ack_delay, 25u);
             EXPECT_EQ(p.active_connection_id_limit, 2u);
             EXPECT_EQ(p.initial_max_data, 0u);
             EXPECT_FALSE(p.initial_source_connection_id_present);
         }},
        {"max_udp_payload_size 1200", CH, tp(0x03, vbytes(1200)), 0,
         [](P p) { EXPECT_EQ(p.max_udp_payload_size, 1200u); }},
        {"max_udp_payload_size 1199", CH, tp(0x03, vbytes(1199)), BAD, nullptr},
        {"ack_delay_exponent 20", CH, tp(0x0a, vbytes(20)), 0, [](P p) { EXPECT_EQ(p.ack_delay_exponent, 20u); }},
        {"ack_delay_exponent 21", CH, tp(0x0a, vbytes(21)), BAD, nullptr},
        {"max_ack_delay 16383", CH, tp(0x0b, vbytes(16383)), 0, [](P p) { EXPECT_EQ(p.max_ack_delay, 16383u); }},
        {"max_ack_delay 16384", CH, tp(0x0b, vbytes(16384)), BAD, nullptr},
        {"active_connection_id_limit 2", CH, tp(0x0e, vbytes(2)), 0,
         [](P p) { EXPECT_EQ(p.active_connection_id_limit, 2u); }},
        {"active_connection_id_limit 1", CH, tp(0x0e, vbytes(1)), BAD, nullptr},
        {"max_receive_timestamps_per_ack 63", CH, tp(0x0ff0a002, vbytes(63)), 0,
         [](P p) { EXPECT_EQ(p.max_receive_timestamps_per_ack, 63u); }},
        {"max_receive_timestamps_per_ack 64", CH, tp(0x0ff0a002, vbytes(64)), BAD, nullptr},
        {"receive_timestamps_exponent 20", CH, tp(0x0ff0a003, vbytes(20)), 0,
         [](P p) { EXPECT_EQ(p.receive_timestamps_exponent, 20u); }},
        {"receive_timestamps_exponent 21", CH, tp(0x0ff0a003, vbytes(21)), BAD, nullptr},
        // Stream counts above 2^60 could not be expressed as stream IDs.
        {"initial_max_streams_bidi 2^60", CH, tp(0x08, hex("d000000000000000")), 0,
         [](P p) { EXPECT_EQ(p.initial_max_streams_bidi, uint64_t{1} << 60); }},
        {"initial_max_streams_bidi 2^60+1", CH, tp(0x08, hex("d000000000000001")), BAD, nullptr},
        {"initial_max_streams_uni 2^60", CH, tp(0x09, hex("d000000000000000")), 0,
         [](P p) { EXPECT_EQ(p.initial_max_streams_uni, uint64_t{1} << 60); }},
        {"initial_max_streams_uni 2^60+1", CH, tp(0x09, hex("d000000000000001")), BAD, nullptr},
        {"largest varint", CH, tp(0x04, hex("ffffffffffffffff")), 0,
         [](P p) { EXPECT_EQ(p.initial_max_data, KVR_MAX_VINT); }},

        {"original dcid of 20 bytes", EE, tp(0x00, n_bytes(20)), 0,
         [](P p) {
             EXPECT_TRUE(p.original_dest_connection_id_present);
             EXPECT_EQ(p.original_dest_connection_id.cid_len, 20);
         }},
        {"original dcid of 21 bytes", EE, tp(0x00, n_bytes(21)), BAD, nullptr},
        {"original dcid from a client", CH, tp(0x00, n_bytes(8)), BAD, nullptr},
        {"initial scid of 20 bytes", CH, tp(0x0f, n_bytes(20)), 0,
         [](P p) { EXPECT_EQ(p.initial_source_connection_id.cid_len, 20); }},
        {"empty initial scid", CH, tp(0x0f, {}), 0,
         [](P p) {
             // A zero-length connection ID is valid and differs from a missing one. Only the
             // present flag tells the two apart, so code must not take a length of 0 as absent.
             EXPECT_TRUE(p.initial_source_connection_id_present);
             EXPECT_EQ(p.initial_source_connection_id.cid_len, 0);
         }},
        {"initial scid of 21 bytes", CH, tp(0x0f, n_bytes(21)), BAD, nullptr},
        {"retry scid from a client", CH, tp(0x10, n_bytes(8)), BAD, nullptr},
        {"retry scid of 21 bytes", EE, tp(0x10, n_bytes(21)), BAD, nullptr},
        {"reset token of 16 bytes", EE, tp(0x02, n_bytes(16, 0x42)), 0,
         [](P p) {
             EXPECT_TRUE(p.stateless_reset_token_present);
             EXPECT_EQ(p.stateless_reset_token[15], 0x42);
         }},
        {"reset token of 15 bytes", EE, tp(0x02, n_bytes(15)), BAD, nullptr},
        {"reset token of 17 bytes", EE, tp(0x02, n_bytes(17)), BAD, nullptr},
        {"reset token from a client", CH, tp(0x02, n_bytes(16)), BAD, nullptr},

        {"preferred address, 20-byte cid", EE, tp(0x0d, preferred_address(20)), 0,
         [](P p) {
             EXPECT_TRUE(p.preferred_address_present);
             EXPECT_EQ(p.preferred_address.cid.cid_len, 20);
             // The last CID byte shows that all 20 were copied, and the last token byte below
             // shows that the token was read from right behind them.
             EXPECT_EQ(p.preferred_address.cid.cid_buf[19], 0xc0 + 19);
             EXPECT_EQ(p.preferred_address.stateless_reset_token[15], 0xee);
             // Both port bytes are 0x01, so this checks that two bytes were combined but can't
             // show their order. The full round trip, with port 4433, does that.
             EXPECT_EQ(p.preferred_address.ipv4_port, 0x0101);
         }},
        {"preferred address, empty cid", EE, tp(0x0d, preferred_address(0)), BAD,
         [](P p) { EXPECT_FALSE(p.preferred_address_present); }},
        {"preferred address, 21-byte cid", EE, tp(0x0d, preferred_address(21)), BAD, nullptr},
        {"preferred address cut inside its token", EE, tp(0x0d, preferred_address(8, 1)), BAD,
         [](P p) {
             EXPECT_FALSE(p.preferred_address_present);
             // The CID itself was complete in this input, and only the token lacks a byte. The
             // decoder must not leave the part it could read in the record.
             EXPECT_EQ(p.preferred_address.cid.cid_len, 0);
         }},
        {"preferred address whose cid length exceeds the value", EE, tp(0x0d, preferred_address(8, 24)), BAD,
         [](P p) { EXPECT_FALSE(p.preferred_address_present); }},
        {"preferred address from a client", CH, tp(0x0d, preferred_address(8)), BAD, nullptr},

        // A varint is read within its own value, not the rest of the extension.
        {"value too short for its varint", CH, cat({hex("01 01 40"), tp(0x09, vbytes(5))}), BAD, nullptr},
        {"empty numeric value", CH, tp(0x01, {}), BAD, nullptr},
        {"value past the end", CH, hex("01 05 01"), BAD, nullptr},
        {"truncated identifier", CH, hex("40"), BAD, nullptr},
        {"missing length", CH, hex("01"), BAD, nullptr},
        {"truncated length", CH, hex("01 40"), BAD, nullptr},
        {"stops at the first failing parameter", CH, cat({tp(0x04, vbytes(9)), tp(0x03, vbytes(5)), tp(0x09, vbytes(4))}),
         BAD,
         [](P p) {
             // Parameters are applied one after another. The limit before the bad payload size of
             // 5 has been stored and stays, while the stream count after it is never reached, so a
             // record from a failed decode is only partly filled.
             EXPECT_EQ(p.initial_max_data, 9u);
             EXPECT_EQ(p.initial_max_streams_uni, 0u);
         }},

        {"duplicate id: the later value wins", CH, cat({tp(0x01, vbytes(5)), tp(0x01, vbytes(7))}), 0,
         [](P p) { EXPECT_EQ(p.max_idle_timeout, 7u); }},
        {"reset_stream_at once", CH, tp(0x1d, {}), 0, [](P p) { EXPECT_TRUE(p.reset_stream_at); }},
        {"reset_stream_at twice", CH, cat({tp(0x1d, {}), tp(0x1d, {})}), BAD, nullptr},
        {"reset_stream_at with a value", CH, tp(0x1d, {0x01}), BAD, nullptr},

        {"unknown ids are skipped", CH,
         cat({tp(0x3128, {1, 2, 3, 4}), tp(0x11, {0xff}), tp(0x2a2a, n_bytes(40)), tp(0x09, vbytes(4))}), 0,
         [](P p) {
             EXPECT_EQ(p.initial_max_streams_uni, 4u);
             // Identifier 0x3128 is the one the encoder uses for connection options, yet the
             // decoder passes over it like an unknown one. The count is 0 because the loop below
             // set it before the call.
             EXPECT_EQ(p.conn_option_num, 0);
         }},
        {"disable_active_migration ignores its value", CH, tp(0x0c, {0xff, 0xff}), 0,
         [](P p) { EXPECT_TRUE(p.disable_active_migration); }},

        {"multipath", CH, tp(0x0f739bbc1b666d09ull, vbytes(5)), 0,
         [](P p) {
             // The parameter carries only the path limit. Its presence is what switches multipath
             // on and sets the version.
             EXPECT_EQ(p.enable_multipath, 1u);
             EXPECT_EQ(p.multipath_version, KVR_MULTIPATH_10);
             EXPECT_EQ(p.init_max_path_id, 5u);
         }},
        {"multipath without a value", CH, tp(0x0f739bbc1b666d09ull, {}), BAD, nullptr},
        {"pmtud", CH, tp(0x0e08a234ff112300ull, vbytes(1)), 0, [](P p) { EXPECT_EQ(p.enable_pmtud, 1u); }},
        {"close_dgram_redundancy 1", CH, tp(0x13, {1}), 0,
         [](P p) { EXPECT_EQ(p.close_dgram_redundancy, KVR_RED_SET_CLOSE); }},
        {"close_dgram_redundancy 2", CH, tp(0x13, {2}), 0,
         [](P p) { EXPECT_EQ(p.close_dgram_redundancy, KVR_RED_NOT_USE); }},
        {"close_dgram_redundancy empty", CH, tp(0x13, {}), 0,
         [](P p) { EXPECT_EQ(p.close_dgram_redundancy, KVR_RED_NOT_USE); }},
        {"fec version 02", CH, tp(0xfec002, {}), 0, [](P p) { EXPECT_EQ(p.fec_version, KVR_FEC_02); }},
        {"fec version 01", CH, cat({tp(0xfec002, {}), tp(0xfec001, {9})}), 0,
         [](P p) { EXPECT_EQ(p.fec_version, KVR_ERR_FEC_VERSION); }},
        {"encoder schemes keep only known ones", CH, tp(0xfece01, {3, 8, 9, 12}), 0,
         [](P p) {
             // The list announces three schemes, 8, 9 and 12. The decoder drops 9 and closes the
             // gap, so 12 moves to index 1 and the count becomes 2 instead of 3.
             EXPECT_EQ(p.enable_encode_fec, 1u);
             ASSERT_EQ(p.fec_encoder_schemes_num, 2u);
             EXPECT_EQ(p.fec_encoder_schemes[0], 8u);
             EXPECT_EQ(p.fec_encoder_schemes[1], 12u);
         }},
        {"decoder schemes, five", CH, tp(0xfecd02, {5, 11, 11, 11, 11, 11}), 0,
         [](P p) { EXPECT_EQ(p.fec_decoder_schemes_num, 5u); }},
        {"decoder schemes, six", CH, tp(0xfecd02, {6, 11, 11, 11, 11, 11, 11}), BAD, nullptr},
        {"decoder schemes fewer than counted", CH, tp(0xfecd02, {3, 11, 12}), BAD, nullptr},
        {"encoder schemes without a count", CH, tp(0xfece01, {}), BAD,
         [](P p) {
             // The enable flag is set as soon as the parameter is seen, before its count is read,
             // so it stays 1 even though the decode fails.
             EXPECT_EQ(p.enable_encode_fec, 1u);
             EXPECT_EQ(p.fec_encoder_schemes_num, 0u);
         }},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized input, so ASan flags any read past it.
        std::vector<uint8_t> in(c.in);
        kvr_transport_params_t p;
        // The pattern makes a field the decoder forgets to set visible as 0xcc bytes. The option
        // count has to be cleared by hand afterwards, because the decoder leaves the connection
        // options as they were.
        std::memset(&p, 0xcc, sizeof(p));
        p.conn_option_num = 0;
        // data() of an empty vector may or may not be null, so the null pointer is passed
        // explicitly to prove that a length of 0 is accepted with it.
        EXPECT_EQ(kvr_decode_transport_params(&p, c.type, in.empty() ? nullptr : in.data(), in.size()), c.ret);
        if (c.check) {
            c.check(p);
        }
    }
}

TEST(TransportParamsDecode, ConnectionOptionsSurvive) {
    kvr_transport_params_t p = defaults();
    p.conn_options[0] = 0x41424344;
    p.conn_option_num = 1;
    // A leftover value that the decoder must replace with the default 0, even though the extension
    // is empty. Only the connection options are expected to outlive the call.
    p.initial_max_data = 99;
    EXPECT_EQ(kvr_decode_transport_params(&p, CH, nullptr, 0), 0);
    EXPECT_EQ(p.conn_option_num, 1);
    EXPECT_EQ(p.conn_options[0], 0x41424344u);
    EXPECT_EQ(p.initial_max_data, 0u);
}

TEST(TransportParamsDecode, IndexTable) {
    // Identifiers 0 to 0x10 are their own index. The extension identifiers are scattered over the
    // 62-bit range and get the following slots by a fixed assignment, not in numeric order.
    for (uint64_t id = 0; id <= 0x10; id++) {
        EXPECT_EQ(kvr_trans_param_get_index(id), id);
    }
    EXPECT_EQ(kvr_trans_param_get_index(0x0f739bbc1b666d09ull), 17u);
    EXPECT_EQ(kvr_trans_param_get_index(0x20), 18u);
    EXPECT_EQ(kvr_trans_param_get_index(0x1d), 19u);
    EXPECT_EQ(kvr_trans_param_get_index(0x13), 20u);
    EXPECT_EQ(kvr_trans_param_get_index(0xfec001), 21u);
    // Both FEC version identifiers share slot 21, so whatever handles that slot has to look at the
    // identifier itself to tell the versions apart.
    EXPECT_EQ(kvr_trans_param_get_index(0xfec002), 21u);
    EXPECT_EQ(kvr_trans_param_get_index(0xfece01), 22u);
    EXPECT_EQ(kvr_trans_param_get_index(0xfecd02), 23u);
    EXPECT_EQ(kvr_trans_param_get_index(0xfecb02), 24u);
    EXPECT_EQ(kvr_trans_param_get_index(0x0ff0a004), 25u);
    EXPECT_EQ(kvr_trans_param_get_index(0x0ff0a002), 26u);
    EXPECT_EQ(kvr_trans_param_get_index(0x0ff0a003), 27u);
    EXPECT_EQ(kvr_trans_param_get_index(0x1000), 28u);
    EXPECT_EQ(kvr_trans_param_get_index(0x0e08a234ff112300ull), 29u);
    // Connection options land in the same slot as 0x11, an identifier with no entry of its own,
    // which fits the decoder skipping both.
    EXPECT_EQ(kvr_trans_param_get_index(0x3128), 30u);
    EXPECT_EQ(kvr_trans_param_get_index(0x11), 30u);
}

// ---- round trips ----

void expect_same_wire_fields(const kvr_transport_params_t &a, const kvr_transport_params_t &b) {
    // memcmp covers the whole struct, including unused CID bytes and any padding, so two addresses
    // that mean the same could still differ here if one record was not cleared first.
    EXPECT_EQ(0, std::memcmp(&a.preferred_address, &b.preferred_address, sizeof(a.preferred_address)));
    EXPECT_EQ(a.preferred_address_present, b.preferred_address_present);
    // Despite its name, kvr_cid_is_equal is expected to return 0 for two equal IDs, as memcmp
    // does.
    EXPECT_EQ(kvr_cid_is_equal(&a.original_dest_connection_id, &b.original_dest_connection_id), 0);
    EXPECT_EQ(a.original_dest_connection_id_present, b.original_dest_connection_id_present);
    EXPECT_EQ(a.max_idle_timeout, b.max_idle_timeout);
    EXPECT_EQ(0, std::memcmp(a.stateless_reset_token, b.stateless_reset_token, 16));
    EXPECT_EQ(a.stateless_reset_token_present, b.stateless_reset_token_present);
    EXPECT_EQ(a.max_udp_payload_size, b.max_udp_payload_size);
    EXPECT_EQ(a.initial_max_data, b.initial_max_data);
    EXPECT_EQ(a.initial_max_stream_data_bidi_local, b.initial_max_stream_data_bidi_local);
    EXPECT_EQ(a.initial_max_stream_data_bidi_remote, b.initial_max_stream_data_bidi_remote);
    EXPECT_EQ(a.initial_max_stream_data_uni, b.initial_max_stream_data_uni);
    EXPECT_EQ(a.initial_max_streams_bidi, b.initial_max_streams_bidi);
    EXPECT_EQ(a.initial_max_streams_uni, b.initial_max_streams_uni);
    EXPECT_EQ(a.ack_delay_exponent, b.ack_delay_exponent);
    EXPECT_EQ(a.max_ack_delay, b.max_ack_delay);
    EXPECT_EQ(a.disable_active_migration, b.disable_active_migration);
    EXPECT_EQ(a.active_connection_id_limit, b.active_connection_id_limit);
    EXPECT_EQ(kvr_cid_is_equal(&a.initial_source_connection_id, &b.initial_source_connection_id), 0);
    EXPECT_EQ(kvr_cid_is_equal(&a.retry_source_connection_id, &b.retry_source_connection_id), 0);
    EXPECT_EQ(a.max_datagram_frame_size, b.max_datagram_frame_size);
    EXPECT_EQ(a.reset_stream_at, b.reset_stream_at);
    EXPECT_EQ(a.no_crypto, b.no_crypto);
    EXPECT_EQ(a.enable_multipath, b.enable_multipath);
    EXPECT_EQ(a.multipath_version, b.multipath_version);
    EXPECT_EQ(a.init_max_path_id, b.init_max_path_id);
    EXPECT_EQ(a.enable_encode_fec, b.enable_encode_fec);
    EXPECT_EQ(a.fec_encoder_schemes_num, b.fec_encoder_schemes_num);
    // The whole array is compared, so entries beyond the count must match too.
    EXPECT_EQ(0, std::memcmp(a.fec_encoder_schemes, b.fec_encoder_schemes, sizeof(a.fec_encoder_schemes)));
    EXPECT_EQ(a.fec_max_symbols_num, b.fec_max_symbols_num);
    EXPECT_EQ(a.enable_decode_fec, b.enable_decode_fec);
    EXPECT_EQ(a.fec_decoder_schemes_num, b.fec_decoder_schemes_num);
    EXPECT_EQ(a.fec_decoder_schemes[0], b.fec_decoder_schemes[0]);
    EXPECT_EQ(a.close_dgram_redundancy, b.close_dgram_redundancy);
    EXPECT_EQ(a.enable_pmtud, b.enable_pmtud);
    EXPECT_EQ(a.extended_ack_features, b.extended_ack_features);
    EXPECT_EQ(a.max_receive_timestamps_per_ack, b.max_receive_timestamps_per_ack);
    EXPECT_EQ(a.receive_timestamps_exponent, b.receive_timestamps_exponent);
}

TEST(TransportParamsRoundTrip, EncodeDecode) {
    const kvr_transport_params_t sent = full_server_params();
    const bytes wire = encode(sent, EE);
    kvr_transport_params_t got;
    // The decoder sets its own defaults, but it doesn't touch the option count, so that has to be
    // initialised before the check for 0 below.
    kvr_init_transport_params(&got);
    ASSERT_EQ(kvr_decode_transport_params(&got, EE, wire.data(), wire.size()), 0);
    expect_same_wire_fields(sent, got);
    EXPECT_EQ(got.fec_version, KVR_FEC_02);
    EXPECT_EQ(got.conn_option_num, 0);  // connection options are never decoded
    // And the decoded record encodes to the same bytes, options aside.
    kvr_transport_params_t again = got;
    // The wire bytes contain the options parameter, which the decoder skipped. Without putting it
    // back the second encoding would be shorter than the first.
    again.conn_options[0] = sent.conn_options[0];
    again.conn_options[1] = sent.conn_options[1];
    again.conn_option_num = 2;
    EXPECT_EQ(encode(again, EE), wire);
}

TEST(TransportParamsRoundTrip, EncodeTextDecode) {
    const kvr_transport_params_t sent = full_server_params();
    const bytes wire = encode(sent, EE);
    kvr_transport_params_t peer;
    ASSERT_EQ(kvr_decode_transport_params(&peer, EE, wire.data(), wire.size()), 0);

    char text[512];
    const kvr_int_t n = kvr_write_transport_params(text, sizeof(text), &peer);
    // The return value is the text length without the closing NUL, so exactly that many characters
    // are copied below.
    ASSERT_GT(n, 0);
    std::vector<char> exact(text, text + n);  // no NUL: the reader must stop at the length
    kvr_transport_params_t saved;
    // The reader changes only the fields named in the text, apart from reset_stream_at, so the
    // record must hold defaults before the call. The text carries just the ten fields checked
    // below, and all others, such as the idle timeout, stay at their defaults.
    kvr_init_transport_params(&saved);
    ASSERT_EQ(kvr_read_transport_params(exact.data(), exact.size(), &saved), 0);
    EXPECT_EQ(saved.initial_max_streams_bidi, sent.initial_max_streams_bidi);
    EXPECT_EQ(saved.initial_max_streams_uni, sent.initial_max_streams_uni);
    EXPECT_EQ(saved.initial_max_stream_data_bidi_local, sent.initial_max_stream_data_bidi_local);
    EXPECT_EQ(saved.initial_max_stream_data_bidi_remote, sent.initial_max_stream_data_bidi_remote);
    EXPECT_EQ(saved.initial_max_stream_data_uni, sent.initial_max_stream_data_uni);
    EXPECT_EQ(saved.initial_max_data, sent.initial_max_data);
    EXPECT_EQ(saved.max_ack_delay, sent.max_ack_delay);
    EXPECT_EQ(saved.active_connection_id_limit, sent.active_connection_id_limit);
    EXPECT_EQ(saved.max_datagram_frame_size, sent.max_datagram_frame_size);
    EXPECT_EQ(saved.reset_stream_at, sent.reset_stream_at);
    // The remembered subset encodes and decodes back to itself.
    const bytes wire2 = encode(saved, CH);
    kvr_transport_params_t back;
    // Fields that the encoder left out for holding their defaults are filled in again by the
    // decoder, so the comparison also holds for what was never on the wire.
    ASSERT_EQ(kvr_decode_transport_params(&back, CH, wire2.data(), wire2.size()), 0);
    expect_same_wire_fields(saved, back);
}

// ---- text form ----

TEST(TransportParamsText, ExactText) {
    kvr_transport_params_t p = defaults();
    p.initial_max_streams_bidi = 1;
    p.initial_max_streams_uni = 2;
    p.initial_max_stream_data_bidi_local = 3;
    p.initial_max_stream_data_bidi_remote = 4;
    p.initial_max_stream_data_uni = 5;
    // This is 2^64 - 1, far above the varint limit. The text form has no such limit and must print
    // every digit of an unsigned 64-bit number.
    p.initial_max_data = 18446744073709551615ull;
    char buf[512];
    const std::string base =
        "initial_max_streams_bidi=1\ninitial_max_streams_uni=2\ninitial_max_stream_data_bidi_local=3\n"
        "initial_max_stream_data_bidi_remote=4\ninitial_max_stream_data_uni=5\n"
        "initial_max_data=18446744073709551615\nmax_ack_delay=25\nactive_connection_id_limit=2\n";
    // These eight lines are written whatever their values, as the defaults 25 and 2 show.
    // Comparing with std::string(buf) also relies on a closing NUL being written when there is
    // room.
    ASSERT_EQ(kvr_write_transport_params(buf, sizeof(buf), &p), static_cast<kvr_int_t>(base.size()));
    EXPECT_EQ(std::string(buf), base);

    // The last two lines appear only when their fields are set, which is why the first text had
    // neither.
    p.reset_stream_at = 1;
    p.max_datagram_frame_size = 1200;
    const std::string more = base + "reset_stream_at=1\nmax_datagram_frame_size=1200\n";
    ASSERT_EQ(kvr_write_transport_params(buf, sizeof(buf), &p), static_cast<kvr_int_t>(more.size()));
    EXPECT_EQ(std::string(buf), more);

    // A short buffer gets the text cut to its capacity, nothing past it.
    char small[11];
    std::memset(small, 'x', sizeof(small));
    // The result is the number of characters stored, 10, and not the full length as snprintf would
    // give. All ten bytes are text, so a cut result has no closing NUL and must be used with its
    // length.
    EXPECT_EQ(kvr_write_transport_params(small, 10, &p), 10);
    EXPECT_EQ(std::string(small, 10), more.substr(0, 10));
    EXPECT_EQ(small[10], 'x');
}

struct TextCase {
    const char *name;
    std::string text;
    kvr_int_t ret;
    std::function<void(const kvr_transport_params_t &)> check;
};

TEST(TransportParamsText, ReaderTable) {
    using P = const kvr_transport_params_t &;
    const kvr_int_t BAD = -KVR_TLS_MALFORMED_TRANSPORT_PARAM;
    // The NUL row passes an explicit length of 20, since a plain string literal would end at its
    // first character. Ordinary numbers are read leniently: 12ab gives 12, abc gives 0 and an
    // overlong number stops at UINT64_MAX. reset_stream_at is strict: it accepts 0 or 1, with
    // nothing behind the digit and only once.
    const TextCase cases[] = {
        {"empty text leaves the record", "", 0,
         [](P p) {
             EXPECT_EQ(p.initial_max_data, 777u);
             // The loop sets this flag to 1 before reading. The reader clears it first, so unlike
             // the other fields it doesn't keep the caller's value when the text leaves it out.
             EXPECT_FALSE(p.reset_stream_at);
         }},
        {"leading NUL is empty", std::string("\0initial_max_data=5\n", 20), 0,
         [](P p) { EXPECT_EQ(p.initial_max_data, 777u); }},
        {"unnamed fields keep the caller's values", "initial_max_streams_bidi=9\n", 0,
         [](P p) {
             EXPECT_EQ(p.initial_max_streams_bidi, 9u);
             EXPECT_EQ(p.initial_max_data, 777u);
         }},
        {"last line without newline", "max_ack_delay=30", 0, [](P p) { EXPECT_EQ(p.max_ack_delay, 30u); }},
        {"one leading blank", " active_connection_id_limit=4\n", 0,
         [](P p) { EXPECT_EQ(p.active_connection_id_limit, 4u); }},
        {"letters after the key give 0", "max_ack_delay=abc\n", 0, [](P p) { EXPECT_EQ(p.max_ack_delay, 0u); }},
        {"digits up to the first letter", "max_ack_delay=12ab\n", 0, [](P p) { EXPECT_EQ(p.max_ack_delay, 12u); }},
        {"huge number saturates", "initial_max_data=99999999999999999999999999\n", 0,
         [](P p) { EXPECT_EQ(p.initial_max_data, UINT64_MAX); }},
        {"unknown lines ignored", "foo=1\n\n=\ninitial_max_streams_uni=3\n", 0,
         [](P p) { EXPECT_EQ(p.initial_max_streams_uni, 3u); }},
        {"reset_stream_at=1", "reset_stream_at=1\n", 0, [](P p) { EXPECT_TRUE(p.reset_stream_at); }},
        {"reset_stream_at=0", "reset_stream_at=0\n", 0, [](P p) { EXPECT_FALSE(p.reset_stream_at); }},
        {"reset_stream_at=2", "initial_max_data=5\nreset_stream_at=2\n", BAD,
         [](P p) {
             // The first line had already stored 5. After the error the record holds neither that
             // 5 nor the caller's 777.
             EXPECT_EQ(p.initial_max_data, 0u);  // back to the defaults
             EXPECT_EQ(p.max_ack_delay, 25u);
         }},
        {"reset_stream_at empty", "reset_stream_at=\n", BAD, nullptr},
        {"reset_stream_at with trailing letters", "reset_stream_at=1x\n", BAD, nullptr},
        {"reset_stream_at twice", "reset_stream_at=1\nreset_stream_at=1\n", BAD, nullptr},
        {"reset_stream_at at the very end", "reset_stream_at=1", 0, [](P p) { EXPECT_TRUE(p.reset_stream_at); }},
        {"text ends inside a key", "initial_max_str", 0, [](P p) { EXPECT_EQ(p.initial_max_data, 777u); }},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        kvr_transport_params_t p = defaults();
        // 777 is not a default, so a check can tell a field the reader kept from one it reset.
        p.initial_max_data = 777;
        p.reset_stream_at = 1;
        // The copy has the exact size and no NUL behind it, so a reader that looks for a
        // terminator runs past the end, where ASan can catch it.
        std::vector<char> exact(c.text.begin(), c.text.end());
        EXPECT_EQ(kvr_read_transport_params(exact.empty() ? nullptr : exact.data(), exact.size(), &p), c.ret);
        if (c.check) {
            c.check(p);
        }
    }
}

#ifdef KAVRI_HAVE_NGTCP2
/* ---- Against another encoder and decoder ---- */

kvr_cid_t filled_cid(size_t len, uint8_t first) {
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(len);
    for (size_t i = 0; i < len; i++) {
        c.cid_buf[i] = static_cast<uint8_t>(first + i);
    }
    return c;
}

// Values that take every varint width, largest CIDs, and our own extensions
// on top, which the other side must skip.
kvr_transport_params_t oracle_server_params() {
    kvr_transport_params_t p = full_server_params();
    p.original_dest_connection_id = filled_cid(20, 0x80);
    p.initial_source_connection_id = filled_cid(20, 0x90);
    p.retry_source_connection_id = filled_cid(18, 0xa0);
    p.preferred_address.cid = filled_cid(20, 0xc0);
    p.max_idle_timeout = 1073741823;  // the largest 4-byte varint
    p.initial_max_data = uint64_t{1} << 40;
    // 63 and 16383 are the largest values of the one and two byte forms, and 16384 is the first
    // that needs four, so an error of one at a width boundary shows here.
    p.initial_max_stream_data_bidi_local = 63;
    p.initial_max_stream_data_bidi_remote = 16383;
    p.initial_max_stream_data_uni = 16384;
    p.initial_max_streams_bidi = uint64_t{1} << 60;
    p.initial_max_streams_uni = 1;
    // The exponent, the delay and the payload size sit at the last values our decoder accepts, and
    // 2^60 above is the highest stream count it takes.
    p.ack_delay_exponent = 20;
    p.max_ack_delay = 16383;
    p.max_udp_payload_size = 1200;
    p.active_connection_id_limit = 7;
    p.max_datagram_frame_size = 1350;
    return p;
}

// A client may not send the server-only parameters.
kvr_transport_params_t oracle_client_params() {
    kvr_transport_params_t p = defaults();
    p.max_idle_timeout = 15000;
    p.max_udp_payload_size = 1472;
    p.initial_max_data = 1 << 24;
    p.initial_max_stream_data_bidi_local = 1 << 18;
    p.initial_max_stream_data_bidi_remote = 1 << 17;
    p.initial_max_stream_data_uni = 1 << 16;
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 101;
    // Zero is not the default for these two. If the encoder left them out as empty, the other side
    // would assume 3 and 25 instead.
    p.ack_delay_exponent = 0;
    p.max_ack_delay = 0;
    p.disable_active_migration = 1;
    p.active_connection_id_limit = 4;
    p.initial_source_connection_id = filled_cid(8, 0x10);
    p.initial_source_connection_id_present = 1;
    p.max_datagram_frame_size = 0x20;
    // Multipath is our own extension here, which ngtcp2 has to skip without an error.
    p.enable_multipath = 1;
    p.multipath_version = KVR_MULTIPATH_10;
    p.init_max_path_id = 3;
    return p;
}

// Nothing but the IDs: every other value is its default on both sides.
kvr_transport_params_t oracle_bare_server_params() {
    kvr_transport_params_t p = defaults();
    // The IDs are present with a length of 0. They must still be written, because ngtcp2 refuses
    // an extension that lacks the IDs it requires.
    p.original_dest_connection_id = filled_cid(0, 0);
    p.original_dest_connection_id_present = 1;
    p.initial_source_connection_id = filled_cid(0, 0);
    p.initial_source_connection_id_present = 1;
    return p;
}

struct oracle_case {
    const char *name;
    kvr_transport_params_type_t type;
    kvr_transport_params_t params;
};

std::vector<oracle_case> oracle_cases() {
    return {
        {"server, everything", KVR_TP_TYPE_ENCRYPTED_EXTENSIONS, oracle_server_params()},
        {"client, everything a client sends", KVR_TP_TYPE_CLIENT_HELLO, oracle_client_params()},
        {"server, IDs only", KVR_TP_TYPE_ENCRYPTED_EXTENSIONS, oracle_bare_server_params()},
    };
}

ngtcp2_transport_params_type their_type(kvr_transport_params_type_t t) {
    // Every type other than EncryptedExtensions is mapped to ClientHello.
    return t == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS ? NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS
                                                 : NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO;
}

// The two overloads turn either library's connection ID into a vector of its used bytes, so they
// can be compared directly and the unused rest of the buffers plays no part.
bytes cid_bytes(const kvr_cid_t &c) { return bytes(c.cid_buf, c.cid_buf + c.cid_len); }
bytes cid_bytes(const ngtcp2_cid &c) { return bytes(c.data, c.data + c.datalen); }

ngtcp2_cid their_cid(const kvr_cid_t &c) {
    ngtcp2_cid out;
    ngtcp2_cid_init(&out, c.cid_buf, c.cid_len);
    return out;
}

// Their record of our parameters; durations there are in nanoseconds.
ngtcp2_transport_params to_theirs(const kvr_transport_params_t &p) {
    ngtcp2_transport_params t;
    // Sets ngtcp2's own defaults first, so fields without a counterpart in our record hold valid
    // values when the structure is encoded.
    ngtcp2_transport_params_default(&t);
    t.original_dcid = their_cid(p.original_dest_connection_id);
    t.initial_scid = their_cid(p.initial_source_connection_id);
    t.retry_scid = their_cid(p.retry_source_connection_id);
    t.retry_scid_present = p.retry_source_connection_id_present;
    // Our durations are in milliseconds, so 15000 becomes 15000000000. Even the largest value
    // used, 1073741823, stays well within 64 bits after the multiplication.
    t.max_idle_timeout = p.max_idle_timeout * NGTCP2_MILLISECONDS;
    std::memcpy(t.stateless_reset_token, p.stateless_reset_token, 16);
    t.stateless_reset_token_present = p.stateless_reset_token_present;
    t.max_udp_payload_size = p.max_udp_payload_size;
    t.initial_max_data = p.initial_max_data;
    t.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
    t.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
    t.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
    t.initial_max_streams_bidi = p.initial_max_streams_bidi;
    t.initial_max_streams_uni = p.initial_max_streams_uni;
    t.ack_delay_exponent = p.ack_delay_exponent;
    t.max_ack_delay = p.max_ack_delay * NGTCP2_MILLISECONDS;
    t.disable_active_migration = p.disable_active_migration;
    t.active_connection_id_limit = p.active_connection_id_limit;
    t.max_datagram_frame_size = p.max_datagram_frame_size;
    t.preferred_address_present = p.preferred_address_present;
    if (p.preferred_address_present) {
        const kvr_preferred_addr_t &pa = p.preferred_address;
        ngtcp2_preferred_addr &ta = t.preferred_address;
        ta.cid = their_cid(pa.cid);
        ta.ipv4_present = 1;
        ta.ipv4.sin_family = AF_INET;
        std::memcpy(&ta.ipv4.sin_addr, pa.ipv4, 4);
        // ngtcp2 keeps the address in socket structures, whose ports are in network byte order,
        // while ours are host numbers. The addresses are byte arrays in network order on both
        // sides and are copied as they are.
        ta.ipv4.sin_port = htons(pa.ipv4_port);
        ta.ipv6_present = 1;
        ta.ipv6.sin6_family = AF_INET6;
        std::memcpy(&ta.ipv6.sin6_addr, pa.ipv6, 16);
        ta.ipv6.sin6_port = htons(pa.ipv6_port);
        std::memcpy(ta.stateless_reset_token, pa.stateless_reset_token, 16);
    }
    return t;
}

// Every parameter both sides know, compared value by value.
void expect_same(const kvr_transport_params_t &ours, const ngtcp2_transport_params &theirs, bool ee) {
    // This structure has no present flag for the original ID, so the message type decides: a
    // server must have sent it and a client must not have.
    if (ee) {
        EXPECT_TRUE(ours.original_dest_connection_id_present);
        EXPECT_EQ(cid_bytes(ours.original_dest_connection_id), cid_bytes(theirs.original_dcid));
    } else {
        EXPECT_FALSE(ours.original_dest_connection_id_present);
    }
    EXPECT_TRUE(ours.initial_source_connection_id_present);
    EXPECT_EQ(cid_bytes(ours.initial_source_connection_id), cid_bytes(theirs.initial_scid));
    EXPECT_EQ(ours.retry_source_connection_id_present, theirs.retry_scid_present);
    if (theirs.retry_scid_present) {
        EXPECT_EQ(cid_bytes(ours.retry_source_connection_id), cid_bytes(theirs.retry_scid));
    }
    // Our value is scaled up instead of theirs being divided, so that a remainder below one
    // millisecond would not be rounded away.
    EXPECT_EQ(ours.max_idle_timeout * NGTCP2_MILLISECONDS, theirs.max_idle_timeout);
    EXPECT_EQ(ours.stateless_reset_token_present, theirs.stateless_reset_token_present);
    if (theirs.stateless_reset_token_present) {
        EXPECT_EQ(bytes(ours.stateless_reset_token, ours.stateless_reset_token + 16),
                  bytes(theirs.stateless_reset_token, theirs.stateless_reset_token + 16));
    }
    EXPECT_EQ(ours.max_udp_payload_size, theirs.max_udp_payload_size);
    EXPECT_EQ(ours.initial_max_data, theirs.initial_max_data);
    EXPECT_EQ(ours.initial_max_stream_data_bidi_local, theirs.initial_max_stream_data_bidi_local);
    EXPECT_EQ(ours.initial_max_stream_data_bidi_remote, theirs.initial_max_stream_data_bidi_remote);
    EXPECT_EQ(ours.initial_max_stream_data_uni, theirs.initial_max_stream_data_uni);
    EXPECT_EQ(ours.initial_max_streams_bidi, theirs.initial_max_streams_bidi);
    EXPECT_EQ(ours.initial_max_streams_uni, theirs.initial_max_streams_uni);
    EXPECT_EQ(ours.ack_delay_exponent, theirs.ack_delay_exponent);
    EXPECT_EQ(ours.max_ack_delay * NGTCP2_MILLISECONDS, theirs.max_ack_delay);
    EXPECT_EQ(ours.disable_active_migration, theirs.disable_active_migration);
    EXPECT_EQ(ours.active_connection_id_limit, theirs.active_connection_id_limit);
    EXPECT_EQ(ours.max_datagram_frame_size, theirs.max_datagram_frame_size);
    EXPECT_EQ(ours.preferred_address_present, theirs.preferred_address_present);
    // The contents are compared only when the address is present, as the fields mean nothing
    // otherwise. The flags themselves were matched just before.
    if (theirs.preferred_address_present) {
        const kvr_preferred_addr_t &pa = ours.preferred_address;
        const ngtcp2_preferred_addr &ta = theirs.preferred_address;
        EXPECT_EQ(cid_bytes(pa.cid), cid_bytes(ta.cid));
        EXPECT_EQ(std::memcmp(pa.ipv4, &ta.ipv4.sin_addr, 4), 0);
        EXPECT_EQ(pa.ipv4_port, ntohs(ta.ipv4.sin_port));
        EXPECT_EQ(std::memcmp(pa.ipv6, &ta.ipv6.sin6_addr, 16), 0);
        EXPECT_EQ(pa.ipv6_port, ntohs(ta.ipv6.sin6_port));
        EXPECT_EQ(bytes(pa.stateless_reset_token, pa.stateless_reset_token + 16),
                  bytes(ta.stateless_reset_token, ta.stateless_reset_token + 16));
    }
}

TEST(TransportParamsOracle, TheyDecodeWhatWeEncode) {
    for (const oracle_case &c : oracle_cases()) {
        SCOPED_TRACE(c.name);
        const bytes wire = encode(c.params, c.type);
        ngtcp2_transport_params theirs{};
        // The wire also contains our own extensions, so success here shows that ngtcp2 can step
        // over each of them by its length.
        ASSERT_EQ(ngtcp2_decode_transport_params(&theirs, their_type(c.type), wire.data(), wire.size()), 0);
        expect_same(c.params, theirs, c.type == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS);
    }
}

TEST(TransportParamsOracle, WeDecodeWhatTheyEncode) {
    for (const oracle_case &c : oracle_cases()) {
        SCOPED_TRACE(c.name);
        ngtcp2_transport_params theirs = to_theirs(c.params);
        // Parameters we don't know, which must be skipped.
        theirs.grease_quic_bit = 1;
        // Holds three versions of four bytes each. The structure keeps only a pointer to this
        // array, so it has to stay alive until the encode call below.
        uint8_t other_versions[] = {0x00, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x1d, 0x1a, 0x2a, 0x3a, 0x4a};
        theirs.version_info_present = 1;
        theirs.version_info.chosen_version = NGTCP2_PROTO_VER_V1;
        theirs.version_info.other_versions = other_versions;
        theirs.version_info.other_versionslen = sizeof(other_versions);

        uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
        const ngtcp2_ssize n = ngtcp2_encode_transport_params(buf, sizeof(buf), their_type(c.type), &theirs);
        // The encoder returns the number of bytes written or a negative error, so this must be
        // checked before the cast to size_t, which would turn an error into a huge length.
        ASSERT_GT(n, 0);
        kvr_transport_params_t ours;
        ASSERT_EQ(kvr_decode_transport_params(&ours, c.type, buf, static_cast<size_t>(n)), 0);
        expect_same(ours, theirs, c.type == KVR_TP_TYPE_ENCRYPTED_EXTENSIONS);
        // Nothing of ours was on the wire.
        EXPECT_FALSE(ours.enable_multipath);
        EXPECT_FALSE(ours.reset_stream_at);
        // With no FEC version parameter the decoder reports the error value. Our own encoder sends
        // that parameter even for a default record, so KVR_FEC_02 marks a peer that speaks it.
        EXPECT_EQ(ours.fec_version, KVR_ERR_FEC_VERSION);
        EXPECT_EQ(ours.no_crypto, 0u);
        EXPECT_EQ(ours.close_dgram_redundancy, KVR_RED_NOT_USE);
    }
}
// Malformed parameters both decoders refuse. The IDs the other side
// requires are always there, so only the bad parameter can fail.
TEST(TransportParamsOracle, BothRefuseTheSameMalformedInput) {
    const kvr_transport_params_type_t CH = KVR_TP_TYPE_CLIENT_HELLO, EE = KVR_TP_TYPE_ENCRYPTED_EXTENSIONS;
    struct row {
        const char *what;
        kvr_transport_params_type_t type;
        uint64_t id;
        bytes value;
    };
    // In the varint rows 0x80 announces four bytes where only two are there, and 05 00 has one
    // byte left over after the number. A value must be used up exactly by its varint. The 41 in
    // the preferred address row is the size of its fixed parts, to which the 8 adds a CID.
    const row rows[] = {
        {"ack_delay_exponent above 20", CH, 0x0a, vbytes(21)},
        {"max_ack_delay of 2^14", EE, 0x0b, vbytes(16384)},
        {"reset token from a client", CH, 0x02, bytes(16, 0x01)},
        {"reset token of 15 bytes", EE, 0x02, bytes(15, 0x01)},
        {"original DCID from a client", CH, 0x00, bytes(8, 0x01)},
        {"retry SCID from a client", CH, 0x10, bytes(8, 0x01)},
        {"preferred address from a client", CH, 0x0d, bytes(41 + 8, 0x01)},
        {"CID of 21 bytes", CH, 0x0f, bytes(21, 0x01)},
        {"integer with no bytes", CH, 0x01, {}},
        {"integer cut short", CH, 0x04, {0x80, 0x01}},
        {"integer with a byte after it", EE, 0x01, {0x05, 0x00}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes wire;
        // A server has to send the original ID, and a client must not. The conditions here and
        // below leave out an ID that the row supplies itself, so that it doesn't appear twice.
        if (r.type == EE && r.id != 0x00) {
            param(wire, 0x00, {0x0a, 0x0b});
        }
        if (r.id != 0x0f) {
            param(wire, 0x0f, {0x0c});
        }
        param(wire, r.id, r.value);
        ngtcp2_transport_params theirs{};
        // The other library has its own error codes, so any failure counts there, while ours must
        // give exactly the malformed parameter code.
        EXPECT_NE(ngtcp2_decode_transport_params(&theirs, their_type(r.type), wire.data(), wire.size()), 0);
        kvr_transport_params_t ours;
        EXPECT_EQ(kvr_decode_transport_params(&ours, r.type, wire.data(), wire.size()),
                  -KVR_TLS_MALFORMED_TRANSPORT_PARAM);
    }
}
#endif

}  // namespace
