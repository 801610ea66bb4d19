#include "src/common/kvr_log.h"

#include <gtest/gtest.h>
#include <kavri/kavri.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "src/common/kvr_time.h"
#include "tests/support/kvr_test_log.h"

namespace {

constexpr kvr_log_level_t kAllLevels[] = {KVR_LOG_REPORT, KVR_LOG_FATAL, KVR_LOG_ERROR, KVR_LOG_WARN,
                                          KVR_LOG_STATS,  KVR_LOG_INFO,  KVR_LOG_DEBUG};
constexpr const char *kLevelNames[] = {"report", "fatal", "error", "warn", "stats", "info", "debug"};

// What one call of the writers printed for usec microseconds past the epoch.
std::string local_stamp(kvr_usec_t usec) {
    const time_t sec = static_cast<time_t>(usec / 1000000);
    struct tm tm = {};
    localtime_r(&sec, &tm);
    char ts[64];
    std::snprintf(ts, sizeof(ts), "%4d/%02d/%02d %02d:%02d:%02d %06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(usec % 1000000));
    return ts;
}

// Lines logged with the switch set must not leak into later tests.
class LogTest : public ::testing::Test {
  protected:
    void TearDown() override { kvr_log_disable(0); }
};

TEST_F(LogTest, LineLayoutWithEachPrefix) {
    char scid[] = "0a1b2c3d";
    const struct {
        bool level_name;
        char *scid;
        const char *expected;
    } cases[] = {
        {false, nullptr, "|TestBody|n:-7|s:abc|"},
        {true, nullptr, "[warn] |TestBody|n:-7|s:abc|"},
        {false, scid, "|scid:0a1b2c3d|TestBody|n:-7|s:abc|"},
        {true, scid, "[warn] |scid:0a1b2c3d|TestBody|n:-7|s:abc|"},
    };
    for (const auto &c : cases) {
        kvr_test_log log;
        log.get()->log_level_name = c.level_name;
        log.get()->scid = c.scid;
        kvr_log(log.get(), KVR_LOG_WARN, "|n:%d|s:%s|", -7, "abc");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, c.expected);
        EXPECT_EQ(log.lines[0].level, KVR_LOG_WARN);
    }
}

// The time stamp is the local wall-clock time of the line, between the
// readings taken just before and just after it.
TEST_F(LogTest, TimeStampPrefix) {
    kvr_test_log log;
    log.get()->log_timestamp = 1;
    log.get()->log_level_name = 1;
    const kvr_usec_t before = kvr_now();
    kvr_log(log.get(), KVR_LOG_ERROR, "|x|");
    const kvr_usec_t after = kvr_now();
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string &text = log.lines[0].text;

    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{6})\] \[error\] \|TestBody\|x\|)")))
        << text;
    // Fixed-width fields: text order is time order.
    EXPECT_LE(local_stamp(before), m[1].str());
    EXPECT_GE(local_stamp(after), m[1].str());
}

// Every line type prints its own name; the ordinary types print their level.
TEST_F(LogTest, LevelNamePrefixIsTheTypeName) {
    kvr_test_log log;
    log.get()->log_level_name = 1;
    for (size_t i = 0; i < std::size(kAllLevels); i++) {
        kvr_log(log.get(), kAllLevels[i], "|");
    }
    kvr_log_implement(log.get(), TRA_PACKET_SENT, "f", "|<==|");
    kvr_log_implement(log.get(), CON_SPIN_BIM_UPDATED, "f", "|");
    ASSERT_EQ(log.lines.size(), std::size(kAllLevels) + 2);
    for (size_t i = 0; i < std::size(kAllLevels); i++) {
        EXPECT_EQ(log.lines[i].text, std::string("[") + kLevelNames[i] + "] |TestBody|");
    }
    EXPECT_EQ(log.lines[7].text, "[packet_sent] |f|<==|");
    EXPECT_EQ(log.lines[8].text, "[spin_bin_updated] |f|");
}

