// The frame dispatcher and the connection-level frames: ACKs, tokens,
// connection IDs, path validation, HANDSHAKE_DONE and CONNECTION_CLOSE.
// Stream, datagram and FEC frames are checked here and handed on.
#include "src/transport/recv/kvr_frame_dispatch.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_frame_codec_util.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Walks a packet's payload frame by frame and acts on what it finds. kvr_process_frames peeks at
// the type without consuming it, then runs the packet-type gate, the feature gate and dispatch,
// whose handlers parse from pi and so advance pi->pos. Decoders do not touch the connection: they
// work on a frame context copied from it, and a fault they report is written back afterwards. The
// first non-zero result ends the packet. What carries over from one frame to the next is the
// connection's state, which a close can change midway, pi->stream_id, and the count of path
// responses.
constexpr uint64_t kAppErrorBit = uint64_t{1} << 63;
constexpr uint64_t kMpProtocolViolation = 0x1001d76d3ded42f3ull;
// An exclusive bound: on_sid drops a symbol of exactly this size, so 1424 bytes is the largest it
// takes.
constexpr size_t kFecMaxSrcSymbolSize = 1425;

// Indexed by the enum value, so the names must stay in the order of kvr_pkt_type_t. A value past
// the table gives UNKNOWN.
const char *pkt_type_name(kvr_pkt_type_t t) {
    static constexpr const char *kNames[] = {"INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION"};
    return static_cast<size_t>(t) < sizeof(kNames) / sizeof(kNames[0]) ? kNames[t] : "UNKNOWN";
}

// The low three bits of a STREAM type are flags, so eight consecutive types stand for the same
// frame.
bool is_stream_type(uint64_t t) { return t >= KVR_FT_STREAM && t <= KVR_FT_STREAM + 7; }

// feature_gate refuses these types unless multipath is on, so a new multipath frame has to be
// added here as well as in dispatch.
bool is_mp_type(uint64_t t) {
    switch (t) {
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
        case KVR_FT_PATH_ABANDON:
        case KVR_FT_PATH_STANDBY:
        case KVR_FT_PATH_AVAILABLE:
        case KVR_FT_PATH_FROZEN:
        case KVR_FT_MP_NEW_CONNECTION_ID:
        case KVR_FT_MP_RETIRE_CONNECTION_ID:
        case KVR_FT_MAX_PATH_ID:
            return true;
        default:
            return false;
    }
}

// The range test takes in the types from 0 up to HANDSHAKE_DONE; extension types are listed
// singly. A type missing here is rejected before dispatch sees it.
bool is_known_type(uint64_t t) {
    if (t <= KVR_FT_HANDSHAKE_DONE || is_mp_type(t)) {
        return true;
    }
    switch (t) {
        case KVR_FT_RESET_STREAM_AT:
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN:
        case KVR_FT_ACK_EXT:
        case KVR_FT_SID:
        case KVR_FT_REPAIR_SYMBOL:
            return true;
        default:
            return false;
    }
}

// Records what a decoder reported and passes its result on.
kvr_int_t decoded(kvr_connection_t *conn, const kvr_frame_ctx_t &ctx, int ret, const char *what) {
    // Runs before the result is looked at, so a fault stored in ctx reaches the connection on
    // failure too. ctx is a reference, which is why callers can place the parse call in the same
    // argument list: the parser has finished writing to ctx before this body reads it.
    kvr_conn_apply_frame_ctx(conn, &ctx);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|%s error|%d|", what, ret);
    }
    return ret;
}

// Runs a decoder with a frame context of the connection and records the
// fault it reports, as every decoder failure is recorded.
template <typename F>
int with_frame_ctx(kvr_connection_t *conn, F &&decode) {
    // The same steps as decoded, for handlers that do not need the context themselves. It does not
    // log, so that is left to the caller.
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    const int ret = decode(&ctx);
    kvr_conn_apply_frame_ctx(conn, &ctx);
    return ret;
}

// The negotiated switch alone is not enough: below KVR_MULTIPATH_10 the multipath frames are still
// refused.
bool multipath_on(const kvr_connection_t *conn) {
    return conn->enable_multipath == KVR_CONN_ENABLE_MP && conn->conn_settings.multipath_version >= KVR_MULTIPATH_10;
}

// This also establishes that fec_ctl is non-null. on_sid and on_repair use the pointer without
// testing it, because feature_gate has called this first.
bool fec_decoding_on(const kvr_connection_t *conn) {
    return conn->conn_settings.enable_decode_fec != 0 && conn->conn_settings.fec_params.fec_decoder_scheme != 0 &&
           conn->fec_ctl != nullptr;
}

// Handlers that test this parse the frame first, since pi->pos has to move past it, and then
// return without acting on it.
bool fec_recovered(const kvr_packet_in_t *pi) { return (pi->pi_flag & KVR_PIF_FEC_RECOVERED) != 0; }

// Without multipath the packet's path ID is not consulted and the initial path is the answer. With
// multipath the result is null for an ID that has no path, so callers must test it.
kvr_path_ctx_t *path_of_packet(kvr_connection_t *conn, const kvr_packet_in_t *pi) {
    if (conn->enable_multipath == KVR_CONN_ENABLE_MP) {
        return kvr_conn_find_path_by_path_id(conn, pi->pi_path_id);
    }
    return conn->conn_initial_path;
}

// Per received packet: how many PATH_RESPONSEs its challenges got so far.
struct dispatch_state {
    int path_responses = 0;
};

// ---- stream frames: what the frame itself allows ----

bool local_stream(const kvr_connection_t *conn, kvr_stream_id_t id) {
    // Bit 0 of a stream ID names the initiator, 0 for the client and 1 for the server. On a
    // server, ID 5 is therefore local and ID 4 is the peer's.
    return ((id & 0x1) != 0) == (conn->conn_type == KVR_CONN_TYPE_SERVER);
}

