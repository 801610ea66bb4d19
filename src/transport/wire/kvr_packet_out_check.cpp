// The debug self-check of built packets: every frame a writer put in must
// parse back with the decoders the peer uses, in the layout the send queue
// relies on.
#include <kavri/kavri_errno.h>

#include <cstdio>
#include <cstdlib>

#include "src/common/kvr_malloc.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

[[noreturn]] void fail(const kvr_packet_out_t *po, const char *what, size_t at) {
    std::fprintf(stderr, "packet self-check: %s at %zu (used %u, frames 0x%llx)\n", what, at, po->po_used_size,
                 static_cast<unsigned long long>(po->po_frame_types));
    std::abort();
}

}  // namespace

void kvr_packet_out_self_check(kvr_connection_t *conn, const kvr_packet_out_t *po) {
    if (size_t{po->po_used_size} + KVR_AEAD_TAG_MAX > po->po_buf_cap) {
        fail(po, "no room for the tag", po->po_used_size);
    }
    if (po->po_payload == nullptr || po->po_payload < po->po_buf || po->po_payload > po->po_buf + po->po_used_size) {
        fail(po, "payload outside the packet", 0);
    }
    // The peer's view: its role is the other one, its exponent ours.
    kvr_frame_ctx_t ctx{};
    ctx.is_server = conn->conn_type != KVR_CONN_TYPE_SERVER;
    ctx.multipath_version = KVR_MULTIPATH_10;
    ctx.peer_ack_delay_exponent = conn->local_settings.ack_delay_exponent;
    ctx.local_max_datagram_frame_size = 65535;
    ctx.receive_timestamps_exponent = conn->local_settings.receive_timestamps_exponent;
    ctx.max_receive_timestamps_per_ack = KVR_MAX_ACK_TIMESTAMPS;
    ctx.create_time = conn->conn_create_time;

    kvr_packet_in_t pi{};
    pi.buf = po->po_buf;
    pi.buf_size = po->po_used_size;
    pi.pos = po->po_payload;
    pi.last = po->po_buf + po->po_used_size;
    pi.pi_pkt.pkt_pns = po->po_pkt.pkt_pns;
    pi.pi_pkt.pkt_type = po->po_pkt.pkt_type;
    pi.decode_payload_len = static_cast<size_t>(pi.last - pi.pos);

    constexpr kvr_frame_type_bit_t ack_bits = kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_ACK_MP);
    const unsigned char *last_start = nullptr;
    const unsigned char *ack_end_frame = nullptr;  // the last frame, or the one before a closing SID
    uint64_t last_type = 0;
    while (pi.pos < pi.last) {
        uint64_t type;
        if (kvr_vint_read(pi.pos, pi.last, &type) < 0) {
            fail(po, "unreadable frame type", static_cast<size_t>(pi.pos - po->po_buf));
        }
        const unsigned char *start = pi.pos;
        kvr_frame_fields_t fields{};
        const int ret = kvr_parse_frame_by_type(&pi, &ctx, type, &fields);
        kvr_free(fields.stream.data);
        if (ret == -KVR_EMALLOC) {
            return;  // the copy of the data failed, not the layout: nothing to judge
        }
        if (ret != 0 || pi.pos <= start || pi.pos > pi.last) {
            fail(po, "frame does not parse back", static_cast<size_t>(start - po->po_buf));
        }
        // The reserved tail may put a SID behind the ACK; nothing else may follow it.
        ack_end_frame = type == KVR_FT_SID ? last_start : start;
        last_start = start;
        last_type = type;
    }
    if ((po->po_frame_types & ack_bits) != 0) {
        const unsigned char *ack = po->po_buf + po->po_ack_offset;
        if (last_start != ack && !(last_type == KVR_FT_SID && ack_end_frame == ack)) {
            fail(po, "a frame follows the ACK", po->po_ack_offset);
        }
    }
    if ((po->po_flag & KVR_POF_STREAM_NO_LEN) != 0 &&
        !(last_type >= KVR_FT_STREAM && last_type <= 0x0f && (last_type & KVR_STREAM_FRAME_LEN) == 0)) {
        fail(po, "a frame follows a STREAM frame without Length", 0);
    }
    if ((pi.pi_frame_types & ~po->po_frame_types) != 0) {
        fail(po, "a frame without its bit", 0);
    }
}
