// Little-endian loads and stores for the hash functions, independent of the
// host's byte order.
#ifndef KVR_COMMON_BYTE_ORDER_H
#define KVR_COMMON_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <typename T>
constexpr T kvr_load_le(const unsigned char *p) {
    static_assert(std::is_unsigned_v<T>);
    T v = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return v;
}

template <typename T>
constexpr void kvr_store_le(unsigned char *p, T v) {
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); i++) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

#endif
