// The frame dispatcher on real connections: which frames each packet type
// and connection state admits, the connection-level frames, and the
// connection-ID frames with the engine's tables.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes cid_bytes(uint8_t tag) { return Bytes(8, tag); }
// The XOR keeps the token different from the ID made from the same tag: tag 0x31 gives eight bytes
// 0x31 as the ID and sixteen bytes 0x6b as the token. A test can then look for either one in its
// own table.
Bytes token_bytes(uint8_t tag) { return Bytes(16, static_cast<uint8_t>(tag ^ 0x5a)); }

// NEW_CONNECTION_ID with an 8-byte ID and token derived from tag.
Bytes new_cid(uint8_t seq, uint8_t rpt, uint8_t tag) {
    // seq and rpt go in as raw bytes, so both must stay below 64, the range of a one-byte QUIC
    // varint. From 64 up the top bits would announce a longer integer and shift the fields that
    // follow.
    return cat({{0x18, seq, rpt, 0x08}, cid_bytes(tag), token_bytes(tag)});
}

// A connection of either role, past the handshake, that has sent packets
// 0..4 in every space and holds a second source ID (sequence 1).
class Rx {
  public:
    explicit Rx(kvr_conn_type_t type, kvr_conn_state_t state = KVR_CONN_STATE_ESTABED)
        : env(type == KVR_CONN_TYPE_SERVER ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT) {
        kvr_conn_settings_t s{};
        conn = type == KVR_CONN_TYPE_SERVER ? env.server(s, conn_test_env::default_dcid(), conn_test_env::default_scid())
                                            : env.client(s);
        EXPECT_NE(conn, nullptr);
        conn->conn_state = state;
        // A nonzero limit lets the DATAGRAM row of the packet type table be judged by packet type
        // rather than by a disabled feature.
        conn->local_settings.max_datagram_frame_size = 1000;
        conn->conn_settings.disable_pn_skipping = 1;
        // Packet numbers are set by hand because nothing was really sent. The ACK payloads in the
        // tests acknowledge packet 0, which has to lie within the sent range 0..4, as QUIC treats
        // an ACK for an unsent packet as an error. The next number to use is therefore 5.
        kvr_pn_ctl_t *pn = conn->conn_initial_path->path_pn_ctl;
        for (int pns = 0; pns < KVR_PNS_N; pns++) {
            pn->ctl_packet_number[pns] = 5;
            pn->ctl_largest_sent[pns] = 4;
        }
        // The second source ID is eight bytes of 0x77. It gives RETIRE_CONNECTION_ID a valid
        // target other than sequence 0, the ID on which feed lets packets arrive by default, and
        // leaves an ID to switch to when sequence 0 is retired.
        kvr_cid_t second{};
        const Bytes b = cid_bytes(0x77);
        kvr_cid_set(&second, b.data(), b.size());
        second.cid_seq_num = 1;
        EXPECT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &second, KVR_CID_USED, 8, 0), 0);
        // The largest issued number becomes 1 to match the entry just inserted, so a frame that
        // retires sequence 5 names an ID that was never issued.
        kvr_cid_set_set_largest_seq_or_rpt(&conn->scid_set, 0, 1);
    }
    // The destructor body runs before the members are destroyed, so env still exists while the
    // connection is taken down.
    ~Rx() { kvr_conn_destroy(conn); }

    // Feeds a 1-RTT packet that arrives on the given source ID instead of user_scid. The override
    // lasts for this one call: use_arrival_ is cleared again before returning, so later feed calls
    // go back to the default ID.
    kvr_int_t feed_on(const kvr_cid_t &dcid, Bytes payload) {
        arrival_ = dcid;
        use_arrival_ = true;
        const kvr_int_t ret = feed(KVR_PTYPE_SHORT_HEADER, std::move(payload));
        use_arrival_ = false;
        return ret;
    }

    kvr_int_t feed(kvr_pkt_type_t type, Bytes payload, uint32_t pi_flag = 0) {
        // The bytes move into a member because pi keeps raw pointers into them and tests read
        // pi.pos and pi.last after the call returns. The next feed replaces both the buffer and
        // pi, so results must be checked before it.
        payload_ = std::move(payload);
        pi = kvr_packet_in_t{};
        pi.pi_pkt.pkt_type = type;
        // 0-RTT and 1-RTT packets share the application data number space, so both fall through to
        // the last case.
        pi.pi_pkt.pkt_pns = type == KVR_PTYPE_INIT ? KVR_PNS_INIT : type == KVR_PTYPE_HSK ? KVR_PNS_HSK : KVR_PNS_APP_DATA;
        // The arrival ID matters for retirement: a peer may not retire the ID its own packet came
        // on. With the default, sequence 0 is refused while sequence 1 can be retired.
        pi.pi_pkt.pkt_dcid = use_arrival_ ? arrival_ : conn->scid_set.user_scid;
        pi.pi_path_id = 0;
        pi.pi_flag = pi_flag;
        pi.pos = payload_.data();
        pi.last = payload_.data() + payload_.size();
        pi.decode_payload = payload_.data();
        return kvr_process_frames(conn, &pi);
    }

    bool has_error() const { return (conn->conn_flag & KVR_CONN_FLAG_ERROR) != 0; }

    // Frames of a type in every queued packet.
    int queued_frames(uint64_t type) {
        // Both the normal and the high priority list are walked, since a caller asks whether a
        // frame was queued and not where. The packets are read and left in place, so counts add up
        // over several feed calls.
        int n = 0;
        kvr_send_queue_t *q = conn->conn_send_queue;
        for (kvr_list_head_t *list : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri}) {
            kvr_list_head_t *pos;
            kvr_list_for_each(pos, list) {
                auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
                n += count_frames(po, type);
            }
        }
        return n;
    }

    // Counts the list entries of path 0 whatever their state, so IDs that are retired but not yet
    // removed are included. That is what lets the tests bound the growth of the list.
    size_t dcid_entries() {
        kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->dcid_set, 0);
        size_t n = 0;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &inner->cid_list) { n++; }
        return n;
    }

    size_t scid_entries() {
        kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->scid_set, 0);
        size_t n = 0;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &inner->cid_list) { n++; }
        return n;
    }

    bool in_dcid_table(uint8_t tag) {
        const Bytes c = cid_bytes(tag);
        // Comparing with conn makes this false both when the ID is absent and when another
        // connection owns it.
        return kvr_find_conns_hash(env.engine->conns_hash_dcid, c.data(), c.size()) == conn;
    }
    bool in_token_table(uint8_t tag) {
        const Bytes t = token_bytes(tag);
        return kvr_find_conns_hash(env.engine->conns_hash_sr_token, t.data(), t.size()) == conn;
    }

    conn_test_env env;
    kvr_connection_t *conn = nullptr;
    kvr_packet_in_t pi{};

  private:
    // Counts frames by parsing an outgoing packet as if it had been received: a temporary
    // packet_in spans the bytes from po_payload to the end of the used buffer. A frame that fails
    // to parse ends the count, and the frames before it still count.
    static int count_frames(const kvr_packet_out_t *po, uint64_t want) {
        kvr_packet_in_t in{};
        in.pi_pkt = po->po_pkt;
        in.pos = po->po_payload;
        in.last = po->po_buf + po->po_used_size;
        kvr_frame_ctx_t ctx{};
        int n = 0;
        while (in.pos < in.last) {
            // This reader only looks at the type, which the parser needs as an argument. The loop
            // relies on kvr_parse_frame_by_type to move in.pos past the frame.
            kvr_reader r(in.pos, in.last);
            uint64_t type = 0;
            if (!r.varint(type)) {
                break;
            }
            // Value-initialised so that stream.data is null unless the parser sets it. The buffer
            // is freed ahead of the result check, so the failing path releases it too.
            auto *f = new kvr_frame_fields_t{};
            const int ret = kvr_parse_frame_by_type(&in, &ctx, type, f);
            kvr_free(f->stream.data);
            delete f;
            if (ret != 0) {
                break;
            }
            n += type == want ? 1 : 0;
        }
        return n;
    }

    Bytes payload_;
    kvr_cid_t arrival_{};
    bool use_arrival_ = false;
};