TEST_F(LogTest, EventTypeOfLevel) {
    for (size_t i = 0; i < std::size(kAllLevels); i++) {
        EXPECT_EQ(kvr_log_event_type(kAllLevels[i]), static_cast<kvr_log_type_t>(GEN_REPORT + i));
    }
    EXPECT_EQ(kvr_log_event_type(static_cast<kvr_log_level_t>(7)), GEN_DEBUG);
    EXPECT_EQ(kvr_log_event_type(static_cast<kvr_log_level_t>(-1)), GEN_DEBUG);
}

// Report and stats lines prefer the stat writer, all others take the error
// writer; a missing writer falls back to the error writer or drops the line.
TEST_F(LogTest, RoutingBetweenStatAndErrorWriters) {
    enum route { NONE, ERR, STAT };
    const struct {
        bool has_err;
        bool has_stat;
        route report_and_stats;
        route others;
    } setups[] = {
        {true, true, STAT, ERR},
        {true, false, ERR, ERR},
        {false, true, STAT, NONE},
        {false, false, NONE, NONE},
    };
    for (const auto &s : setups) {
        kvr_test_log log;
        if (!s.has_err) {
            log.callbacks().kvr_log_write_err = nullptr;
        }
        if (!s.has_stat) {
            log.callbacks().kvr_log_write_stat = nullptr;
        }
        for (kvr_log_level_t level : kAllLevels) {
            log.lines.clear();
            kvr_log(log.get(), level, "|l:%d|", static_cast<int>(level));
            const bool stat_level = level == KVR_LOG_REPORT || level == KVR_LOG_STATS;
            const route want = stat_level ? s.report_and_stats : s.others;
            SCOPED_TRACE(::testing::Message() << "err " << s.has_err << " stat " << s.has_stat << " level " << level);
            if (want == NONE) {
                EXPECT_TRUE(log.lines.empty());
                continue;
            }
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].stat, want == STAT);
            EXPECT_EQ(log.lines[0].level, level);
        }
    }
}

// Without a callback table, or with one that has no writers, lines go
// nowhere; the same handle delivers, and only the new line, once a writer
// is there.
TEST_F(LogTest, HandleWithoutCallbacksDropsLines) {
    struct recorder {
        int calls = 0;
        std::string last;
    } rec;
    kvr_log_t *log = kvr_log_init(KVR_LOG_DEBUG, 0, EVENT_IMPORTANCE_SELECTED, 1, 1, nullptr, nullptr, &rec);
    ASSERT_NE(log, nullptr);
    kvr_log(log, KVR_LOG_REPORT, "|x|");
    kvr_log(log, KVR_LOG_ERROR, "|x|");
    kvr_log_callbacks_t cbs{};
    log->log_callbacks = &cbs;
    kvr_log(log, KVR_LOG_REPORT, "|x|");
    kvr_log(log, KVR_LOG_ERROR, "|x|");
    EXPECT_EQ(rec.calls, 0);

    cbs.kvr_log_write_err = [](kvr_log_level_t, const void *buf, size_t size, void *ud) {
        auto *r = static_cast<recorder *>(ud);
        r->calls++;
        r->last.assign(static_cast<const char *>(buf), size);
    };
    kvr_log(log, KVR_LOG_ERROR, "|y|");
    EXPECT_EQ(rec.calls, 1);
    EXPECT_NE(rec.last.find("|y|"), std::string::npos);
    kvr_log_release(log);
}

