/*
 * Checks how a controller table is accepted, replaced or refused. kvr_cong_ctl_choose hands back a
 * valid table unchanged, gives Cubic when the table has no initialiser or is null, and gives null
 * when an initialiser is set but a required operation is not. The application cases start from
 * app_table(), a small valid table, and alter a copy of it slot by slot.
 */
#include "src/congestion_control/kvr_cong_ctl.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/congestion_control/cc_harness.h"

namespace {

TEST(CongCtlChoice, ExportedTablesAreValid) {
    for (const kvr_cong_ctrl_callback_t *cb : {&kvr_cubic_cb, &kvr_reno_cb, &kvr_unlimited_cc_cb}) {
        EXPECT_TRUE(kvr_cong_ctl_callback_is_valid(cb));
        EXPECT_EQ(kvr_cong_ctl_choose(cb), cb);
    }
}

// Settings that name no controller run Cubic at its default window.
TEST(CongCtlChoice, NoControllerMeansCubic) {
    const kvr_cong_ctrl_callback_t zeroed{};
    EXPECT_EQ(kvr_cong_ctl_choose(&zeroed), &kvr_cubic_cb);
    EXPECT_EQ(kvr_cong_ctl_choose(nullptr), &kvr_cubic_cb);
    // Slots without an initialiser are still "no controller".
    kvr_cong_ctrl_callback_t partial{};
    partial.kvr_cong_ctl_get_cwnd = kvr_reno_cb.kvr_cong_ctl_get_cwnd;
    EXPECT_EQ(kvr_cong_ctl_choose(&partial), &kvr_cubic_cb);

    // Runs the chosen table as well as comparing its address. 14360 is ten segments of 1436 bytes.
    cc_harness h(kvr_cong_ctl_choose(&zeroed));
    EXPECT_EQ(h.cwnd(), 14360u);
}

// An application table: state size 0 and only the rate initialiser.
kvr_cong_ctrl_callback_t app_table() {
    kvr_cong_ctrl_callback_t cb{};
    // The lambdas capture nothing, so they convert to the plain function pointers the table holds.
    // Slots not assigned here stay null, and the table must still pass as valid.
    cb.kvr_cong_ctl_size = [] { return size_t{0}; };
    cb.kvr_cong_ctl_init_bbr = [](void *, kvr_sample_t *, kvr_cc_params_t) {};
    cb.kvr_cong_ctl_get_cwnd = [](void *) { return uint64_t{20000}; };
    cb.kvr_cong_ctl_in_slow_start = [](void *) { return 0; };
    cb.kvr_cong_ctl_in_recovery = [](void *) { return 0; };
    cb.kvr_cong_ctl_restart_from_idle = [](void *, uint64_t) {};
    return cb;
}

TEST(CongCtlChoice, ApplicationTableWithRequiredOperations) {
    const kvr_cong_ctrl_callback_t cb = app_table();
    EXPECT_TRUE(kvr_cong_ctl_callback_is_valid(&cb));
    EXPECT_EQ(kvr_cong_ctl_choose(&cb), &cb);

    kvr_cong_ctrl_callback_t window_init = cb;
    // Either initialiser is enough by itself, so the rate one is removed before the window one is
    // set.
    window_init.kvr_cong_ctl_init_bbr = nullptr;
    window_init.kvr_cong_ctl_init = [](void *, kvr_send_ctl_t *, kvr_cc_params_t) {};
    EXPECT_EQ(kvr_cong_ctl_choose(&window_init), &window_init);
}

TEST(CongCtlChoice, MissingRequiredOperationIsRefused) {
    struct Case {
        const char *slot;
        void (*clear)(kvr_cong_ctrl_callback_t &);
    };
    const Case cases[] = {
        {"size", [](kvr_cong_ctrl_callback_t &cb) { cb.kvr_cong_ctl_size = nullptr; }},
        {"get_cwnd", [](kvr_cong_ctrl_callback_t &cb) { cb.kvr_cong_ctl_get_cwnd = nullptr; }},
        {"in_slow_start", [](kvr_cong_ctrl_callback_t &cb) { cb.kvr_cong_ctl_in_slow_start = nullptr; }},
        {"in_recovery", [](kvr_cong_ctrl_callback_t &cb) { cb.kvr_cong_ctl_in_recovery = nullptr; }},
        {"restart_from_idle", [](kvr_cong_ctrl_callback_t &cb) { cb.kvr_cong_ctl_restart_from_idle = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        // A fresh table for each case, since a slot cleared earlier would otherwise cause the
        // later refusals too.
        kvr_cong_ctrl_callback_t cb = app_table();
        c.clear(cb);
        EXPECT_FALSE(kvr_cong_ctl_callback_is_valid(&cb));
        // The rate initialiser is still set, so this is a broken controller and not "no
        // controller": the answer is null, not Cubic.
        EXPECT_EQ(kvr_cong_ctl_choose(&cb), nullptr);
    }
    EXPECT_FALSE(kvr_cong_ctl_callback_is_valid(nullptr));
}

}  // namespace
