/*
 * Implements a double-ended queue of fixed-size elements in one circular buffer. The live elements
 * start at offset and run for count slots, wrapping through a power-of-two mask. Pushes hand back
 * a slot for the caller to fill, and pops only move offset or count, leaving the bytes in place. A
 * full array refuses pushes until an explicit resize.
 */
#include "src/common/utils/ringarray/kvr_ring_array.h"

#include <bit>
#include <cstring>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"

namespace {

constexpr size_t kMaxCap = size_t{1} << 63;

unsigned char *slot(const kvr_rarray_t *ra, size_t pos) {
    // Callers may pass an unwrapped position: with cap 8, offset 6 and index 3, 9 & 7 gives slot
    // 1.
    return static_cast<unsigned char *>(ra->buf) + (pos & ra->mask) * ra->esize;
}

// Storage for cap elements; NULL on overflow or when memory runs out.
void *alloc_slots(size_t cap, size_t esize) {
    if (esize != 0 && cap > SIZE_MAX / esize) {
        return nullptr;
    }
    const size_t bytes = cap * esize;
    // Asks for at least one byte, so that NULL can only mean failure.
    return kvr_malloc(bytes != 0 ? bytes : 1);
}

} // namespace

kvr_rarray_t *kvr_rarray_create(size_t cap, size_t esize) {
    if (cap > kMaxCap) {
        return nullptr;
    }
    auto *ra = static_cast<kvr_rarray_t *>(kvr_calloc(1, sizeof(kvr_rarray_t)));
    if (ra == nullptr) {
        return nullptr;
    }
    ra->esize = esize;
    // With esize 0 no buffer is allocated and cap stays 0, so the array counts as full and refuses
    // pushes.
    if (esize != 0) {
        ra->cap = std::bit_ceil(cap);
        ra->buf = alloc_slots(ra->cap, esize);
        if (ra->buf == nullptr) {
            kvr_free(ra);
            return nullptr;
        }
    }
    ra->mask = ra->cap - 1;
    return ra;
}

void kvr_rarray_destroy(kvr_rarray_t *ra) {
    if (ra == nullptr) {
        return;
    }
    kvr_free(ra->buf);
    kvr_free(ra);
}

void *kvr_rarray_get(kvr_rarray_t *ra, size_t idx) {
    if (ra == nullptr || idx >= ra->count) {
        return nullptr;
    }
    return slot(ra, ra->offset + idx);
}

size_t kvr_rarray_size(const kvr_rarray_t *ra) { return ra->count; }

bool kvr_rarray_full(const kvr_rarray_t *ra) { return ra->count >= ra->cap; }

void *kvr_rarray_front(kvr_rarray_t *ra) { return kvr_rarray_get(ra, 0); }

void *kvr_rarray_push(kvr_rarray_t *ra) {
    if (kvr_rarray_full(ra)) {
        return nullptr;
    }
    return slot(ra, ra->offset + ra->count++);
}

void *kvr_rarray_push_front(kvr_rarray_t *ra) {
    if (kvr_rarray_full(ra)) {
        return nullptr;
    }
    // From offset 0 the subtraction wraps around and the mask brings it to the last slot, 7 when
    // cap is 8.
    ra->offset = (ra->offset - 1) & ra->mask;
    ra->count++;
    return slot(ra, ra->offset);
}

int kvr_rarray_pop_front(kvr_rarray_t *ra) {
    if (ra->count == 0) {
        return -1;
    }
    ra->offset = (ra->offset + 1) & ra->mask;
    ra->count--;
    return 0;
}

int kvr_rarray_pop_back(kvr_rarray_t *ra) {
    if (ra->count == 0) {
        return -1;
    }
    ra->count--;
    return 0;
}

int kvr_rarray_pop_from(kvr_rarray_t *ra, size_t idx) {
    if (idx >= ra->count) {
        return -1;
    }
    // Keeps elements 0 to idx - 1 and drops the rest.
    ra->count = idx;
    return 0;
}

int kvr_rarray_resize(kvr_rarray_t *ra, size_t cap) {
    if (cap < ra->count) {
        return -KVR_EPARAM;
    }
    if (cap <= ra->cap) {
        return 0;
    }
    if (cap > kMaxCap) {
        return -KVR_EMALLOC;
    }
    const size_t new_cap = std::bit_ceil(cap);
    void *nbuf = alloc_slots(new_cap, ra->esize);
    if (nbuf == nullptr) {
        return -KVR_EMALLOC;
    }
    if (ra->count != 0) {
        // Front to the end of the old storage, then whatever wrapped to slot 0.
        const size_t first = ra->cap - ra->offset < ra->count ? ra->cap - ra->offset : ra->count;
        // With cap 8, offset 6 and count 5, first is 2: slots 6 and 7 are copied here, then slots
        // 0 to 2 below.
        std::memcpy(nbuf, slot(ra, ra->offset), first * ra->esize);
        std::memcpy(static_cast<unsigned char *>(nbuf) + first * ra->esize, ra->buf, (ra->count - first) * ra->esize);
    }
    // Element pointers handed out earlier dangle from here on. Failures return before this point,
    // leaving the array unchanged.
    kvr_free(ra->buf);
    ra->buf = nbuf;
    ra->cap = new_cap;
    ra->mask = new_cap - 1;
    ra->offset = 0;
    return 0;
}
