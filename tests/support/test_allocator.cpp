/*
 * Allocates and frees through kvr_malloc and kvr_free, keeping the counts in the object that
 * opaque points to.
 */
#include "tests/support/test_allocator.h"

void *kvr_test_allocator::alloc(void *opaque, size_t size) {
    auto *self = static_cast<kvr_test_allocator *>(opaque);
    if (self->budget == 0) {
        return nullptr;
    }
    if (self->budget > 0) {
        self->budget--;
    }
    // A zero-size request still asks for one byte, so null means only failure.
    void *p = kvr_malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        self->live++;
        self->allocations++;
    }
    return p;
}

void kvr_test_allocator::release(void *opaque, void *ptr) {
    auto *self = static_cast<kvr_test_allocator *>(opaque);
    if (ptr != nullptr) {
        self->live--;
    }
    kvr_free(ptr);
}
