// Frame kinds, their bits in a packet's frame set, and the wire type values.
#ifndef KVR_BASE_FRAME_H
#define KVR_BASE_FRAME_H

#include <cstdint>

// One bit per frame kind; the set is kept per received and per sent packet.
typedef enum {
    // An enumerator's position is its bit number in a frame set and is unrelated to the wire
    // value: KVR_FRAME_STREAM is 7 here, while STREAM frames are 0x08 to 0x0f on the wire.
    KVR_FRAME_PADDING = 0,
    KVR_FRAME_PING,
    KVR_FRAME_ACK, /* also ACK_ECN and ACK_EXT */
    KVR_FRAME_RESET_STREAM,
    KVR_FRAME_STOP_SENDING,
    KVR_FRAME_CRYPTO,
    KVR_FRAME_NEW_TOKEN,
    KVR_FRAME_STREAM,
    KVR_FRAME_MAX_DATA,
    KVR_FRAME_MAX_STREAM_DATA,
    KVR_FRAME_MAX_STREAMS,
    KVR_FRAME_DATA_BLOCKED,
    KVR_FRAME_STREAM_DATA_BLOCKED,
    KVR_FRAME_STREAMS_BLOCKED,
    KVR_FRAME_NEW_CONNECTION_ID,
    KVR_FRAME_RETIRE_CONNECTION_ID,
    KVR_FRAME_PATH_CHALLENGE,
    KVR_FRAME_PATH_RESPONSE,
    KVR_FRAME_CONNECTION_CLOSE,
    KVR_FRAME_HANDSHAKE_DONE,
    KVR_FRAME_ACK_MP,
    KVR_FRAME_PATH_ABANDON,
    KVR_FRAME_PATH_STATUS,
    KVR_FRAME_PATH_STANDBY,
    KVR_FRAME_PATH_AVAILABLE,
    KVR_FRAME_MP_NEW_CONNECTION_ID,
    KVR_FRAME_MP_RETIRE_CONNECTION_ID,
    KVR_FRAME_MAX_PATH_ID,
    KVR_FRAME_PATH_FROZEN,
    KVR_FRAME_DATAGRAM,
    KVR_FRAME_Extension,
    KVR_FRAME_SID,
    KVR_FRAME_REPAIR_SYMBOL,
    KVR_FRAME_RESET_STREAM_AT,
    // Number of kinds, 34 with the present list. A set has 64 bits, so a kind numbered 64 or above
    // would have no bit.
    KVR_FRAME_NUM,
} kvr_frame_type_t;

typedef uint64_t kvr_frame_type_bit_t;

// The one is widened to 64 bits before the shift because kinds pass 31: KVR_FRAME_RESET_STREAM_AT
// is 33, too far for a 32-bit int.
constexpr kvr_frame_type_bit_t kvr_frame_bit(kvr_frame_type_t t) { return kvr_frame_type_bit_t{1} << t; }

// Packets carrying only these frames elicit no acknowledgement.
constexpr kvr_frame_type_bit_t KVR_FRAME_NOT_ACK_ELICITING =
    kvr_frame_bit(KVR_FRAME_PADDING) | kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE) |
    kvr_frame_bit(KVR_FRAME_ACK_MP);
// Bits 0, 2, 18 and 20: 0x1 + 0x4 + 0x40000 + 0x100000. Inserting a kind ahead of KVR_FRAME_ACK_MP
// shifts at least one of them and stops the build here.
static_assert(KVR_FRAME_NOT_ACK_ELICITING == 0x140005);

// One eliciting kind is enough. ACK with PING is 0x6, the mask leaves 0x2 and the result is true;
// ACK alone, or an empty set, gives false.
constexpr bool kvr_frame_types_ack_eliciting(kvr_frame_type_bit_t types) {
    return (types & ~KVR_FRAME_NOT_ACK_ELICITING) != 0;
}

// Wire type values.
enum : uint64_t {
    KVR_FT_PADDING = 0x00,
    KVR_FT_PING = 0x01,
    KVR_FT_ACK = 0x02,
    KVR_FT_ACK_ECN = 0x03,
    KVR_FT_RESET_STREAM = 0x04,
    KVR_FT_STOP_SENDING = 0x05,
    KVR_FT_CRYPTO = 0x06,
    KVR_FT_NEW_TOKEN = 0x07,
    KVR_FT_STREAM = 0x08, /* to 0x0f */
    KVR_FT_MAX_DATA = 0x10,
    KVR_FT_MAX_STREAM_DATA = 0x11,
    KVR_FT_MAX_STREAMS_BIDI = 0x12,
    KVR_FT_MAX_STREAMS_UNI = 0x13,
    KVR_FT_DATA_BLOCKED = 0x14,
    KVR_FT_STREAM_DATA_BLOCKED = 0x15,
    KVR_FT_STREAMS_BLOCKED_BIDI = 0x16,
    KVR_FT_STREAMS_BLOCKED_UNI = 0x17,
    KVR_FT_NEW_CONNECTION_ID = 0x18,
    KVR_FT_RETIRE_CONNECTION_ID = 0x19,
    KVR_FT_PATH_CHALLENGE = 0x1a,
    KVR_FT_PATH_RESPONSE = 0x1b,
    KVR_FT_CONNECTION_CLOSE = 0x1c,
    KVR_FT_CONNECTION_CLOSE_APP = 0x1d,
    KVR_FT_HANDSHAKE_DONE = 0x1e,
    KVR_FT_RESET_STREAM_AT = 0x24,
    KVR_FT_DATAGRAM = 0x30,
    KVR_FT_DATAGRAM_LEN = 0x31,
    KVR_FT_ACK_EXT = 0xb1,
    KVR_FT_SID = 0xfec5,
    KVR_FT_REPAIR_SYMBOL = 0xfec6,
    KVR_FT_ACK_MP = 0x15228c00,
    KVR_FT_ACK_MP_ECN = 0x15228c01,
    KVR_FT_PATH_ABANDON = 0x15228c05,
    KVR_FT_PATH_STANDBY = 0x15228c07,
    KVR_FT_PATH_AVAILABLE = 0x15228c08,
    KVR_FT_MP_NEW_CONNECTION_ID = 0x15228c09,
    KVR_FT_MP_RETIRE_CONNECTION_ID = 0x15228c0a,
    KVR_FT_MAX_PATH_ID = 0x15228c0c,
    KVR_FT_PATH_FROZEN = 0x15228cff,
};

// STREAM type bits.
#define KVR_STREAM_FRAME_OFF 0x04
// Without this bit the stream data runs to the end of the packet, so no frame can follow it.
#define KVR_STREAM_FRAME_LEN 0x02
// Flags are or-ed onto KVR_FT_STREAM: 0x08 | 0x02 | 0x01 = 0x0b has a length and ends the stream,
// with no offset field, meaning offset 0.
#define KVR_STREAM_FRAME_FIN 0x01

#endif
