// A connection's two connection-ID sets under the sequences a peer can
// drive: NEW_CONNECTION_ID into the destination set (with Retire Prior To
// sweeping older IDs), RETIRE_CONNECTION_ID against the source set, packets
// arriving on any ID, acknowledgements of our NEW_CONNECTION_ID frames,
// issuing new source IDs up to the peer's limit, retired IDs timing out,
// paths added and abandoned. The frames' handling is done here as the
// receive path will do it, through the set's functions. A model (per path:
// entries in order with their state, acknowledgement and original mark)
// predicts every result; after every step each inner set's counters and
// entries must equal it, and no entry may move backwards.
//
// Input: a settings byte, then one op byte per step and the bytes it reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kavri/kavri_errno.h>

#include "src/transport/path/kvr_cid.h"
#include "tests/support/byte_source.h"

namespace {

using kvr_test::expect;

// Only length and bytes decide; sequence number and path are ignored, so two entries with
// different sequence numbers still match when their bytes agree.
bool same(const kvr_cid_t &a, const kvr_cid_t &b) {
    return a.cid_len == b.cid_len && std::memcmp(a.cid_buf, b.cid_buf, a.cid_len) == 0;
}

// One predicted entry. The sequence number lives inside cid; retired_ts holds
// KVR_CID_NEVER_RETIRED until the entry is retired. Entries are never erased from the model, they
// only change state.
struct entry_m {
    kvr_cid_t cid;
    kvr_cid_state_t state;
    bool acked;
    bool original;
    kvr_usec_t retired_ts;
};

// The model of one path's set. largest has two meanings: in the source set it is the highest
// sequence number issued, in the destination set the highest Retire Prior To applied.
struct inner_m {
    uint64_t path_id;
    kvr_cid_set_state_t set_state = KVR_CID_SET_UNUSED;
    uint64_t largest = 0;
    std::vector<entry_m> entries;

