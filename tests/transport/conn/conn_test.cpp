// The connection object: settings normalisation, local transport
// parameters, creation for both roles with the engine tables, destruction
// with its notifications, and the connection's error record and accessors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/multipath/kvr_reinjection.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

// Sixteen hex digits, so 8 bytes once decoded. On the server side this is the peer's ID: tests
// pass it as the client's source ID and later find it as the connection's current destination ID.
constexpr std::string_view kClientScid = "c1c2c3c4c5c6c7c8";
// Also 8 bytes, and different from the source ID above, so a swap of the two shows up in the
// encoded parameters and in the table lookups.
constexpr std::string_view kClientDcid = "d1d2d3d4d5d6d7d8";

// Reads two digits per byte. Empty text gives an empty vector, and a single leftover digit at the
// end is dropped. Text that does not start with a hex digit makes std::stoi throw, which fails the
// running test.
bytes from_hex(std::string_view hex) {
    bytes out;
    // The bound is written as i + 1 < size because size() - 1 would wrap around for an empty
    // string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits with the high nibble first, so 0x4b becomes "4b". Expected strings in
// the tests must be lower case too, since they are compared as text.
std::string to_hex(const uint8_t *p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

// Encodes the connection's local parameters and trims the buffer to the length reported. It uses
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a failure
// the caller goes on with whatever length was reported, starting from 0.
bytes encode_tp(kvr_connection_t *conn) {
    bytes out(512);
    size_t len = 0;
    EXPECT_EQ(kvr_conn_encode_local_tp(conn, out.data(), out.size(), &len), 0);
    out.resize(len);
    return out;
}

// HMAC-MD5 of the ID under the key, cut to a reset token, straight from the
// TLS library.
std::array<uint8_t, 16> reset_token_of(const bytes &key, const uint8_t *cid, size_t cid_len) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    HMAC(EVP_md5(), key.data(), key.size(), cid, cid_len, md, &md_len);
    std::array<uint8_t, 16> token{};
    // An MD5 digest is 16 bytes, exactly the size of the token, so the copy fills the token and
    // leaves no digest byte out. A longer hash would need a real cut here.
    std::memcpy(token.data(), md, token.size());
    return token;
}

// ---------------------------------------------------------------------------
// Settings normalisation on creation

struct norm_case {
    // The name goes into SCOPED_TRACE, so a failed check inside a shared lambda can be traced to
    // its table row.
    const char *name;
    kvr_conn_type_t type;
    // Runs on settings that are all zero, so a row names just the members it cares about and the
    // rest count as not given.
    std::function<void(kvr_conn_settings_t &)> set;
    // Gets the normalised settings together with the version the normaliser wrote through its
    // output pointer. The two can differ: for a server the setting is kept apart from the version
    // the connection starts with.
    std::function<void(const kvr_conn_settings_t &, kvr_proto_version_t)> check;
};

TEST(ConnSettings, CreationNormalisesAgainstTheEngineDefaults) {
    // An engine default that differs from the built-in one, so a zero member
    // visibly takes the engine's value.
    kvr_conn_settings_t engine_default;
    // Starting from the built-in values keeps the members not overridden below at their usual
    // defaults, so the checks can tell an engine override from a built-in value.
    kvr_conn_settings_init_default(&engine_default);
    engine_default.max_pkt_out_size = 1300;
    engine_default.pmtud_probing_interval = 7000;
    engine_default.ack_frequency = 5;
    engine_default.probing_pkt_out_size = 1400;
    engine_default.max_udp_payload_size = 1350;
    // A member inside a nested struct. Together with the row that sets bw_Bps_thr to 1, it shows
    // that scheduler parameters are defaulted member by member and not as a block.
    engine_default.scheduler_params.bw_Bps_thr = 4242;
    // Below the decoder window cap of 96, so the row that enables decoding without a window can
    // tell the engine's 50 from a capped value.
    engine_default.fec_params.fec_max_window_size = 50;

    // Most rows come in pairs around a limit, one value that is changed and one that passes
    // through, so that a limit moved by one is noticed. Zero stands for "not given", which is why
    // it takes a default where a small non-zero value is raised to a floor.
    const norm_case cases[] = {
        {"zero members take the engine default", KVR_CONN_TYPE_CLIENT, [](kvr_conn_settings_t &) {},
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.max_pkt_out_size, 1300u);
             EXPECT_EQ(s.pmtud_probing_interval, 7000u);
             EXPECT_EQ(s.ack_frequency, 5u);
             EXPECT_EQ(s.probing_pkt_out_size, 1400u);
             EXPECT_EQ(s.max_udp_payload_size, 1350u);
             EXPECT_EQ(s.scheduler_params.bw_Bps_thr, 4242u);
             // The engine default was not changed for this member, although its neighbour
             // bw_Bps_thr was. The members checked from here on were not overridden above either,
             // so they show the usual defaults.
             EXPECT_EQ(s.scheduler_params.rtt_us_thr_high, 2000000u);
             EXPECT_EQ(s.initial_rtt, 250000u);
             EXPECT_EQ(s.init_idle_time_out, 10000u);
             EXPECT_EQ(s.idle_time_out, 120000u);
             EXPECT_EQ(s.anti_amplification_limit, 3u);
             EXPECT_EQ(s.init_max_path_id, 8u);
             // A zero window ends at 63000, whereas a window of 1 in a later row rises just to
             // 1420. Treating zero as "too small" would give 1420 here and shrink the default
             // window.
             EXPECT_EQ(s.init_recv_window, 63000u);
             EXPECT_EQ(s.max_ack_delay, 25u);
             EXPECT_DOUBLE_EQ(s.pto_backoff_factor, 2.0);
             EXPECT_EQ(s.loss_detection_pkt_thresh, 3u);
         }},
        {"given members are kept", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             s.max_pkt_out_size = 1250;
             s.ack_frequency = 9;
             // The other scheduler members stay zero in this row, so keeping this one must not
             // depend on the whole struct being filled in.
             s.scheduler_params.bw_Bps_thr = 1;
             s.initial_rtt = 1000;
             s.idle_time_out = 30000;
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.max_pkt_out_size, 1250u);
             EXPECT_EQ(s.ack_frequency, 9u);
             EXPECT_EQ(s.scheduler_params.bw_Bps_thr, 1u);
             EXPECT_EQ(s.initial_rtt, 1000u);
             EXPECT_EQ(s.idle_time_out, 30000u);
         }},
        {"max_ack_delay 24 stays", KVR_CONN_TYPE_CLIENT, [](kvr_conn_settings_t &s) { s.max_ack_delay = 24; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.max_ack_delay, 24u); }},
        {"max_ack_delay above 25 becomes 25", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.max_ack_delay = 26; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.max_ack_delay, 25u); }},
        {"init_recv_window 1 rises to 1420", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.init_recv_window = 1; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.init_recv_window, 1420u); }},
        {"init_recv_window 1421 stays", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.init_recv_window = 1421; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.init_recv_window, 1421u); }},
        {"max_pkt_out_size 1500 is capped at 1420", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.max_pkt_out_size = 1500; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.max_pkt_out_size, 1420u); }},
        {"probing size beyond a packet buffer is cut", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.probing_pkt_out_size = 9000; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             // The encrypted packet carries its authentication tag behind the payload, so the
             // largest probe is the buffer less the tag. A probe of 9000 ends at this limit, which
             // is higher than the 1420 cap on ordinary packets.
             EXPECT_EQ(s.probing_pkt_out_size, KVR_PACKET_OUT_BUF_CAP - KVR_AEAD_TAG_MAX);
         }},
        {"client proto_version 3 becomes 1", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.proto_version = static_cast<kvr_proto_version_t>(3); },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t v) {
             // The corrected version has to appear both in the stored settings and in the output
             // version. If just one were corrected, the connection would start with a version its
             // own settings disagree with.
             EXPECT_EQ(s.proto_version, KVR_VERSION_V1);
             EXPECT_EQ(v, KVR_VERSION_V1);
         }},
        {"client version outside the enumeration becomes 1", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             const int from_c = 7;  // what a C application may store
             // Copying the bytes puts the value 7 into the member without a cast. In C++, casting
             // an integer outside an enumeration's range to that enumeration can be undefined
             // behaviour, while a C caller can store such a value freely.
             std::memcpy(&s.proto_version, &from_c, sizeof(from_c));
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t v) {
             EXPECT_EQ(s.proto_version, KVR_VERSION_V1);
             EXPECT_EQ(v, KVR_VERSION_V1);
         }},
        {"client draft 29 keeps its version", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.proto_version = KVR_IDRAFT_VER_29; },
         [](const kvr_conn_settings_t &, kvr_proto_version_t v) { EXPECT_EQ(v, KVR_IDRAFT_VER_29); }},
        {"a server's version waits for the client", KVR_CONN_TYPE_SERVER,
         [](kvr_conn_settings_t &s) { s.proto_version = KVR_IDRAFT_VER_29; },
         [](const kvr_conn_settings_t &, kvr_proto_version_t v) { EXPECT_EQ(v, KVR_IDRAFT_INIT_VER); }},
        {"datagram_redundancy 5: 2 with min-RTT and datagram reinjection", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.datagram_redundancy = 5; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             // Redundancy above 2 is cut to 2, and choosing it also replaces the scheduler and the
             // reinjection controller and turns on reinjection after sending. These settings
             // depend on one another, so the checks below cover them together.
             EXPECT_EQ(s.datagram_redundancy, 2);
             EXPECT_EQ(s.scheduler_callback.kvr_scheduler_get_path,
                       kvr_minrtt_scheduler_cb.kvr_scheduler_get_path);
             // The callback tables are plain C structs without a comparison operator, so the bytes
             // are compared. That covers the whole table and not just the one function checked
             // above.
             EXPECT_EQ(std::memcmp(&s.scheduler_callback, &kvr_minrtt_scheduler_cb, sizeof(s.scheduler_callback)), 0);
             EXPECT_EQ(std::memcmp(&s.reinj_ctl_callback, &kvr_dgram_reinj_ctl_cb, sizeof(s.reinj_ctl_callback)), 0);
             // Tests a single bit, because the row makes no claim about other reinjection bits.
             EXPECT_TRUE(s.mp_enable_reinjection & KVR_REINJ_UNACK_AFTER_SEND);
         }},
        {"datagram_redundancy 1 selects the RAP scheduler", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.datagram_redundancy = 1; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(std::memcmp(&s.scheduler_callback, &kvr_rap_scheduler_cb, sizeof(s.scheduler_callback)), 0);
         }},
        {"reinjection before scheduling adds after-send", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.mp_enable_reinjection = KVR_REINJ_UNACK_BEFORE_SCHED; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             // Compares the full value: the requested bit must survive and the after-send bit must
             // be added, with nothing else set.
             EXPECT_EQ(s.mp_enable_reinjection, KVR_REINJ_UNACK_BEFORE_SCHED | KVR_REINJ_UNACK_AFTER_SEND);
         }},
        {"small redundant probe and standby timeout rise to their floors", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             // Both values are non-zero and far below their floors of 30000 and 500. Zero would be
             // a different case, since it means that the member was not given.
             s.datagram_redundant_probe = 1;
             s.standby_path_probe_timeout = 1;
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.datagram_redundant_probe, 30000u);
             EXPECT_EQ(s.standby_path_probe_timeout, 500u);
         }},
        {"larger redundant probe and standby timeout stay", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             // One above each floor, so a floor that also overwrote larger values would fail here.
             s.datagram_redundant_probe = 30001;
             s.standby_path_probe_timeout = 501;
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.datagram_redundant_probe, 30001u);
             EXPECT_EQ(s.standby_path_probe_timeout, 501u);
         }},
        {"multipath version forced, receive timestamps cleared", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             s.multipath_version = static_cast<kvr_multipath_version_t>(4);
             s.extended_ack_features = 2;
             s.max_receive_timestamps_per_ack = 9;
             s.receive_timestamps_exponent = 3;
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.multipath_version, KVR_MULTIPATH_10);
             EXPECT_EQ(s.extended_ack_features, 0u);
             EXPECT_EQ(s.max_receive_timestamps_per_ack, 0u);
             EXPECT_EQ(s.receive_timestamps_exponent, 0u);
         }},
        {"decoding FEC caps the window and fills zeros", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) {
             s.enable_decode_fec = 1;
             // Above the cap, so 200 is cut to 96. The log modulus is left at zero to show that
             // enabling the decoder also fills the FEC members that were not given.
             s.fec_params.fec_max_window_size = 200;
         },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) {
             EXPECT_EQ(s.fec_params.fec_max_window_size, 96u);
             EXPECT_EQ(s.fec_params.fec_blk_log_mod, 1000u);
         }},
        {"decoding FEC with no window takes the engine's", KVR_CONN_TYPE_CLIENT,
         [](kvr_conn_settings_t &s) { s.enable_decode_fec = 1; },
         [](const kvr_conn_settings_t &s, kvr_proto_version_t) { EXPECT_EQ(s.fec_params.fec_max_window_size, 50u); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Value initialisation zeroes the whole struct. Leaving it uninitialised would turn the
        // "not given" members into random values.
        kvr_conn_settings_t s{};
        c.set(s);
        // Starts at a value that no row expects, so a passing version check proves the normaliser
        // wrote the output.
        kvr_proto_version_t version = KVR_IDRAFT_VER_NEGOTIATION;
        kvr_conn_normalize_settings(&s, &engine_default, c.type, &version);
        c.check(s, version);
    }
}

