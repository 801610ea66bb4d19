#include "src/common/kvr_priority_q.h"

#include <gtest/gtest.h>
#include <kavri/kavri_errno.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/test_allocator.h"

namespace {

// The owner side of a queue: each element carries an owner id in its data,
// and the element callback records where the element now sits, as the
// engine does for its connections.
struct Owners {
    std::vector<size_t> index;  // by owner id
    size_t reports = 0;
};
Owners *g_owners = nullptr;

struct elem {
    kvr_pq_key_t key;
    uint64_t owner;
};
static_assert(sizeof(elem) == 16);

uint64_t owner_of(const kvr_pq_element_t *e) {
    uint64_t id;
    std::memcpy(&id, e->data, sizeof(id));
    return id;
}

int record_index(kvr_pq_t *pq, kvr_pq_element_t *e) {
    const uint64_t id = owner_of(e);
    if (id >= g_owners->index.size()) {
        g_owners->index.resize(id + 1, SIZE_MAX);
    }
    g_owners->index[id] = kvr_pq_element_index(pq, e);
    g_owners->reports++;
    return 0;
}

// Larger key on top: order follows cmp, not a built-in direction.
int max_cmp(kvr_pq_key_t parent, kvr_pq_key_t child) { return parent < child; }

class PriorityQueue : public ::testing::Test {
  protected:
    void SetUp() override { g_owners = &owners_; }
    void TearDown() override {
        kvr_pq_destroy(&pq_);
        g_owners = nullptr;
    }

    void init(size_t capacity, kvr_pq_compare_ptr cmp = kvr_pq_revert_cmp) {
        ASSERT_EQ(kvr_pq_init(&pq_, sizeof(elem), capacity, &kvr_default_allocator, cmp), 0);
        pq_.eop = record_index;
    }
    int push(kvr_pq_key_t key, uint64_t owner) { return kvr_pq_push(&pq_, key, &owner); }

    std::vector<std::pair<kvr_pq_key_t, uint64_t>> drain() {
        std::vector<std::pair<kvr_pq_key_t, uint64_t>> out;
        while (!kvr_pq_empty(&pq_)) {
            kvr_pq_element_t *top = kvr_pq_top(&pq_);
            out.emplace_back(top->key, owner_of(top));
            kvr_pq_pop(&pq_);
        }
        return out;
    }

    // Every element sits where its owner was last told, and no parent
    // must swap with its child.
    void check_invariants() {
        for (size_t i = 0; i < pq_.count; i++) {
            kvr_pq_element_t *e = kvr_pq_element(&pq_, i);
            ASSERT_LT(owner_of(e), owners_.index.size());
            ASSERT_EQ(owners_.index[owner_of(e)], i) << "owner " << owner_of(e);
            if (i > 0) {
                ASSERT_FALSE(pq_.cmp(kvr_pq_element(&pq_, (i - 1) / 2)->key, e->key)) << "heap order at " << i;
            }
        }
    }

