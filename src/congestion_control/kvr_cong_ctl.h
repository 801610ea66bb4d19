// What the window-based controllers share, and the choice and check of the
// controller table a path's send controller is given.
#ifndef KVR_CONGESTION_CONTROL_CONG_CTL_H
#define KVR_CONGESTION_CONTROL_CONG_CTL_H

#include <kavri/kavri.h>

#include <cstdint>

// Window controllers count bytes in segments of a fixed size.
inline constexpr uint64_t KVR_CC_MSS = 1436;
inline constexpr uint64_t KVR_CC_INIT_CWND = 10 * KVR_CC_MSS;
inline constexpr uint64_t KVR_CC_MIN_CWND = 4 * KVR_CC_MSS;
inline constexpr uint64_t KVR_CC_MAX_INIT_CWND = 100 * KVR_CC_MSS;
inline constexpr uint64_t KVR_CC_MAX_MIN_CWND = 16 * KVR_CC_MSS;

// A window given in segments by the application, in bytes when it lies in
// [lo, hi], else the fallback. The product is 64-bit: a 32-bit one wraps for
// large counts and can land back inside the range.
constexpr uint64_t kvr_cc_window_from_segments(uint32_t segments, uint64_t lo, uint64_t hi, uint64_t fallback) {
    const uint64_t bytes = uint64_t{segments} * KVR_CC_MSS;
    return bytes >= lo && bytes <= hi ? bytes : fallback;
}

// True when the table fills every operation its callers use without a NULL
// check: the size, one of the two initialisers, the window, the slow-start
// and recovery tests and the restart from idle. A state size of 0 is valid.
bool kvr_cong_ctl_callback_is_valid(const kvr_cong_ctrl_callback_t *cb);

// The table a new path's controller runs: the settings' own copy, Cubic when
// that copy names no controller (both initialisers NULL), NULL when the copy
// lacks a required operation, so path creation fails instead of calling
// through a NULL slot later.
const kvr_cong_ctrl_callback_t *kvr_cong_ctl_choose(const kvr_cong_ctrl_callback_t *settings_cb);

#endif
