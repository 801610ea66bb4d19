// Whole-buffer and incremental varint parsing agree, and every value read
// re-encodes to a form no longer than the one it was read from.
#include <cstdint>
#include <cstdlib>

#include "src/common/utils/vint/kvr_variable_len_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned char *p = data;
    const unsigned char *end = data + size;
    kvr_discrete_int_pctx_t ctx;
    kvr_discrete_int_pctx_clear(&ctx);
    size_t off = 0;
    while (p < end) {
        uint64_t v = 0;
        const int n = kvr_vint_read(p, end, &v);
        if (n < 0) {
            break;
        }
        // Same integer through the incremental parser, one byte at a time.
        int fin = 0;
        for (int i = 0; i < n; i++) {
            if (kvr_discrete_vint_parse(data + off + i, 1, &ctx, &fin) != 1) {
                std::abort();
            }
        }
        if (!fin || ctx.vi != v) {
            std::abort();
        }
        unsigned char out[8];
        unsigned char *w = kvr_put_varint(out, v);
        if (w == nullptr || w - out > n) {
            std::abort();
        }
        p += n;
        off += static_cast<size_t>(n);
    }
    return 0;
}
