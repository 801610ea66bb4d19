/*
 * Writes outgoing frames into a packet at po_buf + po_used_size. The plain frames bound a
 * frame_writer by po_room, chain their fields and let finish_gen return the length and set the
 * frame bit, or return a negative code. The caller advances po_used_size by that length; only
 * padding and DATAGRAM advance it themselves. A failed frame leaves po_used_size alone, so the
 * next frame overwrites its partial bytes. STREAM frames are also recorded in po_stream_frames,
 * which lets a later call extend the last one in place.
 */
#include "src/transport/wire/kvr_frame_codec_util.h"

using namespace kvr_frame_codec_util;

// Encoders of the RFC 9000 frames, RESET_STREAM_AT and DATAGRAM.

int kvr_gen_padding_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po) {
    // Packets that test a path are padded by a different target: with PMTUD enabled they grow to
    // the packet's full size, while other packets, or calls without a context, stop at
    // kMinInitialPayload.
    const bool path_probe =
        (po->po_frame_types & (kvr_frame_bit(KVR_FRAME_PATH_CHALLENGE) | kvr_frame_bit(KVR_FRAME_PATH_RESPONSE))) != 0 ||
        (po->po_flag & KVR_POF_PMTUD_PROBING) != 0;
    size_t target = conn != nullptr && conn->enable_pmtud && path_probe ? size_t{po->po_buf_size} + kAeadTagLen
                                                                         : kMinInitialPayload;
    // The AEAD tag still has to follow the padded packet in its buffer.
    const size_t limit = kvr_sub_sat(po->po_buf_cap, kAeadTagLen);
    // With a capacity of 1200 the limit is 1184 and the usual target just fits; with 1100 the
    // target drops to 1084.
    if (target > limit) {
        target = limit;
    }
    // Bytes behind a STREAM frame without Length would be read as its data.
    if (po->po_used_size >= target || (po->po_flag & KVR_POF_STREAM_NO_LEN) != 0) {
        // Nothing to add is a success, and the PADDING bit stays unset.
        return 0;
    }
    po->po_padding = po->po_buf + po->po_used_size;
    // Each zero byte is a PADDING frame of its own, so the run needs no header or length.
    std::memset(po->po_padding, 0, target - po->po_used_size);
    po->po_used_size = static_cast<uint32_t>(target);
    // This bit also stops stream_append, which requires STREAM to be the packet's only frame type
    // and would otherwise add data behind the padding.
    po->po_frame_types |= kvr_frame_bit(KVR_FRAME_PADDING);
    return 0;
}

int kvr_gen_ping_frame(kvr_packet_out_t *po) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_PING);
    return finish_gen(po, w, KVR_FRAME_PING);
}

int kvr_gen_handshake_done_frame(kvr_packet_out_t *po) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_HANDSHAKE_DONE);
    return finish_gen(po, w, KVR_FRAME_HANDSHAKE_DONE);
}

int kvr_gen_reset_stream_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t err_code,
                               uint64_t final_size) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_RESET_STREAM).vint(stream_id).vint(err_code).vint(final_size);
    return finish_gen(po, w, KVR_FRAME_RESET_STREAM);
}

int kvr_gen_stop_sending_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t err_code) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_STOP_SENDING).vint(stream_id).vint(err_code);
    return finish_gen(po, w, KVR_FRAME_STOP_SENDING);
}

// May take only part of the payload: *written tells how many data bytes went in, while the return
// value is the length of the whole frame. The caller sends the rest at offset + *written.
int kvr_gen_crypto_frame(kvr_packet_out_t *po, uint64_t offset, const unsigned char *payload, uint64_t payload_size,
                         size_t *written) {
    *written = 0;
    if (offset > KVR_MAX_VINT || payload_size > KVR_MAX_VINT) {
        return -KVR_EPARAM;
    }
    const size_t room = po_room(po);
    // The width is chosen for the full payload size and kept even if less fits, so head stays
    // right after n is cut. For 20000 bytes at offset 0 the width is 4 and head is 6; with 1000
    // bytes of room, n is 994 and its length is still written in 4 bytes.
    const size_t len_width = kvr_put_varint_len(payload_size);
    const size_t head = 1 + kvr_put_varint_len(offset) + len_width;
    if (room < head + 1) {
        return -KVR_ENOBUF;
    }
    const size_t n = payload_size < room - head ? static_cast<size_t>(payload_size) : room - head;
    frame_writer w(po, room);
    w.u8(KVR_FT_CRYPTO).vint(offset).vint_n(n, len_width).bytes(payload, n);
    const int ret = finish_gen(po, w, KVR_FRAME_CRYPTO);
    if (ret >= 0) {
        *written = n;
    }
    return ret;
}