// A peer stream above the limit we announced, or one of ours that was never
// opened, cannot be named by any frame.
kvr_int_t check_stream_id(kvr_connection_t *conn, kvr_stream_id_t id, const char *frame) {
    // Bit 1 marks a unidirectional stream and the bits above it count streams of that kind. ID 14
    // (binary 1110) is client-initiated, unidirectional, index 3.
    const bool uni = (id & 0x2) != 0;
    const uint64_t index = id >> 2;
    if (local_stream(conn, id)) {
        const uint64_t opened = uni ? conn->cur_stream_id_uni_local : conn->cur_stream_id_bidi_local;
        // Indexes start at 0: with two streams opened, indexes 0 and 1 pass and 2 is an error.
        if (index >= opened) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|%s on locally initiated uncreated stream|stream_id:%ui|", frame, id);
            return kvr_conn_record_peer_error(conn, TRA_STREAM_STATE_ERROR);
        }
        return 0;
    }
    const uint64_t limit =
        uni ? conn->conn_flow_ctl.fc_max_streams_uni_can_recv : conn->conn_flow_ctl.fc_max_streams_bidi_can_recv;
    // The limit is a count, so a limit of 100 admits indexes 0 to 99. Passing this test does not
    // mean the stream exists yet.
    if (index >= limit) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|%s beyond stream limit|stream_id:%ui|limit:%ui|", frame, id, limit);
        return kvr_conn_record_peer_error(conn, TRA_STREAM_LIMIT_ERROR);
    }
    return 0;
}

// The stream ID is checked before it is stored in pi and before the stream layer runs, so a frame
// for a stream that cannot exist changes neither.
kvr_int_t on_stream(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    kvr_stream_frame_view_t frame{};
    kvr_stream_id_t sid = 0;
    const int ret = kvr_parse_stream_frame_view(pi, &ctx, &frame, &sid);
    if (decoded(conn, ctx, ret, "kvr_parse_stream_frame") != 0) {
        return ret;
    }
    const kvr_int_t chk = check_stream_id(conn, sid, "STREAM frame");
    if (chk != 0) {
        return chk;
    }
    // on_sid later stores this value for its FEC block, so a SID frame is tied to the STREAM frame
    // that came before it in the packet.
    pi->stream_id = sid;
    // The data points into the packet: the stream layer copies what it keeps.
    return kvr_process_stream_frame(conn, pi, &frame, sid);
}

// Each case parses its frame, checks the stream ID if the frame names one, and hands the values
// on. The locals a, b and c have no fixed meaning: they hold whatever that case's parser puts
// there.
kvr_int_t on_stream_control(kvr_connection_t *conn, kvr_packet_in_t *pi, uint64_t type) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    uint64_t sid = 0, a = 0, b = 0, c = 0;
    bool bidi = false;
    int ret;
    switch (type) {
        case KVR_FT_RESET_STREAM:
            ret = decoded(conn, ctx, kvr_parse_reset_stream_frame(pi, &sid, &a, &b, &ctx), "kvr_parse_reset_stream_frame");
            // ret is reassigned by the stream check, so the caller gets the result of the first
            // step that failed and the process call is not reached.
            if (ret == 0 && (ret = check_stream_id(conn, sid, "RESET_STREAM")) == 0) {
                ret = kvr_process_reset_stream_frame(conn, sid, a, b);
            }
            return ret;
        case KVR_FT_STOP_SENDING:
            ret = decoded(conn, ctx, kvr_parse_stop_sending_frame(pi, &sid, &a, &ctx), "kvr_parse_stop_sending_frame");
            if (ret == 0 && (ret = check_stream_id(conn, sid, "STOP_SENDING")) == 0) {
                ret = kvr_process_stop_sending_frame(conn, sid, a);
            }
            return ret;
        case KVR_FT_MAX_DATA:
            ret = decoded(conn, ctx, kvr_parse_max_data_frame(pi, &a, &ctx), "kvr_parse_max_data_frame");
            // This frame concerns the whole connection and names no stream, so there is no ID to
            // check. The same holds for the MAX_STREAMS, DATA_BLOCKED and STREAMS_BLOCKED cases.
            return ret != 0 ? ret : kvr_process_max_data_frame(conn, a);
        case KVR_FT_MAX_STREAM_DATA:
            ret = decoded(conn, ctx, kvr_parse_max_stream_data_frame(pi, &sid, &a, &ctx),
                          "kvr_parse_max_stream_data_frame");
            if (ret == 0 && (ret = check_stream_id(conn, sid, "MAX_STREAM_DATA")) == 0) {
                ret = kvr_process_max_stream_data_frame(conn, sid, a);
            }
            return ret;
        case KVR_FT_MAX_STREAMS_BIDI:
        case KVR_FT_MAX_STREAMS_UNI:
            ret = decoded(conn, ctx, kvr_parse_max_streams_frame(pi, &a, &bidi, &ctx), "kvr_parse_max_streams_frame");
            return ret != 0 ? ret : kvr_process_max_streams_frame(conn, a, bidi);
        case KVR_FT_DATA_BLOCKED:
            ret = decoded(conn, ctx, kvr_parse_data_blocked_frame(pi, &a, &ctx), "kvr_parse_data_blocked_frame");
            return ret != 0 ? ret : kvr_process_data_blocked_frame(conn, a);
        case KVR_FT_STREAM_DATA_BLOCKED:
            ret = decoded(conn, ctx, kvr_parse_stream_data_blocked_frame(pi, &sid, &a, &ctx),
                          "kvr_parse_stream_data_blocked_frame");
            if (ret == 0 && (ret = check_stream_id(conn, sid, "STREAM_DATA_BLOCKED")) == 0) {
                ret = kvr_process_stream_data_blocked_frame(conn, sid, a);
            }
            return ret;
        case KVR_FT_STREAMS_BLOCKED_BIDI:
        case KVR_FT_STREAMS_BLOCKED_UNI:
            ret = decoded(conn, ctx, kvr_parse_streams_blocked_frame(pi, &a, &bidi, &ctx), "kvr_parse_streams_blocked_frame");
            return ret != 0 ? ret : kvr_process_streams_blocked_frame(conn, a, bidi);
        case KVR_FT_RESET_STREAM_AT:
            // feature_gate does not cover this extension, so the test is made here, before
            // anything is parsed.
            if (!conn->local_settings.reset_stream_at) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|RESET_STREAM_AT without reset_stream_at|");
                return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
            }
            // Handled without decoded: a parse failure is recorded as a frame encoding error,
            // whatever code the decoder returned.
            ret = kvr_parse_reset_stream_at_frame(pi, &sid, &a, &b, &c, &ctx);
            if (ret != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_reset_stream_at_frame error|%d|", ret);
                return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
            }
            // A stream on which only we send has no data from the peer to reset. check_stream_id
            // would let it through once we had opened it, so it is refused separately.
            if (kvr_frame_codec_util::is_send_only(&ctx, sid)) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|RESET_STREAM_AT on send-only stream|stream_id:%ui|", sid);
                return kvr_conn_record_peer_error(conn, TRA_STREAM_STATE_ERROR);
            }
            if ((ret = check_stream_id(conn, sid, "RESET_STREAM_AT")) != 0) {
                return ret;
            }
            return kvr_process_reset_stream_at_frame(conn, sid, a, b, c);
        // Reached by a type that is_known_type accepts but that has no case in dispatch or above.
        default:
            return -KVR_EILLEGAL_FRAME;
    }
}

