// The connection side of header parsing: a parse context filled from a real
// connection, packets parsed through it, and the outcome applied back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using bytes = std::vector<unsigned char>;

const bytes kClientScid = conn_test_env::default_scid();
const bytes kClientDcid = conn_test_env::default_dcid();
// Matches neither end, but has their length of eight bytes, so a refusal comes from its content
// and not from its size.
const bytes kForeign = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};

kvr_cid_t cid_of(const bytes &b) {
    kvr_cid_t c{};
    kvr_cid_set(&c, b.data(), b.size());
    return c;
}

// Takes a by value, so the shared ID constants stay unchanged when calls are nested.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Network byte order: 0xff00001d is appended as ff, 00, 00, 1d.
void put_u32(bytes &d, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        d.push_back(static_cast<unsigned char>(v >> shift));
    }
}

// A received datagram in an exact-size heap block, so ASan sees any read
// past its end.
struct in_packet {
    bytes data;
    // Points into data, so an in_packet has to outlive the parse and must not be copied: the
    // copy's pi would still refer to the first object's bytes.
    kvr_packet_in_t pi{};
    explicit in_packet(bytes d) : data(std::move(d)) {
        kvr_packet_in_init(&pi, data.data(), data.size(), nullptr, 0, 0);
    }
};

// A long header of type bits b0 with the given IDs; an Initial carries
// token; the Length covers a 20-byte payload. Padded to pad_to bytes.
bytes long_packet(unsigned char b0, uint32_t version, const bytes &dcid, const bytes &scid, const bytes &token = {},
                  size_t pad_to = 0) {
    bytes d{b0};
    put_u32(d, version);
    d.push_back(static_cast<unsigned char>(dcid.size()));
    d = cat(d, dcid);
    d.push_back(static_cast<unsigned char>(scid.size()));
    d = cat(d, scid);
    // Bits 0x30 hold the packet type, and zero is Initial, the type here that has a token field.
    // So 0xc3 writes a token length even for an empty token, and 0xe3, a Handshake, writes none.
    if ((b0 & 0x30) == 0) {
        unsigned char v[8];
        // Eight bytes is the longest varint. A 256-byte token no longer fits the one-byte form and
        // takes a two-byte length.
        d.insert(d.end(), v, kvr_put_varint(v, token.size()));
        d = cat(d, token);
    }
    d.push_back(20);
    d.resize(d.size() + 20, 0x11);
    // The zeros lie after the packet, outside its Length, and just make the datagram larger; a
    // pad_to below the current size changes nothing.
    if (d.size() < pad_to) {
        d.resize(pad_to, 0);
    }
    return d;
}

// A client that has sent its first Initial to kClientDcid.
kvr_connection_t *client_after_first_initial(conn_test_env &env) {
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    if (conn != nullptr) {
        // Set by hand, since no packet is sent. The Retry tag is computed over this ID, so it has
        // to equal the one given to kvr_gen_retry_packet.
        conn->original_dcid = cid_of(kClientDcid);
        conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    }
    return conn;
}

