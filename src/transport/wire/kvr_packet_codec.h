// Packet headers, packet numbers, and the frameless packets: Retry,
// Version Negotiation and stateless reset.
//
// The parsers take what they need from the connection through
// kvr_packet_parse_ctx_t and report what the connection must act on in the
// same record; they touch no connection state themselves.
#ifndef KVR_TRANSPORT_WIRE_PACKET_CODEC_H
#define KVR_TRANSPORT_WIRE_PACKET_CODEC_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

#define KVR_MIN_INITIAL_DATAGRAM 1200
#define KVR_RETRY_TAG_LEN 16
#define KVR_RETRY_PSEUDO_MAX 325
#define KVR_MAX_VN_VERSIONS 256
#define KVR_STATELESS_RESET_MIN_LEN 21
#define KVR_MAX_SUPPORT_VERSIONS 64

// What the header parsers need from the connection, and what they report
// back for the connection to act on. Pointers into the packet (token) stay
// valid as long as the datagram.
struct kvr_packet_parse_ctx_t {
    kvr_log_t *log;
    kvr_bool_t is_server;
    // In: the connection's version; out: the version a server chose.
    kvr_proto_version_t version;
    const uint32_t *support_version_list;
    uint32_t support_version_count;
    // Length of the connection's own CIDs, which short headers carry.
    uint8_t local_cid_len;

    // Once the DCID is settled, Handshake, Retry and Version Negotiation
    // packets must name the connection's CIDs (kvr_cid_set_search_cid):
    // 0 when both are known. Null: no check.
    kvr_bool_t dcid_ok;
    kvr_int_t (*long_cids_check)(void *ud, const kvr_cid_t *dcid, const kvr_cid_t *scid);
    // kvr_conn_check_dcid: 0 when the DCID is ours, with its path ID
    // filled. Null: the caller checks the DCID itself.
    kvr_int_t (*short_dcid_check)(void *ud, kvr_cid_t *dcid);
    void *hook_ud;
    // For the invalid-DCID log line only.
    const kvr_cid_t *local_scid;

    // Retry and Version Negotiation (client).
    const kvr_cid_t *original_dcid;
    const kvr_cid_t *initial_scid;
    kvr_bool_t retry_or_initial_recvd;
    kvr_bool_t client_initial_sent;
    int conn_state;
    const char *conn_state_name;

    // Out.
    // The server must answer with Version Negotiation (only set for
    // datagrams of at least 1200 bytes).
    kvr_bool_t version_negotiation;
    // Initial token (server) or verified Retry token (client), inside the packet.
    const unsigned char *token;
    size_t token_len;
    // A Retry passed every check: switch to its SCID and resend with the token.
    kvr_bool_t retry_accepted;
    // A valid Version Negotiation ends the connection (VERSION_NEGOTIATION_ERROR).
    kvr_bool_t vn_abort;
    uint32_t vn_mutual_version;
};

/* ---- Building ---- */

int kvr_gen_long_packet_header(kvr_packet_out_t *packet_out, const unsigned char *dcid, unsigned char dcid_len,
                               const unsigned char *scid, unsigned char scid_len, const unsigned char *token,
                               size_t token_len, kvr_proto_version_t ver, unsigned char pktno_bits);

int kvr_gen_short_packet_header(kvr_packet_out_t *packet_out, const unsigned char *dcid, unsigned int dcid_len,
                                unsigned char packet_number_bits, kvr_packet_number_t packet_number,
                                unsigned char key_phase);

// The low packet_number_bits + 1 bytes of the number, big-endian; the caller
// owns the 4 bytes at buf (po_ppktno).
int kvr_write_packet_number(unsigned char *buf, kvr_packet_number_t packet_number, unsigned char packet_number_bits);

size_t kvr_short_packet_header_size(unsigned char dcid_len, unsigned char pktno_bits);
size_t kvr_long_packet_header_size(unsigned char dcid_len, unsigned char scid_len, size_t token_len,
                                   unsigned char pktno_bits, kvr_pkt_type_t type);

