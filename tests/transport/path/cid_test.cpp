/*
 * Exercises connection ID handling through its C functions: comparing and printing IDs, generating
 * them, tracking them per path, and the connection-level work built on those sets. Small helpers
 * build IDs whose bytes are predictable, and an RAII wrapper gives each test its own set. Tests
 * add a path first, since inserting an ID needs one, then move IDs from UNUSED through USED and
 * RETIRED to REMOVED while checking return codes and per-path counters. A randomized test compares
 * those counters with a simple model after every step. The last tests drive issuing, path
 * selection and packet checks, with callbacks standing in for the packet writer.
 */
#include "src/transport/path/kvr_cid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds an ID from literal bytes. The list must fit in cid_buf, because the length is taken from
// it as is. The value initialization leaves path_id and sr_token zero.
kvr_cid_t cid_of(std::initializer_list<uint8_t> v, uint64_t seq = 0) {
    kvr_cid_t c{};
    c.cid_len = static_cast<uint8_t>(v.size());
    std::copy(v.begin(), v.end(), c.cid_buf);
    c.cid_seq_num = seq;
    return c;
}

// A cid whose bytes encode (path, n), so each is distinct.
kvr_cid_t numbered(uint64_t path, uint64_t n) {
    kvr_cid_t c{};
    c.cid_len = 8;
    // Both numbers go in low byte first, four bytes each, so path 2 and n 1 give 02 00 00 00 01 00
    // 00 00. Only the low 32 bits of each take part, which is ample for the small values used
    // here.
    for (int i = 0; i < 4; i++) {
        c.cid_buf[i] = static_cast<uint8_t>(path >> (8 * i));
        c.cid_buf[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    }
    // The sequence number equals n, so tests can look up or acknowledge an ID by the n they built
    // it with. path_id stays zero until an insert or a lookup fills it in.
    c.cid_seq_num = n;
    return c;
}

// Ties a set's lifetime to a scope. A failed ASSERT returns from the test early, and the
// destructor still releases the entries then.
struct CidSet {
    kvr_cid_set_t s;
    CidSet() { kvr_init_cid_set(&s); }
    ~CidSet() { kvr_destroy_cid_set(&s); }
    // Gives null for a path that was not added, so callers that dereference the result must have
    // added the path first.
    kvr_cid_set_inner_t *path(uint64_t id) { return kvr_get_path_cid_set(&s, id); }
};

// The result follows memcmp style: 0 means equal and -1 means different, so it must not be read as
// a boolean. Sequence number, path and reset token are set apart here to show that they play no
// part.
TEST(Cid, IsEqualComparesLengthAndBytesOnly) {
    kvr_cid_t a = cid_of({1, 2, 3}, 1);
    kvr_cid_t b = cid_of({1, 2, 3}, 9);
    b.path_id = 4;
    b.sr_token[0] = 0xff;
    EXPECT_EQ(kvr_cid_is_equal(&a, &b), 0);
    kvr_cid_t c = cid_of({1, 2});
    EXPECT_EQ(kvr_cid_is_equal(&a, &c), -1);
    kvr_cid_t d = cid_of({1, 2, 4});
    EXPECT_EQ(kvr_cid_is_equal(&a, &d), -1);
    EXPECT_EQ(kvr_cid_is_equal(&a, nullptr), -1);
    EXPECT_EQ(kvr_cid_is_equal(nullptr, &a), -1);
    // Two zero-length IDs count as equal, while a null pointer on either side compares as
    // different.
    kvr_cid_t e1{}, e2{};
    EXPECT_EQ(kvr_cid_is_equal(&e1, &e2), 0);
}

TEST(Cid, HexText) {
    char buf[KVR_CID_STR_LEN];
    kvr_cid_t empty{};
    EXPECT_STREQ(kvr_cid_hex(&empty, buf), "");
    kvr_cid_t c = cid_of({0x00, 0xab, 0x0f, 0xf0});
    EXPECT_STREQ(kvr_cid_hex(&c, buf), "00ab0ff0");
    // The longest ID used here has 20 bytes, which needs 40 hex digits and a terminator in the
    // buffer.
    kvr_cid_t full{};
    full.cid_len = 20;
    std::memset(full.cid_buf, 0xee, 20);
    EXPECT_EQ(std::string(kvr_cid_hex(&full, buf)), std::string(40, 'e'));
    char tok[KVR_SR_TOKEN_STR_LEN];
    uint8_t t[16];
    for (int i = 0; i < 16; i++) {
        t[i] = static_cast<uint8_t>(i);
    }
    EXPECT_STREQ(kvr_sr_token_hex(t, tok), "000102030405060708090a0b0c0d0e0f");
}

// ---- generation ----

struct GenFixture {
    // What the generator claims to have written. It is independent of what it does write, since
    // gen fills the whole buffer, so a test can tell whether the claim or the buffer contents
    // decide the result.
    ssize_t ret = 0;
    uint8_t fill = 0xaa;
    size_t seen_len = 0;
    const kvr_cid_t *seen_ori = nullptr;
    // A static member fits a plain C callback type. The fixture itself arrives through the user
    // data pointer, and the call's arguments are recorded there for later checks.
    static ssize_t gen(const kvr_cid_t *ori, uint8_t *buf, size_t len, void *ud) {
        auto *f = static_cast<GenFixture *>(ud);
        f->seen_len = len;
        f->seen_ori = ori;
        // Writes at most the buffer, whatever it claims.
        std::memset(buf, f->fill, len);
        return f->ret;
    }
};

// The 0x55 filler differs from the generator's 0xaa, so each byte of a finished ID shows which
// source it came from.
int rnd_ok(void *, uint8_t *buf, size_t len) {
    std::memset(buf, 0x55, len);
    return 0;
}
// Cases that succeed with this source prove that a full-length claim from the generator leaves no
// need for working random data.
int rnd_fail(void *, uint8_t *, size_t) { return -1; }

TEST(CidGenerate, Cases) {
    const kvr_cid_t ori = cid_of({9, 9});
    struct Case {
        const char *name;
        bool with_gen;
        ssize_t ret;
        size_t cid_len;
        kvr_cid_random_fn rnd;
        kvr_int_t want;
        size_t gen_bytes;  // leading bytes expected from the generator
    };
    // The generator's claim decides how much random data is needed. A claim of 3 out of 8 keeps
    // bytes 0 to 2 and takes bytes 3 to 7 from the random source; a claim of 200 is cut to 8. Zero
    // or a negative claim is an error and does not fall back to random bytes.
    const Case cases[] = {
        {"random only", false, 0, 8, rnd_ok, 0, 0},
        {"prefix from the generator", true, 3, 8, rnd_ok, 0, 3},
        {"whole id from the generator", true, 8, 8, rnd_fail, 0, 8},
        {"claim past the buffer is clamped", true, 200, 8, rnd_fail, 0, 8},
        {"zero bytes refused", true, 0, 8, rnd_ok, -KVR_EGENERATE_CID, 0},
        {"negative refused", true, -1, 8, rnd_ok, -KVR_EGENERATE_CID, 0},
        {"random failure", true, 3, 8, rnd_fail, -KVR_EGENERATE_CID, 0},
        {"no random source", false, 0, 8, nullptr, -KVR_EGENERATE_CID, 0},
        {"length 20", true, 20, 20, rnd_ok, 0, 20},
        {"length 21 refused", true, 21, 21, rnd_ok, -KVR_EGENERATE_CID, 0},
        {"length 0 refused", true, 0, 0, rnd_ok, -KVR_EGENERATE_CID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GenFixture f;
        f.ret = c.ret;
        // The output starts with a stale length and path, so the checks below show that generation
        // overwrites both.
        kvr_cid_t out = cid_of({1});
        out.path_id = 5;
        const kvr_int_t r = kvr_generate_cid_with(c.with_gen ? GenFixture::gen : nullptr, &f, c.rnd, nullptr,
                                                  c.cid_len, &ori, &out, 42, nullptr);
        ASSERT_EQ(r, c.want);
        if (r != 0) {
            continue;
        }
        EXPECT_EQ(out.cid_len, c.cid_len);
        EXPECT_EQ(out.cid_seq_num, 42u);
        EXPECT_EQ(out.path_id, 0u);
        // With gen_bytes 3, indexes 0 to 2 must hold 0xaa and the rest 0x55, although gen had
        // filled all eight bytes with 0xaa.
        for (size_t i = 0; i < c.cid_len; i++) {
            EXPECT_EQ(out.cid_buf[i], i < c.gen_bytes ? 0xaa : 0x55) << i;
        }
        // The generator is offered the full requested length and the caller's own pointer to the
        // original ID, not a copy.
        if (c.with_gen) {
            EXPECT_EQ(f.seen_len, c.cid_len);
            EXPECT_EQ(f.seen_ori, &ori);
        }
    }
}

// ---- the set ----

TEST(CidSet, PathsAndSetStates) {
    CidSet s;
    EXPECT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    EXPECT_EQ(kvr_cid_set_add_path(&s.s, 3), 0);
    EXPECT_EQ(kvr_cid_set_add_path(&s.s, 3), 0);  // exists already
    EXPECT_EQ(s.s.set_cnt[KVR_CID_SET_UNUSED], 2u);
    // The first unused set wins, so path 0 comes before path 3 until its state changes.
    EXPECT_EQ(kvr_get_next_unused_path_cid_set(&s.s)->path_id, 0u);
    // A state change moves the set from one counter to another: UNUSED goes from 2 to 1 here and
    // to 0 after the next update, leaving one USED and one ABANDONED.
    kvr_cid_set_update_state(&s.s, 0, KVR_CID_SET_USED);
    EXPECT_EQ(kvr_get_next_unused_path_cid_set(&s.s)->path_id, 3u);
    kvr_cid_set_update_state(&s.s, 3, KVR_CID_SET_ABANDONED);
    EXPECT_EQ(kvr_get_next_unused_path_cid_set(&s.s), nullptr);
    EXPECT_EQ(s.s.set_cnt[KVR_CID_SET_UNUSED], 0u);
    EXPECT_EQ(s.s.set_cnt[KVR_CID_SET_USED], 1u);
    EXPECT_EQ(s.s.set_cnt[KVR_CID_SET_ABANDONED], 1u);
    EXPECT_EQ(s.path(7), nullptr);
    // The getters report a missing path as -1, whereas the setter below returns an error code.
    // Callers must test for the negative value before using it as a count or sequence number.
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 7), -1);
    EXPECT_EQ(kvr_cid_set_get_largest_seq_or_rpt(&s.s, 7), -1);
    EXPECT_EQ(kvr_cid_set_set_largest_seq_or_rpt(&s.s, 7, 1), -KVR_EMP_PATH_NOT_FOUND);
    EXPECT_EQ(kvr_cid_set_set_largest_seq_or_rpt(&s.s, 3, 11), 0);
    EXPECT_EQ(kvr_cid_set_get_largest_seq_or_rpt(&s.s, 3), 11);
}

