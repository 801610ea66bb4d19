// Crypto streams: the read and write transitions by level and state, the
// buffering limits, in-order delivery, a write cut short, and whole
// handshakes (plain and with HelloRetryRequest) between two connections
// whose CRYPTO frames travel through the frame dispatcher.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/tls/tls_pump.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A server learns its version from the client's first packet.
kvr_connection_t *make_conn(conn_test_env &env, kvr_conn_type_t type) {
    kvr_connection_t *conn = type == KVR_CONN_TYPE_SERVER ? env.server(kvr_conn_settings_t{},
                                                                       conn_test_env::default_dcid(),
                                                                       conn_test_env::default_scid())
                                                          : env.client(kvr_conn_settings_t{});
    if (conn != nullptr) {
        // Set by hand for both roles, as the tests feed frames and never a first packet.
        conn->version = KVR_VERSION_V1;
    }
    return conn;
}

// The queued packets of a connection, oldest first, taken off its queue.
std::vector<kvr_packet_out_t *> take_packets(kvr_connection_t *conn) {
    std::vector<kvr_packet_out_t *> out;
    kvr_send_queue_t *q = conn->conn_send_queue;
    // The high priority list is emptied first, so "oldest first" holds within each list and not
    // across the two.
    for (kvr_list_head_t *list : {&q->sndq_send_packets_high_pri, &q->sndq_send_packets}) {
        while (!kvr_list_empty(list)) {
            auto *po = kvr_list_entry(list->next, kvr_packet_out_t, po_list);
            // The loop takes the head each time and ends only because this call unlinks it. The
            // packet is then on neither list, and the caller has to return it with give_back.
            kvr_send_queue_remove_send(&po->po_list);
            out.push_back(po);
        }
    }
    return out;
}

// Puts packets from take_packets on the free list, so that the send queue holds them again. Call
// it before kvr_conn_destroy.
void give_back(kvr_connection_t *conn, const std::vector<kvr_packet_out_t *> &pos) {
    for (kvr_packet_out_t *po : pos) {
        kvr_send_queue_insert_free(po, &conn->conn_send_queue->sndq_free_packets, conn->conn_send_queue);
    }
}

// CRYPTO frames of a packet as (offset, bytes).
std::vector<std::pair<uint64_t, Bytes>> crypto_frames(const kvr_packet_out_t *po) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    // Dresses the outgoing packet as a received one so that the real frame parser can read it. The
    // range runs from the payload, past the header, to the last byte written.
    kvr_packet_in_t in{};
    in.pi_pkt = po->po_pkt;
    in.pos = po->po_payload;
    in.last = po->po_buf + po->po_used_size;
    kvr_frame_ctx_t ctx{};
    while (in.pos < in.last) {
        kvr_reader r(in.pos, in.last);
        uint64_t type = 0;
        if (!r.varint(type)) {
            break;
        }
        auto *f = new kvr_frame_fields_t{};
        // Has to move in.pos past the frame, or the loop would not end. Frames of other types are
        // parsed for that reason too, and then dropped.
        const int ret = kvr_parse_frame_by_type(&in, &ctx, type, f);
        if (ret == 0 && type == KVR_FT_CRYPTO) {
            // The bytes are copied out here because the parsed buffer is freed just below.
            out.emplace_back(f->stream.data_offset, Bytes(f->stream.data, f->stream.data + f->stream.data_length));
        }
        kvr_free(f->stream.data);
        delete f;
        // Past a frame that does not parse, the start of the next one is unknown. What was read so
        // far is still returned.
        if (ret != 0) {
            break;
        }
    }
    return out;
}

// A packet of pkt_type carrying the given frame bytes into conn.
kvr_int_t deliver(kvr_connection_t *conn, kvr_pkt_type_t type, const Bytes &payload) {
    // The packet points into this copy, which is gone on return, so data that waits for a gap to
    // close must have been copied by the receiver.
    Bytes copy = payload;
    kvr_packet_in_t pi{};
    pi.pi_pkt.pkt_type = type;
    // Initial and Handshake packets have a number space each; the other types share the
    // application one.
    pi.pi_pkt.pkt_pns = type == KVR_PTYPE_INIT ? KVR_PNS_INIT : type == KVR_PTYPE_HSK ? KVR_PNS_HSK : KVR_PNS_APP_DATA;
    // The connection's own id, as if the peer had addressed the packet to it. Header parsing and
    // decryption are skipped: the frames go straight to the dispatcher.
    pi.pi_pkt.pkt_dcid = conn->scid_set.user_scid;
    pi.pos = copy.data();
    pi.last = copy.data() + copy.size();
    return kvr_process_frames(conn, &pi);
}

