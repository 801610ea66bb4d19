// Handshake variants between two kavri engines on the in-memory network:
// Retry, Version Negotiation, address-validation tokens, resumption with
// 0-RTT accepted and refused, key updates from either side and a
// HelloRetryRequest. Each runs on a clean link and
// on one with loss and reordering, and checks what each side saw of the
// other, not only that both reported a handshake.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/recv/kvr_packet_process.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

// The network a case runs on; a lossy one is tried with a few seeds.
struct net_case {
    const char *name;
    kvr_test_link_config link;
    uint64_t seeds;
    kvr_usec_t limit;  // virtual time allowed for each wait
};

kvr_test_link_config clean_link() {
    kvr_test_link_config l;
    l.delay = 10000;
    return l;
}

kvr_test_link_config lossy_link() {
    kvr_test_link_config l;
    l.delay = 20000;
    l.loss = 0.10;
    l.reorder = 0.10;
    return l;
}

const net_case kNets[] = {
    {"clean", clean_link(), 1, 5 * kSecond},
    {"loss10_reorder", lossy_link(), 6, 60 * kSecond},
};

std::string net_name(const ::testing::TestParamInfo<net_case> &info) { return info.param.name; }

bool same_cid(const kvr_cid_t &a, const kvr_cid_t &b) { return kvr_cid_is_equal(&a, &b) == 0; }

bool has(const kvr_connection_t *c, kvr_conn_flag_t f) { return c != nullptr && (c->conn_flag & f) != 0; }

kvr_test_pair_options base_options(const net_case &nc, uint64_t seed) {
    kvr_test_pair_options o;
    o.seed = seed;
    o.link = nc.link;
    return o;
}

// Both handshakes reported and the client saw HANDSHAKE_DONE.
bool established(const kvr_test_pair &p) {
    return p.handshake_done() && has(p.client_conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED);
}

// What every completed handshake leaves behind, whatever the variant: the
// version both use, the connection IDs each side checked in the other's
// transport parameters, and the Initial state the client dropped.
void expect_established(const kvr_test_pair &p, kvr_proto_version_t version) {
    const kvr_connection_t *c = p.client_conn;
    const kvr_connection_t *s = p.server_conn;
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c->version, version);
    EXPECT_EQ(s->version, version);
    EXPECT_EQ(c->conn_err, 0u);
    EXPECT_EQ(s->conn_err, 0u);
    // original_destination_connection_id and both initial_source_connection_ids.
    EXPECT_TRUE(same_cid(c->original_dcid, s->original_dcid));
    EXPECT_TRUE(same_cid(c->dcid_set.current_dcid, s->initial_scid));
    EXPECT_TRUE(same_cid(s->dcid_set.current_dcid, c->initial_scid));
    EXPECT_TRUE(has(c, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED));
    EXPECT_TRUE(has(s, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED));
    ASSERT_NE(c->tls, nullptr);
    EXPECT_EQ(c->tls->crypto[KVR_ENC_LEV_INIT], nullptr) << "client kept its Initial keys";
    for (const kvr_connection_t *conn : {c, s}) {
        EXPECT_TRUE(kvr_list_empty(&conn->conn_send_queue->sndq_unacked_packets[KVR_PNS_INIT]));
        EXPECT_TRUE(kvr_list_empty(&conn->conn_send_queue->sndq_unacked_packets[KVR_PNS_HSK]));
    }
}

// A PING from one side is acknowledged by the other.
bool ping(kvr_test_pair &p, bool from_client, kvr_usec_t limit) {
    kvr_test_app_events &ev = from_client ? p.client_ev : p.server_ev;
    const int before = ev.pings_acked;
    kvr_engine_t *engine = from_client ? p.client : p.server;
    const kvr_cid_t *cid = from_client ? p.client_cid : &p.server_conn->scid_set.user_scid;
    if (kvr_conn_send_ping(engine, cid, nullptr) != 0) {
        return false;
    }
    return p.run([&] { return ev.pings_acked > before; }, limit);
}

// The client closes; a lost CONNECTION_CLOSE leaves the server to its idle
// timeout, so the wait covers that too.
void close_both(kvr_test_pair &p, kvr_usec_t limit) {
    ASSERT_EQ(kvr_conn_close(p.client, p.client_cid), 0);
    ASSERT_TRUE(p.run([&] { return p.client_ev.conn_closed == p.client_ev.conn_created; }, limit))
        << "client did not close";
    ASSERT_TRUE(p.run([&] { return p.server_ev.conn_closed == p.server_ev.conn_created; }, 300 * kSecond))
        << "server did not close";
}