    uint64_t count(kvr_cid_state_t s) const {
        uint64_t n = 0;
        for (const entry_m &e : entries) {
            n += e.state == s;
        }
        return n;
    }
    uint64_t originals() const {
        uint64_t n = 0;
        for (const entry_m &e : entries) {
            n += e.original;
        }
        return n;
    }
    // Original IDs do not count against a limit. With one used original and two unused IDs this
    // gives 3 - 1 = 2. The comparison keeps the unsigned subtraction from wrapping.
    uint64_t active() const {
        const uint64_t a = count(KVR_CID_UNUSED) + count(KVR_CID_USED);
        return a > originals() ? a - originals() : 0;
    }
    // The pointer reaches into the vector, so a later push_back to entries may invalidate it.
    entry_m *by_seq(uint64_t seq) {
        for (entry_m &e : entries) {
            if (e.cid.cid_seq_num == seq) {
                return &e;
            }
        }
        return nullptr;
    }
    // Matches in any state, retired and removed included, and returns the first in insertion
    // order.
    entry_m *by_bytes(const kvr_cid_t &c) {
        for (entry_m &e : entries) {
            if (same(e.cid, c)) {
                return &e;
            }
        }
        return nullptr;
    }
};

struct set_m {
    std::vector<inner_m> inners;
    inner_m *path(uint64_t id) {
        for (inner_m &in : inners) {
            if (in.path_id == id) {
                return &in;
            }
        }
        return nullptr;
    }
    // Adding a path twice changes nothing. A new one goes to the back, because compare expects the
    // order of the real list; the push_back may move the other inner sets, so hold no inner_m
    // pointer across it.
    void add_path(uint64_t id) {
        if (path(id) == nullptr) {
            inners.push_back(inner_m{id});
        }
    }
    // What kvr_cid_switch_to_next_state does to an entry found by bytes.
    static void move(entry_m &e, kvr_cid_state_t to) {
        if (e.state == to) {
            return;
        }
        // An ID loses its original mark on leaving the usable states, so from then on it no longer
        // lowers the active count. The test relies on the enum placing retired and removed after
        // unused and used.
        if (e.original && to >= KVR_CID_RETIRED) {
            e.original = false;
        }
        e.state = to;
    }
};

// Walks the real lists and the model's vectors in step, so order matters as well as content.
// Counters are checked against the model's entries counted afresh, which shows a counter that
// drifted from its list.
void compare(kvr_cid_set_t &set, set_m &m, const char *name) {
    // Tallied from the states found on the real inner sets during the walk, then held against the
    // set's own per-state counters at the end.
    uint64_t set_cnt[KVR_CID_SET_MAX_STATE] = {};
    size_t i = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &set.cid_set_list) {
        auto *inner = kvr_list_entry(pos, kvr_cid_set_inner_t, next);
        // Must come before the index below: a real list longer than the model would otherwise read
        // past the vector.
        expect(i < m.inners.size(), name);
        inner_m &mi = m.inners[i++];
        expect(inner->path_id == mi.path_id && inner->set_state == mi.set_state, "inner set path or state",
               inner->path_id, inner->set_state);
        set_cnt[inner->set_state]++;
        expect(inner->unused_cnt == mi.count(KVR_CID_UNUSED), "unused count", inner->unused_cnt,
               mi.count(KVR_CID_UNUSED));
        expect(inner->used_cnt == mi.count(KVR_CID_USED), "used count", inner->used_cnt, mi.count(KVR_CID_USED));
        expect(inner->retired_cnt == mi.count(KVR_CID_RETIRED), "retired count", inner->retired_cnt,
               mi.count(KVR_CID_RETIRED));
        expect(inner->original_cid_cnt == mi.originals(), "original count", inner->original_cid_cnt, mi.originals());
        uint64_t acked_unused = 0;
        for (const entry_m &e : mi.entries) {
            // An acknowledged ID leaves this count as soon as it is used or retired, though its
            // acked mark stays.
            acked_unused += e.state == KVR_CID_UNUSED && e.acked;
        }
        expect(inner->acked_unused == acked_unused, "acknowledged unused count", inner->acked_unused, acked_unused);
        expect(inner->largest_scid_seq_num == mi.largest, "largest sequence or retire-prior-to");
        size_t k = 0;
        kvr_list_head_t *epos;
        kvr_list_for_each(epos, &inner->cid_list) {
            auto *e = kvr_list_entry(epos, kvr_cid_inner_t, list);
            expect(k < mi.entries.size(), "more entries than the model");
            const entry_m &me = mi.entries[k++];
            // The entry's path is checked against the inner set that holds it, so an ID filed
            // under the wrong path shows even when its bytes and sequence are right.
            expect(same(e->cid, me.cid) && e->cid.cid_seq_num == me.cid.cid_seq_num && e->cid.path_id == mi.path_id,
                   "entry bytes, sequence or path", e->cid.cid_seq_num, me.cid.cid_seq_num);
            expect(e->state == me.state, "entry state", e->state, me.state);
            expect((e->acked == KVR_CID_ACKED) == me.acked && (e->is_original != 0) == me.original,
                   "entry acknowledgement or original mark");
            expect(e->retired_ts == me.retired_ts, "entry retire time", e->retired_ts, me.retired_ts);
        }
        // The walk proved each real entry equal to the model's entry at the same position; equal
        // lengths make the whole lists equal.
        expect(k == mi.entries.size(), "fewer entries than the model", k, mi.entries.size());
    }
    expect(i == m.inners.size(), "inner set count", i, m.inners.size());
    for (int s = 0; s < KVR_CID_SET_MAX_STATE; s++) {
        expect(set.set_cnt[s] == set_cnt[s], "set count per state", s, set.set_cnt[s]);
    }
}

// A connection ID from few distinct byte patterns, so that repeats and
// clashes between sets are common.
kvr_cid_t cid_from(kvr_test::ByteSource &in) {
    // The first byte picks the length, 1 to 8, and the second the one value, 0 to 5, that fills
    // it: 48 possible IDs. Bytes 10 and 8 give length 1 + 2 = 3 and value 2, so 02 02 02.
    const uint8_t b = in.next();
    uint8_t buf[KVR_MAX_CID_LEN];
    const size_t len = 1 + b % 8;
    std::memset(buf, in.next() % 6, len);
    kvr_cid_t c{};
    kvr_cid_set(&c, buf, len);
    return c;
}

