// Datagram sending and the MSS on one connection with real packet keys:
// what each call returns, which packets it queues with which ids, and what
// the application is told.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <functional>
#include <string>
#include <vector>

#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

// The tests set the peer's limits and the key state by hand, send datagrams, and then compare
// return values with the packets in the send queue, the writes the environment recorded and the
// notices gathered here. The connection reaches this object as its dgram_data. Limits take effect
// only through kvr_datagram_record_mss, so a test changes them first and records afterwards;
// one_rtt and early_data do that as their last step. The probe test builds its connection
// directly, as it needs its own settings.
struct dgram_app {
    std::vector<size_t> mss;
    int writes = 0;
};

dgram_app &app_of(void *ud) { return *static_cast<dgram_app *>(ud); }

// A datagram packet the connection queued or sent.
struct queued_dgram {
    uint64_t id;
    kvr_pkt_type_t type;
    bool operator==(const queued_dgram &) const = default;
};

// A connection whose application listens for datagrams; the peer took
// datagrams of any size, its UDP payload limit is 1500 and both IDs have 8
// bytes.
class dgram_conn {
  public:
    // No MSS is recorded here, so a test can still alter limits before it picks a key state. The
    // ID lengths are overwritten after creation so that the same sizes hold for client and server.
    explicit dgram_conn(kvr_engine_type_t role = KVR_ENGINE_CLIENT) : e(role) {
        conn = role == KVR_ENGINE_CLIENT ? e.client() : e.server({1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9});
        cbs.dgram_cbs.datagram_mss_updated_notify = [](kvr_connection_t *, size_t mss, void *ud) {
            app_of(ud).mss.push_back(mss);
        };
        cbs.dgram_cbs.datagram_write_notify = [](kvr_connection_t *, void *ud) { app_of(ud).writes++; };
        conn->app_proto_cbs = &cbs;
        conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
        conn->dgram_data = &app;
        conn->remote_settings.max_datagram_frame_size = 65535;
        conn->remote_settings.max_udp_payload_size = 1500;
        conn->pkt_out_size = 1200;
        conn->dcid_set.current_dcid.cid_len = 8;
        conn->scid_set.user_scid.cid_len = 8;
    }
    ~dgram_conn() { kvr_conn_destroy(conn); }
    dgram_conn(const dgram_conn &) = delete;
    dgram_conn &operator=(const dgram_conn &) = delete;

    // The flag must be set before the MSS is recorded, since it decides between the short header's
    // 1184 bytes and what applies before 1-RTT: 1168 for a client, 0 for a server.
    void one_rtt() {
        conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
        kvr_datagram_record_mss(conn);
    }

    // A resumed client that may send early data.
    void early_data() {
        // The state, the resumption mark and a 0-RTT write key are set up first, and the check
        // below confirms that together they allow early data. The function returns void because
        // ASSERT macros need that.
        conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
        conn->tls->resumption = 1;
        uint8_t secret[32] = {7};
        ASSERT_EQ(kvr_tls_on_secret(conn->tls, KVR_ENC_LEV_0RTT, KVR_TLS_CIPHER_AES_128_GCM_SHA256,
                                    KVR_KEY_TYPE_TX_WRITE, secret, sizeof(secret)),
                  0);
        ASSERT_TRUE(kvr_conn_is_ready_to_send_early_data(conn));
        kvr_datagram_record_mss(conn);
    }

    // Datagram packets waiting or in flight, oldest first.
    std::vector<queued_dgram> datagrams() const {
        std::vector<queued_dgram> out;
        kvr_send_queue_t *q = conn->conn_send_queue;
        // Packets in the unacknowledged list were sent before those still waiting, so reading it
        // first gives the order of sending. 0-RTT and 1-RTT packets share this packet number
        // space, so both kinds turn up here.
        for (kvr_list_head_t *list : {&q->sndq_unacked_packets[KVR_PNS_APP_DATA], &q->sndq_send_packets}) {
            kvr_list_head_t *pos;
            kvr_list_for_each(pos, list) {
                const auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
                // Packets without a datagram are passed over, so other traffic does not disturb
                // the exact comparisons.
                if ((po->po_frame_types & kvr_frame_bit(KVR_FRAME_DATAGRAM)) != 0) {
                    out.push_back({po->po_dgram_id, po->po_pkt.pkt_type});
                }
            }
        }
        return out;
    }

