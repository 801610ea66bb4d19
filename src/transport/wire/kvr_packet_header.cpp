/*
 * Builds, patches and parses long and short packet headers and their packet numbers. The
 * generators write at po_buf and record where the packet number and payload start; the update
 * functions rely on those positions later to fill in Length, change the key phase or swap the
 * DCID. On receipt a header parser reads the CIDs, moves pos and records length and
 * pkt_num_offset. kvr_packet_parse_pkt_num needs both values, and must wait until header
 * protection is off, since it takes the number's size from the first byte.
 */
#include "src/transport/wire/kvr_packet_codec.h"

#include <cstring>

#include "src/common/utils/kvr_cursor.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_hmac.h"
#include "src/transport/path/kvr_cid.h"
#include "src/transport/wire/kvr_packet_codec_util.h"

using namespace kvr_packet_codec_util;

namespace {

// Bits of the first byte. The spin and key phase bits belong to short headers, while the low two
// bits hold the packet number length minus one in both forms.
constexpr unsigned char KVR_LONG_HEADER_BIT = 0x80;
constexpr unsigned char KVR_SPIN_BIT = 0x20;
constexpr unsigned char KVR_KEY_PHASE_BIT = 0x04;
constexpr unsigned char KVR_PN_LEN_MASK = 0x03;
// Reserved bits and the reinjection pattern 1-0 in them.
constexpr unsigned char KVR_SHORT_RESERVED_MASK = 0x18;
constexpr unsigned char KVR_SHORT_REINJECTED = 0x10;
constexpr unsigned char KVR_LONG_RESERVED_MASK = 0x0c;
constexpr unsigned char KVR_LONG_REINJECTED = 0x08;
// Version, DCID length and SCID length bytes behind the first byte.
constexpr size_t KVR_LONG_HEADER_MIN = 7;
// Length is built at a fixed two bytes, so it can be patched in place after the payload is
// written. A 2-byte varint holds at most 0x3fff.
constexpr size_t KVR_LENGTH_FIELD_LEN = 2;



// One length-prefixed CID of a long header: at most 20 bytes, and the
// datagram must hold it (plus min_after bytes that must follow it).
bool read_long_cid(kvr_reader &r, kvr_cid_t *cid, size_t min_after, uint8_t &len) {
    // With a length of 8 and min_after 1, 9 bytes must remain. len is set even when the CID is
    // then refused, and the callers log it.
    if (!r.u8(len) || len > KVR_MAX_CID_LEN || size_t{len} + min_after > r.remaining()) {
        return false;
    }
    // Clears the whole record, so no old path ID or CID bytes survive behind the new ones.
    std::memset(cid, 0, sizeof(*cid));
    cid->cid_len = len;
    return r.copy(cid->cid_buf, len);
}

bool version_supported(const kvr_packet_parse_ctx_t *ctx, uint32_t wire) {
    // Being listed is not enough: the version must also be one of the two that
    // kvr_gen_long_packet_header can build.
    if (wire != kvr_proto_version_value[KVR_VERSION_V1] && wire != kvr_proto_version_value[KVR_IDRAFT_VER_29]) {
        return false;
    }
    // Caps the walk at KVR_MAX_SUPPORT_VERSIONS entries, whatever count the caller gives. A null
    // list supports nothing.
    const uint32_t n =
        ctx->support_version_count < KVR_MAX_SUPPORT_VERSIONS ? ctx->support_version_count : KVR_MAX_SUPPORT_VERSIONS;
    for (uint32_t i = 0; ctx->support_version_list != nullptr && i < n; i++) {
        if (ctx->support_version_list[i] == wire) {
            return true;
        }
    }
    return false;
}

// Offset of the reader's position in the packet: the bytes of buf in front of it.
size_t pkt_offset(const kvr_packet_in_t *pi, const kvr_reader &r) { return kvr_reader(pi->buf, r.pos()).remaining(); }

// Initial, 0-RTT and Handshake: token (Initial), Length, packet-number offset.
kvr_int_t parse_protected_long(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *pi, kvr_pkt_type_t type) {
    kvr_log_t *log = ctx->log;
    pi->pi_pkt.pkt_type = type;
    pi->pi_pkt.pkt_pns = kvr_packet_type_to_pns(type);
    if (type == KVR_PTYPE_INIT) {
        kvr_log(log, KVR_LOG_DEBUG, "|packet parse|initial|");
    } else if (type == KVR_PTYPE_0RTT) {
        kvr_log(log, KVR_LOG_DEBUG, "|packet parse|0-RTT|");
    }

    // Anti-amplification: a client Initial must come in a full-size
    // datagram. A smaller one is dropped, not a connection error, since
    // anyone can send it.
    if (type == KVR_PTYPE_INIT && ctx->is_server && pi->datagram_size < KVR_MIN_INITIAL_DATAGRAM) {
        kvr_log(log, KVR_LOG_ERROR, "|initial size too small|%z|", pi->datagram_size);
        return -KVR_EILLPKT;
    }

    kvr_reader r = kvr_packet_in_reader(pi);
    if (type == KVR_PTYPE_INIT) {
        uint64_t token_len = 0;
        const unsigned char *token = nullptr;
        // Compared as a 64-bit value, so the cast to size_t below cannot cut off high bits.
        if (!r.varint(token_len) || token_len > r.remaining()) {
            kvr_log(log, KVR_LOG_ERROR, "|token length err|%ui|", token_len);
            return -KVR_EILLPKT;
        }
        if (token_len > KVR_MAX_TOKEN_LEN) {
            kvr_log(log, KVR_LOG_ERROR, "|token length exceed KVR_MAX_TOKEN_LEN|%ui|", token_len);
            return -KVR_EILLPKT;
        }
        if (!r.bytes(token, static_cast<size_t>(token_len))) {
            return -KVR_EILLPKT;
        }
        // A client steps over the token bytes but leaves ctx->token alone, as that field carries a
        // verified Retry token there.
        if (ctx->is_server) {
            ctx->token = token;
            ctx->token_len = static_cast<size_t>(token_len);
        }
    }

    uint64_t length = 0;
    kvr_reader body;
    // A Length beyond the remaining bytes becomes SIZE_MAX, which makes sub fail. A plain cast
    // could wrap where size_t has 32 bits: 2^32 + 10 would pass as 10.
    if (!r.varint(length) || !r.sub(body, length > r.remaining() ? SIZE_MAX : static_cast<size_t>(length))) {
        if (type == KVR_PTYPE_HSK) {
            kvr_log(log, KVR_LOG_ERROR, "|length err|");
        } else {
            kvr_log(log, KVR_LOG_ERROR, "|length err|%ui|", length);
        }
        return -KVR_EILLPKT;
    }
    // Narrows the packet to the bytes that Length covers, packet number included. With Length 50
    // and 1000 bytes left, last is pos + 50, and what follows belongs to the next packet in the
    // datagram.
    pi->pos = body.pos();
    pi->last = body.end();
    pi->pi_pkt.length = length;
    // Counted from buf, not from pos, because kvr_packet_parse_pkt_num starts again at buf.
    pi->pi_pkt.pkt_num_offset = pkt_offset(pi, body);
    kvr_log(log, KVR_LOG_DEBUG, "|success|Length:%ui|", length);
    return 0;
}

}  // namespace

