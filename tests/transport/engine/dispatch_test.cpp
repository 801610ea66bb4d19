// Datagram dispatch: header checks, who may create server state, stateless
// reset answers and their rate limit, and the connection tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/transport/engine/kvr_engine_dispatch.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes kDcid = {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
const bytes kScid = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
constexpr uint32_t kV1 = 0x00000001;
constexpr uint32_t kUnknownVersion = 0x0a1a2a3a;

// What the engine answered with. The datagram's user data is the test
// environment (new server connections take it), so the sink is found apart.
struct sink {
    std::vector<bytes> resets;
    static inline sink *current = nullptr;
    static ssize_t on_reset(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, const sockaddr *,
                            socklen_t, void *) {
        current->resets.emplace_back(buf, buf + size);
        return static_cast<ssize_t>(size);
    }
};

// A long header of `size` bytes (zeros after the IDs).
bytes long_header(uint8_t type, uint32_t version, size_t size, const bytes &dcid = kDcid) {
    bytes d = {static_cast<uint8_t>(0xc0 | (type << 4)), static_cast<uint8_t>(version >> 24),
               static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
               static_cast<uint8_t>(version), static_cast<uint8_t>(dcid.size())};
    // Byte by byte: g++ 12 at -O3 warns falsely about inserting into this vector.
    for (uint8_t b : dcid) {
        d.push_back(b);
    }
    d.push_back(static_cast<uint8_t>(kScid.size()));
    for (uint8_t b : kScid) {
        d.push_back(b);
    }
    d.resize(std::max(size, d.size()), 0);
    d.resize(size);
    return d;
}

bytes short_header(size_t size, const bytes &dcid = kDcid) {
    bytes d = {0x40};
    // Byte by byte: g++ 12 at -O3 warns falsely about inserting into this vector.
    for (uint8_t b : dcid) {
        d.push_back(b);
    }
    for (size_t i = d.size(); i < size; i++) {
        d.push_back(static_cast<uint8_t>(i * 7));
    }
    d.resize(size);
    return d;
}

struct driver {
    explicit driver(kvr_engine_type_t type) : env(type) {
        env.engine->transport_cbs.stateless_reset = &sink::on_reset;
        sink::current = &out;
    }
    kvr_int_t feed(const bytes &d, uint16_t peer_port = 5555, kvr_usec_t now = 1000000, bool peer = true) {
        const sockaddr_in local = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
        const sockaddr_in remote = conn_test_env::v4("10.0.0.2", peer_port);
        return kvr_engine_packet_process(env.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                         sizeof(local), peer ? reinterpret_cast<const sockaddr *>(&remote) : nullptr,
                                         peer ? sizeof(remote) : 0, now, &env);
    }
    size_t conns() const { return table_entries(env.engine->conns_hash); }
    conn_test_env env;
    sink out;
};

TEST(Dispatch, HeaderChecksAndWhoMayCreateState) {
    struct row {
        std::string name;
        kvr_engine_type_t engine;
        bytes datagram;
        kvr_int_t want;
        bool creates;
        size_t reset_len;  // 0: no reset
    };
    bytes dcid21 = long_header(0, kV1, 1200);
    dcid21[5] = 21;
    const std::vector<row> rows = {
        {"one byte 0x40 with an 8-byte ID", KVR_ENGINE_SERVER, {0x40}, -KVR_EILLPKT, false, 0},
        {"0x3f is neither form", KVR_ENGINE_SERVER, bytes(60, 0x3f), -KVR_EILLPKT, false, 0},
        {"DCID length 21", KVR_ENGINE_SERVER, dcid21, -KVR_EILLPKT, false, 0},
        {"long header cut before its IDs", KVR_ENGINE_SERVER, {0xc0, 0, 0, 0, 1, 8}, -KVR_EILLPKT, false, 0},
        {"Initial in 1199 bytes", KVR_ENGINE_SERVER, long_header(0, kV1, 1199), -KVR_EILLPKT, false, 0},
        {"unknown version in 1199 bytes", KVR_ENGINE_SERVER, long_header(0, kUnknownVersion, 1199), -KVR_EILLPKT,
         false, 0},
        {"lone 0-RTT in 1200 bytes", KVR_ENGINE_SERVER, long_header(1, kV1, 1200), -KVR_EILLPKT, false, 0},
        {"Initial in 1200 bytes", KVR_ENGINE_SERVER, long_header(0, kV1, 1200), 0, true, 0},
        {"unknown version in 1200 bytes", KVR_ENGINE_SERVER, long_header(0, kUnknownVersion, 1200), 0, true, 0},
        {"Handshake for no connection", KVR_ENGINE_SERVER, long_header(2, kV1, 60), -KVR_ECONN_NFOUND, false, 43},
        {"client: long header for no connection", KVR_ENGINE_CLIENT, long_header(0, kV1, 1200), -KVR_ECONN_NFOUND,
         false, 43},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        driver d(r.engine);
        const size_t before = d.conns();
        EXPECT_EQ(d.feed(r.datagram), r.want);
        EXPECT_EQ(d.conns() > before, r.creates);
        ASSERT_EQ(d.out.resets.size(), r.reset_len != 0 ? 1u : 0u);
        if (r.reset_len != 0) {
            EXPECT_EQ(d.out.resets[0].size(), r.reset_len);
        }
    }
}