kvr_int_t on_datagram(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    // A local maximum of zero means datagrams are off on this side, so the frame is refused before
    // it is parsed.
    if (conn->local_settings.max_datagram_frame_size == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|the endpoint does not support datagram but receives a DATAGRAM frame|");
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    const unsigned char *data = nullptr;
    size_t len = 0;
    const int ret = kvr_parse_datagram_frame(pi, &ctx, &data, &len);
    // The decoder reports an oversized frame as -KVR_EPROTO. This is tested ahead of decoded, so
    // the case gets its own log line and is recorded as a protocol violation.
    if (ret == -KVR_EPROTO) {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|the endpoint receives a DATAGRAM frame larger than max_datagram_frame_size|max_datagram_frame_size:%ui|",
                conn->local_settings.max_datagram_frame_size);
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    if (decoded(conn, ctx, ret, "kvr_parse_datagram_frame") != 0) {
        return ret;
    }
    return kvr_process_datagram_frame(conn, pi, data, len);
}

// ---- ACKs ----

kvr_int_t ack_on_path(kvr_connection_t *conn, kvr_path_ctx_t *path, const kvr_ack_info_t &info,
                      const kvr_packet_in_t *pi, bool same_path) {
    // Without a path or its send control there is nothing to match the ranges against. The frame
    // is already parsed, so it can be dropped without failing the packet.
    if (path == nullptr || path->path_send_ctl == nullptr) {
        return 0;
    }
    const kvr_int_t ret = kvr_send_ctl_on_ack_received(path->path_send_ctl, path->path_pn_ctl, conn->conn_send_queue,
                                                       &info, pi->pkt_recv_time, same_path);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_send_ctl_on_ack_received error|");
    }
    return ret;
}

// These ACK forms carry no path ID, so they apply to the initial path even if the packet came in
// on another one. The last argument tells the send control whether the two are the same.
kvr_int_t on_ack(kvr_connection_t *conn, kvr_packet_in_t *pi, uint64_t type) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    kvr_ack_info_t info{};
    int ret;
    if (type == KVR_FT_ACK_EXT) {
        kvr_ack_timestamp_info_t ts;  // read and checked; recovery takes only the ranges
        ret = kvr_parse_ack_ext_frame(pi, &ctx, &info, &ts);
    } else {
        ret = kvr_parse_ack_frame(pi, &ctx, &info);
    }
    if (decoded(conn, ctx, ret, "kvr_parse_ack_frame") != 0) {
        return ret;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    return ack_on_path(conn, conn->conn_initial_path, info, pi, pi->pi_path_id == 0);
}

// Shared by the handlers that take a path ID from the frame, and called before that ID is used for
// a lookup. The limit is inclusive: an ID equal to local_max_path_id is accepted.
kvr_int_t path_id_over_limit(kvr_connection_t *conn, uint64_t path_id) {
    kvr_log(conn->log, KVR_LOG_ERROR, "|path_id exceeds limit|path_id:%ui|limit:%ui|", path_id,
            conn->local_max_path_id);
    kvr_conn_record_error(conn, kMpProtocolViolation);
    return -KVR_EILLEGAL_FRAME;
}

// Unlike on_ack, the path to credit comes from the frame and not from the packet.
kvr_int_t on_ack_mp(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    kvr_ack_info_t info{};
    uint64_t path_id = 0;
    const int ret = kvr_parse_ack_mp_frame(pi, &ctx, &path_id, &info);
    if (decoded(conn, ctx, ret, "kvr_parse_ack_mp_frame") != 0) {
        return ret;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    if (path_id > conn->local_max_path_id) {
        return path_id_over_limit(conn, path_id);
    }
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, path_id);
    // An ID within the limit can still have no path, so this is not the peer's error and the ACK
    // is dropped.
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|ignore unknown path|path:%ui|", path_id);
        return 0;
    }
    // An ACK may travel on a different path from the one it acknowledges, so this is only logged;
    // the comparison is passed on again below.
    if (path_id != pi->pi_path_id) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|ACK_MP received on a different path|ack_path_id:%ui|recv_path_id:%ui|",
                path_id, pi->pi_path_id);
    }
    return ack_on_path(conn, path, info, pi, path_id == pi->pi_path_id);
}

// ---- NEW_TOKEN ----

kvr_int_t on_new_token(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    if (conn->conn_type == KVR_CONN_TYPE_SERVER) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|server received NEW_TOKEN|");
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    // len goes in as the buffer size and comes back as the token length. Parsing into a local
    // buffer leaves conn_token as it was when the token turns out to be unusable.
    unsigned char token[KVR_CONN_TOKEN_LEN];
    uint32_t len = sizeof(token);
    kvr_frame_ctx_t fc = kvr_conn_frame_ctx(conn);
    const int ret = kvr_parse_new_token_frame(pi, token, &len, &fc);
    // An oversized token is tolerated below, so a fault the decoder noted for it must not be
    // written to the connection.
    if (ret != -KVR_ENOBUF) {
        kvr_conn_apply_frame_ctx(conn, &fc);
    }
    if (ret == -KVR_ENOBUF) {
        // A token we cannot keep is skipped; the connection goes on without it.
        kvr_reader r = kvr_packet_in_reader(pi);
        uint64_t type, tlen;
        // Reads the frame again from its type, which relies on the decoder having left pi->pos in
        // place on -KVR_ENOBUF. A length larger than what remains is turned into SIZE_MAX, so the
        // skip fails; a plain cast could shorten it to a value that passes where size_t is
        // narrower than 64 bits.
        if (!r.varint(type) || !r.varint(tlen) || !r.skip(tlen > r.remaining() ? SIZE_MAX : size_t(tlen))) {
            return -KVR_EILLEGAL_FRAME;
        }
        kvr_packet_in_advance(pi, r);
        // Skipping by hand must also note the frame type, or a packet holding just this frame
        // would look empty to kvr_process_frames and count as a violation.
        pi->pi_frame_types |= kvr_frame_bit(KVR_FRAME_NEW_TOKEN);
        kvr_log(conn->log, KVR_LOG_WARN, "|NEW_TOKEN too long, ignored|len:%ui|", tlen);
        return 0;
    }
    if (ret == -KVR_EPROTO) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|empty NEW_TOKEN|");
        return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_new_token_frame error|%d|", ret);
        return ret;
    }
    // A later token replaces the earlier one. The callback is given the connection's own copy, not
    // the local buffer.
    std::memcpy(conn->conn_token, token, len);
    conn->conn_token_len = len;
    if (conn->transport_cbs.save_token != nullptr) {
        kvr_engine_callback_scope in_cb(conn->engine);
        conn->transport_cbs.save_token(conn->conn_token, conn->conn_token_len, conn->user_data);
    }
    return 0;
}