    // Lists the copies kept for a resend after 0-RTT is rejected, in list order. Tests compare it
    // with rising ids, so it also checks that copies are appended.
    std::vector<uint64_t> kept_0rtt_ids() const {
        std::vector<uint64_t> out;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn->dgram_0rtt_buffer_list) {
            out.push_back(kvr_list_entry(pos, kvr_datagram_0rtt_buffer_t, list)->dgram_id);
        }
        return out;
    }

    // True after a refusal that 1-RTT will resolve. A full send queue also answers -KVR_EAGAIN but
    // leaves this flag alone.
    bool waits() const { return (conn->conn_flag & KVR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT) != 0; }

    send_env e;
    kvr_connection_t *conn = nullptr;
    kvr_app_proto_callbacks_t cbs{};
    dgram_app app;
};

// ---- MSS ----

TEST(DatagramMss, FollowsKeysPeerLimitsAndPacketSize) {
    struct Case {
        const char *name;
        kvr_engine_type_t role;
        bool one_rtt;
        // Each limit has its own overhead and the smallest result wins. A frame limit of 500 loses
        // 3 bytes and gives 497; a UDP limit of 1100 loses 48 and gives 1052. A limit below its
        // overhead, such as 40 or 2, must give 0 and not wrap.
        uint64_t peer_frame, peer_udp;
        // The ID is part of the header, so 20 bytes in place of 8 cost 12: 1184 - 12 = 1172.
        uint8_t dcid_len;
        size_t pkt_out_size;
        bool fec;
        // With an 8-byte ID, 1200 - 16 = 1184 in a short header and 1200 - 32 = 1168 in a 0-RTT
        // long header. An FEC scheme takes another 12 bytes, which gives 1172.
        size_t mss;
    } cases[] = {
        {"1-RTT, the packet size bounds it", KVR_ENGINE_CLIENT, true, 65535, 1500, 8, 1200, false, 1184},
        {"1-RTT, the peer's UDP limit bounds it", KVR_ENGINE_CLIENT, true, 65535, 1100, 8, 1200, false, 1052},
        {"1-RTT, the peer's frame limit bounds it", KVR_ENGINE_CLIENT, true, 500, 1500, 8, 1200, false, 497},
        {"1-RTT, a 20-byte DCID", KVR_ENGINE_CLIENT, true, 65535, 1500, 20, 1200, false, 1172},
        {"1-RTT with an FEC scheme", KVR_ENGINE_CLIENT, true, 65535, 1500, 8, 1200, true, 1172},
        {"a frame limit of 3 leaves no payload", KVR_ENGINE_CLIENT, true, 3, 1500, 8, 1200, false, 0},
        {"a frame limit of 2 is no support", KVR_ENGINE_CLIENT, true, 2, 1500, 8, 1200, false, 0},
        {"a peer UDP limit below the headers", KVR_ENGINE_CLIENT, true, 65535, 40, 8, 1200, false, 0},
        {"client before 1-RTT: 0-RTT long header", KVR_ENGINE_CLIENT, false, 65535, 1500, 8, 1200, false, 1168},
        {"server before 1-RTT: none", KVR_ENGINE_SERVER, false, 65535, 1500, 8, 1200, false, 0},
        {"server with 1-RTT", KVR_ENGINE_SERVER, true, 65535, 1500, 8, 1200, false, 1184},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        dgram_conn c(tc.role);
        c.conn->remote_settings.max_datagram_frame_size = tc.peer_frame;
        c.conn->remote_settings.max_udp_payload_size = tc.peer_udp;
        c.conn->dcid_set.current_dcid.cid_len = tc.dcid_len;
        c.conn->pkt_out_size = tc.pkt_out_size;
        c.conn->conn_settings.fec_params.fec_encoder_scheme = tc.fec ? KVR_XOR_CODE : kvr_fec_schemes_e{};
        if (tc.one_rtt) {
            c.conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
        }
        kvr_datagram_record_mss(c.conn);
        EXPECT_EQ(kvr_datagram_get_mss(c.conn), tc.mss);
    }
    EXPECT_EQ(kvr_datagram_get_mss(nullptr), 0u);
}

