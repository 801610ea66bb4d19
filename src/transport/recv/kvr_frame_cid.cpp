// The peer's connection-ID frames: NEW_CONNECTION_ID fills the destination
// set and the engine's destination-ID and reset-token tables,
// RETIRE_CONNECTION_ID retires our source IDs. Both keep their lists
// bounded whatever the peer sends.
#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Keeps a connection's ID entries in step with two engine-wide hash tables, one keyed by
// destination ID and one by reset token. For an ID the peer issues, kvr_conn_on_peer_new_cid
// retires what the frame asks for, stores the new ID, writes the retirement frames, then forgets
// finished entries and checks how many are left. For one of ours that the peer gives up,
// kvr_conn_on_peer_retire_cid checks the number, stamps the entry and switches the connection's
// own ID if that was the one. The lists are not assumed to be in number order, so the clean-up
// helpers scan them whole.
kvr_cid_inner_t *entry_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_cid_inner_t, list); }

// Unlinks and then frees, so a loop over the list must already hold the next pointer, as the _safe
// loops here do. The set's counters are the caller's business.
void free_entry(kvr_cid_inner_t *e) {
    kvr_list_del_init(&e->list);
    kvr_free(e);
}

// The tables are keyed by the bytes in cid, so this has to run while the entry still holds them.
void drop_from_tables(kvr_connection_t *conn, const kvr_cid_t &cid) {
    kvr_engine_t *engine = conn->engine;
    kvr_remove_conns_hash(engine->conns_hash_dcid, conn, cid.cid_buf, cid.cid_len);
    kvr_remove_conns_hash(engine->conns_hash_sr_token, conn, cid.sr_token, KVR_STATELESS_RESET_TOKENLEN);
}

// A retired destination ID is forgotten once every number below it is
// retired too; retired_below then moves past it.
void forget_retired_dcids(kvr_cid_set_inner_t *inner) {
    // Passes repeat because entries may be out of order. With retired_below at 0 and retired
    // entries listed as 1, 0, 2, the first pass frees 0, the second frees 1 and 2, and the third
    // changes nothing and ends the loop with retired_below at 3.
    for (bool moved = true; moved;) {
        moved = false;
        kvr_list_head_t *pos, *next;
        kvr_list_for_each_safe(pos, next, &inner->cid_list) {
            kvr_cid_inner_t *e = entry_of(pos);
            // A gap stops the clean-up: with 0, 1 and 3 retired and 2 not seen yet, retired_below
            // stays at 2 and entry 3 stays counted until 2 is retired too.
            if (e->state == KVR_CID_RETIRED && e->cid.cid_seq_num <= inner->retired_below) {
                if (e->cid.cid_seq_num == inner->retired_below) {
                    inner->retired_below++;
                    moved = true;
                }
                if (inner->retired_cnt > 0) {
                    inner->retired_cnt--;
                }
                free_entry(e);
            }
        }
    }
}

// Retires one destination sequence number (an entry, or a number the peer
// issued that never reached us) in the set, without writing the frame yet.
kvr_int_t mark_dcid_retired(kvr_connection_t *conn, kvr_cid_set_inner_t *inner, uint64_t seq, kvr_cid_inner_t *e) {
    if (e != nullptr) {
        drop_from_tables(conn, e->cid);
        kvr_cid_t cid = e->cid;
        return kvr_cid_switch_to_next_state(&conn->dcid_set, &cid, KVR_CID_RETIRED, inner->path_id);
    }
    // A number without an entry gets a RETIRED placeholder, or retired_below could not move past
    // it. It has no ID bytes, so the hash tables are not touched.
    auto *mark = static_cast<kvr_cid_inner_t *>(kvr_calloc(1, sizeof(kvr_cid_inner_t)));
    if (mark == nullptr) {
        return -KVR_EMALLOC;
    }
    mark->cid.cid_seq_num = seq;
    mark->cid.path_id = inner->path_id;
    mark->state = KVR_CID_RETIRED;
    mark->retired_ts = KVR_CID_NEVER_RETIRED;
    kvr_list_add_tail(&mark->list, &inner->cid_list);
    // Counted by hand, as the placeholder does not go through kvr_cid_switch_to_next_state.
    inner->retired_cnt++;
    return 0;
}

kvr_int_t write_retire(kvr_connection_t *conn, uint64_t seq, uint64_t path_id, bool mp) {
    const kvr_int_t ret = mp ? kvr_write_mp_retire_conn_id_frame_to_packet(conn, seq, path_id)
                             : kvr_write_retire_conn_id_frame_to_packet(conn, seq);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_retire_conn_id_frame_to_packet error|");
    }
    return ret;
}

// Called after forget_retired_dcids, so it counts the retired entries held up behind a number that
// is not retired yet.
bool retired_too_many(kvr_connection_t *conn, const kvr_cid_set_inner_t *inner) {
    if (inner->retired_cnt <= kvr_conn_retired_dcid_limit(conn)) {
        return false;
    }
    kvr_log(conn->log, KVR_LOG_ERROR, "|too many retired connection ids|path:%ui|retired:%ui|", inner->path_id,
            inner->retired_cnt);
    return true;
}

