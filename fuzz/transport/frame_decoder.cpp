// Parses the input as a decrypted payload: each frame's type picks its
// decoder, as the dispatcher does, until the end or the first failure.
// Every success must move the cursor forward without passing the end,
// every refusal must leave it and record a transport error, and decoded ACKs
// must hold ordered, disjoint ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <kavri/kavri_errno.h>

#include "src/common/kvr_malloc.h"
#include "src/transport/wire/kvr_frame_codec.h"

namespace {

int check_ack(int ret, const kvr_ack_info_t &ai) {
    if (ret != 0) {
        return ret;
    }
    if (ai.n_ranges == 0 || ai.n_ranges > KVR_MAX_ACK_RANGE_CNT || ai.ranges[0].high != ai.largest_acked) {
        std::abort();
    }
    for (uint32_t i = 0; i < ai.n_ranges; i++) {
        if (ai.ranges[i].low > ai.ranges[i].high || (i > 0 && ai.ranges[i].high + 1 >= ai.ranges[i - 1].low)) {
            std::abort();
        }
    }
    return 0;
}

// Decodes one frame and checks what its decoder claims about the input.
int parse_one(kvr_packet_in_t *pi, kvr_frame_ctx_t *ctx, uint64_t type) {
    kvr_frame_fields_t f{};
    const int ret = kvr_parse_frame_by_type(pi, ctx, type, &f);
    kvr_free(f.stream.data);
    if (ret != 0) {
        return ret;
    }
    switch (type) {
        case KVR_FT_ACK:
        case KVR_FT_ACK_ECN:
        case KVR_FT_ACK_MP:
        case KVR_FT_ACK_MP_ECN:
            return check_ack(ret, f.ack);
        case KVR_FT_ACK_EXT:
            if (f.ack_ts.report_num > KVR_MAX_ACK_TIMESTAMPS) {
                std::abort();
            }
            return check_ack(ret, f.ack);
        case KVR_FT_DATAGRAM:
        case KVR_FT_DATAGRAM_LEN:
            if (f.dgram < pi->buf || f.dgram + f.dgram_len > pi->last) {
                std::abort();
            }
            return 0;
        case KVR_FT_REPAIR_SYMBOL:
            if (f.repair.payload + f.repair.payload_size > pi->last ||
                f.repair.repair_key + f.repair.repair_key_size > pi->last) {
                std::abort();
            }
            return 0;
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so any read past the end is an overflow.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    kvr_packet_in_t pi{};
    pi.buf = copy.get();
    pi.buf_size = size;
    pi.decode_payload = copy.get();
    pi.decode_payload_len = size;
    pi.pos = copy.get();
    pi.last = copy.get() + size;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;

    kvr_frame_ctx_t ctx{};
    ctx.is_server = size > 0 && (data[0] & 1) != 0;
    ctx.multipath_version = KVR_MULTIPATH_10;
    ctx.peer_ack_delay_exponent = 20;
    ctx.local_max_datagram_frame_size = 1500;
    ctx.receive_timestamps_exponent = 3;
    ctx.max_receive_timestamps_per_ack = 64;
    ctx.create_time = 1000000;

    while (pi.pos < pi.last) {
        uint64_t type;
        if (kvr_vint_read(pi.pos, pi.last, &type) < 0) {
            break;
        }
        const unsigned char *before = pi.pos;
        const int ret = parse_one(&pi, &ctx, type);
        if (ret != 0) {
            // A repair symbol can be dropped after it was read whole: the
            // packet is dropped then, with no connection error.
            const bool dropped = ret == -KVR_EIGNORE_PKT || ret == -KVR_EFEC_TOLERABLE_ERROR;
            // Every other failure leaves the cursor where it was and records
            // a transport error.
            if ((!dropped && (pi.pos != before || !ctx.has_err)) || pi.pos > pi.last) {
                std::abort();
            }
            break;
        }
        if (pi.pos <= before || pi.pos > pi.last) {
            std::abort();
        }
    }
    return 0;
}
