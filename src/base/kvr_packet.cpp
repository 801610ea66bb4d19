/*
 * Answers fixed questions about QUIC versions and packet types from constant tables, keeping no
 * mutable state. Versions convert between the library's index and the wire number, while packet
 * types lead to a name, an encryption level and a packet number space. A connection state can be
 * turned into a packet type first and that type then passed to the other lookups. Out-of-range
 * input gets a fallback value instead of reading past a table.
 */
#include "src/base/kvr_packet.h"

#include "src/common/kvr_malloc.h"

const uint32_t kvr_proto_version_value[KVR_VERSION_MAX] = {
    0xFFFFFFFF,
    0x00000001,
    0xFF00001D,
    0x00000000,
};

// The same numbers as kvr_proto_version_value, as bytes in network order; the two tables must
// change together.
const unsigned char kvr_proto_version_field[KVR_VERSION_MAX][4] = {
    {0xff, 0xff, 0xff, 0xff},
    {0x00, 0x00, 0x00, 0x01},
    {0xff, 0x00, 0x00, 0x1d},
    {0x00, 0x00, 0x00, 0x00},
};

uint32_t kvr_proto_version_wire(kvr_proto_version_t ver) {
    return static_cast<unsigned>(ver) < KVR_VERSION_MAX ? kvr_proto_version_value[ver] : 0;
}

// The remaining two table entries are deliberately not matched: wire value 0 marks Version
// Negotiation, and it yields KVR_IDRAFT_INIT_VER like an unknown number.
kvr_proto_version_t kvr_proto_version_from_wire(uint32_t wire) {
    if (wire == kvr_proto_version_value[KVR_VERSION_V1]) {
        return KVR_VERSION_V1;
    }
    if (wire == kvr_proto_version_value[KVR_IDRAFT_VER_29]) {
        return KVR_IDRAFT_VER_29;
    }
    return KVR_IDRAFT_INIT_VER;
}

namespace {

struct pkt_type_row {
    const char *name;
    kvr_encrypt_level_t level;
    kvr_pkt_num_space_t pns;
};

// Rows are found by position, so they must follow the order of kvr_pkt_type_t. Retry and Version
// Negotiation packets carry no packet number, hence KVR_PNS_N.
constexpr pkt_type_row kPktTypes[KVR_PTYPE_NUM] = {
    {"INIT", KVR_ENC_LEV_INIT, KVR_PNS_INIT},
    {"0RTT", KVR_ENC_LEV_0RTT, KVR_PNS_APP_DATA},
    {"HSK", KVR_ENC_LEV_HSK, KVR_PNS_HSK},
    {"RETRY", KVR_ENC_LEV_INIT, KVR_PNS_N},
    {"SHORT_HEADER", KVR_ENC_LEV_1RTT, KVR_PNS_APP_DATA},
    {"VERSION_NEGOTIATION", KVR_ENC_LEV_INIT, KVR_PNS_N},
};

}  // namespace

const char *kvr_pkt_type_2_str(kvr_pkt_type_t pkt_type) {
    return static_cast<unsigned>(pkt_type) < KVR_PTYPE_NUM ? kPktTypes[pkt_type].name : "-";
}

kvr_encrypt_level_t kvr_packet_type_to_enc_level(kvr_pkt_type_t pkt_type) {
    return static_cast<unsigned>(pkt_type) <= KVR_PTYPE_SHORT_HEADER ? kPktTypes[pkt_type].level : KVR_ENC_LEV_INIT;
}

kvr_pkt_num_space_t kvr_packet_type_to_pns(kvr_pkt_type_t pkt_type) {
    return static_cast<unsigned>(pkt_type) <= KVR_PTYPE_SHORT_HEADER ? kPktTypes[pkt_type].pns : KVR_PNS_N;
}

kvr_pkt_type_t kvr_conn_state_pkt_type(int conn_state) {
    // Server states 0-4, client states 5-9, then ESTABED.
    constexpr kvr_pkt_type_t kByState[] = {
        KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_HSK, KVR_PTYPE_HSK,
        KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_INIT, KVR_PTYPE_HSK, KVR_PTYPE_HSK,
    };
    // Tested before the cast to size_t, which would turn -1 into a huge index and select the short
    // header. State 3 gives Handshake, 5 Initial, 10 short header.
    if (conn_state < 0) {
        return KVR_PTYPE_INIT;
    }
    return static_cast<size_t>(conn_state) < sizeof(kByState) / sizeof(kByState[0]) ? kByState[conn_state]
                                                                                    : KVR_PTYPE_SHORT_HEADER;
}
