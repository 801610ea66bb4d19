// The connection's timer manager: the idle-timeout rule as the connection
// applies it, and what each connection timer does when it fires.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

// The list is circular and head is only its anchor, not an element. The walk ends on coming back
// to head, so an empty list, where head->next is head, gives 0. The head must have been
// initialised.
size_t count_list(const kvr_list_head_t *head) {
    size_t n = 0;
    for (const kvr_list_head_t *p = head->next; p != head; p = p->next) {
        n++;
    }
    return n;
}


// Timer times are in microseconds while idle limits are in milliseconds, hence the factors of 1000
// in the tests below.
constexpr kvr_usec_t kSecond = 1000000;

// The server branch uses the same two IDs on each call, so the tests create one such connection
// per env. Server tests that depend on particular settings also install them on the engine
// beforehand with kvr_server_set_conn_settings.
kvr_connection_t *create(conn_test_env &env, kvr_conn_type_t type, const kvr_conn_settings_t &s) {
    return type == KVR_CONN_TYPE_CLIENT
               ? env.client(s)
               : env.server(s, conn_test_env::default_dcid(), {1, 2, 3, 4, 5, 6, 7, 8});
}

// Before the handshake each side reads a different setting: a server its initial idle time, a
// client its ordinary idle timeout. In the third case the client has both 5000 and 60000 and must
// get 60000. Zero selects a default, which also differs by side.
TEST(ConnTimers, IdleTimerStartsByTheRuleBeforeTheHandshake) {
    struct {
        const char *name;
        kvr_conn_type_t type;
        uint64_t init_idle;
        uint64_t idle;
        kvr_msec_t expect_ms;
    } cases[] = {
        {"server: its initial idle time", KVR_CONN_TYPE_SERVER, 5000, 60000, 5000},
        {"server: initial idle 0 is 10 s", KVR_CONN_TYPE_SERVER, 0, 60000, 10000},
        {"client: its own idle timeout", KVR_CONN_TYPE_CLIENT, 5000, 60000, 60000},
        {"client: idle 0 is 120 s", KVR_CONN_TYPE_CLIENT, 5000, 0, 120000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(c.type == KVR_CONN_TYPE_CLIENT ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER);
        kvr_conn_settings_t s{};
        s.init_idle_time_out = c.init_idle;
        s.idle_time_out = c.idle;
        if (c.type == KVR_CONN_TYPE_SERVER) {
            // Has to come before create, so that the engine already holds these settings when the
            // connection is made.
            kvr_server_set_conn_settings(env.engine, &s);
        }
        const kvr_usec_t now = env.clock.now();
        kvr_connection_t *conn = create(env, c.type, s);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(kvr_conn_idle_timeout_ms(conn), c.expect_ms);
        ASSERT_TRUE(kvr_timer_is_set(&conn->conn_timer_manager, KVR_TIMER_CONN_IDLE));
        // The rule's result must also be what the timer was armed with: 5000 ms gives now +
        // 5,000,000 us.
        EXPECT_EQ(kvr_timer_get_expire(&conn->conn_timer_manager, KVR_TIMER_CONN_IDLE), now + c.expect_ms * 1000);
        kvr_conn_destroy(conn);
    }
}

// Zero means no limit on that side and must not win as the smaller number: 30000 against 0 stays
// 30000. Only when both are zero does the 120000 ms default apply. In the last case the largest
// possible peer value must still lose to a local limit of 1 ms.
TEST(ConnTimers, IdleRuleAfterTheHandshakeTakesTheSmallerLimit) {
    struct {
        kvr_conn_type_t type;
        uint64_t local_ms;
        uint64_t peer_ms;
        kvr_msec_t expect_ms;
    } cases[] = {
        {KVR_CONN_TYPE_SERVER, 30000, 20000, 20000},
        {KVR_CONN_TYPE_CLIENT, 30000, 40000, 30000},
        {KVR_CONN_TYPE_CLIENT, 30000, 0, 30000},    // the peer sets no limit
        {KVR_CONN_TYPE_SERVER, 0, 45000, 45000},    // nor this side
        {KVR_CONN_TYPE_SERVER, 0, 0, 120000},
        {KVR_CONN_TYPE_SERVER, 1, UINT64_MAX, 1},   // peer-sized value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer_ms);
        conn_test_env env(c.type == KVR_CONN_TYPE_CLIENT ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER);
        kvr_connection_t *conn = create(env, c.type, kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
        // No case expects 3, so a result of 3 would show that the initial idle time still takes
        // part.
        conn->conn_settings.init_idle_time_out = 3;  // no longer counts
        conn->local_settings.max_idle_timeout = c.local_ms;
        conn->remote_settings.max_idle_timeout = c.peer_ms;
        // This flag alone stands in for a finished handshake. Without it the rule from the test
        // above would apply.
        conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED;
        EXPECT_EQ(kvr_conn_idle_timeout_ms(conn), c.expect_ms);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnTimers, IdleExpiryFlagsTheTimeOut) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    const kvr_usec_t at = kvr_timer_get_expire(m, KVR_TIMER_CONN_IDLE);

    // Pins the boundary: one microsecond early nothing happens, and at exactly the expiry time the
    // timer fires.
    kvr_conn_timer_expire(conn, at - 1);
    EXPECT_FALSE(conn->conn_flag & KVR_CONN_FLAG_TIME_OUT);
    kvr_conn_timer_expire(conn, at);
    EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_TIME_OUT);
    EXPECT_STREQ(conn->conn_close_msg, "idle timeout");
    EXPECT_FALSE(kvr_timer_is_set(m, KVR_TIMER_CONN_IDLE));
    kvr_conn_destroy(conn);

    // A close message already set is kept.
    conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    conn->conn_close_msg = "remote close";
    // Calls the handler directly, past the timer manager, because only its treatment of the
    // message matters here. The time passed is therefore well before the armed expiry.
    kvr_timer_conn_idle_timeout(KVR_TIMER_CONN_IDLE, env.clock.now(), conn);
    EXPECT_STREQ(conn->conn_close_msg, "remote close");
    kvr_conn_destroy(conn);
}

struct flag_case {
    const char *name;
    kvr_timer_type_t type;
    kvr_conn_flag_t flag;
};

// Draining sets the same flag as the idle timer, so both end in a timed-out connection.
TEST(ConnTimers, FlagSettingTimers) {
    const flag_case cases[] = {
        {"draining", KVR_TIMER_CONN_DRAINING, KVR_CONN_FLAG_TIME_OUT},
        {"pmtud probing", KVR_TIMER_PMTUD_PROBING, KVR_CONN_FLAG_PMTUD_PROBING},
        {"ping", KVR_TIMER_PING, KVR_CONN_FLAG_PING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *conn = create(env, KVR_CONN_TYPE_SERVER, kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
        kvr_timer_manager_t *m = &conn->conn_timer_manager;
        const kvr_usec_t now = env.clock.now();
        // The last argument is a duration counted from now, so this timer is due at now + 100.
        kvr_timer_set(m, c.type, now, 100);
        kvr_conn_timer_expire(conn, now + 100);
        EXPECT_EQ(conn->conn_flag & c.flag, c.flag);
        EXPECT_FALSE(conn->conn_flag & KVR_CONN_FLAG_ERROR);
        EXPECT_FALSE(kvr_timer_is_set(m, c.type));  // none of them re-arms on a server
        kvr_conn_destroy(conn);
    }
}

TEST(ConnTimers, ClientPingTimerKeepsItselfGoing) {
    struct {
        kvr_conn_type_t type;
        int ping_on;
        bool started;
    } cases[] = {
        {KVR_CONN_TYPE_CLIENT, 1, true},
        {KVR_CONN_TYPE_CLIENT, 0, false},
        {KVR_CONN_TYPE_SERVER, 1, false},
    };
    for (const auto &c : cases) {
        // Gives each case its own number in a failure trace, as client and server differ in type
        // and the two client cases in ping_on.
        SCOPED_TRACE(c.type * 2 + c.ping_on);
        conn_test_env env(c.type == KVR_CONN_TYPE_CLIENT ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER);
        kvr_conn_settings_t s{};
        s.ping_on = c.ping_on;
        if (c.type == KVR_CONN_TYPE_SERVER) {
            kvr_server_set_conn_settings(env.engine, &s);
        }
        const kvr_usec_t start = env.clock.now();
        kvr_connection_t *conn = create(env, c.type, s);
        ASSERT_NE(conn, nullptr);
        kvr_timer_manager_t *m = &conn->conn_timer_manager;
        // Creation arms the timer only for a client that has ping_on set. A server with ping_on
        // leaves it unset.
        ASSERT_EQ(kvr_timer_is_set(m, KVR_TIMER_PING), c.started);
        if (c.started) {
            EXPECT_EQ(kvr_timer_get_expire(m, KVR_TIMER_PING), start + 15 * kSecond);
            kvr_conn_timer_expire(conn, start + 15 * kSecond);
            EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_PING);
            ASSERT_TRUE(kvr_timer_is_set(m, KVR_TIMER_PING));
            // The env's clock hasn't moved, so the next ping can't be counted from it: the second
            // 15 s start at the expiry time just passed in, 15 + 15 = 30.
            EXPECT_EQ(kvr_timer_get_expire(m, KVR_TIMER_PING), start + 30 * kSecond);
        }
        kvr_conn_destroy(conn);
    }
}

TEST(ConnTimers, RetiredSourceIdLeavesOnlyAfterItsTime) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_conn_settings_t settings{};
    // This value is in microseconds and yields the 100 ms srtt and 50 ms rttvar used below. The
    // peer's max_ack_delay is in milliseconds, so its 10 becomes 10000 us.
    settings.initial_rtt = 100000;
    kvr_connection_t *conn = env.client(settings);
    ASSERT_NE(conn, nullptr);
    conn->remote_settings.max_ack_delay = 10;
    kvr_cid_t extra;
    const uint8_t id[8] = {0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8};
    kvr_cid_set(&extra, id, sizeof(id));
    extra.cid_seq_num = 1;
    // The ID goes into two places, the connection's own set and the engine's table, because
    // retiring must later change its state in the first and end lookups through the second.
    ASSERT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &extra, KVR_CID_USED, 8, 0), 0);
    ASSERT_EQ(kvr_insert_conns_hash(env.engine->conns_hash, conn, id, sizeof(id)), 0);
    kvr_cid_inner_t *entry = kvr_cid_in_cid_set(&conn->scid_set, &extra, 0);
    ASSERT_NE(entry, nullptr);

    // Retire with the probe-timeout rule; the timer follows.
    ASSERT_EQ(kvr_conn_set_cid_retired_ts(conn, entry), 0);
    EXPECT_EQ(entry->state, KVR_CID_RETIRED);
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    ASSERT_TRUE(kvr_timer_is_set(m, KVR_TIMER_RETIRE_CID));
    // Three probe timeouts: srtt 100 ms + 4 x rttvar (50 ms) + the peer's 10 ms ACK delay.
    const kvr_usec_t at = env.clock.now() + 3 * (100000 + 4 * 50000 + 10000);
    EXPECT_EQ(entry->retired_ts, at);
    EXPECT_EQ(kvr_timer_get_expire(m, KVR_TIMER_RETIRE_CID), at);

    // At its retire time the ID stays and the timer stays armed for it.
    kvr_conn_timer_expire(conn, at);
    EXPECT_EQ(entry->state, KVR_CID_RETIRED);
    EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, id, sizeof(id)), conn);
    ASSERT_TRUE(kvr_timer_is_set(m, KVR_TIMER_RETIRE_CID));
    EXPECT_EQ(kvr_timer_get_expire(m, KVR_TIMER_RETIRE_CID), at);

    kvr_conn_timer_expire(conn, at + 1);
    // The entry is only marked as removed and stays in the set, which is why the pointer can still
    // be read. What goes away is the engine's table entry.
    EXPECT_EQ(entry->state, KVR_CID_REMOVED);
    EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, id, sizeof(id)), nullptr);
    EXPECT_FALSE(kvr_timer_is_set(m, KVR_TIMER_RETIRE_CID));
    EXPECT_TRUE(env.logged("|retired->removed|cid:e1e2e3e4e5e6e7e8|seq:1|len:8|"));
    kvr_conn_destroy(conn);
    // Destroying the connection also takes out the ID it was created with.
    EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
}

