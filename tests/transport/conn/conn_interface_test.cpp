/*
 * Drives the connection's application-facing calls: a test writes the state it needs straight into
 * the connection, its settings or its send controller, makes the call, and checks the result, the
 * fields and timers it changed, or the log. Connections come from a conn_test_env, which also
 * supplies the engine for queries by ID, and a test that creates one destroys it while that
 * environment is still alive. No handshake is run; flags, states and peer settings are set by
 * hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

kvr_conn_settings_t default_settings() {
    kvr_conn_settings_t s{};
    kvr_conn_settings_init_default(&s);
    return s;
}

TEST(ConnInterface, LowDelayTemplateDiffersOnlyInItsThreeValues) {
    kvr_conn_settings_t d = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
    kvr_conn_settings_t l = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_LOW_DELAY);
    EXPECT_EQ(d.ack_frequency, 2u);
    EXPECT_EQ(d.loss_detection_pkt_thresh, 3u);
    EXPECT_EQ(d.pto_backoff_factor, 2.0);
    EXPECT_EQ(l.ack_frequency, 1u);
    EXPECT_EQ(l.loss_detection_pkt_thresh, 2u);
    EXPECT_EQ(l.pto_backoff_factor, 1.5);
    // With the three known differences overwritten, the byte comparison below fails on any other
    // field that differs, including one added later. A new low-delay value therefore has to be
    // listed here as well.
    l.ack_frequency = d.ack_frequency;
    l.loss_detection_pkt_thresh = d.loss_detection_pkt_thresh;
    l.pto_backoff_factor = d.pto_backoff_factor;
    EXPECT_EQ(std::memcmp(&l, &d, sizeof d), 0);
}

TEST(ConnInterface, PmtudIsOnWhenBothHaveThisSidesBitOrThisSideForcesIt) {
    struct row {
        bool client;
        uint64_t local, peer;
        bool on;
    };
    // Bit 1 is the client's and bit 2 the server's: a client with local 1 and peer 2 stays off
    // because the peer lacks bit 1, while 1 and 1 turns it on. Bit 4 forces it, but only from the
    // local side, so local 0 with peer 7 stays off.
    const row rows[] = {
        {true, 1, 2, false}, {false, 2, 1, false}, {true, 1, 1, true}, {false, 2, 2, true},
        {true, 4, 0, true},  {false, 4, 0, true},  {true, 3, 3, true}, {true, 0, 7, false},
    };
    conn_test_env cenv(KVR_ENGINE_CLIENT);
    conn_test_env senv(KVR_ENGINE_SERVER);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.client ? "client " : "server ") << r.local << "/" << r.peer);
        kvr_connection_t *c = r.client ? cenv.client(default_settings())
                                       : senv.server(default_settings(), conn_test_env::default_scid(),
                                                     conn_test_env::default_dcid());
        c->local_settings.enable_pmtud = r.local;
        c->remote_settings.enable_pmtud = r.peer;
        c->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED;
        kvr_conn_try_to_enable_pmtud(c);
        EXPECT_EQ(c->enable_pmtud != 0, r.on);
        EXPECT_EQ(kvr_timer_is_set(&c->conn_timer_manager, KVR_TIMER_PMTUD_PROBING), r.on);
        kvr_conn_destroy(c);
    }
}

TEST(ConnInterface, PmtudSearchNarrowsAfterThreeLostProbesAndStopsNearTheCurrentSize) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    c->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT | KVR_CONN_FLAG_HANDSHAKE_COMPLETED | KVR_CONN_FLAG_PMTUD_PROBING;
    c->conn_state = KVR_CONN_STATE_ESTABED;
    c->pkt_out_size = 1200;
    c->max_pkt_out_size = 1400;
    c->probing_pkt_out_size = 1400;
    // A count of 3 at size 1400 says that size has used up its probes, so the call must give it up
    // rather than send a fourth.
    c->probing_cnt = 3;
    kvr_conn_ptmud_probing(c);
    // 1400 failed, so the upper bound drops to 1399 and the next probe is halfway from the current
    // size: (1200 + 1399) / 2 = 1299, rounded down.
    EXPECT_EQ(c->max_pkt_out_size, 1399u);
    EXPECT_EQ(c->probing_pkt_out_size, 1299u);
    EXPECT_EQ(c->probing_cnt, 1u);  // reset, then one probe sent
    EXPECT_EQ(c->MTU_updated_count, 1u);
    EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_PMTUD_PROBING);
    EXPECT_TRUE(kvr_timer_is_set(&c->conn_timer_manager, KVR_TIMER_PMTUD_PROBING));

    // Less than 10 bytes to gain: the search is over.
    c->max_pkt_out_size = 1209;
    // The gain left is 1209 - 1200 = 9. Clearing the count makes sure the search ends because of
    // that, not because probes were lost.
    c->probing_cnt = 0;
    c->conn_flag |= KVR_CONN_FLAG_PMTUD_PROBING;
    kvr_conn_ptmud_probing(c);
    EXPECT_EQ(c->MTU_updated_count, 1u);
    EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_PMTUD_PROBING);

    // Past ESTABED nothing is probed and the request stays.
    c->conn_state = KVR_CONN_STATE_CLOSING;
    c->conn_flag |= KVR_CONN_FLAG_PMTUD_PROBING;
    kvr_conn_ptmud_probing(c);
    EXPECT_TRUE(env.logged("|conn closing, cannot send PMTUD probing|"));
    kvr_conn_destroy(c);
}

TEST(ConnInterface, MultipathSettingsTextNeedsThirtyBytes) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    c->local_settings.enable_multipath = 1;
    c->local_settings.multipath_version = KVR_MULTIPATH_10;
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    // A capacity below 30 leaves the buffer untouched, without even a NUL. The limit is fixed and
    // not the length of this text, which needs 9 characters and a NUL.
    kvr_conn_encode_mp_settings(c, buf, 29);
    EXPECT_EQ(buf[0], 'x');
    kvr_conn_encode_mp_settings(c, buf, 30);
    // The second field is the local enable_multipath and the fourth the version in hex, so 10
    // appears as a.
    EXPECT_STREQ(buf, "0/1/0/a/0");
    kvr_conn_destroy(c);
}

TEST(ConnInterface, LocalDatagramSizeChangeIsAnnouncedAgain) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *c = env.server(default_settings(), conn_test_env::default_scid(), conn_test_env::default_dcid());
    // Read back first, so that the set call below passes the values already in force and must not
    // raise the update flag.
    kvr_conn_public_local_trans_settings_t s = kvr_conn_get_public_local_trans_settings(c);
    kvr_conn_set_public_local_trans_settings(c, &s);
    EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_LOCAL_TP_UPDATED);
    s.max_datagram_frame_size = 1350;
    kvr_conn_set_public_local_trans_settings(c, &s);
    EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_LOCAL_TP_UPDATED);
    // The size is held in two places, and both must change together or later readers would
    // disagree on it.
    EXPECT_EQ(c->local_settings.max_datagram_frame_size, 1350u);
    EXPECT_EQ(c->conn_settings.max_datagram_frame_size, 1350u);
    kvr_conn_public_remote_trans_settings_t r{900};
    kvr_conn_set_public_remote_trans_settings(c, &r);
    EXPECT_EQ(kvr_conn_get_public_remote_trans_settings(c).max_datagram_frame_size, 900u);
    kvr_conn_set_public_local_trans_settings(nullptr, &s);
    kvr_conn_set_public_remote_trans_settings(c, nullptr);
    kvr_conn_destroy(c);
}

TEST(ConnInterface, QueriesByIdOfAnUnknownConnectionGiveZeroes) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_cid_t unknown;
    const uint8_t id[] = {0xee, 0xee, 0xee, 0xee};
    kvr_cid_set(&unknown, id, sizeof id);
    const kvr_conn_stats_t st = kvr_conn_get_stats(env.engine, &unknown);
    // Unused path entries carry UINT64_MAX because 0 is the ID of a real path, the initial one.
    for (const kvr_path_info_t &p : st.paths_info) {
        EXPECT_EQ(p.path_id, UINT64_MAX);
    }
    EXPECT_EQ(st.send_count, 0u);
    const kvr_conn_qos_stats_t q = kvr_conn_get_qos_stats(env.engine, &unknown);
    EXPECT_EQ(q.srtt, 0u);
    EXPECT_EQ(kvr_conn_get_lastest_rtt(env.engine, &unknown), 0u);
    EXPECT_EQ(kvr_conn_available_paths(env.engine, &unknown), 0u);
    EXPECT_EQ(kvr_conn_get_stats(env.engine, nullptr).send_count, 0u);
    EXPECT_TRUE(env.logged("|can not find connection|cid:eeeeeeee"));
}

TEST(ConnInterface, QueriesOfAConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    const kvr_cid_t *cid = &c->scid_set.user_scid;
    EXPECT_EQ(kvr_conn_get_type(c), KVR_CONN_TYPE_CLIENT);
    EXPECT_EQ(kvr_conn_available_paths(env.engine, cid), 1u);
    kvr_send_ctl_t *ctl = c->conn_initial_path->path_send_ctl;
    // No RTT sample yet: the estimator's guess is not reported.
    EXPECT_EQ(kvr_conn_get_qos_stats(env.engine, cid).srtt, 0u);
    // A non-zero first sample time is what lets the RTT figures through; the same srtt would
    // otherwise be reported as 0.
    ctl->ctl_first_rtt_sample_time = 1;
    ctl->ctl_srtt = 30000;
    ctl->ctl_minrtt = 20000;
    ctl->ctl_latest_rtt = 25000;
    ctl->ctl_bytes_in_flight = 4000;
    ctl->ctl_pto_count = 3;
    const kvr_conn_qos_stats_t q = kvr_conn_get_qos_stats(env.engine, cid);
    EXPECT_EQ(q.srtt, 30000u);
    EXPECT_EQ(q.min_rtt, 20000u);
    EXPECT_EQ(q.inflight_bytes, 4000u);
    EXPECT_EQ(kvr_conn_get_lastest_rtt(env.engine, cid), 25000u);
    EXPECT_EQ(kvr_conn_get_max_pto_backoff(c, KVR_FALSE), 3u);
    EXPECT_EQ(kvr_conn_get_min_srtt(c, KVR_FALSE), 30000u);
    EXPECT_EQ(kvr_conn_get_max_srtt(c), 30000u);
    // Only paths the application marked available count when asked.
    c->conn_initial_path->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
    EXPECT_EQ(kvr_conn_get_max_pto_backoff(c, KVR_TRUE), 0u);
    // With no path counted, the maximum stays 0 and the minimum stays UINT64_MAX, so a caller must
    // treat that minimum as no value and not as a time.
    EXPECT_EQ(kvr_conn_get_min_srtt(c, KVR_TRUE), UINT64_MAX);
    kvr_conn_destroy(c);
}

TEST(ConnInterface, KeyUpdateConfirmationFlipsBothPhasesAndGuardsTheNextUpdate) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    // 41 is the next number to send, so it becomes the first packet number under the new keys.
    c->conn_initial_path->path_pn_ctl->ctl_packet_number[KVR_PNS_APP_DATA] = 41;
    ASSERT_EQ(kvr_conn_confirm_key_update(c), 0);
    const kvr_key_update_ctx_t &ku = c->key_update_ctx;
    EXPECT_EQ(ku.key_update_cnt, 1u);
    EXPECT_EQ(ku.cur_out_key_phase, 1u);
    EXPECT_EQ(ku.next_in_key_phase, 1u);
    EXPECT_EQ(ku.first_sent_pktno, 41u);
    // UINT64_MAX marks that nothing has arrived in the new phase yet; 0 would be a valid packet
    // number.
    EXPECT_EQ(ku.first_recv_pktno, UINT64_MAX);
    EXPECT_TRUE(kvr_timer_is_set(&c->conn_timer_manager, KVR_TIMER_KEY_UPDATE));
    // The guard time equals the timer's expiry, so the two cannot disagree on when a further
    // update may start.
    EXPECT_EQ(ku.initiate_time_guard, kvr_timer_get_expire(&c->conn_timer_manager, KVR_TIMER_KEY_UPDATE));
    EXPECT_GT(ku.initiate_time_guard, env.clock.now());
    kvr_conn_destroy(c);
}

// The challenge of a rebinding check is never left on a list for loss
// recovery, whether or not it could be sent.
TEST(ConnInterface, PathChallengePacketAlwaysReturnsToTheFreeList) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *c = env.server(default_settings(), conn_test_env::default_scid(), conn_test_env::default_dcid());
    kvr_path_ctx_t *path = c->conn_initial_path;
    EXPECT_EQ(kvr_conn_send_path_challenge(c, path), -1);  // no write_socket_ex
    // This callback reports the whole datagram as sent, so a socket failure cannot be what returns
    // the packet.
    c->transport_cbs.write_socket_ex = [](uint64_t, const unsigned char *, size_t size, const sockaddr *, socklen_t,
                                          void *) -> ssize_t { return static_cast<ssize_t>(size); };
    const uint64_t used = c->conn_send_queue->sndq_packets_used;
    // Sent or not (this connection has no keys yet), the packet is given back.
    (void)kvr_conn_send_path_challenge(c, path);
    EXPECT_TRUE(kvr_list_empty(&c->conn_send_queue->sndq_send_packets));
    EXPECT_TRUE(kvr_list_empty(&c->conn_send_queue->sndq_send_packets_high_pri));
    // The lists alone would miss a packet that was lost between them; the used count returning to
    // its old value shows it went back.
    EXPECT_EQ(c->conn_send_queue->sndq_packets_used, used);
    kvr_conn_destroy(c);
}

}  // namespace
