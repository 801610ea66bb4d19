// QUIC transport parameters (the quic_transport_parameters TLS extension)
// and the short text form a client keeps of a server's parameters for 0-RTT.
#ifndef KVR_TRANSPORT_WIRE_TRANSPORT_PARAMS_H
#define KVR_TRANSPORT_WIRE_TRANSPORT_PARAMS_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#define KVR_MAX_CONN_OPTIONS 16
#define KVR_FEC_MAX_SCHEMES 5

// The buffer size callers encode into.
#define KVR_TRANSPORT_PARAMS_BUF_LEN 512

// RFC 9000 defaults of the parameters that have one.
#define KVR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE 65527
#define KVR_TP_DEFAULT_ACK_DELAY_EXPONENT 3
#define KVR_TP_DEFAULT_MAX_ACK_DELAY 25
#define KVR_TP_DEFAULT_ACTIVE_CID_LIMIT 2

typedef enum {
    KVR_TRANSPORT_PARAM_ORIGINAL_DEST_CONNECTION_ID = 0x00,
    KVR_TRANSPORT_PARAM_MAX_IDLE_TIMEOUT = 0x01,
    KVR_TRANSPORT_PARAM_STATELESS_RESET_TOKEN = 0x02,
    KVR_TRANSPORT_PARAM_MAX_UDP_PAYLOAD_SIZE = 0x03,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_DATA = 0x04,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL = 0x05,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE = 0x06,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAM_DATA_UNI = 0x07,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAMS_BIDI = 0x08,
    KVR_TRANSPORT_PARAM_INITIAL_MAX_STREAMS_UNI = 0x09,
    KVR_TRANSPORT_PARAM_ACK_DELAY_EXPONENT = 0x0a,
    KVR_TRANSPORT_PARAM_MAX_ACK_DELAY = 0x0b,
    KVR_TRANSPORT_PARAM_DISABLE_ACTIVE_MIGRATION = 0x0c,
    KVR_TRANSPORT_PARAM_PREFERRED_ADDRESS = 0x0d,
    KVR_TRANSPORT_PARAM_ACTIVE_CONNECTION_ID_LIMIT = 0x0e,
    KVR_TRANSPORT_PARAM_INITIAL_SOURCE_CONNECTION_ID = 0x0f,
    KVR_TRANSPORT_PARAM_RETRY_SOURCE_CONNECTION_ID = 0x10,
    KVR_TRANSPORT_PARAM_CLOSE_DGRAM_REDUNDANCY = 0x13,
    KVR_TRANSPORT_PARAM_RESET_STREAM_AT = 0x1d,
    KVR_TRANSPORT_PARAM_MAX_DATAGRAM_FRAME_SIZE = 0x20,
    KVR_TRANSPORT_PARAM_NO_CRYPTO = 0x1000,
    KVR_TRANSPORT_PARAM_GOOGLE_CO = 0x3128,
    KVR_TRANSPORT_PARAM_FEC_VERSION = 0xfec001,
    KVR_TRANSPORT_PARAM_FEC_VERSION_02 = 0xfec002,
    KVR_TRANSPORT_PARAM_FEC_MAX_SYMBOL_NUM = 0xfecb02,
    KVR_TRANSPORT_PARAM_FEC_DECODER_SCHEMES = 0xfecd02,
    KVR_TRANSPORT_PARAM_FEC_ENCODER_SCHEMES = 0xfece01,
    KVR_TRANSPORT_PARAM_MAX_RECEIVE_TIMESTAMPS_PER_ACK = 0x0ff0a002,
    KVR_TRANSPORT_PARAM_RECEIVE_TIMESTAMPS_EXPONENT = 0x0ff0a003,
    KVR_TRANSPORT_PARAM_EXTENDED_ACK_FEATURES = 0x0ff0a004,
} kvr_transport_param_id_t;

// Identifiers without an enumerator.
#define KVR_TP_ID_MULTIPATH_V10 0x0f739bbc1b666d09ULL
#define KVR_TP_ID_ENABLE_PMTUD 0x0e08a234ff112300ULL

// Decoder slot of an identifier nobody decodes.
#define KVR_TP_UNKNOWN_INDEX 30