TEST(ConnTimers, LingerCloseAndQueueFinishTimers) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    kvr_timer_manager_t *m = &conn->conn_timer_manager;
    const kvr_usec_t now = env.clock.now();
    const kvr_send_queue_t *q = conn->conn_send_queue;
    ASSERT_NE(q, nullptr);

    // Linger close: the flag goes and the connection starts closing with
    // one CONNECTION_CLOSE.
    conn->conn_flag |= KVR_CONN_FLAG_LINGER_CLOSING;
    kvr_timer_set(m, KVR_TIMER_LINGER_CLOSE, now, 10);
    kvr_conn_timer_expire(conn, now + 10);
    EXPECT_FALSE(conn->conn_flag & KVR_CONN_FLAG_LINGER_CLOSING);
    // The timer handler would log a failed close, so the missing line shows that the close went
    // through.
    EXPECT_FALSE(env.logged("|kvr_conn_immediate_close error|"));
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    EXPECT_EQ(conn->conn_close_count, 1u);

    // Queue finish, without and with packet-mask encoding: nothing is queued
    // that the repair pass did not build.
    const uint64_t used = q->sndq_packets_used;
    const size_t to_send = count_list(&q->sndq_send_packets);
    for (const bool mask : {false, true}) {
        SCOPED_TRACE(mask);
        conn->conn_settings.enable_encode_fec = mask;
        conn->conn_settings.fec_params.fec_encoder_scheme = mask ? KVR_PACKET_MASK_CODE : KVR_XOR_CODE;
        // The same now can serve again because expiry is judged by the time passed in, and the
        // previous round left the timer unset.
        kvr_timer_set(m, KVR_TIMER_QUEUE_FIN, now, 10);
        kvr_conn_timer_expire(conn, now + 10);
        EXPECT_FALSE(kvr_timer_is_set(m, KVR_TIMER_QUEUE_FIN));
        EXPECT_EQ(q->sndq_packets_used, used);
        EXPECT_EQ(count_list(&q->sndq_send_packets), to_send);
    }

    // Key update without a TLS instance has nothing to discard.
    kvr_timer_set(m, KVR_TIMER_KEY_UPDATE, now, 10);
    kvr_conn_timer_expire(conn, now + 10);
    EXPECT_FALSE(kvr_timer_is_set(m, KVR_TIMER_KEY_UPDATE));
    kvr_conn_destroy(conn);
}

