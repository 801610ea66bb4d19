/*
 * Computes a 64-bit keyed SipHash. Init mixes the 16-byte key into four words and stores the round
 * counts; hashing copies those words into a local state, so one context serves many inputs.
 * Eight-byte blocks go through compress, and extra rounds finish the mix.
 */
#include "src/common/kvr_siphash.h"

#include <bit>

#include "src/common/kvr_byte_order.h"

namespace {

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The block enters v3 before the rounds and v0 after them; both XORs are part of SipHash, and
    // dropping either changes every hash.
    void compress(uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; i++) {
            round();
        }
        v0 ^= m;
    }
};

}  // namespace

void kvr_siphash_init(kvr_siphash_ctx_t *ctx, const unsigned char *key, int hash_size, int crounds,
                      int drounds) {
    const uint64_t k0 = kvr_load_le<uint64_t>(key);
    const uint64_t k1 = kvr_load_le<uint64_t>(key + 8);
    ctx->v0 = k0 ^ 0x736f6d6570736575ULL;
    ctx->v1 = k1 ^ 0x646f72616e646f6dULL;
    ctx->v2 = k0 ^ 0x6c7967656e657261ULL;
    ctx->v3 = k1 ^ 0x7465646279746573ULL;
    ctx->hash_size = hash_size;
    ctx->crounds = crounds;
    ctx->drounds = drounds;
}

uint64_t kvr_siphash_get_hash(const kvr_siphash_ctx_t *ctx, const unsigned char *data, size_t len) {
    if (ctx->hash_size != 8) {
        return 0;
    }
    sip_state s{ctx->v0, ctx->v1, ctx->v2, ctx->v3};
    // For len 11, whole is 8: one full block, then three tail bytes in bits 0 to 23.
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        s.compress(kvr_load_le<uint64_t>(data + i), ctx->crounds);
    }
    // Last block: the tail bytes with the length's low byte on top.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < len % 8; i++) {
        b |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    }
    // Runs even when no tail bytes remain, so the length always counts.
    s.compress(b, ctx->crounds);
    // Marks the end of input before the final rounds.
    s.v2 ^= 0xff;
    for (int i = 0; i < ctx->drounds; i++) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