// ---- Retry ----

class HandshakeMatrixRetry : public ::testing::TestWithParam<net_case> {};

TEST_P(HandshakeMatrixRetry, ServerValidatesAddressBeforeAnyStateAndIdsAgree) {
    const net_case &nc = GetParam();
    for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
        SCOPED_TRACE(seed);
        kvr_test_pair_options o = base_options(nc, seed);
        o.server_retry = true;
        kvr_test_pair p(o);
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return established(p); }, nc.limit)) << "no handshake";
        ASSERT_NO_FATAL_FAILURE(expect_established(p, KVR_VERSION_V1));
        const kvr_connection_t *c = p.client_conn;
        const kvr_connection_t *s = p.server_conn;
        // One Retry for this connection, its token accepted, and the Retry's
        // source ID is the one the client found again in
        // retry_source_connection_id. (A lost Retry makes the client's next
        // first Initial ask again.)
        EXPECT_GE(p.server_ev.retry_checks, 1);
        EXPECT_EQ(s->retry_count, 1u);
        EXPECT_TRUE(has(s, KVR_CONN_FLAG_RETRY_SENT));
        EXPECT_TRUE(has(s, KVR_CONN_FLAG_TOKEN_OK));
        EXPECT_TRUE(has(c, KVR_CONN_FLAG_RETRY_RECVD));
        EXPECT_NE(c->retry_scid.cid_len, 0);
        EXPECT_TRUE(same_cid(c->retry_scid, s->retry_scid));
        EXPECT_FALSE(same_cid(c->retry_scid, c->original_dcid));
        // A Retry token is short-lived: the server hands out a NEW_TOKEN.
        ASSERT_TRUE(p.run([&] { return p.client_ev.tokens_saved >= 1; }, nc.limit));
        EXPECT_FALSE(p.client_ev.token.empty());
        EXPECT_TRUE(ping(p, true, nc.limit));
        EXPECT_TRUE(ping(p, false, nc.limit));
        close_both(p, nc.limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Nets, HandshakeMatrixRetry, ::testing::ValuesIn(kNets), net_name);

// ---- NEW_TOKEN ----

class HandshakeMatrixToken : public ::testing::TestWithParam<net_case> {};

TEST_P(HandshakeMatrixToken, SavedTokenSkipsTheRetryOfTheNextConnection) {
    const net_case &nc = GetParam();
    for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
        SCOPED_TRACE(seed);
        kvr_test_pair_options o = base_options(nc, seed);
        o.server_retry = true;
        kvr_test_pair p(o);
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return established(p) && p.client_ev.tokens_saved >= 1; }, nc.limit));
        const std::vector<uint8_t> token = p.client_ev.token;
        const int tokens_before = p.client_ev.tokens_saved;
        const int retry_checks_before = p.server_ev.retry_checks;
        close_both(p, nc.limit);

        ASSERT_NE(p.connect(nullptr, token), nullptr);
        ASSERT_TRUE(p.run([&] { return p.client_ev.handshakes == 2 && p.server_ev.handshakes == 2 &&
                                       has(p.client_conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED); },
                          nc.limit))
            << "no second handshake";
        ASSERT_NO_FATAL_FAILURE(expect_established(p, KVR_VERSION_V1));
        const kvr_connection_t *c = p.client_conn;
        const kvr_connection_t *s = p.server_conn;
        // The token validated the address: no new Retry decision, no Retry.
        EXPECT_EQ(p.server_ev.retry_checks, retry_checks_before);
        EXPECT_TRUE(has(s, KVR_CONN_FLAG_TOKEN_OK));
        EXPECT_FALSE(has(s, KVR_CONN_FLAG_RETRY_SENT));
        EXPECT_EQ(s->retry_count, 0u);
        EXPECT_FALSE(has(c, KVR_CONN_FLAG_RETRY_RECVD));
        EXPECT_EQ(c->retry_scid.cid_len, 0);
        // A fresh long-lived token is not replaced.
        EXPECT_FALSE(has(s, KVR_CONN_FLAG_UPDATE_NEW_TOKEN));
        p.run([] { return false; }, 3 * nc.link.delay + kSecond / 10);
        EXPECT_EQ(p.client_ev.tokens_saved, tokens_before);
        EXPECT_TRUE(ping(p, true, nc.limit));
        close_both(p, nc.limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Nets, HandshakeMatrixToken, ::testing::ValuesIn(kNets), net_name);