const Bytes kChallenge = {0x1a, 1, 2, 3, 4, 5, 6, 7, 8};

struct GateRow {
    const char *name;
    Bytes frame;
    // The four flags stand in the order of the types array in the test below. Reordering one
    // without the other would check a frame against the wrong packet type.
    bool initial, zero_rtt, handshake, one_rtt;  // accepted in
};

// Initial and Handshake carry only PADDING, PING, ACK, CRYPTO and the
// transport CONNECTION_CLOSE; 0-RTT refuses what only answers 1-RTT or
// handshake traffic.
TEST(FrameDispatch, PacketTypeGateAdmitsOrRefusesWithProtocolViolation) {
    // Each frame is well formed and acceptable to a client, so a refusal can come only from the
    // packet type. For example, STREAM uses ID 1, a bidirectional stream the server opens, and
    // MAX_DATA carries 0x40 0x64, the two-byte varint for 100.
    const std::vector<GateRow> rows = {
        {"PADDING", {0x00, 0x00}, true, true, true, true},
        {"PING", {0x01}, true, true, true, true},
        {"ACK", {0x02, 0x00, 0x00, 0x00, 0x00}, true, false, true, true},
        {"ACK_ECN", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, false, true, true},
        {"CRYPTO", {0x06, 0x00, 0x00}, true, false, true, true},
        {"NEW_TOKEN", {0x07, 0x01, 0xaa}, false, false, false, true},
        {"STREAM", {0x0a, 0x01, 0x01, 'x'}, false, true, false, true},
        {"RESET_STREAM", {0x04, 0x01, 0x00, 0x00}, false, true, false, true},
        {"MAX_DATA", {0x10, 0x40, 0x64}, false, true, false, true},
        {"NEW_CONNECTION_ID", new_cid(1, 0, 0x31), false, true, false, true},
        {"RETIRE_CONNECTION_ID", {0x19, 0x01}, false, false, false, true},
        {"PATH_CHALLENGE", kChallenge, false, true, false, true},
        {"PATH_RESPONSE", {0x1b, 1, 2, 3, 4, 5, 6, 7, 8}, false, false, false, true},
        {"CONNECTION_CLOSE", {0x1c, 0x00, 0x00, 0x00}, true, true, true, true},
        {"application CONNECTION_CLOSE", {0x1d, 0x00, 0x00}, false, true, false, true},
        {"HANDSHAKE_DONE", {0x1e}, false, false, false, true},
        {"DATAGRAM", {0x30, 'x'}, false, true, false, true},
    };
    const kvr_pkt_type_t types[] = {KVR_PTYPE_INIT, KVR_PTYPE_0RTT, KVR_PTYPE_HSK, KVR_PTYPE_SHORT_HEADER};
    for (const GateRow &row : rows) {
        const bool expect[] = {row.initial, row.zero_rtt, row.handshake, row.one_rtt};
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(std::string(row.name) + " in " + kvr_pkt_type_2_str(types[i]));
            // A fresh connection for each pair, because a refused frame leaves the error flag set
            // and a CONNECTION_CLOSE changes the state, and either would distort the next case.
            Rx rx(KVR_CONN_TYPE_CLIENT);
            const kvr_int_t ret = rx.feed(types[i], row.frame);
            if (expect[i]) {
                EXPECT_EQ(ret, 0);
                EXPECT_FALSE(rx.has_error());
                EXPECT_NE(rx.pi.pi_frame_types, 0u);
            } else {
                EXPECT_EQ(ret, -KVR_EPROTO);
                EXPECT_TRUE(rx.has_error());
                EXPECT_EQ(rx.conn->conn_err, uint64_t{TRA_PROTOCOL_VIOLATION});
                // A refused frame must not be recorded in pi_frame_types, so the field keeps the
                // zero it had when feed reset pi.
                EXPECT_EQ(rx.pi.pi_frame_types, 0u);
            }
        }
    }
}

