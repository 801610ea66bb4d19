// Allocation wrappers and the allocator record that containers take.
#ifndef KVR_COMMON_MALLOC_H
#define KVR_COMMON_MALLOC_H

#include <cstddef>
#include <cstdlib>

void *kvr_malloc(size_t size);
void *kvr_calloc(size_t count, size_t size);
void *kvr_realloc(void *ptr, size_t size);
void kvr_free(void *ptr);

typedef void *(*kvr_malloc_wrap_t)(void *opaque, size_t size);
typedef void (*kvr_free_wrap_t)(void *opaque, void *ptr);

struct kvr_allocator_t {
    kvr_malloc_wrap_t malloc;
    kvr_free_wrap_t free;
    void *opaque;
};

void *kvr_malloc_wrap_default(void *opaque, size_t size);
void kvr_free_wrap_default(void *opaque, void *ptr);

extern const kvr_allocator_t kvr_default_allocator;

#ifdef KVR_TEST_HOOKS
// Test builds only (never in the shared library): makes the n-th
// allocation from now fail (1 is the next one) through kvr_malloc,
// kvr_calloc and kvr_realloc; 0 turns failures off. Counting restarts.
void kvr_test_alloc_fail_at(unsigned long n);
// Allocations attempted since the last kvr_test_alloc_fail_at.
unsigned long kvr_test_alloc_count();
#endif

// Owning pointer for heap blocks from kvr_malloc/kvr_calloc.
struct kvr_free_deleter {
    void operator()(void *p) const { kvr_free(p); }
};

#endif
