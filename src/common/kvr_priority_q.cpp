/*
 * Keeps elements back to back in one array as a binary heap: the children of index i sit at 2i + 1
 * and 2i + 2, and cmp says when a parent must give way to a child. Push appends and moves the
 * element up; pop and remove lower the count, put the last element into the gap and restore the
 * order from there. Each placement is reported through eop when it is set, so an owner can track
 * an element's index and pass it to kvr_pq_remove. Elements are moved as raw bytes, so their data
 * must tolerate that.
 */
#include "src/common/kvr_priority_q.h"

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <cstring>

namespace {

kvr_pq_key_t key_at(const kvr_pq_t *pq, size_t i) { return kvr_pq_element(pq, i)->key; }

void element_placed(kvr_pq_t *pq, size_t i) {
    if (pq->eop != nullptr) {
        pq->eop(pq, kvr_pq_element(pq, i));
    }
}

// Moves the last element into the hole at index, then restores the order.
void fill_hole(kvr_pq_t *pq, size_t index) {
    // The caller has already lowered count, so index count is the old last element. The caller
    // also ensures that index is below count, because memcpy needs distinct source and
    // destination.
    std::memcpy(kvr_pq_element(pq, index), kvr_pq_element(pq, pq->count), pq->element_size);
    element_placed(pq, index);
    kvr_pq_move_towards_bottom(pq, index);
}

}  // namespace

// A parent of 5 over a child of 3 gives 1 and they swap; 3 over 3 gives 0.
int kvr_pq_revert_cmp(kvr_pq_key_t a, kvr_pq_key_t b) { return b < a; }

int kvr_pq_init(kvr_pq_t *pq, size_t element_size, size_t capacity, const kvr_allocator_t *a,
                kvr_pq_compare_ptr cmp) {
    *pq = kvr_pq_t{};
    if (element_size < sizeof(kvr_pq_key_t) || element_size % alignof(kvr_pq_key_t) != 0 || a == nullptr ||
        cmp == nullptr) {
        return -KVR_EPARAM;
    }
    capacity = std::max<size_t>(capacity, 1);
    // Keeps the byte size below from wrapping to a small allocation.
    if (capacity > SIZE_MAX / element_size) {
        return -KVR_EMALLOC;
    }
    char *elements = static_cast<char *>(a->malloc(a->opaque, capacity * element_size));
    if (elements == nullptr) {
        return -KVR_EMALLOC;
    }
    pq->elements = elements;
    pq->element_size = element_size;
    pq->capacity = capacity;
    // The record is copied, so a itself may go away after init, but whatever opaque points to must
    // stay usable until destroy.
    pq->a = *a;
    pq->cmp = cmp;
    return 0;
}

void kvr_pq_destroy(kvr_pq_t *pq) {
    if (pq->elements != nullptr) {
        pq->a.free(pq->a.opaque, pq->elements);
    }
    // The element size, allocator, cmp and eop stay set, which lets a later push start a new
    // array.
    pq->elements = nullptr;
    pq->count = 0;
    pq->capacity = 0;
}

int kvr_pq_push(kvr_pq_t *pq, kvr_pq_key_t key, const void *data) {
    // data may point into the array itself, so an outgrown array is freed
    // only once the new element has been copied.
    char *outgrown = nullptr;
    if (pq->count == pq->capacity) {
        // A destroyed queue has no array left; it grows from one slot.
        if (pq->element_size == 0 || pq->capacity > SIZE_MAX / 2 / pq->element_size) {
            // A queue whose init failed has element_size 0 and ends here; that test comes first so
            // the division cannot be by zero.
            return -KVR_EMALLOC;
        }
        const size_t capacity = pq->capacity == 0 ? 1 : pq->capacity * 2;
        char *elements = static_cast<char *>(pq->a.malloc(pq->a.opaque, capacity * pq->element_size));
        if (elements == nullptr) {
            return -KVR_EMALLOC;
        }
        if (pq->elements != nullptr) {
            // Indexes survive this copy, so eop is not called for it. Element pointers obtained
            // earlier do not survive.
            std::memcpy(elements, pq->elements, pq->count * pq->element_size);
        }
        outgrown = pq->elements;
        pq->elements = elements;
        pq->capacity = capacity;
    }

    kvr_pq_element_t *e = kvr_pq_element(pq, pq->count);
    std::memset(e, 0, pq->element_size);
    e->key = key;
    if (data != nullptr) {
        std::memcpy(e->data, data, pq->element_size - sizeof(kvr_pq_key_t));
    }
    if (outgrown != nullptr) {
        pq->a.free(pq->a.opaque, outgrown);
    }
    // Reported while count still excludes the new element, so eop sees an index equal to count.
    // Any swap on the way up reports the newer position.
    element_placed(pq, pq->count);
    pq->count++;
    kvr_pq_move_towards_top(pq, pq->count - 1);
    return 0;
}

