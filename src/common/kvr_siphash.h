// Keyed SipHash, used to spread peer-chosen keys (connection IDs, tokens)
// over hash buckets.
#ifndef KVR_COMMON_SIPHASH_H
#define KVR_COMMON_SIPHASH_H

#include <cstddef>
#include <cstdint>

inline constexpr size_t KVR_SIPHASH_KEY_SIZE = 16;

struct kvr_siphash_ctx_t {
    uint64_t v0;
    uint64_t v1;
    uint64_t v2;
    uint64_t v3;
    int hash_size;  // output bytes; only 8 is supported
    int crounds;
    int drounds;
};

// key holds KVR_SIPHASH_KEY_SIZE bytes. SipHash-2-4: hash_size 8, crounds 2,
// drounds 4.
void kvr_siphash_init(kvr_siphash_ctx_t *ctx, const unsigned char *key, int hash_size, int crounds,
                      int drounds);
// 0 for a context whose hash_size is not 8.
uint64_t kvr_siphash_get_hash(const kvr_siphash_ctx_t *ctx, const unsigned char *data, size_t len);

#endif
