/*
 * Checks a hash table that is searched by name and value together, falling back to a match on the
 * name alone. The fixture owns the entries and the table holds plain pointers to them, so the
 * table is freed before the entries go. Each lookup computes two deliberately weak hashes, and the
 * comparison callback then decides between full, name-only and no match while counting its calls.
 * Fixed cases pin down the order of preference, and a random run compares the table with a simple
 * newest-first list.
 */
#include "src/common/utils/2d_hash/kvr_2d_hash_table.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    std::string value;
};

// Compares addresses, not text, so two entries with equal name and value remain separate items.
int same_entry(void *stored, void *data, void *) { return stored == data ? 0 : 1; }

// A different name rules the entry out whatever its value. The value can raise the result to a
// full match only when dim asks for the second dimension; otherwise an equal name gives a 1D
// match. ud must point to an int, since it is incremented on each call.
kvr_2d_cmp_res_t cmp_entry(void *stored, void *v1, size_t len1, void *v2, size_t len2, kvr_2d_cmp_dim_t dim,
                           void *ud) {
    ++*static_cast<int *>(ud);
    const auto *e = static_cast<const Entry *>(stored);
    if (e->name != std::string_view(static_cast<const char *>(v1), len1)) {
        return KVR_2D_CMP_RES_NONE;
    }
    if (dim == KVR_2D_CMP_DIM_2 && e->value == std::string_view(static_cast<const char *>(v2), len2)) {
        return KVR_2D_CMP_RES_2D;
    }
    return KVR_2D_CMP_RES_1D;
}

// Deliberately weak hashes so distinct names and values share hashes and buckets.
uint64_t h1(const Entry &e) { return e.name.size() % 5; }
uint64_t h2(const Entry &e) { return e.name.size() * 31 + e.value.size() % 3; }

class TwoDimHash : public ::testing::Test {
protected:
    void SetUp() override {
        ht_ = kvr_2d_hash_table_create(bkt_cnt_, same_entry, cmp_entry, &vcmp_calls_);
        ASSERT_NE(ht_, nullptr);
    }
    void TearDown() override { kvr_2d_hash_table_free(ht_); }

    Entry *add(std::string name, std::string value) {
        // Each entry has its own allocation, so the address given to the table stays valid when
        // the vector grows. Removed entries also stay here until the test ends.
        entries_.push_back(std::make_unique<Entry>(Entry{std::move(name), std::move(value)}));
        Entry *e = entries_.back().get();
        EXPECT_EQ(kvr_2d_hash_table_add(ht_, h1(*e), h2(*e), e), 0);
        return e;
    }
    void remove(Entry *e) { EXPECT_EQ(kvr_2d_hash_table_remove(ht_, h1(*e), h2(*e), e), 0); }
    // The strings are taken by value because the table wants non-const pointers, which data()
    // gives only on a non-const string.
    kvr_2d_cmp_res_t lookup(std::string name, std::string value, Entry **found) {
        const Entry key{name, value};
        // A non-null start value, so a null result after a miss proves that the lookup cleared it.
        void *data = reinterpret_cast<void *>(1);
        const kvr_2d_cmp_res_t res = kvr_2d_hash_lookup(ht_, h1(key), name.data(), name.size(), h2(key),
                                                        value.data(), value.size(), &data);
        *found = static_cast<Entry *>(data);
        return res;
    }

    uint64_t bkt_cnt_ = 3;
    kvr_2d_hash_table_t *ht_ = nullptr;
    int vcmp_calls_ = 0;
    std::vector<std::unique_ptr<Entry>> entries_;
};

TEST_F(TwoDimHash, BucketCountRoundsUp) {
    EXPECT_EQ(ht_->bkt_cnt, 4u);
    EXPECT_EQ(ht_->mask, 3u);
    // The null user pointer would be dereferenced by cmp_entry, so no lookup may run on this
    // table.
    kvr_2d_hash_table_t *one = kvr_2d_hash_table_create(0, same_entry, cmp_entry, nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->bkt_cnt, 1u);
    kvr_2d_hash_table_free(one);
}

