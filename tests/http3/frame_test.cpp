// The HTTP/3 frame parser and writers: every frame type from whole input,
// the same results however the bytes are cut, the stream's end inside a
// frame, and the writers' bytes read back by the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/http3/frame/kvr_h3_frame.h"
#include "src/http3/kvr_h3_defs.h"
#include "src/http3/kvr_h3_settings.h"
#include "tests/support/h3_frame_driver.h"
#include "tests/support/kvr_test_hex.h"

namespace {

// Turns the hex text into bytes and feeds them to h3_run_frames in chunks of the sizes in pieces.
// With no pieces the input goes in whole; what the listed sizes do not cover follows as a last
// chunk, so {3, 5} on ten bytes gives 3, 5 and 2.
h3_frame_run run_hex(const char *hex, uint64_t flags = 0, const std::vector<size_t> &pieces = {}) {
    const std::vector<uint8_t> b = kvr_test_from_hex(hex);
    return h3_run_frames(b.data(), b.size(), pieces, flags);
}

// One row of the table. When error is 0 the input must give exactly one event with this type,
// value and payload. Otherwise only the error is compared, the event list must be empty, and the
// last fields are not looked at.
struct frame_case {
    const char *name;
    const char *hex;
    ssize_t error;       // 0 for a frame that parses
    uint64_t type;
    uint64_t value;
    // A std::string rather than a C string, since a payload may hold zero bytes. Rows that need
    // them use std::string(2, '\0'), because a literal would end at its first NUL.
    std::string payload;
    uint64_t flags = 0;
};

class FrameTable : public ::testing::TestWithParam<frame_case> {};

// Runs each row twice, so a parser state that is lost between calls shows up as a difference in
// the second pass only.
TEST_P(FrameTable, WholeAndByteByByte) {
    const frame_case &c = GetParam();
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        // 64 one-byte pieces are more than any row needs, the longest being 11 bytes, so no
        // remainder is left to arrive in one chunk.
        const std::vector<size_t> pieces = bytewise ? std::vector<size_t>(64, 1) : std::vector<size_t>{};
        const h3_frame_run r = run_hex(c.hex, c.flags, pieces);
        EXPECT_EQ(r.error, c.error);
        // An error row ends here with continue, not return, so the byte-by-byte pass still runs
        // after the whole one.
        if (c.error != 0) {
            EXPECT_TRUE(r.events.empty());
            continue;
        }
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].type, c.type);
        EXPECT_EQ(r.events[0].value, c.value);
        EXPECT_EQ(r.events[0].payload, c.payload);
        // The input stops right after the frame, so a stream ending there is between frames and
        // must not be an error.
        EXPECT_EQ(r.end, 0);
    }
}

// The parser returns a count of consumed bytes or a negated error code, hence the signed type and
// the minus sign.
constexpr ssize_t kMalformed = -KVR_H3_DECODE_ERROR;

