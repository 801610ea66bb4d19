// A bare connection with a send queue and two paths, and a driver that runs
// byte-chosen sequences of queue operations (build, schedule, send, ack,
// lose, probe, drop a space, reject 0-RTT, reset after Retry, reset a
// stream, shut down) and checks the queue's invariants after every step, or
// every few steps.
// Header-only and free of the test framework, so the fuzz target shares it.
#ifndef KVR_TESTS_SUPPORT_SEND_QUEUE_MODEL_H
#define KVR_TESTS_SUPPORT_SEND_QUEUE_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "tests/support/byte_source.h"

namespace kvr_test {

// A stream record with only what the send queue and writers read.
inline kvr_stream_t make_stream(uint64_t id, bool high_pri = false) {
    // Value-initialised first, so each field not set below is zero.
    kvr_stream_t s{};
    s.stream_id = id;
    // The low two bits of a QUIC stream ID carry its type, so the IDs the driver uses (0, 4 and 8)
    // all give type 0.
    s.stream_type = static_cast<kvr_stream_type_t>(id & 3);
    s.stream_priority = high_pri ? KVR_STREAM_PRI_HIGH : KVR_STREAM_PRI_DEFAULT;
    s.stream_encrypt_level = KVR_ENC_LEV_1RTT;
    return s;
}

// A connection record with only what the send queue and writers touch.
class SendQueueConn {
  public:
    explicit SendQueueConn(size_t pkt_out_size = 1200, uint64_t used_max = 0, bool second_path = true) {
        // Zeroed memory gives the untouched fields a known value, but a zeroed list head is not an
        // empty list: its next pointer is null instead of pointing at itself. That is why the list
        // heads are set up one by one.
        conn_ = static_cast<kvr_connection_t *>(kvr_calloc(1, sizeof(kvr_connection_t)));
        conn_->conn_pool = kvr_create_pool(16384);
        kvr_init_list_head(&conn_->conn_paths_list);
        kvr_init_list_head(&conn_->ping_notification_list);
        conn_->pkt_out_size = pkt_out_size;
        conn_->max_pkt_out_size = pkt_out_size;
        conn_->conn_settings.sndq_packets_used_max = used_max;
        conn_->conn_send_queue = kvr_send_queue_create(conn_);
        // The IDs go in before the path list is built, because path 0 takes its source ID from the
        // set. Building the list also provides conn_initial_path, which the next call needs.
        add_path0_ids();
        kvr_conn_init_paths_list(conn_);
        add_ctl(conn_->conn_initial_path);
        if (second_path) {
            auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn_->conn_pool, sizeof(kvr_path_ctx_t)));
            p->path_id = 1;
            p->parent_conn = conn_;
            p->path_state = KVR_PATH_STATE_ACTIVE;
            p->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
            // Each send type has its own buffer. The checker and the destructor walk all of them
            // until they are back at the head, so a head left zeroed would send them through a
            // null pointer.
            for (kvr_list_head_t &b : p->path_schedule_buf) {
                kvr_init_list_head(&b);
            }
            kvr_init_list_head(&p->path_reinj_tmp_buf);
            kvr_list_add_tail(&p->path_list, &conn_->conn_paths_list);
            add_ctl(p);
        }
    }
    ~SendQueueConn() {
        kvr_send_queue_destroy(conn_->conn_send_queue);
        // Packets left in path buffers belong to no queue list.
        for (kvr_path_ctx_t *p : paths()) {
            for (kvr_list_head_t &b : p->path_schedule_buf) {
                kvr_send_queue_destroy_packets_list(&b);
            }
        }
        // The order matters from here on: the path buffers had to be emptied while the path
        // contexts were still alive, the second path and the send controllers live in the pool,
        // and the sets and the pool pointer are fields of conn_, which therefore goes last.
        kvr_conn_destroy_paths_list(conn_);
        kvr_destroy_cid_set(&conn_->scid_set);
        kvr_destroy_cid_set(&conn_->dcid_set);
        kvr_destroy_pool(conn_->conn_pool);
        kvr_free(conn_);
    }
    // The object owns the connection through a raw pointer, so a copy would free it a second time.
    SendQueueConn(const SendQueueConn &) = delete;
    SendQueueConn &operator=(const SendQueueConn &) = delete;

    kvr_connection_t *conn() const { return conn_; }
    kvr_send_queue_t *q() const { return conn_->conn_send_queue; }
    // Path 1 is set up only when the constructor was asked for a second path, so schedule, send
    // and probe test the result for null and skip their step.
    kvr_path_ctx_t *path(uint64_t id) const { return kvr_conn_find_path_by_path_id(conn_, id); }
    std::vector<kvr_path_ctx_t *> paths() const {
        std::vector<kvr_path_ctx_t *> v;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &conn_->conn_paths_list) {
            v.push_back(kvr_list_entry(pos, kvr_path_ctx_t, path_list));
        }
        return v;
    }

  private:
    // Path 0 takes its source ID from the connection's set, as on a created
    // connection.
    void add_path0_ids() {
        // Path 0 gets its entry in both sets before an ID is filed under it.
        kvr_init_cid_set(&conn_->scid_set);
        kvr_init_cid_set(&conn_->dcid_set);
        kvr_cid_set_add_path(&conn_->scid_set, 0);
        kvr_cid_set_add_path(&conn_->dcid_set, 0);
        const unsigned char id[] = {0xc1, 0xd0, 0x00, 0x01};
        kvr_cid_t cid;
        kvr_cid_set(&cid, id, sizeof(id));
        kvr_cid_set_insert_cid(&conn_->scid_set, &cid, KVR_CID_USED, 8, 0);
        kvr_cid_copy(&conn_->scid_set.user_scid, &cid);
    }
    void add_ctl(kvr_path_ctx_t *p) {
        // The controller comes from the pool, so it has no free of its own. It and the path point
        // at each other, and send goes from the path to the controller to count bytes in flight.
        auto *ctl = static_cast<kvr_send_ctl_t *>(kvr_pcalloc(conn_->conn_pool, sizeof(kvr_send_ctl_t)));
        ctl->ctl_conn = conn_;
        ctl->ctl_path = p;
        kvr_init_list_head(&ctl->path_timer_manager.gp_timer_list);
        p->path_send_ctl = ctl;
    }
    kvr_connection_t *conn_;
};

