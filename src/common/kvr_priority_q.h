// Binary-heap priority queue of fixed-size elements with a 64-bit key. The
// owner's element callback hears every new position, so it can remove an
// element in place by index.
#ifndef KVR_COMMON_PRIORITY_Q_H
#define KVR_COMMON_PRIORITY_Q_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_malloc.h"

typedef uint64_t kvr_pq_key_t;

struct kvr_pq_element_t {
    kvr_pq_key_t key;
    char data[];  // element_size - sizeof(key) bytes
};

typedef struct kvr_priority_queue_s kvr_pq_t;

// Non-zero when parent a and child b must swap.
typedef int (*kvr_pq_compare_ptr)(kvr_pq_key_t a, kvr_pq_key_t b);
// Called with an element's new address after every placement or swap.
typedef int (*kvr_pq_element_op_t)(kvr_pq_t *pq, kvr_pq_element_t *e);

struct kvr_priority_queue_s {
    char *elements;
    size_t element_size;
    size_t count;
    size_t capacity;
    kvr_allocator_t a;
    kvr_pq_compare_ptr cmp;
    kvr_pq_element_op_t eop;  // optional, set by the owner after init
};

// Smallest key on top; equal keys never swap.
int kvr_pq_revert_cmp(kvr_pq_key_t a, kvr_pq_key_t b);

// element_size covers the key and must keep keys aligned. A capacity of 0
// is taken as 1. 0, -KVR_EPARAM or -KVR_EMALLOC.
int kvr_pq_init(kvr_pq_t *pq, size_t element_size, size_t capacity, const kvr_allocator_t *a,
                kvr_pq_compare_ptr cmp);
void kvr_pq_destroy(kvr_pq_t *pq);

// data holds element_size - sizeof(key) bytes (NULL leaves them zero).
// 0 or -KVR_EMALLOC when growth fails.
int kvr_pq_push(kvr_pq_t *pq, kvr_pq_key_t key, const void *data);
kvr_pq_element_t *kvr_pq_top(const kvr_pq_t *pq);
bool kvr_pq_empty(const kvr_pq_t *pq);
void kvr_pq_pop(kvr_pq_t *pq);
// An index not below count is ignored.
void kvr_pq_remove(kvr_pq_t *pq, size_t index);

kvr_pq_element_t *kvr_pq_element(const kvr_pq_t *pq, size_t index);
// The index the element callback derives from an element's address.
size_t kvr_pq_element_index(const kvr_pq_t *pq, const kvr_pq_element_t *e);

void kvr_pq_element_swap(kvr_pq_t *pq, size_t i, size_t j);
void kvr_pq_move_towards_top(kvr_pq_t *pq, size_t index);
void kvr_pq_move_towards_bottom(kvr_pq_t *pq, size_t index);

#endif
