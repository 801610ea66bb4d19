// Per-packet processing and the connection receive path with real packet
// keys: published Initials, coalesced datagrams, duplicates, key phases and
// the AEAD limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/transport/engine/kvr_engine_dispatch.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/support/kvr_test_hex.h"
#include "tests/transport/conn/conn_test_env.h"
#include "tests/transport/recv/recv_test_util.h"

namespace {

const bytes kClientScid = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
const bytes kServerScid = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
const bytes kOtherDcid = {0x99, 0x98, 0x97, 0x96, 0x95, 0x94, 0x93, 0x92};

kvr_cid_t cid_of(const bytes &b) {
    kvr_cid_t c{};
    kvr_cid_set(&c, b.data(), b.size());
    return c;
}

bool recorded(kvr_connection_t *conn, kvr_pkt_num_space_t pns, kvr_packet_number_t pn) {
    return kvr_recv_record_contains(&conn->conn_initial_path->path_pn_ctl->ctl_recv_record[pns], pn);
}

uint32_t ack_eliciting(kvr_connection_t *conn, kvr_pkt_num_space_t pns) {
    return conn->conn_initial_path->path_send_ctl->ctl_ack_eliciting_pkt[pns];
}

// A client and a server connection of one connection, each in its own
// engine, with the Initial keys of the client's first DCID.
struct conn_pair {
    conn_test_env cenv{KVR_ENGINE_CLIENT};
    conn_test_env senv{KVR_ENGINE_SERVER};
    kvr_connection_t *client = nullptr;
    kvr_connection_t *server = nullptr;

    conn_pair() {
        client = cenv.client(kvr_conn_settings_t{}, kClientScid, kServerScid);
        server = senv.server(kvr_conn_settings_t{}, kClientScid, kServerScid);
        EXPECT_NE(client, nullptr);
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(server->scid_set.user_scid.cid_len, kServerScid.size());
        install_initial_keys(client, cid_of(kServerScid));
        install_initial_keys(server, cid_of(kServerScid));
        server->conn_flag |= KVR_CONN_FLAG_SERVER_ACCEPT;
    }
    ~conn_pair() {
        kvr_conn_destroy(client);
        kvr_conn_destroy(server);
    }
    // Both sides past the handshake with 1-RTT keys.
    void established() {
        install_level_keys(client, KVR_ENC_LEV_1RTT, 0x11, 0x22);
        install_level_keys(server, KVR_ENC_LEV_1RTT, 0x11, 0x22);
        for (kvr_connection_t *c : {client, server}) {
            c->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED | KVR_CONN_FLAG_CAN_SEND_1RTT | KVR_CONN_FLAG_DCID_OK;
        }
    }
    packet_spec to_server(kvr_pkt_type_t type, kvr_packet_number_t pn) const {
        return {type, pn, kServerScid, kClientScid};
    }
    packet_spec to_client(kvr_pkt_type_t type, kvr_packet_number_t pn) const {
        return {type, pn, kClientScid, kServerScid};
    }
};

kvr_int_t deliver(kvr_connection_t *conn, const bytes &d, kvr_usec_t now = 1000) {
    return kvr_conn_process_packet(conn, d.data(), d.size(), now);
}

// RFC 9001 appendix A.2, as published (1200 bytes).
const char *const kRfcClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd"
    "449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c8eb7539ec4d4905fed1bee1fc8aafba1"
    "7c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5457afd84d05dfffd"
    "b20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e3"
    "0c5c4287e53805db059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556be52afe3f565636a"
    "d1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c481"
    "9e8b9c5927726632291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f0"
    "5796b07ba2ee47d80506f8d2c25e50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346"
    "aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da5"
    "10b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450efc60ac47683d7b8d0f811365565fd98c"
    "4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e72404790a2181014f3b94a"
    "4e97d117b438130368cc39dbb2d198065ae3986547926cd2162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ec"
    "bcb58b936a88cd4e8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab760d58a606654f9f"
    "4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd46840647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c"
    "88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// RFC 9001 appendix A.3.
const char *const kRfcServerInitial =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf7"
    "3c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f"
    "58891850abbdca3d20398c276456cbc42158407dd074ee";

const bytes kRfcDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

TEST(ReceivePath, PublishedClientInitialOpensOnANewServerConnectionAndTheDatagramStaysAsItCame) {
    conn_test_env env(KVR_ENGINE_SERVER);
    const bytes datagram = kvr_test_from_hex(kRfcClientInitial);
    ASSERT_EQ(datagram.size(), 1200u);
    const bytes copy = datagram;
    const sockaddr_in local = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
    const sockaddr_in peer = conn_test_env::v4("10.0.0.2", conn_test_env::kClientPort);
    kvr_engine_packet_process(env.engine, datagram.data(), datagram.size(), reinterpret_cast<const sockaddr *>(&local),
                              sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), 1000, &env);
    EXPECT_EQ(datagram, copy);  // header protection came off a private copy
    const kvr_cid_t odcid = cid_of(kRfcDcid);
    kvr_connection_t *conn = kvr_engine_get_conn_by_scid(env.engine, &odcid);
    ASSERT_NE(conn, nullptr);
    // Unprotected: the packet number is the published 2.
    EXPECT_EQ(conn->rcv_pkt_stats.pkt_pn[0], 2u);
    EXPECT_EQ(conn->rcv_pkt_stats.pkt_types[0], static_cast<uint32_t>(KVR_PTYPE_INIT));
    EXPECT_NE(conn->rcv_pkt_stats.pkt_err[0], -KVR_EDECRYPT);
    if (conn->rcv_pkt_stats.pkt_err[0] == 0) {
        EXPECT_TRUE(recorded(conn, KVR_PNS_INIT, 2));
        // The server kept the client's ID: its use proves no address.
        EXPECT_FALSE(conn->conn_flag & KVR_CONN_FLAG_ADDR_VALIDATED);
    }
}