// ---- NEW_CONNECTION_ID and MP_NEW_CONNECTION_ID ----

kvr_int_t on_new_conn_id(kvr_connection_t *conn, kvr_packet_in_t *pi, bool mp) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    kvr_cid_t cid{};
    uint64_t rpt = 0, path_id = 0;
    const int ret = mp ? kvr_parse_mp_new_conn_id_frame(pi, &cid, &rpt, &path_id, &ctx)
                       : kvr_parse_new_conn_id_frame(pi, &cid, &rpt, &ctx);
    if (decoded(conn, ctx, ret, mp ? "kvr_parse_mp_new_conn_id_frame" : "kvr_parse_new_conn_id_frame") != 0) {
        return ret;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|new_conn_id|%s|sr_token:%s", kvr_dcid_str(conn->engine, &cid),
            kvr_sr_token_str(conn->engine, cid.sr_token));
    // The plain frame leaves path_id at 0, so this limit applies to the multipath form alone.
    if (mp && path_id > conn->local_max_path_id) {
        return path_id_over_limit(conn, path_id);
    }
    const uint64_t seq = cid.cid_seq_num;
    // Sequence number 5 with retire_prior_to 5 passes; with 6 it fails, because the frame would
    // retire the very ID it brings. kvr_conn_on_peer_new_cid depends on this order, as it retires
    // the numbers below rpt and then stores the new one.
    if (rpt > seq) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|path:%ui|retire_prior_to:%ui greater than seq_num:%ui|", path_id, rpt, seq);
        return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
    }
    return kvr_conn_on_peer_new_cid(conn, &cid, rpt, path_id, mp);
}

// ---- RETIRE_CONNECTION_ID and MP_RETIRE_CONNECTION_ID ----

kvr_int_t on_retire_conn_id(kvr_connection_t *conn, kvr_packet_in_t *pi, bool mp) {
    uint64_t seq = 0, path_id = 0;
    // Both lambdas write to seq and path_id by reference. The plain form has no path field, so
    // path_id stays 0 there.
    const int ret = mp ? with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_mp_retire_conn_id_frame(pi, &seq, &path_id, fc); }) : with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_retire_conn_id_frame(pi, &seq, fc); });
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_retire_conn_id_frame error|%d|", ret);
        return ret;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    if (mp && path_id > conn->local_max_path_id) {
        return path_id_over_limit(conn, path_id);
    }
    // The packet's destination ID goes along so that an attempt to retire the ID the packet itself
    // was sent to can be refused.
    return kvr_conn_on_peer_retire_cid(conn, seq, path_id, &pi->pi_pkt.pkt_dcid);
}

// ---- path validation ----

kvr_int_t on_path_challenge(kvr_connection_t *conn, kvr_packet_in_t *pi, dispatch_state &st) {
    unsigned char data[KVR_PATH_CHALLENGE_DATA_LEN];
    const int ret = with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_path_challenge_frame(pi, data, fc); });
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_path_challenge_frame error|%d|", ret);
        return ret;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    kvr_path_ctx_t *path = path_of_packet(conn, pi);
    if (path == nullptr) {
        // Only a server opens a path because of an incoming challenge. A client ignores a
        // challenge for a path it does not know, without failing the packet.
        if (conn->conn_type != KVR_CONN_TYPE_SERVER) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|no path to challenge|dcid:%s|path_id:%ui|",
                    kvr_dcid_str(conn->engine, &pi->pi_pkt.pkt_dcid), pi->pi_path_id);
            return 0;
        }
        path = kvr_conn_create_path_inner(conn, &pi->pi_pkt.pkt_dcid, nullptr, KVR_APP_PATH_STATUS_AVAILABLE,
                                          pi->pi_path_id);
        if (path == nullptr) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_create_path_inner err|%ui|", pi->pi_path_id);
            return -KVR_EMP_CREATE_PATH;
        }
        // The ID is stored together with the flag: the flag says a new path has appeared and the
        // ID says which one.
        conn->validating_path_id = path->path_id;
        conn->conn_flag |= KVR_CONN_FLAG_RECV_NEW_PATH;
    }
    // One answer per packet: every challenge in it is for the same path.
    if (st.path_responses >= KVR_MAX_PATH_RESPONSES_PER_PACKET) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|extra path_challenge in packet ignored|", path->path_id);
        return 0;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|state:%d|RECV path_challenge|", path->path_id,
            static_cast<int>(path->path_state));
    // Sends the peer's bytes back unchanged; getting them back is what shows the peer that its
    // challenge reached us on this path.
    const kvr_int_t wr = kvr_write_path_response_frame_to_packet(conn, path, data);
    if (wr != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_path_response_frame_to_packet error|%d|", wr);
        return wr;
    }
    st.path_responses++;
    return 0;
}

