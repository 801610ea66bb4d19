/*
 * Implements the id table as an array of singly linked chains, with the low bits of the id
 * choosing the chain. Init must succeed before any lookup, add or delete, since those use the
 * bucket array without checking it. New nodes go to the front of their chain, so searches meet the
 * newest entry first. The table owns its nodes and bucket array, taken from and returned to the
 * allocator copied at init, but never frees the stored values. The bucket count stays fixed until
 * release.
 */
#include "src/common/kvr_id_hash.h"

#include <bit>
#include <cstring>

namespace {

// A node linked to itself ends the chain, so a corrupted chain cannot spin.
kvr_id_hash_node_t *chain_next(const kvr_id_hash_node_t *node) {
    return node->next == node ? nullptr : node->next;
}

// Unlinks and frees the first node with the id that match accepts.
template <typename Match>
int delete_first(kvr_id_hash_table_t *table, uint64_t id, Match match) {
    // Holds the address of the pointer leading to the current node, so removing the first node of
    // a chain needs no special case.
    kvr_id_hash_node_t **link = &table->list[id & table->mask];
    for (kvr_id_hash_node_t *node = *link; node != nullptr; node = chain_next(node)) {
        // The full id is compared because a chain mixes ids: with mask 3, ids 1 and 5 both land in
        // bucket 1.
        if (node->element.hash == id && match(node->element)) {
            *link = chain_next(node);
            table->allocator.free(table->allocator.opaque, node);
            return 0;
        }
        link = &node->next;
    }
    return -1;
}

}  // namespace

int kvr_id_hash_init(kvr_id_hash_table_t *table, const kvr_allocator_t *allocator, size_t bucket_num) {
    *table = kvr_id_hash_table_t{};
    // Beyond the highest power of two a size_t can hold, std::bit_ceil has no representable result
    // and its behaviour is undefined.
    if (bucket_num > (SIZE_MAX >> 1) + 1) {
        return -1;
    }
    // A request for 5 gives 8 buckets and mask 7; 0 gives one bucket and mask 0.
    const size_t count = std::bit_ceil(bucket_num < 1 ? size_t{1} : bucket_num);
    // Keeps the byte size passed to malloc from wrapping around.
    if (count > SIZE_MAX / sizeof(kvr_id_hash_node_t *)) {
        return -1;
    }
    auto **list = static_cast<kvr_id_hash_node_t **>(
        allocator->malloc(allocator->opaque, count * sizeof(kvr_id_hash_node_t *)));
    if (list == nullptr) {
        return -1;
    }
    std::memset(list, 0, count * sizeof(kvr_id_hash_node_t *));
    table->list = list;
    table->count = count;
    table->mask = count - 1;
    table->allocator = *allocator;
    return 0;
}

void kvr_id_hash_release(kvr_id_hash_table_t *table) {
    if (table->list == nullptr) {
        return;
    }
    for (size_t i = 0; i < table->count; i++) {
        for (kvr_id_hash_node_t *node = table->list[i]; node != nullptr;) {
            // Read before the node is freed, as the link lives inside it.
            kvr_id_hash_node_t *next = chain_next(node);
            table->allocator.free(table->allocator.opaque, node);
            node = next;
        }
    }
    table->allocator.free(table->allocator.opaque, table->list);
    // A null list makes a second release return at once.
    table->list = nullptr;
    table->count = 0;
    table->mask = 0;
}

// A null result means either no entry or an entry stored with a null value.
void *kvr_id_hash_find(const kvr_id_hash_table_t *table, uint64_t id) {
    for (const kvr_id_hash_node_t *node = table->list[id & table->mask]; node != nullptr; node = chain_next(node)) {
        if (node->element.hash == id) {
            return node->element.value;
        }
    }
    return nullptr;
}

int kvr_id_hash_add(kvr_id_hash_table_t *table, kvr_id_hash_element_t element) {
    const kvr_allocator_t &a = table->allocator;
    auto *node = static_cast<kvr_id_hash_node_t *>(a.malloc(a.opaque, sizeof(kvr_id_hash_node_t)));
    // Checked before the bucket is touched, so a failed add leaves the table unchanged.
    if (node == nullptr) {
        return -1;
    }
    kvr_id_hash_node_t **head = &table->list[element.hash & table->mask];
    node->element = element;
    node->next = *head;
    *head = node;
    return 0;
}

int kvr_id_hash_delete(kvr_id_hash_table_t *table, uint64_t id) {
    return delete_first(table, id, [](const kvr_id_hash_element_t &) { return true; });
}

int kvr_id_hash_delete_with_value(kvr_id_hash_table_t *table, uint64_t id, const void *value) {
    return delete_first(table, id, [&](const kvr_id_hash_element_t &e) { return e.value == value; });
}
