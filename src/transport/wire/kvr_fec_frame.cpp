/*
 * Writes and reads the SID and repair-symbol frames, and works out from two bit masks which source
 * symbols are missing. The encoders put their bytes behind po_used_size through frame_writer and
 * set the frame bit in finish_gen; kvr_gen_repair_frame then moves po_used_size itself, while
 * kvr_gen_sid_frame returns its length and leaves that step to the caller. The decoders read
 * through a local cursor and commit it in finish_parse, so a frame refused before that point
 * leaves the packet position unchanged.
 */
#include "src/transport/wire/kvr_frame_codec_util.h"

using namespace kvr_frame_codec_util;

// FEC frames.

int kvr_check_gen_sid_param(const kvr_frame_ctx_t *conn, const kvr_packet_out_t *po) {
    // STREAM data without a Length field runs to the end of the packet, so a SID frame put behind
    // it would be read as stream data.
    if ((po->po_flag & KVR_POF_STREAM_NO_LEN) != 0) {
        kvr_log(log_of(conn), KVR_LOG_WARN,
                "|quic_fec|packet_out stream frame have no LEN bit, cannot support superaddition of other frame.|");
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    const int64_t ack_spc = (po->po_frame_types & kvr_frame_bit(KVR_FRAME_ACK)) != 0 ? KVR_ACK_SPACE : 0;
    // Signed 64-bit arithmetic lets an overfull packet show up as a negative number. With a
    // 1200-byte buffer, 1150 used and no ACK, 50 bytes are left and a reserve of 40 passes; at
    // 1170 used only 30 are left and it fails.
    const int64_t left = int64_t{po->po_buf_size} + ack_spc - int64_t{po->po_used_size};
    if (left < 0) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|quic_fec|po_used_size exceeds po_buf_size|po_used_size:%d|po_buf_size:%d|",
                po->po_used_size, po->po_buf_size);
        return -KVR_EPARAM;
    }
    if (po->po_reserved_size == 0) {
        if (conn != nullptr && conn->fec_encoder_configured) {
            kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|reserved size is zero");
        }
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    if (po->po_reserved_size > static_cast<uint64_t>(left)) {
        kvr_log(log_of(conn), KVR_LOG_ERROR,
                "|quic_fec|packet_out reserved buff are taken|po_frame:%d|po_buf_size:%d|po_used_size:%d|po_reserved_size:%d",
                static_cast<int>(po->po_frame_types), static_cast<int>(po->po_buf_size),
                static_cast<int>(po->po_used_size), static_cast<int>(po->po_reserved_size));
        return -KVR_EFEC_TOLERABLE_ERROR;
    }
    return 0;
}

// Success is a positive byte count, not 0, and po_used_size is still unchanged then: the caller
// has to add the count.
int kvr_gen_sid_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t block_num, uint64_t symbol_num) {
    int ret = kvr_check_gen_sid_param(conn, po);
    if (ret != 0) {
        return ret;
    }
    // The id packs 24 bits of block number above 8 bits of symbol number: block 5, symbol 3 gives
    // 1283. A symbol of 256 would spill into the block number.
    if (block_num > 0xFFFFFF || symbol_num > 0xFF) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|generate source payload id error.");
        return -KVR_EFEC_SYMBOL_ERROR;
    }
    const uint64_t src_payload_id = (block_num << 8) | symbol_num;
    // The check above measured the reserve against po_buf_size plus the ACK allowance, so the
    // capacity left is applied as a second bound.
    const size_t room = std::min<size_t>(po->po_reserved_size, kvr_get_po_cap_left(po));
    frame_writer w(po, room);
    w.vint_n(KVR_FT_SID, 4).u8(0).vint(src_payload_id);
    ret = finish_gen(po, w, KVR_FRAME_SID);
    if (ret == -KVR_ENOBUF) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|data length exceed packetout buffer.");
    }
    return ret;
}

int kvr_gen_repair_frame(const kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t fss_esi, uint64_t repair_idx,
                         const kvr_fec_repair_src_t *src) {
    if (po == nullptr || src == nullptr || repair_idx > KVR_MAX_REPAIR_IDX || src->repair_key_size < 0 ||
        src->repair_symbol_size < 1 || src->repair_symbol_size > KVR_MAX_RPR_SYMBOL_SEND) {
        kvr_log(log_of(conn), KVR_LOG_WARN,
                "|quic_fec|fec parameter error|repair_idx:%d|repair_key_size:%d|repair_symbol_size:%d|",
                static_cast<int>(repair_idx), static_cast<int>(src != nullptr ? src->repair_key_size : -1),
                static_cast<int>(src != nullptr ? src->repair_symbol_size : -1));
        return -KVR_EPARAM;
    }
    // An XOR code may come without a key; other codes need one. Missing material gets its own
    // error code, apart from the range errors above.
    if (src->fec_ele_bit_size <= 0 || (!src->is_xor && (src->repair_key == nullptr || src->repair_key_size == 0)) ||
        src->repair_symbol == nullptr) {
        kvr_log(log_of(conn), KVR_LOG_WARN, "No available repair key or repair symbol");
        return -KVR_EFEC_SYMBOL_ERROR;
    }
    // Repair frames may also use the reserved tail and the ACK allowance, which ordinary frames
    // must leave free.
    const size_t room = std::min<size_t>(po_room(po) + po->po_reserved_size + KVR_ACK_SPACE,
                                         kvr_get_po_cap_left(po));
    // A null key counts as empty whatever repair_key_size says, so no bytes are copied from it.
    const size_t key_size = src->repair_key != nullptr ? static_cast<size_t>(src->repair_key_size) : 0;
    const size_t sym_size = static_cast<size_t>(src->repair_symbol_size);
    frame_writer w(po, room);
    w.vint_n(KVR_FT_REPAIR_SYMBOL, 4).vint(src->fec_flow_id).vint(fss_esi).u8(static_cast<uint8_t>(repair_idx));
    w.vint(key_size).bytes(src->repair_key, key_size).vint(sym_size).bytes(src->repair_symbol, sym_size);
    const int ret = finish_gen(po, w, KVR_FRAME_REPAIR_SYMBOL);
    if (ret < 0) {
        return ret;
    }
    // The size moves here and 0 is returned, so the caller must not add the frame length again.
    po->po_used_size += static_cast<uint32_t>(ret);
    return 0;
}