TEST(Dispatch, UnknownVersionInAFullDatagramAsksForVersionNegotiation) {
    driver d(KVR_ENGINE_SERVER);
    ASSERT_EQ(d.feed(long_header(0, kUnknownVersion, 1200)), 0);
    kvr_cid_t dcid{};
    kvr_cid_set(&dcid, kDcid.data(), kDcid.size());
    kvr_connection_t *conn = kvr_engine_conns_hash_find(d.env.engine, &dcid, 's');
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_VERSION_NEGOTIATION);
}

// The reset is shorter than what triggered it, at most 43 bytes, never below
// 21, and carries the token of the ID the datagram named.
TEST(Dispatch, ResetAnswersBySize) {
    struct row {
        size_t size;
        size_t reset_len;
    };
    uint16_t port = 6000;
    for (const row r : {row{22, 0}, row{30, 28}, row{100, 43}}) {
        SCOPED_TRACE(r.size);
        driver d(KVR_ENGINE_SERVER);
        EXPECT_EQ(d.feed(short_header(r.size), port++), -KVR_ECONN_NFOUND);
        ASSERT_EQ(d.out.resets.size(), r.reset_len != 0 ? 1u : 0u);
        if (r.reset_len == 0) {
            continue;
        }
        const bytes &reset = d.out.resets[0];
        EXPECT_EQ(reset.size(), r.reset_len);
        EXPECT_EQ(reset[0] & 0xc0, 0x40);  // looks like a short header
        kvr_cid_t cid{};
        kvr_cid_set(&cid, kDcid.data(), kDcid.size());
        unsigned char token[KVR_STATELESS_RESET_TOKENLEN];
        ASSERT_EQ(kvr_gen_reset_token(&cid, token, sizeof(token), d.env.reset_key.data(), d.env.reset_key.size()), 0);
        EXPECT_EQ(bytes(reset.end() - 16, reset.end()), bytes(token, token + 16));
    }
}

TEST(Dispatch, ResetsPerAddressAreRateLimited) {
    driver d(KVR_ENGINE_SERVER);
    struct row {
        kvr_usec_t at;
        uint16_t port;
        size_t resets_after;
    };
    // Two per address in five seconds; another address has its own count;
    // after the window the address is answered again.
    for (const row r : {row{1000000, 7000, 1}, row{2000000, 7000, 2}, row{3000000, 7000, 2}, row{3500000, 7001, 3},
                        row{6500000, 7000, 4}}) {
        SCOPED_TRACE(r.at);
        EXPECT_EQ(d.feed(short_header(100), r.port, r.at), -KVR_ECONN_NFOUND);
        EXPECT_EQ(d.out.resets.size(), r.resets_after);
    }
    // No peer address: nothing hashed, nothing answered.
    EXPECT_EQ(d.feed(short_header(100), 0, 6600000, false), -KVR_ECONN_NFOUND);
    EXPECT_EQ(d.out.resets.size(), 4u);
}

TEST(Dispatch, TablesFindBySourceIdAndByResetToken) {
    driver d(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = d.env.server(kvr_conn_settings_t{}, kScid, kDcid);
    ASSERT_NE(conn, nullptr);
    kvr_cid_t scid = conn->scid_set.user_scid;
    EXPECT_EQ(kvr_engine_get_conn_by_scid(d.env.engine, &scid), conn);
    kvr_cid_t empty{};
    EXPECT_EQ(kvr_engine_get_conn_by_scid(d.env.engine, &empty), nullptr);
    EXPECT_EQ(kvr_engine_get_conn_by_scid(d.env.engine, nullptr), nullptr);
    kvr_cid_t peer{};
    kvr_cid_set(&peer, kScid.data(), kScid.size());
    EXPECT_EQ(kvr_engine_conns_hash_find(d.env.engine, &peer, 'd'), nullptr);
    ASSERT_EQ(kvr_insert_conns_hash(d.env.engine->conns_hash_dcid, conn, kScid.data(), kScid.size()), 0);
    EXPECT_EQ(kvr_engine_conns_hash_find(d.env.engine, &peer, 'd'), conn);

    // A datagram for an unknown ID ending in the connection's reset token
    // reaches that connection; one it does not take as a reset is processed
    // as an ordinary packet there, and answered with no reset.
    const bytes token(16, 0x7e);
    ASSERT_EQ(kvr_insert_conns_hash(d.env.engine->conns_hash_sr_token, conn, token.data(), token.size()), 0);
    bytes datagram = short_header(40, kScid);
    std::copy(token.begin(), token.end(), datagram.end() - 16);
    const uint32_t before = conn->rcv_pkt_stats.conn_udp_pkts;
    d.feed(datagram);
    EXPECT_EQ(conn->rcv_pkt_stats.conn_udp_pkts, before + 1);
    EXPECT_TRUE(d.out.resets.empty());
    kvr_remove_conns_hash(d.env.engine->conns_hash_dcid, conn, kScid.data(), kScid.size());
    kvr_remove_conns_hash(d.env.engine->conns_hash_sr_token, conn, token.data(), token.size());
    kvr_conn_destroy(conn);
}

}  // namespace