Bytes crypto_frame(uint64_t offset, const Bytes &data) {
    // 0x06 is the QUIC CRYPTO frame type. Offset and length follow as variable-length integers,
    // then the data.
    Bytes f = {0x06};
    // Uses the one-byte form below 64 and the four-byte form, marked by the top bits 10, for the
    // rest. QUIC allows a longer form than needed, so 150 becomes 80 00 00 96. Values must stay
    // below 2^30, or they would run into the mark.
    auto put = [&f](uint64_t v) {
        if (v < 64) {
            f.push_back(static_cast<uint8_t>(v));
        } else {
            f.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
            f.push_back(static_cast<uint8_t>(v >> 16));
            f.push_back(static_cast<uint8_t>(v >> 8));
            f.push_back(static_cast<uint8_t>(v));
        }
    };
    put(offset);
    put(data.size());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// ---- the transition tables, without TLS ----

struct ReadRow {
    const char *name;
    kvr_conn_type_t role;
    kvr_encrypt_level_t level;
    // The state forced on the connection, and the one expected after a single read callback.
    kvr_conn_state_t before, after;
    kvr_int_t ret;
    int woken;  // level whose stream becomes write-ready, -1 none
};

TEST(CryptoStream, ReadTransitions) {
    const ReadRow rows[] = {
        {"server's first ClientHello", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT, KVR_CONN_STATE_SERVER_INIT,
         KVR_CONN_STATE_SERVER_INITIAL_RECVD, 0, KVR_ENC_LEV_INIT},
        {"second ClientHello after a HelloRetryRequest", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_SERVER_INITIAL_SENT, KVR_CONN_STATE_SERVER_INITIAL_SENT, 0, KVR_ENC_LEV_INIT},
        {"late Initial on a server past it", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_SERVER_HANDSHAKE_SENT, KVR_CONN_STATE_SERVER_HANDSHAKE_SENT, 0, -1},
        {"client's ServerHello or HelloRetryRequest", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_CLIENT_INITIAL_SENT, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, 0, KVR_ENC_LEV_INIT},
        {"client's Initial after the ServerHello", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_CLIENT_INITIAL_RECVD, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, 0, -1},
        {"client's Handshake flight", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_HSK, KVR_CONN_STATE_CLIENT_INITIAL_RECVD,
         KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, 0, KVR_ENC_LEV_HSK},
        {"server's Handshake before it sent its own", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_HSK,
         KVR_CONN_STATE_SERVER_INITIAL_SENT, KVR_CONN_STATE_SERVER_HANDSHAKE_RECVD, 0, KVR_ENC_LEV_HSK},
        {"server's client Finished", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_HSK, KVR_CONN_STATE_SERVER_HANDSHAKE_SENT,
         KVR_CONN_STATE_ESTABED, 0, KVR_ENC_LEV_1RTT},
        {"1-RTT after the handshake", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_1RTT, KVR_CONN_STATE_ESTABED,
         KVR_CONN_STATE_ESTABED, 0, -1},
        {"1-RTT during the handshake", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_1RTT, KVR_CONN_STATE_CLIENT_INITIAL_RECVD,
         KVR_CONN_STATE_CLIENT_INITIAL_RECVD, -KVR_ELEVEL, -1},
        {"0-RTT never", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_0RTT, KVR_CONN_STATE_SERVER_INITIAL_RECVD,
         KVR_CONN_STATE_SERVER_INITIAL_RECVD, -KVR_ELEVEL, -1},
    };
    for (const ReadRow &row : rows) {
        SCOPED_TRACE(row.name);
        conn_test_env env(row.role == KVR_CONN_TYPE_SERVER ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = make_conn(env, row.role);
        ASSERT_NE(conn, nullptr);
        // The state is forced and not reached by a handshake, so each row tests one transition
        // alone.
        conn->conn_state = row.before;
        // Every level gets a stream, with its write-ready flag cleared by the shutdown. A flag
        // seen after the callback was therefore set by the callback.
        for (int l = 0; l < KVR_ENC_LEV_MAX; l++) {
            kvr_crypto_stream_t *s = kvr_create_crypto_stream(conn, static_cast<kvr_encrypt_level_t>(l), nullptr);
            ASSERT_NE(s, nullptr);
            kvr_stream_shutdown_write(s);
        }
        kvr_stream_t *s = conn->crypto_stream[row.level];
        // Set by hand, since no frame arrived. A read that succeeds must clear it again, or the
        // stream would be read on every pass.
        s->stream_flag |= KVR_STREAM_FLAG_READY_TO_READ;
        EXPECT_EQ(kvr_crypto_stream_on_read(s, nullptr), row.ret);
        EXPECT_EQ(conn->conn_state, row.after);
        for (int l = 0; l < KVR_ENC_LEV_MAX; l++) {
            // All levels are checked, so a stream woken by mistake fails as well; -1 matches no
            // level. For the client's Finished, a server in SERVER_HANDSHAKE_SENT goes to ESTABED
            // and only the 1-RTT stream wakes, the level its tickets use.
            EXPECT_EQ((conn->crypto_stream[l]->stream_flag & KVR_STREAM_FLAG_READY_TO_WRITE) != 0, l == row.woken)
                << "level " << l;
        }
        if (row.ret == 0) {
            EXPECT_EQ(s->stream_flag & KVR_STREAM_FLAG_READY_TO_READ, 0u);
        }
        kvr_conn_destroy(conn);
    }
}

struct WriteRow {
    const char *name;
    kvr_conn_type_t role;
    kvr_encrypt_level_t level;
    kvr_conn_state_t before;
    // Added to the connection's flags before the write; they stand for what TLS would have
    // reported by then.
    kvr_conn_flag_t flags;
    // Whether bytes are queued at the level. A write with nothing queued must send no packet and
    // leave the state alone.
    bool has_data;
    kvr_conn_state_t after;
    kvr_int_t ret;
    int packets;          // of the level's packet type
    bool stays_ready;     // the stream is still write-ready afterwards
    bool hsk_woken;       // the Handshake stream became write-ready
};

TEST(CryptoStream, WriteTransitions) {
    // The gate for a server. Without it the first row sends nothing and keeps both its state and
    // its write-ready flag, so a later pass tries again.
    constexpr kvr_conn_flag_t kCh = KVR_CONN_FLAG_TLS_CH;
    // The gate for a client's Handshake write: with it and a queued Finished, the connection goes
    // to ESTABED.
    constexpr kvr_conn_flag_t kDone = KVR_CONN_FLAG_TLS_HSK_COMPLETED;
    const WriteRow rows[] = {
        {"server before TLS saw the ClientHello", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_SERVER_INITIAL_RECVD, 0, true, KVR_CONN_STATE_SERVER_INITIAL_RECVD, 0, 0, true, false},
        {"server's ServerHello", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT, KVR_CONN_STATE_SERVER_INITIAL_RECVD, kCh, true,
         KVR_CONN_STATE_SERVER_INITIAL_SENT, 0, 1, false, true},
        {"server's answer to the second ClientHello", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_INIT,
         KVR_CONN_STATE_SERVER_INITIAL_SENT, kCh, true, KVR_CONN_STATE_SERVER_INITIAL_SENT, 0, 1, false, true},
        {"client's ClientHello", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_INIT, KVR_CONN_STATE_CLIENT_INIT, 0, true,
         KVR_CONN_STATE_CLIENT_INITIAL_SENT, 0, 1, false, false},
        {"client's second ClientHello", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_INIT, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, 0,
         true, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, 0, 1, false, false},
        {"client's Initial past it", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_INIT, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, 0,
         true, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, 0, 0, false, false},
        {"server's Handshake flight", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_HSK, KVR_CONN_STATE_SERVER_INITIAL_SENT, kCh,
         true, KVR_CONN_STATE_SERVER_HANDSHAKE_SENT, 0, 1, false, false},
        {"server after a HelloRetryRequest: no flight yet", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_HSK,
         KVR_CONN_STATE_SERVER_INITIAL_SENT, kCh, false, KVR_CONN_STATE_SERVER_INITIAL_SENT, 0, 0, false, false},
        {"client's Finished", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_HSK, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, kDone, true,
         KVR_CONN_STATE_ESTABED, 0, 1, false, false},
        {"client before TLS completed", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_HSK, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, 0,
         false, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, 0, 0, false, false},
        {"server's tickets", KVR_CONN_TYPE_SERVER, KVR_ENC_LEV_1RTT, KVR_CONN_STATE_ESTABED, kCh, true,
         KVR_CONN_STATE_ESTABED, 0, 1, false, false},
        {"1-RTT during the handshake", KVR_CONN_TYPE_CLIENT, KVR_ENC_LEV_1RTT, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, 0,
         true, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, -KVR_ELEVEL, 0, true, false},
    };
    for (const WriteRow &row : rows) {
        SCOPED_TRACE(row.name);
        conn_test_env env(row.role == KVR_CONN_TYPE_SERVER ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = make_conn(env, row.role);
        ASSERT_NE(conn, nullptr);
        conn->conn_state = row.before;
        conn->conn_flag |= row.flags;
        // As in the read test, all streams start with the write-ready flag cleared, and only the
        // one under test is made ready again.
        for (int l = 0; l < KVR_ENC_LEV_MAX; l++) {
            kvr_crypto_stream_t *s = kvr_create_crypto_stream(conn, static_cast<kvr_encrypt_level_t>(l), nullptr);
            ASSERT_NE(s, nullptr);
            kvr_stream_shutdown_write(s);
        }
        kvr_stream_t *s = conn->crypto_stream[row.level];
        kvr_stream_ready_to_write(s);
        // Short enough for one packet, so the whole of it is expected in a single frame at offset
        // 0.
        const Bytes data(300, 0xab);
        if (row.has_data) {
            ASSERT_EQ(kvr_conn_append_crypto_data(conn, row.level, data.data(), data.size()), 0);
        }
        EXPECT_EQ(kvr_crypto_stream_on_write(s, nullptr), row.ret);
        EXPECT_EQ(conn->conn_state, row.after);
        const auto packets = take_packets(conn);
        int of_type = 0;
        for (kvr_packet_out_t *po : packets) {
            // 1-RTT data travels in short header packets, so that is the type for the remaining
            // level.
            const kvr_pkt_type_t want = row.level == KVR_ENC_LEV_INIT  ? KVR_PTYPE_INIT
                                        : row.level == KVR_ENC_LEV_HSK ? KVR_PTYPE_HSK
                                                                       : KVR_PTYPE_SHORT_HEADER;
            EXPECT_EQ(po->po_pkt.pkt_type, want);
            of_type++;
            const auto frames = crypto_frames(po);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].first, 0u);
            EXPECT_EQ(frames[0].second, data);
        }
        // The frames have been compared by now, and the packets must be back before the connection
        // is destroyed.
        give_back(conn, packets);
        EXPECT_EQ(of_type, row.packets);
        EXPECT_EQ((s->stream_flag & KVR_STREAM_FLAG_READY_TO_WRITE) != 0, row.stays_ready);
        // In the Handshake rows this stream is the one being written, and stays_ready has already
        // judged its flag.
        if (row.level != KVR_ENC_LEV_HSK) {
            EXPECT_EQ((conn->crypto_stream[KVR_ENC_LEV_HSK]->stream_flag & KVR_STREAM_FLAG_READY_TO_WRITE) != 0,
                      row.hsk_woken);
        }
        kvr_conn_destroy(conn);
    }
}

// A flight longer than one packet whose second packet cannot be had: what
// went keeps its offsets, the retry continues there, no byte goes twice.
TEST(CryptoStream, WriteCutShortContinuesWhereItStopped) {
    // 3000 bytes do not fit one packet. The pattern runs 1, 8, 15 and so on modulo 256, and as 7
    // is odd it repeats only after 256 bytes. Data that lands at a slightly wrong offset therefore
    // does not match.
    const Bytes data = [] {
        Bytes d(3000);
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        return d;
    }();
    bool cut_seen = false;
    // Which allocation belongs to the second packet is not known here, so each one is failed in
    // turn, on a fresh connection, until one cuts the flight in the middle.
    for (unsigned long fail_at = 1; fail_at < 40 && !cut_seen; fail_at++) {
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *conn = make_conn(env, KVR_CONN_TYPE_SERVER);
        ASSERT_NE(conn, nullptr);
        conn->conn_state = KVR_CONN_STATE_SERVER_INITIAL_SENT;
        kvr_stream_t *s = kvr_create_crypto_stream(conn, KVR_ENC_LEV_HSK, nullptr);
        ASSERT_EQ(kvr_conn_append_crypto_data(conn, KVR_ENC_LEV_HSK, data.data(), data.size()), 0);
        kvr_stream_ready_to_write(s);

        // Armed around the write alone, so the setup allocations above are not counted.
        kvr_test_alloc_fail_at(fail_at);
        const kvr_int_t first = kvr_crypto_stream_on_write(s, nullptr);
        kvr_test_alloc_fail_at(0);
        // A failure before the first packet leaves the offset at 0 and is not the case wanted;
        // neither is a flight that went out whole.
        if (first == -KVR_EWRITE_PKT && s->stream_send_offset > 0 && s->stream_send_offset < data.size()) {
            cut_seen = true;
            // An unfinished flight must not advance the state, and the stream must stay
            // write-ready, or no later pass would send the rest.
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_SERVER_INITIAL_SENT);
            EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_READY_TO_WRITE, 0u);
            // The same call again, with nothing appended. It has to pick up at stream_send_offset
            // and send only what is left.
            EXPECT_EQ(kvr_crypto_stream_on_write(s, nullptr), 0);
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_SERVER_HANDSHAKE_SENT);
            EXPECT_EQ(s->stream_send_offset, data.size());
            // Every byte exactly once, at its own offset.
            std::vector<int> seen(data.size(), 0);
            // The packets of both writes are still queued, so this covers the cut part and the
            // rest together.
            const auto packets = take_packets(conn);
            for (kvr_packet_out_t *po : packets) {
                for (const auto &[off, bytes] : crypto_frames(po)) {
                    for (size_t i = 0; i < bytes.size(); i++) {
                        ASSERT_LT(off + i, data.size());
                        EXPECT_EQ(bytes[i], data[off + i]);
                        // Counting per byte catches both faults: 0 is a gap at the seam, 2 is a
                        // byte sent by both writes.
                        seen[off + i]++;
                    }
                }
            }
            give_back(conn, packets);
            for (size_t i = 0; i < seen.size(); i++) {
                ASSERT_EQ(seen[i], 1) << "byte " << i;
            }
        }
        kvr_conn_destroy(conn);
    }
    // Without this the test could pass although no allocation ever cut the flight.
    EXPECT_TRUE(cut_seen);
}

