#include "src/transport/fec/kvr_fec.h"

// No FEC control or encoder exists yet: creation fails so the connection
// switches FEC off, and no repair packet is ever claimed as written.
kvr_fec_ctl_t *kvr_fec_ctl_create(kvr_connection_t *) { return nullptr; }

void kvr_fec_ctl_destroy(kvr_fec_ctl_t *) {}

kvr_int_t kvr_send_repair_packets_ahead(kvr_connection_t *, kvr_list_head_t *, int) {
    return -KVR_EFEC_NOT_SUPPORT_FEC;
}

// Without FEC control no symbol is kept and nothing is recovered.
kvr_int_t kvr_process_src_symbol(kvr_connection_t *, uint64_t, uint64_t, const unsigned char *, uint64_t) {
    return -KVR_EFEC_TOLERABLE_ERROR;
}

kvr_int_t kvr_process_rpr_symbol(kvr_connection_t *, kvr_fec_rpr_frame_t *) { return -KVR_EFEC_TOLERABLE_ERROR; }

kvr_int_t kvr_try_process_fec_decode(kvr_connection_t *, uint64_t) { return 0; }
