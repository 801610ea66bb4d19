/*
 * Checks QUIC frame encoders and decoders against fixed wire bytes. A table of cases pairs each
 * frame's bytes with an encode and a decode callback, and parameterized tests run the table for
 * exact encoding, full decoding, cut-off input and packets one byte too small. The single tests
 * after it cover what the table cannot: varint limits, stream direction, partial writes, padding,
 * FEC and size limits. Encoders mostly return a byte count and leave the used size to the caller,
 * so tests that put several frames in one packet add the count themselves before the next call.
 */
#include <kavri/kavri_errno.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>
#include <string>

#include "src/common/kvr_malloc.h"
#include "tests/transport/wire/frame_test_util.h"

using namespace kvr_test;

namespace {

// Stateless reset token of 16 bytes, the length QUIC fixes. Each byte differs from the others, so
// a token copied from the wrong offset or in the wrong order fails the comparison.
const Bytes kToken = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const unsigned char kPathData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds a connection ID for the encoder cases. The struct is zeroed first, so its token field
// stays zero; the encoders get kToken as a separate argument. The length is not checked against
// cid_buf, so callers must pass a list that fits, as the 4-byte and 2-byte lists here do.
kvr_cid_t make_cid(std::initializer_list<unsigned char> id, uint64_t seq) {
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(id.size());
    std::copy(id.begin(), id.end(), c.cid_buf);
    c.cid_seq_num = seq;
    return c;
}

// Received {[10,12], [5,8]}; the last packet arrived 800us before "now".
struct AckFixture {
    // Leaves out packet 9, which is what splits the record into two ranges. The expected ACK
    // bytes, the gap and the largest number checked elsewhere all follow from this list, so
    // changing it means changing them too.
    AckFixture() {
        kvr_recv_record_init(&rr);
        for (kvr_packet_number_t n : {5, 6, 7, 8, 10, 11, 12}) {
            kvr_recv_record_add(&rr, n);
        }
    }
    ~AckFixture() { kvr_recv_record_destroy(&rr); }
    kvr_recv_record_t rr;
};

// Shared check for the ACK decoders, with ranges ordered from the highest packet number down. It
// returns void because ASSERT_EQ needs that; a failed assert leaves only this helper, and the
// caller's own checks still run.
void expect_ack_ranges(const kvr_ack_info_t &ai) {
    EXPECT_EQ(ai.largest_acked, 12u);
    EXPECT_EQ(ai.ack_delay, 800u);  // 100 << 3
    // Must stay fatal: the lines below index ranges[0] and ranges[1], which mean nothing if the
    // decoder reported fewer.
    ASSERT_EQ(ai.n_ranges, 2u);
    EXPECT_EQ(ai.ranges[0].low, 10u);
    EXPECT_EQ(ai.ranges[0].high, 12u);
    EXPECT_EQ(ai.ranges[1].low, 5u);
    EXPECT_EQ(ai.ranges[1].high, 8u);
}

// Encodes the same received record as one of five ACK forms: 0 plain, 1 with ECN counts, 2
// multipath for path 1, 3 extended with an empty timestamp record, 4 extended with three
// timestamps. The record is static and shared by every call, so an encoder that changed it would
// disturb the cases that run later. The return value is passed on untouched, as both the
// exact-bytes test and the refusal test judge it.
int gen_ack_variant(kvr_packet_out_t *po, int variant) {
    static AckFixture fx;
    kvr_frame_ctx_t ctx = test_ctx();
    ctx.simulate_ecn = variant == 1;
    int gap = -1;
    kvr_packet_number_t largest = 0;
    int ret;
    if (variant == 2) {
        // The delay is 10800 - 10000 = 800us. With exponent 3 it goes out as 800 >> 3 = 100, which
        // needs a two-byte varint: 0x40 0x64.
        ret = kvr_gen_ack_mp_frame(&ctx, 1, po, 10800, 3, &fx.rr, 10000, &gap, &largest);
    } else if (variant == 3 || variant == 4) {
        kvr_recv_timestamps_info_t *ts = kvr_recv_timestamps_info_create();
        if (variant == 4) {
            // Times are given in microseconds after creation and reach the wire in milliseconds:
            // 3000, 6000 and 7000 become 3, 6 and 7. Packets are added in ascending order, while
            // the frame lists them from the newest back.
            kvr_recv_timestamps_info_add_pkt(ts, 8, ctx.create_time + 3000);
            kvr_recv_timestamps_info_add_pkt(ts, 11, ctx.create_time + 6000);
            kvr_recv_timestamps_info_add_pkt(ts, 12, ctx.create_time + 7000);
        }
        ret = kvr_gen_ack_ext_frame(&ctx, po, 10800, 3, &fx.rr, 10000, &gap, &largest, ts);
        // The record belongs to this function, so it is released once the encoder has returned,
        // whether or not the frame fitted.
        kvr_recv_timestamps_info_destroy(ts);
    } else {
        ret = kvr_gen_ack_frame(&ctx, po, 10800, 3, &fx.rr, 10000, &gap, &largest);
    }
    // Outputs are checked only on success, because EncoderRoom also comes through here with a
    // packet that is too small and expects a negative result.
    if (ret > 0) {
        EXPECT_EQ(gap, 1);
        EXPECT_EQ(largest, 12u);
    }
    return ret;
}

// One row of the table. The same wire bytes serve as the expected output of encode and as the
// input of decode, so both directions are held to one encoding rather than merely to each other.
struct FrameCase {
    // Becomes part of the GoogleTest name, so it must be unique within a suite and use only
    // letters, digits and underscores. fixed_size_cases also selects rows by it.
    std::string name;
    Bytes wire;
    // Encodes the frame into a fresh packet; null for receive-only frames.
    std::function<int(kvr_packet_out_t *)> encode;
    // Decodes and checks the fields against what encode wrote.
    std::function<int(kvr_packet_in_t *, kvr_frame_ctx_t *)> decode;
    // Frame type whose bit must be set in the packet's frame mask after a successful encode or
    // decode. Several rows may share one, as the ACK variants do.
    kvr_frame_type_t bit;
    // The encoder advances po_used_size itself and returns 0.
    bool self_advancing = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// FrameCase. Without it a failing parameter would be printed as raw object bytes.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

// Builds the table anew on each call, so callers may move rows out of the result. The callbacks
// use EXPECT because the fatal ASSERT macros do not compile in a function that returns a value.
// Decode callbacks look at their outputs only when the result is 0: EveryPrefixFailsCleanly runs
// them on cut-off input too, where those variables may never have been set.
std::vector<FrameCase> frame_cases() {
    std::vector<FrameCase> v;
    v.push_back({"ping", {0x01}, [](kvr_packet_out_t *po) { return kvr_gen_ping_frame(po); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) { return kvr_parse_ping_frame(pi, c); }, KVR_FRAME_PING});
    v.push_back({"handshake_done", {0x1e}, [](kvr_packet_out_t *po) { return kvr_gen_handshake_done_frame(po); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) { return kvr_parse_handshake_done_frame(pi, c); },
                 KVR_FRAME_HANDSHAKE_DONE});
    // The top two bits of a varint's first byte give its width. Stream 4 fits one byte, error
    // 0x1234 becomes 0x52 0x34 (0x4000 | 0x1234), and final size 100 is above 63, so it becomes
    // 0x40 0x64.
    v.push_back({"reset_stream",
                 {0x04, 0x04, 0x52, 0x34, 0x40, 0x64},
                 [](kvr_packet_out_t *po) { return kvr_gen_reset_stream_frame(po, 4, 0x1234, 100); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t sid, err, fs;
                     int r = kvr_parse_reset_stream_frame(pi, &sid, &err, &fs, c);
                     if (r == 0) {
                         EXPECT_EQ(sid, 4u);
                         EXPECT_EQ(err, 0x1234u);
                         EXPECT_EQ(fs, 100u);
                     }
                     return r;
                 },
                 KVR_FRAME_RESET_STREAM});
    v.push_back({"stop_sending",
                 {0x05, 0x08, 0x07},
                 [](kvr_packet_out_t *po) { return kvr_gen_stop_sending_frame(po, 8, 7); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t sid, err;
                     int r = kvr_parse_stop_sending_frame(pi, &sid, &err, c);
                     if (r == 0) {
                         EXPECT_EQ(sid, 8u);
                         EXPECT_EQ(err, 7u);
                     }
                     return r;
                 },
                 KVR_FRAME_STOP_SENDING});
    // Offset 0x100 takes two bytes, 0x41 0x00, while the length 3 takes one. The length width
    // follows the amount of data offered, unlike the STREAM rows below, where it is two bytes even
    // for tiny data.
    v.push_back({"crypto",
                 {0x06, 0x41, 0x00, 0x03, 'a', 'b', 'c'},
                 [](kvr_packet_out_t *po) {
                     size_t w;
                     int r = kvr_gen_crypto_frame(po, 0x100, reinterpret_cast<const unsigned char *>("abc"), 3, &w);
                     // The written count is an output of its own, apart from the frame size
                     // returned: 3 data bytes inside a 7-byte frame. It has no initial value here,
                     // so the encoder has to set it.
                     EXPECT_EQ(w, r > 0 ? 3u : 0u);
                     return r;
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_stream_frame_t f{};
                     int r = kvr_parse_crypto_frame(pi, c, &f);
                     if (r == 0) {
                         EXPECT_EQ(f.data_offset, 0x100u);
                         EXPECT_EQ(std::string(reinterpret_cast<char *>(f.data), f.data_length), "abc");
                     }
                     // The caller owns the data a decoded CRYPTO or STREAM frame points to and
                     // must release it. f is zeroed before the call, so this line never sees an
                     // indeterminate pointer when decoding fails.
                     kvr_free(f.data);
                     return r;
                 },
                 KVR_FRAME_CRYPTO});
    v.push_back({"new_token",
                 {0x07, 0x03, 't', 'o', 'k'},
                 [](kvr_packet_out_t *po) {
                     return kvr_gen_new_token_frame(po, reinterpret_cast<const unsigned char *>("tok"), 3);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     unsigned char tok[KVR_MAX_TOKEN_LEN];
                     // In and out: the call takes the buffer's capacity here and leaves the
                     // token's length on success.
                     uint32_t len = sizeof(tok);
                     int r = kvr_parse_new_token_frame(pi, tok, &len, c);
                     if (r == 0) {
                         EXPECT_EQ(std::string(reinterpret_cast<char *>(tok), len), "tok");
                     }
                     return r;
                 },
                 KVR_FRAME_NEW_TOKEN});
    // Type 0x0b is the STREAM base 0x08 with LEN (0x02) and FIN (0x01). Offset 0 is left out
    // altogether, so the OFF bit is clear. The length 2 is sent in two bytes, 0x40 0x02, which
    // lets a later write to the same stream enlarge it in place.
    v.push_back({"stream_fin_offset0",
                 {0x0b, 0x04, 0x40, 0x02, 'h', 'i'},
                 [](kvr_packet_out_t *po) {
                     size_t w;
                     int r = kvr_gen_stream_frame(po, 4, 0, true, reinterpret_cast<const unsigned char *>("hi"), 2, &w);
                     EXPECT_EQ(w, 2u);
                     return r;
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_stream_frame_t f{};
                     uint64_t sid;
                     int r = kvr_parse_stream_frame(pi, c, &f, &sid);
                     if (r == 0) {
                         EXPECT_EQ(sid, 4u);
                         EXPECT_EQ(f.data_offset, 0u);
                         EXPECT_EQ(f.fin, 1);
                         EXPECT_EQ(std::string(reinterpret_cast<char *>(f.data), f.data_length), "hi");
                     }
                     kvr_free(f.data);
                     return r;
                 },
                 KVR_FRAME_STREAM});
    // The counterpart with an offset: 0x0e is 0x08 with OFF (0x04) and LEN (0x02) and no FIN. The
    // offset field appears as soon as the offset is above 0, here as the single byte 0x01.
    v.push_back({"stream_offset1",
                 {0x0e, 0x01, 0x01, 0x40, 0x01, 'x'},
                 [](kvr_packet_out_t *po) {
                     size_t w;
                     return kvr_gen_stream_frame(po, 1, 1, false, reinterpret_cast<const unsigned char *>("x"), 1, &w);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_stream_frame_t f{};
                     uint64_t sid;
                     int r = kvr_parse_stream_frame(pi, c, &f, &sid);
                     if (r == 0) {
                         EXPECT_EQ(sid, 1u);
                         EXPECT_EQ(f.data_offset, 1u);
                         EXPECT_EQ(f.fin, 0);
                         EXPECT_EQ(f.data_length, 1u);
                     }
                     kvr_free(f.data);
                     return r;
                 },
                 KVR_FRAME_STREAM});
    // One million is 0x0f4240. It is above 16383, so it takes the four-byte varint form, whose
    // first byte has the top bits 10: 0x80 0x0f 0x42 0x40.
    v.push_back({"max_data",
                 {0x10, 0x80, 0x0f, 0x42, 0x40},
                 [](kvr_packet_out_t *po) { return kvr_gen_max_data_frame(po, 1000000); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t m;
                     int r = kvr_parse_max_data_frame(pi, &m, c);
                     if (r == 0) { EXPECT_EQ(m, 1000000u); }
                     return r;
                 },
                 KVR_FRAME_MAX_DATA});
    v.push_back({"max_stream_data",
                 {0x11, 0x00, 0x80, 0x01, 0x00, 0x00},
                 [](kvr_packet_out_t *po) { return kvr_gen_max_stream_data_frame(po, 0, 65536); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t sid, m;
                     int r = kvr_parse_max_stream_data_frame(pi, &sid, &m, c);
                     if (r == 0) {
                         EXPECT_EQ(sid, 0u);
                         EXPECT_EQ(m, 65536u);
                     }
                     return r;
                 },
                 KVR_FRAME_MAX_STREAM_DATA});
    // The direction lives in the lowest bit of the type: 0x12 and 0x16 are bidirectional, 0x13 and
    // 0x17 unidirectional. The callbacks capture bidi by value because they outlive the loop.
    for (bool bidi : {true, false}) {
        v.push_back({bidi ? "max_streams_bidi" : "max_streams_uni",
                     {static_cast<unsigned char>(bidi ? 0x12 : 0x13), 0x40, 0x64},
                     [bidi](kvr_packet_out_t *po) { return kvr_gen_max_streams_frame(po, 100, bidi); },
                     [bidi](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                         uint64_t m;
                         bool b;
                         int r = kvr_parse_max_streams_frame(pi, &m, &b, c);
                         if (r == 0) {
                             EXPECT_EQ(m, 100u);
                             EXPECT_EQ(b, bidi);
                         }
                         return r;
                     },
                     KVR_FRAME_MAX_STREAMS});
        v.push_back({bidi ? "streams_blocked_bidi" : "streams_blocked_uni",
                     {static_cast<unsigned char>(bidi ? 0x16 : 0x17), 0x05},
                     [bidi](kvr_packet_out_t *po) { return kvr_gen_streams_blocked_frame(po, 5, bidi); },
                     [bidi](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                         uint64_t m;
                         bool b;
                         int r = kvr_parse_streams_blocked_frame(pi, &m, &b, c);
                         if (r == 0) {
                             EXPECT_EQ(m, 5u);
                             EXPECT_EQ(b, bidi);
                         }
                         return r;
                     },
                     KVR_FRAME_STREAMS_BLOCKED});
    }
    // 63 is the largest value a one-byte varint holds. The stream_data_blocked row after it uses
    // 64, the first that needs two bytes (0x40 0x40), so the pair covers both sides of that
    // boundary.
    v.push_back({"data_blocked",
                 {0x14, 0x3f},
                 [](kvr_packet_out_t *po) { return kvr_gen_data_blocked_frame(po, 63); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t m;
                     int r = kvr_parse_data_blocked_frame(pi, &m, c);
                     if (r == 0) { EXPECT_EQ(m, 63u); }
                     return r;
                 },
                 KVR_FRAME_DATA_BLOCKED});
    v.push_back({"stream_data_blocked",
                 {0x15, 0x04, 0x40, 0x40},
                 [](kvr_packet_out_t *po) { return kvr_gen_stream_data_blocked_frame(po, 4, 64); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t sid, m;
                     int r = kvr_parse_stream_data_blocked_frame(pi, &sid, &m, c);
                     if (r == 0) {
                         EXPECT_EQ(sid, 4u);
                         EXPECT_EQ(m, 64u);
                     }
                     return r;
                 },
                 KVR_FRAME_STREAM_DATA_BLOCKED});
    // After the type come sequence number 2, retire-prior-to 1, the ID length 4, the ID and the
    // 16-byte token, 24 bytes in all. The token has no length of its own on the wire.
    v.push_back({"new_connection_id",
                 cat({{0x18, 0x02, 0x01, 0x04, 0xaa, 0xbb, 0xcc, 0xdd}, kToken}),
                 [](kvr_packet_out_t *po) {
                     kvr_cid_t c = make_cid({0xaa, 0xbb, 0xcc, 0xdd}, 2);
                     return kvr_gen_new_conn_id_frame(po, &c, 1, kToken.data());
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_cid_t cid{};
                     uint64_t rpt;
                     int r = kvr_parse_new_conn_id_frame(pi, &cid, &rpt, c);
                     if (r == 0) {
                         EXPECT_EQ(cid.cid_seq_num, 2u);
                         EXPECT_EQ(rpt, 1u);
                         EXPECT_EQ(Bytes(cid.cid_buf, cid.cid_buf + cid.cid_len), (Bytes{0xaa, 0xbb, 0xcc, 0xdd}));
                         EXPECT_EQ(Bytes(cid.sr_token, cid.sr_token + 16), kToken);
                     }
                     return r;
                 },
                 KVR_FRAME_NEW_CONNECTION_ID});
    v.push_back({"retire_connection_id",
                 {0x19, 0x03},
                 [](kvr_packet_out_t *po) { return kvr_gen_retire_conn_id_frame(po, 3); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t s;
                     int r = kvr_parse_retire_conn_id_frame(pi, &s, c);
                     if (r == 0) { EXPECT_EQ(s, 3u); }
                     return r;
                 },
                 KVR_FRAME_RETIRE_CONNECTION_ID});
    // Challenge and response differ only in type, 0x1a and 0x1b. The eight data bytes follow raw,
    // with no length field.
    for (bool challenge : {true, false}) {
        v.push_back({challenge ? "path_challenge" : "path_response",
                     {static_cast<unsigned char>(challenge ? 0x1a : 0x1b), 1, 2, 3, 4, 5, 6, 7, 8},
                     [challenge](kvr_packet_out_t *po) {
                         return challenge ? kvr_gen_path_challenge_frame(po, kPathData)
                                          : kvr_gen_path_response_frame(po, kPathData);
                     },
                     [challenge](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                         unsigned char d[8] = {};
                         int r = challenge ? kvr_parse_path_challenge_frame(pi, d, c)
                                             : kvr_parse_path_response_frame(pi, d, c);
                         if (r == 0) { EXPECT_EQ(0, std::memcmp(d, kPathData, 8)); }
                         return r;
                     },
                     challenge ? KVR_FRAME_PATH_CHALLENGE : KVR_FRAME_PATH_RESPONSE});
    }
    // The transport form carries the type of the frame that caused the error (0x08) between the
    // error code and the reason length. The application form in the next row, type 0x1d, has no
    // such field.
    v.push_back({"connection_close_transport",
                 {0x1c, 0x0a, 0x08, 0x03, 'b', 'a', 'd'},
                 [](kvr_packet_out_t *po) {
                     return kvr_gen_conn_close_frame(po, 0x0a, false, 0x08, reinterpret_cast<const unsigned char *>("bad"),
                                                     3);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t e;
                     int r = kvr_parse_conn_close_frame(pi, &e, c);
                     if (r == 0) {
                         EXPECT_EQ(e, 0x0au);
                         // The decoder reports which kind of close it read through the context,
                         // not through its result or the error code.
                         EXPECT_EQ(c->conn_err_type, KVR_CONN_ERR_TYPE_TRANSPORT);
                     }
                     return r;
                 },
                 KVR_FRAME_CONNECTION_CLOSE});
    // Error 0x100 becomes 0x41 0x00. A null reason with length 0 is valid input and still produces
    // the length field, a single 0x00.
    v.push_back({"connection_close_app",
                 {0x1d, 0x41, 0x00, 0x00},
                 [](kvr_packet_out_t *po) { return kvr_gen_conn_close_frame(po, 0x100, true, 0, nullptr, 0); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t e;
                     int r = kvr_parse_conn_close_frame(pi, &e, c);
                     if (r == 0) {
                         EXPECT_EQ(e, 0x100u);
                         EXPECT_EQ(c->conn_err_type, KVR_CONN_ERR_TYPE_APPLICATION);
                     }
                     return r;
                 },
                 KVR_FRAME_CONNECTION_CLOSE});
    // Final size 10 comes before reliable size 5, on the wire as in the call. Swapping them would
    // give a final size below the reliable size, which both directions refuse.
    v.push_back({"reset_stream_at",
                 {0x24, 0x04, 0x01, 0x0a, 0x05},
                 [](kvr_packet_out_t *po) { return kvr_gen_reset_stream_at_frame(po, 4, 1, 10, 5); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t sid, e, fs, rs;
                     int r = kvr_parse_reset_stream_at_frame(pi, &sid, &e, &fs, &rs, c);
                     if (r == 0) {
                         EXPECT_EQ(sid, 4u);
                         EXPECT_EQ(e, 1u);
                         EXPECT_EQ(fs, 10u);
                         EXPECT_EQ(rs, 5u);
                     }
                     return r;
                 },
                 KVR_FRAME_RESET_STREAM_AT});
    v.push_back({"datagram",
                 {0x31, 0x40, 0x02, 'd', 'g'},
                 [](kvr_packet_out_t *po) {
                     return kvr_gen_datagram_frame(po, reinterpret_cast<const unsigned char *>("dg"), 2);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     // Const pointer to the payload. Unlike the STREAM and CRYPTO rows, nothing is
                     // released after the check.
                     const unsigned char *d;
                     size_t n;
                     int r = kvr_parse_datagram_frame(pi, c, &d, &n);
                     if (r == 0) { EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), n), "dg"); }
                     return r;
                 },
                 KVR_FRAME_DATAGRAM, true});

    // ACK variants over the fixture record, ACK delay exponent 3.
    const Bytes ack_body = {0x0c, 0x40, 0x64, 0x01, 0x02, 0x00, 0x03};
    // The shared body reads: largest 12, delay 100 in two bytes, one further range, first range 2
    // (12 down to 10), gap 0, then length 3. A gap g places the next range's top at low - g - 2,
    // so 10 - 0 - 2 = 8, and 8 - 3 = 5. The ACK rows differ only in what stands before and after
    // these bytes.
    v.push_back({"ack", cat({{0x02}, ack_body}), [](kvr_packet_out_t *po) { return gen_ack_variant(po, 0); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_ack_info_t ai{};
                     int r = kvr_parse_ack_frame(pi, c, &ai);
                     if (r == 0) {
                         expect_ack_ranges(ai);
                         EXPECT_EQ(ai.path_id, 0u);
                         EXPECT_EQ(ai.pns, KVR_PNS_APP_DATA);
                     }
                     return r;
                 },
                 KVR_FRAME_ACK});
    // simulate_ecn selects type 0x03 and appends three counts, all zero here. The callback does
    // not check the counts themselves; that they are read is shown by DecodesWhatWasEncoded, which
    // requires every wire byte to be consumed.
    v.push_back({"ack_ecn", cat({{0x03}, ack_body, {0, 0, 0}}),
                 [](kvr_packet_out_t *po) { return gen_ack_variant(po, 1); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_ack_info_t ai{};
                     int r = kvr_parse_ack_frame(pi, c, &ai);
                     if (r == 0) { expect_ack_ranges(ai); }
                     return r;
                 },
                 KVR_FRAME_ACK});
    // The first four bytes are one varint: clearing the two width bits of 0x95 gives the type
    // 0x15228c00. The other multipath frames share this prefix and differ in its last byte. Path
    // ID 1 comes next, ahead of the ordinary ACK body.
    v.push_back({"ack_mp", cat({{0x95, 0x22, 0x8c, 0x00, 0x01}, ack_body}),
                 [](kvr_packet_out_t *po) { return gen_ack_variant(po, 2); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_ack_info_t ai{};
                     // Starts at a value the frame does not hold, so a decoder that forgot to set
                     // the output would be noticed.
                     uint64_t pid = 99;
                     int r = kvr_parse_ack_mp_frame(pi, c, &pid, &ai);
                     if (r == 0) {
                         expect_ack_ranges(ai);
                         EXPECT_EQ(pid, 1u);
                         EXPECT_EQ(ai.path_id, 1u);
                     }
                     return r;
                 },
                 KVR_FRAME_ACK_MP});
    // Type 0xb1 is above 63 and so takes two bytes, 0x40 0xb1. The last byte is the number of
    // timestamp ranges, which is written even when it is 0.
    v.push_back({"ack_ext_no_timestamps", cat({{0x40, 0xb1}, ack_body, {0x02, 0x00}}),
                 [](kvr_packet_out_t *po) { return gen_ack_variant(po, 3); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_ack_info_t ai{};
                     kvr_ack_timestamp_info_t ts{};
                     int r = kvr_parse_ack_ext_frame(pi, c, &ai, &ts);
                     if (r == 0) {
                         expect_ack_ranges(ai);
                         EXPECT_EQ(ts.report_num, 0u);
                     }
                     return r;
                 },
                 KVR_FRAME_ACK});
    // Timestamps of 12 and 11 (one range) and 8; milliseconds since creation.
    v.push_back({"ack_ext_timestamps",
                 cat({{0x40, 0xb1}, ack_body, {0x02, 0x02, 0x00, 0x02, 0x07, 0x01, 0x03, 0x01, 0x03}}),
                 [](kvr_packet_out_t *po) { return gen_ack_variant(po, 4); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_ack_info_t ai{};
                     kvr_ack_timestamp_info_t ts{};
                     int r = kvr_parse_ack_ext_frame(pi, c, &ai, &ts);
                     if (r == 0) {
                         expect_ack_ranges(ai);
                         // Traced from the bytes after 0x02: two ranges. The first has step 0 from
                         // largest 12 and two entries, 7 and 7 - 1 = 6, for packets 12 and 11. The
                         // second steps 11 - 3 = 8 and has one entry, 6 - 3 = 3.
                         EXPECT_EQ(ts.report_num, 3u);
                         EXPECT_EQ(ts.pkt_nums[0], 12u);
                         EXPECT_EQ(ts.pkt_nums[1], 11u);
                         EXPECT_EQ(ts.pkt_nums[2], 8u);
                         // The decoded times are the wire's 7, 6 and 3 with 1000 added, not the
                         // bare differences.
                         EXPECT_EQ(ts.recv_ts[0], 1007u);
                         EXPECT_EQ(ts.recv_ts[1], 1006u);
                         EXPECT_EQ(ts.recv_ts[2], 1003u);
                     }
                     return r;
                 },
                 KVR_FRAME_ACK});

    // Multipath.
    v.push_back({"path_abandon",
                 {0x95, 0x22, 0x8c, 0x05, 0x02, 0x05, 0x00},
                 [](kvr_packet_out_t *po) {
                     // The callback makes its own context because encode receives only the packet,
                     // while this encoder also needs the negotiated multipath version and refuses
                     // an unsupported one.
                     kvr_frame_ctx_t c = test_ctx();
                     return kvr_gen_path_abandon_frame(&c, po, 2, 5);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t pid, e;
                     int r = kvr_parse_path_abandon_frame(pi, &pid, &e, c);
                     if (r == 0) {
                         EXPECT_EQ(pid, 2u);
                         EXPECT_EQ(e, 5u);
                     }
                     return r;
                 },
                 KVR_FRAME_PATH_ABANDON});
    // The three path statuses have the same fields and share one encoder and one decoder. The
    // status is not a field on the wire: it is expressed by the frame type alone, through the last
    // byte of the type varint.
    const struct {
        const char *name;
        unsigned char type;
        uint64_t status;
        kvr_frame_type_t bit;
    } statuses[] = {{"path_standby", 0x07, KVR_APP_PATH_STATUS_STANDBY, KVR_FRAME_PATH_STANDBY},
                    {"path_available", 0x08, KVR_APP_PATH_STATUS_AVAILABLE, KVR_FRAME_PATH_AVAILABLE},
                    {"path_frozen", 0xff, KVR_APP_PATH_STATUS_FROZEN, KVR_FRAME_PATH_FROZEN}};
    for (const auto &s : statuses) {
        // Copied so that the callbacks capture a plain value. A reference to s would dangle, since
        // the array ends with this function and the callbacks do not.
        const uint64_t status = s.status;
        v.push_back({s.name,
                     {0x95, 0x22, 0x8c, s.type, 0x01, 0x07},
                     [status](kvr_packet_out_t *po) {
                         kvr_frame_ctx_t c = test_ctx();
                         return kvr_gen_path_status_frame(&c, po, 1, 7, status);
                     },
                     [status](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                         uint64_t pid, seq, st;
                         int r = kvr_parse_path_status_frame(pi, &pid, &seq, &st, c);
                         if (r == 0) {
                             EXPECT_EQ(pid, 1u);
                             EXPECT_EQ(seq, 7u);
                             EXPECT_EQ(st, status);
                         }
                         return r;
                     },
                     s.bit});
    }
    // The path ID 1 stands before the sequence number on the wire, though the encoder takes it as
    // its last argument.
    v.push_back({"mp_new_connection_id",
                 cat({{0x95, 0x22, 0x8c, 0x09, 0x01, 0x02, 0x00, 0x02, 0x11, 0x22}, kToken}),
                 [](kvr_packet_out_t *po) {
                     kvr_cid_t c = make_cid({0x11, 0x22}, 2);
                     return kvr_gen_mp_new_conn_id_frame(po, &c, 0, kToken.data(), 1);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_cid_t cid{};
                     uint64_t rpt, pid;
                     int r = kvr_parse_mp_new_conn_id_frame(pi, &cid, &rpt, &pid, c);
                     if (r == 0) {
                         EXPECT_EQ(pid, 1u);
                         // The path is delivered twice, as an output of its own and inside the
                         // connection ID, and the two must agree.
                         EXPECT_EQ(cid.path_id, 1u);
                         EXPECT_EQ(cid.cid_seq_num, 2u);
                         EXPECT_EQ(rpt, 0u);
                         EXPECT_EQ(Bytes(cid.cid_buf, cid.cid_buf + cid.cid_len), (Bytes{0x11, 0x22}));
                         EXPECT_EQ(Bytes(cid.sr_token, cid.sr_token + 16), kToken);
                     }
                     return r;
                 },
                 KVR_FRAME_MP_NEW_CONNECTION_ID});
    // Wire order is path 1, then sequence 4, but the encoder and decoder take the sequence first.
    // The two values differ so that a swap would be caught.
    v.push_back({"mp_retire_connection_id",
                 {0x95, 0x22, 0x8c, 0x0a, 0x01, 0x04},
                 [](kvr_packet_out_t *po) { return kvr_gen_mp_retire_conn_id_frame(po, 4, 1); },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t seq, pid;
                     int r = kvr_parse_mp_retire_conn_id_frame(pi, &seq, &pid, c);
                     if (r == 0) {
                         EXPECT_EQ(seq, 4u);
                         EXPECT_EQ(pid, 1u);
                     }
                     return r;
                 },
                 KVR_FRAME_MP_RETIRE_CONNECTION_ID});
    // No encoder, so encodable_cases and fixed_size_cases leave this row out; only the decoding
    // tests use it.
    v.push_back({"max_path_id", {0x95, 0x22, 0x8c, 0x0c, 0x05}, nullptr,
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     uint64_t m;
                     int r = kvr_parse_max_path_id_frame(pi, &m, c);
                     if (r == 0) { EXPECT_EQ(m, 5u); }
                     return r;
                 },
                 KVR_FRAME_MAX_PATH_ID});

    // FEC: the widest Source Payload ID, then a small one.
    for (const auto &[block, idx, wire] :
         {std::tuple<uint64_t, uint64_t, Bytes>{0xFFFFFF, 255,
                                                 {0x80, 0x00, 0xfe, 0xc5, 0x00, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
          std::tuple<uint64_t, uint64_t, Bytes>{1, 2, {0x80, 0x00, 0xfe, 0xc5, 0x00, 0x41, 0x02}}}) {
        // Structured bindings cannot be captured by a lambda in C++17, and the tuples they refer
        // to end with the loop, so plain copies are taken. The payload ID is (block << 8) | index:
        // 0xFFFFFF and 255 give 0xFFFFFFFF, which needs eight bytes, while 1 and 2 give 0x102,
        // sent as 0x41 0x02.
        const uint64_t b = block, i = idx;
        v.push_back({"sid_" + std::to_string(block),
                     wire,
                     [b, i](kvr_packet_out_t *po) {
                         // The SID encoder writes into a tail set aside in the packet, so the
                         // reserve has to be in place before the call.
                         po->po_reserved_size = KVR_FEC_RESERVED_SIZE;
                         kvr_frame_ctx_t c = test_ctx();
                         return kvr_gen_sid_frame(&c, po, b, i);
                     },
                     [b, i](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                         uint64_t spid, sym;
                         int r = kvr_parse_sid_frame(c, pi, &spid, &sym);
                         if (r == 0) {
                             EXPECT_EQ(spid, (b << 8) | i);
                             // Zero because no payload precedes the frame in this packet.
                             // SourceSymbolId covers the case where some does.
                             EXPECT_EQ(sym, 0u);
                         }
                         return r;
                     },
                     KVR_FRAME_SID});
    }
    // After type 0xfec6 and a 0x00 byte come block 7, index 1, the key with its length 1 and the
    // symbol with its length 3. This encoder advances the packet itself, hence the final true.
    v.push_back({"repair_symbol",
                 {0x80, 0x00, 0xfe, 0xc6, 0x00, 0x07, 0x01, 0x01, 'k', 0x03, 's', 'y', 'm'},
                 [](kvr_packet_out_t *po) {
                     kvr_frame_ctx_t c = test_ctx();
                     kvr_fec_repair_src_t src{0, 8, false, 1, reinterpret_cast<const unsigned char *>("k"), 3,
                                              reinterpret_cast<const unsigned char *>("sym")};
                     return kvr_gen_repair_frame(&c, po, 7, 1, &src);
                 },
                 [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
                     kvr_fec_rpr_frame_t rs{};
                     int r = kvr_parse_repair_frame(c, pi, &rs);
                     if (r == 0) {
                         EXPECT_EQ(rs.block_id, 7u);
                         EXPECT_EQ(rs.symbol_idx, 1u);
                         EXPECT_EQ(std::string(reinterpret_cast<const char *>(rs.repair_key), rs.repair_key_size), "k");
                         EXPECT_EQ(std::string(reinterpret_cast<const char *>(rs.payload), rs.payload_size), "sym");
                     }
                     return r;
                 },
                 KVR_FRAME_REPAIR_SYMBOL, true});
    return v;
}

// Fixture for the decoding tests, which can run on every row.
class FrameTable : public ::testing::TestWithParam<FrameCase> {};

// Fixture for encoding into a roomy packet. It is kept apart from FrameTable because a row without
// an encoder would call an empty std::function, which throws.
class Encoders : public ::testing::TestWithParam<FrameCase> {};

// Holds each encoder to the exact bytes of its row. The two kinds of encoder are told apart here:
// a self-advancing one returns 0 and its bytes lie within the used size, while the others return
// the byte count and the bytes are read from beyond a used size that is still 0.
TEST_P(Encoders, EncodeByteExact) {
    const FrameCase &c = GetParam();
    TestPacketOut out;
    const int ret = c.encode(&out.po);
    if (c.self_advancing) {
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(out.used(), c.wire);
    } else {
        // Fatal, because the comparison below reads c.wire.size() bytes from the buffer, and they
        // are meaningful only if the encoder wrote that many.
        ASSERT_EQ(ret, static_cast<int>(c.wire.size()));
        EXPECT_EQ(out.po.po_used_size, 0u) << "the writer, not the encoder, accounts the bytes";
        EXPECT_EQ(out.written(c.wire.size()), c.wire);
    }
    EXPECT_NE(out.po.po_frame_types & kvr_frame_bit(c.bit), 0u);
}

// Feeds the whole frame to the decoder. Besides the field checks in the callback, the cursor must
// end exactly behind the frame, the type bit must be set and no connection error may be left in
// the context.
TEST_P(FrameTable, DecodesWhatWasEncoded) {
    const FrameCase &c = GetParam();
    TestPacketIn in(c.wire);
    kvr_frame_ctx_t ctx = test_ctx();
    ASSERT_EQ(c.decode(&in.pi, &ctx), 0);
    EXPECT_EQ(in.consumed(), c.wire.size());
    EXPECT_NE(in.pi.pi_frame_types & kvr_frame_bit(c.bit), 0u);
    EXPECT_FALSE(ctx.has_err);
}

// Every proper prefix sits at the end of its own heap block: ASan flags any
// read past it, and the decoder must fail without moving the cursor. A frame
// cut short is one fault whatever the frame and wherever the cut: one code,
// one recorded error.
TEST_P(FrameTable, EveryPrefixFailsCleanly) {
    const FrameCase &c = GetParam();
    // Starts at 0, so completely empty input is covered, and stops one byte before the full frame.
    // For reset_stream, n = 3 cuts inside the two-byte error code and n = 4 falls between two
    // fields; both must give the same result.
    for (size_t n = 0; n < c.wire.size(); n++) {
        TestPacketIn in(Bytes(c.wire.begin(), c.wire.begin() + n));
        kvr_frame_ctx_t ctx = test_ctx();
        EXPECT_EQ(c.decode(&in.pi, &ctx), -KVR_EVINTREAD) << "prefix " << n;
        EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR}) << "prefix " << n;
        EXPECT_EQ(in.consumed(), 0u) << "prefix " << n;
        EXPECT_EQ(in.pi.pi_frame_types, 0u) << "prefix " << n;
    }
}

