/*
 * Writes QUIC frames into outgoing packets and reads them from received ones. Encoders place a
 * frame_writer behind po_used_size, chain the fields and usually end in finish_gen; except for
 * padding, DATAGRAM and repair-symbol frames, the caller must add the returned length to
 * po_used_size before the next frame is written. Decoders read through a local cursor and commit
 * it in finish_parse, so an error before that leaves the packet position unchanged. The
 * kvr_frame_ctx_t supplies the connection settings and keeps the first connection error.
 * kvr_parse_frame_by_type selects the decoder for a frame type.
 */
#include "src/transport/wire/kvr_frame_codec.h"

#include <kavri/kavri_errno.h>

#include <cstring>
#include <type_traits>

#include "src/common/kvr_malloc.h"
#include "src/common/utils/kvr_cursor.h"

namespace {

// Equal to the largest value a QUIC varint can carry, so the end of a stream's data stays
// expressible as an offset.
constexpr uint64_t kMaxStreamOffset = (uint64_t{1} << 62) - 1;
constexpr size_t kAeadTagLen = 16;
// Together with the 16-byte AEAD tag this makes 1200 bytes, the smallest datagram QUIC allows for
// an Initial packet.
constexpr uint32_t kMinInitialPayload = 1184;
static_assert(KVR_SID_FRAME_MAX_SIZE <= KVR_FEC_RESERVED_SIZE, "the reserved tail must hold any SID frame");

// Lets functions that accept a null context pass a log argument without testing the context at
// each call.
kvr_log_t *log_of(const kvr_frame_ctx_t *conn) { return conn != nullptr ? conn->log : nullptr; }

// Free space of a packet for ordinary frames, never past the buffer.
size_t po_room(const kvr_packet_out_t *po) {
    const size_t room = kvr_get_po_remained_size(po);
    // Comparing before subtracting keeps the unsigned difference from wrapping: 1300 used of a
    // 1250-byte buffer gives 0, not a huge number.
    const size_t cap_left = po->po_buf_cap > po->po_used_size ? po->po_buf_cap - po->po_used_size : 0;
    return room < cap_left ? room : cap_left;
}

// Writes one frame at po_buf + po_used_size within `room` bytes. The first
// failure sticks: an unencodable value is -KVR_EPARAM, lack of room -KVR_ENOBUF.
class frame_writer {
  public:
    // The start address is taken once, here, so po_used_size must already cover the frames written
    // before. Bytes of a failed frame stay in the buffer but lie behind po_used_size and do not
    // count as packet content.
    frame_writer(kvr_packet_out_t *po, size_t room) : w_(po->po_buf + po->po_used_size, room) {}

    frame_writer &vint(uint64_t v) {
        if (ok()) {
            // An oversized value is a mistake of the caller and would fail in any packet, so it is
            // kept apart from lack of room, where a fresh packet may help.
            if (v > KVR_MAX_VINT) {
                bad_ = true;
            } else if (!w_.varint(v)) {
                full_ = true;
            }
        }
        return *this;
    }

    // A varint at a chosen width (1, 2, 4 or 8 bytes).
    frame_writer &vint_n(uint64_t v, size_t n) {
        if (!ok()) {
            return *this;
        }
        // The top two bits of a varint give its width, and this table, indexed by byte count,
        // holds them in place. The value 5 at width 2 becomes 0x4005, sent as 40 05.
        static constexpr uint64_t kPrefix[9] = {0, 0, 0x4000, 0, 0x80000000u, 0, 0, 0, 0xc000000000000000ull};
        // The limit keeps the two prefix bits free: 64 needs seven bits, so it no longer fits a
        // one-byte varint.
        const uint64_t limit = n == 1 ? 64 : n == 2 ? 16384 : n == 4 ? (uint64_t{1} << 30) : (uint64_t{1} << 62);
        // The width test comes before the table is used, so an odd width such as 9 ends here and
        // does not index past kPrefix.
        if ((n != 1 && n != 2 && n != 4 && n != 8) || v >= limit) {
            bad_ = true;
        } else if (!w_.uint_n(kPrefix[n] | v, n)) {
            full_ = true;
        }
        return *this;
    }

    frame_writer &u8(uint8_t v) {
        if (ok() && !w_.u8(v)) {
            full_ = true;
        }
        return *this;
    }

    frame_writer &bytes(const void *p, size_t n) {
        if (ok() && !w_.bytes(p, n)) {
            full_ = true;
        }
        return *this;
    }

    // A byte to fill in later; null once the writer has failed.
    unsigned char *reserve_byte() {
        // Stays null if an earlier write failed, so whoever fills the byte in later must first
        // check the pointer or ok().
        unsigned char *p = nullptr;
        if (ok() && !w_.reserve(p, 1)) {
            full_ = true;
            return nullptr;
        }
        return p;
    }

    bool ok() const { return !bad_ && !full_; }
    size_t room() const { return w_.room(); }
    size_t written() const { return w_.written(); }
    // Frame length or negative error code. The two flags cannot both be set, because writing stops
    // at the first failure.
    int result() const { return bad_ ? -KVR_EPARAM : full_ ? -KVR_ENOBUF : static_cast<int>(w_.written()); }

  private:
    kvr_writer w_;
    // Neither flag is reset once set, so another attempt needs a new frame_writer.
    bool bad_ = false;
    bool full_ = false;
};

// Sets the frame bit when the frame was written.
int finish_gen(kvr_packet_out_t *po, const frame_writer &w, kvr_frame_type_t bit) {
    // The packet's size is left alone; the returned length is for the caller to add. After a
    // failure neither the bit nor the size has changed, so there is nothing to undo.
    const int ret = w.result();
    if (ret >= 0) {
        po->po_frame_types |= kvr_frame_bit(bit);
    }
    return ret;
}

// One varint into each of v, in order; false at the first one cut short.
template <typename... T>
bool read_varints(kvr_reader &r, T &...v) {
    // The fold stops at the first failed read. Variables after that point stay unset, so a caller
    // must return without using them.
    return (r.varint(v) && ...);
}

// Last step of a successful parse: the local cursor becomes the packet's position. Decoders that
// return before this leave the packet at the start of the frame.
int finish_parse(kvr_packet_in_t *pi, const kvr_reader &r, kvr_frame_type_t bit) {
    kvr_packet_in_advance(pi, r);
    pi->pi_frame_types |= kvr_frame_bit(bit);
    return 0;
}

// Locally initiated unidirectional streams only send; peer-initiated ones only receive.
bool is_send_only(const kvr_frame_ctx_t *conn, kvr_stream_id_t id) {
    // Bit 0x2 marks a unidirectional stream, bit 0x1 one opened by the server. On a server, stream
    // 3 is send-only and stream 2 receive-only; on a client it is the other way round. The context
    // must not be null.
    return (id & 0x2) != 0 && ((id & 0x1) != 0) == conn->is_server;
}
bool is_recv_only(const kvr_frame_ctx_t *conn, kvr_stream_id_t id) {
    return (id & 0x2) != 0 && ((id & 0x1) != 0) != conn->is_server;
}

// A frame about a stream the sender may not use that way: STREAM_STATE_ERROR.
int wrong_stream_direction(kvr_frame_ctx_t *conn, const char *frame, const char *direction, kvr_stream_id_t sid) {
    kvr_log(log_of(conn), KVR_LOG_ERROR, "|%s on %s stream|stream_id:%ui|", frame, direction, sid);
    kvr_frame_ctx_set_err(conn, TRA_STREAM_STATE_ERROR);
    return -KVR_EPROTO;
}

// A heap copy of peer data for the stream layer; nothing for empty data.
int copy_data(kvr_reader &data, size_t len, kvr_stream_frame_t *frame) {
    // On success the caller owns frame->data. A null pointer with data_length 0 is a valid result
    // for an empty frame and must not be taken for a failed allocation.
    const unsigned char *p;
    if (!data.bytes(p, len)) {
        return -KVR_EILLEGAL_FRAME;
    }
    frame->data = nullptr;
    frame->data_length = static_cast<uint32_t>(len);
    if (len != 0) {
        frame->data = static_cast<unsigned char *>(kvr_malloc(len));
        if (frame->data == nullptr) {
            return -KVR_EMALLOC;
        }
        std::memcpy(frame->data, p, len);
    }
    return 0;
}

// x << shift, or false when bits would be lost.
bool shl_checked(uint64_t x, uint64_t shift, uint64_t *out) {
    // Zero passes with any exponent, even 64 and above, where a C++ shift would be undefined.
    if (x == 0) {
        *out = 0;
        return true;
    }
    // Shifting 3 by 3 gives 24. Shifting 2^61 by 3 is refused, since UINT64_MAX >> 3 is 2^61 - 1
    // and the top bit would be lost.
    if (shift >= 64 || x > (UINT64_MAX >> shift)) {
        return false;
    }
    *out = x << shift;
    return true;
}

// A shift by the full width or more is undefined in C++; the exponent is a run-time value, so that
// case is answered with 0 here.
uint64_t shr_or_zero(uint64_t x, uint64_t shift) { return shift >= 64 ? 0 : x >> shift; }
// Used for clock differences: a time that lies before its reference counts as 0 and does not wrap
// into a huge delay.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void kvr_frame_ctx_set_err(kvr_frame_ctx_t *conn, uint64_t err) {
    // The first error is kept, so a follow-up failure cannot hide the cause that will be reported.
    // A null context is accepted and nothing is recorded.
    if (conn != nullptr && !conn->has_err) {
        conn->has_err = true;
        conn->conn_err = err;
    }
}

// ---------------------------------------------------------------------------
// Encoders of the RFC 9000 frames, RESET_STREAM_AT and DATAGRAM.