// Walks the whole list and does not count the head, so an empty list, whose head points at itself,
// gives 0.
inline size_t list_len(const kvr_list_head_t *head) {
    size_t n = 0;
    for (const kvr_list_head_t *p = head->next; p != head; p = p->next) {
        n++;
    }
    return n;
}

// Counts i down as it walks: with i = 2 it passes two packets and returns the third. An index past
// the end gives null.
inline kvr_packet_out_t *nth_packet(kvr_list_head_t *head, size_t i) {
    for (kvr_list_head_t *p = head->next; p != head; p = p->next) {
        if (i-- == 0) {
            return kvr_list_entry(p, kvr_packet_out_t, po_list);
        }
    }
    return nullptr;
}

// Checks every invariant of the queue; an empty string when all hold. The
// packets of all lists are gathered into one vector sorted by address, so
// lookups and counts cost a search rather than a tree per packet.
inline std::string check_send_queue(const SendQueueConn &c) {
    kvr_send_queue_t *q = c.q();
    // OTHER stands for the lists on which a packet must carry neither of the two list flags.
    enum Where { FREE, UNACKED, PATH_BUF, OTHER };
    struct Seen {
        kvr_packet_out_t *po;
        Where w;
        uint32_t copies;  // copies found pointing at it
    };
    std::vector<Seen> seen;
    // The counters are themselves under test, so they serve only as a size hint here; the vector
    // grows if the lists hold more.
    seen.reserve(q->sndq_packets_used + q->sndq_packets_free + 16);
    char msg[160];
    std::string err;
    // Records each packet of one list and checks its flags in both directions: the flag must be
    // set on its own kind of list and clear on the others. A packet in a path buffer that still
    // has the unacked flag therefore fails. A pns of -1 turns off the packet number space check.
    auto walk = [&](kvr_list_head_t *head, Where w, int pns) {
        for (kvr_list_head_t *p = head->next; p != head; p = p->next) {
            auto *po = kvr_list_entry(p, kvr_packet_out_t, po_list);
            seen.push_back({po, w, 0});
            const bool in_unack = (po->po_flag & KVR_POF_IN_UNACK_LIST) != 0;
            const bool in_buf = (po->po_flag & KVR_POF_IN_PATH_BUF_LIST) != 0;
            if (in_unack != (w == UNACKED) || in_buf != (w == PATH_BUF)) {
                std::snprintf(msg, sizeof msg, "list flag 0x%x does not match list %d; ", po->po_flag, w);
                err += msg;
            }
            if (pns >= 0 && po->po_pkt.pkt_pns != pns) {
                err += "packet on another space's unacked list; ";
            }
        }
    };
    walk(&q->sndq_free_packets, FREE, -1);
    for (int s = 0; s < KVR_PNS_N; s++) {
        walk(&q->sndq_unacked_packets[s], UNACKED, s);
    }
    walk(&q->sndq_send_packets, OTHER, -1);
    walk(&q->sndq_send_packets_high_pri, OTHER, -1);
    walk(&q->sndq_lost_packets, OTHER, -1);
    walk(&q->sndq_buff_1rtt_packets, OTHER, -1);
    walk(&q->sndq_pto_probe_packets, OTHER, -1);
    for (kvr_path_ctx_t *p : c.paths()) {
        // Only ack-eliciting packets count towards path_schedule_bytes. A path holding a PING
        // packet with po_cc_size 100 and an ACK-only one with 50 must show 100.
        uint64_t bytes = 0;
        for (kvr_list_head_t &b : p->path_schedule_buf) {
            walk(&b, PATH_BUF, -1);
            for (kvr_list_head_t *n = b.next; n != &b; n = n->next) {
                auto *po = kvr_list_entry(n, kvr_packet_out_t, po_list);
                if (kvr_frame_types_ack_eliciting(po->po_frame_types)) {
                    bytes += po->po_cc_size;
                }
            }
        }
        walk(&p->path_reinj_tmp_buf, OTHER, -1);
        if (bytes != p->path_schedule_bytes) {
            err += "path_schedule_bytes differs from its buffers; ";
        }
    }

    const auto by_address = [](const Seen &a, const Seen &b) { return a.po < b.po; };
    std::sort(seen.begin(), seen.end(), by_address);
    // After the sort, two entries for the same packet are neighbours, so comparing each with the
    // one before it finds a packet that is on two lists.
    for (size_t i = 1; i < seen.size(); i++) {
        if (seen[i].po == seen[i - 1].po) {
            err += "packet on two lists; ";
        }
    }
    // lower_bound may stop at the next higher address, hence the equality test. The returned
    // pointer stays valid because seen neither grows nor is reordered after this point.
    const auto find = [&](kvr_packet_out_t *po) -> Seen * {
        auto it = std::lower_bound(seen.begin(), seen.end(), Seen{po, FREE, 0}, by_address);
        return it != seen.end() && it->po == po ? &*it : nullptr;
    };

    uint64_t free_n = 0, used_n = 0, unacked_n = 0;
    std::vector<kvr_ping_record_t *> pr_refs;
    for (const Seen &e : seen) {
        kvr_packet_out_t *po = e.po;
        if (e.w == FREE) {
            free_n++;
            if (po->po_pr != nullptr) {
                err += "free packet holds a ping record; ";
            }
            continue;
        }
        // Used means on a list other than the free one, path buffers included, so an unacked
        // packet is counted both here and in unacked_n.
        used_n++;
        unacked_n += e.w == UNACKED;
        if (po->po_pr != nullptr) {
            pr_refs.push_back(po->po_pr);
        }
        // A copy needs its origin for as long as it exists, so the origin must still be on a list
        // and not on the free one. Links are one level deep: a copy of a copy has to point at the
        // first packet.
        if (po->po_origin != nullptr) {
            Seen *origin = find(po->po_origin);
            if (origin == nullptr || origin->w == FREE) {
                std::snprintf(msg, sizeof msg,
                              "copy (type %d, list %d) points at a packet that is %s (type %d, flags 0x%x); ",
                              po->po_pkt.pkt_type, e.w, origin == nullptr ? "on no list" : "free",
                              po->po_origin->po_pkt.pkt_type, po->po_origin->po_flag);
                err += msg;
            } else {
                origin->copies++;
                if (po->po_origin->po_origin != nullptr) {
                    err += "copy's origin is itself a copy; ";
                }
            }
            if (po->po_buf == po->po_origin->po_buf) {
                err += "copy shares its origin's buffer; ";
            }
        }
    }
    // This needs a second pass, because an origin's tally is complete only once every packet has
    // been visited. With one copy on the lost list and one on the probe list the origin must count
    // 2; a packet without copies must count 0.
    for (const Seen &e : seen) {
        if (e.w != FREE && e.po->po_origin_ref_cnt != e.copies) {
            std::snprintf(msg, sizeof msg, "origin counts %u copies, %u exist; ", e.po->po_origin_ref_cnt, e.copies);
            err += msg;
        }
    }
    // Sorting puts equal pointers side by side, so each run from i to j is one record and its
    // length is the number of packets holding it. For A, A, B the runs are 2 and 1, which must
    // equal the two reference counts.
    std::sort(pr_refs.begin(), pr_refs.end());
    for (size_t i = 0; i < pr_refs.size();) {
        size_t j = i;
        while (j < pr_refs.size() && pr_refs[j] == pr_refs[i]) {
            j++;
        }
        if (pr_refs[i]->ref_cnt != j - i) {
            std::snprintf(msg, sizeof msg, "ping record counts %u references, %zu packets hold it; ", pr_refs[i]->ref_cnt,
                          j - i);
            err += msg;
        }
        i = j;
    }
    if (free_n != q->sndq_packets_free || used_n != q->sndq_packets_used ||
        unacked_n != q->sndq_packets_in_unacked_list) {
        std::snprintf(msg, sizeof msg, "counters free %llu used %llu unacked %llu, lists %llu %llu %llu; ",
                      (unsigned long long)q->sndq_packets_free, (unsigned long long)q->sndq_packets_used,
                      (unsigned long long)q->sndq_packets_in_unacked_list, (unsigned long long)free_n,
                      (unsigned long long)used_n, (unsigned long long)unacked_n);
        err += msg;
    }
    return err;
}

