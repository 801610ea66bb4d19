/*
 * Keeps header fields in insertion order and evicts from the oldest end when room is needed. An
 * insertion frees space first, then puts the strings in the byte ring, a record in the entry array
 * and, if there is a hash index, a node carrying the absolute index. Live indexes run from
 * first_idx up to but excluding insert_cnt, and a record's slot is its index minus first_idx.
 * min_ref is the barrier eviction may not cross. A new table has capacity 0 and takes entries only
 * after a capacity is set.
 */
#include "src/qpack/kvr_dtable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "src/common/kvr_murmur_hash.h"
#include "src/common/kvr_sat_math.h"
#include "src/qpack/kvr_qpack_errno.h"

namespace {

// Hash nodes carry the entry's absolute index, not a pointer: the entry array
// moves its elements when it grows.
void *as_data(uint64_t abs) { return reinterpret_cast<void *>(static_cast<uintptr_t>(abs)); }
uint64_t as_abs(void *data) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)); }

// With first_idx 5 and insert_cnt 8, index 6 is slot 1, while 4 (evicted) and 8 (not inserted yet)
// give null. Don't hold the pointer across an insertion or eviction, as slots move.
kvr_dtable_entry_t *entry_at(const kvr_dtable_t *dt, uint64_t abs) {
    if (abs < dt->first_idx || abs >= dt->insert_cnt) {
        return nullptr;
    }
    return static_cast<kvr_dtable_entry_t *>(kvr_rarray_get(dt->entries, static_cast<size_t>(abs - dt->first_idx)));
}

// Hashes a value by its last byte alone, so "abc" and "xyc" collide and compare_nv must tell them
// apart. Insertion and lookup have to share this function, or stored entries are no longer found.
uint32_t value_hash(const unsigned char *value, size_t vlen) { return vlen != 0 ? value[vlen - 1] : 0; }

// Comparing text instead would confuse an entry with its duplicate.
int compare_entry(void *data1, void *data2, void *) { return as_abs(data1) == as_abs(data2) ? 0 : 1; }

// idx <= eidx is tested before the subtraction so that it cannot go below zero. With sidx 100 and
// eidx 160, idx 150 allows a len up to 10.
bool range_live(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len) {
    return idx >= rmem->sidx && idx <= rmem->eidx && len <= rmem->eidx - idx;
}

// Grades one candidate: no match, name only, or name and value. Equal hashes prove nothing, so
// lengths and then bytes are compared. A node whose index is outside the live range is a
// non-match.
kvr_2d_cmp_res_t compare_nv(void *data, void *v1, size_t len1, void *v2, size_t len2, kvr_2d_cmp_dim_t dim, void *ud) {
    auto *dt = static_cast<kvr_dtable_t *>(ud);
    const kvr_dtable_entry_t *e = entry_at(dt, as_abs(data));
    if (e == nullptr || e->nv.nlen != len1 || e->nv.nlen == 0 || !range_live(dt->rmem, e->nv.nidx, e->nv.nlen) ||
        kvr_ring_mem_cmp(dt->rmem, e->nv.nidx, v1, len1) != 0) {
        return KVR_2D_CMP_RES_NONE;
    }
    // An entry with an empty value is graded as a name match at best, even when the wanted value
    // is empty too.
    if (dim == KVR_2D_CMP_DIM_1 || e->nv.vlen != len2 || e->nv.vlen == 0 ||
        !range_live(dt->rmem, e->nv.vidx, e->nv.vlen) || kvr_ring_mem_cmp(dt->rmem, e->nv.vidx, v2, len2) != 0) {
        return KVR_2D_CMP_RES_1D;
    }
    return KVR_2D_CMP_RES_2D;
}

int copy_out(const kvr_ring_mem_t *rmem, kvr_ring_mem_idx_t idx, size_t len, kvr_var_buf_t *buf) {
    kvr_var_buf_clear(buf);
    if (kvr_var_buf_save_prepare(buf, len + 1) != 0) {
        return -KVR_EMALLOC;
    }
    if (len != 0 && kvr_ring_mem_copy(rmem, idx, len, buf->data, buf->buf_len) != 0) {
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    buf->data_len = len;
    buf->data[len] = '\0';
    return 0;
}

} // namespace

