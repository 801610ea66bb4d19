// Intrusive circular doubly-linked list.
#ifndef KVR_COMMON_LIST_H
#define KVR_COMMON_LIST_H

#include <cstddef>
#include <cstdint>

struct kvr_list_head_t {
    kvr_list_head_t *prev;
    kvr_list_head_t *next;
};

// Poison values a removed node reads back, so a second removal is detectable.
#define KVR_LIST_POISON1 (reinterpret_cast<kvr_list_head_t *>(uintptr_t{1}))
#define KVR_LIST_POISON2 (reinterpret_cast<kvr_list_head_t *>(uintptr_t{2}))

inline void kvr_init_list_head(kvr_list_head_t *head) {
    head->prev = head;
    head->next = head;
}

inline void kvr_list_insert_(kvr_list_head_t *node, kvr_list_head_t *prev, kvr_list_head_t *next) {
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Right after the head: front of the list.
inline void kvr_list_add(kvr_list_head_t *node, kvr_list_head_t *head) {
    kvr_list_insert_(node, head, head->next);
}

// Right before the head: end of the list.
inline void kvr_list_add_tail(kvr_list_head_t *node, kvr_list_head_t *head) {
    kvr_list_insert_(node, head->prev, head);
}

inline void kvr_list_unlink_(kvr_list_head_t *node) {
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

inline void kvr_list_del(kvr_list_head_t *node) {
    kvr_list_unlink_(node);
    node->next = KVR_LIST_POISON1;
    node->prev = KVR_LIST_POISON2;
}

inline void kvr_list_del_init(kvr_list_head_t *node) {
    kvr_list_unlink_(node);
    kvr_init_list_head(node);
}

inline bool kvr_list_empty(const kvr_list_head_t *head) { return head->next == head; }

// True for a node that is linked into some list (not poisoned, not self-linked).
inline bool kvr_list_linked(const kvr_list_head_t *node) {
    return node->next != KVR_LIST_POISON1 && node->next != nullptr && node->next != node;
}

// Moves every node of list, in order, to the end of head and empties list.
inline void kvr_list_splice_tail_init(kvr_list_head_t *list, kvr_list_head_t *head) {
    if (kvr_list_empty(list)) {
        return;
    }
    kvr_list_head_t *first = list->next;
    kvr_list_head_t *last = list->prev;
    kvr_list_head_t *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    kvr_init_list_head(list);
}

#define kvr_list_entry(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

// Iteration that tolerates removal of the current node.
#define kvr_list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

#define kvr_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

#define kvr_list_for_each_reverse_safe(pos, n, head) \
    for ((pos) = (head)->prev, (n) = (pos)->prev; (pos) != (head); (pos) = (n), (n) = (pos)->prev)

#endif
