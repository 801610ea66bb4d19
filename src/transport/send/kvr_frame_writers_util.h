// What the frame writers share: the frame context of the sending side, the
// debug re-parse of finished packets and the one-frame packet helper.
#ifndef KVR_TRANSPORT_SEND_FRAME_WRITERS_UTIL_H
#define KVR_TRANSPORT_SEND_FRAME_WRITERS_UTIL_H

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/conn/kvr_token.h"

namespace kvr_frame_writers_util {

constexpr unsigned char kPktnoBits = 3;  // 4-byte packet numbers
constexpr uint64_t kAppErrorBit = uint64_t{1} << 63;
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

// The decoders' context, with the receive-timestamp pair seen from the
// sending side: our exponent, the peer's limit per ACK.
inline kvr_frame_ctx_t frame_ctx(const kvr_connection_t *conn) {
    kvr_frame_ctx_t c = kvr_conn_frame_ctx(conn);
    c.receive_timestamps_exponent = conn->local_settings.receive_timestamps_exponent;
    c.max_receive_timestamps_per_ack = conn->remote_settings.max_receive_timestamps_per_ack;
    return c;
}

// Debug builds re-parse every packet a writer finished.
inline void checked(kvr_connection_t *conn, const kvr_packet_out_t *po) {
#ifndef NDEBUG
    kvr_packet_out_self_check(conn, po);
#else
    (void)conn;
    (void)po;
#endif
}

inline kvr_send_queue_t *sndq(kvr_connection_t *conn) { return conn->conn_send_queue; }

inline void to_high_pri(kvr_connection_t *conn, kvr_packet_out_t *po) {
    kvr_send_queue_move_to_high_pri(&po->po_list, sndq(conn));
}

inline void bind_path(kvr_packet_out_t *po, uint64_t path_id, uint8_t why) {
    po->po_path_id = path_id;
    po->po_path_flag |= why;
}

// One frame into a new packet of pkt_type: gen writes it (its size, or a
// negative code) and fx applies the writer's own effects. A packet left
// without frames goes back. no_room is the result for a frame that does not
// fit.
template <typename Gen, typename Fx>
inline kvr_int_t write_one_frame(kvr_connection_t *conn, kvr_pkt_type_t pkt_type, bool high_pri, kvr_int_t no_room,
                          const char *gen_error, Gen &&gen, Fx &&fx) {
    kvr_packet_out_t *po = kvr_write_new_packet(conn, pkt_type);
    if (po == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_new_packet error|");
        return -KVR_EWRITE_PKT;
    }
    const int ret = gen(po);
    if (ret < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "%s", gen_error);
        kvr_maybe_recycle_packet_out(po, conn);
        return no_room;
    }
    po->po_used_size += static_cast<uint32_t>(ret);
    fx(po);
    if (high_pri) {
        to_high_pri(conn, po);
    }
    checked(conn, po);
    return 0;
}

inline constexpr auto no_effect = [](kvr_packet_out_t *) {};

}  // namespace kvr_frame_writers_util

#endif
