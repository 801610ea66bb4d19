// Prefixed integers and string literals of QPACK: incremental readers that
// keep their state between calls, so a field line or an instruction may be
// split anywhere, and writers that append to a variable buffer.
#ifndef KVR_QPACK_PREFIXED_H
#define KVR_QPACK_PREFIXED_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "src/common/utils/huffman/kvr_huffman.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/qpack/kvr_qpack_errno.h"

struct kvr_prefixed_int_t {
    size_t prefix; // value bits of the first byte, 1 to 8
    size_t shift;  // bit position of the next continuation byte
    uint64_t value;
    uint8_t started; // the first byte has been read
};

enum kvr_prefixed_str_stage_t : uint8_t {
    KVR_PS_STAGE_H = 0,
    KVR_PS_STAGE_LEN = 1,
    KVR_PS_STAGE_VALUE = 2,
    KVR_PS_STAGE_FINISH = 3,
};

struct kvr_prefixed_str_t {
    uint8_t huff_flag;
    kvr_prefixed_int_t len;
    uint64_t used_len; // encoded bytes consumed (Huffman strings)
    kvr_var_buf_t value; // decoded text, NUL-terminated once complete
    kvr_prefixed_str_stage_t stg;
    kvr_huffman_dec_ctx huff_ctx;
    uint64_t max_str_len;
};

// prefix 0 counts as 8.
void kvr_prefixed_int_init(kvr_prefixed_int_t *pint, size_t prefix);

// Reads from r; fin is set once the integer is complete. 0, or
// -KVR_QPACK_DECODER_VARINT_ERROR for a value above 2^62-1 (r is then
// undefined). Empty input reads nothing.
int kvr_prefixed_int_read(kvr_prefixed_int_t *pint, kvr_reader &r, bool &fin);

// The same over [begin, end): the bytes consumed (0 for empty input) or the
// negative code.
ssize_t kvr_prefixed_int_read(kvr_prefixed_int_t *pint, const uint8_t *begin, const uint8_t *end, int *fin);

// Encoded size of n with an N-bit prefix.
constexpr size_t kvr_prefixed_int_put_len(uint64_t n, size_t prefix) {
    if (prefix == 0 || prefix > 8) {
        prefix = 8;
    }
    const uint64_t mask = (uint64_t{1} << prefix) - 1;
    if (n < mask) {
        return 1;
    }
    n -= mask;
    size_t len = 2;
    while (n >= 128) {
        n >>= 7;
        len++;
    }
    return len;
}

// Writes n at buf keeping the bits of buf[0] above the prefix; the caller
// provides kvr_prefixed_int_put_len bytes. Returns the end written.
uint8_t *kvr_prefixed_int_put(uint8_t *buf, uint64_t n, size_t prefix);

// Appends a first byte carrying the pattern bits `first` and n in its low
// prefix bits, then the continuation bytes. 0 or -KVR_EMALLOC.
int kvr_qpack_put_int(kvr_var_buf_t *buf, uint8_t first, uint64_t n, size_t prefix);

// A string reader whose buffer starts at capacity bytes and may grow to
// max(capacity, max_str_len + 1). NULL when memory runs out.
kvr_prefixed_str_t *kvr_prefixed_str_pctx_create(size_t capacity, uint64_t max_str_len);
void kvr_prefixed_str_free(kvr_prefixed_str_t *pstr);

// A reader held inside another object: its buffer takes memory only when a
// string arrives, up to max_str_len + 1 bytes. Release frees that memory.
void kvr_prefixed_str_embed(kvr_prefixed_str_t *pstr, uint64_t max_str_len);
void kvr_prefixed_str_release(kvr_prefixed_str_t *pstr);

// Ready for a new string whose length has an N-bit prefix.
void kvr_prefixed_str_init(kvr_prefixed_str_t *pstr, size_t prefix);

// Reads from r; fin is set once the string is complete. 0 or a negative code:
// -QPACK_DECOMPRESSION_FAILED (too long), -KVR_QPACK_HUFFMAN_DEC_ERROR,
// -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR, -KVR_QPACK_DECODER_VARINT_ERROR,
// -KVR_QPACK_STATE_ERROR, -KVR_EMALLOC.
int kvr_parse_prefixed_str(kvr_prefixed_str_t *pstr, kvr_reader &r, bool &fin);

// The same over a plain range: bytes consumed or the negative code.
ssize_t kvr_parse_prefixed_str(kvr_prefixed_str_t *pstr, const uint8_t *buf, size_t len, int *fin);

// Appends one string literal: a first byte holding the bits of `first` above
// bit `prefix`, the H bit at bit `prefix` and the length in the low bits;
// Huffman-coded when that is strictly shorter. 0 or -KVR_EMALLOC.
int kvr_write_prefixed_str(kvr_var_buf_t *buf, uint8_t first, const uint8_t *str, size_t len, size_t prefix);

// Bytes kvr_write_prefixed_str appends for this string.
size_t kvr_prefixed_str_put_len(const uint8_t *str, size_t len, size_t prefix);

// The coding chosen for one string, so that its length is computed once by
// writers that size a whole item first.
struct kvr_str_plan_t {
    size_t enc_len;
    bool huff;
};
kvr_str_plan_t kvr_prefixed_str_plan(const uint8_t *str, size_t len);
constexpr size_t kvr_prefixed_str_plan_len(const kvr_str_plan_t &plan, size_t prefix) {
    return kvr_prefixed_int_put_len(plan.enc_len, prefix) + plan.enc_len;
}
// kvr_write_prefixed_str with the coding already chosen and the room
// (kvr_prefixed_str_plan_len bytes) already prepared.
void kvr_write_prefixed_str_planned(kvr_var_buf_t *buf, uint8_t first, const uint8_t *str, size_t len, size_t prefix,
                                    const kvr_str_plan_t &plan);

#endif
