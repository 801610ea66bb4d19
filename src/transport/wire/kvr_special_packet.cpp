/*
 * Builds and parses Retry packets and stateless resets, and parses Version Negotiation. One tag
 * routine serves both directions of Retry: the builder stores its result behind the token, the
 * parser recomputes it and compares. The two long-header parsers read between the packet record's
 * cursors and report through the parse context, so a 0 from the Retry parser can mean accepted or
 * quietly dropped, and retry_accepted tells which. A reset token depends on nothing but the
 * connection ID and the key, so it can be produced again without any connection state.
 */
#include "src/transport/wire/kvr_packet_codec.h"

#include <cstring>

#include "src/common/utils/kvr_cursor.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_hmac.h"
#include "src/transport/wire/kvr_packet_codec_util.h"

using namespace kvr_packet_codec_util;

// Retry, Version Negotiation and stateless-reset packets.

/* ---- Retry ---- */

int kvr_gen_retry_integrity_tag(kvr_log_t *log, kvr_proto_version_t ver, const unsigned char *odcid_buf,
                                unsigned char odcid_len, const unsigned char *retry_buf, size_t retry_len,
                                unsigned char *tag_buf, size_t tag_len) {
    // The pseudo packet also holds one length byte, so a sum equal to KVR_RETRY_PSEUDO_MAX is
    // already one byte too long.
    if (retry_len + odcid_len >= KVR_RETRY_PSEUDO_MAX) {
        kvr_log(log, KVR_LOG_ERROR, "|kvr_tls_gen_retry_integrity_tag length invalid|retry_len:%d|odcid_len:%d|",
                static_cast<int>(retry_len), odcid_len);
        return -KVR_EPARAM;
    }
    unsigned char pseudo[KVR_RETRY_PSEUDO_MAX];
    kvr_writer w(pseudo, sizeof(pseudo));
    // The order is fixed by the tag's definition: length of the original DCID, that DCID, then the
    // Retry packet without its tag. Both ends must build the same bytes or the tags differ.
    if (!w.u8(odcid_len) || !w.bytes(odcid_buf, odcid_len) || !w.bytes(retry_buf, retry_len)) {
        return -KVR_EPARAM;
    }
    size_t out_len = 0;
    const kvr_int_t ret = kvr_tls_cal_retry_integrity_tag(log, pseudo, w.written(), tag_buf, tag_len, &out_len, ver);
    if (ret != 0 || out_len != KVR_RETRY_TAG_LEN) {
        kvr_log(log, KVR_LOG_ERROR, "|kvr_tls_cal_retry_integrity_tag error|ret:%d|tag_len:%d|", ret,
                static_cast<int>(out_len));
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

// Returns the packet's full length, tag included, or a negative error. The original DCID is not
// written into the packet; it enters through the tag alone, which ties the Retry to the client's
// first Initial.
int kvr_gen_retry_packet(kvr_log_t *log, unsigned char *dst_buf, size_t dst_cap, const unsigned char *dcid,
                         unsigned char dcid_len, const unsigned char *scid, unsigned char scid_len,
                         const unsigned char *odcid, unsigned char odcid_len, const unsigned char *token,
                         unsigned int token_len, kvr_proto_version_t ver) {
    // The version indexes kvr_proto_version_field below, so it must be in range before the first
    // write. The cast to unsigned also turns negative values into large ones that fail here.
    if (static_cast<unsigned>(ver) >= KVR_VERSION_MAX || dcid_len > KVR_MAX_CID_LEN || scid_len > KVR_MAX_CID_LEN ||
        odcid_len > KVR_MAX_CID_LEN || token_len > KVR_MAX_TOKEN_LEN) {
        return -KVR_EPARAM;
    }
    kvr_writer w(dst_buf, dst_cap);
    // Points into dst_buf once reserved. The tag can be computed only after everything before it
    // is in place, so its room is taken first and filled last.
    unsigned char *tag = nullptr;
    // The four low bits of the first byte are unused and sent as 0.
    const bool ok = w.u8(0xf0) && w.bytes(kvr_proto_version_field[ver], 4) && w.u8(dcid_len) &&
                    w.bytes(dcid, dcid_len) && w.u8(scid_len) && w.bytes(scid, scid_len) &&
                    w.bytes(token, token_len) && w.reserve(tag, KVR_RETRY_TAG_LEN);
    if (!ok) {
        return -KVR_ENOBUF;
    }
    const size_t retry_len = w.written() - KVR_RETRY_TAG_LEN;
    if (kvr_gen_retry_integrity_tag(log, ver, odcid, odcid_len, dst_buf, retry_len, tag, KVR_RETRY_TAG_LEN) != 0) {
        return -KVR_TLS_INTERNAL;
    }
    return static_cast<int>(w.written());
}

kvr_int_t kvr_packet_parse_retry(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *pi) {
    kvr_log_t *log = ctx->log;
    kvr_log(log, KVR_LOG_DEBUG, "|packet parse|retry|");
    pi->pi_pkt.pkt_type = KVR_PTYPE_RETRY;
    pi->pi_pkt.pkt_pns = KVR_PNS_N;

    if (ctx->is_server) {
        kvr_log(log, KVR_LOG_WARN, "|invalid conn_type|%d|", ctx->is_server);
        return -KVR_EPROTO;
    }
    // Without the original DCID neither the SCID comparison nor the tag can be computed.
    if (ctx->original_dcid == nullptr) {
        return -KVR_EILLPKT;
    }
    // A server that sends Retry must choose a new connection ID, so an SCID equal to the DCID the
    // client first sent marks an invalid packet.
    if (cid_equal(&pi->pi_pkt.pkt_scid, ctx->original_dcid)) {
        kvr_log(log, KVR_LOG_DEBUG, "|discard|packet SCID error|odcid:%s|scid:%s|", cid_hex(ctx->original_dcid).s,
                cid_hex(&pi->pi_pkt.pkt_scid).s);
        return -KVR_EILLPKT;
    }
    // At most one Retry is acted on, and none after an Initial has arrived. Moving pos to last
    // consumes the packet, so the late one is dropped without an error.
    if (ctx->retry_or_initial_recvd) {
        pi->pos = pi->last;
        kvr_log(log, KVR_LOG_DEBUG, "|discard|init or retry pkt recvd|flag:%s|",
                ctx->conn_state_name != nullptr ? ctx->conn_state_name : "-");
        return 0;
    }

    kvr_reader r = kvr_packet_in_reader(pi);
    const size_t size = r.remaining();
    // A size equal to the tag length would mean an empty token, which is refused as well.
    if (size <= KVR_RETRY_TAG_LEN) {
        kvr_log(log, KVR_LOG_ERROR, "|retry token length error|size:%d|", static_cast<int>(size));
        return -KVR_EILLPKT;
    }
    // Retry has no token length field: the token is whatever lies between the header and the tag
    // at the end. With 116 bytes left and a 16-byte tag, it is 100 bytes long.
    const size_t token_len = size - KVR_RETRY_TAG_LEN;
    if (token_len > KVR_MAX_TOKEN_LEN) {
        kvr_log(log, KVR_LOG_ERROR, "|retry token length exceed KVR_MAX_TOKEN_LEN|%d|", static_cast<int>(token_len));
        return -KVR_EILLPKT;
    }
    kvr_log(log, KVR_LOG_DEBUG, "|retry token|length:%d|", static_cast<int>(token_len));
    const unsigned char *token = nullptr;
    const unsigned char *tag = nullptr;
    if (!r.bytes(token, token_len) || !r.bytes(tag, KVR_RETRY_TAG_LEN)) {
        return -KVR_EILLPKT;
    }

    // The tag covers the packet from its first byte up to the tag.
    if (pi->buf == nullptr || token < pi->buf) {
        return -KVR_EILLPKT;
    }
    // Runs from the first header byte, not from pos, so the already parsed header is covered too.
    // This needs buf to point at this packet and not at the start of a datagram with several
    // packets.
    const kvr_reader covered(pi->buf, tag);
    unsigned char expect[KVR_RETRY_TAG_LEN];
    const kvr_cid_t *odcid = ctx->original_dcid;
    const int ret = kvr_gen_retry_integrity_tag(log, ctx->version, odcid->cid_buf, odcid->cid_len, pi->buf,
                                                covered.remaining(), expect, sizeof(expect));
    if (ret != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|calculate retry integrity tag error|ret:%d|", ret);
        return -KVR_EILLPKT;
    }
    // A mismatch counts as a drop, not a failure: the result is 0 while token and retry_accepted
    // stay untouched.
    if (std::memcmp(expect, tag, KVR_RETRY_TAG_LEN) != 0) {
        pi->pos = pi->last;
        kvr_log(log, KVR_LOG_DEBUG, "|discard|retry integrity tag cannot be validated|");
        return 0;
    }

    // Taken over only now that the tag is verified.
    ctx->token = token;
    // The token is not copied. ctx->token points into the received buffer and is valid only as
    // long as that buffer is.
    ctx->token_len = token_len;
    ctx->retry_accepted = KVR_TRUE;
    pi->pos = r.pos();
    pi->last = r.pos();
    kvr_log(log, KVR_LOG_DEBUG, "|packet_parse_retry|success|");
    return 0;
}

kvr_int_t kvr_packet_parse_version_negotiation(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *pi) {
    kvr_log_t *log = ctx->log;
    const kvr_packet_t *pkt = &pi->pi_pkt;
    // The server echoes the client's IDs swapped, so the SCID must be the DCID the client first
    // sent and, below, the DCID must be the client's own SCID. This shows that the sender saw the
    // client's packet.
    if (!cid_equal(&pkt->pkt_scid, ctx->original_dcid)) {
        kvr_log(log, KVR_LOG_ERROR, "|version negotiation pkt SCID error|original_dcid:%s|scid:%s|",
                cid_hex(ctx->original_dcid).s, cid_hex(&pkt->pkt_scid).s);
        return -KVR_EILLPKT;
    }
    if (!cid_equal(&pkt->pkt_dcid, ctx->initial_scid)) {
        kvr_log(log, KVR_LOG_ERROR, "|version negotiation pkt DCID error|initial_scid:%s|dcid:%s|",
                cid_hex(ctx->initial_scid).s, cid_hex(&pkt->pkt_dcid).s);
        return -KVR_EILLPKT;
    }
    kvr_log(log, KVR_LOG_DEBUG, "|packet parse|version negotiation|");
    pi->pi_pkt.pkt_type = KVR_PTYPE_VERSION_NEGOTIATION;
    pi->pi_pkt.pkt_pns = KVR_PNS_N;

    kvr_reader r = kvr_packet_in_reader(pi);
    if (r.remaining() < 4) {
        kvr_log(log, KVR_LOG_DEBUG, "|version negotiation size too small|%z|", r.remaining());
        return -KVR_EILLPKT;
    }
    if (!ctx->client_initial_sent) {
        kvr_log(log, KVR_LOG_WARN, "|packet_parse_version_negotiation|invalid state|%d|", ctx->conn_state);
        return -KVR_ESTATE;
    }
    if (ctx->is_server) {
        kvr_log(log, KVR_LOG_WARN, "|packet_parse_version_negotiation|invalid conn_type|%d|", ctx->is_server);
        return -KVR_EPROTO;
    }

    uint32_t versions[KVR_MAX_VN_VERSIONS];
    size_t count = 0;
    uint32_t v = 0;
    // Stops when fewer than four bytes remain, so a ragged tail is ignored: 10 bytes give two
    // versions and leave 2 unread.
    while (r.u32(v)) {
        // Zero is the version value that marks Version Negotiation itself, and mutual uses it
        // below for "no match".
        if (v == 0) {
            continue;
        }
        bool dup = false;
        for (size_t i = 0; i < count && !dup; i++) {
            dup = versions[i] == v;
        }
        if (dup) {
            kvr_log(log, KVR_LOG_WARN, "|packet_parse_version_negotiation|dup version|%ud|", v);
            continue;
        }
        // Once the array is full, further versions are read but not kept, which bounds the stack
        // use whatever the packet's size.
        if (count < KVR_MAX_VN_VERSIONS) {
            versions[count++] = v;
        }
    }
    pi->pos = pi->last;

    const uint32_t own = kvr_proto_version_wire(ctx->version);
    for (size_t i = 0; i < count; i++) {
        // A server that supports the version in use has no reason to negotiate, so such a list is
        // dropped with 0 and the attempt goes on.
        if (versions[i] == own) {
            kvr_log(log, KVR_LOG_WARN, "|VN lists current version, discarding per RFC 9000 §6.2|version:%ud|wire:0x%xL|",
                    ctx->version, own);
            return 0;
        }
    }

    uint32_t mutual = 0;
    // The peer's order decides: for a peer list of 5, 7 and a local list of 7, 5 the result is 5.
    for (size_t i = 0; i < count && mutual == 0; i++) {
        const uint32_t n = ctx->support_version_count < KVR_MAX_SUPPORT_VERSIONS ? ctx->support_version_count
                                                                                 : KVR_MAX_SUPPORT_VERSIONS;
        for (uint32_t j = 0; ctx->support_version_list != nullptr && j < n; j++) {
            if (ctx->support_version_list[j] == versions[i]) {
                mutual = versions[i];
                break;
            }
        }
    }
    kvr_log(log, KVR_LOG_WARN, "|version negotiation: aborting connection attempt|peer_versions:%ud|mutual:%ud|",
            static_cast<uint32_t>(count), mutual);
    // The attempt ends even when a common version was found. vn_mutual_version carries that
    // version, or 0 when there is none.
    ctx->vn_abort = KVR_TRUE;
    ctx->vn_mutual_version = mutual;
    return -KVR_EVERSION_NEGOTIATION;
}

/* ---- Stateless reset ---- */

kvr_int_t kvr_gen_reset_token(const kvr_cid_t *cid, unsigned char *token, int token_len, const unsigned char *key,
                              size_t keylen) {
    if (cid == nullptr || token == nullptr || token_len < 0 || cid->cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    unsigned char digest[KVR_HMAC_MD5_LEN];
    if (kvr_hmac_md5(key, keylen, cid->cid_buf, cid->cid_len, digest) != 0) {
        return -KVR_TLS_INTERNAL;
    }
    // Copies the shorter of the two lengths: a token_len of 8 takes the first 8 digest bytes,
    // while one above the digest length leaves the rest of token unwritten.
    const size_t n = static_cast<size_t>(token_len) < sizeof(digest) ? static_cast<size_t>(token_len) : sizeof(digest);
    std::memcpy(token, digest, n);
    return 0;
}

// Fills exactly max_len bytes, so dst_buf must have that much room, and returns max_len. Random
// bytes come first and the token takes the tail, where the receiver looks for it.
int kvr_gen_reset_packet(const kvr_cid_t *cid, unsigned char *dst_buf, const unsigned char *key, size_t keylen,
                         size_t max_len, kvr_random_fill_pt rand_fill, void *rand_ud) {
    // The minimum also keeps the subtraction below from wrapping around.
    if (max_len < KVR_STATELESS_RESET_MIN_LEN || rand_fill == nullptr) {
        return -KVR_EPARAM;
    }
    const size_t rand_len = max_len - KVR_STATELESS_RESET_TOKENLEN;
    if (rand_fill(rand_ud, dst_buf, rand_len) != 0) {
        return -KVR_ESYS;
    }
    // Looks like a short header: top bit 0, fixed bit 1.
    dst_buf[0] = static_cast<unsigned char>((dst_buf[0] & 0x3f) | KVR_FIXED_BIT);
    if (kvr_gen_reset_token(cid, dst_buf + rand_len, KVR_STATELESS_RESET_TOKENLEN, key, keylen) != 0) {
        return -KVR_TLS_INTERNAL;
    }
    return static_cast<int>(max_len);
}

// Only locates the candidate token in the last bytes; success says nothing about whether the
// packet is a reset, which takes a comparison with a known token. The result points into buf.
kvr_int_t kvr_packet_parse_stateless_reset(const unsigned char *buf, size_t buf_size,
                                           const unsigned char **sr_token) {
    if (buf == nullptr || buf_size < KVR_STATELESS_RESET_MIN_LEN) {
        return -KVR_EILLPKT;
    }
    *sr_token = buf + buf_size - KVR_STATELESS_RESET_TOKENLEN;
    return 0;
}

uint32_t kvr_reset_token_log_hash(const unsigned char *token) {
    // FNV-1a, shown as 8 hex digits: enough to match lines, far too little
    // to rebuild or replay the token.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < KVR_STATELESS_RESET_TOKENLEN; i++) {
        // Unsigned arithmetic wraps modulo 2^32, as the hash requires. A first byte of 0x61 turns
        // the start value 0x811c9dc5 into 0xe40c292c.
        h = (h ^ token[i]) * 16777619u;
    }
    return h;
}