// Runs operations until the input ends or an invariant breaks; returns the
// broken invariant with the step, or an empty string.
class SendQueueModel {
  public:
    // check_every: steps between two invariant checks (and one at the end);
    // 1 names the failing step, more runs a fuzzer faster.
    explicit SendQueueModel(SendQueueConn &c, int check_every = 1) : c_(c), check_every_(check_every) {
        // Enough of a connection for the writers' headers.
        kvr_connection_t *conn = c.conn();
        conn->conn_state = KVR_CONN_STATE_ESTABED;
        conn->version = KVR_VERSION_V1;
        conn->dcid_set.current_dcid.cid_len = 8;
        conn->scid_set.user_scid.cid_len = 8;
        conn->local_settings.ack_delay_exponent = 3;
    }

    // Each step takes one byte for the operation, and the operation then takes its own arguments
    // from the same input, so equal input gives equal steps. Byte 14 wraps round to operation 0.
    std::string run(ByteSource &in) {
        for (int step = 0; !in.done(); step++) {
            const uint8_t op = in.next();
            apply(op % 14, in);
            // check_every_ must not be zero, as it is a divisor. With 4, the first check comes
            // after step 3. The step that uses up the input is checked whatever its number, so the
            // last state is not missed.
            if ((step + 1) % check_every_ != 0 && !in.done()) {
                continue;
            }
            std::string err = check_send_queue(c_);
            if (!err.empty()) {
                return "step " + std::to_string(step) + " op " + std::to_string(op % 14) + ": " + err;
            }
        }
        return {};
    }

