// Frame writers: the packet each one chooses or opens, the bytes written,
// the frame bits, flags and path binding, and the failures.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <functional>
#include <string>
#include <vector>

#include "src/transport/kvr_packet_parser.h"
#include "src/transport/kvr_pn_ctl.h"
#include "src/transport/kvr_recv_record.h"
#include "tests/support/send_queue_model.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kvr_test::list_len;
using kvr_test::SendQueueConn;

// A connection ready to write packets: IDs, version, 1-RTT state.
struct WriterConn : SendQueueConn {
    // The IDs are d0 to d7 for the destination and 50 to 57 for the source, so the header tests
    // can spell them out. The established state makes the writers pick a short header, and a
    // multipath version is needed because the path abandon writer refuses without one.
    WriterConn() {
        kvr_connection_t *c = conn();
        c->dcid_set.current_dcid.cid_len = 8;
        for (uint8_t i = 0; i < 8; i++) {
            c->dcid_set.current_dcid.cid_buf[i] = static_cast<uint8_t>(0xd0 + i);
            c->scid_set.user_scid.cid_buf[i] = static_cast<uint8_t>(0x50 + i);
        }
        c->scid_set.user_scid.cid_len = 8;
        c->version = KVR_VERSION_V1;
        c->conn_state = KVR_CONN_STATE_ESTABED;
        c->local_settings.multipath_version = KVR_MULTIPATH_10;
        c->local_settings.ack_delay_exponent = 3;
    }
    // The head's prev link is the last entry, so after several writes this gives the packet
    // appended last. An empty list gives null rather than an entry computed from the head itself.
    kvr_packet_out_t *tail(kvr_list_head_t *head) const {
        return kvr_list_empty(head) ? nullptr : kvr_list_entry(head->prev, kvr_packet_out_t, po_list);
    }
    kvr_packet_out_t *high() const { return tail(&q()->sndq_send_packets_high_pri); }
    kvr_packet_out_t *send() const { return tail(&q()->sndq_send_packets); }
};

// Starts behind the header and runs to the used size, so an ACK or padding appended later would be
// part of the result.
Bytes payload(const kvr_packet_out_t *po) { return Bytes(po->po_payload, po->po_buf + po->po_used_size); }

constexpr kvr_frame_type_bit_t bit(kvr_frame_type_t t) { return kvr_frame_bit(t); }

// One writer call with the packet it must leave behind. The flags and frame bits are compared for
// equality, so an extra bit fails the case as well as a missing one.
struct WriterCase {
    const char *name;
    std::function<kvr_int_t(WriterConn &)> write;
    bool high_pri;  // else it stays on the send list
    kvr_pkt_type_t type;
    Bytes frames;
    kvr_frame_type_bit_t bits;
    uint32_t flags;
    // When this is not 0 the packet must also be bound to path 1. Path abandon and path status
    // name path 1 in their frame but leave the packet unbound, so they expect 0.
    uint8_t path_flag;
};