// ---- receiving ----

struct RecvConn {
    // A server connection that receives through deliver(). No TLS object is attached unless a test
    // lends it one.
    explicit RecvConn(kvr_conn_state_t state = KVR_CONN_STATE_SERVER_INIT) : env(KVR_ENGINE_SERVER) {
        conn = make_conn(env, KVR_CONN_TYPE_SERVER);
        conn->conn_state = state;
    }
    // The body runs before the members are destroyed, so env still stands while the connection
    // goes.
    ~RecvConn() { kvr_conn_destroy(conn); }
    kvr_stream_t *initial() { return conn->crypto_stream[KVR_ENC_LEV_INIT]; }
    conn_test_env env;
    kvr_connection_t *conn;
};

TEST(CryptoStream, BufferLimitsCloseWithCryptoBufferExceeded) {
    struct Row {
        const char *name;
        std::vector<Bytes> frames;  // the last one is refused
    };
    std::vector<Row> rows;
    // Nothing was read yet, so the read position is 0 and the distance alone refuses this single
    // byte.
    rows.push_back({"data 10 MiB ahead of the read position", {crypto_frame(10 * 1024 * 1024, {1})}});
    {
        Row r{"the 1025th buffered frame", {}};
        // Offsets 100 to 1124, one byte each. Offset 0 never comes, so nothing can be read and
        // every frame stays buffered: 1024 are taken, the next is refused. The bytes add up to far
        // less than 1 MiB, so it is the frame count that trips.
        for (uint64_t i = 0; i < 1025; i++) {
            r.frames.push_back(crypto_frame(100 + i, {1}));
        }
        rows.push_back(r);
    }
    {
        Row r{"1 MiB and one byte buffered", {}};
        const Bytes chunk(2048, 7);
        // 512 chunks of 2048 bytes are 1048576 bytes, exactly 1 MiB. They begin at offset 1, so
        // the missing byte 0 keeps them all buffered, and 512 frames stay well under the frame
        // limit.
        for (uint64_t i = 0; i < 512; i++) {
            r.frames.push_back(crypto_frame(1 + i * 2048, chunk));
        }
        // Offset 1048577 follows the last chunk directly, so the total grows by one byte and
        // passes the limit.
        r.frames.push_back(crypto_frame(1 + 512 * 2048, Bytes(1, 7)));
        rows.push_back(r);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new connection for each row, so that buffered data does not add up between them.
        RecvConn rc;
        // Stops before the last frame; a row with only one frame skips the loop.
        for (size_t i = 0; i + 1 < row.frames.size(); i++) {
            ASSERT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, row.frames[i]), 0) << i;
        }
        EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, row.frames.back()), -KVR_ELIMIT);
        EXPECT_EQ(rc.conn->conn_err, uint64_t{TRA_CRYPTO_BUFFER_EXCEEDED});
    }
}