// Moves a path to the address that was being probed. It does nothing unless this is a server, a
// candidate address is pending and rebinding_check_response is 1, so the answer to an ordinary
// validation leaves the peer address alone.
void complete_rebinding(kvr_connection_t *conn, kvr_path_ctx_t *path) {
    if (conn->conn_type != KVR_CONN_TYPE_SERVER || path->rebinding_addrlen == 0 || path->rebinding_check_response != 1) {
        return;
    }
    // The path takes the new address before the callbacks run, so an application that looks it up
    // from there finds the new one.
    std::memcpy(path->peer_addr, path->rebinding_addr, path->rebinding_addrlen);
    path->peer_addrlen = path->rebinding_addrlen;
    kvr_log(conn->log, KVR_LOG_INFO, "|path:%ui|REBINDING|validate NAT rebinding addr|", path->path_id);
    // Paths other than the initial one change just their own address and have their own callback.
    // For path 0, or without multipath, the connection's peer address changes as well.
    if (conn->enable_multipath == KVR_CONN_ENABLE_MP && path->path_id != 0) {
        if (conn->transport_cbs.path_peer_addr_changed_notify != nullptr) {
            kvr_engine_callback_scope in_cb(conn->engine);
            conn->transport_cbs.path_peer_addr_changed_notify(conn, path->path_id, conn->user_data);
        }
    } else {
        if (kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(path->rebinding_addr),
                                   path->rebinding_addrlen) == 0) {
            conn->addr_str_len = 0;
        }
        if (conn->transport_cbs.conn_peer_addr_changed_notify != nullptr) {
            kvr_engine_callback_scope in_cb(conn->engine);
            conn->transport_cbs.conn_peer_addr_changed_notify(conn, conn->user_data);
        }
    }
    path->rebinding_valid++;
    // Cleared after the copies above have used the length. A zero length makes the next call
    // return at the top, so a repeated response does not notify the application twice.
    path->rebinding_addrlen = 0;
    path->rebinding_check_response = 0;
    if (path->path_send_ctl != nullptr) {
        // The candidate has been settled, so the timer that guarded the attempt has nothing left
        // to wait for.
        kvr_timer_unset(&path->path_send_ctl->path_timer_manager, KVR_TIMER_NAT_REBINDING);
    }
}

kvr_int_t on_path_response(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    unsigned char data[KVR_PATH_CHALLENGE_DATA_LEN];
    const int ret = with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_path_response_frame(pi, data, fc); });
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_path_response_frame error|%d|", ret);
        return ret;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    kvr_path_ctx_t *path = path_of_packet(conn, pi);
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|ingnore path response|path_id:%ui|", pi->pi_path_id);
        return 0;
    }
    // Data that differs from our challenge is ignored and not treated as an error; a late answer
    // to an earlier challenge can look the same.
    if (std::memcmp(data, path->path_challenge_data, sizeof(data)) != 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|path:%ui|ignore|no match path challenge data|", path->path_id);
        return 0;
    }
    const kvr_int_t v = kvr_path_validate(path);
    if (v != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_validate error|%d|", v);
    }
    complete_rebinding(conn, path);
    return 0;
}

// ---- CONNECTION_CLOSE and HANDSHAKE_DONE ----

kvr_int_t on_conn_close(kvr_connection_t *conn, kvr_packet_in_t *pi, uint64_t type) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    uint64_t err = 0;
    const int ret = kvr_parse_conn_close_frame(pi, &err, &ctx);
    if (decoded(conn, ctx, ret, "kvr_parse_conn_close_frame") != 0) {
        return ret;
    }
    // Keeps the time of the first close; zero means none has been recorded.
    if (conn->conn_close_recv_time == 0) {
        conn->conn_close_recv_time = kvr_monotonic_timestamp();
    }
    if (err != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|with err:0x%xi|", err);
        if (conn->conn_close_msg == nullptr) {
            conn->conn_close_msg = "remote error";
        }
        // An error recorded earlier is kept as the cause. Application and transport codes overlap,
        // so bit 63 tells them apart: application error 5 is stored as 0x8000000000000005. A
        // varint holds at most 62 bits, so a code from the wire cannot already use that bit.
        if (!(conn->conn_flag & KVR_CONN_FLAG_ERROR)) {
            kvr_conn_record_error(conn, type == KVR_FT_CONNECTION_CLOSE_APP ? (err | kAppErrorBit) : err);
        }
    } else if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "remote close";
    }
    conn->conn_flag |= KVR_CONN_FLAG_CONN_CLOSING_NOTIFY;
    // A server that has sent nothing yet has no peer state to drain for.
    if (conn->conn_state == KVR_CONN_STATE_SERVER_INIT || conn->conn_state == KVR_CONN_STATE_SERVER_INITIAL_RECVD) {
        conn->conn_state = KVR_CONN_STATE_CLOSED;
        return 0;
    }
    // A connection that is already closing is not closed a second time. A failure here is logged
    // and does not stop the move to draining.
    if (conn->conn_state < KVR_CONN_STATE_CLOSING && kvr_conn_immediate_close(conn) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_immediate_close error|");
    }
    // Set after the close call so that draining is the state that remains. The loop in
    // kvr_process_frames sees it before the next frame and drops the rest of the packet.
    conn->conn_state = KVR_CONN_STATE_DRAINING;
    return 0;
}

kvr_int_t on_handshake_done(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    const int ret = with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_handshake_done_frame(pi, fc); });
    if (ret != 0) {
        return ret;
    }
    // Servers send this frame and do not receive it, so one arriving at a server is a violation.
    // On a client the handler does no more than raise a flag.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_process_handshake_done_frame error, server recv HANDSHAKE_DONE|");
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_DONE_RECVD;
    return 0;
}

// ---- multipath path frames ----

kvr_int_t on_path_abandon(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    uint64_t path_id = 0, code = 0;
    const int ret = with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_path_abandon_frame(pi, &path_id, &code, fc); });
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_path_abandon_frame error|%d|", ret);
        return ret;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path abandon|path_id:%ui|", path_id);
    if (path_id > conn->local_max_path_id) {
        return path_id_over_limit(conn, path_id);
    }
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_WARN, "|no context for abandoned path|path_id:%ui|pi_path_id:%ui|", path_id,
                pi->pi_path_id);
        // With no path object to close, the ID sets of that path are still marked as abandoned in
        // both directions, so the path ID does not go on looking usable.
        kvr_cid_set_update_state(&conn->dcid_set, path_id, KVR_CID_SET_ABANDONED);
        kvr_cid_set_update_state(&conn->scid_set, path_id, KVR_CID_SET_ABANDONED);
        return 0;
    }
    // With fewer than two active paths, giving up this one would leave none, so the whole
    // connection is closed instead.
    if (path->path_state == KVR_PATH_STATE_ACTIVE && conn->active_path_count < 2) {
        kvr_log(conn->log, KVR_LOG_WARN, "|abandon the only active path, close connection|");
        return kvr_conn_immediate_close(conn);
    }
    // A path already at CLOSING or later is left as it is. A failed close is logged, but the
    // packet goes on.
    if (path->path_state < KVR_PATH_STATE_CLOSING) {
        const kvr_int_t c = kvr_path_immediate_close(path);
        if (c != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_path_immediate_close error|ret:%d|", c);
        }
    }
    return 0;
}