TEST(ReceivePath, PublishedServerInitialOpensOnTheClient) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{}, {0x01, 0x02, 0x03}, kRfcDcid);
    ASSERT_NE(conn, nullptr);
    install_initial_keys(conn, cid_of(kRfcDcid));
    conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    const bytes datagram = kvr_test_from_hex(kRfcServerInitial);
    const bytes copy = datagram;
    deliver(conn, datagram);
    EXPECT_EQ(datagram, copy);
    EXPECT_EQ(conn->rcv_pkt_stats.pkt_pn[0], 1u);
    EXPECT_NE(conn->rcv_pkt_stats.pkt_err[0], -KVR_EDECRYPT);
    if (conn->rcv_pkt_stats.pkt_err[0] == 0) {
        // The server's chosen ID replaced ours: one sequence-0 entry.
        const bytes chosen = {0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5};
        EXPECT_EQ(bytes(conn->dcid_set.current_dcid.cid_buf, conn->dcid_set.current_dcid.cid_buf + 8), chosen);
        EXPECT_EQ(kvr_cid_set_get_used_cnt(&conn->dcid_set, 0) + kvr_cid_set_get_unused_cnt(&conn->dcid_set, 0), 1);
        EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_DCID_OK);
        EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_ADDR_VALIDATED);
    }
    kvr_conn_destroy(conn);
}

