// Frame writers: the packet each one chooses or opens, the bytes written,
// the frame bits, flags and path binding, and the failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/tls/boringssl/kvr_crypto_backend.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/conn/kvr_token.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_log.h"
#include "tests/support/send_queue_model.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kvr_test::list_len;
using kvr_test::SendQueueConn;

// A connection ready to write packets: IDs, version, 1-RTT state.
struct WriterConn : SendQueueConn {
    // The two IDs get different byte ranges, d0 to d7 for the destination and 50 to 57 for the
    // source, so a header built with the wrong one fails a byte comparison. Both are 8 bytes long,
    // and expected sizes rest on that: a short header is 1 + 8 + 4 = 13 bytes.
    WriterConn() {
        kvr_connection_t *c = conn();
        c->dcid_set.current_dcid.cid_len = 8;
        for (uint8_t i = 0; i < 8; i++) {
            c->dcid_set.current_dcid.cid_buf[i] = static_cast<uint8_t>(0xd0 + i);
            c->scid_set.user_scid.cid_buf[i] = static_cast<uint8_t>(0x50 + i);
        }
        c->scid_set.user_scid.cid_len = 8;
        c->version = KVR_VERSION_V1;
        // Writers that take no packet type go by this state. Established gives them short headers;
        // a test that wants another type has to overwrite the state first, as
        // HeadersFollowThePacketType does to get an Initial packet.
        c->conn_state = KVR_CONN_STATE_ESTABED;
        // The path frames need a negotiated multipath version. With an invalid one the path
        // abandon writer refuses, which FailuresLeaveNoPacketBehind checks by overwriting this
        // field.
        c->conn_settings.multipath_version = KVR_MULTIPATH_10;
        // An exponent of 3 means ACK delays travel in units of 8 microseconds. Tests that parse a
        // written ACK have to give the reader the same exponent, or the delay comes out scaled
        // wrongly.
        c->local_settings.ack_delay_exponent = 3;
    }
    // Takes the last packet of a list, that is the one appended most recently. The emptiness check
    // has to come first, because in an empty circular list head->prev is the head itself and
    // kvr_list_entry would turn it into a pointer to no packet.
    kvr_packet_out_t *tail(kvr_list_head_t *head) const {
        return kvr_list_empty(head) ? nullptr : kvr_list_entry(head->prev, kvr_packet_out_t, po_list);
    }
    // Tests that write several control frames in a row read the newest one through this. A null
    // result is used as well, as proof that no control packet was written.
    kvr_packet_out_t *high() const { return tail(&q()->sndq_send_packets_high_pri); }
    kvr_packet_out_t *send() const { return tail(&q()->sndq_send_packets); }
};

// po_used_size counts from po_buf and so includes the header. The end is therefore po_buf +
// po_used_size, while the start is po_payload, which lies just behind the header.
Bytes payload(const kvr_packet_out_t *po) { return Bytes(po->po_payload, po->po_buf + po->po_used_size); }

constexpr kvr_frame_type_bit_t bit(kvr_frame_type_t t) { return kvr_frame_bit(t); }

// One writer call with everything its packet must show. Bits, flags and path flag are compared for
// equality rather than masked, so a writer that starts setting one more flag fails its case until
// the table is changed.
struct WriterCase {
    const char *name;
    std::function<kvr_int_t(WriterConn &)> write;
    // Datagrams are the cases in the table below that stay on the send list; the control frames
    // are expected on the high priority list.
    bool high_pri;  // else it stays on the send list
    kvr_pkt_type_t type;
    Bytes frames;
    kvr_frame_type_bit_t bits;
    uint32_t flags;
    // A value other than 0 also means that the packet must be bound to path 1, since the cases
    // that bind a path use that one. With 0 the path ID must stay 0.
    uint8_t path_flag;
};

const unsigned char kChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Runs each writer on a fresh connection and compares the payload byte for byte. Integers are QUIC
// varints, whose top two bits give the length: 1000 is 0x3e8 and becomes 43 e8, 77 no longer fits
// the 6 bits of one byte and becomes 40 4d, and 2^60 takes eight bytes starting with d0.
TEST(FrameWriter, PacketBytesBitsAndBindings) {
    const std::vector<WriterCase> cases = {
        {"ping", [](WriterConn &c) { return kvr_write_ping_to_packet(c.conn(), nullptr, nullptr, false, nullptr); },
         true, KVR_PTYPE_SHORT_HEADER, {0x01}, bit(KVR_FRAME_PING), 0, 0},
        {"ping on a path",
         [](WriterConn &c) { return kvr_write_ping_to_packet(c.conn(), c.path(1), nullptr, false, nullptr); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x01}, bit(KVR_FRAME_PING), 0, KVR_PATH_SPECIFIED_BY_KAP},
        {"data blocked", [](WriterConn &c) { return kvr_write_data_blocked_to_packet(c.conn(), 1000); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x14, 0x43, 0xe8}, bit(KVR_FRAME_DATA_BLOCKED), 0, 0},
        {"stream data blocked",
         [](WriterConn &c) { return kvr_write_stream_data_blocked_to_packet(c.conn(), 4, 77); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x15, 0x04, 0x40, 0x4d}, bit(KVR_FRAME_STREAM_DATA_BLOCKED), 0, 0},
        {"streams blocked uni", [](WriterConn &c) { return kvr_write_streams_blocked_to_packet(c.conn(), 10, false); },
         true, KVR_PTYPE_SHORT_HEADER, {0x17, 0x0a}, bit(KVR_FRAME_STREAMS_BLOCKED), 0, 0},
        {"max data", [](WriterConn &c) { return kvr_write_max_data_to_packet(c.conn(), 5000); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x10, 0x53, 0x88}, bit(KVR_FRAME_MAX_DATA), 0, 0},
        {"max stream data in 0-RTT",
         [](WriterConn &c) { return kvr_write_max_stream_data_to_packet(c.conn(), 8, 300, KVR_PTYPE_0RTT); }, true,
         KVR_PTYPE_0RTT, {0x11, 0x08, 0x41, 0x2c}, bit(KVR_FRAME_MAX_STREAM_DATA), 0, 0},
        {"max streams at the limit",
         [](WriterConn &c) { return kvr_write_max_streams_to_packet(c.conn(), uint64_t{1} << 60, true); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x12, 0xd0, 0, 0, 0, 0, 0, 0, 0}, bit(KVR_FRAME_MAX_STREAMS), 0, 0},
        {"handshake done", [](WriterConn &c) { return kvr_write_handshake_done_frame_to_packet(c.conn()); }, true,
         KVR_PTYPE_SHORT_HEADER, {0x1e}, bit(KVR_FRAME_HANDSHAKE_DONE), 0, 0},
        {"path challenge with status",
         [](WriterConn &c) {
             // This case expects two frames in one packet: PATH_CHALLENGE with type 1a and its 8
             // bytes, then a path status frame. The status type is the 4-byte varint 95 22 8c 07,
             // followed by path 1 and the sequence number.
             kvr_path_ctx_t *p = c.path(1);
             std::memcpy(p->path_challenge_data, kChallenge, 8);
             p->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
             // The frame is expected to carry 5, so the writer steps the stored number before it
             // writes. A peer can then tell this status from the previous one, which had number 4.
             p->app_path_status_send_seq_num = 4;
             return kvr_write_path_challenge_frame_to_packet(c.conn(), p, true);
         },
         true, KVR_PTYPE_SHORT_HEADER,
         {0x1a, 1, 2, 3, 4, 5, 6, 7, 8, 0x95, 0x22, 0x8c, 0x07, 0x01, 0x05},
         bit(KVR_FRAME_PATH_CHALLENGE) | bit(KVR_FRAME_PATH_STANDBY), 0, KVR_PATH_SPECIFIED_BY_PCPR},
        {"path response",
         [](WriterConn &c) { return kvr_write_path_response_frame_to_packet(c.conn(), c.path(1), kChallenge); },
         true, KVR_PTYPE_SHORT_HEADER, {0x1b, 1, 2, 3, 4, 5, 6, 7, 8}, bit(KVR_FRAME_PATH_RESPONSE), 0,
         KVR_PATH_SPECIFIED_BY_PCPR},
        {"path abandon", [](WriterConn &c) { return kvr_write_path_abandon_frame_to_packet(c.conn(), c.path(1)); },
         true, KVR_PTYPE_SHORT_HEADER, {0x95, 0x22, 0x8c, 0x05, 0x01, 0x00, 0x00}, bit(KVR_FRAME_PATH_ABANDON), 0, 0},
        {"path status",
         [](WriterConn &c) {
             // The status value selects the frame type and the frame bit: available ends the
             // 4-byte type in 08, where standby in the challenge case ends it in 07. The frame
             // names path 1, yet the packet is not bound to it, so the expected path flag is 0.
             c.path(1)->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
             return kvr_write_path_status_frame_to_packet(c.conn(), c.path(1));
         },
         true, KVR_PTYPE_SHORT_HEADER, {0x95, 0x22, 0x8c, 0x08, 0x01, 0x01}, bit(KVR_FRAME_PATH_AVAILABLE), 0, 0},
        {"datagram of high priority",
         [](WriterConn &c) {
             // The Length of a datagram takes two bytes even for small values, so 3 is written as
             // 40 03 and an empty datagram still has 40 00. The last argument of the writer is the
             // priority level, and level 0 is the one that sets KVR_POF_QOS_HIGH.
             const unsigned char d[3] = {'a', 'b', 'c'};
             uint64_t id = 0;
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, d, 3, &id, false, 0);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x03, 'a', 'b', 'c'}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_QOS_HIGH, 0},
        {"datagram for probing",
         [](WriterConn &c) {
             // Probing data gets two flags: one marks its priority class, the other asks that a
             // reinjected copy take a different path. Null data with length 0 is a valid datagram
             // here.
             uint64_t id = 0;
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, false,
                                                       KVR_DATA_QOS_PROBING);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x00}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_QOS_PROBING | KVR_POF_REINJECT_DIFF_PATH, 0},
        {"datagram of low priority",
         [](WriterConn &c) {
             // Level 4 swaps the priority mark for FEC protection and rules out reinjection.
             // FecConn::source relies on this level to get a protected packet.
             uint64_t id = 0;
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, false, 4);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x00}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_USE_FEC | KVR_POF_NOT_REINJECT, 0},
    };
    for (const WriterCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection for each case keeps counters, lists and packets of one writer out of
        // the next, so the checks below can ask for exactly one packet.
        WriterConn c;
        ASSERT_EQ(tc.write(c), 0);
        kvr_packet_out_t *po = tc.high_pri ? c.high() : c.send();
        ASSERT_NE(po, nullptr);
        // The list the case does not name must be empty. Together with the count of one used
        // packet this shows that the writer neither opened a second packet nor left the first one
        // on the wrong list.
        EXPECT_EQ(list_len(tc.high_pri ? &c.q()->sndq_send_packets : &c.q()->sndq_send_packets_high_pri), 0u);
        EXPECT_EQ(c.q()->sndq_packets_used, 1u);
        EXPECT_EQ(po->po_pkt.pkt_type, tc.type);
        // The number space has to follow the type, because packet numbers and ACKs are kept per
        // space. In QUIC, 0-RTT and 1-RTT packets share the application data space.
        EXPECT_EQ(po->po_pkt.pkt_pns, kvr_packet_type_to_pns(tc.type));
        EXPECT_EQ(payload(po), tc.frames);
        EXPECT_EQ(po->po_frame_types, tc.bits);
        EXPECT_EQ(po->po_flag, tc.flags);
        EXPECT_EQ(po->po_path_flag, tc.path_flag);
        // Abandon and status frames name path 1 inside the frame but may travel on another path,
        // so for them the ID stays 0. Challenge, response and the ping on a path have to leave on
        // the path they are about.
        EXPECT_EQ(po->po_path_id, tc.path_flag != 0 ? 1u : 0u);
    }
}

