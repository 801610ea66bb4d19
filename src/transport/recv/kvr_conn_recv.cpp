/*
 * Walks a received datagram packet by packet and turns each result into connection state: the
 * peer's confirmed ID, address validation, receive records and the choice of when to acknowledge.
 * Packets that arrive before their keys are copied into a list per encryption level and later
 * replayed through the same entry point. The last part reacts to handshake progress: it releases
 * held 1-RTT packets, runs the completion steps once and settles the fate of early data. These
 * steps meet in the bits of conn_flag, so the order in which bits are set and tested matters
 * throughout.
 */
#include "src/transport/recv/kvr_conn_recv.h"

#include <cstdint>
#include <cstring>

#include "src/common/kvr_sat_math.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/path/kvr_cid.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_packet_process.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/recv/kvr_recv_timestamps_info.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

constexpr size_t KVR_DECODE_PAYLOAD_SIZE = 1500;
// Together with the per-level count this bounds what a level can hold: 100 packets of at most 1500
// bytes, so 150,000 payload bytes plus the packet structures.
constexpr size_t KVR_UNDECRYPT_MAX_BYTES = 1500;
constexpr uint32_t KVR_UNDECRYPT_MAX_PER_LEVEL = 100;
// Before the peer's ID is confirmed nothing authenticated has arrived yet:
// only this many packets wait, whatever their level.
constexpr uint32_t KVR_UNDECRYPT_MAX_BEFORE_DCID_OK = 10;
// QUIC reports a TLS alert as the base of the crypto error range plus the alert's number, hence
// the sum.
constexpr uint64_t KVR_NO_APPLICATION_PROTOCOL = TRA_CRYPTO_ERROR + 120;  // TLS no_application_protocol alert

// With several bits in f the answer is true as soon as one of them is set; early_data_outcome
// relies on this to test two flags in one call.
bool has_flag(const kvr_connection_t *c, kvr_conn_flag_t f) { return (c->conn_flag & f) != 0; }
bool is_server(const kvr_connection_t *c) { return c->conn_type == KVR_CONN_TYPE_SERVER; }

// The bytes a processed or skipped packet took, 0 when the position did not
// move inside the datagram.
size_t consumed_bytes(const kvr_packet_in_t &pi, const unsigned char *pos, const unsigned char *end) {
    // The pointers are compared as integers because last may lie outside the datagram, where
    // ordering raw pointers is undefined. With a datagram at 1000 to 2200, pos at 1300 and last at
    // 1800 the result is 500; a last of 1300 or 2300 gives 0.
    const auto last = reinterpret_cast<uintptr_t>(pi.last);
    const auto from = reinterpret_cast<uintptr_t>(pos);
    const auto to = reinterpret_cast<uintptr_t>(end);
    return last > from && last <= to ? static_cast<size_t>(last - from) : 0;
}

// Skipped packets whose end is known: the rest of the datagram still counts.
bool skips_to_next_packet(kvr_int_t ret) {
    // A narrower set than kvr_conn_recv_is_ignorable: a version error or a malformed packet is
    // forgiven as well, but there the rest of the datagram is given up, since the packet's end
    // can't be relied on.
    return ret == -KVR_EIGNORE_PKT || ret == -KVR_EWAITING || ret == -KVR_EDECRYPT;
}

// Keeps the latest packets in parallel arrays used as a ring, so one index must be used for all
// the fields of a packet. Failed and skipped packets are recorded too, with their error code.
void record_stats(kvr_connection_t *c, const kvr_packet_in_t &pi, size_t size, size_t datagram_size, kvr_int_t err) {
    kvr_pkt_stats_t &st = c->rcv_pkt_stats;
    // The counter is never reduced to the ring size itself; only the index wraps. With a ring of 8
    // slots, packet number 10 (counting from 0) would overwrite slot 2.
    const uint32_t i = st.conn_rcvd_pkts % KVR_PKT_STATS_RING;
    st.pkt_types[i] = static_cast<uint32_t>(pi.pi_pkt.pkt_type);
    st.pkt_frames[i] = pi.pi_frame_types;
    st.pkt_size[i] = static_cast<uint32_t>(size);
    st.pkt_udp_size[i] = static_cast<uint32_t>(datagram_size);
    st.pkt_err[i] = err;
    // Stored as the time since the connection was created, microseconds divided down to
    // milliseconds. A receive time at or before creation gives 0 instead of wrapping the unsigned
    // subtraction.
    st.pkt_timestamp[i] = pi.pkt_recv_time > c->conn_create_time ? (pi.pkt_recv_time - c->conn_create_time) / 1000 : 0;
    st.pkt_pn[i] = pi.pi_pkt.pkt_num;
    st.conn_rcvd_pkts++;
}

