/*
 * Turns the bytes of a received packet into frame values. Each parser here reads through a local
 * kvr_reader, and finish_parse moves the packet's cursor and sets the frame bit only once the
 * whole frame is accepted. A refusal goes through refuse, which returns a library code and records
 * a transport error in the context, leaving the cursor on the frame. kvr_parse_frame_by_type picks
 * the parser from a type the caller has already looked up, but the parser reads the type again, so
 * the cursor must still stand on the type.
 */
#include <type_traits>

#include "src/transport/wire/kvr_frame_codec_util.h"

using namespace kvr_frame_codec_util;


// The first error wins: once has_err is set, later faults leave conn_err alone, so the error
// reported for the connection is the one that came first. A null context is accepted and ignored,
// which lets refuse run without one.
void kvr_frame_ctx_set_err(kvr_frame_ctx_t *conn, uint64_t err) {
    if (conn != nullptr && !conn->has_err) {
        conn->has_err = true;
        conn->conn_err = err;
    }
}

// Decoders of the RFC 9000 frames, RESET_STREAM_AT and DATAGRAM.

int kvr_parse_padding_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint8_t b = 0;
    // The first byte is consumed without looking at its value, since the caller has already
    // matched the type; only an empty packet fails here.
    if (!r.u8(b)) {
        return refuse(conn, fault::truncated);
    }
    // Takes a whole run of zero bytes as one PADDING frame. The probe reads one byte ahead and r
    // follows only while that byte is zero, so the first other byte stays unread for the next
    // parser. With 00 00 00 01, r stops after the third zero and the next frame starts at 01.
    for (kvr_reader probe = r; probe.u8(b) && b == 0;) {
        r = probe;
    }
    return finish_parse(pi, r, KVR_FRAME_PADDING);
}


// With no outputs given, parse_varint_frame consumes the type and nothing else.
int kvr_parse_ping_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_PING, type);
}

int kvr_parse_handshake_done_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_HANDSHAKE_DONE, type);
}

// Passed as a sender's frame, so a stream we only send on is refused. On a server, stream 3
// (server-initiated, unidirectional) gives STREAM_STATE_ERROR, while stream 2 is accepted.
int kvr_parse_reset_stream_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *err_code,
                                 uint64_t *final_size, kvr_frame_ctx_t *conn) {
    return parse_stream_varint_frame(pi, conn, KVR_FRAME_RESET_STREAM, "RESET_STREAM", sent_by::sender, stream_id,
                                     err_code, final_size);
}

// The mirror case of RESET_STREAM: as a receiver's frame it is refused for streams we only receive
// on. On a server that is stream 2, while stream 3 is accepted.
int kvr_parse_stop_sending_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *err_code,
                                 kvr_frame_ctx_t *conn) {
    return parse_stream_varint_frame(pi, conn, KVR_FRAME_STOP_SENDING, "STOP_SENDING", sent_by::receiver, stream_id,
                                     err_code);
}

int kvr_parse_crypto_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, offset, len;
    // The length is compared as a 64-bit value before it is narrowed to size_t, and before
    // copy_data allocates anything for it.
    if (!read_varints(r, type, offset, len) || len > r.remaining()) {
        return refuse(conn, fault::truncated);
    }
    frame->data_offset = offset;
    frame->fin = 0;
    // On success the frame owns a kvr_malloc copy of the data, or holds null when len is 0. If the
    // copy fails, data_offset and fin are already overwritten but the packet's cursor has not
    // moved.
    const int ret = copy_data(r, static_cast<size_t>(len), frame, conn);
    if (ret != 0) {
        return ret;
    }
    return finish_parse(pi, r, KVR_FRAME_CRYPTO);
}

// token_len works both ways: on entry it holds the capacity of token, on success the length of the
// token read. After a refusal it still holds the capacity.
int kvr_parse_new_token_frame(kvr_packet_in_t *pi, unsigned char *token, uint32_t *token_len, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, len;
    if (!read_varints(r, type, len)) {
        return refuse(conn, fault::truncated);
    }
    if (len == 0) {
        return refuse(conn, fault::bad_field);
    }
    // Must come before the copy, which knows only how much packet is left and not how big token
    // is. A token too long for us is reported as an internal error, not as bad encoding by the
    // peer.
    if (len > *token_len) {
        return refuse(conn, fault::too_large);
    }
    if (!r.copy(token, static_cast<size_t>(len))) {
        return refuse(conn, fault::truncated);
    }
    *token_len = static_cast<uint32_t>(len);
    return finish_parse(pi, r, KVR_FRAME_NEW_TOKEN);
}

