// Per-packet processing: parsing, unprotection and protection of one packet.
#ifndef KVR_TRANSPORT_RECV_PACKET_PROCESS_H
#define KVR_TRANSPORT_RECV_PACKET_PROCESS_H

#include <kavri/kavri.h>

#include <cstddef>

#include "src/transport/wire/kvr_packet_out.h"

// Protects one built packet into enc_pkt (enc_pkt_cap bytes); the protected
// length goes to *enc_pkt_len. 0 or a negative code.
kvr_int_t kvr_packet_encrypt_buf(kvr_connection_t *conn, kvr_packet_out_t *packet_out, unsigned char *enc_pkt,
                                 size_t enc_pkt_cap, size_t *enc_pkt_len);

#endif
