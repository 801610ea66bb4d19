// Interim definitions while the stream layer is built in two halves; each
// half deletes its section as it lands, and the file goes with the last.
#include "src/transport/stream/kvr_stream.h"

// ==== streams half: objects, resets, ends, passes, sending ====

kvr_stream_t *kvr_create_stream_with_conn(kvr_connection_t *, int64_t, kvr_stream_type_t, kvr_stream_settings_t *,
                                          void *) {
    return nullptr;
}
kvr_stream_t *kvr_passive_create_stream(kvr_connection_t *, kvr_stream_id_t, void *) { return nullptr; }
kvr_stream_t *kvr_find_stream_by_id(kvr_stream_id_t, kvr_id_hash_table_t *) { return nullptr; }
void kvr_destroy_stream(kvr_stream_t *) {}
kvr_int_t kvr_stream_do_create_flow_ctl(kvr_connection_t *, int64_t, kvr_stream_type_t) { return 0; }
bool kvr_stream_is_send_only(const kvr_stream_t *) { return false; }
bool kvr_stream_is_recv_only(const kvr_stream_t *) { return false; }
void kvr_stream_set_priority(kvr_stream_t *, kvr_stream_priority_t) {}
void kvr_stream_set_multipath_usage(kvr_stream_t *, uint8_t, uint8_t) {}
kvr_int_t kvr_stream_close_with_error(kvr_stream_t *, uint64_t) { return 0; }
kvr_int_t kvr_stream_do_reset(kvr_stream_t *, uint64_t) { return 0; }
void kvr_stream_complete_recv_reset(kvr_stream_t *, uint64_t, uint64_t, bool) {}
void kvr_stream_closing(kvr_stream_t *, kvr_int_t) {}
void kvr_stream_maybe_need_close(kvr_stream_t *) {}
void kvr_stream_close_discarded_stream(kvr_stream_t *) {}
kvr_int_t kvr_stream_on_data_acked(kvr_stream_t *, uint64_t, uint64_t) { return 0; }
void kvr_stream_on_reset_at_acked(kvr_stream_t *, uint64_t) {}
void kvr_timer_stream_close_timeout(kvr_connection_t *, kvr_usec_t) {}
void kvr_destroy_all_streams(kvr_connection_t *) {}
void kvr_process_write_streams(kvr_connection_t *) {}
void kvr_process_read_streams(kvr_connection_t *) {}
kvr_int_t kvr_stream_do_send_flow_ctl(kvr_stream_t *) { return 0; }
void kvr_stream_update_flow_ctl(kvr_stream_t *) {}
kvr_int_t kvr_stream_buff_data(kvr_stream_t *, const unsigned char *, size_t, uint8_t) { return 0; }
kvr_int_t kvr_stream_write_buffed_data_to_packets(kvr_stream_t *) { return 0; }
void kvr_destroy_write_buff_list(kvr_list_head_t *) {}
void kvr_conn_on_0rtt_accepted_streams(kvr_connection_t *) {}
kvr_int_t kvr_conn_on_0rtt_rejected_streams(kvr_connection_t *) { return 0; }

// ==== end of the streams half ====
// (the two halves are kept apart so that each can delete its own)

