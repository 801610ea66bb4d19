/*
 * Manages a growable byte block and the list nodes that own such buffers. Both save functions go
 * through grow, which alone enforces the limit and replaces the block. Clearing keeps the block
 * for reuse, while taking it over leaves a buffer that allocates afresh on the next save. Freeing
 * a node also frees its buffer.
 */
#include "src/common/utils/var_buf/kvr_var_buf.h"

#include <algorithm>
#include <bit>

namespace {

constexpr size_t kMaxCap = size_t{1} << 63;

int grow(kvr_var_buf_t *buf, size_t more) {
    // Tested before the addition, since a wrapped sum would look small enough to fit.
    if (more > SIZE_MAX - buf->data_len) {
        return -KVR_EMALLOC;
    }
    const size_t need = buf->data_len + more;
    if (buf->buf_len >= need) {
        return 0;
    }
    // A buffer whose limit field was left at zero counts as unlimited.
    if (buf->limit == 0) {
        buf->limit = KVR_VAR_BUF_NO_LIMIT;
    }
    if (need > kMaxCap || need > buf->limit) {
        return -KVR_EMALLOC;
    }
    // Need 700 with limit 1000 rounds to 1024 and is cut to 1000. The cut never goes below need,
    // which was checked against the limit above.
    const size_t cap = std::min(std::bit_ceil(need), buf->limit);
    auto *data = static_cast<uint8_t *>(kvr_malloc(cap));
    if (data == nullptr) {
        return -KVR_EMALLOC;
    }
    if (buf->data_len != 0) {
        std::memcpy(data, buf->data, buf->data_len);
    }
    // The old block goes only after the copy, so a failed allocation leaves the buffer intact.
    // Pointers into the old data are stale from here on.
    kvr_free(buf->data);
    buf->data = data;
    buf->buf_len = cap;
    return 0;
}

} // namespace

kvr_var_buf_t *kvr_var_buf_create(size_t capacity) {
    if (capacity == 0) {
        capacity = 1;
    }
    auto *buf = static_cast<kvr_var_buf_t *>(kvr_calloc(1, sizeof(kvr_var_buf_t)));
    if (buf == nullptr) {
        return nullptr;
    }
    buf->data = static_cast<uint8_t *>(kvr_malloc(capacity));
    if (buf->data == nullptr) {
        kvr_free(buf);
        return nullptr;
    }
    buf->buf_len = capacity;
    buf->limit = KVR_VAR_BUF_NO_LIMIT;
    return buf;
}

kvr_var_buf_t *kvr_var_buf_create_with_limit(size_t capacity, size_t limit) {
    // Never allocate past the limit, not even at first: the capacity may come
    // from a length the peer declared.
    const size_t first = limit == 0 ? 1 : std::min(capacity, limit);
    kvr_var_buf_t *buf = kvr_var_buf_create(first);
    if (buf != nullptr) {
        // Creation sets no limit, so the real one has to be stored afterwards.
        kvr_var_buf_set_limit(buf, limit);
    }
    return buf;
}

void kvr_var_buf_clear(kvr_var_buf_t *buf) {
    buf->data_len = 0;
    buf->consumed_len = 0;
    buf->fin_flag = 0;
}

void kvr_var_buf_free(kvr_var_buf_t *buf) {
    if (buf == nullptr) {
        return;
    }
    kvr_free(buf->data);
    kvr_free(buf);
}

int kvr_var_buf_save_prepare(kvr_var_buf_t *buf, size_t data_len) { return grow(buf, data_len); }

int kvr_var_buf_save_data(kvr_var_buf_t *buf, const void *data, size_t data_len) {
    if (data_len == 0) {
        return 0;
    }
    const int ret = grow(buf, data_len);
    if (ret != 0) {
        return ret;
    }
    // data must not point into this buffer: grow may already have freed the block it pointed to.
    std::memcpy(buf->data + buf->data_len, data, data_len);
    buf->data_len += data_len;
    return 0;
}

uint8_t *kvr_var_buf_take_over(kvr_var_buf_t *buf) {
    uint8_t *data = buf->data;
    // Dropping the pointer keeps a later free of the buffer from releasing the caller's block.
    buf->data = nullptr;
    buf->buf_len = 0;
    kvr_var_buf_clear(buf);
    return data;
}

int kvr_list_buf_to_tail(kvr_list_head_t *head, kvr_var_buf_t *buf) {
    kvr_list_buf_t *node = kvr_list_buf_create(buf);
    if (node == nullptr) {
        return -1;
    }
    kvr_list_add_tail(&node->list_head, head);
    return 0;
}

void kvr_list_buf_free(kvr_list_buf_t *list_buf) {
    if (list_buf == nullptr) {
        return;
    }
    if (kvr_list_linked(&list_buf->list_head)) {
        kvr_list_del(&list_buf->list_head);
    }
    kvr_var_buf_free(list_buf->buf);
    kvr_free(list_buf);
}

void kvr_list_buf_list_free(kvr_list_head_t *head) {
    kvr_list_head_t *pos, *next;
    // The safe form fetches the next node first, because the body frees the current one.
    kvr_list_for_each_safe(pos, next, head) {
        kvr_list_buf_free(kvr_list_entry(pos, kvr_list_buf_t, list_head));
    }
}
