// One controller instance driven straight through its table on a virtual
// clock, with outgoing packets reduced to what controllers read.
#ifndef KVR_TESTS_CONGESTION_CONTROL_CC_HARNESS_H
#define KVR_TESTS_CONGESTION_CONTROL_CC_HARNESS_H

#include <kavri/kavri.h>

#include <cstdint>
#include <vector>

#include "src/transport/wire/kvr_packet_out.h"
#include "tests/support/kvr_test_clock.h"

// Holds the controller's state as raw bytes, sized by the table's own size function. The clock is
// declared before the scope that refers to it, so it is built first and destroyed last, and the
// controller is initialised after both.
struct cc_harness {
    const kvr_cong_ctrl_callback_t *cb;
    std::vector<unsigned char> state;
    kvr_test_clock clock;
    kvr_test_clock_scope scope{clock};

    explicit cc_harness(const kvr_cong_ctrl_callback_t *table, kvr_cc_params_t params = {},
                        kvr_send_ctl_t *send_ctl = nullptr)
        : cb(table), state(table->kvr_cong_ctl_size()) {
        cb->kvr_cong_ctl_init(cong(), send_ctl, params);
    }

    // Null for a controller that reports a state size of 0.
    void *cong() { return state.empty() ? nullptr : state.data(); }
    // T must be the state type of the controller behind the table; the cast checks nothing.
    template <typename T>
    T *as() {
        return reinterpret_cast<T *>(state.data());
    }

    kvr_usec_t now() const { return clock.now(); }
    void at(kvr_usec_t t) { clock.advance_to(t); }

    void ack(kvr_usec_t sent_time, uint32_t size) { ack_at(clock.now(), sent_time, size); }
    // An ACK processed at a time of the caller's choosing, earlier ones too.
    void ack_at(kvr_usec_t ack_time, kvr_usec_t sent_time, uint32_t size) {
        // Fields other than sent time and size stay zero. The packet lives on the stack, so it is
        // valid only during the call.
        kvr_packet_out_t po{};
        po.po_sent_time = sent_time;
        po.po_used_size = size;
        cb->kvr_cong_ctl_on_ack(cong(), &po, ack_time);
    }
    void lost(kvr_usec_t sent_time) { cb->kvr_cong_ctl_on_lost(cong(), sent_time); }
    void reset() { cb->kvr_cong_ctl_reset_cwnd(cong()); }
    void restart_from_idle(uint64_t arg) { cb->kvr_cong_ctl_restart_from_idle(cong(), arg); }

    uint64_t cwnd() { return cb->kvr_cong_ctl_get_cwnd(cong()); }
    bool in_slow_start() { return cb->kvr_cong_ctl_in_slow_start(cong()) != 0; }
    bool in_recovery() { return cb->kvr_cong_ctl_in_recovery(cong()) != 0; }
};

#endif