TEST(ConnParseCtx, ClientContextMirrorsTheConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = client_after_first_initial(env);
    ASSERT_NE(conn, nullptr);
    conn->conn_flag |= KVR_CONN_FLAG_DCID_OK | KVR_CONN_FLAG_INIT_RECVD;

    kvr_packet_parse_ctx_t ctx;
    std::memset(&ctx, 0x5a, sizeof(ctx));  // outputs from a previous packet
    kvr_conn_packet_parse_ctx_init(conn, &ctx);
    EXPECT_FALSE(ctx.is_server);
    EXPECT_EQ(ctx.version, KVR_VERSION_V1);
    EXPECT_EQ(ctx.support_version_list, env.engine->config->support_version_list);
    EXPECT_EQ(ctx.support_version_count, env.engine->config->support_version_count);
    EXPECT_EQ(ctx.local_cid_len, env.engine->config->cid_len);
    EXPECT_TRUE(ctx.dcid_ok);
    EXPECT_TRUE(ctx.retry_or_initial_recvd);
    EXPECT_TRUE(ctx.client_initial_sent);
    EXPECT_EQ(ctx.conn_state, KVR_CONN_STATE_CLIENT_INITIAL_SENT);
    EXPECT_STREQ(ctx.conn_state_name, kvr_conn_state_2_str(KVR_CONN_STATE_CLIENT_INITIAL_SENT));
    EXPECT_EQ(ctx.log, conn->log);
    // Compared as addresses: the context refers to the connection's IDs instead of copying them,
    // so it must not be used after the connection is destroyed.
    EXPECT_EQ(ctx.original_dcid, &conn->original_dcid);
    EXPECT_EQ(ctx.initial_scid, &conn->initial_scid);
    EXPECT_EQ(ctx.local_scid, &conn->scid_set.user_scid);
    // From here on these are the parser's outputs. Init has to clear them, or the 0x5a fill would
    // look like a token and an accepted Retry left from the packet before.
    EXPECT_FALSE(ctx.version_negotiation);
    EXPECT_EQ(ctx.token, nullptr);
    EXPECT_EQ(ctx.token_len, 0u);
    EXPECT_FALSE(ctx.retry_accepted);
    EXPECT_FALSE(ctx.vn_abort);
    EXPECT_EQ(ctx.vn_mutual_version, 0u);

    // Either a Retry or an Initial is enough for retry_or_initial_recvd, so it stays true when
    // INIT_RECVD gives way to RETRY_RECVD.
    conn->conn_flag &= ~(KVR_CONN_FLAG_DCID_OK | KVR_CONN_FLAG_INIT_RECVD);
    conn->conn_flag |= KVR_CONN_FLAG_RETRY_RECVD;
    conn->conn_state = KVR_CONN_STATE_CLIENT_INIT;
    kvr_conn_packet_parse_ctx_init(conn, &ctx);
    EXPECT_FALSE(ctx.dcid_ok);
    EXPECT_TRUE(ctx.retry_or_initial_recvd);
    EXPECT_FALSE(ctx.client_initial_sent);
    kvr_conn_destroy(conn);
}

// The hooks, driven through the parsers: a packet to the client must name
// its own ID as DCID and, in a long header, the server's as SCID.
TEST(ConnParseCtx, HooksAcceptTheConnectionsOwnIdsOnly) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = client_after_first_initial(env);
    ASSERT_NE(conn, nullptr);
    conn->conn_flag |= KVR_CONN_FLAG_DCID_OK;

    struct row {
        const char *what;
        bytes dcid;
        bytes scid;
        kvr_int_t expect;
    };
    const row handshakes[] = {
        {"own IDs", kClientScid, kClientDcid, 0},
        {"foreign DCID", kForeign, kClientDcid, -KVR_EILLPKT},
        {"foreign SCID", kClientScid, kForeign, -KVR_EILLPKT},
        {"IDs swapped", kClientDcid, kClientScid, -KVR_EILLPKT},
    };
    for (const row &r : handshakes) {
        in_packet in(long_packet(0xe3, 1, r.dcid, r.scid));
        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), r.expect) << r.what;
    }

    // A short header has no length for its DCID; the parser takes it from the context's
    // local_cid_len. The server's own ID is refused here just like a foreign one.
    for (const bytes &dcid : {kClientScid, kForeign, kClientDcid}) {
        in_packet in(cat(cat(bytes{0x43}, dcid), bytes(24, 0x22)));
        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        const kvr_int_t ret = kvr_packet_parse_short_header(&ctx, &in.pi);
        if (dcid == kClientScid) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(in.pi.pi_path_id, 0u);
            // The packet number follows the first byte and the DCID: 1 + 8 = 9.
            EXPECT_EQ(in.pi.pi_pkt.pkt_num_offset, 1u + kClientScid.size());
        } else {
            EXPECT_EQ(ret, -KVR_EILLPKT);
        }
    }
    kvr_conn_destroy(conn);
}

