/*
 * Computes MD5 digests piece by piece: kvr_md5_init loads the starting state, kvr_md5_update may
 * then run many times with pieces of different sizes, and kvr_md5_final pads the message and
 * writes the digest. Between calls the context carries the four state words, the total byte count
 * and up to 63 bytes not yet compressed. The fill of that buffer is not stored but derived as
 * bytes % 64. Whole blocks are compressed straight from the caller's memory, and only split ones
 * go through the buffer. Finishing zeroes the context, so it needs kvr_md5_init before another
 * digest.
 */
#include "src/common/kvr_md5.h"

#include <array>
#include <bit>
#include <cstring>

#include "src/common/kvr_byte_order.h"

namespace {

// RFC 1321 table T: floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint32_t, 64> kT = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

void md5_block(kvr_md5_t *ctx, const unsigned char *block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = kvr_load_le<uint32_t>(block + 4 * i);
    }
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Each round reads all 16 words once in its own order; here i = 16, 17, 18 reads words
            // 1, 6, 11.
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // The round picks a group of four shifts and i % 4 the entry: i = 21 uses kShift[5], a
        // rotation by 9. The unsigned sum wraps modulo 2^32, as MD5 requires.
        const uint32_t rotated = std::rotl(a + f + kT[i] + x[g], kShift[(i / 16) * 4 + i % 4]);
        a = d;
        d = c;
        c = b;
        b += rotated;
    }
    // Adding onto the state from before the block chains each block to its predecessors.
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

}  // namespace

void kvr_md5_init(kvr_md5_t *ctx) {
    ctx->bytes = 0;
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
}

const unsigned char *kvr_md5_body(kvr_md5_t *ctx, const unsigned char *data, size_t size) {
    const size_t blocks = size / 64;
    for (size_t i = 0; i < blocks; i++) {
        md5_block(ctx, data + 64 * i);
    }
    return data + 64 * blocks;
}

void kvr_md5_update(kvr_md5_t *ctx, const void *data, size_t size) {
    if (size == 0) {
        return;
    }
    const auto *p = static_cast<const unsigned char *>(data);
    // Must be read before bytes grows, since it is the fill left by earlier calls. With used 60
    // and size 70, 4 bytes complete the buffer, 64 are compressed in place and 2 are kept.
    const size_t used = ctx->bytes % 64;
    ctx->bytes += size;

    if (used != 0) {
        const size_t room = 64 - used;
        if (size < room) {
            std::memcpy(ctx->buffer + used, p, size);
            return;
        }
        std::memcpy(ctx->buffer + used, p, room);
        p += room;
        size -= room;
        md5_block(ctx, ctx->buffer);
    }
    const size_t whole = size - size % 64;
    if (whole != 0) {
        p = kvr_md5_body(ctx, p, whole);
    }
    if (size % 64 != 0) {
        std::memcpy(ctx->buffer, p, size % 64);
    }
}

void kvr_md5_final(unsigned char result[KVR_MD5_DIGEST_SIZE], kvr_md5_t *ctx) {
    size_t used = ctx->bytes % 64;
    ctx->buffer[used++] = 0x80;
    // The length needs the last 8 bytes of a block. After 55 message bytes the marker brings used
    // to 56 and the length still fits; after 56 it brings it to 57, so this block is zero-filled
    // and compressed and a second one carries the length.
    if (64 - used < 8) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        md5_block(ctx, ctx->buffer);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    // MD5 stores the length in bits, modulo 2^64.
    kvr_store_le<uint64_t>(ctx->buffer + 56, ctx->bytes << 3);
    md5_block(ctx, ctx->buffer);

    kvr_store_le(result, ctx->a);
    kvr_store_le(result + 4, ctx->b);
    kvr_store_le(result + 8, ctx->c);
    kvr_store_le(result + 12, ctx->d);
    std::memset(ctx, 0, sizeof(*ctx));
}
