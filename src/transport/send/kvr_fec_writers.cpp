/*
 * Writes forward error correction data into outgoing packets: a source symbol's position into a
 * packet that carries stream data, and repair symbols into short-header packets of their own. Both
 * take their input from the connection's FEC control state, indexed by block mode, so the repair
 * keys and symbols must be in its buffers before repair packets are requested. The batch writer
 * calls the single-packet writer once per attempt and chains the results behind a list position
 * given by the caller.
 */
#include "src/transport/send/kvr_frame_writers_util.h"

using namespace kvr_frame_writers_util;

// ---- FEC frames ----

kvr_int_t kvr_write_sid_frame_to_one_packet(kvr_connection_t *conn, kvr_packet_out_t *po) {
    const kvr_fec_ctl_t *fec = conn->fec_ctl;
    const uint8_t mode = po->po_stream_fec_blk_mode;
    // Stays in place when there is no FEC state or the mode is out of range, and so ends as
    // -KVR_EWRITE_PKT below.
    int ret = -KVR_EPARAM;
    if (fec != nullptr && mode < KVR_FEC_BLOCK_MODES) {
        const kvr_frame_ctx_t ctx = frame_ctx(conn);
        ret = kvr_gen_sid_frame(&ctx, po, fec->fec_send_block_num[mode], fec->fec_send_symbol_num[mode]);
    }
    // Passed on unchanged and unlogged, with the packet's sizes untouched, so the caller can tell
    // it from a real write failure.
    if (ret == -KVR_EFEC_TOLERABLE_ERROR) {
        return ret;
    }
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_gen_sid_frame error|");
        return -KVR_EWRITE_PKT;
    }
    // The frame takes its bytes from the reserved tail.
    po->po_used_size += static_cast<uint32_t>(ret);
    po->po_reserved_size -= static_cast<size_t>(ret);
    checked(conn, po);
    return 0;
}

// Returns null on any failure; the caller then has no packet to release.
kvr_packet_out_t *kvr_write_one_repair_packet(kvr_connection_t *conn, uint64_t fss_esi, uint64_t repair_idx,
                                              uint8_t bm_idx) {
    kvr_fec_ctl_t *fec = conn->fec_ctl;
    if (fec == nullptr || bm_idx >= KVR_FEC_BLOCK_MODES || repair_idx >= KVR_REPAIR_LEN) {
        kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|kvr_gen_repair_frame error|");
        return nullptr;
    }
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|kvr_write_new_packet error|");
        return nullptr;
    }
    const kvr_fec_object_t &key = fec->fec_send_repair_key[bm_idx][repair_idx];
    const kvr_fec_object_t &sym = fec->fec_send_repair_symbols_buff[bm_idx][repair_idx];
    const kvr_fec_params_t &params = conn->conn_settings.fec_params;
    kvr_fec_repair_src_t src{};
    src.fec_flow_id = static_cast<uint64_t>(fec->fec_flow_id);
    src.fec_ele_bit_size = static_cast<int64_t>(params.fec_ele_bit_size);
    src.is_xor = params.fec_encoder_scheme == KVR_XOR_CODE;
    // An invalid key or symbol goes to the generator as null with size 0, never as a stale
    // payload.
    src.repair_key_size = key.is_valid ? static_cast<int64_t>(key.payload_size) : 0;
    src.repair_key = key.is_valid ? key.payload : nullptr;
    src.repair_symbol_size = sym.is_valid ? static_cast<int64_t>(sym.payload_size) : 0;
    src.repair_symbol = sym.is_valid ? sym.payload : nullptr;
    const kvr_frame_ctx_t ctx = frame_ctx(conn);
    if (kvr_gen_repair_frame(&ctx, po, fss_esi, repair_idx, &src) != 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|quic_fec|kvr_gen_repair_frame error|");
        kvr_maybe_recycle_packet_out(po, conn);
        return nullptr;
    }
    // Counts only packets whose frame was written.
    fec->fec_send_repair_num_total++;
    checked(conn, po);
    return po;
}

// Succeeds if at least one packet was written, so the caller may get fewer than it asked for.
kvr_int_t kvr_write_repair_packets(kvr_connection_t *conn, uint64_t fss_esi, kvr_list_head_t *prev,
                                   int repair_packet_num, uint8_t bm_idx) {
    if (repair_packet_num <= 0) {
        kvr_log(conn->log, KVR_LOG_WARN, "|current code rate is too low to generate repair packets.");
        return 0;
    }
    // The index moves on only with a packet written, so the indexes sent
    // stay dense from 0.
    uint64_t written = 0;
    // A failed attempt is used up but its index is retried: with 3 attempts and the second
    // failing, indexes 0 and 1 are written.
    for (int attempt = 0; attempt < repair_packet_num; attempt++) {
        kvr_packet_out_t *po = kvr_write_one_repair_packet(conn, fss_esi, written, bm_idx);
        if (po == nullptr) {
            continue;
        }
        // Unlink first, as a packet must not sit in two lists. Moving prev on keeps the packets in
        // index order; a fixed prev would reverse them.
        kvr_list_del_init(&po->po_list);
        kvr_list_add(&po->po_list, prev);
        prev = &po->po_list;
        written++;
    }
    if (written == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec| no repair packets inserted.");
        return -KVR_EFEC_SCHEME_ERROR;
    }
    return 0;
}