// Lengths and IDs are QUIC varints, whose top two bits give the size. 5001 is 4097, refused for
// SETTINGS on the length alone, with no payload byte present. 80040002 is 262146; the one-byte
// push ID leaves a section of 262145, one above 256 KiB, refused before any section byte. For
// frames holding a single varint the length must match it exactly: too long (07 02 04 00) and too
// short (07 01 4004) both fail. Type 4041 is 0x41, refused or skipped depending on the connection
// flag.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTable,
    ::testing::Values(
        frame_case{"data", "00 03 616263", 0, KVR_H3_FRM_DATA, 0, "abc"},
        frame_case{"empty_data", "00 00", 0, KVR_H3_FRM_DATA, 0, ""},
        frame_case{"headers", "01 02 0000", 0, KVR_H3_FRM_HEADERS, 0, std::string(2, '\0')},
        frame_case{"empty_headers", "01 00", kMalformed, 0, 0, ""},
        frame_case{"cancel_push", "03 01 05", 0, KVR_H3_FRM_CANCEL_PUSH, 5, ""},
        frame_case{"empty_cancel_push", "03 00", kMalformed, 0, 0, ""},
        frame_case{"settings", "04 02 0640", 0, KVR_H3_FRM_SETTINGS, 0, "\x06\x40"},
        frame_case{"empty_settings", "04 00", 0, KVR_H3_FRM_SETTINGS, 0, ""},
        frame_case{"settings_4097", "04 5001", kMalformed, 0, 0, ""},
        frame_case{"push_promise", "05 03 01 0000", 0, KVR_H3_FRM_PUSH_PROMISE, 1, std::string(2, '\0')},
        // A push ID in two bytes where one would do: the section is what follows it.
        frame_case{"push_promise_long_id", "05 04 4001 0000", 0, KVR_H3_FRM_PUSH_PROMISE, 1, std::string(2, '\0')},
        frame_case{"push_promise_no_section", "05 01 01", kMalformed, 0, 0, ""},
        frame_case{"push_promise_id_past_end", "05 01 4001", kMalformed, 0, 0, ""},
        frame_case{"empty_push_promise", "05 00", kMalformed, 0, 0, ""},
        frame_case{"push_promise_section_too_big", "05 80040002 00", kMalformed, 0, 0, ""},
        frame_case{"goaway", "07 01 04", 0, KVR_H3_FRM_GOAWAY, 4, ""},
        frame_case{"goaway_long_varint", "07 02 4004", 0, KVR_H3_FRM_GOAWAY, 4, ""},
        frame_case{"goaway_len_above_varint", "07 02 04 00", kMalformed, 0, 0, ""},
        frame_case{"goaway_varint_past_len", "07 01 4004", kMalformed, 0, 0, ""},
        frame_case{"empty_goaway", "07 00", kMalformed, 0, 0, ""},
        frame_case{"goaway_len_9", "07 09 c000000000000004 00", kMalformed, 0, 0, ""},
        frame_case{"max_push_id", "0d 01 08", 0, KVR_H3_FRM_MAX_PUSH_ID, 8, ""},
        frame_case{"bidi_stream_type", "20 01 01", 0, KVR_H3_EXT_FRM_BIDI_STREAM_TYPE, 1, ""},
        frame_case{"bidi_stream_type_len_above_varint", "20 02 01 00", kMalformed, 0, 0, ""},
        frame_case{"empty_bidi_stream_type", "20 00", kMalformed, 0, 0, ""},
        frame_case{"h2_priority", "02 00", -KVR_H3_RESERVED_FRAME_UNEXPECTED, 0, 0, ""},
        frame_case{"h2_ping", "06 00", -KVR_H3_RESERVED_FRAME_UNEXPECTED, 0, 0, ""},
        frame_case{"h2_window_update", "08 00", -KVR_H3_RESERVED_FRAME_UNEXPECTED, 0, 0, ""},
        frame_case{"h2_continuation", "09 00", -KVR_H3_RESERVED_FRAME_UNEXPECTED, 0, 0, ""},
        frame_case{"wt_stream_on_wt_conn", "4041 00", -KVR_H3_INVALID_FRAME_TYPE, 0, 0, "",
                   KVR_H3_CONN_FLAG_WEBTRANSPORT},
        frame_case{"wt_stream_elsewhere_skipped", "4041 01 00", 0, KVR_H3_FRM_WT_STREAM, 0, ""},
        frame_case{"unknown_skipped", "21 03 78797a", 0, 0x21, 0, ""},
        // An 8-byte type varint; the split test below cuts it 3 + 5.
        frame_case{"long_type", "c000000000000021 01 00", 0, 0x21, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The first piece ends inside the type varint and the second completes it, with the length still
// to come. The parser has to keep the three bytes already read and join them with the next five to
// arrive at 0x21.
TEST(H3Frame, LongTypeSplitThreePlusFive) {
    const h3_frame_run r = run_hex("c000000000000021 01 00", 0, {3, 5});
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].type, 0x21u);
}

// The parser handles one frame per context run: it stops at the frame's end, and the caller must
// reset the context before passing the next frame.
TEST(H3Frame, ParseAfterEndNeedsReset) {
    kvr_h3_frame_pctx_t pctx;
    kvr_h3_frm_reset_pctx(&pctx);
    const std::vector<uint8_t> b = kvr_test_from_hex("07 01 04 07 01 00");
    // Six bytes are offered but only the first GOAWAY is consumed, so the return value tells the
    // caller where the next frame begins.
    ASSERT_EQ(kvr_h3_frm_parse(b.data(), b.size(), &pctx, 0), 3);
    ASSERT_EQ(pctx.state, KVR_H3_FRM_STATE_END);
    // These three bytes are a valid GOAWAY. They are refused only because the context is still in
    // the END state, as the same call after the reset shows.
    EXPECT_EQ(kvr_h3_frm_parse(b.data() + 3, 3, &pctx, 0), -KVR_H3_DECODE_ERROR);
    kvr_h3_frm_reset_pctx(&pctx);
    EXPECT_EQ(pctx.frame.type, KVR_H3_FRM_UNKNOWN);
    EXPECT_EQ(kvr_h3_frm_parse(b.data() + 3, 3, &pctx, 0), 3);
    // The second frame carries ID 0 where the first had 4, so a value left over from the first
    // frame would be noticed.
    EXPECT_EQ(pctx.frame.frame_payload.goaway.stream_id.vi, 0u);
}