// Sends the same out-of-range settings through real creation, which shows that both create
// functions store the normalised copy and not the caller's struct, and that the values derived
// from it follow.
TEST(ConnSettings, BothRolesKeepTheNormalisedCopy) {
    for (const auto type : {KVR_ENGINE_CLIENT, KVR_ENGINE_SERVER}) {
        SCOPED_TRACE(type);
        conn_test_env env(type);
        kvr_conn_settings_t s{};
        s.max_ack_delay = 0;
        s.init_recv_window = 1;
        s.max_pkt_out_size = 1500;
        s.proto_version = static_cast<kvr_proto_version_t>(3);
        s.datagram_redundancy = 9;
        // The server call takes the client's source ID and then the ID the client chose for the
        // server. A client can be created from the settings alone.
        kvr_connection_t *conn = type == KVR_ENGINE_CLIENT
                                     ? env.client(s)
                                     : env.server(s, from_hex(kClientScid), from_hex("0102030405060708"));
        ASSERT_NE(conn, nullptr);
        const kvr_conn_settings_t &n = conn->conn_settings;
        EXPECT_EQ(n.max_ack_delay, 25u);
        EXPECT_EQ(n.init_recv_window, 1420u);
        EXPECT_EQ(n.max_pkt_out_size, 1420u);
        EXPECT_EQ(n.proto_version, KVR_VERSION_V1);
        EXPECT_EQ(n.datagram_redundancy, 2);
        // The server's stored setting is already V1, yet the connection's own version stays at the
        // initial value, because a server learns the version from the client's first packet.
        EXPECT_EQ(conn->version, type == KVR_ENGINE_CLIENT ? KVR_VERSION_V1 : KVR_IDRAFT_INIT_VER);
        // The local parameters follow the normalised values.
        EXPECT_EQ(conn->local_settings.max_ack_delay, 25u);
        EXPECT_EQ(conn->local_settings.max_idle_timeout, 120000u);
        // No peer parameters have arrived yet, so these are the values the QUIC transport standard
        // prescribes for parameters a peer leaves out. Starting them at zero would forbid sending
        // until the handshake had gone further.
        EXPECT_EQ(conn->remote_settings.max_udp_payload_size, 65527u);
        EXPECT_EQ(conn->remote_settings.active_connection_id_limit, 2u);
        EXPECT_EQ(conn->remote_settings.max_ack_delay, 25u);
        EXPECT_EQ(conn->remote_settings.ack_delay_exponent, 3u);
        // The connection belongs to the engine inside env, so it is destroyed before env leaves
        // scope at the end of this pass.
        kvr_conn_destroy(conn);
    }
}

TEST(ConnSettings, PacketSizesAlwaysFitAPacketBufferWithItsTag) {
    // The first three columns are given settings, the last two are the sizes the connection ends
    // up with. In the second row 1500 is capped to 1420, then 1400 - 32 = 1368 is smaller and
    // wins. In the last row 20 - 32 must end at 0; an unsigned subtraction would wrap to a huge
    // size. With no payload limit given, the default of 1500 leaves 1468, which does not bind.
    struct {
        size_t max_pkt_out_size;
        size_t probing_pkt_out_size;
        uint64_t max_udp_payload_size;
        size_t pkt_out;
        size_t probing;
    } cases[] = {
        {0, 0, 0, 1200, 1420},          // defaults
        {1500, 0, 1400, 1368, 1420},    // payload limit minus 32 wins
        {1420, 0, 65527, 1420, 1420},   // the cap of 1420
        {0, 1500, 0, 1200, 1436},       // probing cut to the buffer minus its tag
        {0, 100000, 0, 1200, 1436},
        {1000, 1300, 20, 0, 1300},      // a payload limit below 32 leaves no room
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.probing_pkt_out_size);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_conn_settings_t s{};
        s.max_pkt_out_size = c.max_pkt_out_size;
        s.probing_pkt_out_size = c.probing_pkt_out_size;
        s.max_udp_payload_size = c.max_udp_payload_size;
        kvr_connection_t *conn = env.client(s);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->pkt_out_size, c.pkt_out);
        EXPECT_EQ(conn->probing_pkt_out_size, c.probing);
        // Despite its name, the connection's max_pkt_out_size is not the setting of the same name:
        // it follows the probing size, which is at least as large as the ordinary size in these
        // rows.
        EXPECT_EQ(conn->max_pkt_out_size, c.probing);
        // The inequality is the rule that matters for memory: a packet of the largest size plus
        // its tag must fit the encryption buffer. With a probe size of 1436 both sides are equal,
        // so there is no spare byte.
        EXPECT_LE(conn->max_pkt_out_size + KVR_AEAD_TAG_MAX, KVR_PACKET_OUT_BUF_CAP);
        EXPECT_LE(conn->pkt_out_size + KVR_AEAD_TAG_MAX, KVR_PACKET_OUT_BUF_CAP);
        EXPECT_EQ(conn->enc_pkt_cap, KVR_PACKET_OUT_BUF_CAP);
        kvr_conn_destroy(conn);
    }
}

