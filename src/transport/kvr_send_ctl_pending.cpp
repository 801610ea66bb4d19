// Send-controller operations that path creation and the schedulers call,
// in their plainest form until the send controller's own land. Each is weak,
// so the controller's definitions take over without touching this file.
#include <kavri/kavri.h>

#include "src/common/kvr_sat_math.h"
#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_packet_out.h"
#include "src/transport/kvr_path.h"
#include "src/transport/kvr_send_ctl.h"

#define KVR_PENDING __attribute__((weak))

// A zeroed controller with the initial RTT estimate and no congestion
// controller, so its window admits nothing.
KVR_PENDING kvr_send_ctl_t *kvr_send_ctl_create(kvr_path_ctx_t *path) {
    kvr_connection_t *conn = path->parent_conn;
    auto *ctl = static_cast<kvr_send_ctl_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_send_ctl_t)));
    if (ctl == nullptr) {
        return nullptr;
    }
    ctl->ctl_conn = conn;
    ctl->ctl_path = path;
    ctl->ctl_srtt = conn->conn_settings.initial_rtt;
    ctl->ctl_rttvar = conn->conn_settings.initial_rtt / 2;
    ctl->ctl_minrtt = KVR_SEND_CTL_MINRTT_NONE;
    ctl->sampler.send_ctl = ctl;
    kvr_timer_init(&ctl->path_timer_manager, conn->log, ctl);
    return ctl;
}

KVR_PENDING void kvr_send_ctl_destroy(kvr_send_ctl_t *send_ctl) {
    send_ctl->ctl_bytes_in_flight = 0;
    for (uint32_t &b : send_ctl->ctl_bytes_ack_eliciting_inflight) {
        b = 0;
    }
}

KVR_PENDING kvr_usec_t kvr_send_ctl_calc_pto(const kvr_send_ctl_t *send_ctl) {
    const kvr_usec_t var4 = kvr_mul_div_sat(send_ctl->ctl_rttvar, 4, 1);
    const kvr_usec_t ack_delay = kvr_mul_div_sat(send_ctl->ctl_conn->remote_settings.max_ack_delay, 1000, 1);
    return kvr_add_sat(kvr_add_sat(send_ctl->ctl_srtt, var4 > 1000 ? var4 : 1000), ack_delay);
}

KVR_PENDING bool kvr_send_packet_cwnd_allows(kvr_send_ctl_t *send_ctl, kvr_packet_out_t *packet_out,
                                             uint32_t schedule_bytes, kvr_usec_t) {
    const uint64_t need = kvr_add_sat(uint64_t{schedule_bytes} + send_ctl->ctl_bytes_in_flight, packet_out->po_used_size);
    return kvr_send_ctl_get_cwnd(send_ctl) >= need;
}