namespace {

// STREAM frames either copy their data (kvr_stream_frame_t) or point into
// the packet (kvr_stream_frame_view_t).
template <typename Frame>
int parse_stream_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, Frame *frame, kvr_stream_id_t *stream_id) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, offset = 0, len;
    if (!read_varints(r, type, sid)) {
        return refuse(conn, fault::truncated);
    }
    // Direction is checked as soon as the ID is known, so a frame on a wrong stream that is also
    // cut short further on reports STREAM_STATE_ERROR.
    if (is_send_only(conn, sid)) {
        return wrong_stream_direction(conn, "STREAM frame", "send-only", sid);
    }
    // Without the OFF bit the offset keeps its initial 0, meaning the data starts the stream.
    if ((type & KVR_STREAM_FRAME_OFF) != 0 && !r.varint(offset)) {
        return refuse(conn, fault::truncated);
    }
    if ((type & KVR_STREAM_FRAME_LEN) != 0) {
        if (!r.varint(len)) {
            return refuse(conn, fault::truncated);
        }
        if (len > r.remaining()) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|parse stream frame error|stream length:%d|packet length:%d",
                    static_cast<int>(len), static_cast<int>(r.remaining()));
            return refuse(conn, fault::truncated);
        }
    } else {
        // Without a Length field the data runs to the end of the packet, so no other frame can
        // follow this one.
        len = r.remaining();
    }
    // Written as a subtraction so that the limit is compared without adding up to a value beyond
    // it; len is at most the bytes left in the packet, so the right side cannot wrap. With len 10
    // the highest accepted offset is 2^62-11, whose data ends exactly at 2^62-1.
    if (offset > kMaxStreamOffset - len) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|stream offset+length exceeds 2^62-1|offset:%ui|length:%ui|", offset,
                len);
        return refuse(conn, fault::malformed);
    }
    frame->data_offset = offset;
    frame->fin = (type & KVR_STREAM_FRAME_FIN) != 0 ? 1 : 0;
    // The view borrows: data points into the packet's buffer, is valid only as long as that
    // buffer, and must not be freed.
    if constexpr (std::is_same_v<Frame, kvr_stream_frame_view_t>) {
        const unsigned char *p;
        if (!r.bytes(p, static_cast<size_t>(len))) {
            return refuse(conn, fault::truncated);
        }
        // Empty data gives null here, as copy_data does, so both frame kinds look the same to a
        // caller when only FIN is carried.
        frame->data = len != 0 ? p : nullptr;
        frame->data_length = static_cast<uint32_t>(len);
    } else {
        const int ret = copy_data(r, static_cast<size_t>(len), frame, conn);
        if (ret != 0) {
            return ret;
        }
    }
    *stream_id = sid;
    return finish_parse(pi, r, KVR_FRAME_STREAM);
}

}  // namespace

// The copying form: frame->data is heap memory that outlives the packet and has to be released by
// whoever takes the frame.
int kvr_parse_stream_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame,
                           kvr_stream_id_t *stream_id) {
    return parse_stream_frame(pi, conn, frame, stream_id);
}

// The borrowing form, for callers that finish with the data while the packet is still alive; it
// allocates nothing.
int kvr_parse_stream_frame_view(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_stream_frame_view_t *frame,
                                kvr_stream_id_t *stream_id) {
    return parse_stream_frame(pi, conn, frame, stream_id);
}

int kvr_parse_max_data_frame(kvr_packet_in_t *pi, uint64_t *max_data, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_MAX_DATA, type, max_data);
}

// A receiver grants this credit, so the frame is refused for a stream we only receive on.
int kvr_parse_max_stream_data_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *max_stream_data,
                                    kvr_frame_ctx_t *conn) {
    return parse_stream_varint_frame(pi, conn, KVR_FRAME_MAX_STREAM_DATA, "MAX_STREAM_DATA", sent_by::receiver,
                                     stream_id, max_stream_data);
}

