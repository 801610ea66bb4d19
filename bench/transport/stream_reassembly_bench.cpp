// Reassembly of received stream frames: in order with a reader keeping up,
// a lost first packet filled after the rest, frames arriving newest first,
// and the shifted-overlap flood that trimming keeps to one byte a frame.
// Each frame is a fresh heap copy, as the receive path hands it over.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_reassembly.h"

namespace {

// Measures how arrival order affects the cost of putting stream frames back together. Each
// benchmark builds a fresh Receiver per iteration, feeds it frames through insert in its own order
// and, except in the flood, reads the bytes back through drain. Construction, frame allocation and
// teardown all happen inside the timed loop, so they are part of the result.
constexpr uint32_t kFrame = 1200;

// Holds just enough zeroed connection and stream state for the reassembly calls, without a
// handshake or an engine.
struct Receiver {
    kvr_connection_t *conn = static_cast<kvr_connection_t *>(kvr_calloc(1, sizeof(kvr_connection_t)));
    kvr_stream_t *stream = static_cast<kvr_stream_t *>(kvr_calloc(1, sizeof(kvr_stream_t)));
    std::vector<unsigned char> payload = std::vector<unsigned char>(kFrame, 0x5a);
    std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);

    Receiver() {
        stream->stream_conn = conn;
        kvr_init_list_head(&stream->stream_data_in.frames_tailq);
        // Far above the highest offset used here, 14000 * 1200 = 16800000, so the stream's receive
        // limit does not get in the way.
        stream->stream_flow_ctl.fc_max_stream_data_can_recv = uint64_t{1} << 40;
    }
    ~Receiver() {
        // Frees the frames still queued. It must precede freeing the stream, because the list head
        // lives inside it.
        kvr_destroy_frame_list(&stream->stream_data_in.frames_tailq);
        kvr_free(stream);
        kvr_free(conn);
    }
    // len must not exceed kFrame, the size of the payload buffer copied from.
    void insert(uint64_t offset, uint32_t len) {
        auto *f = static_cast<kvr_stream_data_frame_t *>(kvr_calloc(1, sizeof(kvr_stream_data_frame_t)));
        f->data = static_cast<unsigned char *>(kvr_malloc(len));
        std::memcpy(f->data, payload.data(), len);
        f->data_offset = offset;
        f->data_length = len;
        benchmark::DoNotOptimize(kvr_insert_stream_frame(conn, stream, f));
    }
    size_t drain() {
        size_t total = 0;
        // Repeats until a call copies nothing, which means either that all data was read or that
        // the next byte in order has not arrived.
        for (size_t n; (n = kvr_stream_copy_out(stream, out.data(), out.size())) != 0;) {
            total += n;
        }
        return total;
    }
};

void BM_InOrderWithReader(benchmark::State &state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Receiver r;
        for (uint64_t i = 0; i < frames; i++) {
            r.insert(i * kFrame, kFrame);
            r.drain();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * kFrame));
}
BENCHMARK(BM_InOrderWithReader)->Arg(1000);

void BM_LostFirstPacket(benchmark::State &state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Receiver r;
        // Frame 0 is held back, so everything from byte 1200 on has to queue; the insert after the
        // loop closes the gap and makes the whole run readable at once.
        for (uint64_t i = 1; i < frames; i++) {
            r.insert(i * kFrame, kFrame);
        }
        r.insert(0, kFrame);
        benchmark::DoNotOptimize(r.drain());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * kFrame));
}
BENCHMARK(BM_LostFirstPacket)->Arg(1000)->Arg(14000);

void BM_NewestFirst(benchmark::State &state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Receiver r;
        // The test reads i before the decrement, so the body sees frames - 1 down to 0 and the
        // unsigned counter does not wrap inside it.
        for (uint64_t i = frames; i-- > 0;) {
            r.insert(i * kFrame, kFrame);
        }
        benchmark::DoNotOptimize(r.drain());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * kFrame));
}
BENCHMARK(BM_NewestFirst)->Arg(1000);

// Frames of 1200 bytes, each one byte further on, byte 0 withheld.
void BM_ShiftedOverlapFlood(benchmark::State &state) {
    const auto frames = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        Receiver r;
        for (uint64_t i = 1; i <= frames; i++) {
            // Frame 1 covers bytes 1 to 1200 and frame 2 covers 2 to 1201, so only byte 1201 is
            // new. All 8000 frames carry 9600000 bytes but span just 9199 distinct ones, which is
            // why the result is reported in items rather than bytes.
            r.insert(i, kFrame);
        }
        benchmark::DoNotOptimize(r.stream->stream_data_in.buffered_data_bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_ShiftedOverlapFlood)->Arg(8000);

}  // namespace
