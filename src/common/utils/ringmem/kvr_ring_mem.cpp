/*
 * Keeps bytes in a power-of-two buffer and turns an absolute index into a slot only in locate.
 * Enqueue advances eidx, dequeue advances sidx, and used follows the gap between them. Copy and
 * compare first check the range against those two indexes, then work on the one or two pieces
 * locate returns. Resize places the stored bytes again under the new mask and leaves both indexes
 * alone.
 */
#include "src/common/utils/ringmem/kvr_ring_mem.h"

#include <bit>
#include <cstring>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"

namespace {

// Largest power of two a 64-bit size_t holds. std::bit_ceil has no representable result above it,
// so sizes are checked against it first.
constexpr size_t kMaxCap = size_t{1} << 63;

// The stored range [idx, idx + len) as at most two contiguous pieces of buf.
struct ring_span {
    size_t off;
    size_t first;  // bytes from off to the end of the storage, at most len
    size_t second; // bytes from slot 0
};

ring_span locate(size_t capacity, size_t mask, kvr_ring_mem_idx_t idx, size_t len) {
    const size_t off = static_cast<size_t>(idx) & mask;
    // With capacity 8, idx 14 and len 5, off is 6, first is 2 (slots 6 and 7) and second is 3
    // (slots 0 to 2).
    const size_t first = capacity - off < len ? capacity - off : len;
    return {off, first, len - first};
}

void ring_write(uint8_t *buf, size_t capacity, size_t mask, kvr_ring_mem_idx_t idx, const uint8_t *src, size_t len) {
    const ring_span s = locate(capacity, mask, idx, len);
    std::memcpy(buf + s.off, src, s.first);
    std::memcpy(buf, src + s.first, s.second);
}

// The range [idx, idx + len) is stored.
bool stored(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len) {
    // Subtracting from eidx avoids the overflow that idx + len could have. A zero-length range is
    // refused too when idx equals eidx or the ring is empty.
    return idx >= rmem->sidx && idx < rmem->eidx && len <= rmem->eidx - idx;
}

} // namespace

kvr_ring_mem_t *kvr_ring_mem_create(size_t sz) {
    if (sz > kMaxCap) {
        return nullptr;
    }
    auto *rmem = static_cast<kvr_ring_mem_t *>(kvr_calloc(1, sizeof(kvr_ring_mem_t)));
    if (rmem == nullptr) {
        return nullptr;
    }
    if (sz != 0) {
        rmem->capacity = std::bit_ceil(sz);
        rmem->buf = static_cast<uint8_t *>(kvr_malloc(rmem->capacity));
        if (rmem->buf == nullptr) {
            kvr_free(rmem);
            return nullptr;
        }
    }
    // Capacity 0 wraps this to all ones. No byte can be stored then, so the mask picks no slot
    // until a resize replaces it.
    rmem->mask = rmem->capacity - 1;
    return rmem;
}

void kvr_ring_mem_free(kvr_ring_mem_t *rmem) {
    if (rmem == nullptr) {
        return;
    }
    kvr_free(rmem->buf);
    kvr_free(rmem);
}

int kvr_ring_mem_enqueue(kvr_ring_mem_t *rmem, const void *data, size_t len, kvr_ring_mem_idx_t *idx) {
    // used never exceeds capacity, so the subtraction cannot wrap.
    if (rmem->capacity - rmem->used < len) {
        return -KVR_ELIMIT;
    }
    if (len != 0) {
        ring_write(rmem->buf, rmem->capacity, rmem->mask, rmem->eidx, static_cast<const uint8_t *>(data), len);
    }
    *idx = rmem->eidx;
    rmem->eidx += len;
    rmem->used += len;
    return 0;
}

int kvr_ring_mem_dequeue(kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len) {
    if (idx != rmem->sidx || len > rmem->used) {
        return -KVR_EPARAM;
    }
    // Only the indexes move; the bytes stay in buf until later appends overwrite them.
    rmem->sidx += len;
    rmem->used -= len;
    return 0;
}

int kvr_ring_mem_copy(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len, void *buf, size_t sz) {
    if (sz < len) {
        return -KVR_ENOBUF;
    }
    if (!stored(rmem, idx, len)) {
        return -KVR_EPARAM;
    }
    if (len != 0) {
        const ring_span s = locate(rmem->capacity, rmem->mask, idx, len);
        auto *out = static_cast<uint8_t *>(buf);
        std::memcpy(out, rmem->buf + s.off, s.first);
        std::memcpy(out + s.first, rmem->buf, s.second);
    }
    return 0;
}

int kvr_ring_mem_cmp(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, const void *data, size_t len) {
    if (len == 0 || !stored(rmem, idx, len)) {
        return -KVR_EPARAM;
    }
    const ring_span s = locate(rmem->capacity, rmem->mask, idx, len);
    const auto *d = static_cast<const uint8_t *>(data);
    if (s.second == 0) {
        return std::memcmp(rmem->buf + s.off, d, len);
    }
    const bool equal =
        std::memcmp(rmem->buf + s.off, d, s.first) == 0 && std::memcmp(rmem->buf, d + s.first, s.second) == 0;
    return equal ? 0 : -1;
}

int kvr_ring_mem_resize(kvr_ring_mem_t *rmem, size_t cap) {
    if (cap < rmem->used || cap > kMaxCap) {
        return -KVR_EPARAM;
    }
    if (cap <= rmem->capacity) {
        return 0;
    }
    const size_t new_cap = std::bit_ceil(cap);
    auto *nbuf = static_cast<uint8_t *>(kvr_malloc(new_cap));
    if (nbuf == nullptr) {
        return -KVR_EMALLOC;
    }
    if (rmem->used != 0) {
        // Each stored piece goes to its index under the new mask, where it
        // may wrap at a different place.
        const ring_span s = locate(rmem->capacity, rmem->mask, rmem->sidx, rmem->used);
        // Growing from 8 to 16 with sidx 14 and used 5 moves old slots 6 and 7 to 14 and 15; old
        // slots 0 to 2 hold indexes 16 to 18, which map to slots 0 to 2 again.
        ring_write(nbuf, new_cap, new_cap - 1, rmem->sidx, rmem->buf + s.off, s.first);
        ring_write(nbuf, new_cap, new_cap - 1, rmem->sidx + s.first, rmem->buf, s.second);
    }
    kvr_free(rmem->buf);
    rmem->buf = nbuf;
    rmem->capacity = new_cap;
    rmem->mask = new_cap - 1;
    return 0;
}