// A token is not split: if it does not fit whole, the result is -KVR_ENOBUF and no frame bit is
// set.
int kvr_gen_new_token_frame(kvr_packet_out_t *po, const unsigned char *token, size_t token_len) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_NEW_TOKEN).vint(token_len).bytes(token, token_len);
    return finish_gen(po, w, KVR_FRAME_NEW_TOKEN);
}

namespace {

// Appends to the packet's last STREAM frame when it continues the same stream.
bool stream_append(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t offset, bool fin,
                   const unsigned char *payload, size_t size, size_t *written_size, int *ret) {
    // Compares the whole mask instead of testing one bit: with any other frame type in the packet,
    // the last STREAM frame might not be at the end, and bytes added at po_used_size would not
    // join its data.
    if (po->po_frame_types != kvr_frame_bit(KVR_FRAME_STREAM) || po->po_stream_frames_idx == 0 ||
        po->po_stream_frames_idx > KVR_MAX_STREAM_FRAME_IN_PO) {
        return false;
    }
    kvr_po_stream_frame_t &last = po->po_stream_frames[po->po_stream_frames_idx - 1];
    // The new data must start exactly where the recorded data ends, and the frame must be still
    // open. A zero ps_length_offset marks a frame without a 2-byte Length field, which cannot be
    // patched to a larger length.
    if (!last.ps_is_used || last.ps_has_fin || last.ps_stream_id != stream_id ||
        last.ps_offset + last.ps_length != offset || last.ps_length_offset == 0 ||
        size_t{last.ps_length_offset} + 2 > po->po_used_size) {
        return false;
    }
    if (size == 0) {
        if (!fin) {
            return false;
        }
        // A late FIN costs no bytes: the flag is set in the type byte already written, and 0 is
        // returned because po_used_size need not move.
        po->po_buf[last.ps_type_offset] |= KVR_STREAM_FRAME_FIN;
        last.ps_has_fin = 1;
        *ret = 0;
        return true;
    }
    // The Length field is 2 bytes wide, so the frame's data stays below 16384.
    size_t n = po_room(po);
    // A frame already holding 16000 bytes can take 383 more.
    if (n > 16383 - last.ps_length) {
        n = 16383 - last.ps_length;
    }
    if (n > size) {
        n = size;
    }
    // No room, or the frame is at its maximum; the caller then tries to open a new frame.
    if (n == 0) {
        return false;
    }
    // Lands directly behind the earlier data only if the caller has advanced po_used_size past the
    // previous frame.
    std::memcpy(po->po_buf + po->po_used_size, payload, n);
    last.ps_length += static_cast<uint32_t>(n);
    // The top bits 01 mark a 2-byte varint. A new length of 300 (0x012c) becomes 0x412c, stored as
    // 41 2c over the old field.
    const uint16_t len_field = static_cast<uint16_t>(0x4000 | last.ps_length);
    po->po_buf[last.ps_length_offset] = static_cast<unsigned char>(len_field >> 8);
    po->po_buf[last.ps_length_offset + 1] = static_cast<unsigned char>(len_field);
    // FIN only goes with the last byte; if the data was cut, the flag waits for the call that
    // sends the rest.
    if (fin && n == size) {
        po->po_buf[last.ps_type_offset] |= KVR_STREAM_FRAME_FIN;
        last.ps_has_fin = 1;
    }
    *written_size = n;
    *ret = static_cast<int>(n);
    return true;
}

}  // namespace