// Coalesced datagrams: every packet is looked at, skipped ones included.
TEST(ReceivePath, CoalescedDatagrams) {
    struct row {
        std::string name;
        std::function<void(conn_pair &)> setup;
        std::function<bytes(conn_pair &)> datagram;
        bool to_server;
        std::function<void(conn_pair &)> check;
    };
    const std::vector<row> rows = {
        {"initial, handshake without keys, 1-RTT before the handshake completed",
         [](conn_pair &p) { install_level_keys(p.client, KVR_ENC_LEV_HSK, 0x33, 0x44); },
         [](conn_pair &p) {
             packet_spec init = p.to_server(KVR_PTYPE_INIT, 0);
             init.pad_to = 1200;
             packet_spec hsk = p.to_server(KVR_PTYPE_HSK, 0);
             install_level_keys(p.client, KVR_ENC_LEV_1RTT, 0x11, 0x22);
             return concat({build_packet(p.client, init), build_packet(p.client, hsk),
                            build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 0))});
         },
         true,
         [](conn_pair &p) {
             EXPECT_TRUE(recorded(p.server, KVR_PNS_INIT, 0));
             EXPECT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_HSK], 1u);
             EXPECT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_1RTT], 1u);
             // Only its own bytes are kept: the 1-RTT packet is not in the
             // Handshake copy.
             auto *hsk = kvr_list_entry(p.server->undecrypt_packet_in[KVR_ENC_LEV_HSK].next, kvr_packet_in_t, pi_list);
             auto *app = kvr_list_entry(p.server->undecrypt_packet_in[KVR_ENC_LEV_1RTT].next, kvr_packet_in_t, pi_list);
             EXPECT_EQ(hsk->buf_size, build_packet(p.client, p.to_server(KVR_PTYPE_HSK, 0)).size());
             EXPECT_EQ(app->buf_size, 8 + 1 + 4 + 1 + 16u);
             EXPECT_TRUE(p.server->conn_flag & KVR_CONN_FLAG_DCID_OK);
         }},
        {"a second packet for another connection ID",
         [](conn_pair &) {},
         [](conn_pair &p) {
             packet_spec init = p.to_server(KVR_PTYPE_INIT, 0);
             init.pad_to = 1200;
             packet_spec other = p.to_server(KVR_PTYPE_INIT, 1);
             other.dcid = kOtherDcid;
             return concat({build_packet(p.client, init), build_packet(p.client, other)});
         },
         true,
         [](conn_pair &p) {
             EXPECT_TRUE(recorded(p.server, KVR_PNS_INIT, 0));
             EXPECT_FALSE(recorded(p.server, KVR_PNS_INIT, 1));
             EXPECT_EQ(p.server->rcv_pkt_stats.pkt_err[1], -KVR_EIGNORE_PKT);
         }},
        {"a short header for another of our IDs behind the first packet",
         [](conn_pair &p) {
             install_level_keys(p.client, KVR_ENC_LEV_1RTT, 0x11, 0x22);
             kvr_cid_t spare = cid_of(kOtherDcid);
             spare.cid_seq_num = 1;
             ASSERT_EQ(kvr_cid_set_insert_cid(&p.server->scid_set, &spare, KVR_CID_UNUSED, 8, 0), 0);
         },
         [](conn_pair &p) {
             packet_spec init = p.to_server(KVR_PTYPE_INIT, 0);
             init.pad_to = 1200;
             packet_spec other = p.to_server(KVR_PTYPE_SHORT_HEADER, 0);
             other.dcid = kOtherDcid;
             return concat({build_packet(p.client, init), build_packet(p.client, other)});
         },
         true,
         [](conn_pair &p) {
             EXPECT_TRUE(recorded(p.server, KVR_PNS_INIT, 0));
             EXPECT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_1RTT], 0u);  // not kept for later either
             kvr_cid_t spare = cid_of(kOtherDcid);
             kvr_cid_inner_t *e = kvr_cid_in_cid_set(&p.server->scid_set, &spare, 0);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->state, KVR_CID_UNUSED);  // the skipped packet did not put it in use
         }},
        {"a late initial, then a handshake packet",
         [](conn_pair &p) {
             install_level_keys(p.server, KVR_ENC_LEV_HSK, 0x33, 0x44);
             install_level_keys(p.client, KVR_ENC_LEV_HSK, 0x33, 0x44);
             p.client->conn_state = KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD;
         },
         [](conn_pair &p) {
             return concat({build_packet(p.server, p.to_client(KVR_PTYPE_INIT, 3)),
                            build_packet(p.server, p.to_client(KVR_PTYPE_HSK, 0))});
         },
         false,
         [](conn_pair &p) {
             EXPECT_FALSE(recorded(p.client, KVR_PNS_INIT, 3));
             EXPECT_TRUE(recorded(p.client, KVR_PNS_HSK, 0));
             EXPECT_NE(p.client->conn_hsk_recv_time, 0u);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        conn_pair p;
        r.setup(p);
        const bytes d = r.datagram(p);
        EXPECT_EQ(deliver(r.to_server ? p.server : p.client, d), 0);
        r.check(p);
    }
}

