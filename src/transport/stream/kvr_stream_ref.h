// Stream bookkeeping of sent packets: every STREAM or reset frame in a
// packet that is on its way holds a reference on its stream.
#ifndef KVR_TRANSPORT_STREAM_STREAM_REF_H
#define KVR_TRANSPORT_STREAM_STREAM_REF_H

#include <kavri/kavri.h>

#include "src/transport/wire/kvr_packet_out.h"

struct kvr_send_ctl_t;

// On sending: a first transmission adds one reference per stream-frame
// record and moves the send states (READY to SEND, SEND to DATA_SENT on a
// FIN); every packet, copies too, is then marked as holding them.
void kvr_conn_increase_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// Lowers the references the packet's stream-frame records hold, on
// acknowledgement, loss drop or discard: once per content, so nothing once
// the packet or its origin was acknowledged.
void kvr_conn_decrease_unacked_stream_ref(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// Per-stream send statistics of a packet about to leave (before the send
// controller clears its LOST and probe marks).
void kvr_conn_update_stream_stats_on_sent(kvr_connection_t *conn, kvr_send_ctl_t *send_ctl,
                                          kvr_packet_out_t *packet_out, kvr_usec_t now);

// Per-path counters of the streams a sent packet carries, and the
// connection's stream byte counters.
void kvr_stream_path_metrics_on_send(kvr_connection_t *conn, kvr_packet_out_t *packet_out);

#endif
