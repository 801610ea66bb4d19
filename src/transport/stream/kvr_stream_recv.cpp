// Received stream data and the receive side of flow control.
#include "src/common/kvr_malloc.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_frame_codec.h"

kvr_int_t kvr_process_stream_frame(kvr_connection_t *, kvr_packet_in_t *, kvr_stream_frame_t *frame,
                                   kvr_stream_id_t) {
    kvr_free(frame->data);
    frame->data = nullptr;
    return 0;
}

kvr_int_t kvr_process_data_blocked_frame(kvr_connection_t *, uint64_t) { return 0; }

kvr_int_t kvr_process_stream_data_blocked_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }
