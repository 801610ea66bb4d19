// The main loop on the virtual clock: queue membership after every call,
// the timer it asks for, deferred destruction, re-entry from callbacks, and
// batch sending against single sending.
#include <gtest/gtest.h>

#include <vector>

#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

std::vector<uint8_t> scid_n(uint8_t n) { return {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, n}; }

kvr_usec_t top_key(kvr_engine_t *engine) {
    return kvr_conns_pq_top(engine->conns_wait_wakeup_pq)->time_us;
}

TEST(MainLoop, QueuesStayConsistentAndTheTimerFollowsTheEarliestWakeup) {
    send_env e;
    kvr_engine_t *engine = e.env.engine;
    std::vector<kvr_connection_t *> conns;
    for (uint8_t i = 0; i < 3; i++) {
        kvr_connection_t *c = e.env.client(send_env::settings(), scid_n(i));
        ASSERT_NE(c, nullptr);
        conns.push_back(c);
    }
    // Each gets its own idle deadline: 0 s, 1 s and 2 s later than the first.
    for (size_t i = 0; i < conns.size(); i++) {
        kvr_timer_set(&conns[i]->conn_timer_manager, KVR_TIMER_CONN_IDLE, e.now(), 5000000 + i * 1000000);
        kvr_engine_conn_logic(engine, conns[i]);
        expect_queue_invariants(engine, conns);
        // With nothing active, the request is the wait to the earliest key.
        EXPECT_EQ(e.rec.timers.back(), top_key(engine) - e.now());
    }
    EXPECT_EQ(engine->conns_wait_wakeup_pq->count, 3u);
    EXPECT_EQ(top_key(engine), e.now() + 5000000);

    // A run before any key is due steps nobody and asks for the exact wait.
    e.env.clock.advance(1000000);
    kvr_engine_main_logic(engine);
    expect_queue_invariants(engine, conns);
    EXPECT_EQ(e.rec.timers.back(), 4000000u);

    // Continuing one moves it through the active queue and back.
    ASSERT_EQ(kvr_conn_continue_send_by_conn(conns[2]), 0);
    expect_queue_invariants(engine, conns);
    EXPECT_NE(conns[2]->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP, 0u);

    // The first idle deadline passes: that connection times out and goes;
    // the others wait on.
    e.env.clock.advance(4000000);
    kvr_engine_main_logic(engine);
    EXPECT_EQ(e.find(nullptr, scid_n(0)), nullptr);
    conns.erase(conns.begin());
    expect_queue_invariants(engine, conns);
    EXPECT_EQ(e.rec.timers.back(), 1000000u);

    kvr_cid_t unknown;
    const std::vector<uint8_t> id = {1, 2, 3};
    kvr_cid_set(&unknown, id.data(), id.size());
    EXPECT_EQ(kvr_conn_continue_send(engine, &unknown), -KVR_ECONN_NFOUND);
    EXPECT_EQ(kvr_conn_continue_send(engine, nullptr), -KVR_ECONN_NFOUND);
    EXPECT_TRUE(e.env.logged("|can not find connection|cid:010203"));
}

TEST(MainLoop, ClosedDuringFinishRecvIsDestroyedByTheNextMainLoop) {
    send_env e;
    kvr_engine_t *engine = e.env.engine;
    kvr_connection_t *conn = e.env.client(send_env::settings(), scid_n(1));
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(kvr_engine_add_active_queue(engine, conn), 0);
    conn->conn_flag |= KVR_CONN_FLAG_TIME_OUT;

    kvr_engine_finish_recv(engine);
    // Parked with key 0: still there, and the engine asks to run at once.
    ASSERT_EQ(e.find(conn, scid_n(1)), conn);
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSED);
    EXPECT_EQ(top_key(engine), 0u);
    EXPECT_EQ(e.rec.timers.back(), 1u);
    EXPECT_EQ(engine->eng_flag & KVR_ENG_FLAG_NO_DESTROY, 0u);
    expect_queue_invariants(engine, {conn});

    kvr_engine_main_logic(engine);
    EXPECT_EQ(e.find(nullptr, scid_n(1)), nullptr);
    EXPECT_TRUE(kvr_pq_empty(engine->conns_wait_wakeup_pq));
    EXPECT_TRUE(e.env.logged("|NULL wakeup top|"));
}

