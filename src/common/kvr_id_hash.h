// Chained hash table keyed by 64-bit ids (stream and session ids), with a
// power-of-two bucket count so the bucket is the id masked.
#ifndef KVR_COMMON_ID_HASH_H
#define KVR_COMMON_ID_HASH_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_malloc.h"

struct kvr_id_hash_element_t {
    uint64_t hash;  // the id itself
    void *value;
};

struct kvr_id_hash_node_t {
    kvr_id_hash_node_t *next;
    kvr_id_hash_element_t element;
};

struct kvr_id_hash_table_t {
    kvr_id_hash_node_t **list;
    size_t count;  // a power of two
    size_t mask;
    kvr_allocator_t allocator;
};

// Rounds bucket_num up to a power of two (1 for 0). 0 or -1.
int kvr_id_hash_init(kvr_id_hash_table_t *table, const kvr_allocator_t *allocator, size_t bucket_num);
void kvr_id_hash_release(kvr_id_hash_table_t *table);

void *kvr_id_hash_find(const kvr_id_hash_table_t *table, uint64_t id);
// No duplicate check: callers look the id up first. 0 or -1.
int kvr_id_hash_add(kvr_id_hash_table_t *table, kvr_id_hash_element_t element);
// Removes the newest entry with the id. 0, or -1 when absent.
int kvr_id_hash_delete(kvr_id_hash_table_t *table, uint64_t id);
// Removes the newest entry holding both the id and value, leaving entries
// of other owners under the same id alone. 0, or -1 when absent.
int kvr_id_hash_delete_with_value(kvr_id_hash_table_t *table, uint64_t id, const void *value);

#endif