void kvr_long_packet_update_length(kvr_packet_out_t *packet_out);
void kvr_short_packet_update_key_phase(kvr_packet_out_t *packet_out, int key_phase);
// Re-addresses a short-header packet; a DCID of another length rebuilds the
// header and moves the payload and every recorded offset behind it.
// 0, -611 (not a short header, bad length) or -600 (no room).
kvr_int_t kvr_short_packet_update_dcid(kvr_packet_out_t *packet_out, const kvr_cid_t *dcid);
// Marks a reinjected copy (KVR_POF_REINJECTED_REPLICA) with the reserved-bit
// pattern 1-0. Reserved bits stay zero unless both ends agreed on the
// marking (marking_on).
void kvr_packet_update_reserved_bits(kvr_packet_out_t *packet_out, kvr_bool_t marking_on);

/* ---- Parsing ---- */

[[nodiscard]] kvr_int_t kvr_packet_parse_long_header(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *packet_in);
[[nodiscard]] kvr_int_t kvr_packet_parse_short_header(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *packet_in);

// RFC 9000 appendix A.3; largest is 0 when nothing was received yet.
kvr_packet_number_t kvr_packet_decode_pkt_num(kvr_packet_number_t largest, uint64_t truncated, size_t pn_len);
// Reads the (unprotected) packet number at pkt_num_offset and sets pkt_num.
[[nodiscard]] kvr_int_t kvr_packet_parse_pkt_num(kvr_packet_in_t *packet_in, kvr_packet_number_t largest);
// Flags a reinjected copy by the reserved-bit pattern 1-0 (only between peers
// that agreed on the marking). Call after header protection is removed.
void kvr_packet_in_check_reinjected(kvr_packet_in_t *packet_in, kvr_bool_t marking_on);

/* ---- Retry ---- */

// 0; -KVR_EPARAM when the pseudo-packet would not fit, -KVR_TLS_INTERNAL
// when the tag cannot be computed.
int kvr_gen_retry_integrity_tag(kvr_log_t *log, kvr_proto_version_t ver, const unsigned char *odcid_buf,
                                unsigned char odcid_len, const unsigned char *retry_buf, size_t retry_len,
                                unsigned char *tag_buf, size_t tag_len);

// Writes a Retry into dst_buf (dst_cap bytes): its length; -KVR_EPARAM for a
// field too long, -KVR_ENOBUF when dst_cap is too small, -KVR_TLS_INTERNAL.
int kvr_gen_retry_packet(kvr_log_t *log, unsigned char *dst_buf, size_t dst_cap, const unsigned char *dcid,
                         unsigned char dcid_len, const unsigned char *scid, unsigned char scid_len,
                         const unsigned char *odcid, unsigned char odcid_len, const unsigned char *token,
                         unsigned int token_len, kvr_proto_version_t ver);

[[nodiscard]] kvr_int_t kvr_packet_parse_retry(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *packet_in);
[[nodiscard]] kvr_int_t kvr_packet_parse_version_negotiation(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *packet_in);

/* ---- Stateless reset ---- */

// Fills len random bytes: 0, or -1 on failure.
typedef int (*kvr_random_fill_pt)(void *ud, unsigned char *buf, size_t len);

// HMAC-MD5 of the CID under key, truncated to token_len (at most 16): 0,
// -KVR_EPARAM or -KVR_TLS_INTERNAL.
kvr_int_t kvr_gen_reset_token(const kvr_cid_t *cid, unsigned char *token, int token_len, const unsigned char *key,
                              size_t keylen);
// max_len bytes (at least 21) into dst_buf: max_len; -KVR_EPARAM, -KVR_ESYS
// when the random fill fails, -KVR_TLS_INTERNAL.
int kvr_gen_reset_packet(const kvr_cid_t *cid, unsigned char *dst_buf, const unsigned char *key, size_t keylen,
                         size_t max_len, kvr_random_fill_pt rand_fill, void *rand_ud);
[[nodiscard]] kvr_int_t kvr_packet_parse_stateless_reset(const unsigned char *buf, size_t buf_size,
                                           const unsigned char **sr_token);

// A short, non-reversible tag of a reset token for log lines.
uint32_t kvr_reset_token_log_hash(const unsigned char *token);

#endif