int kvr_gen_padding_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po) {
    // Packets that validate a path or probe its MTU must be as large as the size under test, so
    // with PMTUD enabled they get a target of their own below.
    const bool path_probe =
        (po->po_frame_types & (kvr_frame_bit(KVR_FRAME_PATH_CHALLENGE) | kvr_frame_bit(KVR_FRAME_PATH_RESPONSE))) != 0 ||
        (po->po_flag & KVR_POF_PMTUD_PROBING) != 0;
    size_t target = conn != nullptr && conn->enable_pmtud && path_probe ? size_t{po->po_buf_size} + kAeadTagLen
                                                                         : kMinInitialPayload;
    // The AEAD tag still has to follow the padded packet in its buffer.
    const size_t limit = po->po_buf_cap > kAeadTagLen ? po->po_buf_cap - kAeadTagLen : 0;
    // A target past the buffer is lowered, not refused, so the packet may end up shorter than
    // wanted but still has space for its tag.
    if (target > limit) {
        target = limit;
    }
    // Bytes behind a STREAM frame without Length would be read as its data.
    if (po->po_used_size >= target || (po->po_flag & KVR_POF_STREAM_NO_LEN) != 0) {
        // Long enough already, or not to be padded: both count as success with nothing written.
        return 0;
    }
    // A PADDING frame is a single zero byte, so clearing the gap writes one frame per byte: 300
    // bytes used with a target of 1184 adds 884 of them. The size moves here and the caller adds
    // nothing.
    po->po_padding = po->po_buf + po->po_used_size;
    std::memset(po->po_padding, 0, target - po->po_used_size);
    po->po_used_size = static_cast<uint32_t>(target);
    po->po_frame_types |= kvr_frame_bit(KVR_FRAME_PADDING);
    return 0;
}

int kvr_gen_ping_frame(kvr_packet_out_t *po) {
    // Pattern of the simple encoders that follow: chain the fields, let the writer remember the
    // first failure and judge it once at the end.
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
    // The final size tells the receiver how much flow-control credit the stream used, including
    // bytes it will not get.
    w.u8(KVR_FT_RESET_STREAM).vint(stream_id).vint(err_code).vint(final_size);
    return finish_gen(po, w, KVR_FRAME_RESET_STREAM);
}

int kvr_gen_stop_sending_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t err_code) {
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_STOP_SENDING).vint(stream_id).vint(err_code);
    return finish_gen(po, w, KVR_FRAME_STOP_SENDING);
}

int kvr_gen_crypto_frame(kvr_packet_out_t *po, uint64_t offset, const unsigned char *payload, uint64_t payload_size,
                         size_t *written) {
    *written = 0;
    // Both values are tested before their encoded widths are computed, because the split of room
    // between header and data rests on those widths.
    if (offset > KVR_MAX_VINT || payload_size > KVR_MAX_VINT) {
        return -KVR_EPARAM;
    }
    const size_t room = po_room(po);
    // The width is chosen for the whole payload before it is known how much fits. The part sent is
    // no larger, so it can be encoded at that width.
    const size_t len_width = kvr_put_varint_len(payload_size);
    const size_t head = 1 + kvr_put_varint_len(offset) + len_width;
    // One byte beyond the header is demanded, so that a non-empty payload makes progress with each
    // frame.
    if (room < head + 1) {
        return -KVR_ENOBUF;
    }
    // For offset 0, a payload of 5000 and 1204 bytes of room, the header takes 1 + 1 + 2 bytes and
    // n is 1200. The caller learns this through *written and sends the rest from offset 1200.
    const size_t n = payload_size < room - head ? static_cast<size_t>(payload_size) : room - head;
    frame_writer w(po, room);
    w.u8(KVR_FT_CRYPTO).vint(offset).vint_n(n, len_width).bytes(payload, n);
    const int ret = finish_gen(po, w, KVR_FRAME_CRYPTO);
    if (ret >= 0) {
        *written = n;
    }
    return ret;
}

int kvr_gen_new_token_frame(kvr_packet_out_t *po, const unsigned char *token, size_t token_len) {
    frame_writer w(po, po_room(po));
    // The token goes whole or not at all: if it does not fit, the result is -KVR_ENOBUF and
    // nothing counts as written.
    w.u8(KVR_FT_NEW_TOKEN).vint(token_len).bytes(token, token_len);
    return finish_gen(po, w, KVR_FRAME_NEW_TOKEN);
}

namespace {

// Appends to the packet's last STREAM frame when it continues the same stream.
bool stream_append(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t offset, bool fin,
                   const unsigned char *payload, size_t size, size_t *written_size, int *ret) {
    // The packet may hold STREAM frames and nothing else. Then the last one's data ends at
    // po_used_size, and bytes added there extend it; a different frame in between would break
    // that.
    if (po->po_frame_types != kvr_frame_bit(KVR_FRAME_STREAM) || po->po_stream_frames_idx == 0 ||
        po->po_stream_frames_idx > KVR_MAX_STREAM_FRAME_IN_PO) {
        return false;
    }
    kvr_po_stream_frame_t &last = po->po_stream_frames[po->po_stream_frames_idx - 1];
    // The new data must start exactly where the last frame ends and no FIN may have gone out. A
    // ps_length_offset of 0 marks a frame without a two-byte Length, which cannot be grown. The
    // field must also lie within the bytes already counted in po_used_size.
    if (!last.ps_is_used || last.ps_has_fin || last.ps_stream_id != stream_id ||
        last.ps_offset + last.ps_length != offset || last.ps_length_offset == 0 ||
        size_t{last.ps_length_offset} + 2 > po->po_used_size) {
        return false;
    }
    // A bare FIN costs no space: the flag is set in the type byte already written, and the result
    // 0 tells the caller to add nothing.
    if (size == 0) {
        if (!fin) {
            return false;
        }
        po->po_buf[last.ps_type_offset] |= KVR_STREAM_FRAME_FIN;
        last.ps_has_fin = 1;
        *ret = 0;
        return true;
    }
    // The Length field is 2 bytes wide, so the frame's data stays below 16384.
    size_t n = po_room(po);
    // What is left of the Length field's range also limits the data: a frame holding 16300 bytes
    // takes 83 more.
    if (n > 16383 - last.ps_length) {
        n = 16383 - last.ps_length;
    }
    if (n > size) {
        n = size;
    }
    // The caller then tries a new frame, which either starts behind this one or reports that there
    // is no room.
    if (n == 0) {
        return false;
    }
    std::memcpy(po->po_buf + po->po_used_size, payload, n);
    last.ps_length += static_cast<uint32_t>(n);
    // 0x4000 is the two-byte varint prefix, written high byte first. A frame grown from 100 to 150
    // bytes gets 0x4096, stored as 40 96.
    const uint16_t len_field = static_cast<uint16_t>(0x4000 | last.ps_length);
    po->po_buf[last.ps_length_offset] = static_cast<unsigned char>(len_field >> 8);
    po->po_buf[last.ps_length_offset + 1] = static_cast<unsigned char>(len_field);
    // FIN waits until the last byte is in; set on a partial write, it would end the stream too
    // early for the peer.
    if (fin && n == size) {
        po->po_buf[last.ps_type_offset] |= KVR_STREAM_FRAME_FIN;
        last.ps_has_fin = 1;
    }
    *written_size = n;
    *ret = static_cast<int>(n);
    return true;
}

}  // namespace

