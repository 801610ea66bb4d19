/*
 * Keeps, for received packet numbers, a list of ranges ordered highest first, and answers whether
 * a number was seen before. Adding a number extends, merges or creates ranges. A forget point
 * stands in for whatever has left the list, so a number below it still counts as a duplicate. A
 * separate ring holds sent packets that carried an ACK; matching it against an incoming
 * acknowledgement yields the largest number the peer is now known to have seen acknowledged. The
 * ACK decision at the end touches neither structure and works from its input alone.
 */
#include "src/transport/recv/kvr_recv_record.h"

#include <cinttypes>
#include <cstdio>

#include "src/common/kvr_malloc.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/common/kvr_sat_math.h"

namespace {

// Steps back from the embedded link to the node around it. The list head sits in the record and
// not in a node, so callers must rule it out before calling.
kvr_pktno_range_node_t *node_of(kvr_list_head_t *link) {
    return reinterpret_cast<kvr_pktno_range_node_t *>(reinterpret_cast<char *>(link) -
                                                      offsetof(kvr_pktno_range_node_t, list));
}

kvr_pktno_range_node_t *new_node(kvr_packet_number_t n) {
    auto *node = static_cast<kvr_pktno_range_node_t *>(kvr_malloc(sizeof(kvr_pktno_range_node_t)));
    if (node != nullptr) {
        node->pktno_range.low = n;
        node->pktno_range.high = n;
    }
    return node;
}

// Frees the node, so neither it nor its link may be used afterwards; a walk has to stop or fetch
// its next link first.
void remove_node(kvr_recv_record_t *rr, kvr_pktno_range_node_t *node) {
    kvr_list_del(&node->list);
    kvr_free(node);
    rr->node_count--;
}

// Drops the lowest ranges beyond the cap. Everything they held, and anything
// older, is forgotten from now on so a late copy is still seen as a duplicate.
void enforce_cap(kvr_recv_record_t *rr) {
    while (rr->node_count > KVR_MAX_ACK_RANGE_CNT) {
        kvr_pktno_range_node_t *lowest = node_of(rr->list_head.prev);
        const kvr_packet_number_t forget = lowest->pktno_range.high + 1;
        // The forget point only moves up. Dropping range 3-5 sets it to 6, and from then on a
        // number 2 that never arrived is reported as a duplicate too.
        if (forget > rr->rr_del_from) {
            rr->rr_del_from = forget;
        }
        remove_node(rr, lowest);
    }
}

// A new range [n, n] linked behind `prev` (the head for a new highest range).
kvr_pkt_range_status insert_range(kvr_recv_record_t *rr, kvr_list_head_t *prev, kvr_packet_number_t n) {
    kvr_pktno_range_node_t *node = new_node(n);
    if (node == nullptr) {
        return KVR_PKTRANGE_ERR;
    }
    kvr_list_add(&node->list, prev);
    rr->node_count++;
    // The new range may itself be the lowest and be dropped again here. The result is still OK,
    // because the forget point then covers n.
    enforce_cap(rr);
    return KVR_PKTRANGE_OK;
}

}  // namespace

void kvr_recv_record_init(kvr_recv_record_t *recv_record) {
    kvr_init_list_head(&recv_record->list_head);
    recv_record->rr_del_from = 0;
    recv_record->node_count = 0;
}

bool kvr_recv_record_contains(const kvr_recv_record_t *rr, kvr_packet_number_t n) {
    if (n < rr->rr_del_from) {
        return true;
    }
    const kvr_list_head_t *head = &rr->list_head;
    // Stops at the first range that n lies above, so recent numbers are settled within a few
    // steps. A number in a gap between ranges gives false.
    for (const kvr_list_head_t *link = head->next; link != head; link = link->next) {
        const kvr_pktno_range_t *r = kvr_recv_record_range(link);
        if (n > r->high) {
            return false;  // ranges run highest first
        }
        if (n >= r->low) {
            return true;
        }
    }
    return false;
}