// A packet seen before runs no frame twice, also below the record's forget
// point.
TEST(ReceivePath, DuplicatesAreDroppedBeforeTheirFrames) {
    conn_pair p;
    p.established();
    const bytes first = build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 5));
    ASSERT_EQ(deliver(p.server, first), 0);
    EXPECT_EQ(ack_eliciting(p.server, KVR_PNS_APP_DATA), 1u);
    ASSERT_EQ(deliver(p.server, first), 0);
    EXPECT_EQ(p.server->rcv_pkt_stats.pkt_err[1], -KVR_EIGNORE_PKT);
    EXPECT_EQ(ack_eliciting(p.server, KVR_PNS_APP_DATA), 1u);

    // Numbers below 10 are forgotten (the peer saw them acknowledged).
    kvr_recv_record_del(&p.server->conn_initial_path->path_pn_ctl->ctl_recv_record[KVR_PNS_APP_DATA], 10);
    struct row {
        kvr_packet_number_t pn;
        uint32_t ack_eliciting_after;
    };
    for (const row r : {row{7, 1}, row{12, 2}, row{12, 2}}) {
        SCOPED_TRACE(r.pn);
        EXPECT_EQ(deliver(p.server, build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, r.pn))), 0);
        EXPECT_EQ(ack_eliciting(p.server, KVR_PNS_APP_DATA), r.ack_eliciting_after);
    }
}

// Key phases: an update either side starts, late packets under the keys
// before it, and a flipped bit that is no update.
TEST(ReceivePath, KeyPhases) {
    conn_pair p;
    p.established();
    auto client_pkt = [&](kvr_packet_number_t pn) {
        packet_spec s = p.to_server(KVR_PTYPE_SHORT_HEADER, pn);
        s.key_phase = static_cast<uint32_t>(p.client->key_update_ctx.cur_out_key_phase);
        return build_packet(p.client, s);
    };
    auto server_pkt = [&](kvr_packet_number_t pn) {
        packet_spec s = p.to_client(KVR_PTYPE_SHORT_HEADER, pn);
        s.key_phase = static_cast<uint32_t>(p.server->key_update_ctx.cur_out_key_phase);
        return build_packet(p.server, s);
    };
    ASSERT_EQ(deliver(p.server, client_pkt(1)), 0);
    ASSERT_TRUE(recorded(p.server, KVR_PNS_APP_DATA, 1));
    const bytes late = client_pkt(2);  // protected before the update

    // The client starts an update; the server follows on the first packet.
    ASSERT_EQ(kvr_packet_initiate_key_update(p.client), 0);
    EXPECT_EQ(p.client->key_update_ctx.cur_out_key_phase, 1u);
    ASSERT_EQ(deliver(p.server, client_pkt(3)), 0);
    EXPECT_TRUE(recorded(p.server, KVR_PNS_APP_DATA, 3));
    EXPECT_EQ(p.server->key_update_ctx.next_in_key_phase, 1u);
    EXPECT_EQ(p.server->key_update_ctx.cur_out_key_phase, 1u);
    EXPECT_EQ(p.server->key_update_ctx.key_update_cnt, 1u);

    // A late packet under the old keys still opens and updates nothing.
    ASSERT_EQ(deliver(p.server, late), 0);
    EXPECT_TRUE(recorded(p.server, KVR_PNS_APP_DATA, 2));
    EXPECT_EQ(p.server->key_update_ctx.key_update_cnt, 1u);

    // The server's answer is in the new phase the client expects already.
    ASSERT_EQ(deliver(p.client, server_pkt(1)), 0);
    EXPECT_TRUE(recorded(p.client, KVR_PNS_APP_DATA, 1));
    EXPECT_EQ(p.client->key_update_ctx.key_update_cnt, 1u);

    // The server now starts the next update itself.
    ASSERT_EQ(kvr_packet_initiate_key_update(p.server), 0);
    ASSERT_EQ(deliver(p.client, server_pkt(2)), 0);
    EXPECT_TRUE(recorded(p.client, KVR_PNS_APP_DATA, 2));
    EXPECT_EQ(p.client->key_update_ctx.next_in_key_phase, 0u);
    EXPECT_EQ(p.client->key_update_ctx.key_update_cnt, 2u);

    // A flipped bit on a number not above the phase's first one is no
    // update: it can only be a late packet, and nothing is derived.
    packet_spec s = p.to_server(KVR_PTYPE_SHORT_HEADER, 0);
    s.key_phase = 1;
    const uint64_t cnt = p.server->key_update_ctx.key_update_cnt;
    p.server->key_update_ctx.first_recv_pktno = 4;
    const bytes flipped = build_packet(p.client, s);
    ASSERT_EQ(deliver(p.server, flipped), 0);
    EXPECT_EQ(p.server->key_update_ctx.key_update_cnt, cnt);
}