TEST(FrameWriter, HeadersFollowThePacketType) {
    WriterConn c;
    // The client state before any reply makes the same ping writer open an Initial packet instead
    // of a short-header one.
    c.conn()->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    ASSERT_EQ(kvr_write_ping_to_packet(c.conn(), nullptr, nullptr, false, nullptr), 0);
    kvr_packet_out_t *po = c.high();
    // Long Initial header: first byte, version, both IDs, empty token, Length, 4-byte number.
    const Bytes head(po->po_buf, po->po_payload);
    // c3 is a long header of type Initial whose low bits announce a 4-byte packet number. Then
    // come 4 bytes of version, 1 + 8 for each ID, 1 for the token length, 2 for Length and 4 for
    // the number, 30 bytes in all. Length is still the 2-byte varint 40 00 and the number is still
    // zero at this point.
    const Bytes want = {0xc3, 0, 0, 0, 1, 8, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 8, 0x50, 0x51,
                        0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x00, 0x40, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(head, want);
    // The packet number is the last header field, so its position is 4 bytes before the payload.
    // The pointer lets the number be filled in without parsing the header again.
    EXPECT_EQ(po->po_ppktno, po->po_payload - 4);

    WriterConn s;
    ASSERT_EQ(kvr_write_max_data_to_packet(s.conn(), 1), 0);
    po = s.high();
    const Bytes short_head(po->po_buf, po->po_payload);
    // A short header carries the destination ID but neither its length nor the source ID, so the
    // reader must already know that it is 8 bytes. In 63 the 40 is the fixed bit, 20 the spin bit,
    // and the low two bits mean a 4-byte number.
    const Bytes short_want = {0x63, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0, 0, 0, 0};
    EXPECT_EQ(short_head, short_want);
}

// Follows one ping record through a packet, its copy on the lost list and the removal of both. The
// record may be freed only when the last packet that points at it is gone.
TEST(FrameWriter, PingRecordGetsAReferenceAndThePingFlagClears) {
    WriterConn c;
    c.conn()->conn_flag |= KVR_CONN_FLAG_PING;
    kvr_ping_record_t *pr = kvr_ping_record_create();
    kvr_list_add_tail(&pr->list, &c.conn()->ping_notification_list);
    int user = 0;
    // The true argument asks for a notification and the record receives it, so the packet must end
    // up with KVR_POF_NOTIFY, the user pointer and the record. The same call clears the pending
    // ping flag, which keeps one request from producing a second ping.
    ASSERT_EQ(kvr_write_ping_to_packet(c.conn(), nullptr, &user, true, pr), 0);
    kvr_packet_out_t *po = c.high();
    EXPECT_EQ(po->po_pr, pr);
    // The count is 1 after one write although the record is also on the connection's list.
    // References are held by packets; membership in the list does not count as one.
    EXPECT_EQ(pr->ref_cnt, 1u);
    EXPECT_EQ(po->po_user_data, &user);
    EXPECT_NE(po->po_flag & KVR_POF_NOTIFY, 0u);
    EXPECT_EQ(c.conn()->conn_flag & KVR_CONN_FLAG_PING, 0u);
    // The copy holds its own reference; the record goes with the last one.
    kvr_send_queue_copy_to_lost(po, c.q(), true);
    EXPECT_EQ(pr->ref_cnt, 2u);
    // Removing the copy drops one reference, and because no other copy is left the origin goes too
    // and drops the second, taking the count from 2 to 0. The record then leaves the notification
    // list, which the checks below observe.
    kvr_send_queue_maybe_remove_unacked(kvr_list_entry(c.q()->sndq_lost_packets.next, kvr_packet_out_t, po_list),
                                        c.q(), nullptr);
    // The origin went with its last copy, and the record with the last reference.
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
    EXPECT_TRUE(kvr_list_empty(&c.conn()->ping_notification_list));
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
}

// The probe itself may not use the whole buffer, since 16 bytes of padding and the 16-byte tag
// have to fit behind it. 1420 + 32 = 1452 just fits, while 1421 would need 1453.
TEST(FrameWriter, PmtudProbeSizeIsBoundedByTheBuffer) {
    struct Case {
        size_t size;
        kvr_int_t ret;
    };
    const Case cases[] = {
        {1420, 0},                         // probe + 16 padding + 16 tag fills the buffer
        {1421, -KVR_EPMTUD_PROBING_SIZE},  // would overrun it
        {KVR_PACKET_OUT_BUF_CAP, -KVR_EPMTUD_PROBING_SIZE},
        {10, -KVR_EPMTUD_PROBING_SIZE},    // below the header
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.size);
        WriterConn c;
        // The ordinary packet limit is set below the probe size on purpose. The probe must be
        // allowed to exceed it, since finding a larger size is its whole point, and the packet
        // remembers the limit in po_max_pkt_out_size.
        c.conn()->max_pkt_out_size = 1400;
        ASSERT_EQ(kvr_write_pmtud_ping_to_packet(c.path(1), tc.size, KVR_PTYPE_SHORT_HEADER), tc.ret);
        if (tc.ret != 0) {
            // A refused size must not cost a packet: the check has to come before a packet is
            // taken, or the packet has to be given back.
            EXPECT_EQ(c.q()->sndq_packets_used, 0u);
            continue;
        }
        kvr_packet_out_t *po = c.high();
        // The target size is kept as the packet's buffer size, while the payload holds just the
        // PING byte. The padding up to that size is not written by this call.
        EXPECT_EQ(po->po_buf_size, tc.size);
        EXPECT_EQ(payload(po), Bytes{0x01});
        EXPECT_EQ(po->po_flag, uint32_t{KVR_POF_PMTUD_PROBING});
        EXPECT_EQ(po->po_path_flag, KVR_PATH_SPECIFIED_BY_PTMUD);
        EXPECT_EQ(po->po_path_id, 1u);
        EXPECT_EQ(po->po_max_pkt_out_size, 1400u);
    }
}

// Checks which code, frame form and packet type a close gets. Type 1c is the transport form with
// code, frame type, reason length and reason; type 1d is the application form and lacks the frame
// type field.
TEST(FrameWriter, ConnectionCloseCodesAndPacketTypes) {
    struct Case {
        const char *name;
        kvr_conn_flag_t flags;
        uint64_t err;
        const char *msg;
        kvr_pkt_type_t type;
        Bytes frame;
    };
    // Bit 63 marks a code as the application's. It is a mark inside the program and does not reach
    // the wire, where a varint ends at 62 bits: app | 5 is sent as type 1d with code 05.
    const uint64_t app = uint64_t{1} << 63;
    const Case cases[] = {
        {"transport in 1-RTT", KVR_CONN_FLAG_HANDSHAKE_CONFIRMED, TRA_PROTOCOL_VIOLATION, "bad",
         KVR_PTYPE_SHORT_HEADER, {0x1c, 0x0a, 0x00, 0x03, 'b', 'a', 'd'}},
        {"0-RTT parameters become TRANSPORT_PARAMETER_ERROR", KVR_CONN_FLAG_HANDSHAKE_CONFIRMED,
         TRA_0RTT_TRANS_PARAMS_ERROR, nullptr, KVR_PTYPE_SHORT_HEADER, {0x1c, 0x08, 0x00, 0x00}},
        {"0-RTT datagram parameters become PROTOCOL_VIOLATION",
         KVR_CONN_FLAG_HANDSHAKE_COMPLETED | KVR_CONN_FLAG_HSK_ACKED, TRA_0RTT_DGRAM_PARAMS_ERROR, nullptr,
         KVR_PTYPE_SHORT_HEADER, {0x1c, 0x0a, 0x00, 0x00}},
        {"application in 1-RTT", KVR_CONN_FLAG_HANDSHAKE_CONFIRMED, app | 5, "bye", KVR_PTYPE_SHORT_HEADER,
         {0x1d, 0x05, 0x03, 'b', 'y', 'e'}},
        {"application before confirmation hides", KVR_CONN_FLAG_HANDSHAKE_COMPLETED, app | 5, "bye",
         KVR_PTYPE_INIT, {0x1c, 0x0c, 0x00, 0x00}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        // The flags are assigned, not added, so the case alone decides how far the handshake got.
        // Completed together with HSK_ACKED is enough for a short header, as confirmed is, while
        // completed alone still gives an Initial packet.
        c.conn()->conn_flag = tc.flags;
        // In an Initial packet an application close has to be disguised: QUIC allows only the
        // transport form there, so the code becomes 0c, APPLICATION_ERROR, and the reason text is
        // dropped because it could reveal application state.
        c.conn()->conn_close_msg = tc.msg;
        ASSERT_EQ(kvr_write_conn_close_to_packet(c.conn(), tc.err), 0);
        kvr_packet_out_t *po = c.high();
        EXPECT_EQ(po->po_pkt.pkt_type, tc.type);
        EXPECT_EQ(payload(po), tc.frame);
        EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_CONNECTION_CLOSE));
    }
    // A reason above 128 bytes is left out.
    WriterConn c;
    c.conn()->conn_flag = KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
    // 129 is the first length over the limit. The reason is then omitted as a whole and its length
    // written as 0; it is not cut down to 128 bytes.
    const std::string long_msg(129, 'x');
    // The connection is given a bare pointer, so the string has to live at least until the close
    // has been written.
    c.conn()->conn_close_msg = long_msg.c_str();
    ASSERT_EQ(kvr_write_conn_close_to_packet(c.conn(), TRA_INTERNAL_ERROR), 0);
    EXPECT_EQ(payload(c.high()), (Bytes{0x1c, 0x01, 0x00, 0x00}));
}

// Each writer here fails at a different stage: on its argument, on the frame not fitting, on the
// connection's settings, and on the header. Whatever the stage, a packet that was already opened
// must be off both lists and no longer counted.
TEST(FrameWriter, FailuresLeaveNoPacketBehind) {
    struct Case {
        const char *name;
        std::function<kvr_int_t(WriterConn &)> write;
        kvr_int_t ret;
    };
    // Static storage lets the lambda below use the array and its size without capturing it. 1400
    // bytes of data exceed what is left in a packet once the header and frame fields are in.
    static unsigned char big[1400];
    const Case cases[] = {
        {"max streams above 2^60",
         [](WriterConn &c) { return kvr_write_max_streams_to_packet(c.conn(), (uint64_t{1} << 60) + 1, true); },
         -KVR_EPARAM},
        {"datagram that does not fit",
         [](WriterConn &c) {
             uint64_t id = 0;
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, big, sizeof big, &id, false,
                                                       0);
         },
         -KVR_ENOBUF},
        {"path abandon without multipath",
         [](WriterConn &c) {
             c.conn()->conn_settings.multipath_version = KVR_ERR_MULTIPATH_VERSION;
             return kvr_write_path_abandon_frame_to_packet(c.conn(), c.path(1));
         },
         -KVR_EMP_INVALID_MP_VERTION},
        {"header that cannot be written",
         [](WriterConn &c) {
             // QUIC version 1 allows IDs of at most 20 bytes, so a length of 200 makes writing the
             // header fail. Other tests in this file use the same trick when they need a failure
             // before the first frame.
             c.conn()->dcid_set.current_dcid.cid_len = 200;
             return kvr_write_max_data_to_packet(c.conn(), 1);
         },
         -KVR_EWRITE_PKT},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        EXPECT_EQ(tc.write(c), tc.ret);
        EXPECT_EQ(c.q()->sndq_packets_used, 0u);
        EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets));
        EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
        EXPECT_EQ(kvr_test::check_send_queue(c), "");
    }
}

// The boolean argument decides who picks the ID. With false the writer takes next_dgram_id,
// reports it through the pointer and advances the counter; with true it uses the value it finds
// there and leaves the counter alone.
TEST(FrameWriter, DatagramIdsAreTakenOrGiven) {
    WriterConn c;
    c.conn()->next_dgram_id = 7;
    uint64_t id = 0;
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_0RTT, nullptr, 0, &id, false, 0), 0);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(c.send()->po_dgram_id, 7u);
    EXPECT_EQ(c.conn()->next_dgram_id, 8u);
    // Writing into a 0-RTT packet also counts as 0-RTT use of the connection, which is why the
    // first call asks for that type.
    EXPECT_EQ(c.conn()->zero_rtt_count, 1u);
    id = 42;
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, true, 0), 0);
    EXPECT_EQ(c.send()->po_dgram_id, 42u);
    // Still 8: a given ID such as 42 must not advance the counter, or the IDs the connection hands
    // out itself would skip a number.
    EXPECT_EQ(c.conn()->next_dgram_id, 8u);
}

// ---- ACK frames ----

struct AckConn : WriterConn {
    // Prepares the initial path as if it had received the given packets and owed an ACK for them.
    // The numbers go into the receive record of one number space, application data unless the
    // caller names another.
    explicit AckConn(std::initializer_list<kvr_packet_number_t> pns_recvd, kvr_pkt_num_space_t pns = KVR_PNS_APP_DATA) {
        kvr_path_ctx_t *p = conn()->conn_initial_path;
        for (kvr_packet_number_t n : pns_recvd) {
            kvr_recv_record_add(&p->path_pn_ctl->ctl_recv_record[pns], n);
        }
        // This flag is for 0-RTT and 1-RTT packets and is set whatever space was asked for. A test
        // for another space has to replace it, as the Initial ACK test does.
        p->path_flag |= KVR_PATH_FLAG_SHOULD_ACK_01RTT;
        // Any count above 0 says that packets asking for an ACK are waiting. Writing the ACK must
        // bring it back to 0.
        p->path_send_ctl->ctl_ack_eliciting_pkt[pns] = 2;
        // Sets the bit of each number space at once, so a test can see that writing an ACK clears
        // the bit 1 << pns of its own space.
        conn()->ack_flag = ~uint64_t{0};
    }
};

// An ACK may use KVR_ACK_SPACE bytes beyond po_buf_size, the limit for other frames. It can
// therefore still join a packet that ordinary frames have filled completely, and this test checks
// the state such an ACK changes.
TEST(FrameWriter, AckFitsAPacketFilledToItsSize) {
    AckConn c({1, 2, 3});
    ASSERT_EQ(kvr_write_max_data_to_packet(c.conn(), 1), 0);
    kvr_packet_out_t *po = c.high();
    // As full as ordinary frames may make it.
    std::memset(po->po_buf + po->po_used_size, 0, po->po_buf_size - po->po_used_size);
    // The zero bytes just written are PADDING frames, so the packet stays a valid sequence of
    // frames. The size and the frame bits are brought in line by hand because no writer was
    // involved.
    po->po_used_size = po->po_buf_size;
    po->po_frame_types |= bit(KVR_FRAME_PADDING);
    const uint32_t before = po->po_used_size;
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    // The offset marks where the ACK begins and equals the old size. Cutting the ACK off for a
    // resend depends on it, as does the rule that other frames stay out from behind the ACK.
    EXPECT_EQ(po->po_ack_offset, before);
    EXPECT_GT(po->po_used_size, before);
    EXPECT_LE(po->po_used_size, before + KVR_ACK_SPACE);
    EXPECT_EQ(po->po_largest_ack, 3u);
    EXPECT_NE(po->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    // An ACK reports what one path received, so it binds an otherwise unbound packet to that path.
    // The reason is kept in the flag, so the binding can go away together with the ACK.
    EXPECT_EQ(po->po_path_flag, KVR_PATH_SPECIFIED_BY_ACK);
    kvr_path_ctx_t *p = c.conn()->conn_initial_path;
    // These checks cover the bookkeeping that stops the same ACK from being sent twice: the
    // waiting count, the path flag and the bit of the number space are all reset, and the sent
    // counter goes up by one.
    EXPECT_EQ(p->path_send_ctl->ctl_ack_eliciting_pkt[KVR_PNS_APP_DATA], 0u);
    EXPECT_EQ(p->path_send_ctl->ctl_ack_sent_cnt, 1u);
    EXPECT_EQ(p->path_flag & KVR_PATH_FLAG_SHOULD_ACK_01RTT, 0u);
    EXPECT_EQ(c.conn()->ack_flag & (uint64_t{1} << KVR_PNS_APP_DATA), 0u);
    EXPECT_EQ(c.conn()->conn_flag & KVR_CONN_FLAG_ACK_HAS_GAP, 0u);
    // Nothing goes behind the ACK, a second ACK included.
    EXPECT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), -KVR_ENOBUF);
    // Even a request for 0 more bytes must get a different packet. What closes this one is the ACK
    // in it, not a lack of room.
    EXPECT_NE(kvr_send_queue_get_packet_out(c.q(), 0, KVR_PTYPE_SHORT_HEADER), po);
}