namespace {

// MAX_STREAMS and STREAMS_BLOCKED: a stream count above 2^60 could not be
// expressed as a stream ID.
int parse_stream_count_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_frame_type_t bit, uint64_t bidi_type,
                             uint64_t *count, bool *bidirectional) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, n;
    if (!read_varints(r, type, n)) {
        return refuse(conn, fault::truncated);
    }
    // Exactly 2^60 is allowed: stream IDs carry two type bits below the stream number, so the last
    // of 2^60 streams has an ID of at most 4 * (2^60 - 1) + 3 = 2^62 - 1, the largest varint.
    if (n > kMaxStreams) {
        return refuse(conn, fault::malformed);
    }
    *count = n;
    *bidirectional = type == bidi_type;
    return finish_parse(pi, r, bit);
}

}  // namespace

// The shared parser compares the type with the bidirectional one given here; a different type is
// reported as unidirectional, so callers must pass only packets standing on one of the two
// MAX_STREAMS types.
int kvr_parse_max_streams_frame(kvr_packet_in_t *pi, uint64_t *max_streams, bool *bidirectional,
                                kvr_frame_ctx_t *conn) {
    return parse_stream_count_frame(pi, conn, KVR_FRAME_MAX_STREAMS, KVR_FT_MAX_STREAMS_BIDI, max_streams,
                                    bidirectional);
}

int kvr_parse_data_blocked_frame(kvr_packet_in_t *pi, uint64_t *data_limit, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_DATA_BLOCKED, type, data_limit);
}

int kvr_parse_stream_data_blocked_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *limit,
                                        kvr_frame_ctx_t *conn) {
    // Only a sender is blocked: the peer cannot send on a stream we only send on.
    return parse_stream_varint_frame(pi, conn, KVR_FRAME_STREAM_DATA_BLOCKED, "STREAM_DATA_BLOCKED", sent_by::sender,
                                     stream_id, limit);
}

int kvr_parse_streams_blocked_frame(kvr_packet_in_t *pi, uint64_t *stream_limit, bool *bidirectional,
                                    kvr_frame_ctx_t *conn) {
    return parse_stream_count_frame(pi, conn, KVR_FRAME_STREAMS_BLOCKED, KVR_FT_STREAMS_BLOCKED_BIDI, stream_limit,
                                    bidirectional);
}


// The null path_id selects the layout without a path ID, and leaves new_cid->path_id as the caller
// set it.
int kvr_parse_new_conn_id_frame(kvr_packet_in_t *pi, kvr_cid_t *new_cid, uint64_t *retire_prior_to,
                                kvr_frame_ctx_t *conn) {
    return parse_new_cid_frame(pi, conn, KVR_FRAME_NEW_CONNECTION_ID, new_cid, retire_prior_to, nullptr);
}

int kvr_parse_retire_conn_id_frame(kvr_packet_in_t *pi, uint64_t *seq_num, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_RETIRE_CONNECTION_ID, type, seq_num);
}

namespace {

// Shared by challenge and response, which differ only in type and frame bit. The caller's data
// must have space for KVR_PATH_CHALLENGE_DATA_LEN bytes.
int parse_path_data(kvr_packet_in_t *pi, unsigned char *data, kvr_frame_type_t bit, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type;
    // The type is a varint like any other: a wider encoding must not shift the data.
    if (!r.varint(type) || !r.copy(data, KVR_PATH_CHALLENGE_DATA_LEN)) {
        return refuse(conn, fault::truncated);
    }
    return finish_parse(pi, r, bit);
}

}  // namespace

int kvr_parse_path_challenge_frame(kvr_packet_in_t *pi, unsigned char *data, kvr_frame_ctx_t *conn) {
    return parse_path_data(pi, data, KVR_FRAME_PATH_CHALLENGE, conn);
}

int kvr_parse_path_response_frame(kvr_packet_in_t *pi, unsigned char *data, kvr_frame_ctx_t *conn) {
    return parse_path_data(pi, data, KVR_FRAME_PATH_RESPONSE, conn);
}