TEST(ConnParseCtx, ServerInitialSetsVersionAndTokenOrAsksForNegotiation) {
    const bytes chosen = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Bytes counting 0 to 255 expose a token that was shifted or cut, which a repeated value would
    // hide.
    bytes token(256);
    for (size_t i = 0; i < token.size(); i++) {
        token[i] = static_cast<unsigned char>(i);
    }
    struct row {
        const char *what;
        uint32_t wire;
        size_t datagram;
        kvr_int_t parse;
        kvr_proto_version_t version;
        bool vn;
        size_t token_len;
    };
    // An unknown version is refused at both sizes, but negotiation is asked for at 1200 bytes and
    // not at 1199, where the flag stays clear.
    const row rows[] = {
        {"version 1", 0x00000001, 1200, 0, KVR_VERSION_V1, false, 256},
        {"draft-29", 0xff00001d, 1200, 0, KVR_IDRAFT_VER_29, false, 256},
        {"unknown version", 0x1a2a3a4a, 1200, -KVR_EVERSION, KVR_IDRAFT_INIT_VER, true, 0},
        {"unknown version, small datagram", 0x1a2a3a4a, 1199, -KVR_EVERSION, KVR_IDRAFT_INIT_VER, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, kClientScid, chosen);
        ASSERT_NE(conn, nullptr);
        // The version must start as the unset one, or the rows that expect it to change, or to
        // stay, would prove nothing.
        ASSERT_EQ(conn->version, KVR_IDRAFT_INIT_VER);
        in_packet in(long_packet(0xc3, r.wire, chosen, kClientScid, token, r.datagram));

        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), r.parse);
        // Applying succeeds even when the parse refused the version: the outcome is carried in the
        // connection's flag and leaves conn_err at 0.
        EXPECT_EQ(kvr_conn_apply_packet_parse_ctx(conn, &ctx), 0);
        EXPECT_EQ(conn->version, r.version);
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_VERSION_NEGOTIATION) != 0, r.vn);
        ASSERT_EQ(conn->conn_token_len, r.token_len);
        EXPECT_EQ(bytes(conn->conn_token, conn->conn_token + conn->conn_token_len), bytes(token.begin(), token.begin() + static_cast<long>(r.token_len)));
        EXPECT_EQ(conn->conn_err, 0u);
        kvr_conn_destroy(conn);
    }
}

// A Version Negotiation to the client: to its initial SCID, from the DCID it
// chose.
bytes vn_to_client(const std::vector<uint32_t> &versions) {
    // The four zero bytes after 0x80 are the version field, and zero is what marks a Version
    // Negotiation. After the two IDs the rest is a plain list of versions, with no count.
    bytes d = cat(cat(bytes{0x80, 0, 0, 0, 0, static_cast<unsigned char>(kClientScid.size())}, kClientScid),
                  cat(bytes{static_cast<unsigned char>(kClientDcid.size())}, kClientDcid));
    for (uint32_t v : versions) {
        put_u32(d, v);
    }
    return d;
}