// ---- Version Negotiation ----

struct vn_case {
    const char *name;
    kvr_proto_version_t client_version;
    uint32_t server_only_version;  // wire number
};

class HandshakeMatrixVersionNegotiation : public ::testing::TestWithParam<vn_case> {};

TEST_P(HandshakeMatrixVersionNegotiation, UnsupportedVersionEndsTheAttemptOnceAndLeavesNoState) {
    const vn_case &vc = GetParam();
    for (const net_case &nc : kNets) {
        for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
            SCOPED_TRACE(std::string(nc.name) + " seed " + std::to_string(seed));
            kvr_test_pair_options o = base_options(nc, seed);
            o.client_settings = [&](kvr_conn_settings_t &s) { s.proto_version = vc.client_version; };
            o.server_config = [&](kvr_config_t &cfg) {
                cfg.support_version_list[0] = vc.server_only_version;
                cfg.support_version_count = 1;
            };
            kvr_test_pair p(o);
            ASSERT_NE(p.connect(), nullptr);
            ASSERT_TRUE(p.run([&] { return p.client_ev.conn_closed >= 1; }, nc.limit)) << "attempt did not end";
            // Settle: nothing more may be reported, nothing stays behind.
            p.run([] { return false; }, 2 * kSecond);
            EXPECT_EQ(p.client_ev.closing, 1);
            EXPECT_EQ(p.client_ev.closing_err, static_cast<kvr_int_t>(TRA_VERSION_NEGOTIATION_ERROR));
            EXPECT_EQ(p.client_ev.conn_closed, 1);
            EXPECT_EQ(p.client_ev.handshakes, 0);
            EXPECT_EQ(p.server_ev.handshakes, 0);
            EXPECT_EQ(p.server_ev.conn_created, 0);
            EXPECT_EQ(kvr_test_pair::conns(p.client), 0u);
            EXPECT_EQ(kvr_test_pair::conns(p.server), 0u);
            // The client did not try again with another version.
            const uint64_t sent = p.net.stats(p.client_port->node(), p.server_port->node()).sent;
            p.run([] { return false; }, 5 * kSecond);
            EXPECT_EQ(p.net.stats(p.client_port->node(), p.server_port->node()).sent, sent);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, HandshakeMatrixVersionNegotiation,
                         ::testing::Values(vn_case{"draft29_client_v1_server", KVR_IDRAFT_VER_29, 0x00000001},
                                           vn_case{"v1_client_draft29_server", KVR_VERSION_V1, 0xff00001d}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Resumption and 0-RTT ----

const std::string kEarly = "early stream data";

// Stream 0 written in 0-RTT, with its FIN.
void write_0rtt(kvr_connection_t *c) {
    kvr_stream_t *s = kvr_stream_create_with_direction(c, KVR_STREAM_BIDI, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(kvr_stream_send(s, reinterpret_cast<const unsigned char *>(kEarly.data()), kEarly.size(), 1),
              static_cast<ssize_t>(kEarly.size()));
    ASSERT_NE(c->conn_flag & KVR_CONN_FLAG_HAS_0RTT, 0u);
}

size_t count_0rtt(kvr_list_head_t *list) {
    size_t n = 0;
    for (kvr_list_head_t *pos = list->next; pos != list; pos = pos->next) {
        n += kvr_list_entry(pos, kvr_packet_out_t, po_list)->po_pkt.pkt_type == KVR_PTYPE_0RTT;
    }
    return n;
}

size_t queued_0rtt(kvr_connection_t *c) {
    kvr_send_queue_t *q = c->conn_send_queue;
    return count_0rtt(&q->sndq_send_packets) + count_0rtt(&q->sndq_send_packets_high_pri) +
           count_0rtt(&q->sndq_unacked_packets[KVR_PNS_APP_DATA]) + count_0rtt(&q->sndq_lost_packets);
}

struct resume_case {
    const char *name;
    bool same_ticket_key;        // the second server can open the ticket
    bool flip_reset_stream_at;   // the second server's early-data context differs
    bool resumed;
    bool early_data_accepted;
};

class HandshakeMatrixResumption : public ::testing::TestWithParam<std::tuple<resume_case, net_case>> {};

// 48 bytes of ticket key material.
std::string ticket_key(char fill) { return std::string(48, fill); }

TEST_P(HandshakeMatrixResumption, SecondConnectionResumesAndReportsTheEarlyDataOutcome) {
    const resume_case &rc = std::get<0>(GetParam());
    const net_case &nc = std::get<1>(GetParam());
    for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
        SCOPED_TRACE(seed);
        std::string session, tp;
        {
            kvr_test_pair_options o = base_options(nc, seed);
            o.session_ticket_key = ticket_key('a');
            o.server_settings = [](kvr_conn_settings_t &s) { s.enable_reset_stream_at = KVR_TRUE; };
            kvr_test_pair first(o);
            ASSERT_NE(first.connect(), nullptr);
            ASSERT_TRUE(first.run(
                [&] { return established(first) && !first.client_ev.session.empty() && !first.client_ev.tp.empty(); },
                nc.limit))
                << "no ticket from the first connection";
            EXPECT_FALSE(first.client_conn->tls->resumption);
            session = first.client_ev.session;
            tp = first.client_ev.tp;
            close_both(first, nc.limit);
        }

        kvr_test_pair_options o = base_options(nc, seed + 100);
        o.session_ticket_key = ticket_key(rc.same_ticket_key ? 'a' : 'b');
        o.server_settings = [&](kvr_conn_settings_t &s) {
            s.enable_reset_stream_at = rc.flip_reset_stream_at ? KVR_FALSE : KVR_TRUE;
        };
        kvr_test_pair p(o);
        kvr_conn_ssl_config_t ssl{};
        ssl.session_ticket_data = session.data();
        ssl.session_ticket_len = session.size();
        ssl.transport_parameter_data = tp.data();
        ssl.transport_parameter_data_len = tp.size();
        ASSERT_NE(p.connect(&ssl), nullptr);
        ASSERT_NE(p.client_conn, nullptr);
        // The ticket gave the client 0-RTT keys before any answer.
        EXPECT_TRUE(kvr_conn_is_ready_to_send_early_data(p.client_conn));
        ASSERT_NO_FATAL_FAILURE(write_0rtt(p.client_conn));
        ASSERT_EQ(kvr_conn_continue_send(p.client, p.client_cid), 0);

        ASSERT_TRUE(p.run([&] { return established(p); }, nc.limit)) << "no handshake";
        ASSERT_NO_FATAL_FAILURE(expect_established(p, KVR_VERSION_V1));
        kvr_connection_t *c = p.client_conn;
        kvr_connection_t *s = p.server_conn;
        // What each TLS library saw.
        SSL *cssl = static_cast<SSL *>(kvr_conn_get_ssl(c));
        SSL *sssl = static_cast<SSL *>(kvr_conn_get_ssl(s));
        EXPECT_EQ(SSL_session_reused(cssl) == 1, rc.resumed);
        EXPECT_EQ(SSL_session_reused(sssl) == 1, rc.resumed);
        EXPECT_EQ(SSL_early_data_accepted(cssl) == 1, rc.early_data_accepted);
        EXPECT_EQ(SSL_early_data_accepted(sssl) == 1, rc.early_data_accepted);
        // What each connection made of it.
        const kvr_0rtt_flag_t outcome = rc.early_data_accepted ? KVR_0RTT_ACCEPT : KVR_0RTT_REJECT;
        EXPECT_EQ(kvr_conn_get_stats(p.client, p.client_cid).early_data_flag, outcome);
        // The server reports an outcome once a 0-RTT packet reached it; the
        // lone 0-RTT packet may be lost on the lossy link.
        if (nc.link.loss == 0) {
            EXPECT_TRUE(has(s, KVR_CONN_FLAG_HAS_0RTT));
        }
        EXPECT_EQ(kvr_conn_get_stats(p.server, &s->scid_set.user_scid).early_data_flag,
                  has(s, KVR_CONN_FLAG_HAS_0RTT) ? outcome : KVR_0RTT_NONE);
        EXPECT_EQ(has(c, KVR_CONN_FLAG_0RTT_OK), rc.early_data_accepted);
        EXPECT_EQ(has(c, KVR_CONN_FLAG_0RTT_REJ), !rc.early_data_accepted);
        EXPECT_EQ(has(s, KVR_CONN_FLAG_0RTT_OK), rc.early_data_accepted);
        EXPECT_EQ(has(s, KVR_CONN_FLAG_0RTT_REJ), !rc.early_data_accepted);
        // Accepted: the server opened the 0-RTT packet with its 0-RTT keys and
        // acknowledged it. Refused: it kept nothing undecryptable, and the
        // client dropped its 0-RTT packets instead of sending them on.
        EXPECT_EQ(kvr_tls_is_key_ready(s->tls, KVR_ENC_LEV_0RTT, KVR_KEY_TYPE_RX_READ) == KVR_TRUE,
                  rc.early_data_accepted);
        EXPECT_EQ(s->undecrypt_count[KVR_ENC_LEV_0RTT], 0u);
        ASSERT_TRUE(p.run([&] { return queued_0rtt(c) == 0; }, nc.limit)) << "0-RTT packet neither acked nor dropped";
        // Accepted or resent in 1-RTT, the early bytes arrive once and whole.
        ASSERT_TRUE(p.run([&] { return p.server_ev.streams[0].fin; }, nc.limit)) << "early stream data lost";
        EXPECT_EQ(p.server_ev.streams[0].data, kEarly);
        EXPECT_TRUE(ping(p, true, nc.limit));
        close_both(p, nc.limit);
    }
}

const resume_case kResumeCases[] = {
    {"accepted", true, false, true, true},
    {"rejected_new_ticket_key", false, false, false, false},
    {"rejected_early_data_context", true, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeMatrixResumption,
                         ::testing::Combine(::testing::ValuesIn(kResumeCases), ::testing::ValuesIn(kNets)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Key update ----

struct key_update_case {
    const char *name;
    bool client_starts;
    bool by_threshold;  // started by keyupdate_pkt_threshold rather than by a call
};

class HandshakeMatrixKeyUpdate : public ::testing::TestWithParam<std::tuple<key_update_case, net_case>> {};

bool old_1rtt_keys_gone(const kvr_connection_t *conn) {
    const kvr_crypto_t *crypto = conn->tls->crypto[KVR_ENC_LEV_1RTT];
    const uint32_t old = crypto->key_phase ^ 1;
    return crypto->keys.rx_ckm[old].key.len == 0 && crypto->keys.tx_ckm[old].key.len == 0;
}

TEST_P(HandshakeMatrixKeyUpdate, BothSidesMoveToTheNewPhaseAndKeepTalking) {
    const key_update_case &kc = std::get<0>(GetParam());
    const net_case &nc = std::get<1>(GetParam());
    for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
        SCOPED_TRACE(seed);
        kvr_test_pair_options o = base_options(nc, seed);
        if (kc.by_threshold) {
            auto threshold = [](kvr_conn_settings_t &s) { s.keyupdate_pkt_threshold = 4; };
            (kc.client_starts ? o.client_settings : o.server_settings) = threshold;
        }
        kvr_test_pair p(o);
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return established(p); }, nc.limit)) << "no handshake";
        ASSERT_NO_FATAL_FAILURE(expect_established(p, KVR_VERSION_V1));
        kvr_connection_t *starter = kc.client_starts ? p.client_conn : p.server_conn;
        kvr_connection_t *peer = kc.client_starts ? p.server_conn : p.client_conn;

        for (uint64_t round = 1; round <= 2; round++) {
            SCOPED_TRACE(round);
            if (kc.by_threshold) {
                // Packets of the starter's until the threshold starts an update.
                for (int i = 0; i < 20 && starter->key_update_ctx.key_update_cnt < round; i++) {
                    ASSERT_TRUE(ping(p, kc.client_starts, nc.limit));
                }
            } else {
                ASSERT_EQ(kvr_packet_initiate_key_update(starter), 0);
            }
            ASSERT_GE(starter->key_update_ctx.key_update_cnt, round);
            // The peer follows once it opened a packet of the new phase, and
            // traffic in both directions goes on under the new keys.
            ASSERT_TRUE(ping(p, kc.client_starts, nc.limit));
            ASSERT_TRUE(ping(p, !kc.client_starts, nc.limit));
            // A threshold may start a further update after the last packet
            // went; the next packet of the starter's carries it to the peer.
            for (int i = 0; i < 10 && peer->key_update_ctx.key_update_cnt != starter->key_update_ctx.key_update_cnt;
                 i++) {
                ASSERT_TRUE(ping(p, kc.client_starts, nc.limit));
            }
            ASSERT_EQ(peer->key_update_ctx.key_update_cnt, starter->key_update_ctx.key_update_cnt);
            const uint64_t n = starter->key_update_ctx.key_update_cnt;
            for (const kvr_connection_t *conn : {starter, peer}) {
                EXPECT_EQ(conn->key_update_ctx.cur_out_key_phase, n & 1);
                EXPECT_EQ(conn->key_update_ctx.next_in_key_phase, n & 1);
                EXPECT_EQ(conn->tls->crypto[KVR_ENC_LEV_1RTT]->key_phase, n & 1);
                EXPECT_TRUE(kvr_tls_is_key_update_confirmed(conn->tls));
            }
            // Three probe timeouts later both dropped the previous phase's keys.
            ASSERT_TRUE(p.run([&] { return old_1rtt_keys_gone(starter) && old_1rtt_keys_gone(peer); }, nc.limit))
                << "previous keys kept";
            EXPECT_EQ(p.client_conn->conn_err, 0u);
            EXPECT_EQ(p.server_conn->conn_err, 0u);
        }
        close_both(p, nc.limit);
    }
}

const key_update_case kKeyUpdateCases[] = {
    {"client_call", true, false},
    {"server_call", false, false},
    {"client_threshold", true, true},
    {"server_threshold", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeMatrixKeyUpdate,
                         ::testing::Combine(::testing::ValuesIn(kKeyUpdateCases), ::testing::ValuesIn(kNets)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- TLS negotiation: HelloRetryRequest and cipher suites ----

struct tls_case {
    const char *name;
    const char *server_groups;
    bool hello_retry;
    uint16_t group;  // SSL_CURVE_*
};

class HandshakeMatrixTls : public ::testing::TestWithParam<std::tuple<tls_case, net_case>> {};

TEST_P(HandshakeMatrixTls, ServerWithoutTheOfferedGroupAsksAgainAndBothAgree) {
    const tls_case &tc = std::get<0>(GetParam());
    const net_case &nc = std::get<1>(GetParam());
    for (uint64_t seed = 1; seed <= nc.seeds; seed++) {
        SCOPED_TRACE(seed);
        kvr_test_pair_options o = base_options(nc, seed);
        o.server_groups = tc.server_groups;
        kvr_test_pair p(o);
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return established(p); }, nc.limit)) << "no handshake";
        ASSERT_NO_FATAL_FAILURE(expect_established(p, KVR_VERSION_V1));
        for (kvr_connection_t *conn : {p.client_conn, p.server_conn}) {
            SCOPED_TRACE(conn == p.client_conn ? "client" : "server");
            SSL *ssl = static_cast<SSL *>(kvr_conn_get_ssl(conn));
            EXPECT_EQ(SSL_used_hello_retry_request(ssl) == 1, tc.hello_retry);
            EXPECT_EQ(SSL_get_curve_id(ssl), tc.group);
            // 1-RTT keys of the suite TLS chose; once confirmed, neither side
            // keeps Initial or Handshake keys (RFC 9001 section 4.9).
            const uint32_t suite = 0x03000000u | SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
            EXPECT_EQ(suite, KVR_TLS_CIPHER_AES_128_GCM_SHA256);
            EXPECT_EQ(kvr_tls_get_1rtt_cipher_id(conn->tls), suite);
            EXPECT_EQ(conn->tls->crypto[KVR_ENC_LEV_INIT], nullptr);
            EXPECT_EQ(conn->tls->crypto[KVR_ENC_LEV_HSK], nullptr);
        }
        // 1-RTT packets under the chosen suite in both directions.
        EXPECT_TRUE(ping(p, true, nc.limit));
        EXPECT_TRUE(ping(p, false, nc.limit));
        close_both(p, nc.limit);
    }
}

// The client offers a key share for its first group (P-256) only. The TLS
// library fixes the TLS 1.3 suites, so both sides offer all three and pick
// AES-128-GCM; a ChaCha20-only peer is the independent one's to play.
const tls_case kTlsCases[] = {
    {"shared_first_group", nullptr, false, SSL_CURVE_SECP256R1},
    {"hello_retry_p384", "P-384", true, SSL_CURVE_SECP384R1},
    {"hello_retry_x25519", "X25519", true, SSL_CURVE_X25519},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeMatrixTls,
                         ::testing::Combine(::testing::ValuesIn(kTlsCases), ::testing::ValuesIn(kNets)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
