#include "src/common/kvr_malloc.h"

void *kvr_malloc(size_t size) { return std::malloc(size); }

void *kvr_calloc(size_t count, size_t size) { return std::calloc(count, size); }

void *kvr_realloc(void *ptr, size_t size) { return std::realloc(ptr, size); }

void kvr_free(void *ptr) { std::free(ptr); }

void *kvr_malloc_wrap_default(void *, size_t size) { return kvr_malloc(size); }

void kvr_free_wrap_default(void *, void *ptr) { kvr_free(ptr); }

const kvr_allocator_t kvr_default_allocator = {kvr_malloc_wrap_default, kvr_free_wrap_default, nullptr};