// Undecryptable packets count against the integrity limit; only crossing
// it closes the connection. Sending stops at the confidentiality limit.
TEST(ReceivePath, AeadLimits) {
    struct row {
        uint64_t dropped_before;
        kvr_int_t want;
        bool error;
    };
    for (const row r : {row{0, 0, false}, row{uint64_t{1} << 52, -KVR_EAEAD_LIMIT, true}}) {
        SCOPED_TRACE(r.dropped_before);
        conn_pair p;
        p.established();
        bytes junk = build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 1));
        junk.back() ^= 0x01;  // the tag no longer matches
        p.server->packet_dropped_count = r.dropped_before;
        EXPECT_EQ(deliver(p.server, junk), r.want);
        EXPECT_EQ(p.server->packet_dropped_count, r.dropped_before + 1);
        EXPECT_EQ((p.server->conn_flag & KVR_CONN_FLAG_ERROR) != 0, r.error);
        if (r.error) {
            EXPECT_EQ(p.server->conn_err, static_cast<uint64_t>(TRA_AEAD_LIMIT_REACHED));
        }
    }
    conn_pair p;
    p.established();
    p.client->key_update_ctx.aead_confidentiality_limit = 3;
    p.client->key_update_ctx.enc_pkt_cnt = 3;
    unsigned char buf[KVR_PACKET_OUT_BUF_CAP] = {};
    kvr_packet_out_t po{};
    po.po_buf = buf;
    po.po_buf_cap = sizeof(buf);
    po.po_buf_size = 1400;
    po.po_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
    const int n = kvr_gen_short_packet_header(&po, kServerScid.data(), 8, 3, 9, 0);
    po.po_used_size = static_cast<uint32_t>(n) + 20;
    unsigned char out[KVR_PACKET_OUT_BUF_CAP];
    size_t len = 0;
    EXPECT_EQ(kvr_packet_encrypt_buf(p.client, &po, out, sizeof(out), &len), -KVR_EAEAD_LIMIT);
    EXPECT_EQ(p.client->conn_err, static_cast<uint64_t>(TRA_AEAD_LIMIT_REACHED));
}

