// Prefixed integers and string literals: the published vectors, limits,
// and the same result however the input is split.
#include <gtest/gtest.h>

#include <string>

#include "src/qpack/kvr_prefixed.h"
#include "tests/qpack/qpack_test_util.h"

namespace {

struct int_case {
    uint64_t value;
    size_t prefix;
    const char *wire;
};

// RFC 7541 C.1 and the edges of the first byte.
const int_case kIntCases[] = {
    {10, 5, "0a"},
    {1337, 5, "1f9a0a"},
    {42, 8, "2a"},
    {31, 5, "1f00"},
    {30, 5, "1e"},
    {127, 7, "7f00"},
    {(uint64_t{1} << 62) - 1, 8, "ff80feffffffffffff3f"},
};

// Feeds bytes one call per piece, the pieces cut at `cuts`.
int read_int_pieces(kvr_prefixed_int_t *p, const std::string &wire, size_t cut, bool &fin) {
    int f = 0;
    size_t pos = 0;
    for (size_t end : {cut, wire.size()}) {
        const ssize_t n = kvr_prefixed_int_read(p, u8(wire) + pos, u8(wire) + end, &f);
        if (n < 0) {
            return static_cast<int>(n);
        }
        pos += static_cast<size_t>(n);
        if (f) {
            break;
        }
    }
    fin = f != 0;
    return static_cast<int>(pos);
}

TEST(QpackPrefixedInt, VectorsWriteAndReadSplitAnywhere) {
    for (const auto &c : kIntCases) {
        const std::string wire = unhex(c.wire);
        kvr_var_buf_t *b = kvr_var_buf_create(1);
        ASSERT_EQ(kvr_qpack_put_int(b, 0, c.value, c.prefix), 0);
        EXPECT_EQ(hex(as_str(b)), c.wire);
        EXPECT_EQ(kvr_prefixed_int_put_len(c.value, c.prefix), wire.size());
        kvr_var_buf_free(b);
        for (size_t cut = 0; cut <= wire.size(); cut++) {
            kvr_prefixed_int_t p;
            kvr_prefixed_int_init(&p, c.prefix);
            bool fin = false;
            EXPECT_EQ(read_int_pieces(&p, wire, cut, fin), static_cast<int>(wire.size())) << c.wire << " cut " << cut;
            EXPECT_TRUE(fin);
            EXPECT_EQ(p.value, c.value);
        }
    }
}

TEST(QpackPrefixedInt, KeepsOpcodeBitsAndIgnoresThemWhenReading) {
    uint8_t out[4] = {0xE0, 0, 0, 0};
    EXPECT_EQ(kvr_prefixed_int_put(out, 10, 5) - out, 1);
    EXPECT_EQ(out[0], 0xEA);
    kvr_prefixed_int_t p;
    kvr_prefixed_int_init(&p, 5);
    int fin = 0;
    EXPECT_EQ(kvr_prefixed_int_read(&p, out, out + 1, &fin), 1);
    EXPECT_EQ(p.value, 10u);
}

TEST(QpackPrefixedInt, EmptyInputReadsNothing) {
    kvr_prefixed_int_t p;
    kvr_prefixed_int_init(&p, 5);
    const uint8_t b = 0;
    int fin = 1;
    EXPECT_EQ(kvr_prefixed_int_read(&p, &b, &b, &fin), 0);
    EXPECT_EQ(fin, 0);
    // A full first byte alone is not an integer yet.
    const uint8_t full = 0x1F;
    EXPECT_EQ(kvr_prefixed_int_read(&p, &full, &full + 1, &fin), 1);
    EXPECT_EQ(fin, 0);
    const uint8_t last = 0x00;
    EXPECT_EQ(kvr_prefixed_int_read(&p, &last, &last + 1, &fin), 1);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(p.value, 31u);
}

TEST(QpackPrefixedInt, RefusesValuesPastTheLimit) {
    const char *bad[] = {
        "ff81feffffffffffff3f",     // 2^62
        "ff80feffffffffffff7f",     // high bits in the last group
        "ff8080808080808080808001", // a continuation past 63 bits
        "ff80ffffffffffffffffff01", // the shift itself would lose bits
    };
    for (const char *h : bad) {
        const std::string wire = unhex(h);
        kvr_prefixed_int_t p;
        kvr_prefixed_int_init(&p, 8);
        int fin = 0;
        EXPECT_EQ(kvr_prefixed_int_read(&p, u8(wire), u8(wire) + wire.size(), &fin), -KVR_QPACK_DECODER_VARINT_ERROR)
            << h;
    }
}

struct str_reader {
    kvr_prefixed_str_t *p = kvr_prefixed_str_pctx_create(KVR_QPACK_STR_BUF_INIT, KVR_QPACK_MAX_STR_LEN);
    ~str_reader() { kvr_prefixed_str_free(p); }
    std::string text() const { return std::string(reinterpret_cast<const char *>(p->value.data), p->value.data_len); }
};

// Reads wire through pieces of `piece` bytes; returns the last result.
int read_str(str_reader &r, const std::string &wire, size_t prefix, size_t piece, bool &fin) {
    kvr_prefixed_str_init(r.p, prefix);
    size_t pos = 0;
    int f = 0;
    while (pos < wire.size() && !f) {
        const size_t n = std::min(piece, wire.size() - pos);
        const ssize_t used = kvr_parse_prefixed_str(r.p, u8(wire) + pos, n, &f);
        if (used < 0) {
            return static_cast<int>(used);
        }
        if (static_cast<size_t>(used) != n && !f) {
            return -1000;
        }
        pos += static_cast<size_t>(used);
    }
    fin = f != 0;
    return static_cast<int>(pos);
}

TEST(QpackPrefixedStr, RoundTripPlainAndHuffmanInAnyPieces) {
    const std::string texts[] = {"", "a", "no-cache", "custom-value", std::string(300, 'z'),
                                 std::string("\x00\xff\x7f bin", 7)};
    for (const std::string &t : texts) {
        for (size_t prefix : {3, 5, 7}) {
            kvr_var_buf_t *b = kvr_var_buf_create(1);
            ASSERT_EQ(kvr_write_prefixed_str(b, 0, u8(t), t.size(), prefix), 0);
            const std::string wire = as_str(b);
            kvr_var_buf_free(b);
            const bool huff = (static_cast<uint8_t>(wire[0]) >> prefix) & 1;
            EXPECT_EQ(huff, !t.empty() && kvr_huffman_enc_len(u8(t), t.size()) < t.size());
            for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, wire.size()}) {
                str_reader r;
                bool fin = false;
                ASSERT_EQ(read_str(r, wire, prefix, piece, fin), static_cast<int>(wire.size()));
                EXPECT_TRUE(fin);
                EXPECT_EQ(r.text(), t);
                EXPECT_EQ(r.p->value.data[r.p->value.data_len], '\0');
            }
        }
    }
}