TEST(CidSet, InsertCountsAndLimit) {
    CidSet s;
    kvr_cid_t c = numbered(0, 0);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 8, 0), -KVR_ECONN_CID_NOT_FOUND);
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 2), 0);
    c.path_id = 99;
    // The last two arguments are the limit and then the path; both happen to be 2 here.
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 2, 2), 0);
    EXPECT_EQ(c.path_id, 2u);  // the caller's record follows the set
    kvr_cid_t c1 = numbered(2, 1);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c1, KVR_CID_UNUSED, 2, 2), 0);
    kvr_cid_t c2 = numbered(2, 2);
    // One USED and one UNUSED ID already make two, so the limit of 2 refuses a third whatever its
    // state would be.
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &c2, KVR_CID_UNUSED, 2, 2), -KVR_EACTIVE_CID_LIMIT);
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 2), 1);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 2), 1);
    kvr_cid_inner_t *e = kvr_get_inner_cid_by_seq(&s.s, 1, 2);
    ASSERT_NE(e, nullptr);
    // A new entry carries a sentinel instead of a retirement time. The same value is what
    // kvr_cid_set_remove_retired returns when no retired entry is left waiting.
    EXPECT_EQ(e->retired_ts, KVR_CID_NEVER_RETIRED);
    EXPECT_EQ(e->acked, KVR_CID_UNACKED);
}

