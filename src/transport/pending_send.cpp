// Stand-ins for functions other branches build, so this branch links and
// its tests run. Each is a stand-in until merged.
#include <cstring>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/recv/kvr_packet_process.h"

// stand-in until merged: the plaintext and a zero tag, no protection.
kvr_int_t kvr_packet_encrypt_buf(kvr_connection_t *, kvr_packet_out_t *packet_out, unsigned char *enc_pkt,
                                 size_t enc_pkt_cap, size_t *enc_pkt_len) {
    const size_t len = size_t{packet_out->po_used_size} + KVR_AEAD_TAG_MAX;
    if (len > enc_pkt_cap) {
        return -KVR_ENOBUF;
    }
    std::memcpy(enc_pkt, packet_out->po_buf, packet_out->po_used_size);
    std::memset(enc_pkt + packet_out->po_used_size, 0, KVR_AEAD_TAG_MAX);
    *enc_pkt_len = len;
    packet_out->po_enc_size = static_cast<uint32_t>(len);
    return 0;
}

// stand-in until merged
kvr_int_t kvr_conn_process_undecrypt_packet_in(kvr_connection_t *, kvr_encrypt_level_t) { return 0; }

// stand-in until merged
void kvr_conn_write_buffed_1rtt_packets(kvr_connection_t *) {}

