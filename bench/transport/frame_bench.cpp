// Frame codec costs on the hot paths: parsing the frames of a typical 1-RTT
// packet (an ACK and a full STREAM frame) and building an ACK from a record
// holding the maximum of 64 ranges.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/wire/kvr_frame_codec.h"

namespace {

// Shared by building and parsing. The exponent equals the 3 passed to kvr_gen_ack_frame, so both
// directions scale the ACK delay alike.
kvr_frame_ctx_t bench_ctx() {
    kvr_frame_ctx_t c{};
    c.peer_ack_delay_exponent = 3;
    c.local_max_datagram_frame_size = 65535;
    return c;
}

// ACK of three ranges, then a STREAM frame with offset, length and 1100 bytes.
std::vector<unsigned char> typical_payload() {
    std::vector<unsigned char> buf(1400);
    kvr_packet_out_t po{};
    po.po_buf = buf.data();
    po.po_buf_cap = buf.size();
    po.po_buf_size = static_cast<uint32_t>(buf.size() - 16);
    kvr_recv_record_t rr;
    kvr_recv_record_init(&rr);
    for (kvr_packet_number_t n = 1000; n < 1040; n++) {
        // Leaving out two numbers splits the run into 1000-1009, 1011-1024 and 1026-1039.
        if (n != 1010 && n != 1025) {
            kvr_recv_record_add(&rr, n);
        }
    }
    kvr_frame_ctx_t ctx = bench_ctx();
    int has_gap;
    kvr_packet_number_t largest;
    // Both frames share one buffer, so the ACK's length is added to po_used_size before the STREAM
    // frame is generated.
    po.po_used_size += kvr_gen_ack_frame(&ctx, &po, 25000, 3, &rr, 20000, &has_gap, &largest);
    kvr_recv_record_destroy(&rr);
    std::vector<unsigned char> data(1100, 0x42);
    size_t written;
    po.po_used_size += kvr_gen_stream_frame(&po, 4, 123456, false, data.data(), data.size(), &written);
    // Cut to the bytes written, so that the parser's end pointer falls right after the STREAM
    // frame.
    buf.resize(po.po_used_size);
    return buf;
}

void BM_ParseAckAndStream(benchmark::State &state) {
    std::vector<unsigned char> payload = typical_payload();
    kvr_frame_ctx_t ctx = bench_ctx();
    for (auto _ : state) {
        // Parsing moves pos forward, so each iteration needs a new packet view that starts at the
        // first byte again.
        kvr_packet_in_t pi{};
        pi.pos = payload.data();
        pi.last = payload.data() + payload.size();
        kvr_ack_info_t ai;
        kvr_stream_frame_t sf{};
        kvr_stream_id_t sid;
        // The order matters: the STREAM parser carries on where the ACK parser stopped, and the
        // ACK was written first.
        if (kvr_parse_ack_frame(&pi, &ctx, &ai) != 0 || kvr_parse_stream_frame(&pi, &ctx, &sf, &sid) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(ai.n_ranges);
        // Each parse hands back a stream buffer in sf.data; without this free, memory would grow
        // with the iteration count.
        kvr_free(sf.data);  // the stream layer would take ownership
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ParseAckAndStream);

void BM_BuildAckFrom64Ranges(benchmark::State &state) {
    kvr_recv_record_t rr;
    kvr_recv_record_init(&rr);
    for (kvr_packet_number_t n = 0; n < 64 * 10; n++) {
        // Seven numbers of every ten are received and three are missing, so each block of ten
        // forms its own range: 100000-100006, 100010-100016, up to 100630-100636. That makes 64
        // ranges. Closing the gaps would merge them into one.
        if (n % 10 < 7) {
            kvr_recv_record_add(&rr, 100000 + n);
        }
    }
    std::vector<unsigned char> buf(KVR_PACKET_OUT_BUF_CAP);
    kvr_frame_ctx_t ctx = bench_ctx();
    for (auto _ : state) {
        // Zeroed each time so that po_used_size starts at 0 and every ACK has the whole 1252 bytes
        // available.
        kvr_packet_out_t po{};
        po.po_buf = buf.data();
        po.po_buf_cap = buf.size();
        po.po_buf_size = 1252;
        int has_gap;
        kvr_packet_number_t largest;
        const int n = kvr_gen_ack_frame(&ctx, &po, 25000, 3, &rr, 20000, &has_gap, &largest);
        // Zero counts as failure too, since it means no frame was produced.
        if (n <= 0) {
            state.SkipWithError("ACK failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    // Also reached after the break above, so the record is released on failure as well.
    kvr_recv_record_destroy(&rr);
}
BENCHMARK(BM_BuildAckFrom64Ranges);

}  // namespace