// Out of order, duplicated and overlapping data reaches TLS once, in order.
TEST(CryptoStream, OutOfOrderDataReachesTlsInOrder) {
    kvr_test::Peer server;
    kvr_tls_ctx_t *ctx = kvr_test::server_ctx();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(kvr_test::make_server(ctx, &server), nullptr);
    const kvr_cid_t odcid = kvr_test::test_odcid();
    // Both sides get the same original id, which QUIC derives the Initial keys from.
    ASSERT_EQ(kvr_tls_init(server.tls, KVR_VERSION_V1, &odcid), 0);
    // A real ClientHello, cut in three.
    kvr_test::Peer client;
    kvr_tls_ctx_t *cctx = kvr_test::client_ctx();
    ASSERT_NE(kvr_test::make_client(cctx, &client), nullptr);
    // Starting the client makes it write its ClientHello, which is taken from client.out below.
    ASSERT_EQ(kvr_tls_init(client.tls, KVR_VERSION_V1, &odcid), 0);
    const Bytes ch = client.out[KVR_ENC_LEV_INIT];
    // The cuts below are at 100, 150 and 200, so the message must be longer than that.
    ASSERT_GT(ch.size(), 200u);

    RecvConn rc;
    // Lent to the connection: it feeds this TLS object, while the output still lands in
    // server.out, where the test can see it.
    rc.conn->tls = server.tls;
    // a is bytes 0 to 99, b is 100 to 199, and c runs from 150 to the end, so b and c share 50
    // bytes.
    const Bytes a(ch.begin(), ch.begin() + 100), b(ch.begin() + 100, ch.begin() + 200), c(ch.begin() + 150, ch.end());
    EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, crypto_frame(150, c)), 0);
    EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, crypto_frame(100, b)), 0);
    EXPECT_TRUE(server.out[KVR_ENC_LEV_INIT].empty());  // nothing in order yet
    // c and b both wait behind the gap at offset 0, and their overlap does not merge them.
    EXPECT_EQ(rc.initial()->stream_data_in.buffered_frame_count, 2u);
    // Closes the gap, so one delivery drains all three: a, then b, then the part of c from byte
    // 200 on. The read position ends at the length of the ClientHello, and both buffer counters
    // return to 0.
    EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, crypto_frame(0, a)), 0);
    EXPECT_FALSE(rc.conn->conn_flag & KVR_CONN_FLAG_ERROR);
    EXPECT_FALSE(server.out[KVR_ENC_LEV_INIT].empty());  // ServerHello: TLS read the whole ClientHello
    EXPECT_EQ(rc.initial()->stream_data_in.next_read_offset, ch.size());
    EXPECT_EQ(rc.initial()->stream_data_in.buffered_frame_count, 0u);
    EXPECT_EQ(rc.initial()->stream_data_in.buffered_data_bytes, 0u);
    EXPECT_NE(rc.conn->crypto_stream[KVR_ENC_LEV_HSK], nullptr);

    // A retransmission of what arrived is fine; new Initial data after TLS
    // moved on is not.
    EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, crypto_frame(0, a)), 0);
    EXPECT_FALSE(rc.conn->conn_flag & KVR_CONN_FLAG_ERROR);
    // These bytes start right at the read position, so they are new data and not a repeat.
    EXPECT_EQ(deliver(rc.conn, KVR_PTYPE_INIT, crypto_frame(ch.size(), {1, 2, 3})), -KVR_EPROTO);
    EXPECT_EQ(rc.conn->conn_err, uint64_t{TRA_PROTOCOL_VIOLATION});
    // Taken back before rc goes out of scope, because the test destroys the TLS object itself on
    // the next line and the connection must not reach it again.
    rc.conn->tls = nullptr;
    kvr_tls_destroy(server.tls);
    kvr_tls_destroy(client.tls);
    server.tls = client.tls = nullptr;
    // The contexts go after the TLS objects that were made from them.
    kvr_tls_ctx_destroy(ctx);
    kvr_tls_ctx_destroy(cctx);
}

