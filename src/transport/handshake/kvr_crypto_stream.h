// Crypto streams (declarations this branch calls).
#ifndef KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H
#define KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H

#include <kavri/kavri.h>

#include "src/base/kvr_defs.h"

struct kvr_crypto_stream_t;

// The level's crypto stream, from the connection's pool; NULL when the
// pool is exhausted.
kvr_crypto_stream_t *kvr_create_crypto_stream(kvr_connection_t *conn, kvr_encrypt_level_t encrypt_level,
                                              void *user_data);

#endif