// Growth is reported, shrinking is not, no support once after 1-RTT; a
// report waits for the application's datagram context.
TEST(DatagramMss, TellsTheApplicationWhatChanged) {
    dgram_conn c;
    // Without a context the MSS is still computed and can be read, but the report is held back.
    c.conn->dgram_data = nullptr;
    c.one_rtt();
    EXPECT_EQ(kvr_datagram_get_mss(c.conn), 1184u);
    EXPECT_TRUE(c.app.mss.empty());

    // Setting the context delivers the pending 1184, the first entry in the final list.
    kvr_datagram_set_user_data(c.conn, &c.app);
    EXPECT_EQ(kvr_datagram_get_user_data(c.conn), &c.app);
    // The MSS falls to 1100 - 16 = 1084 without a report, then rises to 1300 - 16 = 1284 with one.
    c.conn->pkt_out_size = 1100;
    kvr_datagram_record_mss(c.conn);
    c.conn->pkt_out_size = 1300;
    kvr_datagram_record_mss(c.conn);
    c.conn->remote_settings.max_datagram_frame_size = 0;
    kvr_datagram_record_mss(c.conn);
    // The repeated call must add no second 0.
    kvr_datagram_record_mss(c.conn);
    EXPECT_EQ(c.app.mss, (std::vector<size_t>{1184, 1284, 0}));
}

TEST(DatagramMss, NoSupportBeforeOneRttIsNotReported) {
    dgram_conn c;
    // Before 1-RTT a limit of 0 may just mean that the peer's settings have not arrived, so it is
    // not announced as missing support.
    c.conn->remote_settings.max_datagram_frame_size = 0;
    kvr_datagram_record_mss(c.conn);
    EXPECT_EQ(kvr_datagram_get_mss(c.conn), 0u);
    EXPECT_TRUE(c.app.mss.empty());
}

// ---- one datagram ----