const unsigned char kChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(FrameWriter, PacketBytesBitsAndBindings) {
    // Numbers are QUIC variable-length integers, whose top two bits give the size. 1000 is 0x3e8
    // and needs two bytes, so 0x40 is added to the first: 0x43 0xe8. In the same way 5000 becomes
    // 0x53 0x88 and 300 becomes 0x41 0x2c. The stream limit 2^60 needs eight bytes with prefix
    // 0xc0, which turns its leading 0x10 into 0xd0.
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
             kvr_path_ctx_t *p = c.path(1);
             std::memcpy(p->path_challenge_data, kChallenge, 8);
             p->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
             // The expected bytes end in 0x05, so the writer advances the stored number before
             // writing it. The status frame follows the eight challenge bytes in the same packet,
             // which is why the case expects two frame bits.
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
             // The sequence number is left as the path was created with it, and the expected last
             // byte is 1. The byte before it is the path ID.
             c.path(1)->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
             return kvr_write_path_status_frame_to_packet(c.conn(), c.path(1));
         },
         true, KVR_PTYPE_SHORT_HEADER, {0x95, 0x22, 0x8c, 0x08, 0x01, 0x01}, bit(KVR_FRAME_PATH_AVAILABLE), 0, 0},
        {"datagram of high priority",
         [](WriterConn &c) {
             const unsigned char d[3] = {'a', 'b', 'c'};
             uint64_t id = 0;
             // The length 3 is expected as 0x40 0x03, the two-byte form, although one byte could
             // hold it. Priority 0 sets KVR_POF_QOS_HIGH on the packet, yet the packet stays on
             // the ordinary send list.
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, d, 3, &id, false, 0);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x03, 'a', 'b', 'c'}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_QOS_HIGH, 0},
        {"datagram for probing",
         [](WriterConn &c) {
             // An empty datagram with a null data pointer is valid and still produces a frame,
             // with a length of 0.
             uint64_t id = 0;
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, false,
                                                       KVR_DATA_QOS_PROBING);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x00}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_QOS_PROBING | KVR_POF_REINJECT_DIFF_PATH, 0},
        {"datagram of low priority",
         [](WriterConn &c) {
             uint64_t id = 0;
             // The last argument selects the packet flags: 0 gives the high-priority flag,
             // KVR_DATA_QOS_PROBING gives probing plus reinjection on a different path, and 4
             // gives FEC use without reinjection.
             return kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, false, 4);
         },
         false, KVR_PTYPE_SHORT_HEADER, {0x31, 0x40, 0x00}, bit(KVR_FRAME_DATAGRAM),
         KVR_POF_USE_FEC | KVR_POF_NOT_REINJECT, 0},
    };
    for (const WriterCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection for each case lets the checks below expect exactly one packet in use
        // and one list left empty.
        WriterConn c;
        ASSERT_EQ(tc.write(c), 0);
        kvr_packet_out_t *po = tc.high_pri ? c.high() : c.send();
        ASSERT_NE(po, nullptr);
        // Looks at the list the packet should not be on, so a packet put on the wrong list or an
        // additional one is noticed.
        EXPECT_EQ(list_len(tc.high_pri ? &c.q()->sndq_send_packets : &c.q()->sndq_send_packets_high_pri), 0u);
        EXPECT_EQ(c.q()->sndq_packets_used, 1u);
        EXPECT_EQ(po->po_pkt.pkt_type, tc.type);
        // The number space must follow from the type. A 0-RTT packet and a short-header packet
        // share the application data space in QUIC.
        EXPECT_EQ(po->po_pkt.pkt_pns, kvr_packet_type_to_pns(tc.type));
        EXPECT_EQ(payload(po), tc.frames);
        EXPECT_EQ(po->po_frame_types, tc.bits);
        EXPECT_EQ(po->po_flag, tc.flags);
        EXPECT_EQ(po->po_path_flag, tc.path_flag);
        // Each path-bound case writes through path 1, so a non-zero flag goes with ID 1. An
        // unbound packet keeps ID 0.
        EXPECT_EQ(po->po_path_id, tc.path_flag != 0 ? 1u : 0u);
    }
}