// The peer's ID from its first Initial becomes the connection's destination
// ID and enters the engine's table.
kvr_int_t confirm_peer_cid(kvr_connection_t *c, kvr_packet_in_t *pi) {
    // Works on a copy, so the packet's own header fields stay as parsed for the steps and the log
    // line that follow.
    kvr_cid_t scid = pi->pi_pkt.pkt_scid;
    kvr_cid_set_t *set = &c->dcid_set;
    kvr_cid_inner_t *known = kvr_cid_in_cid_set(set, &scid, 0);
    if (known == nullptr && c->conn_type == KVR_CONN_TYPE_CLIENT) {
        // The server's chosen ID takes the place of the one we made up: one
        // sequence-0 entry, which now counts like any ID the peer issued.
        known = kvr_cid_in_cid_set(set, &set->current_dcid, 0);
        // The sequence number and path belong to the entry and not to the header the new ID came
        // from, so they are saved before the copy and written back after it.
        if (known != nullptr) {
            const uint64_t seq = known->cid.cid_seq_num;
            const uint64_t path_id = known->cid.path_id;
            kvr_cid_copy(&known->cid, &scid);
            known->cid.cid_seq_num = seq;
            known->cid.path_id = path_id;
            // The flag and the counter change together: an entry that stops being an original ID
            // must also leave original_cid_cnt. The test for a positive count keeps it from
            // dropping below zero.
            if (known->is_original) {
                known->is_original = 0;
                kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(set, 0);
                if (inner != nullptr && inner->original_cid_cnt > 0) {
                    inner->original_cid_cnt--;
                }
            }
        }
    }
    // Reached on a server that does not know the ID yet, or on a client whose current ID had no
    // entry to overwrite. A new entry is needed, and it has to fit the limit.
    if (known == nullptr) {
        const int64_t unused = kvr_cid_set_get_unused_cnt(set, 0);
        const int64_t used = kvr_cid_set_get_used_cnt(set, 0);
        const uint64_t limit = c->local_settings.active_connection_id_limit;
        // Used and unused entries both count. With a limit of 2, one used and one unused entry
        // already fill the set, and the new ID is refused before anything is inserted.
        if (unused + used >= static_cast<int64_t>(limit)) {
            kvr_log(c->log, KVR_LOG_ERROR, "|kvr_cid_set_insert_cid error|limit:%ui|unused:%i|used:%i|", limit, unused,
                    used);
            return -KVR_EACTIVE_CID_LIMIT;
        }
        if (kvr_cid_set_insert_cid(set, &scid, KVR_CID_USED, limit, 0) != 0) {
            return -KVR_EMALLOC;
        }
    }
    // The lengths are compared first, so memcmp only runs over IDs of equal length.
    if (scid.cid_len != set->current_dcid.cid_len ||
        std::memcmp(scid.cid_buf, set->current_dcid.cid_buf, scid.cid_len) != 0) {
        char ori[KVR_CID_STR_LEN];
        char now[KVR_CID_STR_LEN];
        kvr_log(c->log, KVR_LOG_INFO, "|dcid change|ori:%s|new:%s|", kvr_cid_hex(&set->current_dcid, ori),
                kvr_cid_hex(&scid, now));
        // The destination ID is held in three places: the set, its hex string and the initial
        // path. They are updated together, or packets and logs would disagree on the ID in use.
        kvr_cid_copy(&set->current_dcid, &scid);
        kvr_cid_hex(&scid, set->current_dcid_str);
        if (c->conn_initial_path != nullptr) {
            kvr_cid_copy(&c->conn_initial_path->path_dcid, &scid);
        }
        // Called after the copies, so that the datagram size limit is worked out with the new ID
        // in place; its length takes up room in each packet header.
        kvr_datagram_record_mss(c);
    }
    // Empty IDs (common for clients) are no key; another connection holding
    // the same key keeps it.
    if (scid.cid_len > 0) {
        const kvr_int_t ret = kvr_insert_conns_hash(c->engine->conns_hash_dcid, c, scid.cid_buf, scid.cid_len);
        if (ret == -KVR_EMALLOC) {
            kvr_log(c->log, KVR_LOG_ERROR, "|insert conn hash error");
            return -KVR_EMALLOC;
        }
    }
    // Set last: an early return above leaves the ID unconfirmed. From here on on_packet_processed
    // no longer calls this function, and the tighter limit on waiting packets is lifted.
    c->conn_flag |= KVR_CONN_FLAG_DCID_OK;
    return 0;
}

// Called for each processed packet until the address counts as validated. A packet that proves
// nothing changes nothing, and the next one is tried.
void validate_address(kvr_connection_t *c, const kvr_packet_in_t *pi) {
    const kvr_pkt_type_t type = pi->pi_pkt.pkt_type;
    bool validated = false;
    if (is_server(c)) {
        // A Handshake packet can only come from a client that received our Initial, because the
        // keys derive from it. An Initial counts only when its token was accepted.
        if (type == KVR_PTYPE_HSK || (type == KVR_PTYPE_INIT && has_flag(c, KVR_CONN_FLAG_TOKEN_OK))) {
            validated = true;
        } else if (c->scid_set.user_scid.cid_len >= 8) {
            // A client using an ID only we could have given it proves its
            // address, unless we kept the ID the client chose itself.
            kvr_cid_t dcid = pi->pi_pkt.pkt_dcid;
            // The lookups run on local copies. The second one is the exception: if the client's
            // original ID is still in our own set, seeing a known ID proves nothing, as the client
            // may have made it up itself.
            kvr_cid_t odcid = c->original_dcid;
            validated = kvr_cid_in_cid_set(&c->scid_set, &dcid, 0) != nullptr &&
                        kvr_cid_in_cid_set(&c->scid_set, &odcid, 0) == nullptr;
        }
    } else {
        // A client needs less proof: each of these types is a server's answer to what the client
        // sent.
        validated = type == KVR_PTYPE_INIT || type == KVR_PTYPE_RETRY || type == KVR_PTYPE_VERSION_NEGOTIATION;
    }
    if (!validated) {
        return;
    }
    kvr_conn_addr_validated(c);
    kvr_path_ctx_t *path = c->conn_initial_path;
    // Before validation a server may send only a limited multiple of what it received, and while
    // blocked it may have no loss timer running. With that limit gone the timer is armed, so that
    // lost handshake data is sent again without waiting for the client.
    if (is_server(c) && path != nullptr && path->path_send_ctl != nullptr &&
        !kvr_timer_is_set(&path->path_send_ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION)) {
        kvr_send_ctl_set_loss_detection_timer(path->path_send_ctl);
    }
}