TEST(DatagramSend, ResultsAndWhatIsQueued) {
    using setup_fn = std::function<void(dgram_conn &)>;
    const setup_fn one_rtt = [](dgram_conn &c) { c.one_rtt(); };
    struct Case {
        const char *name;
        kvr_engine_type_t role;
        setup_fn setup;
        size_t len;
        bool null_data;
        kvr_int_t ret;
        // Separates the two kinds of -KVR_EAGAIN: true when the sender waits for the peer's limit
        // or for keys, false when the queue is full.
        bool waits;
    } cases[] = {
        {"exactly the MSS", KVR_ENGINE_CLIENT, one_rtt, 1184, false, 0, false},
        {"one byte above the MSS", KVR_ENGINE_CLIENT, one_rtt, 1185, false, -KVR_EDGRAM_TOO_LARGE, false},
        {"an empty datagram", KVR_ENGINE_CLIENT, one_rtt, 0, false, 0, false},
        {"no data with a length", KVR_ENGINE_CLIENT, one_rtt, 5, true, -KVR_EPARAM, false},
        {"no data and no length", KVR_ENGINE_CLIENT, one_rtt, 0, true, 0, false},
        {"the peer's limit not known before 1-RTT", KVR_ENGINE_CLIENT,
         [](dgram_conn &c) { c.conn->remote_settings.max_datagram_frame_size = 0; }, 10, false, -KVR_EAGAIN, true},
        {"a peer without datagrams after 1-RTT", KVR_ENGINE_CLIENT,
         [](dgram_conn &c) {
             // The limit is cleared before one_rtt records it. With 1-RTT reached, 0 is final, so
             // the answer is no support instead of try again.
             c.conn->remote_settings.max_datagram_frame_size = 0;
             c.one_rtt();
         },
         10, false, -KVR_EDGRAM_NOT_SUPPORTED, false},
        {"a closing connection", KVR_ENGINE_CLIENT,
         [](dgram_conn &c) {
             c.one_rtt();
             c.conn->conn_state = KVR_CONN_STATE_CLOSING;
         },
         10, false, -KVR_CLOSING, false},
        {"a full send queue", KVR_ENGINE_CLIENT,
         [](dgram_conn &c) {
             c.one_rtt();
             // Lowering the maximum to the present count makes the queue full without filling it.
             c.conn->conn_send_queue->sndq_packets_used_max = c.conn->conn_send_queue->sndq_packets_used;
         },
         10, false, -KVR_EAGAIN, false},
        {"a client that may not send early data", KVR_ENGINE_CLIENT,
         [](dgram_conn &c) {
             c.conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
             // The recorded MSS of 1168 lets 10 bytes pass the size check, so it is the missing
             // permission for early data that refuses them.
             kvr_datagram_record_mss(c.conn);
         },
         10, false, -KVR_EAGAIN, true},
        {"a server before 1-RTT, any payload", KVR_ENGINE_SERVER, nullptr, 1, false, -KVR_EDGRAM_TOO_LARGE, false},
        {"a server before 1-RTT, empty", KVR_ENGINE_SERVER, nullptr, 0, false, -KVR_EAGAIN, true},
        {"a server with 1-RTT", KVR_ENGINE_SERVER, one_rtt, 1184, false, 0, false},
    };
    const std::vector<uint8_t> payload(2000, 0x5a);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        dgram_conn c(tc.role);
        // The two server cases have no setup and keep an MSS of 0. One byte is then too large,
        // while an empty datagram passes the size check and is told to wait for keys.
        if (tc.setup) {
            tc.setup(c);
        }
        // The first id is 0, so the preset must be something else to show whether the call wrote
        // it. A refusal leaves it untouched.
        uint64_t id = 99;
        const kvr_int_t ret =
            kvr_datagram_send(c.conn, tc.null_data ? nullptr : payload.data(), tc.len, &id, KVR_DATA_QOS_NORMAL);
        EXPECT_EQ(ret, tc.ret);
        EXPECT_EQ(c.waits(), tc.waits);
        if (ret == 0) {
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(c.datagrams(), (std::vector<queued_dgram>{{0, KVR_PTYPE_SHORT_HEADER}}));
        } else {
            EXPECT_EQ(id, 99u);
            EXPECT_TRUE(c.datagrams().empty());
        }
    }
    EXPECT_EQ(kvr_datagram_send(nullptr, "x", 1, nullptr, KVR_DATA_QOS_NORMAL), -KVR_EPARAM);
}

TEST(DatagramSend, FullQueueIsMarkedAndReportedWhenItDrains) {
    dgram_conn c;
    c.one_rtt();
    kvr_send_queue_t *q = c.conn->conn_send_queue;
    // The real maximum is kept so that the queue can be given room again below, without any packet
    // having to leave it.
    const uint64_t limit = q->sndq_packets_used_max;
    q->sndq_packets_used_max = q->sndq_packets_used;
    ASSERT_EQ(kvr_datagram_send(c.conn, "x", 1, nullptr, KVR_DATA_QOS_NORMAL), -KVR_EAGAIN);
    EXPECT_TRUE(q->sndq_full);
    q->sndq_packets_used_max = limit;
    // One run of the connection logic finds room, clears the mark and gives a single write notice.
    kvr_engine_conn_logic(c.e.env.engine, c.conn);
    EXPECT_FALSE(q->sndq_full);
    EXPECT_EQ(c.app.writes, 1);
}

TEST(DatagramSend, IdsCountUpAndTheConnectionSendsAtOnce) {
    dgram_conn c;
    c.one_rtt();
    for (uint64_t want = 0; want < 3; want++) {
        uint64_t id = 99;
        ASSERT_EQ(kvr_datagram_send(c.conn, "abc", 3, &id, KVR_DATA_QOS_HIGH), 0);
        EXPECT_EQ(id, want);
    }
    // No engine run stands between the sends and this check, so each call must have written its
    // packet itself. The packets remain in the queue's lists too, since nothing acknowledged them.
    EXPECT_EQ(c.e.rec.datagrams.size(), 3u);
    EXPECT_EQ(c.datagrams().size(), 3u);
}

// ---- several ----