// The struct is zeroed first, so when a later part cannot be created kvr_dtable_free sees null for
// the rest and releases just what exists. The hash table gets dt itself as user data, which
// compare_nv casts back.
kvr_dtable_t *kvr_dtable_create(size_t buckets, kvr_log_t *log, bool need_hash) {
    auto *dt = static_cast<kvr_dtable_t *>(kvr_calloc(1, sizeof(kvr_dtable_t)));
    if (dt == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|create dtable error|");
        return nullptr;
    }
    dt->log = log;
    dt->min_ref = KVR_QPACK_NO_INDEX;
    if (need_hash) {
        dt->ht2d = kvr_2d_hash_table_create(buckets, compare_entry, compare_nv, dt);
        if (dt->ht2d == nullptr) {
            kvr_log(log, KVR_LOG_ERROR, "|create 2d hash table error|");
            kvr_dtable_free(dt);
            return nullptr;
        }
    }
    dt->rmem = kvr_ring_mem_create(0);
    if (dt->rmem == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|create rmem error|");
        kvr_dtable_free(dt);
        return nullptr;
    }
    dt->entries = kvr_rarray_create(1, sizeof(kvr_dtable_entry_t));
    if (dt->entries == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|create rarray error|");
        kvr_dtable_free(dt);
        return nullptr;
    }
    return dt;
}

void kvr_dtable_free(kvr_dtable_t *dt) {
    if (dt == nullptr) {
        return;
    }
    if (dt->ht2d != nullptr) {
        kvr_2d_hash_table_free(dt->ht2d);
    }
    if (dt->rmem != nullptr) {
        kvr_ring_mem_free(dt->rmem);
    }
    if (dt->entries != nullptr) {
        kvr_rarray_destroy(dt->entries);
    }
    kvr_free(dt);
}

// Checks first and evicts second, so a request the pin makes impossible fails before any entry is
// lost. Sizes include 32 bytes per entry besides its text.
int kvr_dtable_make_space(kvr_dtable_t *dt, size_t space) {
    if (space > dt->capacity) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|space exceed capacity|capacity:%uz|space:%uz|", dt->capacity, space);
        return -KVR_QPACK_DYNAMIC_TABLE_NOT_ENOUGH;
    }
    const size_t free_bytes = dt->capacity - dt->used;
    if (free_bytes >= space) {
        return 0;
    }
    // sum is a running total, so the gap between two entries' sums is the size of what lies
    // between them, known without a walk. Both entries must be live for that.
    if (dt->min_ref != KVR_QPACK_NO_INDEX) {
        const kvr_dtable_entry_t *ref = entry_at(dt, dt->min_ref);
        const kvr_dtable_entry_t *oldest = entry_at(dt, dt->first_idx);
        if (ref == nullptr || oldest == nullptr) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|can't find min referred entry|idx:%ui", dt->min_ref);
            return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
        }
        // What eviction can free adds to what is free already.
        const uint64_t evictable = ref->sum - oldest->sum;
        // Example: 10 bytes are free, the pinned entry's sum is 80 and the oldest's is 20. Then 60
        // can be evicted, so a request for 70 passes and one for 71 fails.
        if (free_bytes + evictable < space) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|space exceed available|available:%uz|space:%uz|",
                    free_bytes + evictable, space);
            return -KVR_QPACK_DYNAMIC_TABLE_NOT_ENOUGH;
        }
    }
    while (dt->capacity - dt->used < space) {
        auto *e = static_cast<kvr_dtable_entry_t *>(kvr_rarray_front(dt->entries));
        if (e == nullptr) {
            return -KVR_QPACK_DYNAMIC_TABLE_NOT_ENOUGH;
        }
        if (e->abs_index >= dt->min_ref) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|entry referred|idx:%ui|min_ref:%ui|", e->abs_index, dt->min_ref);
            return -KVR_QPACK_DYNAMIC_TABLE_REFERRED;
        }
        // Name before value, the order in which they were enqueued. An empty value has no bytes in
        // the ring.
        if (kvr_ring_mem_dequeue(dt->rmem, e->nv.nidx, e->nv.nlen) != 0 ||
            (e->nv.vlen != 0 && kvr_ring_mem_dequeue(dt->rmem, e->nv.vidx, e->nv.vlen) != 0)) {
            return -KVR_EPARAM;
        }
        // The stored hashes and the index identify the node, so the text already dequeued is not
        // needed.
        if (dt->ht2d != nullptr) {
            kvr_2d_hash_table_remove(dt->ht2d, e->nhash, e->vhash, as_data(e->abs_index));
        }
        dt->used -= kvr_dtable_entry_size(e);
        kvr_rarray_pop_front(dt->entries);
        // Must move together with the pop, as entry_at counts slots from first_idx.
        dt->first_idx++;
    }
    return 0;
}

