// The decoder on a field section preceded by encoder-stream bytes: no input
// crashes it or makes it read out of bounds, and how the section is split
// changes nothing.
// Input: one byte for the encoder-stream length, one seeding the piece
// sizes, the encoder-stream bytes, then the section.
#include <string>
#include <vector>

#include "fuzz/qpack/qpack_fuzz_common.h"

namespace {

struct outcome {
    ssize_t err = 0;
    int blocked = 0;
    std::vector<std::string> fields;
    bool operator==(const outcome &) const = default;
};

outcome decode(const std::string &es, const std::string &sec, uint32_t seed) {
    fuzz_endpoint ep(0, 4096);
    kvr_qpack_set_max_field_section_size(ep.qpk, 8192);
    outcome o;
    if (!es.empty() && kvr_qpack_process_encoder(ep.qpk, bytes_of(es), es.size()) < 0) {
        o.err = 1;
        return o;
    }
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    kvr_http_headers_t h{};
    size_t pos = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = seed == 12345u ? sec.size() - pos : std::min<size_t>((seed >> 16) % 9, sec.size() - pos);
        const bool fin = pos + piece == sec.size();
        int blk = 0;
        const ssize_t n = kvr_qpack_dec_headers(ep.qpk, ctx, bytes_of(sec) + pos, piece, &h, fin, &blk);
        if (n < 0) {
            o.err = n;
            break;
        }
        if (static_cast<size_t>(n) > piece || (static_cast<size_t>(n) < piece && !blk)) {
            std::abort();
        }
        pos += static_cast<size_t>(n);
        if (blk) {
            o.blocked = 1;
            break;
        }
    } while (pos < sec.size());
    for (size_t i = 0; i < h.count; i++) {
        o.fields.emplace_back(reinterpret_cast<const char *>(h.headers[i].name.data), h.headers[i].name.len);
        o.fields.back() += '\t';
        o.fields.back().append(reinterpret_cast<const char *>(h.headers[i].value.data), h.headers[i].value.len);
        if (h.headers[i].name.data[h.headers[i].name.len] != '\0' ||
            h.headers[i].value.data[h.headers[i].value.len] != '\0') {
            std::abort();
        }
    }
    if (h.count > 8192 / 32) {
        std::abort();
    }
    kvr_h3_headers_free(&h);
    kvr_qpack_destroy_req_ctx(ctx);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    fuzz_bytes in{data, size};
    const size_t es_len = in.u8();
    const uint32_t seed = in.u8();
    const std::string es = in.take(es_len);
    const std::string sec = in.take(size);
    const outcome whole = decode(es, sec, 0);
    const outcome pieces = decode(es, sec, seed);
    // Errors may differ in code only where a split point decides which check
    // fires first; success and the fields must agree.
    if ((whole.err == 0) != (pieces.err == 0) || whole.blocked != pieces.blocked ||
        (whole.err == 0 && whole.fields != pieces.fields)) {
        std::abort();
    }
    return 0;
}