TEST(DatagramSendMultiple, StopsAtTheFirstThatCannotGo) {
    // 1185 is one byte above the MSS of 1184, so big is refused for its size and nothing else.
    const std::vector<uint8_t> big(1185, 1), a(10, 2), b(20, 3), d(30, 4);
    // The iovec points into the vector without copying. The cast is needed because iov_base is not
    // const, though the data is only to be read.
    auto iov_of = [](const std::vector<uint8_t> &v) { return iovec{const_cast<uint8_t *>(v.data()), v.size()}; };
    struct Case {
        const char *name;
        std::vector<iovec> iov;
        kvr_int_t ret;
        // Both totals cover what went before the stop. With the third too large they are 2 and 10
        // + 20 = 30, and the fourth is not tried although it would fit.
        size_t sent_cnt, sent_bytes;
    } cases[] = {
        {"all go", {iov_of(a), iov_of(b), iov_of(d)}, 0, 3, 60},
        {"the third too large", {iov_of(a), iov_of(b), iov_of(big), iov_of(d)}, -KVR_EDGRAM_TOO_LARGE, 2, 30},
        {"the first too large", {iov_of(big), iov_of(a)}, -KVR_EDGRAM_TOO_LARGE, 0, 0},
        {"the second without data", {iov_of(a), iovec{nullptr, 4}, iov_of(b)}, -KVR_EPARAM, 1, 10},
        {"an empty one goes", {iov_of(a), iovec{nullptr, 0}}, 0, 2, 10},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        dgram_conn c;
        c.one_rtt();
        std::vector<uint64_t> ids(tc.iov.size(), 99);
        // The presets of 7 show that both totals are written even when the first datagram is
        // refused and they must be 0.
        size_t cnt = 7, bytes = 7;
        EXPECT_EQ(kvr_datagram_send_multiple(c.conn, tc.iov.data(), ids.data(), tc.iov.size(), &cnt, &bytes,
                                             KVR_DATA_QOS_NORMAL),
                  tc.ret);
        EXPECT_EQ(cnt, tc.sent_cnt);
        EXPECT_EQ(bytes, tc.sent_bytes);
        std::vector<queued_dgram> want;
        for (uint64_t i = 0; i < tc.sent_cnt; i++) {
            EXPECT_EQ(ids[i], i);
            want.push_back({i, KVR_PTYPE_SHORT_HEADER});
        }
        EXPECT_EQ(c.datagrams(), want);
        // Those that went were handed to the socket at once, even when the
        // batch stopped early.
        EXPECT_EQ(c.e.rec.datagrams.size(), tc.sent_cnt);
    }
}

TEST(DatagramSendMultiple, RefusesBadArguments) {
    dgram_conn c;
    c.one_rtt();
    const iovec one{const_cast<char *>("x"), 1};
    size_t cnt = 7, bytes = 7;
    EXPECT_EQ(kvr_datagram_send_multiple(c.conn, nullptr, nullptr, 1, &cnt, &bytes, KVR_DATA_QOS_NORMAL), -KVR_EPARAM);
    // The totals are cleared even when the arguments are refused, so a caller never reads stale
    // counts after this error.
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(kvr_datagram_send_multiple(c.conn, &one, nullptr, 0, &cnt, &bytes, KVR_DATA_QOS_NORMAL), -KVR_EPARAM);
    EXPECT_EQ(kvr_datagram_send_multiple(c.conn, &one, nullptr, 1, nullptr, &bytes, KVR_DATA_QOS_NORMAL),
              -KVR_EPARAM);
    // Reused ids need the list they come from.
    EXPECT_EQ(kvr_datagram_send_multiple_internal(c.conn, &one, nullptr, 1, &cnt, &bytes, KVR_DATA_QOS_NORMAL, true),
              -KVR_EPARAM);
    EXPECT_TRUE(c.datagrams().empty());
}

// ---- 0-RTT ----