TEST(FrameWriter, HeadersFollowThePacketType) {
    WriterConn c;
    // Overrides the established state from the constructor, which makes the same ping call open an
    // Initial packet.
    c.conn()->conn_state = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
    ASSERT_EQ(kvr_write_ping_to_packet(c.conn(), nullptr, nullptr, false, nullptr), 0);
    kvr_packet_out_t *po = c.high();
    // Long Initial header: first byte, version, both IDs, empty token, Length, 4-byte number.
    const Bytes head(po->po_buf, po->po_payload);
    // 0xc3 is the long-header bit, the fixed bit, type 0 and the low bits 3, which mean a 4-byte
    // packet number. Length is a two-byte integer still holding 0 (0x40 0x00), and the number is
    // still four zero bytes.
    const Bytes want = {0xc3, 0, 0, 0, 1, 8, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 8, 0x50, 0x51,
                        0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x00, 0x40, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(head, want);
    // The header is 30 bytes here, so the number starts at offset 26. The pointer has to mark that
    // spot exactly because the number is the last header field.
    EXPECT_EQ(po->po_ppktno, po->po_payload - 4);

    // This connection keeps the constructor's established state, so the writer opens a
    // short-header packet.
    WriterConn s;
    ASSERT_EQ(kvr_write_max_data_to_packet(s.conn(), 1), 0);
    po = s.high();
    const Bytes short_head(po->po_buf, po->po_payload);
    // 0x63 is the fixed bit, the spin bit and the low bits 3 for a 4-byte number. A short header
    // carries the destination ID without a length byte and no source ID, which makes 1 + 8 + 4 =
    // 13 bytes.
    const Bytes short_want = {0x63, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0, 0, 0, 0};
    EXPECT_EQ(short_head, short_want);
}

TEST(FrameWriter, PingRecordGetsAReferenceAndThePingFlagClears) {
    WriterConn c;
    c.conn()->conn_flag |= KVR_CONN_FLAG_PING;
    kvr_ping_record_t *pr = kvr_ping_record_create();
    // The record is linked by hand, so the check at the end can tell that dropping the last
    // reference also unlinked it from the connection.
    kvr_list_add_tail(&pr->list, &c.conn()->ping_notification_list);
    int user = 0;
    ASSERT_EQ(kvr_write_ping_to_packet(c.conn(), nullptr, &user, true, pr), 0);
    kvr_packet_out_t *po = c.high();
    EXPECT_EQ(po->po_pr, pr);
    // The one reference belongs to the packet. Being on the connection's notification list does
    // not count, otherwise the record would outlive its packets.
    EXPECT_EQ(pr->ref_cnt, 1u);
    EXPECT_EQ(po->po_user_data, &user);
    EXPECT_NE(po->po_flag & KVR_POF_NOTIFY, 0u);
    // The flag stands for a ping still to be sent, so a successful write has to clear it or
    // another ping would follow.
    EXPECT_EQ(c.conn()->conn_flag & KVR_CONN_FLAG_PING, 0u);
    // The copy holds its own reference; the record goes with the last one.
    kvr_send_queue_copy_to_lost(po, c.q(), true);
    EXPECT_EQ(pr->ref_cnt, 2u);
    // The copy is the first entry of the lost list. Removing it frees both packets and then the
    // record, so neither po nor pr may be read after this call.
    kvr_send_queue_maybe_remove_unacked(kvr_list_entry(c.q()->sndq_lost_packets.next, kvr_packet_out_t, po_list),
                                        c.q(), nullptr);
    // The origin went with its last copy, and the record with the last reference.
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
    EXPECT_TRUE(kvr_list_empty(&c.conn()->ping_notification_list));
    // An empty string means that the model found the queue's lists and counters consistent.
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
}

TEST(FrameWriter, PmtudProbeSizeIsBoundedByTheBuffer) {
    struct Case {
        size_t size;
        kvr_int_t ret;
    };
    // The limit comes from the buffer: 1420 + 16 + 16 = 1452 bytes just fit, and one more does
    // not. At the low end, the short header of this connection alone takes 13 bytes, so a probe of
    // 10 cannot hold it.
    const Case cases[] = {
        {1420, 0},                         // probe + 16 padding + 16 tag fills the buffer
        {1421, -KVR_EPMTUD_PROBING_SIZE},  // would overrun it
        {KVR_PACKET_OUT_BUF_CAP, -KVR_EPMTUD_PROBING_SIZE},
        {10, -KVR_EPMTUD_PROBING_SIZE},    // below the header
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.size);
        WriterConn c;
        // Set below the accepted probe size of 1420, which shows that a probe may exceed the
        // connection's current packet size.
        c.conn()->max_pkt_out_size = 1400;
        ASSERT_EQ(kvr_write_pmtud_ping_to_packet(c.path(1), tc.size, KVR_PTYPE_SHORT_HEADER), tc.ret);
        if (tc.ret != 0) {
            // The refusal must leave no packet taken from the queue, and there is then nothing
            // further to inspect for this case.
            EXPECT_EQ(c.q()->sndq_packets_used, 0u);
            continue;
        }
        kvr_packet_out_t *po = c.high();
        // The probe size becomes this packet's own buffer size, while the limit in force when it
        // was written, 1400, is kept separately in po_max_pkt_out_size.
        EXPECT_EQ(po->po_buf_size, tc.size);
        EXPECT_EQ(payload(po), Bytes{0x01});
        EXPECT_EQ(po->po_flag, uint32_t{KVR_POF_PMTUD_PROBING});
        EXPECT_EQ(po->po_path_flag, KVR_PATH_SPECIFIED_BY_PTMUD);
        EXPECT_EQ(po->po_path_id, 1u);
        EXPECT_EQ(po->po_max_pkt_out_size, 1400u);
    }
}