// ---- whole handshakes ----

// TLS callbacks that do what the connection's TLS glue does for a crypto
// stream: output into the level's list, the ClientHello seen, completion.
kvr_tls_callbacks_t glue_callbacks() {
    kvr_tls_callbacks_t cbs{};
    cbs.crypto_data_cb = [](kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *ud) -> kvr_int_t {
        auto *conn = static_cast<kvr_connection_t *>(ud);
        // A server has nothing to say at the Initial level until it has read a ClientHello, so its
        // first output there proves one was seen. Without the flag the server's Initial write
        // would hold back for good.
        if (conn->conn_type == KVR_CONN_TYPE_SERVER && level == KVR_ENC_LEV_INIT) {
            conn->conn_flag |= KVR_CONN_FLAG_TLS_CH;
        }
        return kvr_conn_append_crypto_data(conn, level, data, len);
    };
    // The callbacks from here to transport_error_cb only have to be there. Those that return a
    // value return 0, which lets the handshake go on.
    cbs.tp_cb = [](const uint8_t *, size_t, void *) {};
    cbs.alpn_select_cb = [](const char *, size_t, void *) -> kvr_int_t { return 0; };
    cbs.cert_verify_cb = [](const unsigned char **, const size_t *, size_t, void *) -> kvr_int_t { return 0; };
    cbs.session_cb = [](const char *, size_t, void *) {};
    cbs.keylog_cb = [](const char *, void *) {};
    cbs.error_cb = [](int, void *) {};
    cbs.transport_error_cb = [](uint64_t, void *) {};
    // The client's Handshake write waits for this flag before it moves to ESTABED.
    cbs.hsk_completed_cb = [](void *ud) {
        static_cast<kvr_connection_t *>(ud)->conn_flag |= KVR_CONN_FLAG_TLS_HSK_COMPLETED;
    };
    return cbs;
}