// The peer's active_connection_id_limit counts the ID in use (RFC 9000
// section 5.1.1): with limit 2 and the handshake SCID in use, one more
// SCID can be issued, not two.
TEST(CidSet, IssuedIdsIncludeTheOneInUse) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    kvr_cid_t first = numbered(0, 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &first, KVR_CID_USED, 2, 0), 0);
    // The active count covers USED and UNUSED IDs alike. It reaches 2 with the next insert, and
    // retiring the first brings it back to 1, which makes room for the third.
    EXPECT_EQ(kvr_cid_set_active_cnt(s.path(0)), 1u);
    kvr_cid_t next = numbered(0, 1);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &next, KVR_CID_UNUSED, 2, 0), 0);
    kvr_cid_t third = numbered(0, 2);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &third, KVR_CID_UNUSED, 2, 0), -KVR_EACTIVE_CID_LIMIT);
    // Once the peer retires one, there is room again.
    ASSERT_EQ(kvr_cid_switch_to_next_state(&s.s, &first, KVR_CID_RETIRED, 0), 0);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &third, KVR_CID_UNUSED, 2, 0), 0);
}

// A client's own first DCID was never issued by the peer: marked original,
// it does not take room from the peer's IDs.
TEST(CidSet, OriginalIdsDoNotCount) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    kvr_cid_t chosen = cid_of({7, 7, 7, 7, 7, 7, 7, 7});
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &chosen, KVR_CID_USED, 2, 0), 0);
    // Marking twice must not count twice, because the active count is USED plus UNUSED minus the
    // originals: 1 + 0 - 1 = 0 here. A second count would throw off that subtraction.
    kvr_cid_set_mark_original(&s.s, &chosen);
    kvr_cid_set_mark_original(&s.s, &chosen);  // once only
    EXPECT_EQ(s.path(0)->original_cid_cnt, 1u);
    EXPECT_EQ(kvr_cid_set_active_cnt(s.path(0)), 0u);
    kvr_cid_t a = numbered(0, 0), b = numbered(0, 1), c = numbered(0, 2);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &a, KVR_CID_USED, 2, 0), 0);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &b, KVR_CID_UNUSED, 2, 0), 0);
    // Two USED, one UNUSED and one original give 2 + 1 - 1 = 2 active, which is the limit.
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_UNUSED, 2, 0), -KVR_EACTIVE_CID_LIMIT);
    // Retiring the original stops it being original.
    ASSERT_EQ(kvr_cid_switch_to_next_state(&s.s, &chosen, KVR_CID_RETIRED, 0), 0);
    EXPECT_EQ(s.path(0)->original_cid_cnt, 0u);
    // Retiring the original lowers the USED count and the original count together, so 1 + 1 - 0 is
    // still 2 and the peer's IDs gain no extra room.
    EXPECT_EQ(kvr_cid_set_active_cnt(s.path(0)), 2u);
}