int kvr_gen_stream_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t offset, bool fin,
                         const unsigned char *payload, size_t size, size_t *written_size) {
    *written_size = 0;
    if (stream_id > KVR_MAX_VINT || offset > KVR_MAX_VINT) {
        return -KVR_EPARAM;
    }
    int ret = 0;
    // Extending the last frame is tried first. It saves a header and needs no new record, so it
    // can succeed even when the record table is full.
    if (stream_append(po, stream_id, offset, fin, payload, size, written_size, &ret)) {
        return ret;
    }
    if (po->po_stream_frames_idx >= KVR_MAX_STREAM_FRAME_IN_PO) {
        return -KVR_ELIMIT;
    }

    const size_t room = po_room(po);
    // An offset of 0 is not sent: a clear OFF bit already means the start of the stream. The
    // Length field is not part of this sum.
    const size_t head = 1 + kvr_put_varint_len(stream_id) + (offset != 0 ? kvr_put_varint_len(offset) : 0);
    if (room < head) {
        return -KVR_ENOBUF;
    }
    uint8_t type = KVR_FT_STREAM | (offset != 0 ? KVR_STREAM_FRAME_OFF : 0);
    size_t n = 0;
    size_t len_width = 0;  // 0: no Length field
    if (size != 0) {
        const size_t c = room - head;
        // Two bytes for Length and one for data are the least that moves a non-empty payload
        // forward.
        if (c < 3) {
            return -KVR_ENOBUF;
        }
        // With room 100, stream 4, offset 0 and 200 bytes to send, the header takes 2, c is 98 and
        // n is 96. The frame then fills the room exactly, and FIN is held back because 104 bytes
        // remain.
        n = size < c - 2 ? size : c - 2;
        if (n > 16383) {
            n = 16383;
        }
        // Two bytes are used even for short data, so that stream_append can later raise the length
        // in place without moving the data.
        len_width = 2;
    } else if (room > head) {
        // An empty frame carries a one-byte Length of 0 if there is space for it. With room equal
        // to the header it goes without, which makes it the last frame the packet can take.
        len_width = 1;
    }
    const bool write_fin = fin && n == size;
    if (len_width != 0) {
        type |= KVR_STREAM_FRAME_LEN;
    }
    if (write_fin) {
        type |= KVR_STREAM_FRAME_FIN;
    }

    // Kept for the record: stream_append needs the place of the type byte to set FIN afterwards.
    const uint32_t start = po->po_used_size;
    frame_writer w(po, room);
    w.u8(type).vint(stream_id);
    if (offset != 0) {
        w.vint(offset);
    }
    const uint32_t length_offset = start + static_cast<uint32_t>(w.written());
    if (len_width != 0) {
        w.vint_n(n, len_width);
    }
    w.bytes(payload, n);
    ret = w.result();
    // So far only bytes behind po_used_size have been touched, so returning here leaves flags,
    // records and frame bits as they were.
    if (ret < 0) {
        return ret;
    }
    if (len_width == 0) {
        // Padding and the SID encoder check this flag, since bytes behind such a frame would be
        // taken as its data.
        po->po_flag |= KVR_POF_STREAM_NO_LEN;
    }
    // A record is taken only after the frame was written, so the table matches the frames in the
    // packet one to one.
    kvr_po_stream_frame_t &rec = po->po_stream_frames[po->po_stream_frames_idx++];
    rec = kvr_po_stream_frame_t{};
    rec.ps_stream_id = stream_id;
    rec.ps_offset = offset;
    rec.ps_length = static_cast<uint32_t>(n);
    rec.ps_type_offset = start;
    // Zero can stand for "cannot be extended", because a real Length field lies at least two bytes
    // behind the start of its frame.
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

int kvr_gen_max_streams_frame(kvr_packet_out_t *po, uint64_t max_streams, bool bidirectional) {
    frame_writer w(po, po_room(po));
    // The type byte carries the direction, so both kinds share one layout; the decoder reads the
    // direction back from the type.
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
    // QUIC does not allow an empty connection ID in this frame. parse_cid_and_token holds received
    // frames to the same range.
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
    // The caller must supply KVR_PATH_CHALLENGE_DATA_LEN bytes; no length is passed along that
    // could be checked.
    w.u8(KVR_FT_PATH_CHALLENGE).bytes(data, KVR_PATH_CHALLENGE_DATA_LEN);
    return finish_gen(po, w, KVR_FRAME_PATH_CHALLENGE);
}

int kvr_gen_path_response_frame(kvr_packet_out_t *po, const unsigned char *data) {
    frame_writer w(po, po_room(po));
    // The bytes have to be those of the challenge being answered, as the peer matches the response
    // by comparing them.
    w.u8(KVR_FT_PATH_RESPONSE).bytes(data, KVR_PATH_CHALLENGE_DATA_LEN);
    return finish_gen(po, w, KVR_FRAME_PATH_RESPONSE);
}

int kvr_gen_conn_close_frame(kvr_packet_out_t *po, uint64_t err_code, bool is_app, uint64_t frame_type,
                             const unsigned char *reason, size_t reason_len) {
    frame_writer w(po, po_room(po));
    w.u8(is_app ? KVR_FT_CONNECTION_CLOSE_APP : KVR_FT_CONNECTION_CLOSE).vint(err_code);
    // The frame type that caused the error belongs to the transport form only. The application
    // form goes straight on to the reason length.
    if (!is_app) {
        w.vint(frame_type);
    }
    // The reason length takes at least one byte, so that byte is secured first. An earlier failure
    // keeps its own code, which tells a bad value from lack of room.
    if (!w.ok() || w.room() < 1) {
        return w.ok() ? -KVR_ENOBUF : w.result();
    }
    // The reason is optional: it goes only when it is short and fits whole.
    if (reason != nullptr && reason_len <= KVR_MAX_CLOSE_REASON_LEN &&
        kvr_put_varint_len(reason_len) + reason_len <= w.room()) {
        w.vint(reason_len).bytes(reason, reason_len);
    } else {
        // An unsuitable reason is dropped so that the error code still goes out; the room for this
        // zero was checked above.
        w.vint(0);
    }
    return finish_gen(po, w, KVR_FRAME_CONNECTION_CLOSE);
}

int kvr_gen_reset_stream_at_frame(kvr_packet_out_t *po, kvr_stream_id_t stream_id, uint64_t error,
                                  uint64_t final_size, uint64_t reliable_size) {
    // reliable_size needs no range check of its own: it may not exceed final_size, which is
    // already known to be encodable.
    if (stream_id > KVR_MAX_VINT || error > KVR_MAX_VINT || final_size > KVR_MAX_VINT || final_size < reliable_size) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_RESET_STREAM_AT).vint(stream_id).vint(error).vint(final_size).vint(reliable_size);
    return finish_gen(po, w, KVR_FRAME_RESET_STREAM_AT);
}

int kvr_gen_datagram_frame(kvr_packet_out_t *po, const unsigned char *payload, size_t size) {
    // 16384 is the first length a two-byte varint cannot hold.
    if (po == nullptr || size >= 16384) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.u8(KVR_FT_DATAGRAM_LEN).vint_n(size, 2).bytes(payload, size);
    const int ret = finish_gen(po, w, KVR_FRAME_DATAGRAM);
    if (ret < 0) {
        return ret;
    }
    // Unlike the encoders that return a length, this one moves the size itself and returns 0, so
    // adding the result is harmless but adding the frame size would count it twice.
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}

// ---------------------------------------------------------------------------
// Decoders of the RFC 9000 frames, RESET_STREAM_AT and DATAGRAM.

int kvr_parse_padding_frame(kvr_packet_in_t *pi) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint8_t b = 0;
    // The first byte is consumed without a look at its value; the choice of this decoder already
    // rests on the type.
    if (!r.u8(b)) {
        return -KVR_EVINTREAD;
    }
    // One call takes the whole run of padding. Each byte is tried on a copy, adopted only if zero,
    // so the next frame's type stays unread: of 00 00 00 01 three bytes are consumed.
    for (kvr_reader probe = r; probe.u8(b) && b == 0;) {
        r = probe;
    }
    return finish_parse(pi, r, KVR_FRAME_PADDING);
}

namespace {

// A frame made of its type and varints only: each value lands in its
// output, and outputs and cursor change only once all were read.
template <typename... T>
int parse_varint_frame(kvr_packet_in_t *pi, kvr_frame_type_t bit, uint64_t &type, T *...out) {
    // Outputs narrower than 64 bits are kept out at compile time, as the assignment below would
    // cut large varints without notice.
    static_assert((std::is_same_v<T, uint64_t> && ...));
    kvr_reader r = kvr_packet_in_reader(pi);
    // The extra element avoids an array of size zero for frames without values, such as PING.
    uint64_t v[sizeof...(T) + 1] = {};
    // The type is handed back because some callers need it: the stream-limit frames read their
    // direction from it.
    if (!r.varint(type)) {
        return -KVR_EVINTREAD;
    }
    for (size_t i = 0; i < sizeof...(T); i++) {
        if (!r.varint(v[i])) {
            return -KVR_EVINTREAD;
        }
    }
    [[maybe_unused]] size_t i = 0;
    ((*out = v[i++]), ...);
    return finish_parse(pi, r, bit);
}

}  // namespace

int kvr_parse_ping_frame(kvr_packet_in_t *pi) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_PING, type);
}

int kvr_parse_handshake_done_frame(kvr_packet_in_t *pi) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_HANDSHAKE_DONE, type);
}

int kvr_parse_reset_stream_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *err_code,
                                 uint64_t *final_size, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, err, fsize;
    if (!read_varints(r, type, sid, err, fsize)) {
        return -KVR_EVINTREAD;
    }
    // The peer sends nothing on a stream that only we may send on, so it has nothing to reset. The
    // outputs are still untouched at this point.
    if (is_send_only(conn, sid)) {
        return wrong_stream_direction(conn, "RESET_STREAM", "send-only", sid);
    }
    *stream_id = sid;
    *err_code = err;
    *final_size = fsize;
    return finish_parse(pi, r, KVR_FRAME_RESET_STREAM);
}

int kvr_parse_stop_sending_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *err_code,
                                 kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, err;
    if (!read_varints(r, type, sid, err)) {
        return -KVR_EVINTREAD;
    }
    // The frame asks us to stop sending, which makes no sense on a stream we only receive on.
    if (is_recv_only(conn, sid)) {
        return wrong_stream_direction(conn, "STOP_SENDING", "recv-only", sid);
    }
    *stream_id = sid;
    *err_code = err;
    return finish_parse(pi, r, KVR_FRAME_STOP_SENDING);
}

int kvr_parse_crypto_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame) {
    (void)conn;
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, offset, len;
    if (!read_varints(r, type, offset, len)) {
        return -KVR_EVINTREAD;
    }
    // The 64-bit length is held against the bytes left before it is cast, so the cast below cannot
    // change its value.
    if (len > r.remaining()) {
        return -KVR_EILLEGAL_FRAME;
    }
    frame->data_offset = offset;
    frame->fin = 0;
    // The cursor is committed only after the copy succeeded. When memory runs out, the packet
    // still stands at the start of this frame.
    const int ret = copy_data(r, static_cast<size_t>(len), frame);
    if (ret != 0) {
        return ret;
    }
    return finish_parse(pi, r, KVR_FRAME_CRYPTO);
}

int kvr_parse_new_token_frame(kvr_packet_in_t *pi, unsigned char *token, uint32_t *token_len) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, len;
    if (!read_varints(r, type, len)) {
        return -KVR_EVINTREAD;
    }
    // QUIC treats an empty token as an error of the peer.
    if (len == 0) {
        return -KVR_EPROTO;
    }
    // *token_len is the capacity of the buffer on entry and the token's length on success. The
    // capacity is tested before the copy, so a long token cannot run past the buffer.
    if (len > *token_len) {
        return -KVR_ENOBUF;
    }
    if (!r.copy(token, static_cast<size_t>(len))) {
        return -KVR_EILLEGAL_FRAME;
    }
    *token_len = static_cast<uint32_t>(len);
    return finish_parse(pi, r, KVR_FRAME_NEW_TOKEN);
}

int kvr_parse_stream_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_stream_frame_t *frame,
                           kvr_stream_id_t *stream_id) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, offset = 0, len;
    if (!read_varints(r, type, sid)) {
        return -KVR_EVINTREAD;
    }
    if (is_send_only(conn, sid)) {
        return wrong_stream_direction(conn, "STREAM frame", "send-only", sid);
    }
    if ((type & KVR_STREAM_FRAME_OFF) != 0 && !r.varint(offset)) {
        return -KVR_EVINTREAD;
    }
    if ((type & KVR_STREAM_FRAME_LEN) != 0) {
        if (!r.varint(len)) {
            return -KVR_EVINTREAD;
        }
        if (len > r.remaining()) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|parse stream frame error|stream length:%d|packet length:%d",
                    static_cast<int>(len), static_cast<int>(r.remaining()));
            return -KVR_EILLEGAL_FRAME;
        }
    } else {
        // Without a Length field the data is the rest of the packet, which makes this its last
        // frame.
        len = r.remaining();
    }
    // The length is subtracted on the right because adding it on the left could overflow; it is at
    // most the bytes left in the packet, so the right side stays positive. With 10 bytes of data
    // the highest offset accepted is 2^62 - 11.
    if (offset > kMaxStreamOffset - len) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|stream offset+length exceeds 2^62-1|offset:%ui|length:%ui|", offset,
                len);
        kvr_frame_ctx_set_err(conn, TRA_FRAME_ENCODING_ERROR);
        return -KVR_EILLEGAL_FRAME;
    }
    frame->data_offset = offset;
    frame->fin = (type & KVR_STREAM_FRAME_FIN) != 0 ? 1 : 0;
    const int ret = copy_data(r, static_cast<size_t>(len), frame);
    if (ret != 0) {
        return ret;
    }
    *stream_id = sid;
    return finish_parse(pi, r, KVR_FRAME_STREAM);
}

