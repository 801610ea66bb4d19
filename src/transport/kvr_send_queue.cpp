#include "src/transport/kvr_send_queue.h"

#include "src/transport/kvr_conn.h"

kvr_send_queue_t *kvr_send_queue_create(kvr_connection_t *conn) {
    auto *q = static_cast<kvr_send_queue_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_send_queue_t)));
    if (q == nullptr) {
        return nullptr;
    }
    kvr_init_list_head(&q->sndq_send_packets);
    kvr_init_list_head(&q->sndq_pto_probe_packet);
    kvr_init_list_head(&q->sndq_lost_packet);
    for (auto &l : q->sndq_unacked_packet) {
        kvr_init_list_head(&l);
    }
    kvr_init_list_head(&q->sndq_free_packet);
    kvr_init_list_head(&q->sndq_buff_1rtt_packet);
    const uint64_t limit = conn->conn_settings.sndq_packets_used_max;
    q->sndq_packets_used_max = limit != 0 ? limit : 18000;
    q->sndq_conn = conn;
    return q;
}

void kvr_send_queue_destroy(kvr_send_queue_t *send_queue) {
    // The record lives in the connection's pool; packets join the lists only
    // once packets are built, and their release comes with them.
    (void)send_queue;
}
