// Writing stream data and the send side of flow control.
#include "src/transport/stream/kvr_stream.h"

kvr_int_t kvr_process_max_data_frame(kvr_connection_t *, uint64_t) { return 0; }

kvr_int_t kvr_process_max_stream_data_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

kvr_int_t kvr_process_max_streams_frame(kvr_connection_t *, uint64_t, bool) { return 0; }

kvr_int_t kvr_process_streams_blocked_frame(kvr_connection_t *, uint64_t, bool) { return 0; }