  private:
    static constexpr kvr_pkt_type_t kTypes[4] = {KVR_PTYPE_INIT, KVR_PTYPE_0RTT, KVR_PTYPE_HSK,
                                                 KVR_PTYPE_SHORT_HEADER};

    kvr_send_queue_t *q() { return c_.q(); }

    // A packet from one of the lists the scheduler takes from.
    kvr_list_head_t *schedulable(uint8_t b, kvr_send_type_t *t) {
        // The list and the send type are chosen together because schedule uses the type as the
        // index of the path buffer. Byte 6 gives 6 % 4 = 2, a packet from the lost list bound for
        // the retransmission buffer.
        switch (b % 4) {
            case 0:
                *t = KVR_SEND_TYPE_NORMAL;
                return &q()->sndq_send_packets;
            case 1:
                *t = KVR_SEND_TYPE_NORMAL_HIGH_PRI;
                return &q()->sndq_send_packets_high_pri;
            case 2:
                *t = KVR_SEND_TYPE_RETRANS;
                return &q()->sndq_lost_packets;
            default:
                *t = KVR_SEND_TYPE_PTO_PROBE;
                return &q()->sndq_pto_probe_packets;
        }
    }

    // Compares link addresses, so it can be asked about a packet that is on a different list.
    static bool on_list(const kvr_packet_out_t *po, const kvr_list_head_t *head) {
        for (const kvr_list_head_t *p = head->next; p != head; p = p->next) {
            if (p == &po->po_list) {
                return true;
            }
        }
        return false;
    }

