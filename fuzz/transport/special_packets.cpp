// Retry and Version Negotiation parsing on a client, with the connection's
// IDs taken from the packet itself so the deeper checks are reached, a Retry
// built from the input that must verify, and stateless-reset recognition.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/transport/wire/kvr_packet_codec.h"

namespace {

// Three entries to match the two flag bits that set support_version_count: it runs from 0 to 3, so
// the parser is never told of more versions than the array holds.
const uint32_t kVersions[] = {0x00000001, 0xff00001d, 0x1a2a3a4a};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t flags = data[0];
    // begin and end point into this copy, so it must not be resized while they are in use. With
    // size at least 2 it holds at least one byte.
    std::vector<unsigned char> dgram(data + 1, data + size);
    unsigned char *const begin = dgram.data();
    unsigned char *const end = begin + dgram.size();

    kvr_cid_t dcid{}, scid{};
    const bool have_cids = kvr_packet_parse_cid(&dcid, &scid, 0, begin, dgram.size()) == 0;
    kvr_cid_t odcid{}, iscid{};
    if (have_cids && (flags & 1)) {
        odcid = scid;  // a VN names the client's original DCID as its SCID
        iscid = dcid;
    } else {
        odcid.cid_len = 8;
    }
    kvr_packet_parse_ctx_t ctx{};
    // The flag bits combine freely: 0x2c picks v1, offers 3 versions and sets both
    // client_initial_sent and retry_or_initial_recvd; its 0x20 bit also skips the built Retry
    // below.
    ctx.version = (flags & 2) ? KVR_IDRAFT_VER_29 : KVR_VERSION_V1;
    ctx.support_version_list = kVersions;
    ctx.support_version_count = (flags >> 2) & 3;
    ctx.original_dcid = &odcid;
    ctx.initial_scid = &iscid;
    ctx.client_initial_sent = !(flags & 0x10);
    ctx.retry_or_initial_recvd = (flags & 0x20) != 0;

    kvr_packet_in_t pi{};
    kvr_packet_in_init(&pi, begin, dgram.size(), nullptr, 0, 0);
    const kvr_int_t ret = kvr_packet_parse_long_header(&ctx, &pi);
    // Holds whatever ret is: a rejected packet must leave pos and last inside the datagram too.
    check(pi.pos >= begin && pi.pos <= end && pi.last >= pi.pos && pi.last <= end);
    if (ctx.retry_accepted) {
        // A Retry ends in a 16-byte integrity tag, so the token must stop exactly 16 bytes before
        // the end.
        check(ret == 0 && ctx.token_len >= 1 && ctx.token_len <= KVR_MAX_TOKEN_LEN &&
              ctx.token + ctx.token_len + 16 == end);
    }
    if (ctx.vn_abort) {
        check(ret == -KVR_EVERSION_NEGOTIATION);
    }

    // A Retry built from the input verifies, and any change to it does not.
    if (have_cids && scid.cid_len >= 1 && !(flags & 0x20)) {
        unsigned char retry[400];
        const size_t token_len = dgram.size() % (KVR_MAX_TOKEN_LEN + 1);
        std::vector<unsigned char> token(token_len, 0x74);
        if (token_len != 0) {
            std::memcpy(token.data(), begin, token_len < dgram.size() ? token_len : dgram.size());
        }
        kvr_cid_t rodcid = dcid;
        const int n = kvr_gen_retry_packet(nullptr, retry, sizeof(retry), iscid.cid_buf, iscid.cid_len, scid.cid_buf,
                                           scid.cid_len, rodcid.cid_buf, rodcid.cid_len, token.data(),
                                           static_cast<unsigned>(token_len), ctx.version);
        // A client discards a Retry with an empty token or with a source ID equal to the original
        // destination ID, so neither could meet the acceptance check below.
        if (n > 0 && token_len > 0 && !(scid.cid_len == rodcid.cid_len &&
                                        std::memcmp(scid.cid_buf, rodcid.cid_buf, scid.cid_len) == 0)) {
            for (int flip = 0; flip < 2; flip++) {
                std::vector<unsigned char> pkt(retry, retry + n);
                if (flip) {
                    // Changes a single bit: flags 0x0c gives byte 84 (modulo the packet length)
                    // and mask 0x10.
                    pkt[(flags * 7u) % pkt.size()] ^= static_cast<unsigned char>(1u << (flags % 8));
                }
                kvr_packet_parse_ctx_t rctx{};
                rctx.version = ctx.version;
                rctx.original_dcid = &rodcid;
                rctx.initial_scid = &iscid;
                kvr_packet_in_t rpi{};
                kvr_packet_in_init(&rpi, pkt.data(), pkt.size(), nullptr, 0, 0);
                const kvr_int_t ret = kvr_packet_parse_long_header(&rctx, &rpi);
                check(rctx.retry_accepted == !flip);
                // The changed packet must only not be accepted; its return code is left open,
                // since the flip can land in any byte, the first included.
                check(flip || ret == 0);
            }
        }
    }

    const unsigned char *token = nullptr;
    if (kvr_packet_parse_stateless_reset(begin, dgram.size(), &token) == 0) {
        // At the minimum of 21 bytes the token starts at begin + 5.
        check(dgram.size() >= 21 && token == end - 16);
    }
    return 0;
}
