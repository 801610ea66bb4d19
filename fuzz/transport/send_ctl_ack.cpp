// Random ACK frames against send controllers with random unacknowledged
// sets on one or two paths: packets of every space and frame mix are sent,
// acknowledged (ranges anywhere, numbers never sent included; built, or
// taken through the ACK frame decoder from the ranges or from raw bytes),
// with packet-number skipping now and then (an ACK of the fresh gap must be
// refused as optimistic), lost by either threshold and probed, lost or
// probe copies sent again, and after a Retry everything sent again in any
// order. Every few steps and at the end the send queue's invariants must
// hold and each path's bytes in flight must equal the sizes of its
// in-flight packets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/common/kvr_time.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "tests/support/send_queue_model.h"

namespace {

struct window_t {
    uint64_t cwnd;
};

constexpr kvr_cong_ctrl_callback_t window_cc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_size = [] { return sizeof(window_t); };
    cb.kvr_cong_ctl_init = [](void *c, kvr_send_ctl_t *, kvr_cc_params_t) { static_cast<window_t *>(c)->cwnd = 50000; };
    cb.kvr_cong_ctl_on_lost = [](void *c, kvr_usec_t) { static_cast<window_t *>(c)->cwnd = 20000; };
    cb.kvr_cong_ctl_on_ack = [](void *c, kvr_packet_out_t *po, kvr_usec_t) {
        static_cast<window_t *>(c)->cwnd += po->po_used_size;
    };
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return static_cast<window_t *>(c)->cwnd; };
    cb.kvr_cong_ctl_reset_cwnd = [](void *c) { static_cast<window_t *>(c)->cwnd = 2872; };
    cb.kvr_cong_ctl_in_slow_start = [](void *) { return 0; };
    cb.kvr_cong_ctl_in_recovery = [](void *) { return 0; };
    cb.kvr_cong_ctl_restart_from_idle = [](void *, uint64_t) {};
    return cb;
}();

kvr_usec_t clock_now;
kvr_usec_t fake_clock() { return clock_now; }

constexpr kvr_frame_type_bit_t frame_mixes[] = {
    kvr_frame_bit(KVR_FRAME_STREAM),
    kvr_frame_bit(KVR_FRAME_PING) | kvr_frame_bit(KVR_FRAME_PADDING),
    kvr_frame_bit(KVR_FRAME_ACK),
    kvr_frame_bit(KVR_FRAME_ACK) | kvr_frame_bit(KVR_FRAME_PADDING),
    kvr_frame_bit(KVR_FRAME_DATAGRAM),
    kvr_frame_bit(KVR_FRAME_CRYPTO),
    kvr_frame_bit(KVR_FRAME_STREAM) | kvr_frame_bit(KVR_FRAME_ACK),
    kvr_frame_bit(KVR_FRAME_MAX_DATA),
};

std::string check_inflight(const kvr_test::SendQueueConn &c) {
    for (kvr_path_ctx_t *p : c.paths()) {
        uint64_t total = 0;
        for (int s = 0; s < KVR_PNS_N; s++) {
            uint64_t space = 0;
            kvr_list_head_t *head = &c.q()->sndq_unacked_packets[s];
            for (kvr_list_head_t *n = head->next; n != head; n = n->next) {
                auto *po = kvr_list_entry(n, kvr_packet_out_t, po_list);
                if (po->po_path_id == p->path_id && (po->po_flag & KVR_POF_IN_FLIGHT) != 0) {
                    space += po->po_used_size;
                }
            }
            if (space != p->path_send_ctl->ctl_bytes_ack_eliciting_inflight[s]) {
                return "ack-eliciting bytes in flight differ from the packets";
            }
            total += space;
        }
        if (total != p->path_send_ctl->ctl_bytes_in_flight) {
            return "bytes in flight differ from the packets";
        }
    }
    return "";
}

// The checkers cost far more than a step; a fault seldom heals itself.
constexpr int kCheckEvery = 16;

