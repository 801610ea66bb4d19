// QPACK over the shared header corpus with a 4096-byte dynamic table, run
// the way the nghttp3 reference does it: every section encoded first (the
// encoder hears nothing back meanwhile), then every section decoded after
// its encoder-stream bytes, the decoder's feedback returned to the encoder
// after each. Reports sections per second and the wire size as a share of
// the raw field bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/qpack/qpack_test_util.h"

namespace {

constexpr uint64_t kCap = 4096;

// Loads a file on first use and keeps it for the life of the process, so the returned reference
// stays valid. There are two slots: "requests.qif" has its own and any other name shares the
// second. Without KAVRI_QPACK_DATA_DIR the list stays empty, which bench_input turns into a
// skipped benchmark.
const std::vector<field_list> &corpus(const std::string &file) {
    static std::vector<field_list> req, resp;
    std::vector<field_list> &c = file == "requests.qif" ? req : resp;
#ifdef KAVRI_QPACK_DATA_DIR
    if (c.empty()) {
        c = load_qif(std::string(KAVRI_QPACK_DATA_DIR) + "/" + file);
    }
#endif
    return c;
}

// sections[i] and streams[i] come from the same list; the decoder must be given the stream bytes
// before the section.
struct encoded {
    std::vector<std::string> sections, streams;
    size_t wire = 0, raw = 0;
};

// Encodes every list on a fresh encoder; lists are prepared outside.
void encode_all(endpoint &enc, const std::vector<kvr_http_headers_t> &lists, encoded &out, kvr_var_buf_t *sec) {
    out.wire = 0;
    // The strings are reused from pass to pass, so later iterations mostly avoid allocating.
    out.sections.resize(lists.size());
    out.streams.resize(lists.size());
    std::string first = enc.io.take(KVR_INS_TYPE_ENCODER); // the capacity instruction
    out.wire += first.size();
    for (size_t i = 0; i < lists.size(); i++) {
        kvr_var_buf_clear(sec);
        // 4 * i gives the IDs of client-initiated bidirectional streams: 0, 4, 8 and so on. The
        // decoder uses the same numbering, so its feedback names streams the encoder knows.
        if (kvr_qpack_enc_headers(enc.qpk, 4 * i, &lists[i], sec) != 0) {
            std::abort();
        }
        out.sections[i].assign(reinterpret_cast<const char *>(sec->data), sec->data_len);
        // The capacity instruction goes in front of the first list's bytes, because the decoder
        // has to see it before any insertion. It is cleared afterwards so that later lists do not
        // repeat it.
        out.streams[i] = first + enc.io.take(KVR_INS_TYPE_ENCODER);
        first.clear();
        out.wire += sec->data_len + out.streams[i].size();
    }
}

// lists holds struct copies of what each header_list exposes, so owners must live as long as lists
// does. The unique_ptr keeps each header_list at a fixed address while the vector grows.
struct prepared {
    std::vector<std::unique_ptr<header_list>> owners;
    std::vector<kvr_http_headers_t> lists;
    size_t raw = 0;
    explicit prepared(const std::vector<field_list> &c) {
        for (const auto &f : c) {
            owners.push_back(std::make_unique<header_list>(f));
            lists.push_back(*owners.back()->get());
            // Counts names and values only, with no separators: ":method" with "GET" adds 10.
            for (const auto &[n, v] : f) {
                raw += n.size() + v.size();
            }
        }
    }
};

// What both benchmarks need: the lists, a section buffer, and the rate
// reported at the end.
struct bench_input {
    // Members are initialised in declaration order, so c must stay ahead of p, which is built from
    // it.
    const std::vector<field_list> &c;
    prepared p;
    encoded out;
    kvr_var_buf_t *sec = kvr_var_buf_create(4096);
    benchmark::State &state;
    bench_input(benchmark::State &st, const char *file) : c(corpus(file)), p(c), state(st) {
        // A constructor cannot end the benchmark, so each caller also has to test c and return.
        if (c.empty()) {
            st.SkipWithError("corpus not found");
        }
    }
    ~bench_input() {
        kvr_var_buf_free(sec);
        // Set when the benchmark function returns. The counter is multiplied by the iterations and
        // divided by the time: 100 sections over 50 iterations in 2 seconds give 2500 per second.
        state.counters["sections/s"] =
            benchmark::Counter(static_cast<double>(c.size()), benchmark::Counter::kIsIterationInvariantRate);
    }
    // A copy would free sec a second time.
    bench_input(const bench_input &) = delete;
};

void BM_QpackEncode(benchmark::State &state, const char *file) {
    bench_input in(state, file);
    if (in.c.empty()) {
        return;
    }
    const prepared &p = in.p;
    encoded &out = in.out;
    kvr_var_buf_t *sec = in.sec;
    for (auto _ : state) {
        // A new encoder per iteration starts with an empty dynamic table, so every pass does the
        // same work. Its construction is part of the measured time.
        endpoint enc(kCap, 0);
        enc.peer_settings(kCap, 100);
        encode_all(enc, p.lists, out, sec);
        benchmark::DoNotOptimize(out.wire);
    }
    state.counters["wire_pct"] = 100.0 * static_cast<double>(out.wire) / static_cast<double>(p.raw);
}

void BM_QpackDecode(benchmark::State &state, const char *file) {
    bench_input in(state, file);
    if (in.c.empty()) {
        return;
    }
    const prepared &p = in.p;
    encoded &out = in.out;
    kvr_var_buf_t *sec = in.sec;
    size_t fields = 0;
    for (auto _ : state) {
        // Encoding is repeated for each iteration, untimed, because the feedback below changes the
        // encoder's state and the decoder needs a matching peer that starts afresh.
        state.PauseTiming();
        auto enc = std::make_unique<endpoint>(kCap, 0);
        enc->peer_settings(kCap, 100);
        encode_all(*enc, p.lists, out, sec);
        auto dec = std::make_unique<endpoint>(0, kCap);
        state.ResumeTiming();
        fields = 0;
        for (size_t i = 0; i < out.sections.size(); i++) {
            const std::string &es = out.streams[i];
            // Table insertions go in first. A section that refers to entries not yet received
            // would be reported as blocked, and the check below aborts on that.
            if (!es.empty() && kvr_qpack_process_encoder(dec->qpk, u8(es), es.size()) < 0) {
                std::abort();
            }
            kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(4 * i);
            kvr_http_headers_t h{};
            int blk = 0;
            const std::string &s = out.sections[i];
            if (kvr_qpack_dec_headers(dec->qpk, ctx, u8(s), s.size(), &h, true, &blk) != static_cast<ssize_t>(s.size()) ||
                blk) {
                std::abort();
            }
            fields += h.count;
            kvr_h3_headers_free(&h);
            kvr_qpack_destroy_req_ctx(ctx);
            const std::string ds = dec->io.take(KVR_INS_TYPE_DECODER);
            // Returning the feedback is timed as well, so the figure includes the encoder's
            // handling of it.
            if (!ds.empty() && kvr_qpack_process_decoder(enc->qpk, u8(ds), ds.size()) < 0) {
                std::abort();
            }
        }
        // Teardown is left out of the timing, which has to be running again before the loop head
        // is reached.
        state.PauseTiming();
        dec.reset();
        enc.reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(fields);
}

BENCHMARK_CAPTURE(BM_QpackEncode, requests, "requests.qif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QpackEncode, responses, "responses.qif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QpackDecode, requests, "requests.qif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QpackDecode, responses, "responses.qif")->Unit(benchmark::kMillisecond);

} // namespace