// An encoder refuses a packet one byte short and leaves it as it was. Frames
// that shrink to fit instead (STREAM and CRYPTO data, a close reason, ACK_EXT
// timestamps) have tests of their own below.
class EncoderRoom : public ::testing::TestWithParam<FrameCase> {};

// Gives the encoder a buffer one byte smaller than the frame. For ping this means no room at all.
// The size and frame mask must stay 0, for self-advancing encoders too, so that the caller can try
// the frame again in another packet.
TEST_P(EncoderRoom, RefusesOneByteShort) {
    const FrameCase &c = GetParam();
    const size_t n = c.wire.size() - 1;
    TestPacketOut out(static_cast<uint32_t>(n), n);  // the capacity bounds the ACK space too
    EXPECT_LT(c.encode(&out.po), 0);
    EXPECT_EQ(out.po.po_used_size, 0u);
    EXPECT_EQ(out.po.po_frame_types, 0u);
}

// Keeps the rows that have an encoder, judged by whether the std::function is set. Moving the rows
// is fine, as the vector looped over is a temporary that lives until the loop ends.
std::vector<FrameCase> encodable_cases() {
    std::vector<FrameCase> v;
    for (FrameCase &c : frame_cases()) {
        if (c.encode) {
            v.push_back(std::move(c));
        }
    }
    return v;
}

