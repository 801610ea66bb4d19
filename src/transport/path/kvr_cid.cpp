/*
 * Keeps connection IDs in two levels: a set holds one inner set per path, and each inner set holds
 * its ID entries plus counters by state. A path has to be added before IDs can be inserted for it.
 * Entries then move forward from unused to used, retired and removed through
 * kvr_cid_switch_to_next_state, which keeps the counters in step with the entry states. Issuing,
 * path selection and limit checks rely on those counters instead of walking the entries. A removed
 * entry stays linked, and its memory is released when the whole set is destroyed.
 */
#include "src/transport/path/kvr_cid.h"

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_str.h"
#include "src/common/kvr_sat_math.h"

namespace {

// Compares length and bytes only; sequence number and path do not matter. The length bound keeps
// memcmp within KVR_MAX_CID_LEN, so an ID with a larger length equals nothing, not even itself.
// Two empty IDs are equal.
bool same_bytes(const kvr_cid_t *a, const kvr_cid_t *b) {
    return a->cid_len == b->cid_len && a->cid_len <= KVR_MAX_CID_LEN &&
           std::memcmp(a->cid_buf, b->cid_buf, a->cid_len) == 0;
}

// Inner sets are linked through their next member and entries through list, so a node must go to
// the matching helper.
kvr_cid_set_inner_t *inner_of(kvr_list_head_t *node) { return kvr_list_entry(node, kvr_cid_set_inner_t, next); }
kvr_cid_inner_t *entry_of(kvr_list_head_t *node) { return kvr_list_entry(node, kvr_cid_inner_t, list); }

// Calls f(entry) for each entry of an inner set until f returns true.
template <typename F>
kvr_cid_inner_t *find_entry(kvr_cid_set_inner_t *inner, F f) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &inner->cid_list) {
        kvr_cid_inner_t *e = entry_of(pos);
        if (f(e)) {
            return e;
        }
    }
    return nullptr;
}

// The first inner set of a set for which f(inner) holds.
template <typename F>
kvr_cid_set_inner_t *find_inner(kvr_cid_set_t *set, F f) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        if (f(inner)) {
            return inner;
        }
    }
    return nullptr;
}

// The result may be null, so callers test it before they touch the counter.
uint64_t *counter_of(kvr_cid_set_inner_t *inner, kvr_cid_state_t state) {
    switch (state) {
    case KVR_CID_UNUSED:
        return &inner->unused_cnt;
    case KVR_CID_USED:
        return &inner->used_cnt;
    case KVR_CID_RETIRED:
        return &inner->retired_cnt;
    default:
        return nullptr;  // REMOVED counts nowhere
    }
}

// kvr_hex_dump returns the position after its last digit, which is where the terminator goes. out
// needs two characters per byte plus one.
void to_hex(const uint8_t *src, size_t len, char *out) {
    *kvr_hex_dump(reinterpret_cast<unsigned char *>(out), src, len) = '\0';
}

}  // namespace

void kvr_cid_copy(kvr_cid_t *dst, const kvr_cid_t *src) { *dst = *src; }

void kvr_cid_init_zero(kvr_cid_t *cid) { *cid = kvr_cid_t{}; }

// Input longer than KVR_MAX_CID_LEN is cut, not refused. Sequence number, path and the buffer
// bytes after len keep their old values, so a caller wanting a fresh ID zeroes it first.
void kvr_cid_set(kvr_cid_t *cid, const unsigned char *data, size_t len) {
    if (len > KVR_MAX_CID_LEN) {
        len = KVR_MAX_CID_LEN;
    }
    cid->cid_len = static_cast<uint8_t>(len);
    if (len != 0) {
        std::memcpy(cid->cid_buf, data, len);
    }
}

// Returns 0 for equal and -1 otherwise, so the result must not be used as a boolean. A null
// argument equals nothing, not even another null.
kvr_int_t kvr_cid_is_equal(const kvr_cid_t *dst, const kvr_cid_t *src) {
    if (dst == nullptr || src == nullptr) {
        return -1;
    }
    return same_bytes(dst, src) ? 0 : -1;
}

const char *kvr_cid_hex(const kvr_cid_t *cid, char out[KVR_CID_STR_LEN]) {
    // An oversized length is clamped so that neither the read of cid_buf nor the write to out goes
    // past its array.
    const size_t len = cid->cid_len <= KVR_MAX_CID_LEN ? cid->cid_len : KVR_MAX_CID_LEN;
    to_hex(cid->cid_buf, len, out);
    return out;
}