TEST(FrameWriter, AckWithGapsSetsTheGapFlag) {
    // Packets 1 and 2, 5 and 6, and 9 form three runs, so the ACK needs three ranges. With 1, 2, 3
    // in the test above there is a single run and the gap flag stays clear.
    AckConn c({1, 2, 5, 6, 9});
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_largest_ack, 9u);
    EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_ACK_HAS_GAP, 0u);
    // The peer reads back the three ranges, highest first.
    kvr_packet_in_t pi{};
    // The incoming packet is aimed straight at the outgoing buffer, starting at the ACK. This
    // works because the frames are still plain text at this point, and it tests writer and parser
    // against each other.
    pi.buf = po->po_buf;
    pi.pos = po->po_buf + po->po_ack_offset;
    pi.last = po->po_buf + po->po_used_size;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
    kvr_frame_ctx_t ctx{};
    ctx.peer_ack_delay_exponent = 3;
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&pi, &ctx, &ai), 0);
    ASSERT_EQ(ai.n_ranges, 3u);
    EXPECT_EQ(ai.ranges[0].low, 9u);
    EXPECT_EQ(ai.ranges[1].low, 5u);
    EXPECT_EQ(ai.ranges[1].high, 6u);
    EXPECT_EQ(ai.ranges[2].low, 1u);
    EXPECT_EQ(ai.ranges[2].high, 2u);
    // The parser has to stop exactly at the end of the packet. Leftover bytes would mean that the
    // writer counted its size wrongly.
    EXPECT_EQ(pi.pos, pi.last);
}

TEST(FrameWriter, SimulatedEcnWritesAckEcnWithZeroCounts) {
    AckConn c({1, 2, 3});
    c.conn()->conn_settings.simulate_ecn = 1;
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    const unsigned char *ack = po->po_buf + po->po_ack_offset;
    // The ACK delay ahead of these fields depends on the clock and has a varying length, so the
    // bytes are compared from the end of the frame backwards.
    const size_t len = po->po_used_size - po->po_ack_offset;
    EXPECT_EQ(ack[0], 0x03);
    // Range count 0, first range 2 (packets 1 to 3), then ECT(0), ECT(1) and
    // CE counts of zero.
    ASSERT_GE(len, 5u);
    EXPECT_EQ(Bytes(ack + len - 5, ack + len), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00}));
}

// The ACK delay is measured on the connection's clock (the one an engine's
// monotonic_ts installs), not the system's.
TEST(FrameWriter, AckDelayIsReadFromTheInstalledClock) {
    kvr_test_clock clock(50000000);
    // Installs the clock for as long as the scope object lives. The clock is declared first and so
    // is destroyed last, after the scope that refers to it.
    kvr_test_clock_scope scope(clock);
    AckConn c({1, 2, 3});
    kvr_path_ctx_t *p = c.conn()->conn_initial_path;
    // Received 8000 microseconds before now, that is at 49992000. With exponent 3 the frame
    // carries 8000 / 8 = 1000 and the parser multiplies it back to 8000. A delay that is not a
    // multiple of 8 would come back rounded.
    p->path_send_ctl->ctl_largest_recv_time[KVR_PNS_APP_DATA] = clock.now() - 8000;
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    kvr_packet_in_t pi{};
    pi.buf = po->po_buf;
    pi.pos = po->po_buf + po->po_ack_offset;
    pi.last = po->po_buf + po->po_used_size;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
    kvr_frame_ctx_t ctx{};
    // Taken from the connection rather than written as a number, so that both sides keep using the
    // same unit if the fixture changes.
    ctx.peer_ack_delay_exponent = c.conn()->local_settings.ack_delay_exponent;
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&pi, &ctx, &ai), 0);
    EXPECT_EQ(ai.ack_delay, 8000u);
}

TEST(FrameWriter, InitialAckGoesInAnInitialPacketNeverAShortOne) {
    AckConn c({0}, KVR_PNS_INIT);
    kvr_path_ctx_t *p = c.conn()->conn_initial_path;
    // Assigned rather than added, which drops the 0-RTT and 1-RTT flag that AckConn set. Only the
    // Initial space is then due for an ACK.
    p->path_flag = KVR_PATH_FLAG_SHOULD_ACK_INIT;
    // A short-header packet is waiting at the head of the send list.
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *waiting = c.send();
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    // Each number space has its own ACKs and keys, so an ACK for Initial packets inside a 1-RTT
    // packet would be read as one for 1-RTT packets. The writer must open a packet of its own even
    // though this one has room.
    EXPECT_EQ(waiting->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_INIT);
    EXPECT_NE(po->po_frame_types & bit(KVR_FRAME_ACK), 0u);
}

TEST(FrameWriter, AckRidesOnAWaitingPacketOfItsTypeAndPath) {
    AckConn c({3});
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *waiting = c.send();
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    EXPECT_NE(waiting->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    // The count stays at one because the ACK used the free space of the waiting datagram packet
    // instead of opening another.
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    // Nothing left to acknowledge: a second run writes nothing.
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    // The first run cleared the path flag and the waiting count, and those are what make an ACK
    // due. Without that reset each run would write the same ACK again.
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
}

// By the time data is sent again its old ACK is out of date, so the copy made for the lost list
// must end where the ACK began. What the ACK brought with it has to go too: frame bit, largest
// number and path binding.
TEST(FrameWriter, LostCopyLosesItsAckAndLargestAck) {
    AckConn c({4});
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *po = c.send();
    // Remembered before the ACK is added, because it is the size the copy has to shrink back to.
    const uint32_t without_ack = po->po_used_size;
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    kvr_send_queue_copy_to_lost(po, c.q(), true);
    kvr_packet_out_t *copy = kvr_list_entry(c.q()->sndq_lost_packets.next, kvr_packet_out_t, po_list);
    EXPECT_EQ(copy->po_used_size, without_ack);
    EXPECT_EQ(copy->po_frame_types, bit(KVR_FRAME_DATAGRAM));
    EXPECT_EQ(copy->po_largest_ack, 0u);
    EXPECT_EQ(copy->po_path_flag, 0u);
    EXPECT_EQ(Bytes(copy->po_buf, copy->po_buf + copy->po_used_size), Bytes(po->po_buf, po->po_buf + without_ack));
    // The mark for having been sent again belongs to the origin. The copy must start without it,
    // or it would look like a packet that already has a copy of its own.
    EXPECT_NE(po->po_flag & KVR_POF_RETRANSED, 0u);
    EXPECT_EQ(copy->po_flag & KVR_POF_RETRANSED, 0u);
    kvr_packet_out_self_check(c.conn(), copy);
}

}  // namespace

// ---- connection IDs ----

namespace {

// A connection with an engine behind it: configuration, CID table, random
// source, and CID sets for paths 0 and 1.
struct CidConn : WriterConn {
    CidConn() {
        // Allocated zeroed, so the engine fields that this fixture does not fill are null or 0.
        // The ones the writers use are set below.
        engine_ = static_cast<kvr_engine_t *>(kvr_calloc(1, sizeof(kvr_engine_t)));
        config_ = kvr_config_t{};
        config_.cid_len = 8;
        config_.reset_token_keylen = 16;
        engine_->config = &config_;
        engine_->conns_hash = &table_;
        const unsigned char key[KVR_SIPHASH_KEY_SIZE] = {};
        kvr_str_hash_init(&table_, &kvr_default_allocator, 64, 0, key, nullptr);
        engine_->rand_generator = kvr_random_generator_create(nullptr);
        kvr_connection_t *c = conn();
        c->engine = engine_;
        // The sets start over from the base connection's path-0 IDs.
        kvr_destroy_cid_set(&c->scid_set);
        kvr_destroy_cid_set(&c->dcid_set);
        kvr_init_cid_set(&c->scid_set);
        kvr_init_cid_set(&c->dcid_set);
        // Paths 0 and 1 are the ones with an inner set. A request for another path, such as 7 in
        // FirstIdOfAPathTakesTheSetsNumber, has nowhere to put an ID and fails.
        for (uint64_t p : {0, 1}) {
            kvr_cid_set_add_path(&c->scid_set, p);
            kvr_cid_set_add_path(&c->dcid_set, p);
        }
        // The limit counts the IDs of a path that are in use as well as the spare ones. With
        // sequence 0 in use on path 0, a limit of 2 leaves room for exactly one new ID there.
        c->remote_settings.active_connection_id_limit = 2;
        // The ID in use: sequence 0, USED, on both sides.
        kvr_cid_t scid{};
        kvr_cid_set(&scid, reinterpret_cast<const unsigned char *>("\x50\x51\x52\x53\x54\x55\x56\x57"), 8);
        kvr_cid_set_insert_cid(&c->scid_set, &scid, KVR_CID_USED, 8, 0);
        // The ID in use is held both in the set and in user_scid, and the destination ID below
        // also in the path. These copies have to agree, and the retire test checks that they move
        // together.
        kvr_cid_copy(&c->scid_set.user_scid, &scid);
        kvr_cid_t dcid{};
        kvr_cid_set(&dcid, reinterpret_cast<const unsigned char *>("\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7"), 8);
        kvr_cid_set_insert_cid(&c->dcid_set, &dcid, KVR_CID_USED, 8, 0);
        kvr_cid_copy(&c->dcid_set.current_dcid, &dcid);
        kvr_cid_copy(&c->conn_initial_path->path_dcid, &dcid);
    }
    // The generator is reached through the engine, so the engine is freed last. The configuration
    // and the table are members of this object and still exist while this body runs.
    ~CidConn() {
        kvr_destroy_cid_set(&conn()->scid_set);
        kvr_destroy_cid_set(&conn()->dcid_set);
        kvr_str_hash_release(&table_);
        kvr_random_generator_destroy(engine_->rand_generator);
        kvr_free(engine_);
    }
    // Adds a spare destination ID, as if the peer had announced one. The first byte is chosen by
    // the caller so that a test can recognise the ID by cid_buf[0]; the other seven are the same
    // each time.
    void add_dcid(uint64_t seq, unsigned char first) {
        kvr_cid_t cid{};
        unsigned char b[8] = {first, 1, 2, 3, 4, 5, 6, 7};
        kvr_cid_set(&cid, b, 8);
        cid.cid_seq_num = seq;
        kvr_cid_set_insert_cid(&conn()->dcid_set, &cid, KVR_CID_UNUSED, 8, 0);
    }

    // Walks the chain of each bucket and counts the nodes. The constructor registers nothing in
    // the table, so the count is exactly the number of IDs that the writers under test registered
    // and did not take back.
    size_t table_entries() const {
        size_t n = 0;
        for (uint64_t b = 0; b < table_.count; b++) {
            for (const kvr_str_hash_node_t *node = table_.list[b]; node != nullptr; node = node->next) {
                n++;
            }
        }
        return n;
    }

    kvr_engine_t *engine_;
    kvr_config_t config_;
    kvr_str_hash_table_t table_{};
};

}  // namespace

// A new ID has to appear in three places: in the local set, in the engine's table so that incoming
// packets find the connection, and in the frame. The test takes the ID from the frame and looks
// for it in the other two.
TEST(FrameWriter, NewConnectionIdIsKeptRegisteredAndAnnounced) {
    CidConn c;
    ASSERT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), 0);
    kvr_packet_out_t *po = c.high();
    const Bytes f = payload(po);
    // Type, sequence 1, retire prior to 0, length 8, the ID, 16 token bytes.
    ASSERT_EQ(f.size(), 4u + 8u + 16u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x18, 0x01, 0x00, 0x08}));
    EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_NEW_CONNECTION_ID));
    EXPECT_EQ(po->po_new_cid_seq, 1u);
    EXPECT_EQ(po->po_new_cid_path, 0u);
    kvr_cid_t cid{};
    // The frame has 4 bytes of fields, then the 8-byte ID, then the token from byte 12 on. The
    // offsets work because sequence, retire prior to and length each fit one byte here.
    kvr_cid_set(&cid, f.data() + 4, 8);
    EXPECT_NE(kvr_cid_in_cid_set(&c.conn()->scid_set, &cid, 0), nullptr);
    EXPECT_EQ(kvr_find_conns_hash(c.engine_->conns_hash, cid.cid_buf, cid.cid_len), c.conn());
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 1);
    // The token is the one a stateless reset for this ID will carry.
    unsigned char token[KVR_STATELESS_RESET_TOKENLEN];
    // The expected token is computed anew from the ID and the configured key. A stateless reset is
    // sent when the connection's state is gone, so the token must be derivable from these two
    // alone.
    ASSERT_EQ(kvr_gen_reset_token(&cid, token, KVR_STATELESS_RESET_TOKENLEN, c.config_.reset_token_key, 16), 0);
    EXPECT_EQ(Bytes(f.begin() + 12, f.end()), Bytes(token, token + 16));

    // At the peer's limit nothing is kept or sent.
    EXPECT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), -KVR_EACTIVE_CID_LIMIT);
    // Sequence 0 in use plus the spare 1 make two, which is the limit, so the second call is
    // refused. The set and the packet count must be as before the call.
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 1);
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    // Raised, the next ID takes the next number.
    c.conn()->remote_settings.active_connection_id_limit = 3;
    ASSERT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), 0);
    EXPECT_EQ(c.high()->po_new_cid_seq, 2u);
}