TEST(QpackPrefixedStr, EqualHuffmanLengthIsWrittenPlain) {
    // '&' has an 8-bit code: "&&&&" is 4 bytes either way.
    kvr_var_buf_t *b = kvr_var_buf_create(1);
    ASSERT_EQ(kvr_write_prefixed_str(b, 0, u8(std::string("&&&&")), 4, 7), 0);
    EXPECT_EQ(hex(as_str(b)), "0426262626");
    kvr_var_buf_free(b);
}

TEST(QpackPrefixedStr, OpcodeByteSurvivesBufferGrowth) {
    // The buffer is full when the string is written: the first byte must
    // still carry the caller's pattern bits after the buffer moves.
    kvr_var_buf_t *b = kvr_var_buf_create(1);
    ASSERT_EQ(kvr_var_buf_save_data(b, "x", 1), 0);
    ASSERT_EQ(kvr_write_prefixed_str(b, 0x40, u8(std::string("&&&")), 3, 5), 0);
    EXPECT_EQ(hex(as_str(b)), "7843262626");
    kvr_var_buf_free(b);
}

TEST(QpackPrefixedStr, LengthLimits) {
    struct {
        std::string wire;
        int result;
    } cases[] = {
        // 32768 plain octets pass, 32769 fail before any octet is read.
        {unhex("7f81ff01") + std::string(32768, 'a'), 32768 + 4},
        {unhex("7f82ff01"), -QPACK_DECOMPRESSION_FAILED},
        // A Huffman length of 65537 fails at once.
        {unhex("ff82ff03"), -QPACK_DECOMPRESSION_FAILED},
    };
    for (auto &c : cases) {
        str_reader r;
        bool fin = false;
        EXPECT_EQ(read_str(r, c.wire, 7, c.wire.size(), fin), c.result);
    }
    // Huffman text that decodes past 32768 bytes fails: 'a' is 5 bits, so
    // 20481 bytes of 'a' codes hold 32769 symbols.
    std::string text(32769, 'a');
    kvr_var_buf_t *b = kvr_var_buf_create(1);
    ASSERT_EQ(kvr_write_prefixed_str(b, 0, u8(text), text.size(), 7), 0);
    str_reader r;
    bool fin = false;
    EXPECT_EQ(read_str(r, as_str(b), 7, 1000, fin), -QPACK_DECOMPRESSION_FAILED);
    EXPECT_LE(r.p->value.buf_len, KVR_QPACK_STR_BUF_LIMIT);
    kvr_var_buf_free(b);
}

