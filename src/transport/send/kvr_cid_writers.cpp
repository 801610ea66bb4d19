/*
 * Announces new connection IDs to the peer and retires IDs the peer issued, each in a plain and a
 * multipath form. Issuing generates an ID and its reset token, checks the peer's limit, builds the
 * frame, and then registers the ID in the engine's hash and the connection's set. Retiring first
 * moves the path to an unused ID if it still uses the one being given up. The public functions
 * just choose the path ID and the frame form.
 */
#include "src/transport/send/kvr_frame_writers_util.h"
#include "src/transport/datagram/kvr_datagram.h"

using namespace kvr_frame_writers_util;

// ---- connection IDs ----

namespace {

// The steps run from those with nothing to undo to those that need undoing. An error on the way
// leaves the new ID in neither the hash nor the set, so the caller can try again later.
kvr_int_t write_new_cid(kvr_connection_t *conn, uint64_t retire_prior_to, uint64_t path_id, bool mp) {
    kvr_engine_t *engine = conn->engine;
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->scid_set, path_id);
    if (inner == nullptr || engine == nullptr) {
        return -KVR_EGENERATE_CID;
    }
    // A path's first ID takes the set's current largest number.
    const bool empty = kvr_list_empty(&inner->cid_list);
    // With an empty list and a largest number of 0 the first ID gets 0; the next finds the list
    // filled and gets 1.
    const uint64_t seq = empty ? inner->largest_scid_seq_num : inner->largest_scid_seq_num + 1;
    kvr_cid_t cid;
    if (kvr_generate_cid(engine, &conn->scid_set.user_scid, &cid, seq) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|generate cid error|");
        return -KVR_EGENERATE_CID;
    }
    const kvr_config_t *cfg = engine->config;
    // The token is derived from the finished ID and the configured key, so this must follow the
    // generation of the ID.
    if (kvr_gen_reset_token(&cid, cid.sr_token, KVR_STATELESS_RESET_TOKENLEN, cfg->reset_token_key,
                            cfg->reset_token_keylen) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|generate cid error|");
        return -KVR_EGENERATE_CID;
    }
    const uint64_t limit = conn->remote_settings.active_connection_id_limit;
    // Checked before a packet is created. With a limit of 8 and 8 active IDs a ninth is refused.
    if (kvr_cid_set_active_cnt(inner) >= limit) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", limit,
                kvr_cid_set_get_unused_cnt(&conn->scid_set, path_id), kvr_cid_set_get_used_cnt(&conn->scid_set, path_id));
        return -KVR_EACTIVE_CID_LIMIT;
    }
    // The frame is built before the ID is kept anywhere: an ID kept but never
    // announced would hold a place under the peer's limit for good, and its
    // sequence number would be skipped.
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int n = mp ? kvr_gen_mp_new_conn_id_frame(po, &cid, retire_prior_to, cid.sr_token, path_id)
                     : kvr_gen_new_conn_id_frame(po, &cid, retire_prior_to, cid.sr_token);
    if (n < 0) {
        if (mp) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_mp_new_conn_id_frame error|");
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_gen_new_conn_id_frame error|");
        }
        kvr_maybe_recycle_packet_out(po, conn);
        return n;
    }
    // Until both homes hold the ID the fresh packet carries nothing.
    auto give_back = [&] {
        // po_used_size has not been advanced yet, so clearing the frame types is what makes the
        // packet read as empty before it is handed back.
        po->po_frame_types = 0;
        kvr_maybe_recycle_packet_out(po, conn);
    };
    kvr_int_t ret = kvr_insert_conns_hash(engine->conns_hash, conn, cid.cid_buf, cid.cid_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert new_cid into conns_hash failed|");
        give_back();
        return ret;
    }
    ret = kvr_cid_set_insert_cid(&conn->scid_set, &cid, KVR_CID_UNUSED, limit, path_id);
    if (ret != 0) {
        // Undoes the hash entry made just above; otherwise the hash would map an ID to this
        // connection that its own set does not know.
        kvr_remove_conns_hash(engine->conns_hash, conn, cid.cid_buf, cid.cid_len);
        give_back();
        return ret;
    }
    // The next ID takes the number after this one.
    kvr_cid_set_set_largest_seq_or_rpt(&conn->scid_set, path_id, seq);
    // From here nothing can fail, so the frame's bytes are now counted as part of the packet.
    po->po_used_size += static_cast<uint32_t>(n);
    po->po_new_cid_seq = seq;
    po->po_new_cid_path = static_cast<uint32_t>(path_id);
    if (mp) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path_id:%ui|cid:%s|sr_token:%s|seq_num:%ui", path_id,
                kvr_scid_str(engine, &cid), kvr_sr_token_str(engine, cid.sr_token), seq);
    } else {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|gen_new_scid|cid:%s|sr_token:%s|seq_num:%ui", kvr_scid_str(engine, &cid),
                kvr_sr_token_str(engine, cid.sr_token), seq);
    }
    to_high_pri(conn, po);
    checked(conn, po);
    return 0;
}

