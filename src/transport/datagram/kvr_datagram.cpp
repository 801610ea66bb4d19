#include "src/transport/datagram/kvr_datagram.h"

// Datagram frames are not written yet: nothing is ever reported as sent.
kvr_int_t kvr_datagram_send(kvr_connection_t *, const void *, size_t, uint64_t *, int) {
    return -KVR_EDGRAM_NOT_SUPPORTED;
}
