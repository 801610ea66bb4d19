// The connection-ID extractor on arbitrary datagrams: never reads past the
// input, and whatever it accepts is a CID of at most 20 bytes taken from the
// right place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kavri/kavri.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte: the local CID length (up to 25 to reach the refusals).
    const uint8_t cid_len = data[0] % 26;
    // An exact-size copy, so any read past the datagram is caught.
    std::vector<unsigned char> dgram(data + 1, data + size);
    kvr_cid_t dcid{}, scid{};
    const kvr_int_t ret =
        kvr_packet_parse_cid(&dcid, &scid, cid_len, dgram.empty() ? nullptr : dgram.data(), dgram.size());
    if (ret != 0) {
        if (ret != -KVR_EPARAM && ret != -KVR_EILLPKT) {
            std::abort();
        }
        return 0;
    }
    if (dcid.cid_len > KVR_MAX_CID_LEN || scid.cid_len > KVR_MAX_CID_LEN || cid_len > KVR_MAX_CID_LEN) {
        std::abort();
    }
    if (dgram[0] & 0x80) {
        const size_t soff = 7 + dcid.cid_len;
        if (dgram[5] != dcid.cid_len || std::memcmp(dcid.cid_buf, &dgram[6], dcid.cid_len) != 0 ||
            dgram[soff - 1] != scid.cid_len || soff + scid.cid_len > dgram.size() ||
            std::memcmp(scid.cid_buf, &dgram[soff], scid.cid_len) != 0) {
            std::abort();
        }
    } else if (dcid.cid_len != cid_len || 1u + cid_len > dgram.size() ||
               std::memcmp(dcid.cid_buf, &dgram[1], cid_len) != 0) {
        std::abort();
    }
    return 0;
}