TEST(FrameWriter, ConnectionCloseCodesAndPacketTypes) {
    struct Case {
        const char *name;
        // These flags, not conn_state, choose the packet type. The state stays established
        // throughout, yet handshake completion alone still gives an Initial packet, while
        // confirmation, or completion together with KVR_CONN_FLAG_HSK_ACKED, gives a short header.
        kvr_conn_flag_t flags;
        uint64_t err;
        const char *msg;
        kvr_pkt_type_t type;
        Bytes frame;
    };
    // The top bit of the 64-bit error marks an application error and is not sent: app | 5 goes out
    // as type 0x1d with code 0x05. Without the bit the type is 0x1c, which has an additional frame
    // type field, here 0x00, ahead of the reason length.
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
        // Assigned rather than or-ed in, so that flags left by the base connection cannot
        // influence the packet type.
        c.conn()->conn_flag = tc.flags;
        // A null message is valid and gives a reason length of 0. Before confirmation an
        // application close loses both its code and its message: it becomes transport error 0x0c
        // with no reason.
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
    // One byte over the limit. The connection is handed only a pointer to the characters, so the
    // string has to live until the frame is written.
    const std::string long_msg(129, 'x');
    c.conn()->conn_close_msg = long_msg.c_str();
    ASSERT_EQ(kvr_write_conn_close_to_packet(c.conn(), TRA_INTERNAL_ERROR), 0);
    // Leaving out the reason does not fail the close: the error code 0x01 is still sent, with a
    // reason length of 0.
    EXPECT_EQ(payload(c.high()), (Bytes{0x1c, 0x01, 0x00, 0x00}));
}

TEST(FrameWriter, FailuresLeaveNoPacketBehind) {
    struct Case {
        const char *name;
        std::function<kvr_int_t(WriterConn &)> write;
        kvr_int_t ret;
    };
    // Static so that the captureless lambda below can use it. 1400 bytes of data plus header and
    // frame fields are more than one packet has room for.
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
             // Undoes the multipath version set by the constructor. The writer has to refuse
             // before a packet stays on a list.
             c.conn()->local_settings.multipath_version = KVR_ERR_MULTIPATH_VERSION;
             return kvr_write_path_abandon_frame_to_packet(c.conn(), c.path(1));
         },
         -KVR_EMP_INVALID_MP_VERTION},
        {"header that cannot be written",
         [](WriterConn &c) {
             // QUIC version 1 allows at most 20 bytes for an ID, so a length of 200 makes the
             // header writer fail. This failure concerns the packet itself and not the frame, and
             // the packet must still be given back.
             c.conn()->dcid_set.current_dcid.cid_len = 200;
             return kvr_write_max_data_to_packet(c.conn(), 1);
         },
         -KVR_EWRITE_PKT},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        WriterConn c;
        // A wrong result does not stop the case, so the checks for leftover packets run as well.
        EXPECT_EQ(tc.write(c), tc.ret);
        EXPECT_EQ(c.q()->sndq_packets_used, 0u);
        EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets));
        EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_send_packets_high_pri));
        EXPECT_EQ(kvr_test::check_send_queue(c), "");
    }
}

TEST(FrameWriter, DatagramIdsAreTakenOrGiven) {
    WriterConn c;
    c.conn()->next_dgram_id = 7;
    uint64_t id = 0;
    // With the flag before the priority false, the ID comes from the connection: 7 is written to
    // id and into the packet, and the counter moves to 8.
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_0RTT, nullptr, 0, &id, false, 0), 0);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(c.send()->po_dgram_id, 7u);
    EXPECT_EQ(c.conn()->next_dgram_id, 8u);
    // The datagram went into a 0-RTT packet, which the connection counts. The second write uses a
    // short header.
    EXPECT_EQ(c.conn()->zero_rtt_count, 1u);
    id = 42;
    // With the flag true, the caller's 42 is used as given and the counter stays at 8, so the next
    // ID taken from it is not skipped.
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, &id, true, 0), 0);
    EXPECT_EQ(c.send()->po_dgram_id, 42u);
    EXPECT_EQ(c.conn()->next_dgram_id, 8u);
}