    kvr_packet_out_t *pick(kvr_list_head_t *head, uint8_t b) {
        // The length is tested before the remainder is taken, since an empty list would mean
        // dividing by zero. With 5 packets, byte 12 picks index 2.
        const size_t n = list_len(head);
        return n == 0 ? nullptr : nth_packet(head, b % n);
    }

    kvr_packet_out_t *pick_unacked(ByteSource &in) {
        kvr_list_head_t *head = &q()->sndq_unacked_packets[in.next() % KVR_PNS_N];
        return pick(head, in.next());
    }

    // The low two bits of the first byte choose the packet type, and 0x10 and 0x20 a later move to
    // another list. In the second byte the top two bits choose how the packet is obtained and the
    // low two which frame it gets: 0x90 asks for a packet by size and adds a PING with a record.
    void build(ByteSource &in) {
        const uint8_t b = in.next();
        const kvr_pkt_type_t type = kTypes[b % 4];
        const uint8_t kind = in.next();
        kvr_packet_out_t *po;
        // Gives 4 to 67 bytes.
        const size_t need = 4 + in.next() % 64;
        if (kind & 0x80) {
            po = kvr_send_queue_get_packet_out(q(), need, type);
        } else if (kind & 0x40) {
            const kvr_stream_t stream = make_stream(in.next() % 3 * 4, (kind & 0x20) != 0);
            po = kvr_send_queue_get_packet_out_for_stream(q(), need, type, &stream);
        } else {
            po = kvr_packet_out_get_and_insert_send(q(), type);
        }
        if (po == nullptr) {
            return;
        }
        // The queue can hand back a packet that already holds frames. Setting the header size
        // again would reset its used size to 20 and lose count of them.
        const bool fresh = po->po_used_size == 0;
        if (fresh) {
            po->po_used_size = 20;  // room taken by a header
            po->po_payload = po->po_buf + 20;
        }
        switch (kind % 4) {
            case 0: {  // PING, maybe one the application waits for
                // A PING frame is a single byte. A packet that already has a record keeps it,
                // because replacing it would drop a reference the old record still counts.
                if (kvr_gen_ping_frame(po) > 0) {
                    po->po_used_size++;
                    if ((kind & 0x10) != 0 && po->po_pr == nullptr) {
                        kvr_ping_record_t *pr = kvr_ping_record_create();
                        kvr_list_add_tail(&pr->list, &c_.conn()->ping_notification_list);
                        pr->ref_cnt = 1;
                        po->po_pr = pr;
                        po->po_flag |= KVR_POF_NOTIFY;
                    }
                }
                break;
            }
            case 1: {  // STREAM data
                const uint64_t sid = in.next() % 3 * 4;
                static const unsigned char data[64] = {};
                size_t written = 0;
                // Asks for 1 to 63 bytes, within the 64 of data. The frame may take fewer, so the
                // stream's offset moves on by what was written and the next frame continues from
                // there.
                const int n = kvr_gen_stream_frame(po, sid, offsets_[sid], false, data, 1 + in.next() % 63, &written);
                if (n > 0) {
                    po->po_used_size += static_cast<uint32_t>(n);
                    offsets_[sid] += written;
                }
                break;
            }
            case 2:  // an ACK at the end
                if (!kvr_packet_out_is_closed(po)) {
                    // Only the ACK's bookkeeping is set and no frame bytes are written. The offset
                    // is noted before the size grows, so it marks where the ACK starts: in a fresh
                    // packet the offset is 20 and the used size becomes 26.
                    po->po_ack_offset = po->po_used_size;
                    po->po_used_size += 6;
                    po->po_frame_types |= kvr_frame_bit(KVR_FRAME_ACK);
                    po->po_largest_ack = 9;
                    po->po_path_flag |= KVR_PATH_SPECIFIED_BY_ACK;
                }
                break;
            default:
                if ((kind & 0x08) != 0) {
                    ping_writer(in.next());
                }
                break;  // no frame: recycled below
        }
        kvr_maybe_recycle_packet_out(po, c_.conn());
        // A packet without frames has just been given up for recycling, so both moves ask for
        // frame types first. The second move also needs a fresh packet still on the normal send
        // list, so packets that held earlier frames stay where they are.
        if (po->po_frame_types != 0 && (b & 0x10) != 0 && kvr_list_linked(&po->po_list)) {
            kvr_send_queue_move_to_high_pri(&po->po_list, q());
        } else if (fresh && po->po_frame_types != 0 && (b & 0x20) != 0 && type == KVR_PTYPE_SHORT_HEADER &&
                   on_list(po, &q()->sndq_send_packets)) {
            // Only a packet opened for a frame that waits for 1-RTT keys.
            kvr_send_queue_remove_send(&po->po_list);
            kvr_send_queue_insert_buff(&po->po_list, &q()->sndq_buff_1rtt_packets);
        }
    }