int kvr_parse_max_data_frame(kvr_packet_in_t *pi, uint64_t *max_data) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_MAX_DATA, type, max_data);
}

int kvr_parse_max_stream_data_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *max_stream_data,
                                    kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, max;
    if (!read_varints(r, type, sid, max)) {
        return -KVR_EVINTREAD;
    }
    // The frame raises our sending limit, so it cannot refer to a stream on which we only receive.
    if (is_recv_only(conn, sid)) {
        return wrong_stream_direction(conn, "MAX_STREAM_DATA", "recv-only", sid);
    }
    *stream_id = sid;
    *max_stream_data = max;
    return finish_parse(pi, r, KVR_FRAME_MAX_STREAM_DATA);
}

int kvr_parse_max_streams_frame(kvr_packet_in_t *pi, uint64_t *max_streams, bool *bidirectional) {
    uint64_t type;
    const int ret = parse_varint_frame(pi, KVR_FRAME_MAX_STREAMS, type, max_streams);
    // The direction is written only after a complete read, in step with max_streams.
    if (ret == 0) {
        *bidirectional = type == KVR_FT_MAX_STREAMS_BIDI;
    }
    return ret;
}

int kvr_parse_data_blocked_frame(kvr_packet_in_t *pi, uint64_t *data_limit) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_DATA_BLOCKED, type, data_limit);
}

int kvr_parse_stream_data_blocked_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *limit) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_STREAM_DATA_BLOCKED, type, stream_id, limit);
}

int kvr_parse_streams_blocked_frame(kvr_packet_in_t *pi, uint64_t *stream_limit, bool *bidirectional) {
    uint64_t type;
    const int ret = parse_varint_frame(pi, KVR_FRAME_STREAMS_BLOCKED, type, stream_limit);
    if (ret == 0) {
        *bidirectional = type == KVR_FT_STREAMS_BLOCKED_BIDI;
    }
    return ret;
}

namespace {

// Length, connection ID and token of (MP_)NEW_CONNECTION_ID.
int parse_cid_and_token(kvr_reader &r, kvr_cid_t *new_cid, kvr_frame_ctx_t *conn) {
    uint8_t len;
    if (!r.u8(len)) {
        return -KVR_EPROTO;
    }
    // The length is judged before it serves as a copy size. A bad one also records a connection
    // error, whereas a frame that is merely cut short returns the code alone.
    if (len == 0 || len > KVR_MAX_CID_LEN) {
        kvr_frame_ctx_set_err(conn, TRA_FRAME_ENCODING_ERROR);
        return -KVR_EPROTO;
    }
    if (!r.copy(new_cid->cid_buf, len) || !r.copy(new_cid->sr_token, KVR_STATELESS_RESET_TOKENLEN)) {
        return -KVR_EPROTO;
    }
    new_cid->cid_len = len;
    return 0;
}

}  // namespace

int kvr_parse_new_conn_id_frame(kvr_packet_in_t *pi, kvr_cid_t *new_cid, uint64_t *retire_prior_to,
                                kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, seq, rpt;
    if (!read_varints(r, type, seq, rpt)) {
        return -KVR_EVINTREAD;
    }
    // The helper may fill the ID and then fail at the token, so it works on a copy. The caller's
    // object changes only on success, and fields the frame does not carry keep their values.
    kvr_cid_t cid = *new_cid;
    const int ret = parse_cid_and_token(r, &cid, conn);
    if (ret != 0) {
        return ret;
    }
    cid.cid_seq_num = seq;
    *new_cid = cid;
    *retire_prior_to = rpt;
    return finish_parse(pi, r, KVR_FRAME_NEW_CONNECTION_ID);
}

int kvr_parse_retire_conn_id_frame(kvr_packet_in_t *pi, uint64_t *seq_num) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_RETIRE_CONNECTION_ID, type, seq_num);
}

namespace {

// Both path frames share this layout. The data buffer must have room for
// KVR_PATH_CHALLENGE_DATA_LEN bytes.
int parse_path_data(kvr_packet_in_t *pi, unsigned char *data, kvr_frame_type_t bit) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type;
    // The type is a varint like any other: a wider encoding must not shift the data.
    if (r.remaining() < 1 + KVR_PATH_CHALLENGE_DATA_LEN || !r.varint(type) ||
        !r.copy(data, KVR_PATH_CHALLENGE_DATA_LEN)) {
        return -KVR_EVINTREAD;
    }
    return finish_parse(pi, r, bit);
}

}  // namespace

int kvr_parse_path_challenge_frame(kvr_packet_in_t *pi, unsigned char *data) {
    return parse_path_data(pi, data, KVR_FRAME_PATH_CHALLENGE);
}

int kvr_parse_path_response_frame(kvr_packet_in_t *pi, unsigned char *data) {
    return parse_path_data(pi, data, KVR_FRAME_PATH_RESPONSE);
}

int kvr_parse_conn_close_frame(kvr_packet_in_t *pi, uint64_t *err_code, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, err, frame_type, reason_len;
    if (r.remaining() < 2 || !read_varints(r, type, err)) {
        return -KVR_EVINTREAD;
    }
    // Only the transport form has this field. Reading it for an application close would take the
    // reason length for a frame type.
    if (type == KVR_FT_CONNECTION_CLOSE && !r.varint(frame_type)) {
        return -KVR_EVINTREAD;
    }
    if (!r.varint(reason_len)) {
        return -KVR_EVINTREAD;
    }
    // A reason longer than the packet is turned into SIZE_MAX so that the skip is sure to fail,
    // even where size_t is too narrow for the value sent. The text itself is not kept.
    if (!r.skip(reason_len > r.remaining() ? SIZE_MAX : static_cast<size_t>(reason_len))) {
        return -KVR_EILLEGAL_FRAME;
    }
    // The first close seen decides the type; later ones leave it as it is.
    if (conn != nullptr && conn->conn_err_type == KVR_CONN_ERR_TYPE_UNKNOWN) {
        conn->conn_err_type =
            type == KVR_FT_CONNECTION_CLOSE ? KVR_CONN_ERR_TYPE_TRANSPORT : KVR_CONN_ERR_TYPE_APPLICATION;
    }
    *err_code = err;
    return finish_parse(pi, r, KVR_FRAME_CONNECTION_CLOSE);
}

int kvr_parse_reset_stream_at_frame(kvr_packet_in_t *pi, kvr_stream_id_t *stream_id, uint64_t *error,
                                    uint64_t *final_size, uint64_t *reliable_size) {
    uint64_t type, v[4];
    kvr_reader r = kvr_packet_in_reader(pi);
    if (!r.varint(type)) {
        return -KVR_EVINTREAD;
    }
    if (type != KVR_FT_RESET_STREAM_AT) {
        return -KVR_EPROTO;
    }
    // The order is stream ID, error code, final size, reliable size. They are held in v until the
    // sizes have been compared, so a bad frame does not alter the outputs.
    for (uint64_t &x : v) {
        if (!r.varint(x)) {
            return -KVR_EVINTREAD;
        }
    }
    // Data promised to arrive reliably cannot reach past the end of the stream; equal sizes are
    // accepted.
    if (v[2] < v[3]) {
        return -KVR_EPROTO;
    }
    *stream_id = v[0];
    *error = v[1];
    *final_size = v[2];
    *reliable_size = v[3];
    return finish_parse(pi, r, KVR_FRAME_RESET_STREAM_AT);
}

int kvr_parse_datagram_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, const unsigned char **buffer,
                             size_t *size) {
    kvr_reader r = kvr_packet_in_reader(pi);
    // Taken in front of the type, because the limit below applies to the whole frame and not just
    // to its data.
    const size_t frame_left = r.remaining();
    uint64_t type, len;
    if (!r.varint(type)) {
        return -KVR_EVINTREAD;
    }
    if (type == KVR_FT_DATAGRAM_LEN) {
        if (!r.varint(len)) {
            return -KVR_EVINTREAD;
        }
        if (len > r.remaining()) {
            return -KVR_EILLEGAL_FRAME;
        }
    } else {
        len = r.remaining();
    }
    // Bytes read so far plus the data still ahead. If 100 bytes remained, the type took 1, the
    // length 2 and the data is 90, this gives 100 - 97 + 90 = 93.
    const size_t frame_size = frame_left - r.remaining() + static_cast<size_t>(len);
    if (frame_size > conn->local_max_datagram_frame_size) {
        return -KVR_EPROTO;
    }
    const unsigned char *data;
    // The result needs no test, since len is at most the bytes left on both paths. The caller gets
    // a pointer to the received bytes, not a copy, and must use it while the packet data lives.
    r.bytes(data, static_cast<size_t>(len));
    *buffer = data;
    *size = static_cast<size_t>(len);
    return finish_parse(pi, r, KVR_FRAME_DATAGRAM);
}

// ---------------------------------------------------------------------------
// ACK frames.