// An ID that the path does not use needs no switch, and neither does a multipath path that is not
// found: in both cases just the frame is written.
kvr_int_t write_retire_cid(kvr_connection_t *conn, uint64_t seq_num, uint64_t path_id, bool mp) {
    kvr_path_ctx_t *path = mp ? kvr_conn_find_path_by_path_id(conn, path_id) : conn->conn_initial_path;
    // The path stops using the ID it retires before the frame goes.
    if (path != nullptr && path->path_dcid.cid_seq_num == seq_num) {
        kvr_cid_t next;
        // Without a spare ID nothing has been changed yet and no frame is sent, so the path keeps
        // a working destination.
        if (kvr_get_unused_cid(&conn->dcid_set, &next, path->path_id) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|conn have no available dcid|");
            return -KVR_ECONN_NO_AVAIL_CID;
        }
        // A zero result means equal here. The comparison has to come before the path's ID is
        // overwritten, or the connection-wide current ID would not follow the switch.
        const bool current = kvr_cid_is_equal(&conn->dcid_set.current_dcid, &path->path_dcid) == 0;
        kvr_cid_copy(&path->path_dcid, &next);
        if (current) {
            kvr_cid_copy(&conn->dcid_set.current_dcid, &next);
            kvr_log(conn->log, KVR_LOG_DEBUG, "|get_new_dcid:%s|seq_num:%ui|",
                    conn->engine != nullptr ? kvr_dcid_str(conn->engine, &next) : "", next.cid_seq_num);
        }
        // Short headers carry the destination ID, so an ID of another length changes how much a
        // datagram frame can hold.
        kvr_datagram_record_mss(conn);
    }
    return write_one_frame(
        conn, KVR_PTYPE_SHORT_HEADER, true, -KVR_EWRITE_PKT,
        mp ? "|kvr_gen_mp_retire_conn_id_frame error|" : "|kvr_gen_retire_conn_id_frame error|",
        [&](kvr_packet_out_t *po) {
            return mp ? kvr_gen_mp_retire_conn_id_frame(po, seq_num, path_id) : kvr_gen_retire_conn_id_frame(po, seq_num);
        },
        no_effect);
}

}  // namespace

kvr_int_t kvr_write_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to) {
    return write_new_cid(conn, retire_prior_to, 0, false);
}

kvr_int_t kvr_write_mp_new_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t retire_prior_to,
                                                   uint64_t path_id) {
    return write_new_cid(conn, retire_prior_to, path_id, true);
}

kvr_int_t kvr_write_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num) {
    return write_retire_cid(conn, seq_num, 0, false);
}

kvr_int_t kvr_write_mp_retire_conn_id_frame_to_packet(kvr_connection_t *conn, uint64_t seq_num, uint64_t path_id) {
    return write_retire_cid(conn, seq_num, path_id, true);
}
