/*
 * Checks three pieces of ACK bookkeeping through their C interface: the record of received packet
 * numbers, the ring of sent ACKs, and the decision when to acknowledge. The received record is
 * driven beside a slow set-based model with the same random operations, and the two must agree
 * after every step; fixed cases then pin the merging, cap and forgetting rules. The sent-ACK ring
 * is filled with hand-made packets and queried with hand-made ACK ranges. The decision is a call
 * on one input struct, so its cases differ from a common base by a few fields. The wrappers init
 * in the constructor and destroy in the destructor, so a test that stops early still releases its
 * record.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recv/kvr_recv_record.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {low, high}, highest first

// DelCases also destroys the record by hand, after which the destructor runs destroy a second
// time, so destroy must leave a state that can be destroyed again.
struct Record {
    Record() { kvr_recv_record_init(&rr); }
    ~Record() { kvr_recv_record_destroy(&rr); }
    // The list is circular and list_head is only its anchor: the walk ends on coming back to it,
    // and an empty record gives an empty vector. List order is kept, so comparing with a wanted
    // value checks the ordering too.
    Ranges ranges() const {
        Ranges v;
        for (const kvr_list_head_t *l = rr.list_head.next; l != &rr.list_head; l = l->next) {
            v.emplace_back(kvr_recv_record_range(l)->low, kvr_recv_record_range(l)->high);
        }
        return v;
    }
    kvr_recv_record_t rr;
};

// The reference: a plain set with the forget point and the 64-range cap.
struct Model {
    std::set<uint64_t> nums;
    // Numbers below this count as duplicates even if they were never added. It only grows.
    uint64_t del_from = 0;

    // Walks from the highest number down, lowering the last range's low end while numbers are
    // consecutive. For {1, 2, 3, 5}: 5 opens {5, 5}; 3 is not 4, so it opens {3, 3}; 2 and 1
    // stretch that to {1, 3}.
    Ranges ranges() const {
        Ranges v;
        for (auto it = nums.rbegin(); it != nums.rend(); ++it) {
            if (!v.empty() && v.back().first == *it + 1) {
                v.back().first = *it;
            } else {
                v.emplace_back(*it, *it);
            }
        }
        return v;
    }

    // The answer is settled before the cap is applied, so a new number that the cap removes at
    // once still returns OK. Only its next copy is a duplicate.
    kvr_pkt_range_status add(uint64_t n) {
        if (n < del_from || nums.count(n) != 0) {
            return KVR_PKTRANGE_DUP;
        }
        nums.insert(n);
        Ranges r = ranges();
        while (r.size() > KVR_MAX_ACK_RANGE_CNT) {
            const uint64_t high = r.back().second;
            // Drops the whole lowest range, then moves the forget point just past its high end, so
            // that its numbers cannot come back as new.
            nums.erase(nums.begin(), nums.upper_bound(high));
            del_from = std::max(del_from, high + 1);
            r.pop_back();
        }
        return KVR_PKTRANGE_OK;
    }

    // The number from itself is kept. A lower forget point than the present one is ignored, or
    // forgotten numbers would become new again.
    void del(uint64_t from) {
        if (from < del_from) {
            return;
        }
        del_from = from;
        nums.erase(nums.begin(), nums.lower_bound(from));
    }
};

TEST(RecvRecord, MatchesSetModelWithCapAndForgetting) {
    // A fixed seed makes a failure repeat at the same round and op.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 40; round++) {
        Record rec;
        Model model;
        // Mostly increasing numbers with reordering, loss and duplicates.
        uint64_t next = rng() % 1000;
        for (int op = 0; op < 3000; op++) {
            const uint64_t r = rng() % 100;
            if (r < 3) {
                // The guard keeps the unsigned subtraction from wrapping below zero.
                const uint64_t from = next > 300 ? next - rng() % 300 : 0;
                kvr_recv_record_del(&rec.rr, from);
                model.del(from);
            } else {
                uint64_t n;
                if (r < 60) {
                    n = next++;
                } else if (r < 80) {
                    // Unlike next++ above, this leaves next equal to n, so a following in-order
                    // step sends the same number again and exercises the duplicate answer.
                    n = next += 1 + rng() % 5;  // loss
                } else {
                    n = next > 200 ? next - rng() % 200 : rng() % 200;  // late or duplicate
                }
                ASSERT_EQ(kvr_recv_record_add(&rec.rr, n), model.add(n)) << "round " << round << " op " << op;
            }
            ASSERT_EQ(rec.ranges(), model.ranges()) << "round " << round << " op " << op;
            // node_count is a counter kept apart from the list, so it is compared on its own: a
            // merge or drop that forgot to adjust it would leave the ranges right.
            ASSERT_EQ(rec.rr.node_count, static_cast<int>(model.ranges().size()));
            ASSERT_EQ(rec.rr.rr_del_from, model.del_from);
        }
    }
}

TEST(RecvRecord, AddCases) {
    // The adds are in arrival order. In the fourth case 4 joins 3 and 5 into {3, 5}, then 2 closes
    // the gap between 1 and that range, giving {1, 5} from two merges.
    struct Case {
        std::vector<uint64_t> adds;
        Ranges want;
    } cases[] = {
        {{1, 2, 3}, {{1, 3}}},
        {{1, 2, 3, 5, 4}, {{1, 5}}},
        {{10, 1, 5, 3}, {{10, 10}, {5, 5}, {3, 3}, {1, 1}}},
        {{10, 1, 5, 3, 4, 2}, {{10, 10}, {1, 5}}},
        {{7, 6, 5}, {{5, 7}}},
        {{0}, {{0, 0}}},
    };
    for (const Case &c : cases) {
        Record rec;
        for (uint64_t n : c.adds) {
            EXPECT_EQ(kvr_recv_record_add(&rec.rr, n), KVR_PKTRANGE_OK);
        }
        EXPECT_EQ(rec.ranges(), c.want);
        EXPECT_EQ(rec.rr.node_count, static_cast<int>(c.want.size()));
        EXPECT_EQ(kvr_recv_record_add(&rec.rr, c.adds.back()), KVR_PKTRANGE_DUP);
    }
}

TEST(RecvRecord, CapKeepsHighestRangesAndDropsAsDuplicates) {
    Record rec;
    // One more than the cap of 64: adding 130 pushes out the range {2, 2} and moves the forget
    // point to 3.
    for (uint64_t n = 2; n <= 130; n += 2) {  // 65 isolated numbers
        kvr_recv_record_add(&rec.rr, n);
    }
    const Ranges r = rec.ranges();
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r.front(), std::make_pair(uint64_t{130}, uint64_t{130}));
    EXPECT_EQ(r.back(), std::make_pair(uint64_t{4}, uint64_t{4}));
    // 2 was dropped by the cap: a late copy must not be processed again.
    EXPECT_EQ(kvr_recv_record_add(&rec.rr, 2), KVR_PKTRANGE_DUP);
    // 1 never arrived, but it lies below the forget point, so it gets the same answer as a seen
    // number.
    EXPECT_EQ(kvr_recv_record_add(&rec.rr, 1), KVR_PKTRANGE_DUP);
    // 3 lies above what was dropped and is still new.
    EXPECT_EQ(kvr_recv_record_add(&rec.rr, 3), KVR_PKTRANGE_OK);
    // A number below every range of a full record is taken and dropped at once.
    Record full;
    // 100 to 226 in steps of two is 64 ranges, exactly full with nothing dropped yet.
    for (uint64_t n = 100; n < 228; n += 2) {
        kvr_recv_record_add(&full.rr, n);
    }
    EXPECT_EQ(kvr_recv_record_add(&full.rr, 50), KVR_PKTRANGE_OK);
    EXPECT_EQ(full.rr.node_count, 64);
    EXPECT_EQ(kvr_recv_record_add(&full.rr, 50), KVR_PKTRANGE_DUP);
}

// The steps build on each other: the forget point goes from 0 to 3 to 6, and later checks rely on
// it.
TEST(RecvRecord, DelCases) {
    Record rec;
    for (uint64_t n = 1; n <= 5; n++) {
        kvr_recv_record_add(&rec.rr, n);
    }
    kvr_recv_record_del(&rec.rr, 3);
    EXPECT_EQ(rec.ranges(), (Ranges{{3, 5}}));
    EXPECT_EQ(kvr_recv_record_add(&rec.rr, 2), KVR_PKTRANGE_DUP);  // forgotten
    kvr_recv_record_del(&rec.rr, 6);
    EXPECT_TRUE(rec.ranges().empty());
    EXPECT_EQ(rec.rr.node_count, 0);
    // 0 is also a valid packet number, so this result alone does not tell an empty record from one
    // holding 0.
    EXPECT_EQ(kvr_recv_record_largest(&rec.rr), 0u);
    kvr_recv_record_del(&rec.rr, 2);  // below the forget point: nothing
    EXPECT_EQ(rec.rr.rr_del_from, 6u);
    // The forget point is the first number still accepted.
    EXPECT_EQ(kvr_recv_record_add(&rec.rr, 6), KVR_PKTRANGE_OK);
    EXPECT_EQ(kvr_recv_record_largest(&rec.rr), 6u);
    // Destroy also clears the forget point, so 2, refused before, is no longer below it.
    kvr_recv_record_destroy(&rec.rr);
    EXPECT_EQ(rec.rr.rr_del_from, 0u);
    EXPECT_EQ(rec.rr.node_count, 0);
}

TEST(RecvRecord, PrintsThreeHighestRanges) {
    Record rec;
    char buf[128];
    // Missing ranges are printed as 0-0, so the text has three slots even for an empty record.
    kvr_recv_record_print(&rec.rr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "#0-0#0-0#0-0#v0429");
    for (uint64_t n : {1, 2, 5, 9, 10, 20}) {
        kvr_recv_record_add(&rec.rr, n);
    }
    // The six numbers form four ranges; the lowest, 2-1, is left out. The returned length excludes
    // the terminating zero.
    const int len = kvr_recv_record_print(&rec.rr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "#20-20#10-9#5-5#v0429");
    EXPECT_EQ(len, static_cast<int>(std::string(buf).size()));
}

// ---------------------------------------------------------------------------

struct SentRing {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    SentRing() { EXPECT_EQ(kvr_ack_sent_record_init(&r), 0); }
    ~SentRing() { kvr_ack_sent_record_destroy(&r); }
    // Fills in just the packet's own number and the largest number its ACK covered. An entry
    // ignored for coming too soon also returns 0, so tests look at count to see whether it was
    // stored.
    void add(kvr_packet_number_t pn, kvr_packet_number_t largest, kvr_usec_t srtt, kvr_usec_t now) {
        kvr_packet_out_t po{};
        po.po_pkt.pkt_num = pn;
        po.po_largest_ack = largest;
        EXPECT_EQ(kvr_ack_sent_record_add(&r, &po, srtt, now), 0);
    }
    kvr_ack_sent_record_t r;
};

// Ranges must be given highest first, and no more of them than ai.ranges can hold.
kvr_ack_info_t ack_of(std::initializer_list<kvr_pktno_range_t> ranges) {
    kvr_ack_info_t ai{};
    for (const kvr_pktno_range_t &x : ranges) {
        ai.ranges[ai.n_ranges++] = x;
    }
    return ai;
}

TEST(AckSentRecord, OneEntryPerSmoothedRtt) {
    SentRing ring;
    ring.add(1, 100, 1000, 1000);
    ring.add(2, 101, 1000, 1500);  // within one srtt: ignored
    // The limit is inclusive: 1000 + 1000 is reached exactly at 2000, so this entry is stored.
    ring.add(3, 102, 1000, 2000);
    EXPECT_EQ(ring.r.count, 2u);
    const kvr_ack_info_t ai = ack_of({{2, 2}});
    // Packet 2 carried an ACK but left no entry, so acknowledging it finds nothing and yields 0.
    EXPECT_EQ(kvr_ack_sent_record_on_ack(&ring.r, &ai), 0u);
}

TEST(AckSentRecord, OnAckReturnsNewestAckedEntryAndDropsOlder) {
    SentRing ring;
    for (uint64_t i = 0; i < 10; i++) {  // 8 slots: entries 2..9 remain
        // A zero srtt lets each entry in. Packet 10 * i carries largest 1000 + i, so a result of
        // 1006 points to packet 60.
        ring.add(10 * i, 1000 + i, 0, i);
    }
    EXPECT_EQ(ring.r.count, 8u);
    // Ranges highest first: 50..60 covers entries 50 and 60; 60 is the newest acked.
    kvr_ack_info_t ai = ack_of({{85, 88}, {50, 60}});
    // 85..88 falls between packets 80 and 90 and matches nothing, so the search must go on to the
    // second range. Packet 60 and everything older then leave the ring.
    EXPECT_EQ(kvr_ack_sent_record_on_ack(&ring.r, &ai), 1006u);
    EXPECT_EQ(ring.r.count, 3u);  // 70, 80, 90 stay
    ai = ack_of({{71, 79}});      // between entries: below every remaining range after 70
    EXPECT_EQ(kvr_ack_sent_record_on_ack(&ring.r, &ai), 0u);
    ai = ack_of({{90, 90}, {0, 10}});
    EXPECT_EQ(kvr_ack_sent_record_on_ack(&ring.r, &ai), 1009u);
    EXPECT_EQ(ring.r.count, 0u);
}

TEST(AckSentRecord, SrttSumSaturates) {
    SentRing ring;
    ring.add(1, 1, 0, 5);
    // A wrapping sum would give 5 + UINT64_MAX = 4, which is before 10, and the entry would be
    // stored.
    ring.add(2, 2, UINT64_MAX, 10);
    EXPECT_EQ(ring.r.count, 1u);
}

// ---------------------------------------------------------------------------

TEST(AckDecision, Table) {
    // The base describes a 1-RTT packet that may be acknowledged, with an ACK due at every second
    // ack-eliciting packet or after 25 ms.
    kvr_ack_decision_input_t base{};
    base.pns = KVR_PNS_APP_DATA;
    base.can_send_1rtt = true;
    base.hsk_tx_key_ready = true;
    base.ack_frequency = 2;
    base.max_ack_delay_ms = 25;
    base.now = 1000000;

    struct Case {
        const char *name;
        void (*tweak)(kvr_ack_decision_input_t &);
        kvr_ack_decision_action_t want;
    } cases[] = {
        {"first in-order packet arms the timer", [](kvr_ack_decision_input_t &i) { i.ack_eliciting_pkt = 1; },
         KVR_ACK_DECISION_ARM_TIMER},
        {"armed timer is left running",
         [](kvr_ack_decision_input_t &i) {
             i.ack_eliciting_pkt = 1;
             i.ack_timer_armed = true;
         },
         KVR_ACK_DECISION_KEEP_TIMER},
        {"second packet reaches the frequency", [](kvr_ack_decision_input_t &i) { i.ack_eliciting_pkt = 2; },
         KVR_ACK_DECISION_ACK_NOW},
        {"out of order acks at once",
         [](kvr_ack_decision_input_t &i) {
             i.ack_eliciting_pkt = 1;
             i.out_of_order = true;
         },
         KVR_ACK_DECISION_ACK_NOW},
        {"nothing ack-eliciting", [](kvr_ack_decision_input_t &) {}, KVR_ACK_DECISION_NONE},
        {"already flagged",
         [](kvr_ack_decision_input_t &i) {
             // Five packets are well past the frequency of 2, yet the flag already set takes
             // precedence. The held 1-RTT case below uses the same count for the same reason.
             i.already_should_ack = true;
             i.ack_eliciting_pkt = 5;
         },
         KVR_ACK_DECISION_ALREADY},
        {"1-RTT held before the handshake",
         [](kvr_ack_decision_input_t &i) {
             i.can_send_1rtt = false;
             i.ack_eliciting_pkt = 5;
         },
         KVR_ACK_DECISION_HELD},
        {"Initial acks at once",
         [](kvr_ack_decision_input_t &i) {
             i.pns = KVR_PNS_INIT;
             i.can_send_1rtt = false;
             i.hsk_tx_key_ready = false;
             // One packet is enough here although ack_frequency is 2: the frequency does not delay
             // Initial or Handshake ACKs.
             i.ack_eliciting_pkt = 1;
         },
         KVR_ACK_DECISION_ACK_NOW},
        {"Handshake held without its write key",
         [](kvr_ack_decision_input_t &i) {
             i.pns = KVR_PNS_HSK;
             i.hsk_tx_key_ready = false;
             i.ack_eliciting_pkt = 1;
         },
         KVR_ACK_DECISION_HELD},
        {"Handshake acks once its key exists",
         [](kvr_ack_decision_input_t &i) {
             i.pns = KVR_PNS_HSK;
             i.ack_eliciting_pkt = 1;
         },
         KVR_ACK_DECISION_ACK_NOW},
        {"adaptive frequency needs ten packets",
         [](kvr_ack_decision_input_t &i) {
             i.handshake_confirmed = true;
             i.adaptive_ack_frequency = true;
             i.ack_sent_cnt = 100;
             // Nine would be far past the base frequency of 2, so arming the timer shows that the
             // adaptive threshold has replaced it.
             i.ack_eliciting_pkt = 9;
         },
         KVR_ACK_DECISION_ARM_TIMER},
        {"adaptive frequency: the tenth",
         [](kvr_ack_decision_input_t &i) {
             i.handshake_confirmed = true;
             i.adaptive_ack_frequency = true;
             i.ack_sent_cnt = 100;
             i.ack_eliciting_pkt = 10;
         },
         KVR_ACK_DECISION_ACK_NOW},
        {"adaptive frequency waits for 100 ACKs",
         [](kvr_ack_decision_input_t &i) {
             i.handshake_confirmed = true;
             i.adaptive_ack_frequency = true;
             i.ack_sent_cnt = 99;
             i.ack_eliciting_pkt = 2;
         },
         KVR_ACK_DECISION_ACK_NOW},
    };
    for (const Case &c : cases) {
        // A fresh copy per case keeps one tweak from leaking into the next.
        kvr_ack_decision_input_t in = base;
        c.tweak(in);
        const kvr_ack_decision_t d = kvr_ack_decide(&in);
        EXPECT_EQ(d.action, c.want) << c.name;
        if (d.action == KVR_ACK_DECISION_ARM_TIMER) {
            // The delay is in milliseconds and the clock in microseconds: 1000000 + 25 * 1000.
            EXPECT_EQ(d.timer_expire, base.now + 25000) << c.name;
        }
        if (d.action == KVR_ACK_DECISION_ACK_NOW) {
            EXPECT_EQ(d.path_flag, uint32_t{KVR_PATH_FLAG_SHOULD_ACK_INIT} << in.pns) << c.name;
            EXPECT_EQ(d.ack_flag_bit, uint64_t{1} << in.pns) << c.name;
        }
    }
}

TEST(AckDecision, TimerAndFlagBitNeverOverflow) {
    kvr_ack_decision_input_t in{};
    in.pns = KVR_PNS_APP_DATA;
    in.can_send_1rtt = true;
    in.ack_frequency = 2;
    in.ack_eliciting_pkt = 1;
    // This many milliseconds times 1000 exceeds 64 bits, so both the conversion and the addition
    // of now have to stop at the maximum instead of wrapping to an early deadline.
    in.max_ack_delay_ms = UINT64_MAX / 10;
    in.now = 5;
    EXPECT_EQ(kvr_ack_decide(&in).timer_expire, UINT64_MAX);

    // Path 20 still has a bit for application data. Path 21 has none, even for the Initial space,
    // and gets 0.
    EXPECT_EQ(kvr_ack_flag_bit(KVR_PNS_APP_DATA, 20), uint64_t{1} << 62);
    EXPECT_EQ(kvr_ack_flag_bit(KVR_PNS_INIT, 21), 0u);
    in.ack_eliciting_pkt = 2;
    in.path_id = 21;
    const kvr_ack_decision_t d = kvr_ack_decide(&in);
    EXPECT_EQ(d.action, KVR_ACK_DECISION_ACK_NOW);
    // The decision to acknowledge stands even when the path has no flag bit, so a zero bit does
    // not mean that no ACK is due.
    EXPECT_EQ(d.ack_flag_bit, 0u);
}

}  // namespace