/* ---- Building ---- */

int kvr_write_packet_number(unsigned char *buf, kvr_packet_number_t packet_number, unsigned char packet_number_bits) {
    // Fills from the last byte backwards. With packet_number_bits 1, n is 2 and 0x12345 is stored
    // as 0x23 0x45; the receiver restores the dropped high part from the largest number it has
    // seen.
    const int n = (packet_number_bits & KVR_PN_LEN_MASK) + 1;
    for (int i = n - 1; i >= 0; i--) {
        buf[i] = static_cast<unsigned char>(packet_number);
        packet_number >>= 8;
    }
    return n;
}

size_t kvr_short_packet_header_size(unsigned char dcid_len, unsigned char pktno_bits) {
    // The 2 is the first byte plus the one that pktno_bits leaves out of the packet number. A DCID
    // of 8 and pktno_bits 1 give 11: 1 + 8 + 2.
    return size_t{dcid_len} + pktno_bits + 2;
}

size_t kvr_long_packet_header_size(unsigned char dcid_len, unsigned char scid_len, size_t token_len,
                                   unsigned char pktno_bits, kvr_pkt_type_t type) {
    // The 10 is made of the first byte, 4 version bytes, 2 CID length bytes, the 2-byte Length and
    // the one packet number byte that pktno_bits leaves out. An Initial with two 8-byte CIDs,
    // pktno_bits 1 and no token takes 27 + 1 = 28, the last one for the zero token length.
    size_t n = size_t{dcid_len} + scid_len + pktno_bits + 10;
    if (type == KVR_PTYPE_INIT) {
        n += token_len + kvr_put_varint_len(token_len);
    }
    return n;
}