const char *kvr_sr_token_hex(const uint8_t token[KVR_STATELESS_RESET_TOKENLEN], char out[KVR_SR_TOKEN_STR_LEN]) {
    to_hex(token, KVR_STATELESS_RESET_TOKENLEN, out);
    return out;
}

// Takes bytes from gen first and lets rnd fill what is left. With cid_len 8 and a generator that
// returns 5, rnd writes the last 3 bytes at buf + 5; without a generator it writes all 8. rnd may
// be null only if gen supplies the full length.
kvr_int_t kvr_generate_cid_with(kvr_cid_generate_fn gen, void *gen_user_data, kvr_cid_random_fn rnd, void *rnd_ctx,
                                size_t cid_len, const kvr_cid_t *ori_cid, kvr_cid_t *cid, uint64_t cid_seq_num,
                                kvr_log_t *log) {
    if (cid_len == 0 || cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EGENERATE_CID;
    }
    // Building in a local buffer leaves cid untouched on every failure, and lets gen read ori_cid
    // before anything is written to cid.
    uint8_t buf[KVR_MAX_CID_LEN];
    size_t filled = 0;
    if (gen != nullptr) {
        const ssize_t ret = gen(ori_cid, buf, cid_len, gen_user_data);
        if (ret < 0) {
            kvr_log(log, KVR_LOG_ERROR, "|generate cid failed [ret=%z]|", ret);
            return -KVR_EGENERATE_CID;
        }
        // The generator cannot claim more than the buffer it was given.
        filled = static_cast<size_t>(ret) < cid_len ? static_cast<size_t>(ret) : cid_len;
        // A generator that returns 0 counts as failed; its ID is not replaced by a purely random
        // one.
        if (filled == 0) {
            kvr_log(log, KVR_LOG_ERROR, "|generate cid failed [ret=%z]|", ret);
            return -KVR_EGENERATE_CID;
        }
    }
    if (filled < cid_len && (rnd == nullptr || rnd(rnd_ctx, buf + filled, cid_len - filled) < 0)) {
        return -KVR_EGENERATE_CID;
    }
    kvr_cid_init_zero(cid);
    kvr_cid_set(cid, buf, cid_len);
    cid->cid_seq_num = cid_seq_num;
    cid->path_id = 0;
    return 0;
}

void kvr_init_cid_set(kvr_cid_set_t *set) {
    std::memset(set, 0, sizeof(*set));
    // This has to follow the memset, because a list head of zero bytes is not a valid empty list.
    kvr_init_list_head(&set->cid_set_list);
}

// Frees each entry before the inner set that holds its list head. Entry pointers handed out by the
// lookups are dangling afterwards.
void kvr_destroy_cid_set(kvr_cid_set_t *set) {
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, &set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        kvr_list_head_t *epos, *en;
        kvr_list_for_each_safe(epos, en, &inner->cid_list) {
            kvr_list_del(epos);
            kvr_free(entry_of(epos));
        }
        kvr_list_del(pos);
        kvr_free(inner);
    }
    // Resetting clears the counters with the lists, so the set can be filled again and a second
    // destroy finds nothing to free.
    kvr_init_cid_set(set);
}

kvr_cid_set_inner_t *kvr_get_path_cid_set(kvr_cid_set_t *set, uint64_t path_id) {
    return find_inner(set, [path_id](const kvr_cid_set_inner_t *in) { return in->path_id == path_id; });
}

// Adding a path that is already there succeeds and leaves its IDs and state alone. The new inner
// set starts with all counters at zero from kvr_calloc.
kvr_int_t kvr_cid_set_add_path(kvr_cid_set_t *set, uint64_t path_id) {
    if (kvr_get_path_cid_set(set, path_id) != nullptr) {
        return 0;
    }
    auto *inner = static_cast<kvr_cid_set_inner_t *>(kvr_calloc(1, sizeof(kvr_cid_set_inner_t)));
    if (inner == nullptr) {
        return -KVR_EMALLOC;
    }
    kvr_init_list_head(&inner->cid_list);
    inner->path_id = path_id;
    inner->set_state = KVR_CID_SET_UNUSED;
    // Appending matters: kvr_get_next_unused_path_cid_set returns the first match, so unused paths
    // are offered in the order they were added.
    kvr_list_add_tail(&inner->next, &set->cid_set_list);
    set->set_cnt[KVR_CID_SET_UNUSED]++;
    return 0;
}

