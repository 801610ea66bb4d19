// The client side of a new connection (kvr_connect is public).
#ifndef KVR_TRANSPORT_HANDSHAKE_CONNECT_H
#define KVR_TRANSPORT_HANDSHAKE_CONNECT_H

#include <kavri/kavri.h>

#include <cstddef>

// kvr_connect with the ALPN before the address, for the protocol layers:
// the connection, or NULL with nothing left behind.
kvr_connection_t *kvr_client_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                                     const unsigned char *token, unsigned token_len, const char *server_host,
                                     int no_crypto_flag, const kvr_conn_ssl_config_t *conn_ssl_config,
                                     const char *alpn, const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                     void *user_data);

// The length of the address itself (an application may pass the size of
// a sockaddr_storage): 0, or -KVR_EPARAM when the address is shorter than
// its family needs or does not fit the connection.
kvr_int_t kvr_sockaddr_own_len(const struct sockaddr *addr, socklen_t given, socklen_t *own);

#endif
