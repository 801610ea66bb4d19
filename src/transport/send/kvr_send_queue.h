// The connection's packet lists: every outgoing packet belongs to the send
// queue from the moment a writer takes it until the connection is freed. A
// packet is on at most one list at a time; the counters follow the lists.
#ifndef KVR_TRANSPORT_SEND_SEND_QUEUE_H
#define KVR_TRANSPORT_SEND_SEND_QUEUE_H

#include <kavri/kavri.h>

#include "src/common/kvr_list.h"
#include "src/base/kvr_defs.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/stream/kvr_stream.h"

struct kvr_path_ctx_t;
struct kvr_send_ctl_t;

inline constexpr uint64_t KVR_SNDQ_PACKETS_USED_MAX = 18000;
inline constexpr uint64_t KVR_SNDQ_MAX_UNACKED = 100000;
// Packets looked at from the newest one backwards for a packet with room.
inline constexpr int KVR_SNDQ_REUSE_SCAN = 4;

struct kvr_send_queue_t {
    kvr_connection_t *sndq_conn;
    kvr_list_head_t sndq_send_packets;
    kvr_list_head_t sndq_send_packets_high_pri;
    kvr_list_head_t sndq_unacked_packets[KVR_PNS_N];
    kvr_list_head_t sndq_lost_packets;
    kvr_list_head_t sndq_free_packets;
    kvr_list_head_t sndq_buff_1rtt_packets;
    kvr_list_head_t sndq_pto_probe_packets;
    uint64_t sndq_packets_in_unacked_list;
    uint64_t sndq_packets_used;
    uint64_t sndq_packets_used_bytes;
    uint64_t sndq_packets_free;
    uint64_t sndq_packets_used_max;
    kvr_bool_t sndq_full;
};

// An empty queue in the connection's pool, limited by its settings
// (KVR_SNDQ_PACKETS_USED_MAX when they give 0); NULL when the pool fails.
kvr_send_queue_t *kvr_send_queue_create(kvr_connection_t *conn);
// Frees every packet and buffer on the queue's lists and zeroes the counters.
void kvr_send_queue_destroy(kvr_send_queue_t *send_queue);
void kvr_send_queue_destroy_packets_list(kvr_list_head_t *head);
// Moves every packet of every list onto the free list; counters zeroed
// except the free count, which then counts the free list.
void kvr_send_queue_pre_destroy(kvr_send_queue_t *send_queue);
void kvr_send_queue_pre_destroy_packets_list(kvr_send_queue_t *send_queue, kvr_list_head_t *head);

inline bool kvr_send_queue_can_write(const kvr_send_queue_t *q) {
    return q->sndq_packets_used < q->sndq_packets_used_max;
}
// Writes resume only once a tenth of the limit is free again.
inline bool kvr_send_queue_release_enough_space(const kvr_send_queue_t *q) {
    return q->sndq_packets_used <= q->sndq_packets_used_max &&
           q->sndq_packets_used_max - q->sndq_packets_used >= q->sndq_packets_used_max / 10;
}

// A packet of pkt_type with at least need bytes of room: one of the newest
// KVR_SNDQ_REUSE_SCAN packets of the send list, else a new one appended to it.
kvr_packet_out_t *kvr_send_queue_get_packet_out(kvr_send_queue_t *send_queue, size_t need, kvr_pkt_type_t pkt_type);
// The same for a stream's data: only the newest packet of the stream's list
// (the high-priority list for a high-priority stream) is reused, and only
// when its last stream-frame record is this stream's. A new packet of a
// high-priority stream goes to the tail of the high-priority list.
kvr_packet_out_t *kvr_send_queue_get_packet_out_for_stream(kvr_send_queue_t *send_queue, size_t need,
                                                           kvr_pkt_type_t pkt_type, const kvr_stream_t *stream);

