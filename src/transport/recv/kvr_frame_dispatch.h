// Frame dispatch: every frame of a decrypted packet to its handler.
#ifndef KVR_TRANSPORT_RECV_FRAME_DISPATCH_H
#define KVR_TRANSPORT_RECV_FRAME_DISPATCH_H

#include <kavri/kavri.h>

#include "src/transport/wire/kvr_packet_in.h"

// 0 when the payload was consumed, a negative code when a frame failed.
kvr_int_t kvr_process_frames(kvr_connection_t *conn, kvr_packet_in_t *packet_in);

#endif