// The type and packet number come from po_pkt, so both must be set before the call. The header
// goes to the start of the buffer and must therefore be built before any frame. It returns the
// header length but does not add it to po_used_size.
int kvr_gen_long_packet_header(kvr_packet_out_t *packet_out, const unsigned char *dcid, unsigned char dcid_len,
                               const unsigned char *scid, unsigned char scid_len, const unsigned char *token,
                               size_t token_len, kvr_proto_version_t ver, unsigned char pktno_bits) {
    const kvr_pkt_type_t type = packet_out->po_pkt.pkt_type;
    // A pktno_bits above 3 would spill into the bits next to the packet number length.
    if ((type != KVR_PTYPE_INIT && type != KVR_PTYPE_0RTT && type != KVR_PTYPE_HSK) || pktno_bits > KVR_PN_LEN_MASK) {
        return -KVR_EPARAM;
    }
    size_t room = kvr_get_po_remained_size(packet_out);
    if (ver != KVR_VERSION_V1 && ver != KVR_IDRAFT_VER_29) {
        return -KVR_EPROTO;
    }
    // Checked before the first write, so a packet that is too small keeps its bytes.
    if (kvr_long_packet_header_size(dcid_len, scid_len, token_len, pktno_bits, type) > room) {
        return -KVR_ENOBUF;
    }
    if (scid_len < 3) {
        return -KVR_EILLPKT;
    }

    // The header starts the packet: write it at po_buf.
    kvr_writer w(packet_out->po_buf, room);
    unsigned char *length_field = nullptr;
    // 0xc0 sets the long header and fixed bits, and the type goes into bits 4 and 5. A type value
    // of 2 with pktno_bits 1 gives 0xe1.
    bool ok = w.u8(0xc0 | (static_cast<unsigned>(type) << 4) | pktno_bits) &&
              w.bytes(kvr_proto_version_field[ver], 4) && w.u8(dcid_len) && w.bytes(dcid, dcid_len) &&
              w.u8(scid_len) && w.bytes(scid, scid_len);
    if (ok && type == KVR_PTYPE_INIT) {
        ok = w.varint(token_len) && w.bytes(token, token_len);
    }
    // Length is filled in once the payload is known; 0x4000 keeps the
    // placeholder a valid 2-byte varint.
    ok = ok && w.reserve(length_field, KVR_LENGTH_FIELD_LEN);
    unsigned char *pn = nullptr;
    ok = ok && w.reserve(pn, size_t{pktno_bits} + 1);
    if (!ok) {
        return -KVR_ENOBUF;
    }
    length_field[0] = 0x40;
    length_field[1] = 0x00;
    kvr_write_packet_number(pn, packet_out->po_pkt.pkt_num, pktno_bits);
    // kvr_long_packet_update_length finds the Length field by stepping back two bytes from here,
    // so nothing may come between the two.
    packet_out->po_ppktno = pn;
    packet_out->po_payload = w.pos();
    return static_cast<int>(w.written());
}