// ---------------------------------------------------------------------------
// Server default settings

struct merge_case {
    const char *name;
    // Fills an all-zero input, as in the normalisation cases, but here zero does not mean the same
    // for every member: some are copied even when zero, others keep the previous value.
    std::function<void(kvr_conn_settings_t &)> set;
    // Sees the engine's default settings after the merge, not the input.
    std::function<void(const kvr_conn_settings_t &)> check;
};

// Merging differs from normalising in its target: the input is folded into settings that already
// hold values. The rows separate plain copies, copies made for non-zero values, clamped values and
// values that are refused, so moving a member from one group to another changes a result here.
TEST(ServerSettings, EachMemberFollowsItsRule) {
    const merge_case cases[] = {
        {"all zero: copied members clear, non-zero rules keep", [](kvr_conn_settings_t &) {},
         [](const kvr_conn_settings_t &d) {
             // A switch has to be copied even when zero, otherwise an application could not turn
             // it off.
             EXPECT_EQ(d.pacing_on, 0);
             // Zero would be a meaningless timeout, so it leaves the previous 120000 in place.
             EXPECT_EQ(d.idle_time_out, 120000u);
             EXPECT_EQ(d.init_idle_time_out, 10000u);
             EXPECT_EQ(d.max_pkt_out_size, 1200u);
             EXPECT_EQ(d.probing_pkt_out_size, 1420u);
             EXPECT_EQ(d.max_ack_delay, 25u);
             EXPECT_EQ(d.proto_version, KVR_VERSION_V1);
             EXPECT_EQ(d.init_max_path_id, 8u);
             // This window is copied even when zero. Connection creation later replaces a zero
             // with a usable window, so zero in the server defaults means that the choice is left
             // open.
             EXPECT_EQ(d.init_recv_window, 0u);
             // 1 MiB for a stream and 8 MiB for a connection. The size_t operand gives the shift
             // and the comparison the unsigned type of the member.
             EXPECT_EQ(d.max_blocked_buf_per_stream, size_t{1} << 20);
             EXPECT_EQ(d.max_blocked_buf_per_conn, size_t{8} << 20);
             EXPECT_EQ(d.scheduler_params.rtt_us_thr_low, 500000u);
             EXPECT_DOUBLE_EQ(d.pto_backoff_factor, 2.0);
         }},
        {"plain copies and non-zero copies",
         [](kvr_conn_settings_t &s) {
             s.pacing_on = 1;
             s.ping_on = 1;
             s.idle_time_out = 5000;
             s.max_streams_bidi = 7;
             s.pto_backoff_factor = 1.5;
             s.multipath_version = static_cast<kvr_multipath_version_t>(4);
             s.init_max_path_id = 3;
         },
         [](const kvr_conn_settings_t &d) {
             EXPECT_EQ(d.pacing_on, 1);
             EXPECT_EQ(d.ping_on, 1);
             EXPECT_EQ(d.idle_time_out, 5000u);
             EXPECT_EQ(d.max_streams_bidi, 7u);
             EXPECT_DOUBLE_EQ(d.pto_backoff_factor, 1.5);
             EXPECT_EQ(d.multipath_version, KVR_MULTIPATH_10);
             EXPECT_EQ(d.init_max_path_id, 3u);
         }},
        {"clamps",
         [](kvr_conn_settings_t &s) {
             s.max_pkt_out_size = 1500;
             s.probing_pkt_out_size = 5000;
             s.max_ack_delay = 30;
             // Exactly at the floor, so it must come out unchanged, while the other values in this
             // row lie outside their limits.
             s.init_recv_window = 1420;
             s.datagram_redundant_probe = 10;
             s.standby_path_probe_timeout = 20;
             // The other scheduler members stay zero. The check that rtt_us_thr_high is still
             // 2000000 shows that merging one scheduler member does not wipe out its neighbours.
             s.scheduler_params.pto_cnt_thr = 9;
         },
         [](const kvr_conn_settings_t &d) {
             EXPECT_EQ(d.max_pkt_out_size, 1420u);
             EXPECT_EQ(d.probing_pkt_out_size, KVR_PACKET_OUT_BUF_CAP - KVR_AEAD_TAG_MAX);
             EXPECT_EQ(d.max_ack_delay, 25u);
             EXPECT_EQ(d.init_recv_window, 1420u);
             EXPECT_EQ(d.datagram_redundant_probe, 30000u);
             EXPECT_EQ(d.standby_path_probe_timeout, 500u);
             EXPECT_EQ(d.scheduler_params.pto_cnt_thr, 9u);
             EXPECT_EQ(d.scheduler_params.rtt_us_thr_high, 2000000u);
         }},
        {"values refused keep the previous",
         [](kvr_conn_settings_t &s) {
             const int from_c = 7;
             std::memcpy(&s.proto_version, &from_c, sizeof(from_c));
             // The same text parses as a valid tag in the connection option test, so an empty
             // result here means the merge does not take the string over, not that the text was
             // malformed.
             std::strcpy(s.conn_option_str, "ABCD");
             s.fec_params.fec_ele_bit_size = 99;
         },
         [](const kvr_conn_settings_t &d) {
             EXPECT_EQ(d.proto_version, KVR_VERSION_V1);
             EXPECT_EQ(d.conn_option_str[0], '\0');
             // A bit size of 99 is ignored and the previous 8 stays. Unlike the clamped members, a
             // refused one is not moved to the nearest limit.
             EXPECT_EQ(d.fec_params.fec_ele_bit_size, 8);
         }},
        {"receive timestamps only without multipath",
         [](kvr_conn_settings_t &s) {
             s.extended_ack_features = 3;
             s.max_receive_timestamps_per_ack = 6;
             // Identical timestamp values without this line are accepted in the next row, so
             // multipath alone decides the outcome here.
             s.enable_multipath = 1;
         },
         [](const kvr_conn_settings_t &d) { EXPECT_EQ(d.extended_ack_features, 0u); }},
        {"receive timestamps taken as feature 2",
         [](kvr_conn_settings_t &s) {
             s.extended_ack_features = 3;
             s.max_receive_timestamps_per_ack = 6;
             s.receive_timestamps_exponent = 2;
         },
         [](const kvr_conn_settings_t &d) {
             // A request of 3 is stored as 2, while the count and exponent pass through unchanged.
             EXPECT_EQ(d.extended_ack_features, 2u);
             EXPECT_EQ(d.max_receive_timestamps_per_ack, 6u);
             EXPECT_EQ(d.receive_timestamps_exponent, 2u);
         }},
        {"encoder schemes filtered to the known ones",
         [](kvr_conn_settings_t &s) {
             s.enable_encode_fec = 1;
             s.fec_params.fec_encoder_schemes_num = 5;
             // Two of the five entries are not known schemes and stand at positions 0 and 2, so
             // the filter has to close gaps both at the start and in the middle. The three known
             // ones must move to indexes 0 to 2 in their given order, and the count must drop from
             // 5 to 3.
             const kvr_fec_schemes_e list[5] = {static_cast<kvr_fec_schemes_e>(1), KVR_XOR_CODE,
                                                static_cast<kvr_fec_schemes_e>(99), KVR_REED_SOLOMON_CODE,
                                                KVR_PACKET_MASK_CODE};
             std::memcpy(s.fec_params.fec_encoder_schemes, list, sizeof(list));
             s.fec_params.fec_max_symbol_num_per_block = 4;
         },
         [](const kvr_conn_settings_t &d) {
             EXPECT_EQ(d.enable_encode_fec, 1u);
             // A fatal failure in this lambda returns from the lambda alone, so the remaining
             // cases still run.
             ASSERT_EQ(d.fec_params.fec_encoder_schemes_num, 3u);
             EXPECT_EQ(d.fec_params.fec_encoder_schemes[0], KVR_XOR_CODE);
             EXPECT_EQ(d.fec_params.fec_encoder_schemes[1], KVR_REED_SOLOMON_CODE);
             EXPECT_EQ(d.fec_params.fec_encoder_schemes[2], KVR_PACKET_MASK_CODE);
             EXPECT_EQ(d.fec_params.fec_max_symbol_num_per_block, 4u);
         }},
        {"no valid decoder scheme switches decoding off",
         [](kvr_conn_settings_t &s) {
             s.enable_decode_fec = 1;
             s.fec_params.fec_decoder_schemes_num = 9;  // more than the array holds
             // The single listed scheme is not valid and the other entries are zero. With a count
             // of 9, the filter must stop at the end of the array and not at the count it was
             // given.
             s.fec_params.fec_decoder_schemes[0] = static_cast<kvr_fec_schemes_e>(7);
             s.fec_params.fec_max_window_size = 200;
         },
         [](const kvr_conn_settings_t &d) {
             // An enabled decoder with an empty scheme list could not decode anything, so the
             // switch goes off with the list. The window is still capped at 96, which shows that
             // the cap does not depend on a valid scheme.
             EXPECT_EQ(d.enable_decode_fec, 0u);
             EXPECT_EQ(d.fec_params.fec_decoder_schemes_num, 0u);
             EXPECT_EQ(d.fec_params.fec_max_window_size, 96u);
         }},
        {"decoder window capped",
         [](kvr_conn_settings_t &s) {
             s.enable_decode_fec = 1;
             s.fec_params.fec_decoder_schemes_num = 1;
             s.fec_params.fec_decoder_schemes[0] = KVR_XOR_CODE;
             s.fec_params.fec_max_window_size = 200;
         },
         [](const kvr_conn_settings_t &d) {
             EXPECT_EQ(d.enable_decode_fec, 1u);
             EXPECT_EQ(d.fec_params.fec_max_window_size, 96u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The merge writes into the engine's defaults and they persist. A fresh engine for each
        // case keeps one row's values from becoming the previous values of the next.
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_conn_settings_t s{};
        c.set(s);
        kvr_server_set_conn_settings(env.engine, &s);
        c.check(env.engine->default_conn_settings);
    }
}

// The server merge and connection creation hold a setting to the same
// limits: an out-of-range value ends the same on both paths.
TEST(ServerSettings, MergeAndCreationHoldTheSameLimits) {
    struct Case {
        const char *name;
        std::function<void(kvr_conn_settings_t &)> set;
        // Widens the member to 64 bits, so one table can cover members of different sizes. Brace
        // initialisation rejects a narrowing conversion at compile time.
        std::function<uint64_t(const kvr_conn_settings_t &)> get;
        uint64_t want;
    };
    // Each row sets one member out of range and names the limit it must end at. The expected
    // values are the shared constants where they exist, so changing a limit needs no edit here as
    // long as both paths use it.
    const Case cases[] = {
        {"packet size", [](kvr_conn_settings_t &s) { s.max_pkt_out_size = 5000; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.max_pkt_out_size}; }, KVR_MAX_PACKET_OUT_SIZE},
        {"probing size", [](kvr_conn_settings_t &s) { s.probing_pkt_out_size = 5000; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.probing_pkt_out_size}; },
         KVR_PACKET_OUT_BUF_CAP - KVR_AEAD_TAG_MAX},
        {"max ack delay", [](kvr_conn_settings_t &s) { s.max_ack_delay = 1000; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.max_ack_delay}; }, KVR_DEFAULT_MAX_ACK_DELAY},
        {"receive window", [](kvr_conn_settings_t &s) { s.init_recv_window = 1; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.init_recv_window}; }, KVR_MIN_RECV_WINDOW},
        {"redundant probe", [](kvr_conn_settings_t &s) { s.datagram_redundant_probe = 1; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.datagram_redundant_probe}; },
         KVR_MIN_DGRAM_REDUNDANT_PROBE},
        {"redundancy", [](kvr_conn_settings_t &s) { s.datagram_redundancy = 200; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.datagram_redundancy}; }, 2},
        {"standby probe", [](kvr_conn_settings_t &s) { s.standby_path_probe_timeout = 1; },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.standby_path_probe_timeout}; },
         KVR_MIN_STANDBY_PROBE_TIMEOUT},
        {"decoder window",
         [](kvr_conn_settings_t &s) {
             s.enable_decode_fec = 1;
             // The merge turns decoding off when no valid scheme is listed, so one is given to
             // keep the decoder enabled on both paths.
             s.fec_params.fec_decoder_schemes_num = 1;
             s.fec_params.fec_decoder_schemes[0] = KVR_XOR_CODE;
             s.fec_params.fec_max_window_size = 1000;
         },
         [](const kvr_conn_settings_t &s) { return uint64_t{s.fec_params.fec_max_window_size}; },
         KVR_FEC_MAX_WINDOW_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvr_conn_settings_t builtin;
        kvr_conn_settings_init_default(&builtin);
        kvr_conn_settings_t in{};
        c.set(in);

        // Three routes start from the same input: merged into the built-in defaults, normalised
        // directly for a client, and normalised for a server against the merged result. Separate
        // copies matter, since the merge and the normaliser write in place.
        kvr_conn_settings_t merged = builtin;
        kvr_conn_merge_server_settings(&merged, &in);
        kvr_conn_settings_t created = in;
        kvr_proto_version_t ver;
        kvr_conn_normalize_settings(&created, &builtin, KVR_CONN_TYPE_CLIENT, &ver);

        EXPECT_EQ(c.get(merged), c.want);
        EXPECT_EQ(c.get(created), c.want);
        // A connection created from the merged server defaults keeps the value.
        kvr_conn_settings_t from_merged{};
        c.set(from_merged);
        // Passes the raw out-of-range value again and not the merged one, as an application would
        // that gives the same settings to the engine and to a connection. A redundancy of 200, for
        // example, must be 2 here as well.
        kvr_conn_normalize_settings(&from_merged, &merged, KVR_CONN_TYPE_SERVER, &ver);
        EXPECT_EQ(c.get(from_merged), c.want);
    }
}