int kvr_parse_conn_close_frame(kvr_packet_in_t *pi, uint64_t *err_code, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, err, frame_type, reason_len;
    // The order of the conditions is the wire layout. Only the transport form carries a frame
    // type, so for the application form the second condition reads nothing. The frame type and the
    // reason text are stepped over and not handed out.
    if (!read_varints(r, type, err) || (type == KVR_FT_CONNECTION_CLOSE && !r.varint(frame_type)) ||
        !r.varint(reason_len) || reason_len > r.remaining() || !r.skip(static_cast<size_t>(reason_len))) {
        return refuse(conn, fault::truncated);
    }
    // Only the first close decides the error type; a later CONNECTION_CLOSE still yields its
    // err_code but does not reclassify the connection.
    if (conn != nullptr && conn->conn_err_type == KVR_CONN_ERR_TYPE_UNKNOWN) {
        conn->conn_err_type =
            type == KVR_FT_CONNECTION_CLOSE ? KVR_CONN_ERR_TYPE_TRANSPORT : KVR_CONN_ERR_TYPE_APPLICATION;
    }
    *err_code = err;
    return finish_parse(pi, r, KVR_FRAME_CONNECTION_CLOSE);
}

int kvr_parse_reset_stream_at_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *error,
                                    uint64_t *final_size, uint64_t *reliable_size, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, err, fsize, rsize;
    if (!r.varint(type)) {
        return refuse(conn, fault::truncated);
    }
    // The type is verified before the other fields are read, so a different frame is refused as a
    // bad field even if it is also too short.
    if (type != KVR_FT_RESET_STREAM_AT) {
        return refuse(conn, fault::bad_field);
    }
    if (!read_varints(r, sid, err, fsize, rsize)) {
        return refuse(conn, fault::truncated);
    }
    if (is_send_only(conn, sid)) {
        return wrong_stream_direction(conn, "RESET_STREAM_AT", "send-only", sid);
    }
    // The reliable part is a prefix of the stream, so it may equal the final size but not pass it:
    // 100 of 100 is accepted, 101 of 100 is refused.
    if (fsize < rsize) {
        return refuse(conn, fault::bad_field);
    }
    *stream_id = sid;
    *error = err;
    *final_size = fsize;
    *reliable_size = rsize;
    return finish_parse(pi, r, KVR_FRAME_RESET_STREAM_AT);
}

int kvr_parse_datagram_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, const unsigned char **buffer,
                             size_t *size) {
    kvr_reader r = kvr_packet_in_reader(pi);
    // Taken before the type is read, so that the size computed below includes the header bytes.
    const size_t frame_left = r.remaining();
    uint64_t type, len;
    if (!r.varint(type)) {
        return refuse(conn, fault::truncated);
    }
    if (type == KVR_FT_DATAGRAM_LEN) {
        if (!r.varint(len) || len > r.remaining()) {
            return refuse(conn, fault::truncated);
        }
    } else {
        len = r.remaining();
    }
    // Header bytes consumed so far plus the data. With 200 bytes left, a 1-byte type, a 2-byte
    // Length and 100 bytes of data, this is 200 - 197 + 100 = 103.
    const size_t frame_size = frame_left - r.remaining() + static_cast<size_t>(len);
    // The local limit covers the whole frame with type and Length, not just the payload. The
    // context is read directly here, so it must not be null.
    if (frame_size > conn->local_max_datagram_frame_size) {
        return refuse(conn, fault::violation);
    }
    // The payload is not copied: *buffer points into the packet and lives only as long as it does.
    const unsigned char *data;
    if (!r.bytes(data, static_cast<size_t>(len))) {
        return refuse(conn, fault::truncated);
    }
    *buffer = data;
    *size = static_cast<size_t>(len);
    return finish_parse(pi, r, KVR_FRAME_DATAGRAM);
}

