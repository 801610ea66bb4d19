// Calls the frame dispatcher and crypto streams make into code that other
// branches build. Every definition here is a stand-in until merged.
#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_frame_codec.h"

// stand-in until merged
kvr_int_t kvr_process_stream_frame(kvr_connection_t *, kvr_packet_in_t *, kvr_stream_frame_t *frame,
                                   kvr_stream_id_t) {
    kvr_free(frame->data);
    frame->data = nullptr;
    return 0;
}

// stand-in until merged
kvr_int_t kvr_process_reset_stream_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_reset_stream_at_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

// stand-in until merged
kvr_int_t kvr_process_stop_sending_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_max_data_frame(kvr_connection_t *, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_max_stream_data_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_max_streams_frame(kvr_connection_t *, uint64_t, bool) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_data_blocked_frame(kvr_connection_t *, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_stream_data_blocked_frame(kvr_connection_t *, kvr_stream_id_t, uint64_t) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_streams_blocked_frame(kvr_connection_t *, uint64_t, bool) { return 0; }

// stand-in until merged
kvr_int_t kvr_process_datagram_frame(kvr_connection_t *, kvr_packet_in_t *, const unsigned char *, size_t) {
    return 0;
}

// stand-in until merged
kvr_int_t kvr_process_src_symbol(kvr_connection_t *, uint64_t, uint64_t, const unsigned char *, uint64_t) {
    return -KVR_EFEC_TOLERABLE_ERROR;
}

// stand-in until merged
kvr_int_t kvr_process_rpr_symbol(kvr_connection_t *, kvr_fec_rpr_frame_t *) { return -KVR_EFEC_TOLERABLE_ERROR; }

// stand-in until merged
kvr_int_t kvr_try_process_fec_decode(kvr_connection_t *, uint64_t) { return 0; }
