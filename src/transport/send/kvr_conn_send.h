// Connection send path (declarations this branch calls).
#ifndef KVR_TRANSPORT_SEND_CONN_SEND_H
#define KVR_TRANSPORT_SEND_CONN_SEND_H

#include <kavri/kavri.h>

struct kvr_path_ctx_t;
struct kvr_packet_out_t;

// Numbers, protects and pads one packet into the connection's enc_pkt
// (enc_pkt_len bytes): 0 or -KVR_EENCRYPT.
kvr_int_t kvr_enc_packet_with_pn(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *packet_out);

#endif