TEST(CidSet, StateMovesForwardOnly) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    kvr_cid_t c = numbered(0, 5);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 8, 0), 0);
    // The probe keeps only the bytes, so finding the entry depends on them and the cleared fields
    // show what the call writes back. They are filled in even though the first move is refused.
    kvr_cid_t probe = c;
    probe.cid_seq_num = 0;
    probe.path_id = 0;
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &probe, KVR_CID_UNUSED, 0), -KVR_ECID_STATE);
    EXPECT_EQ(probe.cid_seq_num, 5u);  // the match filled in the record
    // Moving to the current state succeeds and leaves the counters alone.
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &probe, KVR_CID_USED, 0), 0);
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 0), 1);
    // Steps may be skipped: USED goes straight to REMOVED without passing through RETIRED.
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &probe, KVR_CID_REMOVED, 0), 0);
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 0), 0);
    EXPECT_EQ(s.path(0)->retired_cnt, 0u);  // REMOVED counts nowhere
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &probe, KVR_CID_RETIRED, 0), -KVR_ECID_STATE);
    kvr_cid_t other = numbered(0, 6);
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &other, KVR_CID_USED, 0), -KVR_ECONN_CID_NOT_FOUND);
    // A path without a set gives the same error as an ID that is absent from an existing one.
    EXPECT_EQ(kvr_cid_switch_to_next_state(&s.s, &probe, KVR_CID_USED, 1), -KVR_ECONN_CID_NOT_FOUND);
}

TEST(CidSet, UnusedIdsAndAcks) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    kvr_cid_t out;
    EXPECT_EQ(kvr_get_unused_cid(&s.s, &out, 0), -KVR_ECONN_NO_AVAIL_CID);
    EXPECT_EQ(kvr_get_unused_cid(&s.s, &out, 1), -KVR_ECONN_NO_AVAIL_CID);
    for (uint64_t i = 1; i <= 3; i++) {
        kvr_cid_t c = numbered(0, i);
        ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_UNUSED, 8, 0), 0);
    }
    kvr_cid_set_on_cid_acked(&s.s, 0, 2);
    kvr_cid_set_on_cid_acked(&s.s, 0, 2);  // a repeated ACK counts once
    kvr_cid_set_on_cid_acked(&s.s, 0, 3);
    // An acknowledgement for a sequence number the path does not hold is ignored, so the count
    // stays at 2, for IDs 2 and 3.
    kvr_cid_set_on_cid_acked(&s.s, 0, 77);
    EXPECT_EQ(s.path(0)->acked_unused, 2u);
    // The first UNUSED in list order.
    ASSERT_EQ(kvr_get_unused_cid(&s.s, &out, 0), 0);
    // Taking an ID also turns it USED. ID 1 was not acknowledged, so acked_unused stays at 2;
    // taking ID 2, which was, lowers it to 1.
    EXPECT_EQ(out.cid_seq_num, 1u);
    EXPECT_EQ(s.path(0)->acked_unused, 2u);
    ASSERT_EQ(kvr_get_unused_cid(&s.s, &out, 0), 0);
    EXPECT_EQ(out.cid_seq_num, 2u);
    EXPECT_EQ(s.path(0)->acked_unused, 1u);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 0), 1);
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 0), 2);
}

TEST(CidSet, LookupsFillSequenceAndPath) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 4), 0);
    kvr_cid_t a = numbered(4, 9);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &a, KVR_CID_UNUSED, 8, 4), 0);
    kvr_cid_t q = a;
    q.cid_seq_num = 0;
    q.path_id = 0;
    // This search covers every path and writes the match's sequence number and path into the
    // query. The variant below looks in the given path only.
    ASSERT_NE(kvr_cid_set_search_cid(&s.s, &q), nullptr);
    EXPECT_EQ(q.cid_seq_num, 9u);
    EXPECT_EQ(q.path_id, 4u);
    EXPECT_EQ(kvr_cid_in_cid_set(&s.s, &q, 0), nullptr);
    EXPECT_NE(kvr_cid_in_cid_set(&s.s, &q, 4), nullptr);
    kvr_cid_t missing = numbered(4, 10);
    EXPECT_EQ(kvr_cid_set_search_cid(&s.s, &missing), nullptr);
    // Sequence numbers belong to a path, so number 9 exists on path 4 but not on path 0.
    EXPECT_EQ(kvr_get_inner_cid_by_seq(&s.s, 9, 0), nullptr);
    EXPECT_NE(kvr_get_inner_cid_by_seq(&s.s, 9, 4), nullptr);
}

