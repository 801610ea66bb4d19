// Huffman decoding does not depend on how the input is split or how small the
// output buffer is, and encoding any bytes decodes back to them.
// Input: one byte for the output size, one seeding the piece sizes, then the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/common/utils/huffman/kvr_huffman.h"

namespace {

struct result {
    std::string text;
    ssize_t err = 0;
};

result decode(const uint8_t *in, size_t len, size_t out_size, uint32_t seed) {
    kvr_huffman_dec_ctx ctx;
    kvr_huffman_dec_ctx_init(&ctx);
    std::vector<unsigned char> out(out_size);
    result r;
    size_t pos = 0;
    do {
        // Piece sizes from a small LCG: 0 to 7 bytes, the rest at once when seed is 0.
        seed = seed * 1103515245u + 12345u;
        const size_t piece = seed == 12345u ? len - pos : std::min<size_t>((seed >> 16) % 8, len - pos);
        const size_t piece_end = pos + piece;
        const int fin = piece_end == len;
        do {
            size_t written = 0;
            const ssize_t n = kvr_huffman_dec(&ctx, out.data(), out.size(), in + pos, piece_end - pos, fin, &written);
            if (written > out.size()) {
                std::abort();
            }
            r.text.append(reinterpret_cast<const char *>(out.data()), written);
            if (n < 0) {
                r.err = n;
                return r;
            }
            if (static_cast<size_t>(n) > piece_end - pos || (n == 0 && written == 0 && pos < piece_end)) {
                std::abort();
            }
            pos += static_cast<size_t>(n);
        } while (pos < piece_end);
    } while (pos < len);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t out_size = 1 + data[0] % 16;
    const uint32_t seed = data[1];
    const uint8_t *payload = data + 2;
    const size_t len = size - 2;

    // Any input: pieces and a small buffer give what one call with room gives.
    const result whole = decode(payload, len, len * 2 + 1, 0);
    const result pieces = decode(payload, len, out_size, seed);
    if (whole.err != pieces.err || whole.text != pieces.text) {
        std::abort();
    }

    // Round trip of the input as plain text.
    std::vector<unsigned char> enc(kvr_huffman_enc_len(payload, len) + 1);
    const unsigned char *end = kvr_huffman_enc(enc.data(), payload, len);
    if (static_cast<size_t>(end - enc.data()) != enc.size() - 1) {
        std::abort();
    }
    const result back = decode(enc.data(), enc.size() - 1, out_size, seed);
    if (back.err != 0 || back.text.size() != len || std::memcmp(back.text.data(), payload, len) != 0) {
        std::abort();
    }
    return 0;
}
