// The debug self-check of built packets: every frame a writer put in must
// parse back with the decoders the peer uses, in the layout the send queue
// relies on.
#include <kavri/kavri_errno.h>

#include <cstdio>
#include <cstdlib>

#include "src/common/kvr_malloc.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_frame_parser.h"
#include "src/transport/kvr_packet_out.h"

namespace {

// Ends the process on the first violation, so code after a failed check can rely on the condition
// it tested. The offset counts from the start of the packet, and checks without one position pass
// 0.
[[noreturn]] void fail(const kvr_packet_out_t *po, const char *what, size_t at) {
    std::fprintf(stderr, "packet self-check: %s at %zu (used %u, frames 0x%llx)\n", what, at, po->po_used_size,
                 static_cast<unsigned long long>(po->po_frame_types));
    std::abort();
}

// One frame at the cursor, as the peer would read it.
int parse_one(kvr_packet_in_t *pi, kvr_frame_ctx_t *ctx, uint64_t type) {
    // The decoded values are scratch. The caller uses only the result, the moved cursor and what
    // the parsers note in pi.
    uint64_t a, b, c, d;
    bool bidi;
    kvr_stream_frame_t sf{};
    kvr_cid_t cid{};
    // Shared by the token, challenge and response cases, so it must hold the largest of them.
    unsigned char buf[KVR_MAX_TOKEN_LEN];
    kvr_ack_info_t ai{};
    int ret;
    switch (type) {
        case KVR_FT_PADDING:
            return kvr_parse_padding_frame(pi);
        case KVR_FT_PING:
            return kvr_parse_ping_frame(pi);
        case KVR_FT_ACK:
        case KVR_FT_ACK_ECN:
            return kvr_parse_ack_frame(pi, ctx, &ai);
        case KVR_FT_RESET_STREAM:
            return kvr_parse_reset_stream_frame(pi, &a, &b, &c, ctx);
        case KVR_FT_STOP_SENDING:
            return kvr_parse_stop_sending_frame(pi, &a, &b, ctx);
        case KVR_FT_CRYPTO:
            ret = kvr_parse_crypto_frame(pi, ctx, &sf);
            // Whatever the parser left in sf.data belongs to this function and is released on
            // success and failure alike. sf starts zeroed, so the pointer is defined even when the
            // parser stops early.
            kvr_free(sf.data);
            return ret;
        case KVR_FT_NEW_TOKEN: {
            // Goes in as the capacity of buf, so it has to be set before the call.
            uint32_t len = sizeof(buf);
            return kvr_parse_new_token_frame(pi, buf, &len);
        }
        case KVR_FT_MAX_DATA:
            return kvr_parse_max_data_frame(pi, &a);
        case KVR_FT_MAX_STREAM_DATA:
            return kvr_parse_max_stream_data_frame(pi, &a, &b, ctx);
        case KVR_FT_MAX_STREAMS_BIDI:
        case KVR_FT_MAX_STREAMS_UNI:
            return kvr_parse_max_streams_frame(pi, &a, &bidi);
        case KVR_FT_DATA_BLOCKED:
            return kvr_parse_data_blocked_frame(pi, &a);
        case KVR_FT_STREAM_DATA_BLOCKED:
            return kvr_parse_stream_data_blocked_frame(pi, &a, &b);
        case KVR_FT_STREAMS_BLOCKED_BIDI:
        case KVR_FT_STREAMS_BLOCKED_UNI:
            return kvr_parse_streams_blocked_frame(pi, &a, &bidi);
        case KVR_FT_NEW_CONNECTION_ID:
            return kvr_parse_new_conn_id_frame(pi, &cid, &a, ctx);
        case KVR_FT_RETIRE_CONNECTION_ID:
            return kvr_parse_retire_conn_id_frame(pi, &a);
        case KVR_FT_PATH_CHALLENGE:
            return kvr_parse_path_challenge_frame(pi, buf);
        case KVR_FT_PATH_RESPONSE:
            return kvr_parse_path_response_frame(pi, buf);
        case KVR_FT_CONNECTION_CLOSE:
        case KVR_FT_CONNECTION_CLOSE_APP:
            return kvr_parse_conn_close_frame(pi, &a, ctx);
        case KVR_FT_HANDSHAKE_DONE:
            return kvr_parse_handshake_done_frame(pi);
        case KVR_FT_RESET_STREAM_AT:
            return kvr_parse_reset_stream_at_frame(pi, &a, &b, &c, &d);
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN: {
            const unsigned char *p;
            size_t n;
            return kvr_parse_datagram_frame(pi, ctx, &p, &n);
        }
        case KVR_FT_ACK_EXT: {
            kvr_ack_timestamp_info_t ts{};
            return kvr_parse_ack_ext_frame(pi, ctx, &ai, &ts);
        }
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return kvr_parse_ack_mp_frame(pi, ctx, &a, &ai);
        case KVR_FT_PATH_ABANDON:
            return kvr_parse_path_abandon_frame(pi, &a, &b);
        case KVR_FT_PATH_STANDBY:
        case KVR_FT_PATH_AVAILABLE:
        case KVR_FT_PATH_FROZEN:
            return kvr_parse_path_status_frame(pi, &a, &b, &c);
        case KVR_FT_MP_NEW_CONNECTION_ID:
            return kvr_parse_mp_new_conn_id_frame(pi, &cid, &a, &b, ctx);
        case KVR_FT_MP_RETIRE_CONNECTION_ID:
            return kvr_parse_mp_retire_conn_id_frame(pi, &a, &b);
        case KVR_FT_MAX_PATH_ID:
            return kvr_parse_max_path_id_frame(pi, &a);
        case KVR_FT_SID:
            return kvr_parse_sid_frame(ctx, pi, &a, &b);
        case KVR_FT_REPAIR_SYMBOL: {
            kvr_fec_rpr_frame_t rs{};
            return kvr_parse_repair_frame(ctx, pi, &rs);
        }
        default:
            // STREAM takes a range of types because its low bits are flags, so it is tested here
            // and not by a case label. The end of the range, 0x0f, has all three flags set.
            if (type >= KVR_FT_STREAM && type <= 0x0f) {
                ret = kvr_parse_stream_frame(pi, ctx, &sf, &a);
                kvr_free(sf.data);
                return ret;
            }
            // An unknown type counts as a parse failure, so a new frame writer also needs a case
            // here.
            return -KVR_EILLEGAL_FRAME;
    }
}

}  // namespace