int kvr_gen_short_packet_header(kvr_packet_out_t *packet_out, const unsigned char *dcid, unsigned int dcid_len,
                                unsigned char packet_number_bits, kvr_packet_number_t packet_number,
                                unsigned char key_phase) {
    // This check must come before the cast below, where a dcid_len of 264 would turn into 8.
    if (dcid_len > KVR_MAX_CID_LEN || packet_number_bits > KVR_PN_LEN_MASK) {
        return -KVR_EPARAM;
    }
    const size_t need = kvr_short_packet_header_size(static_cast<unsigned char>(dcid_len), packet_number_bits);
    const size_t room = kvr_get_po_remained_size(packet_out);
    if (need > room) {
        return -KVR_ENOBUF;
    }
    kvr_writer w(packet_out->po_buf, room);
    unsigned char *pn = nullptr;
    // The spin bit is always written set.
    const unsigned char b0 =
        KVR_FIXED_BIT | KVR_SPIN_BIT | packet_number_bits | (key_phase != 0 ? KVR_KEY_PHASE_BIT : 0);
    if (!(w.u8(b0) && w.bytes(dcid, dcid_len) && w.reserve(pn, size_t{packet_number_bits} + 1))) {
        return -KVR_ENOBUF;
    }
    kvr_write_packet_number(pn, packet_number, packet_number_bits);
    packet_out->po_ppktno = pn;
    packet_out->po_payload = w.pos();
    // Unlike the long header, which reads the type from po_pkt, this one sets it. The short header
    // update functions refuse or ignore the packet without it.
    packet_out->po_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
    return static_cast<int>(need);
}

void kvr_long_packet_update_length(kvr_packet_out_t *packet_out) {
    const kvr_pkt_type_t type = packet_out->po_pkt.pkt_type;
    if ((type != KVR_PTYPE_INIT && type != KVR_PTYPE_0RTT && type != KVR_PTYPE_HSK) || packet_out->po_ppktno == nullptr) {
        return;
    }
    // Length runs from the packet number to the end of the used bytes, so po_used_size must
    // already include the header and payload.
    const unsigned char *end = packet_out->po_buf + packet_out->po_used_size;
    // Proves that the packet number lies within the used bytes and that a whole long header start
    // and Length field fit in front of it, so the two writes below stay inside the buffer.
    if (end < packet_out->po_ppktno ||
        packet_out->po_ppktno < packet_out->po_buf + KVR_LONG_HEADER_MIN + KVR_LENGTH_FIELD_LEN) {
        return;
    }
    const size_t len = static_cast<size_t>(end - packet_out->po_ppktno);
    if (len > 0x3fff) {
        return;  // cannot happen with a KVR_PACKET_OUT_BUF_CAP buffer
    }
    unsigned char *field = packet_out->po_ppktno - KVR_LENGTH_FIELD_LEN;
    // The 0x40 marks a 2-byte varint. A len of 1200, or 0x4b0, is stored as 0x44 0xb0.
    field[0] = static_cast<unsigned char>(0x40 | (len >> 8));
    field[1] = static_cast<unsigned char>(len);
}

void kvr_short_packet_update_key_phase(kvr_packet_out_t *packet_out, int key_phase) {
    if (packet_out->po_pkt.pkt_type != KVR_PTYPE_SHORT_HEADER) {
        return;
    }
    // Call this before header protection is applied, which masks this bit.
    if (key_phase != 0) {
        packet_out->po_buf[0] |= KVR_KEY_PHASE_BIT;
    } else {
        packet_out->po_buf[0] &= static_cast<unsigned char>(~KVR_KEY_PHASE_BIT);
    }
}