// ---- ACK frames ----

struct AckConn : WriterConn {
    // Puts the initial path in the state of having received the given packets and owing an ACK.
    // The numbers go into the record of one number space, and the writers build their ranges from
    // that record.
    explicit AckConn(std::initializer_list<kvr_packet_number_t> pns_recvd, kvr_pkt_num_space_t pns = KVR_PNS_APP_DATA) {
        kvr_path_ctx_t *p = conn()->conn_initial_path;
        for (kvr_packet_number_t n : pns_recvd) {
            kvr_recv_record_add(&p->path_pn_ctl->ctl_recv_record[pns], n);
        }
        // This bit covers the application space. A test for another space has to replace path_flag
        // itself.
        p->path_flag |= KVR_PATH_FLAG_SHOULD_ACK_01RTT;
        // A non-zero count lets a test see that writing the ACK resets it to 0.
        p->path_send_ctl->ctl_ack_eliciting_pkt[pns] = 2;
        // Setting each bit means that a test can see the writer clear the bit of the space it
        // acknowledged.
        conn()->ack_flag = ~uint64_t{0};
    }
};

TEST(FrameWriter, AckFitsAPacketFilledToItsSize) {
    AckConn c({1, 2, 3});
    ASSERT_EQ(kvr_write_max_data_to_packet(c.conn(), 1), 0);
    kvr_packet_out_t *po = c.high();
    // As full as ordinary frames may make it.
    std::memset(po->po_buf + po->po_used_size, 0, po->po_buf_size - po->po_used_size);
    // Claims the whole ordinary size, so ordinary frames have no room left. The zero bytes just
    // filled in are valid PADDING frames, which is why the padding bit is set next.
    po->po_used_size = po->po_buf_size;
    po->po_frame_types |= bit(KVR_FRAME_PADDING);
    const uint32_t before = po->po_used_size;
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    // The ACK starts exactly where the packet ended before. This offset is what lets the ACK be
    // found and cut off again later.
    EXPECT_EQ(po->po_ack_offset, before);
    EXPECT_GT(po->po_used_size, before);
    // ACK frames have KVR_ACK_SPACE bytes in reserve beyond po_buf_size, so a full packet can
    // still take one.
    EXPECT_LE(po->po_used_size, before + KVR_ACK_SPACE);
    EXPECT_EQ(po->po_largest_ack, 3u);
    EXPECT_NE(po->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    EXPECT_EQ(po->po_path_flag, KVR_PATH_SPECIFIED_BY_ACK);
    kvr_path_ctx_t *p = c.conn()->conn_initial_path;
    // One ACK settles everything owed in this space: the count of 2 drops to 0, and the path flag
    // and the connection's bit for the space are cleared with it.
    EXPECT_EQ(p->path_send_ctl->ctl_ack_eliciting_pkt[KVR_PNS_APP_DATA], 0u);
    EXPECT_EQ(p->path_send_ctl->ctl_ack_sent_cnt, 1u);
    EXPECT_EQ(p->path_flag & KVR_PATH_FLAG_SHOULD_ACK_01RTT, 0u);
    EXPECT_EQ(c.conn()->ack_flag & (uint64_t{1} << KVR_PNS_APP_DATA), 0u);
    // 1, 2 and 3 form one range, so no gap is reported.
    EXPECT_EQ(c.conn()->conn_flag & KVR_CONN_FLAG_ACK_HAS_GAP, 0u);
    // Nothing goes behind the ACK, a second ACK included.
    EXPECT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), -KVR_ENOBUF);
    // Even a request for 0 bytes must get another packet. The ACK has to stay last, because a lost
    // copy drops it by ending where it began.
    EXPECT_NE(kvr_send_queue_get_packet_out(c.q(), 0, KVR_PTYPE_SHORT_HEADER), po);
}