// Type and feature gates, NEW_TOKEN rules and the empty packet.
TEST(FrameDispatch, RefusalsAndTheirErrors) {
    // The return value and the connection error are listed separately because they can disagree:
    // an empty payload returns 0 yet records a protocol violation, while the multipath frame
    // returns an error and leaves the connection without one.
    struct Row {
        const char *name;
        kvr_conn_type_t role;
        Bytes payload;
        kvr_int_t ret;
        uint64_t err;  // 0: no connection error
    } rows[] = {
        {"unknown frame type", KVR_CONN_TYPE_CLIENT, {0x21}, -KVR_EPROTO, TRA_FRAME_ENCODING_ERROR},
        {"FEC source ID without FEC", KVR_CONN_TYPE_CLIENT, {0x80, 0x00, 0xfe, 0xc5, 0x00, 0x00}, -KVR_EPROTO,
         TRA_FRAME_ENCODING_ERROR},
        {"multipath frame without multipath", KVR_CONN_TYPE_CLIENT, {0x95, 0x22, 0x8c, 0x0c, 0x01},
         -KVR_EMP_INVALID_MP_VERTION, 0},
        {"empty payload", KVR_CONN_TYPE_CLIENT, {}, 0, TRA_PROTOCOL_VIOLATION},
        {"NEW_TOKEN at a server", KVR_CONN_TYPE_SERVER, {0x07, 0x01, 0xaa}, -KVR_EPROTO, TRA_PROTOCOL_VIOLATION},
        {"empty NEW_TOKEN", KVR_CONN_TYPE_CLIENT, {0x07, 0x00}, -KVR_EPROTO, TRA_FRAME_ENCODING_ERROR},
        {"HANDSHAKE_DONE at a server", KVR_CONN_TYPE_SERVER, {0x1e}, -KVR_EPROTO, TRA_PROTOCOL_VIOLATION},
        {"RESET_STREAM_AT without the setting", KVR_CONN_TYPE_CLIENT, {0x24, 0x01, 0x00, 0x05, 0x00}, -KVR_EPROTO,
         TRA_PROTOCOL_VIOLATION},
        {"STREAM on our stream never opened", KVR_CONN_TYPE_CLIENT, {0x0a, 0x00, 0x01, 'x'}, -KVR_EPROTO,
         TRA_STREAM_STATE_ERROR},
        {"STREAM beyond the stream limit", KVR_CONN_TYPE_CLIENT, {0x0a, 0x80, 0x01, 0x00, 0x01, 0x01, 'x'},
         -KVR_EPROTO, TRA_STREAM_LIMIT_ERROR},
        {"STREAM on our send-only stream", KVR_CONN_TYPE_CLIENT, {0x0a, 0x02, 0x01, 'x'}, -KVR_EPROTO,
         TRA_STREAM_STATE_ERROR},
        {"retire_prior_to above the sequence", KVR_CONN_TYPE_CLIENT, new_cid(1, 2, 0x31), -KVR_EPROTO,
         TRA_FRAME_ENCODING_ERROR},
        {"retiring an ID never issued", KVR_CONN_TYPE_CLIENT, {0x19, 0x05}, -KVR_EPROTO, TRA_PROTOCOL_VIOLATION},
        {"retiring the ID the packet came on", KVR_CONN_TYPE_CLIENT, {0x19, 0x00}, -KVR_EPROTO,
         TRA_PROTOCOL_VIOLATION},
        {"a frame that runs past the packet", KVR_CONN_TYPE_CLIENT, {0x06, 0x00, 0x05, 0x01}, -KVR_EVINTREAD,
         TRA_FRAME_ENCODING_ERROR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rx rx(row.role);
        // The limit of 4 serves the stream limit row. Its ID bytes 0x80 0x01 0x00 0x01 are a
        // four-byte varint for 65537; the low two bits, 01, mean a bidirectional stream opened by
        // the server, and 65537 / 4 gives index 16384, far past the limit.
        rx.conn->local_settings.max_streams_bidi = 4;
        rx.conn->conn_flow_ctl.fc_max_streams_bidi_can_recv = 4;
        EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, row.payload), row.ret);
        EXPECT_EQ(rx.conn->conn_err, row.err);
        EXPECT_EQ(rx.has_error(), row.err != 0);
    }
}

