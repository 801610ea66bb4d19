/*
 * Opens one packet of a received datagram at a time and seals packets on their way out. Receiving
 * runs in stages: the header is parsed and its connection ID compared, a gate opens, buffers or
 * drops the packet, then decryption, the duplicate check and the frame handlers follow. Nearly
 * every stage works through pos and last of the packet, which frame first the datagram bytes and
 * later the plaintext. Sealing writes into a separate buffer and counts 1-RTT packets. Both
 * directions share the connection's key update context, so a key change started on one side shows
 * in the other.
 */
#include "src/transport/recv/kvr_packet_process.h"

#include <cstring>

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

constexpr unsigned char KVR_LONG_HEADER_FORM = 0x80;
constexpr unsigned char KVR_HEADER_FIXED_BIT = 0x40;
constexpr unsigned char KVR_KEY_PHASE = 0x04;
// The low two bits of the unprotected first byte hold the packet number length less one, so 0
// means one byte and 3 means four.
constexpr unsigned char KVR_PN_LEN_BITS = 0x03;
constexpr size_t KVR_PN_MAX_LEN = 4;
// The longest protected header (Initial with the largest token) with its
// packet number and the header-protection sample behind it.
constexpr size_t KVR_HEADER_COPY_MAX =
    1 + 4 + 1 + KVR_MAX_CID_LEN + 1 + KVR_MAX_CID_LEN + 8 + KVR_MAX_TOKEN_LEN + 8 + KVR_PN_MAX_LEN + KVR_HP_SAMPLE_LEN;

bool is_server(const kvr_connection_t *conn) { return conn->conn_type == KVR_CONN_TYPE_SERVER; }

bool has_flag(const kvr_connection_t *conn, kvr_conn_flag_t f) { return (conn->conn_flag & f) != 0; }

// A connection without TLS counts as having no key, so callers need no null check of their own.
kvr_bool_t read_key_ready(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    return conn->tls != nullptr ? kvr_tls_is_key_ready(conn->tls, level, KVR_KEY_TYPE_RX_READ) : KVR_FALSE;
}

const unsigned char *packet_end(const kvr_packet_in_t *pi) { return kvr_packet_in_end(pi); }

// A packet that is not processed now still takes its bytes, so the rest of
// the datagram is reached.
kvr_int_t skip_packet(kvr_packet_in_t *pi, kvr_int_t ret) {
    // The end is worked out from buf, not from pos, so this also holds after decryption has
    // pointed pos and last at the plaintext buffer.
    pi->pos = pi->last = packet_end(pi);
    return ret;
}

// An unset ID means the initial path, and ID 0 falls back to it when the lookup finds nothing.
// Another unknown ID gives null, which makes decryption fail. Decryption and the duplicate check
// both resolve the path here, so they use the same packet number state.
kvr_path_ctx_t *packet_path(kvr_connection_t *conn, const kvr_packet_in_t *pi) {
    if (pi->pi_path_id != KVR_PI_PATH_ID_UNSET) {
        kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, pi->pi_path_id);
        if (path != nullptr) {
            return path;
        }
    }
    return pi->pi_path_id == 0 || pi->pi_path_id == KVR_PI_PATH_ID_UNSET ? conn->conn_initial_path : nullptr;
}

bool dcid_equal(const kvr_cid_t *a, const kvr_cid_t *b) {
    return a->cid_len == b->cid_len && std::memcmp(a->cid_buf, b->cid_buf, a->cid_len) == 0;
}

// Sealing and opening both take the nonce's path part from here, and it has to match the peer's or
// authentication fails. Without multipath it is 0 whatever the path; with it the low 32 bits
// count, so 0x100000002 gives 2.
uint64_t nonce_path_id(const kvr_connection_t *conn, uint64_t path_id) {
    return conn->enable_multipath == KVR_CONN_ENABLE_MP ? (path_id & 0xffffffffu) : 0;
}

