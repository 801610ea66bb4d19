// The frame parser over a typical request stream: a HEADERS frame with a
// 90-byte section, a body of 16 DATA frames of 1 KB, and trailers, taken
// the way the stream layer takes them (payloads skipped, not copied), fed
// whole and in 1200-byte pieces. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/common/utils/kvr_cursor.h"
#include "src/http3/frame/kvr_h3_frame.h"

namespace {

std::vector<uint8_t> request_stream() {
    std::vector<uint8_t> s(64 * 1024);
    kvr_writer w(s.data(), s.size());
    const auto frame = [&w](uint64_t type, size_t len, uint8_t fill) {
        bool ok = w.varint(type) && w.varint(len) && w.fill(fill, len);
        benchmark::DoNotOptimize(ok);
    };
    frame(KVR_H3_FRM_HEADERS, 90, 0x51);
    for (int i = 0; i < 16; i++) {
        frame(KVR_H3_FRM_DATA, 1024, 0x61);
    }
    frame(KVR_H3_FRM_HEADERS, 12, 0x52);
    s.resize(w.written());
    return s;
}

// Parses every frame; the number of frames seen.
size_t parse_all(const std::vector<uint8_t> &s, size_t piece) {
    kvr_h3_frame_pctx_t pctx;
    kvr_h3_frm_reset_pctx(&pctx);
    size_t frames = 0;
    for (size_t off = 0; off < s.size();) {
        const size_t len = std::min(piece, s.size() - off);
        const uint8_t *p = s.data() + off;
        off += len;
        size_t pos = 0;
        while (pos < len) {
            const ssize_t r = kvr_h3_frm_parse(p + pos, len - pos, &pctx, 0);
            if (r < 0) {
                return 0;
            }
            pos += static_cast<size_t>(r);
            if (pctx.state == KVR_H3_FRM_STATE_PAYLOAD) {
                const uint64_t take = std::min<uint64_t>(kvr_h3_frm_payload_left(&pctx), len - pos);
                kvr_h3_frm_payload_consumed(&pctx, take);
                pos += static_cast<size_t>(take);
            }
            if (pctx.state == KVR_H3_FRM_STATE_END) {
                frames++;
                kvr_h3_frm_reset_pctx(&pctx);
            }
        }
    }
    return frames;
}

void BM_H3FrameParseRequest(benchmark::State &state) {
    const std::vector<uint8_t> s = request_stream();
    const size_t piece = state.range(0) == 0 ? s.size() : static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_all(s, piece));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["frames"] = static_cast<double>(parse_all(s, piece));
}
BENCHMARK(BM_H3FrameParseRequest)->Arg(0)->Arg(1200)->Arg(1);

} // namespace
