/*
 * Checks the Huffman encoder and the resumable decoder against known encodings, round trips and
 * malformed input. The encoding helper verifies the announced length on the way. The decoding
 * helpers drive one context through a chosen split of the input and a chosen output size, and
 * return the text with the error that stopped them. Tests about empty input, full output and the
 * end flag call the decoder directly, because they need its consumed and written counts. A context
 * is initialised once per string and then kept across calls, since it holds the partly read code.
 */
#include "src/common/utils/huffman/kvr_huffman.h"

#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <string>
#include <vector>

#include "tests/support/kvr_test_hex.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes from_hex(const std::string &hex) {
    const auto v = kvr_test_from_hex(hex);
    return bytes(v.begin(), v.end());
}

bytes encode(const std::string &s) {
    const auto *src = reinterpret_cast<const unsigned char *>(s.data());
    // One spare byte filled with 0xaa sits behind the announced length. It must survive the
    // encoding and is popped before the result is returned.
    bytes out(kvr_huffman_enc_len(src, s.size()) + 1, 0xaa);
    unsigned char *end = kvr_huffman_enc(out.data(), src, s.size());
    EXPECT_EQ(static_cast<size_t>(end - out.data()), out.size() - 1);
    EXPECT_EQ(out.back(), 0xaa) << "wrote past the announced length";
    out.pop_back();
    return out;
}

struct decoded {
    std::string text;
    ssize_t err = 0; // 0, or the negative result that ended decoding
};

// Feeds input in pieces of the given sizes (the last piece with fin) through
// an output buffer of out_size bytes, resubmitting whatever a call left
// unconsumed, the way a stream reader does.
decoded decode_chunked(const bytes &in, const std::vector<size_t> &pieces, size_t out_size) {
    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    decoded d;
    std::vector<unsigned char> out(out_size);
    size_t pos = 0;
    for (size_t k = 0; k < pieces.size(); k++) {
        const size_t piece_end = pos + pieces[k];
        // fin stays set for every call on the last piece, including those that resubmit its
        // leftover bytes.
        const int fin = k + 1 == pieces.size();
        // The body runs at least once, so an empty piece still reaches the decoder and an empty
        // last piece still delivers fin.
        do {
            // Starts above the buffer sizes used here, so a decoder that leaves it unset fails the
            // check below.
            size_t written = 99999;
            const ssize_t r = kvr_huffman_dec(&ctx, out.data(), out.size(), in.data() + pos, piece_end - pos, fin,
                                              &written);
            EXPECT_LE(written, out.size());
            // Appended before the error check, so symbols decoded ahead of a failure are kept in
            // the result.
            d.text.append(reinterpret_cast<const char *>(out.data()), written);
            if (r < 0) {
                d.err = r;
                return d;
            }
            EXPECT_LE(static_cast<size_t>(r), piece_end - pos);
            // Consuming nothing is legal if a symbol was written, because a byte can fill the
            // output halfway through. Only a call that does neither would make this loop endless.
            if (r == 0 && written == 0 && pos < piece_end) {
                ADD_FAILURE() << "no progress";
                return d;
            }
            pos += static_cast<size_t>(r);
        } while (pos < piece_end);
    }
    return d;
}

decoded decode_whole(const bytes &in) { return decode_chunked(in, {in.size()}, in.size() * 8 / 5 + 1); }