// Like CRYPTO, may send only part of the data; *written_size counts data bytes, and the return
// value counts the bytes added to the packet, which for an extended frame is the data alone.
int kvr_gen_stream_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t offset, bool fin,
                         const unsigned char *payload, size_t size, size_t *written_size) {
    *written_size = 0;
    if (stream_id > KVR_MAX_VINT || offset > KVR_MAX_VINT) {
        return -KVR_EPARAM;
    }
    int ret = 0;
    // Extending the last frame is tried first, as it saves a new header and a slot in
    // po_stream_frames.
    if (stream_append(po, stream_id, offset, fin, payload, size, written_size, &ret)) {
        return ret;
    }
    if (po->po_stream_frames_idx >= KVR_MAX_STREAM_FRAME_IN_PO) {
        return -KVR_ELIMIT;
    }

    const size_t room = po_room(po);
    // An offset of 0 is left out together with its OFF flag, as the decoder takes a missing offset
    // for 0.
    const size_t head = 1 + kvr_put_varint_len(stream_id) + (offset != 0 ? kvr_put_varint_len(offset) : 0);
    if (room < head) {
        return -KVR_ENOBUF;
    }
    uint8_t type = KVR_FT_STREAM | (offset != 0 ? KVR_STREAM_FRAME_OFF : 0);
    size_t n = 0;
    size_t len_width = 0;  // 0: no Length field
    if (size != 0) {
        const size_t c = room - head;
        // Data needs 2 bytes of Length and at least 1 byte of its own. With 100 bytes of room,
        // stream 4 and offset 0, head is 2 and c is 98, so up to 96 bytes of data fit.
        if (c < 3) {
            return -KVR_ENOBUF;
        }
        n = size < c - 2 ? size : c - 2;
        if (n > 16383) {
            n = 16383;
        }
        // Fixed at 2 bytes even for short data, so that stream_append can later raise the length
        // without moving the data.
        len_width = 2;
    } else if (room > head) {
        // An empty frame gets a 1-byte zero Length if there is space. If the header fills the room
        // exactly, the field is dropped and the frame ends with the packet.
        len_width = 1;
    }
    const bool write_fin = fin && n == size;
    if (len_width != 0) {
        type |= KVR_STREAM_FRAME_LEN;
    }
    if (write_fin) {
        type |= KVR_STREAM_FRAME_FIN;
    }

    const uint32_t start = po->po_used_size;
    frame_writer w(po, room);
    w.u8(type).vint(stream_id);
    if (offset != 0) {
        w.vint(offset);
    }
    // Taken before the Length is written, so it is the position of that field in po_buf.
    const uint32_t length_offset = start + static_cast<uint32_t>(w.written());
    if (len_width != 0) {
        w.vint_n(n, len_width);
    }
    w.bytes(payload, n);
    // Checked before any record, flag or frame bit is touched, so a failure leaves the packet's
    // bookkeeping unchanged.
    ret = w.result();
    if (ret < 0) {
        return ret;
    }
    if (len_width == 0) {
        // Keeps kvr_gen_padding_frame from adding bytes that the peer would read as stream data.
        po->po_flag |= KVR_POF_STREAM_NO_LEN;
    }
    kvr_po_stream_frame_t &rec = po->po_stream_frames[po->po_stream_frames_idx++];
    rec = kvr_po_stream_frame_t{};
    rec.ps_stream_id = stream_id;
    rec.ps_offset = offset;
    rec.ps_length = static_cast<uint32_t>(n);
    rec.ps_type_offset = start;
    // Only a 2-byte field can be patched later; 0 tells stream_append to leave this frame alone.
    rec.ps_length_offset = len_width == 2 ? length_offset : 0;
    rec.ps_is_used = 1;
    rec.ps_has_fin = write_fin ? 1 : 0;
    po->po_frame_types |= kvr_frame_bit(KVR_FRAME_STREAM);
    *written_size = n;
    return ret;
}

int kvr_gen_max_data_frame(kvr_packet_out_t *po, uint64_t max_data) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_MAX_DATA).vint(max_data);
    return finish_gen(po, w, KVR_FRAME_MAX_DATA);
}

int kvr_gen_max_stream_data_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t max_stream_data) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_MAX_STREAM_DATA).vint(stream_id).vint(max_stream_data);
    return finish_gen(po, w, KVR_FRAME_MAX_STREAM_DATA);
}

// Both directions share one frame bit; only the type on the wire tells them apart.
int kvr_gen_max_streams_frame(kvr_packet_out_t *po, uint64_t max_streams, bool bidirectional) {
    frame_writer w(po, po_room(po));
    w.u8(bidirectional ? KVR_FT_MAX_STREAMS_BIDI : KVR_FT_MAX_STREAMS_UNI).vint(max_streams);
    return finish_gen(po, w, KVR_FRAME_MAX_STREAMS);
}

int kvr_gen_data_blocked_frame(kvr_packet_out_t *po, uint64_t data_limit) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_DATA_BLOCKED).vint(data_limit);
    return finish_gen(po, w, KVR_FRAME_DATA_BLOCKED);
}

int kvr_gen_stream_data_blocked_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t limit) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_STREAM_DATA_BLOCKED).vint(stream_id).vint(limit);
    return finish_gen(po, w, KVR_FRAME_STREAM_DATA_BLOCKED);
}