TEST_F(TwoDimHash, FullMatchBeatsNewerAndOlderNameMatches) {
    add("accept", "text/html");
    Entry *full = add("accept", "*/*");
    add("accept", "image/png");
    Entry *found = nullptr;
    EXPECT_EQ(lookup("accept", "*/*", &found), KVR_2D_CMP_RES_2D);
    EXPECT_EQ(found, full);
}

TEST_F(TwoDimHash, NewestNameMatchWins) {
    add("accept", "a");
    Entry *newest = add("accept", "b");
    add("other!", "b"); // same hash1 bucket, different name
    Entry *found = nullptr;
    EXPECT_EQ(lookup("accept", "zzz", &found), KVR_2D_CMP_RES_1D);
    EXPECT_EQ(found, newest);
    // "nothing" has 7 letters and so first hash 2, while the stored names have 6 and first hash 1.
    // An equal value alone must not count as a match.
    EXPECT_EQ(lookup("nothing", "b", &found), KVR_2D_CMP_RES_NONE);
    EXPECT_EQ(found, nullptr);
}

TEST_F(TwoDimHash, WalkStopsAtTheFirstFullMatch) {
    for (int i = 0; i < 5; i++) {
        add("name", "old" + std::to_string(i));
    }
    add("name", "value");
    vcmp_calls_ = 0;
    Entry *found = nullptr;
    EXPECT_EQ(lookup("name", "value", &found), KVR_2D_CMP_RES_2D);
    // The full match was added last and is met first, so the five older entries with the same name
    // never reach the callback.
    EXPECT_EQ(vcmp_calls_, 1);
}

TEST_F(TwoDimHash, AddingTheSameDataTwiceKeepsOneNode) {
    Entry *e = add("name", "value");
    EXPECT_EQ(kvr_2d_hash_table_add(ht_, h1(*e), h2(*e), e), 0);
    remove(e);
    Entry *found = nullptr;
    EXPECT_EQ(lookup("name", "value", &found), KVR_2D_CMP_RES_NONE);
    remove(e); // absent: still 0
}

TEST_F(TwoDimHash, RemoveNeedsBothHashes) {
    Entry *e = add("name", "value");
    // Removal returns 0 even when nothing matches, so only the lookup below shows that the entry
    // survived the wrong second hash.
    EXPECT_EQ(kvr_2d_hash_table_remove(ht_, h1(*e), h2(*e) + 1, e), 0);
    Entry *found = nullptr;
    EXPECT_EQ(lookup("name", "value", &found), KVR_2D_CMP_RES_2D);
    EXPECT_EQ(found, e);
}

// Random adds, removes and lookups against a newest-first list.
TEST_F(TwoDimHash, MatchesListModel) {
    std::mt19937 rng(99);
    // Lengths are chosen to collide: "bb" with "yy" and "dd" with "x2" both hash to 2 and 64, so
    // the names must be compared as well.
    const char *names[] = {"a", "bb", "ccc", "dd", "e", "ffffff"};
    const char *values[] = {"", "x", "yy", "zzz", "x2"};
    std::list<Entry *> model; // newest first
    for (int step = 0; step < 5000; step++) {
        const std::string name = names[rng() % 6];
        const std::string value = values[rng() % 5];
        if (rng() % 3 == 0) {
            model.push_front(add(name, value));
        } else if (rng() % 3 == 0 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            remove(*it);
            model.erase(it);
        } else {
            Entry *want = nullptr;
            kvr_2d_cmp_res_t want_res = KVR_2D_CMP_RES_NONE;
            // Keeps the first name match as a fallback but goes on, because an older entry may
            // still match in full and replace it.
            for (Entry *e : model) {
                if (e->name == name && e->value == value) {
                    want = e;
                    want_res = KVR_2D_CMP_RES_2D;
                    break;
                }
                if (e->name == name && want == nullptr) {
                    want = e;
                    want_res = KVR_2D_CMP_RES_1D;
                }
            }
            Entry *found = nullptr;
            ASSERT_EQ(lookup(name, value, &found), want_res) << step;
            ASSERT_EQ(found, want) << step;
        }
    }
}

} // namespace
