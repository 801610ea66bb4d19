/*
 * Keeps caller-owned pointers in linked-list buckets chosen by the low bits of hash1 alone. Adding
 * and removing recognise data through the dcmp callback, while lookup filters nodes by hash before
 * asking vcmp, since equal hashes do not prove equal keys. The bucket count is fixed at creation,
 * so chains grow longer as nodes are added.
 */
#include "src/common/utils/2d_hash/kvr_2d_hash_table.h"

#include <bit>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"

namespace {

// The mask takes hash1 modulo the power-of-two bucket count: with 8 buckets, 13 & 7 = 5. Different
// hash1 values can therefore share a bucket.
kvr_list_head_t *bucket(const kvr_2d_hash_table_t *ht, uint64_t hash1) { return &ht->list[hash1 & ht->mask]; }

kvr_2d_hash_node_t *node_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_2d_hash_node_t, head); }

} // namespace

kvr_2d_hash_table_t *kvr_2d_hash_table_create(uint64_t bkt_cnt, kvr_2d_hash_table_data_cmp dcmp,
                                              kvr_2d_hash_table_value_cmp vcmp, void *ud) {
    // std::bit_ceil is undefined when its result does not fit, and 2^63 is the largest power of
    // two here.
    if (bkt_cnt > (uint64_t{1} << 63)) {
        return nullptr;
    }
    bkt_cnt = std::bit_ceil(bkt_cnt);
    if (bkt_cnt > SIZE_MAX / sizeof(kvr_list_head_t)) {
        return nullptr;
    }
    auto *ht = static_cast<kvr_2d_hash_table_t *>(kvr_calloc(1, sizeof(kvr_2d_hash_table_t)));
    if (ht == nullptr) {
        return nullptr;
    }
    ht->list = static_cast<kvr_list_head_t *>(kvr_malloc(static_cast<size_t>(bkt_cnt) * sizeof(kvr_list_head_t)));
    if (ht->list == nullptr) {
        kvr_free(ht);
        return nullptr;
    }
    for (uint64_t i = 0; i < bkt_cnt; i++) {
        kvr_init_list_head(&ht->list[i]);
    }
    ht->bkt_cnt = bkt_cnt;
    ht->mask = bkt_cnt - 1;
    ht->dcmp = dcmp;
    ht->vcmp = vcmp;
    ht->ud = ud;
    return ht;
}

void kvr_2d_hash_table_free(kvr_2d_hash_table_t *ht) {
    if (ht == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < ht->bkt_cnt; i++) {
        kvr_list_head_t *pos, *next;
        kvr_list_for_each_safe(pos, next, &ht->list[i]) {
            kvr_list_del(pos);
            kvr_free(node_of(pos));
        }
    }
    kvr_free(ht->list);
    kvr_free(ht);
}

int kvr_2d_hash_table_add(kvr_2d_hash_table_t *ht, uint64_t hash1, uint64_t hash2, void *data) {
    kvr_list_head_t *head = bucket(ht, hash1);
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, head) {
        // Only the data is compared, so an entry already in this bucket keeps its first hash2 even
        // when this call passes another.
        if (ht->dcmp(node_of(pos)->data, data, ht->ud) == 0) {
            return 0;
        }
    }
    auto *node = static_cast<kvr_2d_hash_node_t *>(kvr_malloc(sizeof(kvr_2d_hash_node_t)));
    if (node == nullptr) {
        return -KVR_EMALLOC;
    }
    node->hash1 = hash1;
    node->hash2 = hash2;
    node->data = data;
    // Newest first: lookups prefer the most recent name match.
    kvr_list_add(&node->head, head);
    return 0;
}

int kvr_2d_hash_table_remove(kvr_2d_hash_table_t *ht, uint64_t hash1, uint64_t hash2, void *data) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, bucket(ht, hash1)) {
        kvr_2d_hash_node_t *node = node_of(pos);
        if (node->hash1 == hash1 && node->hash2 == hash2 && ht->dcmp(node->data, data, ht->ud) == 0) {
            kvr_list_del(pos);
            kvr_free(node);
            // The walk must stop here, because pos lies inside the node just freed.
            break;
        }
    }
    return 0;
}

kvr_2d_cmp_res_t kvr_2d_hash_lookup(kvr_2d_hash_table_t *ht, uint64_t hash1, void *v1, size_t len1, uint64_t hash2,
                                    void *v2, size_t len2, void **data) {
    kvr_2d_cmp_res_t best = KVR_2D_CMP_RES_NONE;
    *data = nullptr;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, bucket(ht, hash1)) {
        kvr_2d_hash_node_t *node = node_of(pos);
        if (node->hash1 != hash1) {
            continue;
        }
        if (node->hash2 == hash2) {
            // An equal hash2 may be a collision, so vcmp can still answer 1D or none. On a tie the
            // strict comparison keeps the newer node.
            const kvr_2d_cmp_res_t res = ht->vcmp(node->data, v1, len1, v2, len2, KVR_2D_CMP_DIM_2, ht->ud);
            if (res > best) {
                best = res;
                *data = node->data;
                if (best == KVR_2D_CMP_RES_2D) {
                    break;
                }
            }
        } else if (best != KVR_2D_CMP_RES_1D &&
                   ht->vcmp(node->data, v1, len1, v2, len2, KVR_2D_CMP_DIM_1, ht->ud) == KVR_2D_CMP_RES_1D) {
            // A provisional result: if an older node further on matches both dimensions, it raises
            // best from 1 to 2 and ends the walk.
            best = KVR_2D_CMP_RES_1D;
            *data = node->data;
        }
    }
    return best;
}