// Covers the caller above the frame writer, which decides when and how many IDs are issued.
// Calling it too early is no error: it returns 0 and writes nothing.
TEST(FrameWriter, ConnectionIssuesSpareIdsOnlyOnceTheHandshakeIsConfirmed) {
    CidConn c;
    // With a limit of 4 there would be room for three spares next to the ID in use. The expected
    // two therefore come from the top-up rule and not from the peer's limit.
    c.conn()->remote_settings.active_connection_id_limit = 4;
    // Before confirmation nothing is issued.
    EXPECT_EQ(kvr_conn_try_add_new_conn_id(c.conn(), 0), 0);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 0);

    c.conn()->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
    ASSERT_EQ(kvr_conn_try_add_new_conn_id(c.conn(), 0), 0);
    // Topped up to two spares, each announced and reachable through the engine table.
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 2);
    std::vector<uint64_t> seqs;
    Bytes all;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &c.q()->sndq_send_packets_high_pri) {
        const Bytes f = payload(kvr_list_entry(pos, kvr_packet_out_t, po_list));
        // The payloads are joined before they are examined, so it does not matter whether the two
        // frames share a packet or have one each.
        all.insert(all.end(), f.begin(), f.end());
    }
    // Two NEW_CONNECTION_ID frames: sequences 1 and 2, each with its ID registered.
    ASSERT_EQ(all.size(), 2 * (4u + 8u + 16u));
    // Each frame is 4 + 8 + 16 = 28 bytes, so the loop goes from type byte to type byte. The
    // sequence is at offset 1 and the ID at offset 4.
    for (size_t off = 0; off < all.size(); off += 28) {
        EXPECT_EQ(all[off], 0x18);
        seqs.push_back(all[off + 1]);
        EXPECT_EQ(kvr_find_conns_hash(c.engine_->conns_hash, all.data() + off + 4, 8), c.conn());
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2}));
    // Enough spares: a second call issues nothing more.
    ASSERT_EQ(kvr_conn_try_add_new_conn_id(c.conn(), 0), 0);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 2);
}

TEST(FrameWriter, NewIdThatCannotBeAnnouncedIsNotKept) {
    CidConn c;
    // Room for the header but not for the frame.
    c.conn()->pkt_out_size = 20;
    // The short header takes 13 of the 20 bytes and leaves 7, far less than the 28 of the frame.
    // By then the ID has been generated, so the failure has to undo whatever was already done with
    // it.
    EXPECT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), -KVR_ENOBUF);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 0);
    // An entry left behind here would point at the connection for an ID that the peer has never
    // heard of. The same goes for the set, where it would use up part of the peer's limit.
    EXPECT_EQ(c.table_entries(), 0u);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    // The next ID takes the number the failed one would have had.
    c.conn()->pkt_out_size = 1200;
    ASSERT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), 0);
    // Sequence numbers must have no gaps that the peer could wait for, so the failed attempt gives
    // its number back.
    EXPECT_EQ(c.high()->po_new_cid_seq, 1u);
    EXPECT_EQ(c.table_entries(), 1u);
}

// Sequence numbers are counted per path. Path 0 starts at 1 in the tests above because number 0 is
// in use, but nothing has been issued on path 1, so its first ID is number 0.
TEST(FrameWriter, FirstIdOfAPathTakesTheSetsNumber) {
    CidConn c;
    ASSERT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 1), 0);
    kvr_packet_out_t *po = c.high();
    // MP_NEW_CONNECTION_ID: 4-byte type, path 1, sequence 0, retire prior to 0, length 8.
    EXPECT_EQ(Bytes(po->po_payload, po->po_payload + 8), (Bytes{0x95, 0x22, 0x8c, 0x09, 0x01, 0x00, 0x00, 0x08}));
    EXPECT_EQ(po->po_new_cid_seq, 0u);
    EXPECT_EQ(po->po_new_cid_path, 1u);
    EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_MP_NEW_CONNECTION_ID));
    ASSERT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 1), 0);
    EXPECT_EQ(c.high()->po_new_cid_seq, 1u);
    // No set was added for path 7, and this is an error of its own, different from the one for a
    // reached limit.
    EXPECT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 7), -KVR_EGENERATE_CID);
}

// Retiring the ID in use needs a replacement first, since each packet must carry some destination
// ID. The frame still names the old sequence number while the connection already uses the new ID.
TEST(FrameWriter, RetiringTheIdInUseMovesToTheNextOne) {
    CidConn c;
    // No spare destination ID: refused, nothing written.
    EXPECT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 0), -KVR_ECONN_NO_AVAIL_CID);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    c.add_dcid(1, 0xe0);
    // The packet's frame names sequence 0, and the spare e0 with sequence 1 takes over. Both the
    // connection's current ID and the path's own copy have to change.
    ASSERT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 0), 0);
    EXPECT_EQ(payload(c.high()), (Bytes{0x19, 0x00}));
    EXPECT_EQ(c.conn()->dcid_set.current_dcid.cid_buf[0], 0xe0);
    EXPECT_EQ(c.conn()->conn_initial_path->path_dcid.cid_seq_num, 1u);
    // An ID no path uses is retired as it is.
    ASSERT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 5), 0);
    EXPECT_EQ(payload(c.high()), (Bytes{0x19, 0x05}));
    EXPECT_EQ(c.conn()->dcid_set.current_dcid.cid_buf[0], 0xe0);
    // Per path, with its 4-byte type.
    ASSERT_EQ(kvr_write_mp_retire_conn_id_frame_to_packet(c.conn(), 3, 1), 0);
    // The call takes the sequence number 3 before the path 1, but the frame has the path first and
    // then the number.
    EXPECT_EQ(payload(c.high()), (Bytes{0x95, 0x22, 0x8c, 0x0a, 0x01, 0x03}));
}

// kvr_write_packet finds room for a frame: it returns a packet that is already open when type and
// space allow it, and opens a new one with its header written otherwise. The comparisons below
// vary one condition at a time.
TEST(FrameWriter, WritePacketReusesAPartlyFilledPacket) {
    AckConn c({1});
    kvr_packet_out_t *po = kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 30);
    ASSERT_NE(po, nullptr);
    EXPECT_GT(po->po_used_size, 0u);  // header written
    // The generator writes the byte and returns how many it wrote, but does not move po_used_size.
    // That is the caller's part, and without it the next frame would overwrite this one.
    const int n = kvr_gen_ping_frame(po);
    ASSERT_EQ(n, 1);
    po->po_used_size += 1;
    EXPECT_EQ(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 30), po);
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_HSK, 30), po);
    // Room is what counts; then an ACK closes the packet.
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 2000), po);
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    // One byte would fit easily, but the ACK has to remain the last of the ordinary frames, so the
    // packet is no longer offered.
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 1), po);
}

// ---- stream frames ----

namespace {

using kvr_test::make_stream;

const Bytes kAbc = {'a', 'b', 'c'};

// The frame bytes from a record's type byte to the packet's end.
Bytes from(const kvr_packet_out_t *po, uint32_t offset) { return Bytes(po->po_buf + offset, po->po_buf + po->po_used_size); }

}  // namespace

// Checks a stream write at all the places it leaves a trace: the frame bytes, the record in the
// packet, the stream's offset and flags, and the connection's flow control. Retransmission and ACK
// handling work from the record, so it has to match the bytes.
TEST(FrameWriter, StreamFrameBytesRecordAndCounters) {
    struct Case {
        const char *name;
        uint64_t send_offset;
        bool high_pri;
        // KVR_PTYPE_NUM stands for no type in particular and leaves the choice to the connection's
        // state, which in this fixture gives a short header.
        kvr_pkt_type_t type;  // asked for
        bool fin;
        Bytes data;
        kvr_pkt_type_t got_type;
        Bytes frame;
        bool fin_write;
        bool length_field;  // a 2-byte Length is recorded
    };
    // The type byte is 08 plus 01 for FIN, 02 for a Length and 04 for an offset field. Offset 0 is
    // left out, giving 0a; data at offset 1 with FIN sets all three and gives 0f. Offset 64 no
    // longer fits a one-byte varint and is written as 40 40.
    const Case cases[] = {
        {"offset 0", 0, false, KVR_PTYPE_SHORT_HEADER, false, kAbc, KVR_PTYPE_SHORT_HEADER,
         {0x0a, 0x04, 0x40, 0x03, 'a', 'b', 'c'}, false, true},
        {"offset 1 with FIN", 1, false, KVR_PTYPE_SHORT_HEADER, true, kAbc, KVR_PTYPE_SHORT_HEADER,
         {0x0f, 0x04, 0x01, 0x40, 0x03, 'a', 'b', 'c'}, true, true},
        {"offset 64 takes two bytes", 64, false, KVR_PTYPE_SHORT_HEADER, false, kAbc, KVR_PTYPE_SHORT_HEADER,
         {0x0e, 0x04, 0x40, 0x40, 0x40, 0x03, 'a', 'b', 'c'}, false, true},
        {"FIN alone has a 1-byte Length of 0", 0, false, KVR_PTYPE_SHORT_HEADER, true, {}, KVR_PTYPE_SHORT_HEADER,
         {0x0b, 0x04, 0x00}, true, false},
        {"type of the state", 0, false, KVR_PTYPE_NUM, false, kAbc, KVR_PTYPE_SHORT_HEADER,
         {0x0a, 0x04, 0x40, 0x03, 'a', 'b', 'c'}, false, true},
        {"0-RTT", 0, false, KVR_PTYPE_0RTT, false, kAbc, KVR_PTYPE_0RTT, {0x0a, 0x04, 0x40, 0x03, 'a', 'b', 'c'},
         false, true},
        {"high priority", 0, true, KVR_PTYPE_SHORT_HEADER, false, kAbc, KVR_PTYPE_SHORT_HEADER,
         {0x0a, 0x04, 0x40, 0x03, 'a', 'b', 'c'}, false, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        // Starting at 100 instead of 0 shows that the writer adds to the connection's total and
        // does not overwrite it.
        c.conn()->conn_flow_ctl.fc_data_sent = 100;
        kvr_stream_t s = make_stream(4, tc.high_pri);
        s.stream_send_offset = tc.send_offset;
        // Filled with a value that no case expects, so a writer that forgets to set its output is
        // noticed.
        size_t written = 99;
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, tc.type, tc.fin, tc.data.data(), tc.data.size(),
                                                   &written),
                  0);
        // Stream data stays on its stream's list.
        kvr_packet_out_t *po = tc.high_pri ? c.high() : c.send();
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(c.q()->sndq_packets_used, 1u);
        EXPECT_EQ(po->po_pkt.pkt_type, tc.got_type);
        EXPECT_EQ(payload(po), tc.frame);
        EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_STREAM));
        EXPECT_EQ(po->po_flag & KVR_POF_STREAM_NO_LEN, 0u);
        EXPECT_EQ(written, tc.data.size());
        EXPECT_EQ(s.stream_send_offset, tc.send_offset + tc.data.size());
        EXPECT_EQ(c.conn()->conn_flow_ctl.fc_data_sent, 100 + tc.data.size());
        EXPECT_EQ(po->po_stream_id, 4u);
        // The packet keeps the offset behind its data, the record the offset where the data
        // begins. For three bytes written at offset 1 these are 4 and 1.
        EXPECT_EQ(po->po_stream_offset, s.stream_send_offset);
        EXPECT_EQ((s.stream_flag & KVR_STREAM_FLAG_FIN_WRITE) != 0, tc.fin_write);
        EXPECT_EQ(s.stream_stats.local_fin_write_time != 0, tc.fin_write);
        // The first write is stamped for each case, while the FIN time above is set just when a
        // FIN really went into the packet.
        EXPECT_NE(s.stream_stats.first_write_time, 0u);
        ASSERT_EQ(po->po_stream_frames_idx, 1u);
        const kvr_po_stream_frame_t &r = po->po_stream_frames[0];
        EXPECT_EQ(r.ps_stream_id, 4u);
        EXPECT_EQ(r.ps_offset, tc.send_offset);
        EXPECT_EQ(r.ps_length, tc.data.size());
        EXPECT_EQ(r.ps_is_used, 1);
        EXPECT_EQ(r.ps_has_fin, tc.fin_write ? 1 : 0);
        EXPECT_EQ(r.ps_is_reset, 0);
        // The type offset counts from po_buf, not from the payload, so the header is included in
        // it. From there to the packet's end must be exactly this one frame.
        EXPECT_EQ(from(po, r.ps_type_offset), tc.frame);
        if (tc.length_field) {
            // Length is kept two bytes wide, 40 being the prefix for a 2-byte varint with a small
            // value. The wider field is what lets a later write enlarge the frame without moving
            // its data.
            EXPECT_EQ(po->po_buf[r.ps_length_offset], 0x40);
            EXPECT_EQ(po->po_buf[r.ps_length_offset + 1], tc.data.size());
        } else {
            // 0 can stand for no such field because offset 0 is the first header byte, where a
            // Length can never be. The lone FIN has a one-byte Length that is not recorded.
            EXPECT_EQ(r.ps_length_offset, 0u);
        }
    }
}