    // A PING the application waits for, through the writer.
    void ping_writer(uint8_t b) {
        kvr_ping_record_t *pr = kvr_ping_record_create();
        kvr_list_add_tail(&pr->list, &c_.conn()->ping_notification_list);
        // On zero the record stays with the packet that took it. On any other result it is
        // destroyed here, so no record is left waiting for a PING that was not written.
        if (kvr_write_ping_to_packet(c_.conn(), c_.path(b & 1), nullptr, true, pr) != 0) {
            kvr_conn_destroy_ping_record(pr);
        }
    }

    // Something received in a space, acknowledged through the ACK writer
    // on whatever packet it picks.
    void ack_writer(ByteSource &in) {
        // Indexed by packet number space, so the order has to follow the space numbers.
        static constexpr uint32_t kShould[KVR_PNS_N] = {KVR_PATH_FLAG_SHOULD_ACK_INIT, KVR_PATH_FLAG_SHOULD_ACK_HSK,
                                                         KVR_PATH_FLAG_SHOULD_ACK_01RTT};
        const uint8_t b = in.next();
        kvr_path_ctx_t *path = c_.path(b & 1);
        // The second path is built without a path_pn_ctl, so there is nowhere to record a received
        // number on it.
        if (path == nullptr || path->path_pn_ctl == nullptr) {
            return;
        }
        const int pns = (b >> 1) % KVR_PNS_N;
        // Rises by 1 to 4, so a number is not repeated within a space. After 5, a byte with both
        // top bits set gives 9 and leaves 6 to 8 as a gap.
        recvd_pn_[pns] += 1 + (b >> 6);  // gaps now and then
        kvr_recv_record_add(&path->path_pn_ctl->ctl_recv_record[pns], recvd_pn_[pns]);
        path->path_flag |= kShould[pns];
        kvr_write_ack_or_mp_ack_or_ext_ack_to_packets(c_.conn());
    }