// The text is read after eviction, so name and value must not point into storage that eviction can
// release.
int kvr_dtable_add(kvr_dtable_t *dt, const unsigned char *name, size_t nlen, const unsigned char *value, size_t vlen,
                   uint64_t *idx) {
    if (name == nullptr || nlen == 0) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|input name invalid|");
        return -KVR_EPARAM;
    }
    // Each length is compared alone first, so a huge one is refused before the sum is formed. With
    // capacity 100, a 40-byte name allows a value of 28 bytes (40 + 28 + 32 = 100).
    if (nlen > dt->capacity || vlen > dt->capacity || nlen + vlen + 32 > dt->capacity) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|entry too large|space:%uz|cap:%uz|", kvr_add_sat(nlen, vlen),
                dt->capacity);
        return -KVR_ELIMIT;
    }
    // Must agree with kvr_dtable_entry_size, which is subtracted on eviction, or used would drift.
    const size_t size = nlen + vlen + 32;
    int ret = kvr_dtable_make_space(dt, size);
    if (ret != 0) {
        return ret;
    }
    auto *e = static_cast<kvr_dtable_entry_t *>(kvr_rarray_push(dt->entries));
    if (e == nullptr) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|get new entry error|");
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    *e = kvr_dtable_entry_t{};
    e->abs_index = dt->insert_cnt;
    e->nv.nlen = nlen;
    e->nv.vlen = vlen;
    if (kvr_ring_mem_enqueue(dt->rmem, name, nlen, &e->nv.nidx) != 0) {
        kvr_rarray_pop_back(dt->entries);
        return -KVR_ELIMIT;
    }
    e->nv.vidx = dt->rmem->eidx;
    if (vlen != 0 && kvr_ring_mem_enqueue(dt->rmem, value, vlen, &e->nv.vidx) != 0) {
        // Never reached: the ring holds at least the capacity.
        kvr_rarray_pop_back(dt->entries);
        return -KVR_ELIMIT;
    }
    e->nhash = kvr_murmur_hash2(name, nlen);
    e->vhash = value_hash(value, vlen);
    if (dt->ht2d != nullptr) {
        ret = kvr_2d_hash_table_add(dt->ht2d, e->nhash, e->vhash, as_data(e->abs_index));
        if (ret != 0) {
            kvr_rarray_pop_back(dt->entries);
            return ret;
        }
    }
    // Taken before byte_sum grows: at byte_sum 100, a 42-byte entry gets sum 100 and byte_sum
    // becomes 142. Eviction does not lower byte_sum, so differences stay meaningful.
    e->sum = dt->byte_sum;
    dt->insert_cnt++;
    dt->used += size;
    dt->byte_sum += size;
    *idx = e->abs_index;
    kvr_log(dt->log, KVR_LOG_DEBUG, "|dtable add entry|idx:%ui|nlen:%uz|vlen:%uz|", e->abs_index, nlen, vlen);
    return 0;
}

const kvr_dtable_entry_t *kvr_dtable_get_entry(const kvr_dtable_t *dt, uint64_t idx) { return entry_at(dt, idx); }

int kvr_dtable_get_nv(kvr_dtable_t *dt, uint64_t idx, kvr_var_buf_t *name_buf, kvr_var_buf_t *value_buf) {
    const kvr_dtable_entry_t *e = entry_at(dt, idx);
    if (e == nullptr) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|get entry error|idx:%ui|first_idx:%ui|insert_count:%ui|", idx,
                dt->first_idx, dt->insert_cnt);
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    int ret = copy_out(dt->rmem, e->nv.nidx, e->nv.nlen, name_buf);
    if (ret != 0) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|prepare name buf error|");
        return ret;
    }
    // The name is already replaced at this point, even if copying the value fails.
    if (value_buf != nullptr) {
        ret = copy_out(dt->rmem, e->nv.vidx, e->nv.vlen, value_buf);
        if (ret != 0) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|prepare value buf error|");
            return ret;
        }
    }
    return 0;
}

// The comparison result is cast straight to int, so its enum values must stay 0, 1 and 2. idx is
// written on a match only.
int kvr_dtable_lookup(kvr_dtable_t *dt, const unsigned char *name, size_t nlen, const unsigned char *value,
                      size_t vlen, uint64_t *idx) {
    if (dt->ht2d == nullptr) {
        return -1;
    }
    if (dt->used == 0 || nlen == 0) {
        return 0;
    }
    void *data = nullptr;
    const kvr_2d_cmp_res_t res =
        kvr_2d_hash_lookup(dt->ht2d, kvr_murmur_hash2(name, nlen), const_cast<unsigned char *>(name), nlen,
                           value_hash(value, vlen), const_cast<unsigned char *>(value), vlen, &data);
    if (res != KVR_2D_CMP_RES_NONE) {
        *idx = as_abs(data);
    }
    return static_cast<int>(res);
}