// The stream ending: fine between frames, a frame error anywhere inside one.
TEST(H3Frame, FinInsideFrame) {
    // The last two bytes of a row decide its verdict as much as the first: 07 01 04 21 has a
    // complete GOAWAY and then a lone type, which fails, while adding a zero length closes the
    // second frame and passes.
    const struct {
        const char *hex;
        int end;
    } cases[] = {
        {"", 0},
        {"00 00", 0},
        {"00 02 61", -KVR_H3_DECODE_ERROR},         // DATA payload short
        {"01 02 00", -KVR_H3_DECODE_ERROR},         // HEADERS payload short
        {"00", -KVR_H3_DECODE_ERROR},               // length missing
        {"00 40", -KVR_H3_DECODE_ERROR},            // length varint begun
        {"40", -KVR_H3_DECODE_ERROR},               // type varint begun
        {"04 02 06", -KVR_H3_DECODE_ERROR},         // SETTINGS short
        {"07 01 04 21", -KVR_H3_DECODE_ERROR},      // second frame's length missing
        {"21 03 78", -KVR_H3_DECODE_ERROR},         // unknown frame short
        {"07 01 04 21 00", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        const h3_frame_run r = run_hex(c.hex);
        // Running out of bytes is no parse error, because more could follow. The parse result
        // stays 0, and only the verdict on the stream's end, held apart in r.end, tells that a
        // frame was cut.
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.end, c.end);
    }
}

// A stream of many frames gives the same frames, error and end verdict
// whether it arrives whole, cut once at any offset, cut twice anywhere, or
// byte by byte.
TEST(H3Frame, SplitAtEveryOffsetGivesSameResult) {
    // The first three streams parse without an error and the third leaves a frame open. The last
    // two break off after a good DATA frame: one on a GOAWAY whose length 2 exceeds its one-byte
    // varint, one on the reserved type 06. The DATA frame after the bad GOAWAY shows whether
    // parsing goes on past an error.
    const std::vector<std::string> streams = {
        // SETTINGS (15-byte default), GOAWAY, an unknown frame, MAX_PUSH_ID,
        // CANCEL_PUSH, an empty SETTINGS.
        "04 0d 0680008000 0180004000 074040  07 02 4004  c000000000000021 02 aabb  0d 01 08  03 01 05  04 00",
        // HEADERS, DATA, empty DATA, PUSH_PROMISE, trailers HEADERS, a BIDI_STREAM_TYPE.
        "01 03 000061  00 04 64617461  00 00  05 04 4001 0000  01 02 0000  20 01 00",
        // Frames, then a frame cut by the stream's end.
        "00 01 7a  01 02 0000  00 05 6162",
        // Frames, then an error in the middle.
        "00 01 7a  07 02 04 00  00 01 7a",
        "00 01 7a  06 00",
    };
    for (const std::string &hex : streams) {
        SCOPED_TRACE(hex);
        const std::vector<uint8_t> b = kvr_test_from_hex(hex);
        // The uncut run is the reference. Every comparison below covers the complete h3_frame_run,
        // not just the list of frames.
        const h3_frame_run whole = h3_run_frames(b.data(), b.size(), {});
        // Keeps the comparisons meaningful: two runs that both saw nothing would be equal too.
        EXPECT_FALSE(whole.events.empty());
        EXPECT_EQ(h3_run_frames(b.data(), b.size(), std::vector<size_t>(b.size(), 1)), whole);
        for (size_t i = 1; i < b.size(); i++) {
            EXPECT_EQ(h3_run_frames(b.data(), b.size(), {i}), whole) << "cut at " << i;
            // The bound i + j < size leaves at least one byte for the third chunk. The five-byte
            // stream 00 01 7a 06 00 gets 4 single cuts and 6 double ones.
            for (size_t j = 1; i + j < b.size(); j++) {
                // ASSERT ends the test at the first mismatch, since the number of double cuts
                // grows with the square of the length and one fault could otherwise print a flood
                // of failures.
                ASSERT_EQ(h3_run_frames(b.data(), b.size(), {i, j}), whole) << "cuts at " << i << "+" << j;
            }
        }
    }
}