// Writes 3000 bytes in pieces and parses the packets back. It covers both directions a write can
// take: joining the frame that ends where the new data begins, and spilling into further packets.
TEST(FrameWriter, StreamDataSplitsAcrossPacketsAndAppendsWithinOne) {
    WriterConn c;
    kvr_stream_t s = make_stream(8);
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); i++) {
        // Multiplying by 7 gives 256 different byte values in a row before the pattern repeats, so
        // data that is shifted, swapped or written twice fails the final comparison.
        data[i] = static_cast<unsigned char>(i * 7);
    }
    // Two small writes land in one frame whose Length is their sum.
    size_t written = 0;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, data.data(), 10, &written), 0);
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, data.data() + 10, 20,
                                               &written),
              0);
    kvr_packet_out_t *first = c.send();
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    ASSERT_EQ(first->po_stream_frames_idx, 1u);
    EXPECT_EQ(first->po_stream_frames[0].ps_length, 30u);
    // The second write changed the Length from 10 to 30 in place. Stream 8 at offset 0 still has a
    // single frame with a single type byte.
    EXPECT_EQ(Bytes(first->po_payload, first->po_payload + 4), (Bytes{0x0a, 0x08, 0x40, 30}));

    // The rest, with FIN, the way the stream layer writes it: as much as fits.
    size_t off = 30;
    while (off < data.size()) {
        // FIN is asked for on each pass, but the writer may set it only when the last byte fits as
        // well. Otherwise the stream would end too early at the peer, which the parsing loop below
        // checks.
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, true, data.data() + off,
                                                   data.size() - off, &written),
                  0);
        // Without progress this loop would never end, so a write of 0 bytes that reports success
        // stops the test.
        ASSERT_GT(written, 0u);
        off += written;
    }
    EXPECT_EQ(s.stream_send_offset, data.size());
    EXPECT_NE(s.stream_flag & KVR_STREAM_FLAG_FIN_WRITE, 0u);
    EXPECT_EQ(c.conn()->conn_flow_ctl.fc_data_sent, data.size());

    // The peer reads the packets back into the same bytes, FIN on the last only.
    Bytes got;
    size_t packets = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &c.q()->sndq_send_packets) {
        kvr_packet_out_t *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
        packets++;
        EXPECT_LE(po->po_used_size, po->po_buf_size);
        ASSERT_EQ(po->po_stream_frames_idx, 1u);
        kvr_packet_in_t pi{};
        pi.buf = po->po_buf;
        pi.pos = po->po_payload;
        pi.last = po->po_buf + po->po_used_size;
        kvr_frame_ctx_t ctx{};
        // Stream 8 is a bidirectional stream opened by the client, so the data is read back in the
        // role of the server.
        ctx.is_server = true;
        kvr_stream_frame_t f{};
        kvr_stream_id_t sid = 0;
        ASSERT_EQ(kvr_parse_stream_frame(&pi, &ctx, &f, &sid), 0);
        EXPECT_EQ(pi.pos, pi.last);
        EXPECT_EQ(sid, 8u);
        // Compares each packet's offset with the bytes collected so far, which shows that the
        // packets stand on the list in stream order without a gap or an overlap.
        EXPECT_EQ(f.data_offset, got.size());
        EXPECT_EQ(f.data_offset, po->po_stream_frames[0].ps_offset);
        got.insert(got.end(), f.data, f.data + f.data_length);
        EXPECT_EQ(f.fin, got.size() == data.size());
        // The parser hands over its own copy of the data, and freeing it is the caller's job.
        kvr_free(f.data);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(packets, 3u);
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
}

// A packet has a fixed number of stream records, and a frame without a record could not be tracked
// for loss or ACK. The fourth separate frame must therefore open a new packet even though there is
// plenty of room.
TEST(FrameWriter, StreamRecordsStopAtThreePerPacket) {
    WriterConn c;
    kvr_stream_t s = make_stream(4);
    size_t written = 0;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written), 0);
    kvr_packet_out_t *po = c.send();
    // Data that does not continue the last frame starts a record of its own.
    for (uint32_t n = 2; n <= 3; n++) {
        // Moving the offset makes the new data start behind a gap, so it cannot extend the
        // previous frame. The records begin at 0, then 3 + 100 = 103, then 106 + 100 = 206, which
        // is 103 * (n - 1).
        s.stream_send_offset += 100;
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written),
                  0);
        EXPECT_EQ(c.send(), po);
        ASSERT_EQ(po->po_stream_frames_idx, n);
        EXPECT_EQ(po->po_stream_frames[n - 1].ps_offset, 103u * (n - 1));
    }
    // A fourth goes to a new packet.
    s.stream_send_offset += 100;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written), 0);
    EXPECT_NE(c.send(), po);
    EXPECT_EQ(po->po_stream_frames_idx, 3u);
    EXPECT_EQ(c.send()->po_stream_frames_idx, 1u);
    // Another stream never joins the packet of this one.
    kvr_stream_t other = make_stream(8);
    kvr_packet_out_t *last = c.send();
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &other, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written),
              0);
    // One packet holds frames of one stream, so the other stream gets a new packet although the
    // last one has a single record and room to spare.
    EXPECT_NE(c.send(), last);
}

// A STREAM frame without a Length runs to the end of its packet. Whatever were added behind it
// would be read as stream data, so the packet has to be closed for good once such a frame is in.
TEST(FrameWriter, StreamFrameWithoutLengthEndsThePacket) {
    WriterConn c;
    kvr_stream_t s = make_stream(4);
    size_t written = 0;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written), 0);
    kvr_packet_out_t *po = c.send();
    // Room for type, stream ID and offset only: a FIN at offset 50 goes
    // without Length.
    po->po_buf_size = po->po_used_size + 3;
    // The generator drops the Length when just the other fields fit. 0d is 08 with FIN and offset
    // but without the 02 for Length, followed by stream 4 and offset 50, which is 32 in hex.
    const int n = kvr_gen_stream_frame(po, 4, 50, true, nullptr, 0, &written);
    ASSERT_EQ(n, 3);
    po->po_used_size += n;
    EXPECT_NE(po->po_flag & KVR_POF_STREAM_NO_LEN, 0u);
    EXPECT_EQ(Bytes(po->po_buf + po->po_used_size - 3, po->po_buf + po->po_used_size), (Bytes{0x0d, 0x04, 0x32}));
    kvr_packet_out_self_check(c.conn(), po);
    // With room again nothing follows it: no stream data, no ACK, no
    // control frame.
    po->po_buf_size = 1200;
    // The new data begins exactly where the last frame ends, which would normally let it join. The
    // refusal therefore has to come from the missing Length and not from a mismatch of offsets.
    s.stream_send_offset = 50;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written), 0);
    EXPECT_NE(c.send(), po);
    EXPECT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), -KVR_ENOBUF);
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 10), po);
    // The last three bytes are compared once more after all attempts, so a writer that wrote first
    // and refused afterwards would be caught.
    EXPECT_EQ(Bytes(po->po_buf + po->po_used_size - 3, po->po_buf + po->po_used_size), (Bytes{0x0d, 0x04, 0x32}));
}

TEST(FrameWriter, StreamFrameFailureGivesThePacketBack) {
    WriterConn c;
    kvr_stream_t s = make_stream(4);
    // A send offset the encoder cannot carry.
    s.stream_send_offset = uint64_t{1} << 62;
    // Seeded with a value other than 0 to show that the failed call resets the output. A varint
    // ends at 2^62 - 1, so the offset 2^62 is the first that cannot be encoded.
    size_t written = 7;
    EXPECT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written),
              -KVR_EPARAM);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    // The failed write must not use up connection credit either, or the connection would stop
    // sending before the peer's limit is reached.
    EXPECT_EQ(c.conn()->conn_flow_ctl.fc_data_sent, 0u);
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
    // No header, no packet.
    c.conn()->dcid_set.current_dcid.cid_len = 200;
    s.stream_send_offset = 0;
    EXPECT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written),
              -KVR_EWRITE_PKT);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    EXPECT_EQ(s.stream_send_offset, 0u);
}

// With the rate limit enabled, the first write on a client's bidirectional stream sizes the
// receive window and announces it in a control packet. The window is rate times round trip, held
// between the initial window and 16 MiB, and the announced limit adds what has already been read.
TEST(FrameWriter, RateLimitedStreamAnnouncesItsWindowBeforeItsFirstData) {
    struct Case {
        const char *name;
        uint64_t rate;
        kvr_usec_t srtt;
        uint64_t can_recv;  // limit already announced
        uint64_t window;
        uint64_t limit;  // 0: nothing announced
        Bytes frame;
    };
    const uint64_t mib16 = KVR_MAX_STREAM_WINDOW;
    // In the first case 10000000 bytes per second over 0.2 seconds give 2000000, and 50 bytes read
    // make the limit 2000050, or 1e84b2 in hex, sent as 80 1e 84 b2. In the second the product is
    // 1 byte, so the initial window of 65536 applies.
    const Case cases[] = {
        {"rate times RTT", 10000000, 200000, 1000, 2000000, 2000000 + 50, {0x11, 0x00, 0x80, 0x1e, 0x84, 0xb2}},
        {"at least the initial window", 1000, 1000, 1000, 65536, 65536 + 50, {0x11, 0x00, 0x80, 0x01, 0x00, 0x32}},
        {"at most 16 MiB", uint64_t{1} << 40, 1000000, 1000, mib16, mib16 + 50, {0x11, 0x00, 0x81, 0x00, 0x00, 0x32}},
        {"no rate: 16 MiB", 0, 0, 1000, mib16, mib16 + 50, {0x11, 0x00, 0x81, 0x00, 0x00, 0x32}},
        {"enough credit already", 0, 0, mib16 + 50, mib16, 0, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        c.conn()->conn_settings.enable_stream_rate_limit = 1;
        c.conn()->conn_settings.init_recv_window = 65536;
        c.conn()->conn_initial_path->path_state = KVR_PATH_STATE_ACTIVE;
        c.conn()->conn_initial_path->path_send_ctl->ctl_srtt = tc.srtt;
        // A slower path that is not ACTIVE does not count.
        c.path(1)->path_state = KVR_PATH_STATE_CLOSING;
        // If the closing path counted, its round trip of 2 seconds would give 20000000 in the
        // first case, which is above 16 MiB and would be cut to it. The expected 2000000 shows
        // that the active path was used.
        c.path(1)->path_send_ctl->ctl_srtt = 10 * tc.srtt;
        kvr_stream_t s = make_stream(0);
        s.recv_rate_bytes_per_sec = tc.rate;
        s.stream_flow_ctl.fc_max_stream_data_can_recv = tc.can_recv;
        // The limit in MAX_STREAM_DATA is an absolute offset, so the window has to be counted from
        // the read position and not from 0.
        s.stream_data_in.next_read_offset = 50;
        size_t written = 0;
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3,
                                                   &written),
                  0);
        EXPECT_EQ(s.stream_flow_ctl.fc_stream_recv_window_size, tc.window);
        kvr_packet_out_t *ctl = c.high();
        if (tc.limit == 0) {
            EXPECT_EQ(ctl, nullptr);
            // The window size is still set, but a limit that is no higher than the one already
            // announced tells the peer nothing, so no frame goes out and the old value stays.
            EXPECT_EQ(s.stream_flow_ctl.fc_max_stream_data_can_recv, tc.can_recv);
            continue;
        }
        ASSERT_NE(ctl, nullptr);
        EXPECT_EQ(s.stream_flow_ctl.fc_max_stream_data_can_recv, tc.limit);
        EXPECT_EQ(ctl->po_frame_types, bit(KVR_FRAME_MAX_STREAM_DATA));
        EXPECT_EQ(payload(ctl), tc.frame);
        // Sent data switches it off.
        kvr_packet_out_t *data = c.send();
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3,
                                                   &written),
                  0);
        // The last control packet is still the one from before, so the second write announced
        // nothing. The data itself joined the packet that was already open.
        EXPECT_EQ(c.high(), ctl);
        EXPECT_EQ(c.send(), data);
    }
    // Only the client's own bidirectional streams are sized this way.
    WriterConn c;
    c.conn()->conn_settings.enable_stream_rate_limit = 1;
    // Stream 2 is a unidirectional stream of the client, on which it receives nothing, so a
    // receive window would have no meaning.
    kvr_stream_t uni = make_stream(2);
    size_t written = 0;
    ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &uni, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3, &written),
              0);
    EXPECT_EQ(uni.stream_flow_ctl.fc_stream_recv_window_size, 0u);
    EXPECT_EQ(c.high(), nullptr);
}

