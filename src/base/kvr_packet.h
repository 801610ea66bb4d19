// The header record shared by received and outgoing packets, the version
// tables and the mappings between packet types, spaces and levels.
#ifndef KVR_BASE_PACKET_H
#define KVR_BASE_PACKET_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/base/kvr_defs.h"

// Every packet buffer, outgoing packets and the encryption buffer alike: the
// largest packet plus its AEAD tag fits it.
inline constexpr size_t KVR_PACKET_OUT_BUF_CAP = 1452;

struct kvr_packet_t {
    kvr_packet_number_t pkt_num;
    kvr_pkt_num_space_t pkt_pns;
    kvr_pkt_type_t pkt_type;
    kvr_cid_t pkt_dcid;
    kvr_cid_t pkt_scid;
    // Long header: the Length field; short header: the bytes after the DCID.
    uint64_t length;
    // Offset of the packet-number field from the packet's first byte.
    size_t pkt_num_offset;
};

// Indexed by kvr_proto_version_t (KVR_IDRAFT_INIT_VER .. KVR_IDRAFT_VER_NEGOTIATION).
extern const uint32_t kvr_proto_version_value[KVR_VERSION_MAX];
extern const unsigned char kvr_proto_version_field[KVR_VERSION_MAX][4];

// Wire value of a version index; 0 beyond the table.
uint32_t kvr_proto_version_wire(kvr_proto_version_t ver);
// Version index of a wire value the library speaks (v1, draft-29);
// KVR_IDRAFT_INIT_VER for any other.
kvr_proto_version_t kvr_proto_version_from_wire(uint32_t wire);

const char *kvr_pkt_type_2_str(kvr_pkt_type_t pkt_type);
kvr_encrypt_level_t kvr_packet_type_to_enc_level(kvr_pkt_type_t pkt_type);
kvr_pkt_num_space_t kvr_packet_type_to_pns(kvr_pkt_type_t pkt_type);

// Packet type a connection uses in a state (a kvr_conn_state_t value):
// Initial through the Initial exchange, Handshake through the Handshake
// exchange, short header from ESTABED (10) on.
kvr_pkt_type_t kvr_conn_state_pkt_type(int conn_state);

#endif