kvr_cid_set_inner_t *kvr_get_next_unused_path_cid_set(kvr_cid_set_t *set) {
    return find_inner(set, [](const kvr_cid_set_inner_t *in) { return in->set_state == KVR_CID_SET_UNUSED; });
}

void kvr_cid_set_update_state(kvr_cid_set_t *set, uint64_t path_id, kvr_cid_set_state_t state) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    // The range check comes before state is used as an index into set_cnt. Leaving early on an
    // unchanged state avoids needless counter work. Unlike ID states, a set state may move in
    // either direction.
    if (inner == nullptr || state >= KVR_CID_SET_MAX_STATE || inner->set_state == state) {
        return;
    }
    if (set->set_cnt[inner->set_state] > 0) {
        set->set_cnt[inner->set_state]--;
    }
    inner->set_state = state;
    set->set_cnt[state]++;
}

int64_t kvr_cid_set_get_unused_cnt(kvr_cid_set_t *set, uint64_t path_id) {
    const kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    // An unknown path gives -1, which callers can tell apart from a known path with 0 unused IDs.
    return inner == nullptr ? -1 : static_cast<int64_t>(inner->unused_cnt);
}

int64_t kvr_cid_set_get_used_cnt(kvr_cid_set_t *set, uint64_t path_id) {
    const kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    return inner == nullptr ? -1 : static_cast<int64_t>(inner->used_cnt);
}

int64_t kvr_cid_set_get_largest_seq_or_rpt(kvr_cid_set_t *set, uint64_t path_id) {
    const kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    return inner == nullptr ? -1 : static_cast<int64_t>(inner->largest_scid_seq_num);
}

kvr_int_t kvr_cid_set_set_largest_seq_or_rpt(kvr_cid_set_t *set, uint64_t path_id, uint64_t value) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return -KVR_EMP_PATH_NOT_FOUND;
    }
    // The value replaces the old one without a comparison, so keeping it rising is up to the
    // caller.
    inner->largest_scid_seq_num = value;
    return 0;
}

// Counts the IDs that weigh against a limit: unused plus used, less those marked original. With 2
// unused, 1 used and 1 original the result is 2. The saturating subtraction stops at 0 instead of
// wrapping to a huge count.
uint64_t kvr_cid_set_active_cnt(const kvr_cid_set_inner_t *inner) {
    const uint64_t active = inner->unused_cnt + inner->used_cnt;
    return kvr_sub_sat(active, inner->original_cid_cnt);
}

kvr_int_t kvr_cid_set_insert_cid(kvr_cid_set_t *set, kvr_cid_t *cid, kvr_cid_state_t state, uint64_t limit,
                                 uint64_t path_id) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    // The limit is the highest active count allowed after the insert: with limit 2, an inner set
    // with 2 active IDs refuses another. Checking before the allocation means there is nothing to
    // undo.
    if (kvr_cid_set_active_cnt(inner) >= limit) {
        return -KVR_EACTIVE_CID_LIMIT;
    }
    auto *e = static_cast<kvr_cid_inner_t *>(kvr_calloc(1, sizeof(kvr_cid_inner_t)));
    if (e == nullptr) {
        return -KVR_EMALLOC;
    }
    // The caller's cid is updated as well, so both it and the stored copy name the path.
    cid->path_id = path_id;
    kvr_cid_copy(&e->cid, cid);
    e->state = state;
    e->retired_ts = KVR_CID_NEVER_RETIRED;
    e->acked = KVR_CID_UNACKED;
    kvr_list_add_tail(&e->list, &inner->cid_list);
    if (uint64_t *c = counter_of(inner, state)) {
        (*c)++;
    }
    return 0;
}

// cid is both input and output: on a match it receives the stored sequence number and path, on a
// miss it is unchanged. The returned entry still belongs to the set, and it may be in any state,
// including removed.
kvr_cid_inner_t *kvr_cid_in_cid_set(kvr_cid_set_t *set, kvr_cid_t *cid, uint64_t path_id) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr || cid == nullptr) {
        return nullptr;
    }
    kvr_cid_inner_t *e = find_entry(inner, [cid](const kvr_cid_inner_t *x) { return same_bytes(&x->cid, cid); });
    if (e != nullptr) {
        cid->cid_seq_num = e->cid.cid_seq_num;
        cid->path_id = e->cid.path_id;
    }
    return e;
}