// ---------------------------------------------------------------------------
// Local transport parameters


TEST(ConnTransportParams, ClientDefaultsEncodeToTheseBytes) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex(kClientDcid));
    ASSERT_NE(conn, nullptr);
    // Each entry is an ID, a length and a value, where numbers are QUIC variable-length integers
    // whose top two bits give their size. In 8001d4c0 the leading bits 10 mean four bytes, leaving
    // 0x1d4c0 = 120000; in 45dc the bits 01 mean two bytes, leaving 0x5dc = 1500. The default
    // max_ack_delay of 25 has no entry, since a peer assumes it when the parameter is absent.
    const std::string expected =
        "010480" "01d4c0"            // max_idle_timeout 120000
        "030245dc"                  // max_udp_payload_size 1500
        "040481000000"              // initial_max_data 16 MiB, the window cap
        "050481000000"              // bidi local 16 MiB
        "060481000000"              // bidi remote 16 MiB
        "070481000000"              // uni 16 MiB
        "08024400"                  // max_streams_bidi 1024
        "09024400"                  // max_streams_uni 1024
        "0c00"                      // disable_active_migration
        "0e0108"                    // active_connection_id_limit 8
        "0f08c1c2c3c4c5c6c7c8"      // initial_source_connection_id
        "80fec00200";               // FEC version, empty
    const bytes tp = encode_tp(conn);
    // Comparing the full hex text also fixes the order of the entries and shows a readable
    // difference on failure. A new parameter, even an optional one, changes this string.
    EXPECT_EQ(to_hex(tp.data(), tp.size()), expected);
    kvr_conn_destroy(conn);
}

TEST(ConnTransportParams, SettingsShowInTheEncoding) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_conn_settings_t s{};
    // Interop mode lowers the connection window to 1 MiB and the stream limits to 128, while the
    // stream windows stay at 16 MiB.
    s.is_interop_mode = 1;
    s.enable_reset_stream_at = 1;
    s.max_datagram_frame_size = 1200;
    s.max_ack_delay = 10;
    s.idle_time_out = 30000;
    // Equal to what the standard assumes for a missing parameter, so the expected bytes hold no
    // payload size entry. The default of 1500 in the previous test is sent.
    s.max_udp_payload_size = 65527;
    // 5 is binary 101, so masking with 3 leaves 1, the value expected on the wire.
    s.enable_pmtud = 5;  // only the low 2 bits are sent
    s.close_dgram_redundancy = KVR_RED_SET_CLOSE;
    std::strcpy(s.conn_option_str, "ABCD,1234");
    s.extended_ack_features = 2;
    s.max_receive_timestamps_per_ack = 4;
    s.receive_timestamps_exponent = 1;
    kvr_connection_t *conn = env.client(s, from_hex(kClientScid), from_hex(kClientDcid));
    ASSERT_NE(conn, nullptr);
    // Entries switched on by these settings appear between the usual ones. The literal pair
    // "20024" "4b0" is split in the middle of a byte; joined, it reads ID 20, length 02 and 44b0,
    // which is 0x4b0 = 1200. The connection options have length 08 because two tags of 4 bytes
    // follow without the comma.
    const std::string expected =
        "1d00"                      // reset_stream_at
        "0104" "80007530"           // max_idle_timeout 30000
        "040480100000"              // initial_max_data 1 MiB (interop)
        "050481000000"
        "060481000000"
        "070481000000"
        "08024080"                  // max_streams_bidi 128
        "09024080"                  // max_streams_uni 128
        "0b010a"                    // max_ack_delay 10
        "0c00"
        "0e0108"
        "0f08c1c2c3c4c5c6c7c8"
        "20024" "4b0"               // max_datagram_frame_size 1200
        "ce08a234ff112300" "0101"   // enable_pmtud 1
        "130101"                    // close_dgram_redundancy
        "7128" "08" "41424344" "31323334"  // connection options ABCD, 1234
        "80fec00200"
        "8ff0a004" "0102"           // extended_ack_features 2
        "8ff0a002" "0104"           // max_receive_timestamps_per_ack 4
        "8ff0a003" "0101";          // receive_timestamps_exponent 1
    const bytes tp = encode_tp(conn);
    EXPECT_EQ(to_hex(tp.data(), tp.size()), expected);
    kvr_conn_destroy(conn);
}

