/*
 * Drives a timer manager with hand-picked times and checks which timers fire, in which order, and
 * what stays armed. Fixture points every slot at one static callback, which records the call and
 * then runs an optional action, so a test can re-arm or unset a timer in the middle of a pass.
 * GpFixture registers further timers on the same manager and records them in the same list, which
 * makes the order between both kinds visible. Timers are armed first, then kvr_timer_expire makes
 * one pass. The closing tests check plain functions for idle timeouts, time arithmetic and
 * acknowledgement bits, without a manager.
 */
#include "src/transport/conn/kvr_timer.h"

#include <gtest/gtest.h>
#include <kavri/kavri_errno.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/kvr_test_log.h"

namespace {

// What the slot and general-purpose callbacks saw, in order.
struct Fired {
    // Holds the slot's type text, or "gp" followed by the id for a general-purpose timer, so both
    // kinds compare as plain strings in one sequence.
    std::string what;
    kvr_usec_t now;
    void *user_data;
};

// The manager is given the fixture's own address as user data, so a fixture must not be copied or
// moved. The log is declared before the manager that writes to it and therefore outlives it.
struct Fixture {
    kvr_test_log log;
    kvr_timer_manager_t m;
    std::vector<Fired> fired;
    // Per-slot behaviour of the callback while it runs.
    void (*action[KVR_TIMER_N])(Fixture &, kvr_timer_type_t, kvr_usec_t) = {};

    // The call is recorded before the action runs, so the list keeps firing order whatever the
    // action does to the timers.
    static void on_slot(kvr_timer_type_t type, kvr_usec_t now, void *ud) {
        auto *f = static_cast<Fixture *>(ud);
        f->fired.push_back({kvr_timer_type_2_str(type), now, ud});
        if (f->action[type] != nullptr) {
            f->action[type](*f, type, now);
        }
    }