// Same matching as kvr_cid_in_cid_set, but for callers that do not know the path: the inner sets
// are tried in list order and the first match tells the path through cid.
kvr_cid_inner_t *kvr_cid_set_search_cid(kvr_cid_set_t *set, kvr_cid_t *cid) {
    if (cid == nullptr) {
        return nullptr;
    }
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        kvr_cid_inner_t *e = find_entry(inner, [cid](const kvr_cid_inner_t *x) { return same_bytes(&x->cid, cid); });
        if (e != nullptr) {
            cid->cid_seq_num = e->cid.cid_seq_num;
            cid->path_id = e->cid.path_id;
            return e;
        }
    }
    return nullptr;
}

kvr_cid_inner_t *kvr_get_inner_cid_by_seq(kvr_cid_set_t *set, uint64_t seq, uint64_t path_id) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return nullptr;
    }
    return find_entry(inner, [seq](const kvr_cid_inner_t *x) { return x->cid.cid_seq_num == seq; });
}

// Moves one entry forward and adjusts each counter that depends on its state. The checks all come
// before the first change, so a failed call leaves entry and counters as they were.
kvr_int_t kvr_cid_switch_to_next_state(kvr_cid_set_t *set, kvr_cid_t *cid, kvr_cid_state_t next_state,
                                       uint64_t path_id) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    kvr_cid_inner_t *e = kvr_cid_in_cid_set(set, cid, path_id);
    if (e == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    if (e->state == next_state) {
        return 0;
    }
    // Relies on the enum values rising in life-cycle order. Going back is refused, while skipping
    // a step, such as unused straight to retired, is allowed.
    if (next_state < e->state || next_state > KVR_CID_REMOVED) {
        return -KVR_ECID_STATE;
    }

    if (uint64_t *c = counter_of(inner, e->state); c != nullptr && *c > 0) {
        (*c)--;
    }
    // acked_unused covers entries that are both acknowledged and unused, so leaving the unused
    // state ends the entry's share whatever the next state is.
    if (e->state == KVR_CID_UNUSED && e->acked == KVR_CID_ACKED && inner->acked_unused > 0) {
        inner->acked_unused--;
    }
    // A retired ID drops out of the used or unused count, so its original mark must go too. With 2
    // used, 1 of them original, the active count is 1; retiring the original leaves 1 used and 0
    // original, still 1. Keeping the mark would give 0 and let one ID too many through the limit.
    if (e->is_original && next_state >= KVR_CID_RETIRED) {
        e->is_original = 0;
        if (inner->original_cid_cnt > 0) {
            inner->original_cid_cnt--;
        }
    }
    e->state = next_state;
    if (uint64_t *c = counter_of(inner, next_state)) {
        (*c)++;
    }
    return 0;
}

kvr_int_t kvr_get_unused_cid(kvr_cid_set_t *set, kvr_cid_t *cid, uint64_t path_id) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return -KVR_ECONN_NO_AVAIL_CID;
    }
    kvr_cid_inner_t *e = find_entry(inner, [](const kvr_cid_inner_t *x) { return x->state == KVR_CID_UNUSED; });
    if (e == nullptr) {
        return -KVR_ECONN_NO_AVAIL_CID;
    }
    // The switch finds the entry again by its bytes, so the copy has to be made first. Handing out
    // an ID marks it used at once, and the next call returns a different entry.
    kvr_cid_copy(cid, &e->cid);
    return kvr_cid_switch_to_next_state(set, cid, KVR_CID_USED, path_id);
}

void kvr_cid_set_on_cid_acked(kvr_cid_set_t *set, uint64_t path_id, uint64_t seq) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, path_id);
    if (inner == nullptr) {
        return;
    }
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &inner->cid_list) {
        kvr_cid_inner_t *e = entry_of(pos);
        if (e->cid.cid_seq_num != seq) {
            continue;
        }
        // Counts an entry on its first acknowledgement only, so a repeated one does not raise
        // acked_unused again. An entry already in use gets the acked mark below but no count.
        if (e->state == KVR_CID_UNUSED && e->acked == KVR_CID_UNACKED) {
            inner->acked_unused++;
        }
        e->acked = KVR_CID_ACKED;
    }
}

