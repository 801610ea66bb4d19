/*
 * Runs the multipath packet schedulers on hand-built connections and checks which path they pick,
 * whether they report congestion blocking, and what they log. Most tests are tables: run_cases
 * turns a row into a sched_conn with its paths and send controllers, then calls the scheduler's
 * get_path slot and compares path id and blocked flag. The paths' srtt, status and state decide
 * the outcome, and a fake congestion callback supplies the window. Later tests drive the
 * connection event that probes idle standby paths under a test clock, and check which callback
 * slots the exported tables fill.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/multipath/scheduler/kvr_scheduler_common.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_log.h"

namespace {

// The congestion state is just a pointer to the window size, which sched_conn aims at an element
// of its own cwnd_ vector.
uint64_t fake_cwnd(void *cong) { return *static_cast<uint64_t *>(cong); }
// Callbacks other than the window getter stay null, so a scheduler tested here can ask the
// congestion controller for nothing else.
const kvr_cong_ctrl_callback_t kFakeCc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = fake_cwnd;
    return cb;
}();

constexpr uint64_t kWindow = 1000000;
// Under the default thresholds: 50 ms and 40 ms are HIGH next to each other,
// 600 ms is MID (above the low bar), 3 s is LOW (above the high bar).
constexpr kvr_usec_t kHigh = 50000;
constexpr kvr_usec_t kHigher = 40000;
constexpr kvr_usec_t kMid = 600000;
constexpr kvr_usec_t kLow = 3000000;

constexpr kvr_app_path_status_t A = KVR_APP_PATH_STATUS_AVAILABLE;
constexpr kvr_app_path_status_t S = KVR_APP_PATH_STATUS_STANDBY;
constexpr kvr_app_path_status_t F = KVR_APP_PATH_STATUS_FROZEN;

// The case tables fill this by position, so the field order matters. Leaving out the last two
// fields gives an active path with an empty window.
struct path_setup {
    uint64_t id;
    kvr_app_path_status_t status;
    kvr_usec_t srtt;
    bool open = true;  // false: the window is full (but its size, and so the class, unchanged)
    kvr_path_state_t state = KVR_PATH_STATE_ACTIVE;
};

// A connection record with the paths of a case, each with a send
// controller whose srtt, window and bytes in flight the case sets.
class sched_conn {
  public:
    explicit sched_conn(const std::vector<path_setup> &setups, kvr_log_t *log = nullptr) {
        // The record starts zeroed, and what is not set below stays 0 or null. The pool has to
        // exist before the paths and controllers are allocated from it.
        conn_ = static_cast<kvr_connection_t *>(kvr_calloc(1, sizeof(kvr_connection_t)));
        conn_->conn_pool = kvr_create_pool(16384);
        conn_->log = log;
        kvr_init_list_head(&conn_->conn_paths_list);
        conn_->pkt_out_size = 1200;
        conn_->conn_send_queue = kvr_send_queue_create(conn_);
        kvr_conn_settings_t &s = conn_->conn_settings;
        s.initial_rtt = 250000;
        // The srtt constants above are chosen around the first two values: kHigh and kHigher lie
        // below 500000, kMid between 500000 and 2000000, and kLow above both. Changing these can
        // move paths into other classes and upset the case tables.
        s.scheduler_params = {2000000, 500000, 375000, 30.0, 10.0, 2};
        // Sized once before the loop because the controllers keep pointers to its elements.
        // Growing the vector later could leave those pointers dangling.
        cwnd_.resize(setups.size(), kWindow);
        for (size_t i = 0; i < setups.size(); i++) {
            const path_setup &sp = setups[i];
            auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn_->conn_pool, sizeof(kvr_path_ctx_t)));
            p->path_id = sp.id;
            p->parent_conn = conn_;
            p->path_state = sp.state;
            p->app_path_status = sp.status;
            for (kvr_list_head_t &b : p->path_schedule_buf) {
                // Zeroed memory leaves the list links null, whereas an empty list needs its head
                // set up.
                kvr_init_list_head(&b);
            }
            auto *ctl = static_cast<kvr_send_ctl_t *>(kvr_pcalloc(conn_->conn_pool, sizeof(kvr_send_ctl_t)));
            ctl->ctl_conn = conn_;
            ctl->ctl_path = p;
            ctl->ctl_srtt = sp.srtt;
            ctl->ctl_cong_callback = &kFakeCc;
            ctl->ctl_cong = &cwnd_[i];
            // A closed path has as many bytes in flight as its window holds, so a 1200-byte packet
            // does not fit. The window itself stays the same.
            ctl->ctl_bytes_in_flight = sp.open ? 0 : static_cast<uint32_t>(kWindow);
            p->path_send_ctl = ctl;
            // Appending keeps the list in the order of the table, which the tie cases rely on:
            // with equal srtt the path listed first has to win.
            kvr_list_add_tail(&p->path_list, &conn_->conn_paths_list);
        }
    }
    // The queue goes first, while its connection and pool still exist. Destroying the pool then
    // releases the paths and controllers, and the record goes last because the pool pointer is
    // read from it.
    ~sched_conn() {
        kvr_send_queue_destroy(conn_->conn_send_queue);
        kvr_destroy_pool(conn_->conn_pool);
        kvr_free(conn_);
    }
    // The object owns a raw connection whose controllers point into cwnd_, so a copy would free
    // the connection twice.
    sched_conn(const sched_conn &) = delete;
    sched_conn &operator=(const sched_conn &) = delete;

    kvr_connection_t *conn() const { return conn_; }
    // Looks up by path id, not by position in the setup list.
    kvr_path_ctx_t *path(uint64_t id) const { return kvr_conn_find_path_by_path_id(conn_, id); }

  private:
    kvr_connection_t *conn_;
    std::vector<uint64_t> cwnd_;
};

// Makes a zeroed packet of the connection's packet size that carries a STREAM frame. po_path_id is
// the path it counts as belonging to, which matters when it is reinjected.
kvr_packet_out_t stream_packet(uint64_t path_id, uint32_t flags = 0) {
    kvr_packet_out_t po{};
    po.po_used_size = 1200;
    po.po_frame_types = kvr_frame_bit(KVR_FRAME_STREAM);
    po.po_path_id = path_id;
    po.po_flag = flags;
    return po;
}

// Rows are positional too. By default a row expects no blocking, checks the window and sends a
// fresh packet, not a reinjected one.
struct sched_case {
    const char *name;
    std::vector<path_setup> paths;
    int64_t expect;  // path id, or -1 for none
    bool cc_blocked = false;
    int check_cwnd = 1;
    int reinject = 0;
    uint64_t pkt_path = 0;
    uint32_t pkt_flags = 0;
};

// Each row gets its own connection, so no row can affect the next. The scheduler pointer is null
// because these schedulers keep no state of their own.
void run_cases(const kvr_scheduler_callback_t &cb, const std::vector<sched_case> &cases) {
    for (const sched_case &c : cases) {
        SCOPED_TRACE(c.name);
        sched_conn sc(c.paths);
        kvr_packet_out_t po = stream_packet(c.pkt_path, c.pkt_flags);
        // Starting from 7, which is neither 0 nor 1, makes a flag that was never written fail the
        // comparison below.
        kvr_bool_t blocked = 7;  // the scheduler must set it either way
        kvr_path_ctx_t *got = cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, c.check_cwnd, c.reinject, &blocked);
        // A null result is mapped to -1 so that "no path" can be compared like a path id.
        EXPECT_EQ(got != nullptr ? static_cast<int64_t>(got->path_id) : -1, c.expect);
        EXPECT_EQ(blocked, c.cc_blocked ? 1 : 0);
        // Without a place for the blocked flag the choice is the same.
        kvr_path_ctx_t *again = cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, c.check_cwnd, c.reinject, nullptr);
        EXPECT_EQ(again, got);
    }
}

// Checks the assumption behind the tables first. If the thresholds or the class rules change, this
// test shows it directly, not as a puzzling wrong choice further down.
TEST(Scheduler, ClassesComeOutAsTheCasesAssume) {
    sched_conn sc({{0, A, kHigh}, {1, A, kHigher}, {2, A, kMid}, {3, S, kLow}, {4, A, kHigh, false}});
    EXPECT_EQ(kvr_path_get_perf_class(sc.path(0)), KVR_PATH_CLASS_AVAILABLE_HIGH);
    EXPECT_EQ(kvr_path_get_perf_class(sc.path(1)), KVR_PATH_CLASS_AVAILABLE_HIGH);
    EXPECT_EQ(kvr_path_get_perf_class(sc.path(2)), KVR_PATH_CLASS_AVAILABLE_MID);
    EXPECT_EQ(kvr_path_get_perf_class(sc.path(3)), KVR_PATH_CLASS_STANDBY_LOW);
    EXPECT_EQ(kvr_path_get_perf_class(sc.path(4)), KVR_PATH_CLASS_AVAILABLE_HIGH);  // a full window keeps its class
}

// The class is compared before the srtt: with kMid, kLow and kHigh paths the third one wins, and
// srtt decides within one class. A class whose paths are all blocked gives way to the next one.
TEST(Scheduler, MinRttPicksTheFastestPathOfTheBestClass) {
    // The blocked flag means that eligible paths existed and none had room. Frozen, validating or
    // closing paths are not eligible, so a connection with nothing else reports no path and no
    // blocking. Reinjection also rules out the packet's own path, even if that is the fastest.
    run_cases(kvr_minrtt_scheduler_cb,
              {
                  {"lowest srtt in the class", {{0, A, kHigh}, {1, A, kHigher}}, 1},
                  {"a tie keeps the earlier path", {{0, A, kHigh}, {1, A, kHigh}}, 0},
                  {"list order decides a tie, not the id", {{5, A, kHigh}, {2, A, kHigh}}, 5},
                  {"a better class beats a lower srtt", {{0, A, kMid}, {1, A, kLow}, {2, A, kHigh}}, 2},
                  {"a blocked class falls to the next", {{0, A, kHigh, false}, {1, A, kMid}}, 1},
                  {"standby high ranks above available mid", {{0, A, kMid}, {1, S, kHigh}}, 1},
                  {"every eligible path blocked", {{0, A, kHigh, false}, {1, S, kHigh, false}}, -1, true},
                  {"nothing eligible is not blocked",
                   {{0, A, kHigh, true, KVR_PATH_STATE_VALIDATING}, {1, A, kHigh, false, KVR_PATH_STATE_CLOSING}},
                   -1,
                   false},
                  {"a frozen path is never chosen", {{0, F, kHigher}, {1, A, kHigh}}, 1},
                  {"only a frozen path", {{0, F, kHigh, false}}, -1, false},
                  {"no window check", {{0, A, kHigh, false}, {1, A, kHigher, false}}, 1, false, 0},
                  {"reinjection leaves the packet's own path", {{0, A, kHigher}, {1, A, kHigh}}, 1, false, 1, 1, 0},
                  {"reinjection with the other path blocked", {{0, A, kHigher}, {1, A, kHigh, false}}, -1, true, 1, 1, 0},
                  {"reinjection with no other path", {{0, A, kHigher}}, -1, false, 1, 1, 0},
              });
}

// An active available path of the same or a better class keeps a standby out even when its window
// is full; a worse one does not. So a full available high path blocks an open standby high, yet a
// standby high still goes before an available mid. The blocked flag stays false in the first case
// because the standby had room and was skipped by rule. Reinjection drops this rule and follows
// class order.
const std::vector<sched_case> &backup_cases() {
    // Built on the first call and shared by both backup tests, so the two schedulers are held to
    // exactly the same rows.
    static const std::vector<sched_case> cases = {
        {"available high over a faster standby", {{0, S, kHigher}, {1, A, kHigh}}, 1},
        {"a blocked available path keeps the standby out", {{0, A, kHigh, false}, {1, S, kHigh}}, -1, false},
        {"a worse available path before the standby",
         {{0, A, kHigh, false}, {1, S, kHigh}, {2, A, kMid}},
         2},
        {"standby mid out while an available high exists", {{0, A, kHigh, false}, {1, S, kMid}}, -1},
        {"standby low out behind a blocked available low", {{0, A, kLow, false}, {1, S, kLow}}, -1},
        {"standby low used with no available path", {{0, S, kLow}}, 0},
        {"a frozen available path does not count", {{0, F, kHigh}, {1, S, kHigh}}, 1},
        {"a validating available path does not count",
         {{0, A, kHigh, true, KVR_PATH_STATE_VALIDATING}, {1, S, kHigh}},
         1},
        {"standby high before an available mid path",
         {{0, A, kMid}, {1, S, kHigh}},
         1},
        {"fastest standby among standbys", {{0, S, kHigh}, {1, S, kHigher}}, 1},
        {"all blocked", {{0, A, kHigh, false}, {1, S, kHigh, false}}, -1, true},
        {"reinjection follows class order alone",
         {{0, A, kHigher}, {1, A, kHigh, false}, {2, S, kHigh}},
         2,
         false,
         1,
         1,
         0},
    };
    return cases;
}

TEST(Scheduler, BackupUsesStandbyOnlyWithoutAnAvailablePathOfItsQuality) {
    run_cases(kvr_backup_scheduler_cb, backup_cases());
}

TEST(Scheduler, BackupFecWithoutFecControlIsTheBackupRule) {
    run_cases(kvr_backup_fec_scheduler_cb, backup_cases());
    // A repair packet too, while no FEC control asks for standby paths.
    sched_conn sc({{0, A, kHigh, false}, {1, S, kHigh}});
    // The paths match the second backup row, where the available path is full. Marking the packet
    // as repair must not open the standby by itself.
    kvr_packet_out_t po = stream_packet(0);
    po.po_frame_types |= kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL);
    EXPECT_EQ(kvr_backup_fec_scheduler_cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, 1, 0, nullptr), nullptr);
}

// The result is the better ranked of two candidates: the best standby and the second available
// path. If neither exists, the best available path is used. In these rows odd classes are standby,
// even ones available, and a lower number ranks higher. With {2, 3, 4}, standby 3 comes before the
// second available, 4.
TEST(Scheduler, RepairPathPrefersAStandbyAboveTheSecondAvailable) {
    struct tc {
        std::vector<int> classes;  // classes holding a candidate
        int expect;                // -1 for none
    } cases[] = {
        {{0, 1}, 1},     // the best standby ranks above the second available
        {{0, 2, 3}, 2},  // the second available comes before the standby
        {{0, 2}, 2},
        {{0}, 0},  // the only one
        {{1}, 1},
        {{2, 3, 4}, 3},
        {{0, 5}, 5},
        {{4}, 4},
        {{}, -1},
    };
    // These paths are never filled in. Their addresses serve as identities, so got - paths gives
    // back the class index.
    kvr_path_ctx_t paths[KVR_PATH_CLASS_PERF_CLASS_SIZE]{};
    for (const tc &t : cases) {
        kvr_sched_candidates_t c{};
        for (int cls : t.classes) {
            // Both arrays are set for a class, as when a usable path was found there. Classes not
            // listed stay null and false.
            c.best[cls] = &paths[cls];
            c.exists[cls] = true;
        }
        int cls = -1;
        kvr_path_ctx_t *got = kvr_scheduler_repair_path(&c, &cls);
        EXPECT_EQ(got != nullptr ? static_cast<int>(got - paths) : -1, t.expect) << ::testing::PrintToString(t.classes);
        if (got != nullptr) {
            // The class written through the pointer must belong to the returned path. When no path
            // is found its value is left unchecked.
            EXPECT_EQ(cls, t.expect);
        }
    }
}

// Classes play no part here, so a standby with the lower srtt wins. For a reinjected packet the
// other paths are tried first, then its own path if that has room.
TEST(Scheduler, RapTakesTheFastestPathAndReinjectsElsewhere) {
    // With KVR_POF_REINJECT_DIFF_PATH the own path is no fallback, so the packet gets none. The
    // blocked flag is still false in that row, because path 0 has room and is ruled out by the
    // flag, not by its window.
    run_cases(kvr_rap_scheduler_cb,
              {
                  {"no classes: a standby path may win", {{0, A, kHigh}, {1, S, kHigher}}, 1},
                  {"no classes: a low path may win", {{0, A, kMid}, {1, A, kLow}, {2, A, kHigh}}, 2},
                  {"a tie keeps the earlier path", {{3, A, kHigh}, {1, A, kHigh}}, 3},
                  {"blocked paths are passed over", {{0, A, kHigher, false}, {1, A, kHigh}}, 1},
                  {"all blocked", {{0, A, kHigher, false}, {1, A, kHigh, false}}, -1, true},
                  {"frozen and closing paths are not eligible",
                   {{0, F, kHigher}, {1, A, kHigh, true, KVR_PATH_STATE_CLOSING}},
                   -1,
                   false},
                  {"reinjection on another path", {{0, A, kHigher}, {1, A, kHigh}}, 1, false, 1, 1, 0},
                  {"reinjection falls back to the own path", {{0, A, kHigher}, {1, A, kHigh, false}}, 0, false, 1, 1, 0},
                  {"a packet that must change path gets none",
                   {{0, A, kHigher}, {1, A, kHigh, false}},
                   -1,
                   false,
                   1,
                   1,
                   0,
                   KVR_POF_REINJECT_DIFF_PATH},
                  {"a blocked own path is no fallback", {{0, A, kHigher, false}, {1, A, kHigh, false}}, -1, true, 1, 1, 0},
              });
}

TEST(Scheduler, ChoicesAreLoggedWithFrameNames) {
    // Declared before the connection so that it is destroyed after it, since the connection holds
    // a pointer to this log.
    kvr_test_log log;
    sched_conn sc({{0, A, kHigh, false}, {1, S, kHigh}}, log.get());
    kvr_packet_out_t po = stream_packet(0);
    // STREAM was set first, yet the expected text below is "PING STREAM ": names follow the log's
    // own order, each with a space behind it.
    po.po_frame_types |= kvr_frame_bit(KVR_FRAME_PING);
    po.po_pkt.pkt_num = 9;
    // Path 0 is full and the open standby is kept out by its class, so the log must give a reason
    // for both paths and then the overall result.
    EXPECT_EQ(kvr_backup_scheduler_cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, 1, 0, nullptr), nullptr);
    EXPECT_TRUE(log.contains("|path:0|blocked by cwnd|"));
    EXPECT_TRUE(log.contains("kvr_backup_scheduler_get_path|skip_standby_path|path_class:1|path_id:1|"));
    EXPECT_TRUE(log.contains("|No available paths to schedule|"));

    // The same packet and paths give a choice under minrtt, which has no standby rule and takes
    // path 1.
    ASSERT_NE(kvr_minrtt_scheduler_cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, 1, 0, nullptr), nullptr);
    EXPECT_TRUE(log.contains("|path_id:1|path_srtt:50000|path_class:1|can_send:1|path_status:1|path_state:2|reinj:0|"
                             "pkt_path_id:0|best_path:1|"));
    EXPECT_TRUE(log.contains("|best path:1|frame_type:PING STREAM |pn:9|size:1200|reinj:0|path_class:1|"));

    // With the window check off, the full path 0 no longer stops the scheduler from finding a
    // path.
    ASSERT_NE(kvr_backup_fec_scheduler_cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, 0, 0, nullptr), nullptr);
    sc.path(0)->path_send_ctl->ctl_bytes_in_flight = static_cast<uint32_t>(kWindow);
    EXPECT_EQ(kvr_backup_fec_scheduler_cb.kvr_scheduler_get_path(nullptr, sc.conn(), &po, 1, 0, nullptr), nullptr);
    // The log still holds the lines of the earlier calls. The function name in the text tells this
    // skip from the one the backup scheduler logged.
    EXPECT_TRUE(log.contains("kvr_send_on_normal_path|skip_standby_path|"));
}

// ---------------------------------------------------------------------------
// Standby probing

TEST(Scheduler, StandbyProbeDeadlineFromTheLastApplicationSend) {
    // The test clock fixes the time at 10000000 microseconds, so the deadlines below can be hit or
    // missed by exactly one.
    kvr_test_clock clock(10000000);
    kvr_test_clock_scope scope(clock);
    kvr_test_log log;
    sched_conn sc({{0, A, kHigh}, {1, S, kHigh}, {2, S, kHigh}, {3, S, kHigh, true, KVR_PATH_STATE_VALIDATING}},
                  log.get());
    kvr_connection_t *conn = sc.conn();
    // Probing needs all three of these settings. The table at the end of the test switches them
    // off one at a time.
    conn->conn_state = KVR_CONN_STATE_ESTABED;
    conn->enable_multipath = KVR_CONN_ENABLE_MP;
    conn->conn_settings.standby_path_probe_timeout = 100;
    // The timeout of 100 is in milliseconds: 9900000 + 100000 gives 10000000, equal to now and
    // therefore due. Path 2 was used one microsecond later and is not due yet.
    sc.path(1)->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA] = 9900000;  // due now
    sc.path(2)->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA] = 9900001;

    // Clears the log before each event, so a line from an earlier round cannot satisfy or spoil a
    // later check.
    auto event = [&](kvr_scheduler_conn_event_t e) {
        log.lines.clear();
        kvr_backup_scheduler_cb.kvr_scheduler_handle_conn_event(nullptr, conn, e, nullptr);
    };
    event(KVR_SCHED_EVENT_CONN_ROUND_START);
    EXPECT_TRUE(log.contains("|standby_probe|path:1|deadline:10000000|now:10000000|now>=deadline:1|last_send:9900000|"));
    EXPECT_TRUE(log.contains("|standby_probe|path:2|deadline:10000001|now:10000000|now>=deadline:0|"));
    // Paths 0 and 3 have a last send time of 0 and would be long overdue, so it is their status
    // and state that keep them out.
    EXPECT_FALSE(log.contains("|standby_probe|path:0|"));  // available
    EXPECT_FALSE(log.contains("|standby_probe|path:3|"));  // not active
    // The due path got its PING.
    EXPECT_EQ(sc.path(1)->standby_probe_count, 1u);
    EXPECT_EQ(sc.path(2)->standby_probe_count, 0u);
    // The PING is queued as a probe packet, not sent at once. The list links packets through
    // po_list, and the first one must be bound to path 1.
    kvr_list_head_t *probes = &conn->conn_send_queue->sndq_pto_probe_packets;
    ASSERT_FALSE(kvr_list_empty(probes));
    EXPECT_EQ(kvr_list_entry(probes->next, kvr_packet_out_t, po_list)->po_path_id, 1u);

    // A send time near the end of the clock does not wrap the deadline: no probe.
    sc.path(1)->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA] = 10000000;
    // Plain addition would wrap round to 99994, far in the past, and trigger a probe. The deadline
    // has to stop at the largest 64-bit value instead.
    sc.path(2)->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA] = UINT64_MAX - 5;
    event(KVR_SCHED_EVENT_CONN_ROUND_START);
    EXPECT_EQ(sc.path(2)->standby_probe_count, 0u);
    EXPECT_TRUE(log.contains("|standby_probe|path:2|deadline:18446744073709551615|now:10000000|now>=deadline:0|"));

    // Outside a round start, or with probing off, no path is probed, not even a due one.
    sc.path(1)->path_send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA] = 9900000;
    event(KVR_SCHED_EVENT_CONN_ROUND_START);
    const uint64_t probes_before = sc.path(1)->standby_probe_count;
    // One probe came from the first round, none from the second and one from this round. The count
    // is the baseline for the checks below, hence the ASSERT.
    ASSERT_EQ(probes_before, 2u) << "a due path is probed at each round start";

    // A null setter marks the row that keeps all the settings on and sends a round-end event
    // instead of a round start.
    const struct {
        const char *name;
        void (*set)(kvr_connection_t *);
    } off[] = {
        {"round end", nullptr},
        {"timeout 0", [](kvr_connection_t *c) { c->conn_settings.standby_path_probe_timeout = 0; }},
        {"no multipath", [](kvr_connection_t *c) { c->enable_multipath = KVR_CONN_NOT_ENABLE_MP; }},
        {"not established", [](kvr_connection_t *c) { c->conn_state = KVR_CONN_STATE_CLOSING; }},
    };
    for (const auto &o : off) {
        // Restores the three settings on each pass, so that a row turns off just its own condition
        // and does not inherit the previous one.
        conn->conn_state = KVR_CONN_STATE_ESTABED;
        conn->enable_multipath = KVR_CONN_ENABLE_MP;
        conn->conn_settings.standby_path_probe_timeout = 100;
        if (o.set != nullptr) {
            o.set(conn);
            event(KVR_SCHED_EVENT_CONN_ROUND_START);
        } else {
            event(KVR_SCHED_EVENT_CONN_ROUND_FIN);
        }
        EXPECT_FALSE(log.contains("|standby_probe|")) << o.name;
        EXPECT_EQ(sc.path(1)->standby_probe_count, probes_before) << o.name;
    }
}

// A size of 0 means these schedulers need no memory of their own, which is why the tests can pass
// null for the scheduler.
TEST(Scheduler, ExportedTablesHaveTheirSlots) {
    const struct {
        const char *name;
        const kvr_scheduler_callback_t &cb;
        bool conn_event;
    } tables[] = {
        {"minrtt", kvr_minrtt_scheduler_cb, false},
        {"backup", kvr_backup_scheduler_cb, true},
        {"backup_fec", kvr_backup_fec_scheduler_cb, true},
        {"rap", kvr_rap_scheduler_cb, false},
    };
    for (const auto &t : tables) {
        ASSERT_NE(t.cb.kvr_scheduler_size, nullptr) << t.name;
        EXPECT_EQ(t.cb.kvr_scheduler_size(), 0u) << t.name;
        ASSERT_NE(t.cb.kvr_scheduler_init, nullptr) << t.name;
        t.cb.kvr_scheduler_init(nullptr, nullptr, nullptr);  // keeps nothing, touches nothing
        EXPECT_NE(t.cb.kvr_scheduler_get_path, nullptr) << t.name;
        // The path event slot is empty in all four tables, and the connection event slot is filled
        // just for the two backup schedulers. A caller must therefore check these slots for null
        // before calling them.
        EXPECT_EQ(t.cb.kvr_scheduler_handle_path_event, nullptr) << t.name;
        EXPECT_EQ(t.cb.kvr_scheduler_handle_conn_event != nullptr, t.conn_event) << t.name;
    }
}

}  // namespace