TEST(H3Frame, ParseErrorGivesWireCodeAndResets) {
    // Internal errors are folded into fewer codes on the wire: a bad frame type and a malformed
    // frame both become H3_FRAME_ERROR, while an allocation failure is reported as an internal
    // error because the peer did nothing wrong.
    const struct {
        ssize_t err;
        uint64_t code;
    } cases[] = {
        {-KVR_H3_RESERVED_FRAME_UNEXPECTED, H3_FRAME_UNEXPECTED},
        {-KVR_H3_INVALID_FRAME_TYPE, H3_FRAME_ERROR},
        {-KVR_H3_DECODE_ERROR, H3_FRAME_ERROR},
        {-KVR_H3_EMALLOC, H3_INTERNAL_ERROR},
    };
    for (const auto &c : cases) {
        kvr_h3_frame_pctx_t pctx;
        kvr_h3_frm_reset_pctx(&pctx);
        // A SETTINGS frame half collected: the reset frees its buffer.
        const std::vector<uint8_t> b = kvr_test_from_hex("04 04 0640");
        // The frame announces four payload bytes and only two are there, so all four input bytes
        // are consumed and the context is left waiting in the middle of the payload.
        ASSERT_EQ(kvr_h3_frm_parse(b.data(), b.size(), &pctx, 0), 4);
        ASSERT_NE(pctx.frame.frame_payload.settings.setting, nullptr);
        // The error code is passed in by hand and has nothing to do with the bytes parsed, which
        // lets one half-read frame serve for every row.
        EXPECT_EQ(kvr_h3_frm_on_parse_error(&pctx, c.err, nullptr), c.code);
        EXPECT_EQ(pctx.state, KVR_H3_FRM_STATE_TYPE);
        EXPECT_EQ(pctx.frame.type, KVR_H3_FRM_UNKNOWN);
    }
}

TEST(H3Frame, SettingsBufferAllocationFailure) {
    kvr_h3_frame_pctx_t pctx;
    kvr_h3_frm_reset_pctx(&pctx);
    const std::vector<uint8_t> b = kvr_test_from_hex("04 02 0640");
    // Armed after the input is built and the context reset, so the first counted allocation is the
    // one the parser makes for the SETTINGS payload.
    kvr_test_alloc_fail_at(1);
    EXPECT_EQ(kvr_h3_frm_parse(b.data(), b.size(), &pctx, 0), -KVR_H3_EMALLOC);
    // Zero turns the failure off again. Without it the setting would outlive this test, as it is
    // not tied to any local object.
    kvr_test_alloc_fail_at(0);
    kvr_h3_frm_reset_pctx(&pctx);
}

// ---- writers ----

struct send_list {
    // Head of the chain the writers append to. The destructor frees the queued buffers, so a test
    // must not free a buffer that a writer has accepted.
    kvr_list_head_t head;
    send_list() { kvr_init_list_head(&head); }
    ~send_list() { kvr_list_buf_list_free(&head); }
    // Copies each buffer with its explicit length, keeping zero bytes, so the result can be
    // examined without touching the list.
    std::vector<std::string> bufs() const {
        std::vector<std::string> out;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &head) {
            const kvr_var_buf_t *b = kvr_list_entry(pos, kvr_list_buf_t, list_head)->buf;
            out.emplace_back(reinterpret_cast<const char *>(b->data), b->data_len);
        }
        return out;
    }
    // Gives one fin flag per buffer in queue order, which shows that the end of the stream is
    // marked on the last buffer and not on an earlier one.
    std::vector<uint8_t> fins() const {
        std::vector<uint8_t> out;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &head) { out.push_back(kvr_list_entry(pos, kvr_list_buf_t, list_head)->buf->fin_flag); }
        return out;
    }
    std::string joined() const {
        std::string s;
        for (const std::string &b : bufs()) {
            s += b;
        }
        return s;
    }
};

