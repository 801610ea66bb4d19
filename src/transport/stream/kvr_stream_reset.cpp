// Resets in both directions and STOP_SENDING.
#include "src/transport/stream/kvr_stream.h"

kvr_int_t kvr_process_reset_stream_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t) { return 0; }

kvr_int_t kvr_process_reset_stream_at_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

kvr_int_t kvr_process_stop_sending_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }
