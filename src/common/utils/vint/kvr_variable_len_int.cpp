/*
 * Reads and writes integers whose first byte holds the length in its top two bits and the highest
 * value bits in the other six. The discrete parser does the same across several input pieces,
 * keeping its progress in the context.
 */
#include "src/common/utils/vint/kvr_variable_len_int.h"

#include <sys/types.h>

int kvr_vint_read(const unsigned char *p, const unsigned char *end, uint64_t *valp) {
    if (p == nullptr || end == nullptr || p >= end) {
        return -1;
    }
    const size_t len = size_t{1} << (p[0] >> 6);
    if (static_cast<size_t>(end - p) < len) {
        return -1;
    }
    uint64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < len; i++) {
        v = (v << 8) | p[i];
    }
    *valp = v;
    return static_cast<int>(len);
}

unsigned char *kvr_put_varint(unsigned char *p, uint64_t n) {
    if (n > KVR_MAX_VINT) {
        return nullptr;
    }
    const size_t len = kvr_put_varint_len(n);
    static constexpr unsigned char prefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
    for (size_t i = len; i > 0; i--) {
        p[i - 1] = static_cast<unsigned char>(n);
        n >>= 8;
    }
    // For n = 300 the loop leaves 0x01 0x2c, and this makes the first byte 0x41. The caller must
    // provide len bytes at p.
    p[0] |= prefix[len];
    return p + len;
}

void kvr_discrete_int_pctx_clear(kvr_discrete_int_pctx_t *pctx) {
    pctx->vi = 0;
    pctx->left = 0;
}

ssize_t kvr_discrete_vint_parse(const unsigned char *p, size_t sz, kvr_discrete_int_pctx_t *pctx, int *fin) {
    *fin = 0;
    if (sz == 0) {
        return 0;
    }
    size_t pos = 0;
    // left == 0 means a new integer starts, so the context must be cleared before first use.
    if (pctx->left == 0) {
        const unsigned char b = p[pos++];
        pctx->vi = b & 0x3f;
        pctx->left = (uint64_t{1} << (b >> 6)) - 1;
    }
    const uint64_t need = pctx->left;
    const size_t avail = sz - pos;
    const size_t take = need < avail ? static_cast<size_t>(need) : avail;
    for (size_t i = 0; i < take; i++) {
        pctx->vi = (pctx->vi << 8) | p[pos++];
    }
    pctx->left -= take;
    // A one-byte integer needs nothing more and finishes at once.
    if (avail >= need) {
        *fin = 1;
    }
    return static_cast<ssize_t>(pos);
}
