// Connection queries and duties shared by the send and receive paths:
// idle timeout, PTO and RTT aggregates, path-MTU discovery, key-update
// confirmation and the PATH_CHALLENGE of a rebinding check. The exported
// part is in kavri.h.
#ifndef KVR_TRANSPORT_CONN_CONN_INTERFACE_H
#define KVR_TRANSPORT_CONN_CONN_INTERFACE_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

struct kvr_path_ctx_t;

// PMTUD modes (the enable_pmtud setting and transport parameter).
inline constexpr uint64_t KVR_PMTUD_ENABLE_CLIENT = 1;
inline constexpr uint64_t KVR_PMTUD_ENABLE_SERVER = 2;
inline constexpr uint64_t KVR_PMTUD_FORCE_ENABLE = 4;

// Spacing of PMTUD probes when multipath is on, and the least gain worth a
// probe.
inline constexpr kvr_usec_t KVR_PMTUD_MP_START_DELAY = 5000000;
inline constexpr size_t KVR_PMTUD_MIN_GAIN = 10;
inline constexpr uint32_t KVR_PMTUD_MAX_PROBES = 3;

// Milliseconds.
uint64_t kvr_conn_get_idle_timeout(kvr_connection_t *conn);
uint32_t kvr_conn_get_max_pto_backoff(kvr_connection_t *conn, kvr_bool_t available_only);
kvr_usec_t kvr_conn_get_min_srtt(kvr_connection_t *conn, kvr_bool_t available_only);
kvr_usec_t kvr_conn_get_max_srtt(kvr_connection_t *conn);
// "enabled/local/peer/localver/peerver"; nothing below 30 bytes.
void kvr_conn_encode_mp_settings(kvr_connection_t *conn, char *buf, size_t buf_sz);
void kvr_conn_try_to_enable_pmtud(kvr_connection_t *conn);
void kvr_conn_ptmud_probing(kvr_connection_t *conn);
kvr_int_t kvr_conn_confirm_key_update(kvr_connection_t *conn);
kvr_int_t kvr_conn_send_path_challenge(kvr_connection_t *conn, kvr_path_ctx_t *path);

#endif
