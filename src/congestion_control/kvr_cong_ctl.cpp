/*
 * Checks a controller's callback table and picks the one to run, falling back to Cubic only when
 * no initialiser is set.
 */
#include "src/congestion_control/kvr_cong_ctl.h"

bool kvr_cong_ctl_callback_is_valid(const kvr_cong_ctrl_callback_t *cb) {
    if (cb == nullptr) {
        return false;
    }
    const bool has_init = cb->kvr_cong_ctl_init != nullptr || cb->kvr_cong_ctl_init_bbr != nullptr;
    return has_init && cb->kvr_cong_ctl_size != nullptr && cb->kvr_cong_ctl_get_cwnd != nullptr &&
           cb->kvr_cong_ctl_in_slow_start != nullptr && cb->kvr_cong_ctl_in_recovery != nullptr &&
           cb->kvr_cong_ctl_restart_from_idle != nullptr;
}

const kvr_cong_ctrl_callback_t *kvr_cong_ctl_choose(const kvr_cong_ctrl_callback_t *settings_cb) {
    // Tested before validation, which would reject a table without initialisers and give NULL
    // instead of Cubic.
    if (settings_cb == nullptr ||
        (settings_cb->kvr_cong_ctl_init == nullptr && settings_cb->kvr_cong_ctl_init_bbr == nullptr)) {
        return &kvr_cubic_cb;
    }
    return kvr_cong_ctl_callback_is_valid(settings_cb) ? settings_cb : nullptr;
}
