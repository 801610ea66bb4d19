// Parses the input as a decrypted payload: each frame's type picks its
// decoder, as the dispatcher does, until the end or the first failure.
// Every success must move the cursor forward without passing the end, and
// decoded ACKs must hold ordered, disjoint ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/common/kvr_malloc.h"
#include "src/transport/kvr_frame_parser.h"

namespace {

// Passes a decoder's failure through without looking at ai, which may then be only partly filled.
// After a success, broken ranges abort the run. Callers pass ai by reference, so the checks see
// what the decoder wrote during the same call expression.
int check_ack(int ret, const kvr_ack_info_t &ai) {
    if (ret != 0) {
        return ret;
    }
    // The count is checked before it bounds the loop below. Ranges run from the highest packet
    // numbers down, so the first must end at the largest acknowledged one.
    if (ai.n_ranges == 0 || ai.n_ranges > KVR_MAX_ACK_RANGE_CNT || ai.ranges[0].high != ai.largest_acked) {
        std::abort();
    }
    for (uint32_t i = 0; i < ai.n_ranges; i++) {
        // Neighbouring ranges need at least one missing number between them. After a range
        // starting at 8, a next high of 6 passes since 7 < 8, but 7 aborts since 8 >= 8: the two
        // should have been one range.
        if (ai.ranges[i].low > ai.ranges[i].high || (i > 0 && ai.ranges[i].high + 1 >= ai.ranges[i - 1].low)) {
            std::abort();
        }
    }
    return 0;
}

// Decodes a single frame at the cursor and returns 0 on success. The caller only peeked at the
// type, so each decoder starts at the type field itself. Most decoded values are discarded; what
// counts is the return code, the cursor and the checks made here.
int parse_one(kvr_packet_in_t *pi, kvr_frame_ctx_t *ctx, uint64_t type) {
    uint64_t a, b, c, d;
    bool bidi;
    kvr_stream_frame_t sf{};
    kvr_cid_t cid{};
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
            return check_ack(kvr_parse_ack_frame(pi, ctx, &ai), ai);
        case KVR_FT_RESET_STREAM:
            return kvr_parse_reset_stream_frame(pi, &a, &b, &c, ctx);
        case KVR_FT_STOP_SENDING:
            return kvr_parse_stop_sending_frame(pi, &a, &b, ctx);
        case KVR_FT_CRYPTO:
            ret = kvr_parse_crypto_frame(pi, ctx, &sf);
            // The decoded data belongs to this function and is released whether or not decoding
            // succeeded. sf starts zeroed, so an early failure leaves no indeterminate pointer
            // here.
            kvr_free(sf.data);
            return ret;
        case KVR_FT_NEW_TOKEN: {
            // The decoder receives the buffer's capacity through len.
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
            ret = kvr_parse_datagram_frame(pi, ctx, &p, &n);
            // p and n have no initial value, so they are read only after success. The payload is a
            // view into the packet, not a copy, and must lie between buf and last.
            if (ret == 0 && (p < pi->buf || p + n > pi->last)) {
                std::abort();
            }
            return ret;
        }
        case KVR_FT_ACK_EXT: {
            kvr_ack_timestamp_info_t ts{};
            ret = kvr_parse_ack_ext_frame(pi, ctx, &ai, &ts);
            // The report count is checked even when decoding failed, which works because ts starts
            // zeroed.
            if (ts.report_num > KVR_MAX_ACK_TIMESTAMPS) {
                std::abort();
            }
            return check_ack(ret, ai);
        }
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return check_ack(kvr_parse_ack_mp_frame(pi, ctx, &a, &ai), ai);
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
            ret = kvr_parse_repair_frame(ctx, pi, &rs);
            // Both the payload and the repair key must end within the packet.
            if (ret == 0 && (rs.payload + rs.payload_size > pi->last || rs.repair_key + rs.repair_key_size > pi->last)) {
                std::abort();
            }
            return ret;
        }
        default:
            // STREAM frames occupy eight type values because the low three bits carry flags, hence
            // a range instead of a case. Any other type is a failure that leaves the cursor alone.
            if (type >= 0x08 && type <= 0x0f) {
                ret = kvr_parse_stream_frame(pi, ctx, &sf, &a);
                kvr_free(sf.data);
                return ret;
            }
            return -1;
    }
}

}  // namespace

// Lays a packet over the input, then repeats peek, decode and check. The packet and context are
// local, so nothing in them carries over between inputs, while frames of one input share them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so any read past the end is an overflow.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
    // Empty input may come with a null pointer, which memcpy must not receive. The one-byte
    // allocation still gives valid pointers, and the loop below does not run because pos equals
    // last.
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    kvr_packet_in_t pi{};
    pi.buf = copy.get();
    pi.buf_size = size;
    pi.decode_payload = copy.get();
    pi.decode_payload_len = size;
    pi.pos = copy.get();
    pi.last = copy.get() + size;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;

    kvr_frame_ctx_t ctx{};
    // The first byte does double duty: its low bit picks the role, and it also begins the first
    // frame's type. A type of 7 written as the single byte 0x07 runs as server, while the two-byte
    // form 0x40 0x07 runs as client.
    ctx.is_server = size > 0 && (data[0] & 1) != 0;
    ctx.multipath_version = KVR_MULTIPATH_10;
    ctx.peer_ack_delay_exponent = 20;
    ctx.local_max_datagram_frame_size = 1500;
    ctx.receive_timestamps_exponent = 3;
    ctx.max_receive_timestamps_per_ack = 64;
    ctx.create_time = 1000000;

    while (pi.pos < pi.last) {
        uint64_t type;
        if (kvr_vint_read(pi.pos, pi.last, &type) < 0) {
            break;
        }
        // The starting position is kept so that both outcomes can be judged by how far the cursor
        // moved.
        const unsigned char *before = pi.pos;
        if (parse_one(&pi, &ctx, type) != 0) {
            // Failures leave the cursor where it was, except the two decoders
            // that judge a frame after reading it whole.
            const bool read_then_judged = type == KVR_FT_PATH_STANDBY || type == KVR_FT_PATH_AVAILABLE ||
                                          type == KVR_FT_PATH_FROZEN || type == KVR_FT_REPAIR_SYMBOL;
            if (pi.pos != before && (!read_then_judged || pi.pos > pi.last)) {
                std::abort();
            }
            break;
        }
        // Each success must consume at least one byte, which also bounds the loop: an input of 100
        // bytes holds at most 100 frames.
        if (pi.pos <= before || pi.pos > pi.last) {
            std::abort();
        }
    }
    return 0;
}
