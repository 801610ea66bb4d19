// The QPACK dynamic table, used by the encoder (with a hash index for
// lookups) and by the decoder (without one). Entries are addressed by
// absolute index; names and values live once in a byte ring.
#ifndef KVR_QPACK_DTABLE_H
#define KVR_QPACK_DTABLE_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/common/utils/2d_hash/kvr_2d_hash_table.h"
#include "src/common/utils/ringarray/kvr_ring_array.h"
#include "src/common/utils/ringmem/kvr_ring_mem.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"

struct kvr_dtable_nv_t {
    kvr_ring_mem_idx_t nidx;
    size_t nlen;
    kvr_ring_mem_idx_t vidx;
    size_t vlen;
};

struct kvr_dtable_entry_t {
    kvr_dtable_nv_t nv;
    uint64_t abs_index;
    uint32_t nhash;
    uint32_t vhash;
    uint64_t sum; // byte_sum just before this entry was inserted
};

struct kvr_dtable_t {
    kvr_2d_hash_table_t *ht2d; // encoder only
    kvr_rarray_t *entries;     // oldest first
    kvr_ring_mem_t *rmem;
    uint64_t insert_cnt;
    uint64_t first_idx;
    size_t capacity;
    size_t used;
    uint64_t byte_sum;
    uint64_t min_ref; // KVR_QPACK_NO_INDEX when none
    kvr_log_t *log;
};

kvr_dtable_t *kvr_dtable_create(size_t buckets, kvr_log_t *log, bool need_hash);
void kvr_dtable_free(kvr_dtable_t *dt);

// Inserts at the newest end: 0 with the absolute index, -KVR_EPARAM for an
// empty name, -KVR_ELIMIT for an entry larger than the capacity, or the
// eviction error (nothing inserted).
int kvr_dtable_add(kvr_dtable_t *dt, const unsigned char *name, size_t nlen, const unsigned char *value, size_t vlen,
                   uint64_t *idx);

// The entry with absolute index idx, NULL when absent.
const kvr_dtable_entry_t *kvr_dtable_get_entry(const kvr_dtable_t *dt, uint64_t idx);

// Replaces the buffers' contents with the name (and the value when
// value_buf is given), NUL-terminated. -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY
// for an absent entry, -KVR_EMALLOC.
int kvr_dtable_get_nv(kvr_dtable_t *dt, uint64_t idx, kvr_var_buf_t *name_buf, kvr_var_buf_t *value_buf);

// 0 no match, 1 name match, 2 name-and-value match (with idx), -1 without a
// hash index.
int kvr_dtable_lookup(kvr_dtable_t *dt, const unsigned char *name, size_t nlen, const unsigned char *value,
                      size_t vlen, uint64_t *idx);

int kvr_dtable_duplicate(kvr_dtable_t *dt, uint64_t idx, uint64_t *new_idx);
int kvr_dtable_set_capacity(kvr_dtable_t *dt, size_t capacity);
int kvr_dtable_set_min_ref(kvr_dtable_t *dt, uint64_t ref);
int kvr_dtable_is_entry_draining(kvr_dtable_t *dt, uint64_t idx, bool *draining);
uint64_t kvr_dtable_get_insert_cnt(const kvr_dtable_t *dt);

// Evicts from the oldest end until space bytes are free. Entries at or
// after min_ref are kept: when free plus evictable bytes are short of space
// nothing is evicted.
int kvr_dtable_make_space(kvr_dtable_t *dt, size_t space);

constexpr size_t kvr_dtable_entry_size(const kvr_dtable_entry_t *e) { return e->nv.nlen + e->nv.vlen + 32; }

#endif