TEST(FrameWriter, AckWithGapsSetsTheGapFlag) {
    // Three separate ranges: 9 alone, 5 to 6, and 1 to 2. No packet is waiting, so the ACK opens
    // one of its own on the high-priority list.
    AckConn c({1, 2, 5, 6, 9});
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_largest_ack, 9u);
    EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_ACK_HAS_GAP, 0u);
    // The peer reads back the three ranges, highest first.
    kvr_packet_in_t pi{};
    pi.buf = po->po_buf;
    // Parsing starts at the ACK itself, so the header in front of it is skipped. The end is the
    // used size, which makes a frame that is cut short visible to the parser.
    pi.pos = po->po_buf + po->po_ack_offset;
    pi.last = po->po_buf + po->po_used_size;
    pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
    kvr_frame_ctx_t ctx{};
    // Matches the exponent 3 that the constructor gave the sender, as the delay field is scaled by
    // it.
    ctx.peer_ack_delay_exponent = 3;
    kvr_ack_info_t ai{};
    ASSERT_EQ(kvr_parse_ack_frame(&pi, &ctx, &ai), 0);
    ASSERT_EQ(ai.n_ranges, 3u);
    EXPECT_EQ(ai.ranges[0].low, 9u);
    EXPECT_EQ(ai.ranges[1].low, 5u);
    EXPECT_EQ(ai.ranges[1].high, 6u);
    EXPECT_EQ(ai.ranges[2].low, 1u);
    EXPECT_EQ(ai.ranges[2].high, 2u);
    // The parser consumed the frame to its last byte, so the written length is right and nothing
    // follows the ACK.
    EXPECT_EQ(pi.pos, pi.last);
}

TEST(FrameWriter, InitialAckGoesInAnInitialPacketNeverAShortOne) {
    AckConn c({0}, KVR_PNS_INIT);
    kvr_path_ctx_t *p = c.conn()->conn_initial_path;
    // Replaces the application flag set by AckConn, which leaves an ACK owed in the Initial space
    // alone.
    p->path_flag = KVR_PATH_FLAG_SHOULD_ACK_INIT;
    // A short-header packet is waiting at the head of the send list.
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *waiting = c.send();
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    // An ACK has to travel in the number space it acknowledges, so the waiting short-header packet
    // may not take it although it has room.
    EXPECT_EQ(waiting->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    kvr_packet_out_t *po = c.high();
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_INIT);
    EXPECT_NE(po->po_frame_types & bit(KVR_FRAME_ACK), 0u);
}

TEST(FrameWriter, AckRidesOnAWaitingPacketOfItsTypeAndPath) {
    AckConn c({3});
    // No ID is wanted here, and the writer accepts a null pointer for it.
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *waiting = c.send();
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    EXPECT_NE(waiting->po_frame_types & bit(KVR_FRAME_ACK), 0u);
    // The count is still 1: the ACK was added to the waiting packet rather than opening a second
    // one.
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    // Nothing left to acknowledge: a second run writes nothing.
    ASSERT_EQ(kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c.conn()), 0);
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
}