// List moves; the counters they touch are noted. A packet given to the free
// list drops its ping-record reference and, for a copy, its origin's.
void kvr_send_queue_insert_send(kvr_packet_out_t *po, kvr_list_head_t *head, kvr_send_queue_t *send_queue);  // used+1
void kvr_send_queue_remove_send(kvr_list_head_t *pos);
// Drops the ping-record reference; free+1, used-1.
void kvr_send_queue_insert_free(kvr_packet_out_t *po, kvr_list_head_t *head, kvr_send_queue_t *send_queue);
void kvr_send_queue_remove_free(kvr_list_head_t *pos, kvr_send_queue_t *send_queue);  // free-1
void kvr_send_queue_insert_buff(kvr_list_head_t *pos, kvr_list_head_t *head);
void kvr_send_queue_remove_buff(kvr_list_head_t *pos, kvr_send_queue_t *send_queue);  // used-1
void kvr_send_queue_insert_probe(kvr_list_head_t *pos, kvr_list_head_t *head);
void kvr_send_queue_move_to_head(kvr_list_head_t *pos, kvr_list_head_t *head);
void kvr_send_queue_move_to_tail(kvr_list_head_t *pos, kvr_list_head_t *head);
void kvr_send_queue_move_to_high_pri(kvr_list_head_t *pos, kvr_send_queue_t *send_queue);

void kvr_send_queue_insert_unacked(kvr_packet_out_t *packet_out, kvr_list_head_t *head, kvr_send_queue_t *send_queue);
void kvr_send_queue_remove_unacked(kvr_packet_out_t *packet_out, kvr_send_queue_t *send_queue);
// Releases an acknowledged or dropped packet to the free list; an origin
// that still has copies stays, and the last copy released frees its origin.
void kvr_send_queue_maybe_remove_unacked(kvr_packet_out_t *packet_out, kvr_send_queue_t *send_queue,
                                         kvr_path_ctx_t *path);

// Releases made while a queue list is walked. The last copy released frees
// its original too, and that original may be the packet the walk visits
// next; so during a walk a copy leaves its list and flight at once but keeps
// its original until release(), which the walk calls when it is over (the
// destructor does too).
class kvr_send_queue_release_batch {
  public:
    explicit kvr_send_queue_release_batch(kvr_send_queue_t *send_queue) : q_(send_queue) {
        kvr_init_list_head(&copies_);
    }
    ~kvr_send_queue_release_batch() { release(); }
    kvr_send_queue_release_batch(const kvr_send_queue_release_batch &) = delete;
    kvr_send_queue_release_batch &operator=(const kvr_send_queue_release_batch &) = delete;

    // kvr_send_queue_maybe_remove_unacked, with a copy's original left for release().
    void maybe_remove_unacked(kvr_packet_out_t *packet_out, kvr_path_ctx_t *path);
    void release();

  private:
    kvr_send_queue_t *q_;
    kvr_list_head_t copies_;
};

// Copies onto the lost list (without the ACK frame) or onto the probe list
// pinned to path. On allocation failure the connection records 603.
void kvr_send_queue_copy_to_lost(kvr_packet_out_t *packet_out, kvr_send_queue_t *send_queue, bool mark_retrans);
void kvr_send_queue_copy_to_probe(kvr_packet_out_t *packet_out, kvr_send_queue_t *send_queue, kvr_path_ctx_t *path);

bool kvr_send_queue_out_queue_empty(kvr_send_queue_t *send_queue);

void kvr_send_queue_drop_packets(kvr_connection_t *conn);
void kvr_send_queue_drop_0rtt_packets(kvr_connection_t *conn);
void kvr_send_queue_drop_packets_with_type(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue,
                                           kvr_pkt_type_t type);
void kvr_send_queue_drop_packets_from_list_with_type(kvr_send_ctl_t *send_ctl, kvr_send_queue_t *send_queue,
                                                     kvr_pkt_type_t type, kvr_list_head_t *list,
                                                     const char *list_name, bool path_buffer);
void kvr_send_queue_drop_initial_packets(kvr_connection_t *conn);
void kvr_send_queue_drop_handshake_packets(kvr_connection_t *conn);
// reliable_size: the reliable size of a RESET_STREAM_AT sent on the stream
// (0 without one); this stream's data below it is kept.
void kvr_send_queue_drop_stream_frame_packets(kvr_connection_t *conn, uint64_t stream_id, uint64_t reliable_size);
void kvr_reset_stream_release_origin(kvr_connection_t *conn, kvr_packet_out_t *packet, uint64_t stream_id,
                                     uint64_t reliable_size);

#endif
