// Saturating integer arithmetic for rates and windows: products of byte
// counts and microseconds overflow 64 bits near the largest window, and a
// clamped result is the meaningful one there.
#ifndef KVR_COMMON_SAT_MATH_H
#define KVR_COMMON_SAT_MATH_H

#include <cstdint>

// a * b / c without intermediate overflow, saturating at 2^64 - 1; c of 0
// counts as 1 so no caller can divide by zero.
constexpr uint64_t kvr_mul_div_sat(uint64_t a, uint64_t b, uint64_t c) {
    __extension__ typedef unsigned __int128 kvr_u128;
    const kvr_u128 q = kvr_u128{a} * b / (c != 0 ? c : 1);
    return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

constexpr uint64_t kvr_add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

constexpr uint64_t kvr_sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint64_t kvr_mul_sat(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// a + b into *out, or false when the sum would not fit: for values from a
// peer, where a clamped result would be a wrong one.
constexpr bool kvr_add_checked(uint64_t a, uint64_t b, uint64_t *out) {
    if (a > UINT64_MAX - b) {
        return false;
    }
    *out = a + b;
    return true;
}

// a - b for times, or 0 when b is later: no time difference ever wraps.
constexpr uint64_t kvr_time_diff(uint64_t a, uint64_t b) { return kvr_sub_sat(a, b); }

// x >> shift, 0 once every bit is shifted out (a shift of 64 or more is
// undefined in C++).
constexpr uint64_t kvr_shr_sat(uint64_t x, uint64_t shift) { return shift >= 64 ? 0 : x >> shift; }

// x << shift into *out, or false when bits would be lost.
constexpr bool kvr_shl_checked(uint64_t x, uint64_t shift, uint64_t *out) {
    if (x == 0) {
        *out = 0;
        return true;
    }
    if (shift >= 64 || x > (UINT64_MAX >> shift)) {
        return false;
    }
    *out = x << shift;
    return true;
}

// x << shift, saturating at 2^64 - 1 once bits would be lost.
constexpr uint64_t kvr_shl_sat(uint64_t x, uint64_t shift) {
    uint64_t out = 0;
    return kvr_shl_checked(x, shift, &out) ? out : UINT64_MAX;
}

constexpr uint32_t kvr_clamp_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

#endif
