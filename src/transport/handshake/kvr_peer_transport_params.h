// Checking and applying the peer's transport parameters, and the client's
// remembered server parameters for 0-RTT.
#ifndef KVR_TRANSPORT_HANDSHAKE_PEER_TRANSPORT_PARAMS_H
#define KVR_TRANSPORT_HANDSHAKE_PEER_TRANSPORT_PARAMS_H

#include <kavri/kavri.h>

#include <cstdint>

#include "src/transport/wire/kvr_transport_params.h"

// Stream counts above this would let stream IDs leave the varint range.
inline constexpr uint64_t KVR_MAX_STREAMS_LIMIT = uint64_t{1} << 60;
// Largest FEC block the decoder takes.
inline constexpr uint64_t KVR_FEC_MAX_SYMBOLS_PER_BLOCK = 48;

// Bits of fec_neg_fail_reason set here.
inline constexpr uint32_t KVR_LOCAL_NOT_SUPPORT_ENC = 1;
inline constexpr uint32_t KVR_LOCAL_NOT_SUPPORT_DEC = 2;
inline constexpr uint32_t KVR_REMOTE_NOT_SUPPORT_ENC = 4;
inline constexpr uint32_t KVR_REMOTE_NOT_SUPPORT_DEC = 8;
inline constexpr uint32_t KVR_REMOTE_PARAM_ERR = 512;

// Checks the decoded parameters of the peer and applies them. zero_rtt_accepted:
// this client sent 0-RTT on a resumed session and the server accepted it,
// so the remembered limits must not shrink. 0, or -KVR_EPROTO with the
// connection error recorded.
kvr_int_t kvr_conn_on_peer_transport_params(kvr_connection_t *conn, const kvr_transport_params_t *params,
                                            bool zero_rtt_accepted);

// Client only: the remembered server parameters become the peer settings
// before 0-RTT. 0, or -KVR_TLS_INVALID_STATE on a server.
kvr_int_t kvr_conn_set_early_remote_transport_params(kvr_connection_t *conn, const kvr_transport_params_t *params);

// Turns FEC decoding off when the peer's block size cannot be decoded.
void kvr_check_fec_trans_param(kvr_connection_t *conn, uint64_t remote_encode_fec, uint64_t remote_max_symbols);

#endif