    // All slots get the same callback, so a slot firing unexpectedly shows up in the list instead
    // of passing unnoticed.
    Fixture() {
        kvr_timer_callbacks_t cbs;
        for (auto &cb : cbs.timeout_cb) {
            cb = on_slot;
        }
        kvr_timer_init(&m, log.get(), &cbs, this);
    }
    // Releases the general-purpose timers a test registered. When a callback has already dropped
    // the list, this is a second call, so destroying an emptied list has to work.
    ~Fixture() { kvr_timer_destroy_gp_timer_list(&m); }
};

// The position in the table is the enum value, so a slot added or moved in the enum needs the same
// change here.
TEST(Timer, TypeTexts) {
    const char *expected[KVR_TIMER_N] = {
        "ACK_INIT",   "ACK_HSK",      "ACK_01RTT",  "LOSS_DETECTION", "PACING",        "NAT_REBINDING",
        "PATH_IDLE",  "PATH_DRAINING", "CONN_IDLE", "CONN_DRAINING",  "STREAM_CLOSE",  "PING",
        "RETIRE_CID", "LINGER_CLOSE", "KEY_UPDATE", "PMTUD_PROBING",  "CONN_QUEUE_FINISH",
    };
    for (int i = 0; i < KVR_TIMER_N; i++) {
        EXPECT_STREQ(kvr_timer_type_2_str(static_cast<kvr_timer_type_t>(i)), expected[i]) << i;
    }
    // KVR_TIMER_N and -1 lie just outside the two ends of the name table, where an unchecked index
    // would read past it.
    EXPECT_STREQ(kvr_timer_type_2_str(KVR_TIMER_N), "");
    EXPECT_STREQ(kvr_timer_type_2_str(static_cast<kvr_timer_type_t>(-1)), "");
}

// One slot armed at set_now + inter, one expiry pass at expire_now.
TEST(Timer, SetUnsetExpireTable) {
    // The largest time makes overflow testable: MAX - 10 plus 100 would wrap to 89, a time long
    // past, and the timer would fire at once. Saturated, it expires at MAX.
    constexpr kvr_usec_t MAX = UINT64_MAX;
    struct Case {
        const char *name;
        kvr_usec_t set_now, inter;
        bool unset_before;
        kvr_usec_t expire_now;
        kvr_usec_t expect_expiry;  // after kvr_timer_set
        bool fires;
    } cases[] = {
        {"before expiry", 1000, 500, false, 1499, 1500, false},
        {"exactly at expiry", 1000, 500, false, 1500, 1500, true},
        {"after expiry", 1000, 500, false, 99999, 1500, true},
        {"zero interval", 1000, 0, false, 1000, 1000, true},
        {"unset never fires", 1000, 500, true, 99999, 1500, false},
        {"sum saturates instead of wrapping", MAX - 10, 100, false, MAX - 1, MAX, false},
        {"saturated expiry still reachable", MAX - 10, 100, false, MAX, MAX, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own manager and list, so an armed timer or a recorded call cannot
        // leak into the next.
        Fixture f;
        kvr_timer_set(&f.m, KVR_TIMER_PING, c.set_now, c.inter);
        EXPECT_TRUE(kvr_timer_is_set(&f.m, KVR_TIMER_PING));
        EXPECT_EQ(kvr_timer_get_expire(&f.m, KVR_TIMER_PING), c.expect_expiry);
        if (c.unset_before) {
            kvr_timer_unset(&f.m, KVR_TIMER_PING);
            EXPECT_FALSE(kvr_timer_is_set(&f.m, KVR_TIMER_PING));
            // An unset slot reads as expiry 0, which is why the set flag has to be asked
            // separately from the time.
            EXPECT_EQ(kvr_timer_get_expire(&f.m, KVR_TIMER_PING), 0u);
        }
        // The limit is inclusive: a timer due at 1500 stays quiet at 1499 and fires at 1500.
        kvr_timer_expire(&f.m, c.expire_now);
        // This has to stop the test on a mismatch, because the lines below index the first entry.
        ASSERT_EQ(f.fired.size(), c.fires ? 1u : 0u);
        if (c.fires) {
            EXPECT_EQ(f.fired[0].what, "PING");
            // The callback receives the time of the pass, not the time the timer was due: expiring
            // at 99999 reports 99999 although the expiry was 1500.
            EXPECT_EQ(f.fired[0].now, c.expire_now);
            EXPECT_EQ(f.fired[0].user_data, &f);
            // A fired timer that was not re-armed is cleared.
            EXPECT_FALSE(kvr_timer_is_set(&f.m, KVR_TIMER_PING));
            EXPECT_EQ(kvr_timer_get_expire(&f.m, KVR_TIMER_PING), 0u);
        } else {
            // A pass that comes too early leaves the slot armed; in the other quiet case it was
            // already unset before the pass.
            EXPECT_EQ(kvr_timer_is_set(&f.m, KVR_TIMER_PING), !c.unset_before);
        }
    }
}

// What a callback does to its own slot decides whether the slot survives.
TEST(Timer, CallbackRearmTable) {
    constexpr kvr_usec_t NOW = 5000;
    // The action alone differs between the cases. The pass must tell a slot its callback armed
    // again from one left as it was, and comparing times is not enough: the re-arms for 5000 and
    // for 100 are both already due at NOW, yet must survive.
    struct Case {
        const char *name;
        void (*action)(Fixture &, kvr_timer_type_t, kvr_usec_t);
        bool set_after;
        kvr_usec_t expiry_after;
    } cases[] = {
        {"no re-arm: cleared", nullptr, false, 0},
        {"re-armed for later: kept",
         [](Fixture &f, kvr_timer_type_t t, kvr_usec_t now) { kvr_timer_set(&f.m, t, now, 300); }, true, NOW + 300},
        {"re-armed for exactly now: kept",
         [](Fixture &f, kvr_timer_type_t t, kvr_usec_t now) { kvr_timer_set(&f.m, t, now, 0); }, true, NOW},
        {"re-armed for the past: kept, fires on the next pass",
         [](Fixture &f, kvr_timer_type_t t, kvr_usec_t) { kvr_timer_set(&f.m, t, 100, 0); }, true, 100},
        {"unset by its callback",
         [](Fixture &f, kvr_timer_type_t t, kvr_usec_t) { kvr_timer_unset(&f.m, t); }, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.action[KVR_TIMER_LOSS_DETECTION] = c.action;
        // Due at 2000, so the pass at 5000 is well past it.
        kvr_timer_set(&f.m, KVR_TIMER_LOSS_DETECTION, 1000, 1000);
        kvr_timer_expire(&f.m, NOW);
        ASSERT_EQ(f.fired.size(), 1u);
        EXPECT_EQ(kvr_timer_is_set(&f.m, KVR_TIMER_LOSS_DETECTION), c.set_after);
        EXPECT_EQ(kvr_timer_get_expire(&f.m, KVR_TIMER_LOSS_DETECTION), c.expiry_after);
        // A pass fires each timer at most once; a past re-arm waits for the next.
        kvr_timer_expire(&f.m, NOW);
        // The second pass uses the same time. The re-arm for 5300 is still ahead and leaves one
        // call, while those for 5000 and 100 fire again and make two.
        EXPECT_EQ(f.fired.size(), c.set_after && c.expiry_after <= NOW ? 2u : 1u);
    }
}

// A re-arm for the past must keep the connection awake: the earliest expiry
// stays in the past, so the wake-up comes 1 us later instead of never, and
// the delay never wraps.
TEST(Timer, PastRearmKeepsAWakeup) {
    Fixture f;
    // The callback arms itself 10 us before the pass: firing at 2000, it leaves an expiry of 1990.
    f.action[KVR_TIMER_PACING] = [](Fixture &fx, kvr_timer_type_t t, kvr_usec_t now) {
        kvr_timer_set(&fx.m, t, now - 10, 0);
    };
    kvr_timer_set(&f.m, KVR_TIMER_PACING, 0, 2000);
    kvr_timer_expire(&f.m, 2000);
    const kvr_usec_t wake = kvr_timer_next_expire(&f.m);
    EXPECT_EQ(wake, 1990u);
    // Subtracting 2000 from 1990 in unsigned arithmetic would give an enormous delay. The result
    // is held at 1 instead, as it is for an expiry equal to now, while 2500 gives the true
    // difference of 500.
    EXPECT_EQ(kvr_timer_wake_after(wake, 2000), 1u);
    EXPECT_EQ(kvr_timer_wake_after(2000, 2000), 1u);
    EXPECT_EQ(kvr_timer_wake_after(2500, 2000), 500u);
}

// The expiries of 10, 30 and 20 are chosen so that sorting by time gives another order:
// CONN_QUEUE_FINISH is due first and fires last, because the pass goes through the slots by type.
TEST(Timer, SlotsFireInTypeOrderAndMayArmLaterSlots) {
    Fixture f;
    // STREAM_CLOSE's callback arms a due PMTUD_PROBING and a due ACK_INIT:
    // the later slot fires in the same pass, the earlier one waits.
    f.action[KVR_TIMER_STREAM_CLOSE] = [](Fixture &fx, kvr_timer_type_t, kvr_usec_t now) {
        kvr_timer_set(&fx.m, KVR_TIMER_PMTUD_PROBING, now, 0);
        kvr_timer_set(&fx.m, KVR_TIMER_ACK_INIT, now, 0);
    };
    kvr_timer_set(&f.m, KVR_TIMER_QUEUE_FIN, 0, 10);
    kvr_timer_set(&f.m, KVR_TIMER_STREAM_CLOSE, 0, 30);
    kvr_timer_set(&f.m, KVR_TIMER_ACK_HSK, 0, 20);
    kvr_timer_set(&f.m, KVR_TIMER_CONN_IDLE, 0, 1000);  // not due
    kvr_timer_expire(&f.m, 100);
    std::vector<std::string> order;
    for (const auto &x : f.fired) {
        order.push_back(x.what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ACK_HSK", "STREAM_CLOSE", "PMTUD_PROBING", "CONN_QUEUE_FINISH"}));
    EXPECT_TRUE(kvr_timer_is_set(&f.m, KVR_TIMER_ACK_INIT));
    EXPECT_TRUE(kvr_timer_is_set(&f.m, KVR_TIMER_CONN_IDLE));
    // ACK_INIT was armed for 100 after the pass had gone by it. It is now the earliest expiry,
    // ahead of CONN_IDLE at 1000, so the next pass will reach it.
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 100u);
}

// Clearing matters even with nobody to call: a due slot left armed would keep an expired time as
// the earliest expiry. The manager is also built without log, callbacks or user data here.
TEST(Timer, SlotWithoutCallbackIsCleared) {
    kvr_timer_manager_t m;
    kvr_timer_init(&m, nullptr, nullptr, nullptr);
    kvr_timer_set(&m, KVR_TIMER_KEY_UPDATE, 10, 10);
    kvr_timer_expire(&m, 20);
    EXPECT_FALSE(kvr_timer_is_set(&m, KVR_TIMER_KEY_UPDATE));
    kvr_timer_destroy_gp_timer_list(&m);
}

TEST(Timer, LogLines) {
    Fixture f;
    kvr_timer_set(&f.m, KVR_TIMER_CONN_IDLE, 100, 50);
    kvr_timer_set(&f.m, KVR_TIMER_PING, 100, 20);
    EXPECT_TRUE(f.log.contains("|type:CONN_IDLE|expire:150|now:100|interv:50|"));
    kvr_timer_expire(&f.m, 200);
    char buf[128];
    // The log identifies the connection by the user data pointer, which here is the fixture. Its
    // printed form changes between runs, so the expected line is formatted with the library's own
    // kvr_sprintf rather than written out.
    char *end = kvr_sprintf(buf, buf + sizeof(buf), "|conn:%p|timer expired|type:CONN_IDLE|expire_time:150|now:200|",
                            static_cast<void *>(&f));
    // kvr_sprintf returns the end of the text, so the string is built from the range and needs no
    // terminator.
    const std::string conn_line(buf, end);
    EXPECT_TRUE(f.log.contains(conn_line)) << conn_line;
    // PING was armed at 100 with an interval of 20, hence 120. It also leaves an unset line, since
    // nothing armed it again.
    EXPECT_TRUE(f.log.contains("|timer expired|type:PING|expire_time:120|now:200|"));
    EXPECT_TRUE(f.log.contains("|unset|type:PING|expire_time:120|now:200|"));
    EXPECT_TRUE(f.log.contains("|type:PING|"));
}

TEST(Timer, NextExpire) {
    Fixture f;
    // Zero stands for "nothing armed", so a real expiry must never be reported as 0.
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 0u);
    kvr_timer_set(&f.m, KVR_TIMER_PING, 900, 100);
    kvr_timer_set(&f.m, KVR_TIMER_ACK_01RTT, 400, 100);
    // The slots expire at 1000 and 500, and the smaller one wins although it was armed second.
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 500u);
    const kvr_gp_timer_id_t id =
        kvr_timer_register_gp_timer(&f.m, "probe", [](kvr_gp_timer_id_t, kvr_usec_t, void *) {}, nullptr);
    ASSERT_GE(id, 0);
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 500u);  // registered, not set
    // A general-purpose timer takes an absolute expiry, not a start and an interval: 300 means due
    // at 300, which undercuts the slot at 500.
    ASSERT_EQ(kvr_timer_gp_timer_set(&f.m, id, 300), 0);
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 300u);
    // A timer set for time 0 must not read as "no timer".
    kvr_timer_set(&f.m, KVR_TIMER_PACING, 0, 0);
    EXPECT_EQ(kvr_timer_next_expire(&f.m), 1u);
}