// The two levels mark different things. On the connection level the packet itself gets
// KVR_POF_USE_FEC; on the stream level the packet has no such flag, and the stream counts it as a
// symbol and remembers the first and the last one.
TEST(FrameWriter, StreamPacketsAreMarkedForFec) {
    struct Case {
        const char *name;
        uint8_t level;
        kvr_fec_schemes_e scheme;
        uint8_t blk_mode;
        bool stream_fec;
        uint32_t flags;
        // The packet takes over the stream's block mode for the packet mask scheme only. With XOR
        // the packet is protected all the same, but its mode stays 0.
        uint8_t po_blk_mode;
        uint32_t symbols;
    };
    const Case cases[] = {
        {"connection level, packet mask", KVR_FEC_CONN_LEVEL, KVR_PACKET_MASK_CODE, 3, false, KVR_POF_USE_FEC, 3, 0},
        {"connection level, XOR", KVR_FEC_CONN_LEVEL, KVR_XOR_CODE, 3, false, KVR_POF_USE_FEC, 0, 0},
        {"block mode 1 stays unprotected", KVR_FEC_CONN_LEVEL, KVR_PACKET_MASK_CODE, 1, false, 0, 0, 0},
        {"no encoder", KVR_FEC_CONN_LEVEL, static_cast<kvr_fec_schemes_e>(0), 3, false, 0, 0, 0},
        {"stream level", KVR_FEC_STREAM_LEVEL, KVR_PACKET_MASK_CODE, 3, true, 0, 0, 1},
        {"stream level without the stream's FEC", KVR_FEC_STREAM_LEVEL, KVR_PACKET_MASK_CODE, 3, false, 0, 0, 0},
        {"stream level needs packet mask", KVR_FEC_STREAM_LEVEL, KVR_XOR_CODE, 3, true, 0, 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        c.conn()->conn_settings.fec_level = tc.level;
        c.conn()->conn_settings.fec_params.fec_encoder_scheme = tc.scheme;
        kvr_stream_t s = make_stream(4);
        s.stream_fec_blk_mode = tc.blk_mode;
        s.stream_fec_ctl.enable_fec = tc.stream_fec;
        size_t written = 0;
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3,
                                                   &written),
                  0);
        kvr_packet_out_t *po = c.send();
        EXPECT_EQ(po->po_flag, tc.flags);
        EXPECT_EQ(po->po_stream_fec_blk_mode, tc.po_blk_mode);
        // A symbol is a packet and not a write, so the count has to be the same before and after
        // the second write below, which lands in the same packet.
        EXPECT_EQ(s.stream_fec_ctl.stream_fec_syb_num, tc.symbols);
        // A second write into the same packet is the same symbol.
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, kAbc.data(), 3,
                                                   &written),
                  0);
        ASSERT_EQ(c.send(), po);
        EXPECT_EQ(s.stream_fec_ctl.stream_fec_syb_num, tc.symbols);
        EXPECT_EQ(s.stream_fec_ctl.stream_fec_head_packet, tc.symbols != 0 ? po : nullptr);
        EXPECT_EQ(s.stream_fec_ctl.stream_fec_tail_packet, tc.symbols != 0 ? po : nullptr);
    }
    // Each new packet of the stream extends the run from head to tail.
    WriterConn c;
    c.conn()->conn_settings.fec_level = KVR_FEC_STREAM_LEVEL;
    c.conn()->conn_settings.fec_params.fec_encoder_scheme = KVR_PACKET_MASK_CODE;
    kvr_stream_t s = make_stream(4);
    s.stream_fec_ctl.enable_fec = true;
    // 2000 bytes are too much for one packet and fit in two, so the run gets a head and a tail
    // that differ.
    static const unsigned char big[2000] = {};
    size_t off = 0;
    while (off < sizeof big) {
        size_t written = 0;
        ASSERT_EQ(kvr_write_stream_frame_to_packet(c.conn(), &s, KVR_PTYPE_SHORT_HEADER, false, big + off,
                                                   sizeof big - off, &written),
                  0);
        off += written;
    }
    EXPECT_EQ(s.stream_fec_ctl.stream_fec_syb_num, 2u);
    EXPECT_EQ(s.stream_fec_ctl.stream_fec_head_packet, kvr_list_entry(c.q()->sndq_send_packets.next, kvr_packet_out_t, po_list));
    EXPECT_EQ(s.stream_fec_ctl.stream_fec_tail_packet, c.send());
}

// ---- resets and STOP_SENDING ----

namespace {

// A client whose resumed session has its 0-RTT write keys.
struct EarlyKeys {
    // Sets up just what the choice of a 0-RTT packet looks at: the mark for a resumed session and
    // a crypto object with write keys at the 0-RTT level. The 32-byte secret matches the hash size
    // of the cipher suite.
    EarlyKeys() {
        tls.resumption = KVR_TRUE;
        crypto = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, nullptr);
        const uint8_t secret[32] = {7};
        kvr_crypto_derive_keys(crypto, secret, sizeof secret, KVR_KEY_TYPE_TX_WRITE);
        tls.crypto[KVR_ENC_LEV_0RTT] = crypto;
    }
    ~EarlyKeys() { kvr_crypto_destroy(crypto); }
    kvr_tls_t tls{};
    kvr_crypto_t *crypto;
};

// The order must match the array in only_packet, which is indexed by the number of the enumerator.
enum class where { send, buffered, high };

// Checks that the packet is on the expected list and on no other, then returns it. When the
// expected list is empty the result is null, so callers assert on it before they use it.
kvr_packet_out_t *only_packet(WriterConn &c, where w) {
    kvr_list_head_t *lists[] = {&c.q()->sndq_send_packets, &c.q()->sndq_buff_1rtt_packets,
                                &c.q()->sndq_send_packets_high_pri};
    kvr_packet_out_t *found = nullptr;
    for (int i = 0; i < 3; i++) {
        const size_t want = i == static_cast<int>(w) ? 1 : 0;
        EXPECT_EQ(list_len(lists[i]), want) << "list " << i;
        if (want == 1 && !kvr_list_empty(lists[i])) {
            found = kvr_list_entry(lists[i]->next, kvr_packet_out_t, po_list);
        }
    }
    return found;
}

}  // namespace

// Resets and STOP_SENDING have three ways to go: into 1-RTT when that is allowed, into 0-RTT when
// early keys exist, or onto the buffer list until 1-RTT keys arrive. A reliable reset skips the
// second way and waits.
TEST(FrameWriter, StreamControlFramesChooseTheirPacketAndList) {
    enum state { one_rtt, early, no_keys, no_keys_dcid_ok };
    struct Case {
        const char *name;
        state st;
        std::function<kvr_int_t(WriterConn &, kvr_stream_t &)> write;
        kvr_pkt_type_t type;
        where list;
        // A buffered packet is marked when the destination ID is not final yet, because its header
        // was built with an ID that may still change. With KVR_CONN_FLAG_DCID_OK set the mark is
        // not needed.
        uint32_t flags;
        Bytes frame;
        kvr_frame_type_t frame_bit;
    };
    auto reset = [](WriterConn &c, kvr_stream_t &s) { return kvr_write_reset_stream_to_packet(c.conn(), &s, 5, 100); };
    auto reset_at = [](WriterConn &c, kvr_stream_t &s) {
        return kvr_write_reset_stream_at_to_packet(c.conn(), &s, 5, 100, 60);
    };
    auto stop = [](WriterConn &c, kvr_stream_t &s) { return kvr_write_stop_sending_to_packet(c.conn(), &s, 9); };
    // Type 04, stream 4, error 5 and the final size 100 as 40 64. The reliable form below has type
    // 24 and adds the reliable size 60, which is 3c.
    const Bytes reset_bytes = {0x04, 0x04, 0x05, 0x40, 0x64};
    const Bytes reset_at_bytes = {0x24, 0x04, 0x05, 0x40, 0x64, 0x3c};
    const Bytes stop_bytes = {0x05, 0x04, 0x09};
    const Case cases[] = {
        {"reset in 1-RTT", one_rtt, reset, KVR_PTYPE_SHORT_HEADER, where::send, 0, reset_bytes,
         KVR_FRAME_RESET_STREAM},
        {"reset in 0-RTT", early, reset, KVR_PTYPE_0RTT, where::send, 0, reset_bytes, KVR_FRAME_RESET_STREAM},
        {"reset waits for 1-RTT keys", no_keys, reset, KVR_PTYPE_SHORT_HEADER, where::buffered,
         KVR_POF_DCID_NOT_DONE, reset_bytes, KVR_FRAME_RESET_STREAM},
        {"reset waits, DCID settled", no_keys_dcid_ok, reset, KVR_PTYPE_SHORT_HEADER, where::buffered, 0,
         reset_bytes, KVR_FRAME_RESET_STREAM},
        {"reliable reset in 1-RTT", one_rtt, reset_at, KVR_PTYPE_SHORT_HEADER, where::send, 0, reset_at_bytes,
         KVR_FRAME_RESET_STREAM_AT},
        {"reliable reset never in 0-RTT", early, reset_at, KVR_PTYPE_SHORT_HEADER, where::buffered,
         KVR_POF_DCID_NOT_DONE, reset_at_bytes, KVR_FRAME_RESET_STREAM_AT},
        {"stop sending in 1-RTT", one_rtt, stop, KVR_PTYPE_SHORT_HEADER, where::send, 0, stop_bytes,
         KVR_FRAME_STOP_SENDING},
        {"stop sending in 0-RTT", early, stop, KVR_PTYPE_0RTT, where::send, 0, stop_bytes, KVR_FRAME_STOP_SENDING},
        {"stop sending waits for 1-RTT keys", no_keys, stop, KVR_PTYPE_SHORT_HEADER, where::buffered,
         KVR_POF_DCID_NOT_DONE, stop_bytes, KVR_FRAME_STOP_SENDING},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        EarlyKeys keys;
        kvr_connection_t *conn = c.conn();
        conn->conn_type = KVR_CONN_TYPE_CLIENT;
        // The common start is a client that has sent its first packet and can send neither 1-RTT
        // nor 0-RTT. The switch then adds what the case has, so no_keys needs nothing more.
        conn->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
        conn->conn_flag = 0;
        switch (tc.st) {
            case one_rtt:
                conn->conn_flag = KVR_CONN_FLAG_CAN_SEND_1RTT;
                conn->conn_state = KVR_CONN_STATE_ESTABED;
                break;
            case early:
                // The connection borrows an object that lives on this stack frame, which is why
                // the pointer is cleared again at the end of the loop body.
                conn->tls = &keys.tls;
                break;
            case no_keys:
                break;
            case no_keys_dcid_ok:
                conn->conn_flag = KVR_CONN_FLAG_DCID_OK;
                break;
        }
        kvr_stream_t s = make_stream(4);
        ASSERT_EQ(tc.write(c, s), 0);
        kvr_packet_out_t *po = only_packet(c, tc.list);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(c.q()->sndq_packets_used, 1u);
        EXPECT_EQ(po->po_pkt.pkt_type, tc.type);
        EXPECT_EQ(payload(po), tc.frame);
        EXPECT_EQ(po->po_frame_types, bit(tc.frame_bit));
        EXPECT_EQ(po->po_flag, tc.flags);
        const bool zero_rtt = tc.type == KVR_PTYPE_0RTT;
        // Use of 0-RTT is recorded on the connection and on the stream, so that both can react if
        // the server rejects the early data. A frame waiting for 1-RTT must leave neither mark.
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT) != 0, zero_rtt);
        EXPECT_EQ((s.stream_flag & KVR_STREAM_FLAG_HAS_0RTT) != 0, zero_rtt);
        // keys was declared after the connection and is destroyed before it. Without this line the
        // connection's teardown would find a pointer to an object that no longer exists.
        conn->tls = nullptr;
    }
}

TEST(FrameWriter, ResetsRecordTheirFrameAndTheStreamsState) {
    WriterConn c;
    c.conn()->conn_flag = KVR_CONN_FLAG_CAN_SEND_1RTT;
    kvr_stream_t s = make_stream(4);
    // DATA_SENT is the last state in which a reset still makes sense: all data is out, but the
    // peer has not confirmed it. The write moves the stream on to RESET_SENT.
    s.stream_state_send = KVR_SEND_STREAM_ST_DATA_SENT;
    ASSERT_EQ(kvr_write_reset_stream_to_packet(c.conn(), &s, 5, 100), 0);
    kvr_packet_out_t *po = c.send();
    ASSERT_EQ(po->po_stream_frames_idx, 1u);
    const kvr_po_stream_frame_t &r = po->po_stream_frames[0];
    EXPECT_EQ(r.ps_stream_id, 4u);
    EXPECT_EQ(r.ps_is_used, 1);
    EXPECT_EQ(r.ps_is_reset, 1);
    EXPECT_EQ(r.ps_is_reset_at, 0);
    EXPECT_EQ(r.ps_length, 0u);
    EXPECT_EQ(po->po_buf[r.ps_type_offset], 0x04);
    EXPECT_EQ(s.stream_state_send, KVR_SEND_STREAM_ST_RESET_SENT);
    EXPECT_EQ(s.stream_err, 5u);
    EXPECT_EQ(s.reset_at.send_error, 5u);
    const kvr_usec_t first_reset = s.stream_stats.app_reset_time;
    EXPECT_NE(first_reset, 0u);
    // Past DATA_SENT nothing more is written.
    for (kvr_send_stream_state_t st :
         {KVR_SEND_STREAM_ST_DATA_RECVD, KVR_SEND_STREAM_ST_RESET_SENT, KVR_SEND_STREAM_ST_RESET_RECVD}) {
        s.stream_state_send = st;
        // The call succeeds without writing, since the stream is already finished one way or the
        // other. The error passed is 6 while the stored one has to remain 5, so the early return
        // must come before any state is touched.
        EXPECT_EQ(kvr_write_reset_stream_to_packet(c.conn(), &s, 6, 100), 0);
        EXPECT_EQ(c.q()->sndq_packets_used, 1u);
        EXPECT_EQ(s.stream_err, 5u);
        EXPECT_EQ(s.stream_state_send, st);
    }

    // The reliable reset records its size and keeps the first reset time.
    kvr_test_clock clock(first_reset + 1000);
    // The clock now stands 1000 microseconds after the first reset, so a second stamp would differ
    // from the first and be noticed.
    kvr_test_clock_scope scope(clock);
    // The loop left the stream in RESET_RECVD, where an ordinary reset writes nothing. The
    // reliable form is still written, so the same check does not apply to it.
    ASSERT_EQ(kvr_write_reset_stream_at_to_packet(c.conn(), &s, 5, 100, 60), 0);
    po = c.send();
    ASSERT_EQ(po->po_stream_frames_idx, 1u);
    EXPECT_EQ(po->po_stream_frames[0].ps_is_reset_at, 1);
    EXPECT_EQ(po->po_stream_frames[0].ps_is_reset, 0);
    EXPECT_EQ(po->po_stream_frames[0].ps_reset_at_size, 60u);
    EXPECT_EQ(s.stream_stats.app_reset_time, first_reset);
    // The first time is stamped by a reliable reset as well.
    kvr_stream_t t = make_stream(8);
    ASSERT_EQ(kvr_write_reset_stream_at_to_packet(c.conn(), &t, 5, 100, 60), 0);
    EXPECT_EQ(t.stream_stats.app_reset_time, clock.now());
    // A reliable reset does not change the sending state, because data up to the reliable size
    // still has to be delivered. It sets the time stamp just like the ordinary one.
    EXPECT_EQ(t.stream_state_send, KVR_SEND_STREAM_ST_READY);
}

