/*
 * Writes multipath frames into an outgoing packet and reads them from a received one. Where a
 * generator checks its input, it does so before encoding; the fields then go through a
 * frame_writer over the packet's remaining room, and finish_gen gets the writer with the frame
 * bit. The abandon and status parsers decode into locals through a reader of their own, fill the
 * caller's outputs only once the fields are accepted, and end in finish_parse or refuse. The other
 * parsers leave this to shared helpers.
 */
#include "src/transport/wire/kvr_frame_codec_util.h"

using namespace kvr_frame_codec_util;

// Multipath frames.

int kvr_gen_path_abandon_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t path_id, uint64_t error_code) {
    if (conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    frame_writer w(po, po_room(po));
    // The closing zero is the reason length, which kvr_parse_path_abandon_frame reads as its
    // fourth integer.
    w.vint_n(KVR_FT_PATH_ABANDON, 4).vint(path_id).vint(error_code).vint(0);  // no reason phrase
    return finish_gen(po, w, KVR_FRAME_PATH_ABANDON);
}

int kvr_gen_path_status_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, uint64_t path_id,
                              uint64_t path_status_seq_num, uint64_t status) {
    if (conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    uint64_t type;
    kvr_frame_type_t bit;
    // The frame has no status field: the receiver learns the status from the frame type alone, so
    // type and bit must be chosen as a pair. An unknown status returns before the writer exists.
    switch (status) {
        case KVR_APP_PATH_STATUS_STANDBY:
            type = KVR_FT_PATH_STANDBY;
            bit = KVR_FRAME_PATH_STANDBY;
            break;
        case KVR_APP_PATH_STATUS_AVAILABLE:
            type = KVR_FT_PATH_AVAILABLE;
            bit = KVR_FRAME_PATH_AVAILABLE;
            break;
        case KVR_APP_PATH_STATUS_FROZEN:
            type = KVR_FT_PATH_FROZEN;
            bit = KVR_FRAME_PATH_FROZEN;
            break;
        default:
            return -KVR_EMP_PATH_STATE_ERROR;
    }
    frame_writer w(po, po_room(po));
    w.vint_n(type, 4).vint(path_id).vint(path_status_seq_num);
    return finish_gen(po, w, bit);
}

int kvr_gen_mp_new_conn_id_frame(kvr_packet_out_t *po, const kvr_cid_t *new_cid, uint64_t retire_prior_to,
                                 const unsigned char *sr_token, uint64_t path_id) {
    if (new_cid->cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    frame_writer w(po, po_room(po));
    w.vint_n(KVR_FT_MP_NEW_CONNECTION_ID, 4).vint(path_id).vint(new_cid->cid_seq_num).vint(retire_prior_to);
    w.u8(new_cid->cid_len).bytes(new_cid->cid_buf, new_cid->cid_len);
    if (sr_token != nullptr) {
        w.bytes(sr_token, KVR_STATELESS_RESET_TOKENLEN);
    }
    return finish_gen(po, w, KVR_FRAME_MP_NEW_CONNECTION_ID);
}

int kvr_gen_mp_retire_conn_id_frame(kvr_packet_out_t *po, uint64_t seq_num, uint64_t path_id) {
    frame_writer w(po, po_room(po));
    // On the wire the path ID comes before the sequence number, the reverse of the parameter
    // order.
    w.vint_n(KVR_FT_MP_RETIRE_CONNECTION_ID, 4).vint(path_id).vint(seq_num);
    return finish_gen(po, w, KVR_FRAME_MP_RETIRE_CONNECTION_ID);
}

int kvr_parse_path_abandon_frame(kvr_packet_in_t *pi, uint64_t *path_id, uint64_t *error_code,
                                 kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid, err, reason_len;
    // reason_len is compared at its full 64 bits before the cast, so a huge length cannot shrink
    // into a small skip. The phrase is not reported, but it must be stepped over for the reader to
    // end behind the frame.
    if (!read_varints(r, type, pid, err, reason_len) || reason_len > r.remaining() ||
        !r.skip(static_cast<size_t>(reason_len))) {
        return refuse(conn, fault::truncated);
    }
    *path_id = pid;
    *error_code = err;
    return finish_parse(pi, r, KVR_FRAME_PATH_ABANDON);
}

int kvr_parse_path_status_frame(kvr_packet_in_t *pi, uint64_t *path_id, uint64_t *path_status_seq_num,
                                uint64_t *path_status, kvr_frame_ctx_t *conn) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, pid, seq;
    if (!read_varints(r, type, pid, seq)) {
        return refuse(conn, fault::truncated);
    }
    uint64_t status;
    kvr_frame_type_t bit;
    // Reverses the mapping in kvr_gen_path_status_frame. A type without a status is refused before
    // the outputs are touched.
    switch (type) {
        case KVR_FT_PATH_STANDBY:
            status = KVR_APP_PATH_STATUS_STANDBY;
            bit = KVR_FRAME_PATH_STANDBY;
            break;
        case KVR_FT_PATH_AVAILABLE:
            status = KVR_APP_PATH_STATUS_AVAILABLE;
            bit = KVR_FRAME_PATH_AVAILABLE;
            break;
        case KVR_FT_PATH_FROZEN:
            status = KVR_APP_PATH_STATUS_FROZEN;
            bit = KVR_FRAME_PATH_FROZEN;
            break;
        default:
            return refuse(conn, fault::malformed);
    }
    *path_id = pid;
    *path_status_seq_num = seq;
    *path_status = status;
    return finish_parse(pi, r, bit);
}

int kvr_parse_mp_new_conn_id_frame(kvr_packet_in_t *pi, kvr_cid_t *new_cid, uint64_t *retire_prior_to,
                                   uint64_t *path_id, kvr_frame_ctx_t *conn) {
    return parse_new_cid_frame(pi, conn, KVR_FRAME_MP_NEW_CONNECTION_ID, new_cid, retire_prior_to, path_id);
}

int kvr_parse_mp_retire_conn_id_frame(kvr_packet_in_t *pi, uint64_t *seq_num, uint64_t *path_id,
                                      kvr_frame_ctx_t *conn) {
    uint64_t type;
    // The output pointers follow the wire order, path ID first; swapping them would give the
    // caller each value in the other's place.
    return parse_varint_frame(pi, conn, KVR_FRAME_MP_RETIRE_CONNECTION_ID, type, path_id, seq_num);
}

int kvr_parse_max_path_id_frame(kvr_packet_in_t *pi, uint64_t *max_path_id, kvr_frame_ctx_t *conn) {
    uint64_t type;
    return parse_varint_frame(pi, conn, KVR_FRAME_MAX_PATH_ID, type, max_path_id);
}