TEST(QpackPrefixedStr, BadHuffmanPaddingFails) {
    const char *bad[] = {
        "81fe",   // 7 padding bits with a 0 among them
        "82ffff", // 16 bits of padding
        "8100",   // ends inside a symbol
    };
    for (const char *h : bad) {
        str_reader r;
        bool fin = false;
        EXPECT_EQ(read_str(r, unhex(h), 7, 1, fin), -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR) << h;
    }
    // A full EOS code inside the string.
    str_reader r;
    bool fin = false;
    EXPECT_EQ(read_str(r, unhex("84ffffffff"), 7, 2, fin), -KVR_QPACK_HUFFMAN_DEC_ERROR);
}

// A Huffman string read in one piece goes by whole codes, in pieces by
// nibbles: both agree on every input, valid or not.
TEST(QpackPrefixedStr, WholeAndPieceHuffmanDecodingAgree) {
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 20000; i++) {
        std::string payload;
        const size_t n = next() % 24;
        for (size_t k = 0; k < n; k++) {
            // Mostly ones, so that padding, long codes and EOS come up.
            payload += static_cast<char>(next() % 3 == 0 ? next() : 0xff ^ (1u << (next() % 8)) * (next() % 2));
        }
        const std::string wire = std::string(1, static_cast<char>(0x80 | n)) + payload;
        str_reader whole, pieces;
        bool f1 = false, f2 = false;
        const int r1 = read_str(whole, wire, 7, wire.size(), f1);
        const int r2 = read_str(pieces, wire, 7, 1, f2);
        ASSERT_EQ(r1, r2) << hex(wire);
        if (r1 >= 0) {
            ASSERT_EQ(whole.text(), pieces.text()) << hex(wire);
        }
    }
}

// The same over Huffman-coded header-like text, whose short codes take the
// whole-string reader's two-symbol steps, sometimes with one bit flipped
// or the last byte cut.
TEST(QpackPrefixedStr, WholeAndPieceHuffmanDecodingAgreeOnText) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-_./:;=,%ABCDEFGHIJKLMNOPQRSTUVWXYZ\"(){}<>?!#&*+@[]^|~\\\t";
    uint32_t seed = 777;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 5000; i++) {
        std::string text;
        const size_t n = next() % 90;
        for (size_t k = 0; k < n; k++) {
            // Mostly lowercase and digits, as in real values.
            text += next() % 4 != 0 ? kChars[next() % 36] : kChars[next() % (sizeof(kChars) - 1)];
        }
        std::string payload(kvr_huffman_enc_len(u8(text), text.size()), '\0');
        kvr_huffman_enc(reinterpret_cast<unsigned char *>(payload.data()), u8(text), text.size());
        const uint32_t damage = next() % 4;
        if (damage == 1 && !payload.empty()) {
            payload[next() % payload.size()] ^= static_cast<char>(1u << (next() % 8));
        } else if (damage == 2 && !payload.empty()) {
            payload.pop_back();
        }
        if (payload.size() > 126) {
            continue;
        }
        const std::string wire = std::string(1, static_cast<char>(0x80 | payload.size())) + payload;
        str_reader whole, pieces;
        bool f1 = false, f2 = false;
        const int r1 = read_str(whole, wire, 7, wire.size(), f1);
        const int r2 = read_str(pieces, wire, 7, 1, f2);
        ASSERT_EQ(r1, r2) << hex(wire);
        if (r1 >= 0) {
            ASSERT_EQ(whole.text(), pieces.text()) << hex(wire);
            if (damage == 0) {
                ASSERT_EQ(whole.text(), text);
            }
        }
    }
}

TEST(QpackPrefixedStr, ZeroLengthCompletesWithTheLength) {
    str_reader r;
    kvr_prefixed_str_init(r.p, 7);
    const uint8_t b = 0x00;
    int fin = 0;
    EXPECT_EQ(kvr_parse_prefixed_str(r.p, &b, 1, &fin), 1);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(r.p->value.data_len, 0u);
    EXPECT_EQ(r.p->value.data[0], '\0');
}

} // namespace
