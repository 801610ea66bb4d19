// One packet of a received datagram from its first byte to the frame
// dispatcher, and the protection of outgoing packets.
#ifndef KVR_TRANSPORT_RECV_PACKET_PROCESS_H
#define KVR_TRANSPORT_RECV_PACKET_PROCESS_H

#include <kavri/kavri.h>

#include <cstddef>

#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

// Parses, unprotects and processes one packet. first_dcid is the DCID of
// the datagram's first packet (null for that packet); a later packet naming
// another DCID is skipped with -KVR_EIGNORE_PKT and *dcid_mismatch set.
// Whatever the result, once the header was read packet_in->last is the end
// of this packet in the datagram, so the caller can go on behind it.
kvr_int_t kvr_packet_process_single(kvr_connection_t *conn, kvr_packet_in_t *packet_in, const kvr_cid_t *first_dcid,
                                    kvr_bool_t *dcid_mismatch);
// Header parsing and the decision whether the packet can be opened now
// (buffered: -KVR_EWAITING; dropped: -KVR_EIGNORE_PKT).
kvr_int_t kvr_packet_parse_single(kvr_connection_t *conn, kvr_packet_in_t *packet_in);
// Unprotects, applies the integrity limit, drops duplicates and runs the
// frame dispatcher.
kvr_int_t kvr_packet_decrypt_single(kvr_connection_t *conn, kvr_packet_in_t *packet_in);
// Header protection (on a private copy of the header: the datagram is never
// written), packet number, key phase and payload.
kvr_int_t kvr_packet_decrypt(kvr_connection_t *conn, kvr_packet_in_t *packet_in);

// The end of the packet in its datagram once the header is parsed: behind
// the Length field of a long header, the datagram's end for a short one.
const unsigned char *kvr_packet_in_end(const kvr_packet_in_t *packet_in);

// Protects a built packet into enc_pkt (enc_pkt_cap bytes).
kvr_int_t kvr_packet_encrypt_buf(kvr_connection_t *conn, kvr_packet_out_t *packet_out, unsigned char *enc_pkt,
                                 size_t enc_pkt_cap, size_t *enc_pkt_len);
// The same into the connection's own buffer (enc_pkt, enc_pkt_len).
kvr_int_t kvr_packet_encrypt(kvr_connection_t *conn, kvr_packet_out_t *packet_out);
// Starts a 1-RTT key update.
kvr_int_t kvr_packet_initiate_key_update(kvr_connection_t *conn);

#endif