void kvr_cid_set_mark_original(kvr_cid_set_t *set, const kvr_cid_t *cid) {
    // Original IDs are looked up on path 0 alone.
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, 0);
    if (inner == nullptr || cid == nullptr) {
        return;
    }
    kvr_cid_inner_t *e = find_entry(inner, [cid](const kvr_cid_inner_t *x) { return same_bytes(&x->cid, cid); });
    // A retired or removed entry no longer counts anyway.
    if (e != nullptr && !e->is_original && e->state <= KVR_CID_USED) {
        e->is_original = 1;
        inner->original_cid_cnt++;
    }
}

kvr_int_t kvr_cid_set_retire(kvr_cid_set_t *set, kvr_cid_inner_t *entry, kvr_usec_t retired_ts) {
    // The switch writes sequence number and path back through its argument, so it gets a copy and
    // not the stored ID.
    kvr_cid_t cid = entry->cid;
    const kvr_int_t ret = kvr_cid_switch_to_next_state(set, &cid, KVR_CID_RETIRED, entry->cid.path_id);
    if (ret != 0) {
        return ret;
    }
    // Reached also when the entry was already retired, since switching to the same state succeeds;
    // the new time then replaces the old one. A removed entry fails above and keeps its time.
    entry->retired_ts = retired_ts;
    return 0;
}

// Returns the earliest time among the entries that stay retired, which tells the caller when
// another pass can have work, or KVR_CID_NEVER_RETIRED if none is left.
kvr_usec_t kvr_cid_set_remove_retired(kvr_cid_set_t *set, kvr_usec_t now,
                                      void (*on_removed)(void *ctx, const kvr_cid_inner_t *entry), void *ctx) {
    kvr_usec_t earliest = KVR_CID_NEVER_RETIRED;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        kvr_list_head_t *epos;
        // The plain loop is enough because removal changes the state and unlinks nothing.
        // on_removed must leave the entry linked, since the loop steps on from it.
        kvr_list_for_each(epos, &inner->cid_list) {
            kvr_cid_inner_t *e = entry_of(epos);
            if (e->state != KVR_CID_RETIRED) {
                continue;
            }
            // An entry goes only when its time lies strictly before now. With now at 100, a time
            // of 99 is removed, while 100 stays and becomes a candidate for the return value.
            if (e->retired_ts >= now) {
                earliest = e->retired_ts < earliest ? e->retired_ts : earliest;
                continue;
            }
            kvr_cid_t cid = e->cid;
            if (kvr_cid_switch_to_next_state(set, &cid, KVR_CID_REMOVED, inner->path_id) == 0 &&
                on_removed != nullptr) {
                on_removed(ctx, e);
            }
        }
    }
    return earliest;
}

namespace {

// Calls issue() while more() holds; stops when an issue adds nothing, so a
// misbehaving writer cannot spin.
template <typename More>
kvr_int_t top_up(kvr_cid_set_inner_t *inner, More more, kvr_int_t (*issue)(void *, kvr_cid_set_inner_t *),
                 void *ctx) {
    while (more(inner)) {
        // The sum of unused and used rises when issue inserts an ID in either state, so an equal
        // sum afterwards means no progress.
        const uint64_t before = inner->unused_cnt + inner->used_cnt;
        const kvr_int_t ret = issue(ctx, inner);
        if (ret != 0) {
            return ret;
        }
        if (inner->unused_cnt + inner->used_cnt == before) {
            break;
        }
    }
    return 0;
}

}  // namespace