kvr_pq_element_t *kvr_pq_top(const kvr_pq_t *pq) { return pq->count == 0 ? nullptr : kvr_pq_element(pq, 0); }

bool kvr_pq_empty(const kvr_pq_t *pq) { return pq->count == 0; }

void kvr_pq_pop(kvr_pq_t *pq) {
    if (pq->count == 0) {
        return;
    }
    pq->count--;
    if (pq->count > 0) {
        fill_hole(pq, 0);
    }
}

void kvr_pq_remove(kvr_pq_t *pq, size_t index) {
    if (index >= pq->count) {
        return;
    }
    pq->count--;
    // The last element leaves no hole.
    if (index == pq->count) {
        return;
    }
    fill_hole(pq, index);
    // The last element may come from another branch and belong higher. With smallest on top and
    // keys 1, 10, 2, 11, 12, 3, 4, removing index 3 puts 4 below 10, so it has to rise to index 1.
    kvr_pq_move_towards_top(pq, index);
}

kvr_pq_element_t *kvr_pq_element(const kvr_pq_t *pq, size_t index) {
    return reinterpret_cast<kvr_pq_element_t *>(pq->elements + index * pq->element_size);
}

// e must point at an element of the current array. With 24-byte elements, an offset of 48 bytes
// gives index 2.
size_t kvr_pq_element_index(const kvr_pq_t *pq, const kvr_pq_element_t *e) {
    return static_cast<size_t>(reinterpret_cast<const char *>(e) - pq->elements) / pq->element_size;
}

void kvr_pq_element_swap(kvr_pq_t *pq, size_t i, size_t j) {
    char *a = reinterpret_cast<char *>(kvr_pq_element(pq, i));
    char *b = reinterpret_cast<char *>(kvr_pq_element(pq, j));
    // Through a small temporary, piece by piece for large elements.
    char tmp[64];
    // A 152-byte element goes in pieces of 64, 64 and 24 bytes.
    for (size_t off = 0; off < pq->element_size; off += sizeof(tmp)) {
        const size_t n = std::min(sizeof(tmp), pq->element_size - off);
        std::memcpy(tmp, a + off, n);
        std::memcpy(a + off, b + off, n);
        std::memcpy(b + off, tmp, n);
    }
    element_placed(pq, i);
    element_placed(pq, j);
}

void kvr_pq_move_towards_top(kvr_pq_t *pq, size_t index) {
    while (index > 0) {
        // Both children lead back to one parent: indexes 5 and 6 give 2.
        const size_t parent = (index - 1) / 2;
        if (!pq->cmp(key_at(pq, parent), key_at(pq, index))) {
            break;
        }
        kvr_pq_element_swap(pq, parent, index);
        index = parent;
    }
}

void kvr_pq_move_towards_bottom(kvr_pq_t *pq, size_t index) {
    for (;;) {
        const size_t left = 2 * index + 1;
        if (left >= pq->count) {
            break;
        }
        size_t child = left;
        // The child that wins against its sibling must be the one raised, or the swap would break
        // the order between them. With smallest on top and 5 above 4 and 3, it is 3 that moves up.
        if (left + 1 < pq->count && pq->cmp(key_at(pq, left), key_at(pq, left + 1))) {
            child = left + 1;
        }
        if (!pq->cmp(key_at(pq, index), key_at(pq, child))) {
            break;
        }
        kvr_pq_element_swap(pq, index, child);
        index = child;
    }
}