int kvr_parse_sid_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *pi, uint64_t *src_payload_id, uint64_t *symbol_size) {
    kvr_reader r = kvr_packet_in_reader(pi);
    // Taken before the type is read: with a payload of 1000 bytes and a tail of 20, the source
    // symbol is the first 980 bytes.
    const size_t tail = r.remaining();  // this frame to the end of the payload
    uint64_t type, flow_id, spid;
    if (!r.varint(type)) {
        return refuse(conn, fault::truncated);
    }
    if (type != KVR_FT_SID) {
        return refuse(conn, fault::malformed);
    }
    if (!read_varints(r, flow_id, spid)) {
        return refuse(conn, fault::truncated);
    }
    // The source symbol is the payload in front of this frame.
    if (tail > pi->decode_payload_len) {
        return refuse(conn, fault::malformed);
    }
    *src_payload_id = spid;
    *symbol_size = pi->decode_payload_len - tail;
    return finish_parse(pi, r, KVR_FRAME_SID);
}

int kvr_parse_repair_frame(kvr_frame_ctx_t *conn, kvr_packet_in_t *pi, kvr_fec_rpr_frame_t *rpr_symbol) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, flow_id, block_id, symbol_idx, key_size, sym_size;
    if (!read_varints(r, type, flow_id, block_id, symbol_idx, key_size)) {
        return refuse(conn, fault::truncated);
    }
    // Block and symbol numbers are 32-bit in the FEC state: larger ones would alias.
    if (block_id > UINT32_MAX || symbol_idx > UINT32_MAX) {
        return refuse(conn, fault::malformed);
    }
    const unsigned char *key;
    const unsigned char *sym;
    // Sizes are compared as 64-bit values before the cast, so a huge one cannot be cut down to a
    // plausible size_t.
    if (key_size > r.remaining() || !r.bytes(key, static_cast<size_t>(key_size)) || !r.varint(sym_size) ||
        sym_size > r.remaining() || !r.bytes(sym, static_cast<size_t>(sym_size))) {
        return refuse(conn, fault::truncated);
    }
    rpr_symbol->block_id = static_cast<uint32_t>(block_id);
    rpr_symbol->symbol_idx = static_cast<uint32_t>(symbol_idx);
    rpr_symbol->repair_key_size = static_cast<uint32_t>(key_size);
    // Key and payload point at the received bytes and are not copied here, so they must be used
    // while the packet data lives.
    rpr_symbol->repair_key = key;
    rpr_symbol->payload_size = static_cast<uint32_t>(sym_size);
    rpr_symbol->payload = sym;
    // The frame is consumed before the two checks below: when they return an error, the outputs
    // are filled and the packet stands behind the frame.
    const int ret = finish_parse(pi, r, KVR_FRAME_REPAIR_SYMBOL);
    if ((pi->pi_flag & KVR_PIF_FEC_RECOVERED) != 0) {
        return -KVR_EFEC_TOLERABLE_ERROR;  // FEC never feeds on its own output
    }
    if (sym_size > KVR_MAX_RPR_SYMBOL_RECV) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|quic_fec|received repair symbol size is too large");
        return -KVR_EIGNORE_PKT;
    }
    return ret;
}

void kvr_get_lack_src_syb(const unsigned char *pm, const unsigned char *recv_mask, int m_size, uint8_t *syb_idx,
                          uint8_t *syb_num) {
    *syb_num = 0;
    *syb_idx = '0';
    // Ten bytes hold 80 bits, so index and count fit in uint8_t. Look at syb_num first: while it
    // is 0, syb_idx holds no symbol index.
    if (m_size < 1 || m_size > 10) {
        return;
    }
    for (int i = 0; i < m_size; i++) {
        // Differing bits are the missing symbols, numbered from the top bit of the first byte.
        // Masks 11100000 and 10100000 differ in the second bit, which gives index 1 and count 1.
        const unsigned diff = static_cast<unsigned>(pm[i] ^ recv_mask[i]);
        for (int b = 7; b >= 0; b--) {
            if ((diff >> b) & 1u) {
                if (*syb_num == 0) {
                    *syb_idx = static_cast<uint8_t>(i * 8 + (7 - b));
                }
                (*syb_num)++;
            }
        }
    }
}
