// Field-section prefix, field lines and both instruction streams: wire
// bytes of the writers, the checks on indexes, and parsers that give the same
// result however their input is split.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/qpack/kvr_rep.h"
#include "tests/qpack/qpack_test_util.h"

namespace {

// Hands the writer a fresh buffer and returns what it wrote as a string, taken before the buffer
// is freed. It returns a value, so it can only use EXPECT: a writer that fails is reported here,
// and the caller still goes on with whatever bytes were written.
std::string written(const std::function<int(kvr_var_buf_t *)> &w) {
    kvr_var_buf_t *b = kvr_var_buf_create(1);
    EXPECT_EQ(w(b), 0);
    std::string s = as_str(b);
    kvr_var_buf_free(b);
    return s;
}

TEST(QpackRep, WriterBytes) {
    // Each expected string can be worked out by hand. For a prefix with 100 entries, a count of 3
    // is sent as 3 mod 200 + 1 = 04; Base 5 is 2 above the count, giving 02, while Base 1 is below
    // it, so the sign bit is set and 3 - 1 - 1 = 1 is sent, giving 81. Capacity 4096 fills the
    // five-bit prefix with 31 and leaves 4065 = 31 x 128 + 97, hence e1 1f. The character & takes
    // eight bits in the Huffman code too, so coding saves nothing and it stays raw as 26.
    struct {
        std::function<int(kvr_var_buf_t *)> w;
        const char *hex;
    } cases[] = {
        {[](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 100, 3, 5); }, "0402"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 100, 3, 1); }, "0481"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 100, 0, 7); }, "0007"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 6, 4, 4); }, "0500"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_indexed(b, 0, 0); }, "80"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_indexed_pb(b, 1); }, "11"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_indexed(b, 1, 17); }, "d1"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_literal_with_name_ref(b, 1, 1, 1, 3, u8(std::string("&&&"))); },
         "7103262626"},
        {[](kvr_var_buf_t *b) { return kvr_rep_write_literal_with_pb_name_ref(b, 1, 2, 0, nullptr); }, "0a00"},
        {[](kvr_var_buf_t *b) {
             return kvr_rep_write_literal_name_value(b, 1, 2, u8(std::string("&&")), 1, u8(std::string("&")));
         },
         "3226260126"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_set_dtable_cap(b, 4096); }, "3fe11f"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_set_dtable_cap(b, 220); }, "3fbd01"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_insert_name_ref(b, 0, 1, u8(std::string("&")), 1); }, "810126"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_insert_literal_name(b, u8(std::string("&")), 1, nullptr, 0); },
         "412600"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_dup(b, 2); }, "02"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_section_ack(b, 4); }, "84"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_stream_cancel(b, 8); }, "48"},
        {[](kvr_var_buf_t *b) { return kvr_ins_write_icnt_increment(b, 1); }, "01"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(written(c.w)), c.hex);
    }
    // A table with no entries cannot be referred to, and the count is encoded modulo twice the
    // entry number, which would be zero here. The writer has to refuse before it appends a single
    // byte.
    kvr_var_buf_t *b = kvr_var_buf_create(1);
    EXPECT_EQ(kvr_rep_write_prefix(b, 0, 1, 1), -KVR_EPARAM);
    EXPECT_EQ(b->data_len, 0u);
    kvr_var_buf_free(b);
}

TEST(QpackRep, FailedWriteAppendsNothing) {
    // The limit of four bytes leaves three after the one-byte duplicate. The insertion needs six:
    // one for the name index, one for the length and four for the value. Its first bytes would fit
    // by themselves, so a writer that appended part by part would be caught.
    kvr_var_buf_t *b = kvr_var_buf_create_with_limit(4, 4);
    ASSERT_EQ(kvr_ins_write_dup(b, 1), 0);
    // Integer and string do not fit together: neither is appended.
    EXPECT_EQ(kvr_ins_write_insert_name_ref(b, 1, 1, u8(std::string("&&&&")), 4), -KVR_EMALLOC);
    // Instructions follow one another on the stream with no outer framing, so half of one left in
    // the buffer would make the peer misread everything after it.
    EXPECT_EQ(hex(as_str(b)), "01");
    kvr_var_buf_free(b);
}

// The fields ric and base are compared only when ret is 0; for a refused prefix they are fillers.
// The field icnt is the decoder's own insert count, which it needs to undo the modulo in the
// encoded count.
struct prefix_case {
    uint64_t max_ents, icnt;
    const char *wire;
    int ret;
    uint64_t ric, base;
};

