// What the frame encoders and decoders share: the bounded frame writer, the
// finishing steps that set frame bits, and the stream-direction checks.
#ifndef KVR_TRANSPORT_WIRE_FRAME_CODEC_UTIL_H
#define KVR_TRANSPORT_WIRE_FRAME_CODEC_UTIL_H

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/transport/wire/kvr_frame_codec.h"

namespace kvr_frame_codec_util {

constexpr uint64_t kMaxStreamOffset = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
constexpr size_t kAeadTagLen = 16;
constexpr uint32_t kMinInitialPayload = 1184;
static_assert(KVR_SID_FRAME_MAX_SIZE <= KVR_FEC_RESERVED_SIZE, "the reserved tail must hold any SID frame");

inline kvr_log_t *log_of(const kvr_frame_ctx_t *conn) { return conn != nullptr ? conn->log : nullptr; }

// Free space of a packet for ordinary frames, never past the buffer.
inline size_t po_room(const kvr_packet_out_t *po) {
    return std::min(kvr_get_po_remained_size(po), kvr_get_po_cap_left(po));
}

// Writes one frame at po_buf + po_used_size within `room` bytes. The first
// failure sticks: an unencodable value is -KVR_EPARAM, lack of room -KVR_ENOBUF.
class frame_writer {
  public:
    frame_writer(kvr_packet_out_t *po, size_t room) : w_(po->po_buf + po->po_used_size, room) {}