kvr_int_t kvr_short_packet_update_dcid(kvr_packet_out_t *po, const kvr_cid_t *dcid) {
    if (po->po_pkt.pkt_type != KVR_PTYPE_SHORT_HEADER || dcid == nullptr || dcid->cid_len > KVR_MAX_CID_LEN ||
        po->po_ppktno == nullptr || po->po_ppktno < po->po_buf + 1) {
        return -KVR_EPARAM;
    }
    unsigned char *old_dcid = po->po_buf + 1;
    // A short header does not store its DCID length, so it is measured as the gap between the
    // first byte and the packet number.
    const size_t old_len = static_cast<size_t>(po->po_ppktno - old_dcid);
    if (old_len == dcid->cid_len) {
        std::memcpy(old_dcid, dcid->cid_buf, old_len);
        return 0;
    }

    // Another length: move everything behind the DCID and every position
    // recorded inside the packet.
    const size_t tail_off = 1 + old_len;
    if (po->po_used_size < tail_off) {
        return -KVR_EPARAM;
    }
    const size_t tail_len = po->po_used_size - tail_off;
    const size_t new_used = 1 + size_t{dcid->cid_len} + tail_len;
    // Only a growing packet must respect po_reserved_size; a shorter DCID just frees space. The
    // capacity check after it applies to both.
    if (new_used > po->po_used_size && new_used + po->po_reserved_size > po->po_buf_size) {
        return -KVR_ENOBUF;
    }
    if (new_used > po->po_buf_cap) {
        return -KVR_ENOBUF;
    }
    // The tail moves first, or a longer DCID would overwrite the packet number. The two ranges can
    // overlap, hence memmove.
    std::memmove(po->po_buf + 1 + dcid->cid_len, po->po_buf + tail_off, tail_len);
    std::memcpy(old_dcid, dcid->cid_buf, dcid->cid_len);

    // Going from an 8-byte to a 12-byte DCID gives a delta of 4: tail_off is 9, so a packet number
    // at offset 9 moves to 13. Null pointers and positions in front of tail_off, such as an offset
    // of 0, stay as they are.
    const ptrdiff_t delta = static_cast<ptrdiff_t>(dcid->cid_len) - static_cast<ptrdiff_t>(old_len);
    auto shift_ptr = [&](unsigned char *&p) {
        if (p != nullptr && p >= po->po_buf + tail_off) {
            p += delta;
        }
    };
    auto shift_off = [&](uint32_t &off) {
        if (off >= tail_off) {
            off = static_cast<uint32_t>(static_cast<ptrdiff_t>(off) + delta);
        }
    };
    shift_ptr(po->po_ppktno);
    shift_ptr(po->po_payload);
    shift_ptr(po->po_padding);
    shift_off(po->po_ack_offset);
    for (auto &sf : po->po_stream_frames) {
        // Offsets in unused slots are left alone.
        if (sf.ps_is_used) {
            shift_off(sf.ps_type_offset);
            shift_off(sf.ps_length_offset);
        }
    }
    po->po_used_size = static_cast<uint32_t>(new_used);
    return 0;
}

void kvr_packet_update_reserved_bits(kvr_packet_out_t *packet_out, kvr_bool_t marking_on) {
    if (!marking_on || (packet_out->po_flag & KVR_POF_REINJECTED_REPLICA) == 0) {
        return;
    }
    // Setting one bit is enough for the pattern 1-0, because both generators leave the reserved
    // bits zero. Only the two types that kvr_packet_in_check_reinjected looks at are marked, and
    // this must come before header protection.
    if (packet_out->po_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER) {
        packet_out->po_buf[0] |= KVR_SHORT_REINJECTED;
    } else if (packet_out->po_pkt.pkt_type == KVR_PTYPE_0RTT) {
        packet_out->po_buf[0] |= KVR_LONG_REINJECTED;
    }
}

/* ---- Parsing ---- */