namespace {

// Selects what gen_ack adds to the common layout: plain covers ACK and ACK_ECN, mp puts a path ID
// in front, and ext appends features and receive timestamps.
enum class ack_kind { plain, mp, ext };

// The receive-timestamp section of ACK_EXT, behind the features byte.
void write_ack_timestamps(const kvr_frame_ctx_t *conn, frame_writer &w, kvr_packet_number_t largest,
                          kvr_recv_timestamps_info_t *ts) {
    // The section is a range count, then for each range a gap, a count and that many time deltas.
    // The counts are known only after the walk, so a byte is set aside for them and filled in
    // later.
    unsigned char *range_count_p = w.reserve_byte();
    if (range_count_p == nullptr) {
        return;
    }
    uint32_t range_count = 0;
    const uint32_t len = kvr_recv_timestamps_info_length(ts);
    const uint64_t budget = conn->max_receive_timestamps_per_ack;
    const uint64_t exp = conn->receive_timestamps_exponent;
    kvr_packet_number_t pn;
    kvr_usec_t t;
    // The record is read from its end, where the newest arrival is expected. A number above the
    // largest acknowledged one cannot be given as a gap, so the section then holds a range count
    // of 0.
    if (len != 0 && budget != 0 && kvr_recv_timestamps_info_fetch(ts, len - 1, &pn, &t) && pn <= largest) {
        const uint64_t gap = largest - pn;
        // The first time counts from the start of the connection, later ones from the entry
        // before. All are in milliseconds, shifted down by the exponent: a step of 9000
        // microseconds with exponent 2 is sent as 2 and read back as 8.
        uint64_t delta = shr_or_zero(sat_sub(t, conn->create_time) / 1000, exp);
        // Room is checked before each group of writes. A write that failed would stick in the
        // writer and cost the whole ACK, not just its timestamps.
        if (kvr_put_varint_len(gap) + 1 + kvr_put_varint_len(delta) <= w.room()) {
            w.vint(gap);
            unsigned char *count_p = w.reserve_byte();
            w.vint(delta);
            uint32_t count = 1;
            uint64_t used = 1;
            range_count = 1;
            kvr_packet_number_t prev_pn = pn;
            kvr_usec_t prev_t = t;
            // The test also lowers i, so the walk goes from len - 2 down to 0 and does not start
            // at all for a single entry.
            for (uint32_t i = len - 1; i-- > 0;) {
                // Packet numbers must fall strictly, since a gap cannot be negative. A packet that
                // arrived out of order therefore ends the report here.
                if (!kvr_recv_timestamps_info_fetch(ts, i, &pn, &t) || pn >= prev_pn) {
                    break;
                }
                delta = shr_or_zero(sat_sub(prev_t, t) / 1000, exp);
                // The next lower number joins the current range and costs one delta. Any other
                // step opens a new range, which counts as two against the budget.
                if (pn + 1 == prev_pn) {
                    if (used + 1 > budget || kvr_put_varint_len(delta) > w.room()) {
                        break;
                    }
                    w.vint(delta);
                    count++;
                    used += 1;
                } else {
                    // The plain difference is sent: after packet 96, packet 92 gives a gap of 4.
                    // kvr_parse_ack_ext_frame subtracts the same number.
                    const uint64_t g = prev_pn - pn;
                    if (used + 2 > budget || kvr_put_varint_len(g) + 1 + kvr_put_varint_len(delta) > w.room()) {
                        break;
                    }
                    *count_p = static_cast<unsigned char>(count);
                    w.vint(g);
                    // The finished range had its count filled in just above, before count_p moves
                    // on to the new range.
                    count_p = w.reserve_byte();
                    w.vint(delta);
                    count = 1;
                    range_count++;
                    used += 2;
                }
                prev_pn = pn;
                prev_t = t;
            }
            *count_p = static_cast<unsigned char>(count);
        }
    }
    *range_count_p = static_cast<unsigned char>(range_count);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|ts_info_len:%ud|range_count:%ud|", len, range_count);
}

int gen_ack(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, ack_kind kind, uint64_t path_id, kvr_usec_t now,
            uint64_t ack_delay_exponent, const kvr_recv_record_t *rr, kvr_usec_t largest_pkt_recv_time,
            int *has_gap, kvr_packet_number_t *largest_ack, kvr_recv_timestamps_info_t *ts) {
    if (kind == ack_kind::mp && conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    // An empty record has no largest packet, and the list head is not a range, so this must be
    // settled before the first link is followed.
    if (kvr_recv_record_empty(rr)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|recv_record empty|");
        return -KVR_ENULLPTR;
    }
    const kvr_list_head_t *head = &rr->list_head;
    // The list has to run from the highest range down: its first entry supplies the largest
    // acknowledged number, and the gaps below are taken towards lower numbers.
    const kvr_pktno_range_t *top = kvr_recv_record_range(head->next);
    const kvr_packet_number_t largest = top->high;
    const uint64_t first_range = top->high - top->low;
    // The unit is 2^exponent microseconds: 8000 with exponent 3 is sent as 1000. A receive time
    // later than now gives 0.
    uint64_t ack_delay = shr_or_zero(sat_sub(now, largest_pkt_recv_time), ack_delay_exponent);
    if (kind == ack_kind::mp && po->po_pkt.pkt_pns != KVR_PNS_APP_DATA) {
        ack_delay = 0;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|largest_recv:%ui|ack_delay:%ui|first_ack_range:%ud|largest_pkt_recv_time:%ui|",
            largest, ack_delay, static_cast<uint32_t>(first_range), largest_pkt_recv_time);

    // ACK frames may draw on the extra allowance that po_room withholds from ordinary frames.
    size_t room = kvr_get_po_remained_size_with_ack_spc(po);
    frame_writer w(po, room);
    switch (kind) {
        case ack_kind::plain:
            w.u8(conn->simulate_ecn ? KVR_FT_ACK_ECN : KVR_FT_ACK);
            break;
        case ack_kind::mp:
            w.vint_n(KVR_FT_ACK_MP, 4).vint(path_id);
            break;
        case ack_kind::ext:
            w.vint_n(KVR_FT_ACK_EXT, 2);
            break;
    }
    w.vint(largest).vint(ack_delay);
    // Written as a raw byte but read by the peer as a varint, so the count must stay at 63 or
    // below. The loop's cap of KVR_MAX_ACK_RANGE_CNT - 1 bounds it.
    unsigned char *count_p = w.reserve_byte();
    w.vint(first_range);
    const uint32_t ts_estimate = kind == ack_kind::ext ? kvr_recv_timestamps_info_need_bytes_estimate(ts) : 0;
    if (!w.ok()) {
        return w.result();
    }
    // If the features byte and the timestamps do not fit even before the further ranges, the frame
    // is refused with -KVR_ENOBUF and the timestamps stay recorded.
    if (kind == ack_kind::ext && w.room() < 1 + size_t{ts_estimate}) {
        return -KVR_ENOBUF;
    }

    uint32_t further = 0;
    uint64_t prev_low = top->low;
    for (const kvr_list_head_t *link = head->next->next;
         link != head && further < KVR_MAX_ACK_RANGE_CNT - 1; link = link->next) {
        const kvr_pktno_range_t *range = kvr_recv_record_range(link);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|high:%ui|low:%ui|pkt_pns:%d|", range->high, range->low,
                static_cast<int>(po->po_pkt.pkt_pns));
        // With ranges 8 to 10 and 3 to 5, the gap is 8 - 5 - 2 = 1 and the length 2; packets 6 and
        // 7 are the missing ones. At least one packet must be missing between neighbouring ranges,
        // or the subtraction wraps.
        w.vint(prev_low - range->high - 2).vint(range->high - range->low);
        // The ACK is not shortened to fit: if a range finds no room, the whole frame fails and
        // neither the frame bit nor the outputs are set.
        if (!w.ok()) {
            return w.result();
        }
        prev_low = range->low;
        further++;
    }
    *count_p = static_cast<unsigned char>(further);

    if (kind == ack_kind::plain && conn->simulate_ecn) {
        // The ECN type requires three counts behind the ranges, and zeros fill them here.
        w.u8(0).u8(0).u8(0);
    } else if (kind == ack_kind::ext) {
        // The features value is 0 or 2, so the raw byte reads the same as the varint the decoder
        // expects.
        unsigned char *features_p = w.reserve_byte();
        if (features_p == nullptr) {
            return -KVR_ENOBUF;
        }
        // The check before the loop does not cover this, as the further ranges may since have
        // taken the space.
        if (w.room() < ts_estimate) {
            // No room for the timestamps: the record keeps them for a fresh packet.
            *features_p = 0;
            if (ts != nullptr) {
                ts->nobuf_for_ts_in_last_ext_ack = 1;
            }
        } else {
            *features_p = 0x02;
            write_ack_timestamps(conn, w, largest, ts);
            if (ts != nullptr) {
                // Emptying the record after the report keeps these arrivals from being sent again
                // in the next ACK_EXT.
                kvr_recv_timestamps_info_clear(ts);
                ts->nobuf_for_ts_in_last_ext_ack = 0;
            }
        }
    }
    const int ret = w.result();
    if (ret < 0) {
        return ret;
    }
    *has_gap = further > 0 ? 1 : 0;
    *largest_ack = largest;
    // ACK_EXT sets the ordinary ACK bit, so code that tests it, such as the allowance in
    // kvr_check_gen_sid_param, treats both alike. The return value is the length for the caller to
    // add.
    po->po_frame_types |= kvr_frame_bit(kind == ack_kind::mp ? KVR_FRAME_ACK_MP : KVR_FRAME_ACK);
    return ret;
}

// Largest, delay, range count, first range and the further ranges.
int parse_ack_ranges(kvr_reader &r, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info) {
    uint64_t largest, delay, count, first;
    if (!read_varints(r, largest, delay, count, first)) {
        return -KVR_EVINTREAD;
    }
    // The first range counts packets below the largest one, so a larger value would reach below
    // packet 0.
    if (first > largest) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK range|largest_acked:%ui|first_ack_range:%ui|", largest,
                first);
        kvr_frame_ctx_set_err(conn, TRA_FRAME_ENCODING_ERROR);
        return -KVR_EILLEGAL_FRAME;
    }
    uint64_t shifted;
    // A delay too big to scale becomes UINT64_MAX, because a wrapped product could pass for a
    // short delay.
    ack_info->ack_delay = shl_checked(delay, conn->peer_ack_delay_exponent, &shifted) ? shifted : UINT64_MAX;
    ack_info->largest_acked = largest;
    // Ranges are stored as lowest and highest number: largest 10 with a first range of 2 gives 8
    // to 10.
    ack_info->ranges[0] = {largest - first, largest};
    uint32_t n = 1;
    if (count >= KVR_MAX_ACK_RANGE_CNT) {
        kvr_log(log_of(conn), KVR_LOG_WARN, "|ACK range exceed KVR_MAX_ACK_RANGE_CNT|");
    }
    uint64_t prev_low = largest - first;
    // Every range is read and checked; those beyond the 64th are not kept.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t gap, len;
        // The count itself has no upper limit, but each round needs at least two bytes of payload,
        // so a false count ends in this error.
        if (!read_varints(r, gap, len)) {
            return -KVR_EVINTREAD;
        }
        // The sum cannot overflow, since a varint stays below 2^62. From a previous low of 8, gap
        // 1 leads to high 5, and a length of 2 then gives low 3.
        if (prev_low < gap + 2) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK gap|previous_low:%ui|gap:%ui|", prev_low, gap);
            kvr_frame_ctx_set_err(conn, TRA_FRAME_ENCODING_ERROR);
            return -KVR_EILLEGAL_FRAME;
        }
        const uint64_t high = prev_low - gap - 2;
        if (len > high) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK range|range_high:%ui|range:%ui|", high, len);
            kvr_frame_ctx_set_err(conn, TRA_FRAME_ENCODING_ERROR);
            return -KVR_EILLEGAL_FRAME;
        }
        const uint64_t low = high - len;
        if (n < KVR_MAX_ACK_RANGE_CNT) {
            ack_info->ranges[n++] = {low, high};
        }
        prev_low = low;
    }
    // Set last: after an error ack_info holds some new ranges and the old count, so it must not be
    // used then.
    ack_info->n_ranges = n;
    return 0;
}

