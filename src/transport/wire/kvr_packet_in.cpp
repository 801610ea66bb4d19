/*
 * Releases a heap-held received packet; the record goes last because its buffer pointers are read
 * first.
 */
#include "src/transport/wire/kvr_packet_in.h"

#include "src/common/kvr_malloc.h"

void kvr_packet_in_destroy(kvr_packet_in_t *packet_in) {
    if (packet_in == nullptr) {
        return;
    }
    kvr_free(const_cast<unsigned char *>(packet_in->buf));
    kvr_free(packet_in->decode_payload);
    kvr_free(packet_in);
}
