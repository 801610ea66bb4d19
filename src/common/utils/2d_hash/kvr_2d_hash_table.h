// Hash table keyed by two hashes (a name and a name plus value): a lookup
// prefers a match in both dimensions and otherwise takes the newest match in
// the first. The stored data belongs to the caller.
#ifndef KVR_COMMON_UTILS_2D_HASH_2D_HASH_TABLE_H
#define KVR_COMMON_UTILS_2D_HASH_2D_HASH_TABLE_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"

enum kvr_2d_cmp_dim_t {
    KVR_2D_CMP_DIM_1 = 0, // compare the first dimension only
    KVR_2D_CMP_DIM_2 = 1, // compare both
};

enum kvr_2d_cmp_res_t {
    KVR_2D_CMP_RES_NONE = 0,
    KVR_2D_CMP_RES_1D = 1, // the first dimension matches
    KVR_2D_CMP_RES_2D = 2, // both match
};

// 0 when the stored data and data are the same.
typedef int (*kvr_2d_hash_table_data_cmp)(void *data1, void *data2, void *ud);
typedef kvr_2d_cmp_res_t (*kvr_2d_hash_table_value_cmp)(void *data, void *v1, size_t len1, void *v2, size_t len2,
                                                        kvr_2d_cmp_dim_t dim, void *ud);

struct kvr_2d_hash_node_t {
    kvr_list_head_t head;
    uint64_t hash1;
    uint64_t hash2;
    void *data;
};

struct kvr_2d_hash_table_t {
    kvr_list_head_t *list; // bkt_cnt bucket heads
    uint64_t bkt_cnt;      // a power of two
    uint64_t mask;
    kvr_2d_hash_table_data_cmp dcmp;
    kvr_2d_hash_table_value_cmp vcmp;
    void *ud;
};

// bkt_cnt is rounded up to a power of two (0 counts as 1); NULL above 2^63
// or when memory runs out.
kvr_2d_hash_table_t *kvr_2d_hash_table_create(uint64_t bkt_cnt, kvr_2d_hash_table_data_cmp dcmp,
                                              kvr_2d_hash_table_value_cmp vcmp, void *ud);
// Frees the nodes, buckets and table, not the stored data.
void kvr_2d_hash_table_free(kvr_2d_hash_table_t *ht);

// Adds data at the head of bucket hash1 unless dcmp finds it there already
// (0 either way); -KVR_EMALLOC when memory runs out.
int kvr_2d_hash_table_add(kvr_2d_hash_table_t *ht, uint64_t hash1, uint64_t hash2, void *data);
// Removes the first node with both hashes equal and the same data; 0 whether
// or not there was one.
int kvr_2d_hash_table_remove(kvr_2d_hash_table_t *ht, uint64_t hash1, uint64_t hash2, void *data);

// The best match for (v1, v2) and its data through *data (NULL when none):
// the newest node matching both, else the newest matching v1.
kvr_2d_cmp_res_t kvr_2d_hash_lookup(kvr_2d_hash_table_t *ht, uint64_t hash1, void *v1, size_t len1, uint64_t hash2,
                                    void *v2, size_t len2, void **data);

#endif
