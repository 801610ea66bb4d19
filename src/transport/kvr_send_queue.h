// The connection's packet lists. Only the empty queue and its release live
// here so far; the lists fill once packets are built.
#ifndef KVR_TRANSPORT_SEND_QUEUE_H
#define KVR_TRANSPORT_SEND_QUEUE_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"
#include "src/transport/kvr_defs.h"

struct kvr_send_queue_t {
    kvr_list_head_t sndq_send_packets;
    kvr_list_head_t sndq_pto_probe_packet;
    kvr_list_head_t sndq_lost_packet;
    kvr_list_head_t sndq_unacked_packet[KVR_PNS_N];
    kvr_list_head_t sndq_free_packet;
    kvr_list_head_t sndq_buff_1rtt_packet;
    uint64_t sndq_packets_used;
    uint64_t sndq_packets_used_max;
    kvr_connection_t *sndq_conn;
};

// An empty queue in the connection's pool, limited by its settings; NULL
// when the pool fails.
kvr_send_queue_t *kvr_send_queue_create(kvr_connection_t *conn);
void kvr_send_queue_destroy(kvr_send_queue_t *send_queue);

#endif
