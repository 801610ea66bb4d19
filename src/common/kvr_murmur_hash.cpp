/*
 * Hashes a byte string by mixing four-byte words into a 32-bit state, folding in the last one to
 * three bytes and finally spreading high bits into low ones.
 */
#include "src/common/kvr_murmur_hash.h"

#include "src/common/kvr_byte_order.h"

uint32_t kvr_murmur_hash2(const unsigned char *data, size_t len) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;

    // Seed 0, so the state starts as the length.
    uint32_t h = static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k = kvr_load_le<uint32_t>(data);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // data is already past the whole words: for 7 bytes one round has run and data[2] is byte 6.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
        break;
    default:
        break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}