// Serves the standby, available and frozen frames alike; the status value returned by the decoder
// tells them apart.
kvr_int_t on_path_status(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    uint64_t path_id = 0, seq = 0, status = 0;
    const int ret = with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_path_status_frame(pi, &path_id, &seq, &status, fc); });
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_path_status_frame error|%d|", ret);
        return ret;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|path status:%ui|path_id:%ui|", status, path_id);
    if (path_id > conn->local_max_path_id) {
        return path_id_over_limit(conn, path_id);
    }
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|invalid path|path_id:%ui|pi_path_id:%ui|", path_id, pi->pi_path_id);
        return 0;
    }
    // Status frames can arrive out of order, so a number has to be higher than the last one taken:
    // after 7, a frame numbered 6 or 7 is ignored. Values outside the enum's range are dropped
    // before the cast below.
    if (seq <= path->app_path_status_recv_seq_num || status == 0 || status >= KVR_APP_PATH_STATUS_MAX) {
        return 0;
    }
    path->app_path_status_recv_seq_num = seq;
    path->next_app_path_state = static_cast<kvr_app_path_status_t>(status);
    // A path that is still validating does not take the status yet. It stays in
    // next_app_path_state, and the flag marks that it has come in.
    if (path->path_state > KVR_PATH_STATE_VALIDATING) {
        return kvr_set_application_path_status(path, path->next_app_path_state, false);
    }
    path->path_flag |= KVR_PATH_FLAG_RECV_STATUS;
    return 0;
}

kvr_int_t on_max_path_id(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    uint64_t max_path_id = 0;
    if (with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_max_path_id_frame(pi, &max_path_id, fc); }) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_process_max_paths_frame error|");
        return -KVR_EVINTREAD;
    }
    // The remembered limit only rises; a smaller value leaves it unchanged.
    if (max_path_id > conn->remote_max_path_id) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|max_path_id:%ui|prev_max_path_id:%ui|", max_path_id,
                conn->remote_max_path_id);
        conn->remote_max_path_id = max_path_id;
    }
    // ID sets are made up to the lower of the two limits, so a huge value from the peer cannot
    // make us allocate beyond our own. With curr_max_path_id at 2, 8 from the peer and 5 of our
    // own, sets are added for 3, 4 and 5.
    const uint64_t limit = max_path_id < conn->local_max_path_id ? max_path_id : conn->local_max_path_id;
    // The first half of the condition also covers the edge where curr_max_path_id + 1 wraps to 0:
    // no limit is greater than the largest value, so the body does not run.
    for (uint64_t id = conn->curr_max_path_id + 1; limit > conn->curr_max_path_id && id <= limit; id++) {
        if (kvr_conn_add_path_cid_sets(conn, id) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|add_path_cid_sets_error|");
            return -KVR_EMALLOC;
        }
        // Raised after each success, so on a failure it still names the last path ID whose sets
        // exist.
        conn->curr_max_path_id = id;
    }
    return 0;
}

// ---- FEC frames ----

kvr_int_t on_sid(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    uint64_t sid = 0, size = 0;
    const int ret = kvr_parse_sid_frame(&ctx, pi, &sid, &size);
    kvr_conn_apply_frame_ctx(conn, &ctx);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_parse_sid_frame err|ret:%d|", ret);
        // The decoder's own code goes to the log; the caller sees a symbol error for any parse
        // failure.
        return -KVR_EFEC_SYMBOL_ERROR;
    }
    if (fec_recovered(pi)) {
        return 0;
    }
    // An oversized symbol is skipped without failing the packet, and the block simply goes without
    // it.
    if (size >= kFecMaxSrcSymbolSize) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|received source symbol size is too large");
        return 0;
    }
    // The ID packs two numbers, the block above and the symbol's index in the low byte: 0x0305 is
    // block 3, index 5.
    const uint64_t block_id = sid >> 8;
    const uint64_t idx = sid & 0xff;
    // The symbol is taken from the packet's decode_payload, with the size the decoder worked out;
    // the frame supplies its place in the block.
    const kvr_int_t st = kvr_process_src_symbol(conn, block_id, idx, pi->decode_payload, size);
    if (st == -KVR_EFEC_TOLERABLE_ERROR) {
        return 0;
    }
    if (st != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|process source symbol error");
        return st;
    }
    // Slots are reused modulo the table size, so a later block overwrites the stream ID of an
    // older one in the same slot.
    conn->fec_ctl->latest_stream_id[block_id % KVR_FEC_LATEST_STREAM_IDS] = pi->stream_id;
    // A decode is tried after each stored symbol, since this one may be the one the block was
    // waiting for.
    return kvr_try_process_fec_decode(conn, block_id);
}

kvr_int_t on_repair(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    kvr_fec_rpr_frame_t rpr{};
    // Counted before parsing, so the total includes repair frames that turn out to be unusable.
    conn->fec_ctl->fec_recv_repair_num_total++;
    int ret = kvr_parse_repair_frame(&ctx, pi, &rpr);
    kvr_conn_apply_frame_ctx(conn, &ctx);
    if (ret == -KVR_EFEC_TOLERABLE_ERROR) {
        return 0;
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_parse_repair_frame error|err:%d", ret);
        return ret;
    }
    ret = kvr_process_rpr_symbol(conn, &rpr);
    // A tolerable error gives up on this symbol and lets the packet's remaining frames be
    // processed.
    if (ret == -KVR_EFEC_TOLERABLE_ERROR) {
        return 0;
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_parse_repair_frame error|err:%d", ret);
        return ret;
    }
    const uint64_t mod = conn->conn_settings.fec_params.fec_blk_log_mod;
    // mod is tested before it is used as a divisor, so a zero setting turns the report off. With a
    // value of 100, blocks 0, 100, 200 and so on are reported.
    if (conn->conn_settings.fec_params.fec_log_on && mod != 0 && rpr.block_id % mod == 0) {
        kvr_log(conn->log, KVR_LOG_REPORT, "|fec_stats|current block: %ud|", rpr.block_id);
    }
    return kvr_try_process_fec_decode(conn, rpr.block_id);
}