kvr_pkt_range_status kvr_recv_record_add(kvr_recv_record_t *rr, kvr_packet_number_t n) {
    if (n < rr->rr_del_from) {
        return KVR_PKTRANGE_DUP;
    }
    kvr_list_head_t *head = &rr->list_head;
    if (kvr_list_empty(head)) {
        return insert_range(rr, head, n);
    }

    // The common case: n extends or lies above the highest range.
    kvr_pktno_range_t &top = node_of(head->next)->pktno_range;
    if (n > top.high) {
        if (n == top.high + 1) {
            top.high = n;
            return KVR_PKTRANGE_OK;
        }
        return insert_range(rr, head, n);
    }

    // From here n is not above the top range. The walk goes down to the range holding n or to the
    // gap around it, and changes at most one gap.
    for (kvr_list_head_t *link = head->next; link != head; link = link->next) {
        kvr_pktno_range_node_t *cur = node_of(link);
        if (n >= cur->pktno_range.low) {
            return KVR_PKTRANGE_DUP;  // n <= high holds: it was not above the previous range
        }
        kvr_pktno_range_node_t *next = link->next != head ? node_of(link->next) : nullptr;
        // n belongs to the next range or further down, so the gap below cur is not the right one.
        if (next != nullptr && n <= next->pktno_range.high) {
            continue;
        }
        // cur.low > n > next.high (or no next).
        if (n + 1 == cur->pktno_range.low) {
            cur->pktno_range.low = n;
        } else if (next != nullptr && n == next->pktno_range.high + 1) {
            next->pktno_range.high = n;
        } else {
            return insert_range(rr, link, n);
        }
        // Filling a gap of one number makes two ranges touch, and they must become one. With 7-9
        // and 3-5, adding 6 first gives 6-9; since 6 is 5 + 1, cur becomes 3-9 and the lower node
        // goes.
        if (next != nullptr && cur->pktno_range.low == next->pktno_range.high + 1) {
            cur->pktno_range.low = next->pktno_range.low;
            remove_node(rr, next);
        }
        return KVR_PKTRANGE_OK;
    }
    return KVR_PKTRANGE_OK;  // not reached: the lowest range ends the walk
}

void kvr_recv_record_del(kvr_recv_record_t *rr, kvr_packet_number_t del_from) {
    // A smaller value than before is ignored, since lowering the forget point would make forgotten
    // numbers look new.
    if (del_from < rr->rr_del_from) {
        return;
    }
    rr->rr_del_from = del_from;
    kvr_list_head_t *head = &rr->list_head;
    // Works up from the lowest range and stops at the first one that reaches del_from. With 8-9
    // and 2-5, a del_from of 4 leaves 8-9 and 4-5.
    while (!kvr_list_empty(head)) {
        kvr_pktno_range_node_t *lowest = node_of(head->prev);
        if (lowest->pktno_range.high < del_from) {
            remove_node(rr, lowest);
            continue;
        }
        if (lowest->pktno_range.low < del_from) {
            lowest->pktno_range.low = del_from;
        }
        break;
    }
}

// A result of 0 can also mean that packet 0 is the highest recorded; kvr_recv_record_empty tells
// the two apart.
kvr_packet_number_t kvr_recv_record_largest(const kvr_recv_record_t *rr) {
    return kvr_list_empty(&rr->list_head) ? 0 : kvr_recv_record_range(rr->list_head.next)->high;
}

void kvr_recv_record_destroy(kvr_recv_record_t *rr) {
    kvr_list_head_t *head = &rr->list_head;
    while (!kvr_list_empty(head)) {
        kvr_pktno_range_node_t *node = node_of(head->next);
        kvr_list_del(&node->list);
        kvr_free(node);
    }
    kvr_init_list_head(head);
    rr->node_count = 0;
    rr->rr_del_from = 0;
}

int kvr_recv_record_print(const kvr_recv_record_t *rr, char *buff, size_t buff_size) {
    // The format has a fixed six values, so ranges that don't exist print as 0-0.
    uint64_t v[6] = {0, 0, 0, 0, 0, 0};
    const kvr_list_head_t *head = &rr->list_head;
    const kvr_list_head_t *link = head->next;
    for (int i = 0; i < 3 && link != head; i++, link = link->next) {
        v[2 * i] = kvr_recv_record_range(link)->high;
        v[2 * i + 1] = kvr_recv_record_range(link)->low;
    }
    return std::snprintf(buff, buff_size, "#%" PRIu64 "-%" PRIu64 "#%" PRIu64 "-%" PRIu64 "#%" PRIu64 "-%" PRIu64 "#v0429",
                         v[0], v[1], v[2], v[3], v[4], v[5]);
}

int kvr_ack_sent_record_init(kvr_ack_sent_record_t *record) {
    record->ack_sent =
        static_cast<kvr_ack_sent_entry_t *>(kvr_calloc(KVR_ACK_SENT_RECORD_CAP, sizeof(kvr_ack_sent_entry_t)));
    record->head = 0;
    record->count = 0;
    record->last_add_time = 0;
    return record->ack_sent == nullptr ? -KVR_EMALLOC : 0;
}

void kvr_ack_sent_record_destroy(kvr_ack_sent_record_t *record) {
    kvr_free(record->ack_sent);
    // With a null ring, a later add returns an error and a later on_ack returns 0.
    record->ack_sent = nullptr;
    record->count = 0;
}

namespace {

// i = 0 is the newest entry.
kvr_ack_sent_entry_t &sent_at(kvr_ack_sent_record_t *r, uint32_t i) {
    // Adding the capacity before subtracting keeps the unsigned index from wrapping: head 1 and i
    // 3 give (1 + 8 - 3) % 8 = 6.
    return r->ack_sent[(r->head + KVR_ACK_SENT_RECORD_CAP - i) % KVR_ACK_SENT_RECORD_CAP];
}

}  // namespace

