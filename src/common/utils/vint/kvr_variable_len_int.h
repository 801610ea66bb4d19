// QUIC variable-length integers (RFC 9000 section 16).
#ifndef KVR_COMMON_UTILS_VINT_VARIABLE_LEN_INT_H
#define KVR_COMMON_UTILS_VINT_VARIABLE_LEN_INT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#define KVR_MAX_VINT 0x3fffffffffffffffULL

// Reads one integer from [p, end): bytes used, or -1 when it does not fit.
int kvr_vint_read(const unsigned char *p, const unsigned char *end, uint64_t *valp);

constexpr size_t kvr_put_varint_len(uint64_t n) {
    return n < 64 ? 1 : n < 16384 ? 2 : n < (1ULL << 30) ? 4 : 8;
}

// Writes n in its shortest form; NULL (nothing written) above 2^62 - 1.
unsigned char *kvr_put_varint(unsigned char *p, uint64_t n);

struct kvr_discrete_int_pctx_t {
    uint64_t vi;
    uint64_t left;
};

void kvr_discrete_int_pctx_clear(kvr_discrete_int_pctx_t *pctx);

// Consumes bytes of one integer from [p, p + sz); *fin = 1 when complete.
ssize_t kvr_discrete_vint_parse(const unsigned char *p, size_t sz, kvr_discrete_int_pctx_t *pctx, int *fin);

#endif