// Waiting packets are bounded; one over the bound is dropped, never a
// failure of the datagram.
TEST(ReceivePath, UndecryptableBuffersAreBounded) {
    struct row {
        std::string name;
        bool dcid_ok;
        kvr_pkt_type_t type;
        uint32_t kept;
    };
    for (const row &r : {row{"handshake after the peer's ID is known", true, KVR_PTYPE_HSK, 100},
                         row{"0-RTT before the peer's ID is known", false, KVR_PTYPE_0RTT, 11}}) {
        SCOPED_TRACE(r.name);
        conn_pair p;
        if (r.dcid_ok) {
            p.server->conn_flag |= KVR_CONN_FLAG_DCID_OK;
        }
        install_level_keys(p.client, r.type == KVR_PTYPE_HSK ? KVR_ENC_LEV_HSK : KVR_ENC_LEV_0RTT, 0x55, 0x66);
        for (uint32_t i = 0; i < r.kept + 5; i++) {
            EXPECT_EQ(deliver(p.server, build_packet(p.client, p.to_server(r.type, i))), 0);
        }
        const kvr_encrypt_level_t level = r.type == KVR_PTYPE_HSK ? KVR_ENC_LEV_HSK : KVR_ENC_LEV_0RTT;
        EXPECT_EQ(p.server->undecrypt_count[level], r.kept);
        EXPECT_FALSE(p.server->conn_flag & KVR_CONN_FLAG_ERROR);
    }
}

// Buffered packets open once their keys are there, in arrival order.
TEST(ReceivePath, BufferedHandshakePacketsReplayWhenKeysArrive) {
    conn_pair p;
    p.server->conn_flag |= KVR_CONN_FLAG_DCID_OK;
    install_level_keys(p.client, KVR_ENC_LEV_HSK, 0x33, 0x44);
    for (kvr_packet_number_t pn : {0, 1, 2}) {
        ASSERT_EQ(deliver(p.server, build_packet(p.client, p.to_server(KVR_PTYPE_HSK, pn))), 0);
    }
    ASSERT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_HSK], 3u);
    kvr_conn_process_undecrypt_packets(p.server);  // still no keys: they wait
    EXPECT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_HSK], 3u);
    install_level_keys(p.server, KVR_ENC_LEV_HSK, 0x33, 0x44);
    kvr_conn_process_undecrypt_packets(p.server);
    EXPECT_EQ(p.server->undecrypt_count[KVR_ENC_LEV_HSK], 0u);
    for (kvr_packet_number_t pn : {0, 1, 2}) {
        EXPECT_TRUE(recorded(p.server, KVR_PNS_HSK, pn));
    }
    EXPECT_TRUE(p.server->conn_flag & KVR_CONN_FLAG_ADDR_VALIDATED);  // a Handshake packet proves the address
}

}  // namespace

namespace {

kvr_int_t feed_server(conn_pair &p, const bytes &d, kvr_usec_t now) {
    const sockaddr_in local = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
    const sockaddr_in peer = conn_test_env::v4("10.0.0.2", conn_test_env::kClientPort);
    return kvr_engine_packet_process(p.senv.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                     sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), now,
                                     &p.senv);
}

// Only a datagram with an opened packet keeps the connection and its path
// alive; undecryptable bytes do not.
TEST(ReceivePath, OnlyOpenedPacketsRestartTheIdleTimers) {
    conn_pair p;
    p.established();
    kvr_timer_manager_t *conn_timers = &p.server->conn_timer_manager;
    kvr_timer_manager_t *path_timers = &p.server->conn_initial_path->path_send_ctl->path_timer_manager;
    kvr_timer_unset(conn_timers, KVR_TIMER_CONN_IDLE);
    kvr_timer_unset(path_timers, KVR_TIMER_PATH_IDLE);

    bytes junk = build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 1));
    junk.back() ^= 0x01;
    EXPECT_EQ(feed_server(p, junk, 5000000), 0);
    EXPECT_FALSE(kvr_timer_is_set(conn_timers, KVR_TIMER_CONN_IDLE));
    EXPECT_FALSE(kvr_timer_is_set(path_timers, KVR_TIMER_PATH_IDLE));

    EXPECT_EQ(feed_server(p, build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 2)), 6000000), 0);
    const kvr_usec_t want = 6000000 + kvr_msec_to_usec(kvr_conn_idle_timeout_ms(p.server));
    EXPECT_EQ(kvr_timer_get_expire(conn_timers, KVR_TIMER_CONN_IDLE), want);
    EXPECT_EQ(kvr_timer_get_expire(path_timers, KVR_TIMER_PATH_IDLE), want);
}

