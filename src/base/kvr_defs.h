// Enumerations shared by every subsystem that touches packets.
#ifndef KVR_BASE_DEFS_H
#define KVR_BASE_DEFS_H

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

typedef enum {
    KVR_ENC_LEV_INIT = 0,
    KVR_ENC_LEV_0RTT = 1,
    KVR_ENC_LEV_HSK = 2,
    KVR_ENC_LEV_1RTT = 3,
    KVR_ENC_LEV_MAX = 4,
} kvr_encrypt_level_t;

typedef uint64_t kvr_packet_number_t;

// A path's status as the application set it (PATH_STANDBY, PATH_AVAILABLE
// and PATH_FROZEN carry it on the wire).
typedef enum {
    KVR_APP_PATH_STATUS_NONE = 0,
    KVR_APP_PATH_STATUS_STANDBY = 1,
    KVR_APP_PATH_STATUS_AVAILABLE = 2,
    KVR_APP_PATH_STATUS_FROZEN = 3,
    KVR_APP_PATH_STATUS_MAX = 4,
} kvr_app_path_status_t;

#define KVR_MAX_TOKEN_LEN 256
// The largest packet number (RFC 9000 section 12.3).
#define KVR_MAX_PKT_NUM ((1ULL << 62) - 1)

// QUIC transport error codes (RFC 9000 section 20.1) and the library's own.
typedef enum {
    TRA_NO_ERROR = 0x0,
    TRA_INTERNAL_ERROR = 0x1,
    TRA_CONNECTION_REFUSED_ERROR = 0x2,
    TRA_FLOW_CONTROL_ERROR = 0x3,
    TRA_STREAM_LIMIT_ERROR = 0x4,
    TRA_STREAM_STATE_ERROR = 0x5,
    TRA_FINAL_SIZE_ERROR = 0x6,
    TRA_FRAME_ENCODING_ERROR = 0x7,
    TRA_TRANSPORT_PARAMETER_ERROR = 0x8,
    TRA_CONNECTION_ID_LIMIT_ERROR = 0x9,
    TRA_PROTOCOL_VIOLATION = 0xa,
    TRA_INVALID_TOKEN = 0xb,
    TRA_APPLICATION_ERROR = 0xc,
    TRA_CRYPTO_BUFFER_EXCEEDED = 0xd,
    TRA_KEY_UPDATE_ERROR = 0xe,
    TRA_AEAD_LIMIT_REACHED = 0xf,
    TRA_NO_VIABLE_PATH = 0x10,
    TRA_VERSION_NEGOTIATION_ERROR = 0x53,
    TRA_0RTT_TRANS_PARAMS_ERROR = 0x54,
    TRA_0RTT_DGRAM_PARAMS_ERROR = 0x55,
    TRA_CRYPTO_ERROR = 0x100,
} kvr_trans_error_code_t;

#endif