    kvr_pq_t pq_{};
    Owners owners_;
};

TEST_F(PriorityQueue, EqualKeysKeepTheirPlacement) {
    init(4);
    ASSERT_EQ(push(5, 0), 0);
    ASSERT_EQ(push(3, 1), 0);
    ASSERT_EQ(push(3, 2), 0);
    ASSERT_EQ(push(1, 3), 0);
    using P = std::pair<kvr_pq_key_t, uint64_t>;
    EXPECT_EQ(drain(), (std::vector<P>{{1, 3}, {3, 1}, {3, 2}, {5, 0}}));
    EXPECT_EQ(kvr_pq_top(&pq_), nullptr);
    kvr_pq_pop(&pq_);  // empty queue left as it is
    EXPECT_EQ(pq_.count, 0u);
}

TEST_F(PriorityQueue, OrderIsTheComparisonsOrder) {
    init(2, max_cmp);
    for (uint64_t k : {4, 9, 1, 7}) {
        ASSERT_EQ(push(k, k), 0);
    }
    using P = std::pair<kvr_pq_key_t, uint64_t>;
    EXPECT_EQ(drain(), (std::vector<P>{{9, 9}, {7, 7}, {4, 4}, {1, 1}}));
}

TEST_F(PriorityQueue, GrowthDoublesAndKeepsUnmovedElementsQuiet) {
    init(3);
    for (uint64_t i = 0; i < 3; i++) {
        ASSERT_EQ(push(10 + i, i), 0);
    }
    owners_.reports = 0;
    ASSERT_EQ(push(20, 3), 0);
    EXPECT_EQ(pq_.capacity, 6u);
    EXPECT_EQ(owners_.reports, 1u) << "only the new element is placed";
    for (uint64_t i = 0; i < 4; i++) {
        EXPECT_EQ(kvr_pq_element(&pq_, i)->key, i < 3 ? 10 + i : 20);
        EXPECT_EQ(owner_of(kvr_pq_element(&pq_, i)), i);
    }
    check_invariants();
}

TEST_F(PriorityQueue, CapacityZeroIsOne) {
    init(0);
    EXPECT_EQ(pq_.capacity, 1u);
    ASSERT_EQ(push(2, 0), 0);
    ASSERT_EQ(push(1, 1), 0);
    EXPECT_EQ(pq_.capacity, 2u);
    EXPECT_EQ(kvr_pq_top(&pq_)->key, 1u);
    check_invariants();
}

TEST_F(PriorityQueue, RemoveEdges) {
    init(8);
    for (uint64_t i = 0; i < 5; i++) {
        ASSERT_EQ(push(i, i), 0);
    }
    // The last element of the array: only the count drops.
    owners_.reports = 0;
    kvr_pq_remove(&pq_, pq_.count - 1);
    EXPECT_EQ(pq_.count, 4u);
    EXPECT_EQ(owners_.reports, 0u);

    // Index at or past count: nothing happens.
    kvr_pq_remove(&pq_, pq_.count);
    kvr_pq_remove(&pq_, SIZE_MAX);
    EXPECT_EQ(pq_.count, 4u);
    EXPECT_EQ(owners_.reports, 0u);

    // Index 0 behaves as a pop.
    kvr_pq_remove(&pq_, 0);
    EXPECT_EQ(pq_.count, 3u);
    EXPECT_EQ(kvr_pq_top(&pq_)->key, 1u);
    check_invariants();

    // Popping the only element reports nothing either.
    kvr_pq_remove(&pq_, 2);
    kvr_pq_remove(&pq_, 1);
    owners_.reports = 0;
    kvr_pq_pop(&pq_);
    EXPECT_TRUE(kvr_pq_empty(&pq_));
    EXPECT_EQ(owners_.reports, 0u);
}

// A removal from the middle can need the moved element to rise: the last
// element is smaller than the removed one's parent.
TEST_F(PriorityQueue, RemoveMovesTheFillerUpWhenNeeded) {
    init(8);
    const kvr_pq_key_t keys[] = {1, 50, 2, 60, 70, 3};  // owner i gets keys[i]
    for (uint64_t o = 0; o < 6; o++) {
        ASSERT_EQ(push(keys[o], o), 0);
    }
    // Element 4 (key 70) sits under 50; the filler (key 3) must rise above 50.
    kvr_pq_remove(&pq_, owners_.index[4]);
    check_invariants();
    using P = std::pair<kvr_pq_key_t, uint64_t>;
    EXPECT_EQ(drain(), (std::vector<P>{{1, 0}, {2, 2}, {3, 5}, {50, 1}, {60, 3}}));
}

TEST_F(PriorityQueue, FailedGrowthLeavesTheQueueIntact) {
    kvr_test_allocator ta;
    kvr_allocator_t rec = ta.record();
    ASSERT_EQ(kvr_pq_init(&pq_, sizeof(elem), 2, &rec, kvr_pq_revert_cmp), 0);
    pq_.eop = record_index;
    ASSERT_EQ(push(2, 0), 0);
    ASSERT_EQ(push(1, 1), 0);
    ta.budget = 0;
    EXPECT_EQ(push(0, 2), -KVR_EMALLOC);
    EXPECT_EQ(pq_.count, 2u);
    EXPECT_EQ(pq_.capacity, 2u);
    EXPECT_EQ(kvr_pq_top(&pq_)->key, 1u);
    check_invariants();
    kvr_pq_destroy(&pq_);
    EXPECT_EQ(ta.live, 0u);
}

// The data of a new element may be an element's own data, even when the
// push moves the array: a copy of the top requeued under a later key.
TEST_F(PriorityQueue, PushCopiesDataFromInsideTheQueueWhileGrowing) {
    init(2);
    ASSERT_EQ(push(1, 7), 0);
    ASSERT_EQ(push(2, 8), 0);
    ASSERT_EQ(pq_.count, pq_.capacity);
    ASSERT_EQ(kvr_pq_push(&pq_, 3, kvr_pq_top(&pq_)->data), 0);
    EXPECT_EQ(pq_.capacity, 4u);
    EXPECT_EQ(drain(), (std::vector<std::pair<kvr_pq_key_t, uint64_t>>{{1, 7}, {2, 8}, {3, 7}}));
}

// Elements larger than the swap's temporary keep every data byte.
TEST(PriorityQueueWide, LargeElementsKeepTheirData) {
    constexpr size_t kData = 150;
    kvr_pq_t pq;
    ASSERT_EQ(kvr_pq_init(&pq, sizeof(kvr_pq_key_t) + kData + 2, 1, &kvr_default_allocator, kvr_pq_revert_cmp), 0);
    std::mt19937 rng(9);
    std::multiset<kvr_pq_key_t> keys;
    for (int i = 0; i < 200; i++) {
        const kvr_pq_key_t key = rng() % 1000;
        unsigned char data[kData + 2];
        for (size_t j = 0; j < sizeof(data); j++) {
            data[j] = static_cast<unsigned char>(key * 31 + j);
        }
        ASSERT_EQ(kvr_pq_push(&pq, key, data), 0);
        keys.insert(key);
    }
    for (kvr_pq_key_t want : keys) {
        kvr_pq_element_t *top = kvr_pq_top(&pq);
        ASSERT_NE(top, nullptr);
        ASSERT_EQ(top->key, want);
        for (size_t j = 0; j < kData + 2; j++) {
            ASSERT_EQ(static_cast<unsigned char>(top->data[j]), static_cast<unsigned char>(want * 31 + j)) << j;
        }
        kvr_pq_pop(&pq);
    }
    EXPECT_TRUE(kvr_pq_empty(&pq));
    kvr_pq_destroy(&pq);
}

TEST(PriorityQueueInit, RefusesBadParametersAndFailedAllocation) {
    kvr_test_allocator ta;
    ta.budget = 0;
    kvr_allocator_t rec = ta.record();
    kvr_pq_t pq;
    EXPECT_EQ(kvr_pq_init(&pq, 16, 4, &rec, kvr_pq_revert_cmp), -KVR_EMALLOC);
    EXPECT_EQ(pq.elements, nullptr);
    EXPECT_EQ(kvr_pq_init(&pq, 4, 4, &kvr_default_allocator, kvr_pq_revert_cmp), -KVR_EPARAM);
    EXPECT_EQ(kvr_pq_init(&pq, 12, 4, &kvr_default_allocator, kvr_pq_revert_cmp), -KVR_EPARAM);
    EXPECT_EQ(kvr_pq_init(&pq, 16, 4, &kvr_default_allocator, nullptr), -KVR_EPARAM);
    EXPECT_EQ(ta.live, 0u);
}

// Random pushes, pops and removals by the index the owners were told,
// against a multiset of (key, owner).
TEST_F(PriorityQueue, ModelTest) {
    for (kvr_pq_compare_ptr cmp : {kvr_pq_revert_cmp, max_cmp}) {
        kvr_pq_destroy(&pq_);
        owners_ = Owners{};
        init(1, cmp);
        std::set<std::pair<kvr_pq_key_t, uint64_t>> model;
        std::mt19937_64 rng(2103);
        uint64_t next_owner = 0;
        for (int step = 0; step < 6000; step++) {
            const unsigned op = static_cast<unsigned>(rng() % 10);
            if (op < 5 || model.empty()) {
                const kvr_pq_key_t key = rng() % 64;  // many equal keys
                ASSERT_EQ(push(key, next_owner), 0);
                model.emplace(key, next_owner++);
            } else if (op < 7) {
                kvr_pq_element_t *top = kvr_pq_top(&pq_);
                ASSERT_NE(top, nullptr);
                const kvr_pq_key_t best = cmp == max_cmp ? model.rbegin()->first : model.begin()->first;
                ASSERT_EQ(top->key, best);
                ASSERT_EQ(model.erase({top->key, owner_of(top)}), 1u);
                kvr_pq_pop(&pq_);
            } else {
                // Remove a random owner's element in place.
                auto it = model.begin();
                std::advance(it, static_cast<long>(rng() % model.size()));
                const size_t index = owners_.index[it->second];
                ASSERT_EQ(owner_of(kvr_pq_element(&pq_, index)), it->second);
                kvr_pq_remove(&pq_, index);
                model.erase(it);
            }
            ASSERT_EQ(pq_.count, model.size());
            ASSERT_LE(pq_.count, pq_.capacity);
            check_invariants();
            if (HasFatalFailure()) {
                FAIL() << "step " << step;
            }
        }
    }
}

}  // namespace