// Packets with frames that need the connection to act set NEED_RUN.
TEST(ReceivePath, FramesThatNeedARunFlagTheConnection) {
    struct row {
        std::string name;
        bytes frames;
        bool need_run;
    };
    for (const row &r : {row{"padding only", {0x00, 0x00}, false}, row{"PING", {0x01}, true}}) {
        SCOPED_TRACE(r.name);
        conn_pair p;
        p.established();
        packet_spec s = p.to_server(KVR_PTYPE_SHORT_HEADER, 1);
        s.frames = r.frames;
        ASSERT_EQ(deliver(p.server, build_packet(p.client, s)), 0);
        ASSERT_TRUE(recorded(p.server, KVR_PNS_APP_DATA, 1));
        EXPECT_EQ((p.server->conn_flag & KVR_CONN_FLAG_NEED_RUN) != 0, r.need_run);
    }
}

}  // namespace

namespace {

// A 1-RTT packet written before the peer's ID was confirmed leaves with the
// confirmed ID, also one of another length, its payload intact.
TEST(ReceivePath, BufferedOneRttPacketsLeaveWithTheConfirmedId) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{}, kClientScid, kServerScid);
    ASSERT_NE(conn, nullptr);
    kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_SHORT_HEADER);
    ASSERT_NE(po, nullptr);
    const int n = kvr_gen_ping_frame(po);
    ASSERT_EQ(n, 1);
    po->po_used_size += n;
    kvr_send_queue_t *q = conn->conn_send_queue;
    kvr_conn_buff_1rtt_packet(conn, po);
    EXPECT_TRUE(po->po_flag & KVR_POF_DCID_NOT_DONE);
    EXPECT_EQ(q->sndq_buff_1rtt_packets.next, &po->po_list);

    kvr_conn_write_buffed_1rtt_packets(conn);  // no 1-RTT keys yet: it waits
    EXPECT_EQ(q->sndq_buff_1rtt_packets.next, &po->po_list);

    const bytes chosen = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                          0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1};
    kvr_cid_set(&conn->dcid_set.current_dcid, chosen.data(), chosen.size());
    conn->conn_flag |= KVR_CONN_FLAG_DCID_OK | KVR_CONN_FLAG_CAN_SEND_1RTT;
    kvr_conn_write_buffed_1rtt_packets(conn);
    EXPECT_TRUE(kvr_list_empty(&q->sndq_buff_1rtt_packets));
    EXPECT_EQ(q->sndq_send_packets.prev, &po->po_list);
    EXPECT_FALSE(po->po_flag & KVR_POF_DCID_NOT_DONE);
    EXPECT_EQ(bytes(po->po_buf + 1, po->po_buf + 1 + chosen.size()), chosen);
    EXPECT_EQ(po->po_payload[0], 0x01);  // the PING moved with the header
    EXPECT_EQ(po->po_used_size, 1 + chosen.size() + 4 + 1);
    kvr_conn_destroy(conn);
}

}  // namespace

