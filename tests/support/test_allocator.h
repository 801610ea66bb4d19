// An allocator record for container tests: counts live blocks (so a test
// sees what a failure path left behind) and fails on demand.
#ifndef KVR_TESTS_SUPPORT_TEST_ALLOCATOR_H
#define KVR_TESTS_SUPPORT_TEST_ALLOCATOR_H

#include <cstddef>

#include "src/common/kvr_malloc.h"

struct kvr_test_allocator {
    size_t live = 0;
    size_t allocations = 0;
    // Allocations that still succeed; negative means no limit.
    long budget = -1;

    kvr_allocator_t record() { return kvr_allocator_t{&alloc, &release, this}; }

  private:
    static void *alloc(void *opaque, size_t size);
    static void release(void *opaque, void *ptr);
};

#endif
