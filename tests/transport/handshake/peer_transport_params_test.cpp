/*
 * Feeds a connection its peer's transport parameters and checks what it accepts, refuses and puts
 * into force. Several tests open a client or server on a conn_test_env engine, build the
 * parameters a correct peer would send, alter some and pass them to
 * kvr_conn_on_peer_transport_params; the verdict is read from conn_err, the limits from
 * remote_settings and the flow control state. Limits remembered for 0-RTT must be stored before
 * that call, because the new values are compared with them. Other tests give raw bytes to the TLS
 * callback, examine remembered limits alone, or check the FEC block size.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

kvr_conn_settings_t default_settings() {
    kvr_conn_settings_t s{};
    kvr_conn_settings_init_default(&s);
    return s;
}

const std::vector<uint8_t> kServerScid = {0x5e, 0x5e, 0x5e, 0x5e, 0x01, 0x02, 0x03, 0x04};
const std::vector<uint8_t> kRetryScid = {0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e};

kvr_cid_t cid_of(const std::vector<uint8_t> &b) {
    kvr_cid_t c;
    kvr_cid_set(&c, b.data(), b.size());
    return c;
}

// A client after the server's first Initial: its destination ID is the
// server's source ID; the ID it first chose is the original one.
kvr_connection_t *client_after_server_initial(conn_test_env &env, const kvr_conn_settings_t &s) {
    kvr_connection_t *c = env.client(s);
    // The order matters: current_dcid still holds the ID the client first chose and must be saved
    // before the server's ID overwrites it. server_params later copies the saved one into
    // original_dest_connection_id.
    kvr_cid_copy(&c->original_dcid, &c->dcid_set.current_dcid);
    const kvr_cid_t server = cid_of(kServerScid);
    kvr_cid_copy(&c->dcid_set.current_dcid, &server);
    return c;
}

// What a correct server sends that client.
kvr_transport_params_t server_params(kvr_connection_t *client) {
    // Call this after client_after_server_initial, which sets the original_dcid copied below. The
    // limits equal those in remember(), so the unchanged set is neither a reduction nor a raise
    // for 0-RTT; reset_stream_at is the exception, set there but not here.
    kvr_transport_params_t p;
    kvr_init_transport_params(&p);
    p.initial_source_connection_id = cid_of(kServerScid);
    p.initial_source_connection_id_present = 1;
    kvr_cid_copy(&p.original_dest_connection_id, &client->original_dcid);
    p.original_dest_connection_id_present = 1;
    p.initial_max_data = 1000000;
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 100;
    p.active_connection_id_limit = 4;
    p.max_datagram_frame_size = 1200;
    return p;
}

// What a correct client sends the server connection.
kvr_transport_params_t client_params(kvr_connection_t *server) {
    // On a server, current_dcid is the ID the client picked as its source, so copying it yields
    // the value the check expects.
    kvr_transport_params_t p;
    kvr_init_transport_params(&p);
    kvr_cid_copy(&p.initial_source_connection_id, &server->dcid_set.current_dcid);
    p.initial_source_connection_id_present = 1;
    return p;
}

// Remembered limits as a resumed client holds them before 0-RTT.
void remember(kvr_connection_t *c) {
    // The function has to return void, because the fatal gtest assertion at its end returns from
    // the function it stands in.
    kvr_transport_params_t r;
    kvr_init_transport_params(&r);
    r.initial_max_data = 1000000;
    r.initial_max_streams_bidi = 100;
    r.initial_max_streams_uni = 100;
    r.active_connection_id_limit = 4;
    r.max_datagram_frame_size = 1200;
    r.reset_stream_at = 1;
    ASSERT_EQ(kvr_conn_set_early_remote_transport_params(c, &r), 0);
}

// A row describes the state of the connection and an edit to an otherwise valid parameter set. A
// non-zero err must appear in conn_err and also make the call return non-zero.
struct tp_case {
    const char *name;
    bool server;
    bool retry;      // client: a Retry from kRetryScid was taken
    bool zero_rtt;   // client: 0-RTT sent on a resumed session and accepted
    bool local_no_crypto;
    std::function<void(kvr_transport_params_t &)> change;
    uint64_t err;    // 0: accepted
};

TEST(PeerTransportParams, RulesTable) {
    // QUIC stream IDs have 62 bits, two of them for the type, so 2^60 streams of one type is the
    // most that can exist: k60 passes, k60 + 1 is refused. k62m1 is the largest varint, which byte
    // limits may use in full.
    constexpr uint64_t k60 = uint64_t{1} << 60;
    constexpr uint64_t k62m1 = (uint64_t{1} << 62) - 1;
    // Has the same length as kServerScid and kRetryScid, so rows that swap it in differ by content
    // and not by length.
    const std::vector<uint8_t> other = {9, 9, 9, 9, 9, 9, 9, 9};
    const std::vector<tp_case> cases = {
        {"client: valid", false, false, false, false, [](auto &) {}, 0},
        {"client: iscid missing", false, false, false, false,
         [](auto &p) { p.initial_source_connection_id_present = 0; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"client: iscid differs", false, false, false, false,
         [&](auto &p) { p.initial_source_connection_id = cid_of(other); }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"client: odcid missing", false, false, false, false,
         [](auto &p) { p.original_dest_connection_id_present = 0; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"client: odcid differs", false, false, false, false,
         [&](auto &p) { p.original_dest_connection_id = cid_of(other); }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"client: rscid without a Retry", false, false, false, false,
         [](auto &p) {
             p.retry_source_connection_id = cid_of(kRetryScid);
             p.retry_source_connection_id_present = 1;
         },
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"client after Retry: rscid missing", false, true, false, false, [](auto &) {},
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"client after Retry: rscid of the Retry", false, true, false, false,
         [](auto &p) {
             p.retry_source_connection_id = cid_of(kRetryScid);
             p.retry_source_connection_id_present = 1;
         },
         0},
        {"client after Retry: rscid differs", false, true, false, false,
         [&](auto &p) {
             p.retry_source_connection_id = cid_of(other);
             p.retry_source_connection_id_present = 1;
         },
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"streams bidi 2^60", false, false, false, false, [&](auto &p) { p.initial_max_streams_bidi = k60; }, 0},
        {"streams bidi 2^60+1", false, false, false, false, [&](auto &p) { p.initial_max_streams_bidi = k60 + 1; },
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"streams uni 2^60+1", true, false, false, false, [&](auto &p) { p.initial_max_streams_uni = k60 + 1; },
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"stream data may use the whole varint", false, false, false, false,
         [&](auto &p) {
             p.initial_max_stream_data_bidi_local = k62m1;
             p.initial_max_stream_data_bidi_remote = k62m1;
             p.initial_max_stream_data_uni = k62m1;
             p.initial_max_data = k62m1;
         },
         0},
        {"no_crypto not asked for locally", false, false, false, false, [](auto &p) { p.no_crypto = 1; },
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"no_crypto asked by both", true, false, false, true, [](auto &p) { p.no_crypto = 1; }, 0},
        {"0-RTT accepted: max_data reduced", false, false, true, false,
         [](auto &p) {
             // Dropping the remembered reset_stream_at is an error of its own with another code.
             // Keeping it leaves the reduction as the sole deviation: 999999 is one less than the
             // remembered 1000000.
             p.reset_stream_at = 1;
             p.initial_max_data = 999999;
         },
         TRA_0RTT_TRANS_PARAMS_ERROR},
        {"0-RTT not accepted: max_data reduced", false, false, false, false,
         [](auto &p) { p.initial_max_data = 999999; }, 0},
        {"0-RTT accepted: cid limit reduced", false, false, true, false,
         [](auto &p) {
             p.reset_stream_at = 1;
             p.active_connection_id_limit = 3;
         },
         TRA_0RTT_TRANS_PARAMS_ERROR},
        {"0-RTT accepted: limits raised", false, false, true, false,
         [](auto &p) {
             // Both values exceed the remembered 1000000 and 1200. Raising is fine, since 0-RTT
             // data sent under the old limits also fits the new ones.
             p.reset_stream_at = 1;
             p.initial_max_data = 2000000;
             p.max_datagram_frame_size = 1400;
         },
         0},
        {"0-RTT accepted: RESET_STREAM_AT dropped", false, false, true, false, [](auto &) {},
         TRA_TRANSPORT_PARAMETER_ERROR},
        {"0-RTT accepted: datagram size reduced", false, false, true, false,
         [](auto &p) {
             p.reset_stream_at = 1;
             p.max_datagram_frame_size = 1000;
         },
         TRA_0RTT_DGRAM_PARAMS_ERROR},
        {"0-RTT not accepted: datagram size reduced", false, false, false, false,
         [](auto &p) { p.max_datagram_frame_size = 1000; }, 0},
        {"server: valid", true, false, false, false, [](auto &) {}, 0},
        {"server: client sent odcid", true, false, false, false,
         [](auto &p) { p.original_dest_connection_id_present = 1; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"server: client sent preferred address", true, false, false, false,
         [](auto &p) { p.preferred_address_present = 1; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"server: client sent rscid", true, false, false, false,
         [](auto &p) { p.retry_source_connection_id_present = 1; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"server: client sent a reset token", true, false, false, false,
         [](auto &p) { p.stateless_reset_token_present = 1; }, TRA_TRANSPORT_PARAMETER_ERROR},
        {"server: iscid differs", true, false, false, false,
         [&](auto &p) { p.initial_source_connection_id = cid_of(other); }, TRA_TRANSPORT_PARAMETER_ERROR},
    };
    for (const tp_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine and connection for each row keep conn_err, flags and remembered limits from
        // reaching the next one.
        conn_test_env env(c.server ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = c.server ? env.server(default_settings(), conn_test_env::default_scid(),
                                                       conn_test_env::default_dcid())
                                          : client_after_server_initial(env, default_settings());
        ASSERT_NE(conn, nullptr);
        // Must be set before the call: the peer's no_crypto is accepted when this side asked for
        // it too, and refused otherwise.
        conn->local_settings.no_crypto = c.local_no_crypto ? 1 : 0;
        if (c.retry) {
            conn->conn_flag |= KVR_CONN_FLAG_RETRY_RECVD;
            conn->retry_scid = cid_of(kRetryScid);
        }
        if (c.zero_rtt) {
            remember(conn);
        }
        kvr_transport_params_t p = c.server ? client_params(conn) : server_params(conn);
        c.change(p);
        // The last argument says whether 0-RTT was accepted, which decides if a reduced limit is
        // an error: max_data of 999999 is refused with true and accepted with false.
        const kvr_int_t ret = kvr_conn_on_peer_transport_params(conn, &p, c.zero_rtt);
        EXPECT_EQ(conn->conn_err, c.err);
        EXPECT_EQ(ret == 0, c.err == 0);
        if (c.err == 0) {
            // The peer's values replace remembered ones. In the row with raised limits both places
            // must show 2000000, not 1000000.
            EXPECT_EQ(conn->remote_settings.max_data, p.initial_max_data);
            EXPECT_EQ(conn->conn_flow_ctl.fc_max_data_can_send, p.initial_max_data);
            EXPECT_EQ(conn->remote_settings.no_crypto, p.no_crypto);
        }
        kvr_conn_destroy(conn);
    }
}

TEST(PeerTransportParams, UndecodableExtensionIsATransportParameterError) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = client_after_server_initial(env, default_settings());
    const uint8_t bad[] = {0x04, 0x08, 0x41};  // initial_max_data claims 8 bytes, has 1
    // Goes in through the TLS callback as undecoded bytes, so the decoder itself has to notice the
    // short value and the callback has to turn that into a connection error.
    kvr_conn_tls_transport_params_cb(bad, sizeof bad, c);
    EXPECT_EQ(c->conn_err, uint64_t{TRA_TRANSPORT_PARAMETER_ERROR});
    kvr_conn_destroy(c);
}

// Either role keeps its packets within the peer's max_udp_payload_size; a
// value below the protocol minimum is not taken as a limit.
TEST(PeerTransportParams, PacketSizeFollowsThePeersUdpPayloadLimit) {
    struct row {
        bool server;
        uint64_t peer_max_udp;
        // 0 is not a size; it marks rows where the packet size must stay as it was.
        size_t expect;
    };
    kvr_conn_settings_t s = default_settings();
    s.max_pkt_out_size = 1400;
    s.probing_pkt_out_size = 1420;
    // A peer limit of 1250 leaves 1218 for the packet, 32 bytes less. 1199 is one below QUIC's
    // minimum of 1200 and must not shrink anything. 65527, which is 65535 less the 8-byte UDP
    // header, lies far above the 1400 in use.
    for (const row &r : {row{false, 1250, 1218}, row{true, 1250, 1218}, row{false, 1199, 0}, row{true, 65527, 0}}) {
        SCOPED_TRACE(testing::Message() << (r.server ? "server " : "client ") << r.peer_max_udp);
        conn_test_env env(r.server ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = r.server ? env.server(s, conn_test_env::default_scid(), conn_test_env::default_dcid())
                                          : client_after_server_initial(env, s);
        const size_t before = conn->pkt_out_size;
        ASSERT_EQ(before, 1400u);
        kvr_transport_params_t p = r.server ? client_params(conn) : server_params(conn);
        p.max_udp_payload_size = r.peer_max_udp;
        ASSERT_EQ(kvr_conn_on_peer_transport_params(conn, &p, false), 0);
        const size_t expect = r.expect != 0 ? std::min(before, r.expect) : before;
        EXPECT_EQ(conn->pkt_out_size, expect);
        // Path-MTU probes stay within the limit too.
        if (r.expect != 0) {
            // Rows marked 0 skip this, as an upper bound of 0 would fail for the size they keep.
            EXPECT_LE(conn->max_pkt_out_size, r.expect);
            EXPECT_LE(conn->probing_pkt_out_size, r.expect);
        }
        kvr_conn_destroy(conn);
    }
}

TEST(PeerTransportParams, ServerResetTokenBelongsToTheFirstDestinationIdAndLeavesWithTheConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = client_after_server_initial(env, default_settings());
    kvr_transport_params_t p = server_params(c);
    for (int i = 0; i < KVR_STATELESS_RESET_TOKENLEN; i++) {
        p.stateless_reset_token[i] = static_cast<uint8_t>(0xa0 + i);
    }
    p.stateless_reset_token_present = 1;
    ASSERT_EQ(kvr_conn_on_peer_transport_params(c, &p, false), 0);
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&c->dcid_set, 0);
    // The token comes in the transport parameters without an ID of its own, so it belongs to the
    // first entry on path 0. kvr_list_entry gets from the list link to the struct around it.
    auto *first = kvr_list_entry(inner->cid_list.next, kvr_cid_inner_t, list);
    EXPECT_EQ(std::memcmp(first->cid.sr_token, p.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN), 0);
    // The engine must also find the connection by token alone, because a stateless reset need not
    // carry an ID it knows.
    EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash_sr_token, p.stateless_reset_token,
                                  KVR_STATELESS_RESET_TOKENLEN),
              c);
    // c is invalid from here on, while env and the local p live on. An entry left in the table
    // would point at the destroyed connection, hence the count of zero.
    kvr_conn_destroy(c);
    EXPECT_EQ(table_entries(env.engine->conns_hash_sr_token), 0u);
    // The token never reaches the log in clear.
    char hex[KVR_SR_TOKEN_STR_LEN];
    EXPECT_FALSE(env.logged(kvr_sr_token_hex(p.stateless_reset_token, hex)));
}

TEST(PeerTransportParams, RememberedParametersStartFromProtocolAckDefaults) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    kvr_transport_params_t r;
    kvr_init_transport_params(&r);
    // These differ from the protocol defaults of 25 ms and 3, so the checks can tell that the
    // remembered ones were not used. QUIC forbids a client to reuse these two for 0-RTT.
    r.max_ack_delay = 100;
    r.ack_delay_exponent = 10;
    r.initial_max_data = 5000;
    // A remembered count this large is cut to KVR_MAX_STREAMS_LIMIT and the call still succeeds,
    // whereas too large a count in the peer's fresh parameters is an error.
    r.initial_max_streams_bidi = (uint64_t{1} << 62) - 1;
    ASSERT_EQ(kvr_conn_set_early_remote_transport_params(c, &r), 0);
    EXPECT_EQ(c->remote_settings.max_ack_delay, 25u);
    EXPECT_EQ(c->remote_settings.ack_delay_exponent, 3u);
    EXPECT_EQ(c->conn_flow_ctl.fc_max_data_can_send, 5000u);
    EXPECT_EQ(c->conn_flow_ctl.fc_max_streams_bidi_can_send, KVR_MAX_STREAMS_LIMIT);
    kvr_conn_destroy(c);
    conn_test_env senv(KVR_ENGINE_SERVER);
    kvr_connection_t *s = senv.server(default_settings(), conn_test_env::default_scid(), conn_test_env::default_dcid());
    // Remembering limits is a client's business: the same r that the client took gives an error on
    // a server.
    EXPECT_EQ(kvr_conn_set_early_remote_transport_params(s, &r), -KVR_TLS_INVALID_STATE);
    kvr_conn_destroy(s);
}

TEST(PeerTransportParams, FecBlockSizeTheDecoderCannotTakeTurnsDecodingOff) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    for (uint64_t symbols : {uint64_t{0}, uint64_t{48}, uint64_t{49}}) {
        kvr_connection_t *c = env.client(default_settings());
        // Decoding must be on beforehand, or turning it off could not be seen.
        c->conn_settings.enable_decode_fec = 1;
        c->local_settings.enable_decode_fec = 1;
        kvr_check_fec_trans_param(c, 1, symbols);
        const bool refused = symbols != 48;
        // Of the three sizes 48 is taken, while 0 and 49 clear the setting and add
        // KVR_REMOTE_PARAM_ERR to the failure reasons. The reason is tested as a bit, so others
        // may be set beside it.
        EXPECT_EQ(c->conn_settings.enable_decode_fec, refused ? 0u : 1u) << symbols;
        EXPECT_EQ((c->fec_neg_fail_reason & KVR_REMOTE_PARAM_ERR) != 0, refused) << symbols;
        kvr_conn_destroy(c);
    }
}

}  // namespace
