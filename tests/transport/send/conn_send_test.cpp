// The connection send path: a destination ID that changes length between
// building and sending, for new packets and lost copies, read back by
// another implementation's header decoder; 0-RTT packets leaving as 1-RTT.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_conn_send.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/send_test_env.h"

#ifdef KAVRI_HAVE_NGTCP2
#include <ngtcp2/ngtcp2.h>
#endif

namespace {

using bytes = std::vector<uint8_t>;

kvr_cid_t cid_of_len(uint8_t len, uint8_t fill) {
    kvr_cid_t c{};
    c.cid_len = len;
    std::memset(c.cid_buf, fill, len);
    return c;
}

bytes payload_of(const kvr_packet_out_t *po) { return bytes(po->po_payload, po->po_buf + po->po_used_size); }

kvr_packet_out_t *newest_unacked(kvr_connection_t *conn) {
    kvr_list_head_t *l = &conn->conn_send_queue->sndq_unacked_packets[KVR_PNS_APP_DATA];
    return kvr_list_empty(l) ? nullptr : kvr_list_entry(l->prev, kvr_packet_out_t, po_list);
}

// A short-header packet with a few frames, built with the connection's
// current destination ID.
kvr_packet_out_t *build_packet(kvr_connection_t *conn) {
    kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_APP_DATA);
    EXPECT_NE(po, nullptr);
    for (int ret : {kvr_gen_max_data_frame(po, 123456789), kvr_gen_max_streams_frame(po, 77, true)}) {
        EXPECT_GT(ret, 0);
        po->po_used_size += static_cast<uint32_t>(ret);
    }
    return po;
}

void expect_header(const bytes &dgram, const kvr_cid_t &dcid) {
    ASSERT_GT(dgram.size(), size_t{1} + dcid.cid_len);
    EXPECT_EQ(dgram[0] & 0xc0, 0x40);  // short form, fixed bit
    EXPECT_EQ(bytes(dgram.begin() + 1, dgram.begin() + 1 + dcid.cid_len), bytes(dcid.cid_buf, dcid.cid_buf + dcid.cid_len));
#ifdef KAVRI_HAVE_NGTCP2
    ngtcp2_pkt_hd hd{};
    const ngtcp2_ssize hlen = ngtcp2_pkt_decode_hd_short(&hd, dgram.data(), dgram.size(), dcid.cid_len);
    ASSERT_EQ(hlen, 1 + dcid.cid_len);
    EXPECT_EQ(hd.type, NGTCP2_PKT_1RTT);
    EXPECT_EQ(bytes(hd.dcid.data, hd.dcid.data + hd.dcid.datalen), bytes(dcid.cid_buf, dcid.cid_buf + dcid.cid_len));
#endif
}

// Plaintext of a sent packet: the header the decoder reads, the 4-byte
// number right behind the ID, then the payload exactly as built.
void expect_plaintext(const kvr_packet_out_t *po, const kvr_cid_t &dcid, const bytes &payload) {
    ASSERT_EQ(po->po_ppktno - po->po_buf, 1 + dcid.cid_len);
    ASSERT_EQ(po->po_payload - po->po_ppktno, 4);
    EXPECT_EQ(payload_of(po), payload);
    const uint8_t *pn = po->po_ppktno;
    const uint64_t wire_pn = (uint64_t{pn[0]} << 24) | (uint64_t{pn[1]} << 16) | (uint64_t{pn[2]} << 8) | pn[3];
    EXPECT_EQ(wire_pn, po->po_pkt.pkt_num & 0xffffffff);
#ifdef KAVRI_HAVE_NGTCP2
    ngtcp2_pkt_hd hd{};
    EXPECT_EQ(ngtcp2_pkt_decode_hd_short(&hd, po->po_buf, po->po_used_size, dcid.cid_len), 1 + dcid.cid_len);
#endif
}

