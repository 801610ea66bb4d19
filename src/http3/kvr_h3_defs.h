// Codes shared by the HTTP/3 connection, its streams and the frame layer:
// connection flags, stream kinds and the mapping of the peer's
// unidirectional stream types onto them.
#ifndef KVR_HTTP3_H3_DEFS_H
#define KVR_HTTP3_H3_DEFS_H

#include <cstdint>

#include <kavri/kavri_errno.h>

enum : uint64_t {
    KVR_H3_CONN_FLAG_SETTINGS_RECVED = 0x1,
    KVR_H3_CONN_FLAG_CONTROL_OPENED = 0x2,
    KVR_H3_CONN_FLAG_PUSH_OPENED = 0x4,
    KVR_H3_CONN_FLAG_QPACK_ENCODER_OPENED = 0x8,
    KVR_H3_CONN_FLAG_QPACK_DECODER_OPENED = 0x10,
    KVR_H3_CONN_FLAG_GOAWAY_SEND = 0x20,
    KVR_H3_CONN_FLAG_GOAWAY_RECVD = 0x40,
    KVR_H3_CONN_FLAG_UPPER_CONN_EXIST = 0x80,
    KVR_H3_CONN_FLAG_EXT_ENABLED = 0x100,
    KVR_H3_CONN_FLAG_SETTINGS_QUEUED = 0x200,
    KVR_H3_CONN_FLAG_WEBTRANSPORT = 0x400,
};

// What an HTTP/3 stream carries. The first four equal the wire values of
// the unidirectional stream types; REQUEST and BYTESTEAM are our own and
// never come from the wire.
enum kvr_h3_stream_type_t : uint64_t {
    KVR_H3_STREAM_TYPE_CONTROL = 0,
    KVR_H3_STREAM_TYPE_PUSH = 1,
    KVR_H3_STREAM_TYPE_QPACK_ENCODER = 2,
    KVR_H3_STREAM_TYPE_QPACK_DECODER = 3,
    KVR_H3_STREAM_TYPE_REQUEST = 0x10,
    KVR_H3_STREAM_TYPE_BYTESTEAM = 0x20,
    // A peer unidirectional stream of a type we do not know: read and dropped.
    KVR_H3_STREAM_TYPE_UNI_IGNORED = UINT64_MAX - 1,
    // A peer stream whose kind is not known yet.
    KVR_H3_STREAM_TYPE_UNKNOWN = UINT64_MAX,
};

// The kind of a peer unidirectional stream from its wire type. Every value
// other than the four defined ones, including those that happen to equal
// our own REQUEST and BYTESTEAM codes, is a stream to ignore (RFC 9114
// section 6.2.3), so no wire byte can turn a unidirectional stream into a
// request.
constexpr kvr_h3_stream_type_t kvr_h3_uni_stream_type_from_wire(uint64_t wire_type) {
    switch (wire_type) {
    case KVR_H3_STREAM_TYPE_CONTROL:
    case KVR_H3_STREAM_TYPE_PUSH:
    case KVR_H3_STREAM_TYPE_QPACK_ENCODER:
    case KVR_H3_STREAM_TYPE_QPACK_DECODER:
        return static_cast<kvr_h3_stream_type_t>(wire_type);
    default:
        return KVR_H3_STREAM_TYPE_UNI_IGNORED;
    }
}

// SETTINGS identifiers.
enum : uint64_t {
    KVR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY = 0x1,
    KVR_H3_SETTINGS_H2_ENABLE_PUSH = 0x2,
    KVR_H3_SETTINGS_H2_MAX_CONCURRENT_STREAMS = 0x3,
    KVR_H3_SETTINGS_H2_INITIAL_WINDOW_SIZE = 0x4,
    KVR_H3_SETTINGS_H2_MAX_FRAME_SIZE = 0x5,
    KVR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE = 0x6,
    KVR_H3_SETTINGS_QPACK_BLOCKED_STREAMS = 0x7,
};

// Identifiers, frame types and stream types of the form 0x1f * N + 0x21,
// which RFC 9114 reserves for greasing.
constexpr bool kvr_h3_is_reserved_grease(uint64_t v) { return v >= 0x21 && (v - 0x21) % 0x1f == 0; }

#endif
