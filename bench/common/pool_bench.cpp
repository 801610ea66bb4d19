// A connection's worth of small long-lived objects: carved from one pool and
// released at once, against one malloc and free per object.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"

namespace {

// Object sizes of a plausible connection: mostly small, a few above the
// pool's block limit.
std::vector<size_t> object_sizes(size_t n) {
    std::mt19937 rng(7);
    std::vector<size_t> sizes(n);
    for (auto &s : sizes) {
        s = rng() % 16 == 0 ? 4096 + rng() % 8192 : 16 + rng() % 480;
    }
    return sizes;
}

void BM_PoolAllocate(benchmark::State &state) {
    const auto sizes = object_sizes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        kvr_memory_pool_t *pool = kvr_create_pool(4096);
        for (size_t s : sizes) {
            benchmark::DoNotOptimize(kvr_palloc(pool, s));
        }
        kvr_destroy_pool(pool);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sizes.size()));
}
BENCHMARK(BM_PoolAllocate)->Arg(16)->Arg(256);

void BM_MallocFree(benchmark::State &state) {
    const auto sizes = object_sizes(static_cast<size_t>(state.range(0)));
    std::vector<void *> objs(sizes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < sizes.size(); i++) {
            objs[i] = kvr_malloc(sizes[i]);
            benchmark::DoNotOptimize(objs[i]);
        }
        for (void *p : objs) {
            kvr_free(p);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sizes.size()));
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256);

// Small requests only: the pointer-bump path.
void BM_PoolSmall(benchmark::State &state) {
    for (auto _ : state) {
        kvr_memory_pool_t *pool = kvr_create_pool(16384);
        for (int i = 0; i < 256; i++) {
            benchmark::DoNotOptimize(kvr_palloc(pool, 48));
        }
        kvr_destroy_pool(pool);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256));
}
BENCHMARK(BM_PoolSmall);

}  // namespace