    frame_writer &vint(uint64_t v) {
        if (ok()) {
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
        static constexpr uint64_t kPrefix[9] = {0, 0, 0x4000, 0, 0x80000000u, 0, 0, 0, 0xc000000000000000ull};
        const uint64_t limit = n == 1 ? 64 : n == 2 ? 16384 : n == 4 ? (uint64_t{1} << 30) : (uint64_t{1} << 62);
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
    int result() const { return bad_ ? -KVR_EPARAM : full_ ? -KVR_ENOBUF : static_cast<int>(w_.written()); }

  private:
    kvr_writer w_;
    bool bad_ = false;
    bool full_ = false;
};

// Sets the frame bit when the frame was written.
inline int finish_gen(kvr_packet_out_t *po, const frame_writer &w, kvr_frame_type_t bit) {
    const int ret = w.result();
    if (ret >= 0) {
        po->po_frame_types |= kvr_frame_bit(bit);
    }
    return ret;
}

// How a decoder refuses a frame. Each fault has one library code and one
// transport error, and refuse() records that error in the context the same
// way on every path; truncated is the one fault of a frame cut short,
// whatever field runs past the end.
enum class fault {
    truncated,     // a field runs past the end of the packet
    malformed,     // a value outside what the frame may carry
    bad_field,     // a field the peer may not send that way (empty token, CID length)
    stream_state,  // a stream used against its direction
    violation,     // a frame the peer may not send here
    too_large,     // a value we cannot hold (a token longer than our buffer)
    no_memory,
    bad_timestamps,  // ACK_EXT timestamps out of range
};

struct fault_row {
    int code;
    uint64_t transport_err;
};

inline constexpr fault_row kFaults[] = {
    {-KVR_EVINTREAD, TRA_FRAME_ENCODING_ERROR},     {-KVR_EILLEGAL_FRAME, TRA_FRAME_ENCODING_ERROR},
    {-KVR_EPROTO, TRA_FRAME_ENCODING_ERROR},        {-KVR_EPROTO, TRA_STREAM_STATE_ERROR},
    {-KVR_EPROTO, TRA_PROTOCOL_VIOLATION},          {-KVR_ENOBUF, TRA_INTERNAL_ERROR},
    {-KVR_EMALLOC, TRA_INTERNAL_ERROR},             {-KVR_EACK_EXT_ABN_VAL, TRA_FRAME_ENCODING_ERROR},
};
static_assert(std::size(kFaults) == static_cast<size_t>(fault::bad_timestamps) + 1);

[[nodiscard]] inline int refuse(kvr_frame_ctx_t *conn, fault f) {
    const fault_row &row = kFaults[static_cast<size_t>(f)];
    kvr_frame_ctx_set_err(conn, row.transport_err);
    return row.code;
}

// One varint into each of v, in order; false at the first one cut short.
template <typename... T>
[[nodiscard]] inline bool read_varints(kvr_reader &r, T &...v) {
    return (r.varint(v) && ...);
}

[[nodiscard]] inline int finish_parse(kvr_packet_in_t *pi, const kvr_reader &r, kvr_frame_type_t bit) {
    kvr_packet_in_advance(pi, r);
    pi->pi_frame_types |= kvr_frame_bit(bit);
    return 0;
}

// Locally initiated unidirectional streams only send; peer-initiated ones only receive.
inline bool is_send_only(const kvr_frame_ctx_t *conn, kvr_stream_id_t id) {
    return (id & 0x2) != 0 && ((id & 0x1) != 0) == conn->is_server;
}
inline bool is_recv_only(const kvr_frame_ctx_t *conn, kvr_stream_id_t id) {
    return (id & 0x2) != 0 && ((id & 0x1) != 0) != conn->is_server;
}

// A frame about a stream the sender may not use that way: STREAM_STATE_ERROR.
[[nodiscard]] inline int wrong_stream_direction(kvr_frame_ctx_t *conn, const char *frame, const char *direction,
                                               kvr_stream_id_t sid) {
    kvr_log(log_of(conn), KVR_LOG_ERROR, "|%s on %s stream|stream_id:%ui|", frame, direction, sid);
    return refuse(conn, fault::stream_state);
}

// Which streams a frame about one stream may name: a sender's frame
// (RESET_STREAM, STREAM_DATA_BLOCKED) none we only send on, a receiver's
// frame (STOP_SENDING, MAX_STREAM_DATA) none we only receive on.
enum class sent_by { sender, receiver };

// A frame of its type, a stream ID and varints: each value lands in its
// output once all were read and the stream's direction allows the frame.
template <typename... T>
[[nodiscard]] inline int parse_stream_varint_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_frame_type_t bit,
                                                   const char *name, sent_by who, kvr_stream_id_t *stream_id,
                                                   T *...out) {
    static_assert((std::is_same_v<T, uint64_t> && ...));
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, sid, v[sizeof...(T)] = {};
    bool ok = r.varint(type) && r.varint(sid);
    for (size_t i = 0; ok && i < sizeof...(T); i++) {
        ok = r.varint(v[i]);
    }
    if (!ok) {
        return refuse(conn, fault::truncated);
    }
    if (who == sent_by::sender && is_send_only(conn, sid)) {
        return wrong_stream_direction(conn, name, "send-only", sid);
    }
    if (who == sent_by::receiver && is_recv_only(conn, sid)) {
        return wrong_stream_direction(conn, name, "recv-only", sid);
    }
    *stream_id = sid;
    size_t i = 0;
    ((*out = v[i++]), ...);
    return finish_parse(pi, r, bit);
}

// A heap copy of peer data for the stream layer; nothing for empty data.
[[nodiscard]] inline int copy_data(kvr_reader &data, size_t len, kvr_stream_frame_t *frame, kvr_frame_ctx_t *conn) {
    const unsigned char *p;
    if (!data.bytes(p, len)) {
        return refuse(conn, fault::truncated);
    }
    frame->data = nullptr;
    frame->data_length = static_cast<uint32_t>(len);
    if (len != 0) {
        frame->data = static_cast<unsigned char *>(kvr_malloc(len));
        if (frame->data == nullptr) {
            return refuse(conn, fault::no_memory);
        }
        std::memcpy(frame->data, p, len);
    }
    return 0;
}

// A frame made of its type and varints only: each value lands in its
// output, and outputs and cursor change only once all were read.
template <typename... T>
[[nodiscard]] inline int parse_varint_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_frame_type_t bit,
                                            uint64_t &type, T *...out) {
    static_assert((std::is_same_v<T, uint64_t> && ...));
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t v[sizeof...(T) + 1] = {};
    if (!r.varint(type)) {
        return refuse(conn, fault::truncated);
    }
    for (size_t i = 0; i < sizeof...(T); i++) {
        if (!r.varint(v[i])) {
            return refuse(conn, fault::truncated);
        }
    }
    [[maybe_unused]] size_t i = 0;
    ((*out = v[i++]), ...);
    return finish_parse(pi, r, bit);
}


// (MP_)NEW_CONNECTION_ID: the type, [the path ID,] sequence number and
// retire-prior-to, then length, connection ID and token. Outputs change only
// once the whole frame is read.
[[nodiscard]] inline int parse_new_cid_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_frame_type_t bit,
                                             kvr_cid_t *new_cid, uint64_t *retire_prior_to, uint64_t *path_id) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid = 0, seq, rpt;
    uint8_t len;
    if (!r.varint(type) || (path_id != nullptr && !r.varint(pid)) || !read_varints(r, seq, rpt) || !r.u8(len)) {
        return refuse(conn, fault::truncated);
    }
    if (len == 0 || len > KVR_MAX_CID_LEN) {
        return refuse(conn, fault::bad_field);
    }
    kvr_cid_t cid = *new_cid;
    if (!r.copy(cid.cid_buf, len) || !r.copy(cid.sr_token, KVR_STATELESS_RESET_TOKENLEN)) {
        return refuse(conn, fault::truncated);
    }
    cid.cid_len = len;
    cid.cid_seq_num = seq;
    if (path_id != nullptr) {
        cid.path_id = pid;
        *path_id = pid;
    }
    *new_cid = cid;
    *retire_prior_to = rpt;
    return finish_parse(pi, r, bit);
}


}  // namespace kvr_frame_codec_util

#endif