TEST_F(LogTest, LevelFiltersMoreVerboseLines) {
    kvr_test_log log(KVR_LOG_WARN);
    for (kvr_log_level_t level : kAllLevels) {
        kvr_log(log.get(), level, "|%d|", static_cast<int>(level));
    }
    ASSERT_EQ(log.lines.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(log.lines[i].level, kAllLevels[i]);
    }

    // Event types count as debug lines.
    log.lines.clear();
    kvr_log_implement(log.get(), TRA_PACKET_RECEIVED, "f", "|==>|");
    EXPECT_TRUE(log.lines.empty());

    kvr_log_level_set(log.get(), KVR_LOG_DEBUG);
    kvr_log(log.get(), KVR_LOG_DEBUG, "|d|");
    kvr_log_implement(log.get(), TRA_PACKET_RECEIVED, "f", "|==>|");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].level, KVR_LOG_DEBUG);
    EXPECT_FALSE(log.lines[1].stat);
}

int g_evaluated = 0;
int evaluate() { return ++g_evaluated; }

// A line that will not be written evaluates none of its arguments: for a
// level that is off, a null handle, and the disable switch.
TEST_F(LogTest, SuppressedLineEvaluatesNoArgument) {
    kvr_test_log log(KVR_LOG_INFO);
    g_evaluated = 0;
    kvr_log(log.get(), KVR_LOG_DEBUG, "|%d|", evaluate());
    kvr_log(static_cast<kvr_log_t *>(nullptr), KVR_LOG_REPORT, "|%d|", evaluate());
    kvr_log_disable(1);
    kvr_log(log.get(), KVR_LOG_REPORT, "|%d|", evaluate());
    kvr_log_disable(0);
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_TRUE(log.lines.empty());

    kvr_log(log.get(), KVR_LOG_INFO, "|%d|", evaluate());
    EXPECT_EQ(g_evaluated, 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "|TestBody|1|");
}

// The switch silences every handle, also lines that bypass the macro.
TEST_F(LogTest, DisableSwitchSilencesEveryHandleUntilCleared) {
    kvr_test_log a;
    kvr_test_log b;
    kvr_log_disable(1);
    for (kvr_log_level_t level : kAllLevels) {
        kvr_log(a.get(), level, "|x|");
        kvr_log(b.get(), level, "|x|");
    }
    kvr_log_implement(a.get(), GEN_REPORT, "f", "|x|");
    EXPECT_TRUE(a.lines.empty());
    EXPECT_TRUE(b.lines.empty());

    kvr_log_disable(0);
    kvr_log(a.get(), KVR_LOG_REPORT, "|x|");
    kvr_log(b.get(), KVR_LOG_ERROR, "|x|");
    EXPECT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(b.lines.size(), 1u);
}

// A message that does not fit arrives cut at the buffer's end, with every
// prefix in front of it and no NUL counted.
TEST_F(LogTest, LongLineIsCutAtTheBufferEnd) {
    const std::string big(3 * KVR_MAX_LOG_LEN, 'z');
    char scid[] = "abcd";
    // "[error] |scid:abcd|TestBody|" is 28 bytes.
    constexpr size_t kPrefix = 28;
    for (size_t n : {KVR_MAX_LOG_LEN - kPrefix - 1, KVR_MAX_LOG_LEN - kPrefix, KVR_MAX_LOG_LEN - kPrefix + 1,
                     big.size()}) {
        kvr_test_log log;
        log.get()->log_level_name = 1;
        log.get()->scid = scid;
        kvr_log(log.get(), KVR_LOG_ERROR, "|%*s", n, big.c_str());
        ASSERT_EQ(log.lines.size(), 1u);
        const std::string &t = log.lines[0].text;
        EXPECT_EQ(t.size(), std::min(kPrefix + n, KVR_MAX_LOG_LEN)) << n;
        EXPECT_EQ(t.rfind("[error] |scid:abcd|TestBody|zzz", 0), 0u);
        EXPECT_EQ(t.find('\0'), std::string::npos);
    }
    kvr_test_log log;
    kvr_log(log.get(), KVR_LOG_ERROR, "|%s|%s|", big.c_str(), big.c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "|TestBody|" + big.substr(0, KVR_MAX_LOG_LEN - 10));
}

}  // namespace
