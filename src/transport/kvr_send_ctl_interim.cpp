// The few send-controller and path-buffer operations the send queue relies
// on, in their plain form until the send controller and paths bring theirs;
// those replace this file.
#include <kavri/kavri.h>

#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_path.h"
#include "src/transport/kvr_send_ctl.h"
#include "src/transport/kvr_send_queue.h"

void kvr_send_ctl_decrease_inflight(kvr_connection_t *conn, kvr_packet_out_t *po) {
    if ((po->po_flag & KVR_POF_IN_FLIGHT) == 0 || !kvr_frame_types_ack_eliciting(po->po_frame_types)) {
        return;
    }
    kvr_path_ctx_t *path = kvr_conn_find_path_by_path_id(conn, po->po_path_id);
    kvr_send_ctl_t *ctl = path != nullptr ? path->path_send_ctl : nullptr;
    po->po_flag &= ~KVR_POF_IN_FLIGHT;
    if (ctl == nullptr) {
        return;
    }
    auto sub = [](uint32_t &v, uint32_t n) { v = v > n ? v - n : 0; };
    sub(ctl->ctl_bytes_ack_eliciting_inflight[po->po_pkt.pkt_pns], po->po_used_size);
    sub(ctl->ctl_bytes_in_flight, po->po_used_size);
    if ((po->po_flag & KVR_POF_INFLIGHT_CANCELED) != 0) {
        po->po_flag &= ~KVR_POF_INFLIGHT_CANCELED;
        ctl->ctl_app_limited = ctl->ctl_delivered + ctl->ctl_bytes_in_flight;
        if (ctl->ctl_app_limited == 0) {
            ctl->ctl_app_limited = 1;
        }
    }
}

void kvr_send_ctl_set_loss_detection_timer(kvr_send_ctl_t *send_ctl) {
    // No timer to arm before the controller has one.
    (void)send_ctl;
}