typedef enum {
    KVR_TP_TYPE_CLIENT_HELLO = 0,
    KVR_TP_TYPE_ENCRYPTED_EXTENSIONS = 1,
} kvr_transport_params_type_t;

typedef enum {
    KVR_ERR_FEC_VERSION = 0,
    KVR_FEC_02 = 2,
} kvr_fec_version_t;

typedef enum {
    KVR_RED_NOT_USE = 0,
    KVR_RED_SET_CLOSE = 1,
} kvr_dgram_red_setting_e;

struct kvr_preferred_addr_t {
    uint8_t ipv4[4];
    uint16_t ipv4_port;
    uint8_t ipv6[16];
    uint16_t ipv6_port;
    kvr_cid_t cid;
    uint8_t stateless_reset_token[KVR_STATELESS_RESET_TOKENLEN];
};

struct kvr_transport_params_t {
    kvr_preferred_addr_t preferred_address;
    uint8_t preferred_address_present;

    kvr_cid_t original_dest_connection_id;
    uint8_t original_dest_connection_id_present;

    uint64_t max_idle_timeout;  // milliseconds
    uint8_t stateless_reset_token[KVR_STATELESS_RESET_TOKENLEN];
    uint8_t stateless_reset_token_present;
    uint64_t max_udp_payload_size;
    uint64_t initial_max_data;
    uint64_t initial_max_stream_data_bidi_local;
    uint64_t initial_max_stream_data_bidi_remote;
    uint64_t initial_max_stream_data_uni;
    uint64_t initial_max_streams_bidi;
    uint64_t initial_max_streams_uni;
    uint64_t ack_delay_exponent;
    uint64_t max_ack_delay;  // milliseconds

    uint8_t disable_active_migration;
    uint64_t active_connection_id_limit;

    kvr_cid_t initial_source_connection_id;
    uint8_t initial_source_connection_id_present;
    kvr_cid_t retry_source_connection_id;
    uint8_t retry_source_connection_id_present;

    uint64_t max_datagram_frame_size;
    kvr_bool_t reset_stream_at;
    uint64_t no_crypto;
    uint64_t enable_multipath;
    kvr_multipath_version_t multipath_version;
    uint64_t init_max_path_id;

    uint32_t conn_options[KVR_MAX_CONN_OPTIONS];
    uint8_t conn_option_num;

    kvr_fec_version_t fec_version;
    uint64_t enable_encode_fec;
    uint64_t enable_decode_fec;
    uint64_t fec_max_symbols_num;
    uint64_t fec_encoder_schemes[KVR_FEC_MAX_SCHEMES];
    uint64_t fec_decoder_schemes[KVR_FEC_MAX_SCHEMES];
    uint64_t fec_encoder_schemes_num;
    uint64_t fec_decoder_schemes_num;

    kvr_dgram_red_setting_e close_dgram_redundancy;
    uint64_t enable_pmtud;
    uint64_t extended_ack_features;
    uint64_t max_receive_timestamps_per_ack;
    uint64_t receive_timestamps_exponent;
};

void kvr_init_transport_params(kvr_transport_params_t *params);

// 0; -702 when out_cap is below the exact length (nothing written);
// -715 when a value cannot be encoded or the bytes written differ from the
// computed length.
kvr_int_t kvr_encode_transport_params(const kvr_transport_params_t *params, kvr_transport_params_type_t exttype,
                                      uint8_t *out, size_t out_cap, size_t *out_len);

// 0 or -715. The record is reset first (connection options excepted); on
// failure it holds what was decoded before the failing parameter.
[[nodiscard]] kvr_int_t kvr_decode_transport_params(kvr_transport_params_t *params, kvr_transport_params_type_t exttype,
                                      const uint8_t *in, size_t in_len);

// Decoder slot of an identifier, KVR_TP_UNKNOWN_INDEX when none decodes it.
uint32_t kvr_trans_param_get_index(uint64_t id);

// Text form: the text length written (cut to cap; a NUL follows when there
// is room), or -609.
kvr_int_t kvr_write_transport_params(char *buf, size_t cap, const kvr_transport_params_t *params);

// 0 or -715 (the record is then reset to the defaults). Fields the text does
// not name keep what the caller put there.
[[nodiscard]] kvr_int_t kvr_read_transport_params(const char *text, size_t len, kvr_transport_params_t *params);

#endif