// Two connections with real TLS objects, joined in memory. The constructor leaves the ClientHello
// queued, run() alternates the sides through step(), and the recorded states and packet counts are
// read afterwards. Frames pass unencrypted from one send queue to the other side's dispatcher.
struct Handshake {
    Handshake(const char *client_groups, const char *server_groups)
        : cenv(KVR_ENGINE_CLIENT), senv(KVR_ENGINE_SERVER) {
        const kvr_tls_callbacks_t cbs = glue_callbacks();
        // The configuration holds bare pointers into these strings, so they must outlive the
        // creation of the context.
        const std::string cert = kvr_test::tls_data("server-chain.pem"), key = kvr_test::tls_data("server.key");
        kvr_engine_ssl_config_t scfg{};
        scfg.cert_file = const_cast<char *>(cert.c_str());
        scfg.private_key_file = const_cast<char *>(key.c_str());
        scfg.groups = const_cast<char *>(server_groups);
        const std::string ticket_key(80, 'k');
        scfg.session_ticket_key_data = const_cast<char *>(ticket_key.data());
        scfg.session_ticket_key_len = ticket_key.size();
        sctx = kvr_tls_ctx_create(KVR_TLS_TYPE_SERVER, &scfg, &cbs, nullptr);
        EXPECT_NE(sctx, nullptr);
        // Has to match the name the client offers below, or the two would not agree on a protocol.
        EXPECT_EQ(kvr_tls_ctx_register_alpn(sctx, "h3", 2), 0);
        cctx = kvr_test::client_ctx(cbs);

        client = make_conn(cenv, KVR_CONN_TYPE_CLIENT);
        server = make_conn(senv, KVR_CONN_TYPE_SERVER);
        kvr_tls_config_t ccfg{};
        ccfg.hostname = const_cast<char *>("test.kavri.example");
        ccfg.alpn = const_cast<char *>("h3");
        // Null in the plain row, which leaves the groups to the TLS layer.
        ccfg.tls_groups = const_cast<char *>(client_groups);
        ccfg.trans_params = const_cast<uint8_t *>(kvr_test::kClientTp);
        ccfg.trans_params_len = sizeof(kvr_test::kClientTp);
        // The last argument is what the callbacks get as ud, so it must be the connection. The
        // connection also takes the TLS object with it: the destructor below never destroys that
        // on its own.
        client->tls = kvr_tls_create(cctx, &ccfg, nullptr, client);
        kvr_tls_config_t svcfg{};
        svcfg.trans_params = const_cast<uint8_t *>(kvr_test::kServerTp);
        svcfg.trans_params_len = sizeof(kvr_test::kServerTp);
        server->tls = kvr_tls_create(sctx, &svcfg, nullptr, server);
        const kvr_cid_t odcid = kvr_test::test_odcid();
        EXPECT_EQ(kvr_tls_init(server->tls, KVR_VERSION_V1, &odcid), 0);
        // Writes the ClientHello into the connection's Initial list through the callback. The
        // stream that will send it is only made afterwards.
        EXPECT_EQ(kvr_tls_init(client->tls, KVR_VERSION_V1, &odcid), 0);
        // The client connect makes the Initial stream, ready to send.
        EXPECT_NE(kvr_create_crypto_stream(client, KVR_ENC_LEV_INIT, nullptr), nullptr);
    }
    ~Handshake() {
        // Connections first, since their TLS objects were made from the contexts.
        kvr_conn_destroy(client);
        kvr_conn_destroy(server);
        kvr_tls_ctx_destroy(sctx);
        kvr_tls_ctx_destroy(cctx);
    }