TEST(DatagramZeroRtt, SentEarlyKeptAndBoundedByTheBudget) {
    // The budget is 30 early packets. Each one is sent as 0-RTT and also kept as a copy, because
    // the server may still reject early data.
    dgram_conn c;
    c.early_data();
    EXPECT_EQ(kvr_datagram_get_mss(c.conn), 1168u);
    std::vector<queued_dgram> want;
    std::vector<uint64_t> kept;
    for (uint64_t i = 0; i < KVR_DGRAM_MAX_0RTT_PACKETS; i++) {
        uint64_t id = 99;
        ASSERT_EQ(kvr_datagram_send(c.conn, "early", 5, &id, KVR_DATA_QOS_NORMAL), 0);
        EXPECT_EQ(id, i);
        want.push_back({i, KVR_PTYPE_0RTT});
        kept.push_back(i);
    }
    EXPECT_NE(c.conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT, 0u);
    EXPECT_EQ(c.datagrams(), want);
    EXPECT_EQ(c.kept_0rtt_ids(), kept);
    EXPECT_FALSE(c.waits());
    // The 31st early packet waits for 1-RTT.
    EXPECT_EQ(kvr_datagram_send(c.conn, "early", 5, nullptr, KVR_DATA_QOS_NORMAL), -KVR_EAGAIN);
    EXPECT_TRUE(c.waits());
    // The refused datagram left no copy behind, so it cannot turn up in a later resend.
    EXPECT_EQ(c.kept_0rtt_ids().size(), KVR_DGRAM_MAX_0RTT_PACKETS);
}

