// Random runs of application calls, timer firings, losses, probes and
// socket trouble on a few connections: after every call the queues stay
// consistent, and the sanitizers watch every packet move.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

// The IDs differ only in their last byte, so each n gives a distinct eight-byte ID that can be
// rebuilt at will for the hash lookup in run_seed.
std::vector<uint8_t> scid_n(uint8_t n) { return {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, n}; }

// Pools the unacked packets of all the queue's lists before drawing, so a long list weighs more
// than a short one. The result is null when nothing is unacked, which also keeps the modulo from
// dividing by zero. The packet stays linked in its list.
kvr_packet_out_t *any_unacked(kvr_connection_t *conn, std::mt19937 &rng) {
    std::vector<kvr_packet_out_t *> v;
    for (kvr_list_head_t &l : conn->conn_send_queue->sndq_unacked_packets) {
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &l) { v.push_back(kvr_list_entry(pos, kvr_packet_out_t, po_list)); }
    }
    return v.empty() ? nullptr : v[rng() % v.size()];
}

// All choices come from one generator, so a failing seed can be replayed by number. A fatal
// assertion here only returns from this function, so the caller has to check for failure itself.
void run_seed(uint32_t seed, bool batch) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << (batch ? " batch" : " single"));
    std::mt19937 rng(seed);
    send_env e(KVR_ENGINE_CLIENT, batch);
    kvr_engine_t *engine = e.env.engine;
    constexpr int kConns = 3;
    std::vector<std::vector<uint8_t>> ids;
    for (uint8_t i = 0; i < kConns; i++) {
        kvr_connection_t *c = e.client(send_env::settings(), scid_n(i));
        ASSERT_NE(c, nullptr);
        ids.push_back(scid_n(i));
        kvr_engine_conn_logic(engine, c);  // queued from now on
    }
    // Connections are looked up by ID each time instead of being kept as pointers, because a step
    // may destroy one and leave an old pointer dangling.
    auto live = [&] {
        std::vector<kvr_connection_t *> v;
        for (const auto &id : ids) {
            if (kvr_connection_t *c = kvr_find_conns_hash(engine->conns_hash, id.data(), id.size())) {
                v.push_back(c);
            }
        }
        return v;
    };
    for (int step = 0; step < 400; step++) {
        std::vector<kvr_connection_t *> conns = live();
        if (conns.empty()) {
            break;
        }
        kvr_connection_t *c = conns[rng() % conns.size()];
        // Rewritten on every step, so a failure value lasts for one step only; about one step in
        // eight gets -2.
        e.rec.fail_with = rng() % 8 == 0 ? -2 : 0;
        const bool open = c->conn_state <= KVR_CONN_STATE_ESTABED;
        // Pings take two of the twelve values and the default takes only 11. The inner draws make
        // closing rarer: case 6 closes in about 1 of 48 steps, case 7 in 1 of 72, and the -1
        // failure of case 10 comes in 1 of 240, so connections tend to live long enough to be
        // exercised.
        switch (rng() % 12) {
            case 0:
            case 1:
                if (open) {
                    static const kvr_pkt_num_space_t spaces[] = {KVR_PNS_INIT, KVR_PNS_HSK, KVR_PNS_APP_DATA};
                    kvr_conn_gen_ping(c, spaces[rng() % 3]);
                }
                break;
            case 2:
                kvr_conn_send_ping(engine, &c->scid_set.user_scid, nullptr);
                break;
            case 3:
                if (kvr_packet_out_t *po = any_unacked(c, rng)) {
                    kvr_send_queue_copy_to_lost(po, c->conn_send_queue, true);
                }
                break;
            case 4:
                kvr_path_send_one_or_two_ack_elicit_pkts(c->conn_initial_path,
                                                         static_cast<kvr_pkt_num_space_t>(rng() % 3));
                break;
            case 5:
                kvr_conn_continue_send_by_conn(c);
                break;
            case 6:
                if (rng() % 4 == 0) {
                    kvr_conn_close(engine, &c->scid_set.user_scid);
                }
                break;
            case 7:
                if (rng() % 6 == 0) {
                    kvr_conn_close_with_error(c, rng() % 100);
                }
                break;
            case 8:
                kvr_engine_finish_recv(engine);
                break;
            case 9:
                e.env.clock.advance(rng() % 400000);
                kvr_engine_main_logic(engine);
                break;
            case 10:
                if (rng() % 20 == 0) {
                    e.rec.fail_with = -1;
                    kvr_conn_gen_ping(c, KVR_PNS_INIT);
                    kvr_engine_conn_logic(engine, c);
                }
                break;
            default:
                kvr_engine_main_logic(engine);
                break;
        }
        // The list is fetched again because the call above may have destroyed c. Stopping at the
        // first failure keeps later steps from running on queues already found inconsistent.
        expect_queue_invariants(engine, live());
        if (testing::Test::HasFailure()) {
            return;
        }
    }
    // Left alone, every connection ends (idle or closing) and is destroyed.
    e.rec.fail_with = 0;
    // The round limit turns a connection that never ends into a failed expectation below instead
    // of a hang.
    for (int i = 0; i < 400 && !live().empty(); i++) {
        e.env.clock.advance(1000000);
        kvr_engine_main_logic(engine);
        expect_queue_invariants(engine, live());
    }
    EXPECT_TRUE(live().empty());
    EXPECT_LE(e.rec.closing_calls, kConns);
    EXPECT_GT(e.rec.datagrams.size(), 20u);  // the run did send
}

TEST(MainLoopModel, RandomRunsKeepTheQueuesConsistentAndEndEveryConnection) {
    // Odd seeds run single and even seeds run batch, fifteen of each.
    for (uint32_t seed = 1; seed <= 30; seed++) {
        run_seed(seed, seed % 2 == 0);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
