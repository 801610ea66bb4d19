// The reader of the peer's encoder stream and the decoder's table behind it:
// any bytes, in any pieces, leave the table in the same state as one call,
// within its capacity, and the increments sent add up to the insertions.
// Input: one byte seeding the piece sizes, then the stream.
#include <string>

#include "fuzz/qpack/qpack_fuzz_common.h"

namespace {

struct outcome {
    bool failed = false;
    uint64_t inserted = 0;
    size_t used = 0;
    std::string increments;
};

outcome run(const uint8_t *p, size_t n, uint32_t seed) {
    fuzz_endpoint ep(0, 2048);
    outcome o;
    size_t pos = 0;
    while (pos < n) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = seed == 12345u ? n - pos : std::min<size_t>(1 + (seed >> 16) % 16, n - pos);
        const ssize_t r = kvr_qpack_process_encoder(ep.qpk, p + pos, piece);
        if (r < 0) {
            o.failed = true;
            break;
        }
        if (static_cast<size_t>(r) != piece) {
            std::abort();
        }
        pos += piece;
    }
    const kvr_dtable_t *dt = ep.qpk->dec->dtable;
    if (dt->used > dt->capacity || dt->capacity > 2048) {
        std::abort();
    }
    o.inserted = dt->insert_cnt;
    o.used = dt->used;
    // The increments sent add up to the insertions applied.
    const std::string ds = ep.take(KVR_INS_TYPE_DECODER);
    kvr_ins_dec_ctx_t *ctx = kvr_ins_decoder_ctx_create();
    uint64_t sum = 0;
    kvr_reader r(bytes_of(ds), ds.size());
    while (!r.empty()) {
        if (kvr_ins_parse_decoder(r, ctx) != 0 || ctx->state != KVR_INS_DS_STATE_FINISH ||
            ctx->type != KVR_INS_TYPE_DEC_INSERT_CNT_INC || ctx->increment.value == 0) {
            std::abort();
        }
        sum += ctx->increment.value;
    }
    kvr_ins_decoder_ctx_free(ctx);
    if (!o.failed && sum != o.inserted) {
        std::abort();
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const outcome whole = run(data + 1, size - 1, 0);
    const outcome pieces = run(data + 1, size - 1, data[0]);
    if (whole.failed != pieces.failed || (!whole.failed && (whole.inserted != pieces.inserted || whole.used != pieces.used))) {
        std::abort();
    }
    return 0;
}