// Long and short header parsing with the connection's parse context, and
// what the parsers reported applied to the connection.
kvr_int_t parse_header(kvr_connection_t *conn, kvr_packet_in_t *pi, const kvr_cid_t *first_dcid,
                       kvr_bool_t *dcid_mismatch) {
    const unsigned char b0 = *pi->pos;
    kvr_packet_parse_ctx_t ctx;
    kvr_conn_packet_parse_ctx_init(conn, &ctx);
    // A later short header is compared before its parser looks the ID up,
    // which may mark it used.
    if (first_dcid != nullptr && !(b0 & KVR_LONG_HEADER_FORM)) {
        // A short header does not carry the length of its ID, so the local ID length from the
        // parse context decides how many bytes to compare. If the packet is too short for that,
        // the comparison is passed over and the parser judges the packet.
        kvr_reader r = kvr_packet_in_reader(pi);
        const unsigned char *id = nullptr;
        if (r.skip(1) && r.bytes(id, ctx.local_cid_len) &&
            (ctx.local_cid_len != first_dcid->cid_len || std::memcmp(id, first_dcid->cid_buf, ctx.local_cid_len) != 0)) {
            kvr_cid_t cur{};
            kvr_cid_set(&cur, id, ctx.local_cid_len);
            char first[KVR_CID_STR_LEN];
            char now[KVR_CID_STR_LEN];
            kvr_log(conn->log, KVR_LOG_WARN, "|ignore coalesced packet with different DCID|first:%s|current:%s|",
                    kvr_cid_hex(first_dcid, first), kvr_cid_hex(&cur, now));
            *dcid_mismatch = KVR_TRUE;
            // A short header has no Length field, so there is no later packet to find: the rest of
            // the datagram goes with it.
            pi->pos = pi->last = pi->buf + pi->buf_size;
            return -KVR_EIGNORE_PKT;
        }
    }
    kvr_int_t ret;
    if (b0 & KVR_LONG_HEADER_FORM) {
        ret = kvr_packet_parse_long_header(&ctx, pi);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_INFO, "|kvr_packet_parse_long_header error:%d|", ret);
        }
    } else {
        ret = kvr_packet_parse_short_header(&ctx, pi);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_INFO, "|kvr_packet_parse_short_header error:%d|", ret);
        }
    }
    // Retry and Version Negotiation have no Length field either, so a mismatch there must consume
    // the whole buffer instead of stopping at a computed packet end.
    const bool special = pi->pi_pkt.pkt_type == KVR_PTYPE_RETRY ||
                         pi->pi_pkt.pkt_type == KVR_PTYPE_VERSION_NEGOTIATION;
    if (ret == 0 && first_dcid != nullptr && !dcid_equal(&pi->pi_pkt.pkt_dcid, first_dcid)) {
        char first[KVR_CID_STR_LEN];
        char cur[KVR_CID_STR_LEN];
        kvr_log(conn->log, KVR_LOG_WARN, "|ignore coalesced packet with different DCID|first:%s|current:%s|",
                kvr_cid_hex(first_dcid, first), kvr_cid_hex(&pi->pi_pkt.pkt_dcid, cur));
        if (dcid_mismatch != nullptr) {
            *dcid_mismatch = KVR_TRUE;
        }
        // Nothing of a packet for another connection ID reaches the connection.
        if (special) {
            pi->pos = pi->last = pi->buf + pi->buf_size;
            return -KVR_EIGNORE_PKT;
        }
        // Other long headers state their Length, so just this packet is stepped over and the next
        // one in the datagram can still be read.
        return skip_packet(pi, -KVR_EIGNORE_PKT);
    }
    // The parsers' reports are applied for the first packet even when it
    // failed (a Version Negotiation to send, a client's abort).
    if (ret == 0 || first_dcid == nullptr) {
        const kvr_int_t applied = kvr_conn_apply_packet_parse_ctx(conn, &ctx);
        // A parse error outranks the result of applying the reports; that result counts when
        // parsing itself went well.
        if (ret == 0) {
            ret = applied;
        }
    }
    // Runs after the reports are applied and found good, so a Retry that failed to parse or apply
    // leaves the connection's Retry handling untouched.
    if (ret == 0 && ctx.retry_accepted) {
        ret = kvr_conn_on_recv_retry(conn, &pi->pi_pkt.pkt_scid);
    }
    return ret;
}