TEST(ConnTransportParams, RateLimitedReceiveWindowBoundsMaxData) {
    // The window is about 60 ms of traffic at the given rate, held between 63000 and 16 MiB. A
    // rate of 100000 gives 6000, which rises to 63000; 100000000 gives 6000000, which lies inside
    // the range and is kept. UINT64_MAX would overflow in a plain multiplication, so it must reach
    // the upper limit without wrapping. The last row uses the stream limit, where 5000 becomes the
    // stream window unchanged.
    struct {
        uint64_t rate;
        uint8_t stream_rate_limit;
        uint32_t init_recv_window;
        uint64_t max_data;
        uint64_t bidi_local;
    } cases[] = {
        {100000, 0, 0, 63000, 16u << 20},                // 6000 rises to the floor
        {1000000000, 0, 0, 16u << 20, 16u << 20},        // 60 MB is cut to 16 MiB
        {100000000, 0, 0, 6000000, 16u << 20},           // 60 ms at 100 MB/s
        {UINT64_MAX, 0, 0, 16u << 20, 16u << 20},        // no wrap
        {0, 1, 5000, 16u << 20, 5000},                   // the stream windows' sum is cut to 16 MiB
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_conn_settings_t s{};
        s.recv_rate_bytes_per_sec = c.rate;
        s.enable_stream_rate_limit = c.stream_rate_limit;
        s.init_recv_window = c.init_recv_window;
        kvr_connection_t *conn = env.client(s);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->local_settings.max_data, c.max_data);
        EXPECT_EQ(conn->local_settings.max_stream_data_bidi_local, c.bidi_local);
        // The advertised limit and the local flow control must agree. If the connection enforced
        // less than it advertised, it would reject a peer that kept to the limit it was told.
        EXPECT_EQ(conn->conn_flow_ctl.fc_max_data_can_recv, c.max_data);
        EXPECT_EQ(conn->conn_flow_ctl.fc_recv_windows_size, c.max_data);
        EXPECT_EQ(conn->conn_flow_ctl.fc_max_streams_bidi_can_recv, 1024u);
        kvr_conn_destroy(conn);
    }
}

// Stream limits and the connection window they imply stay within what a
// transport parameter can carry, so large settings still encode.
TEST(ConnTransportParams, LargeStreamLimitsStayEncodable) {
    // The largest stream count the QUIC standard allows; beyond it a stream ID would no longer fit
    // a variable-length integer, which holds up to 2^62 - 1.
    constexpr uint64_t kStreamsMax = uint64_t{1} << 60;
    constexpr uint64_t kWindowMax = uint64_t{16} << 20;  // every receive window's cap
    // The connection window is the stream count times the stream window. With 2^40 streams and
    // 2^24 bytes each, the product is 2^64, which no longer fits 64 bits, so it must be capped
    // without trusting a wrapped result. For the defaults, 2048 streams times 16 MiB would be 32
    // GiB before the cap.
    struct {
        uint64_t bidi;
        uint64_t uni;
        uint64_t want_bidi;
        uint64_t want_uni;
        uint64_t want_max_data;
    } cases[] = {
        {uint64_t{1} << 40, 1, uint64_t{1} << 40, 1, kWindowMax},      // product past the varint range
        {kStreamsMax, kStreamsMax, kStreamsMax, kStreamsMax, kWindowMax},
        {UINT64_MAX, UINT64_MAX, kStreamsMax, kStreamsMax, kWindowMax},  // past what the protocol allows
        {uint64_t{1} << 20, 1, uint64_t{1} << 20, 1, kWindowMax},
        {0, 0, 1024, 1024, kWindowMax},                                // the defaults: 16 MiB, not 32 GiB
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bidi);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_conn_settings_t s{};
        s.max_streams_bidi = c.bidi;
        s.max_streams_uni = c.uni;
        kvr_connection_t *conn = env.client(s);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->local_settings.max_streams_bidi, c.want_bidi);
        EXPECT_EQ(conn->local_settings.max_streams_uni, c.want_uni);
        EXPECT_EQ(conn->local_settings.max_data, c.want_max_data);
        EXPECT_EQ(conn->conn_flow_ctl.fc_max_streams_bidi_can_recv, c.want_bidi);
        EXPECT_EQ(conn->conn_flow_ctl.fc_max_data_can_recv, c.want_max_data);
        bytes out(512);
        size_t len = 0;
        // Success is the point of this test; the limits themselves were checked above. A value
        // beyond 2^62 - 1 has no variable-length form, so a missing cap would show here.
        EXPECT_EQ(kvr_conn_encode_local_tp(conn, out.data(), out.size(), &len), 0);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnTransportParams, ConnectionOptionTags) {
    // A tag packs four ASCII characters with the first in the highest byte, so "ABCD" is
    // 0x41424344. Parsing ends at the first token that is not a valid tag and keeps those before
    // it: "ABCD,EF" gives one tag, whereas "ABC,DEFG" gives none although its second token is
    // fine.
    struct {
        const char *text;
        std::vector<uint32_t> tags;
    } cases[] = {
        {"ABCD,1234", {0x41424344, 0x31323334}},
        {"ABCD", {0x41424344}},
        {"ABC,DEFG", {}},     // a first token of 3 letters
        {"ABCD;EFGH", {}},    // a tag counts only when ',' or the end follows
        {"ABCD,EF", {0x41424344}},
        {"ABCD,", {0x41424344}},
        {"AB-D", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t tags[KVR_MAX_CONN_OPTIONS] = {};
        const uint8_t n = kvr_conn_parse_conn_options(c.text, std::strlen(c.text), tags);
        // Builds the result from the returned count, so a wrong count fails even when the tag
        // values in the array are right.
        EXPECT_EQ(std::vector<uint32_t>(tags, tags + n), c.tags);
    }
    // Sixteen tags at most, and never past the settings' 80 characters,
    // which need not end in NUL.
    char full[KVR_CO_STR_MAX_LEN];
    // Each group takes 5 characters, so 80 characters hold exactly 16 groups. The array ends in a
    // comma and has no terminator, so a parser looking for NUL would read past its end.
    for (size_t i = 0; i < sizeof(full); i += 5) {
        std::memcpy(full + i, "WXYZ,", 5);
    }
    uint32_t tags[KVR_MAX_CONN_OPTIONS] = {};
    EXPECT_EQ(kvr_conn_parse_conn_options(full, sizeof(full), tags), 16);
}

// A reset token is useful to the peer only if it belongs to the ID the server really uses. The two
// rows tell a token made from the server's own ID from one made from the client's choice, which
// agree when the client's ID is kept.
TEST(ConnTransportParams, ServerTokenCoversItsOwnInitialSourceId) {
    struct {
        const char *name;
        std::string_view client_chosen;
        bool kept;
    } cases[] = {
        {"client ID of the configured length is kept", "0102030405060708", true},
        {"client ID of another length is replaced", "0102030405060708090a0b0c", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(KVR_ENGINE_SERVER);
        const bytes odcid = from_hex(c.client_chosen);
        kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), odcid);
        ASSERT_NE(conn, nullptr);
        const kvr_cid_t &scid = conn->initial_scid;
        EXPECT_EQ(scid.cid_len, 8u);
        // The length is compared first, so memcmp runs only when both IDs are equally long. For
        // the 12-byte ID the lengths differ from 8 and the result is false without a read past
        // either ID.
        EXPECT_EQ(scid.cid_len == odcid.size() && std::memcmp(scid.cid_buf, odcid.data(), odcid.size()) == 0,
                  c.kept);

        kvr_transport_params_t tp;
        ASSERT_EQ(kvr_conn_get_local_transport_params(conn, &tp), 0);
        ASSERT_TRUE(tp.stateless_reset_token_present);
        const auto expected = reset_token_of(env.reset_key, scid.cid_buf, scid.cid_len);
        EXPECT_EQ(to_hex(tp.stateless_reset_token, 16), to_hex(expected.data(), 16));
        // The token held with the ID in the source set is the same one.
        kvr_cid_t probe;
        // The lookup gets a copy, so an entry found in the set has to match by its ID bytes and
        // not by being the same object.
        kvr_cid_copy(&probe, &scid);
        const kvr_cid_inner_t *entry = kvr_cid_in_cid_set(&conn->scid_set, &probe, 0);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(to_hex(entry->cid.sr_token, 16), to_hex(expected.data(), 16));
        // When the client's ID is kept, both tokens are computed from the same bytes and are
        // equal, so the difference can be checked only for a replaced ID.
        if (!c.kept) {
            const auto over_odcid = reset_token_of(env.reset_key, odcid.data(), odcid.size());
            EXPECT_NE(to_hex(tp.stateless_reset_token, 16), to_hex(over_odcid.data(), 16));
        }

        // The original ID lets the client confirm that the handshake was answered by whoever
        // received its first packet, so it must be the client's choice even when the server has
        // replaced it.
        ASSERT_TRUE(tp.original_dest_connection_id_present);
        EXPECT_EQ(to_hex(tp.original_dest_connection_id.cid_buf, tp.original_dest_connection_id.cid_len),
                  c.client_chosen);
        EXPECT_EQ(to_hex(tp.initial_source_connection_id.cid_buf, tp.initial_source_connection_id.cid_len),
                  to_hex(scid.cid_buf, scid.cid_len));
        EXPECT_FALSE(tp.retry_source_connection_id_present);

        // The whole wire form.
        const bytes wire = encode_tp(conn);
        // Lengths below 64 take one byte in the variable-length form, so the 8 or 12 of these rows
        // can be written as a plain byte.
        const uint8_t odcid_len = static_cast<uint8_t>(odcid.size());
        const std::string want = "00" + to_hex(&odcid_len, 1) + std::string(c.client_chosen) +  // original ID
                                 "01048001d4c0" +                                                 // idle 120 s
                                 "0210" + to_hex(expected.data(), 16) +                           // reset token
                                 "030245dc" "040481000000" "050481000000" "060481000000"
                                 "070481000000" "08024400" "09024400" "0c00" "0e0108" +
                                 "0f08" + to_hex(scid.cid_buf, scid.cid_len) +  // initial source ID
                                 "80fec00200";
        EXPECT_EQ(to_hex(wire.data(), wire.size()), want);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnTransportParams, RetrySourceIdOnlyAfterARetry) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex("0102030405060708"));
    ASSERT_NE(conn, nullptr);
    // The retry ID is filled in before the flag is set, so the first query proves that the flag
    // decides and not the presence of an ID.
    kvr_cid_set(&conn->retry_scid, from_hex("abababab").data(), 4);
    kvr_transport_params_t tp;
    kvr_conn_get_local_transport_params(conn, &tp);
    EXPECT_FALSE(tp.retry_source_connection_id_present);  // no Retry sent
    conn->conn_flag |= KVR_CONN_FLAG_RETRY_SENT;
    kvr_conn_get_local_transport_params(conn, &tp);
    ASSERT_TRUE(tp.retry_source_connection_id_present);
    EXPECT_EQ(to_hex(tp.retry_source_connection_id.cid_buf, tp.retry_source_connection_id.cid_len), "abababab");
    kvr_conn_destroy(conn);

    // A client sends neither the original ID nor a token.
    conn_test_env cenv(KVR_ENGINE_CLIENT);
    kvr_connection_t *client = cenv.client(kvr_conn_settings_t{});
    ASSERT_NE(client, nullptr);
    // Reuses the struct last filled by the server, where the original ID and the token were
    // present. The two checks below therefore also show that the function clears these marks and
    // does not leave old ones standing.
    kvr_conn_get_local_transport_params(client, &tp);
    EXPECT_FALSE(tp.original_dest_connection_id_present);
    EXPECT_FALSE(tp.stateless_reset_token_present);
    kvr_conn_destroy(client);
}