// Stores the values in the shared slots of f, whose meaning depends on the type: f->a is a stream
// ID for RESET_STREAM but a limit for MAX_DATA. A caller must read the slots by the same type it
// passed in, and only after a return of 0.
int kvr_parse_frame_by_type(kvr_packet_in_t *pi, kvr_frame_ctx_t *ctx, uint64_t type, kvr_frame_fields_t *f) {
    switch (type) {
        case KVR_FT_PADDING:
            return kvr_parse_padding_frame(pi, ctx);
        case KVR_FT_PING:
            return kvr_parse_ping_frame(pi, ctx);
        case KVR_FT_ACK:
        case KVR_FT_ACK_ECN:
            return kvr_parse_ack_frame(pi, ctx, &f->ack);
        case KVR_FT_RESET_STREAM:
            return kvr_parse_reset_stream_frame(pi, &f->a, &f->b, &f->c, ctx);
        case KVR_FT_STOP_SENDING:
            return kvr_parse_stop_sending_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_CRYPTO:
            return kvr_parse_crypto_frame(pi, ctx, &f->stream);
        case KVR_FT_NEW_TOKEN:
            // The parser takes token_len as the buffer's capacity, so it must be set anew before
            // each call; otherwise the length of an earlier token would act as the limit.
            f->token_len = sizeof(f->token);
            return kvr_parse_new_token_frame(pi, f->token, &f->token_len, ctx);
        case KVR_FT_MAX_DATA:
            return kvr_parse_max_data_frame(pi, &f->a, ctx);
        case KVR_FT_MAX_STREAM_DATA:
            return kvr_parse_max_stream_data_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_MAX_STREAMS_BIDI:
        case KVR_FT_MAX_STREAMS_UNI:
            return kvr_parse_max_streams_frame(pi, &f->a, &f->bidi, ctx);
        case KVR_FT_DATA_BLOCKED:
            return kvr_parse_data_blocked_frame(pi, &f->a, ctx);
        case KVR_FT_STREAM_DATA_BLOCKED:
            return kvr_parse_stream_data_blocked_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_STREAMS_BLOCKED_BIDI:
        case KVR_FT_STREAMS_BLOCKED_UNI:
            return kvr_parse_streams_blocked_frame(pi, &f->a, &f->bidi, ctx);
        case KVR_FT_NEW_CONNECTION_ID:
            return kvr_parse_new_conn_id_frame(pi, &f->cid, &f->a, ctx);
        case KVR_FT_RETIRE_CONNECTION_ID:
            return kvr_parse_retire_conn_id_frame(pi, &f->a, ctx);
        case KVR_FT_PATH_CHALLENGE:
            // The path data borrows the token buffer, so it overwrites a token left there by an
            // earlier frame.
            return kvr_parse_path_challenge_frame(pi, f->token, ctx);
        case KVR_FT_PATH_RESPONSE:
            return kvr_parse_path_response_frame(pi, f->token, ctx);
        case KVR_FT_CONNECTION_CLOSE:
        case KVR_FT_CONNECTION_CLOSE_APP:
            return kvr_parse_conn_close_frame(pi, &f->a, ctx);
        case KVR_FT_HANDSHAKE_DONE:
            return kvr_parse_handshake_done_frame(pi, ctx);
        case KVR_FT_RESET_STREAM_AT:
            return kvr_parse_reset_stream_at_frame(pi, &f->a, &f->b, &f->c, &f->d, ctx);
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN:
            return kvr_parse_datagram_frame(pi, ctx, &f->dgram, &f->dgram_len);
        case KVR_FT_ACK_EXT:
            return kvr_parse_ack_ext_frame(pi, ctx, &f->ack, &f->ack_ts);
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return kvr_parse_ack_mp_frame(pi, ctx, &f->a, &f->ack);
        case KVR_FT_PATH_ABANDON:
            return kvr_parse_path_abandon_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_PATH_STANDBY:
        case KVR_FT_PATH_AVAILABLE:
        case KVR_FT_PATH_FROZEN:
            return kvr_parse_path_status_frame(pi, &f->a, &f->b, &f->c, ctx);
        case KVR_FT_MP_NEW_CONNECTION_ID:
            return kvr_parse_mp_new_conn_id_frame(pi, &f->cid, &f->a, &f->b, ctx);
        case KVR_FT_MP_RETIRE_CONNECTION_ID:
            return kvr_parse_mp_retire_conn_id_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_MAX_PATH_ID:
            return kvr_parse_max_path_id_frame(pi, &f->a, ctx);
        case KVR_FT_SID:
            return kvr_parse_sid_frame(ctx, pi, &f->a, &f->b);
        case KVR_FT_REPAIR_SYMBOL:
            return kvr_parse_repair_frame(ctx, pi, &f->repair);
        default:
            // STREAM takes eight consecutive types, because the low three bits are the FIN, LEN
            // and OFF flags. The copying parser is used, so f->stream.data has to be released
            // after use, as for CRYPTO.
            if (type >= KVR_FT_STREAM && type <= KVR_FT_STREAM + 7) {
                return kvr_parse_stream_frame(pi, ctx, &f->stream, &f->a);
            }
            // An unknown type has no known length, so parsing cannot skip it and the packet is
            // refused with FRAME_ENCODING_ERROR.
            return refuse(ctx, fault::malformed);
    }
}
