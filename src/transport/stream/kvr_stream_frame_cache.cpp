/*
 * Recycles the memory behind received stream data through two free lists, one for frame records
 * and one for fixed-size data buffers, each linked through the first word of its free blocks. A
 * new frame pops from the lists before it asks the allocator, and a released one goes back to
 * them. Record and data carry separate owner fields, because a cached record may hold a data block
 * allocated at its own size. Nothing here locks, so calls on one cache must not run at the same
 * time.
 */
#include "src/transport/stream/kvr_stream_frame_cache.h"

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

void *pop(void *&head, uint32_t &n) {
    void *p = head;
    if (p != nullptr) {
        // The link is raw bytes inside the free block, so it is copied out before the caller
        // overwrites it.
        std::memcpy(&head, p, sizeof(void *));
        n--;
    }
    return p;
}

// Back to the list, or freed once the list is full.
void push(void *&head, uint32_t &n, void *p) {
    if (n >= KVR_STREAM_FRAME_CACHE_MAX) {
        kvr_free(p);
        return;
    }
    std::memcpy(p, &head, sizeof(void *));
    head = p;
    n++;
}

void free_list(void *&head, uint32_t &n) {
    while (void *p = pop(head, n)) {
        kvr_free(p);
    }
}

bool fits_buffer(size_t len) { return len >= KVR_STREAM_FRAME_BUF_MIN_USE && len <= KVR_STREAM_FRAME_BUF_SIZE; }

void release_data(kvr_stream_data_frame_t *f) {
    if (f->data_cache != nullptr) {
        push(f->data_cache->buffers, f->data_cache->n_buffers, f->data);
    } else {
        kvr_free(f->data);
    }
    f->data = nullptr;
    f->data_cache = nullptr;
}

}  // namespace

void kvr_stream_frame_cache_destroy(kvr_stream_frame_cache_t *cache) {
    free_list(cache->records, cache->n_records);
    free_list(cache->buffers, cache->n_buffers);
}

kvr_stream_data_frame_t *kvr_stream_data_frame_new(kvr_stream_frame_cache_t *cache, const unsigned char *data,
                                                   size_t len) {
    void *rec = cache != nullptr ? pop(cache->records, cache->n_records) : nullptr;
    if (rec == nullptr && (rec = kvr_malloc(sizeof(kvr_stream_data_frame_t))) == nullptr) {
        return nullptr;
    }
    auto *f = static_cast<kvr_stream_data_frame_t *>(rec);
    *f = kvr_stream_data_frame_t{};
    f->record_cache = cache;
    if (len == 0) {
        return f;
    }
    void *buf = nullptr;
    if (cache != nullptr && fits_buffer(len)) {
        buf = pop(cache->buffers, cache->n_buffers);
        if (buf == nullptr) {
            // Allocated at full size even for 1024 bytes, because whichever frame pops this buffer
            // later may need all 1536.
            buf = kvr_malloc(KVR_STREAM_FRAME_BUF_SIZE);
        }
        f->data_cache = cache;
    } else {
        buf = kvr_malloc(len);
    }
    if (buf == nullptr) {
        // Without this, release_data would push the null buffer and write a link through it.
        f->data_cache = nullptr;
        kvr_stream_data_frame_release(f);
        return nullptr;
    }
    f->data = static_cast<unsigned char *>(buf);
    std::memcpy(f->data, data, len);
    f->data_length = static_cast<uint32_t>(len);
    return f;
}

void kvr_stream_data_frame_release(kvr_stream_data_frame_t *f) {
    if (f == nullptr) {
        return;
    }
    release_data(f);
    if (kvr_stream_frame_cache_t *cache = f->record_cache; cache != nullptr) {
        push(cache->records, cache->n_records, f);
    } else {
        kvr_free(f);
    }
}

// Needs skip + len within the current data. Offset and length fields are left for the caller to
// update.
void kvr_stream_data_frame_keep(kvr_stream_data_frame_t *f, size_t skip, size_t len) {
    if (f->data_cache != nullptr && len < KVR_STREAM_FRAME_BUF_MIN_USE) {
        // One byte is requested for len 0, as a zero-size allocation may return null. If
        // allocation fails, the data stays in the cached buffer.
        if (auto *own = static_cast<unsigned char *>(kvr_malloc(len != 0 ? len : 1)); own != nullptr) {
            std::memcpy(own, f->data + skip, len);
            release_data(f);
            f->data = own;
            return;
        }
    }
    // Source and target can overlap, for example skip 100 with len 1200.
    std::memmove(f->data, f->data + skip, len);
    if (f->data_cache == nullptr && len != 0) {
        // Shrinking keeps the old block when the allocator declines.
        if (auto *smaller = static_cast<unsigned char *>(kvr_realloc(f->data, len)); smaller != nullptr) {
            f->data = smaller;
        }
    }
}