TEST(QpackRep, PrefixDecoding) {
    // With 6 entries the encoded count wraps at 12. At an insert count of 4 the decoder may accept
    // up to 4 + 6 = 10, so wire value 5 gives 4. At 13 the limit is 19, the last multiple of 12
    // below it is 12, and wire value 2 gives 13. For Base, 89 has the sign bit and 9, so 10 - 9 -
    // 1 = 0 is the lowest Base that still decodes.
    const prefix_case cases[] = {
        {100, 10, "0b00", 0, 10, 10},
        {100, 10, "ff0a00", -KVR_QPACK_DECODER_ERROR, 0, 0}, // 201 > 2 x MaxEntries
        {0, 0, "0100", -KVR_QPACK_DECODER_ERROR, 0, 0},      // no table, yet a count
        {6, 4, "0500", 0, 4, 4},
        {6, 13, "0200", 0, 13, 13}, // wrapped: 13 = 12 + 2 - 1
        {6, 0, "0c00", -KVR_QPACK_DECODER_ERROR, 0, 0}, // would need a count of 11 below FullRange
        {100, 10, "0000", 0, 0, 0},
        {100, 10, "0005", 0, 0, 5},
        {100, 10, "0b05", 0, 10, 15},
        {100, 10, "0b89", 0, 10, 0},
        {100, 10, "0b8a", -KVR_QPACK_DECODER_ERROR, 0, 0}, // Base -1
        {100, 10, "0080", -KVR_QPACK_DECODER_ERROR, 0, 0}, // Base -1 with no count
    };
    for (const auto &c : cases) {
        const std::string wire = unhex(c.wire);
        // The cut runs from 0 to the full length, so the first call may get nothing at all and
        // must then report 0 bytes used rather than an error.
        for (size_t cut = 0; cut <= wire.size(); cut++) {
            kvr_rep_ctx_t *ctx = kvr_rep_ctx_create(0);
            ssize_t a = kvr_rep_decode_prefix(ctx, c.max_ents, c.icnt, u8(wire), cut);
            // The second call continues in the same context from the byte after those the first
            // one used. It is skipped when the first call failed or had already completed the
            // prefix, so b then repeats the error or is 0.
            ssize_t b = a < 0 ? a
                        : kvr_rep_prefix_done(ctx) ? 0
                                                   : kvr_rep_decode_prefix(ctx, c.max_ents, c.icnt, u8(wire) + a, wire.size() - a);
            // Which call fails depends on where the cut falls: 0b8a cut after one byte is still
            // valid in the first call and turns bad only in the second. Either one may therefore
            // report the error.
            if (c.ret != 0) {
                EXPECT_TRUE(a == c.ret || b == c.ret) << c.wire << " cut " << cut;
            } else {
                ASSERT_GE(a, 0);
                EXPECT_EQ(static_cast<size_t>(a + b), wire.size()) << c.wire;
                EXPECT_TRUE(kvr_rep_prefix_done(ctx));
                EXPECT_EQ(kvr_rep_get_ric(ctx), c.ric) << c.wire;
                EXPECT_EQ(ctx->base.value, c.base) << c.wire;
            }
            kvr_rep_ctx_free(ctx);
        }
    }
}