kvr_int_t kvr_packet_parse_long_header(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *pi) {
    kvr_log_t *log = ctx->log;
    // Long headers carry no path ID, so they count as path 0.
    pi->pi_path_id = 0;
    kvr_reader r = kvr_packet_in_reader(pi);
    uint8_t b0 = 0;
    uint32_t version = 0;
    if (r.remaining() < KVR_LONG_HEADER_MIN || !r.u8(b0) || !r.u32(version)) {
        return -KVR_EILLPKT;
    }

    // Version Negotiation is known by its version alone: its type bits are
    // random.
    kvr_pkt_type_t type;
    if (version == 0) {
        if (ctx->is_server) {
            kvr_log(log, KVR_LOG_DEBUG, "|server receive version negotiation packet|");
            return -KVR_EILLPKT;
        }
        type = KVR_PTYPE_VERSION_NEGOTIATION;
    } else {
        if ((b0 & KVR_FIXED_BIT) == 0) {
            kvr_log(log, KVR_LOG_DEBUG, "|long header with 0-value fixed bit|");
            return -KVR_EILLPKT;
        }
        type = static_cast<kvr_pkt_type_t>((b0 >> 4) & 0x03);
    }

    kvr_packet_t *pkt = &pi->pi_pkt;
    uint8_t len = 0;
    size_t size = r.remaining();
    // The extra byte asked for is the SCID length that must follow the DCID.
    if (!read_long_cid(r, &pkt->pkt_dcid, 1, len)) {
        kvr_log(log, KVR_LOG_ERROR, "|long header dcid len err|size:%d|cid_len:%d|", static_cast<int>(size), len + 1);
        return -KVR_EILLPKT;
    }
    size = r.remaining();
    if (!read_long_cid(r, &pkt->pkt_scid, 0, len)) {
        kvr_log(log, KVR_LOG_ERROR, "|long header scid len err|size:%d|cid_len:%d|", static_cast<int>(size), len + 1);
        return -KVR_EILLPKT;
    }
    // The type parsers called below start reading at pos, so it must already be behind the CIDs.
    pi->pos = r.pos();

    if ((type == KVR_PTYPE_HSK || type == KVR_PTYPE_RETRY || type == KVR_PTYPE_VERSION_NEGOTIATION) &&
        ctx->dcid_ok && ctx->long_cids_check != nullptr &&
        ctx->long_cids_check(ctx->hook_ud, &pkt->pkt_dcid, &pkt->pkt_scid) != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|invalid dcid or scid|");
        return -KVR_EILLPKT;
    }

    // A server settles its version on the first packet that gets this far; once ctx->version has
    // left KVR_IDRAFT_INIT_VER the block is skipped.
    if (ctx->is_server && ctx->version == KVR_IDRAFT_INIT_VER) {
        if (!version_supported(ctx, version)) {
            kvr_log(log, KVR_LOG_INFO, "|version not supported|v:%ui|", version);
            // Answering a small datagram would amplify a spoofed source.
            if (pi->datagram_size >= KVR_MIN_INITIAL_DATAGRAM) {
                ctx->version_negotiation = KVR_TRUE;
            }
            // The code is the same for both sizes, so the caller must look at version_negotiation
            // to know whether to answer: 1200 bytes set it, 1199 do not.
            return -KVR_EVERSION;
        }
        // version_supported has let only version 1 or draft 29 through to this conversion.
        ctx->version = kvr_proto_version_from_wire(version);
    }

    switch (type) {
    case KVR_PTYPE_INIT:
    case KVR_PTYPE_0RTT:
    case KVR_PTYPE_HSK:
        return parse_protected_long(ctx, pi, type);
    case KVR_PTYPE_RETRY:
        return kvr_packet_parse_retry(ctx, pi);
    case KVR_PTYPE_VERSION_NEGOTIATION:
        return kvr_packet_parse_version_negotiation(ctx, pi);
    default:
        return -KVR_EILLPKT;
    }
}