TEST(SendPath, DestinationIdOfAnotherLengthRebuildsNewPacketsAndLostCopies) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_COMPLETED | KVR_CONN_FLAG_CAN_SEND_1RTT;
    kvr_path_ctx_t *path = e.path0(conn);
    const kvr_cid_t id8 = cid_of_len(8, 0x88), id18 = cid_of_len(18, 0x18);

    struct Step {
        const char *name;
        kvr_cid_t built_with;
        kvr_cid_t sent_with;
    };
    const Step steps[] = {
        {"8 grows to 18", id8, id18},
        {"18 shrinks to 8", id18, id8},
        {"8 stays 8", id8, id8},
    };
    std::vector<kvr_packet_out_t *> originals;
    std::vector<bytes> payloads;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        kvr_cid_copy(&conn->dcid_set.current_dcid, &st.built_with);
        build_packet(conn);
        kvr_cid_copy(&path->path_dcid, &st.sent_with);
        kvr_packet_out_t *po = kvr_list_entry(conn->conn_send_queue->sndq_send_packets.prev, kvr_packet_out_t, po_list);
        const bytes payload = payload_of(po);
        const size_t before = e.rec.datagrams.size();
        kvr_engine_conn_logic(e.env.engine, conn);
        ASSERT_EQ(e.rec.datagrams.size(), before + 1);
        expect_header(e.rec.datagrams.back(), st.sent_with);
        ASSERT_EQ(newest_unacked(conn), po);
        expect_plaintext(po, st.sent_with, payload);
        originals.push_back(po);
        payloads.push_back(payload);
    }

    // Each packet lost and its copy sent under the other length.
    const kvr_cid_t resend_with[] = {id8, id18, id18};
    for (size_t i = 0; i < originals.size(); i++) {
        SCOPED_TRACE(i);
        kvr_send_queue_copy_to_lost(originals[i], conn->conn_send_queue, true);
        kvr_cid_copy(&path->path_dcid, &resend_with[i]);
        const size_t before = e.rec.datagrams.size();
        kvr_engine_conn_logic(e.env.engine, conn);
        ASSERT_EQ(e.rec.datagrams.size(), before + 1);
        expect_header(e.rec.datagrams.back(), resend_with[i]);
        kvr_packet_out_t *copy = newest_unacked(conn);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->po_origin, originals[i]);
        expect_plaintext(copy, resend_with[i], payloads[i]);
    }
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INIT);
}

// A packet filled to its size still takes a longer destination ID: the
// buffer has room past the size.
TEST(SendPath, FullPacketTakesALongerDestinationId) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_APP_DATA);
    ASSERT_NE(po, nullptr);
    std::memset(po->po_buf + po->po_used_size, 0, po->po_buf_size - po->po_used_size);
    po->po_used_size = po->po_buf_size;
    const bytes payload = payload_of(po);
    const kvr_cid_t id20 = cid_of_len(20, 0x20);
    kvr_cid_copy(&e.path0(conn)->path_dcid, &id20);
    kvr_engine_conn_logic(e.env.engine, conn);
    ASSERT_EQ(e.rec.datagrams.size(), 1u);
    expect_header(e.rec.datagrams.back(), id20);
    expect_plaintext(po, id20, payload);
    EXPECT_EQ(conn->conn_err, 0u);
}

// A 0-RTT packet still queued when 1-RTT keys are usable leaves as a
// short-header packet with the same payload, also when the short header
// is the longer one.
TEST(SendPath, ZeroRttPacketLeavesAsOneRttWithItsPayload) {
    for (uint8_t dcid_len : {uint8_t{8}, uint8_t{20}}) {
        SCOPED_TRACE(int{dcid_len});
        send_env e;
        kvr_connection_t *conn = e.client();
        ASSERT_NE(conn, nullptr);
        // A 0-RTT header with a 3-byte source ID and a 1-byte destination
        // ID is shorter than a short header with a 20-byte one.
        const kvr_cid_t early = cid_of_len(1, 0x01);
        const kvr_cid_t user_scid = conn->scid_set.user_scid;
        kvr_cid_copy(&conn->dcid_set.current_dcid, &early);
        conn->scid_set.user_scid.cid_len = 3;
        kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_0RTT);
        ASSERT_NE(po, nullptr);
        ASSERT_EQ(kvr_gen_ping_frame(po), 1);
        po->po_used_size += 1;
        const bytes payload = payload_of(po);
        conn->scid_set.user_scid = user_scid;

        const kvr_cid_t now_dcid = cid_of_len(dcid_len, 0x5a);
        kvr_cid_copy(&conn->dcid_set.current_dcid, &now_dcid);
        kvr_cid_copy(&e.path0(conn)->path_dcid, &now_dcid);
        conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
        kvr_engine_conn_logic(e.env.engine, conn);
        ASSERT_EQ(e.rec.datagrams.size(), 1u);
        expect_header(e.rec.datagrams.back(), now_dcid);
        EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(po->po_pkt.pkt_pns, KVR_PNS_APP_DATA);
        expect_plaintext(po, now_dcid, payload);
        EXPECT_EQ(conn->conn_err, 0u);
    }
}