TEST(CidSet, RetiredIdsAreRemovedAfterTheirTime) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    // These pointers are kept across later inserts and removals. That works because a REMOVED
    // entry stays in the set, and its state is read again below.
    std::vector<kvr_cid_inner_t *> e;
    for (uint64_t i = 0; i < 4; i++) {
        kvr_cid_t c = numbered(0, i);
        ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 8, 0), 0);
        e.push_back(kvr_get_inner_cid_by_seq(&s.s, i, 0));
    }
    ASSERT_EQ(kvr_cid_set_retire(&s.s, e[0], 100), 0);
    ASSERT_EQ(kvr_cid_set_retire(&s.s, e[1], 200), 0);
    ASSERT_EQ(kvr_cid_set_retire(&s.s, e[2], 300), 0);
    EXPECT_EQ(kvr_cid_set_retire(&s.s, e[2], 999), 0);  // already retired: same state
    EXPECT_EQ(s.path(0)->retired_cnt, 3u);
    std::vector<uint64_t> removed;
    // Without captures the lambda converts to a plain function pointer, so the vector has to
    // travel through the context argument.
    auto on_removed = [](void *ctx, const kvr_cid_inner_t *x) {
        static_cast<std::vector<uint64_t> *>(ctx)->push_back(x->cid.cid_seq_num);
    };
    // One equal to now stays.
    EXPECT_EQ(kvr_cid_set_remove_retired(&s.s, 200, on_removed, &removed), 200u);
    EXPECT_EQ(removed, std::vector<uint64_t>{0});
    EXPECT_EQ(e[0]->state, KVR_CID_REMOVED);
    EXPECT_EQ(kvr_cid_set_remove_retired(&s.s, 1000, on_removed, &removed), KVR_CID_NEVER_RETIRED);
    EXPECT_EQ(removed, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(s.path(0)->retired_cnt, 0u);
    // Only the fourth entry was left USED; the other three are gone from both the used and the
    // retired counters.
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 0), 1);
    // A removed entry can't be retired again.
    EXPECT_EQ(kvr_cid_set_retire(&s.s, e[0], 5), -KVR_ECID_STATE);
    // A DCID that names a retired or removed SCID is still found.
    kvr_cid_t q = numbered(0, 1);
    EXPECT_NE(kvr_cid_set_search_cid(&s.s, &q), nullptr);
}

TEST(CidSet, DestroyEmptiesAndAllowsReuse) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    kvr_cid_t c = numbered(0, 1);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 8, 0), 0);
    // Destroying must leave the set as good as freshly initialized: paths and counters are gone,
    // and the same ID can be inserted again. The wrapper's destructor then destroys it a second
    // time.
    kvr_destroy_cid_set(&s.s);
    EXPECT_EQ(s.path(0), nullptr);
    EXPECT_EQ(s.s.set_cnt[KVR_CID_SET_UNUSED], 0u);
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    EXPECT_EQ(kvr_cid_set_insert_cid(&s.s, &c, KVR_CID_USED, 8, 0), 0);
}

