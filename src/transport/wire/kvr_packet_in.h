// A received packet while it is parsed, decrypted and its frames processed.
#ifndef KVR_TRANSPORT_WIRE_PACKET_IN_H
#define KVR_TRANSPORT_WIRE_PACKET_IN_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/base/kvr_frame.h"
#include "src/base/kvr_packet.h"

typedef enum {
    KVR_PIF_REINJECTED_REPLICA = 1,
    KVR_PIF_FEC_RECOVERED = 2,
} kvr_packet_in_flag_t;

#define KVR_PI_PATH_ID_UNSET UINT64_MAX

struct kvr_packet_in_t {
    kvr_packet_t pi_pkt;
    kvr_list_head_t pi_list;
    // First byte of this packet; the header parsers count pkt_num_offset
    // and the Retry tag from it, so the receive path moves it to the next
    // coalesced packet (buf += last - buf). The received bytes are never
    // written: header protection comes off a private copy.
    const unsigned char *buf;
    size_t buf_size;
    size_t datagram_size;
    unsigned char *decode_payload;
    size_t decode_payload_size;
    size_t decode_payload_len;
    // Parse cursor and the end of the region being parsed (packet end,
    // then payload end). Decoders read only through a reader over them.
    const unsigned char *pos;
    const unsigned char *last;
    kvr_usec_t pkt_recv_time;
    kvr_frame_type_bit_t pi_frame_types;
    // KVR_PI_PATH_ID_UNSET until the header is parsed.
    uint64_t pi_path_id;
    uint32_t pi_flag; /* kvr_packet_in_flag_t bits */
    kvr_usec_t pi_fec_process_time;
    kvr_stream_id_t stream_id;
};

// Sets the buffers, cursor and receive time; touches nothing else.
inline void kvr_packet_in_init(kvr_packet_in_t *packet_in, const unsigned char *packet_in_buf, size_t packet_in_size,
                               unsigned char *decode_payload, size_t decode_payload_size, kvr_usec_t recv_time) {
    packet_in->buf = packet_in_buf;
    packet_in->buf_size = packet_in_size;
    packet_in->datagram_size = packet_in_size;
    packet_in->decode_payload = decode_payload;
    packet_in->decode_payload_size = decode_payload_size;
    packet_in->pos = packet_in_buf;
    packet_in->last = packet_in_buf + packet_in_size;
    packet_in->pkt_recv_time = recv_time;
}

// Frees a buffered packet: its heap copies of buf and decode_payload and
// the record itself (all from kvr_malloc).
void kvr_packet_in_destroy(kvr_packet_in_t *packet_in);

// Bytes left between the cursor and the end of the region.
inline size_t kvr_packet_in_left(const kvr_packet_in_t *packet_in) {
    return packet_in->last > packet_in->pos ? static_cast<size_t>(packet_in->last - packet_in->pos) : 0;
}

// A reader over pos..last; after decoding, kvr_packet_in_advance moves pos
// to where the reader stopped.
inline kvr_reader kvr_packet_in_reader(const kvr_packet_in_t *packet_in) {
    return kvr_reader(packet_in->pos, packet_in->last);
}

inline void kvr_packet_in_advance(kvr_packet_in_t *packet_in, const kvr_reader &r) { packet_in->pos = r.pos(); }

#endif