bool skip_ecn_counts(kvr_reader &r) {
    uint64_t c;
    // The same variable takes all three counts in turn; they only have to be stepped over.
    return r.varint(c) && r.varint(c) && r.varint(c);
}

}  // namespace

int kvr_gen_ack_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, kvr_usec_t now, uint64_t ack_delay_exponent,
                      const kvr_recv_record_t *recv_record, kvr_usec_t largest_pkt_recv_time, int *has_gap,
                      kvr_packet_number_t *largest_ack) {
    return gen_ack(conn, po, ack_kind::plain, 0, now, ack_delay_exponent, recv_record, largest_pkt_recv_time, has_gap,
                   largest_ack, nullptr);
}

int kvr_gen_ack_mp_frame(kvr_frame_ctx_t *conn, uint64_t path_id, kvr_packet_out_t *po, kvr_usec_t now,
                         uint64_t ack_delay_exponent, const kvr_recv_record_t *recv_record,
                         kvr_usec_t largest_pkt_recv_time, int *has_gap, kvr_packet_number_t *largest_ack) {
    return gen_ack(conn, po, ack_kind::mp, path_id, now, ack_delay_exponent, recv_record, largest_pkt_recv_time,
                   has_gap, largest_ack, nullptr);
}

int kvr_gen_ack_ext_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, kvr_usec_t now, uint64_t ack_delay_exponent,
                          const kvr_recv_record_t *recv_record, kvr_usec_t largest_pkt_recv_time, int *has_gap,
                          kvr_packet_number_t *largest_ack, kvr_recv_timestamps_info_t *recv_ts_info) {
    return gen_ack(conn, po, ack_kind::ext, 0, now, ack_delay_exponent, recv_record, largest_pkt_recv_time, has_gap,
                   largest_ack, recv_ts_info);
}

int kvr_parse_ack_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type;
    if (!r.varint(type)) {
        return -KVR_EVINTREAD;
    }
    // ACK frames do not name a packet number space; it is that of the packet they arrived in.
    ack_info->pns = pi->pi_pkt.pkt_pns;
    ack_info->path_id = 0;
    int ret = parse_ack_ranges(r, conn, ack_info);
    if (ret != 0) {
        return ret;
    }
    if (type == KVR_FT_ACK_ECN) {
        // The counts are not used but have to be consumed, or the next frame would be looked for
        // in the middle of them.
        if (!skip_ecn_counts(r)) {
            return -KVR_EVINTREAD;
        }
        kvr_log(log_of(conn), KVR_LOG_DEBUG, "|ACK_ECN frame ECN counts consumed|");
    }
    return finish_parse(pi, r, KVR_FRAME_ACK);
}

int kvr_parse_ack_mp_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, uint64_t *path_id, kvr_ack_info_t *ack_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid;
    if (!read_varints(r, type, pid)) {
        return -KVR_EVINTREAD;
    }
    ack_info->pns = pi->pi_pkt.pkt_pns;
    // ack_info gets the path ID at once, but *path_id is written only after the whole frame was
    // read.
    ack_info->path_id = pid;
    int ret = parse_ack_ranges(r, conn, ack_info);
    if (ret != 0) {
        return ret;
    }
    if (type == KVR_FT_ACK_MP_ECN && !skip_ecn_counts(r)) {
        return -KVR_EVINTREAD;
    }
    *path_id = pid;
    return finish_parse(pi, r, KVR_FRAME_ACK_MP);
}

int kvr_parse_ack_ext_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info,
                            kvr_ack_timestamp_info_t *ack_ts_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, features;
    if (!r.varint(type)) {
        return -KVR_EVINTREAD;
    }
    ack_info->pns = pi->pi_pkt.pkt_pns;
    ack_info->path_id = 0;
    int ret = parse_ack_ranges(r, conn, ack_info);
    if (ret != 0) {
        return ret;
    }
    // Cleared before the timestamps are looked at, so a frame without them leaves no old reports
    // behind.
    ack_ts_info->report_num = 0;
    if (!r.varint(features)) {
        return -KVR_EVINTREAD;
    }
    // Bit 0x02 announces the timestamp section, as gen_ack sets it. Without that bit the frame
    // ends here.
    if ((features & 0x02) == 0) {
        return finish_parse(pi, r, KVR_FRAME_ACK);
    }

    uint64_t range_count;
    if (!r.varint(range_count)) {
        return -KVR_EVINTREAD;
    }
    if (range_count >= KVR_MAX_ACK_TIMESTAMPS) {
        return -KVR_EACK_EXT_ABN_VAL;
    }
    const uint64_t exp = conn->receive_timestamps_exponent;
    // The lower of the two values bounds the index into pkt_nums and recv_ts, and the count is
    // tested against it before each store.
    const uint64_t limit = conn->max_receive_timestamps_per_ack < KVR_MAX_ACK_TIMESTAMPS
                               ? conn->max_receive_timestamps_per_ack
                               : KVR_MAX_ACK_TIMESTAMPS;
    uint32_t report_num = 0;
    kvr_packet_number_t pn = 0;
    kvr_usec_t ts_ms = 0;
    // Numbers and times come from the peer: a step below zero or a shift that
    // loses bits is an abnormal value, never a wrap.
    for (uint64_t i = 0; i < range_count; i++) {
        uint64_t gap, delta_count;
        if (!read_varints(r, gap, delta_count)) {
            return -KVR_EVINTREAD;
        }
        if (delta_count >= KVR_MAX_ACK_TIMESTAMPS) {
            return -KVR_EACK_EXT_ABN_VAL;
        }
        // A range without a packet is answered with its own code, which differs from the
        // abnormal-value errors around it.
        if (delta_count == 0) {
            return -KVR_EIGNORE_PKT;
        }
        // With largest 100, a first gap of 2 and three deltas the packets are 98, 97 and 96; a
        // next range with gap 4 starts at 92.
        for (uint64_t j = 0; j < delta_count; j++) {
            uint64_t delta, step;
            if (!r.varint(delta)) {
                return -KVR_EVINTREAD;
            }
            if (!shl_checked(delta, exp, &step)) {
                return -KVR_EACK_EXT_ABN_VAL;
            }
            // The very first entry is absolute: its number counts down from the largest
            // acknowledged one and its time up from the connection's start in milliseconds. Later
            // entries step back from the one before.
            if (i == 0 && j == 0) {
                const uint64_t base = conn->create_time / 1000;
                if (gap > ack_info->largest_acked || step > UINT64_MAX - base) {
                    return -KVR_EACK_EXT_ABN_VAL;
                }
                pn = ack_info->largest_acked - gap;
                ts_ms = base + step;
            } else {
                // A gap applies to the first packet of a range only; within the range the numbers
                // fall by one.
                const uint64_t back = j == 0 ? gap : 1;
                if (back > pn || step > ts_ms) {
                    return -KVR_EACK_EXT_ABN_VAL;
                }
                pn -= back;
                ts_ms -= step;
            }
            if (report_num >= limit) {
                return -KVR_EACK_EXT_ABN_VAL;
            }
            ack_ts_info->pkt_nums[report_num] = pn;
            ack_ts_info->recv_ts[report_num] = ts_ms;
            report_num++;
            ack_ts_info->report_num = report_num;
        }
    }
    kvr_log(log_of(conn), KVR_LOG_DEBUG, "|report_num:%d|", report_num);
    return finish_parse(pi, r, KVR_FRAME_ACK);
}

// ---------------------------------------------------------------------------
// Multipath frames.