TEST(ConnTransportParams, ResetTokensAndKeysAreNeverLoggedInClear) {
    conn_test_env env(KVR_ENGINE_SERVER);
    // The chosen ID has 12 bytes, so the server must draw its own 8-byte ID and create a token for
    // it, which exercises the log line looked for below.
    kvr_connection_t *conn =
        env.server(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex("0102030405060708090a0b0c"));
    ASSERT_NE(conn, nullptr);
    kvr_transport_params_t tp;
    kvr_conn_get_local_transport_params(conn, &tp);
    (void)encode_tp(conn);
    const std::string token = to_hex(tp.stateless_reset_token, 16);
    const std::string key = to_hex(env.reset_key.data(), env.reset_key.size());
    // Destruction writes log lines too, so it comes before the scan. The token and key were turned
    // into text beforehand.
    kvr_conn_destroy(conn);

    // Without this flag the test would pass if nothing about tokens were logged at all. It proves
    // that the line most likely to leak a token was written and searched.
    bool saw_debug_line = false;
    for (const auto &l : env.lines) {
        EXPECT_EQ(l.text.find(token), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
        // A line that mentions the token field, even without its clear value, must stay at debug
        // level.
        if (l.text.find("sr_token") != std::string::npos) {
            EXPECT_EQ(l.level, KVR_LOG_DEBUG) << l.text;
            saw_debug_line = saw_debug_line || l.text.find("|generate sr_token[") != std::string::npos;
        }
    }
    EXPECT_TRUE(saw_debug_line);
}

// ---------------------------------------------------------------------------
// Creation, the engine tables and destruction

TEST(ConnTables, ServerIdsEnterAndLeaveTheTables) {
    // The entry count depends on the ID length. An 8-byte choice is kept, so both lookups hit the
    // same entry; a 12-byte choice is replaced and needs a second entry.
    struct {
        const char *name;
        std::string_view client_chosen;
        size_t entries;
    } cases[] = {
        {"kept ID: one entry", "0102030405060708", 1},
        {"new ID: both IDs find the connection", "0102030405060708090a0b0c", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(KVR_ENGINE_SERVER);
        const bytes odcid = from_hex(c.client_chosen);
        kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), odcid);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_SERVER_INIT);
        EXPECT_EQ(conn->conn_type, KVR_CONN_TYPE_SERVER);
        EXPECT_EQ(table_entries(env.engine->conns_hash), c.entries);
        // The client keeps sending to the ID it chose until it has seen the server's, so that ID
        // must find the connection even when it was replaced.
        EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, odcid.data(), odcid.size()), conn);
        EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, conn->scid_set.user_scid.cid_buf,
                                      conn->scid_set.user_scid.cid_len),
                  conn);
        // The client's source ID becomes the server's destination ID. The text form checked next
        // is stored beside it and must describe the same bytes.
        EXPECT_EQ(to_hex(conn->dcid_set.current_dcid.cid_buf, conn->dcid_set.current_dcid.cid_len), kClientScid);
        EXPECT_STREQ(conn->dcid_set.current_dcid_str, std::string(kClientScid).c_str());
        EXPECT_EQ(to_hex(conn->original_dcid.cid_buf, conn->original_dcid.cid_len), c.client_chosen);

        // Dispatch files the peer's IDs and reset tokens; destruction takes
        // them out again.
        kvr_cid_t *dcid = &conn->dcid_set.current_dcid;
        ASSERT_EQ(kvr_insert_conns_hash(env.engine->conns_hash_dcid, conn, dcid->cid_buf, dcid->cid_len), 0);
        const kvr_cid_inner_t *peer = kvr_cid_in_cid_set(&conn->dcid_set, dcid, 0);
        ASSERT_NE(peer, nullptr);
        // The peer's reset token is a key of its own in a third table, 16 bytes long, so that a
        // packet ending in this token can be matched to its connection.
        ASSERT_EQ(kvr_insert_conns_hash(env.engine->conns_hash_sr_token, conn, peer->cid.sr_token, 16), 0);

        kvr_conn_destroy(conn);
        // The connection pointer is dangling from here on, so only the engine's tables are read.
        // An entry left behind would hand the freed connection to the next packet with that ID.
        EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
        EXPECT_EQ(table_entries(env.engine->conns_hash_dcid), 0u);
        EXPECT_EQ(table_entries(env.engine->conns_hash_sr_token), 0u);
        EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, odcid.data(), odcid.size()), nullptr);
    }
}

TEST(ConnTables, ServerSourceIdChoice) {
    // The rows cover what decides the server's ID: the negotiation switch, the length of the
    // client's choice and the generator. In the first row the length matches and the ID is still
    // replaced. In the last one the generator would fail, yet creation succeeds because a kept ID
    // does not call for it.
    struct {
        const char *name;
        bool negotiate;
        bool generator_fails;
        std::string_view chosen;
        bool created;
        bool kept;
        const char *log;
    } cases[] = {
        {"negotiation always draws a new ID", true, false, "0102030405060708", true, false, nullptr},
        {"a failing generator refuses the connection", false, true, "0102030405060708090a", false, false,
         "|fail to generate_cid|"},
        {"a kept ID needs no generator", false, true, "0102030405060708", true, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(KVR_ENGINE_SERVER, [&](kvr_config_t &cfg, kvr_engine_callback_t &cbs) {
            cfg.cid_negotiate = c.negotiate;
            if (c.generator_fails) {
                // Replaces the environment's generator with one that reports failure by a negative
                // length.
                cbs.cid_generate_cb = [](const kvr_cid_t *, uint8_t *, size_t, void *) -> ssize_t { return -1; };
            }
        });
        const bytes chosen = from_hex(c.chosen);
        kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), chosen);
        ASSERT_EQ(conn != nullptr, c.created);
        if (c.log != nullptr) {
            EXPECT_TRUE(env.logged(c.log));
        }
        if (conn == nullptr) {
            // A refused connection must not leave the client's ID in the table, where it would
            // point to freed memory.
            EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
            continue;
        }
        const kvr_cid_t &scid = conn->scid_set.user_scid;
        EXPECT_EQ(scid.cid_len, 8u);
        EXPECT_EQ(to_hex(scid.cid_buf, scid.cid_len) == c.chosen, c.kept);
        // Holds for both created connections: whether the ID was kept or replaced, the client's
        // first choice still leads to the connection.
        EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, chosen.data(), chosen.size()), conn);
        kvr_conn_destroy(conn);
        EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
    }
}

TEST(ConnTables, DuplicateSourceIdIsRefusedAndLeavesTheOwnerAlone) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    const bytes scid = from_hex(kClientScid);
    kvr_connection_t *first = env.client(kvr_conn_settings_t{}, scid, from_hex(kClientDcid));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->conn_state, KVR_CONN_STATE_CLIENT_INIT);
    // Stream ID 0 is valid in QUIC, so -1 is needed to say that the peer has opened no stream yet.
    EXPECT_EQ(first->max_stream_id_bidi_remote, -1);
    EXPECT_EQ(first->max_stream_id_uni_remote, -1);

    // The refused connection's teardown removes (ID, itself) only.
    EXPECT_EQ(env.client(kvr_conn_settings_t{}, scid, from_hex("e1e2e3e4e5e6e7e8")), nullptr);
    // If the failed creation removed the table entry by ID alone, the first connection would still
    // exist but packets for it would no longer be found.
    EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, scid.data(), scid.size()), first);
    EXPECT_EQ(table_entries(env.engine->conns_hash), 1u);

    kvr_conn_destroy(first);
    EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
}

