/*
 * Maps byte-string keys to caller-owned pointers through singly linked bucket chains. Lookups and
 * adds take a hash from the caller, who gets it from the table's key hash function, while deletes
 * compute it themselves; an entry added under another hash would not be found by a delete. New
 * entries go to the head of their chain, so the newest duplicate is met first. The table owns its
 * nodes and key copies but never frees the values. It must be initialised before use, and again
 * after a release.
 */
#include "src/common/kvr_str_hash.h"

#include <cstring>

namespace {

// Comparing the hash first skips most byte comparisons. Empty keys bypass memcmp because their
// stored data pointer is NULL.
bool key_matches(const kvr_str_hash_element_t &e, uint64_t hash, kvr_str_t key) {
    return e.hash == hash && e.str.len == key.len && (key.len == 0 || std::memcmp(e.str.data, key.data, key.len) == 0);
}

// A node linked to itself ends the chain, so a corrupted chain cannot spin.
kvr_str_hash_node_t *chain_next(const kvr_str_hash_node_t *node) {
    return node->next == node ? nullptr : node->next;
}

// Link that points at the first node accepted by match, or NULL.
template <typename Match>
kvr_str_hash_node_t **find_link(const kvr_str_hash_table_t *table, uint64_t hash, Match match) {
    // Walks the address of each link rather than the node, so a caller can unlink the match
    // without knowing its predecessor, even at the head. count must not be 0 here.
    kvr_str_hash_node_t **link = &table->list[hash % table->count];
    while (*link != nullptr) {
        kvr_str_hash_node_t *node = *link;
        if (match(node->element)) {
            return link;
        }
        // Without this stop, a node linked to itself would be visited forever.
        if (chain_next(node) == nullptr) {
            break;
        }
        link = &node->next;
    }
    return nullptr;
}

// The key copy is NULL for an empty key. The value stays with its owner.
void free_node(kvr_str_hash_table_t *table, kvr_str_hash_node_t *node) {
    if (node->element.str.data != nullptr) {
        table->allocator.free(table->allocator.opaque, node->element.str.data);
    }
    table->allocator.free(table->allocator.opaque, node);
}

// Removes the first entry in the chain that has the key and satisfies match; older duplicates
// stay.
template <typename Match>
int delete_first(kvr_str_hash_table_t *table, kvr_str_t key, Match match) {
    const uint64_t hash = kvr_str_hash_key_hash(table, key);
    kvr_str_hash_node_t **link = find_link(table, hash, [&](const kvr_str_hash_element_t &e) {
        return key_matches(e, hash, key) && match(e);
    });
    if (link == nullptr) {
        return -1;
    }
    kvr_str_hash_node_t *node = *link;
    *link = chain_next(node);
    free_node(table, node);
    uint8_t &conflicts = table->conflict_stat[hash % table->count];
    // The 8-bit counter wraps to 0 at 256 entries, so it can be 0 while entries remain; the test
    // keeps it from dropping to 255.
    if (conflicts > 0) {
        conflicts--;
    }
    return 0;
}

}  // namespace

int kvr_str_hash_init(kvr_str_hash_table_t *table, const kvr_allocator_t *allocator, uint64_t bucket_num,
                      uint32_t conflict_thres, const unsigned char *key, kvr_log_t *log) {
    *table = kvr_str_hash_table_t{};
    // The upper bound keeps the size computed below from overflowing into a short allocation. A
    // failure from here on leaves list NULL, which makes release a no-op.
    if (bucket_num == 0 || bucket_num > SIZE_MAX / sizeof(kvr_str_hash_node_t *)) {
        return -1;
    }
    const size_t heads_size = bucket_num * sizeof(kvr_str_hash_node_t *);
    auto **list = static_cast<kvr_str_hash_node_t **>(allocator->malloc(allocator->opaque, heads_size));
    if (list == nullptr) {
        return -1;
    }
    auto *stat = static_cast<uint8_t *>(allocator->malloc(allocator->opaque, bucket_num));
    if (stat == nullptr) {
        allocator->free(allocator->opaque, list);
        return -1;
    }
    std::memset(list, 0, heads_size);
    std::memset(stat, 0, bucket_num);

    table->list = list;
    table->count = bucket_num;
    // Copied, so the caller's struct may go away, but whatever opaque points to must outlive the
    // table.
    table->allocator = *allocator;
    table->conflict_stat = stat;
    kvr_siphash_init(&table->siphash_ctx, key, 8, 2, 4);
    table->conflict_thres = conflict_thres == 0 ? KVR_STR_HASH_DEFAULT_CONFLICT_THRES : conflict_thres;
    // With 0 as the last time, the first warning is not held back.
    table->last_log_time = 0;
    table->log = log;
    return 0;
}