// Decides whether a parsed packet can be opened now.
kvr_int_t gate_packet(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    // The result is 0 to open the packet now, -KVR_EWAITING when it was handed to the buffer for
    // its level, and -KVR_EIGNORE_PKT when it is dropped. Buffering comes before skip_packet in
    // each case, while pos and last have not yet been moved to the packet's end.
    switch (pi->pi_pkt.pkt_type) {
    case KVR_PTYPE_SHORT_HEADER:
        // The test is for handshake completion, not for key readiness: 1-RTT read keys may exist
        // earlier, yet data must wait until the handshake is complete.
        if (has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_COMPLETED)) {
            return 0;
        }
        kvr_log(conn->log, KVR_LOG_WARN, "|delay|buff 1RTT packet before handshake completed|");
        kvr_conn_buff_undecrypt_packet_in(pi, conn, KVR_ENC_LEV_1RTT);
        return skip_packet(pi, -KVR_EWAITING);
    case KVR_PTYPE_HSK:
        if (read_key_ready(conn, KVR_ENC_LEV_HSK)) {
            return 0;
        }
        // Confirmed: the Handshake keys are gone for good, so nothing sent
        // with them can ever be opened (kept, it would be replayed forever).
        if (has_flag(conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|discard HSK packet after handshake keys discarded|");
            return skip_packet(pi, -KVR_EIGNORE_PKT);
        }
        kvr_log(conn->log, KVR_LOG_INFO, "|delay|buff HSK before hs_rx_key_ready|");
        kvr_conn_buff_undecrypt_packet_in(pi, conn, KVR_ENC_LEV_HSK);
        return skip_packet(pi, -KVR_EWAITING);
    case KVR_PTYPE_0RTT:
        if (!is_server(conn)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|discard 0-RTT packet received by client|RFC 9001 5.6|");
            return skip_packet(pi, -KVR_EIGNORE_PKT);
        }
        // Set before the key check, so a 0-RTT packet that is merely buffered also marks the
        // connection.
        conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
        if (read_key_ready(conn, KVR_ENC_LEV_0RTT)) {
            return 0;
        }
        kvr_log(conn->log, KVR_LOG_INFO, "|delay|buff 0RTT before 0rtt_key_ready|");
        kvr_conn_buff_undecrypt_packet_in(pi, conn, KVR_ENC_LEV_0RTT);
        return skip_packet(pi, -KVR_EWAITING);
    case KVR_PTYPE_INIT:
        // This relies on the numeric order of the connection states: each state above the named
        // one refuses Initials.
        if (conn->conn_state > KVR_CONN_STATE_CLIENT_INITIAL_RECVD) {
            kvr_log(conn->log, KVR_LOG_INFO, "|initial packet should be discarded|curr_stat:%d|",
                    static_cast<int>(conn->conn_state));
            return skip_packet(pi, -KVR_EIGNORE_PKT);
        }
        // Once the client's ID is settled, Initials naming another source
        // ID are not this client's.
        if (is_server(conn) && has_flag(conn, KVR_CONN_FLAG_DCID_OK) &&
            !dcid_equal(&pi->pi_pkt.pkt_scid, &conn->dcid_set.current_dcid)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|initial with another scid after dcid confirmed|");
            return skip_packet(pi, -KVR_EIGNORE_PKT);
        }
        // Accepting comes before the key check below, which looks at the TLS state as accepting
        // left it. An ignorable refusal steps over this packet; another error goes up unchanged,
        // with pos and last as accepting left them.
        if (is_server(conn) && !has_flag(conn, KVR_CONN_FLAG_SERVER_ACCEPT)) {
            const kvr_int_t ret = kvr_conn_server_accept(conn, pi);
            if (ret != 0) {
                return ret == -KVR_EIGNORE_PKT ? skip_packet(pi, ret) : ret;
            }
        }
        // Initial keys already dropped: a late copy is no longer readable.
        if (conn->tls != nullptr && !read_key_ready(conn, KVR_ENC_LEV_INIT)) {
            kvr_log(conn->log, KVR_LOG_INFO, "|initial keys discarded|");
            return skip_packet(pi, -KVR_EIGNORE_PKT);
        }
        return 0;
    // Retry and Version Negotiation pass here because they need no key; kvr_packet_process_single
    // ends them before decryption.
    default:
        return 0;
    }
}

kvr_int_t parse_and_gate(kvr_connection_t *conn, kvr_packet_in_t *pi, const kvr_cid_t *first_dcid,
                         kvr_bool_t *dcid_mismatch) {
    if (pi->pos == nullptr || pi->pos >= pi->last) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_packet_parse_short_header error:%d|", -1);
        return -KVR_EILLPKT;
    }
    const unsigned char b0 = *pi->pos;
    // A packet is turned away here when both bits are clear, as with a first byte of 0x00. Version
    // Negotiation may leave the fixed bit clear, so 0x80 goes on to the long header parser. With
    // no known type there is no length to trust, so all remaining bytes are consumed.
    if ((b0 & (KVR_LONG_HEADER_FORM | KVR_HEADER_FIXED_BIT)) == 0) {
        kvr_log(conn->log, KVR_LOG_INFO, "unknown packet type, first byte[%d], skip all buf, skip length: %d",
                static_cast<int>(b0), static_cast<int>(pi->last - pi->pos));
        pi->pos = pi->last;
        return -KVR_EIGNORE_PKT;
    }
    const kvr_int_t ret = parse_header(conn, pi, first_dcid, dcid_mismatch);
    if (ret != 0) {
        return ret;
    }
    return gate_packet(conn, pi);
}