kvr_int_t kvr_packet_parse_short_header(kvr_packet_parse_ctx_t *ctx, kvr_packet_in_t *pi) {
    kvr_log_t *log = ctx->log;
    kvr_packet_t *pkt = &pi->pi_pkt;
    pkt->pkt_pns = KVR_PNS_APP_DATA;
    pkt->pkt_type = KVR_PTYPE_SHORT_HEADER;

    kvr_reader r = kvr_packet_in_reader(pi);
    // A short header does not state its CID length, so the length of our own CIDs decides where
    // the DCID ends. A packet of exactly cid_len + 1 bytes passes with length 0, and
    // kvr_packet_parse_pkt_num then refuses it.
    const size_t cid_len = ctx->local_cid_len;
    if (cid_len > KVR_MAX_CID_LEN || r.remaining() < cid_len + 1) {
        kvr_log(log, KVR_LOG_ERROR, "|cid len error|cid_len:%d|size:%d", static_cast<int>(cid_len),
                static_cast<int>(r.remaining()));
        return -KVR_EILLPKT;
    }
    uint8_t b0 = 0;
    if (!r.u8(b0)) {
        return -KVR_EILLPKT;
    }
    if ((b0 & KVR_FIXED_BIT) == 0) {
        kvr_log(log, KVR_LOG_ERROR, "|parse short header: fixed bit err|pos[0]:%d", b0);
        return -KVR_EILLPKT;
    }
    // Cleared before the hook runs, because the hook fills in path_id. Without a hook the path ID
    // stays 0.
    std::memset(&pkt->pkt_dcid, 0, sizeof(pkt->pkt_dcid));
    pkt->pkt_dcid.cid_len = static_cast<uint8_t>(cid_len);
    if (!r.copy(pkt->pkt_dcid.cid_buf, cid_len)) {
        return -KVR_EILLPKT;
    }

    if (ctx->short_dcid_check != nullptr && ctx->short_dcid_check(ctx->hook_ud, &pkt->pkt_dcid) != 0) {
        kvr_log(log, KVR_LOG_WARN, "|parse short header|invalid destination cid, pkt dcid: %s, conn scid: %s|",
                cid_hex(&pkt->pkt_dcid).s, cid_hex(ctx->local_scid).s);
        return -KVR_EILLPKT;
    }
    pi->pi_path_id = pkt->pkt_dcid.path_id;
    kvr_log(log, KVR_LOG_DEBUG, "|parse short header|path:%ui|pkt_dcid:%s|spin_bit:%ud|", pi->pi_path_id,
            cid_hex(&pkt->pkt_dcid).s, (b0 & KVR_SPIN_BIT) >> 5);
    pi->pos = r.pos();
    // With no Length field, a short header packet takes up all the remaining bytes, so no other
    // packet can follow it.
    pkt->length = r.remaining();
    pkt->pkt_num_offset = pkt_offset(pi, r);
    return 0;
}

kvr_packet_number_t kvr_packet_decode_pkt_num(kvr_packet_number_t largest, uint64_t truncated, size_t pn_len) {
    // Only 1 to 4 bytes can be on the wire; any other length returns the value unexpanded.
    if (pn_len < 1 || pn_len > 4) {
        return truncated;
    }
    // Past the largest number a peer may use nothing is decoded upwards;
    // expected stays within 64 bits.
    if (largest > KVR_MAX_PKT_NUM) {
        largest = KVR_MAX_PKT_NUM;
    }
    const uint64_t expected = largest + 1;
    const uint64_t win = uint64_t{1} << (8 * pn_len);
    const uint64_t hwin = win / 2;
    // Takes the high bits from the expected number and the low bits from the wire, which can land
    // one window off. With largest 0x1fe and the byte 0x02, expected is 0x1ff and the candidate
    // 0x102 lies more than half a window behind, so the result is 0x202. With largest 0x200 and
    // 0xff, the candidate 0x2ff is too far ahead and becomes 0x1ff.
    const uint64_t candidate = (expected & ~(win - 1)) | (truncated & (win - 1));
    // The second condition keeps the sum below 2^62.
    if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) {
        return candidate + win;
    }
    // Numbers above 2^62 - 1 do not exist: take the window below.
    if ((candidate > expected + hwin || candidate > KVR_MAX_PKT_NUM) && candidate >= win) {
        return candidate - win;
    }
    // A candidate that is too far ahead but smaller than one window also ends here, since
    // subtracting would wrap below zero: largest 0 and the byte 0xff give 255.
    return candidate;
}