// The stream must look untouched after a failure. Were it left in RESET_SENT, a second attempt
// would be taken for a repeat and skipped, and the peer would not learn of the reset.
TEST(FrameWriter, StreamControlFailuresLeaveNothingBehind) {
    struct Case {
        const char *name;
        std::function<kvr_int_t(WriterConn &, kvr_stream_t &)> write;
        kvr_int_t ret;
    };
    const Case cases[] = {
        {"reliable size above the final size",
         [](WriterConn &c, kvr_stream_t &s) { return kvr_write_reset_stream_at_to_packet(c.conn(), &s, 5, 10, 11); },
         -KVR_EPARAM},
        {"reset without a header",
         [](WriterConn &c, kvr_stream_t &s) {
             c.conn()->dcid_set.current_dcid.cid_len = 200;
             return kvr_write_reset_stream_to_packet(c.conn(), &s, 5, 10);
         },
         -KVR_EWRITE_PKT},
        {"reset with an error code of 2^62",
         [](WriterConn &c, kvr_stream_t &s) {
             // 2^62 is one more than a varint can hold. The reset writer reports this as a
             // parameter error, while the STOP_SENDING writer answers the same value with its
             // general write error.
             return kvr_write_reset_stream_to_packet(c.conn(), &s, uint64_t{1} << 62, 10);
         },
         -KVR_EPARAM},
        {"stop sending with an error code of 2^62",
         [](WriterConn &c, kvr_stream_t &s) { return kvr_write_stop_sending_to_packet(c.conn(), &s, uint64_t{1} << 62); },
         -KVR_EWRITE_PKT},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        c.conn()->conn_flag = KVR_CONN_FLAG_CAN_SEND_1RTT;
        kvr_stream_t s = make_stream(4);
        EXPECT_EQ(tc.write(c, s), tc.ret);
        EXPECT_EQ(c.q()->sndq_packets_used, 0u);
        EXPECT_EQ(s.stream_state_send, KVR_SEND_STREAM_ST_READY);
        EXPECT_EQ(s.stream_stats.app_reset_time, 0u);
        EXPECT_EQ(s.stream_err, 0u);
        EXPECT_EQ(kvr_test::check_send_queue(c), "");
    }
    // STOP_SENDING once everything has arrived is only a warning.
    for (kvr_recv_stream_state_t st : {KVR_RECV_STREAM_ST_DATA_RECVD, KVR_RECV_STREAM_ST_RESET_READ}) {
        WriterConn c;
        c.conn()->conn_flag = KVR_CONN_FLAG_CAN_SEND_1RTT;
        kvr_stream_t s = make_stream(4);
        s.stream_state_recv = st;
        // Once all data or a reset has arrived, asking the peer to stop is pointless. The caller
        // still gets 0, so it need not check the state itself.
        EXPECT_EQ(kvr_write_stop_sending_to_packet(c.conn(), &s, 9), 0);
        EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    }
}

// ---- NEW_TOKEN ----

namespace {

// len is the whole token: 12 bytes of IV, 1 of flags, the address, 4 of expiry and 16 of tag. That
// is 37 with a 4-byte address and 49 with a 16-byte one.
struct TokenCase {
    const char *name;
    bool v6;
    size_t len;
    uint8_t flags;
    Bytes addr;
};

// Fills a proper socket address and copies it into the connection's byte buffer, which avoids
// writing through a cast pointer. The buffer is cleared first, and the length has to match the
// family.
void set_peer(kvr_connection_t *conn, const TokenCase &tc) {
    std::memset(conn->peer_addr, 0, sizeof conn->peer_addr);
    if (tc.v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // A port is needed for a complete address but does not go into the token: the plain text
        // checked below is the address and the expiry.
        a.sin6_port = htons(443);
        std::memcpy(&a.sin6_addr, tc.addr.data(), 16);
        std::memcpy(conn->peer_addr, &a, sizeof a);
        conn->peer_addrlen = sizeof a;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(443);
        std::memcpy(&a.sin_addr, tc.addr.data(), 4);
        std::memcpy(conn->peer_addr, &a, sizeof a);
        conn->peer_addrlen = sizeof a;
    }
}

// Opens a token the way the server checks it: IV, flags, sealed part, tag.
bool open_token(const uint8_t *secret, const Bytes &token, Bytes *plain) {
    kvr_pkt_protect_aead_t aead{};
    kvr_aead_init_aes_128_gcm(&aead);
    kvr_aead_ctx_t *ctx = kvr_aead_ctx_new(&aead, KVR_KEY_TYPE_RX_READ, secret, KVR_TOKEN_IV_LEN);
    if (ctx == nullptr) {
        return false;
    }
    plain->assign(token.size(), 0);
    size_t n = 0;
    // The IV at the start of the token is also the nonce. The sealed part begins behind the flags
    // byte and runs to the end, tag included, and no associated data is passed.
    const kvr_int_t ret = kvr_ossl_aead_decrypt(&aead, ctx, plain->data(), plain->size(), &n,
                                                token.data() + KVR_TOKEN_IV_LEN + 1,
                                                token.size() - KVR_TOKEN_IV_LEN - 1, token.data(), KVR_TOKEN_IV_LEN,
                                                nullptr, 0);
    kvr_aead_ctx_free(ctx);
    // The buffer was as large as the whole token to leave enough room. It is cut to the length
    // that decryption reported, so callers can compare it directly.
    plain->resize(n);
    return ret == 0;
}

}  // namespace

// Opens the written token with the secret in use and compares the address and the expiry inside.
// It also shows which parts stay readable: the IV and the flags byte in front.
TEST(FrameWriter, NewTokenSealsThePeerAddressAndAWeekOfLifetime) {
    const TokenCase cases[] = {
        {"IPv4", false, 37, 0x02, {192, 0, 2, 1}},
        {"IPv6", true, 49, 0x82, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const TokenCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        kvr_test_clock clock(5000000);
        kvr_test_clock_scope scope(clock);
        CidConn c;
        c.conn()->conn_type = KVR_CONN_TYPE_SERVER;
        for (uint8_t i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
            // Each slot gets its own fill byte, 10 for the first and 30 in hex for slot 2, so a
            // token sealed with the wrong slot cannot be opened by the check below.
            std::memset(c.engine_->token_secret_list[i], 0x10 * (i + 1), KVR_TOKEN_SECRET_LEN);
        }
        // The slot number goes into the low bits of the flags byte, so the server knows which
        // secret to use. IPv4 gives 02, and IPv6 adds the top bit and gives 82.
        c.engine_->cur_ts_index = 2;
        set_peer(c.conn(), tc);
        ASSERT_EQ(kvr_write_new_token_to_packet(c.conn()), 0);
        kvr_packet_out_t *po = c.high();
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_NEW_TOKEN));
        const Bytes f = payload(po);
        // The frame is the type byte 07, a Length and the token. Both token sizes are below 64, so
        // the Length takes a single byte.
        ASSERT_EQ(f.size(), 2 + tc.len);
        EXPECT_EQ(f[0], 0x07);
        EXPECT_EQ(f[1], tc.len);
        const Bytes token(f.begin() + 2, f.end());
        EXPECT_EQ(token[KVR_TOKEN_IV_LEN], tc.flags);
        Bytes plain;
        ASSERT_TRUE(open_token(c.engine_->token_secret_list[2], token, &plain));
        Bytes want = tc.addr;
        // The expiry is wall-clock seconds, so it outlives a restart.
        const uint32_t expire = kvr_test_clock::realtime_epoch / 1000000 + 5 + KVR_NEW_TOKEN_LIFETIME_S;
        // Appends the four bytes from the highest to the lowest, because the expiry stands in the
        // token in network byte order.
        for (int shift = 24; shift >= 0; shift -= 8) {
            want.push_back(static_cast<unsigned char>(expire >> shift));
        }
        EXPECT_EQ(plain, want);
        // Another secret does not open it.
        EXPECT_FALSE(open_token(c.engine_->token_secret_list[1], token, &plain));

        // Each token has its own IV.
        unsigned char again[KVR_TOKEN_LEN_V6];
        size_t again_len = sizeof again;
        // The length is both input and output: the room in the buffer before the call, the bytes
        // used after it. A refused call leaves it as it was.
        ASSERT_EQ(kvr_conn_gen_token(c.conn(), again, &again_len), 0);
        ASSERT_EQ(again_len, tc.len);
        EXPECT_NE(Bytes(again, again + KVR_TOKEN_IV_LEN), Bytes(token.begin(), token.begin() + KVR_TOKEN_IV_LEN));
        // A buffer one byte short is refused.
        again_len = tc.len - 1;
        EXPECT_EQ(kvr_conn_gen_token(c.conn(), again, &again_len), -KVR_ENOBUF);
        EXPECT_EQ(again_len, tc.len - 1);
    }
}

TEST(FrameWriter, NewTokenJoinsAPartlyFilledPacket) {
    CidConn c;
    const TokenCase v4 = {"IPv4", false, 37, 0x00, {192, 0, 2, 1}};
    set_peer(c.conn(), v4);
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *waiting = c.send();
    const uint32_t before = waiting->po_used_size;
    ASSERT_EQ(kvr_write_new_token_to_packet(c.conn()), 0);
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    // The waiting packet was on the send list and has moved to the high priority list as a whole,
    // datagram included. The count stays at one, so nothing was copied.
    EXPECT_EQ(c.high(), waiting);
    EXPECT_EQ(waiting->po_frame_types, bit(KVR_FRAME_DATAGRAM) | bit(KVR_FRAME_NEW_TOKEN));
    // The frame adds its type byte, one byte of Length and the 37 bytes of an IPv4 token.
    EXPECT_EQ(waiting->po_used_size, before + 2 + 37);
    EXPECT_EQ(waiting->po_buf[before], 0x07);

    // Without an engine there are no secrets and no token.
    WriterConn bare;
    EXPECT_EQ(kvr_write_new_token_to_packet(bare.conn()), -KVR_EWRITE_PKT);
    EXPECT_EQ(bare.q()->sndq_packets_used, 0u);
}

// ---- FEC frames ----

namespace {

// A connection with an encoder scheme (so packets keep the reserved tail)
// and a hand-filled FEC control; lines go to a kept log.
struct FecConn : AckConn {
    // The base class is given one received packet, so that tests can put an ACK next to FEC
    // frames. The scheme must be set before any packet is opened, since a packet reserves its FEC
    // tail when it is created.
    explicit FecConn(kvr_fec_schemes_e scheme = KVR_REED_SOLOMON_CODE) : AckConn({4}) {
        kvr_connection_t *c = conn();
        c->conn_settings.fec_params.fec_encoder_scheme = scheme;
        c->conn_settings.fec_params.fec_ele_bit_size = 8;
        c->fec_ctl = &fec;
        base_log = c->log;
        c->log = log.get();
        fec.conn = c;
        for (int m = 0; m < KVR_FEC_BLOCK_MODES; m++) {
            fec.fec_send_block_num[m] = static_cast<uint32_t>(m);
            for (int i = 0; i < KVR_REPAIR_LEN; i++) {
                // The control's objects point into arrays of this same fixture, which keep the
                // keys and symbols. A copy of the fixture would still point at the original's
                // arrays, so it has to stay where it was built.
                fec.fec_send_repair_key[m][i].payload = keys[m][i];
                fec.fec_send_repair_symbols_buff[m][i].payload = symbols[m][i];
            }
        }
    }
    // The kept log goes before the connection's own teardown logs.
    ~FecConn() {
        conn()->fec_ctl = nullptr;
        conn()->log = base_log;
    }
    // A protected source packet waiting on the send list.
    kvr_packet_out_t *source() {
        // Priority level 4 is the one that marks a datagram for FEC. The data is empty because the
        // tests look at the frames added behind it.
        EXPECT_EQ(kvr_write_datagram_frame_to_packet(conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 4), 0);
        return send();
    }
    // Copies a key and a symbol into the buffers that the constructor attached. The key must not
    // exceed 10 bytes and the symbol KVR_MAX_SYMBOL_SIZE, since std::copy does not check. An empty
    // value marks that part as not valid, which the failure cases rely on.
    void set_repair(uint8_t mode, int idx, Bytes key, Bytes symbol) {
        kvr_fec_object_t &k = fec.fec_send_repair_key[mode][idx];
        std::copy(key.begin(), key.end(), k.payload);
        k.payload_size = key.size();
        k.is_valid = !key.empty();
        kvr_fec_object_t &sy = fec.fec_send_repair_symbols_buff[mode][idx];
        std::copy(symbol.begin(), symbol.end(), sy.payload);
        sy.payload_size = symbol.size();
        sy.is_valid = !symbol.empty();
    }
    // Returns the packets in list order, so that tests can check positions and not just counts.
    std::vector<kvr_packet_out_t *> send_list() const {
        std::vector<kvr_packet_out_t *> v;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &q()->sndq_send_packets) {
            v.push_back(kvr_list_entry(pos, kvr_packet_out_t, po_list));
        }
        return v;
    }

    kvr_test_log log;
    kvr_log_t *base_log;
    kvr_fec_ctl_t fec{};
    unsigned char keys[KVR_FEC_BLOCK_MODES][KVR_REPAIR_LEN][10]{};
    unsigned char symbols[KVR_FEC_BLOCK_MODES][KVR_REPAIR_LEN][KVR_MAX_SYMBOL_SIZE]{};
};

