/*
 * Checks the intrusive doubly linked list, first with small fixed cases and then with random
 * operations mirrored in std::list. Nodes are embedded in test items, and a head is a bare node
 * that closes the ring. A shared helper reads a list in both directions and verifies the links, so
 * comparing its result also checks the structure. Heads must be initialised before use, and an
 * item may be on one list at a time because it has a single node.
 */
#include "src/common/kvr_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <list>
#include <random>
#include <vector>

namespace {

struct item {
    int id;
    kvr_list_head_t node;
};

// Steps back from the embedded node to its item. It must not be given a list head, which lies in
// no item.
item *item_of(kvr_list_head_t *n) { return kvr_list_entry(n, item, node); }

// Ids front to back, checked against the walk back to front.
std::vector<int> ids(kvr_list_head_t *head) {
    std::vector<int> fwd, back;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, head) {
        fwd.push_back(item_of(pos)->id);
        // For the last node this checks that the head's prev points back to it.
        EXPECT_EQ(pos->next->prev, pos);
    }
    for (pos = head->prev; pos != head; pos = pos->prev) {
        back.push_back(item_of(pos)->id);
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(fwd, back);
    return fwd;
}

TEST(List, EmptyHeadPointsToItself) {
    kvr_list_head_t head;
    kvr_init_list_head(&head);
    EXPECT_TRUE(kvr_list_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

TEST(List, DelPoisonsAndDelInitAllowsASecondRemoval) {
    kvr_list_head_t head;
    kvr_init_list_head(&head);
    item a{1, {}}, b{2, {}};
    kvr_list_add_tail(&a.node, &head);
    kvr_list_add_tail(&b.node, &head);
    EXPECT_TRUE(kvr_list_linked(&a.node));

    kvr_list_del(&a.node);
    EXPECT_FALSE(kvr_list_linked(&a.node));
    // kvr_list_del leaves the marker values 1 and 2 in the node instead of self-links, and
    // kvr_list_linked reports false for both forms.
    EXPECT_EQ(a.node.next, reinterpret_cast<kvr_list_head_t *>(uintptr_t{1}));
    EXPECT_EQ(a.node.prev, reinterpret_cast<kvr_list_head_t *>(uintptr_t{2}));
    EXPECT_EQ(ids(&head), std::vector<int>{2});

    kvr_list_del_init(&b.node);
    EXPECT_TRUE(kvr_list_empty(&head));
    EXPECT_EQ(b.node.next, &b.node);
    EXPECT_FALSE(kvr_list_linked(&b.node));
    kvr_list_del_init(&b.node);  // harmless on a self-linked node
    EXPECT_TRUE(kvr_list_empty(&head));
}

TEST(List, SpliceOfAnEmptyListChangesNothing) {
    kvr_list_head_t head, other;
    kvr_init_list_head(&head);
    kvr_init_list_head(&other);
    item a{1, {}};
    kvr_list_add(&a.node, &head);
    // The source comes first and the destination second. The empty source's head must not end up
    // linked into the destination.
    kvr_list_splice_tail_init(&other, &head);
    EXPECT_EQ(ids(&head), std::vector<int>{1});
    EXPECT_TRUE(kvr_list_empty(&other));
}

// Random operations on two lists against two std::list models.
TEST(List, ModelTest) {
    constexpr int kItems = 24;
    std::array<item, kItems> items;
    std::array<int, kItems> where;  // -1 off any list, else list number
    for (int i = 0; i < kItems; i++) {
        items[i].id = i;
        where[i] = -1;
    }
    kvr_list_head_t heads[2];
    std::list<int> model[2];
    kvr_init_list_head(&heads[0]);
    kvr_init_list_head(&heads[1]);

    // The fixed seed repeats the same sequence on each run, so the step number in a failure leads
    // back to the same operation.
    std::mt19937 rng(121);
    for (int step = 0; step < 5000; step++) {
        const int i = static_cast<int>(rng() % kItems);
        const int l = static_cast<int>(rng() % 2);
        switch (rng() % 6) {
        case 0:
        case 1:
            // An item already on a list is skipped, since adding it again would overwrite links
            // its neighbours rely on.
            if (where[i] < 0) {
                if (rng() % 2) {
                    kvr_list_add(&items[i].node, &heads[l]);
                    model[l].push_front(i);
                } else {
                    kvr_list_add_tail(&items[i].node, &heads[l]);
                    model[l].push_back(i);
                }
                where[i] = l;
            }
            break;
        case 2:
            if (where[i] >= 0) {
                // The list is taken from where[i], not from the random l, as the item may be on
                // the other one.
                model[where[i]].remove(i);
                // Both kinds of removal are mixed because a node must be reusable after either;
                // adding sets its links anew.
                if (rng() % 2) {
                    kvr_list_del(&items[i].node);
                } else {
                    kvr_list_del_init(&items[i].node);
                }
                where[i] = -1;
            }
            break;
        case 3:
            if (rng() % 8 == 0) {
                kvr_list_splice_tail_init(&heads[1 - l], &heads[l]);
                // Must run before the model splice, which empties model[1 - l] and would leave no
                // ids to update.
                for (int id : model[1 - l]) {
                    where[id] = l;
                }
                model[l].splice(model[l].end(), model[1 - l]);
            }
            break;
        case 4: {
            // Removing the current node while walking.
            const int parity = static_cast<int>(rng() % 2);
            kvr_list_head_t *pos, *n;
            // n holds the successor before the body runs. Stepping through pos->next after
            // kvr_list_del would follow the marker value.
            kvr_list_for_each_safe(pos, n, &heads[l]) {
                item *it = item_of(pos);
                if (it->id % 2 == parity && rng() % 2) {
                    kvr_list_del(pos);
                    model[l].remove(it->id);
                    where[it->id] = -1;
                }
            }
            break;
        }
        default: {
            // The reverse walk tolerates removal too.
            kvr_list_head_t *pos, *n;
            // kvr_list_del_init links the node to itself, so a walk reading pos->prev afterwards
            // would never leave it; n avoids that.
            kvr_list_for_each_reverse_safe(pos, n, &heads[l]) {
                if (rng() % 4 == 0) {
                    item *it = item_of(pos);
                    kvr_list_del_init(pos);
                    model[l].remove(it->id);
                    where[it->id] = -1;
                }
            }
            break;
        }
        }
        // Both lists are compared after each step, since a splice changes both.
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(ids(&heads[k]), std::vector<int>(model[k].begin(), model[k].end())) << "step " << step;
            ASSERT_EQ(kvr_list_empty(&heads[k]), model[k].empty());
        }
    }
}

}  // namespace