// Enters the packet into the receive state of its path. It runs only after successful processing,
// since a recorded packet number is one that may be acknowledged.
void record_packet(kvr_connection_t *c, kvr_packet_in_t *pi) {
    kvr_path_ctx_t *path = nullptr;
    // Without multipath, or when processing left the path ID unset, the packet is charged to the
    // initial path.
    if (c->enable_multipath == KVR_CONN_ENABLE_MP && pi->pi_path_id != KVR_PI_PATH_ID_UNSET) {
        path = kvr_conn_find_path_by_path_id(c, pi->pi_path_id);
    } else {
        path = c->conn_initial_path;
    }
    if (path == nullptr || path->path_pn_ctl == nullptr || path->path_send_ctl == nullptr) {
        return;
    }
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    kvr_pn_ctl_t *pn_ctl = path->path_pn_ctl;
    const kvr_pkt_num_space_t pns = pi->pi_pkt.pkt_pns;
    const kvr_packet_number_t pn = pi->pi_pkt.pkt_num;
    if (pi->pi_frame_types & KVR_FRAME_APP_DATA) {
        ctl->ctl_app_bytes_recv = kvr_add_sat(ctl->ctl_app_bytes_recv, pi->pi_pkt.length);
    }
    if (path->recv_ts_info != nullptr && pns == KVR_PNS_APP_DATA) {
        kvr_recv_timestamps_info_add_pkt(path->recv_ts_info, pn, pi->pkt_recv_time);
    }
    // The number is added before the largest is read. After 7, a late 5 leaves the largest at 7,
    // so pn != largest reports it as out of order. An 8 becomes the largest itself and does not;
    // neither does a 10, although 8 and 9 are then still absent.
    const kvr_pkt_range_status st = kvr_pn_ctl_on_packet_received(pn_ctl, pns, pn);
    const kvr_packet_number_t largest = kvr_recv_record_largest(&pn_ctl->ctl_recv_record[pns]);
    // Any other status, such as a number already recorded, leaves the ACK counters alone, so it
    // can't bring an acknowledgement forward.
    if (st == KVR_PKTRANGE_OK) {
        if (kvr_frame_types_ack_eliciting(pi->pi_frame_types)) {
            ctl->ctl_ack_eliciting_pkt[pns]++;
            // Tracks the largest ACK-eliciting number with its arrival time, and both must change
            // together. The sentinel is tested first because before the first packet there is no
            // number to compare with.
            if (ctl->ctl_largest_received[pns] == KVR_SEND_CTL_PN_NONE || pn > ctl->ctl_largest_received[pns]) {
                ctl->ctl_largest_received[pns] = pn;
                ctl->ctl_largest_recv_time[pns] = pi->pkt_recv_time;
            }
        }
        // Must follow the increment above: the decision reads ctl_ack_eliciting_pkt and has to
        // include this packet.
        kvr_maybe_should_ack(c, path, pn_ctl, pns, pn != largest, pi->pkt_recv_time);
    }
    kvr_log(c->log, KVR_LOG_DEBUG, "|path:%ui|kvr_recv_record_add|status:%d|pkt_num:%ui|largest:%ui|pns:%d|",
            path->path_id, static_cast<int>(st), pn, largest, static_cast<int>(pns));
}

