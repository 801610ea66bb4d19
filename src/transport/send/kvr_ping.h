// PING packets and PTO probe packets, the application-limited check, the
// packet-size raise and the kept 0-RTT datagrams.
#ifndef KVR_TRANSPORT_SEND_PING_H
#define KVR_TRANSPORT_SEND_PING_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

#include "src/base/kvr_defs.h"
#include "src/common/kvr_list.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/wire/kvr_packet_out.h"

// One datagram sent in 0-RTT, kept until the server's answer to 0-RTT.
struct kvr_datagram_0rtt_buffer_t {
    kvr_list_head_t list;  // on dgram_0rtt_buffer_list
    struct iovec iov;      // heap copy; null base for an empty payload
    uint64_t dgram_id;
    int qos_level;
};

// With notify, a record is kept on ping_notification_list and reported
// when a packet carrying the PING is acknowledged. 0 or the writer's error;
// nothing (0) once the connection is past ESTABED.
kvr_int_t kvr_conn_send_ping_internal(kvr_connection_t *conn, void *ping_user_data, bool notify);
// A PING packet of pns pinned to path on the probe list: 0 or -KVR_EWRITE_PKT.
kvr_int_t kvr_path_send_ping_to_probe(kvr_path_ctx_t *path, kvr_pkt_num_space_t pns, uint8_t flag);
// A new packet of pns holding one PING frame, on the send list; null when
// none could be built.
kvr_packet_out_t *kvr_conn_gen_ping(kvr_connection_t *conn, kvr_pkt_num_space_t pns);
kvr_packet_out_t *kvr_conn_send_one_ack_eliciting_pkt(kvr_connection_t *conn, kvr_pkt_num_space_t pns);
// (kvr_path_send_one_or_two_ack_elicit_pkts: kvr_conn.h.)
// Copies packet_out onto the probe list pinned to path; true when a
// reinjection replaced the probe.
bool kvr_conn_send_probe_pkt(kvr_connection_t *conn, kvr_path_ctx_t *path, kvr_packet_out_t *packet_out);

void kvr_conn_try_to_update_mss(kvr_connection_t *conn);
void kvr_conn_check_app_limit(kvr_connection_t *conn);
// 0 or -KVR_EMALLOC.
kvr_int_t kvr_conn_buff_0rtt_datagram(kvr_connection_t *conn, const void *data, size_t data_len, uint64_t dgram_id,
                                      int qos_level);
// Frees every kept 0-RTT datagram.
void kvr_conn_free_0rtt_datagrams(kvr_connection_t *conn);
// Frees every PING record still on the connection's list.
void kvr_conn_free_ping_records(kvr_connection_t *conn);

#endif