void log_decrypt_key_error(kvr_connection_t *conn, kvr_key_type_t type) {
    if (type == KVR_KEY_TYPE_RX_READ) {
        kvr_log(conn->log, KVR_LOG_INFO, "|kvr_tls_update_rx_keys error|");
    } else {
        kvr_log(conn->log, KVR_LOG_INFO, "|kvr_tls_update_tx_keys error|");
    }
}

// The largest number the peer acknowledged in the Application space over
// every path; none when no ACK arrived.
bool largest_app_acked(kvr_connection_t *conn, kvr_packet_number_t *largest) {
    // When nothing was acknowledged the output is left as it was, so callers must test the result
    // before reading it. With paths at 12, none and 40 the answer is 40.
    bool found = false;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        const kvr_path_ctx_t *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        const kvr_send_ctl_t *ctl = path->path_send_ctl;
        if (ctl == nullptr || ctl->ctl_largest_acked[KVR_PNS_APP_DATA] == KVR_SEND_CTL_PN_NONE) {
            continue;
        }
        if (!found || ctl->ctl_largest_acked[KVR_PNS_APP_DATA] > *largest) {
            *largest = ctl->ctl_largest_acked[KVR_PNS_APP_DATA];
            found = true;
        }
    }
    return found;
}

// An update starts this far ahead of the confidentiality limit, so packets
// keep flowing while the peer takes the new keys.
constexpr uint64_t key_update_start(uint64_t limit) { return limit - (limit >> 4); }

}  // namespace

// Length counts from the packet number, so the end is its offset plus Length, held within the
// buffer. With 1200 bytes and offset 30, Length 500 ends at 530, while 1190 would reach 1220 and
// gives 1200. Clamping Length first keeps the subtraction from wrapping.
const unsigned char *kvr_packet_in_end(const kvr_packet_in_t *pi) {
    const size_t off = pi->pi_pkt.pkt_num_offset;
    const size_t len = pi->pi_pkt.length <= pi->buf_size ? static_cast<size_t>(pi->pi_pkt.length) : pi->buf_size;
    return off <= pi->buf_size - len ? pi->buf + off + len : pi->buf + pi->buf_size;
}

kvr_int_t kvr_packet_parse_single(kvr_connection_t *conn, kvr_packet_in_t *packet_in) {
    // With no first ID there is nothing to compare, and the parser's reports are applied even if
    // parsing fails. Decryption is left to the caller.
    return parse_and_gate(conn, packet_in, nullptr, nullptr);
}

kvr_int_t kvr_packet_process_single(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const kvr_cid_t *first_dcid,
                                    kvr_bool_t *dcid_mismatch) {
    // A packet behind the first needs somewhere to report a mismatch, because the early short
    // header comparison writes the flag without testing the pointer.
    if (first_dcid != nullptr && dcid_mismatch == nullptr) {
        return -KVR_EPARAM;
    }
    const kvr_int_t ret = parse_and_gate(conn, packet_in, first_dcid, dcid_mismatch);
    if (ret != 0) {
        return ret;
    }
    // Neither type has a protected payload or packet number; parsing has done all the work, and
    // the rest of the datagram is consumed.
    if (packet_in->pi_pkt.pkt_type == KVR_PTYPE_RETRY ||
        packet_in->pi_pkt.pkt_type == KVR_PTYPE_VERSION_NEGOTIATION) {
        packet_in->pos = packet_in->last = packet_in->buf + packet_in->buf_size;
        return 0;
    }
    return kvr_packet_decrypt_single(conn, packet_in);
}

