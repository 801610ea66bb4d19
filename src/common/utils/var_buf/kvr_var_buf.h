// Growable byte buffer with an optional capacity limit, and a list node that
// queues such buffers as outgoing chunks.
//
// A buffer whose size comes from a length the peer declared must carry a
// limit (kvr_var_buf_create_with_limit or kvr_var_buf_set_limit), so a peer
// cannot make it grow without bound.
#ifndef KVR_COMMON_UTILS_VAR_BUF_VAR_BUF_H
#define KVR_COMMON_UTILS_VAR_BUF_VAR_BUF_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_list.h"
#include "src/common/kvr_malloc.h"

// Limit value meaning "none".
#define KVR_VAR_BUF_NO_LIMIT SIZE_MAX

struct kvr_var_buf_t {
    uint8_t *data;
    size_t buf_len;      // capacity
    size_t data_len;     // bytes stored
    size_t consumed_len; // bytes the owner has used from the front; kept by the owner
    uint8_t fin_flag;
    size_t limit; // largest allowed capacity, KVR_VAR_BUF_NO_LIMIT for none
};

struct kvr_list_buf_t {
    kvr_list_head_t list_head;
    kvr_var_buf_t *buf; // owned
};

// Capacity 0 counts as 1; no limit. NULL when memory runs out.
kvr_var_buf_t *kvr_var_buf_create(size_t capacity);

// As kvr_var_buf_create with the limit stored (0 means none). A limit below
// the capacity allocates exactly limit bytes instead; a limit of 0 with a
// non-zero capacity leaves a 1-byte buffer.
kvr_var_buf_t *kvr_var_buf_create_with_limit(size_t capacity, size_t limit);

inline void kvr_var_buf_set_limit(kvr_var_buf_t *buf, size_t limit) {
    buf->limit = limit != 0 ? limit : KVR_VAR_BUF_NO_LIMIT;
}

// Forgets the content; the memory stays.
void kvr_var_buf_clear(kvr_var_buf_t *buf);

// NULL is ignored.
void kvr_var_buf_free(kvr_var_buf_t *buf);

// Makes room for data_len more bytes: 0, or -KVR_EMALLOC when the sum
// overflows, passes 2^63 or the limit, or memory runs out (buffer unchanged).
int kvr_var_buf_save_prepare(kvr_var_buf_t *buf, size_t data_len);

// Appends data_len bytes, growing as kvr_var_buf_save_prepare does.
int kvr_var_buf_save_data(kvr_var_buf_t *buf, const void *data, size_t data_len);

// Hands the data block to the caller (who frees it with kvr_free) and leaves
// the buffer empty without memory; the limit stays.
uint8_t *kvr_var_buf_take_over(kvr_var_buf_t *buf);

// Moves the content into a new block of cap bytes. -KVR_EPARAM when cap is
// below the stored length, -KVR_EMALLOC when memory runs out (unchanged).
inline int kvr_var_buf_realloc(kvr_var_buf_t *buf, size_t cap) {
    if (cap < buf->data_len) {
        return -KVR_EPARAM;
    }
    auto *data = static_cast<uint8_t *>(kvr_malloc(cap != 0 ? cap : 1));
    if (data == nullptr) {
        return -KVR_EMALLOC;
    }
    if (buf->data_len != 0) {
        std::memcpy(data, buf->data, buf->data_len);
    }
    kvr_free(buf->data);
    buf->data = data;
    buf->buf_len = cap;
    return 0;
}

// A node owning buf, not linked anywhere; NULL when memory runs out.
inline kvr_list_buf_t *kvr_list_buf_create(kvr_var_buf_t *buf) {
    auto *node = static_cast<kvr_list_buf_t *>(kvr_malloc(sizeof(kvr_list_buf_t)));
    if (node == nullptr) {
        return nullptr;
    }
    kvr_init_list_head(&node->list_head);
    node->buf = buf;
    return node;
}

// Queues buf at the tail of head; -1 when memory runs out (buf stays the
// caller's then).
int kvr_list_buf_to_tail(kvr_list_head_t *head, kvr_var_buf_t *buf);

// Unlinks the node and frees it with its buffer.
void kvr_list_buf_free(kvr_list_buf_t *list_buf);

// kvr_list_buf_free for every node of the list.
void kvr_list_buf_list_free(kvr_list_head_t *head);

#endif