int kvr_gen_path_abandon_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t path_id, uint64_t error_code) {
    // PATH_ABANDON is refused before anything is written when the connection's multipath version
    // is too old.
    if (conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    frame_writer w(po, po_room(po));
    w.vint_n(KVR_FT_PATH_ABANDON, 4).vint(path_id).vint(error_code).vint(0);  // no reason phrase
    return finish_gen(po, w, KVR_FRAME_PATH_ABANDON);
}

int kvr_gen_path_status_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t path_id,
                              uint64_t path_status_seq_num, uint64_t status) {
    if (conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    uint64_t type;
    kvr_frame_type_t bit;
    // Each status has its own frame type and its own frame bit with the same layout, and an
    // unknown status is refused before the packet is touched.
    switch (status) {
        case KVR_APP_PATH_STATUS_STANDBY:
            type = KVR_FT_PATH_STANDBY;
            bit = KVR_FRAME_PATH_STANDBY;
            break;
        case KVR_APP_PATH_STATUS_AVAILABLE:
            type = KVR_FT_PATH_AVAILABLE;
            bit = KVR_FRAME_PATH_AVAILABLE;
            break;
        case KVR_APP_PATH_STATUS_FROZEN:
            type = KVR_FT_PATH_FROZEN;
            bit = KVR_FRAME_PATH_FROZEN;
            break;
        default:
            return -KVR_EMP_PATH_STATE_ERROR;
    }
    frame_writer w(po, po_room(po));
    w.vint_n(type, 4).vint(path_id).vint(path_status_seq_num);
    return finish_gen(po, w, bit);
}

int kvr_gen_mp_new_conn_id_frame(kvr_packet_out_t *po, const kvr_cid_t *new_cid, uint64_t retire_prior_to,
                                 const unsigned char *sr_token, uint64_t path_id) {
    if (new_cid->cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    // The path ID comes first; behind it the layout is that of NEW_CONNECTION_ID.
    w.vint_n(KVR_FT_MP_NEW_CONNECTION_ID, 4).vint(path_id).vint(new_cid->cid_seq_num).vint(retire_prior_to);
    w.u8(new_cid->cid_len).bytes(new_cid->cid_buf, new_cid->cid_len);
    if (sr_token != nullptr) {
        w.bytes(sr_token, KVR_STATELESS_RESET_TOKENLEN);
    }
    return finish_gen(po, w, KVR_FRAME_MP_NEW_CONNECTION_ID);
}

int kvr_gen_mp_retire_conn_id_frame(kvr_packet_out_t *po, uint64_t seq_num, uint64_t path_id) {
    frame_writer w(po, po_room(po));
    // On the wire the path ID precedes the sequence number, the reverse of the parameter order.
    w.vint_n(KVR_FT_MP_RETIRE_CONNECTION_ID, 4).vint(path_id).vint(seq_num);
    return finish_gen(po, w, KVR_FRAME_MP_RETIRE_CONNECTION_ID);
}

int kvr_parse_path_abandon_frame(kvr_packet_in_t *pi, uint64_t *path_id, uint64_t *error_code) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid, err, reason_len;
    if (!read_varints(r, type, pid, err, reason_len)) {
        return -KVR_EVINTREAD;
    }
    // Checked as a 64-bit value, so the skip below gets a size that lies within the packet. The
    // reason text is not kept.
    if (reason_len > r.remaining()) {
        return -KVR_EILLEGAL_FRAME;
    }
    r.skip(static_cast<size_t>(reason_len));
    *path_id = pid;
    *error_code = err;
    return finish_parse(pi, r, KVR_FRAME_PATH_ABANDON);
}

int kvr_parse_path_status_frame(kvr_packet_in_t *pi, uint64_t *path_id, uint64_t *path_status_seq_num,
                                uint64_t *path_status) {
    // The fields are taken before the type is judged, as the frames share them.
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid, seq;
    if (!read_varints(r, type, pid, seq)) {
        return -KVR_EVINTREAD;
    }
    // This decoder commits the cursor early: an unknown type returns an error with the packet
    // already behind the frame and two outputs written, though without a frame bit.
    kvr_packet_in_advance(pi, r);
    *path_id = pid;
    *path_status_seq_num = seq;
    kvr_frame_type_t bit;
    switch (type) {
        case KVR_FT_PATH_STANDBY:
            *path_status = KVR_APP_PATH_STATUS_STANDBY;
            bit = KVR_FRAME_PATH_STANDBY;
            break;
        case KVR_FT_PATH_AVAILABLE:
            *path_status = KVR_APP_PATH_STATUS_AVAILABLE;
            bit = KVR_FRAME_PATH_AVAILABLE;
            break;
        case KVR_FT_PATH_FROZEN:
            *path_status = KVR_APP_PATH_STATUS_FROZEN;
            bit = KVR_FRAME_PATH_FROZEN;
            break;
        default:
            return -KVR_EILLEGAL_FRAME;
    }
    pi->pi_frame_types |= kvr_frame_bit(bit);
    return 0;
}

int kvr_parse_mp_new_conn_id_frame(kvr_packet_in_t *pi, kvr_cid_t *new_cid, uint64_t *retire_prior_to,
                                   uint64_t *path_id, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid, seq, rpt;
    if (!read_varints(r, type, pid, seq, rpt)) {
        return -KVR_EVINTREAD;
    }
    // Filled as a copy, so a frame that breaks off inside the ID or the token leaves the caller's
    // object alone.
    kvr_cid_t cid = *new_cid;
    const int ret = parse_cid_and_token(r, &cid, conn);
    if (ret != 0) {
        return ret;
    }
    cid.cid_seq_num = seq;
    // The path ID is stored in the connection ID and also returned on its own; the two agree.
    cid.path_id = pid;
    *new_cid = cid;
    *retire_prior_to = rpt;
    *path_id = pid;
    return finish_parse(pi, r, KVR_FRAME_MP_NEW_CONNECTION_ID);
}

int kvr_parse_mp_retire_conn_id_frame(kvr_packet_in_t *pi, uint64_t *seq_num, uint64_t *path_id) {
    uint64_t type;
    // The outputs are passed in wire order, path ID first, which is not the order of this
    // function's parameters.
    return parse_varint_frame(pi, KVR_FRAME_MP_RETIRE_CONNECTION_ID, type, path_id, seq_num);
}

int kvr_parse_max_path_id_frame(kvr_packet_in_t *pi, uint64_t *max_path_id) {
    uint64_t type;
    return parse_varint_frame(pi, KVR_FRAME_MAX_PATH_ID, type, max_path_id);
}

// ---------------------------------------------------------------------------
// FEC frames.

int kvr_check_gen_sid_param(const kvr_frame_ctx_t *conn, const kvr_packet_out_t *po) {
    // The SID frame has to follow the source data, which is impossible behind a STREAM frame that
    // claims the rest of the packet.
    if ((po->po_flag & KVR_POF_STREAM_NO_LEN) != 0) {
        kvr_log(log_of(conn), KVR_LOG_WARN,
                "|quic_fec|packet_out stream frame have no LEN bit, cannot support superaddition of other frame.|");
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    // The extra allowance counts only if the packet really carries an ACK, as only then may
    // po_used_size have grown past po_buf_size.
    const int64_t ack_spc = (po->po_frame_types & kvr_frame_bit(KVR_FRAME_ACK)) != 0 ? KVR_ACK_SPACE : 0;
    const int64_t left = int64_t{po->po_buf_size} + ack_spc - int64_t{po->po_used_size};
    if (left < 0) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|quic_fec|po_used_size exceeds po_buf_size|po_used_size:%d|po_buf_size:%d|",
                po->po_used_size, po->po_buf_size);
        return -KVR_EPARAM;
    }
    if (po->po_reserved_size == 0) {
        if (conn != nullptr && conn->fec_encoder_configured) {
            kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|reserved size is zero");
        }
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    // The reserve must still be untouched. With 1200 bytes of buffer and 1170 used, 30 are left,
    // so a reserve of 40 has been partly taken by other frames and the SID frame is given up.
    if (po->po_reserved_size > static_cast<uint64_t>(left)) {
        kvr_log(log_of(conn), KVR_LOG_ERROR,
                "|quic_fec|packet_out reserved buff are taken|po_frame:%d|po_buf_size:%d|po_used_size:%d|po_reserved_size:%d",
                static_cast<int>(po->po_frame_types), static_cast<int>(po->po_buf_size),
                static_cast<int>(po->po_used_size), static_cast<int>(po->po_reserved_size));
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    return 0;
}

int kvr_gen_sid_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t block_num, uint64_t symbol_num) {
    int ret = kvr_check_gen_sid_param(conn, po);
    if (ret != 0) {
        return ret;
    }
    // Block and symbol share one number, the symbol in the low 8 bits: block 2, symbol 7 gives
    // 519. The limits keep the two parts from overlapping.
    if (block_num > 0xFFFFFF || symbol_num > 0xFF) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|generate source payload id error.");
        return -KVR_EFEC_SYMBOL_ERROR;
    }
    const uint64_t src_payload_id = (block_num << 8) | symbol_num;
    size_t room = po->po_reserved_size;
    const size_t cap_left = po->po_buf_cap > po->po_used_size ? po->po_buf_cap - po->po_used_size : 0;
    if (room > cap_left) {
        room = cap_left;
    }
    frame_writer w(po, room);
    // The zero byte is the flow ID, which the decoder reads as a varint. The frame takes 4 + 1
    // bytes plus the payload ID.
    w.vint_n(KVR_FT_SID, 4).u8(0).vint(src_payload_id);
    ret = finish_gen(po, w, KVR_FRAME_SID);
    if (ret == -KVR_ENOBUF) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|data length exceed packetout buffer.");
    }
    // The result is the frame length on success. The caller adds it to po_used_size, unlike with
    // the repair frame below.
    return ret;
}

int kvr_gen_repair_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t fss_esi, uint64_t repair_idx,
                         const kvr_fec_repair_src_t *src) {
    if (po == nullptr || src == nullptr || repair_idx > KVR_MAX_REPAIR_IDX || src->repair_key_size < 0 ||
        src->repair_symbol_size < 1 || src->repair_symbol_size > KVR_MAX_RPR_SYMBOL_SEND) {
        kvr_log(log_of(conn), KVR_LOG_WARN,
                "|quic_fec|fec parameter error|repair_idx:%d|repair_key_size:%d|repair_symbol_size:%d|",
                static_cast<int>(repair_idx), static_cast<int>(src != nullptr ? src->repair_key_size : -1),
                static_cast<int>(src != nullptr ? src->repair_symbol_size : -1));
        return -KVR_EPARAM;
    }
    // Only an XOR code may lack a key, but the repair symbol itself is needed for both kinds.
    if (src->fec_ele_bit_size <= 0 || (!src->is_xor && (src->repair_key == nullptr || src->repair_key_size == 0)) ||
        src->repair_symbol == nullptr) {
        kvr_log(log_of(conn), KVR_LOG_WARN, "No available repair key or repair symbol");
        return -KVR_EFEC_SYMBOL_ERROR;
    }
    // The reserve and the ACK allowance are opened to this frame on top of the ordinary room; the
    // buffer's capacity remains the hard limit.
    size_t room = po_room(po) + po->po_reserved_size + KVR_ACK_SPACE;
    const size_t cap_left = po->po_buf_cap > po->po_used_size ? po->po_buf_cap - po->po_used_size : 0;
    if (room > cap_left) {
        room = cap_left;
    }
    // If the key is null, a length of 0 is sent, even when repair_key_size says otherwise.
    const size_t key_size = src->repair_key != nullptr ? static_cast<size_t>(src->repair_key_size) : 0;
    const size_t sym_size = static_cast<size_t>(src->repair_symbol_size);
    frame_writer w(po, room);
    w.vint_n(KVR_FT_REPAIR_SYMBOL, 4).vint(src->fec_flow_id).vint(fss_esi).u8(static_cast<uint8_t>(repair_idx));
    w.vint(key_size).bytes(src->repair_key, key_size).vint(sym_size).bytes(src->repair_symbol, sym_size);
    const int ret = finish_gen(po, w, KVR_FRAME_REPAIR_SYMBOL);
    if (ret < 0) {
        return ret;
    }
    // The packet grows here, so the return value 0 carries no length for the caller to add.
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}