kvr_int_t kvr_packet_decrypt(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    kvr_packet_t *pkt = &pi->pi_pkt;
    kvr_tls_t *tls = conn->tls;
    const kvr_encrypt_level_t level = kvr_packet_type_to_enc_level(pkt->pkt_type);
    // Early data that TLS has not accepted gets its own code, so the caller can drop the packet
    // without counting it as a failed decryption.
    if (pkt->pkt_type == KVR_PTYPE_0RTT &&
        (tls == nullptr || kvr_tls_is_early_data_accepted(tls) != KVR_TLS_EARLY_DATA_ACCEPT)) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|early data not decrypt|");
        return -KVR_TLS_DATA_REJECT;
    }
    // The level is checked against the array size before it is used as an index.
    kvr_crypto_t *crypto = tls != nullptr && level < KVR_ENC_LEV_MAX ? tls->crypto[level] : nullptr;
    if (crypto == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto not initialized|level:%d|", static_cast<int>(level));
        return -KVR_TLS_INVALID_STATE;
    }

    // Header protection comes off a private copy, which then serves as the
    // associated data: the received datagram stays as it came.
    const unsigned char *end = packet_end(pi);
    const size_t pn_off = pkt->pkt_num_offset;
    // Measured from buf to this packet's own end, so bytes of a following coalesced packet stay
    // out of the ciphertext.
    const size_t pkt_len = static_cast<size_t>(end - pi->buf);
    if (pn_off >= pkt_len || pn_off + KVR_PN_MAX_LEN + KVR_HP_SAMPLE_LEN > KVR_HEADER_COPY_MAX) {
        return -KVR_EILLPKT;
    }
    unsigned char hdr[KVR_HEADER_COPY_MAX];
    // The copy needs the header, up to four packet number bytes and the sample, no more. A shorter
    // packet gives a shorter copy, and its real end is passed on as the limit for the sample.
    const size_t copy_len = std::min(pkt_len, pn_off + KVR_PN_MAX_LEN + KVR_HP_SAMPLE_LEN);
    std::memcpy(hdr, pi->buf, copy_len);
    kvr_int_t ret = kvr_crypto_decrypt_header(crypto, pkt->pkt_type, hdr, hdr + pn_off, hdr + copy_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_INFO, "|remove header protection error|ret:%d|", ret);
        return ret;
    }

    kvr_path_ctx_t *path = packet_path(conn, pi);
    if (path == nullptr || path->path_pn_ctl == nullptr) {
        kvr_log(conn->log, KVR_LOG_INFO, "|path:%ui|does not exist|", pi->pi_path_id);
        return -KVR_EMP_PATH_NOT_FOUND;
    }
    // The number has to be read from the unprotected copy, so a second packet structure points
    // there. Results land in that structure, which is why the number and flags are carried back
    // below.
    kvr_packet_in_t view = *pi;
    view.buf = hdr;
    view.buf_size = copy_len;
    kvr_packet_in_check_reinjected(&view, KVR_FALSE);  // no marking agreement between peers yet
    // The wire holds just the low bytes of the number, and the largest one received in this space
    // restores the rest: after 1000, a single byte 234 stands for 1002.
    ret = kvr_packet_parse_pkt_num(&view, kvr_pn_ctl_largest_received(path->path_pn_ctl, pkt->pkt_pns));
    if (ret != 0) {
        return ret;
    }
    pkt->pkt_num = view.pi_pkt.pkt_num;
    pi->pi_flag = view.pi_flag;
    const size_t pn_len = (hdr[0] & KVR_PN_LEN_BITS) + 1;
    const size_t header_len = pn_off + pn_len;

    kvr_key_update_ctx_t &ku = conn->key_update_ctx;
    const bool short_hdr = pkt->pkt_type == KVR_PTYPE_SHORT_HEADER;
    // In a long header the same bit does not mean a key phase, so those packets use 0. The bit
    // must come from the copy, as it is still masked in the received bytes.
    const uint32_t key_phase = short_hdr && (hdr[0] & KVR_KEY_PHASE) ? 1 : 0;
    // A differing phase bit alone is not enough. If the current phase is 0 and began at 100,
    // packet 120 with phase 1 calls for the next read keys, but packet 90 with phase 1 belongs to
    // the previous ones. An update still unconfirmed must not trigger another.
    if (short_hdr && key_phase != ku.next_in_key_phase && pkt->pkt_num > ku.first_recv_pktno &&
        kvr_tls_is_key_update_confirmed(tls)) {
        // The peer started an update: the next read keys now, the write
        // keys once a packet opened with them.
        if (kvr_tls_update_1rtt_keys(tls, KVR_KEY_TYPE_RX_READ) != 0) {
            log_decrypt_key_error(conn, KVR_KEY_TYPE_RX_READ);
            return -KVR_TLS_UPDATE_KEY_ERROR;
        }
    }

    const uint64_t npid = nonce_path_id(conn, pi->pi_path_id);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|decryption nonce|path_id:%ui|pn:%ui|", npid, pkt->pkt_num);
    size_t out_len = 0;
    // The unprotected header is the associated data and the ciphertext is read from the datagram,
    // tag included. With the number at offset 20, two bytes long, and a packet of 1200 bytes, 1178
    // bytes are passed for decryption.
    ret = kvr_crypto_decrypt_payload(crypto, pkt->pkt_num, key_phase, npid, hdr, header_len, pi->buf + header_len,
                                     pkt_len - header_len, pi->decode_payload, pi->decode_payload_size, &out_len);
    if (ret != 0) {
        if (kvr_tls_is_key_update_confirmed(tls)) {
            kvr_log(conn->log, KVR_LOG_WARN, "|kvr_tls_decrypt_payload error|");
            return ret;
        }
        kvr_log(conn->log, KVR_LOG_WARN, "|kvr_tls_decrypt_payload error when keyupdate|");
        return -KVR_TLS_DECRYPT_WHEN_KU_ERROR;
    }
    // From here pos and last frame the plaintext; a caller that still needs the datagram position
    // must have saved it beforehand.
    pi->pos = pi->decode_payload;
    pi->last = pi->decode_payload + out_len;
    pi->decode_payload_len = out_len;

    // Reached after authentication succeeded, which proves the peer holds the new keys. Moving the
    // write keys earlier would let a forged phase bit change what this side sends.
    if (short_hdr && key_phase != ku.next_in_key_phase && !kvr_tls_is_key_update_confirmed(tls)) {
        ret = kvr_tls_update_1rtt_keys(tls, KVR_KEY_TYPE_TX_WRITE);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_WARN, "|kvr_tls_update_tx_keys error|");
            return ret;
        }
        ret = kvr_conn_confirm_key_update(conn);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_WARN, "|kvr_conn_confirm_key_update error|");
            return ret;
        }
    }
    // The first number seen in the current phase: older numbers with the
    // other phase bit are late packets of the previous keys.
    if (short_hdr && key_phase == ku.next_in_key_phase && pkt->pkt_num < ku.first_recv_pktno) {
        ku.first_recv_pktno = pkt->pkt_num;
    }
    return 0;
}