void check(const kvr_test::SendQueueConn &c, int step, unsigned op) {
    std::string err = kvr_test::check_send_queue(c);
    if (err.empty()) {
        err = check_inflight(c);
    }
    if (!err.empty()) {
        std::fprintf(stderr, "by step %d (-1: the end) op %u: %s\n", step, op, err.c_str());
        std::abort();
    }
}

// The next number of the packet's space, with packet-number skipping when
// the settings allow it: a number never goes back and never falls in the
// gap just left.
void number(kvr_test::SendQueueConn &c, kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    kvr_pn_ctl_t *pn = path->path_pn_ctl;
    const kvr_pkt_num_space_t pns = po->po_pkt.pkt_pns;
    const kvr_packet_number_t next = pn->ctl_packet_number[pns];
    kvr_pn_ctl_set_next_pn_for_packet(pn, po, clock_now, c.conn()->conn_settings.disable_pn_skipping, 30000,
                                      nullptr);
    const kvr_packet_number_t got = po->po_pkt.pkt_num;
    if (got < next || (pns == KVR_PNS_APP_DATA && next > 0 && got != next && got <= pn->ctl_skipped_pn_high) ||
        (got != next && (pns != KVR_PNS_APP_DATA || c.conn()->conn_settings.disable_pn_skipping))) {
        std::fprintf(stderr, "packet number %llu after %llu\n", (unsigned long long)got, (unsigned long long)next);
        std::abort();
    }
}

void put(std::vector<uint8_t> &out, uint64_t v) {
    uint8_t b[8];
    out.insert(out.end(), b, kvr_put_varint(b, v));
}

// The ACK through the frame decoder: encoded from the ranges (and then
// decoded to the same ranges), or the input's own bytes behind the type.
// False when the decoder refuses the frame.
bool through_decoder(kvr_ack_info_t &ack, uint8_t wire, kvr_test::ByteSource &in) {
    constexpr uint64_t kExponent = 3;
    std::vector<uint8_t> f;
    const bool ecn = (wire & 3) == 3;
    put(f, ecn ? KVR_FT_ACK_ECN : KVR_FT_ACK);
    if ((wire & 3) == 2) {
        for (size_t n = in.next(); n > 0; n--) {
            f.push_back(in.next());
        }
    } else {
        put(f, ack.ranges[0].high);
        put(f, ack.ack_delay >> kExponent);
        put(f, ack.n_ranges - 1);
        put(f, ack.ranges[0].high - ack.ranges[0].low);
        for (uint32_t i = 1; i < ack.n_ranges; i++) {
            put(f, ack.ranges[i - 1].low - ack.ranges[i].high - 2);
            put(f, ack.ranges[i].high - ack.ranges[i].low);
        }
        if (ecn) {
            put(f, in.next());
            put(f, in.next());
            put(f, in.next());
        }
    }
    // Exactly the frame on the heap, so a read past it is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size()]);
    std::memcpy(buf.get(), f.data(), f.size());
    kvr_packet_in_t pi{};
    kvr_packet_in_init(&pi, buf.get(), f.size(), nullptr, 0, 0);
    pi.pi_pkt.pkt_pns = ack.pns;
    kvr_frame_ctx_t fctx{};
    fctx.peer_ack_delay_exponent = kExponent;
    kvr_ack_info_t got{};
    const int ret = kvr_parse_ack_frame(&pi, &fctx, &got);
    if ((wire & 3) == 2) {
        if (ret != 0) {
            return false;
        }
    } else {
        bool same = ret == 0 && pi.pos == buf.get() + f.size() && got.n_ranges == ack.n_ranges &&
                    got.largest_acked == ack.largest_acked && got.ack_delay == (ack.ack_delay >> kExponent) << kExponent;
        for (uint32_t i = 0; same && i < ack.n_ranges; i++) {
            same = got.ranges[i].low == ack.ranges[i].low && got.ranges[i].high == ack.ranges[i].high;
        }
        if (!same) {
            std::fprintf(stderr, "ACK frame does not decode to its ranges (ret %d)\n", ret);
            std::abort();
        }
    }
    got.path_id = ack.path_id;
    ack = got;
    return true;
}

