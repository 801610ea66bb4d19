// Enumerations shared by every subsystem that touches packets.
#ifndef KVR_TRANSPORT_DEFS_H
#define KVR_TRANSPORT_DEFS_H

#include <kavri/kavri_typedef.h>

typedef enum {
    KVR_PTYPE_INIT = 0,
    KVR_PTYPE_0RTT = 1,
    KVR_PTYPE_HSK = 2,
    KVR_PTYPE_RETRY = 3,
    KVR_PTYPE_SHORT_HEADER = 4,
    KVR_PTYPE_VERSION_NEGOTIATION = 5,
    KVR_PTYPE_NUM = 6,
} kvr_pkt_type_t;

typedef enum {
    KVR_PNS_INIT = 0,
    KVR_PNS_HSK = 1,
    KVR_PNS_APP_DATA = 2,
    KVR_PNS_N = 3,
} kvr_pkt_num_space_t;

// 0-RTT and 1-RTT have separate keys, but in QUIC they share the application data number space.
// Four levels thus map to three spaces, and a level must not index an array sized by KVR_PNS_N.
typedef enum {
    KVR_ENC_LEV_INIT = 0,
    KVR_ENC_LEV_0RTT = 1,
    KVR_ENC_LEV_HSK = 2,
    KVR_ENC_LEV_1RTT = 3,
    KVR_ENC_LEV_MAX = 4,
} kvr_encrypt_level_t;

#endif
