#include "src/common/kvr_memory_pool.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "src/common/kvr_malloc.h"

// Large allocations and block starts rely on the system allocator returning
// 16-byte aligned memory. glibc guarantees it through max_align_t; macOS and
// 64-bit Windows do so although their max_align_t is only 8.
#if !defined(__APPLE__) && !defined(_WIN64)
static_assert(alignof(std::max_align_t) >= KVR_POOL_ALIGNMENT);
#endif

namespace {

// Takes size bytes at the next aligned position of the block, or NULL when
// they do not fit. Works on the room left so no pointer goes past end.
char *block_take(kvr_memory_block_t *b, size_t size) {
    const size_t room = static_cast<size_t>(b->end - b->last);
    const size_t pad = (KVR_POOL_ALIGNMENT - reinterpret_cast<uintptr_t>(b->last) % KVR_POOL_ALIGNMENT) %
                       KVR_POOL_ALIGNMENT;
    if (pad >= room || room - pad < size) {
        return nullptr;
    }
    char *p = b->last + pad;
    b->last = p + size;
    return p;
}

size_t pool_region_size(const kvr_memory_pool_t *pool) {
    return static_cast<size_t>(pool->block.end - reinterpret_cast<const char *>(pool));
}

char *palloc_new_block(kvr_memory_pool_t *pool, size_t size) {
    const size_t region = pool_region_size(pool);
    char *m = static_cast<char *>(kvr_malloc(region));
    if (m == nullptr) {
        return nullptr;
    }
    auto *nb = new (m) kvr_memory_block_t{m + sizeof(kvr_memory_block_t), m + region, 0, nullptr};
    // A fresh block always holds a request below max: its header is smaller
    // than the pool's.
    char *p = block_take(nb, size);
    if (p == nullptr) {
        kvr_free(m);
        return nullptr;
    }

    // Every block searched in vain counts a miss; the tail is spared since
    // it is the freshest of the old blocks.
    kvr_memory_block_t *b = pool->current;
    for (; b->next != nullptr; b = b->next) {
        if (++b->failed > KVR_POOL_BLOCK_MAX_FAILED) {
            pool->current = b->next;
        }
    }
    b->next = nb;
    return p;
}

char *palloc_block(kvr_memory_pool_t *pool, size_t size) {
    for (kvr_memory_block_t *b = pool->current; b != nullptr; b = b->next) {
        if (char *p = block_take(b, size)) {
            return p;
        }
    }
    return palloc_new_block(pool, size);
}

void *palloc_large(kvr_memory_pool_t *pool, size_t size) {
    if (size > SIZE_MAX - sizeof(kvr_memory_large_t)) {
        return nullptr;
    }
    void *m = kvr_malloc(sizeof(kvr_memory_large_t) + size);
    if (m == nullptr) {
        return nullptr;
    }
    assert(reinterpret_cast<uintptr_t>(m) % KVR_POOL_ALIGNMENT == 0);
    auto *l = new (m) kvr_memory_large_t{pool->large, size};
    pool->large = l;
    return l + 1;
}

}  // namespace

kvr_memory_pool_t *kvr_create_pool(size_t size) {
    if (size <= sizeof(kvr_memory_pool_t)) {
        return nullptr;
    }
    char *m = static_cast<char *>(kvr_malloc(size));
    if (m == nullptr) {
        return nullptr;
    }
    auto *pool = new (m) kvr_memory_pool_t{};
    pool->block.last = m + sizeof(kvr_memory_pool_t);
    pool->block.end = m + size;
    pool->current = &pool->block;
    const size_t avail = size - sizeof(kvr_memory_pool_t);
    pool->max = avail < KVR_MAX_ALLOC_FROM_POOL ? avail : KVR_MAX_ALLOC_FROM_POOL;
    return pool;
}

void kvr_destroy_pool(kvr_memory_pool_t *pool) {
    if (pool == nullptr) {
        return;
    }
    for (kvr_memory_block_t *b = pool->block.next; b != nullptr;) {
        kvr_memory_block_t *next = b->next;
        kvr_free(b);
        b = next;
    }
    for (kvr_memory_large_t *l = pool->large; l != nullptr;) {
        kvr_memory_large_t *next = l->next;
        kvr_free(l);
        l = next;
    }
    kvr_free(pool);
}

void *kvr_palloc(kvr_memory_pool_t *pool, size_t size) {
    if (size >= pool->max) {
        return palloc_large(pool, size);
    }
    char *p = palloc_block(pool, size);
#if KVR_POOL_SANITIZE
    // The block space stays reserved so the pool's bookkeeping matches the
    // normal build, but the caller gets a heap block of exactly size bytes
    // (plus header) that ASan guards on its own.
    if (p == nullptr) {
        return nullptr;
    }
    return palloc_large(pool, size);
#else
    return p;
#endif
}

void *kvr_pcalloc(kvr_memory_pool_t *pool, size_t size) {
    void *p = kvr_palloc(pool, size);
    if (p != nullptr) {
        std::memset(p, 0, size);
    }
    return p;
}
