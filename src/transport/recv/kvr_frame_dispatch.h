// The frame dispatcher: walks a decrypted payload frame by frame, gates each
// frame by connection state, packet type and negotiated features, and
// applies it to the connection.
#ifndef KVR_TRANSPORT_RECV_FRAME_DISPATCH_H
#define KVR_TRANSPORT_RECV_FRAME_DISPATCH_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_in.h"

// 0 when the payload was consumed (also when the state gate skipped the
// rest), or the negative code of the frame that failed; the frames before
// it keep their effects.
kvr_int_t kvr_process_frames(kvr_connection_t *conn, kvr_packet_in_t *packet_in);

// Size of a CRYPTO frame header: type byte and the varints of offset and length.
size_t kvr_crypto_frame_header_size(uint64_t offset, uint64_t length);

// What the frame decoders read from the connection.
kvr_frame_ctx_t kvr_conn_frame_ctx(const kvr_connection_t *conn);
// Takes over what a decoder recorded: its error by the first-error rule and
// the close error type.
void kvr_conn_apply_frame_ctx(kvr_connection_t *conn, const kvr_frame_ctx_t *ctx);

// Whether a frame type may arrive in a packet type at all (Initial and
// Handshake carry only PADDING, PING, ACK, CRYPTO and transport
// CONNECTION_CLOSE; 0-RTT no ACK, CRYPTO, NEW_TOKEN, retirements,
// PATH_RESPONSE or HANDSHAKE_DONE).
bool kvr_frame_allowed_in_packet(uint64_t frame_type, kvr_pkt_type_t pkt_type);

// A peer's NEW_CONNECTION_ID (mp: MP_NEW_CONNECTION_ID for path_id) whose
// fields were checked: retires what retire_prior_to asks for, then stores
// the ID in the destination set and the engine's destination-ID and
// reset-token tables (all or nothing).
kvr_int_t kvr_conn_on_peer_new_cid(kvr_connection_t *conn, kvr_cid_t *cid, uint64_t retire_prior_to,
                                   uint64_t path_id, bool mp);
// A peer's RETIRE_CONNECTION_ID for one of our source IDs; pkt_dcid is the
// ID the frame's packet arrived on.
kvr_int_t kvr_conn_on_peer_retire_cid(kvr_connection_t *conn, uint64_t seq, uint64_t path_id,
                                      const kvr_cid_t *pkt_dcid);

// Destination IDs retired but not yet forgotten, per path, beyond which the
// peer is asking for more retirements than we track.
uint64_t kvr_conn_retired_dcid_limit(const kvr_connection_t *conn);

// The most destination IDs one NEW_CONNECTION_ID may retire at once (the
// active ones are bounded by our active_connection_id_limit).
inline constexpr size_t KVR_MAX_CID_RETIRE_BATCH = 64;

// At most this many PATH_RESPONSEs answer the challenges of one packet.
inline constexpr int KVR_MAX_PATH_RESPONSES_PER_PACKET = 1;

#endif
