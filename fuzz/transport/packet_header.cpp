// Long- and short-header parsing of a whole datagram, coalesced packets one
// after another as the receive path walks them, then packet-number
// recovery. The cursor must stay inside the datagram throughout. With the
// DCID settled, the long-header CID check is installed: it sees the
// packet's IDs, in bounds, for every Handshake, Retry and Version
// Negotiation header, and a header it refuses is never accepted.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/transport/wire/kvr_packet_codec.h"

namespace {

const uint32_t kVersions[] = {0x00000001, 0xff00001d, 0x1a2a3a4a};

kvr_int_t accept_dcid(void *, kvr_cid_t *dcid) {
    dcid->path_id = dcid->cid_len;
    return 0;
}

struct long_check_t {
    int calls;
    bool accepted;
};

// Takes IDs whose lengths add up to an odd number: the input decides.
kvr_int_t long_cids(void *ud, const kvr_cid_t *dcid, const kvr_cid_t *scid) {
    auto *lc = static_cast<long_check_t *>(ud);
    if (dcid->cid_len > KVR_MAX_CID_LEN || scid->cid_len > KVR_MAX_CID_LEN) {
        std::abort();
    }
    // Reading every byte lets ASan see IDs that lie outside the datagram.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < dcid->cid_len; i++) {
        sink = sink ^ dcid->cid_buf[i];
    }
    for (size_t i = 0; i < scid->cid_len; i++) {
        sink = sink ^ scid->cid_buf[i];
    }
    lc->calls++;
    lc->accepted = (dcid->cid_len + scid->cid_len) % 2 == 1;
    return lc->accepted ? 0 : -KVR_ECONN_CID_NOT_FOUND;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    // Two bytes of settings: role and datagram-size override; local CID
    // length and, in the top bit, whether the DCID is settled.
    const uint8_t flags = data[0];
    const uint8_t cid_len = (data[1] & 0x7f) % 22;
    const bool dcid_ok = (data[1] & 0x80) != 0;
    std::vector<unsigned char> dgram(data + 2, data + size);
    unsigned char *const begin = dgram.data();
    unsigned char *const end = begin + dgram.size();

    kvr_packet_parse_ctx_t ctx{};
    ctx.is_server = flags & 1;
    ctx.version = (flags & 2) ? KVR_VERSION_V1 : KVR_IDRAFT_INIT_VER;
    ctx.support_version_list = kVersions;
    ctx.support_version_count = (flags >> 2) & 3;
    ctx.local_cid_len = cid_len;
    ctx.short_dcid_check = (flags & 0x10) ? accept_dcid : nullptr;
    kvr_cid_t odcid{};
    odcid.cid_len = 8;
    ctx.original_dcid = &odcid;
    ctx.initial_scid = &odcid;
    ctx.client_initial_sent = (flags >> 5) & 1;
    long_check_t lc{};
    ctx.dcid_ok = dcid_ok;
    ctx.long_cids_check = long_cids;
    ctx.hook_ud = &lc;

    kvr_packet_in_t pi{};
    unsigned char payload[16];
    kvr_packet_in_init(&pi, begin, dgram.size(), payload, sizeof(payload), 0);
    if (flags & 0x40) {
        pi.datagram_size = 1200;  // as if padded
    }
    for (int n = 0; n < 8 && pi.pos < end; n++) {
        lc = {};
        const kvr_int_t ret = (pi.pos[0] & 0x80) ? kvr_packet_parse_long_header(&ctx, &pi)
                                                  : kvr_packet_parse_short_header(&ctx, &pi);
        check(pi.pos >= pi.buf && pi.pos <= end && pi.last >= pi.pos && pi.last <= end);
        check(lc.calls <= 1 && (dcid_ok || lc.calls == 0));
        if (lc.calls == 1 && !lc.accepted) {
            check(ret != 0);
        }
        if (ret != 0) {
            break;
        }
        const kvr_pkt_type_t t = pi.pi_pkt.pkt_type;
        if (dcid_ok && (t == KVR_PTYPE_HSK || t == KVR_PTYPE_RETRY || t == KVR_PTYPE_VERSION_NEGOTIATION)) {
            check(lc.calls == 1 && lc.accepted);
        }
        if (ctx.token != nullptr) {
            check(ctx.token >= begin && ctx.token + ctx.token_len <= end && ctx.token_len <= KVR_MAX_TOKEN_LEN);
        }
        const kvr_pkt_type_t type = pi.pi_pkt.pkt_type;
        check(pi.pi_pkt.pkt_dcid.cid_len <= KVR_MAX_CID_LEN && pi.pi_pkt.pkt_scid.cid_len <= KVR_MAX_CID_LEN);
        if (type == KVR_PTYPE_RETRY || type == KVR_PTYPE_VERSION_NEGOTIATION) {
            break;
        }
        check(pi.buf + pi.pi_pkt.pkt_num_offset == pi.pos);
        check(pi.pi_pkt.length == static_cast<uint64_t>(pi.last - pi.pos));
        if (kvr_packet_parse_pkt_num(&pi, (flags & 0x80) ? 0x3fffffff : 0) == 0) {
            check(pi.pi_pkt.pkt_num <= KVR_MAX_PKT_NUM);
        }
        kvr_packet_in_check_reinjected(&pi, 1);
        if (type == KVR_PTYPE_SHORT_HEADER) {
            break;  // runs to the end of the datagram
        }
        // The next coalesced packet starts where this one's Length ends.
        pi.buf += pi.last - pi.buf;
        pi.buf_size = static_cast<size_t>(end - pi.buf);
        pi.pos = pi.buf;
        pi.last = end;
    }
    return 0;
}
