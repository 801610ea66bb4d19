// A path's receive record and ACK-sent ring, driven as the receive path and
// the ACK handling drive them: packet numbers arrive in any order (old,
// duplicate, far ahead), ACKs of ours are noted, and the peer's ACKs of
// those trim the record. A plain model (the set of numbers still known, the
// forget-below mark, the ring newest first) says what each call returns and
// what the record holds; the record must match it after every step and keep
// its ranges highest first, disjoint, never adjacent and within the cap.
//
// Input: one op byte, then the bytes that op reads (zeros once the input ends).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "src/transport/recovery/kvr_pn_ctl.h"
#include "tests/support/byte_source.h"

namespace {

using kvr_test::expect;

struct model_t {
    std::set<uint64_t> nums;  // numbers the record still knows
    uint64_t del_from = 0;
    uint64_t largest_recvd = 0;
    uint64_t largest_acked_ack = 0;
    std::deque<kvr_ack_sent_entry_t> ring;  // newest first
    kvr_usec_t last_add = 0;

    std::vector<kvr_pktno_range_t> ranges() const {
        std::vector<kvr_pktno_range_t> r;
        for (auto it = nums.rbegin(); it != nums.rend(); ++it) {
            if (!r.empty() && r.back().low == *it + 1) {
                r.back().low = *it;
            } else {
                r.push_back({*it, *it});
            }
        }
        return r;
    }

    void del(uint64_t d) {
        if (d < del_from) {
            return;
        }
        del_from = d;
        nums.erase(nums.begin(), nums.lower_bound(d));
    }

    kvr_pkt_range_status add(uint64_t n) {
        if (n < del_from || nums.count(n) != 0) {
            return KVR_PKTRANGE_DUP;
        }
        nums.insert(n);
        largest_recvd = n > largest_recvd ? n : largest_recvd;
        // Beyond the cap the lowest ranges go, and everything below them.
        for (std::vector<kvr_pktno_range_t> r = ranges(); r.size() > KVR_MAX_ACK_RANGE_CNT; r.pop_back()) {
            const uint64_t forget = r.back().high + 1;
            nums.erase(nums.begin(), nums.lower_bound(forget));
            del_from = forget > del_from ? forget : del_from;
        }
        return KVR_PKTRANGE_OK;
    }