// What the connection does after one packet was processed.
kvr_int_t on_packet_processed(kvr_connection_t *c, kvr_packet_in_t *pi) {
    const kvr_pkt_type_t type = pi->pi_pkt.pkt_type;
    if (type == KVR_PTYPE_HSK) {
        // A receive time of zero doubles as the mark that no Handshake packet has been seen yet.
        if (c->conn_hsk_recv_time == 0) {
            c->conn_hsk_recv_time = pi->pkt_recv_time;
            // The client has Handshake keys: Initials are over. Done once,
            // so a stream of Handshake packets does not keep resetting the
            // probe backoff.
            if (is_server(c)) {
                kvr_conn_discard_space_keys(c, KVR_ENC_LEV_INIT);
            }
        }
    } else if (type == KVR_PTYPE_INIT && !has_flag(c, KVR_CONN_FLAG_DCID_OK)) {
        const kvr_int_t ret = confirm_peer_cid(c, pi);
        // An unconfirmed peer ID ends the datagram here, before the packet is recorded or the
        // address is looked at.
        if (ret != 0) {
            return ret;
        }
    } else if (type == KVR_PTYPE_SHORT_HEADER && (pi->pi_frame_types & kvr_frame_bit(KVR_FRAME_HANDSHAKE_DONE)) &&
               !is_server(c) && !has_flag(c, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED)) {
        kvr_log(c->log, KVR_LOG_INFO, "|handshake confirmed|conn:%p|", static_cast<void *>(c));
        // For a client the HANDSHAKE_DONE frame is what confirms the handshake; a server confirms
        // on completion in kvr_conn_handshake_complete. Handshake keys are dropped at that moment,
        // and the flag test makes it happen once.
        c->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
        kvr_conn_discard_space_keys(c, KVR_ENC_LEV_HSK);
    }

    if (!has_flag(c, KVR_CONN_FLAG_ADDR_VALIDATED)) {
        validate_address(c, pi);
    }
    // Retry and Version Negotiation packets carry no packet number, so there is nothing to record
    // or acknowledge.
    if (type != KVR_PTYPE_RETRY && type != KVR_PTYPE_VERSION_NEGOTIATION) {
        record_packet(c, pi);
    }
    // A single frame type outside the mask is enough to ask for a run of the connection; a packet
    // made up only of types in the mask is not.
    if (pi->pi_frame_types & ~KVR_FRAME_NO_IMMEDIATE_RUN) {
        c->conn_flag |= KVR_CONN_FLAG_NEED_RUN;
    }
    c->conn_last_recv_time = pi->pkt_recv_time;
    char dcid[KVR_CID_STR_LEN];
    kvr_log(c->log, KVR_LOG_INFO,
            "|====>|conn:%p|path:%ui|size:%uz|pkt_type:%s|pkt_num:%ui|frame:%s|recv_time:%ui|dcid:%s|dcid_seq:%ui|",
            static_cast<void *>(c), pi->pi_path_id, pi->buf_size, kvr_pkt_type_2_str(type), pi->pi_pkt.pkt_num,
            kvr_frame_type_2_str(c->engine, pi->pi_frame_types), pi->pkt_recv_time,
            kvr_cid_hex(&pi->pi_pkt.pkt_dcid, dcid), pi->pi_pkt.pkt_dcid.cid_seq_num);
    return 0;
}

void free_undecrypt_level(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    kvr_list_head_t *pos, *next;
    // The safe form of the loop fetches the next node beforehand, because the current one is
    // destroyed in the body.
    kvr_list_for_each_safe(pos, next, &conn->undecrypt_packet_in[level]) {
        kvr_list_del_init(pos);
        kvr_packet_in_destroy(kvr_list_entry(pos, kvr_packet_in_t, pi_list));
    }
    conn->undecrypt_count[level] = 0;
}

uint32_t undecrypt_total(const kvr_connection_t *conn) {
    uint32_t n = 0;
    for (uint32_t c : conn->undecrypt_count) {
        n += c;
    }
    return n;
}

// Settles once whether early data was accepted. Either result sets a flag that makes later calls
// return at the first test.
void early_data_outcome(kvr_connection_t *conn) {
    kvr_tls_t *tls = conn->tls;
    if (has_flag(conn, KVR_CONN_FLAG_0RTT_OK | KVR_CONN_FLAG_0RTT_REJ) || tls == nullptr) {
        return;
    }
    // A client that sent no early data has nothing to settle. A server goes on regardless, so that
    // 0-RTT packets waiting in its list are freed if early data is not accepted.
    if (!is_server(conn) && !has_flag(conn, KVR_CONN_FLAG_HAS_0RTT)) {
        return;
    }
    if (tls->type != KVR_TLS_TYPE_SERVER && !tls->resumption) {
        return;
    }
    if (kvr_tls_is_early_data_accepted(tls) == KVR_TLS_EARLY_DATA_ACCEPT) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|accept|");
        conn->conn_flag |= KVR_CONN_FLAG_0RTT_OK;
        kvr_conn_on_0rtt_accepted_streams(conn);
        kvr_conn_free_0rtt_datagrams(conn);
        return;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|reject|");
    conn->conn_flag |= KVR_CONN_FLAG_0RTT_REJ;
    if (is_server(conn)) {
        // The 0-RTT packets still waiting will not be read after a rejection, so they are released
        // now instead of at connection teardown.
        free_undecrypt_level(conn, KVR_ENC_LEV_0RTT);
        return;
    }
    // The 0-RTT datagrams and stream data kept for resending go out again
    // as 1-RTT with the datagram and stream layers.
    kvr_send_queue_drop_0rtt_packets(conn);
    kvr_conn_resend_0rtt_datagram(conn);
    // Data sent as 0-RTT was already added to the connection's flow control total. The count
    // restarts at zero before the streams are handled, so that resent bytes are not charged twice.
    conn->conn_flow_ctl.fc_data_sent = 0;
    kvr_conn_on_0rtt_rejected_streams(conn);
}

}  // namespace