std::vector<FrameCase> fixed_size_cases() {
    // Rows are matched by name, so renaming one in frame_cases without changing it here would
    // silently put it back into the refusal test.
    static const std::set<std::string> kShrinking = {"crypto", "stream_fin_offset0", "stream_offset1",
                                                     "connection_close_transport", "ack_ext_no_timestamps"};
    std::vector<FrameCase> v;
    for (FrameCase &c : frame_cases()) {
        if (c.encode && kShrinking.count(c.name) == 0) {
            v.push_back(std::move(c));
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Frames, Encoders, ::testing::ValuesIn(encodable_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Frames, EncoderRoom, ::testing::ValuesIn(fixed_size_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Frames, FrameTable, ::testing::ValuesIn(frame_cases()),
                         [](const ::testing::TestParamInfo<FrameCase> &i) { return i.param.name; });

// ---------------------------------------------------------------------------

// Every field at each varint width boundary survives encode and decode; a
// value of 2^62 cannot be encoded at all.
TEST(VarintFields, BoundariesRoundTrip) {
    // Largest varint value, 2^62 - 1: two of the 64 bits are spent on the width.
    const uint64_t kMax = (uint64_t{1} << 62) - 1;
    // The pairs straddle the steps from one byte to two (63, 64), two to four (16383, 16384) and
    // four to eight (2^30 - 1, 2^30); 0 and the maximum close the range.
    for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
                       (uint64_t{1} << 30) - 1, uint64_t{1} << 30, kMax}) {
        TestPacketOut out;
        // Clearing the two low bits makes the ID a client-initiated bidirectional stream, for
        // example 63 becomes 60, so the decoder's direction check accepts it. Equal final and
        // reliable sizes are allowed.
        int n = kvr_gen_reset_stream_at_frame(&out.po, v & ~uint64_t{3}, v, v, v);
        ASSERT_GT(n, 0) << v;
        // The encoder only returned the length. Without this addition the next frame would be
        // written over this one.
        out.po.po_used_size += n;
        n = kvr_gen_max_stream_data_frame(&out.po, v & ~uint64_t{3}, v);
        ASSERT_GT(n, 0) << v;
        out.po.po_used_size += n;
        size_t w;
        // Offset plus length may not pass 2^62 - 1, so with one byte of data the highest usable
        // offset is one less than the maximum.
        n = kvr_gen_crypto_frame(&out.po, v == kMax ? v - 1 : v, reinterpret_cast<const unsigned char *>("z"), 1, &w);
        ASSERT_GT(n, 0) << v;
        out.po.po_used_size += n;

        TestPacketIn in(out.used());
        kvr_frame_ctx_t ctx = test_ctx();
        uint64_t a, b, c, d;
        // The frames are decoded in the order they were written, each call starting where the last
        // left the cursor, so a frame of the wrong length would break the ones after it.
        ASSERT_EQ(kvr_parse_reset_stream_at_frame(&in.pi, &a, &b, &c, &d, &ctx), 0);
        EXPECT_EQ(a, v & ~uint64_t{3});
        EXPECT_EQ(b, v);
        EXPECT_EQ(c, v);
        EXPECT_EQ(d, v);
        ASSERT_EQ(kvr_parse_max_stream_data_frame(&in.pi, &a, &b, &ctx), 0);
        EXPECT_EQ(a, v & ~uint64_t{3});
        EXPECT_EQ(b, v);
        kvr_stream_frame_t f{};
        ASSERT_EQ(kvr_parse_crypto_frame(&in.pi, &ctx, &f), 0);
        EXPECT_EQ(f.data_offset, v == kMax ? v - 1 : v);
        kvr_free(f.data);
        EXPECT_EQ(in.pi.pos, in.pi.last);
    }
    TestPacketOut out;
    size_t w;
    // 2^62 has no varint form, so it is refused as a parameter error and not as a lack of room,
    // and the frame mask stays empty.
    EXPECT_EQ(kvr_gen_max_data_frame(&out.po, kMax + 1), -KVR_EPARAM);
    EXPECT_EQ(kvr_gen_stream_frame(&out.po, kMax + 1, 0, true, nullptr, 0, &w), -KVR_EPARAM);
    EXPECT_EQ(kvr_gen_crypto_frame(&out.po, kMax + 1, nullptr, 0, &w), -KVR_EPARAM);
    EXPECT_EQ(out.po.po_frame_types, 0u);
}

// Follows one STREAM frame as a second write is merged into it, then fills the packet's stream
// frame records.
TEST(StreamFrame, ContiguousWritesShareOneFrame) {
    TestPacketOut out;
    const unsigned char data[] = "abcdef";
    size_t w;
    int r = kvr_gen_stream_frame(&out.po, 4, 0, false, data, 3, &w);
    ASSERT_GT(r, 0);
    out.po.po_used_size += r;
    // Same stream, and offset 3 is just where the first write ended, so no new header is needed
    // and the result is 3, the data alone. The length in the old header grows from 3 to 6 and the
    // FIN bit turns type 0x0a into 0x0b. This relies on the used size having been advanced past
    // the first write.
    r = kvr_gen_stream_frame(&out.po, 4, 3, true, data + 3, 3, &w);
    ASSERT_EQ(r, 3);
    EXPECT_EQ(w, 3u);
    out.po.po_used_size += r;
    EXPECT_EQ(out.used(), (Bytes{0x0b, 0x04, 0x40, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(out.po.po_stream_frames_idx, 1u);
    EXPECT_EQ(out.po.po_stream_frames[0].ps_length, 6u);
    EXPECT_TRUE(out.po.po_stream_frames[0].ps_has_fin);

    // Another stream opens a second and third frame; a fourth is refused.
    for (kvr_stream_id_t sid : {8, 12}) {
        r = kvr_gen_stream_frame(&out.po, sid, 0, false, data, 1, &w);
        ASSERT_GT(r, 0);
        out.po.po_used_size += r;
    }
    EXPECT_EQ(out.po.po_stream_frames_idx, 3u);
    // There is still space in the buffer, about 20 bytes being used. What runs out is the list of
    // stream frames kept per packet, hence KVR_ELIMIT and not KVR_ENOBUF.
    EXPECT_EQ(kvr_gen_stream_frame(&out.po, 16, 0, false, data, 1, &w), -KVR_ELIMIT);
}

// A FIN without data may leave out its length when the packet has no byte left for it. The frame
// then reaches to the end of the packet.
TEST(StreamFrame, FinOnlyWithoutRoomForLength) {
    // type + stream ID (1) + offset 100 (2) = 4 bytes.
    for (uint32_t room : {4u, 5u}) {
        TestPacketOut out(room);
        size_t w;
        const int r = kvr_gen_stream_frame(&out.po, 4, 100, true, nullptr, 0, &w);
        ASSERT_EQ(r, static_cast<int>(room));
        if (room == 4) {
            EXPECT_EQ(out.written(4), (Bytes{0x0d, 0x04, 0x40, 0x64}));
            // Tells later steps that nothing may be put behind this frame. The padding encoder and
            // the SID check both look at this flag.
            EXPECT_NE(out.po.po_flag & KVR_POF_STREAM_NO_LEN, 0u);
        } else {
            // With one more byte the LEN bit is set, 0x0f instead of 0x0d, and the empty length is
            // written in a single byte.
            EXPECT_EQ(out.written(5), (Bytes{0x0f, 0x04, 0x40, 0x64, 0x00}));
            EXPECT_EQ(out.po.po_flag & KVR_POF_STREAM_NO_LEN, 0u);
        }
    }
    // Type, stream ID and the two-byte offset need four bytes, so three are refused outright.
    TestPacketOut tiny(3);
    size_t w;
    EXPECT_EQ(kvr_gen_stream_frame(&tiny.po, 4, 100, true, nullptr, 0, &w), -KVR_ENOBUF);
}

TEST(StreamFrame, PartialWriteDropsFin) {
    TestPacketOut out(10);  // type, sid, 2-byte length: 6 data bytes fit
    const unsigned char data[20] = {};
    size_t w;
    // Header 4 plus data 6 gives 10. FIN was asked for but must not be sent, as 14 of the 20 bytes
    // are still to come and a FIN here would fix the stream's final size at 6.
    ASSERT_EQ(kvr_gen_stream_frame(&out.po, 4, 0, true, data, 20, &w), 10);
    EXPECT_EQ(w, 6u);
    EXPECT_EQ(out.po.po_buf[0], 0x0a);  // LEN, no FIN
}

// Runs the STREAM decoder on hand-made frames at the edges of offset, length and direction.
TEST(StreamFrame, DecoderChecks) {
    struct Case {
        Bytes wire;
        bool server;
        int ret;
        // Connection error expected in the context; 0 means that none may be recorded.
        uint64_t err;
    } cases[] = {
        // offset 2^62-1 with one byte: beyond the largest offset.
        {{0x0e, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'x'}, false, -KVR_EILLEGAL_FRAME,
         TRA_FRAME_ENCODING_ERROR},
        {{0x0e, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}, false, 0, 0},
        // Length beyond the packet: the frame is cut short.
        {{0x0a, 0x04, 0x05, 'a'}, false, -KVR_EVINTREAD, TRA_FRAME_ENCODING_ERROR},
        // Client-initiated unidirectional stream 2 is send-only on a client.
        {{0x0a, 0x02, 0x01, 'a'}, false, -KVR_EPROTO, TRA_STREAM_STATE_ERROR},
        {{0x0a, 0x02, 0x01, 'a'}, true, 0, 0},
        // Without LEN the data runs to the end.
        {{0x08, 0x04, 'a', 'b'}, false, 0, 0},
    };
    for (const Case &c : cases) {
        TestPacketIn in(c.wire);
        kvr_frame_ctx_t ctx = test_ctx();
        // The role decides the direction of a unidirectional stream: the same bytes for stream 2
        // are refused by the client and accepted by the server.
        ctx.is_server = c.server;
        kvr_stream_frame_t f{};
        uint64_t sid;
        EXPECT_EQ(kvr_parse_stream_frame(&in.pi, &ctx, &f, &sid), c.ret);
        EXPECT_EQ(ctx.has_err, c.err != 0);
        EXPECT_EQ(ctx.conn_err, c.err);
        if (c.ret == 0) {
            EXPECT_EQ(in.consumed(), c.wire.size());
        }
        // Runs for refused frames as well; f was zeroed before decoding for this reason.
        kvr_free(f.data);
    }
}

// Checks that stream frames arriving for the wrong direction are refused with a stream state error
// and leave the cursor in place. In a stream ID bit 0 names the initiator and bit 1 marks it
// unidirectional, so 2 is the client's and 3 the server's.
TEST(StreamDirection, ViolationsRecordStreamStateError) {
    // On a client: 2 is send-only, 3 receive-only. Frames of a sender
    // (STREAM_DATA_BLOCKED, RESET_STREAM_AT) are refused on 2, frames of a
    // receiver on 3.
    struct Case {
        Bytes wire;
        std::function<int(kvr_packet_in_t *, kvr_frame_ctx_t *)> parse;
    };
    // Named, unlike the parsers written inside the list, because the second loop uses it again on
    // stream 3.
    const auto sdb = [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
        uint64_t a, b;
        return kvr_parse_stream_data_blocked_frame(pi, &a, &b, c);
    };
    const auto rsa = [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
        uint64_t a, b, d, e;
        return kvr_parse_reset_stream_at_frame(pi, &a, &b, &d, &e, c);
    };
    const Case cases[] = {
        {{0x15, 0x02, 0x00}, sdb},
        {{0x24, 0x02, 0x00, 0x05, 0x05}, rsa},
        {{0x04, 0x02, 0x00, 0x00},
         [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
             uint64_t a, b, d;
             return kvr_parse_reset_stream_frame(pi, &a, &b, &d, c);
         }},
        {{0x05, 0x03, 0x00},
         [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
             uint64_t a, b;
             return kvr_parse_stop_sending_frame(pi, &a, &b, c);
         }},
        {{0x11, 0x03, 0x00},
         [](kvr_packet_in_t *pi, kvr_frame_ctx_t *c) {
             uint64_t a, b;
             return kvr_parse_max_stream_data_frame(pi, &a, &b, c);
         }},
    };
    for (const Case &c : cases) {
        TestPacketIn in(c.wire);
        kvr_frame_ctx_t ctx = test_ctx();
        EXPECT_EQ(c.parse(&in.pi, &ctx), -KVR_EPROTO);
        EXPECT_EQ(ctx.conn_err, uint64_t{TRA_STREAM_STATE_ERROR});
        EXPECT_EQ(in.consumed(), 0u);
    }
    // The peer's unidirectional stream 3 is where it sends.
    for (const Case &c : {Case{{0x15, 0x03, 0x00}, sdb}, Case{{0x24, 0x03, 0x00, 0x05, 0x05}, rsa}}) {
        TestPacketIn in(c.wire);
        // test_ctx is used unchanged, so the role is the same as in the first loop and only the
        // stream ID makes the difference.
        kvr_frame_ctx_t ctx = test_ctx();
        EXPECT_EQ(c.parse(&in.pi, &ctx), 0);
        EXPECT_FALSE(ctx.has_err);
    }
}

// A stream count above 2^60 could not be expressed as a stream ID.
TEST(StreamCount, AboveTwoToThe60IsFrameEncodingError) {
    // The first byte 0xd0 is the eight-byte mark 0xc0 with 0x10 as top value byte, and 0x10 << 56
    // is 2^60. With that many streams the highest ID is 4 * (2^60 - 1) + 3 = 2^62 - 1, the last
    // one a varint can hold.
    const Bytes limit = {0xd0, 0, 0, 0, 0, 0, 0, 0x00};  // 2^60
    const Bytes over = {0xd0, 0, 0, 0, 0, 0, 0, 0x01};
    for (uint8_t type : {0x12, 0x13, 0x16, 0x17}) {
        for (const Bytes *count : {&limit, &over}) {
            SCOPED_TRACE(testing::Message() << "type " << int{type} << (count == &over ? " over" : " at limit"));
            TestPacketIn in(cat({{type}, *count}));
            kvr_frame_ctx_t ctx = test_ctx();
            kvr_frame_fields_t f{};
            const int want = count == &over ? -KVR_EILLEGAL_FRAME : 0;
            // The caller passes the type it has already seen, but the cursor still stands in front
            // of it. A successful call therefore consumes 9 bytes: one for the type and eight for
            // the count.
            EXPECT_EQ(kvr_parse_frame_by_type(&in.pi, &ctx, type, &f), want);
            EXPECT_EQ(ctx.conn_err, count == &over ? uint64_t{TRA_FRAME_ENCODING_ERROR} : 0u);
            EXPECT_EQ(in.consumed(), count == &over ? 0u : 9u);
            if (want == 0) {
                EXPECT_EQ(f.a, uint64_t{1} << 60);
                EXPECT_EQ(f.bidi, type == 0x12 || type == 0x16);
            }
        }
    }
}

// An unknown type cannot be skipped, since QUIC frames carry no general length, so it ends in a
// connection error with the cursor unmoved.
TEST(FrameByType, UnknownTypeIsFrameEncodingError) {
    TestPacketIn in({0x21, 0x00});
    kvr_frame_ctx_t ctx = test_ctx();
    kvr_frame_fields_t f{};
    EXPECT_EQ(kvr_parse_frame_by_type(&in.pi, &ctx, 0x21, &f), -KVR_EILLEGAL_FRAME);
    EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR});
    EXPECT_EQ(in.consumed(), 0u);
}

TEST(ConnectionClose, ReasonUpTo128BytesWhenItFits) {
    const std::string reason(129, 'r');
    const auto *p = reinterpret_cast<const unsigned char *>(reason.data());
    TestPacketOut a;
    // Type, error code, a two-byte length because 128 is above 63, then the reason. The
    // application form has no frame type field.
    EXPECT_EQ(kvr_gen_conn_close_frame(&a.po, 1, true, 0, p, 128), 1 + 1 + 2 + 128);
    TestPacketOut b;
    // One byte over the limit drops the whole reason instead of trimming it, leaving type, error
    // and a zero length.
    EXPECT_EQ(kvr_gen_conn_close_frame(&b.po, 1, true, 0, p, 129), 3);
    EXPECT_EQ(b.written(3), (Bytes{0x1d, 0x01, 0x00}));
    TestPacketOut c(10);  // too small for the reason: sent without it
    EXPECT_EQ(kvr_gen_conn_close_frame(&c.po, 1, true, 0, p, 20), 3);
    TestPacketOut d(2);
    EXPECT_EQ(kvr_gen_conn_close_frame(&d.po, 1, true, 0, nullptr, 0), -KVR_ENOBUF);

    // A reason beyond the packet.
    TestPacketIn in({0x1d, 0x01, 0x05, 'a'});
    kvr_frame_ctx_t ctx = test_ctx();
    uint64_t err;
    EXPECT_EQ(kvr_parse_conn_close_frame(&in.pi, &err, &ctx), -KVR_EVINTREAD);
    // The kind of close is recorded only after the frame has been read in full, although the type
    // byte had already shown it.
    EXPECT_EQ(ctx.conn_err_type, KVR_CONN_ERR_TYPE_UNKNOWN);
}

// Separates faults of the peer from local limits. An empty or cut-off token is a frame encoding
// error, while a well-formed token longer than the caller's buffer gives KVR_ENOBUF with an
// internal error.
TEST(NewToken, DecoderLimits) {
    unsigned char tok[4];
    struct Case {
        Bytes wire;
        uint32_t cap;
        int ret;
        uint64_t err;
    } cases[] = {
        {{0x07, 0x00}, 4, -KVR_EPROTO, TRA_FRAME_ENCODING_ERROR},
        {{0x07, 0x05, 1, 2, 3, 4, 5}, 4, -KVR_ENOBUF, TRA_INTERNAL_ERROR},
        {{0x07, 0x03, 1, 2}, 4, -KVR_EVINTREAD, TRA_FRAME_ENCODING_ERROR},
        {{0x07, 0x04, 1, 2, 3, 4}, 4, 0, 0},
    };
    for (const Case &c : cases) {
        TestPacketIn in(c.wire);
        kvr_frame_ctx_t ctx = test_ctx();
        uint32_t len = c.cap;
        EXPECT_EQ(kvr_parse_new_token_frame(&in.pi, tok, &len, &ctx), c.ret);
        EXPECT_EQ(ctx.conn_err, c.err);
        // The length is written only on success; after a failure the capacity passed in is still
        // there.
        EXPECT_EQ(len, c.ret == 0 ? 4u : c.cap);
    }
}

TEST(NewConnectionId, LengthChecks) {
    // QUIC allows 1 to 20 bytes for this ID, so these are the nearest lengths outside the range.
    for (uint8_t len : {0, 21}) {
        Bytes wire = {0x18, 0x01, 0x00, len};
        // Supplies as many bytes as the stated length plus the token call for, so the refusal
        // comes from the length itself and not from a frame cut short.
        wire.resize(wire.size() + len + 16, 0xab);
        TestPacketIn in(wire);
        kvr_frame_ctx_t ctx = test_ctx();
        kvr_cid_t cid{};
        uint64_t rpt;
        EXPECT_EQ(kvr_parse_new_conn_id_frame(&in.pi, &cid, &rpt, &ctx), -KVR_EPROTO);
        EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR});
    }
    TestPacketOut out;
    kvr_cid_t c{};
    // The zeroed struct has length 0, refused like the 21 set below.
    EXPECT_EQ(kvr_gen_new_conn_id_frame(&out.po, &c, 0, nullptr), -KVR_EPARAM);
    c.cid_len = 21;
    EXPECT_EQ(kvr_gen_new_conn_id_frame(&out.po, &c, 0, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_gen_mp_new_conn_id_frame(&out.po, &c, 0, nullptr, 0), -KVR_EPARAM);
}

TEST(Datagram, FrameSizeLimitIncludesTypeAndLength) {
    // 0x31, 2-byte length, 7 data bytes = 10 bytes.
    Bytes wire = {0x31, 0x40, 0x07, 1, 2, 3, 4, 5, 6, 7};
    // At 10 the frame fits exactly; at 9 it is refused although its 7 data bytes alone would pass.
    // This shows that type and length count toward the limit.
    for (uint64_t limit : {10u, 9u}) {
        TestPacketIn in(wire);
        kvr_frame_ctx_t ctx = test_ctx();
        ctx.local_max_datagram_frame_size = limit;
        const unsigned char *d;
        size_t n;
        EXPECT_EQ(kvr_parse_datagram_frame(&in.pi, &ctx, &d, &n), limit == 10 ? 0 : -KVR_EPROTO);
        EXPECT_EQ(ctx.conn_err, limit == 10 ? 0u : uint64_t{TRA_PROTOCOL_VIOLATION});
    }
    // Type 0x30 has no length field, so the data is whatever remains in the packet, here 2 bytes.
    TestPacketIn rest({0x30, 'a', 'b'});
    kvr_frame_ctx_t ctx = test_ctx();
    const unsigned char *d;
    size_t n;
    ASSERT_EQ(kvr_parse_datagram_frame(&rest.pi, &ctx, &d, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(kvr_gen_datagram_frame(nullptr, d, 1), -KVR_EPARAM);
}

// The reliable size may equal the final size but not exceed it. Encoder and decoder both enforce
// this, the one as a parameter error and the other as a connection error.
TEST(ResetStreamAt, FinalBelowReliableRefused) {
    TestPacketOut out;
    EXPECT_EQ(kvr_gen_reset_stream_at_frame(&out.po, 4, 0, 5, 6), -KVR_EPARAM);
    EXPECT_EQ(kvr_gen_reset_stream_at_frame(&out.po, uint64_t{1} << 62, 0, 5, 5), -KVR_EPARAM);
    // The second frame has valid sizes but the type of a plain RESET_STREAM, so it is refused for
    // its type: the decoder checks that itself and does not rely on the caller's dispatch.
    for (const Bytes &wire : {Bytes{0x24, 0x04, 0x00, 0x05, 0x06}, Bytes{0x04, 0x04, 0x00, 0x05, 0x05}}) {
        TestPacketIn in(wire);
        kvr_frame_ctx_t ctx = test_ctx();
        uint64_t a, b, c, d;
        EXPECT_EQ(kvr_parse_reset_stream_at_frame(&in.pi, &a, &b, &c, &d, &ctx), -KVR_EPROTO);
        EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR});
    }
}

// A frame type sent in a wider varint than needed still frames the data
// that follows it; a PING behind the frame shows where the decoder stopped.
TEST(PathData, WideTypeEncodingKeepsDataAligned) {
    // The values 0x1a and 0x1b in two and four bytes instead of one. A decoder that skipped a
    // fixed single byte would take the rest of the type for path data.
    const Bytes types[] = {{0x40, 0x1a}, {0x80, 0x00, 0x00, 0x1b}};
    for (const Bytes &type : types) {
        Bytes wire = type;
        wire.insert(wire.end(), kPathData, kPathData + sizeof(kPathData));
        wire.push_back(KVR_FT_PING);
        TestPacketIn in(wire);
        kvr_frame_ctx_t ctx = test_ctx();
        kvr_frame_fields_t f{};
        // The value fits the last byte of either form, the bytes before it holding only width bits
        // and zeros.
        const uint64_t t = type.back();
        ASSERT_EQ(kvr_parse_frame_by_type(&in.pi, &ctx, t, &f), 0);
        // The generic field struct returns path data in its token member.
        EXPECT_EQ(Bytes(f.token, f.token + sizeof(kPathData)), Bytes(kPathData, kPathData + sizeof(kPathData)));
        EXPECT_EQ(in.consumed(), wire.size() - 1);
        EXPECT_EQ(kvr_parse_frame_by_type(&in.pi, &ctx, KVR_FT_PING, &f), 0);
        EXPECT_EQ(in.pi.pos, in.pi.last);
    }
}

TEST(Padding, RunConsumedAndEncoderPadsTo1184) {
    kvr_frame_ctx_t ctx = test_ctx();
    // A run of zero bytes is taken as one padding frame, ending before the first other byte, here
    // a PING.
    TestPacketIn in({0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(kvr_parse_padding_frame(&in.pi, &ctx), 0);
    EXPECT_EQ(in.consumed(), 3u);

    TestPacketOut out;
    // Pretends 100 bytes are already written. Padding then fills up to 1184, records where it
    // began and moves the used size itself, returning 0.
    out.po.po_used_size = 100;
    ASSERT_EQ(kvr_gen_padding_frame(&ctx, &out.po), 0);
    EXPECT_EQ(out.po.po_used_size, 1184u);
    EXPECT_EQ(out.po.po_padding, out.po.po_buf + 100);
    EXPECT_EQ(out.po.po_buf[1183], 0);

    // A PMTU probe pads to the full buffer (plus the AEAD tag).
    ctx.enable_pmtud = true;
    TestPacketOut probe(1400, KVR_PACKET_OUT_BUF_CAP);
    probe.po.po_flag |= KVR_POF_PMTUD_PROBING;
    // The packet size is 1400 and the tag adds 16, so the result is 1416, above the usual 1184.
    ASSERT_EQ(kvr_gen_padding_frame(&ctx, &probe.po), 0);
    EXPECT_EQ(probe.po.po_used_size, 1416u);
    // However large the probe's size, padding leaves room for the tag.
    TestPacketOut big(1450, KVR_PACKET_OUT_BUF_CAP);
    big.po.po_flag |= KVR_POF_PMTUD_PROBING;
    ASSERT_EQ(kvr_gen_padding_frame(&ctx, &big.po), 0);
    // Size plus 16 would be 1466 here, but the limit of capacity less 16 comes first.
    EXPECT_EQ(big.po.po_used_size, KVR_PACKET_OUT_BUF_CAP - 16u);

    // Nothing may follow a STREAM frame without Length: the padding would
    // become stream data.
    TestPacketOut no_len;
    no_len.po.po_used_size = 100;
    no_len.po.po_flag |= KVR_POF_STREAM_NO_LEN;
    ASSERT_EQ(kvr_gen_padding_frame(&ctx, &no_len.po), 0);
    EXPECT_EQ(no_len.po.po_used_size, 100u);
    EXPECT_EQ(no_len.po.po_padding, nullptr);
}

TEST(Crypto, PartialFrameKeepsLengthWidth) {
    TestPacketOut out(10);  // type + offset (1) + 2-byte length: 6 data bytes
    const unsigned char data[100] = {};
    size_t w;
    // Type, offset and length take 4 bytes, leaving 6. The two-byte length was chosen for the 100
    // bytes offered and is kept for the 6 written, though one byte would do: 6 goes out as 0x40
    // 0x06.
    ASSERT_EQ(kvr_gen_crypto_frame(&out.po, 0, data, 100, &w), 10);
    EXPECT_EQ(w, 6u);
    EXPECT_EQ(out.written(4), (Bytes{0x06, 0x00, 0x40, 0x06}));
    // Four bytes hold the header alone. A frame without any data would make no progress, so it is
    // refused.
    TestPacketOut none(4);
    EXPECT_EQ(kvr_gen_crypto_frame(&none.po, 0, data, 100, &w), -KVR_ENOBUF);
}

TEST(Multipath, EncoderChecks) {
    kvr_frame_ctx_t ctx = test_ctx();
    TestPacketOut out;
    // Neither value is a path status, so no frame type exists for it and nothing can be written.
    for (uint64_t status : {0u, 4u}) {
        EXPECT_EQ(kvr_gen_path_status_frame(&ctx, &out.po, 1, 1, status), -KVR_EMP_PATH_STATE_ERROR);
    }
    // An unsupported version stops these encoders even with valid arguments. The context keeps
    // this version for the rest of the test, so the decoder checks below run with it as well.
    ctx.multipath_version = 9;
    EXPECT_EQ(kvr_gen_path_status_frame(&ctx, &out.po, 1, 1, 1), -KVR_EMP_INVALID_MP_VERTION);
    EXPECT_EQ(kvr_gen_path_abandon_frame(&ctx, &out.po, 1, 1), -KVR_EMP_INVALID_MP_VERTION);
    EXPECT_EQ(out.po.po_frame_types, 0u);

    // A status type no status has: nothing is written and the cursor stays.
    TestPacketIn bad_type({0x95, 0x22, 0x8c, 0x06, 0x01, 0x01});
    // Marker values that the frame does not contain, used to show that a refused frame leaves all
    // three outputs untouched.
    uint64_t a = 77, b = 77, c = 77;
    EXPECT_EQ(kvr_parse_path_status_frame(&bad_type.pi, &a, &b, &c, &ctx), -KVR_EILLEGAL_FRAME);
    EXPECT_EQ(ctx.conn_err, uint64_t{TRA_FRAME_ENCODING_ERROR});
    EXPECT_EQ(std::tie(a, b, c), std::make_tuple(77u, 77u, 77u));
    EXPECT_EQ(bad_type.consumed(), 0u);
    EXPECT_EQ(bad_type.pi.pi_frame_types, 0u);
    // The reason is stated as 4 bytes but only 1 follows, which counts as a cut-off frame.
    TestPacketIn long_reason({0x95, 0x22, 0x8c, 0x05, 0x01, 0x01, 0x04, 'a'});
    EXPECT_EQ(kvr_parse_path_abandon_frame(&long_reason.pi, &a, &b, &ctx), -KVR_EVINTREAD);
}

TEST(SourceSymbolId, Checks) {
    kvr_frame_ctx_t ctx = test_ctx();
    {
        TestPacketOut out;
        out.po.po_reserved_size = KVR_FEC_RESERVED_SIZE;
        // Block numbers have 24 bits, so 0xFFFFFF is the last valid one and 0x1000000 would run
        // past the 32-bit payload ID after the shift by 8.
        EXPECT_EQ(kvr_gen_sid_frame(&ctx, &out.po, 0x1000000, 0), -KVR_EFEC_SYMBOL_ERROR);
        // Beyond 2^22 blocks the ID takes 8 bytes and still fits the reserved tail.
        EXPECT_EQ(kvr_gen_sid_frame(&ctx, &out.po, 1 << 22, 0), KVR_SID_FRAME_MAX_SIZE);
    }
    {
        TestPacketOut out;  // no reserved tail
        // A packet that cannot take a SID frame gives the tolerable error: no reserve, a STREAM
        // frame without length, or a reserve already used up. Only a used size past the end of the
        // buffer, an impossible state, is a parameter error.
        EXPECT_EQ(kvr_check_gen_sid_param(&ctx, &out.po), -KVR_EFEC_TOLERABLE_ERROR);
        out.po.po_reserved_size = KVR_FEC_RESERVED_SIZE;
        out.po.po_flag |= KVR_POF_STREAM_NO_LEN;
        EXPECT_EQ(kvr_check_gen_sid_param(&ctx, &out.po), -KVR_EFEC_TOLERABLE_ERROR);
        out.po.po_flag = 0;
        out.po.po_used_size = out.po.po_buf_size - 5;  // the tail was taken
        EXPECT_EQ(kvr_check_gen_sid_param(&ctx, &out.po), -KVR_EFEC_TOLERABLE_ERROR);
        out.po.po_used_size = out.po.po_buf_size + 1;
        EXPECT_EQ(kvr_check_gen_sid_param(&ctx, &out.po), -KVR_EPARAM);
    }
    // 0xFEC6 is not a SID; the 8-byte form of 0xFEC5 is.
    TestPacketIn not_sid({0x80, 0x00, 0xfe, 0xc6, 0x00, 0x01});
    uint64_t spid, sym;
    EXPECT_EQ(kvr_parse_sid_frame(&ctx, &not_sid.pi, &spid, &sym), -KVR_EILLEGAL_FRAME);
    // Type 0xfec5 in the eight-byte form must be recognised by value, not by matching the usual
    // four bytes.
    TestPacketIn wide({0xc0, 0, 0, 0, 0, 0, 0xfe, 0xc5, 0x00, 0x05});
    EXPECT_EQ(kvr_parse_sid_frame(&ctx, &wide.pi, &spid, &sym), 0);
    EXPECT_EQ(spid, 5u);

    // The source symbol is the payload in front of the SID frame.
    TestPacketIn pkt({'p', 'a', 'y', 0x80, 0x00, 0xfe, 0xc5, 0x00, 0x05});
    // Stands for a packet whose first three bytes were already parsed. The symbol size is the
    // distance from the payload's start to the SID frame, so it comes out as 3 without being on
    // the wire.
    pkt.pi.pos += 3;
    ASSERT_EQ(kvr_parse_sid_frame(&ctx, &pkt.pi, &spid, &sym), 0);
    EXPECT_EQ(sym, 3u);
}

TEST(RepairSymbol, SizeLimits) {
    kvr_frame_ctx_t ctx = test_ctx();
    // One byte more than the largest symbol the decoder accepts, so both sides of the limit can be
    // cut from it.
    Bytes sym(1425, 0x5a);
    kvr_fec_repair_src_t src{0, 8, true, 0, nullptr, 1424, sym.data()};
    TestPacketOut out(1400, KVR_PACKET_OUT_BUF_CAP);
    // The symbol's 1424 bytes are already more than the packet's 1400, before any header.
    EXPECT_EQ(kvr_gen_repair_frame(&ctx, &out.po, 0, 0, &src), -KVR_EPARAM);
    src.repair_symbol_size = 1000;
    EXPECT_EQ(kvr_gen_repair_frame(&ctx, &out.po, 0, 10, &src), -KVR_EPARAM);
    src.repair_symbol = nullptr;
    EXPECT_EQ(kvr_gen_repair_frame(&ctx, &out.po, 0, 0, &src), -KVR_EFEC_SYMBOL_ERROR);
    src = {0, 8, false, 0, nullptr, 10, sym.data()};  // Reed-Solomon needs a key
    EXPECT_EQ(kvr_gen_repair_frame(&ctx, &out.po, 0, 0, &src), -KVR_EFEC_SYMBOL_ERROR);

    for (size_t n : {size_t{1424}, size_t{1425}}) {
        Bytes wire = {0x80, 0x00, 0xfe, 0xc6, 0x00, 0x01, 0x00, 0x00};
        // Writes the symbol length as a two-byte varint by hand: 1424 is 0x590 and becomes 0x45
        // 0x90. This form holds for lengths below 16384.
        wire.push_back(static_cast<unsigned char>(0x40 | (n >> 8)));
        wire.push_back(static_cast<unsigned char>(n));
        wire.insert(wire.end(), sym.begin(), sym.begin() + n);
        TestPacketIn in(wire);
        kvr_fec_rpr_frame_t rs{};
        // A symbol over the limit gives the code for ignoring the packet and not one for an
        // illegal frame.
        EXPECT_EQ(kvr_parse_repair_frame(&ctx, &in.pi, &rs), n == 1424 ? 0 : -KVR_EIGNORE_PKT);
    }
    TestPacketIn recovered({0x80, 0x00, 0xfe, 0xc6, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00});
    // The frame itself is well formed; the flag alone causes the refusal. A packet rebuilt by FEC
    // is not accepted as a source of repair symbols.
    recovered.pi.pi_flag |= KVR_PIF_FEC_RECOVERED;
    kvr_fec_rpr_frame_t rs{};
    EXPECT_EQ(kvr_parse_repair_frame(&ctx, &recovered.pi, &rs), -KVR_EFEC_TOLERABLE_ERROR);
}

// Block and symbol numbers are kept in 32 bits: a larger one from the wire
// must not alias a smaller one.
TEST(RepairSymbol, NumbersBeyond32BitsAreRefused) {
    kvr_frame_ctx_t ctx = test_ctx();
    const Bytes max32 = {0xc0, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    // This is 2^32. Cut down to 32 bits it would become 0 and pass for an existing low number.
    const Bytes over32 = {0xc0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char *name;
        Bytes block, symbol;
        int want;
    } cases[] = {
        {"largest block", max32, {0x00}, 0},
        {"block over 32 bits", over32, {0x00}, -KVR_EILLEGAL_FRAME},
        {"largest symbol", {0x01}, max32, 0},
        {"symbol over 32 bits", {0x01}, over32, -KVR_EILLEGAL_FRAME},
    };
    // Tests the limit on one field at a time, with the other held at a small valid value, so a
    // failure points to the field concerned.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes wire = {0x80, 0x00, 0xfe, 0xc6, 0x00};
        wire.insert(wire.end(), tc.block.begin(), tc.block.end());
        wire.insert(wire.end(), tc.symbol.begin(), tc.symbol.end());
        wire.insert(wire.end(), {0x00, 0x01, 0x5a});  // no key, one symbol byte
        TestPacketIn in(wire);
        kvr_fec_rpr_frame_t rs{};
        EXPECT_EQ(kvr_parse_repair_frame(&ctx, &in.pi, &rs), tc.want);
        if (tc.want == 0) {
            // An eight-byte encoding marks the field under test, which must hold the 32-bit
            // maximum; otherwise the small values 1 for the block and 0 for the symbol are
            // expected.
            EXPECT_EQ(rs.block_id, tc.block.size() == 8 ? UINT32_MAX : 1u);
            EXPECT_EQ(rs.symbol_idx, tc.symbol.size() == 8 ? UINT32_MAX : 0u);
        }
    }
}

// Compares two bit masks and expects the number of differing bits and the position of the first.
// Bits count from the top of byte 0: 0xf0 against 0xb0 differ in 0x40, which is position 1, and a
// lowest bit differing in the second byte is position 15. With 0xc0 0x80 against zeros, positions
// 0, 1 and 8 differ, so the count is 3 and the index 0.
TEST(LackSourceSymbols, CountsDifferingBits) {
    struct Case {
        Bytes pm, recv;
        int size;
        // With nothing to report, idx is the character '0', which is 48 and not zero. A position
        // could have the same value in a longer mask, so num has to be read first. Sizes of 0 and
        // 11 bytes are reported this way even though the masks differ.
        uint8_t idx, num;
    } cases[] = {
        {{0xf0}, {0xf0}, 1, '0', 0},
        {{0xf0}, {0xb0}, 1, 1, 1},
        {{0xff, 0x01}, {0xff, 0x00}, 2, 15, 1},
        {{0xc0, 0x80}, {0x00, 0x00}, 2, 0, 3},
        {{0xff}, {0x00}, 0, '0', 0},
        {Bytes(11, 0xff), Bytes(11, 0), 11, '0', 0},
    };
    for (const Case &c : cases) {
        uint8_t idx = 0, num = 0;
        kvr_get_lack_src_syb(c.pm.data(), c.recv.data(), c.size, &idx, &num);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(idx, c.idx);
    }
}

}  // namespace