// Random issue / use / ack / retire / remove / lookup sequences against a
// plain model: counters always match, states only move forward.
TEST(CidSet, RandomSequencesKeepCountersAndStates) {
    struct Model {
        kvr_cid_state_t state;
        bool acked;
        bool original;
    };
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        // A fixed seed makes a failing run repeatable, and the trace names the seed.
        std::mt19937 rng(seed);
        CidSet s;
        std::map<std::pair<uint64_t, uint64_t>, Model> model;  // (path, n) -> entry
        // The next number to issue on each path. It advances even when the insert is refused, so
        // later picks below it can hit numbers the set does not hold, which covers the not-found
        // branches.
        std::map<uint64_t, uint64_t> next_n;
        const uint64_t kPaths = 3;
        const uint64_t limit = 1 + rng() % 6;
        for (uint64_t p = 0; p < kPaths; p++) {
            ASSERT_EQ(kvr_cid_set_add_path(&s.s, p), 0);
        }
        for (int step = 0; step < 400; step++) {
            const uint64_t path = rng() % kPaths;
            // Recounts from the model on each call instead of keeping a running total, so it can't
            // drift along with the counters under test. The comparison relies on UNUSED and USED
            // sorting before RETIRED and REMOVED.
            auto active = [&](uint64_t p) {
                uint64_t n = 0;
                for (const auto &[k, m] : model) {
                    if (k.first == p && m.state <= KVR_CID_USED && !m.original) {
                        n++;
                    }
                }
                return n;
            };
            switch (rng() % 7) {
            case 0: {  // issue
                const uint64_t n = next_n[path]++;
                kvr_cid_t c = numbered(path, n);
                const auto st = static_cast<kvr_cid_state_t>(rng() % 2);
                const kvr_int_t r = kvr_cid_set_insert_cid(&s.s, &c, st, limit, path);
                // The model has not been updated yet, so this is the active count from before the
                // insert. With a limit of 3, an insert is refused once three are active.
                if (active(path) >= limit) {
                    ASSERT_EQ(r, -KVR_EACTIVE_CID_LIMIT);
                } else {
                    ASSERT_EQ(r, 0);
                    model[{path, n}] = Model{st, false, false};
                }
                break;
            }
            case 1:
            // Two of the seven choices lead here, so state changes happen more often than the
            // other operations. The target may be any of the four states, including earlier ones
            // that must be refused.
            case 2: {  // move one entry to a random state
                if (next_n[path] == 0) {
                    break;
                }
                const uint64_t n = rng() % next_n[path];
                kvr_cid_t c = numbered(path, n);
                const auto to = static_cast<kvr_cid_state_t>(rng() % 4);
                const kvr_int_t r = kvr_cid_switch_to_next_state(&s.s, &c, to, path);
                auto it = model.find({path, n});
                if (it == model.end()) {
                    ASSERT_EQ(r, -KVR_ECONN_CID_NOT_FOUND);
                } else if (to < it->second.state) {
                    ASSERT_EQ(r, -KVR_ECID_STATE);
                } else {
                    ASSERT_EQ(r, 0);
                    // An original ID loses its mark once it leaves the active states, matching the
                    // set's own counter. Without this the model would subtract it for good.
                    if (to >= KVR_CID_RETIRED) {
                        it->second.original = false;
                    }
                    it->second.state = to;
                }
                break;
            }
            case 3: {  // ack
                if (next_n[path] != 0) {
                    const uint64_t n = rng() % next_n[path];
                    kvr_cid_set_on_cid_acked(&s.s, path, n);
                    if (auto it = model.find({path, n}); it != model.end()) {
                        // The model records the acknowledgement in any state, but the counter
                        // check below counts it only while the entry is UNUSED.
                        it->second.acked = true;
                    }
                }
                break;
            }
            case 4: {  // take an unused one
                kvr_cid_t out;
                const kvr_int_t r = kvr_get_unused_cid(&s.s, &out, path);
                // UINT64_MAX stands for nothing found, as it can't be one of the three path
                // numbers.
                std::pair<uint64_t, uint64_t> first{UINT64_MAX, 0};
                for (const auto &[k, m] : model) {  // insertion order == n order
                    if (k.first == path && m.state == KVR_CID_UNUSED) {
                        first = k;
                        break;
                    }
                }
                if (first.first == UINT64_MAX) {
                    ASSERT_EQ(r, -KVR_ECONN_NO_AVAIL_CID);
                } else {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(out.cid_seq_num, first.second);
                    model[first].state = KVR_CID_USED;
                }
                break;
            }
            case 5: {  // mark original (path 0 only)
                if (next_n[0] != 0) {
                    const uint64_t n = rng() % next_n[0];
                    kvr_cid_t c = numbered(0, n);
                    kvr_cid_set_mark_original(&s.s, &c);
                    // Marking an entry that is already retired or removed has no effect, so the
                    // model changes only active ones.
                    if (auto it = model.find({0, n}); it != model.end() && it->second.state <= KVR_CID_USED) {
                        it->second.original = true;
                    }
                }
                break;
            }
            default: {  // lookup
                if (next_n[path] != 0) {
                    const uint64_t n = rng() % next_n[path];
                    kvr_cid_t c = numbered(path, n);
                    // A wrong sequence number shows that the search goes by the bytes and replaces
                    // this field on a match.
                    c.cid_seq_num = UINT64_MAX;
                    const kvr_cid_inner_t *e = kvr_cid_set_search_cid(&s.s, &c);
                    auto it = model.find({path, n});
                    ASSERT_EQ(e != nullptr, it != model.end());
                    if (e != nullptr) {
                        ASSERT_EQ(e->state, it->second.state);
                        ASSERT_EQ(c.cid_seq_num, n);
                        ASSERT_EQ(c.path_id, path);
                    }
                }
                break;
            }
            }
            // Counters against the model, every path.
            for (uint64_t p = 0; p < kPaths; p++) {
                // Indexed by state. The REMOVED slot is filled but not compared, since the set
                // keeps no counter for that state.
                uint64_t cnt[4] = {}, acked_unused = 0, original = 0;
                for (const auto &[k, m] : model) {
                    if (k.first != p) {
                        continue;
                    }
                    cnt[m.state]++;
                    acked_unused += m.state == KVR_CID_UNUSED && m.acked;
                    original += m.original;
                }
                const kvr_cid_set_inner_t *in = s.path(p);
                ASSERT_EQ(in->unused_cnt, cnt[KVR_CID_UNUSED]);
                ASSERT_EQ(in->used_cnt, cnt[KVR_CID_USED]);
                ASSERT_EQ(in->retired_cnt, cnt[KVR_CID_RETIRED]);
                ASSERT_EQ(in->acked_unused, acked_unused);
                ASSERT_EQ(in->original_cid_cnt, original);
                ASSERT_EQ(kvr_cid_set_active_cnt(in), active(p));
            }
        }
    }
}