const Bytes kDatagram = {0x31, 0x40, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The SID frame names the block and the symbol a source packet stands for. The tail is kept back
// for it, so it fits even when ordinary frames and an ACK have taken all the space meant for them.
TEST(FecWriter, SidGoesIntoTheReservedTailBehindAnyAck) {
    struct Case {
        const char *name;
        bool ack;
        bool fill;  // source packet filled to its free space first
        uint8_t mode;
        uint32_t block, symbol;
        Bytes sid;
    };
    // The ID is the block shifted left by 8 plus the symbol: 7 and 3 give 703 in hex, sent as the
    // varint 47 03. Block ffffff with symbol 255 gives ffffffff, which needs an 8-byte varint and
    // makes the frame 13 bytes instead of 7.
    const Case cases[] = {
        {"alone", false, false, 2, 7, 3, {0x80, 0x00, 0xfe, 0xc5, 0x00, 0x47, 0x03}},
        {"behind an ACK", true, false, 2, 7, 3, {0x80, 0x00, 0xfe, 0xc5, 0x00, 0x47, 0x03}},
        {"widest id fills the tail", false, false, 0, 0xffffff, 255,
         {0x80, 0x00, 0xfe, 0xc5, 0x00, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"full packet, ACK and the widest id", true, true, 4, 0xffffff, 255,
         {0x80, 0x00, 0xfe, 0xc5, 0x00, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FecConn c;
        kvr_packet_out_t *po = c.source();
        ASSERT_EQ(po->po_reserved_size, size_t{KVR_FEC_RESERVED_SIZE});
        Bytes before = payload(po);
        if (tc.fill) {
            // The remaining size does not include the reserved tail. Filling it completely is thus
            // the worst case that ordinary frames can cause.
            const size_t room = kvr_get_po_remained_size(po);
            std::memset(po->po_buf + po->po_used_size, 0, room);
            po->po_used_size += static_cast<uint32_t>(room);
            po->po_frame_types |= bit(KVR_FRAME_PADDING);
            before = payload(po);
        }
        Bytes ack;
        if (tc.ack) {
            ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
            ack = Bytes(po->po_buf + po->po_ack_offset, po->po_buf + po->po_used_size);
        }
        po->po_stream_fec_blk_mode = tc.mode;
        // Block and symbol numbers are kept per block mode. Setting them just for this mode shows
        // that the writer goes by the packet's own mode.
        c.fec.fec_send_block_num[tc.mode] = tc.block;
        c.fec.fec_send_symbol_num[tc.mode] = tc.symbol;
        const uint32_t used = po->po_used_size;
        ASSERT_EQ(kvr_write_sid_frame_to_one_packet(c.conn(), po), 0);
        EXPECT_EQ(payload(po), cat({before, ack, tc.sid}));
        EXPECT_EQ(po->po_used_size, used + tc.sid.size());
        // What the SID used is taken from the reservation, so the unused rest stays known and the
        // space cannot be given out twice.
        EXPECT_EQ(po->po_reserved_size, KVR_FEC_RESERVED_SIZE - tc.sid.size());
        EXPECT_NE(po->po_frame_types & bit(KVR_FRAME_SID), 0u);
        kvr_packet_out_self_check(c.conn(), po);

        // Cutting the ACK off for a resend takes the SID with it and gives
        // the tail back; without an ACK nothing is cut.
        kvr_packet_out_remove_ack_frame(po);
        if (tc.ack) {
            // The SID stood behind the ACK and is cut off with it. This is right for a resend,
            // since the new packet is a different symbol and needs a SID of its own.
            EXPECT_EQ(payload(po), before);
            EXPECT_EQ(po->po_frame_types & (bit(KVR_FRAME_SID) | bit(KVR_FRAME_ACK)), 0u);
            // The full reservation has to come back, otherwise the next SID would be refused for
            // lack of space.
            EXPECT_EQ(po->po_reserved_size, size_t{KVR_FEC_RESERVED_SIZE});
            // The packet takes a SID again.
            ASSERT_EQ(kvr_write_sid_frame_to_one_packet(c.conn(), po), 0);
            EXPECT_EQ(payload(po), cat({before, tc.sid}));
        } else {
            EXPECT_EQ(payload(po), cat({before, tc.sid}));
        }
        kvr_packet_out_self_check(c.conn(), po);
    }
}

// An ACK behind a SID would break the order that cutting relies on, where the ACK starts the part
// to be removed. The writer opens a separate control packet instead.
TEST(FecWriter, NoAckIsAddedBehindASid) {
    FecConn c;
    kvr_packet_out_t *po = c.source();
    ASSERT_EQ(kvr_write_sid_frame_to_one_packet(c.conn(), po), 0);
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    EXPECT_EQ(po->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    kvr_packet_out_t *ack = c.high();
    ASSERT_NE(ack, nullptr);
    EXPECT_NE(ack, po);
    EXPECT_NE(ack->po_frame_types & bit(KVR_FRAME_ACK), 0u);
}

// A refused SID must leave bytes, reservation and frame bits as they were, because the packet can
// still be sent without protection. That is also why some of the errors are called tolerable and
// differ from the write error.
TEST(FecWriter, SidRefusalsLeaveThePacketAlone) {
    struct Case {
        const char *name;
        std::function<void(FecConn &, kvr_packet_out_t *)> setup;
        kvr_int_t ret;
        const char *line;  // logged, when set
    };
    const Case cases[] = {
        {"STREAM frame without Length ends the packet",
         [](FecConn &, kvr_packet_out_t *po) { po->po_flag |= KVR_POF_STREAM_NO_LEN; }, -KVR_EFEC_TOLERABLE_ERROR,
         nullptr},
        {"no reserved tail", [](FecConn &, kvr_packet_out_t *po) { po->po_reserved_size = 0; },
         -KVR_EFEC_TOLERABLE_ERROR, "|quic_fec|reserved size is zero"},
        {"tail already taken",
         [](FecConn &, kvr_packet_out_t *po) {
             // Grows the packet 8 bytes past its free space and so into the reserved tail, as if
             // something else had used it. What is left must then be too little for the SID.
             const size_t grow = kvr_get_po_remained_size(po) + 8;
             std::memset(po->po_buf + po->po_used_size, 0, grow);
             po->po_used_size += static_cast<uint32_t>(grow);
         },
         -KVR_EFEC_TOLERABLE_ERROR, nullptr},
        {"symbol index beyond a byte", [](FecConn &c, kvr_packet_out_t *) { c.fec.fec_send_symbol_num[0] = 256; },
         -KVR_EWRITE_PKT, "|quic_fec|kvr_gen_sid_frame error|"},
        {"block mode out of range", [](FecConn &, kvr_packet_out_t *po) { po->po_stream_fec_blk_mode = 5; },
         -KVR_EWRITE_PKT, "|quic_fec|kvr_gen_sid_frame error|"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FecConn c;
        kvr_packet_out_t *po = c.source();
        tc.setup(c, po);
        // Taken from po_buf and not from the payload, so that a change to the header would be
        // noticed too.
        const Bytes before(po->po_buf, po->po_buf + po->po_used_size);
        const size_t reserved = po->po_reserved_size;
        const kvr_frame_type_bit_t bits = po->po_frame_types;
        EXPECT_EQ(kvr_write_sid_frame_to_one_packet(c.conn(), po), tc.ret);
        EXPECT_EQ(Bytes(po->po_buf, po->po_buf + po->po_used_size), before);
        EXPECT_EQ(po->po_reserved_size, reserved);
        EXPECT_EQ(po->po_frame_types, bits);
        if (tc.line != nullptr) {
            EXPECT_TRUE(c.log.contains(tc.line));
        }
    }
}

// The frame holds the 4-byte type, the payload ID, the repair index, and then the key and the
// symbol, each behind its length. An ID of 500 in hex is sent as 45 00. Any missing part must lead
// to no packet at all.
TEST(FecWriter, OneRepairPacket) {
    struct Case {
        const char *name;
        // XOR repairs work without a key and are written with key length 0. For Reed-Solomon the
        // same empty key is an error, since the receiver could not solve for the lost packet.
        kvr_fec_schemes_e scheme;
        uint8_t mode;
        Bytes key, symbol;
        Bytes frame;  // empty: no packet
    };
    const Case cases[] = {
        {"Reed-Solomon with its key", KVR_REED_SOLOMON_CODE, 3, {1, 2, 3}, {9, 8, 7, 6},
         {0x80, 0x00, 0xfe, 0xc6, 0x00, 0x45, 0x00, 0x01, 0x03, 1, 2, 3, 0x04, 9, 8, 7, 6}},
        {"XOR needs no key", KVR_XOR_CODE, 0, {}, {5},
         {0x80, 0x00, 0xfe, 0xc6, 0x00, 0x45, 0x00, 0x01, 0x00, 0x01, 5}},
        {"Reed-Solomon without a key", KVR_REED_SOLOMON_CODE, 0, {}, {5}, {}},
        {"no repair symbol", KVR_REED_SOLOMON_CODE, 0, {1}, {}, {}},
        {"block mode out of range", KVR_REED_SOLOMON_CODE, 5, {1}, {5}, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FecConn c(tc.scheme);
        // Mode 5 has no place in the fixture's arrays, so the setup is skipped for it. Refusing
        // the mode is left to the writer under test.
        if (tc.mode < KVR_FEC_BLOCK_MODES) {
            c.set_repair(tc.mode, 1, tc.key, tc.symbol);
        }
        kvr_packet_out_t *po = kvr_write_one_repair_packet(c.conn(), 0x500, 1, tc.mode);
        if (tc.frame.empty()) {
            EXPECT_EQ(po, nullptr);
            EXPECT_EQ(c.fec.fec_send_repair_num_total, 0u);
            EXPECT_EQ(c.q()->sndq_packets_used, 0u);
            EXPECT_TRUE(c.log.contains("|quic_fec|kvr_gen_repair_frame error|"));
            EXPECT_EQ(kvr_test::check_send_queue(c), "");
            continue;
        }
        ASSERT_NE(po, nullptr);
        // Repair packets go with the source data on the send list. On the high priority list they
        // would overtake the packets they protect.
        EXPECT_EQ(po, c.send());
        EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
        EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(payload(po), tc.frame);
        EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_REPAIR_SYMBOL));
        EXPECT_EQ(c.fec.fec_send_repair_num_total, 1u);
    }
}

// Here the packet itself cannot be opened, an earlier stage than the failures above. The log line
// differs accordingly, and the repair count stays 0 in both.
TEST(FecWriter, RepairPacketFailsWithoutAPacket) {
    FecConn c;
    c.set_repair(0, 0, {1}, {5});
    c.conn()->dcid_set.current_dcid.cid_len = 200;  // no header can be written
    EXPECT_EQ(kvr_write_one_repair_packet(c.conn(), 0, 0, 0), nullptr);
    EXPECT_TRUE(c.log.contains("|quic_fec|kvr_write_new_packet error|"));
    EXPECT_EQ(c.fec.fec_send_repair_num_total, 0u);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
}

// Repair packets are first written to the end of the send list and have to end up directly behind
// the source they belong to, in the order of their index.
TEST(FecWriter, RepairPacketsFollowTheirSourceInOrder) {
    struct Case {
        const char *name;
        std::vector<bool> valid;  // repair indexes with a key and a symbol
        int count;
        kvr_int_t ret;
        std::vector<uint8_t> indexes;  // repair indexes sent behind the source, in order
    };
    // In the third case index 0 is written, then index 1 fails twice, on the second and the third
    // attempt, so index 2 is not reached although it is ready. One packet written is enough for a
    // result of 0; the last case writes none and reports an error.
    const Case cases[] = {
        {"all written", {true, true, true}, 3, 0, {0, 1, 2}},
        {"fewer asked than ready", {true, true, true}, 2, 0, {0, 1}},
        // The index moves on only with a packet written: a failure is not
        // retried with the next index.
        {"a failed attempt uses up its turn", {true, false, true}, 3, 0, {0}},
        {"every attempt failed", {false, true}, 2, -KVR_EFEC_SCHEME_ERROR, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FecConn c;
        for (size_t i = 0; i < tc.valid.size(); i++) {
            if (tc.valid[i]) {
                c.set_repair(2, static_cast<int>(i), {static_cast<unsigned char>(i)}, {0x77});
            }
        }
        // The second source packet shows the position: the repairs must stand between the two.
        // With a single source, appending at the end of the list would look the same.
        kvr_packet_out_t *src = c.source();
        kvr_packet_out_t *next = c.source();
        EXPECT_EQ(kvr_write_repair_packets(c.conn(), 5, &src->po_list, tc.count, 2), tc.ret);
        const std::vector<kvr_packet_out_t *> list = c.send_list();
        ASSERT_EQ(list.size(), tc.indexes.size() + 2);
        EXPECT_EQ(list.front(), src);
        EXPECT_EQ(list.back(), next);
        for (size_t i = 0; i < tc.indexes.size(); i++) {
            // The key of each repair was set to its own index, so the index appears twice: as the
            // field itself and, behind the length 01, as the key. A mix-up between slots would
            // make the two differ.
            const Bytes want = {0x80, 0x00, 0xfe, 0xc6, 0x00, 0x05, tc.indexes[i], 0x01, tc.indexes[i], 0x01, 0x77};
            EXPECT_EQ(payload(list[i + 1]), want) << "repair packet " << i;
        }
        EXPECT_EQ(c.fec.fec_send_repair_num_total, tc.indexes.size());
        EXPECT_EQ(c.q()->sndq_packets_used, list.size());
        EXPECT_EQ(c.log.contains("|quic_fec| no repair packets inserted."), tc.ret != 0);
        EXPECT_EQ(kvr_test::check_send_queue(c), "");
    }
}

// When the code rate asks for no repair packets, that is a valid outcome and not an error, so the
// call returns 0 and logs it. A negative count is treated the same way.
TEST(FecWriter, NoRepairCountWritesNothing) {
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        FecConn c;
        c.set_repair(0, 0, {1}, {5});
        kvr_packet_out_t *src = c.source();
        EXPECT_EQ(kvr_write_repair_packets(c.conn(), 0, &src->po_list, count, 0), 0);
        EXPECT_TRUE(c.log.contains("|current code rate is too low to generate repair packets."));
        EXPECT_EQ(c.send_list().size(), 1u);
        EXPECT_EQ(c.fec.fec_send_repair_num_total, 0u);
    }
}

}  // namespace
