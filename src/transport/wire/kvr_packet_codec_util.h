// What the header codec and the special-packet codecs share.
#ifndef KVR_TRANSPORT_WIRE_PACKET_CODEC_UTIL_H
#define KVR_TRANSPORT_WIRE_PACKET_CODEC_UTIL_H

#include "src/transport/path/kvr_cid.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace kvr_packet_codec_util {

inline constexpr unsigned char KVR_FIXED_BIT = 0x40;

// Lower-case hex of a CID (empty for none) for log lines; built only when
// the line is on.
struct cid_hex {
    char s[KVR_CID_STR_LEN] = "";
    explicit cid_hex(const kvr_cid_t *cid) {
        if (cid != nullptr) {
            kvr_cid_hex(cid, s);
        }
    }
};

inline bool cid_equal(const kvr_cid_t *a, const kvr_cid_t *b) { return kvr_cid_is_equal(a, b) == 0; }

}  // namespace kvr_packet_codec_util

#endif