// ---- General-purpose timers

struct GpFixture : Fixture {
    // Keeps each result of add, including a negative error.
    std::vector<kvr_gp_timer_id_t> ids;
    // One action serves all general-purpose timers, so an action meant for one of them compares
    // the id itself.
    void (*gp_action)(GpFixture &, kvr_gp_timer_id_t, kvr_usec_t) = nullptr;

    // The cast is valid because add registers a GpFixture pointer. The slot callback gets a
    // Fixture pointer from the base constructor instead, so the two must not swap their casts.
    static void on_gp(kvr_gp_timer_id_t id, kvr_usec_t now, void *ud) {
        auto *f = static_cast<GpFixture *>(ud);
        f->fired.push_back({"gp" + std::to_string(id), now, ud});
        if (f->gp_action != nullptr) {
            f->gp_action(*f, id, now);
        }
    }
    kvr_gp_timer_id_t add(const char *name) {
        const kvr_gp_timer_id_t id = kvr_timer_register_gp_timer(&m, name, on_gp, this);
        ids.push_back(id);
        return id;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const auto &x : fired) {
            v.push_back(x.what);
        }
        return v;
    }
};

TEST(GpTimer, RegisterAndUnregisterResults) {
    GpFixture f;
    auto cb = GpFixture::on_gp;
    EXPECT_EQ(kvr_timer_register_gp_timer(nullptr, "x", cb, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_timer_register_gp_timer(&f.m, nullptr, cb, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_timer_register_gp_timer(&f.m, "x", nullptr, nullptr), -KVR_EPARAM);
    // The three refused registrations above used up no id, so the first accepted timer still gets
    // 0.
    EXPECT_EQ(f.add("a"), 0);
    EXPECT_EQ(f.add("b"), 1);
    EXPECT_EQ(f.add("c"), 2);

    // The rows run in order on one manager and depend on each other: id 1 must be removed before
    // the rows that expect it gone. Ids never handed out, such as 3 and -1, give -KVR_EPARAM,
    // while an id that was issued and then removed gives -KVR_ESTATE.
    struct Case {
        const char *name;
        kvr_int_t (*call)(kvr_timer_manager_t *);
        kvr_int_t expect;
    } cases[] = {
        {"unregister NULL manager", [](kvr_timer_manager_t *) { return kvr_timer_unregister_gp_timer(nullptr, 0); },
         -KVR_EPARAM},
        {"unregister never issued", [](kvr_timer_manager_t *m) { return kvr_timer_unregister_gp_timer(m, 3); },
         -KVR_EPARAM},
        {"unregister negative", [](kvr_timer_manager_t *m) { return kvr_timer_unregister_gp_timer(m, -1); },
         -KVR_EPARAM},
        {"set never issued", [](kvr_timer_manager_t *m) { return kvr_timer_gp_timer_set(m, 3, 10); }, -KVR_EPARAM},
        {"unregister 1", [](kvr_timer_manager_t *m) { return kvr_timer_unregister_gp_timer(m, 1); }, 0},
        {"unregister 1 again", [](kvr_timer_manager_t *m) { return kvr_timer_unregister_gp_timer(m, 1); }, -KVR_ESTATE},
        {"set removed", [](kvr_timer_manager_t *m) { return kvr_timer_gp_timer_set(m, 1, 10); }, -KVR_ESTATE},
        {"set live", [](kvr_timer_manager_t *m) { return kvr_timer_gp_timer_set(m, 2, 10); }, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(&f.m), c.expect) << c.name;
    }
    // Ids are never reused.
    EXPECT_EQ(f.add("d"), 3);
    // This line comes from the last table row, the one set that succeeded.
    EXPECT_TRUE(f.log.contains("|gp_timer_set|id:2|name:c|expire_time:10|"));
}

TEST(GpTimer, IdsRunOut) {
    GpFixture f;
    // The counter is moved close to its limit because registering that many timers is not
    // practical. INT32_MAX - 1 is the last id handed out; after it, registration fails instead of
    // overflowing the counter.
    f.m.next_gp_timer_id = INT32_MAX - 1;
    EXPECT_EQ(f.add("last"), INT32_MAX - 1);
    EXPECT_EQ(f.add("none"), -KVR_ELIMIT);
}

TEST(GpTimer, NameIsCopiedAndCut) {
    GpFixture f;
    std::string name = "dgram_probe";
    const kvr_gp_timer_id_t id = f.add(name.c_str());
    // Changing the caller's string after registration must not show in the stored name.
    name[0] = 'X';
    EXPECT_STREQ(kvr_timer_find_gp_timer(&f.m, id)->name, "dgram_probe");

    const std::string longer(KVR_GP_TIMER_NAME_MAX + 100, 'n');
    const kvr_gp_timer_id_t id2 = f.add(longer.c_str());
    // The limit counts characters without the terminator: of a name 100 characters too long,
    // exactly the first KVR_GP_TIMER_NAME_MAX remain.
    EXPECT_EQ(std::string(kvr_timer_find_gp_timer(&f.m, id2)->name), longer.substr(0, KVR_GP_TIMER_NAME_MAX));
}

// Timers a..d; what each pass fires and what stays armed.
TEST(GpTimer, ExpiryTable) {
    struct Case {
        const char *name;
        void (*arm)(GpFixture &);
        void (*action)(GpFixture &, kvr_gp_timer_id_t, kvr_usec_t);
        std::vector<std::string> fired;
        // Removed timers leave no entry, so the length shows how many survived: three values after
        // one removal, none after the list is dropped.
        std::vector<bool> set_after;  // per id, for the ids still registered
    } cases[] = {
        {"registered but never set never fires", [](GpFixture &) {}, nullptr, {}, {false, false, false, false}},
        {"due ones fire in registration order and are cleared",
         [](GpFixture &f) {
             // Armed in the order 3, 0, 2 but expected as gp0, gp3, so arming order plays no part.
             // With the pass at 100, an expiry of 100 is due and 101 is not.
             kvr_timer_gp_timer_set(&f.m, 3, 100);
             kvr_timer_gp_timer_set(&f.m, 0, 50);
             kvr_timer_gp_timer_set(&f.m, 2, 101);  // not due
         },
         nullptr, {"gp0", "gp3"}, {false, false, true, false}},
        {"re-armed by its callback stays armed",
         [](GpFixture &f) { kvr_timer_gp_timer_set(&f.m, 1, 10); },
         [](GpFixture &f, kvr_gp_timer_id_t id, kvr_usec_t now) { kvr_timer_gp_timer_set(&f.m, id, now + 5); },
         {"gp1"}, {false, true, false, false}},
        {"re-armed for the past stays armed",
         [](GpFixture &f) { kvr_timer_gp_timer_set(&f.m, 1, 10); },
         [](GpFixture &f, kvr_gp_timer_id_t id, kvr_usec_t) { kvr_timer_gp_timer_set(&f.m, id, 1); },
         {"gp1"}, {false, true, false, false}},
        {"a callback may unregister itself",
         [](GpFixture &f) {
             kvr_timer_gp_timer_set(&f.m, 1, 10);
             kvr_timer_gp_timer_set(&f.m, 2, 10);
         },
         [](GpFixture &f, kvr_gp_timer_id_t id, kvr_usec_t) {
             // Timer 2 must still fire after timer 1 has removed itself, so the pass cannot rely
             // on the current entry once its callback returns.
             if (id == 1) {
                 kvr_timer_unregister_gp_timer(&f.m, id);
             }
         },
         {"gp1", "gp2"}, {false, false, false}},
        {"a callback may unregister the next timer, which then does not fire",
         [](GpFixture &f) {
             kvr_timer_gp_timer_set(&f.m, 1, 10);
             kvr_timer_gp_timer_set(&f.m, 2, 10);
             kvr_timer_gp_timer_set(&f.m, 3, 10);
         },
         [](GpFixture &f, kvr_gp_timer_id_t id, kvr_usec_t) {
             // Here the entry after the current one disappears during the callback. A pass that
             // had picked its successor beforehand would step onto the removed timer.
             if (id == 1) {
                 kvr_timer_unregister_gp_timer(&f.m, 2);
             }
         },
         {"gp1", "gp3"}, {false, false, false}},
        {"a callback may drop the whole list",
         [](GpFixture &f) {
             // Timer 1 is due as well, but its entry is gone when the first callback returns, so
             // the pass has to end there.
             kvr_timer_gp_timer_set(&f.m, 0, 10);
             kvr_timer_gp_timer_set(&f.m, 1, 10);
         },
         [](GpFixture &f, kvr_gp_timer_id_t, kvr_usec_t) { kvr_timer_destroy_gp_timer_list(&f.m); }, {"gp0"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GpFixture f;
        for (const char *n : {"a", "b", "c", "d"}) {
            f.add(n);
        }
        // Arming uses fixed ids, so it has to follow the four registrations that hand out 0 to 3.
        c.arm(f);
        f.gp_action = c.action;
        kvr_timer_expire(&f.m, 100);
        EXPECT_EQ(f.names(), c.fired);
        std::vector<bool> set_after;
        for (kvr_gp_timer_id_t id = 0; id < 4; id++) {
            if (const kvr_gp_timer_t *t = kvr_timer_find_gp_timer(&f.m, id)) {
                set_after.push_back(t->timer_is_set != 0);
            }
        }
        EXPECT_EQ(set_after, c.set_after);
    }
}

TEST(GpTimer, SlotsBeforeGpTimersAndLogLines) {
    GpFixture f;
    const kvr_gp_timer_id_t id = f.add("dgram_probe");
    kvr_timer_gp_timer_set(&f.m, id, 10);
    kvr_timer_set(&f.m, KVR_TIMER_RETIRE_CID, 0, 20);
    kvr_timer_expire(&f.m, 30);
    // The slot is due at 20 and the general-purpose timer at 10, yet the slot comes first: a pass
    // finishes the slots before the registered timers, whatever their times.
    EXPECT_EQ(f.names(), (std::vector<std::string>{"RETIRE_CID", "gp0"}));
    EXPECT_TRUE(f.log.contains("|gp_timer_expire|id:0|name:dgram_probe|expire_time:10|now:30|"));
    EXPECT_TRUE(f.log.contains("|gp_timer_unset|id:0|name:dgram_probe|expire_time:10|"));
}

// ---- Rules the connection builds on

TEST(TimerRules, IdleTimeoutTable) {
    // Before the handshake is done, the role picks the setting: a server uses init_idle, falling
    // back to 10000 ms, and a client its local max_idle, falling back to 120000. Afterwards the
    // smaller non-zero value of local and peer counts, so 30000 and 20000 give 20000, but 0 and
    // 20000 also give 20000.
    struct Case {
        const char *name;
        kvr_idle_timeout_input_t in;
        kvr_msec_t expect;
    } cases[] = {
        // server/client, handshake done, init_idle, local max_idle, peer max_idle
        {"server before handshake: init idle", {true, false, 5000, 30000, 40000}, 5000},
        {"server before handshake: init idle 0", {true, false, 0, 30000, 40000}, 10000},
        {"client before handshake: local", {false, false, 5000, 30000, 40000}, 30000},
        {"client before handshake: local 0", {false, false, 5000, 0, 40000}, 120000},
        {"after: smaller of both", {false, true, 5000, 30000, 40000}, 30000},
        {"after: smaller of both, peer", {true, true, 5000, 30000, 20000}, 20000},
        {"after: local 0 is no limit", {true, true, 5000, 0, 20000}, 20000},
        {"after: peer 0 is no limit", {false, true, 5000, 30000, 0}, 30000},
        {"after: both 0", {true, true, 5000, 0, 0}, 120000},
        {"after: init idle no longer counts", {true, true, 1, 0, 0}, 120000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_idle_timeout_ms(c.in), c.expect) << c.name;
    }
    // Evaluated at compile time, so the function has to stay constexpr; 7 is the smaller of 7 and
    // 9.
    static_assert(kvr_idle_timeout_ms({false, true, 0, 7, 9}) == 7);
}

TEST(TimerRules, TimeArithmeticSaturates) {
    EXPECT_EQ(kvr_time_diff(10, 3), 7u);
    // An earlier time minus a later one is held at 0, where plain unsigned subtraction of 10 from
    // 3 would give a huge difference.
    EXPECT_EQ(kvr_time_diff(3, 10), 0u);
    EXPECT_EQ(kvr_msec_to_usec(120000), 120000000u);
    // A peer's 62-bit idle timeout must not wrap into an early expiry.
    EXPECT_EQ(kvr_msec_to_usec((uint64_t{1} << 62) - 1), UINT64_MAX);
}

// Each path takes three neighbouring bits, so the bit number is three times the path id plus 0, 1
// or 2 for the type: path 7 with ACK_01RTT gives 7 * 3 + 2 = 23. Path 20 ends at bit 62. Path 21
// would need bits 63 to 65, so it gets no bit at all, not even for the type that would fit.
TEST(TimerRules, AckFlagBits) {
    struct Case {
        kvr_timer_type_t type;
        uint64_t path_id;
        uint64_t bit;
    } cases[] = {
        {KVR_TIMER_ACK_INIT, 0, 1ull << 0},   {KVR_TIMER_ACK_HSK, 0, 1ull << 1},
        {KVR_TIMER_ACK_01RTT, 0, 1ull << 2},  {KVR_TIMER_ACK_INIT, 1, 1ull << 3},
        {KVR_TIMER_ACK_01RTT, 7, 1ull << 23}, {KVR_TIMER_ACK_01RTT, 20, 1ull << 62},
        {KVR_TIMER_ACK_INIT, 21, 0},          {KVR_TIMER_ACK_01RTT, UINT64_MAX, 0},
        {KVR_TIMER_PACING, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_ack_flag_bit(c.type, c.path_id), c.bit) << c.type << " " << c.path_id;
    }
}

}  // namespace
