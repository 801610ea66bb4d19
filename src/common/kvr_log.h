// The per-engine log handle and log lines.
#ifndef KVR_COMMON_LOG_H
#define KVR_COMMON_LOG_H

#include <kavri/kavri_typedef.h>

#include "src/common/kvr_str.h"

typedef enum {
    CON_SERVER_LISTENING = 0,
    CON_CONNECTION_STARTED,
    CON_CONNECTION_CLOSED,
    CON_CONNECTION_ID_UPDATED,
    CON_SPIN_BIM_UPDATED,
    CON_CONNECTION_STATE_UPDATED,
    CON_PATH_ASSIGNED,
    CON_MTU_UPDATED,
    SEC_KEY_UPDATED,
    SEC_KEY_RETIRED,
    TRA_VERSION_INFORMATION,
    TRA_ALPN_INFORMATION,
    TRA_PARAMETERS_SET,
    TRA_PARAMETERS_RESTORED,
    TRA_PACKET_SENT,
    TRA_PACKET_RECEIVED,
    TRA_PACKET_DROPPED,
    TRA_PACKET_BUFFERED,
    TRA_PACKETS_ACKED,
    TRA_DATAGRAMS_SENT,
    TRA_DATAGRAMS_RECEIVED,
    TRA_DATAGRAM_DROPPED,
    TRA_STREAM_STATE_UPDATED,
    TRA_FRAMES_PROCESSED,
    TRA_STREAM_DATA_MOVED,
    TRA_DATAGRAM_DATA_MOVED,
    TRA_STATELESS_RESET,
    REC_PARAMETERS_SET,
    REC_METRICS_UPDATED,
    REC_CONGESTION_STATE_UPDATED,
    REC_LOSS_TIMER_UPDATED,
    REC_PACKET_LOST,
    REC_MARKED_FOR_RETRANSMIT,
    HTTP_PARAMETERS_SET,
    HTTP_PARAMETERS_RESTORED,
    HTTP_STREAM_TYPE_SET,
    HTTP_PRIORITY_UPDATED,
    HTTP_FRAME_CREATED,
    HTTP_FRAME_PARSED,
    HTTP_PUSH_RESOLVED,
    QPACK_STATE_UPDATED,
    QPACK_STREAM_STATE_UPDATED,
    QPACK_DYNAMIC_TABLE_UPDATED,
    QPACK_HEADERS_ENCODED,
    QPACK_HEADERS_DECODED,
    QPACK_INSTRUCTION_CREATED,
    QPACK_INSTRUCTION_PARSED,
    GEN_REPORT,  // 47
    GEN_FATAL,
    GEN_ERROR,
    GEN_WARN,
    GEN_STATS,
    GEN_INFO,
    GEN_DEBUG,  // 53
    KVR_LOG_TYPE_COUNT
} kvr_log_type_t;

// A line longer than this reaches the callbacks cut.
constexpr size_t KVR_MAX_LOG_LEN = 2048;

struct kvr_log_t {
    kvr_log_level_t log_level;
    qlog_event_importance_t qlog_importance;
    uint8_t log_event;
    uint8_t log_timestamp;
    uint8_t log_level_name;
    char *scid;
    kvr_engine_t *engine;
    kvr_log_callbacks_t *log_callbacks;
    void *user_data;
};

// The process-wide switch behind kvr_log_disable; zero at load.
extern uint8_t kvr_log_disable_switch;

// NULL when memory runs out.
kvr_log_t *kvr_log_init(kvr_log_level_t log_level, uint8_t log_event, qlog_event_importance_t qlog_importance,
                        uint8_t log_timestamp, uint8_t log_level_name, kvr_engine_t *engine,
                        kvr_log_callbacks_t *log_callbacks, void *user_data);
void kvr_log_release(kvr_log_t *log);
void kvr_log_level_set(kvr_log_t *log, kvr_log_level_t level);
// GEN_REPORT + level for levels 0 to 5, GEN_DEBUG for anything else.
kvr_log_type_t kvr_log_event_type(kvr_log_level_t level);
// The printed name of a line type ("" outside the table).
const char *kvr_log_type_name(kvr_log_type_t type);

// Formats and hands over one line: optional "[time] ", optional "[type] ",
// "|scid:<scid>|<func>" or "|<func>", then the message, cut at
// KVR_MAX_LOG_LEN bytes. Report and stats lines go to the stat writer when
// there is one, everything else to the error writer. Call through kvr_log()
// so a suppressed line evaluates none of its arguments.
void kvr_log_vimplement(kvr_log_t *log, kvr_log_type_t type, const char *func, const char *fmt,
                        kvr_fmt_args_t args);

template <typename... A>
inline void kvr_log_implement(kvr_log_t *log, kvr_log_type_t type, const char *func, kvr_fmt_string_for<A...> fmt,
                              const A &...a) {
    if constexpr (sizeof...(A) == 0) {
        kvr_log_vimplement(log, type, func, fmt.str, kvr_fmt_args_t{nullptr, 0});
    } else {
        const kvr_fmt_arg_t args[] = {kvr_fmt_detail::make_arg(a)...};
        kvr_log_vimplement(log, type, func, fmt.str, kvr_fmt_args_t{args, sizeof...(A)});
    }
}

// kvr_log(log, KVR_LOG_ERROR, "|what|value:%ui|", v);
// The format is checked against the arguments at compile time, and the
// arguments are evaluated only when the line will be written.
#define kvr_log(log, level, ...)                                                                        \
    do {                                                                                                \
        kvr_log_t *kvr_log_h_ = (log);                                                                  \
        if (kvr_log_h_ != nullptr && (level) <= kvr_log_h_->log_level && !kvr_log_disable_switch) {   \
            kvr_log_implement(kvr_log_h_, kvr_log_event_type(level), __func__, __VA_ARGS__);           \
        }                                                                                               \
    } while (0)

#endif