// RFC 7541 C.4 (requests) and C.6 (responses) Huffman-coded literals.
const struct {
    const char *text;
    const char *hex;
} kRfcStrings[] = {
    {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
    {"no-cache", "a8eb10649cbf"},
    {"custom-key", "25a849e95ba97d7f"},
    {"custom-value", "25a849e95bb8e8b4bf"},
    {"302", "6402"},
    {"307", "640eff"},
    {"private", "aec3771a4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07abe941054d444a8200595040b8166e084a62d1bff"},
    {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
    {"gzip", "9bd9ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
};

TEST(Huffman, EncodesRfcStrings) {
    for (const auto &c : kRfcStrings) {
        const bytes want = from_hex(c.hex);
        const auto *src = reinterpret_cast<const unsigned char *>(c.text);
        EXPECT_EQ(kvr_huffman_enc_len(src, std::string(c.text).size()), want.size()) << c.text;
        EXPECT_EQ(encode(c.text), want) << c.text;
    }
}

TEST(Huffman, DecodesRfcStrings) {
    for (const auto &c : kRfcStrings) {
        const bytes in = from_hex(c.hex);
        const decoded d = decode_whole(in);
        EXPECT_EQ(d.err, 0) << c.text;
        EXPECT_EQ(d.text, c.text);
        // Byte by byte into a 1-byte buffer gives the same.
        const decoded slow = decode_chunked(in, std::vector<size_t>(in.size(), 1), 1);
        EXPECT_EQ(slow.err, 0) << c.text;
        EXPECT_EQ(slow.text, c.text);
    }
}

// A few codes straight from the RFC's table, MSB-aligned with 1-bit padding.
TEST(Huffman, SingleSymbolCodes) {
    // For example, 'a' is 00011, and three 1 bits fill the byte to 00011111, which is 1f.
    const struct {
        unsigned char sym;
        const char *hex;
    } cases[] = {
        {0x00, "ffc7"},     // 13 bits 1ff8
        {'0', "07"},        // 5 bits 0
        {'a', "1f"},        // 5 bits 3
        {' ', "53"},        // 6 bits 14
        {'&', "f8"},        // 8 bits f8
        {0x0a, "fffffff3"}, // 30 bits 3ffffffc
        {0xff, "fffffbbf"}, // 26 bits 3ffffee
        {0x80, "fffe6f"},   // 20 bits fffe6
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(std::string(1, static_cast<char>(c.sym))), from_hex(c.hex)) << int{c.sym};
    }
}

TEST(Huffman, EverySymbolAndPairRoundTrips) {
    for (int a = 0; a < 256; a++) {
        const std::string one(1, static_cast<char>(a));
        const bytes enc = encode(one);
        ASSERT_GE(enc.size(), 1u);
        // Codes run from 5 to 30 bits, so one padded symbol takes 1 to 4 bytes.
        ASSERT_LE(enc.size(), 4u);
        const decoded d = decode_whole(enc);
        EXPECT_EQ(d.err, 0) << a;
        EXPECT_EQ(d.text, one) << a;
        // Pairs put every code at every bit offset of a byte.
        for (int b = 0; b < 256; b++) {
            const std::string two = one + static_cast<char>(b);
            const decoded d2 = decode_whole(encode(two));
            ASSERT_EQ(d2.err, 0) << a << " " << b;
            ASSERT_EQ(d2.text, two) << a << " " << b;
        }
    }
}

TEST(Huffman, EmptyString) {
    EXPECT_EQ(kvr_huffman_enc_len(nullptr, 0), 0u);
    unsigned char out[1] = {0xaa};
    // With no input the encoder returns the start pointer itself and adds no padding byte, so the
    // 0xaa stays.
    EXPECT_EQ(kvr_huffman_enc(out, nullptr, 0), out);
    EXPECT_EQ(out[0], 0xaa);

    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    // Preset to a nonzero value so that the check for 0 proves the decoder stored it.
    size_t written = 7;
    EXPECT_EQ(kvr_huffman_dec(&ctx, out, sizeof(out), nullptr, 0, 1, &written), 0);
    EXPECT_EQ(written, 0u);
}

// Every split of the input into pieces, with every output size from 1 byte up.
TEST(Huffman, DecodesAnyChunkingAndOutputSize) {
    // The explicit length 6 is needed because the third text begins with a NUL byte.
    const std::string texts[] = {"no-cache", "www.example.com", std::string("\x00\xff\x0a\x80 ~", 6)};
    for (const std::string &text : texts) {
        const bytes enc = encode(text);
        const size_t n = enc.size();
        // Keeps the loop below to at most 2^15 splits and its shifts well inside 32 bits.
        ASSERT_LE(n, 16u);
        // Bit i - 1 of cuts puts a boundary before byte i. With n = 4 and cuts = 5 (binary 101),
        // boundaries fall before bytes 1 and 3, giving pieces of 1, 2 and 1 bytes.
        for (uint32_t cuts = 0; cuts < (1u << (n - 1)); cuts++) {
            std::vector<size_t> pieces;
            size_t last = 0;
            for (size_t i = 1; i < n; i++) {
                if (cuts & (1u << (i - 1))) {
                    pieces.push_back(i - last);
                    last = i;
                }
            }
            pieces.push_back(n - last);
            // The last two sizes cover an output that the text fills exactly and one with a byte
            // to spare.
            for (size_t out_size : {size_t{1}, size_t{2}, size_t{3}, text.size(), text.size() + 1}) {
                const decoded d = decode_chunked(enc, pieces, out_size);
                ASSERT_EQ(d.err, 0) << text << " cuts " << cuts << " out " << out_size;
                ASSERT_EQ(d.text, text) << "cuts " << cuts << " out " << out_size;
            }
        }
    }
}

TEST(Huffman, FullOutputAfterHighNibbleResumesWithLowNibble) {
    // '0' '0' is 00000 00000 + 111111: the first symbol comes out of the
    // high nibble of the first byte and the second out of its low half and the next.
    const bytes enc = encode("00");
    ASSERT_EQ(enc, from_hex("003f"));
    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    unsigned char out = 0;
    size_t written = 0;
    // The first 4 bits emit nothing, the low nibble emits '0' after 1 bit.
    EXPECT_EQ(kvr_huffman_dec(&ctx, &out, 1, enc.data(), enc.size(), 1, &written), 1);
    EXPECT_EQ(written, 1u);
    // Next the high nibble 0011 completes the second '0'; the output is full
    // again, so that byte stays unconsumed.
    EXPECT_EQ(kvr_huffman_dec(&ctx, &out, 1, enc.data() + 1, 1, 1, &written), 0);
    EXPECT_EQ(written, 1u);
    // The high nibble is already used up, so resubmitting the same byte must continue with its low
    // nibble. The six 1 bits then left over are valid padding, so the last call consumes the byte
    // and writes nothing.
    EXPECT_EQ(ctx.high_bits, 0);
    EXPECT_EQ(kvr_huffman_dec(&ctx, &out, 1, enc.data() + 1, 1, 1, &written), 1);
    EXPECT_EQ(written, 0u);
}

TEST(Huffman, ZeroOutputWritesNothing) {
    const bytes enc = encode("no-cache");
    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    size_t written = 5;
    // No room means nothing is consumed, and fin does not turn the unread input into an error.
    EXPECT_EQ(kvr_huffman_dec(&ctx, nullptr, 0, enc.data(), enc.size(), 1, &written), 0);
    EXPECT_EQ(written, 0u);
    // Runs on a fresh context, showing that the same bytes decode once there is room for one
    // symbol.
    EXPECT_EQ(decode_chunked(enc, {enc.size()}, 1).text, "no-cache");
}

TEST(Huffman, RejectsInvalidInput) {
    // Two failures are told apart. Thirty 1 bits in a row form the EOS code and fail during
    // decoding, while input that stops inside a code, or with padding that is too long or not all
    // 1 bits, fails at the end. "1e" is 'a' (00011) followed by 110, and "fffe" is only the start
    // of longer codes such as fffe6.
    const struct {
        const char *name;
        const char *hex;
        ssize_t err;
    } cases[] = {
        {"EOS code", "ffffffff", -KVR_QPACK_HUFFMAN_DEC_ERROR},
        {"EOS after a symbol", "1fffffffff", -KVR_QPACK_HUFFMAN_DEC_ERROR},
        {"eight padding bits", "1fff", -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR},
        {"padding only", "ff", -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR},
        {"padding with a 0 bit", "1e", -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR},
        {"zero padding", "18", -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR},
        {"truncated long code", "fffe", -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR},
    };
    for (const auto &c : cases) {
        const bytes in = from_hex(c.hex);
        EXPECT_EQ(decode_whole(in).err, c.err) << c.name;
        // The error must not depend on how input arrives: size 1 makes the decoder stop on full
        // output, size 64 never fills.
        for (size_t out_size : {size_t{1}, size_t{64}}) {
            std::vector<size_t> bytewise(in.size(), 1);
            EXPECT_EQ(decode_chunked(in, bytewise, out_size).err, c.err) << c.name;
        }
    }
}

TEST(Huffman, PaddingIsCheckedOnlyAtFin) {
    const bytes in = from_hex("1fff"); // 'a' then 11 one bits
    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    unsigned char out[8];
    size_t written = 0;
    // Without fin the trailing 1 bits may still be the start of a long code, so both bytes are
    // consumed and 'a' is delivered.
    EXPECT_EQ(kvr_huffman_dec(&ctx, out, sizeof(out), in.data(), in.size(), 0, &written), 2);
    EXPECT_EQ(written, 1u);
    // No new input is given, so the error comes purely from the state the context kept.
    EXPECT_EQ(kvr_huffman_dec(&ctx, out, sizeof(out), nullptr, 0, 1, &written), -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR);
}

} // namespace