TEST(MainLoop, CallbacksCannotReenterTheRunOrDestroyTheEngine) {
    send_env e;
    kvr_engine_t *engine = e.env.engine;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    kvr_int_t destroy_result = 0;
    e.rec.on_closing = [&](kvr_connection_t *c) {
        kvr_engine_main_logic(engine);
        kvr_engine_finish_recv(engine);
        kvr_conn_continue_send_by_conn(c);
        EXPECT_EQ(kvr_conn_close(engine, &c->scid_set.user_scid), 0);
        destroy_result = kvr_engine_destroy(engine);
    };
    kvr_conn_record_error(conn, TRA_PROTOCOL_VIOLATION);
    kvr_engine_conn_logic(engine, conn);

    EXPECT_EQ(e.rec.closing_calls, 1);
    EXPECT_EQ(destroy_result, -KVR_ESTATE);
    EXPECT_TRUE(e.env.logged("|engine is running|"));
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    expect_queue_invariants(engine, {conn});
    // The step wrote one CONNECTION_CLOSE and sent it.
    EXPECT_EQ(conn->conn_close_count, 1u);
    EXPECT_EQ(e.rec.datagrams.size(), 1u);
}

// The same connection state sent through write_socket and through
// write_mmsg gives the same datagrams, and bursts stop at 32.
TEST(MainLoop, BatchAndSingleSendingProduceTheSameBytes) {
    auto run = [](bool batch, int *batch_calls) {
        send_env e(KVR_ENGINE_CLIENT, batch);
        kvr_connection_t *conn = e.client();
        EXPECT_NE(conn, nullptr);
        for (int i = 0; i < 40; i++) {
            kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_INIT);
            EXPECT_NE(po, nullptr);
            // High priority skips the window, so all 40 go in one step.
            kvr_send_queue_move_to_high_pri(&po->po_list, conn->conn_send_queue);
        }
        kvr_engine_conn_logic(e.env.engine, conn);
        *batch_calls = e.rec.batch_calls;
        return e.rec.datagrams;
    };
    int single_calls = 0, batch_calls = 0;
    const auto single = run(false, &single_calls);
    const auto batched = run(true, &batch_calls);
    ASSERT_EQ(single.size(), 40u);
    EXPECT_EQ(single_calls, 0);
    EXPECT_EQ(batch_calls, 2);  // 32, then 8
    EXPECT_EQ(batched, single);
    for (const auto &d : single) {
        EXPECT_EQ(d.size(), 1200u);  // a client's Initial is padded
    }
}

TEST(MainLoop, NextWakeupCountsPathsThatAreNotClosed) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    kvr_path_ctx_t *path = e.path0(conn);
    const kvr_usec_t idle = kvr_timer_get_expire(&conn->conn_timer_manager, KVR_TIMER_CONN_IDLE);
    kvr_timer_set(&path->path_send_ctl->path_timer_manager, KVR_TIMER_PATH_IDLE, e.now(), 1000);
    for (kvr_path_state_t st : {KVR_PATH_STATE_VALIDATING, KVR_PATH_STATE_ACTIVE, KVR_PATH_STATE_CLOSING}) {
        path->path_state = st;
        EXPECT_EQ(kvr_conn_next_wakeup_time(conn), e.now() + 1000) << st;
    }
    path->path_state = KVR_PATH_STATE_CLOSED;
    EXPECT_EQ(kvr_conn_next_wakeup_time(conn), idle);
    path->path_state = KVR_PATH_STATE_ACTIVE;
    kvr_conn_destroy(conn);  // never queued, so the engine would not reach it
}

// Without memory for the queues, a connection is never left in no queue.
TEST(MainLoop, FailedQueuePushRecordsAnErrorAndKeepsTheConnectionQueued) {
    send_env e;
    kvr_engine_t *engine = e.env.engine;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    // A full wake-up queue that cannot grow: its allocator refuses.
    kvr_pq_t *pq = engine->conns_wait_wakeup_pq;
    const kvr_allocator_t saved = pq->a;
    pq->a.malloc = [](void *, size_t) -> void * { return nullptr; };
    kvr_connection_t *filler = e.env.client(send_env::settings(), scid_n(9));
    ASSERT_NE(filler, nullptr);
    while (pq->count < pq->capacity) {
        filler->next_tick_time = UINT64_MAX;
        filler->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
        ASSERT_EQ(kvr_conns_pq_push(pq, filler, UINT64_MAX), 0);
    }
    kvr_engine_conn_logic(engine, conn);
    EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
    EXPECT_EQ(conn->conn_err, TRA_INTERNAL_ERROR);
    EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_TICKING, 0u);
    EXPECT_EQ(e.rec.timers.back(), 1u);
    // Room again: the next run closes it for its error.
    while (pq->count > 0) {
        kvr_pq_pop(pq);
    }
    pq->a = saved;
    filler->conn_flag &= ~KVR_CONN_FLAG_WAIT_WAKEUP;
    kvr_engine_main_logic(engine);
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    expect_queue_invariants(engine, {conn, filler});
    kvr_conn_destroy(filler);
}

}  // namespace
