// Crypto streams: one per encryption level, carrying the TLS handshake in
// CRYPTO frames. Received data reaches TLS in order; what TLS produced for a
// level leaves as CRYPTO frames; the read and write callbacks move the
// connection through its handshake states.
#ifndef KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H
#define KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/base/kvr_defs.h"
#include "src/common/kvr_list.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_in.h"

// A crypto stream is a stream with its own callbacks.
struct kvr_crypto_stream_t : kvr_stream_s {};

// Handshake bytes TLS produced for one level, waiting to be sent; the bytes
// follow the record. data_sent counts what already left in CRYPTO frames, so
// a write cut short continues where it stopped.
struct kvr_hs_buffer_t {
    kvr_list_head_t list;
    size_t data_len;
    size_t data_sent;
    unsigned char *data;
};

// Limits on what a peer may make a crypto stream hold.
inline constexpr uint64_t KVR_CRYPTO_MAX_AHEAD = 10 * 1024 * 1024;
inline constexpr uint32_t KVR_CRYPTO_MAX_BUFFERED_FRAMES = 1024;
inline constexpr uint64_t KVR_CRYPTO_MAX_BUFFERED_BYTES = 1024 * 1024;

kvr_hs_buffer_t *kvr_hs_buffer_create(const uint8_t *data, size_t len);
void kvr_hs_buffer_free(kvr_hs_buffer_t *buf);
// The list of a level's outgoing handshake data; null for 0-RTT.
kvr_list_head_t *kvr_conn_crypto_data_list(kvr_connection_t *conn, kvr_encrypt_level_t level);
// Queues a copy of TLS output for the level (the TLS crypto-data callback's
// work): 0, -KVR_EPARAM for 0-RTT, -KVR_EMALLOC.
kvr_int_t kvr_conn_append_crypto_data(kvr_connection_t *conn, kvr_encrypt_level_t level, const uint8_t *data,
                                      size_t len);

kvr_crypto_stream_t *kvr_create_crypto_stream(kvr_connection_t *conn, kvr_encrypt_level_t level, void *user_data);
// Frees the stream's buffered frames and the level's pending write buffers;
// the stream itself lives in the connection's pool.
void kvr_destroy_crypto_stream(kvr_connection_t *conn, kvr_crypto_stream_t *stream);

// Hands the in-order received bytes to TLS: 0 or -KVR_EILLEGAL_FRAME.
kvr_int_t kvr_read_crypto_stream(kvr_stream_t *stream);
kvr_int_t kvr_crypto_stream_on_read(kvr_stream_t *stream, void *user_data);
kvr_int_t kvr_crypto_stream_on_write(kvr_stream_t *stream, void *user_data);

// The main loop's passes over the four levels.
void kvr_process_crypto_read_streams(kvr_connection_t *conn);
void kvr_process_crypto_write_streams(kvr_connection_t *conn);

// A CRYPTO frame at the packet's cursor (the dispatcher has refused it in
// 0-RTT packets).
kvr_int_t kvr_conn_on_crypto_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in);

// A client that sends its first Handshake packet no longer sends or
// accepts Initial packets: Initial keys, queued Initial packets and the
// Initial ACK state go.
void kvr_conn_client_discard_initial(kvr_connection_t *conn);
// Drops the keys of the Initial or Handshake level with the packets, ACK
// state and ACK timer of its space (RFC 9001 section 4.9): the client's
// Initial at its first Handshake packet, the server's Initial at the first
// Handshake packet it opens, both sides' Handshake once the handshake is
// confirmed.
void kvr_conn_discard_space_keys(kvr_connection_t *conn, kvr_encrypt_level_t level);

#endif
