#include "src/transport/datagram/kvr_datagram.h"

// Datagram frames are not written yet: nothing is ever reported as sent.
kvr_int_t kvr_datagram_send(kvr_connection_t *, const void *, size_t, uint64_t *, kvr_data_qos_level_t) {
    return -KVR_EDGRAM_NOT_SUPPORTED;
}

// The dispatcher refuses DATAGRAM frames while none were announced; with
// the datagram layer still to come, an announced one is dropped here.
kvr_int_t kvr_process_datagram_frame(kvr_connection_t *, kvr_packet_in_t *, const unsigned char *, size_t) {
    return 0;
}
