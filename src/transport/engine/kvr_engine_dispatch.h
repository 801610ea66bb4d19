// The entry of every received datagram: connection look-up, server
// connection creation, stateless resets, and the connection tables' finds.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_DISPATCH_H
#define KVR_TRANSPORT_ENGINE_ENGINE_DISPATCH_H

#include <kavri/kavri.h>

#include <cstddef>

// Datagrams a connection takes between two of its steps before the main
// loop runs at once.
inline constexpr uint32_t KVR_MAX_PACKET_PROCESS_BEFORE_RUN = 100;
// The reset counters restart after this long.
inline constexpr kvr_usec_t KVR_RESET_CNT_WINDOW = 5000000;
// Resets per hashed peer address and window.
inline constexpr uint8_t KVR_MAX_RESET_PER_WINDOW = 2;
inline constexpr size_t KVR_MAX_RESET_LEN = 43;

// NULL for a NULL or empty ID; type 's' is the source table, anything else
// the destination table.
kvr_connection_t *kvr_engine_conns_hash_find(kvr_engine_t *engine, const kvr_cid_t *cid, char type);
kvr_connection_t *kvr_engine_get_conn_by_scid(kvr_engine_t *engine, const kvr_cid_t *cid);

#endif
