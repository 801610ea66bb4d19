/*
 * Times writing and reading batches of 4096 QUIC variable-length integers. Both directions draw
 * their values from the same seeded generator, so for a given maximum they handle identical
 * numbers. The decoder's input is encoded once before its loop, and rates are reported in integers
 * per second.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "src/common/utils/vint/kvr_variable_len_int.h"

namespace {

// Values spread over the four encoded lengths, as a packet's fields are.
std::vector<uint64_t> sample_values(uint64_t max) {
    std::mt19937_64 rng(1);
    std::vector<uint64_t> v(4096);
    for (auto &x : v) {
        // The draw is uniform and includes max. With 63 every value fits one byte; with
        // KVR_MAX_VINT nearly all need eight. A max of UINT64_MAX would wrap the divisor to zero.
        x = rng() % (max + 1);
    }
    return v;
}

void BM_VarintEncode(benchmark::State &state) {
    const auto values = sample_values(static_cast<uint64_t>(state.range(0)));
    // Eight bytes is the longest encoding, so the batch always fits.
    std::vector<unsigned char> out(values.size() * 8);
    for (auto _ : state) {
        unsigned char *p = out.data();
        for (uint64_t v : values) {
            p = kvr_put_varint(p, v);
        }
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_VarintDecode(benchmark::State &state) {
    const auto values = sample_values(static_cast<uint64_t>(state.range(0)));
    std::vector<unsigned char> buf(values.size() * 8);
    unsigned char *end = buf.data();
    for (uint64_t v : values) {
        end = kvr_put_varint(end, v);
    }
    for (auto _ : state) {
        const unsigned char *p = buf.data();
        uint64_t sum = 0;
        while (p < end) {
            uint64_t v = 0;
            p += kvr_vint_read(p, end, &v);
            // Summing uses every decoded value, so the reads cannot be optimised away.
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

} // namespace

// 1-byte values only, then every length.
BENCHMARK(BM_VarintEncode)->Arg(63)->Arg(static_cast<int64_t>(KVR_MAX_VINT));
BENCHMARK(BM_VarintDecode)->Arg(63)->Arg(static_cast<int64_t>(KVR_MAX_VINT));
