// Reassembly of a stream's received data: kvr_insert_stream_frame and
// kvr_destroy_frame_list are declared in kvr_stream.h; the read side is here.
#ifndef KVR_TRANSPORT_STREAM_STREAM_REASSEMBLY_H
#define KVR_TRANSPORT_STREAM_STREAM_REASSEMBLY_H

#include <cstddef>
#include <cstdint>

#include "src/transport/stream/kvr_stream.h"

// Frames a stream may always buffer; past it every further frame must bring
// on average KVR_STREAM_MIN_BYTES_PER_FRAME bytes, so per-frame overhead stays
// a fraction of the data that flow control already bounds.
inline constexpr uint32_t KVR_STREAM_MAX_BUFFERED_FRAMES = 8192;
inline constexpr uint64_t KVR_STREAM_MIN_BYTES_PER_FRAME = 256;

// Copies up to cap contiguous bytes from next_read_offset, advances it and
// frees the frames read whole. Returns the bytes copied.
size_t kvr_stream_copy_out(kvr_stream_t *stream, unsigned char *buf, size_t cap);

#endif