// Both real sets with their models. in is kept here because the issue callback receives only a
// context pointer and still has to draw from the input. The two sets hold nothing usable until
// kvr_init_cid_set has run on them.
struct state_t {
    kvr_cid_set_t scid;
    kvr_cid_set_t dcid;
    set_m ms, md;
    kvr_test::ByteSource *in;
    uint64_t peer_limit;   // the peer's active_connection_id_limit: our issuing stops there
    uint64_t local_limit;  // ours: the peer's NEW_CONNECTION_ID beyond it is refused
    kvr_usec_t now = 1000;
};

// Issues one source ID for an inner set, as the NEW_CONNECTION_ID writer does.
kvr_int_t issue(void *ctx, kvr_cid_set_inner_t *inner) {
    auto *st = static_cast<state_t *>(ctx);
    // Fails for 8 of the 256 byte values, before anything is inserted, so set and model still
    // agree afterwards.
    if ((st->in->next() & 0x1f) == 0) {
        return -KVR_EWRITE_PKT;  // the writer can fail
    }
    inner_m *mi = st->ms.path(inner->path_id);
    // The next number comes from the real set, which compare has held equal to the model's. Path 1
    // and sequence 258 give the bytes a1 02 01 5c.
    const uint64_t seq = inner->largest_scid_seq_num + 1;
    // Our IDs are unique, as the engine's table makes them; their bytes say
    // path and sequence, which no input-made ID can match by chance.
    const uint8_t bytes[4] = {static_cast<uint8_t>(0xa0 | inner->path_id), static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(seq >> 8), 0x5c};
    kvr_cid_t c{};
    kvr_cid_set(&c, bytes, sizeof(bytes));
    c.cid_seq_num = seq;
    const kvr_int_t ret = kvr_cid_set_insert_cid(&st->scid, &c, KVR_CID_UNUSED, st->peer_limit, inner->path_id);
    // The caller must stop asking once the limit is reached; one call too many would be refused by
    // the insert and end here.
    expect(ret == 0, "issuing stopped too late", ret);
    // Raised only after the insert worked, in set and model alike, so a failed attempt uses up no
    // sequence number.
    inner->largest_scid_seq_num = seq;
    mi->largest = seq;
    c.path_id = inner->path_id;
    mi->entries.push_back({c, KVR_CID_UNUSED, false, false, KVR_CID_NEVER_RETIRED});
    return 0;
}

