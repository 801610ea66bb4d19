// Crypto streams: CRYPTO data of each encryption level to and from TLS.
#ifndef KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H
#define KVR_TRANSPORT_HANDSHAKE_CRYPTO_STREAM_H

#include <kavri/kavri.h>

// Each read-ready (write-ready) crypto stream of levels 0..3 gets its read
// (write) callback; failures are recorded on the connection.
void kvr_process_crypto_read_streams(kvr_connection_t *conn);
void kvr_process_crypto_write_streams(kvr_connection_t *conn);

#endif