TEST(ConnParseCtx, ClientEndsOnVersionNegotiationWithoutItsVersion) {
    struct row {
        const char *what;
        std::vector<uint32_t> versions;
        kvr_int_t parse;
        bool aborted;
    };
    // A version the library knows is not enough: offered only draft-29, a client on version 1
    // closes and does not switch. A list naming the version in use is ignored, so parsing returns
    // 0 and the state stays.
    const row rows[] = {
        {"no common version", {0x1a2a3a4a}, -KVR_EVERSION_NEGOTIATION, true},
        {"only another known version", {0xff00001d}, -KVR_EVERSION_NEGOTIATION, true},
        {"lists our version", {0x1a2a3a4a, 0x00000001}, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = client_after_first_initial(env);
        ASSERT_NE(conn, nullptr);
        in_packet in(vn_to_client(r.versions));
        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), r.parse);
        EXPECT_EQ(kvr_conn_apply_packet_parse_ctx(conn, &ctx), 0);
        if (r.aborted) {
            EXPECT_EQ(conn->conn_err, uint64_t{TRA_VERSION_NEGOTIATION_ERROR});
            EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSED);
        } else {
            EXPECT_EQ(conn->conn_err, 0u);
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INITIAL_SENT);
        }
        EXPECT_EQ(conn->version, KVR_VERSION_V1);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnParseCtx, VerifiedRetryHandsItsTokenOver) {
    const bytes retry_scid = {0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xa0, 0xa1};
    const bytes token = {'r', 'e', 't', 'r', 'y', '-', 't', 'o', 'k', 'e', 'n'};
    for (bool intact : {true, false}) {
        SCOPED_TRACE(intact);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = client_after_first_initial(env);
        ASSERT_NE(conn, nullptr);
        unsigned char buf[256];
        // Addressed to the client's SCID and coming from the new server ID; the client's first
        // DCID is not in the packet but goes into its integrity tag.
        const int n = kvr_gen_retry_packet(nullptr, buf, sizeof(buf), kClientScid.data(), 8, retry_scid.data(), 8,
                                           kClientDcid.data(), 8, token.data(),
                                           static_cast<unsigned>(token.size()), KVR_VERSION_V1);
        ASSERT_GT(n, 0);
        bytes pkt(buf, buf + n);
        if (!intact) {
            // The integrity tag ends the packet, so this flips one bit of the tag and leaves
            // header and token readable.
            pkt.back() ^= 1;
        }
        in_packet in(pkt);
        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        // A bad tag is no parse error: both cases return 0, and retry_accepted alone tells them
        // apart.
        EXPECT_EQ(kvr_packet_parse_long_header(&ctx, &in.pi), 0);
        EXPECT_EQ(ctx.retry_accepted, intact);
        EXPECT_EQ(kvr_conn_apply_packet_parse_ctx(conn, &ctx), 0);
        EXPECT_EQ(bytes(conn->conn_token, conn->conn_token + conn->conn_token_len), intact ? token : bytes{});
        // The switch to the Retry's SCID is the resend's job, not this one.
        EXPECT_EQ(conn->conn_flag & KVR_CONN_FLAG_RETRY_RECVD, 0u);
        EXPECT_EQ(bytes(conn->dcid_set.current_dcid.cid_buf,
                        conn->dcid_set.current_dcid.cid_buf + conn->dcid_set.current_dcid.cid_len),
                  kClientDcid);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnParseCtx, TokenBeyondTheBufferIsRefusedWhole) {
    const bytes before = {1, 2, 3, 4, 5};
    // One byte longer than the buffer, so the first two lengths are backed by real bytes. SIZE_MAX
    // is not, so the length has to be refused before a byte is copied.
    const bytes big(KVR_CONN_TOKEN_LEN + 1, 0x77);
    struct row {
        size_t len;
        kvr_int_t expect;
    };
    const row rows[] = {{KVR_CONN_TOKEN_LEN, 0}, {KVR_CONN_TOKEN_LEN + 1, -KVR_EILLPKT}, {SIZE_MAX, -KVR_EILLPKT}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, kClientScid, kForeign);
        ASSERT_NE(conn, nullptr);
        // A token already in place shows that a refusal leaves both bytes and length as they were,
        // with no partial copy.
        std::memcpy(conn->conn_token, before.data(), before.size());
        conn->conn_token_len = static_cast<uint32_t>(before.size());

        kvr_packet_parse_ctx_t ctx;
        kvr_conn_packet_parse_ctx_init(conn, &ctx);
        // The parser is bypassed, so that the apply step can be given a length no packet could
        // carry.
        ctx.token = big.data();
        ctx.token_len = r.len;
        EXPECT_EQ(kvr_conn_apply_packet_parse_ctx(conn, &ctx), r.expect);
        if (r.expect == 0) {
            EXPECT_EQ(bytes(conn->conn_token, conn->conn_token + conn->conn_token_len), bytes(big.begin(), big.end() - 1));
        } else {
            EXPECT_EQ(bytes(conn->conn_token, conn->conn_token + conn->conn_token_len), before);
            EXPECT_TRUE(env.logged("|token length exceed KVR_MAX_TOKEN_LEN|"));
        }
        kvr_conn_destroy(conn);
    }
}

}  // namespace