// Handles one NEW_CONNECTION_ID frame. The small ranges make repeated sequence numbers, clashing
// bytes and unknown paths frequent. All the frame's bytes are drawn before the first return, so a
// refused frame consumes as much input as an accepted one.
void new_connection_id(state_t &st, kvr_test::ByteSource &in) {
    const uint64_t path = in.next() % 4;
    const uint64_t seq = in.next() % 24;
    const uint64_t rpt = in.next() % 24;
    kvr_cid_t c = cid_from(in);
    c.cid_seq_num = seq;
    if (rpt > seq) {
        return;  // FRAME_ENCODING_ERROR
    }
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&st.dcid, path);
    inner_m *mi = st.md.path(path);
    expect((inner == nullptr) == (mi == nullptr), "destination inner set exists", path);
    if (inner == nullptr || seq < inner->largest_retire_prior_to) {
        return;  // answered by RETIRE_CONNECTION_ID, not stored
    }
    // Only a rising value sweeps. Going from 3 to 7 retires sequences 3 to 6; those below 3 fell
    // to earlier sweeps, and later frames carrying them are turned away above. The sweep comes
    // before the insert, so the IDs it retires make room under the limit for the new one.
    if (rpt > inner->largest_retire_prior_to) {
        // Every active ID below Retire Prior To is retired.
        kvr_list_head_t *pos;
        // The plain walk works because a retired entry stays linked in the list; only its state
        // and counters change.
        kvr_list_for_each(pos, &inner->cid_list) {
            auto *e = kvr_list_entry(pos, kvr_cid_inner_t, list);
            if (e->state <= KVR_CID_USED && e->cid.cid_seq_num >= inner->largest_retire_prior_to &&
                e->cid.cid_seq_num < rpt) {
                expect(kvr_cid_set_retire(&st.dcid, e, st.now) == 0, "retiring a destination ID");
            }
        }
        // Uses the old mi->largest as the lower bound, so it has to run before that is raised
        // below.
        for (entry_m &e : mi->entries) {
            if (e.state <= KVR_CID_USED && e.cid.cid_seq_num >= mi->largest && e.cid.cid_seq_num < rpt) {
                set_m::move(e, KVR_CID_RETIRED);
                e.retired_ts = st.now;
            }
        }
        expect(kvr_cid_set_set_largest_seq_or_rpt(&st.dcid, path, rpt) == 0, "raising retire-prior-to");
        mi->largest = rpt;
    }
    // The lookup gets a copy, so whatever it does to its argument cannot alter the ID inserted
    // afterwards.
    kvr_cid_t probe = c;
    // Bytes alone make a repeat, whatever the sequence number and even if the stored entry is
    // already retired. Nothing is stored then, but a Retire Prior To sweep done above stands.
    if (kvr_cid_in_cid_set(&st.dcid, &probe, path) != nullptr) {
        expect(mi->by_bytes(c) != nullptr, "found an ID the model does not hold");
        return;  // a repeat
    }
    expect(mi->by_bytes(c) == nullptr, "missed an ID the model holds");
    const kvr_int_t ret = kvr_cid_set_insert_cid(&st.dcid, &c, KVR_CID_UNUSED, st.local_limit, path);
    // The model has not been given the new entry yet, so this is the count before the insert. With
    // a limit of 2 and only the setup ID active, one more fits and the next is refused.
    const kvr_int_t want = mi->active() >= st.local_limit ? -KVR_EACTIVE_CID_LIMIT : 0;
    expect(ret == want, "insert result", static_cast<uint64_t>(-ret), static_cast<uint64_t>(-want));
    if (ret == 0) {
        expect(c.path_id == path, "inserted ID's path");
        mi->entries.push_back({c, KVR_CID_UNUSED, false, false, KVR_CID_NEVER_RETIRED});
    }
}

// Handles one RETIRE_CONNECTION_ID frame against our own IDs, and picks a new user_scid when the
// retired ID was the one in that role.
void retire_connection_id(state_t &st, kvr_test::ByteSource &in) {
    const uint64_t path = in.next() % 4;
    const uint64_t seq = in.next() % 24;
    inner_m *mi = st.ms.path(path);
    // The result is signed: a negative value means the path has no set, and must be ruled out
    // before the cast below.
    const int64_t largest = kvr_cid_set_get_largest_seq_or_rpt(&st.scid, path);
    expect((largest < 0) == (mi == nullptr), "source inner set exists", path);
    if (mi == nullptr || seq > static_cast<uint64_t>(largest)) {
        return;  // PROTOCOL_VIOLATION
    }
    kvr_cid_inner_t *e = kvr_get_inner_cid_by_seq(&st.scid, seq, path);
    entry_m *me = mi->by_seq(seq);
    expect((e == nullptr) == (me == nullptr), "entry by sequence", seq);
    // A repeated frame for an ID already retired or removed changes nothing, its retire time
    // included.
    if (e == nullptr || e->state >= KVR_CID_RETIRED) {
        return;
    }
    // The packet carrying the frame came on the ID the input names; retiring
    // that very ID is a protocol violation.
    if ((in.next() & 3) == 0) {
        return;
    }
    // Between 0 and 255 milliseconds ahead, so retired IDs expire at different steps and some are
    // still pending when remove_retired runs.
    const kvr_usec_t at = st.now + in.next() * 1000u;
    expect(kvr_cid_set_retire(&st.scid, e, at) == 0, "retiring a source ID");
    // Whatever entry carries these bytes first in the path's set is the one
    // the state change finds.
    set_m::move(*mi->by_bytes(me->cid), KVR_CID_RETIRED);
    me->retired_ts = at;
    // Runs after the state change, so the ID just retired no longer counts as used and cannot be
    // chosen again.
    if (same(st.scid.user_scid, me->cid)) {
        kvr_cid_t next;
        const kvr_int_t ret = kvr_cid_set_next_user_scid(&st.scid, &next);
        const entry_m *want = nullptr;
        for (inner_m &inner : st.ms.inners) {
            for (const entry_m &x : inner.entries) {
                // The first used ID in path order, then insertion order, is expected; unused IDs
                // do not qualify. If there is none, user_scid keeps the retired bytes.
                if (want == nullptr && x.state == KVR_CID_USED && !same(x.cid, st.scid.user_scid)) {
                    want = &x;
                }
            }
        }
        expect((ret == 0) == (want != nullptr), "next user ID", static_cast<uint64_t>(-ret));
        if (ret == 0) {
            expect(same(next, want->cid), "next user ID bytes");
            kvr_cid_copy(&st.scid.user_scid, &next);
        }
    }
}