bool kvr_conn_recv_is_ignorable(kvr_int_t ret) {
    return ret == -KVR_EIGNORE_PKT || ret == -KVR_EWAITING || ret == -KVR_EVERSION || ret == -KVR_EDECRYPT ||
           ret == -KVR_EILLPKT;
}

// Returns 0 when the datagram was used up or the rest of it was dropped for a harmless reason, and
// a negative code when the error concerns the connection. If given, processed counts only packets
// that went through completely, also when a later one fails.
kvr_int_t kvr_conn_process_datagram(kvr_connection_t *c, const unsigned char *buf, size_t size, kvr_usec_t recv_time,
                                    size_t *processed) {
    if (processed != nullptr) {
        *processed = 0;
    }
    if (buf == nullptr || size == 0) {
        return 0;
    }
    // One scratch buffer serves all packets of the datagram and is overwritten by each, so nothing
    // may keep a pointer into it beyond one round of the loop.
    unsigned char decode[KVR_DECODE_PAYLOAD_SIZE];
    kvr_cid_t first_dcid{};
    bool have_first = false;
    const unsigned char *pos = buf;
    const unsigned char *end = buf + size;
    while (pos < end) {
        kvr_packet_in_t pi{};
        kvr_packet_in_init(&pi, pos, static_cast<size_t>(end - pos), decode, sizeof(decode), recv_time);
        pi.datagram_size = size;
        pi.pi_path_id = KVR_PI_PATH_ID_UNSET;
        kvr_bool_t mismatch = KVR_FALSE;
        kvr_int_t ret = kvr_packet_process_single(c, &pi, have_first ? &first_dcid : nullptr, &mismatch);
        // Packets sharing a datagram must carry the same destination ID. The reference is the
        // first packet whose header could be read, even if it was skipped or could not be
        // decrypted.
        if (!have_first && (ret == 0 || skips_to_next_packet(ret))) {
            first_dcid = pi.pi_pkt.pkt_dcid;
            have_first = true;
        }
        const size_t consumed = consumed_bytes(pi, pos, end);
        record_stats(c, pi, consumed, size, ret);
        if (ret != 0) {
            if (mismatch) {
                kvr_log(c->log, KVR_LOG_INFO, "|ignore coalesced packet with different DCID|skip:%uz|", consumed);
            } else if (kvr_conn_recv_is_ignorable(ret)) {
                kvr_log(c->log, KVR_LOG_INFO, "|ignore err|%d|", ret);
            }
            // In a 1200-byte datagram with a 300-byte Initial and a 500-byte Handshake packet that
            // can't be decrypted, pos moves from 300 to 800 and the last 400 bytes still get their
            // turn. Without a known length there is no next start.
            if ((mismatch || skips_to_next_packet(ret)) && consumed > 0) {
                pos += consumed;
                continue;
            }
            if (mismatch || kvr_conn_recv_is_ignorable(ret)) {
                return 0;
            }
            kvr_log(c->log, KVR_LOG_ERROR, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", ret,
                    static_cast<const void *>(pos), static_cast<const void *>(buf), size);
            return ret;
        }
        ret = on_packet_processed(c, &pi);
        // A packet reported as processed without moving forward would be parsed again forever, so
        // this is turned into an error.
        if (ret == 0 && consumed == 0) {
            ret = -KVR_ESYS;
        }
        if (ret != 0) {
            kvr_log(c->log, KVR_LOG_ERROR, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", ret,
                    static_cast<const void *>(pos), static_cast<const void *>(buf), size);
            return ret;
        }
        if (processed != nullptr) {
            ++*processed;
        }
        pos += consumed;
    }
    return 0;
}

kvr_int_t kvr_conn_process_packet(kvr_connection_t *c, const unsigned char *packet_in_buf, size_t packet_in_size,
                                  kvr_usec_t recv_time) {
    return kvr_conn_process_datagram(c, packet_in_buf, packet_in_size, recv_time, nullptr);
}