int kvr_parse_sid_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *pi, uint64_t *src_payload_id, uint64_t *symbol_size) {
    (void)conn;
    kvr_reader r = kvr_packet_in_reader(pi);
    // Measured from the type byte. A payload of 1200 bytes with 12 left at this point means a
    // source symbol of 1188.
    const size_t tail = r.remaining();  // this frame to the end of the payload
    uint64_t type, flow_id, spid;
    // A wrong type gives the same code as a frame cut short.
    if (!r.varint(type) || type != KVR_FT_SID || !read_varints(r, flow_id, spid)) {
        return -KVR_EVINTREAD;
    }
    // The source symbol is the payload in front of this frame.
    if (tail > pi->decode_payload_len) {
        return -KVR_EPARAM;
    }
    *src_payload_id = spid;
    *symbol_size = pi->decode_payload_len - tail;
    return finish_parse(pi, r, KVR_FRAME_SID);
}

int kvr_parse_repair_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *pi, kvr_fec_rpr_frame_t *rpr_symbol) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, flow_id, block_id, symbol_idx, key_size, sym_size;
    if (!read_varints(r, type, flow_id, block_id, symbol_idx, key_size)) {
        return -KVR_EVINTREAD;
    }
    // Block and symbol numbers are 32-bit in the FEC state: larger ones would alias.
    if (block_id > UINT32_MAX || symbol_idx > UINT32_MAX) {
        return -KVR_EILLEGAL_FRAME;
    }
    const unsigned char *key;
    // Equality is refused as well, because at least one byte must follow the key for the symbol
    // size.
    if (key_size >= r.remaining() || !r.bytes(key, static_cast<size_t>(key_size))) {
        return -KVR_EVINTREAD;
    }
    if (!r.varint(sym_size)) {
        return -KVR_EVINTREAD;
    }
    const unsigned char *sym;
    if (sym_size > r.remaining() || !r.bytes(sym, static_cast<size_t>(sym_size))) {
        return -KVR_EILLEGAL_FRAME;
    }
    rpr_symbol->block_id = static_cast<uint32_t>(block_id);
    rpr_symbol->symbol_idx = static_cast<uint32_t>(symbol_idx);
    rpr_symbol->repair_key_size = static_cast<uint32_t>(key_size);
    // Key and payload refer to the received bytes without a copy, so they are valid no longer than
    // the packet data.
    rpr_symbol->repair_key = key;
    rpr_symbol->payload_size = static_cast<uint32_t>(sym_size);
    rpr_symbol->payload = sym;
    // The frame counts as read from here on. The two errors below come with filled outputs and a
    // moved cursor, so a caller may go on to the next frame.
    finish_parse(pi, r, KVR_FRAME_REPAIR_SYMBOL);
    if ((pi->pi_flag & KVR_PIF_FEC_RECOVERED) != 0) {
        return -KVR_EFEC_TOLERABLE_ERROR;  // FEC never feeds on its own output
    }
    if (sym_size > KVR_MAX_RPR_SYMBOL_RECV) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|quic_fec|received repair symbol size is too large");
        return -KVR_EIGNORE_PKT;
    }
    return 0;
}

void kvr_get_lack_src_syb(const unsigned char *pm, const unsigned char *recv_mask, int m_size, uint8_t *syb_idx,
                          uint8_t *syb_num) {
    *syb_num = 0;
    *syb_idx = '0';
    // The cap of ten bytes keeps the highest index at 79 and the count at 80, both within uint8_t.
    // With nothing missing syb_num is 0 and syb_idx must be ignored.
    if (m_size < 1 || m_size > 10) {
        return;
    }
    for (int i = 0; i < m_size; i++) {
        // A set bit marks a symbol found in one mask but not the other. If only the top bit of the
        // second byte differs, the index is 1 * 8 + 0 = 8.
        const unsigned diff = static_cast<unsigned>(pm[i] ^ recv_mask[i]);
        // Bits are taken from the top down, so the first hit is the lowest symbol number and later
        // hits only raise the count.
        for (int b = 7; b >= 0; b--) {
            if ((diff >> b) & 1u) {
                if (*syb_num == 0) {
                    *syb_idx = static_cast<uint8_t>(i * 8 + (7 - b));
                }
                (*syb_num)++;
            }
        }
    }
}

int kvr_parse_frame_by_type(kvr_packet_in_t *pi, kvr_frame_ctx_t *ctx, uint64_t type, kvr_frame_fields_t *f) {
    // The type only selects the decoder, which reads it again from the packet, so the caller must
    // not have consumed it. What the shared fields of f mean depends on the type. The context must
    // be set for decoders that use it without a test, such as those for streams and ACKs.
    switch (type) {
        case KVR_FT_PADDING:
            return kvr_parse_padding_frame(pi);
        case KVR_FT_PING:
            return kvr_parse_ping_frame(pi);
        case KVR_FT_ACK:
        case KVR_FT_ACK_ECN:
            return kvr_parse_ack_frame(pi, ctx, &f->ack);
        case KVR_FT_RESET_STREAM:
            return kvr_parse_reset_stream_frame(pi, &f->a, &f->b, &f->c, ctx);
        case KVR_FT_STOP_SENDING:
            return kvr_parse_stop_sending_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_CRYPTO:
            // For CRYPTO, as for STREAM, a successful parse can leave a heap buffer in the stream
            // field, which the caller has to release.
            return kvr_parse_crypto_frame(pi, ctx, &f->stream);
        case KVR_FT_NEW_TOKEN:
            // The decoder reads this as the buffer's capacity and replaces it with the token's
            // length, so it must be set anew for each frame.
            f->token_len = sizeof(f->token);
            return kvr_parse_new_token_frame(pi, f->token, &f->token_len);
        case KVR_FT_MAX_DATA:
            return kvr_parse_max_data_frame(pi, &f->a);
        case KVR_FT_MAX_STREAM_DATA:
            return kvr_parse_max_stream_data_frame(pi, &f->a, &f->b, ctx);
        case KVR_FT_MAX_STREAMS_BIDI:
        case KVR_FT_MAX_STREAMS_UNI:
            return kvr_parse_max_streams_frame(pi, &f->a, &f->bidi);
        case KVR_FT_DATA_BLOCKED:
            return kvr_parse_data_blocked_frame(pi, &f->a);
        case KVR_FT_STREAM_DATA_BLOCKED:
            return kvr_parse_stream_data_blocked_frame(pi, &f->a, &f->b);
        case KVR_FT_STREAMS_BLOCKED_BIDI:
        case KVR_FT_STREAMS_BLOCKED_UNI:
            return kvr_parse_streams_blocked_frame(pi, &f->a, &f->bidi);
        case KVR_FT_NEW_CONNECTION_ID:
            return kvr_parse_new_conn_id_frame(pi, &f->cid, &f->a, ctx);
        case KVR_FT_RETIRE_CONNECTION_ID:
            return kvr_parse_retire_conn_id_frame(pi, &f->a);
        case KVR_FT_PATH_CHALLENGE:
            // Path data shares the token buffer. Its length is fixed, and token_len is not updated
            // for it.
            return kvr_parse_path_challenge_frame(pi, f->token);
        case KVR_FT_PATH_RESPONSE:
            return kvr_parse_path_response_frame(pi, f->token);
        case KVR_FT_CONNECTION_CLOSE:
        case KVR_FT_CONNECTION_CLOSE_APP:
            return kvr_parse_conn_close_frame(pi, &f->a, ctx);
        case KVR_FT_HANDSHAKE_DONE:
            return kvr_parse_handshake_done_frame(pi);
        case KVR_FT_RESET_STREAM_AT:
            return kvr_parse_reset_stream_at_frame(pi, &f->a, &f->b, &f->c, &f->d);
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN:
            return kvr_parse_datagram_frame(pi, ctx, &f->dgram, &f->dgram_len);
        case KVR_FT_ACK_EXT:
            return kvr_parse_ack_ext_frame(pi, ctx, &f->ack, &f->ack_ts);
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return kvr_parse_ack_mp_frame(pi, ctx, &f->a, &f->ack);
        case KVR_FT_PATH_ABANDON:
            return kvr_parse_path_abandon_frame(pi, &f->a, &f->b);
        case KVR_FT_PATH_STANDBY:
        case KVR_FT_PATH_AVAILABLE:
        case KVR_FT_PATH_FROZEN:
            return kvr_parse_path_status_frame(pi, &f->a, &f->b, &f->c);
        case KVR_FT_MP_NEW_CONNECTION_ID:
            return kvr_parse_mp_new_conn_id_frame(pi, &f->cid, &f->a, &f->b, ctx);
        case KVR_FT_MP_RETIRE_CONNECTION_ID:
            return kvr_parse_mp_retire_conn_id_frame(pi, &f->a, &f->b);
        case KVR_FT_MAX_PATH_ID:
            return kvr_parse_max_path_id_frame(pi, &f->a);
        case KVR_FT_SID:
            return kvr_parse_sid_frame(ctx, pi, &f->a, &f->b);
        case KVR_FT_REPAIR_SYMBOL:
            return kvr_parse_repair_frame(ctx, pi, &f->repair);
        default:
            // STREAM frames fill eight types in a row, as the three low bits are the FIN, LEN and
            // OFF flags. A range test covers them without eight cases.
            if (type >= KVR_FT_STREAM && type <= KVR_FT_STREAM + 7) {
                return kvr_parse_stream_frame(pi, ctx, &f->stream, &f->a);
            }
            // The length of an unknown frame cannot be told, so it cannot be skipped and the parse
            // has to stop here.
            return -KVR_EILLEGAL_FRAME;
    }
}