    // One side's crypto passes, then its packets to the other side.
    bool step(kvr_connection_t *from, kvr_connection_t *to, std::vector<kvr_conn_state_t> &states) {
        // Reading comes before writing, so that what TLS answers to the last packets goes out in
        // the same step.
        kvr_process_crypto_read_streams(from);
        kvr_process_crypto_write_streams(from);
        // Only changes are kept, and only as seen after both passes. In the plain handshake the
        // server goes through its Initial states within one step, so its list begins with
        // SERVER_HANDSHAKE_SENT.
        if (states.empty() || states.back() != from->conn_state) {
            states.push_back(from->conn_state);
        }
        const auto packets = take_packets(from);
        for (kvr_packet_out_t *po : packets) {
            // Packets without CRYPTO data are delivered but not counted, so acknowledgements do
            // not disturb the expected number of Initials.
            if (!crypto_frames(po).empty()) {
                sent[from][po->po_pkt.pkt_type]++;
            }
            kvr_packet_in_t pi{};
            Bytes payload(po->po_payload, po->po_buf + po->po_used_size);
            pi.pi_pkt.pkt_type = po->po_pkt.pkt_type;
            pi.pi_pkt.pkt_pns = po->po_pkt.pkt_pns;
            // The receiver's id, since the packet is addressed to it.
            pi.pi_pkt.pkt_dcid = to->scid_set.user_scid;
            pi.pos = payload.data();
            pi.last = payload.data() + payload.size();
            EXPECT_EQ(kvr_process_frames(to, &pi), 0);
        }
        give_back(from, packets);
        // Reports whether anything was sent, which run() uses to notice that both sides have gone
        // quiet.
        return !packets.empty();
    }