kvr_int_t kvr_packet_decrypt_single(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    // Saved because a successful decryption moves last into the plaintext buffer.
    const unsigned char *last = pi->last;
    kvr_int_t ret = kvr_packet_decrypt(conn, pi);
    if (ret == -KVR_TLS_DATA_REJECT) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|decrypt early data reject, continue|");
        return skip_packet(pi, -KVR_EIGNORE_PKT);
    }
    if (ret != 0) {
        // Saturating, so the count cannot wrap to 0 and start the limit afresh. Failures other
        // than rejected early data are counted, whatever the packet type.
        conn->packet_dropped_count = kvr_add_sat(conn->packet_dropped_count, uint64_t{1});
        const uint32_t suite = conn->tls != nullptr ? kvr_tls_get_1rtt_cipher_id(conn->tls) : 0;
        const uint64_t limit = kvr_aead_integrity_limit(suite);
        // Up to and including the limit a failure costs one packet: with a limit of 3, the third
        // is skipped and the fourth ends the connection. With the null cipher no limit applies.
        if (suite == KVR_TLS_CIPHER_NULL || conn->packet_dropped_count <= limit) {
            return skip_packet(pi, -KVR_EDECRYPT);
        }
        kvr_log(conn->log, KVR_LOG_ERROR, "|AEAD integrity limit reached|dropped:%ui|limit:%ui|",
                conn->packet_dropped_count, limit);
        kvr_conn_record_error(conn, TRA_AEAD_LIMIT_REACHED);
        return -KVR_EAEAD_LIMIT;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|pkt_type:%s|pkt_num:%ui|", kvr_pkt_type_2_str(pi->pi_pkt.pkt_type),
            pi->pi_pkt.pkt_num);

    // A packet seen before runs no frame twice, also one the receive record
    // has forgotten already.
    kvr_path_ctx_t *path = packet_path(conn, pi);
    if (path != nullptr && path->path_pn_ctl != nullptr &&
        kvr_recv_record_contains(&path->path_pn_ctl->ctl_recv_record[pi->pi_pkt.pkt_pns], pi->pi_pkt.pkt_num)) {
        kvr_log(conn->log, KVR_LOG_INFO, "|duplicate packet|pkt_num:%ui|pns:%d|", pi->pi_pkt.pkt_num,
                static_cast<int>(pi->pi_pkt.pkt_pns));
        pi->pos = pi->last = last;
        return -KVR_EIGNORE_PKT;
    }

    ret = kvr_process_frames(conn, pi);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_process_frames error|%d|", ret);
        // A frame that failed is never a packet to skip quietly: the
        // datagram fails and the connection closes.
        if (kvr_conn_recv_is_ignorable(ret)) {
            ret = -KVR_EILLEGAL_FRAME;
        }
        return ret;
    }
    pi->last = last;
    return 0;
}

