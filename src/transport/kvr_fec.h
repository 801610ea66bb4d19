// A connection's FEC control.
#ifndef KVR_TRANSPORT_FEC_H
#define KVR_TRANSPORT_FEC_H

#include <kavri/kavri.h>

struct kvr_fec_ctl_t;

// Creates conn->fec_ctl: 0 or a negative code.
kvr_int_t kvr_fec_ctl_create(kvr_connection_t *conn);
void kvr_fec_ctl_destroy(kvr_connection_t *conn);

#endif
