// What stream and flow-control frames do to streams. The stream layer comes
// later: until then the dispatcher's own checks (direction, stream limits)
// are all such a frame gets, and data addressed to a stream is dropped.
#include "src/common/kvr_malloc.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_frame_codec.h"

kvr_int_t kvr_process_stream_frame(kvr_connection_t *, kvr_packet_in_t *, kvr_stream_frame_t *frame,
                                   kvr_stream_id_t) {
    kvr_free(frame->data);
    frame->data = nullptr;
    return 0;
}

kvr_int_t kvr_process_reset_stream_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t) { return 0; }

kvr_int_t kvr_process_reset_stream_at_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

kvr_int_t kvr_process_stop_sending_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

kvr_int_t kvr_process_max_data_frame(kvr_connection_t *, uint64_t) { return 0; }

kvr_int_t kvr_process_max_stream_data_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

kvr_int_t kvr_process_max_streams_frame(kvr_connection_t *, uint64_t, bool) { return 0; }

kvr_int_t kvr_process_data_blocked_frame(kvr_connection_t *, uint64_t) { return 0; }

kvr_int_t kvr_process_stream_data_blocked_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

kvr_int_t kvr_process_streams_blocked_frame(kvr_connection_t *, uint64_t, bool) { return 0; }
