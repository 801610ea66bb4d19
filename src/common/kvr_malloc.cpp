/*
 * Passes heap requests to the C library, lets test builds make one chosen request return null, and
 * packs malloc and free into an allocator record for containers.
 */
#include "src/common/kvr_malloc.h"

#ifdef KVR_TEST_HOOKS
namespace {
unsigned long g_alloc_count = 0;
unsigned long g_fail_at = 0;

bool injected_failure() {
    ++g_alloc_count;
    // With g_fail_at at 2 the first request passes, the second fails and the third passes again,
    // as the count has moved on.
    return g_fail_at != 0 && g_alloc_count == g_fail_at;
}
}  // namespace

void kvr_test_alloc_fail_at(unsigned long n) {
    g_alloc_count = 0;
    g_fail_at = n;
}

unsigned long kvr_test_alloc_count() { return g_alloc_count; }
#define KVR_ALLOC_FAILS() injected_failure()
#else
#define KVR_ALLOC_FAILS() false
#endif

void *kvr_malloc(size_t size) { return KVR_ALLOC_FAILS() ? nullptr : std::malloc(size); }

void *kvr_calloc(size_t count, size_t size) { return KVR_ALLOC_FAILS() ? nullptr : std::calloc(count, size); }

// An injected failure returns before std::realloc runs, so ptr stays valid and still belongs to
// the caller.
void *kvr_realloc(void *ptr, size_t size) { return KVR_ALLOC_FAILS() ? nullptr : std::realloc(ptr, size); }

void kvr_free(void *ptr) { std::free(ptr); }

void *kvr_malloc_wrap_default(void *, size_t size) { return kvr_malloc(size); }

void kvr_free_wrap_default(void *, void *ptr) { kvr_free(ptr); }

const kvr_allocator_t kvr_default_allocator = {kvr_malloc_wrap_default, kvr_free_wrap_default, nullptr};