// Undoes a new destination ID's set entry and table entries.
void undo_new_dcid(kvr_connection_t *conn, const kvr_cid_t &cid, uint64_t path_id, bool in_dcid_table) {
    if (in_dcid_table) {
        kvr_remove_conns_hash(conn->engine->conns_hash_dcid, conn, cid.cid_buf, cid.cid_len);
    }
    kvr_cid_t key = cid;
    kvr_cid_inner_t *e = kvr_cid_in_cid_set(&conn->dcid_set, &key, path_id);
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->dcid_set, path_id);
    if (e != nullptr && inner != nullptr) {
        // The entry went in as KVR_CID_UNUSED, so the unused count must drop with it.
        if (e->state == KVR_CID_UNUSED && inner->unused_cnt > 0) {
            inner->unused_cnt--;
        }
        free_entry(e);
    }
}

// Set first, then the tables; a failure leaves no trace of the ID anywhere.
kvr_int_t store_new_dcid(kvr_connection_t *conn, kvr_cid_t *cid, uint64_t path_id, bool mp) {
    kvr_cid_set_t *set = &conn->dcid_set;
    const uint64_t limit = conn->local_settings.active_connection_id_limit;
    kvr_int_t ret = kvr_cid_set_insert_cid(set, cid, KVR_CID_UNUSED, limit, path_id);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_cid_set_insert_cid error|%slimit:%ui|unused:%i|used:%i|",
                mp ? "mp|" : "", limit, kvr_cid_set_get_unused_cnt(set, path_id),
                kvr_cid_set_get_used_cnt(set, path_id));
        // Going over the active limit is recorded as the peer's error; other failures are passed
        // back unchanged.
        return ret == -KVR_EACTIVE_CID_LIMIT ? kvr_conn_record_peer_error(conn, TRA_CONNECTION_ID_LIMIT_ERROR) : ret;
    }
    kvr_engine_t *engine = conn->engine;
    ret = kvr_insert_conns_hash(engine->conns_hash_dcid, conn, cid->cid_buf, cid->cid_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert new_cid into conns_hash_dcid failed|");
        undo_new_dcid(conn, *cid, path_id, false);
        return ret;
    }
    // A token that is already registered keeps its existing table entry. The new ID stays in the
    // set and in the destination table, and the frame succeeds.
    if (kvr_find_conns_hash(engine->conns_hash_sr_token, cid->sr_token, KVR_STATELESS_RESET_TOKENLEN) != nullptr) {
        kvr_log(conn->log, KVR_LOG_WARN, "|sr_token conflict:%s", kvr_sr_token_str(engine, cid->sr_token));
        return 0;
    }
    ret = kvr_insert_conns_hash(engine->conns_hash_sr_token, conn, cid->sr_token, KVR_STATELESS_RESET_TOKENLEN);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert new_cid into conns_hash_sr_token failed|");
        undo_new_dcid(conn, *cid, path_id, true);
        return ret;
    }
    return 0;
}

// Our REMOVED source entries below the lowest one still alive are
// forgotten; a repeated RETIRE_CONNECTION_ID for one finds nothing, which
// it would ignore anyway.
void forget_removed_scids(kvr_cid_set_inner_t *inner) {
    // Two passes, because the lowest live number must be known before anything is freed. With 0
    // and 1 REMOVED, 2 in use and 3 REMOVED, entries 0 and 1 go and 3 stays until 2 is removed as
    // well.
    uint64_t lowest_live = UINT64_MAX;
    kvr_list_head_t *pos, *next;
    kvr_list_for_each(pos, &inner->cid_list) {
        const kvr_cid_inner_t *e = entry_of(pos);
        if (e->state != KVR_CID_REMOVED && e->cid.cid_seq_num < lowest_live) {
            lowest_live = e->cid.cid_seq_num;
        }
    }
    kvr_list_for_each_safe(pos, next, &inner->cid_list) {
        kvr_cid_inner_t *e = entry_of(pos);
        if (e->state == KVR_CID_REMOVED && e->cid.cid_seq_num < lowest_live) {
            free_entry(e);
        }
    }
}

}  // namespace

// With an active limit of 8, sixteen retired entries are tolerated and the seventeenth is an
// error.
uint64_t kvr_conn_retired_dcid_limit(const kvr_connection_t *conn) {
    return 2 * conn->local_settings.active_connection_id_limit;
}