TEST(ConnTimers, DatagramProbeTimer) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *plain = env.client(kvr_conn_settings_t{});
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->last_dgram, nullptr);
    // A negative id marks a connection that has no probe timer. Ids start at 0, so 0 can't be used
    // for that.
    EXPECT_LT(plain->dgram_probe_timer, 0);
    EXPECT_EQ(kvr_conn_gp_timer_set(plain, 0, env.clock.now()), -KVR_EPARAM);  // no id issued
    kvr_conn_destroy(plain);

    kvr_conn_settings_t s{};
    // A nonzero probe interval is what makes creation register the timer and allocate the buffer
    // for the last datagram.
    s.datagram_redundant_probe = 50000;
    kvr_connection_t *conn = env.client(s);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->dgram_probe_timer, 0);
    // The timer stays registered after it fires and only its timer_is_set changes, so t remains
    // usable for the rest of the test.
    const kvr_gp_timer_t *t = kvr_timer_find_gp_timer(&conn->conn_timer_manager, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "dgram_probe");
    ASSERT_NE(conn->last_dgram, nullptr);
    EXPECT_EQ(conn->last_dgram->limit, KVR_LAST_DGRAM_BUF_LEN);
    EXPECT_EQ(kvr_conn_gp_timer_set(conn, 1, env.clock.now()), -KVR_EPARAM);

    // Nothing kept: the probe does nothing.
    const kvr_usec_t now = env.clock.now();
    // Takes an absolute expiry time, unlike kvr_timer_set, which takes now and a duration.
    ASSERT_EQ(kvr_conn_gp_timer_set(conn, 0, now + 5), 0);
    EXPECT_TRUE(env.logged("|gp_timer_set|id:0|name:dgram_probe|expire_time:"));
    kvr_conn_timer_expire(conn, now + 5);
    EXPECT_FALSE(env.logged("|timer_based_dgram_probe|"));
    EXPECT_FALSE(t->timer_is_set);

    // A kept datagram is sent again; the failure of the send is what the
    // log shows (no peer limit yet and no 1-RTT keys: not now).
    ASSERT_EQ(kvr_var_buf_save_data(conn->last_dgram, "abc", 3), 0);
    // The first expiry left the timer unset, so it has to be armed again for a second probe.
    ASSERT_EQ(kvr_conn_gp_timer_set(conn, 0, now + 6), 0);
    kvr_conn_timer_expire(conn, now + 6);
    EXPECT_TRUE(env.logged("|timer_based_dgram_probe|ret:-610|dgram_sz:3|"));
    // A failed send doesn't arm the timer again either.
    EXPECT_FALSE(t->timer_is_set);
    kvr_conn_destroy(conn);  // the timer and buffer go with it (LSan checks)
}

}  // namespace