TEST(ConnTables, RemovalIsByIdAndOwner) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *a = env.client(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex(kClientDcid));
    kvr_connection_t *b = env.client(kvr_conn_settings_t{}, from_hex("b1b2b3b4b5b6b7b8"), from_hex(kClientDcid));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both connections share a peer ID (as after a peer's reuse); each owns
    // its own entry.
    const bytes shared = from_hex(kClientDcid);
    ASSERT_EQ(kvr_insert_conns_hash(env.engine->conns_hash_dcid, a, shared.data(), shared.size()), 0);
    kvr_str_t key{shared.size(), const_cast<uint8_t *>(shared.data())};
    // The hash comes from the table's own key function, so this element lands where lookups for
    // the same ID search. Adding it directly gives one key two owners, a and b.
    kvr_str_hash_element_t e{kvr_str_hash_key_hash(env.engine->conns_hash_dcid, key), key, b};
    ASSERT_EQ(kvr_str_hash_add(env.engine->conns_hash_dcid, e), 0);
    // The ID is not in this table, since a's source ID is filed in conns_hash. Removal reports -1
    // instead of touching another entry.
    EXPECT_EQ(kvr_remove_conns_hash(env.engine->conns_hash_dcid, a, from_hex(kClientScid).data(), 8), -1);

    // Destroys the owner added last. Looking up the shared ID must then give a, which fails if
    // removal picks whichever entry with that key comes first.
    kvr_conn_destroy(b);
    EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash_dcid, shared.data(), shared.size()), a);
    kvr_conn_destroy(a);
    EXPECT_EQ(table_entries(env.engine->conns_hash_dcid), 0u);
    EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
}

// Makes the nth allocation fail for n = 1, 2, 3 and so on, until creation finishes without
// reaching the nth. That walks through each error path of creation in turn, for both roles,
// without knowing how many allocations there are.
TEST(ConnTables, CreationFailsCleanlyAtEveryAllocation) {
    for (const auto type : {KVR_ENGINE_CLIENT, KVR_ENGINE_SERVER}) {
        SCOPED_TRACE(type);
        conn_test_env env(type);
        kvr_conn_settings_t s{};
        s.datagram_redundant_probe = 40000;  // the probe buffer and timer too
        for (unsigned long n = 1;; n++) {
            SCOPED_TRACE(n);
            kvr_test_alloc_fail_at(n);
            kvr_connection_t *conn = type == KVR_ENGINE_CLIENT
                                         ? env.client(s)
                                         : env.server(s, from_hex(kClientScid), from_hex("0102030405060708090a0b"));
            // Read before the failure switch is turned off, as it belongs to the creation just
            // made. It tells whether the nth allocation was reached at all.
            const unsigned long attempted = kvr_test_alloc_count();
            kvr_test_alloc_fail_at(0);
            // A few failures are only logged (the probe timer's
            // registration); any other one gives no connection.
            if (conn != nullptr && attempted >= n) {
                EXPECT_EQ(conn->dgram_probe_timer, -KVR_EMALLOC);
                EXPECT_TRUE(env.logged("|register dgram probe timer error|"));
            }
            if (conn != nullptr) {
                EXPECT_EQ(kvr_find_conns_hash(env.engine->conns_hash, conn->scid_set.user_scid.cid_buf,
                                              conn->scid_set.user_scid.cid_len),
                          conn);
                kvr_conn_destroy(conn);
            }
            EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
            // Fewer allocations than n means that nothing failed in this pass. If creation made
            // 12, for example, n = 13 is the first pass to end here, after all 12 had failed once.
            if (attempted < n) {
                ASSERT_NE(conn, nullptr);  // nothing was failed this time
                break;
            }
            // Stops the loop if creation never gets below n, for instance when the number of
            // allocations grows with each attempt.
            ASSERT_LT(n, 200u);
        }
        EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
    }
}

TEST(ConnAddr, AddressesLongerThanTheirStoreAreRefused) {
    conn_test_env env(KVR_ENGINE_SERVER);
    // 64 zeroed bytes cover the longest length passed below, so even code that copied before
    // checking would read from valid memory. The alignment suits a cast to a socket address.
    alignas(8) unsigned char big[64] = {};
    const sockaddr_in v4 = conn_test_env::v4("10.0.0.1", 4433);
    const auto *addr = reinterpret_cast<const sockaddr *>(&v4);
    const auto *too_big = reinterpret_cast<const sockaddr *>(big);

    struct {
        const char *name;
        // 29 is one byte more than an IPv6 socket address on Linux, whose 28 bytes must still be
        // accepted.
        socklen_t local_len;
        socklen_t peer_len;
        const char *log;
    } cases[] = {
        {"local", 29, sizeof(v4), "|local addr too large|addr_len:29|"},
        {"peer", sizeof(v4), 64, "|peer addr too large|addr_len:64|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Named from the server's view: the destination is the client's ID and the source is the
        // ID the client chose for the server.
        kvr_cid_t dcid, scid;
        kvr_cid_set(&dcid, from_hex(kClientScid).data(), 8);
        kvr_cid_set(&scid, from_hex("0102030405060708").data(), 8);
        kvr_conn_settings_t s{};
        kvr_connection_t *conn =
            kvr_conn_server_create(env.engine, c.local_len == 29 ? too_big : addr, c.local_len,
                                   c.peer_len == 64 ? too_big : addr, c.peer_len, &dcid, &scid, &s, nullptr);
        EXPECT_EQ(conn, nullptr);
        EXPECT_TRUE(env.logged(c.log));
        EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
    }

    // The setters used by every other path refuse the same way and keep
    // what was stored.
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex("0102030405060708"));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(kvr_conn_set_peer_addr(conn, too_big, 29), -KVR_EPARAM);
    EXPECT_EQ(kvr_conn_set_local_addr(conn, too_big, 29), -KVR_EPARAM);
    // Still the IPv4 length from creation. A length updated before the size check would make later
    // readers go past the stored address.
    EXPECT_EQ(conn->peer_addrlen, sizeof(sockaddr_in));
    EXPECT_EQ(conn->local_addrlen, sizeof(sockaddr_in));
    kvr_conn_destroy(conn);
}

TEST(ConnAddr, GettersCopyOrReportTheSpaceNeeded) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex("0102030405060708"));
    ASSERT_NE(conn, nullptr);
    const sockaddr_in6 v6 = conn_test_env::v6("2001:db8::7", 9000);
    // Replaces the shorter IPv4 address from creation, so the stored length has to change along
    // with the bytes.
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&v6), sizeof(v6)), 0);

    sockaddr_in6 out{};
    socklen_t len = 0;
    // One byte too small for the stored address. The call fails, and len keeps its starting 0, so
    // a caller must look at the return value before using the length.
    EXPECT_EQ(kvr_conn_get_peer_addr(conn, reinterpret_cast<sockaddr *>(&out), sizeof(v6) - 1, &len), -KVR_ENOBUF);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kvr_conn_get_peer_addr(conn, reinterpret_cast<sockaddr *>(&out), sizeof(v6), &len), 0);
    EXPECT_EQ(len, sizeof(v6));
    EXPECT_EQ(std::memcmp(&out, &v6, sizeof(v6)), 0);

    sockaddr_in local{};
    EXPECT_EQ(kvr_conn_get_local_addr(conn, reinterpret_cast<sockaddr *>(&local), sizeof(local), &len), 0);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    // The port is stored in network byte order, hence the conversion before comparing.
    EXPECT_EQ(ntohs(local.sin_port), conn_test_env::kServerPort);
    EXPECT_EQ(kvr_conn_get_peer_addr(nullptr, nullptr, 0, &len), -KVR_EPARAM);

    int marker = 0;
    // These pointers are opaque to the connection, so the addresses of two unrelated locals serve
    // to show that the two slots are not mixed up.
    kvr_conn_set_transport_user_data(conn, &marker);
    kvr_conn_set_alp_user_data(conn, &len);
    EXPECT_EQ(conn->user_data, &marker);
    EXPECT_EQ(conn->proto_data, &len);
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Protocol binding and destruction notices