// Keeps a packet whose keys are not there yet. The bytes are copied because the datagram buffer
// belongs to the caller; on success the list owns the copy, and on failure nothing is kept.
kvr_int_t kvr_conn_buff_undecrypt_packet_in(kvr_packet_in_t *packet_in, kvr_connection_t *conn,
                                            kvr_encrypt_level_t level) {
    if (level >= KVR_ENC_LEV_MAX) {
        return -KVR_EPARAM;
    }
    // Only this packet's bytes: what follows it in the datagram is processed now.
    const unsigned char *end = kvr_packet_in_end(packet_in);
    const size_t len = static_cast<size_t>(end - packet_in->buf);
    // A reference, so that the increment at the end reaches the connection's counter.
    uint32_t &count = conn->undecrypt_count[level];
    if (count >= KVR_UNDECRYPT_MAX_PER_LEVEL || len > KVR_UNDECRYPT_MAX_BYTES) {
        kvr_log(conn->log, KVR_LOG_WARN, "|delay|KVR_ELIMIT|undecrypt_count:%ud|encrypt_level:%d|buf_size:%uz|", count,
                static_cast<int>(level), len);
        return -KVR_ELIMIT;
    }
    if (!has_flag(conn, KVR_CONN_FLAG_DCID_OK) && undecrypt_total(conn) > KVR_UNDECRYPT_MAX_BEFORE_DCID_OK) {
        if (level == KVR_ENC_LEV_0RTT) {
            kvr_log(conn->log, KVR_LOG_WARN, "|0RTT reach buffer limit before DCID confirmed|");
        } else {
            kvr_log(conn->log, KVR_LOG_WARN, "|delay|KVR_ELIMIT|undecrypt_count:%ud|encrypt_level:%d|buf_size:%uz|",
                    count, static_cast<int>(level), len);
        }
        return -KVR_ELIMIT;
    }
    auto *copy = static_cast<kvr_packet_in_t *>(kvr_calloc(1, sizeof(kvr_packet_in_t)));
    // A request for zero bytes may yield a null pointer, which would look like running out of
    // memory; hence at least one byte.
    auto *bytes = static_cast<unsigned char *>(kvr_malloc(len != 0 ? len : 1));
    if (copy == nullptr || bytes == nullptr) {
        kvr_free(copy);
        kvr_free(bytes);
        return -KVR_EMALLOC;
    }
    std::memcpy(bytes, packet_in->buf, len);
    *copy = *packet_in;
    // The structure copy still points into the caller's datagram and scratch buffer. Each of these
    // pointers is redirected to the copied bytes or cleared, and last now marks the end of this
    // one packet.
    copy->buf = bytes;
    copy->buf_size = len;
    copy->decode_payload = nullptr;
    copy->decode_payload_size = 0;
    copy->pos = bytes;
    copy->last = bytes + len;
    // Adding at the tail keeps arrival order, which the replay follows by taking from the head.
    kvr_list_add_tail(&copy->pi_list, &conn->undecrypt_packet_in[level]);
    count++;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|====>|delay|undecrypt_count:%ud|encrypt_level:%d|", count,
            static_cast<int>(level));
    return 0;
}

// Replays waiting packets through the normal receive path with their original arrival time, so ACK
// delays and timers count from the real arrival. A packet that is merely ignorable yields 0 there
// and is destroyed.
kvr_int_t kvr_conn_process_undecrypt_packet_in(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    if (level >= KVR_ENC_LEV_MAX) {
        return -KVR_EPARAM;
    }
    kvr_list_head_t *head = &conn->undecrypt_packet_in[level];
    // Only what waits now: a packet buffered again while replaying waits
    // for the next replay.
    for (uint32_t n = conn->undecrypt_count[level]; n > 0 && !kvr_list_empty(head); n--) {
        // With A, B and C waiting and B still unreadable, B's copy goes to the tail while the
        // original is destroyed. The count goes 3, 2, then 3 and back to 2, then 1, and the loop
        // ends after three rounds with B left.
        kvr_list_head_t *node = head->next;
        kvr_packet_in_t *pi = kvr_list_entry(node, kvr_packet_in_t, pi_list);
        // Unlinked before processing, so that free_undecrypt_level, should it run meanwhile, can't
        // destroy the packet in use.
        kvr_list_del_init(node);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|delay|undecrypt_count:%ud|encrypt_level:%d|", conn->undecrypt_count[level],
                static_cast<int>(level));
        const kvr_int_t ret = kvr_conn_process_packet(conn, pi->buf, pi->buf_size, pi->pkt_recv_time);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_packet_process error|ret:%d|", ret);
            // Back to the front, keeping the order. The count was not lowered yet, so it still
            // matches the list.
            kvr_list_add(node, head);
            return ret;
        }
        kvr_packet_in_destroy(pi);
        // free_undecrypt_level may have set the count to zero during processing; subtracting from
        // that would wrap the unsigned value.
        if (conn->undecrypt_count[level] > 0) {
            conn->undecrypt_count[level]--;
        }
    }
    return 0;
}

void kvr_conn_process_undecrypt_packets(kvr_connection_t *conn) {
    // 1-RTT packets wait for the completed handshake and not merely for the read key, because
    // before that the peer is not yet authenticated. The other two levels need only their key.
    if (has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_COMPLETED) && conn->undecrypt_count[KVR_ENC_LEV_1RTT] > 0) {
        kvr_conn_process_undecrypt_packet_in(conn, KVR_ENC_LEV_1RTT);
    }
    if (conn->tls != nullptr && conn->undecrypt_count[KVR_ENC_LEV_0RTT] > 0 &&
        kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_0RTT, KVR_KEY_TYPE_RX_READ)) {
        kvr_conn_process_undecrypt_packet_in(conn, KVR_ENC_LEV_0RTT);
    }
    if (conn->tls != nullptr && conn->undecrypt_count[KVR_ENC_LEV_HSK] > 0 &&
        kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_RX_READ)) {
        kvr_conn_process_undecrypt_packet_in(conn, KVR_ENC_LEV_HSK);
    }
}

void kvr_conn_buff_1rtt_packet(kvr_connection_t *conn, kvr_packet_out_t *po) {
    kvr_send_queue_move_to_tail(&po->po_list, &conn->conn_send_queue->sndq_buff_1rtt_packets);
    if (!has_flag(conn, KVR_CONN_FLAG_DCID_OK)) {
        // Marks a packet whose header was built with a provisional destination ID, so that
        // kvr_conn_write_buffed_1rtt_packets knows to rewrite it.
        po->po_flag |= KVR_POF_DCID_NOT_DONE;
    }
}