// Walks the unencrypted payload from po_payload to po_used_size, parses each frame in turn, and
// then compares what it saw with the flags and offsets stored in the packet. It needs the payload
// still in plain form and aborts through fail() on a mismatch.
void kvr_packet_out_self_check(kvr_connection_t *conn, const kvr_packet_out_t *po) {
    // The authentication tag is added behind the used bytes, so room for the largest one must
    // remain. With a 16-byte maximum, 1184 used bytes need a capacity of at least 1200. Widening
    // to size_t first keeps the sum from wrapping in 32 bits.
    if (size_t{po->po_used_size} + KVR_AEAD_TAG_MAX > po->po_buf_cap) {
        fail(po, "no room for the tag", po->po_used_size);
    }
    // A payload that starts exactly at the end of the used bytes is accepted. It is empty, and the
    // frame loop below then does not run.
    if (po->po_payload == nullptr || po->po_payload < po->po_buf || po->po_payload > po->po_buf + po->po_used_size) {
        fail(po, "payload outside the packet", 0);
    }
    // The peer's view: its role is the other one, its exponent ours.
    kvr_frame_ctx_t ctx{};
    // A packet built by a server is read by a client and the other way round, hence the inverted
    // test.
    ctx.is_server = conn->conn_type != KVR_CONN_TYPE_SERVER;
    ctx.multipath_version = KVR_MULTIPATH_10;
    // The peer scales the ACK delay with the exponent this side announced, so the local setting
    // applies.
    ctx.peer_ack_delay_exponent = conn->local_settings.ack_delay_exponent;
    ctx.local_max_datagram_frame_size = 65535;
    ctx.receive_timestamps_exponent = conn->local_settings.receive_timestamps_exponent;
    ctx.max_receive_timestamps_per_ack = KVR_MAX_ACK_TIMESTAMPS;
    ctx.create_time = conn->conn_create_time;

    kvr_packet_in_t pi{};
    pi.buf = po->po_buf;
    pi.buf_size = po->po_used_size;
    pi.pos = po->po_payload;
    pi.last = po->po_buf + po->po_used_size;
    pi.pi_pkt.pkt_pns = po->po_pkt.pkt_pns;
    pi.pi_pkt.pkt_type = po->po_pkt.pkt_type;
    pi.decode_payload_len = static_cast<size_t>(pi.last - pi.pos);

    constexpr kvr_frame_type_bit_t ack_bits = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP);
    const unsigned char *last_start = nullptr;
    const unsigned char *ack_end_frame = nullptr;  // the last frame, or the one before a closing SID
    uint64_t last_type = 0;
    // Each pass handles one frame. last_start, last_type and ack_end_frame carry the position of
    // the final frames to the checks after the loop.
    while (pi.pos < pi.last) {
        uint64_t type;
        if (kvr_vint_read(pi.pos, pi.last, &type) < 0) {
            fail(po, "unreadable frame type", static_cast<size_t>(pi.pos - po->po_buf));
        }
        const unsigned char *start = pi.pos;
        // A parser must succeed, move the cursor forward and stay within the packet. Without the
        // progress test, a parser that consumed nothing would keep this loop running forever.
        if (parse_one(&pi, &ctx, type) != 0 || pi.pos <= start || pi.pos > pi.last) {
            fail(po, "frame does not parse back", static_cast<size_t>(start - po->po_buf));
        }
        // The reserved tail may put a SID behind the ACK; nothing else may follow it.
        ack_end_frame = type == KVR_FT_SID ? last_start : start;
        last_start = start;
        last_type = type;
    }
    // With the ACK at offset 30 and a SID at 60, last_start is at 60 but ack_end_frame is at 30,
    // which passes. With a PING at 60 and a SID at 61, ack_end_frame is at 60 and the check fails.
    if ((po->po_frame_types & ack_bits) != 0) {
        const unsigned char *ack = po->po_buf + po->po_ack_offset;
        if (last_start != ack && !(last_type == KVR_FT_SID && ack_end_frame == ack)) {
            fail(po, "a frame follows the ACK", po->po_ack_offset);
        }
    }
    // A STREAM frame without Length extends to the end of the packet, so the last frame parsed has
    // to be one. Type 0x0c passes, while 0x0e carries the Length bit and fails.
    if ((po->po_flag & KVR_POF_STREAM_NO_LEN) != 0 &&
        !(last_type >= KVR_FT_STREAM && last_type <= 0x0f && (last_type & KVR_STREAM_FRAME_LEN) == 0)) {
        fail(po, "a frame follows a STREAM frame without Length", 0);
    }
    // The test runs one way: a frame found in the packet must have its bit in po_frame_types, but
    // a bit set there without a parsed frame is not reported here.
    if ((pi.pi_frame_types & ~po->po_frame_types) != 0) {
        fail(po, "a frame without its bit", 0);
    }
}