void kvr_str_hash_release(kvr_str_hash_table_t *table) {
    if (table->list == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < table->count; i++) {
        for (kvr_str_hash_node_t *node = table->list[i]; node != nullptr;) {
            // Read before the node is freed.
            kvr_str_hash_node_t *next = chain_next(node);
            free_node(table, node);
            node = next;
        }
    }
    table->allocator.free(table->allocator.opaque, table->list);
    table->allocator.free(table->allocator.opaque, table->conflict_stat);
    // A second release then returns at once.
    table->list = nullptr;
    table->conflict_stat = nullptr;
    table->count = 0;
}

uint64_t kvr_str_hash_key_hash(const kvr_str_hash_table_t *table, kvr_str_t key) {
    return kvr_siphash_get_hash(&table->siphash_ctx, key.data, key.len);
}

// An entry stored with a NULL value looks the same as an absent one.
void *kvr_str_hash_find(const kvr_str_hash_table_t *table, uint64_t hash, kvr_str_t key) {
    kvr_str_hash_node_t **link =
        find_link(table, hash, [&](const kvr_str_hash_element_t &e) { return key_matches(e, hash, key); });
    return link == nullptr ? nullptr : (*link)->element.value;
}

void *kvr_str_hash_find_with_value(const kvr_str_hash_table_t *table, uint64_t hash, kvr_str_t key, const void *value) {
    kvr_str_hash_node_t **link = find_link(table, hash, [&](const kvr_str_hash_element_t &e) {
        return e.value == value && key_matches(e, hash, key);
    });
    return link == nullptr ? nullptr : (*link)->element.value;
}

int kvr_str_hash_add(kvr_str_hash_table_t *table, kvr_str_hash_element_t element) {
    // Both allocations come before the table is touched, so a failure has nothing to undo but the
    // node.
    const kvr_allocator_t &a = table->allocator;
    auto *node = static_cast<kvr_str_hash_node_t *>(a.malloc(a.opaque, sizeof(kvr_str_hash_node_t)));
    if (node == nullptr) {
        return -1;
    }
    unsigned char *copy = nullptr;
    if (element.str.len > 0) {
        copy = static_cast<unsigned char *>(a.malloc(a.opaque, element.str.len));
        if (copy == nullptr) {
            a.free(a.opaque, node);
            return -1;
        }
        std::memcpy(copy, element.str.data, element.str.len);
    }
    // Takes over the caller's hash and value as they are, then swaps in the key copy, so the
    // caller may reuse its key buffer.
    node->element = element;
    node->element.str.data = copy;

    // Deletes use the same modulo to find the bucket and counter: hash 1000003 with 1024 buckets
    // lands in 579.
    const uint64_t index = element.hash % table->count;
    node->next = table->list[index];
    table->list[index] = node;

    const uint8_t conflicts = ++table->conflict_stat[index];
    // With the default of 50, the 51st entry in a bucket is the first to warn. The interval is
    // shared by the whole table, so one bucket's warning also silences the others for a while.
    if (conflicts > table->conflict_thres) {
        const time_t now = time(nullptr);
        if (now - table->last_log_time >= KVR_STR_HASH_CONFLICT_LOG_INTERVAL) {
            kvr_log(table->log, KVR_LOG_WARN, "|kvr conn hash conflict exceed|index:%ui, number of elements:%d|",
                    index, static_cast<int>(conflicts));
            table->last_log_time = now;
        }
    }
    return 0;
}

int kvr_str_hash_delete(kvr_str_hash_table_t *table, kvr_str_t key) {
    return delete_first(table, key, [](const kvr_str_hash_element_t &) { return true; });
}

// If two owners add the same key, each removes its own entry by passing its own value, whichever
// was added last.
int kvr_str_hash_delete_with_value(kvr_str_hash_table_t *table, kvr_str_t key, const void *value) {
    return delete_first(table, key, [&](const kvr_str_hash_element_t &e) { return e.value == value; });
}