TEST(FrameDispatch, NewTokenIsKeptAndAnOversizedOneSkipped) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, {0x07, 0x03, 't', 'o', 'k'}), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rx.conn->conn_token), rx.conn->conn_token_len), "tok");

    // 300 bytes: ignored, the connection and its stored token unharmed, the
    // frame after it still processed.
    Bytes big = {0x07, 0x41, 0x2c};
    big.insert(big.end(), 300, 'x');
    // The trailing PING proves that exactly 300 bytes were skipped. If the position were off, the
    // dispatcher would read the filler as a frame type or miss the PING.
    big.push_back(0x01);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, big), 0);
    EXPECT_FALSE(rx.has_error());
    EXPECT_EQ(rx.conn->conn_token_len, 3u);
    EXPECT_NE(rx.pi.pi_frame_types & kvr_frame_bit(KVR_FRAME_PING), 0u);
}

TEST(FrameDispatch, ClosingAndDrainingGates) {
    // The processed field is the exact set of frame bits expected, so a frame handled by mistake
    // shows up as well as one missed. The byte 0x1e after a PING in two rows is HANDSHAKE_DONE,
    // placed there to show through its connection flag that nothing after the PING was handled.
    struct Row {
        const char *name;
        kvr_conn_type_t role;
        kvr_conn_state_t state;
        Bytes payload;
        kvr_frame_type_bit_t processed;
        kvr_conn_state_t after;
        bool error;
    } rows[] = {
        {"draining: nothing, not even an empty payload", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_DRAINING, {}, 0,
         KVR_CONN_STATE_DRAINING, false},
        {"draining: frames skipped", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_DRAINING, {0x01, 0x1e}, 0,
         KVR_CONN_STATE_DRAINING, false},
        {"closed: frames skipped", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_CLOSED, {0x1c, 0x00, 0x00, 0x00}, 0,
         KVR_CONN_STATE_CLOSED, false},
        {"closing: ACK processed, PING ends the packet", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_CLOSING,
         {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x1e}, kvr_frame_bit(KVR_FRAME_ACK), KVR_CONN_STATE_CLOSING, false},
        {"closing: CONNECTION_CLOSE drains", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_CLOSING, {0x1c, 0x00, 0x00, 0x00},
         kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE), KVR_CONN_STATE_DRAINING, false},
        {"established: peer's error drains", KVR_CONN_TYPE_CLIENT, KVR_CONN_STATE_ESTABED, {0x1c, 0x0a, 0x00, 0x00},
         kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE), KVR_CONN_STATE_DRAINING, true},
        {"server that sent nothing yet: closed, not draining", KVR_CONN_TYPE_SERVER, KVR_CONN_STATE_SERVER_INIT,
         {0x1c, 0x00, 0x00, 0x00}, kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE), KVR_CONN_STATE_CLOSED, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rx rx(row.role, row.state);
        // The server row uses an Initial packet to match a connection that has not answered yet;
        // the other rows use 1-RTT packets. The return value is 0 throughout, as skipped frames
        // are not a failure.
        EXPECT_EQ(rx.feed(row.state == KVR_CONN_STATE_SERVER_INIT ? KVR_PTYPE_INIT : KVR_PTYPE_SHORT_HEADER,
                          row.payload),
                  0);
        EXPECT_EQ(rx.pi.pi_frame_types, row.processed);
        // Skipped bytes still have to be consumed, so the packet ends fully read even when no
        // frame was processed.
        EXPECT_EQ(rx.pi.pos, rx.pi.last);
        EXPECT_EQ(rx.conn->conn_state, row.after);
        EXPECT_EQ(rx.has_error(), row.error);
        EXPECT_EQ(rx.conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_DONE_RECVD, 0u);
    }
}

