// Connection interface: statistics, settings templates, PMTU discovery, key
// update confirmation.
#ifndef KVR_TRANSPORT_CONN_CONN_INTERFACE_H
#define KVR_TRANSPORT_CONN_CONN_INTERFACE_H

#include <kavri/kavri.h>

// One PMTU probing round, run by the connection step while
// KVR_CONN_FLAG_PMTUD_PROBING is set.
void kvr_conn_ptmud_probing(kvr_connection_t *conn);

#endif
