// Static and dynamic tables: lookups, eviction with pinned entries,
// draining, and a model of the dynamic table under random operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>

#include "src/qpack/kvr_dtable.h"
#include "src/qpack/kvr_qpack_errno.h"
#include "src/qpack/kvr_stable.h"
#include "tests/qpack/qpack_test_util.h"

namespace {

// The result is 2 for a match of name and value, 1 for the name alone and 0 for none. The header
// class is computed from the name first, because the lookup starts its walk at the first index of
// that class.
int stable_lookup(const std::string &n, const std::string &v, uint64_t &idx) {
    return kvr_stable_lookup(u8(n), n.size(), u8(v), v.size(), kvr_h3_hdr_type(u8(n), n.size()), &idx);
}

TEST(QpackStaticTable, Lookups) {
    // A name-only match yields the first index with that name, so status 999 gives 24. An empty
    // value can match in full here, as cookie at index 5 shows, unlike in the dynamic table.
    struct {
        const char *name;
        const char *value;
        int res;
        uint64_t idx;
    } cases[] = {
        {":status", "500", 2, 71}, // past the hop from 28 to 63
        {":status", "999", 1, 24},
        {":method", "GET", 2, 17},
        {"access-control-allow-headers", "*", 2, 75},
        {"cookie", "", 2, 5},
        {"cookie", "a=b", 1, 5},
        {"x-frame-options", "sameorigin", 2, 98},
        {"x-unknown", "1", 0, 0},
        {"Accept", "*/*", 0, 0}, // names are case-sensitive
    };
    for (const auto &c : cases) {
        uint64_t idx = 0;
        EXPECT_EQ(stable_lookup(c.name, c.value, idx), c.res) << c.name << " " << c.value;
        // The index has no meaning when nothing matched, so it is compared only for results 1 and
        // 2.
        if (c.res != 0) {
            EXPECT_EQ(idx, c.idx) << c.name << " " << c.value;
        }
    }
}

TEST(QpackStaticTable, ClassesFirstIndexesAndHopsAgree) {
    // Checks three things that must stay in step when the table is edited: the class computed from
    // a name equals the one stored with the entry, the first index of a class is not past any of
    // its members, and that first index carries the same name.
    for (size_t i = 0; i < KVR_STABLE_COUNT; i++) {
        const auto &e = kvr_g_static_table[i];
        const kvr_hdr_type_t t = kvr_h3_hdr_type(reinterpret_cast<const unsigned char *>(e.name.data()), e.name.size());
        ASSERT_EQ(t, e.type) << i;
        EXPECT_LE(kvr_stable_header_idx[t], i);
        EXPECT_EQ(kvr_g_static_table[kvr_stable_header_idx[t]].name, e.name);
        // Every entry of a class is reached by the walk from its first index.
        uint64_t idx = 0;
        EXPECT_EQ(kvr_stable_lookup(reinterpret_cast<const unsigned char *>(e.name.data()), e.name.size(),
                                    reinterpret_cast<const unsigned char *>(e.value.data()), e.value.size(), t, &idx),
                  2);
        EXPECT_EQ(idx, i);
    }
    kvr_var_buf_t *n = kvr_var_buf_create(1);
    kvr_var_buf_t *v = kvr_var_buf_create(1);
    // Indexes start at 0, so 99 is the first one past the end of the 99 entries.
    EXPECT_EQ(kvr_stable_get_nv(99, n, v), -KVR_EPARAM);
    ASSERT_EQ(kvr_stable_get_nv(2, n, v), 0);
    // Comparing as C strings also requires a terminating zero after the copied bytes.
    EXPECT_STREQ(reinterpret_cast<char *>(n->data), "age");
    EXPECT_STREQ(reinterpret_cast<char *>(v->data), "0");
    kvr_var_buf_free(n);
    kvr_var_buf_free(v);
}

// Owns one dynamic table for the length of a test. Copying is disabled because two owners would
// free the same table.
struct table {
    kvr_dtable_t *dt;
    explicit table(size_t cap, bool hash = true) : dt(kvr_dtable_create(16, nullptr, hash)) {
        EXPECT_EQ(kvr_dtable_set_capacity(dt, cap), 0);
    }
    ~table() { kvr_dtable_free(dt); }
    table(const table &) = delete;
    // An entry of exactly `size` bytes named n.
    int add_sized(const std::string &n, size_t size, uint64_t *idx = nullptr) {
        // An entry counts as name plus value plus 32 bytes, so size 40 with a one-letter name gets
        // a value of 7. The size must be at least 32 plus the name length, or the unsigned
        // subtraction wraps.
        const std::string v(size - 32 - n.size(), 'v');
        uint64_t i;
        return kvr_dtable_add(dt, u8(n), n.size(), u8(v), v.size(), idx != nullptr ? idx : &i);
    }
    int add(const std::string &n, const std::string &v, uint64_t *idx = nullptr) {
        uint64_t i;
        return kvr_dtable_add(dt, u8(n), n.size(), u8(v), v.size(), idx != nullptr ? idx : &i);
    }
    int lookup(const std::string &n, const std::string &v, uint64_t &idx) {
        return kvr_dtable_lookup(dt, u8(n), n.size(), u8(v), v.size(), &idx);
    }
};

TEST(QpackDynamicTable, InsertEvictAndPinnedEntries) {
    table t(100);
    // An entry larger than the whole table can never fit, so it is refused with an error of its
    // own and uses up no index.
    EXPECT_EQ(t.add_sized("big", 101), -KVR_ELIMIT);
    EXPECT_EQ(t.dt->insert_cnt, 0u);
    ASSERT_EQ(t.add_sized("a", 40), 0);
    ASSERT_EQ(t.add_sized("b", 40), 0);
    // The oldest is evicted for a third.
    ASSERT_EQ(t.add_sized("c", 40), 0);
    // Two entries of 40 leave 20 bytes free, so the third pushes out entry 0 and the use stays at
    // 80.
    EXPECT_EQ(t.dt->first_idx, 1u);
    EXPECT_EQ(t.dt->used, 80u);
    // Pinning the oldest forbids the eviction, and nothing is evicted.
    ASSERT_EQ(kvr_dtable_set_min_ref(t.dt, 1), 0);
    EXPECT_EQ(t.add_sized("d", 40), -KVR_QPACK_DYNAMIC_TABLE_NOT_ENOUGH);
    EXPECT_EQ(t.dt->first_idx, 1u);
    EXPECT_EQ(t.dt->insert_cnt, 3u);
    // Out-of-table references are refused.
    EXPECT_EQ(kvr_dtable_set_min_ref(t.dt, 0), -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY);
    EXPECT_EQ(kvr_dtable_set_min_ref(t.dt, 3), -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY);
}

TEST(QpackDynamicTable, RoomIsFreePlusEvictable) {
    // 25 free and 35 evictable bytes make room for 50, though neither does
    // alone.
    table t(100);
    ASSERT_EQ(t.add_sized("a", 35), 0);
    ASSERT_EQ(t.add_sized("b", 40), 0);
    ASSERT_EQ(kvr_dtable_set_min_ref(t.dt, 1), 0);
    // Entry 0 is evictable because the pin starts at 1. Dropping it makes 25 + 35 = 60 bytes
    // available, and the table ends up with 40 + 50 = 90 in use.
    ASSERT_EQ(t.add_sized("c", 50), 0);
    EXPECT_EQ(t.dt->first_idx, 1u);
    EXPECT_EQ(t.dt->used, 90u);
}

TEST(QpackDynamicTable, ShrinkToZeroEmptiesAndPinnedShrinkFails) {
    table t(200);
    ASSERT_EQ(t.add("n1", "v1"), 0);
    ASSERT_EQ(t.add("n2", "v2"), 0);
    ASSERT_EQ(kvr_dtable_set_min_ref(t.dt, 1), 0);
    // Each entry takes 2 + 2 + 32 = 36 bytes and both are newer than or equal to the pin, here
    // entry 1 only after entry 0. The failed shrink must not evict even the unpinned entry 0, so
    // two entries remain.
    EXPECT_EQ(kvr_dtable_set_capacity(t.dt, 0), -KVR_QPACK_DYNAMIC_TABLE_NOT_ENOUGH);
    EXPECT_EQ(t.dt->insert_cnt - t.dt->first_idx, 2u);
    ASSERT_EQ(kvr_dtable_set_min_ref(t.dt, KVR_QPACK_NO_INDEX), 0);
    ASSERT_EQ(kvr_dtable_set_capacity(t.dt, 0), 0);
    EXPECT_EQ(t.dt->used, 0u);
    // Emptying the table does not restart the numbering: the first index moves up to the insert
    // count, and the next entry continues from there.
    EXPECT_EQ(t.dt->first_idx, t.dt->insert_cnt);
    uint64_t idx;
    // The lookup structures must forget evicted entries too, or a search would return an index
    // that is no longer in the table.
    EXPECT_EQ(t.lookup("n1", "v1", idx), 0);
}

TEST(QpackDynamicTable, EmptyValueIsOnlyANameMatchAndNewestNameWins) {
    table t(500);
    uint64_t i0, i1, i2;
    ASSERT_EQ(t.add("x-a", "", &i0), 0);
    uint64_t idx = 99;
    // The stored value is empty as well, yet the result is only a name match.
    EXPECT_EQ(t.lookup("x-a", "", idx), 1);
    EXPECT_EQ(idx, i0);
    ASSERT_EQ(t.add("x-a", "one", &i1), 0);
    ASSERT_EQ(t.add("x-a", "two", &i2), 0);
    // An exact match wins over a newer entry that shares just the name; the newest name is used
    // only when no value fits.
    EXPECT_EQ(t.lookup("x-a", "one", idx), 2);
    EXPECT_EQ(idx, i1);
    EXPECT_EQ(t.lookup("x-a", "three", idx), 1);
    EXPECT_EQ(idx, i2);
    table nohash(500, false);
    // A table created without its hash cannot search, which is reported as -1 and not as 0 for
    // nothing found.
    EXPECT_EQ(nohash.lookup("x-a", "", idx), -1);
}

TEST(QpackDynamicTable, DrainingThresholds) {
    // An entry drains once the bytes inserted from it on pass the capacity
    // less an eighth of it (the eighth counted on at most 4103 bytes).
    for (auto [cap, limit] : {std::pair<size_t, size_t>{4096, 3584}, {160, 140}, {8192, 7680}}) {
        for (size_t extra : {0, 1}) {
            table t(cap);
            uint64_t first;
            ASSERT_EQ(t.add_sized("a", 40, &first), 0);
            // Both entries together take limit + extra bytes. For capacity 160 the limit is 160 -
            // 20 = 140: with 140 bytes the first entry is not draining yet, with 141 it is. The
            // total stays below the capacity, so nothing is evicted and first remains valid.
            ASSERT_EQ(t.add_sized("f", limit - 40 + extra), 0);
            bool draining = false;
            ASSERT_EQ(kvr_dtable_is_entry_draining(t.dt, first, &draining), 0);
            EXPECT_EQ(draining, extra == 1) << cap;
        }
    }
}

TEST(QpackDynamicTable, DuplicateMayEvictItsSource) {
    table t(100);
    uint64_t src, dup;
    ASSERT_EQ(t.add_sized("src", 60, &src), 0);
    // Only 40 of 100 bytes are free and the copy needs 60, so the source itself has to go. Its
    // name and value must survive until the copy is made.
    ASSERT_EQ(kvr_dtable_duplicate(t.dt, src, &dup), 0);
    EXPECT_EQ(t.dt->first_idx, dup);
    kvr_var_buf_t *n = kvr_var_buf_create(1);
    kvr_var_buf_t *v = kvr_var_buf_create(1);
    ASSERT_EQ(kvr_dtable_get_nv(t.dt, dup, n, v), 0);
    EXPECT_EQ(as_str(n), "src");
    EXPECT_EQ(v->data_len, 60u - 32 - 3);
    // The old index is void from now on, for reading as well as for another duplicate.
    EXPECT_EQ(kvr_dtable_get_nv(t.dt, src, n, v), -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY);
    EXPECT_EQ(kvr_dtable_duplicate(t.dt, src, &dup), -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY);
    kvr_var_buf_free(n);
    kvr_var_buf_free(v);
}

// Random insertions, duplications, pins (a section referring to an entry),
// acknowledgements and cancellations (a pin released) and capacity changes,
// checked against a plain list after every step.
TEST(QpackDynamicTable, ModelUnderRandomOperations) {
    struct entry {
        std::string n, v;
        uint64_t abs;
        size_t size() const { return n.size() + v.size() + 32; }
    };
    std::mt19937 rng(7);
    const std::string names[] = {"a", "x-b", "x-long-name-c", "d"};
    // The longest pair takes 13 + 70 + 32 = 115 bytes, while the capacity can fall to 100, so
    // insertions too large for the whole table occur as well.
    const std::string values[] = {"", "1", "22", "value-333", std::string(70, 'q')};
    table t(300);
    std::deque<entry> model;
    // A multiset, because several sections may refer to the same entry, and releasing one pin must
    // leave the others. Its first element is the oldest pinned index.
    std::multiset<uint64_t> pins;
    size_t cap = 300;
    uint64_t next = 0;
    auto used = [&] {
        size_t u = 0;
        for (auto &e : model) {
            u += e.size();
        }
        return u;
    };
    // Whether the model can make `space` free without evicting a pinned entry,
    // and the eviction it would do.
    auto model_make_space = [&](size_t space, bool apply) {
        if (space > cap) {
            return false;
        }
        const uint64_t min_pin = pins.empty() ? UINT64_MAX : *pins.begin();
        size_t u = used();
        size_t k = 0;
        while (cap - u < space) {
            if (k == model.size() || model[k].abs >= min_pin) {
                return false;
            }
            u -= model[k].size();
            k++;
        }
        if (apply) {
            model.erase(model.begin(), model.begin() + static_cast<long>(k));
        }
        return true;
    };
    for (int step = 0; step < 4000; step++) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            entry e{names[rng() % 4], values[rng() % 5], next};
            const bool ok = model_make_space(e.size(), true);
            uint64_t idx;
            const int ret = t.add(e.n, e.v, &idx);
            ASSERT_EQ(ret == 0, ok) << step << " ret " << ret;
            if (ok) {
                ASSERT_EQ(idx, next);
                model.push_back(e);
                next++;
            }
        } else if (op == 5 && !model.empty()) {
            // Copied by value, since making room may erase this very entry from the model.
            const entry src = model[rng() % model.size()];
            entry e{src.n, src.v, next};
            const bool ok = model_make_space(e.size(), true);
            uint64_t idx;
            ASSERT_EQ(kvr_dtable_duplicate(t.dt, src.abs, &idx) == 0, ok) << step;
            if (ok) {
                model.push_back(e);
                next++;
            }
        } else if (op == 6 && !model.empty()) {
            pins.insert(model[rng() % model.size()].abs);
        } else if (op == 7 && !pins.empty()) {
            auto it = pins.begin();
            std::advance(it, static_cast<long>(rng() % pins.size()));
            // Erasing by iterator removes a single pin; erasing by value would drop all pins on
            // that entry.
            pins.erase(it);
        } else if (op == 8) {
            const size_t new_cap = 100 + rng() % 400;
            // Freeing cap - new_cap bytes under the old capacity is the same as bringing the use
            // down to new_cap. Going from 300 to 200 with 250 in use needs 100 free, has 50, and
            // so evicts. Growing never needs room.
            const bool ok = new_cap >= cap || model_make_space(cap - new_cap, true);
            ASSERT_EQ(kvr_dtable_set_capacity(t.dt, new_cap) == 0, ok) << step;
            if (ok) {
                cap = new_cap;
            }
        } else if (!model.empty()) {
            // Lookups agree with the newest exact match, else the newest name.
            const std::string &n = names[rng() % 4];
            const std::string &v = values[rng() % 5];
            int want = 0;
            uint64_t want_idx = 0;
            // Walks from newest to oldest. The first name match is kept while the search goes on
            // for an exact one, which ends it; an empty value is never treated as exact.
            for (auto it = model.rbegin(); it != model.rend(); ++it) {
                if (it->n == n && it->v == v && !v.empty()) {
                    want = 2;
                    want_idx = it->abs;
                    break;
                }
                if (it->n == n && want == 0) {
                    want = 1;
                    want_idx = it->abs;
                }
            }
            uint64_t idx = 0;
            ASSERT_EQ(t.lookup(n, v, idx), want) << step;
            if (want != 0) {
                ASSERT_EQ(idx, want_idx) << step;
            }
        }
        // The table knows only the oldest pin, so it is refreshed after each step. The call would
        // fail if that entry had been evicted, which makes it a check in itself.
        ASSERT_EQ(kvr_dtable_set_min_ref(t.dt, pins.empty() ? KVR_QPACK_NO_INDEX : *pins.begin()), 0) << step;
        // Invariants: counters, room, and every entry readable as modelled.
        ASSERT_EQ(t.dt->used, used());
        ASSERT_LE(t.dt->used, t.dt->capacity);
        ASSERT_EQ(t.dt->insert_cnt, next);
        // For an empty table the first index equals the index the next insertion will get.
        ASSERT_EQ(t.dt->first_idx, model.empty() ? next : model.front().abs);
        for (uint64_t p : pins) {
            ASSERT_GE(p, t.dt->first_idx);
        }
    }
    kvr_var_buf_t *n = kvr_var_buf_create(1);
    kvr_var_buf_t *v = kvr_var_buf_create(1);
    for (const auto &e : model) {
        // The same two buffers serve every entry, so each read must replace the previous contents
        // and not append to them.
        ASSERT_EQ(kvr_dtable_get_nv(t.dt, e.abs, n, v), 0);
        EXPECT_EQ(as_str(n), e.n);
        EXPECT_EQ(as_str(v), e.v);
    }
    kvr_var_buf_free(n);
    kvr_var_buf_free(v);
}

} // namespace