void kvr_conn_write_buffed_1rtt_packets(kvr_connection_t *conn) {
    if (!has_flag(conn, KVR_CONN_FLAG_CAN_SEND_1RTT)) {
        return;
    }
    kvr_send_queue_t *q = conn->conn_send_queue;
    uint64_t total = 0;
    kvr_list_head_t *pos, *next;
    // Each packet leaves this list inside the loop, so the safe form is needed. Moving from front
    // to tail keeps the order in which they were held back.
    kvr_list_for_each_safe(pos, next, &q->sndq_buff_1rtt_packets) {
        auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
        if (po->po_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER && (po->po_flag & KVR_POF_DCID_NOT_DONE)) {
            // The confirmed ID may have another length: the header is rebuilt.
            if (kvr_short_packet_update_dcid(po, &conn->dcid_set.current_dcid) == 0) {
                po->po_flag &= ~KVR_POF_DCID_NOT_DONE;
            }
        }
        kvr_send_queue_move_to_tail(pos, &q->sndq_send_packets);
        total++;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|total:%ui|", total);
}

// Two separate milestones: being able to send 1-RTT data, which needs only the write key, and
// completing the handshake. A server usually reaches the first while it still waits for the
// client's last message.
kvr_int_t kvr_conn_check_handshake_complete(kvr_connection_t *conn) {
    kvr_tls_t *tls = conn->tls;
    if (!has_flag(conn, KVR_CONN_FLAG_CAN_SEND_1RTT) && tls != nullptr &&
        kvr_tls_is_key_ready(tls, KVR_ENC_LEV_1RTT, KVR_KEY_TYPE_TX_WRITE)) {
        kvr_log(conn->log, KVR_LOG_INFO, "|keys are ready, can send 1rtt now|");
        conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
        kvr_datagram_record_mss(conn);
    }
    // Handshake CRYPTO data alone is not a finished handshake: TLS must say so.
    const bool tls_done = tls != nullptr && (tls->flag & KVR_TLS_FLAG_HSK_COMPLETED) != 0;
    if (!has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_COMPLETED) && conn->conn_state == KVR_CONN_STATE_ESTABED &&
        tls_done) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|HANDSHAKE_COMPLETED|conn:%p|", static_cast<void *>(conn));
        // Sets the completed flag as its first act, so this block is entered once per connection.
        // If it fails, the application is not told that the handshake finished.
        if (kvr_conn_handshake_complete(conn) != 0) {
            return 0;
        }
        if (conn->app_proto_cbs != nullptr && conn->app_proto_cbs->conn_cbs.conn_handshake_finished != nullptr) {
            // Lives until the end of the block and so covers the callback, marking the engine as
            // being inside application code.
            kvr_engine_callback_scope in_cb(conn->engine);
            conn->app_proto_cbs->conn_cbs.conn_handshake_finished(conn, conn->user_data, conn->proto_data);
        }
    }
    return 0;
}

kvr_int_t kvr_conn_handshake_complete(kvr_connection_t *conn) {
    conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED;
    if (is_server(conn)) {
        if (!has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|handshake confirmed|conn:%p|", static_cast<void *>(conn));
            // A server's handshake is confirmed as soon as it is complete, so the Handshake keys
            // can go right away.
            conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
            kvr_conn_discard_space_keys(conn, KVR_ENC_LEV_HSK);
        }
        kvr_int_t ret = kvr_write_handshake_done_frame_to_packet(conn);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_WARN, "|write_handshake_done err|");
            return ret;
        }
        // A client that showed no valid token gets one for its next connection, as does one whose
        // token is due for renewal. This is only a convenience, so a failure is logged and
        // completion goes on, unlike with HANDSHAKE_DONE.
        if (!has_flag(conn, KVR_CONN_FLAG_TOKEN_OK) || has_flag(conn, KVR_CONN_FLAG_UPDATE_NEW_TOKEN)) {
            ret = kvr_write_new_token_to_packet(conn);
            if (ret != 0) {
                kvr_log(conn->log, KVR_LOG_WARN, "|write_new_token err|%d|", ret);
            }
        }
    } else {
        const char *alpn = nullptr;
        size_t alpn_len = 0;
        if (conn->tls != nullptr) {
            kvr_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
        }
        // QUIC requires an agreed application protocol. Without one the error is recorded on the
        // connection and neither early data nor path MTU discovery is started.
        if (alpn == nullptr || alpn_len == 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|handshake completed without ALPN|");
            kvr_conn_record_error(conn, KVR_NO_APPLICATION_PROTOCOL);
            return -KVR_EPROTO;
        }
        kvr_send_queue_drop_initial_packets(conn);
    }
    early_data_outcome(conn);
    kvr_conn_try_to_enable_pmtud(conn);
    return 0;
}

void kvr_conn_addr_validated(kvr_connection_t *c) {
    c->conn_flag |= KVR_CONN_FLAG_ADDR_VALIDATED;
    kvr_log(c->log, KVR_LOG_INFO, "|Address Validated|conn:%p|role:%d|", static_cast<void *>(c),
            static_cast<int>(c->conn_type));
}

