// HTTP/3 connections over the in-memory engine pair: SETTINGS both ways on
// the control streams, QPACK capacity from the peer's SETTINGS, creation
// failures that must leave nothing behind, and the connection errors a peer
// triggers on its unidirectional streams (one side then speaks raw QUIC and
// writes the bytes itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/http3/kvr_h3_conn.h"
#include "src/http3/kvr_h3_ctx.h"
#include "src/http3/kvr_h3_request.h"
#include "src/http3/kvr_h3_settings.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "tests/support/kvr_test_pair.h"

namespace {

// Times here are in microseconds, so 5 * kSecond is a limit of five seconds.
constexpr kvr_usec_t kSecond = 1000000;

// What the HTTP/3 callbacks saw, per side.
struct h3_side {
    // Set when the connection is created and cleared when its close is reported, so the tests can
    // tell a live connection from a closed one.
    kvr_h3_conn_t *h3c = nullptr;
    int created = 0, closed = 0, handshakes = 0;
    // Starts at a value the tests never expect. They look for 0, so a create callback that did not
    // run cannot pass for an empty table.
    uint64_t enc_cap_at_create = UINT64_MAX;
    uint64_t peer_cap_at_create = UINT64_MAX;
    // Makes the create callback return -1, by which the application turns the connection down.
    bool refuse = false;
    std::function<void(kvr_h3_conn_settings_t &)> init_settings;
};
// Globals, because the callbacks are lambdas without captures that have to convert to plain
// function pointers. SetUp clears them before each test.
h3_side g_client, g_server;

// Finds the record through the transport connection's role, so the same set of callbacks can serve
// both engines.
h3_side &side_of(kvr_h3_conn_t *h3c) {
    return kvr_h3_conn_get_kvr_conn(h3c)->conn_type == KVR_CONN_TYPE_SERVER ? g_server : g_client;
}

kvr_h3_callbacks_t h3_callbacks() {
    kvr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = [](kvr_h3_conn_t *h3c, const kvr_cid_t *, void *) {
        h3_side &s = side_of(h3c);
        // Everything is recorded before the return value is chosen, so a connection the
        // application refuses still counts as created.
        s.h3c = h3c;
        s.created++;
        s.enc_cap_at_create = h3c->qpack->enc->dtable_cap;
        s.peer_cap_at_create = h3c->peer_h3_conn_settings.qpack_dec_max_table_capacity;
        return s.refuse ? -1 : 0;
    };
    cbs.h3c_cbs.h3_conn_close_notify = [](kvr_h3_conn_t *h3c, const kvr_cid_t *, void *) {
        h3_side &s = side_of(h3c);
        s.closed++;
        // Dropping the pointer here keeps settled() and the tests from reading a connection after
        // its close.
        s.h3c = nullptr;
        return 0;
    };
    cbs.h3c_cbs.h3_conn_handshake_finished = [](kvr_h3_conn_t *h3c, void *) { side_of(h3c).handshakes++; };
    cbs.h3c_cbs.h3_conn_init_settings = [](kvr_h3_conn_t *h3c, kvr_h3_conn_settings_t *s, void *) {
        h3_side &side = side_of(h3c);
        // An empty function means the side keeps its defaults. Otherwise the hook changes the
        // settings in place.
        if (side.init_settings) {
            side.init_settings(*s);
        }
    };
    return cbs;
}

constexpr uint64_t kAllFlags = KVR_H3_CONN_FLAG_SETTINGS_RECVED | KVR_H3_CONN_FLAG_CONTROL_OPENED |
                               KVR_H3_CONN_FLAG_QPACK_ENCODER_OPENED | KVR_H3_CONN_FLAG_QPACK_DECODER_OPENED;

// Compares against the full mask, since a plain non-zero test would be satisfied by the first of
// the four flags.
bool settled(const h3_side &s) { return s.h3c != nullptr && (s.h3c->flags & kAllFlags) == kAllFlags; }

class H3Conn : public ::testing::Test {
  protected:
    // The globals outlive a test, so counts and hooks from the previous one must go. Hooks are
    // therefore set in the test body, and before connect().
    void SetUp() override {
        g_client = {};
        g_server = {};
    }
    // Both sides HTTP/3 unless raw_client / raw_server.
    void make(bool raw_client = false, bool raw_server = false) {
        kvr_test_pair_options o;
        o.alpn = "h3";
        // The hooks are taken over at this point, so a test that wants its own transport settings
        // has to assign them before it calls make().
        o.client_settings = client_settings;
        o.server_settings = server_settings;
        pair = std::make_unique<kvr_test_pair>(o);
        // A raw side gets no HTTP/3 context but still offers the h3 ALPN, so the handshake
        // succeeds and the test can write stream bytes of its own.
        if (!raw_client) {
            ASSERT_EQ(kvr_h3_ctx_init(pair->client, &cbs), 0);
        }
        if (!raw_server) {
            ASSERT_EQ(kvr_h3_ctx_init(pair->server, &cbs), 0);
        }
    }
    kvr_h3_callbacks_t cbs = h3_callbacks();
    std::function<void(kvr_conn_settings_t &)> client_settings, server_settings;
    // Declared last and so destroyed first: the callbacks and settings functions above still exist
    // while the engines are torn down.
    std::unique_ptr<kvr_test_pair> pair;
};

TEST_F(H3Conn, SettingsGoBothWaysOnTheControlStreamsAndSizeTheEncoderTable) {
    // The client offers a small table; the server's encoder may use at most
    // that, the client's at most its own local maximum.
    g_client.init_settings = [](kvr_h3_conn_settings_t &s) { s.qpack_dec_max_table_capacity = 100; };
    make();
    // Limits only the client's encoder. It has to be set after make(), which creates the context,
    // and before the connection exists.
    kvr_h3_engine_set_enc_max_dtable_capacity(pair->client, 4096);
    ASSERT_NE(pair->connect(), nullptr);
    ASSERT_TRUE(pair->run([] { return settled(g_client) && settled(g_server); }, 5 * kSecond));
    // Until the peer's SETTINGS arrive the encoder has no table at all.
    EXPECT_EQ(g_client.enc_cap_at_create, 0u);
    EXPECT_EQ(g_server.enc_cap_at_create, 0u);
    EXPECT_EQ(g_server.peer_cap_at_create, 0u);

    const kvr_h3_conn_t *c = g_client.h3c, *s = g_server.h3c;
    EXPECT_EQ(s->peer_h3_conn_settings.qpack_dec_max_table_capacity, 100u);
    EXPECT_EQ(s->peer_h3_conn_settings.max_field_section_size, 32768u);
    EXPECT_EQ(s->peer_h3_conn_settings.qpack_blocked_streams, 64u);
    // An entry counts for at least 32 bytes in QPACK, so a capacity of 100 allows 100 / 32 = 3
    // entries, rounded down.
    EXPECT_EQ(s->qpack->enc->max_entries, 3u);
    EXPECT_EQ(s->qpack->enc->dtable_cap, 100u);
    EXPECT_EQ(c->peer_h3_conn_settings.qpack_dec_max_table_capacity, 16384u);
    EXPECT_EQ(c->qpack->enc->dtable_cap, 4096u) << "bounded by the local encoder maximum";
    // The entry count follows the capacity the peer announced, 16384 / 32 = 512, not the 4096
    // bytes the encoder actually uses. Both ends need the same number, because QPACK derives the
    // encoded insert count from it.
    EXPECT_EQ(c->qpack->enc->max_entries, 16384u / 32);
    EXPECT_EQ(kvr_h3_conn_get_errno(g_client.h3c), H3_NO_ERROR);
    EXPECT_EQ(kvr_h3_conn_get_errno(g_server.h3c), H3_NO_ERROR);
    // Limits of blocked-stream buffering apply without any settings call.
    EXPECT_EQ(c->max_blocked_buf_per_stream, KVR_DEFAULT_BLOCKED_BUF_PER_STREAM);
    EXPECT_EQ(c->max_blocked_buf_per_conn, KVR_DEFAULT_BLOCKED_BUF_PER_CONN);
    EXPECT_EQ(s->max_blocked_buf_per_stream, KVR_DEFAULT_BLOCKED_BUF_PER_STREAM);
    EXPECT_EQ(pair->client_ev.closing, 0);
    EXPECT_EQ(pair->server_ev.closing, 0);
    EXPECT_GE(g_client.handshakes, 1);
    EXPECT_GE(g_server.handshakes, 1);
    // A second SETTINGS frame is never queued.
    EXPECT_EQ(kvr_h3_stream_write_setting_to_buffer(g_client.h3c->control_stream_out,
                                                    &g_client.h3c->local_h3_conn_settings, 0),
              -KVR_ESTATE);
}

TEST_F(H3Conn, RepeatedContextInitReplacesTheContextAndTheNextConnectionUsesIt) {
    make();
    kvr_h3_ctx_t *first = kvr_h3_ctx_find(pair->server, "h3", 2);
    ASSERT_NE(first, nullptr);
    kvr_h3_callbacks_t again = h3_callbacks();
    ASSERT_EQ(kvr_h3_ctx_init(pair->server, &again), 0);
    kvr_h3_ctx_t *second = kvr_h3_ctx_find(pair->server, "h3", 2);
    ASSERT_NE(second, nullptr);
    // Set after the second init, so the value belongs to the replacing context. The client seeing
    // 5000 in the server's SETTINGS proves that the new connection was made from it.
    kvr_h3_engine_set_max_field_section_size(pair->server, 5000);
    ASSERT_NE(pair->connect(), nullptr);
    ASSERT_TRUE(pair->run([] { return settled(g_client) && settled(g_server); }, 5 * kSecond));
    EXPECT_EQ(g_client.h3c->peer_h3_conn_settings.max_field_section_size, 5000u);
    EXPECT_EQ(kvr_h3_ctx_find(pair->server, "h3-ext", 6), nullptr) << "no h3-ext without enable_h3_ext";
    EXPECT_STREQ(kvr_h3_alpn_of(KVR_VERSION_V1), "h3");
    EXPECT_STREQ(kvr_h3_alpn_of(KVR_IDRAFT_VER_29), "h3-29");
    EXPECT_STREQ(kvr_h3_alpn_of(KVR_VERSION_MAX), "");
    // Values outside the version range give an empty string, not a null pointer, so the result can
    // always be compared as a string here.
    EXPECT_STREQ(kvr_h3_alpn_of(-1), "");
}

// Each failure frees the half-made connection (LeakSanitizer checks) and the
// transport refuses the connection.
struct create_failure_case {
    const char *name;
    bool server_invalid_settings;
    bool server_refuses;
    uint64_t client_uni_streams; // also the client's own limit until the server's parameters arrive
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class H3ConnCreateFailure : public H3Conn, public ::testing::WithParamInterface<create_failure_case> {};

TEST_P(H3ConnCreateFailure, FreesEverythingAndRefusesTheConnection) {
    const create_failure_case &tc = GetParam();
    if (tc.server_invalid_settings) {
        // One above the largest varint, so the server's own SETTINGS cannot be encoded and
        // creation fails on its side.
        g_server.init_settings = [](kvr_h3_conn_settings_t &s) { s.qpack_blocked_streams = uint64_t{1} << 62; };
    }
    g_server.refuse = tc.server_refuses;
    if (tc.client_uni_streams != 0) {
        // HTTP/3 opens three unidirectional streams, for control, the QPACK encoder and the QPACK
        // decoder. With a limit of 2 the last of them fails.
        client_settings = [n = tc.client_uni_streams](kvr_conn_settings_t &s) { s.max_streams_uni = n; };
    }
    make();
    if (tc.client_uni_streams != 0) {
        // The client cannot open its third stream: its own creation fails
        // and the connection is never made.
        EXPECT_EQ(pair->connect(), nullptr);
        EXPECT_EQ(g_client.created, 1);
        EXPECT_EQ(g_client.closed, 1) << "the application hears of the close it was told of";
        // There is no connection to run, so the checks on the server's refusal below do not apply.
        return;
    }
    ASSERT_NE(pair->connect(), nullptr);
    // The result is not used, because the count checked next gives the clearer message if time
    // runs out.
    pair->run([&] { return pair->client_ev.closing > 0; }, 5 * kSecond);
    EXPECT_GE(pair->client_ev.closing, 1) << "the server refused the connection";
    // A close is owed only for a creation the application accepted. A refusal gives 1 - 1 = 0, so
    // no close is expected. With invalid settings it depends on how far creation got: 0 created
    // means 0 closed, 1 created means 1 closed.
    EXPECT_EQ(g_server.closed, g_server.created - (tc.server_refuses ? 1 : 0) > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, H3ConnCreateFailure,
                         ::testing::Values(create_failure_case{"InvalidLocalSettings", true, false, 0},
                                           create_failure_case{"ApplicationRefuses", false, true, 0},
                                           create_failure_case{"ClientCannotOpenThreeUniStreams", false, false, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- errors a peer triggers ----

std::vector<uint8_t> settings_frame() { return {0x04, 0x00}; }

// Joins the stream type and the frames into one byte string, so that they go out in a single send
// on one stream.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct peer_error_case {
    const char *name;
    bool raw_is_client;                       // which side writes the raw bytes
    std::vector<std::vector<uint8_t>> streams; // each a new unidirectional stream
    uint64_t expected;                        // H3 code the HTTP/3 side closes with, 0 for none
};

// The HTTP/3 side has its streams and has queued its SETTINGS; the raw side
// sends only what the case writes.
bool settled_one(const h3_side &s) {
    // settled() could not hold yet, as one of its flags needs SETTINGS from the peer, and the raw
    // side has sent nothing at this point.
    return s.h3c != nullptr && (s.h3c->flags & KVR_H3_CONN_FLAG_SETTINGS_QUEUED) != 0;
}

class H3PeerError : public H3Conn, public ::testing::WithParamInterface<peer_error_case> {};

TEST_P(H3PeerError, ClosesWithTheRightCode) {
    const peer_error_case &tc = GetParam();
    // Exactly one side is raw: the client when raw_is_client is set, else the server.
    make(tc.raw_is_client, !tc.raw_is_client);
    const kvr_cid_t *cid = pair->connect();
    ASSERT_NE(cid, nullptr);
    h3_side &h3 = tc.raw_is_client ? g_server : g_client;
    // A reference to the pointer, not a copy, because the server's connection may appear only
    // while the pair runs and the lambda below must see the change. The handshake count is a
    // reference for the same reason.
    kvr_connection_t *&raw_conn = tc.raw_is_client ? pair->client_conn : pair->server_conn;
    const int &raw_handshakes = tc.raw_is_client ? pair->client_ev.handshakes : pair->server_ev.handshakes;
    ASSERT_TRUE(pair->run([&] { return settled_one(h3) && raw_conn != nullptr && raw_handshakes > 0; }, 5 * kSecond));
    for (const auto &bytes : tc.streams) {
        // Streams are opened in the order of the row, which matters where the second one is the
        // offence, as with a repeated control stream.
        kvr_stream_t *st = kvr_stream_create_with_direction(raw_conn, KVR_STREAM_UNI, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(kvr_stream_send(st, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    kvr_test_app_events &h3_ev = tc.raw_is_client ? pair->server_ev : pair->client_ev;
    // For a row without an error nothing ends the wait early, so the full second passes and gives
    // a wrong close time to show itself.
    pair->run([&] { return h3_ev.closing > 0; }, 1 * kSecond);
    if (tc.expected == 0) {
        EXPECT_EQ(h3_ev.closing, 0);
        ASSERT_NE(h3.h3c, nullptr);
        EXPECT_EQ(kvr_h3_conn_get_errno(h3.h3c), H3_NO_ERROR);
        if (h3.h3c->flags & KVR_H3_CONN_FLAG_GOAWAY_RECVD) {
            // Reached only by the row that sends GOAWAY 8 and then 4, so the smaller, later ID
            // must be the one kept.
            EXPECT_EQ(h3.h3c->goaway_stream_id, 4u);
            EXPECT_EQ(kvr_h3_request_create(pair->client, cid, nullptr, nullptr), nullptr)
                << "no new request after GOAWAY";
        }
    } else {
        ASSERT_EQ(h3_ev.closing, 1) << "HTTP/3 errors reach conn_closing";
        // Compares the low 32 bits only, so bits set by widening a signed value do not matter. The
        // HTTP/3 codes fit well within them.
        EXPECT_EQ(static_cast<uint64_t>(h3_ev.closing_err) & 0xffffffffu, tc.expected);
    }
}

// The stream type that opens a control stream; the frames follow directly after it.
const std::vector<uint8_t> kControl = {0x00};

// Each inner list starts with a stream type. In the encoder row 3f e2 7f sets the table capacity:
// 31 from the five-bit prefix, plus 98, plus 127 * 128, is 16385, one above the local maximum of
// 16384. GOAWAY IDs must name a client-initiated bidirectional stream, a multiple of 4, so 3 is
// refused, and they may fall (8 then 4) but not rise (4 then 8). MAX_PUSH_ID works the other way
// round: 5 then 4 is the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, H3PeerError,
    ::testing::Values(
        peer_error_case{"SettingsThenUnknownFrameIsFine", true,
                        {cat({kControl, settings_frame(), {0x21, 0x01, 0xaa}})}, 0},
        peer_error_case{"UnknownUniTypesAreIgnored", true, {{0x21, 1, 2, 3}, {0x10, 0x01, 0x00}, {0x20, 0x00}}, 0},
        peer_error_case{"FirstControlFrameGoaway", true, {cat({kControl, {0x07, 0x01, 0x00}})}, H3_MISSING_SETTINGS},
        peer_error_case{"SecondSettings", true, {cat({kControl, settings_frame(), settings_frame()})},
                        H3_FRAME_UNEXPECTED},
        peer_error_case{"DataOnControl", true, {cat({kControl, settings_frame(), {0x00, 0x00}})}, H3_FRAME_UNEXPECTED},
        peer_error_case{"CancelPush", true, {cat({kControl, settings_frame(), {0x03, 0x01, 0x00}})}, H3_ID_ERROR},
        peer_error_case{"MaxPushIdDecreased", true,
                        {cat({kControl, settings_frame(), {0x0d, 0x01, 0x05, 0x0d, 0x01, 0x04}})}, H3_ID_ERROR},
        peer_error_case{"SecondControlStream", true, {cat({kControl, settings_frame()}), kControl},
                        H3_STREAM_CREATION_ERROR},
        peer_error_case{"SecondDecoderStream", true, {{0x03}, {0x03}}, H3_STREAM_CREATION_ERROR},
        peer_error_case{"PushStreamAtServer", true, {{0x01}}, H3_STREAM_CREATION_ERROR},
        peer_error_case{"EncoderCapacityAboveLocalMaximum", true, {{0x02, 0x3f, 0xe2, 0x7f}}, H3_FRAME_ERROR},
        peer_error_case{"PushStreamAtClient", false, {{0x01}}, H3_ID_ERROR},
        peer_error_case{"MaxPushIdAtClient", false, {cat({kControl, settings_frame(), {0x0d, 0x01, 0x00}})},
                        H3_FRAME_UNEXPECTED},
        peer_error_case{"GoawayDecreasingIsFine", false,
                        {cat({kControl, settings_frame(), {0x07, 0x01, 0x08, 0x07, 0x01, 0x04}})}, 0},
        peer_error_case{"GoawayIncreased", false,
                        {cat({kControl, settings_frame(), {0x07, 0x01, 0x04, 0x07, 0x01, 0x08}})}, H3_ID_ERROR},
        peer_error_case{"GoawayIdNotClientBidi", false, {cat({kControl, settings_frame(), {0x07, 0x01, 0x03}})},
                        H3_ID_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
