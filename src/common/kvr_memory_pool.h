// Per-connection memory pool: small objects are carved from fixed-size
// blocks, large ones get their own heap block; everything is released at
// once with the pool.
#ifndef KVR_COMMON_MEMORY_POOL_H
#define KVR_COMMON_MEMORY_POOL_H

#include <cstddef>

// Every pointer the pool hands out is aligned to this.
inline constexpr size_t KVR_POOL_ALIGNMENT = 16;
// Largest request served from blocks, whatever the block size.
inline constexpr size_t KVR_MAX_ALLOC_FROM_POOL = 4096;
// After this many misses a block is no longer searched.
inline constexpr unsigned int KVR_POOL_BLOCK_MAX_FAILED = 4;

struct kvr_memory_block_t {
    char *last;  // first free byte
    char *end;   // one past the block
    unsigned int failed;
    kvr_memory_block_t *next;
};

// Header of a large allocation; the data follows it, so the header's size
// is a multiple of the alignment.
struct alignas(KVR_POOL_ALIGNMENT) kvr_memory_large_t {
    kvr_memory_large_t *next;
    size_t size;
};

// Padded to the alignment too, so the first block's data starts aligned and
// a request just below max still fits it.
struct alignas(KVR_POOL_ALIGNMENT) kvr_memory_pool_t {
    kvr_memory_block_t block;  // the first block lives in the pool's own region
    kvr_memory_block_t *current;
    kvr_memory_large_t *large;  // newest first
    size_t max;
};

static_assert(sizeof(kvr_memory_large_t) == KVR_POOL_ALIGNMENT);
static_assert(sizeof(kvr_memory_block_t) % KVR_POOL_ALIGNMENT == 0);
static_assert(sizeof(kvr_memory_pool_t) % KVR_POOL_ALIGNMENT == 0);

// NULL when size does not exceed the pool header or allocation fails.
kvr_memory_pool_t *kvr_create_pool(size_t size);
void kvr_destroy_pool(kvr_memory_pool_t *pool);

// NULL when memory runs out. Nothing is freed individually.
void *kvr_palloc(kvr_memory_pool_t *pool, size_t size);
void *kvr_pcalloc(kvr_memory_pool_t *pool, size_t size);

#endif