TEST(QpackRep, FieldLinesSplitAnywhere) {
    // Required Insert Count 20, Base 10.
    const std::string prefix = written([](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 100, 20, 10); });
    // Whether sent raw as 200 bytes or Huffman coded as 175, the value is too long for the
    // seven-bit length prefix. The length spreads over more than one byte, and a split can fall
    // inside it.
    const std::string long_value(200, 'k');
    // Base 10 lies below the count of 20, so both directions of reference are possible: relative
    // index 3 means 10 - 3 - 1 = 6, and post-base index 9 means 10 + 9 = 19, the highest index the
    // count allows. The results are joined with |= so that one failing writer makes the final
    // value nonzero, which written() reports.
    const std::string lines = written([&](kvr_var_buf_t *b) {
        int r = kvr_rep_write_indexed(b, 1, 17);
        r |= kvr_rep_write_indexed(b, 0, 3);   // absolute 6
        r |= kvr_rep_write_indexed_pb(b, 9);   // absolute 19
        r |= kvr_rep_write_literal_with_name_ref(b, 1, 1, 1, 11, u8(std::string("/index.html")));
        r |= kvr_rep_write_literal_with_name_ref(b, 0, 0, 0, long_value.size(), u8(long_value)); // absolute 9
        r |= kvr_rep_write_literal_with_pb_name_ref(b, 1, 2, 3, u8(std::string("pb!")));         // absolute 12
        r |= kvr_rep_write_literal_name_value(b, 1, 10, u8(std::string("custom-key")), 12,
                                              u8(std::string("custom-value")));
        r |= kvr_rep_write_literal_name_value(b, 0, 1, u8(std::string("x")), 0, nullptr);
        return r;
    });
    // After the type come the static flag, the never-index bit and the index. Static indexes stay
    // as written, while dynamic ones are expected as absolute values. A line that refers to a name
    // leaves the name string empty, because no table is consulted here.
    const std::vector<line> want = {
        {KVR_REP_TYPE_INDEXED, 1, 0, 17, "", ""},
        {KVR_REP_TYPE_INDEXED, 0, 0, 6, "", ""},
        {KVR_REP_TYPE_POST_BASE_INDEXED, 0, 0, 19, "", ""},
        {KVR_REP_TYPE_NAME_REFERENCE, 1, 1, 1, "", "/index.html"},
        {KVR_REP_TYPE_NAME_REFERENCE, 0, 0, 9, "", long_value},
        {KVR_REP_TYPE_POST_BASE_NAME_REFERENCE, 0, 1, 12, "", "pb!"},
        {KVR_REP_TYPE_LITERAL, 0, 1, 0, "custom-key", "custom-value"},
        {KVR_REP_TYPE_LITERAL, 0, 0, 0, "x", ""},
    };
    // Piece size 1 puts a boundary after every byte, and the largest size covers the whole section
    // at once. The results must be equal for each size between.
    for (size_t piece = 1; piece <= prefix.size() + lines.size(); piece++) {
        int err = 0;
        EXPECT_EQ(parse_lines(prefix, lines, piece, err), want) << "piece " << piece;
        EXPECT_EQ(err, 0);
    }
}

TEST(QpackRep, IndexesOutsideTheSectionAreRefused) {
    struct {
        uint64_t ric, base;
        std::function<int(kvr_var_buf_t *)> w;
    } cases[] = {
        {5, 5, [](kvr_var_buf_t *b) { return kvr_rep_write_indexed(b, 0, 5); }},       // before the oldest
        {5, 3, [](kvr_var_buf_t *b) { return kvr_rep_write_indexed_pb(b, 2); }},       // at the count
        {5, 8, [](kvr_var_buf_t *b) { return kvr_rep_write_indexed(b, 0, 0); }},       // Base past the count
        {5, 3, [](kvr_var_buf_t *b) { return kvr_rep_write_literal_with_pb_name_ref(b, 0, 2, 0, nullptr); }},
        {0, 0, [](kvr_var_buf_t *b) { return kvr_rep_write_indexed(b, 0, 0); }},       // no dynamic reference allowed
        {5, 3, [](kvr_var_buf_t *b) { return kvr_rep_write_indexed_pb(b, (uint64_t{1} << 62) - 1); }}, // no wrap
    };
    for (const auto &c : cases) {
        const std::string prefix = written([&](kvr_var_buf_t *b) { return kvr_rep_write_prefix(b, 100, c.ric, c.base); });
        int err = 0;
        // The prefix itself is valid in each case, so the error can come only from the field line,
        // and the bad line must not be handed out before it is refused.
        EXPECT_TRUE(parse_lines(prefix, written(c.w), 1000, err).empty());
        EXPECT_EQ(err, -KVR_QPACK_DECODER_ERROR) << c.ric << " " << c.base;
    }
}