// Whether the ACK acknowledges a number of the gap just left, while the
// gap is still fresh: an optimistic ACK.
bool optimistic(const kvr_pn_ctl_t *pn, const kvr_ack_info_t &ack, kvr_usec_t recv, bool skipping) {
    if (!skipping || ack.pns != KVR_PNS_APP_DATA || recv >= pn->ctl_next_skip_chance) {
        return false;
    }
    for (uint32_t i = 0; i < ack.n_ranges && i < KVR_MAX_ACK_RANGE_CNT; i++) {
        if (ack.ranges[i].low <= pn->ctl_skipped_pn_high && ack.ranges[i].high >= pn->ctl_skipped_pn_low) {
            return true;
        }
    }
    return false;
}

constexpr kvr_pkt_type_t type_of[KVR_PNS_N] = {KVR_PTYPE_INIT, KVR_PTYPE_HSK, KVR_PTYPE_SHORT_HEADER};

void send_new(kvr_test::SendQueueConn &c, kvr_path_ctx_t *path, kvr_pkt_num_space_t pns, kvr_test::ByteSource &in) {
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(c.q(), type_of[pns]);
    if (po == nullptr) {
        return;
    }
    kvr_send_queue_remove_send(&po->po_list);
    po->po_frame_types = frame_mixes[in.next() % 8];
    const uint8_t extra = in.next();
    po->po_used_size = 20 + in.next() * 4;
    po->po_enc_size = po->po_used_size + 16;
    po->po_sent_time = clock_now;
    po->po_path_id = path->path_id;
    po->po_dgram_id = extra;
    // Now and then the application waits for this packet's acknowledgement.
    if ((extra & 7) == 0) {
        po->po_flag |= KVR_POF_NOTIFY;
    }
    if ((po->po_frame_types & kvr_frame_bit(KVR_FRAME_ACK)) != 0) {
        po->po_largest_ack = in.next();
    }
    number(c, path, po);
    kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[pns], c.q());
    kvr_send_ctl_on_packet_sent(path->path_send_ctl, path->path_pn_ctl, po, clock_now);
}

// A queued packet goes out again as the send path would send it: a copy
// whose original was acknowledged meanwhile is released instead. The send
// path asks while the packet is still listed: an original that waits for
// its copies stays where it is.
void send_again(kvr_test::SendQueueConn &c, kvr_packet_out_t *po) {
    if (kvr_send_ctl_indirectly_ack_or_drop_po(c.conn(), po)) {
        return;
    }
    kvr_send_queue_remove_send(&po->po_list);
    kvr_path_ctx_t *path = c.path(po->po_path_id);
    if (path == nullptr) {
        path = c.conn()->conn_initial_path;
        po->po_path_id = path->path_id;
    }
    po->po_sent_time = clock_now;
    number(c, path, po);
    kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[po->po_pkt.pkt_pns], c.q());
    kvr_send_ctl_on_packet_sent(path->path_send_ctl, path->path_pn_ctl, po, clock_now);
}

// 1: the oldest lost copy is resent; 2: the oldest probe copy is sent;
// 3: an unacknowledged packet of pns is copied for a probe on some path;
// 4: any packet queued again by a Retry is sent, in whatever order.
void resend_copy(kvr_test::SendQueueConn &c, const std::vector<kvr_path_ctx_t *> &paths, uint8_t sub,
                 kvr_pkt_num_space_t pns, uint8_t pick) {
    kvr_send_queue_t *q = c.q();
    if (sub == 1 || sub == 2) {
        kvr_list_head_t *head = sub == 1 ? &q->sndq_lost_packets : &q->sndq_pto_probe_packets;
        if (!kvr_list_empty(head)) {
            send_again(c, kvr_list_entry(head->next, kvr_packet_out_t, po_list));
        }
        return;
    }
    if (sub == 4) {
        const size_t n = kvr_test::list_len(&q->sndq_send_packets);
        if (n != 0) {
            send_again(c, kvr_test::nth_packet(&q->sndq_send_packets, pick % n));
        }
        return;
    }
    const size_t n = kvr_test::list_len(&q->sndq_unacked_packets[pns]);
    if (n == 0) {
        return;
    }
    kvr_packet_out_t *po = kvr_test::nth_packet(&q->sndq_unacked_packets[pns], pick % n);
    kvr_path_ctx_t *path = pns == KVR_PNS_APP_DATA ? paths[(pick >> 4) % paths.size()] : c.path(po->po_path_id);
    kvr_send_queue_copy_to_probe(po, q, path);
}