// A packet arrives addressed to one of our IDs, or to any other.
void packet_arrives(state_t &st, kvr_test::ByteSource &in) {
    kvr_cid_t d = cid_from(in);
    std::vector<const entry_m *> ours;
    for (const inner_m &inner : st.ms.inners) {
        for (const entry_m &e : inner.entries) {
            ours.push_back(&e);
        }
    }
    const uint8_t pick = in.next();
    // Seven in eight packets go to an ID we hold, in any state; the rest keep the random pattern,
    // which can still hit the setup ID.
    if (pick < 224 && !ours.empty()) {
        d = ours[pick % ours.size()]->cid;
        d.cid_seq_num = UINT64_MAX;  // filled by the check
    }
    const kvr_int_t ret = kvr_cid_set_check_dcid(&st.scid, &d, nullptr);
    entry_m *want = nullptr;
    uint64_t want_path = 0;
    for (inner_m &inner : st.ms.inners) {
        // Paths are searched in the order they were added and the first match wins.
        if (want == nullptr && (want = inner.by_bytes(d)) != nullptr) {
            want_path = inner.path_id;
        }
    }
    // The check finds an ID whatever its state: packets may still arrive on a retired one.
    expect((ret == 0) == (want != nullptr), "DCID check", static_cast<uint64_t>(-ret));
    if (want != nullptr) {
        expect(d.cid_seq_num == want->cid.cid_seq_num && d.path_id == want_path, "DCID check fills sequence and path");
        // The first packet on an unused ID puts it in use; a later state is left as it is, so a
        // late packet does not revive a retired ID.
        if (want->state == KVR_CID_UNUSED) {
            set_m::move(*want, KVR_CID_USED);
        }
    }
}

// Works out on the model which IDs expire, then lets the real set do the same and compares the
// time it returns. Removed entries stay listed with state KVR_CID_REMOVED.
void remove_retired(state_t &st) {
    kvr_usec_t earliest = KVR_CID_NEVER_RETIRED;
    for (inner_m &inner : st.ms.inners) {
        for (entry_m &e : inner.entries) {
            if (e.state != KVR_CID_RETIRED) {
                continue;
            }
            // An ID due exactly now is still pending: with now at 5000, a retire time of 5000
            // stays and 4999 is removed. With nothing pending the result is KVR_CID_NEVER_RETIRED.
            if (e.retired_ts >= st.now) {
                earliest = e.retired_ts < earliest ? e.retired_ts : earliest;
            } else if (inner.by_bytes(e.cid)->state == KVR_CID_RETIRED) {
                set_m::move(*inner.by_bytes(e.cid), KVR_CID_REMOVED);
            }
        }
    }
    size_t removed = 0;
    const kvr_usec_t got = kvr_cid_set_remove_retired(
        &st.scid, st.now, [](void *ctx, const kvr_cid_inner_t *e) {
            expect(e->state == KVR_CID_REMOVED, "removal seen before the state changed");
            (*static_cast<size_t *>(ctx))++;
        },
        &removed);
    expect(got == earliest, "earliest pending retire time", got, earliest);
}