kvr_int_t kvr_packet_encrypt_buf(kvr_connection_t *conn, kvr_packet_out_t *po, unsigned char *enc_pkt,
                                 size_t enc_pkt_cap, size_t *enc_pkt_len) {
    const kvr_pkt_type_t type = po->po_pkt.pkt_type;
    // The packet's own buffer is read but not changed: the Length field and the protection go into
    // enc_pkt. What changes in the packet itself is po_enc_size, set at the end on success.
    const kvr_encrypt_level_t level = kvr_packet_type_to_enc_level(type);
    kvr_crypto_t *crypto = conn->tls != nullptr && level < KVR_ENC_LEV_MAX ? conn->tls->crypto[level] : nullptr;
    if (crypto == nullptr || !kvr_crypto_is_key_ready(crypto, KVR_KEY_TYPE_TX_WRITE)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto not initialized|level:%d|", static_cast<int>(level));
        return -KVR_TLS_INVALID_STATE;
    }
    kvr_key_update_ctx_t &ku = conn->key_update_ctx;
    const bool short_hdr = type == KVR_PTYPE_SHORT_HEADER;
    bool counted = false;
    if (short_hdr) {
        // Zero means the limit has not been looked up yet. If it stays zero, as with the null
        // cipher, packets are not counted and no key update starts from here.
        if (ku.aead_confidentiality_limit == 0 && crypto->cipher_id != KVR_TLS_CIPHER_NULL) {
            ku.aead_confidentiality_limit = kvr_aead_confidentiality_limit(crypto->cipher_id);
        }
        counted = ku.aead_confidentiality_limit != 0;
        // Checked before sealing, so the limit itself is never exceeded: with a limit of 1000, a
        // count of 999 passes and 1000 is refused.
        if (counted && ku.enc_pkt_cnt >= ku.aead_confidentiality_limit) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|AEAD confidentiality limit reached|encrypted:%ui|limit:%ui|",
                    ku.enc_pkt_cnt, ku.aead_confidentiality_limit);
            kvr_conn_record_error(conn, TRA_AEAD_LIMIT_REACHED);
            return -KVR_EAEAD_LIMIT;
        }
    }
    if (kvr_conn_find_path_by_path_id(conn, po->po_path_id) == nullptr) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        kvr_log(conn->log, KVR_LOG_ERROR, "|path:%ui|does not exist|", po->po_path_id);
        return -KVR_EMP_PATH_NOT_FOUND;
    }

    const size_t used = po->po_used_size;
    // The buffer must run in the order header, packet number, payload, used end. The sizes below
    // are unsigned differences of these pointers and would wrap if the order were broken.
    if (po->po_payload == nullptr || po->po_ppktno == nullptr || po->po_payload < po->po_buf ||
        po->po_ppktno < po->po_buf || po->po_payload > po->po_buf + used || po->po_ppktno > po->po_payload) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|packet layout error|pkt_type:%d|", static_cast<int>(type));
        return -KVR_EENCRYPT;
    }
    const size_t header_len = static_cast<size_t>(po->po_payload - po->po_buf);
    const size_t pn_off = static_cast<size_t>(po->po_ppktno - po->po_buf);
    const size_t tag_len = kvr_crypto_aead_tag_len(crypto);
    // Room for the tag is checked before the first byte is written to the output.
    if (header_len > enc_pkt_cap || used + tag_len > enc_pkt_cap) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|packet does not fit|size:%uz|cap:%uz|", used + tag_len, enc_pkt_cap);
        return -KVR_EENCRYPT;
    }
    std::memcpy(enc_pkt, po->po_buf, header_len);
    if (type == KVR_PTYPE_INIT || type == KVR_PTYPE_0RTT || type == KVR_PTYPE_HSK) {
        // Length covers the packet number, the payload and the tag.
        const size_t length = tag_len + (used - pn_off);
        // The header must have left two bytes for Length just before the packet number, and 0x3fff
        // is the most a two-byte QUIC integer holds. A 16-byte tag, 1200 used bytes and offset 30
        // give 1186, written as 0x44 0xa2. It is filled in before encryption because the header is
        // authenticated.
        if (pn_off < 2 || length > 0x3fff) {
            return -KVR_EENCRYPT;
        }
        enc_pkt[pn_off - 2] = static_cast<unsigned char>(0x40 | (length >> 8));
        enc_pkt[pn_off - 1] = static_cast<unsigned char>(length);
    }
    const uint32_t key_phase = short_hdr && (po->po_buf[0] & KVR_KEY_PHASE) ? 1 : 0;
    const uint64_t npid = nonce_path_id(conn, po->po_path_id);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|encryption nonce|path_id:%ui|pn:%ui|", npid, po->po_pkt.pkt_num);
    size_t len = 0;
    kvr_int_t ret = kvr_crypto_encrypt_payload(crypto, po->po_pkt.pkt_num, key_phase, npid, enc_pkt, header_len,
                                               po->po_payload, used - header_len, enc_pkt + header_len,
                                               enc_pkt_cap - header_len, &len);
    if (ret != 0) {
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        kvr_log(conn->log, KVR_LOG_ERROR, "|packet protection error|pkt_type:%d|pkt_num:%ui",
                static_cast<int>(type), po->po_pkt.pkt_num);
        return ret;
    }
    *enc_pkt_len = header_len + len;
    // Header protection comes last because its mask is derived from a sample of the finished
    // ciphertext.
    ret = kvr_crypto_encrypt_header(crypto, type, enc_pkt, enc_pkt + pn_off, enc_pkt + *enc_pkt_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|header protection error|pkt_type:%d|pkt_num:%ui",
                static_cast<int>(type), po->po_pkt.pkt_num);
        return ret;
    }

    if (counted) {
        ku.enc_pkt_cnt++;
        const uint64_t limit = ku.aead_confidentiality_limit;
        const uint64_t threshold = conn->conn_settings.keyupdate_pkt_threshold;
        // An update falls due at fifteen sixteenths of the limit or once the count passes a
        // nonzero configured threshold. A limit of 1600 makes it due at 1500; a threshold of 100
        // at the 101st packet.
        const bool due = ku.enc_pkt_cnt >= key_update_start(limit) || (threshold != 0 && threshold < ku.enc_pkt_cnt);
        kvr_packet_number_t acked = 0;
        // Being due is not enough: the peer must have acknowledged a packet of the current phase,
        // which shows it has those keys, and the guard time must have passed. Until then later
        // packets try again. The packet just sealed keeps the old keys.
        if (due && largest_app_acked(conn, &acked) && acked >= ku.first_sent_pktno &&
            kvr_monotonic_timestamp() > ku.initiate_time_guard) {
            ret = kvr_packet_initiate_key_update(conn);
            if (ret != 0) {
                // Below the limit a failed update returns its error without recording one on the
                // connection; at the limit no further packet could be sealed, so the connection
                // error is recorded too.
                if (ku.enc_pkt_cnt >= limit) {
                    kvr_conn_record_error(conn, TRA_AEAD_LIMIT_REACHED);
                }
                return ret;
            }
        }
    }
    po->po_enc_size = static_cast<uint32_t>(*enc_pkt_len);
    return 0;
}

