// MD5 (RFC 1321), used to derive token secrets from configured keys.
#ifndef KVR_COMMON_MD5_H
#define KVR_COMMON_MD5_H

#include <cstddef>
#include <cstdint>

inline constexpr size_t KVR_MD5_DIGEST_SIZE = 16;

struct kvr_md5_t {
    uint64_t bytes;  // processed so far
    uint32_t a, b, c, d;
    unsigned char buffer[64];
};

void kvr_md5_init(kvr_md5_t *ctx);
void kvr_md5_update(kvr_md5_t *ctx, const void *data, size_t size);
// Writes the digest and wipes the context.
void kvr_md5_final(unsigned char result[KVR_MD5_DIGEST_SIZE], kvr_md5_t *ctx);
// Runs the compression over the whole 64-byte blocks of data and returns
// the byte after the last one; the byte count is the caller's.
const unsigned char *kvr_md5_body(kvr_md5_t *ctx, const unsigned char *data, size_t size);

#endif