// Takes the path's first unused destination ID in insertion order. The one call both returns the
// ID and marks it used, so the model moves it too; it fails when the path is unknown or has no
// unused ID.
void switch_dcid(state_t &st, kvr_test::ByteSource &in) {
    const uint64_t path = in.next() % 4;
    kvr_cid_t c;
    const kvr_int_t ret = kvr_get_unused_cid(&st.dcid, &c, path);
    inner_m *mi = st.md.path(path);
    entry_m *want = nullptr;
    if (mi != nullptr) {
        for (entry_m &e : mi->entries) {
            if (want == nullptr && e.state == KVR_CID_UNUSED) {
                want = &e;
            }
        }
    }
    expect((ret == 0) == (want != nullptr), "unused destination ID", static_cast<uint64_t>(-ret));
    if (want != nullptr) {
        expect(same(c, want->cid) && c.cid_seq_num == want->cid.cid_seq_num, "unused destination ID bytes");
        set_m::move(*mi->by_bytes(want->cid), KVR_CID_USED);
        kvr_cid_copy(&st.dcid.current_dcid, &c);
    }
}

// One byte decides everything: bit 6 the set, bit 7 adding or changing state, the value modulo 6
// the path. 0xc5 is 197, so it adds path 5 to the destination set. Source and destination gain
// paths separately, so one may know a path the other lacks.
void path_event(state_t &st, kvr_test::ByteSource &in) {
    const uint8_t b = in.next();
    const uint64_t path = b % 6;
    kvr_cid_set_t &set = (b & 0x40) != 0 ? st.dcid : st.scid;
    set_m &m = (b & 0x40) != 0 ? st.md : st.ms;
    if ((b & 0x80) != 0) {
        // Must succeed for a path that already exists as well, leaving its entries and state
        // alone.
        expect(kvr_cid_set_add_path(&set, path) == 0, "adding a path's set");
        m.add_path(path);
        return;
    }
    const auto state = static_cast<kvr_cid_set_state_t>((b >> 3) % KVR_CID_SET_MAX_STATE);
    // An unknown path must be ignored: the model then changes nothing, and the next compare would
    // show a difference.
    kvr_cid_set_update_state(&set, path, state);
    if (inner_m *mi = m.path(path)) {
        mi->set_state = state;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_test::ByteSource in(data, size);
    state_t st;
    st.in = &in;
    const uint8_t setup = in.next();
    const bool multipath = (setup & 1) != 0;
    // Both limits lie between 2 and 5. A settings byte of 0x16 gives no multipath, a peer limit of
    // 2 + 3 = 5 and a local limit of 2 + 2 = 4.
    st.peer_limit = 2 + (setup >> 1) % 4;
    st.local_limit = 2 + (setup >> 3) % 4;
    kvr_init_cid_set(&st.scid);
    kvr_init_cid_set(&st.dcid);
    for (kvr_cid_set_t *set : {&st.scid, &st.dcid}) {
        expect(kvr_cid_set_add_path(set, 0) == 0, "path 0");
    }
    st.ms.add_path(0);
    st.md.add_path(0);
    // The IDs of connection setup: ours is original, the peer's is in use.
    kvr_cid_t ours = cid_from(in);
    kvr_cid_t theirs = cid_from(in);
    expect(kvr_cid_set_insert_cid(&st.scid, &ours, KVR_CID_USED, st.peer_limit, 0) == 0, "first source ID");
    expect(kvr_cid_set_insert_cid(&st.dcid, &theirs, KVR_CID_USED, st.local_limit, 0) == 0, "first destination ID");
    // Marked after the insert, since the entry must exist. From here our first ID is outside the
    // peer's limit, so peer_limit further IDs can be issued on path 0; the peer's first ID has no
    // mark and does use up one place.
    kvr_cid_set_mark_original(&st.scid, &ours);
    st.ms.inners[0].entries.push_back({ours, KVR_CID_USED, false, true, KVR_CID_NEVER_RETIRED});
    st.md.inners[0].entries.push_back({theirs, KVR_CID_USED, false, false, KVR_CID_NEVER_RETIRED});
    kvr_cid_copy(&st.scid.user_scid, &ours);
    kvr_cid_copy(&st.dcid.current_dcid, &theirs);
    compare(st.scid, st.ms, "source set");
    compare(st.dcid, st.md, "destination set");

    // The step bound caps the time one long input can take, as each step compares both sets in
    // full.
    for (int step = 0; step < 2000 && !in.done(); step++) {
        const uint8_t op = in.next();
        // The high four bits advance the clock by 0 to 30 milliseconds, and the low three choose
        // the operation. Time never goes back.
        st.now += (op >> 4) * 2000u;
        switch (op % 8) {
            case 0:
            case 1:
                new_connection_id(st, in);
                break;
            case 2:
                retire_connection_id(st, in);
                break;
            case 3: {
                // Calls issue once per new ID, and issue updates the model itself, so there is
                // nothing to mirror here.
                const kvr_int_t ret = kvr_cid_set_issue_new_cids(&st.scid, multipath, st.peer_limit, issue, &st, nullptr);
                (void)ret;  // a writer failure stops the issuing; the model saw what was inserted
                for (inner_m &mi : st.ms.inners) {
                    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&st.scid, mi.path_id);
                    // The count leaves out originals, so the total of usable IDs on a path may be
                    // one above the limit.
                    expect(kvr_cid_set_active_cnt(inner) <= st.peer_limit, "more IDs issued than the peer takes",
                           kvr_cid_set_active_cnt(inner), st.peer_limit);
                }
                break;
            }
            case 4:
                packet_arrives(st, in);
                break;
            case 5: {
                const uint64_t path = in.next() % 4;
                const uint64_t seq = in.next() % 24;
                kvr_cid_set_on_cid_acked(&st.scid, path, seq);
                if (inner_m *mi = st.ms.path(path)) {
                    for (entry_m &e : mi->entries) {
                        // An acknowledgement marks the entry in whatever state it is and is never
                        // withdrawn; for a sequence number not held it does nothing.
                        e.acked = e.acked || e.cid.cid_seq_num == seq;
                    }
                }
                uint64_t got = 0;
                const kvr_int_t ret = kvr_cid_sets_available_path_id(&st.scid, &st.dcid, &got);
                const inner_m *src = nullptr;
                for (const inner_m &mi : st.ms.inners) {
                    // Only the first unused source set is considered. If that path is not ready
                    // the answer is none, even when a later path would qualify.
                    if (src == nullptr && mi.set_state == KVR_CID_SET_UNUSED) {
                        src = &mi;
                    }
                }
                bool want = false;
                if (src != nullptr) {
                    inner_m *dst = st.md.path(src->path_id);
                    uint64_t acked_unused = 0;
                    for (const entry_m &e : src->entries) {
                        acked_unused += e.state == KVR_CID_UNUSED && e.acked;
                    }
                    // A path can be opened only with an unused peer ID to send to and an unused ID
                    // of ours that the peer has acknowledged, so that it can address us there.
                    want = dst != nullptr && dst->count(KVR_CID_UNUSED) > 0 && acked_unused > 0;
                }
                expect((ret == 0) == want && (!want || got == src->path_id), "available path ID", got);
                break;
            }
            case 6:
                // Bit 3 is free, since the operation uses only the low three bits; it also feeds
                // no part of the clock step.
                if ((op & 0x08) != 0) {
                    switch_dcid(st, in);
                } else {
                    remove_retired(st);
                }
                break;
            default:
                path_event(st, in);
                break;
        }
        // Both sets are compared even when the step touched one, so a change leaking into the
        // other is caught at the step that made it.
        compare(st.scid, st.ms, "source set");
        compare(st.dcid, st.md, "destination set");
    }
    kvr_destroy_cid_set(&st.scid);
    kvr_destroy_cid_set(&st.dcid);
    return 0;
}