int kvr_dtable_duplicate(kvr_dtable_t *dt, uint64_t idx, uint64_t *new_idx) {
    const kvr_dtable_entry_t *e = entry_at(dt, idx);
    if (e == nullptr) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|can't get entry with idx|idx:%ui|first:%ui|end:%ui|", idx, dt->first_idx,
                dt->insert_cnt);
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    const size_t nlen = e->nv.nlen;
    const size_t vlen = e->nv.vlen;
    // The source may be evicted to make room for its copy.
    std::unique_ptr<unsigned char, kvr_free_deleter> scratch(static_cast<unsigned char *>(kvr_malloc(nlen + vlen + 1)));
    if (scratch == nullptr) {
        return -KVR_EMALLOC;
    }
    if (kvr_ring_mem_copy(dt->rmem, e->nv.nidx, nlen, scratch.get(), nlen) != 0 ||
        (vlen != 0 && kvr_ring_mem_copy(dt->rmem, e->nv.vidx, vlen, scratch.get() + nlen, vlen) != 0)) {
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    // e is not used past this point, since eviction may remove it. kvr_dtable_add asks for the
    // same space again and finds it free.
    int ret = kvr_dtable_make_space(dt, nlen + vlen + 32);
    if (ret != 0) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|unable to make space for duplicate|ret:%d|", ret);
        return -KVR_ELIMIT;
    }
    return kvr_dtable_add(dt, scratch.get(), nlen, scratch.get() + nlen, vlen, new_idx);
}

// Shrinking evicts before the ring and the array are touched, and fails with the old capacity kept
// when pinned entries are in the way.
int kvr_dtable_set_capacity(kvr_dtable_t *dt, size_t capacity) {
    if (capacity < dt->capacity) {
        // Going from 4096 to 1024, 3072 bytes must be free, which leaves at most 1024 in use.
        const int ret = kvr_dtable_make_space(dt, dt->capacity - capacity);
        if (ret != 0) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|make space error|ret:%d|", ret);
            return ret;
        }
    }
    int ret = kvr_ring_mem_resize(dt->rmem, capacity);
    if (ret != 0) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|resize rmem error|ret:%d|", ret);
        return ret;
    }
    // An entry counts at least 32 bytes, so this bounds the number of entries: 4096 gives 128.
    const size_t max_entries = std::max<size_t>(capacity / 32, 1);
    if (kvr_rarray_size(dt->entries) > max_entries) {
        return -KVR_EPARAM;
    }
    if (dt->entries->cap < max_entries) {
        ret = kvr_rarray_resize(dt->entries, max_entries);
        if (ret != 0) {
            kvr_log(dt->log, KVR_LOG_ERROR, "|resize rarray error|ret:%d|", ret);
            return ret;
        }
    }
    // Set last, so kvr_dtable_add cannot count on room that a failed resize did not provide.
    dt->capacity = capacity;
    return 0;
}

// A pin must name a live entry, because kvr_dtable_make_space looks it up to compute what can go.
// KVR_QPACK_NO_INDEX lifts the barrier and is accepted on an empty table too.
int kvr_dtable_set_min_ref(kvr_dtable_t *dt, uint64_t ref) {
    if (ref == dt->min_ref) {
        return 0;
    }
    if (ref == KVR_QPACK_NO_INDEX) {
        dt->min_ref = ref;
        return 0;
    }
    // Kept apart from the range check, whose log line takes insert_cnt - 1 and would wrap at 0.
    if (dt->insert_cnt == dt->first_idx) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|dtable empty|");
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    if (ref < dt->first_idx || ref >= dt->insert_cnt) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|referred index error|ref:%ui|sidx:%ui|eidx:%ui|", ref, dt->first_idx,
                dt->insert_cnt - 1);
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    dt->min_ref = ref;
    return 0;
}

// An entry is draining when it and everything newer fill nearly the whole capacity, so its
// eviction is near. With capacity 800 the threshold is 800 - 100 = 700: an entry with 720 bytes
// from its start to the newest end is draining, one with 700 is not.
int kvr_dtable_is_entry_draining(kvr_dtable_t *dt, uint64_t idx, bool *draining) {
    const kvr_dtable_entry_t *e = entry_at(dt, idx);
    if (e == nullptr) {
        kvr_log(dt->log, KVR_LOG_ERROR, "|empty dtable|");
        return -KVR_EPARAM;
    }
    const uint64_t threshold = dt->capacity - std::min<size_t>(dt->capacity, 4103) / 8;
    *draining = dt->byte_sum - e->sum > threshold;
    return 0;
}

uint64_t kvr_dtable_get_insert_cnt(const kvr_dtable_t *dt) { return dt->insert_cnt; }