namespace {

bool queued_frame(kvr_connection_t *conn, kvr_frame_type_t frame) {
    kvr_list_head_t *pos;
    for (kvr_list_head_t *head : {&conn->conn_send_queue->sndq_send_packets,
                                  &conn->conn_send_queue->sndq_send_packets_high_pri}) {
        kvr_list_for_each(pos, head) {
            if (kvr_list_entry(pos, kvr_packet_out_t, po_list)->po_frame_types & kvr_frame_bit(frame)) {
                return true;
            }
        }
    }
    return false;
}

// The handshake is complete only once TLS says so; a server then confirms
// it and announces it, a client needs an application protocol.
TEST(ReceivePath, HandshakeCompletion) {
    struct row {
        std::string name;
        bool server;
        bool tls_done;
        bool completed;
        uint64_t err;
    };
    for (const row &r : {row{"server, Handshake data but TLS not done", true, false, false, 0},
                         row{"server, TLS done", true, true, true, 0},
                         row{"client, TLS done without ALPN", false, true, true, TRA_CRYPTO_ERROR + 120}}) {
        SCOPED_TRACE(r.name);
        conn_pair p;
        p.established();
        kvr_connection_t *conn = r.server ? p.server : p.client;
        conn->conn_flag &= ~KVR_CONN_FLAG_HANDSHAKE_COMPLETED;
        conn->conn_state = KVR_CONN_STATE_ESTABED;
        if (r.tls_done) {
            conn->tls->flag |= KVR_TLS_FLAG_HSK_COMPLETED;
        }
        EXPECT_EQ(kvr_conn_check_handshake_complete(conn), 0);
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_COMPLETED) != 0, r.completed);
        EXPECT_EQ(conn->conn_err, r.err);
        if (r.server) {
            EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0, r.completed);
            EXPECT_EQ(queued_frame(conn, KVR_FRAME_HANDSHAKE_DONE), r.completed);
        }
    }
}

}  // namespace

namespace {

kvr_int_t feed_server_from(conn_pair &p, const bytes &d, uint16_t port, kvr_usec_t now) {
    const sockaddr_in local = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
    const sockaddr_in peer = conn_test_env::v4("10.0.0.2", port);
    return kvr_engine_packet_process(p.senv.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                     sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), now,
                                     &p.senv);
}

// A new peer address counts only once a packet from it was opened:
// undecryptable bytes from anywhere start no path challenge.
TEST(ReceivePath, RebindingWaitsForAnOpenedPacket) {
    conn_pair p;
    p.established();
    p.server->conn_initial_path->path_state = KVR_PATH_STATE_ACTIVE;
    // The challenge to a new address leaves through the per-path writer.
    p.server->transport_cbs.write_socket_ex = [](uint64_t, const unsigned char *, size_t size, const sockaddr *,
                                                 socklen_t, void *) -> ssize_t { return static_cast<ssize_t>(size); };
    kvr_path_ctx_t *path = p.server->conn_initial_path;
    bytes junk = build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 1));
    junk.back() ^= 0x01;
    EXPECT_EQ(feed_server_from(p, junk, 6666, 5000000), 0);
    EXPECT_EQ(path->rebinding_addrlen, 0u);
    EXPECT_EQ(path->rebinding_count, 0u);

    EXPECT_EQ(feed_server_from(p, build_packet(p.client, p.to_server(KVR_PTYPE_SHORT_HEADER, 2)), 6666, 6000000), 0);
    EXPECT_EQ(path->rebinding_count, 1u);
    EXPECT_NE(path->rebinding_addrlen, 0u);
}

}  // namespace

namespace {

// A frame that cannot be decoded fails the datagram, and the connection
// keeps an error to close with.
TEST(ReceivePath, AMalformedFrameFailsTheDatagramAndLeavesAnError) {
    conn_pair p;
    p.established();
    packet_spec s = p.to_server(KVR_PTYPE_SHORT_HEADER, 1);
    s.frames = {0x01, 0x02, 0x40};  // PING, then an ACK cut inside its Largest Acknowledged
    EXPECT_NE(feed_server(p, build_packet(p.client, s), 5000000), 0);
    EXPECT_TRUE(p.server->conn_flag & KVR_CONN_FLAG_ERROR);
    EXPECT_NE(p.server->conn_err, 0u);
    EXPECT_FALSE(recorded(p.server, KVR_PNS_APP_DATA, 1));
}

}  // namespace