TEST(FrameDispatch, PeerApplicationCloseIsRecordedWithTheApplicationBit) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, {0x1d, 0x12, 0x00}), 0);
    // QUIC varints hold at most 62 bits, so bit 63 can never be part of a code from the wire and
    // is free to mark it as an application code. Here 0x12 becomes 0x8000000000000012.
    EXPECT_EQ(rx.conn->conn_err, (uint64_t{1} << 63) | 0x12);
    EXPECT_EQ(rx.conn->conn_err_type, KVR_CONN_ERR_TYPE_APPLICATION);
    EXPECT_STREQ(rx.conn->conn_close_msg, "remote error");
}

TEST(FrameDispatch, OnePathResponsePerPacket) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, cat({kChallenge, kChallenge, kChallenge, kChallenge})), 0);
    EXPECT_EQ(rx.queued_frames(KVR_FT_PATH_RESPONSE), 1);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, kChallenge), 0);
    EXPECT_EQ(rx.queued_frames(KVR_FT_PATH_RESPONSE), 2);
    // The answers share one packet rather than taking one each.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, kChallenge), 0);
    }
    // One answer from the packet with four challenges, one from the next and twenty from the loop
    // make 22. At 9 bytes each, a type byte and 8 bytes of data, they take 198 bytes and fit in
    // one packet.
    EXPECT_EQ(rx.queued_frames(KVR_FT_PATH_RESPONSE), 22);
    size_t packets = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &rx.conn->conn_send_queue->sndq_send_packets_high_pri) { packets++; }
    EXPECT_EQ(packets, 1u);
}

