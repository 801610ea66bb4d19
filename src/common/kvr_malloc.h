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

// Owning pointer for heap blocks from kvr_malloc/kvr_calloc.
struct kvr_free_deleter {
    void operator()(void *p) const { kvr_free(p); }
};

#endif