kvr_int_t kvr_packet_parse_pkt_num(kvr_packet_in_t *pi, kvr_packet_number_t largest) {
    if (pi->buf == nullptr) {
        return -KVR_EILLPKT;
    }
    kvr_reader r(pi->buf, pi->buf_size);
    uint8_t b0 = 0;
    if (!r.u8(b0)) {
        return -KVR_EILLPKT;
    }
    const size_t pn_len = (b0 & KVR_PN_LEN_MASK) + 1;
    // The number must fit the packet's own length, not just the buffer, or bytes of a following
    // packet could be read as part of it.
    if (pn_len > pi->pi_pkt.length) {
        return -KVR_EILLPKT;
    }
    // Starts over at the first byte, because pkt_num_offset counts from there.
    r = kvr_reader(pi->buf, pi->buf_size);
    uint64_t truncated = 0;
    if (!r.skip(pi->pi_pkt.pkt_num_offset) || !r.uint_n(truncated, pn_len)) {
        return -KVR_EILLPKT;
    }
    pi->pi_pkt.pkt_num = kvr_packet_decode_pkt_num(largest, truncated, pn_len);
    return 0;
}

void kvr_packet_in_check_reinjected(kvr_packet_in_t *pi, kvr_bool_t marking_on) {
    if (!marking_on || pi->buf == nullptr || pi->buf_size == 0) {
        return;
    }
    const unsigned char b0 = pi->buf[0];
    // Both reserved bits are compared, so 1-1 is not taken for the mark: a short header with 0x18
    // set does not match 0x10. The flag is only ever added here.
    if ((pi->pi_pkt.pkt_type == KVR_PTYPE_0RTT && (b0 & KVR_LONG_RESERVED_MASK) == KVR_LONG_REINJECTED) ||
        (pi->pi_pkt.pkt_type == KVR_PTYPE_SHORT_HEADER && (b0 & KVR_SHORT_RESERVED_MASK) == KVR_SHORT_REINJECTED)) {
        pi->pi_flag |= KVR_PIF_REINJECTED_REPLICA;
    }
}

/* ---- Connection IDs without a connection ---- */

kvr_int_t kvr_packet_parse_cid(kvr_cid_t *dcid, kvr_cid_t *scid, uint8_t cid_len, const unsigned char *buf,
                               size_t size) {
    if (size == 0 || buf == nullptr || dcid == nullptr || scid == nullptr || cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    // Below 0x40 both the long header and the fixed bit are clear. A long header without the fixed
    // bit still passes, as Version Negotiation may look like that.
    if (buf[0] < KVR_FIXED_BIT) {
        return -KVR_EILLPKT;
    }
    kvr_reader r(buf, size);
    if (buf[0] & KVR_LONG_HEADER_BIT) {
        // The 5 bytes skipped are the first byte and the version, which is not checked here.
        if (size < KVR_LONG_HEADER_MIN || !r.skip(5)) {
            return -KVR_EILLPKT;
        }
        // Read into locals first, so a bad SCID leaves both outputs untouched. Only the length and
        // bytes are copied out, and the caller's other fields, such as path_id, keep their values.
        kvr_cid_t d, s;
        uint8_t len = 0;
        if (!read_long_cid(r, &d, 1, len) || !read_long_cid(r, &s, 0, len)) {
            return -KVR_EILLPKT;
        }
        dcid->cid_len = d.cid_len;
        std::memcpy(dcid->cid_buf, d.cid_buf, d.cid_len);
        scid->cid_len = s.cid_len;
        std::memcpy(scid->cid_buf, s.cid_buf, s.cid_len);
        return 0;
    }
    // The first byte needs room too, so an 8-byte CID takes a size of at least 9. A short header
    // has no SCID, and scid is left as it was.
    if (cid_len >= size || !r.skip(1) || !r.copy(dcid->cid_buf, cid_len)) {
        return -KVR_EILLPKT;
    }
    dcid->cid_len = cid_len;
    return 0;
}
