// Connection-ID table lookups: the SipHash of the key plus the bucket walk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "src/common/kvr_siphash.h"
#include "src/common/kvr_str_hash.h"

namespace {

// Fixture that holds the table together with the IDs it was filled from and an equal number of IDs
// that were never added. Both lists are drawn before the timed loop starts, so only hashing and
// lookup are measured.
struct CidTable {
    kvr_str_hash_table_t table{};
    std::vector<std::vector<unsigned char>> cids;
    std::vector<std::vector<unsigned char>> absent;

    CidTable(size_t entries, size_t buckets, size_t cid_len) {
        // The fixed seed gives the same hash key and the same IDs on every run, so bucket lengths
        // do not change between runs being compared.
        std::mt19937_64 rng(42);
        unsigned char key[KVR_SIPHASH_KEY_SIZE];
        for (auto &b : key) {
            b = static_cast<unsigned char>(rng());
        }
        kvr_str_hash_init(&table, &kvr_default_allocator, buckets, 0, key, nullptr);
        auto make = [&] {
            std::vector<unsigned char> cid(cid_len);
            for (auto &b : cid) {
                b = static_cast<unsigned char>(rng());
            }
            return cid;
        };
        for (size_t i = 0; i < entries; i++) {
            cids.push_back(make());
            kvr_str_t s{cid_len, cids.back().data()};
            kvr_str_hash_add(&table, kvr_str_hash_element_t{kvr_str_hash_key_hash(&table, s), s, &cids.back()});
            // Drawn from the same generator at the same length, so a miss differs from a hit only
            // in the outcome. Nothing checks for a collision with a stored ID; at 8 random bytes
            // one is negligibly unlikely.
            absent.push_back(make());
        }
    }
    // The destructor body runs before the members are destroyed, so the IDs still exist while the
    // table is released.
    ~CidTable() { kvr_str_hash_release(&table); }
};

// args: entries, connection-ID length; 1024 buckets.
void BM_StrHashFindHit(benchmark::State &state) {
    CidTable t(static_cast<size_t>(state.range(0)), 1024, static_cast<size_t>(state.range(1)));
    size_t i = 0;
    for (auto _ : state) {
        // Steps through the IDs in insertion order and wraps, so successive lookups land in
        // different buckets instead of repeating one cached entry.
        auto &cid = t.cids[i++ % t.cids.size()];
        kvr_str_t s{cid.size(), cid.data()};
        benchmark::DoNotOptimize(kvr_str_hash_find(&t.table, kvr_str_hash_key_hash(&t.table, s), s));
    }
}
// With 1024 buckets, 100 entries leave most buckets empty, while 10000 average about ten per
// bucket. The 20-byte case keeps that load and changes only the key length.
BENCHMARK(BM_StrHashFindHit)->Args({100, 8})->Args({10000, 8})->Args({10000, 20});

void BM_StrHashFindMiss(benchmark::State &state) {
    CidTable t(static_cast<size_t>(state.range(0)), 1024, static_cast<size_t>(state.range(1)));
    size_t i = 0;
    for (auto _ : state) {
        auto &cid = t.absent[i++ % t.absent.size()];
        kvr_str_t s{cid.size(), cid.data()};
        benchmark::DoNotOptimize(kvr_str_hash_find(&t.table, kvr_str_hash_key_hash(&t.table, s), s));
    }
}
BENCHMARK(BM_StrHashFindMiss)->Args({100, 8})->Args({10000, 8})->Args({10000, 20});

void BM_SipHash24(benchmark::State &state) {
    const unsigned char key[KVR_SIPHASH_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    kvr_siphash_ctx_t ctx;
    // Keyed once outside the loop, so only hashing is timed.
    kvr_siphash_init(&ctx, key, 8, 2, 4);
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0xa5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvr_siphash_get_hash(&ctx, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 8 and 20 are also the ID lengths of the lookup benchmarks, so these figures show how much of a
// lookup goes on hashing.
BENCHMARK(BM_SipHash24)->Arg(8)->Arg(16)->Arg(20)->Arg(64);

}  // namespace