    void schedule(ByteSource &in) {
        kvr_send_type_t t;
        kvr_list_head_t *head = schedulable(in.next(), &t);
        // The input bytes are all read before the null test, so a step takes the same number of
        // bytes whether or not it finds a packet.
        kvr_packet_out_t *po = pick(head, in.next());
        kvr_path_ctx_t *path = c_.path(in.next() % 2);
        if (po != nullptr && path != nullptr) {
            kvr_path_send_buffer_append(path, po, &path->path_schedule_buf[t]);
        }
    }

    void send(ByteSource &in) {
        kvr_path_ctx_t *path = c_.path(in.next() % 2);
        if (path == nullptr) {
            return;
        }
        kvr_packet_out_t *po = pick(&path->path_schedule_buf[in.next() % KVR_SEND_TYPE_N], in.next());
        if (po == nullptr) {
            return;
        }
        kvr_path_send_buffer_remove(path, po);
        // A packet that is not ack-eliciting, such as one with only an ACK, draws no
        // acknowledgement of its own. It goes straight to the free list instead of waiting on an
        // unacked one.
        if (!kvr_frame_types_ack_eliciting(po->po_frame_types)) {
            kvr_send_queue_insert_free(po, &q()->sndq_free_packets, q());
            return;
        }
        // One counter serves every path and space, so each packet sent gets a number of its own.
        po->po_pkt.pkt_num = next_pn_++;
        // The flag and both byte counters are raised together here, and ack, lose, probe and
        // retry_reset take them back through kvr_send_ctl_decrease_inflight.
        po->po_flag |= KVR_POF_IN_FLIGHT;
        kvr_send_ctl_t *ctl = path->path_send_ctl;
        ctl->ctl_bytes_in_flight += po->po_used_size;
        ctl->ctl_bytes_ack_eliciting_inflight[po->po_pkt.pkt_pns] += po->po_used_size;
        kvr_send_queue_insert_unacked(po, &q()->sndq_unacked_packets[po->po_pkt.pkt_pns], q());
    }

    void ack(ByteSource &in) {
        kvr_packet_out_t *po = pick_unacked(in);
        if (po == nullptr) {
            return;
        }
        // Bytes in flight are taken back while the packet is still in place, because the next call
        // may take it off the unacked list.
        kvr_send_ctl_decrease_inflight(c_.conn(), po);
        kvr_send_queue_maybe_remove_unacked(po, q(), nullptr);
    }

    void lose(ByteSource &in) {
        kvr_packet_out_t *po = pick_unacked(in);
        // The lost flag keeps a packet from being declared lost, and so copied, twice.
        if (po == nullptr || (po->po_flag & KVR_POF_LOST) != 0) {
            return;
        }
        kvr_send_ctl_decrease_inflight(c_.conn(), po);
        po->po_flag |= KVR_POF_LOST;
        kvr_send_queue_copy_to_lost(po, q(), (in.next() & 1) != 0);
    }

    void probe(ByteSource &in) {
        kvr_packet_out_t *po = pick_unacked(in);
        kvr_path_ctx_t *path = c_.path(in.next() % 2);
        // The null tests come first because the last condition reads the path's ID.
        if (po == nullptr || path == nullptr || !kvr_packet_out_can_pto_probe(po, path->path_id)) {
            return;
        }
        kvr_send_ctl_decrease_inflight(c_.conn(), po);
        kvr_send_queue_copy_to_probe(po, q(), path);
        po->po_flag |= KVR_POF_TLP;
    }