// After a rejection every kept datagram goes out again as 1-RTT with its
// own id, in batches of at most 32 of one QoS level, and the copies go.
TEST(DatagramZeroRtt, RejectedDatagramsAreResentWithTheirIds) {
    dgram_conn c;
    c.early_data();
    ASSERT_EQ(kvr_datagram_send(c.conn, "first", 5, nullptr, KVR_DATA_QOS_NORMAL), 0);
    // More kept copies than one batch holds, with a change of QoS level.
    for (uint64_t id = 1; id < 40; id++) {
        // Buffering directly gets round the budget of 30 early packets. Ids 0 to 19 are normal and
        // 20 to 39 high, so the change of level at 20 forces a new batch.
        ASSERT_EQ(kvr_conn_buff_0rtt_datagram(c.conn, "kept", 4, id, id < 20 ? KVR_DATA_QOS_NORMAL : KVR_DATA_QOS_HIGH),
                  0);
    }
    // The copies above took their ids without the counter, which stands at 1 after the single real
    // send. Moving it to 40 keeps later ids from repeating theirs.
    c.conn->next_dgram_id = 40;
    // Dropping removes the queued 0-RTT packets but not the kept copies, which are what the resend
    // works from.
    kvr_send_queue_drop_0rtt_packets(c.conn);
    ASSERT_TRUE(c.datagrams().empty());
    c.one_rtt();
    ASSERT_EQ(kvr_conn_resend_0rtt_datagram(c.conn), 0);
    std::vector<queued_dgram> want;
    for (uint64_t id = 0; id < 40; id++) {
        want.push_back({id, KVR_PTYPE_SHORT_HEADER});
    }
    EXPECT_EQ(c.datagrams(), want);
    EXPECT_TRUE(c.kept_0rtt_ids().empty());
    EXPECT_EQ(c.conn->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
    uint64_t id = 0;
    ASSERT_EQ(kvr_datagram_send(c.conn, "new", 3, &id, KVR_DATA_QOS_NORMAL), 0);
    // The resend reused the old ids and drew none from the counter, so the next new datagram gets
    // 40.
    EXPECT_EQ(id, 40u);
}

TEST(DatagramZeroRtt, AResendThatCannotGoIsAConnectionError) {
    dgram_conn c;
    c.early_data();
    // 1168 bytes is exactly the early MSS, so the datagram goes out as 0-RTT and is kept.
    const std::vector<uint8_t> big(1168, 1);
    ASSERT_EQ(kvr_datagram_send(c.conn, big.data(), big.size(), nullptr, KVR_DATA_QOS_NORMAL), 0);
    kvr_send_queue_drop_0rtt_packets(c.conn);
    c.one_rtt();
    // The peer's new limits leave no room for it in 1-RTT.
    c.conn->remote_settings.max_udp_payload_size = 1100;
    // The UDP limit now gives 1100 - 48 = 1052, below the 1168 bytes that were kept.
    kvr_datagram_record_mss(c.conn);
    EXPECT_EQ(kvr_conn_resend_0rtt_datagram(c.conn), -KVR_EDGRAM_TOO_LARGE);
    EXPECT_EQ(c.conn->conn_err, uint64_t{TRA_INTERNAL_ERROR});
    EXPECT_TRUE(c.e.env.logged("|unbale_to_resend_0rtt_pkts_in_1rtt_way|"));
    // The copies are released on failure as well, so nothing is left for another attempt.
    EXPECT_TRUE(c.kept_0rtt_ids().empty());
}

// ---- the write notice ----

// A refusal for an unknown peer limit is answered once the limit is known,
// not swallowed by a run before it.
TEST(DatagramWriteNotice, FollowsTheWaitOnceThePeerLimitIsKnown) {
    dgram_conn c;
    c.conn->remote_settings.max_datagram_frame_size = 0;
    ASSERT_EQ(kvr_datagram_send(c.conn, "x", 1, nullptr, KVR_DATA_QOS_NORMAL), -KVR_EAGAIN);
    // This run comes too early: the limit is still 0, so it must give no notice and must leave the
    // wait in place for the next one.
    kvr_engine_conn_logic(c.e.env.engine, c.conn);
    EXPECT_EQ(c.app.writes, 0);
    EXPECT_TRUE(c.waits());
    // The limit is set before one_rtt, because that call records the MSS from it.
    c.conn->remote_settings.max_datagram_frame_size = 65535;
    c.one_rtt();
    kvr_engine_conn_logic(c.e.env.engine, c.conn);
    // The wait is answered by one notice and then cleared, and the send after it succeeds.
    EXPECT_EQ(c.app.writes, 1);
    EXPECT_FALSE(c.waits());
    ASSERT_EQ(kvr_datagram_send(c.conn, "x", 1, nullptr, KVR_DATA_QOS_NORMAL), 0);
}

// ---- redundant probe ----

TEST(DatagramProbe, KeepsTheLastEligibleDatagram) {
    kvr_conn_settings_t s = send_env::settings();
    // The interval is in the settings handed over at creation, so it is set before the client is
    // made. The buffer and the timer are already there when the client is returned.
    s.datagram_redundant_probe = 40000;
    send_env e;
    kvr_connection_t *conn = e.client(s);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->last_dgram, nullptr);
    conn->remote_settings.max_datagram_frame_size = 65535;
    conn->remote_settings.max_udp_payload_size = 1500;
    conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
    kvr_datagram_record_mss(conn);
    const kvr_gp_timer_t *t = kvr_timer_find_gp_timer(&conn->conn_timer_manager, conn->dgram_probe_timer);
    ASSERT_NE(t, nullptr);

    ASSERT_EQ(kvr_datagram_send(conn, "keep", 4, nullptr, KVR_DATA_QOS_NORMAL), 0);
    // The kept bytes are compared by length, as they need not end in a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(conn->last_dgram->data), conn->last_dgram->data_len), "keep");
    EXPECT_TRUE(t->timer_is_set);
    // Keeping a datagram also arms the timer, one interval of 40000 from now.
    EXPECT_EQ(t->expire_time, e.now() + 40000);
    // Low priority is not kept.
    ASSERT_EQ(kvr_datagram_send(conn, "low", 3, nullptr, KVR_DATA_QOS_LOW), 0);
    // The length tells the two apart: still 4 for "keep", where "low" would give 3.
    EXPECT_EQ(conn->last_dgram->data_len, 4u);
    // A batch keeps its last datagram.
    const iovec iov[] = {{const_cast<char *>("one"), 3}, {const_cast<char *>("second"), 6}};
    size_t cnt = 0, bytes = 0;
    // The id list may be null when the caller does not need the ids.
    ASSERT_EQ(kvr_datagram_send_multiple(conn, iov, nullptr, 2, &cnt, &bytes, KVR_DATA_QOS_HIGH), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(conn->last_dgram->data), conn->last_dgram->data_len),
              "second");
    // There is no dgram_conn here to do it, and the connection must go before its environment
    // leaves scope.
    kvr_conn_destroy(conn);
}

}  // namespace