std::string hex_of(const std::string &s) {
    return kvr_test_to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(H3FrameWrite, DefaultSettingsAreTheFifteenByteVector) {
    send_list l;
    ASSERT_EQ(kvr_h3_frm_write_settings(&l.head, &default_local_h3_conn_settings, 0), 0);
    ASSERT_EQ(l.bufs().size(), 1u);
    // Type 04 and length 0d (13), then three pairs: 06 with 80008000 (32768), 01 with 80004000
    // (16384) and 07 with 4040 (64). The pairs take 5, 5 and 3 bytes.
    EXPECT_EQ(hex_of(l.joined()), "040d0680008000018000400007" "4040");
    EXPECT_EQ(l.fins(), std::vector<uint8_t>{0});
}

TEST(H3FrameWrite, SettingsWithExtensionsReadBack) {
    kvr_h3_conn_settings_t s = default_local_h3_conn_settings;
    s.max_field_section_size = 100;
    ASSERT_EQ(kvr_h3_conn_settings_add_extern(&s, 0x8, 1), 0);
    ASSERT_EQ(kvr_h3_conn_settings_add_extern(&s, 0x33, 1u << 20), 0);
    send_list l;
    ASSERT_EQ(kvr_h3_frm_write_settings(&l.head, &s, 1), 0);
    EXPECT_EQ(l.fins(), std::vector<uint8_t>{1});
    const std::string bytes = l.joined();
    const h3_frame_run r = h3_run_frames(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), {});
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.events.size(), 1u);
    // The payload is 18 bytes, below 64, so its length fits in one byte and the frame header is
    // two bytes in all.
    EXPECT_EQ(r.events[0].len, bytes.size() - 2);
    // The standard pairs come first, with 100 written as 4064, followed by the added ones in the
    // order they were added. 1 << 20 needs four bytes and becomes 80100000.
    EXPECT_EQ(hex_of(r.events[0].payload), "0640640180004000074040" "0801" "3380100000");

    // Invalid settings are refused before anything is queued.
    s.qpack_blocked_streams = uint64_t{1} << 62;
    send_list bad;
    // 1 << 62 is one more than the largest value a QUIC varint can carry, so this setting could
    // not be encoded.
    EXPECT_EQ(kvr_h3_frm_write_settings(&bad.head, &s, 0), -KVR_EPARAM);
    EXPECT_TRUE(bad.bufs().empty());
}

TEST(H3FrameWrite, HeadersHeaderSizesAndOwnership) {
    // The lengths lie on both sides of the varint size steps: 63 still fits one byte (3f), 64
    // takes two (4040), 16383 is the last for two (7fff) and 16384 takes four (80004000).
    const struct {
        size_t len;
        const char *prefix;
    } cases[] = {
        {1, "0101"},
        {63, "013f"},
        {64, "014040"},
        {16383, "017fff"},
        {16384, "0180004000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        kvr_var_buf_t *sec = kvr_var_buf_create(c.len);
        ASSERT_NE(sec, nullptr);
        ASSERT_EQ(kvr_var_buf_save_data(sec, std::string(c.len, 'h').data(), c.len), 0);
        send_list l;
        // On success the section belongs to the list, which is why it is not freed here; the
        // destructor of l does it.
        ASSERT_EQ(kvr_h3_frm_write_headers(&l.head, sec, 1), 0);
        const std::vector<std::string> bufs = l.bufs();
        ASSERT_EQ(bufs.size(), 2u);
        EXPECT_EQ(hex_of(bufs[0]), c.prefix);
        EXPECT_EQ(bufs[1], std::string(c.len, 'h'));
        // Header and section are separate buffers, and the fin asked for goes on the section only.
        // On the header it would end the stream before the section.
        EXPECT_EQ(l.fins(), (std::vector<uint8_t>{0, 1}));
        const std::string bytes = l.joined();
        // With the longest section the header is five bytes, so a cut after seven falls two bytes
        // into the payload. For the one-byte section the whole frame is shorter than the cut.
        const h3_frame_run r = h3_run_frames(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), {7});
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].type, KVR_H3_FRM_HEADERS);
        EXPECT_EQ(r.events[0].payload, std::string(c.len, 'h'));
    }
}

