// Stream bookkeeping of sent packets: every STREAM or reset frame in a
// packet that is on its way holds a reference on its stream.
#ifndef KVR_TRANSPORT_STREAM_STREAM_REF_H
#define KVR_TRANSPORT_STREAM_STREAM_REF_H

#include <kavri/kavri.h>

#include "src/transport/wire/kvr_packet_out.h"

// Lowers the references the packet's stream-frame records hold, on
// acknowledgement, loss drop or discard.
void kvr_conn_decrease_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *packet_out);

#endif
