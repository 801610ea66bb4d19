// A server's acceptance of a new connection (token check, Retry, TLS
// instance, the application's consent), the Retry and Version Negotiation
// packets a connection sends, a client's reaction to a Retry, and the
// handshake-progress queries of the send and receive paths.
#ifndef KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H
#define KVR_TRANSPORT_HANDSHAKE_SERVER_ACCEPT_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

struct kvr_packet_in_t;

// For the first Initial of a server connection: 0 accepted (or waiting for
// the application), -KVR_EIGNORE_PKT drop the packet, -KVR_ESEND_RETRY,
// -KVR_EPROTO (INVALID_TOKEN recorded), -KVR_TLS_FATAL, -KVR_ECREATE_CONN.
kvr_int_t kvr_conn_server_accept(kvr_connection_t *conn, kvr_packet_in_t *packet_in);
// 0 or -1.
kvr_int_t kvr_conn_send_retry(kvr_connection_t *conn, unsigned char *token, unsigned token_len);
// The server's first version choice: 0 or -KVR_EPROTO.
kvr_int_t kvr_conn_version_check(kvr_connection_t *conn, uint32_t version);
// Queues a Version Negotiation packet; the connection is released soon
// after it went out. 0 or -KVR_EWRITE_PKT.
kvr_int_t kvr_conn_send_version_negotiation(kvr_connection_t *conn);
// A client's reaction to a verified Retry from retry_scid.
kvr_int_t kvr_conn_on_recv_retry(kvr_connection_t *conn, const kvr_cid_t *retry_scid);

kvr_bool_t kvr_conn_has_hsk_keys(kvr_connection_t *conn);
kvr_bool_t kvr_conn_peer_complete_address_validation(kvr_connection_t *conn);

#endif
