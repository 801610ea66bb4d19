// A connection's FEC control.
#ifndef KVR_TRANSPORT_FEC_H
#define KVR_TRANSPORT_FEC_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"

struct kvr_fec_ctl_t;

// The settings' fec_level: every protected packet, or a stream's marked ones.
typedef enum {
    KVR_FEC_CONN_LEVEL = 0,
    KVR_FEC_STREAM_LEVEL = 1,
} kvr_fec_level_t;

// The control of a connection whose settings enable FEC, or NULL.
kvr_fec_ctl_t *kvr_fec_ctl_create(kvr_connection_t *conn);
void kvr_fec_ctl_destroy(kvr_fec_ctl_t *fec_ctl);
// Writes the repair packets of the current block of a mode right after
// prev: 0 or a negative code.
kvr_int_t kvr_send_repair_packets_ahead(kvr_connection_t *conn, kvr_list_head_t *prev, int mode);

#endif
