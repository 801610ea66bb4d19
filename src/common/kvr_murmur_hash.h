// 32-bit MurmurHash2 with seed 0: a fast unkeyed hash for the QPACK dynamic
// table and the stateless-reset rate limit. Unkeyed, so it is no defence
// against inputs chosen to collide.
#ifndef KVR_COMMON_MURMUR_HASH_H
#define KVR_COMMON_MURMUR_HASH_H

#include <cstddef>
#include <cstdint>

uint32_t kvr_murmur_hash2(const unsigned char *data, size_t len);

#endif