    void run() {
        // Limits the exchange should the two sides never stop sending; a normal run leaves through
        // the break.
        for (int round = 0; round < 16; round++) {
            const bool a = step(client, server, client_states);
            const bool b = step(server, client, server_states);
            // One side may be silent while the other still has something to send, so both must be.
            // The first round never ends the loop.
            if (!a && !b && round > 0) {
                break;
            }
        }
    }

    conn_test_env cenv, senv;
    kvr_tls_ctx_t *sctx = nullptr, *cctx = nullptr;
    kvr_connection_t *client = nullptr, *server = nullptr;
    std::vector<kvr_conn_state_t> client_states, server_states;
    std::map<kvr_connection_t *, std::map<int, int>> sent;  // CRYPTO packets by type
};

TEST(CryptoStreamHandshake, PlainAndWithHelloRetryRequest) {
    struct Row {
        const char *name;
        const char *client_groups, *server_groups;
        int client_initials;  // CRYPTO-carrying Initial packets the client sent
        // States after each side's passes.
        std::vector<kvr_conn_state_t> client_path, server_path;
    } rows[] = {
        {"plain", nullptr, "P-256:X25519", 1, {KVR_CONN_STATE_CLIENT_INITIAL_SENT, KVR_CONN_STATE_ESTABED},
         {KVR_CONN_STATE_SERVER_HANDSHAKE_SENT, KVR_CONN_STATE_ESTABED}},
        // The client's key share is X25519, the server takes only P-256.
        {"HelloRetryRequest", "X25519:P-256", "P-256", 2,
         {KVR_CONN_STATE_CLIENT_INITIAL_SENT, KVR_CONN_STATE_CLIENT_INITIAL_RECVD, KVR_CONN_STATE_ESTABED},
         {KVR_CONN_STATE_SERVER_INITIAL_SENT, KVR_CONN_STATE_SERVER_HANDSHAKE_SENT, KVR_CONN_STATE_ESTABED}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handshake hs(row.client_groups, row.server_groups);
        ASSERT_NE(hs.client->tls, nullptr);
        ASSERT_NE(hs.server->tls, nullptr);
        // With a HelloRetryRequest the server has no Handshake data at first and rests in
        // SERVER_INITIAL_SENT. The client reads the request, goes to CLIENT_INITIAL_RECVD and
        // sends its second ClientHello. The server then sends its flight, and the client reads it
        // and answers with its Finished in one step, which takes it straight to ESTABED.
        hs.run();
        EXPECT_EQ(hs.client->conn_state, KVR_CONN_STATE_ESTABED);
        EXPECT_EQ(hs.server->conn_state, KVR_CONN_STATE_ESTABED);
        EXPECT_NE(hs.client->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED, 0u);
        EXPECT_NE(hs.server->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED, 0u);
        EXPECT_FALSE(hs.client->conn_flag & KVR_CONN_FLAG_ERROR);
        EXPECT_FALSE(hs.server->conn_flag & KVR_CONN_FLAG_ERROR);
        // 1 for the plain handshake and 2 with the retry, as the second ClientHello needs an
        // Initial packet of its own.
        EXPECT_EQ(hs.sent[hs.client][KVR_PTYPE_INIT], row.client_initials);
        EXPECT_EQ(hs.server_states, row.server_path);
        EXPECT_EQ(hs.client_states, row.client_path);
        // The client dropped its Initial keys when it sent its Handshake flight.
        EXPECT_EQ(hs.client->tls->crypto[KVR_ENC_LEV_INIT], nullptr);
        EXPECT_NE(hs.server->tls->crypto[KVR_ENC_LEV_INIT], nullptr);
    }
}

}  // namespace