int kvr_ack_sent_record_add(kvr_ack_sent_record_t *record, const kvr_packet_out_t *packet_out, kvr_usec_t srtt,
                            kvr_usec_t now) {
    if (record->ack_sent == nullptr) {
        return -KVR_ENULLPTR;
    }
    // One entry per smoothed RTT; the sum saturates so a huge srtt never wraps.
    const kvr_usec_t next_allowed =
        kvr_add_sat(record->last_add_time, srtt);
    // A skipped ACK also returns 0. With a last add at 1000 and an srtt of 300, a packet at 1299
    // is skipped and one at 1300 is noted.
    if (now < next_allowed) {
        return 0;
    }
    record->head = (record->head + 1) % KVR_ACK_SENT_RECORD_CAP;  // overwrites the oldest when full
    record->ack_sent[record->head] = {packet_out->po_pkt.pkt_num, packet_out->po_largest_ack};
    if (record->count < KVR_ACK_SENT_RECORD_CAP) {
        record->count++;
    }
    record->last_add_time = now;
    return 0;
}

kvr_packet_number_t kvr_ack_sent_record_on_ack(kvr_ack_sent_record_t *record, const kvr_ack_info_t *ack_info) {
    if (record->ack_sent == nullptr) {
        return 0;
    }
    // Keeps the index within the fixed ranges array whatever count the caller filled in.
    const uint32_t n_ranges = ack_info->n_ranges < KVR_MAX_ACK_RANGE_CNT ? ack_info->n_ranges : KVR_MAX_ACK_RANGE_CNT;
    uint32_t r = 0;
    // Entries and ranges both descend, so r never has to go back. With entries 20, 15, 10 and
    // ranges 16-18 and 9-12, 20 lies above the first range, 15 moves on to the second and lies
    // above it, and 10 matches. Entries 20 and 15 stay, as they may still be acknowledged.
    for (uint32_t i = 0; i < record->count; i++) {
        const kvr_ack_sent_entry_t e = sent_at(record, i);
        while (r < n_ranges && e.pkt_num < ack_info->ranges[r].low) {
            r++;
        }
        if (r == n_ranges) {
            return 0;  // below every remaining range
        }
        if (e.pkt_num <= ack_info->ranges[r].high) {
            record->count = i;  // this entry and every older one go
            return e.largest_ack;
        }
    }
    return 0;
}

kvr_ack_decision_t kvr_ack_decide(const kvr_ack_decision_input_t *in) {
    // Zeroed, so the early returns below leave ack_freq, the timer and both flags at 0.
    kvr_ack_decision_t d{};
    if (in->already_should_ack) {
        kvr_log(in->log, KVR_LOG_DEBUG, "|already yes|");
        d.action = KVR_ACK_DECISION_ALREADY;
        return d;
    }
    if (in->pns == KVR_PNS_APP_DATA && !in->can_send_1rtt) {
        kvr_log(in->log, KVR_LOG_DEBUG, "|delay|01RTT ack should send after handshake complete|");
        d.action = KVR_ACK_DECISION_HELD;
        return d;
    }
    if (in->pns == KVR_PNS_HSK && !in->hsk_tx_key_ready) {
        kvr_log(in->log, KVR_LOG_DEBUG, "|delay|handshake ack should send after tx key ready|");
        d.action = KVR_ACK_DECISION_HELD;
        return d;
    }
    uint32_t freq = in->ack_frequency;
    // From the 100th sent ACK on, a threshold below 10 is raised to 10; a larger configured one
    // stays.
    if (in->handshake_confirmed && in->adaptive_ack_frequency && in->ack_sent_cnt > 99 && freq < 10) {
        freq = 10;
    }
    d.ack_freq = freq;
    const uint32_t n = in->ack_eliciting_pkt;
    // Outside the application space a single ack-eliciting packet is enough. Inside it, one packet
    // suffices only when out of order; otherwise the count must reach freq, so with freq 2 a first
    // in-order packet just leads to the timer.
    const bool due = n >= freq || (in->pns != KVR_PNS_APP_DATA && n > 0) ||
                     (in->pns == KVR_PNS_APP_DATA && n > 0 && in->out_of_order);
    if (!due) {
        if (n == 0) {
            d.action = KVR_ACK_DECISION_NONE;
        } else if (in->ack_timer_armed) {
            d.action = KVR_ACK_DECISION_KEEP_TIMER;
        } else {
            // A local setting, but keep the sum from wrapping all the same.
            const uint64_t delay = kvr_mul_sat(in->max_ack_delay_ms, 1000);
            d.action = KVR_ACK_DECISION_ARM_TIMER;
            d.timer_expire = kvr_add_sat(in->now, delay);
        }
        return d;
    }
    d.action = KVR_ACK_DECISION_ACK_NOW;
    // The path flag is set even for path ids above 20, where ack_flag_bit is 0. Space 2 on path 3
    // gives flag 0x20 and bit 2 + 3 * 3 = 11.
    d.path_flag = KVR_PATH_FLAG_SHOULD_ACK_INIT << static_cast<unsigned>(in->pns);
    d.ack_flag_bit = kvr_ack_flag_bit(in->pns, in->path_id);
    return d;
}