// A packet FEC rebuilt is parsed, but path validation, retirement and ACKs
// in it have no effect.
TEST(FrameDispatch, RecoveredPacketSkipsPathAndRetireFrames) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    // The packet arrives on sequence 0, so without the recovered flag the frame for sequence 1
    // would be a valid retirement and the challenge would be answered.
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, cat({kChallenge, {0x19, 0x01}}), KVR_PIF_FEC_RECOVERED), 0);
    EXPECT_EQ(rx.queued_frames(KVR_FT_PATH_RESPONSE), 0);
    kvr_cid_inner_t *e = kvr_get_inner_cid_by_seq(&rx.conn->scid_set, 1, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, KVR_CID_USED);
}

// The ID the peer announces beyond our limit is refused and leaves no entry
// in either engine table; after destroy both tables are empty.
TEST(NewConnectionId, RefusedAtTheLimitLeavesNoTableEntry) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    const uint64_t limit = rx.conn->local_settings.active_connection_id_limit;
    ASSERT_GE(limit, 2u);
    // The server's ID of the handshake takes one place.
    kvr_get_path_cid_set(&rx.conn->dcid_set, 0)->original_cid_cnt = 0;
    // With the original mark cleared, the ID with sequence 0 counts against the limit like any
    // other. If the limit were 4, sequences 1 to 3 would be accepted and sequence 4 refused.
    kvr_get_inner_cid_by_seq(&rx.conn->dcid_set, 0, 0)->is_original = 0;
    for (uint8_t seq = 1; seq < limit; seq++) {
        ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(seq, 0, static_cast<uint8_t>(0x40 + seq))), 0);
        EXPECT_TRUE(rx.in_dcid_table(static_cast<uint8_t>(0x40 + seq)));
        EXPECT_TRUE(rx.in_token_table(static_cast<uint8_t>(0x40 + seq)));
    }
    const uint8_t over = static_cast<uint8_t>(limit);
    EXPECT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(over, 0, 0x40 + over)), -KVR_EPROTO);
    EXPECT_EQ(rx.conn->conn_err, uint64_t{TRA_CONNECTION_ID_LIMIT_ERROR});
    EXPECT_FALSE(rx.in_dcid_table(0x40 + over));
    EXPECT_FALSE(rx.in_token_table(0x40 + over));
    // Just the announced IDs are in the table, limit - 1 of them; the handshake ID with sequence 0
    // is not counted here.
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_dcid), limit - 1);

    kvr_conn_destroy(rx.conn);
    // Keeps the destructor of Rx from destroying the same connection a second time.
    rx.conn = nullptr;
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_dcid), 0u);
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_sr_token), 0u);
}