int kvr_gen_streams_blocked_frame(kvr_packet_out_t *po, uint64_t stream_limit, bool bidirectional) {
    frame_writer w(po, po_room(po));
    w.u8(bidirectional ? KVR_FT_STREAMS_BLOCKED_BIDI : KVR_FT_STREAMS_BLOCKED_UNI).vint(stream_limit);
    return finish_gen(po, w, KVR_FRAME_STREAMS_BLOCKED);
}

int kvr_gen_new_conn_id_frame(kvr_packet_out_t *po, const kvr_cid_t *new_cid, uint64_t retire_prior_to,
                              const unsigned char *sr_token) {
    // The same range the decoder accepts. The length goes out as a plain byte, not a varint.
    if (new_cid->cid_len < 1 || new_cid->cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_NEW_CONNECTION_ID).vint(new_cid->cid_seq_num).vint(retire_prior_to).u8(new_cid->cid_len);
    w.bytes(new_cid->cid_buf, new_cid->cid_len);
    if (sr_token != nullptr) {
        w.bytes(sr_token, KVR_STATELESS_RESET_TOKENLEN);
    }
    return finish_gen(po, w, KVR_FRAME_NEW_CONNECTION_ID);
}

int kvr_gen_retire_conn_id_frame(kvr_packet_out_t *po, uint64_t seq_num) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_RETIRE_CONNECTION_ID).vint(seq_num);
    return finish_gen(po, w, KVR_FRAME_RETIRE_CONNECTION_ID);
}

int kvr_gen_path_challenge_frame(kvr_packet_out_t *po, const unsigned char *data) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_PATH_CHALLENGE).bytes(data, KVR_PATH_CHALLENGE_DATA_LEN);
    return finish_gen(po, w, KVR_FRAME_PATH_CHALLENGE);
}

int kvr_gen_path_response_frame(kvr_packet_out_t *po, const unsigned char *data) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_PATH_RESPONSE).bytes(data, KVR_PATH_CHALLENGE_DATA_LEN);
    return finish_gen(po, w, KVR_FRAME_PATH_RESPONSE);
}

int kvr_gen_conn_close_frame(kvr_packet_out_t *po, uint64_t err_code, bool is_app, uint64_t frame_type,
                             const unsigned char *reason, size_t reason_len) {
    frame_writer w(po, po_room(po));
    w.u8(is_app ? KVR_FT_CONNECTION_CLOSE_APP : KVR_FT_CONNECTION_CLOSE).vint(err_code);
    if (!is_app) {
        w.vint(frame_type);
    }
    // The reason length needs at least one byte, even when it is 0. An earlier failure keeps its
    // own code, so a value too large for a varint still gives -KVR_EPARAM and not -KVR_ENOBUF.
    if (!w.ok() || w.room() < 1) {
        return w.ok() ? -KVR_ENOBUF : w.result();
    }
    // The reason is optional: it goes only when it is short and fits whole.
    if (reason != nullptr && reason_len <= KVR_MAX_CLOSE_REASON_LEN &&
        kvr_put_varint_len(reason_len) + reason_len <= w.room()) {
        w.vint(reason_len).bytes(reason, reason_len);
    } else {
        // A dropped reason leaves a valid close with an empty one, so lack of space for text does
        // not keep the error code from being sent.
        w.vint(0);
    }
    return finish_gen(po, w, KVR_FRAME_CONNECTION_CLOSE);
}

int kvr_gen_reset_stream_at_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t error,
                                  uint64_t final_size, uint64_t reliable_size) {
    // The reliable size needs no varint check of its own, since it may not exceed the final size,
    // which is checked.
    if (stream_id > KVR_MAX_VINT || error > KVR_MAX_VINT || final_size > KVR_MAX_VINT || final_size < reliable_size) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_RESET_STREAM_AT).vint(stream_id).vint(error).vint(final_size).vint(reliable_size);
    return finish_gen(po, w, KVR_FRAME_RESET_STREAM_AT);
}

int kvr_gen_datagram_frame(kvr_packet_out_t *po, const unsigned char *payload, size_t size) {
    // The Length is fixed at 2 bytes, which holds at most 16383. A datagram is not split, so a
    // larger one is refused outright.
    if (po == nullptr || size >= 16384) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_DATAGRAM_LEN).vint_n(size, 2).bytes(payload, size);
    const int ret = finish_gen(po, w, KVR_FRAME_DATAGRAM);
    if (ret < 0) {
        return ret;
    }
    // Advances the packet itself and returns 0, so the caller must not add a length again. A
    // payload of 100 bytes moves po_used_size by 1 + 2 + 100 = 103.
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}
