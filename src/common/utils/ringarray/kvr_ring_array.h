// Ring array of fixed-size elements. The capacity is a power of two, so
// element i from the front lives in slot (offset + i) & mask.
#ifndef KVR_COMMON_UTILS_RINGARRAY_RING_ARRAY_H
#define KVR_COMMON_UTILS_RINGARRAY_RING_ARRAY_H

#include <cstddef>
#include <cstdint>

struct kvr_rarray_t {
    void *buf;
    size_t esize;
    size_t cap;
    size_t count;
    size_t offset; // slot of the front element
    size_t mask;   // cap - 1
};

// cap is rounded up to a power of two (at most 2^63). esize 0 gives an empty
// array with cap 0. NULL when memory runs out.
kvr_rarray_t *kvr_rarray_create(size_t cap, size_t esize);
void kvr_rarray_destroy(kvr_rarray_t *ra);

// Element idx from the front; NULL when idx >= count.
void *kvr_rarray_get(kvr_rarray_t *ra, size_t idx);
size_t kvr_rarray_size(const kvr_rarray_t *ra);
bool kvr_rarray_full(const kvr_rarray_t *ra);
void *kvr_rarray_front(kvr_rarray_t *ra);

// Reserve a slot after the back / before the front and return it; NULL when full.
void *kvr_rarray_push(kvr_rarray_t *ra);
void *kvr_rarray_push_front(kvr_rarray_t *ra);

// 0, or -1 when empty.
int kvr_rarray_pop_front(kvr_rarray_t *ra);
int kvr_rarray_pop_back(kvr_rarray_t *ra);
// Drops element idx and everything after it; -1 when idx >= count.
int kvr_rarray_pop_from(kvr_rarray_t *ra, size_t idx);

// Grows to the next power of two >= cap, keeping the order with the front at
// slot 0. -KVR_EPARAM when cap < count, 0 without change when cap is not above
// the capacity, -KVR_EMALLOC above 2^63 or when memory runs out (unchanged).
int kvr_rarray_resize(kvr_rarray_t *ra, size_t cap);

#endif