TEST(FrameWriter, LostCopyLosesItsAckAndLargestAck) {
    AckConn c({4});
    ASSERT_EQ(kvr_write_datagram_frame_to_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, nullptr, 0, nullptr, false, 0), 0);
    kvr_packet_out_t *po = c.send();
    // Taken before the ACK is added, this is the size to which the copy must shrink.
    const uint32_t without_ack = po->po_used_size;
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    kvr_send_queue_copy_to_lost(po, c.q(), true);
    kvr_packet_out_t *copy = kvr_list_entry(c.q()->sndq_lost_packets.next, kvr_packet_out_t, po_list);
    // An old ACK would be out of date when resent, so the copy ends where the ACK began. What
    // depended on it goes too: the frame bit, the largest acknowledged number and the binding to
    // the ACK's path.
    EXPECT_EQ(copy->po_used_size, without_ack);
    EXPECT_EQ(copy->po_frame_types, bit(KVR_FRAME_DATAGRAM));
    EXPECT_EQ(copy->po_largest_ack, 0u);
    EXPECT_EQ(copy->po_path_flag, 0u);
    EXPECT_EQ(Bytes(copy->po_buf, copy->po_buf + copy->po_used_size), Bytes(po->po_buf, po->po_buf + without_ack));
    // The origin is marked as already retransmitted. The copy must not inherit the mark, as it has
    // yet to be sent.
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
    // Builds on the IDs from WriterConn but moves them into real sets, since the ID writers look
    // up, count and insert entries there. The engine is zeroed and filled with just the parts set
    // below.
    CidConn() {
        engine_ = static_cast<kvr_engine_t *>(kvr_calloc(1, sizeof(kvr_engine_t)));
        config_ = kvr_config_t{};
        config_.cid_len = 8;
        config_.reset_token_keylen = 16;
        engine_->config = &config_;
        // The engine points to members of this object and does not own them, so they are released
        // separately from it.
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
        // Paths 0 and 1 are known to both sets. An ID requested for another path, such as 7,
        // cannot be generated.
        for (uint64_t p : {0, 1}) {
            kvr_cid_set_add_path(&c->scid_set, p);
            kvr_cid_set_add_path(&c->dcid_set, p);
        }
        // The limit counts the ID in use as well, so with 2 there is room for exactly one new ID
        // on path 0.
        c->remote_settings.active_connection_id_limit = 2;
        // The ID in use: sequence 0, USED, on both sides.
        kvr_cid_t scid{};
        kvr_cid_set(&scid, reinterpret_cast<const unsigned char *>("\x50\x51\x52\x53\x54\x55\x56\x57"), 8);
        kvr_cid_set_insert_cid(&c->scid_set, &scid, KVR_CID_USED, 8, 0);
        kvr_cid_copy(&c->scid_set.user_scid, &scid);
        kvr_cid_t dcid{};
        kvr_cid_set(&dcid, reinterpret_cast<const unsigned char *>("\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7"), 8);
        kvr_cid_set_insert_cid(&c->dcid_set, &dcid, KVR_CID_USED, 8, 0);
        kvr_cid_copy(&c->dcid_set.current_dcid, &dcid);
        // The path keeps its own copy of the destination ID. It has to agree with the set, because
        // retiring an ID that a path uses moves the path to another one.
        kvr_cid_copy(&c->conn_initial_path->path_dcid, &dcid);
    }
    // The generator is reached through engine_, so it has to be destroyed before the engine is
    // freed.
    ~CidConn() {
        kvr_destroy_cid_set(&conn()->scid_set);
        kvr_destroy_cid_set(&conn()->dcid_set);
        kvr_str_hash_release(&table_);
        kvr_random_generator_destroy(engine_->rand_generator);
        kvr_free(engine_);
    }
    // Adds a spare destination ID for path 0. The first byte tells it apart in the checks, and the
    // sequence number is set before the insert.
    void add_dcid(uint64_t seq, unsigned char first) {
        kvr_cid_t cid{};
        unsigned char b[8] = {first, 1, 2, 3, 4, 5, 6, 7};
        kvr_cid_set(&cid, b, 8);
        cid.cid_seq_num = seq;
        kvr_cid_set_insert_cid(&conn()->dcid_set, &cid, KVR_CID_UNUSED, 8, 0);
    }

    kvr_engine_t *engine_;
    kvr_config_t config_;
    kvr_str_hash_table_t table_{};
};

}  // namespace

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
    kvr_cid_set(&cid, f.data() + 4, 8);
    EXPECT_NE(kvr_cid_in_cid_set(&c.conn()->scid_set, &cid, 0), nullptr);
    // The new ID must already lead to this connection in the engine's table, since the peer may
    // address packets to it as soon as it reads the frame.
    EXPECT_EQ(kvr_find_conns_hash(c.engine_->conns_hash, cid.cid_buf, cid.cid_len), c.conn());
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 1);
    // The token is the one a stateless reset for this ID will carry.
    unsigned char token[KVR_STATELESS_RESET_TOKENLEN];
    ASSERT_EQ(kvr_gen_reset_token(&cid, token, KVR_STATELESS_RESET_TOKENLEN, c.config_.reset_token_key, 16), 0);
    EXPECT_EQ(Bytes(f.begin() + 12, f.end()), Bytes(token, token + 16));

    // At the peer's limit nothing is kept or sent.
    EXPECT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), -KVR_EACTIVE_CID_LIMIT);
    // One used and one unused ID make 2, the limit, so the refused call must not have inserted
    // another.
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&c.conn()->scid_set, 0), 1);
    EXPECT_EQ(c.q()->sndq_packets_used, 1u);
    // Raised, the next ID takes the next number.
    c.conn()->remote_settings.active_connection_id_limit = 3;
    // One used and one unused ID are now below 3. The number is 2 and not 3, so the refused call
    // did not consume a sequence number.
    ASSERT_EQ(kvr_write_new_conn_id_frame_to_packet(c.conn(), 0), 0);
    EXPECT_EQ(c.high()->po_new_cid_seq, 2u);
}