TEST(ConnAlpn, BindingCopiesTheRegisteredCallbacks) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    const auto *empty = reinterpret_cast<const unsigned char *>("");
    const auto *h3 = reinterpret_cast<const unsigned char *>("h3");

    // An empty name is a bad argument, which is told apart from a well-formed name nobody
    // registered. Both failures must leave the connection unbound, so that a later attempt can
    // succeed.
    EXPECT_EQ(kvr_conn_client_on_alpn(conn, empty, 0), -KVR_EPARAM);
    EXPECT_EQ(conn->alpn, nullptr);
    EXPECT_EQ(kvr_conn_client_on_alpn(conn, h3, 2), -KVR_EALPN_NOT_SUPPORTED);
    EXPECT_EQ(conn->alpn, nullptr);
    EXPECT_EQ(conn->alpn_len, 0u);
    EXPECT_TRUE(env.logged("|can't get application layer callback|ret:-639"));

    env.register_alpn("h3");
    ASSERT_EQ(kvr_conn_client_on_alpn(conn, h3, 2), 0);
    EXPECT_STREQ(conn->alpn, "h3");
    EXPECT_EQ(conn->alpn_len, 2u);

    // The registration goes away; the connection keeps what it bound.
    ASSERT_EQ(kvr_engine_unregister_alpn(env.engine, "h3", 2), 0);
    // Marks the application's protocol connection as existing. Destruction sends the close notice
    // only for such a connection, so without this flag the count would stay 0.
    conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
    kvr_conn_destroy(conn);
    EXPECT_EQ(env.close_notify_calls, 1);
}

struct notify_case {
    const char *name;
    kvr_engine_type_t type;
    // False for a server that never accepted, where no protocol was chosen and so no callbacks
    // exist to call.
    bool bind;
    // Set by hand just before destruction, standing in for how far the connection had come.
    kvr_conn_flag_t flags;
    int close_notify;
    int refuse;
    const char *log;
};

// The flags decide which notice is due. An existing protocol connection gets its close notice; a
// server connection that was accepted but got no further is reported through the refuse callback;
// otherwise only a log line is written. No row expects both callbacks, as the application would
// then clean up twice.
TEST(ConnDestroy, TheApplicationHearsOfTheEndOnce) {
    const notify_case cases[] = {
        {"protocol connection gets its close notice", KVR_ENGINE_SERVER, true,
         KVR_CONN_FLAG_UPPER_CONN_EXIST | KVR_CONN_FLAG_SERVER_ACCEPT, 1, 0, nullptr},
        {"accepted, refused before the protocol connection", KVR_ENGINE_SERVER, true, KVR_CONN_FLAG_SERVER_ACCEPT, 0,
         1, "|conn close notified by refuse|"},
        {"server never accepted", KVR_ENGINE_SERVER, false, 0, 0, 0, "|conn close event not notified|"},
        {"client without its protocol connection", KVR_ENGINE_CLIENT, true, KVR_CONN_FLAG_SERVER_ACCEPT, 0, 0,
         "|conn close event not notified|"},
        {"client with it", KVR_ENGINE_CLIENT, true, KVR_CONN_FLAG_UPPER_CONN_EXIST, 1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_test_env env(c.type);
        env.register_alpn("h3");
        kvr_connection_t *conn = c.type == KVR_ENGINE_CLIENT
                                     ? env.client(kvr_conn_settings_t{})
                                     : env.server(kvr_conn_settings_t{}, from_hex(kClientScid),
                                                  from_hex("0102030405060708"));
        ASSERT_NE(conn, nullptr);
        if (c.bind) {
            ASSERT_EQ(kvr_conn_client_on_alpn(conn, reinterpret_cast<const unsigned char *>("h3"), 2), 0);
        }
        // Adds to the flags that creation and binding have set, so those are not lost.
        conn->conn_flag |= c.flags;
        kvr_conn_destroy(conn);
        EXPECT_EQ(env.close_notify_calls, c.close_notify);
        EXPECT_EQ(env.refuse_calls, c.refuse);
        if (c.log != nullptr) {
            EXPECT_TRUE(env.logged(c.log));
        }
        EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
    }
}

TEST(ConnDestroy, WhileSteppedOnlyMarksClosed) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    env.register_alpn("h3");
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(kvr_conn_client_on_alpn(conn, reinterpret_cast<const unsigned char *>("h3"), 2), 0);
    // The ticking flag says the engine is in the middle of processing this connection. Freeing it
    // then would leave the running step with a dangling pointer.
    conn->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST | KVR_CONN_FLAG_TICKING;

    kvr_conn_destroy(conn);
    // Reading the connection after destroy is valid here because the call was postponed. The
    // missing notice and the remaining table entry confirm that no teardown has begun.
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSED);
    EXPECT_EQ(env.close_notify_calls, 0);
    EXPECT_EQ(table_entries(env.engine->conns_hash), 1u);
    EXPECT_TRUE(env.logged("|in KVR_CONN_FLAG_TICKING|"));

    EXPECT_FALSE(env.logged("|has_0rtt:"));  // no report line yet

    conn->conn_flag &= ~KVR_CONN_FLAG_TICKING;  // the step is over
    // The second call does the real teardown. One notice in total shows that the postponed call
    // did not use it up.
    kvr_conn_destroy(conn);
    EXPECT_EQ(env.close_notify_calls, 1);
    EXPECT_TRUE(env.logged("|alpn:h3|"));
    EXPECT_EQ(table_entries(env.engine->conns_hash), 0u);
    // Destroying a null pointer is expected to do nothing, so reaching the end of the test is the
    // check.
    kvr_conn_destroy(nullptr);
}

TEST(ConnDestroy, LeavesTheWakeUpQueueTakingOnlyItsOwnElement) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *a = env.client(kvr_conn_settings_t{});
    // Has its own source ID, because a second connection with an ID already in the table would be
    // refused.
    kvr_connection_t *b = env.client(kvr_conn_settings_t{}, {0xb1, 0xb2, 0xb3, 0xb4}, {0xd9});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    kvr_pq_t *pq = env.engine->conns_wait_wakeup_pq;
    // b gets the smaller key and sits at the top of the queue even though it was pushed last.
    for (auto [conn, at] : {std::pair{a, 50u}, std::pair{b, 10u}}) {
        ASSERT_EQ(kvr_pq_push(pq, at, &conn), 0);  // the element data after its key
        // Keeps the flag in step with the queue, since the connection was pushed by hand.
        conn->conn_flag |= KVR_CONN_FLAG_WAIT_WAKEUP;
    }
    kvr_conn_destroy(b);  // the top element
    ASSERT_EQ(pq->count, 1u);
    // The remaining element must be a's. Removing by position or popping the wrong element would
    // leave a pointer to the freed b for the engine to wake.
    EXPECT_EQ(reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_top(pq))->conn, a);
    kvr_conn_destroy(a);
    EXPECT_EQ(pq->count, 0u);
}

TEST(ConnDestroy, ReportLineDescribesTheConnection) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, from_hex(kClientScid), from_hex("0102030405060708"));
    ASSERT_NE(conn, nullptr);
    conn->conn_flag |= KVR_CONN_FLAG_HAS_0RTT | KVR_CONN_FLAG_TOKEN_OK;
    // The top bit marks an application error. The report is expected to show 0x105, the value
    // without that bit.
    kvr_conn_record_error(conn, 0x8000000000000105ull);  // application bit dropped in the report
    // The test clock has moved by 3000 since creation, which the report shows as
    // conn_persist:3000.
    env.clock.advance(3000);
    kvr_conn_destroy(conn);
    // Looked up after destruction, because the report is written during teardown. The string
    // belongs to the environment's log and outlives the connection.
    const std::string *line = env.find("|has_0rtt:");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("|has_0rtt:1|0rtt_accept:0|token_ok:1|handshake_time:0|first_send_delay:0|"
                         "conn_persist:3000|keyupdate_cnt:0|err:0x105|close_msg:local error|"
                         "l-10.0.0.1-4433-0102030405060708 p-10.0.0.2-5555-c1c2c3c4c5c6c7c8|"),
              std::string::npos)
        << *line;
    // The default sizes again: 1420 for the largest and the probing packet, 1200 for an ordinary
    // one.
    EXPECT_NE(line->find("|max_po_size:1420|max_probing_size:1420|ppo_size:1200|"), std::string::npos) << *line;
    EXPECT_NE(line->find("|fec_exist:0|fec_ensch:NO_FEC|fec_desch:NO_FEC|"), std::string::npos) << *line;
    EXPECT_NE(line->find("|mp_enable:0|create:1|validated:1|active:1|"), std::string::npos) << *line;
}

// ---------------------------------------------------------------------------
// Error record

TEST(ConnError, TheFirstErrorWins) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Recording a peer's error also returns a negative protocol error, so a caller can record and
    // return in one statement.
    EXPECT_EQ(kvr_conn_record_peer_error(conn, 0x7), -KVR_EPROTO);
    EXPECT_EQ(conn->conn_err, 0x7u);
    EXPECT_STREQ(conn->conn_close_msg, "local error");
    EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_ERROR);
    EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY);
    EXPECT_TRUE(env.logged("|err:0x7|"));

    // A later error is usually a result of the first one, so the stored code stays 0x7, the cause
    // that is reported to the peer.
    kvr_conn_record_error(conn, 0xa);
    EXPECT_EQ(conn->conn_err, 0x7u);
    kvr_conn_destroy(conn);

    conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // A close message already present is more exact than the generic "local error", so recording
    // an error fills the message only when there is none. A new connection is used because the
    // earlier one had its message set.
    conn->conn_close_msg = "idle timeout";
    kvr_conn_record_error(conn, 0x1);
    EXPECT_STREQ(conn->conn_close_msg, "idle timeout");
    kvr_conn_closing(conn);
    EXPECT_TRUE(conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY);
    kvr_conn_destroy(conn);
}

}  // namespace
