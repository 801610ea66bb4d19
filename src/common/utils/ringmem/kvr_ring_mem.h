// Byte ring addressed by absolute 64-bit indexes that only grow: byte index x
// lives at buf[x & mask], so an index stays valid across wraps and resizes
// until the byte is dequeued.
#ifndef KVR_COMMON_UTILS_RINGMEM_RING_MEM_H
#define KVR_COMMON_UTILS_RINGMEM_RING_MEM_H

#include <cstddef>
#include <cstdint>

typedef uint64_t kvr_ring_mem_idx_t;

struct kvr_ring_mem_t {
    uint8_t *buf;
    size_t capacity; // a power of two
    size_t mask;
    size_t used;             // eidx - sidx
    kvr_ring_mem_idx_t sidx; // first stored byte
    kvr_ring_mem_idx_t eidx; // next byte to store
};

// Capacity is the next power of two >= sz; 0 gives no storage. NULL above
// 2^63 or when memory runs out.
kvr_ring_mem_t *kvr_ring_mem_create(size_t sz);
void kvr_ring_mem_free(kvr_ring_mem_t *rmem);

// Appends len bytes and returns their start index through idx;
// -KVR_ELIMIT (nothing stored) when fewer than len bytes are free.
int kvr_ring_mem_enqueue(kvr_ring_mem_t *rmem, const void *data, size_t len, kvr_ring_mem_idx_t *idx);

// Releases len bytes from the front; -KVR_EPARAM unless idx is the front and
// len <= used.
int kvr_ring_mem_dequeue(kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len);

// Copies [idx, idx + len) into buf. -KVR_ENOBUF when sz < len; -KVR_EPARAM
// when idx is not stored or the range runs past the stored bytes.
int kvr_ring_mem_copy(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len, void *buf, size_t sz);

// Compares [idx, idx + len) with data: -KVR_EPARAM when len is 0 or the range
// is not all stored; else the memcmp result, or 0/-1 when the range wraps.
// Only 0 means equal.
int kvr_ring_mem_cmp(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, const void *data, size_t len);

// Grows to the next power of two >= cap; every byte keeps its index.
// -KVR_EPARAM when cap < used or above 2^63, 0 without change when cap is
// not above the capacity, -KVR_EMALLOC (unchanged) when memory runs out.
int kvr_ring_mem_resize(kvr_ring_mem_t *rmem, size_t cap);

#endif