// ---- the connection's duties on the sets ----

struct Issuer {
    // Starts well above the numbers that tests insert by hand, so issued IDs don't collide with
    // them.
    uint64_t next = 100;
    int calls = 0;
    kvr_int_t fail_with = 0;
    // When false, the callback reports success without adding an ID, which imitates a writer that
    // makes no progress.
    bool insert = true;
    kvr_cid_set_t *set = nullptr;
    static kvr_int_t issue(void *ctx, kvr_cid_set_inner_t *inner) {
        auto *is = static_cast<Issuer *>(ctx);
        is->calls++;
        if (is->fail_with != 0) {
            return is->fail_with;
        }
        if (!is->insert) {
            return 0;
        }
        kvr_cid_t c = numbered(inner->path_id, is->next++);
        // The limit of 100 is out of reach here, so the number of IDs issued depends on
        // kvr_cid_set_issue_new_cids and the peer limit alone.
        return kvr_cid_set_insert_cid(is->set, &c, KVR_CID_UNUSED, 100, inner->path_id);
    }
};

TEST(CidIssue, SinglePathRespectsThePeerLimitIncludingTheIdInUse) {
    struct Case {
        uint64_t peer_limit;
        int issued;
    };
    // limit 2: one more besides the handshake ID; larger limits stop at 2 UNUSED.
    for (const Case c : {Case{2, 1}, Case{3, 2}, Case{8, 2}}) {
        SCOPED_TRACE(c.peer_limit);
        CidSet s;
        ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
        kvr_cid_t first = numbered(0, 0);
        ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &first, KVR_CID_USED, 2, 0), 0);
        Issuer is;
        is.set = &s.s;
        // The false selects single-path mode. The set on path 0 is still in its UNUSED state here
        // and is served all the same.
        ASSERT_EQ(kvr_cid_set_issue_new_cids(&s.s, false, c.peer_limit, Issuer::issue, &is, nullptr), 0);
        EXPECT_EQ(is.calls, c.issued);
        EXPECT_LE(kvr_cid_set_active_cnt(s.path(0)), c.peer_limit);
        // Nothing more while both are outstanding.
        ASSERT_EQ(kvr_cid_set_issue_new_cids(&s.s, false, c.peer_limit, Issuer::issue, &is, nullptr), 0);
        EXPECT_EQ(is.calls, c.issued);
    }
}

TEST(CidIssue, MultipathTopsUpTheFirstUnusedAndEveryUsedSet) {
    CidSet s;
    for (uint64_t p = 0; p < 3; p++) {
        ASSERT_EQ(kvr_cid_set_add_path(&s.s, p), 0);
    }
    kvr_cid_set_update_state(&s.s, 0, KVR_CID_SET_USED);
    kvr_cid_t first = numbered(0, 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &first, KVR_CID_USED, 2, 0), 0);
    Issuer is;
    is.set = &s.s;
    // Path 0 is USED and path 1 is the first UNUSED set, so each gets two IDs, four calls in
    // total. Path 2 has to wait until path 1 is taken into use.
    ASSERT_EQ(kvr_cid_set_issue_new_cids(&s.s, true, 8, Issuer::issue, &is, nullptr), 0);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 0), 2);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 1), 2);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&s.s, 2), 0);
    EXPECT_EQ(is.calls, 4);
}

TEST(CidIssue, WriterFailureAndNoProgressStop) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    Issuer is;
    is.set = &s.s;
    is.fail_with = -KVR_EWRITE_PKT;
    EXPECT_EQ(kvr_cid_set_issue_new_cids(&s.s, false, 8, Issuer::issue, &is, nullptr), -KVR_EWRITE_PKT);
    EXPECT_EQ(is.calls, 1);
    is.fail_with = 0;
    is.insert = false;
    // One more call brings the total to 2. A success that adds nothing must end the loop, since
    // the count it is waiting for would not change.
    EXPECT_EQ(kvr_cid_set_issue_new_cids(&s.s, false, 8, Issuer::issue, &is, nullptr), 0);
    EXPECT_EQ(is.calls, 2);
}