    // The largest number of the newest ring entry the ACK covers; it and
    // everything older leave the ring.
    uint64_t on_ack(const kvr_ack_info_t &ack) {
        for (size_t i = 0; i < ring.size(); i++) {
            for (uint32_t r = 0; r < ack.n_ranges; r++) {
                if (ring[i].pkt_num >= ack.ranges[r].low && ring[i].pkt_num <= ack.ranges[r].high) {
                    const uint64_t largest = ring[i].largest_ack;
                    ring.resize(i);
                    return largest;
                }
            }
        }
        return 0;
    }
};

void compare(const kvr_pn_ctl_t &pn, const model_t &m) {
    const kvr_recv_record_t &rr = pn.ctl_recv_record[KVR_PNS_APP_DATA];
    const std::vector<kvr_pktno_range_t> want = m.ranges();
    size_t i = 0;
    const kvr_pktno_range_t *prev = nullptr;
    for (const kvr_list_head_t *n = rr.list_head.next; n != &rr.list_head; n = n->next, i++) {
        const kvr_pktno_range_t *r = kvr_recv_record_range(n);
        expect(r->low <= r->high, "range upside down", r->low, r->high);
        expect(prev == nullptr || prev->low > r->high + 1, "ranges overlap, touch or are out of order", r->low,
               r->high);
        expect(r->low >= rr.rr_del_from, "range below the forget mark", r->low, rr.rr_del_from);
        expect(i < want.size() && want[i].low == r->low && want[i].high == r->high, "range differs from the model",
               r->low, r->high);
        prev = r;
    }
    expect(i == want.size(), "range count differs from the model", i, want.size());
    expect(rr.node_count == static_cast<kvr_int_t>(i) && i <= KVR_MAX_ACK_RANGE_CNT, "node count", rr.node_count, i);
    expect(rr.rr_del_from == m.del_from, "forget mark", rr.rr_del_from, m.del_from);
    expect(kvr_recv_record_largest(&rr) == (want.empty() ? 0 : want.front().high), "largest");
    expect(kvr_pn_ctl_largest_received(&pn, KVR_PNS_APP_DATA) == m.largest_recvd, "largest received");
    expect(pn.ctl_largest_acked_ack[KVR_PNS_APP_DATA] == m.largest_acked_ack, "largest acked ack");
    const kvr_ack_sent_record_t &ring = pn.ack_sent_record[KVR_PNS_APP_DATA];
    expect(ring.count == m.ring.size(), "ring count", ring.count, m.ring.size());
    for (uint32_t k = 0; k < ring.count; k++) {
        const kvr_ack_sent_entry_t &e = ring.ack_sent[(ring.head + KVR_ACK_SENT_RECORD_CAP - k) % KVR_ACK_SENT_RECORD_CAP];
        expect(e.pkt_num == m.ring[k].pkt_num && e.largest_ack == m.ring[k].largest_ack, "ring entry", k);
    }
}

uint64_t read_u64(kvr_test::ByteSource &in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = v << 8 | in.next();
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_pn_ctl_t pn;
    if (kvr_pn_ctl_init(&pn) != 0) {
        return 0;
    }
    model_t m;
    kvr_test::ByteSource in(data, size);
    uint64_t our_pn = 0;
    kvr_usec_t now = 1;
    while (!in.done()) {
        const uint8_t op = in.next();
        switch (op % 6) {
            case 0:
            case 1: {  // a packet arrives: near the largest, or anywhere
                const uint8_t b = in.next();
                uint64_t n;
                if ((b & 0xc0) == 0xc0) {
                    n = read_u64(in) & KVR_MAX_PKT_NUM;
                } else {
                    const int64_t delta = static_cast<int8_t>(in.next());
                    n = delta < 0 && m.largest_recvd < static_cast<uint64_t>(-delta) ? 0 : m.largest_recvd + delta;
                }
                const kvr_pkt_range_status got = kvr_pn_ctl_on_packet_received(&pn, KVR_PNS_APP_DATA, n);
                expect(got == m.add(n), "add result", n, got);
                break;
            }
            case 2: {  // forget below a number
                const uint64_t back = in.next();
                const uint64_t d = m.largest_recvd > back ? m.largest_recvd - back : 0;
                kvr_recv_record_del(&pn.ctl_recv_record[KVR_PNS_APP_DATA], d);
                m.del(d);
                break;
            }
            case 3: {  // one of our packets carries an ACK of what we have
                our_pn += 1 + in.next() % 4;
                now += in.next() * 500;
                const kvr_usec_t srtt = (in.next() & 0x80) != 0 ? UINT64_MAX - in.next() : in.next() * 1000u;
                kvr_packet_out_t po{};
                po.po_pkt.pkt_num = our_pn;
                const uint64_t behind = in.next() % 8;
                po.po_largest_ack = m.largest_recvd > behind ? m.largest_recvd - behind : 0;
                expect(kvr_ack_sent_record_add(&pn.ack_sent_record[KVR_PNS_APP_DATA], &po, srtt, now) == 0, "ring add");
                const kvr_usec_t next_allowed = srtt > UINT64_MAX - m.last_add ? UINT64_MAX : m.last_add + srtt;
                if (now >= next_allowed) {
                    m.ring.push_front({po.po_pkt.pkt_num, po.po_largest_ack});
                    if (m.ring.size() > KVR_ACK_SENT_RECORD_CAP) {
                        m.ring.pop_back();
                    }
                    m.last_add = now;
                }
                break;
            }
            case 4: {  // the peer acknowledges some of our packets
                kvr_ack_info_t ack{};
                ack.pns = KVR_PNS_APP_DATA;
                uint64_t high = our_pn + 1 - in.next() % 4;
                const uint32_t n = 1 + in.next() % 6;
                for (uint32_t i = 0; i < n && high <= our_pn + 1; i++) {
                    const uint64_t len = in.next() % 4;
                    const uint64_t low = high > len ? high - len : 0;
                    ack.ranges[ack.n_ranges++] = {low, high};
                    const uint64_t gap = 2 + in.next() % 4;
                    if (low < gap) {
                        break;
                    }
                    high = low - gap;
                }
                const bool trimmed = kvr_pn_ctl_on_ack_of_ack(&pn, &ack, nullptr);
                const uint64_t largest = m.on_ack(ack);
                const bool want = largest > m.largest_acked_ack;
                if (want) {
                    m.largest_acked_ack = largest;
                    m.del(largest + 1);
                }
                expect(trimmed == want, "trim result", largest, trimmed);
                break;
            }
            default: {  // the debug text, into a buffer of any size
                const size_t cap = in.next() % 72;
                std::unique_ptr<char[]> buf(new char[cap + 1]);
                std::memset(buf.get(), 0x7f, cap + 1);
                const int n = kvr_recv_record_print(&pn.ctl_recv_record[KVR_PNS_APP_DATA], buf.get(), cap);
                expect(n > 0 && buf[cap] == 0x7f, "print wrote past its buffer", cap, n);
                if (cap > 0) {
                    const size_t len = std::strlen(buf.get());
                    expect(len == (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1), "print length",
                           len, n);
                }
                break;
            }
        }
        compare(pn, m);
    }
    kvr_pn_ctl_destroy(&pn);
    return 0;
}