// An ID the engine's table refuses (another connection holds it) leaves the
// set as it was.
TEST(NewConnectionId, TableRefusalRollsBackTheSetEntry) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    kvr_connection_t *other = rx.env.client(kvr_conn_settings_t{}, {0xa1, 0xa2, 0xa3, 0xa4}, {0xb1, 0xb2, 0xb3, 0xb4});
    ASSERT_NE(other, nullptr);
    const Bytes taken = cid_bytes(0x31);
    // The other connection takes the ID first, so the insertion caused by the frame fails after
    // the frame itself has passed its checks.
    ASSERT_EQ(kvr_insert_conns_hash(rx.env.engine->conns_hash_dcid, other, taken.data(), taken.size()), 0);
    const size_t before = rx.dcid_entries();
    EXPECT_NE(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(1, 0, 0x31)), 0);
    EXPECT_EQ(rx.dcid_entries(), before);
    EXPECT_FALSE(rx.in_token_table(0x31));
    EXPECT_EQ(kvr_find_conns_hash(rx.env.engine->conns_hash_dcid, taken.data(), taken.size()), other);
    // This entry was inserted by hand, not through a frame to the other connection, so it is also
    // removed by hand. Left behind, it would point to a destroyed connection.
    kvr_remove_conns_hash(rx.env.engine->conns_hash_dcid, other, taken.data(), taken.size());
    kvr_conn_destroy(other);
}

// retire_prior_to frees places before the new ID takes one; each retired
// number gets exactly one RETIRE_CONNECTION_ID, also when the peer repeats
// it, and a number we never saw is retired once when it shows up.
TEST(NewConnectionId, RetirePriorToRetiresEachNumberOnce) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(1, 0, 0x41)), 0);
    // Sequence 2 retires 0 (the one in use) and 1; 3 and 4 skipped on purpose.
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(5, 5, 0x45)), 0);
    EXPECT_FALSE(rx.has_error());
    // The frame carries sequence 5 and retire_prior_to 5. Of the numbers below 5, just 0 and 1
    // were held, so two retirements are queued; 2, 3 and 4 have not been seen and get none yet.
    EXPECT_EQ(rx.queued_frames(KVR_FT_RETIRE_CONNECTION_ID), 2);
    EXPECT_EQ(rx.conn->dcid_set.current_dcid.cid_seq_num, 5u);
    EXPECT_FALSE(rx.in_dcid_table(0x41));
    EXPECT_FALSE(rx.in_token_table(0x41));
    EXPECT_TRUE(rx.in_dcid_table(0x45));

    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(1, 0, 0x41)), 0);  // repeated: retired already
    EXPECT_EQ(rx.queued_frames(KVR_FT_RETIRE_CONNECTION_ID), 2);
    // The 0 in this frame does not lower the retire_prior_to of 5 seen earlier. Sequence 3 is
    // below 5, so it is retired on arrival and its ID does not stay in the table.
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(3, 0, 0x43)), 0);  // late: retired now
    EXPECT_EQ(rx.queued_frames(KVR_FT_RETIRE_CONNECTION_ID), 3);
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(3, 0, 0x43)), 0);
    EXPECT_EQ(rx.queued_frames(KVR_FT_RETIRE_CONNECTION_ID), 3);
    EXPECT_FALSE(rx.in_dcid_table(0x43));
    // The same ID announced again is nothing new.
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(5, 5, 0x45)), 0);
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_dcid), 1u);
    EXPECT_FALSE(rx.has_error());
}

// A peer that rotates its IDs for ever keeps our destination list short.
TEST(NewConnectionId, EndlessRotationKeepsTheListBounded) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    for (uint8_t seq = 1; seq < 64; seq++) {  // one-byte varints
        ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(seq, seq, seq)), 0) << int(seq);
    }
    EXPECT_FALSE(rx.has_error());
    // Each round retires the numbers below seq, so one ID stays active and the tables hold one
    // entry each. The list may hold one more.
    EXPECT_LE(rx.dcid_entries(), 2u);
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_dcid), 1u);
    EXPECT_EQ(table_entries(rx.env.engine->conns_hash_sr_token), 1u);
}

