// Interim definitions while the stream layer is built in two halves; each
// half deletes its section as it lands, and the file goes with the last.
#include "src/transport/stream/kvr_stream.h"

// ==== receive half: reassembly and receive flow control ====

kvr_int_t kvr_insert_stream_frame(kvr_connection_t *, kvr_stream_t *, kvr_stream_data_frame_t *) { return 0; }
void kvr_destroy_frame_list(kvr_list_head_t *) {}
kvr_int_t kvr_stream_account_reset_final_size(kvr_connection_t *, kvr_stream_t *, uint64_t) { return 0; }
void kvr_stream_do_recv_conn_flow_ctl(kvr_stream_t *) {}

// ==== end of the receive half ====