TEST(CidPaths, AvailablePathIdNeedsPeerIdsAndAnAckedOwnId) {
    CidSet scid, dcid;
    // A value that is no path in this test, so the final check proves the function wrote its
    // result.
    uint64_t path = 77;
    EXPECT_EQ(kvr_cid_sets_available_path_id(&scid.s, &dcid.s, &path), -KVR_EMP_NO_AVAIL_PATH_ID);
    ASSERT_EQ(kvr_cid_set_add_path(&scid.s, 0), 0);
    // Path 0 is in use, which leaves path 1 as the only candidate. The steps below add its
    // requirements one at a time, and the call fails until the last is met.
    kvr_cid_set_update_state(&scid.s, 0, KVR_CID_SET_USED);
    ASSERT_EQ(kvr_cid_set_add_path(&scid.s, 1), 0);
    kvr_cid_t own = numbered(1, 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&scid.s, &own, KVR_CID_UNUSED, 8, 1), 0);
    EXPECT_EQ(kvr_cid_sets_available_path_id(&scid.s, &dcid.s, &path), -KVR_EMP_NO_AVAIL_PATH_ID);
    ASSERT_EQ(kvr_cid_set_add_path(&dcid.s, 1), 0);
    kvr_cid_t peer = numbered(1, 50);
    ASSERT_EQ(kvr_cid_set_insert_cid(&dcid.s, &peer, KVR_CID_UNUSED, 8, 1), 0);
    EXPECT_EQ(kvr_cid_sets_available_path_id(&scid.s, &dcid.s, &path), -KVR_EMP_NO_AVAIL_PATH_ID);
    // The acknowledgement concerns our own ID on path 1, sequence number 0. It shows that the peer
    // knows an ID it can use to reach us there.
    kvr_cid_set_on_cid_acked(&scid.s, 1, 0);
    ASSERT_EQ(kvr_cid_sets_available_path_id(&scid.s, &dcid.s, &path), 0);
    EXPECT_EQ(path, 1u);
}

TEST(CidCheck, PacketDcidAgainstSourceIds) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 2), 0);
    kvr_cid_t a = numbered(2, 4), b = numbered(0, 1);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &a, KVR_CID_UNUSED, 8, 2), 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &b, KVR_CID_USED, 8, 0), 0);
    kvr_cid_t pkt = numbered(2, 4);
    pkt.cid_seq_num = 0;
    // The match is made by bytes across all paths. It fills in the sequence number and path, and
    // it turns an UNUSED ID into a USED one, because the peer has begun to use it.
    ASSERT_EQ(kvr_cid_set_check_dcid(&s.s, &pkt, nullptr), 0);
    EXPECT_EQ(pkt.cid_seq_num, 4u);
    EXPECT_EQ(pkt.path_id, 2u);
    EXPECT_EQ(kvr_cid_set_get_used_cnt(&s.s, 2), 1);
    // A retired source ID still matches and stays retired.
    ASSERT_EQ(kvr_cid_switch_to_next_state(&s.s, &b, KVR_CID_RETIRED, 0), 0);
    kvr_cid_t pkt2 = numbered(0, 1);
    EXPECT_EQ(kvr_cid_set_check_dcid(&s.s, &pkt2, nullptr), 0);
    EXPECT_EQ(kvr_cid_set_search_cid(&s.s, &pkt2)->state, KVR_CID_RETIRED);
    kvr_cid_t stranger = numbered(5, 5);
    EXPECT_EQ(kvr_cid_set_check_dcid(&s.s, &stranger, nullptr), -KVR_ECONN_CID_NOT_FOUND);
    // A null ID is reported as not found, the same as an unknown one.
    EXPECT_EQ(kvr_cid_set_check_dcid(&s.s, nullptr, nullptr), -KVR_ECONN_CID_NOT_FOUND);
}

TEST(CidUserScid, NextUsedIdThatDiffers) {
    CidSet s;
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 0), 0);
    ASSERT_EQ(kvr_cid_set_add_path(&s.s, 1), 0);
    kvr_cid_t user = numbered(0, 0), unused = numbered(0, 1), other = numbered(1, 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &user, KVR_CID_USED, 8, 0), 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &unused, KVR_CID_UNUSED, 8, 0), 0);
    s.s.user_scid = user;
    kvr_cid_t out;
    // The only USED ID is the current user_scid itself, and the other one is still UNUSED, so
    // nothing qualifies yet.
    EXPECT_EQ(kvr_cid_set_next_user_scid(&s.s, &out), -KVR_ECONN_NO_AVAIL_CID);
    ASSERT_EQ(kvr_cid_set_insert_cid(&s.s, &other, KVR_CID_USED, 8, 1), 0);
    // The search crosses paths: the USED ID on path 1 is chosen, and the output carries that path
    // number.
    ASSERT_EQ(kvr_cid_set_next_user_scid(&s.s, &out), 0);
    EXPECT_EQ(kvr_cid_is_equal(&out, &other), 0);
    EXPECT_EQ(out.path_id, 1u);
}

}  // namespace