// Gaps the peer never fills make us track more retirements than allowed:
// CONNECTION_ID_LIMIT_ERROR instead of a growing list.
TEST(NewConnectionId, TooManyRetirementsToTrackIsALimitError) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    ASSERT_EQ(rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(60, 60, 0x60)), 0);  // 1..59 never seen
    kvr_int_t ret = 0;
    int sent = 0;
    // Stepping by two leaves the odd numbers open, so the retired numbers never form one unbroken
    // run. The increment runs after the failing call too, so sent includes the refused frame: with
    // a limit of 8, the ninth frame, sequence 18, would fail. At most 29 frames fit below 60, so
    // the limit has to be under 29 for this test to reach it.
    for (uint8_t seq = 2; seq < 60 && ret == 0; seq += 2, sent++) {
        ret = rx.feed(KVR_PTYPE_SHORT_HEADER, new_cid(seq, 0, seq));
    }
    EXPECT_EQ(ret, -KVR_EPROTO);
    EXPECT_EQ(rx.conn->conn_err, uint64_t{TRA_CONNECTION_ID_LIMIT_ERROR});
    EXPECT_EQ(static_cast<uint64_t>(sent), kvr_conn_retired_dcid_limit(rx.conn) + 1);
}

// A peer that keeps retiring the IDs we issue cannot grow our source list.
TEST(RetireConnectionId, RetiredIdsAreForgottenOnceRemoved) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    // Starts at 2 because Rx already holds 0 and 1. The upper bound has to keep seq - 2 below 64,
    // as it is sent as a one-byte varint, and seq below 0x77, the tag of the ID with sequence 1.
    for (uint64_t seq = 2; seq < 60; seq++) {
        kvr_cid_t next{};
        const Bytes b = cid_bytes(static_cast<uint8_t>(seq));
        kvr_cid_set(&next, b.data(), b.size());
        next.cid_seq_num = seq;
        ASSERT_EQ(kvr_cid_set_insert_cid(&rx.conn->scid_set, &next, KVR_CID_USED, 8, 0), 0);
        kvr_cid_set_set_largest_seq_or_rpt(&rx.conn->scid_set, 0, seq);
        // Arriving on the newest ID, the peer retires the one before the last.
        ASSERT_EQ(rx.feed_on(next, {0x19, static_cast<uint8_t>(seq - 2)}), 0) << seq;
        // The retired ID is removed once its time is up.
        rx.env.clock.advance(10'000'000);
        // The handler is called directly with the test clock. Without removal the list would reach
        // 60 entries: the first two plus 58 added by the loop.
        kvr_timer_retire_cid_timeout(KVR_TIMER_RETIRE_CID, rx.env.clock.now(), rx.conn);
    }
    EXPECT_FALSE(rx.has_error());
    EXPECT_LE(rx.scid_entries(), 3u);
}

TEST(RetireConnectionId, RetiringTheApplicationsIdSwitchesIt) {
    Rx rx(KVR_CONN_TYPE_CLIENT);
    const kvr_cid_t user = rx.conn->scid_set.user_scid;
    ASSERT_EQ(user.cid_seq_num, 0u);
    // Arriving on sequence 1, the peer retires sequence 0.
    const Bytes b = cid_bytes(0x77);
    Bytes f = {0x19, 0x00};
    kvr_packet_in_t pi{};
    pi.pi_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
    // Only the ID bytes are filled in, without a sequence number, as a packet header carries none.
    // The dispatcher has to match the bytes to sequence 1 to see that sequence 0 is not the
    // arrival ID.
    kvr_cid_set(&pi.pi_pkt.pkt_dcid, b.data(), b.size());
    pi.pos = f.data();
    pi.last = f.data() + f.size();
    EXPECT_EQ(kvr_process_frames(rx.conn, &pi), 0);
    EXPECT_EQ(rx.conn->scid_set.user_scid.cid_seq_num, 1u);
    // The retired entry is still in the list, because its removal belongs to the retire timer,
    // which has not run here.
    EXPECT_EQ(kvr_get_inner_cid_by_seq(&rx.conn->scid_set, 0, 0)->state, KVR_CID_RETIRED);
    // Again: nothing more happens.
    pi.pos = f.data();
    EXPECT_EQ(kvr_process_frames(rx.conn, &pi), 0);
    EXPECT_FALSE(rx.has_error());
}

}  // namespace