// ---- the gates ----

// Multipath and FEC frames from a peer that did not negotiate them.
kvr_int_t feature_gate(kvr_connection_t *conn, uint64_t type) {
    if (is_mp_type(type) && !multipath_on(conn)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|mp_version error|v:%ud|f:%xL|",
                static_cast<uint32_t>(conn->conn_settings.multipath_version), type);
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    if ((type == KVR_FT_SID || type == KVR_FT_REPAIR_SYMBOL) && !fec_decoding_on(conn)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|fec negotiation failed but still received fec packet.");
        return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
    }
    return 0;
}

// Runs before the feature gate, so a frame in the wrong kind of packet is a protocol violation
// whether or not its feature was negotiated. The branches differ in their log line; the result is
// the same.
kvr_int_t packet_type_gate(kvr_connection_t *conn, const kvr_packet_in_t *pi, uint64_t type) {
    const kvr_pkt_type_t pt = pi->pi_pkt.pkt_type;
    if (kvr_frame_allowed_in_packet(type, pt)) {
        return 0;
    }
    // CRYPTO is accepted in Initial, Handshake and short-header packets, so among the packets that
    // carry frames a refusal means 0-RTT.
    if (type == KVR_FT_CRYPTO) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|reject CRYPTO frame in 0-RTT packet|RFC 9001 8.3|");
    } else if (is_stream_type(type)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|illegal STREAM frame in %s packet, close with PROTOCOL_VIOLATION|",
                pkt_type_name(pt));
    } else if (type == KVR_FT_CONNECTION_CLOSE_APP) {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|illegal application CONNECTION_CLOSE in %s packet, close with PROTOCOL_VIOLATION|", pkt_type_name(pt));
    } else if (type == KVR_FT_DATAGRAM || type == KVR_FT_DATAGRAM_LEN) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|illegal DATAGRAM frame in %s packet, close with PROTOCOL_VIOLATION|",
                pkt_type_name(pt));
    } else {
        kvr_log(conn->log, KVR_LOG_ERROR, "|illegal frame in %s packet|frame_type:%xL|", pkt_type_name(pt), type);
    }
    return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
}

// Expects both gates to have passed. A handler that returns 0 must have moved pi->pos, even when
// it ignores the frame's content, because the caller treats an unmoved position as an internal
// error.
kvr_int_t dispatch(kvr_connection_t *conn, kvr_packet_in_t *pi, uint64_t type, dispatch_state &st) {
    switch (type) {
        case KVR_FT_PADDING:
            return with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_padding_frame(pi, fc); });
        case KVR_FT_PING:
            return with_frame_ctx(conn, [&](kvr_frame_ctx_t *fc) { return kvr_parse_ping_frame(pi, fc); });
        case KVR_FT_ACK:
        case KVR_FT_ACK_ECN:
        case KVR_FT_ACK_EXT:
            return on_ack(conn, pi, type);
        case KVR_FT_CRYPTO:
            return kvr_conn_on_crypto_frame(conn, pi);
        case KVR_FT_NEW_TOKEN:
            return on_new_token(conn, pi);
        case KVR_FT_NEW_CONNECTION_ID:
            return on_new_conn_id(conn, pi, false);
        case KVR_FT_RETIRE_CONNECTION_ID:
            return on_retire_conn_id(conn, pi, false);
        case KVR_FT_PATH_CHALLENGE:
            return on_path_challenge(conn, pi, st);
        case KVR_FT_PATH_RESPONSE:
            return on_path_response(conn, pi);
        case KVR_FT_CONNECTION_CLOSE:
        case KVR_FT_CONNECTION_CLOSE_APP:
            return on_conn_close(conn, pi, type);
        case KVR_FT_HANDSHAKE_DONE:
            return on_handshake_done(conn, pi);
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN:
            return on_datagram(conn, pi);
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return on_ack_mp(conn, pi);
        case KVR_FT_PATH_ABANDON:
            return on_path_abandon(conn, pi);
        case KVR_FT_PATH_STANDBY:
        case KVR_FT_PATH_AVAILABLE:
        case KVR_FT_PATH_FROZEN:
            return on_path_status(conn, pi);
        case KVR_FT_MP_NEW_CONNECTION_ID:
            return on_new_conn_id(conn, pi, true);
        case KVR_FT_MP_RETIRE_CONNECTION_ID:
            return on_retire_conn_id(conn, pi, true);
        case KVR_FT_MAX_PATH_ID:
            return on_max_path_id(conn, pi);
        case KVR_FT_SID:
            return on_sid(conn, pi);
        case KVR_FT_REPAIR_SYMBOL:
            return on_repair(conn, pi);
        default:
            // The eight STREAM types are tested as a range here. What is left goes to
            // on_stream_control, which fails for a type it does not list.
            if (is_stream_type(type)) {
                return on_stream(conn, pi);
            }
            return on_stream_control(conn, pi, type);
    }
}

}  // namespace

// The packet types differ in their default: Initial and Handshake list what is permitted, 0-RTT
// lists what is forbidden. A new frame type is therefore refused in the first two and accepted in
// 0-RTT until it is named here.
bool kvr_frame_allowed_in_packet(uint64_t type, kvr_pkt_type_t pt) {
    switch (pt) {
        case KVR_PTYPE_INIT:
        case KVR_PTYPE_HSK:
            return type == KVR_FT_PADDING || type == KVR_FT_PING || type == KVR_FT_ACK || type == KVR_FT_ACK_ECN ||
                   type == KVR_FT_CRYPTO || type == KVR_FT_CONNECTION_CLOSE;
        case KVR_PTYPE_0RTT:
            // A client sends 0-RTT before it has the server's replies, so frames that answer
            // something from the server, or that come from a server only, have no place in it.
            switch (type) {
                case KVR_FT_ACK:
                case KVR_FT_ACK_ECN:
                case KVR_FT_ACK_EXT:
                case KVR_FT_ACK_MP:
                case KVR_FT_ACK_MP_ECN:
                case KVR_FT_CRYPTO:
                case KVR_FT_NEW_TOKEN:
                case KVR_FT_RETIRE_CONNECTION_ID:
                case KVR_FT_MP_RETIRE_CONNECTION_ID:
                case KVR_FT_PATH_RESPONSE:
                case KVR_FT_HANDSHAKE_DONE:
                    return false;
                default:
                    return true;
            }
        case KVR_PTYPE_SHORT_HEADER:
            return true;
        default:
            return false;
    }
}