// Each allocation of the HEADERS writer failing in turn: the list stays
// empty and the section stays the caller's.
TEST(H3FrameWrite, HeadersAllocationFailureAppendsNothing) {
    // Moves the failure one allocation further each round. Once n is beyond the allocations the
    // writer makes, the call succeeds and the round checks the normal outcome instead.
    for (unsigned long n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        kvr_var_buf_t *sec = kvr_var_buf_create(4);
        ASSERT_EQ(kvr_var_buf_save_data(sec, "\0\0ab", 4), 0);
        send_list l;
        kvr_test_alloc_fail_at(n);
        const int ret = kvr_h3_frm_write_headers(&l.head, sec, 0);
        // Turned off before the checks, which allocate as well.
        kvr_test_alloc_fail_at(0);
        if (ret == 0) {
            EXPECT_EQ(l.bufs().size(), 2u);
            // After a success the list owns sec and frees it, so the kvr_var_buf_free below must
            // be skipped or the buffer would be freed twice.
            continue;
        }
        EXPECT_TRUE(ret == -KVR_EMALLOC || ret == -1) << ret;
        EXPECT_TRUE(l.bufs().empty());
        kvr_var_buf_free(sec);
    }
}

TEST(H3FrameWrite, EmptyHeadersSectionRefused) {
    // The buffer has room for one byte but nothing was saved in it. It is the data length that
    // counts, and the refused section is still the caller's to free.
    kvr_var_buf_t *sec = kvr_var_buf_create(1);
    send_list l;
    EXPECT_EQ(kvr_h3_frm_write_headers(&l.head, sec, 0), -KVR_H3_EPARAM);
    EXPECT_TRUE(l.bufs().empty());
    kvr_var_buf_free(sec);
}

TEST(H3FrameWrite, BidiStreamType) {
    send_list l;
    ASSERT_EQ(kvr_h3_ext_frm_write_bidi_stream_type(&l.head, KVR_H3_BIDI_STREAM_TYPE_BYTESTREAM, 0), 0);
    ASSERT_EQ(kvr_h3_ext_frm_write_bidi_stream_type(&l.head, KVR_H3_BIDI_STREAM_TYPE_REQUEST, 1), 0);
    // The refused value comes after two good writes to the same list, so the count of two below
    // also proves that the refusal queued nothing.
    EXPECT_EQ(kvr_h3_ext_frm_write_bidi_stream_type(&l.head, 2, 0), -KVR_EPARAM);
    const std::vector<std::string> bufs = l.bufs();
    ASSERT_EQ(bufs.size(), 2u);
    EXPECT_EQ(hex_of(bufs[0]), "200101");
    EXPECT_EQ(hex_of(bufs[1]), "200100");
    EXPECT_EQ(l.fins(), (std::vector<uint8_t>{0, 1}));
    const std::string bytes = l.joined();
    const h3_frame_run r = h3_run_frames(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), {});
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].value, 1u);
    EXPECT_EQ(r.events[1].value, 0u);
}

// ---- stream types ----

TEST(H3StreamType, WireTypesMapToOurOwn) {
    // Only 0 to 3 have a meaning of their own in this table. The two largest 64-bit values exceed
    // what a varint can carry, yet the mapping must be defined for them too and not confuse them
    // with a known type.
    const struct {
        uint64_t wire;
        kvr_h3_stream_type_t type;
    } cases[] = {
        {0x0, KVR_H3_STREAM_TYPE_CONTROL},
        {0x1, KVR_H3_STREAM_TYPE_PUSH},
        {0x2, KVR_H3_STREAM_TYPE_QPACK_ENCODER},
        {0x3, KVR_H3_STREAM_TYPE_QPACK_DECODER},
        // Our internal codes are not wire types.
        {0x10, KVR_H3_STREAM_TYPE_UNI_IGNORED},
        {0x20, KVR_H3_STREAM_TYPE_UNI_IGNORED},
        {0x21, KVR_H3_STREAM_TYPE_UNI_IGNORED},
        {0x4, KVR_H3_STREAM_TYPE_UNI_IGNORED},
        {UINT64_MAX, KVR_H3_STREAM_TYPE_UNI_IGNORED},
        {UINT64_MAX - 1, KVR_H3_STREAM_TYPE_UNI_IGNORED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_h3_uni_stream_type_from_wire(c.wire), c.type) << c.wire;
    }
}

} // namespace