// Initial packets are padded to 1200 bytes from a client, and from a
// server only when they elicit an acknowledgement.
TEST(SendPath, InitialPaddingByRoleAndContent) {
    struct Case {
        const char *name;
        kvr_engine_type_t role;
        bool close_only;  // a CONNECTION_CLOSE alone, else a PING
        size_t size;      // 0: smaller than 1200
    };
    const Case cases[] = {
        {"client PING", KVR_ENGINE_CLIENT, false, 1200},
        {"client CONNECTION_CLOSE", KVR_ENGINE_CLIENT, true, 1200},
        {"server PING", KVR_ENGINE_SERVER, false, 1200},
        {"server CONNECTION_CLOSE", KVR_ENGINE_SERVER, true, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_env e(tc.role);
        kvr_connection_t *conn = tc.role == KVR_ENGINE_CLIENT
                                     ? e.client()
                                     : e.server({1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9});
        ASSERT_NE(conn, nullptr);
        conn->conn_flag |= KVR_CONN_FLAG_ADDR_VALIDATED;
        conn->version = KVR_VERSION_V1;
        kvr_packet_out_t *po = kvr_write_new_packet(conn, KVR_PTYPE_INIT);
        ASSERT_NE(po, nullptr);
        const int n = tc.close_only ? kvr_gen_conn_close_frame(po, TRA_PROTOCOL_VIOLATION, false, 0, nullptr, 0)
                                    : kvr_gen_ping_frame(po);
        ASSERT_GT(n, 0);
        po->po_used_size += static_cast<uint32_t>(n);
        kvr_engine_conn_logic(e.env.engine, conn);
        ASSERT_EQ(e.rec.datagrams.size(), 1u);
        if (tc.size != 0) {
            EXPECT_EQ(e.rec.datagrams[0].size(), tc.size);
        } else {
            EXPECT_LT(e.rec.datagrams[0].size(), 100u);
        }
        if (tc.role == KVR_ENGINE_SERVER) {
            kvr_conn_destroy(conn);
        }
    }
}

// A server on an unvalidated address sends at most three times what it
// received: with 1000 bytes in, two 1200-byte datagrams go and the third
// waits.
TEST(SendPath, ServerStopsAtTheAmplificationLimit) {
    send_env e(KVR_ENGINE_SERVER);
    kvr_connection_t *conn =
        e.server({1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9});
    ASSERT_NE(conn, nullptr);
    conn->version = KVR_VERSION_V1;
    kvr_send_ctl_on_dgram_received(e.path0(conn)->path_send_ctl, 1000);
    for (int i = 0; i < 4; i++) {
        kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_INIT);
        ASSERT_NE(po, nullptr);
        kvr_send_queue_move_to_high_pri(&po->po_list, conn->conn_send_queue);
    }
    kvr_engine_conn_logic(e.env.engine, conn);
    EXPECT_EQ(e.rec.datagrams.size(), 2u);
    EXPECT_TRUE(e.env.logged("|blocked by anti amplification limit|"));
    EXPECT_FALSE(kvr_path_schedule_buf_empty(e.path0(conn)));
    // Once validated, the rest goes.
    conn->conn_flag |= KVR_CONN_FLAG_ADDR_VALIDATED;
    kvr_engine_conn_logic(e.env.engine, conn);
    EXPECT_EQ(e.rec.datagrams.size(), 4u);
    kvr_conn_destroy(conn);
}

// A socket that would block keeps the packet for a later step; nothing is
// lost and the connection stays open.
TEST(SendPath, WouldBlockKeepsThePacketForTheNextStep) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(kvr_conn_gen_ping(conn, KVR_PNS_INIT), nullptr);
    e.rec.fail_with = -2;
    kvr_engine_conn_logic(e.env.engine, conn);
    EXPECT_TRUE(e.rec.datagrams.empty());
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INIT);
    EXPECT_FALSE(kvr_path_schedule_buf_empty(e.path0(conn)));
    e.rec.fail_with = 0;
    kvr_engine_conn_logic(e.env.engine, conn);
    EXPECT_EQ(e.rec.datagrams.size(), 1u);
    EXPECT_TRUE(kvr_path_schedule_buf_empty(e.path0(conn)));
    EXPECT_EQ(e.rec.closing_calls, 0);
}

}  // namespace