// Expects rpt <= cid_seq_num, which the frame handler checks, so the new ID is not among the
// numbers it retires. A number below the current retire mark is retired on arrival without being
// stored.
kvr_int_t kvr_conn_on_peer_new_cid(kvr_connection_t *conn, kvr_cid_t *cid, uint64_t rpt, uint64_t path_id, bool mp) {
    const uint64_t seq = cid->cid_seq_num;
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->dcid_set, path_id);
    if (inner == nullptr) {
        // No set for the path: nothing to keep it in; it is retired.
        kvr_log(conn->log, KVR_LOG_DEBUG, "|seq_num:%ui smaller than largest_retire_prior_to:%ui|", seq, UINT64_MAX);
        return write_retire(conn, seq, path_id, mp);
    }
    if (seq < inner->largest_retire_prior_to) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|seq_num:%ui smaller than largest_retire_prior_to:%ui|", seq,
                inner->largest_retire_prior_to);
        kvr_cid_inner_t *e = kvr_get_inner_cid_by_seq(&conn->dcid_set, seq, path_id);
        // Each number is retired once: below retired_below, or marked RETIRED.
        if (seq < inner->retired_below || (e != nullptr && e->state >= KVR_CID_RETIRED)) {
            return 0;
        }
        kvr_int_t ret = mark_dcid_retired(conn, inner, seq, e);
        if (ret == 0) {
            ret = write_retire(conn, seq, path_id, mp);
        }
        forget_retired_dcids(inner);
        // Checked after forgetting, so a late number that closes a gap lowers the count before it
        // is judged.
        if (ret == 0 && retired_too_many(conn, inner)) {
            return kvr_conn_record_peer_error(conn, TRA_CONNECTION_ID_LIMIT_ERROR);
        }
        return ret;
    }
    kvr_cid_t key = *cid;
    if (kvr_cid_in_cid_set(&conn->dcid_set, &key, path_id) != nullptr) {
        return 0;
    }
    // Retirements asked for by retire_prior_to free their places under the
    // limit before the new ID takes one; their frames go once the new ID is
    // there for the path to move to.
    uint64_t to_write[KVR_MAX_CID_RETIRE_BATCH];
    size_t n_write = 0;
    if (rpt > inner->largest_retire_prior_to) {
        kvr_list_head_t *pos, *next;
        kvr_list_for_each_safe(pos, next, &inner->cid_list) {
            kvr_cid_inner_t *e = entry_of(pos);
            const uint64_t s = e->cid.cid_seq_num;
            // Skips entries already retired and numbers outside the newly covered range. Going
            // from 1 to 3 retires entries 1 and 2.
            if (e->state > KVR_CID_USED || s < inner->largest_retire_prior_to || s >= rpt) {
                continue;
            }
            // Keeps to_write within its bounds; a frame that would retire more than one batch is
            // treated as the peer's error.
            if (n_write == KVR_MAX_CID_RETIRE_BATCH) {
                return kvr_conn_record_peer_error(conn, TRA_CONNECTION_ID_LIMIT_ERROR);
            }
            const kvr_int_t ret = mark_dcid_retired(conn, inner, s, e);
            if (ret != 0) {
                return ret;
            }
            to_write[n_write++] = s;
        }
        kvr_log(conn->log, KVR_LOG_DEBUG, "|retire_prior_to|%ui|increase to|%ui|", inner->largest_retire_prior_to,
                rpt);
        // Raised after the loop, which still compares against the old value.
        inner->largest_retire_prior_to = rpt;
    }
    kvr_int_t ret = store_new_dcid(conn, cid, path_id, mp);
    for (size_t i = 0; ret == 0 && i < n_write; i++) {
        ret = write_retire(conn, to_write[i], path_id, mp);
    }
    forget_retired_dcids(inner);
    if (ret == 0 && retired_too_many(conn, inner)) {
        return kvr_conn_record_peer_error(conn, TRA_CONNECTION_ID_LIMIT_ERROR);
    }
    return ret;
}

kvr_int_t kvr_conn_on_peer_retire_cid(kvr_connection_t *conn, uint64_t seq, uint64_t path_id,
                                      const kvr_cid_t *pkt_dcid) {
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->scid_set, path_id);
    // A number above the largest one we issued cannot be retired.
    if (inner == nullptr || seq > inner->largest_scid_seq_num) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|no match seq_num|seq:%ui|path:%ui|", seq, path_id);
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    kvr_cid_inner_t *e = kvr_get_inner_cid_by_seq(&conn->scid_set, seq, path_id);
    if (e == nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|can't find scid with seq_num:%ui|", seq);
        return 0;
    }
    if (e->state >= KVR_CID_RETIRED) {
        return 0;
    }
    // A zero result from kvr_cid_is_equal means equal: the peer may not retire the ID that the
    // carrying packet was sent to.
    if (pkt_dcid != nullptr && kvr_cid_is_equal(&e->cid, pkt_dcid) == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|seq_num refer to pkt_dcid|");
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    // Worked out before the entry is stamped as retired; the replacement is then chosen with that
    // state in place.
    const bool user_scid = kvr_cid_is_equal(&e->cid, &conn->scid_set.user_scid) == 0;
    kvr_int_t ret = kvr_conn_set_cid_retired_ts(conn, e);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_set_cid_retired_ts error|");
        return ret;
    }
    if (user_scid) {
        ret = kvr_conn_update_user_scid(conn);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|conn don't have other used scid, can't retire user_scid|");
            return ret;
        }
        kvr_log(conn->log, KVR_LOG_DEBUG, "|switch scid to %ui|", conn->scid_set.user_scid.cid_seq_num);
    }
    forget_removed_scids(inner);
    return 0;
}