    // What a reset after Retry does to the queue: everything back on the
    // send list to go out again.
    void retry_reset() {
        // Takes the head each time, so removing it does not disturb the walk. A packet has one
        // link and must leave its unacked list before it joins the send list. Packets in path
        // buffers stay there.
        for (kvr_list_head_t &l : q()->sndq_unacked_packets) {
            while (!kvr_list_empty(&l)) {
                kvr_packet_out_t *po = kvr_list_entry(l.next, kvr_packet_out_t, po_list);
                kvr_send_queue_remove_unacked(po, q());
                kvr_send_ctl_decrease_inflight(c_.conn(), po);
                kvr_list_add_tail(&po->po_list, &q()->sndq_send_packets);
            }
        }
        // Whole lists can be joined without touching the packets, since none of these lists has a
        // flag of its own. Each source is left empty and usable.
        kvr_list_splice_tail_init(&q()->sndq_send_packets_high_pri, &q()->sndq_send_packets);
        kvr_list_splice_tail_init(&q()->sndq_lost_packets, &q()->sndq_send_packets);
        kvr_list_splice_tail_init(&q()->sndq_pto_probe_packets, &q()->sndq_send_packets);
    }

    void release_1rtt() {
        kvr_list_head_t *head = &q()->sndq_buff_1rtt_packets;
        // Reads the first entry afresh on each round, so no link of a packet that has already
        // moved is followed.
        while (!kvr_list_empty(head)) {
            kvr_packet_out_t *po = kvr_list_entry(head->next, kvr_packet_out_t, po_list);
            kvr_send_queue_remove_buff(&po->po_list, q());
            kvr_send_queue_insert_send(po, &q()->sndq_send_packets, q());
        }
    }

    void apply(uint8_t op, ByteSource &in) {
        // Building has three of the fourteen cases, scheduling and sending two each, so that the
        // other operations find packets to work on.
        switch (op) {
            case 0:
            case 1:
            case 2:
                build(in);
                break;
            case 3:
            case 4:
                schedule(in);
                break;
            case 5:
            case 6:
                send(in);
                break;
            case 7:
                ack(in);
                break;
            case 8:
                lose(in);
                break;
            case 9:
                probe(in);
                break;
            case 10: {
                const uint8_t b = in.next();
                kvr_path_ctx_t *path = c_.path(b & 1);
                // Bit 7 asks for the Retry type, which build does not use, so packets made there
                // do not match it. Otherwise bits 1 and 2 choose the type: byte 6 gives index 3,
                // the short header.
                kvr_send_queue_drop_packets_with_type(path != nullptr ? path->path_send_ctl : nullptr, q(),
                                                      b & 0x80 ? KVR_PTYPE_RETRY : kTypes[(b >> 1) % 4]);
                break;
            }
            case 11:
                if (in.next() % 2 == 0) {
                    kvr_send_queue_drop_0rtt_packets(c_.conn());
                } else {
                    retry_reset();
                }
                break;
            case 12: {
                const uint64_t sid = in.next() % 3 * 4;
                // The last argument is either half of what the stream has written, so 50 after 100
                // bytes, or 0. The stream's offset is not wound back, so later frames continue
                // after the dropped ones.
                kvr_send_queue_drop_stream_frame_packets(c_.conn(), sid, (in.next() & 1) ? offsets_[sid] / 2 : 0);
                break;
            }
            default: {
                const uint8_t b = in.next();
                // Shutting down takes only 8 of the 256 values, so most runs keep their packets
                // long enough to reach deeper states.
                if (b < 8) {
                    kvr_send_queue_drop_packets(c_.conn());
                } else if (b < 128) {
                    release_1rtt();
                } else {
                    ack_writer(in);
                }
                break;
            }
        }
    }

    // Held by reference, so the connection must outlive the model.
    SendQueueConn &c_;
    int check_every_;
    // Next write offset by stream ID. A stream not seen before starts at 0, because the map
    // creates its entry on first use.
    std::map<uint64_t, uint64_t> offsets_;
    kvr_packet_number_t next_pn_ = 1;
    // Highest number received so far in each space, shared by the paths.
    kvr_packet_number_t recvd_pn_[KVR_PNS_N] = {};
};

}  // namespace kvr_test

#endif
