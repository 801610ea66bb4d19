/*
 * Turns a log call into one line of text and hands it to a writer supplied by the application. The
 * event type gives a level, which is checked against the log's threshold and picks the writer;
 * only then is the line built in a stack buffer from optional timestamp and type name, connection
 * id, function name and message. A global switch silences every log at once. A log object keeps
 * the pointers it is given without owning what they point to, so the callbacks must outlive it.
 */
#include "src/common/kvr_log.h"

#include <kavri/kavri.h>

#include <cstdio>
#include <ctime>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_time.h"

uint8_t kvr_log_disable_switch = 0;

namespace {

// Indexed by kvr_log_type_t, so the order must match that enum. The assertion below catches a
// wrong count but not two swapped names.
constexpr const char *kTypeNames[] = {
    "server_listening",
    "connection_started",
    "connection_closed",
    "connection_id_updated",
    "spin_bin_updated",
    "connection_state_updated",
    "path_assigned",
    "mtu_updated",
    "key_updated",
    "key_retired",
    "version_information",
    "alpn_information",
    "tra_parameters_set",
    "tra_parameters_restored",
    "packet_sent",
    "packet_received",
    "packet_dropped",
    "packet_buffered",
    "packets_acked",
    "datagrams_sent",
    "datagrams_received",
    "datagram_dropped",
    "stream_state_updated",
    "frames_processed",
    "stream_data_moved",
    "datagram_data_moved",
    "stateless_reset",
    "rec_parameters_set",
    "rec_metrics_updated",
    "congestion_state_updated",
    "loss_timer_updated",
    "packet_lost",
    "marked_for_retransmit",
    "http_parameters_set",
    "http_parameters_restored",
    "http_stream_type_set",
    "http_priority_updated",
    "http_frame_created",
    "http_frame_parsed",
    "push_resolved",
    "qpack_state_updated",
    "qpack_stream_state_updated",
    "dynamic_table_updated",
    "headers_encoded",
    "headers_decoded",
    "instruction_created",
    "instruction_parsed",
    "report",
    "fatal",
    "error",
    "warn",
    "stats",
    "info",
    "debug",
};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == KVR_LOG_TYPE_COUNT);

// Event types below GEN_REPORT wrap around and count as debug lines.
kvr_log_level_t level_of(kvr_log_type_t type) {
    // Unsigned subtraction turns a type below GEN_REPORT into a very large number, so one
    // comparison covers both ends. GEN_REPORT gives 0 (report) and the type two after it gives 2
    // (error).
    const unsigned d = static_cast<unsigned>(type) - static_cast<unsigned>(GEN_REPORT);
    return d < 6 ? static_cast<kvr_log_level_t>(d) : KVR_LOG_DEBUG;
}

// "[yyyy/mm/dd hh:mm:ss uuuuuu] " in local time.
char *write_timestamp(char *p, char *last) {
    const kvr_usec_t now = kvr_now();
    // Splits microseconds into whole seconds and a remainder: 1700000000000042 becomes second
    // 1700000000 and 42, printed as 000042.
    const time_t sec = static_cast<time_t>(now / 1000000);
    struct tm tm = {};
    localtime_r(&sec, &tm);
    char ts[64];
    std::snprintf(ts, sizeof(ts), "%4d/%02d/%02d %02d:%02d:%02d %06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(now % 1000000));
    return kvr_sprintf(p, last, "[%s] ", ts);
}

}  // namespace

void kvr_log_disable(kvr_bool_t disable) { kvr_log_disable_switch = disable; }

kvr_log_t *kvr_log_init(kvr_log_level_t log_level, uint8_t log_event, qlog_event_importance_t qlog_importance,
                        uint8_t log_timestamp, uint8_t log_level_name, kvr_engine_t *engine,
                        kvr_log_callbacks_t *log_callbacks, void *user_data) {
    auto *log = static_cast<kvr_log_t *>(kvr_calloc(1, sizeof(kvr_log_t)));
    if (log == nullptr) {
        return nullptr;
    }
    log->log_level = log_level;
    log->log_event = log_event;
    log->qlog_importance = qlog_importance;
    log->log_timestamp = log_timestamp;
    log->log_level_name = log_level_name;
    log->scid = nullptr;
    log->engine = engine;
    log->log_callbacks = log_callbacks;
    log->user_data = user_data;
    return log;
}

// Frees the log object alone; scid, engine, callbacks and user data stay with whoever provided
// them.
void kvr_log_release(kvr_log_t *log) { kvr_free(log); }

void kvr_log_level_set(kvr_log_t *log, kvr_log_level_t level) { log->log_level = level; }

// Counterpart of level_of: levels 0 to 5 are added to GEN_REPORT, and any other value, negative
// ones included, becomes GEN_DEBUG.
kvr_log_type_t kvr_log_event_type(kvr_log_level_t level) {
    return static_cast<unsigned>(level) <= 5
               ? static_cast<kvr_log_type_t>(static_cast<int>(GEN_REPORT) + static_cast<int>(level))
               : GEN_DEBUG;
}

const char *kvr_log_type_name(kvr_log_type_t type) {
    const auto i = static_cast<unsigned>(type);
    return i < KVR_LOG_TYPE_COUNT ? kTypeNames[i] : "";
}

void kvr_log_vimplement(kvr_log_t *log, kvr_log_type_t type, const char *func, const char *fmt,
                        kvr_fmt_args_t args) {
    if (kvr_log_disable_switch || log == nullptr) {
        return;
    }
    const kvr_log_level_t level = level_of(type);
    // A higher number is less important. With the threshold at KVR_LOG_WARN (3), levels 0 to 3
    // pass while KVR_LOG_STATS (4) is dropped.
    if (level > log->log_level || log->log_callbacks == nullptr) {
        return;
    }
    // Report and stats lines prefer the stat writer. A line no writer takes
    // is not formatted at all.
    const kvr_log_callbacks_t *cb = log->log_callbacks;
    // Of the levels 0 to 6, just 0 (report) and 4 (stats) have both low bits clear. They fall back
    // to the error writer when there is no stat writer; the other levels never use the stat writer
    // as a substitute.
    const kvr_log_write_pt writer =
        (level & 3) == 0 && cb->kvr_log_write_stat != nullptr ? cb->kvr_log_write_stat : cb->kvr_log_write_err;
    if (writer == nullptr) {
        return;
    }

    char buf[KVR_MAX_LOG_LEN];
    // One past the end of the buffer. Each step below resumes at the position the previous one
    // returned, so the parts join without gaps.
    char *const last = buf + sizeof(buf);
    char *p = buf;
    if (log->log_timestamp) {
        p = write_timestamp(p, last);
    }
    if (log->log_level_name) {
        p = kvr_sprintf(p, last, "[%s] ", kvr_log_type_name(type));
    }
    if (log->scid != nullptr) {
        p = kvr_sprintf(p, last, "|scid:%s|%s", log->scid, func);
    } else {
        p = kvr_sprintf(p, last, "|%s", func);
    }
    p = kvr_vsprintf(p, last, fmt, args);
    // Writers that treat the line as C text find a NUL after it when it fits;
    // the length never counts it.
    if (p < last) {
        *p = '\0';
    }
    // The line lives in this function's stack frame, so a writer that needs it after returning
    // must copy it.
    writer(level, buf, static_cast<size_t>(p - buf), log->user_data);
}