void kvr_conn_process_packet_recved_path(kvr_connection_t *conn, kvr_cid_t *scid, size_t packet_in_size,
                                         kvr_usec_t recv_time) {
    kvr_path_ctx_t *path = conn->enable_multipath == KVR_CONN_ENABLE_MP ? kvr_conn_find_path_by_scid(conn, scid)
                                                                        : conn->conn_initial_path;
    if (path == nullptr || path->path_send_ctl == nullptr) {
        char hex[KVR_CID_STR_LEN];
        kvr_log(conn->log, KVR_LOG_INFO, "|ignore unknown path|scid:%s|", kvr_cid_hex(scid, hex));
        return;
    }
    // Received bytes are counted before the state is tested, so a path still being validated gets
    // its credit too, but its idle timer is not started.
    kvr_send_ctl_on_dgram_received(path->path_send_ctl, packet_in_size);
    if (path->path_state == KVR_PATH_STATE_VALIDATING) {
        return;
    }
    // The timeout is held in milliseconds while timers run in microseconds: 30,000 ms becomes
    // 30,000,000. Each datagram restarts the interval from its arrival time.
    const kvr_usec_t interval = kvr_msec_to_usec(kvr_conn_idle_timeout_ms(conn));
    kvr_timer_manager_t *m = &path->path_send_ctl->path_timer_manager;
    kvr_timer_set(m, KVR_TIMER_PATH_IDLE, recv_time, interval);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|type:%s|expire:%ui|now:%ui|interv:%ui|", kvr_timer_type_2_str(KVR_TIMER_PATH_IDLE),
            kvr_timer_get_expire(m, KVR_TIMER_PATH_IDLE), recv_time, interval);
}

void kvr_maybe_should_ack(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_pn_ctl_t *pn_ctl,
                          kvr_pkt_num_space_t pns, bool out_of_order, kvr_usec_t now) {
    (void)pn_ctl;
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    // The cast also catches a negative value, which turns into a large unsigned one. Past this
    // test pns is a valid index for the arrays below.
    if (ctl == nullptr || static_cast<unsigned>(pns) >= KVR_PNS_N) {
        return;
    }
    // Relies on the ACK timers being declared in the same order as the packet number spaces. The
    // path flags follow the same scheme, shifted left by pns.
    const auto timer = static_cast<kvr_timer_type_t>(KVR_TIMER_ACK_INIT + static_cast<int>(pns));
    kvr_timer_manager_t *m = &ctl->path_timer_manager;
    // Gathers all inputs so that kvr_ack_decide only judges and this function alone applies the
    // result. An action other than the two handled below changes nothing.
    kvr_ack_decision_input_t in{};
    in.log = conn->log;
    in.pns = pns;
    in.path_id = path->path_id;
    in.already_should_ack = (path->path_flag & (KVR_PATH_FLAG_SHOULD_ACK_INIT << static_cast<unsigned>(pns))) != 0;
    in.can_send_1rtt = has_flag(conn, KVR_CONN_FLAG_CAN_SEND_1RTT);
    in.hsk_tx_key_ready =
        conn->tls != nullptr && kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_HSK, KVR_KEY_TYPE_TX_WRITE);
    in.handshake_confirmed = has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED);
    in.adaptive_ack_frequency = conn->conn_settings.adaptive_ack_frequency != 0;
    in.out_of_order = out_of_order;
    in.ack_timer_armed = kvr_timer_is_set(m, timer);
    in.ack_frequency = conn->conn_settings.ack_frequency;
    in.ack_eliciting_pkt = ctl->ctl_ack_eliciting_pkt[pns];
    in.ack_sent_cnt = ctl->ctl_ack_sent_cnt;
    in.max_ack_delay_ms = conn->local_settings.max_ack_delay;
    in.now = now;
    const kvr_ack_decision_t d = kvr_ack_decide(&in);
    if (d.action == KVR_ACK_DECISION_ARM_TIMER) {
        // The decision holds an absolute time while the timer takes an interval: with now at
        // 1,000,000 and expiry at 1,025,000 it is set for 25,000 microseconds.
        kvr_timer_set(m, timer, now, d.timer_expire - now);
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|path:%ui|set ack timer|ack_eliciting_pkt:%ud|pns:%d|flag:%s|now:%ui|max_ack_delay:%ui|",
                path->path_id, in.ack_eliciting_pkt, static_cast<int>(pns),
                kvr_conn_flag_2_str(conn, conn->conn_flag), now, in.max_ack_delay_ms);
    } else if (d.action == KVR_ACK_DECISION_ACK_NOW) {
        // The request is noted on both the path and the connection. The pending timer is then
        // stopped, as it would otherwise ask for the same acknowledgement again.
        path->path_flag |= d.path_flag;
        conn->ack_flag |= d.ack_flag_bit;
        kvr_timer_unset(m, timer);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|yes|path:%ui|out_of_order:%d|ack_eliciting_pkt:%ud|pns:%d|flag:%s|ack_freq:%ud|",
                path->path_id, static_cast<int>(out_of_order), in.ack_eliciting_pkt, static_cast<int>(pns),
                kvr_conn_flag_2_str(conn, conn->conn_flag), d.ack_freq);
    }
}