kvr_int_t kvr_packet_encrypt(kvr_connection_t *conn, kvr_packet_out_t *packet_out) {
    // The output is the connection's single buffer, so each call overwrites the previous packet,
    // which must have been sent or copied by then.
    return kvr_packet_encrypt_buf(conn, packet_out, conn->enc_pkt, conn->enc_pkt_cap, &conn->enc_pkt_len);
}

kvr_int_t kvr_packet_initiate_key_update(kvr_connection_t *conn) {
    if (conn->tls == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid state|1rtt crypto is null|");
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    // Here both directions change at once, read keys first, so replies under the new keys can be
    // opened. When the peer starts the update, kvr_packet_decrypt instead holds the write keys
    // back until a packet has opened.
    if (kvr_tls_update_1rtt_keys(conn->tls, KVR_KEY_TYPE_RX_READ) != 0) {
        log_decrypt_key_error(conn, KVR_KEY_TYPE_RX_READ);
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    if (kvr_tls_update_1rtt_keys(conn->tls, KVR_KEY_TYPE_TX_WRITE) != 0) {
        log_decrypt_key_error(conn, KVR_KEY_TYPE_TX_WRITE);
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    const kvr_int_t ret = kvr_conn_confirm_key_update(conn);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_confirm_key_update error|");
    }
    return ret;
}
