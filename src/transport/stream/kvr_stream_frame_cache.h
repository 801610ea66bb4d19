// Received STREAM frames in bulk arrive, wait for one read pass and go: the
// engine keeps the records and full-packet data buffers they release for
// the next ones, so a steady stream allocates nothing per packet.
#ifndef KVR_TRANSPORT_STREAM_STREAM_FRAME_CACHE_H
#define KVR_TRANSPORT_STREAM_STREAM_FRAME_CACHE_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

struct kvr_stream_data_frame_t;

// Data of this size or close below it goes into a cached buffer; smaller
// data gets a block of its own size, so a peer sending small pieces never
// makes us hold full buffers for them.
inline constexpr size_t KVR_STREAM_FRAME_BUF_SIZE = 1536;
inline constexpr size_t KVR_STREAM_FRAME_BUF_MIN_USE = 1024;
// Kept for reuse at most (per kind), so an engine never holds more than a
// few hundred kilobytes after a burst.
inline constexpr uint32_t KVR_STREAM_FRAME_CACHE_MAX = 256;

// Zero-initialised it is empty (the engine is allocated zeroed).
struct kvr_stream_frame_cache_t {
    void *records;  // free records, linked through their first word
    void *buffers;  // free data buffers, likewise
    uint32_t n_records;
    uint32_t n_buffers;
};

// Frees what is kept; every frame made from the cache must be released first.
void kvr_stream_frame_cache_destroy(kvr_stream_frame_cache_t *cache);

// A zeroed, unlinked frame holding a copy of data (cache may be NULL):
// NULL when memory runs out.
kvr_stream_data_frame_t *kvr_stream_data_frame_new(kvr_stream_frame_cache_t *cache, const unsigned char *data,
                                                   size_t len);
// Frees a frame and its data, to the cache they came from when any.
void kvr_stream_data_frame_release(kvr_stream_data_frame_t *frame);
// Keeps only len bytes of the frame's data from skip on; a cached buffer
// left mostly empty is traded for a block of the kept size.
void kvr_stream_data_frame_keep(kvr_stream_data_frame_t *frame, size_t skip, size_t len);

#endif
