// Chained hash table keyed by byte strings (connection IDs, reset tokens).
// Keys are hashed with a per-engine SipHash key so peers cannot aim their
// IDs at one bucket; per-bucket counters warn when a bucket grows anyway.
#ifndef KVR_COMMON_STR_HASH_H
#define KVR_COMMON_STR_HASH_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_siphash.h"
#include "src/common/kvr_str.h"

inline constexpr uint32_t KVR_STR_HASH_DEFAULT_CONFLICT_THRES = 50;
// Minimum seconds between two conflict warnings of one table.
inline constexpr time_t KVR_STR_HASH_CONFLICT_LOG_INTERVAL = 10;

struct kvr_str_hash_element_t {
    uint64_t hash;
    kvr_str_t str;  // the table's own copy once added
    void *value;
};

struct kvr_str_hash_node_t {
    kvr_str_hash_node_t *next;
    kvr_str_hash_element_t element;
};

struct kvr_str_hash_table_t {
    kvr_str_hash_node_t **list;
    uint64_t count;
    kvr_allocator_t allocator;
    uint8_t *conflict_stat;  // per bucket: added minus removed, wrapping
    kvr_siphash_ctx_t siphash_ctx;
    uint32_t conflict_thres;
    time_t last_log_time;  // wall clock of the last conflict warning
    kvr_log_t *log;
};

// bucket_num > 0; conflict_thres 0 means the default; key holds
// KVR_SIPHASH_KEY_SIZE bytes. 0 or -1.
int kvr_str_hash_init(kvr_str_hash_table_t *table, const kvr_allocator_t *allocator, uint64_t bucket_num,
                      uint32_t conflict_thres, const unsigned char *key, kvr_log_t *log);
// Frees every entry with its key copy, the buckets and the counters.
void kvr_str_hash_release(kvr_str_hash_table_t *table);

// The hash find and add expect for a key.
uint64_t kvr_str_hash_key_hash(const kvr_str_hash_table_t *table, kvr_str_t key);

// Value of the newest entry with the key, or NULL.
void *kvr_str_hash_find(const kvr_str_hash_table_t *table, uint64_t hash, kvr_str_t key);
// Adds an entry with a copy of element.str; duplicates are allowed. 0, or
// -1 when memory runs out (the table is unchanged).
int kvr_str_hash_add(kvr_str_hash_table_t *table, kvr_str_hash_element_t element);
// Removes the newest entry with the key. 0, or -1 when absent.
int kvr_str_hash_delete(kvr_str_hash_table_t *table, kvr_str_t key);

// The same for the entry holding both the key and value, so owners that
// share a key never see or remove each other's entries. The find returns
// value when that entry exists, else NULL.
void *kvr_str_hash_find_with_value(const kvr_str_hash_table_t *table, uint64_t hash, kvr_str_t key, const void *value);
int kvr_str_hash_delete_with_value(kvr_str_hash_table_t *table, kvr_str_t key, const void *value);

#endif