// Tops each chosen inner set up to two unused IDs, as far as peer_limit allows. With 1 used,
// non-original ID and a limit of 8, two are issued; with a limit of 2 the active count reaches 2
// after one, and issuing stops there. The issue callback has to insert the new ID into the inner
// set itself.
kvr_int_t kvr_cid_set_issue_new_cids(kvr_cid_set_t *scid_set, bool multipath, uint64_t peer_limit,
                                     kvr_int_t (*issue)(void *ctx, kvr_cid_set_inner_t *inner), void *ctx,
                                     kvr_log_t *log) {
    if (!multipath) {
        kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(scid_set, 0);
        // Without a path 0 set there is nothing to top up, and that counts as success.
        if (inner == nullptr) {
            return 0;
        }
        const kvr_int_t ret = top_up(
            inner,
            [peer_limit](const kvr_cid_set_inner_t *in) {
                return in->unused_cnt <= 1 && kvr_cid_set_active_cnt(in) < peer_limit;
            },
            issue, ctx);
        if (ret != 0) {
            kvr_log(log, KVR_LOG_ERROR, "|kvr_write_new_conn_id_frame_to_packet error|");
        }
        return ret;
    }

    auto more = [peer_limit](const kvr_cid_set_inner_t *in) {
        return in->unused_cnt < 2 && kvr_cid_set_active_cnt(in) < peer_limit;
    };
    auto run = [&](kvr_cid_set_inner_t *inner) {
        const kvr_int_t ret = top_up(inner, more, issue, ctx);
        if (ret != 0) {
            kvr_log(log, KVR_LOG_ERROR, "|kvr_write_mp_new_conn_id_frame_to_packet error|path_id:%ui|",
                    inner->path_id);
        }
        return ret;
    };
    // The first unused path is served before the paths in use, because
    // kvr_cid_sets_available_path_id looks at that same inner set. Later unused paths get no IDs
    // yet.
    if (kvr_cid_set_inner_t *first = kvr_get_next_unused_path_cid_set(scid_set)) {
        if (const kvr_int_t ret = run(first); ret != 0) {
            return ret;
        }
    }
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &scid_set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        if (inner->set_state != KVR_CID_SET_USED) {
            continue;
        }
        // The first error ends the walk, so the remaining paths are not topped up in this call.
        if (const kvr_int_t ret = run(inner); ret != 0) {
            return ret;
        }
    }
    return 0;
}

// Finds the path ID that can be opened next. Only the first unused path of scid_set is considered:
// if it is not ready the call fails, even when a later one would be. path_id is written on success
// only.
kvr_int_t kvr_cid_sets_available_path_id(kvr_cid_set_t *scid_set, kvr_cid_set_t *dcid_set, uint64_t *path_id) {
    const kvr_cid_set_inner_t *src = kvr_get_next_unused_path_cid_set(scid_set);
    if (src == nullptr) {
        return -KVR_EMP_NO_AVAIL_PATH_ID;
    }
    const kvr_cid_set_inner_t *dst = kvr_get_path_cid_set(dcid_set, src->path_id);
    // Both directions must be ready: dcid_set needs an unused ID for the same path, and scid_set
    // needs an unused one that has been acknowledged.
    if (dst == nullptr || dst->unused_cnt == 0 || src->acked_unused == 0) {
        return -KVR_EMP_NO_AVAIL_PATH_ID;
    }
    *path_id = src->path_id;
    return 0;
}

kvr_int_t kvr_cid_set_check_dcid(kvr_cid_set_t *scid_set, kvr_cid_t *dcid, kvr_log_t *log) {
    if (dcid == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    // The search also fills in dcid's sequence number and path, so the caller learns which path
    // the ID belongs to.
    kvr_cid_inner_t *e = kvr_cid_set_search_cid(scid_set, dcid);
    if (e == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    if (e->state != KVR_CID_UNUSED) {
        return 0;
    }
    // The peer started using an ID it had not used before.
    kvr_cid_t c = e->cid;
    const kvr_int_t ret = kvr_cid_switch_to_next_state(scid_set, &c, KVR_CID_USED, e->cid.path_id);
    if (ret != 0) {
        char str[KVR_CID_STR_LEN];
        kvr_log(log, KVR_LOG_ERROR, "|kvr_cid_switch_to_next_state error|scid:%s|", kvr_cid_hex(&e->cid, str));
    }
    return ret;
}

// Picks the first used ID, over the paths in list order, whose bytes differ from the current
// user_scid. It changes no state and leaves user_scid as it is; with no other used ID, out is
// untouched.
kvr_int_t kvr_cid_set_next_user_scid(kvr_cid_set_t *scid_set, kvr_cid_t *out) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &scid_set->cid_set_list) {
        kvr_cid_set_inner_t *inner = inner_of(pos);
        const kvr_cid_inner_t *e = find_entry(inner, [scid_set](const kvr_cid_inner_t *x) {
            return x->state == KVR_CID_USED && !same_bytes(&x->cid, &scid_set->user_scid);
        });
        if (e != nullptr) {
            kvr_cid_copy(out, &e->cid);
            return 0;
        }
    }
    return -KVR_ECONN_NO_AVAIL_CID;
}
