// Fixtures for frame tests: outgoing packets with a heap buffer, and received
// bytes placed at the very end of their own heap block so that any read past
// the end is caught by AddressSanitizer.
#ifndef KVR_TESTS_TRANSPORT_FRAME_TEST_UTIL_H
#define KVR_TESTS_TRANSPORT_FRAME_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <vector>

#include "src/transport/wire/kvr_frame_codec.h"

namespace kvr_test {

using Bytes = std::vector<unsigned char>;

// An empty packet being built: po_buf_size bytes for frames inside a buffer of cap.
struct TestPacketOut {
    explicit TestPacketOut(uint32_t buf_size = 1252, size_t cap = KVR_PACKET_OUT_BUF_CAP)
        : buf(new unsigned char[cap]) {
        std::memset(buf.get(), 0xee, cap);
        po = kvr_packet_out_t{};
        po.po_buf = buf.get();
        po.po_buf_cap = cap;
        po.po_buf_size = buf_size;
        po.po_pkt.pkt_pns = KVR_PNS_APP_DATA;
    }
    Bytes written(size_t n) const { return Bytes(po.po_buf, po.po_buf + n); }
    Bytes used() const { return written(po.po_used_size); }

    std::unique_ptr<unsigned char[]> buf;
    kvr_packet_out_t po;
};

// Received frame bytes at the end of an exact-size heap block.
struct TestPacketIn {
    explicit TestPacketIn(const Bytes &bytes) : block(new unsigned char[bytes.empty() ? 1 : bytes.size()]) {
        unsigned char *start = block.get() + (bytes.empty() ? 1 : 0);
        if (!bytes.empty()) {
            std::memcpy(start, bytes.data(), bytes.size());
        }
        pi = kvr_packet_in_t{};
        pi.buf = start;
        pi.buf_size = bytes.size();
        pi.decode_payload = start;
        pi.decode_payload_len = bytes.size();
        pi.pos = start;
        pi.last = start + bytes.size();
        pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
    }
    size_t consumed() const { return static_cast<size_t>(pi.pos - pi.buf); }

    std::unique_ptr<unsigned char[]> block;
    kvr_packet_in_t pi;
};

inline kvr_frame_ctx_t test_ctx() {
    kvr_frame_ctx_t c{};
    c.is_server = false;
    c.multipath_version = KVR_MULTIPATH_10;
    c.peer_ack_delay_exponent = 3;
    c.local_max_datagram_frame_size = 65535;
    c.receive_timestamps_exponent = 0;
    c.max_receive_timestamps_per_ack = 10;
    c.create_time = 1000000;
    return c;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace kvr_test

#endif
