/*
 * Exercises two chained hash tables, one keyed by byte strings and one by 64-bit ids, which share
 * the same rules for duplicates and removal. New entries go to the front of a bucket, so a plain
 * find or delete acts on the newest entry, while the variants taking a value can reach an older
 * one. Both fixtures route memory through a counting allocator that can be told to fail, and their
 * teardown releases the table before checking that no block is left. Random runs compare each
 * table with a map that holds the values of a key, newest first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/common/kvr_id_hash.h"
#include "src/common/kvr_str_hash.h"
#include "tests/support/test_allocator.h"

namespace {

// Values are only compared, never dereferenced.
void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

// A fixed key puts the same strings in the same buckets on each run.
constexpr unsigned char kSipKey[KVR_SIPHASH_KEY_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Borrows the string's bytes without copying, so the string must outlive the use; a temporary
// lasts until the end of the full expression. The const_cast is needed only because kvr_str_t
// holds a non-const pointer.
kvr_str_t kstr(const std::string &s) {
    return kvr_str_t{s.size(), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Tests must call init before using the table, because rec_ is filled there. Teardown does the
// release, so a test may leave entries behind.
class StrHash : public ::testing::Test {
  protected:
    void TearDown() override {
        kvr_str_hash_release(&table_);
        EXPECT_EQ(alloc_.live, 0u) << "release left blocks behind";
    }

    // A threshold of 0 selects the default of 50. The bucket count is used as given, unlike in the
    // id table, which rounds it up. A failed assertion here leaves only this helper, not the
    // calling test.
    void init(uint64_t buckets, uint32_t thres = 0) {
        rec_ = alloc_.record();
        ASSERT_EQ(kvr_str_hash_init(&table_, &rec_, buckets, thres, kSipKey, nullptr), 0);
    }
    uint64_t hash(const std::string &k) { return kvr_str_hash_key_hash(&table_, kstr(k)); }
    int add(const std::string &k, void *v) {
        // The caller supplies the hash on add and find, and it must come from this table's own
        // key. The delete calls take only the key string.
        return kvr_str_hash_add(&table_, kvr_str_hash_element_t{hash(k), kstr(k), v});
    }
    void *find(const std::string &k) { return kvr_str_hash_find(&table_, hash(k), kstr(k)); }
    // Repeats the table's own choice of bucket, the hash modulo the count: with 13 buckets, a hash
    // of 30 would fall in bucket 4.
    uint8_t conflicts(const std::string &k) { return table_.conflict_stat[hash(k) % table_.count]; }

    kvr_test_allocator alloc_;
    kvr_allocator_t rec_{};
    kvr_str_hash_table_t table_{};
};

TEST_F(StrHash, InitDefaultsAndRefusals) {
    init(13);
    EXPECT_EQ(table_.count, 13u);
    EXPECT_EQ(table_.conflict_thres, 50u);
    EXPECT_EQ(table_.siphash_ctx.hash_size, 8);
    EXPECT_EQ(table_.siphash_ctx.crounds, 2);
    EXPECT_EQ(table_.siphash_ctx.drounds, 4);
    EXPECT_EQ(hash("abc"), kvr_siphash_get_hash(&table_.siphash_ctx, kstr("abc").data, 3));
    for (uint64_t i = 0; i < table_.count; i++) {
        EXPECT_EQ(table_.list[i], nullptr);
        EXPECT_EQ(table_.conflict_stat[i], 0);
    }

    kvr_str_hash_table_t t;
    EXPECT_EQ(kvr_str_hash_init(&t, &rec_, 0, 0, kSipKey, nullptr), -1);
    for (long budget : {0L, 1L}) {  // bucket heads, then counters
        kvr_test_allocator failing;
        // The budget is the number of allocations that may still succeed. With 1, the bucket heads
        // are obtained and must be given back when the counters fail.
        failing.budget = budget;
        kvr_allocator_t r = failing.record();
        EXPECT_EQ(kvr_str_hash_init(&t, &r, 8, 0, kSipKey, nullptr), -1);
        EXPECT_EQ(failing.live, 0u) << budget;
        kvr_str_hash_release(&t);  // harmless on a failed table
    }
}

TEST_F(StrHash, DuplicatesAndMatchingByValue) {
    // A single bucket forces all entries into one chain, so the matching rules are tested and not
    // the spread of the hash.
    init(1);
    ASSERT_EQ(add("cid", val(1)), 0);
    ASSERT_EQ(add("cid", val(2)), 0);
    ASSERT_EQ(add("other", val(3)), 0);
    EXPECT_EQ(find("cid"), val(2)) << "newest entry wins";
    EXPECT_EQ(kvr_str_hash_find_with_value(&table_, hash("cid"), kstr("cid"), val(1)), val(1));
    // Value 3 is in the chain, but under "other"; key and value have to match in the same entry.
    EXPECT_EQ(kvr_str_hash_find_with_value(&table_, hash("cid"), kstr("cid"), val(3)), nullptr);

    // The older owner leaves without taking the newer owner's entry.
    EXPECT_EQ(kvr_str_hash_delete_with_value(&table_, kstr("cid"), val(1)), 0);
    EXPECT_EQ(find("cid"), val(2));
    EXPECT_EQ(kvr_str_hash_delete_with_value(&table_, kstr("cid"), val(1)), -1);
    EXPECT_EQ(kvr_str_hash_delete_with_value(&table_, kstr("cid"), val(3)), -1);
    // Value 1 is already gone, so this removes the last "cid" entry and the next find comes up
    // empty.
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("cid")), 0);
    EXPECT_EQ(find("cid"), nullptr);
    EXPECT_EQ(find("other"), val(3));
}

TEST_F(StrHash, KeyIsCopiedAndComparedByBytes) {
    init(4);
    std::string key = "token-bytes";
    ASSERT_EQ(add(key, val(7)), 0);
    // Taken while the key still has its old text. Reusing it below lets the hash agree each time,
    // so only the length and bytes can decide.
    const uint64_t h = hash(key);
    key[0] = 'X';  // the caller's buffer changes; the table's copy does not
    EXPECT_EQ(kvr_str_hash_find(&table_, h, kstr("token-bytes")), val(7));
    // Same hash but other bytes or length: no match.
    EXPECT_EQ(kvr_str_hash_find(&table_, h, kstr("Xoken-bytes")), nullptr);
    EXPECT_EQ(kvr_str_hash_find(&table_, h, kstr("token-byte")), nullptr);
    // The empty key is a key like any other.
    ASSERT_EQ(add("", val(8)), 0);
    EXPECT_EQ(find(""), val(8));
}

TEST_F(StrHash, AbsentDeleteChangesNoCounter) {
    init(1);
    ASSERT_EQ(add("a", val(1)), 0);
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("b")), -1);
    // The counter holds the number of entries in the bucket, so a lone entry already counts as 1.
    EXPECT_EQ(conflicts("a"), 1);
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("a")), 0);
    EXPECT_EQ(conflicts("a"), 0);
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("a")), -1);
    // The counter is an unsigned byte, so a decrement for an absent key would turn 0 into 255.
    EXPECT_EQ(conflicts("a"), 0);
}

TEST_F(StrHash, FailedAddLeavesNothingBehind) {
    init(2);
    ASSERT_EQ(add("kept", val(1)), 0);
    const size_t live = alloc_.live;
    // With two buckets "lost" may land beside "kept", so the starting count can be 0 or 1 and is
    // read rather than assumed.
    const uint8_t before = conflicts("lost");
    for (long budget : {0L, 1L}) {  // the node, then the key copy
        // With a budget of 1 the node is allocated and the key copy fails, so the node must be
        // freed again for the live count to match.
        alloc_.budget = budget;
        EXPECT_EQ(add("lost", val(2)), -1) << budget;
        EXPECT_EQ(alloc_.live, live) << budget;
        EXPECT_EQ(find("lost"), nullptr);
        EXPECT_EQ(conflicts("lost"), before);
    }
    // A negative budget lifts the limit.
    alloc_.budget = -1;
    EXPECT_EQ(find("kept"), val(1));
}

// With threshold 50, the 51st entry of a bucket warns; a further one within
// the interval does not, one after it does.
TEST_F(StrHash, ConflictWarningIsRateLimited) {
    init(1, 50);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(add(std::to_string(i), val(1)), 0);
    }
    EXPECT_EQ(table_.last_log_time, 0) << "no warning up to the threshold";
    ASSERT_EQ(add("50", val(1)), 0);
    const time_t warned = table_.last_log_time;
    // One second of slack allows for the clock ticking over between the add and this check.
    EXPECT_GE(warned, time(nullptr) - 1);
    EXPECT_EQ(table_.conflict_stat[0], 51);

    // Stays 2 seconds short of the interval, so a clock tick during the add cannot end it early.
    table_.last_log_time = time(nullptr) - (KVR_STR_HASH_CONFLICT_LOG_INTERVAL - 2);
    const time_t recent = table_.last_log_time;
    ASSERT_EQ(add("51", val(1)), 0);
    EXPECT_EQ(table_.last_log_time, recent) << "warned again inside the interval";

    // Exactly one interval ago, which shows that the warning is due as soon as the full interval
    // has passed.
    table_.last_log_time = time(nullptr) - KVR_STR_HASH_CONFLICT_LOG_INTERVAL;
    ASSERT_EQ(add("52", val(1)), 0);
    EXPECT_GE(table_.last_log_time, time(nullptr) - 1) << "no warning after the interval";
}

TEST_F(StrHash, CounterWrapsAt256) {
    init(1);
    for (int i = 0; i < 257; i++) {
        ASSERT_EQ(add("k", val(1)), 0);
    }
    // 257 entries leave 257 - 256 = 1 in the 8-bit counter. Teardown still expects all of them
    // freed, so release cannot depend on this number.
    EXPECT_EQ(table_.conflict_stat[0], 1);
}

TEST_F(StrHash, WalkEndsAtASelfLinkedNode) {
    init(1);
    ASSERT_EQ(add("old", val(1)), 0);
    ASSERT_EQ(add("new", val(2)), 0);
    // New entries go in front, so the second node is "old", the end of the chain.
    kvr_str_hash_node_t *tail = table_.list[0]->next;
    tail->next = tail;
    // A walk that waited for a null link would never return here; it has to stop when a node
    // points to itself.
    EXPECT_EQ(find("absent"), nullptr);
    EXPECT_EQ(find("old"), val(1));
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("absent")), -1);
    EXPECT_EQ(kvr_str_hash_delete(&table_, kstr("old")), 0);
    // Copying the removed node's link into "new" would leave a pointer to freed memory, so the
    // chain must be ended with null instead.
    EXPECT_EQ(table_.list[0]->next, nullptr);
}

// Random adds, finds and removals over few keys and owners (so duplicates
// are common) against a model: per key its values, newest first.
TEST_F(StrHash, ModelTest) {
    init(7);
    std::map<std::string, std::deque<uintptr_t>> model;
    std::mt19937 rng(1122);
    for (int step = 0; step < 8000; step++) {
        // Length 0 gives the empty key whatever the letter, so there are 1 + 3 * 6 = 19 distinct
        // keys for 7 buckets, and both duplicates and shared buckets are frequent.
        const std::string key(rng() % 4, static_cast<char>('a' + rng() % 6));  // lengths 0..3
        const uintptr_t v = 1 + rng() % 3;
        auto &vals = model[key];
        switch (rng() % 5) {
        case 0:
        case 1:
            ASSERT_EQ(add(key, val(v)), 0);
            vals.push_front(v);
            break;
        case 2: {
            const int rc = kvr_str_hash_delete(&table_, kstr(key));
            ASSERT_EQ(rc, vals.empty() ? -1 : 0);
            if (!vals.empty()) {
                vals.pop_front();
            }
            break;
        }
        case 3: {
            // The deque is searched from the front, so among equal values the newest is erased, as
            // the table is expected to do.
            auto it = std::find(vals.begin(), vals.end(), v);
            ASSERT_EQ(kvr_str_hash_delete_with_value(&table_, kstr(key), val(v)), it == vals.end() ? -1 : 0);
            if (it != vals.end()) {
                vals.erase(it);
            }
            break;
        }
        default: {
            const bool has = std::find(vals.begin(), vals.end(), v) != vals.end();
            ASSERT_EQ(kvr_str_hash_find_with_value(&table_, hash(key), kstr(key), val(v)), has ? val(v) : nullptr);
            break;
        }
        }
        // Runs after each kind of step, so a failed delete that disturbed the chain is caught as
        // well.
        ASSERT_EQ(find(key), vals.empty() ? nullptr : val(vals.front())) << "step " << step;
        if (step % 500 == 0) {
            std::vector<int> per_bucket(table_.count, 0);
            for (const auto &[k, vs] : model) {
                per_bucket[hash(k) % table_.count] += static_cast<int>(vs.size());
            }
            for (uint64_t b = 0; b < table_.count; b++) {
                // The model counts in full while the table's counter has 8 bits, hence the modulo.
                // Keys whose values are all gone remain in the map and add 0.
                ASSERT_EQ(table_.conflict_stat[b], per_bucket[b] % 256) << "bucket " << b;
            }
        }
    }
}

// Here the id itself serves as the hash, so there is no key to hash or compare by bytes.
class IdHash : public ::testing::Test {
  protected:
    void TearDown() override {
        kvr_id_hash_release(&table_);
        EXPECT_EQ(alloc_.live, 0u);
    }
    void init(size_t buckets) {
        rec_ = alloc_.record();
        ASSERT_EQ(kvr_id_hash_init(&table_, &rec_, buckets), 0);
    }
    int add(uint64_t id, void *v) { return kvr_id_hash_add(&table_, kvr_id_hash_element_t{id, v}); }

    kvr_test_allocator alloc_;
    kvr_allocator_t rec_{};
    kvr_id_hash_table_t table_{};
};

TEST_F(IdHash, BucketCountIsTheNextPowerOfTwo) {
    const struct {
        size_t asked;
        size_t count;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {16, 16}, {256, 256}, {1000, 1024}, {1025, 2048}};
    // The mask is one less than the count, which selects a bucket correctly only for powers of
    // two: asking for 1000 gives 1024 and mask 1023.
    for (const auto &c : cases) {
        kvr_id_hash_table_t t;
        ASSERT_EQ(kvr_id_hash_init(&t, &kvr_default_allocator, c.asked), 0);
        EXPECT_EQ(t.count, c.count) << c.asked;
        EXPECT_EQ(t.mask, c.count - 1) << c.asked;
        kvr_id_hash_release(&t);
    }
    kvr_test_allocator failing;
    failing.budget = 0;
    kvr_allocator_t r = failing.record();
    kvr_id_hash_table_t t;
    EXPECT_EQ(kvr_id_hash_init(&t, &r, 8), -1);
}

TEST_F(IdHash, IdsSharingABucket) {
    // Rounded up to 1024 buckets, so 5, 1029 and 2053 all give 5 under the mask 1023 and only the
    // full id tells them apart.
    init(1000);
    ASSERT_EQ(add(5, val(1)), 0);
    ASSERT_EQ(add(1029, val(2)), 0);
    EXPECT_EQ(table_.list[5]->element.hash, 1029u);
    EXPECT_EQ(table_.list[5]->next->element.hash, 5u);
    EXPECT_EQ(kvr_id_hash_find(&table_, 5), val(1));
    EXPECT_EQ(kvr_id_hash_find(&table_, 1029), val(2));
    EXPECT_EQ(kvr_id_hash_find(&table_, 2053), nullptr);
    EXPECT_EQ(kvr_id_hash_delete(&table_, 2053), -1);
    // Id 5 was added first and is at the end of the chain, so this unlinks the tail and must leave
    // 1029 in front of it.
    EXPECT_EQ(kvr_id_hash_delete(&table_, 5), 0);
    EXPECT_EQ(kvr_id_hash_find(&table_, 1029), val(2));
}

TEST_F(IdHash, DuplicatesAndRemovalByValue) {
    init(4);
    ASSERT_EQ(add(9, val(1)), 0);
    ASSERT_EQ(add(9, val(2)), 0);
    EXPECT_EQ(kvr_id_hash_find(&table_, 9), val(2));
    // Removes the older entry from behind the newer one, which must remain the one found.
    EXPECT_EQ(kvr_id_hash_delete_with_value(&table_, 9, val(1)), 0);
    EXPECT_EQ(kvr_id_hash_delete_with_value(&table_, 9, val(1)), -1);
    EXPECT_EQ(kvr_id_hash_find(&table_, 9), val(2));
    EXPECT_EQ(kvr_id_hash_delete(&table_, 9), 0);
    EXPECT_EQ(kvr_id_hash_find(&table_, 9), nullptr);
}

TEST_F(IdHash, FailedAddAndSelfLinkedNode) {
    // With one bucket the mask is 0, so ids 1 and 2 share a chain with id 1 at its end.
    init(1);
    ASSERT_EQ(add(1, val(1)), 0);
    ASSERT_EQ(add(2, val(2)), 0);
    alloc_.budget = 0;
    EXPECT_EQ(add(3, val(3)), -1);
    alloc_.budget = -1;
    EXPECT_EQ(kvr_id_hash_find(&table_, 3), nullptr);

    kvr_id_hash_node_t *tail = table_.list[0]->next;
    // The loop is left in place, so teardown also requires release to stop at this node and free
    // it once.
    tail->next = tail;
    EXPECT_EQ(kvr_id_hash_find(&table_, 7), nullptr);
    EXPECT_EQ(kvr_id_hash_delete(&table_, 7), -1);
    EXPECT_EQ(kvr_id_hash_find(&table_, 1), val(1));
}

TEST_F(IdHash, ModelTest) {
    init(8);
    std::map<uint64_t, std::deque<uintptr_t>> model;
    std::mt19937_64 rng(1024);
    for (int step = 0; step < 8000; step++) {
        // Ids spread over buckets and sharing them, large ids included.
        const uint64_t id = (rng() % 20) | (rng() % 2 ? uint64_t{1} << 62 : 0);
        const uintptr_t v = 1 + rng() % 3;
        auto &vals = model[id];
        switch (rng() % 4) {
        case 0:
        case 1:
            ASSERT_EQ(add(id, val(v)), 0);
            vals.push_front(v);
            break;
        case 2:
            ASSERT_EQ(kvr_id_hash_delete(&table_, id), vals.empty() ? -1 : 0);
            if (!vals.empty()) {
                vals.pop_front();
            }
            break;
        default: {
            auto it = std::find(vals.begin(), vals.end(), v);
            ASSERT_EQ(kvr_id_hash_delete_with_value(&table_, id, val(v)), it == vals.end() ? -1 : 0);
            if (it != vals.end()) {
                vals.erase(it);
            }
            break;
        }
        }
        ASSERT_EQ(kvr_id_hash_find(&table_, id), vals.empty() ? nullptr : val(vals.front())) << "step " << step;
    }
    // Each step checked only its own id; this last pass finds damage done to other ids in the same
    // bucket.
    for (const auto &[id, vals] : model) {
        ASSERT_EQ(kvr_id_hash_find(&table_, id), vals.empty() ? nullptr : val(vals.front())) << id;
    }
}

}  // namespace