// One byte for the frame type plus the encoded sizes of both fields. Offset 70000 and length 1000
// take 1 + 4 + 2 = 7 bytes.
size_t kvr_crypto_frame_header_size(uint64_t offset, uint64_t length) {
    // A varint spends its top two bits on its own length, which leaves 6, 14, 30 or 62 bits for
    // the value. So 63 fits in one byte and 64 needs two.
    auto vsize = [](uint64_t v) -> size_t { return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8; };
    return 1 + vsize(offset) + vsize(length);
}

// Builds a copy of what decoders need, so a decoder cannot change the connection directly. It has
// to be made anew for each frame, as earlier frames may have changed the error type it copies.
kvr_frame_ctx_t kvr_conn_frame_ctx(const kvr_connection_t *conn) {
    kvr_frame_ctx_t c{};
    c.log = conn->log;
    c.is_server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    c.simulate_ecn = conn->conn_settings.simulate_ecn != 0;
    c.enable_pmtud = conn->enable_pmtud != 0;
    c.fec_encoder_configured = conn->conn_settings.fec_params.fec_encoder_scheme != 0;
    c.multipath_version = conn->conn_settings.multipath_version;
    // The exponents come from the remote settings, because the peer scaled the values it sent by
    // them; the maximum sizes and counts are our own limits on what we accept.
    c.peer_ack_delay_exponent = conn->remote_settings.ack_delay_exponent;
    c.local_max_datagram_frame_size = conn->local_settings.max_datagram_frame_size;
    c.receive_timestamps_exponent = conn->remote_settings.receive_timestamps_exponent;
    c.max_receive_timestamps_per_ack = conn->local_settings.max_receive_timestamps_per_ack;
    c.create_time = conn->conn_create_time;
    c.conn_err_type = conn->conn_err_type;
    return c;
}

void kvr_conn_apply_frame_ctx(kvr_connection_t *conn, const kvr_frame_ctx_t *ctx) {
    // has_err starts out false from the zero initialisation, so a decoder that reports nothing
    // leaves the connection's error untouched.
    if (ctx->has_err) {
        kvr_conn_record_error(conn, ctx->conn_err);
    }
    // The first known error type stays: once it is set, later contexts do not replace it.
    if (conn->conn_err_type == KVR_CONN_ERR_TYPE_UNKNOWN) {
        conn->conn_err_type = ctx->conn_err_type;
    }
}

// Processes the frames from pi->pos up to pi->last. A return of 0 means the packet was consumed or
// deliberately dropped; otherwise the first failing frame's result comes back and the frames after
// it are not read.
kvr_int_t kvr_process_frames(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    dispatch_state st;
    pi->stream_id = 0;  // set again by the packet's last STREAM frame
    // A late packet after the close records nothing, not even an empty payload.
    if (conn->conn_state >= KVR_CONN_STATE_DRAINING) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|draining state, skip|");
        pi->pos = pi->last;
        return 0;
    }
    while (pi->pos < pi->last) {
        // Works on a separate reader, so pi->pos still points at the type when the handler's
        // decoder starts; the decoders read the type themselves.
        kvr_reader peek = kvr_packet_in_reader(pi);
        uint64_t type;
        if (!peek.varint(type)) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|process frame error|%d|", -KVR_EVINTREAD);
            return -KVR_EVINTREAD;
        }
        // Tested again for each frame, because a CONNECTION_CLOSE earlier in this same packet may
        // have moved the connection to draining.
        if (conn->conn_state >= KVR_CONN_STATE_DRAINING) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|draining state, skip|");
            pi->pos = pi->last;
            return 0;
        }
        if (conn->conn_state == KVR_CONN_STATE_CLOSING) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|closing state|frame_type:%xL|", type);
            const bool keep = type == KVR_FT_CONNECTION_CLOSE || type == KVR_FT_CONNECTION_CLOSE_APP ||
                              type == KVR_FT_ACK || type == KVR_FT_ACK_ECN || type == KVR_FT_ACK_MP ||
                              type == KVR_FT_ACK_MP_ECN;
            // While closing, a frame outside the list above repeats the close call, and the rest
            // of the packet is dropped. A failure of that call is logged only.
            if (!keep) {
                if (kvr_conn_immediate_close(conn) != 0) {
                    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_conn_immediate_close error|");
                }
                pi->pos = pi->last;
                return 0;
            }
        }
        kvr_log(conn->log, KVR_LOG_DEBUG, "|frame_type:%xL|", type);
        kvr_int_t ret;
        if (!is_known_type(type)) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|unknown frame type|%xL|", type);
            ret = kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
        } else if ((ret = packet_type_gate(conn, pi, type)) == 0 && (ret = feature_gate(conn, type)) == 0) {
            const unsigned char *before = pi->pos;
            ret = dispatch(conn, pi, type, st);
            // Without this test, a handler that succeeds without consuming anything would keep the
            // loop on the same frame forever.
            if (ret == 0 && pi->pos == before) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|pos not update|");
                ret = -KVR_ESYS;
            }
        }
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|process frame error|%d|", ret);
            return ret;
        }
    }
    // No frame noted its type, which means the payload was empty. The violation is recorded on the
    // connection, yet 0 is returned, so the packet itself does not count as failed.
    if (pi->pi_frame_types == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|receive packet with no frame, closewith PROTOCOL_VIOLATION|");
        kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
        return 0;
    }
    // The bit is set once however many DATAGRAM frames there were, so these counters count packets
    // and not frames.
    if ((pi->pi_frame_types & kvr_frame_bit(KVR_FRAME_DATAGRAM)) != 0) {
        kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, pi->pi_path_id);
        if (path != nullptr && path->path_send_ctl != nullptr) {
            path->path_send_ctl->ctl_dgram_recv_count++;
            if (pi->pi_flag & KVR_PIF_REINJECTED_REPLICA) {
                path->path_send_ctl->ctl_reinj_dgram_recv_count++;
            }
        }
    }
    return 0;
}