// The application: its callbacks answer from the input and may run the
// connection again (send, detect losses, resend, or drop everything), as a
// write from a callback can.
struct app_t {
    kvr_test::SendQueueConn *c;
    kvr_test::ByteSource *in;
    int depth;
};
app_t app;

void app_reenters() {
    if (app.depth > 1) {
        return;
    }
    app.depth++;
    kvr_test::SendQueueConn &c = *app.c;
    const uint8_t b = app.in->next();
    std::vector<kvr_path_ctx_t *> paths = c.paths();
    kvr_path_ctx_t *path = paths[(b >> 3) % paths.size()];
    const auto pns = static_cast<kvr_pkt_num_space_t>((b >> 5) % KVR_PNS_N);
    switch (b & 7) {
    case 1:
        send_new(c, path, pns, *app.in);
        break;
    case 2:
        kvr_send_ctl_detect_lost(path->path_send_ctl, c.q(), pns, clock_now);
        break;
    case 3:
        resend_copy(c, paths, 1 + (b >> 6) % 3, pns, app.in->next());
        break;
    case 4:
        kvr_send_queue_drop_packets(c.conn());
        break;
    default:
        break;
    }
    app.depth--;
}

void install_app(kvr_test::SendQueueConn &c, kvr_test::ByteSource &in, kvr_app_proto_callbacks_t &cbs) {
    app = {&c, &in, 0};
    cbs = {};
    cbs.dgram_cbs.datagram_acked_notify = [](kvr_connection_t *, uint64_t, void *) { app_reenters(); };
    cbs.dgram_cbs.datagram_lost_notify = [](kvr_connection_t *, uint64_t, void *) -> kvr_int_t {
        const kvr_int_t again = app.in->next() & 1;
        app_reenters();
        return again;
    };
    cbs.conn_cbs.conn_ping_acked = [](kvr_connection_t *, const kvr_cid_t *, void *, void *, void *) {
        app_reenters();
    };
    c.conn()->app_proto_cbs = &cbs;
    c.conn()->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_test::ByteSource in(data, size);
    const uint8_t setup = in.next();
    const bool two_paths = (setup & 1) != 0;
    kvr_test::SendQueueConn c(1200, 0, two_paths);
    kvr_connection_t *conn = c.conn();
    conn->conn_type = (setup & 2) != 0 ? KVR_CONN_TYPE_SERVER : KVR_CONN_TYPE_CLIENT;
    if ((setup & 4) != 0) {
        conn->conn_flag |= KVR_CONN_FLAG_HANDSHAKE_CONFIRMED;
    }
    kvr_conn_settings_init_default(&conn->conn_settings);
    conn->conn_settings.cong_ctrl_callback = window_cc;
    conn->conn_settings.initial_rtt = KVR_DEFAULT_INITIAL_RTT;
    conn->conn_settings.spurious_loss_detect_on = (setup & 8) != 0;
    conn->conn_settings.disable_pn_skipping = (setup & 64) == 0;
    conn->remote_settings.max_ack_delay = KVR_DEFAULT_MAX_ACK_DELAY;
    conn->conn_settings.datagram_force_retrans_on = (setup & 32) != 0;
    kvr_app_proto_callbacks_t cbs;
    if ((setup & 16) != 0) {
        install_app(c, in, cbs);
    }

    const kvr_timestamp_pt saved = kvr_monotonic_timestamp;
    clock_now = 1000;
    kvr_monotonic_timestamp = fake_clock;
    std::vector<kvr_path_ctx_t *> paths = c.paths();
    for (kvr_path_ctx_t *p : paths) {
        if (p->path_pn_ctl == nullptr) {
            p->path_pn_ctl = kvr_pn_ctl_create(conn);
        }
        p->path_send_ctl = kvr_send_ctl_create(p);
        if (p->path_send_ctl == nullptr || p->path_pn_ctl == nullptr) {
            std::abort();
        }
    }
    for (int step = 0; step < 400 && !in.done(); step++) {
        const uint8_t op = in.next();
        kvr_path_ctx_t *path = paths[(op >> 4) % paths.size()];
        kvr_send_ctl_t *ctl = path->path_send_ctl;
        const auto pns = static_cast<kvr_pkt_num_space_t>((op >> 2) % KVR_PNS_N);
        clock_now += in.next() * 97;
        switch (op & 3) {
        case 0:
            send_new(c, path, pns, in);
            break;
        case 1: {  // ACK with up to 8 ranges, highest first
            kvr_ack_info_t ack{};
            ack.pns = pns;
            ack.path_id = path->path_id;
            // Mostly at or below the largest number sent, now and then above.
            const uint64_t largest = path->path_pn_ctl->ctl_largest_sent[pns];
            const uint8_t b = in.next();
            uint64_t high = (b & 0x80) != 0 ? largest - (largest < (b & 0x7fu) ? largest : (b & 0x7fu))
                                            : largest + (b & 1);
            const uint32_t n = 1 + in.next() % 8;
            for (uint32_t i = 0; i < n; i++) {
                const uint64_t len = in.next() % 16;
                const uint64_t low = high > len ? high - len : 0;
                ack.ranges[ack.n_ranges++] = {low, high};
                const uint64_t gap = 2 + in.next() % 16;
                if (low < gap) {
                    break;
                }
                high = low - gap;
            }
            ack.largest_acked = ack.ranges[0].high;
            ack.ack_delay = in.next() * 500;
            const uint8_t wire = in.next();
            if ((wire & 3) != 0 && !through_decoder(ack, wire, in)) {
                break;
            }
            const kvr_usec_t recv = (in.next() & 1) != 0 ? clock_now : clock_now / 2;  // sometimes before sends
            const bool same_path = (in.next() & 3) != 0;
            conn->conn_err = 0;
            const bool want_refused =
                optimistic(path->path_pn_ctl, ack, recv, conn->conn_settings.disable_pn_skipping == 0);
            const kvr_int_t ret = kvr_send_ctl_on_ack_received(ctl, path->path_pn_ctl, c.q(), &ack, recv, same_path);
            if (want_refused && (ret != -KVR_EPROTO || conn->conn_err != TRA_PROTOCOL_VIOLATION)) {
                std::fprintf(stderr, "optimistic ACK taken (ret %d)\n", static_cast<int>(ret));
                std::abort();
            }
            break;
        }
        case 2:
            kvr_send_ctl_detect_lost(ctl, c.q(), pns, clock_now);
            break;
        default: {
            const uint8_t sub = in.next() % 6;
            if (sub == 5) {
                kvr_send_ctl_reset(ctl);  // a Retry: everything queued to go out again
                break;
            }
            if (sub != 0) {
                resend_copy(c, paths, sub, pns, in.next());
                break;
            }
            kvr_pkt_num_space_t pto_pns = KVR_PNS_INIT;
            ctl->ctl_pto_count = in.next() % 24;
            (void)kvr_send_ctl_get_pto_time_and_space(ctl, clock_now, &pto_pns);
            if (!(pto_pns >= KVR_PNS_INIT && pto_pns < KVR_PNS_N)) {
                std::abort();
            }
            kvr_send_ctl_set_loss_detection_timer(ctl);
            kvr_send_ctl_on_dgram_received(ctl, in.next() * 8);
            (void)kvr_send_ctl_check_anti_amplification(ctl, in.next() * 8);
            break;
        }
        }
        if ((step + 1) % kCheckEvery == 0) {
            check(c, step, op);
        }
    }
    check(c, -1, 0);

    for (kvr_path_ctx_t *p : paths) {
        kvr_send_ctl_destroy(p->path_send_ctl);
    }
    kvr_monotonic_timestamp = saved;
    return 0;
}