TEST(QpackRep, EncoderInstructionsSplitAnywhere) {
    const std::string big(1000, 'b');
    // Several numbers are chosen to outgrow their prefix: capacity 220 and duplicate index 40
    // exceed five bits, and name index 70 exceeds six. Their continuation bytes give the splits
    // more places to interrupt an integer.
    const std::string wire = written([&](kvr_var_buf_t *b) {
        int r = kvr_ins_write_set_dtable_cap(b, 220);
        r |= kvr_ins_write_insert_name_ref(b, 1, 0, u8(std::string("www.example.com")), 15);
        r |= kvr_ins_write_insert_name_ref(b, 0, 70, u8(big), big.size());
        r |= kvr_ins_write_insert_literal_name(b, u8(std::string("custom-key")), 10, u8(std::string("custom-value")),
                                               12);
        r |= kvr_ins_write_dup(b, 40);
        r |= kvr_ins_write_insert_literal_name(b, u8(std::string("e")), 1, nullptr, 0);
        return r;
    });
    // Here 70 and 40 come back exactly as written: this parser reports relative indexes and leaves
    // turning them into absolute ones to its caller.
    const std::vector<enc_ins> want = {
        {KVR_INS_TYPE_ENC_SET_DTABLE_CAP, 0, 0, 220, "", ""},
        {KVR_INS_TYPE_ENC_INSERT_NAME_REF, 1, 0, 0, "", "www.example.com"},
        {KVR_INS_TYPE_ENC_INSERT_NAME_REF, 0, 70, 0, "", big},
        {KVR_INS_TYPE_ENC_INSERT_LITERAL, 0, 0, 0, "custom-key", "custom-value"},
        {KVR_INS_TYPE_ENC_DUP, 0, 40, 0, "", ""},
        {KVR_INS_TYPE_ENC_INSERT_LITERAL, 0, 0, 0, "e", ""},
    };
    // The wire is hundreds of bytes long because of the big value, so a sample of piece sizes is
    // used instead of each possible one. It still has the two extremes, single bytes and
    // everything at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, wire.size()}) {
        int err = 0;
        EXPECT_EQ(parse_encoder_stream(wire, piece, err), want) << piece;
        EXPECT_EQ(err, 0);
    }
    // A failure of any kind is the encoder-stream error.
    int err = 0;
    // The capacity integer carries on through continuation bytes until it exceeds what a 62-bit
    // integer can hold.
    parse_encoder_stream(unhex("3fffffffffffffffffffff01"), 100, err);
    EXPECT_EQ(err, -QPACK_ENCODER_STREAM_ERROR);
    parse_encoder_stream(unhex("64ffffffff"), 100, err); // EOS in a Huffman name
    EXPECT_EQ(err, -QPACK_ENCODER_STREAM_ERROR);
}

TEST(QpackRep, DecoderInstructionsSplitAnywhere) {
    // Each kind of instruction appears twice, once with a number that fits in the first byte and
    // once with one that needs continuation bytes.
    const std::string wire = written([](kvr_var_buf_t *b) {
        int r = kvr_ins_write_section_ack(b, 4);
        r |= kvr_ins_write_section_ack(b, 1000000);
        r |= kvr_ins_write_stream_cancel(b, 8);
        r |= kvr_ins_write_stream_cancel(b, 300);
        r |= kvr_ins_write_icnt_increment(b, 1);
        r |= kvr_ins_write_icnt_increment(b, 12345);
        return r;
    });
    const std::vector<std::pair<int, uint64_t>> want = {
        {KVR_INS_TYPE_DEC_SECTION_ACK, 4},   {KVR_INS_TYPE_DEC_SECTION_ACK, 1000000},
        {KVR_INS_TYPE_DEC_STREAM_CANCEL, 8}, {KVR_INS_TYPE_DEC_STREAM_CANCEL, 300},
        {KVR_INS_TYPE_DEC_INSERT_CNT_INC, 1}, {KVR_INS_TYPE_DEC_INSERT_CNT_INC, 12345},
    };
    for (size_t piece = 1; piece <= wire.size(); piece++) {
        kvr_ins_dec_ctx_t *ctx = kvr_ins_decoder_ctx_create();
        std::vector<std::pair<int, uint64_t>> got;
        size_t pos = 0;
        while (pos < wire.size()) {
            const size_t n = std::min(piece, wire.size() - pos);
            // The parser stops at the end of an instruction, so it may use fewer bytes than it was
            // given. The loop moves on by the used count and offers the rest again; a half-read
            // instruction is kept in ctx between calls.
            const ssize_t used = kvr_ins_parse_decoder(u8(wire) + pos, n, ctx);
            ASSERT_GE(used, 0);
            pos += static_cast<size_t>(used);
            // The finished instruction has to be picked up before the next call, which starts the
            // following one in the same context. The number is in increment for an insert count
            // increment and in stream_id for the other two kinds.
            if (ctx->state == KVR_INS_DS_STATE_FINISH) {
                got.emplace_back(ctx->type, ctx->type == KVR_INS_TYPE_DEC_INSERT_CNT_INC ? ctx->increment.value
                                                                                          : ctx->stream_id.value);
            }
        }
        EXPECT_EQ(got, want) << piece;
        kvr_ins_decoder_ctx_free(ctx);
    }
}

} // namespace