TEST(FrameWriter, FirstIdOfAPathTakesTheSetsNumber) {
    CidConn c;
    ASSERT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 1), 0);
    kvr_packet_out_t *po = c.high();
    // MP_NEW_CONNECTION_ID: 4-byte type, path 1, sequence 0, retire prior to 0, length 8.
    EXPECT_EQ(Bytes(po->po_payload, po->po_payload + 8), (Bytes{0x95, 0x22, 0x8c, 0x09, 0x01, 0x00, 0x00, 0x08}));
    // Path 0 started with sequence 0 in use, so its first new ID is 1. Path 1 has no IDs yet and
    // starts at 0, then goes on to 1.
    EXPECT_EQ(po->po_new_cid_seq, 0u);
    EXPECT_EQ(po->po_new_cid_path, 1u);
    EXPECT_EQ(po->po_frame_types, bit(KVR_FRAME_MP_NEW_CONNECTION_ID));
    ASSERT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 1), 0);
    EXPECT_EQ(c.high()->po_new_cid_seq, 1u);
    // Path 7 was not added to the source set, so there is no place to take a number from or to
    // keep the ID.
    EXPECT_EQ(kvr_write_mp_new_conn_id_frame_to_packet(c.conn(), 0, 7), -KVR_EGENERATE_CID);
}

TEST(FrameWriter, RetiringTheIdInUseMovesToTheNextOne) {
    CidConn c;
    // No spare destination ID: refused, nothing written.
    EXPECT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 0), -KVR_ECONN_NO_AVAIL_CID);
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    // A spare with sequence 1, recognizable by its first byte 0xe0, makes the same retirement
    // possible.
    c.add_dcid(1, 0xe0);
    ASSERT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 0), 0);
    EXPECT_EQ(payload(c.high()), (Bytes{0x19, 0x00}));
    EXPECT_EQ(c.conn()->dcid_set.current_dcid.cid_buf[0], 0xe0);
    // Both places that hold the ID in use have to change together: the set's current ID and the
    // path's own copy.
    EXPECT_EQ(c.conn()->conn_initial_path->path_dcid.cid_seq_num, 1u);
    // An ID no path uses is retired as it is.
    ASSERT_EQ(kvr_write_retire_conn_id_frame_to_packet(c.conn(), 5), 0);
    EXPECT_EQ(payload(c.high()), (Bytes{0x19, 0x05}));
    EXPECT_EQ(c.conn()->dcid_set.current_dcid.cid_buf[0], 0xe0);
    // Per path, with its 4-byte type.
    ASSERT_EQ(kvr_write_mp_retire_conn_id_frame_to_packet(c.conn(), 3, 1), 0);
    // The path ID comes before the sequence number, so the last two bytes read path 1, sequence 3.
    EXPECT_EQ(payload(c.high()), (Bytes{0x95, 0x22, 0x8c, 0x0a, 0x01, 0x03}));
}

TEST(FrameWriter, WritePacketReusesAPartlyFilledPacket) {
    AckConn c({1});
    kvr_packet_out_t *po = kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 30);
    ASSERT_NE(po, nullptr);
    EXPECT_GT(po->po_used_size, 0u);  // header written
    // The generator writes the frame and returns its size but does not advance po_used_size. The
    // caller has to add it, as done below, or the next frame would overwrite this one.
    const int n = kvr_gen_ping_frame(po);
    ASSERT_EQ(n, 1);
    po->po_used_size += 1;
    // The packet has the right type and room for 30 more bytes, so it is handed out again instead
    // of a new one.
    EXPECT_EQ(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 30), po);
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_HSK, 30), po);
    // Room is what counts; then an ACK closes the packet.
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 2000), po);
    ASSERT_EQ(kvr_write_ack_to_one_packet(c.conn(), po, KVR_PNS_APP_DATA), 0);
    // A single byte would fit, but with the ACK at its end the packet takes no more frames.
    EXPECT_NE(kvr_write_packet(c.conn(), KVR_PTYPE_SHORT_HEADER, 1), po);
}
