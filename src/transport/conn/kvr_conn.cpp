/*
 * Turns application settings into the values a connection runs with and into the transport
 * parameters it announces, and looks after the state around them: log names, errors, addresses,
 * the ALPN binding and the ID tables. Server settings are merged into the engine's defaults; a
 * connection's settings are normalized against defaults, copied to local_settings and from there
 * into the encoded parameters. Merging and normalizing share one table of limits. Header parsing
 * works on a separate context filled from the connection, and its results are written back in a
 * second step.
 */
#include "src/transport/conn/kvr_conn.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_random.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/multipath/kvr_reinjection.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/common/kvr_sat_math.h"

namespace {

// The position of a name is the integer value of its state, so a new state needs its name at the
// same place. A name short would leave a null pointer at the end, which kvr_conn_state_2_str would
// return.
constexpr const char *kStateNames[KVR_CONN_STATE_N] = {
    "S_INIT",         "S_INITIAL_RECVD", "S_INITIAL_SENT",   "S_HANDSHAKE_SENT", "S_HANDSHAKE_RECVD",
    "C_INIT",         "C_INITIAL_SENT",  "C_INITIAL_RECVD",  "C_HANDSHAKE_RECVD", "C_HANDSHAKE_SENT",
    "ESTABED",        "CLOSING",         "DRAINING",         "CLOSED",
};

// names_2_str reads entry i as the name of bit i, so the order inside KVR_CONN_FLAGS has to follow
// the bit numbers.
constexpr const char *kFlagNames[KVR_CONN_FLAG_SHIFT_NUM] = {
#define KVR_CONN_FLAG_NAME(name, text) text,
    KVR_CONN_FLAGS(KVR_CONN_FLAG_NAME)
#undef KVR_CONN_FLAG_NAME
};

// Entry i names bit i of a frame-type mask: bit 0 is PADDING, bit 7 is STREAM. A name inserted in
// the middle would shift the ones after it and mislabel them in the logs.
constexpr const char *kFrameNames[KVR_FRAME_NUM] = {
    "PADDING",          "PING",
    "ACK",              "RESET_STREAM",
    "STOP_SENDING",     "CRYPTO",
    "NEW_TOKEN",        "STREAM",
    "MAX_DATA",         "MAX_STREAM_DATA",
    "MAX_STREAMS",      "DATA_BLOCKED",
    "STREAM_DATA_BLOCKED", "STREAMS_BLOCKED",
    "NEW_CONNECTION_ID", "RETIRE_CONNECTION_ID",
    "PATH_CHALLENGE",   "PATH_RESPONSE",
    "CONNECTION_CLOSE", "HANDSHAKE_DONE",
    "ACK_MP",           "PATH_ABANDON",
    "PATH_STATUS",      "PATH_STANDBY",
    "PATH_AVAILABLE",   "MP_NEW_CONN_ID",
    "MP_RETIRE_CONN_ID", "MAX_PATH_ID",
    "PATH_FROZEN",      "DATAGRAM",
    "Extension",        "FEC_SID",
    "FEC_REPAIR",       "RESET_STREAM_AT",
};

// Names of the set bits, each with one blank, stopping before the first that
// does not fit; the buffer always ends in NUL.
template <size_t N>
const char *names_2_str(uint64_t bits, const char *const (&names)[N], char *buf, size_t cap) {
    // Without room for the NUL nothing may be written, so the buffer comes back untouched.
    if (cap == 0) {
        return buf;
    }
    size_t used = 0;
    buf[0] = '\0';
    for (size_t i = 0; i < N; i++) {
        if ((bits & (uint64_t{1} << i)) == 0 || names[i] == nullptr) {
            continue;
        }
        const size_t len = strlen(names[i]);
        // The bound counts the blank and leaves one byte for the NUL. "PADDING" takes 7 + 1 bytes
        // plus the NUL, so it is dropped with a cap of 8 and fits with 9.
        if (used + len + 1 >= cap) {
            break;
        }
        memcpy(buf + used, names[i], len);
        buf[used + len] = ' ';
        used += len + 1;
        buf[used] = '\0';
    }
    return buf;
}

// The integer a C application stored in an enum member. Such a member may
// hold any value, which an enum load cannot carry; members whose rules
// filter values are read this way.
template <typename E>
std::underlying_type_t<E> raw_enum(const E &e) {
    std::underlying_type_t<E> raw;
    static_assert(sizeof(raw) == sizeof(e));
    memcpy(&raw, &e, sizeof(raw));
    return raw;
}

// kvr_conn_apply_packet_parse_ctx spells out the same two versions for the server's choice, so a
// further version has to be added in both places.
bool is_known_version(const kvr_proto_version_t &v) {
    const auto raw = raw_enum(v);
    return raw == KVR_VERSION_V1 || raw == KVR_IDRAFT_VER_29;
}

bool is_valid_fec_scheme(uint64_t s) {
    return s == KVR_REED_SOLOMON_CODE || s == KVR_XOR_CODE || s == KVR_PACKET_MASK_CODE;
}

// Keeps the valid schemes among the first num entries; returns the new count.
uint64_t filter_fec_schemes(kvr_fec_schemes_e *dst, const kvr_fec_schemes_e *src, uint64_t num) {
    // The count comes from the application; capping it keeps the reads and the writes to tmp
    // within KVR_FEC_MAX_SCHEME_NUM entries.
    const uint64_t n = std::min<uint64_t>(num, KVR_FEC_MAX_SCHEME_NUM);
    kvr_fec_schemes_e tmp[KVR_FEC_MAX_SCHEME_NUM] = {};
    uint64_t out = 0;
    for (uint64_t i = 0; i < n; i++) {
        const auto raw = raw_enum(src[i]);
        if (is_valid_fec_scheme(static_cast<uint64_t>(raw))) {
            tmp[out++] = static_cast<kvr_fec_schemes_e>(raw);
        }
    }
    // The whole array is written, so slots behind the kept schemes become zero. An unknown scheme
    // between two valid ones closes up: the two stand side by side and the count is 2.
    memcpy(dst, tmp, sizeof(tmp));
    return out;
}

// Zero means "not given" and leaves dst alone, so a setting merged this way cannot be put back to
// 0 by a later call.
template <typename T>
void take_if_nonzero(T &dst, const T &src) {
    if (src != 0) {
        dst = src;
    }
}

// Fixed ASCII ranges keep the answer independent of the locale and well defined for negative char
// values.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// A value outside the enum gives an empty string; a negative one turns into a huge index in the
// cast and fails the same test.
const char *kvr_conn_state_2_str(kvr_conn_state_t state) {
    const auto i = static_cast<size_t>(state);
    return i < KVR_CONN_STATE_N ? kStateNames[i] : "";
}

// Writes to the caller's buffer, so several texts can exist at once, which the variant with the
// engine's buffer does not allow.
const char *kvr_conn_flag_2_str_buf(kvr_conn_flag_t flags, char *buf, size_t cap) {
    return names_2_str(flags, kFlagNames, buf, cap);
}

// The text lives in one buffer per engine and lasts until the next call for a connection of that
// engine. Two calls within one log statement would print the same text twice.
const char *kvr_conn_flag_2_str(kvr_connection_t *conn, kvr_conn_flag_t flags) {
    kvr_engine_t *engine = conn->engine;
    if (engine == nullptr) {
        return "";  // a connection not bound to an engine has no text buffer
    }
    return names_2_str(flags, kFlagNames, engine->conn_flag_str_buf, sizeof(engine->conn_flag_str_buf));
}

const char *kvr_frame_type_2_str_buf(kvr_frame_type_bit_t type_bits, char *buf, size_t cap) {
    return names_2_str(type_bits, kFrameNames, buf, cap);
}

// Uses a different engine buffer from the flag names, so a flag text and a frame text can stand in
// the same log line.
const char *kvr_frame_type_2_str(kvr_engine_t *engine, kvr_frame_type_bit_t type_bits) {
    if (engine == nullptr) {
        return "";
    }
    return names_2_str(type_bits, kFrameNames, engine->frame_type_buf, sizeof(engine->frame_type_buf));
}

// ---- errors ----

void kvr_conn_record_error(kvr_connection_t *conn, uint64_t err) {
    // The first error wins: later ones, often consequences of it, neither replace the code nor log
    // again.
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = err;
    // A close message set beforehand is more specific and is kept; the generic text only fills the
    // gap.
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local error";
    }
    conn->conn_flag |= KVR_CONN_FLAG_ERROR | KVR_CONN_FLAG_CONN_CLOSING_NOTIFY;
    kvr_log(conn->log, KVR_LOG_ERROR, "|conn:%p|err:0x%xi|%s|", static_cast<void *>(conn), err,
            kvr_conn_addr_str(conn));
}

// Lets a caller record and fail in one return statement. The result is -KVR_EPROTO even when an
// earlier error was kept and err was dropped.
kvr_int_t kvr_conn_record_peer_error(kvr_connection_t *conn, uint64_t err) {
    kvr_conn_record_error(conn, err);
    return -KVR_EPROTO;
}

// Raises the closing notice without an error code. kvr_conn_record_error sets the same flag
// together with the error flag.
void kvr_conn_closing(kvr_connection_t *conn) { conn->conn_flag |= KVR_CONN_FLAG_CONN_CLOSING_NOTIFY; }

// ---- settings ----

void kvr_conn_settings_init_default(kvr_conn_settings_t *s) {
    *s = kvr_conn_settings_t{};
    // Fields not set below stay 0 from the reset. For init_recv_window that means "unset", which
    // kvr_conn_normalize_settings later turns into KVR_DEFAULT_RECV_WINDOW. The scheduler
    // thresholds here also serve as the fallback in kvr_conn_merge_server_settings.
    s->proto_version = KVR_VERSION_V1;
    s->init_idle_time_out = KVR_DEFAULT_INIT_IDLE_TIMEOUT_MS;
    s->idle_time_out = KVR_DEFAULT_IDLE_TIMEOUT_MS;
    s->anti_amplification_limit = 3;
    s->max_pkt_out_size = 1200;
    s->probing_pkt_out_size = KVR_MAX_PACKET_OUT_SIZE;
    s->multipath_version = KVR_MULTIPATH_10;
    s->init_max_path_id = 8;
    s->reinj_flexible_deadline_srtt_factor = 1.1;
    s->reinj_hard_deadline = 500000;
    s->reinj_deadline_lower_bound = 20000;
    s->scheduler_params.rtt_us_thr_high = 2000000;
    s->scheduler_params.rtt_us_thr_low = 500000;
    s->scheduler_params.bw_Bps_thr = 375000;
    s->scheduler_params.loss_percent_thr_high = 30.0;
    s->scheduler_params.loss_percent_thr_low = 10.0;
    s->scheduler_params.pto_cnt_thr = 2;
    s->max_ack_delay = KVR_DEFAULT_MAX_ACK_DELAY;
    s->ack_frequency = 2;
    s->loss_detection_pkt_thresh = 3;
    s->pto_backoff_factor = 2.0;
    s->pmtud_probing_interval = 500000;
    s->fec_params.fec_ele_bit_size = 8;
    s->fec_params.fec_protected_frames = 0x20000080;
    s->fec_params.fec_max_window_size = KVR_FEC_MAX_WINDOW_SIZE;
    s->fec_params.fec_max_symbol_num_per_block = 10;
    s->fec_params.fec_blk_log_mod = 1000;
    s->max_udp_payload_size = 1500;
}

// The smallest of three limits wins: the configured size, the UDP payload less 32 bytes, and the
// packet buffer less the tag. If the buffer is large enough, 1200 with a payload of 1500 stays
// 1200, and with a payload of 1000 it becomes 968. The subtraction saturates, so a payload below
// 32 gives 0 and not a huge size.
size_t kvr_conn_pkt_out_size(size_t max_pkt_out_size, uint64_t max_udp_payload_size) {
    const uint64_t udp = kvr_sub_sat(max_udp_payload_size, 32);
    size_t size = std::min<uint64_t>(max_pkt_out_size, udp);
    // A packet and its tag always fit one packet buffer.
    return std::min(size, KVR_PACKET_OUT_BUF_CAP - KVR_AEAD_TAG_MAX);
}

namespace {

// The counterpart of take_if_nonzero: here the destination has priority and the default steps in
// only where it is 0.
template <typename T>
void fill_if_zero(T &v, const T &d) {
    if (v == 0) {
        v = d;
    }
}

// Thresholds are filled one by one, so an application may set just pto_cnt_thr and still get
// usable values for the other five.
void fill_scheduler_params(kvr_scheduler_params_t &p, const kvr_scheduler_params_t &d) {
    fill_if_zero(p.rtt_us_thr_high, d.rtt_us_thr_high);
    fill_if_zero(p.rtt_us_thr_low, d.rtt_us_thr_low);
    fill_if_zero(p.bw_Bps_thr, d.bw_Bps_thr);
    fill_if_zero(p.loss_percent_thr_high, d.loss_percent_thr_high);
    fill_if_zero(p.loss_percent_thr_low, d.loss_percent_thr_low);
    fill_if_zero(p.pto_cnt_thr, d.pto_cnt_thr);
}

// ---- limits of the connection settings ----
//
// One row per numeric setting with a limit or a default: a non-zero value
// is held within [min, max] on every path that takes settings in (the
// server merge and connection creation); a zero means "unset" and, at
// connection creation, becomes the engine's default, a fixed value, or
// stays 0 (where 0 itself is meaningful, such as "off").

enum class when_zero : uint8_t { stays, engine_default, fixed };

// Values travel as uint64_t so that fields of different widths can share one table and one loop.
// The member named fixed is read only when zero is when_zero::fixed.
struct setting_limit {
    uint64_t (*get)(const kvr_conn_settings_t &);
    void (*set)(kvr_conn_settings_t &, uint64_t);
    uint64_t min;
    uint64_t max;
    when_zero zero;
    uint64_t fixed;
};

// With the member pointer as template argument, each field gets its own plain function whose
// address fits the table's function pointer.
template <auto M>
uint64_t get_member(const kvr_conn_settings_t &s) {
    return s.*M;
}

template <auto M>
void set_member(kvr_conn_settings_t &s, uint64_t v) {
    // The cast cuts a value to the field's width, so a minimum, maximum or fixed value in the
    // table must fit the field. Fractional settings cannot pass through here, as 1.1 would come
    // back as 1; kvr_conn_normalize_settings handles the backoff and deadline factors itself.
    s.*M = static_cast<std::remove_reference_t<decltype(s.*M)>>(v);
}

// The window sits in a nested struct, which a member pointer of kvr_conn_settings_t cannot reach,
// so it has hand-written accessors.
uint64_t get_fec_window(const kvr_conn_settings_t &s) { return s.fec_params.fec_max_window_size; }
void set_fec_window(kvr_conn_settings_t &s, uint64_t v) { s.fec_params.fec_max_window_size = v; }

template <auto M>
constexpr setting_limit limit(uint64_t min, uint64_t max, when_zero zero = when_zero::stays, uint64_t fixed = 0) {
    return {get_member<M>, set_member<M>, min, max, zero, fixed};
}

using S = kvr_conn_settings_t;
// As an upper bound this lets every 64-bit value through the clamp unchanged.
constexpr uint64_t kNoMax = UINT64_MAX;
// A packet and its tag always fit one packet buffer.
constexpr uint64_t kMaxProbingSize = KVR_PACKET_OUT_BUF_CAP - KVR_AEAD_TAG_MAX;

// A minimum applies to non-zero values only: a datagram_redundant_probe below its minimum is
// raised to it, while 0 stays 0. A datagram_redundancy of 5 becomes 2. Rows with engine_default
// read the same field of the engine's settings.
constexpr setting_limit kSettingLimits[] = {
    limit<&S::max_udp_payload_size>(0, kNoMax, when_zero::engine_default),
    limit<&S::pmtud_probing_interval>(0, kNoMax, when_zero::engine_default),
    limit<&S::ack_frequency>(0, kNoMax, when_zero::engine_default),
    limit<&S::loss_detection_pkt_thresh>(0, kNoMax, when_zero::engine_default),
    limit<&S::reinj_hard_deadline>(0, kNoMax, when_zero::engine_default),
    limit<&S::probing_pkt_out_size>(0, kMaxProbingSize, when_zero::engine_default),
    limit<&S::fec_conn_queue_rpr_timeout>(0, kNoMax, when_zero::engine_default),
    limit<&S::max_pkt_out_size>(0, KVR_MAX_PACKET_OUT_SIZE, when_zero::engine_default),
    limit<&S::initial_rtt>(0, kNoMax, when_zero::fixed, KVR_DEFAULT_INITIAL_RTT),
    limit<&S::max_ack_delay>(0, KVR_DEFAULT_MAX_ACK_DELAY, when_zero::fixed, KVR_DEFAULT_MAX_ACK_DELAY),
    limit<&S::init_recv_window>(KVR_MIN_RECV_WINDOW, kNoMax, when_zero::fixed, KVR_DEFAULT_RECV_WINDOW),
    limit<&S::init_idle_time_out>(0, kNoMax, when_zero::fixed, KVR_DEFAULT_INIT_IDLE_TIMEOUT_MS),
    limit<&S::idle_time_out>(0, kNoMax, when_zero::fixed, KVR_DEFAULT_IDLE_TIMEOUT_MS),
    limit<&S::anti_amplification_limit>(0, kNoMax, when_zero::fixed, 3),
    limit<&S::init_max_path_id>(0, kNoMax, when_zero::fixed, 8),
    limit<&S::datagram_redundant_probe>(KVR_MIN_DGRAM_REDUNDANT_PROBE, kNoMax),
    limit<&S::datagram_redundancy>(0, 2),
    limit<&S::standby_path_probe_timeout>(KVR_MIN_STANDBY_PROBE_TIMEOUT, kNoMax),
    {get_fec_window, set_fec_window, 0, KVR_FEC_MAX_WINDOW_SIZE, when_zero::stays, 0},
};

// Holds every non-zero setting within its limits; with engine defaults
// given (connection creation), fills the zeros by their rule first.
void apply_setting_limits(kvr_conn_settings_t &s, const kvr_conn_settings_t *engine_default) {
    for (const setting_limit &l : kSettingLimits) {
        uint64_t v = l.get(s);
        if (v == 0 && engine_default != nullptr) {
            // Filling comes before the clamp, so an engine default or a fixed value is held to the
            // same limits as a value from the application.
            v = l.zero == when_zero::engine_default ? l.get(*engine_default) : l.zero == when_zero::fixed ? l.fixed : 0;
        }
        // Zero must bypass the clamp: where the minimum is above 0, as for
        // standby_path_probe_timeout, clamping would turn the "off" value into the minimum.
        if (v != 0) {
            v = std::clamp(v, l.min, l.max);
        }
        l.set(s, v);
    }
}

}  // namespace

// Works in place on s and takes unset values from d. The order counts: the limits run first, so
// the redundancy, reinjection and FEC steps below see bounded values. The version the connection
// starts with goes out through the last parameter.
void kvr_conn_normalize_settings(kvr_conn_settings_t *s, const kvr_conn_settings_t *d, kvr_conn_type_t type,
                                 kvr_proto_version_t *version) {
    fill_scheduler_params(s->scheduler_params, d->scheduler_params);
    apply_setting_limits(*s, d);
    fill_if_zero(s->pto_backoff_factor, d->pto_backoff_factor);
    if (s->reinj_flexible_deadline_srtt_factor == 0) {
        s->reinj_flexible_deadline_srtt_factor = d->reinj_flexible_deadline_srtt_factor;
    }
    // Reinjection before scheduling implies reinjection after sending, so asking for the first
    // also switches on the second.
    if (s->mp_enable_reinjection & KVR_REINJ_UNACK_BEFORE_SCHED) {
        s->mp_enable_reinjection |= KVR_REINJ_UNACK_AFTER_SEND;
    }
    // Redundant datagrams override the scheduler and reinjection control the application chose.
    // The limits above leave only 1 or 2 here: 1 selects kvr_rap_scheduler_cb and 2
    // kvr_minrtt_scheduler_cb.
    if (s->datagram_redundancy != 0) {
        s->scheduler_callback = s->datagram_redundancy == 1 ? kvr_rap_scheduler_cb : kvr_minrtt_scheduler_cb;
        s->reinj_ctl_callback = kvr_dgram_reinj_ctl_cb;
        s->mp_enable_reinjection |= KVR_REINJ_UNACK_AFTER_SEND;
    }

    // An unknown version falls back to version 1 without an error. A client starts with this
    // setting; a server starts with KVR_IDRAFT_INIT_VER, the mark for "not chosen yet" that
    // kvr_conn_apply_packet_parse_ctx looks for.
    if (!is_known_version(s->proto_version)) {
        s->proto_version = KVR_VERSION_V1;
    }
    *version = type == KVR_CONN_TYPE_SERVER ? KVR_IDRAFT_INIT_VER : s->proto_version;

    // Whatever the application put here is replaced, as is done in the server merge.
    s->multipath_version = KVR_MULTIPATH_10;

    // The request for extended ACKs is wiped from the settings here. kvr_conn_init_local_settings
    // gets it through given_ext_ack instead, so a caller has to save the bits before normalizing.
    s->extended_ack_features = 0;
    s->max_receive_timestamps_per_ack = 0;
    s->receive_timestamps_exponent = 0;

    kvr_fec_params_t &f = s->fec_params;
    const kvr_fec_params_t &df = d->fec_params;
    // FEC values are filled per direction and only where that direction is on; for a disabled one,
    // unset values remain 0.
    if (s->enable_encode_fec) {
        fill_if_zero(f.fec_code_rate, df.fec_code_rate);
        fill_if_zero(f.fec_ele_bit_size, df.fec_ele_bit_size);
        fill_if_zero(f.fec_protected_frames, df.fec_protected_frames);
        fill_if_zero(f.fec_max_symbol_num_per_block, df.fec_max_symbol_num_per_block);
        fill_if_zero(f.fec_mp_mode, df.fec_mp_mode);
        fill_if_zero(s->fec_level, d->fec_level);
    }
    if (s->enable_decode_fec) {
        // The engine's window is within its limit already.
        if (f.fec_max_window_size == 0) {
            f.fec_max_window_size = df.fec_max_window_size;
        }
        fill_if_zero(f.fec_blk_log_mod, df.fec_blk_log_mod);
        fill_if_zero(f.fec_log_on, df.fec_log_on);
        fill_if_zero(f.fec_packet_mask_mode, df.fec_packet_mask_mode);
    }
}

// Fields are merged in two main ways. Plain copies take over zeros as well, while take_if_nonzero
// keeps the old value on zero. Since dst is normally the engine's stored defaults, repeated calls
// build on each other: an idle_time_out of 30000 survives a second call that passes 0, but
// pacing_on goes back to 0 in that call.
void kvr_conn_merge_server_settings(kvr_conn_settings_t *dst, const kvr_conn_settings_t *src) {
    kvr_conn_settings_t &d = *dst;
    const kvr_conn_settings_t &s = *src;
    d.pacing_on = s.pacing_on;
    d.ping_on = s.ping_on;
    d.cong_ctrl_callback = s.cong_ctrl_callback;
    d.cc_params = s.cc_params;
    d.so_sndbuf = s.so_sndbuf;
    d.sndq_packets_used_max = s.sndq_packets_used_max;
    d.linger = s.linger;
    d.spurious_loss_detect_on = s.spurious_loss_detect_on;
    d.keyupdate_pkt_threshold = s.keyupdate_pkt_threshold;
    d.max_datagram_frame_size = s.max_datagram_frame_size;
    d.enable_multipath = s.enable_multipath;
    d.mp_enable_reinjection = s.mp_enable_reinjection;
    d.mp_ack_on_any_path = s.mp_ack_on_any_path;
    d.mp_ping_on = s.mp_ping_on;
    d.scheduler_callback = s.scheduler_callback;
    d.reinj_ctl_callback = s.reinj_ctl_callback;
    d.adaptive_ack_frequency = s.adaptive_ack_frequency;
    d.datagram_force_retrans_on = s.datagram_force_retrans_on;
    d.enable_pmtud = s.enable_pmtud;
    d.marking_reinjection = s.marking_reinjection;
    d.recv_rate_bytes_per_sec = s.recv_rate_bytes_per_sec;
    d.enable_stream_rate_limit = s.enable_stream_rate_limit;
    d.is_interop_mode = s.is_interop_mode;
    // Copied even when 0, which drops an earlier value; normalizing later replaces the 0 with
    // KVR_DEFAULT_INITIAL_RTT.
    d.initial_rtt = s.initial_rtt;
    d.initial_pto_duration = s.initial_pto_duration;
    d.close_dgram_redundancy = s.close_dgram_redundancy;
    d.disable_send_mmsg = s.disable_send_mmsg;
    d.simulate_ecn = s.simulate_ecn;
    d.enable_reset_stream_at = s.enable_reset_stream_at;

    take_if_nonzero(d.init_idle_time_out, s.init_idle_time_out);
    take_if_nonzero(d.idle_time_out, s.idle_time_out);
    take_if_nonzero(d.fec_conn_queue_rpr_timeout, s.fec_conn_queue_rpr_timeout);
    take_if_nonzero(d.anti_amplification_limit, s.anti_amplification_limit);
    take_if_nonzero(d.probing_pkt_out_size, s.probing_pkt_out_size);
    take_if_nonzero(d.reinj_hard_deadline, s.reinj_hard_deadline);
    take_if_nonzero(d.reinj_deadline_lower_bound, s.reinj_deadline_lower_bound);
    take_if_nonzero(d.ack_frequency, s.ack_frequency);
    take_if_nonzero(d.loss_detection_pkt_thresh, s.loss_detection_pkt_thresh);
    take_if_nonzero(d.pmtud_probing_interval, s.pmtud_probing_interval);
    take_if_nonzero(d.max_udp_payload_size, s.max_udp_payload_size);
    take_if_nonzero(d.max_streams_bidi, s.max_streams_bidi);
    take_if_nonzero(d.max_streams_uni, s.max_streams_uni);
    // The factors are tested with > 0 rather than != 0, so a negative one is ignored too.
    if (s.pto_backoff_factor > 0) d.pto_backoff_factor = s.pto_backoff_factor;
    if (s.reinj_flexible_deadline_srtt_factor > 0) {
        d.reinj_flexible_deadline_srtt_factor = s.reinj_flexible_deadline_srtt_factor;
    }

    // An unknown version is ignored and the one already in dst stays in force.
    if (is_known_version(s.proto_version)) {
        d.proto_version = s.proto_version;
    }
    take_if_nonzero(d.max_pkt_out_size, s.max_pkt_out_size);
    d.multipath_version = KVR_MULTIPATH_10;
    // Unlike the fields above, a 0 here restores 8 and does not keep the result of an earlier
    // merge.
    d.init_max_path_id = s.init_max_path_id != 0 ? s.init_max_path_id : 8;
    kvr_conn_settings_t builtin;
    kvr_conn_settings_init_default(&builtin);
    // Unset thresholds return to the built-in values, not to those an earlier call left in dst.
    d.scheduler_params = s.scheduler_params;
    fill_scheduler_params(d.scheduler_params, builtin.scheduler_params);
    d.init_recv_window = s.init_recv_window;  // 0 keeps "the default" for connection creation
    take_if_nonzero(d.max_ack_delay, s.max_ack_delay);
    take_if_nonzero(d.datagram_redundant_probe, s.datagram_redundant_probe);
    d.datagram_redundancy = s.datagram_redundancy;
    take_if_nonzero(d.standby_path_probe_timeout, s.standby_path_probe_timeout);
    d.max_blocked_buf_per_stream =
        s.max_blocked_buf_per_stream != 0 ? s.max_blocked_buf_per_stream : KVR_DEFAULT_BLOCKED_BUF_PER_STREAM;
    d.max_blocked_buf_per_conn =
        s.max_blocked_buf_per_conn != 0 ? s.max_blocked_buf_per_conn : KVR_DEFAULT_BLOCKED_BUF_PER_CONN;
    // Receive timestamps are taken over only while multipath is off in the same settings; the
    // three fields go together.
    if ((s.extended_ack_features & KVR_EXT_ACK_RECV_TIMESTAMPS) && !s.enable_multipath) {
        d.extended_ack_features = KVR_EXT_ACK_RECV_TIMESTAMPS;
        d.max_receive_timestamps_per_ack = s.max_receive_timestamps_per_ack;
        d.receive_timestamps_exponent = s.receive_timestamps_exponent;
    }

    kvr_fec_params_t &df = d.fec_params;
    const kvr_fec_params_t &sf = s.fec_params;
    // Each direction stays on only with a known scheme left.
    const auto take_schemes = [](auto &enable, kvr_fec_schemes_e *dst, uint64_t &dst_num, const kvr_fec_schemes_e *src,
                                 uint64_t src_num) {
        // enable is a reference into dst, so clearing it switches the direction off in the merged
        // settings and also makes the caller skip that direction's other parameters.
        if (enable) {
            dst_num = filter_fec_schemes(dst, src, src_num);
            if (dst_num == 0) {
                enable = 0;
            }
        }
        return enable != 0;
    };
    // The flag is copied first because take_schemes reads and may clear the copy in dst; src is
    // left as the application gave it.
    d.enable_encode_fec = s.enable_encode_fec;
    if (take_schemes(d.enable_encode_fec, df.fec_encoder_schemes, df.fec_encoder_schemes_num, sf.fec_encoder_schemes,
                     sf.fec_encoder_schemes_num)) {
        take_if_nonzero(df.fec_code_rate, sf.fec_code_rate);
        take_if_nonzero(df.fec_max_symbol_num_per_block, sf.fec_max_symbol_num_per_block);
        take_if_nonzero(df.fec_mp_mode, sf.fec_mp_mode);
        take_if_nonzero(d.fec_level, s.fec_level);
    }
    d.enable_decode_fec = s.enable_decode_fec;
    if (take_schemes(d.enable_decode_fec, df.fec_decoder_schemes, df.fec_decoder_schemes_num, sf.fec_decoder_schemes,
                     sf.fec_decoder_schemes_num)) {
        take_if_nonzero(df.fec_max_window_size, sf.fec_max_window_size);
        take_if_nonzero(df.fec_blk_log_mod, sf.fec_blk_log_mod);
        take_if_nonzero(df.fec_log_on, sf.fec_log_on);
        take_if_nonzero(df.fec_packet_mask_mode, sf.fec_packet_mask_mode);
    }
    // Runs last so that the values just merged are bounded as well. Without engine defaults the
    // zeros survive as "unset", which lets connection creation still fill them.
    apply_setting_limits(d, nullptr);
}

// Changes the engine's defaults, from which a server's unset settings are filled. A null argument
// is ignored silently, as there is no return value to report it.
void kvr_server_set_conn_settings(kvr_engine_t *engine, const kvr_conn_settings_t *settings) {
    if (engine == nullptr || settings == nullptr) {
        return;
    }
    kvr_conn_merge_server_settings(&engine->default_conn_settings, settings);
}

// ---- local transport parameters ----

uint8_t kvr_conn_parse_conn_options(const char *str, size_t max_len, uint32_t tags[KVR_MAX_CONN_OPTIONS]) {
    // Reads four-character tags separated by commas and stops at the first malformed one, keeping
    // those before it. "ABCD,EFGH" gives two tags, "ABCD,EF" gives one.
    uint8_t num = 0;
    size_t i = 0;
    // The second condition ensures four readable characters inside max_len, so the string needs no
    // NUL within that range.
    while (num < KVR_MAX_CONN_OPTIONS && i + 4 <= max_len) {
        uint32_t tag = 0;
        size_t k = 0;
        for (; k < 4; k++) {
            const char c = str[i + k];
            if (!is_alnum(c)) {
                break;
            }
            // The first character ends up in the highest byte: "ABCD" becomes 0x41424344.
            tag = (tag << 8) | static_cast<uint8_t>(c);
        }
        if (k != 4) {
            break;
        }
        i += 4;
        // The end of the range counts like a NUL, so a last tag that fills the range exactly is
        // still accepted.
        const char term = i < max_len ? str[i] : '\0';
        // Checked before the tag is stored: "ABCDE" yields no tag at all instead of a cut "ABCD".
        if (term != ',' && term != '\0') {
            break;
        }
        tags[num++] = tag;
        if (term == '\0') {
            break;
        }
        i++;
    }
    return num;
}

// Expects settings that kvr_conn_normalize_settings has been through, since values such as the
// windows are copied without another check. It resets both local_settings and remote_settings, so
// calling it after the peer's parameters were stored would lose them.
void kvr_conn_init_local_settings(kvr_connection_t *conn, uint64_t given_ext_ack) {
    const kvr_conn_settings_t &s = conn->conn_settings;
    kvr_trans_settings_t &l = conn->local_settings;
    l = kvr_trans_settings_t{};
    l.ack_delay_exponent = KVR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    l.max_ack_delay = s.max_ack_delay;
    l.max_idle_timeout = s.idle_time_out;
    l.max_udp_payload_size = s.max_udp_payload_size;
    l.active_connection_id_limit = KVR_LOCAL_ACTIVE_CID_LIMIT;
    l.enable_multipath = s.enable_multipath;
    // Active migration is announced as disabled unless multipath is on.
    l.disable_active_migration = s.enable_multipath ? 0 : 1;
    l.multipath_version = s.multipath_version;
    l.init_max_path_id = s.init_max_path_id;
    l.enable_pmtud = s.enable_pmtud;
    l.max_datagram_frame_size = s.max_datagram_frame_size;
    l.reset_stream_at = s.enable_reset_stream_at;
    l.close_dgram_redundancy = static_cast<kvr_dgram_red_setting_e>(s.close_dgram_redundancy);
    if (s.enable_encode_fec) {
        l.enable_encode_fec = s.enable_encode_fec;
        l.fec_max_symbols_num = s.fec_params.fec_max_symbol_num_per_block;
        // The count is capped again for the destination array, which has its own size constant, so
        // the loop stays inside it.
        l.fec_encoder_schemes_num = std::min<uint64_t>(s.fec_params.fec_encoder_schemes_num, KVR_FEC_MAX_SCHEMES);
        for (uint64_t i = 0; i < l.fec_encoder_schemes_num; i++) {
            l.fec_encoder_schemes[i] = s.fec_params.fec_encoder_schemes[i];
        }
    }
    if (s.enable_decode_fec) {
        l.enable_decode_fec = s.enable_decode_fec;
        l.fec_decoder_schemes_num = std::min<uint64_t>(s.fec_params.fec_decoder_schemes_num, KVR_FEC_MAX_SCHEMES);
        for (uint64_t i = 0; i < l.fec_decoder_schemes_num; i++) {
            l.fec_decoder_schemes[i] = s.fec_params.fec_decoder_schemes[i];
        }
    }
    // Only the timestamp bit is passed on; other bits the application asked for are not announced.
    if (given_ext_ack & KVR_EXT_ACK_RECV_TIMESTAMPS) {
        l.extended_ack_features = KVR_EXT_ACK_RECV_TIMESTAMPS;
    }

    // Interop mode fixes the stream counts at 128 and ignores the configured ones.
    if (s.is_interop_mode) {
        l.max_streams_bidi = 128;
        l.max_streams_uni = 128;
    } else {
        // Stream counts past 2^60 would let stream IDs leave the varint range.
        constexpr uint64_t kStreamsMax = uint64_t{1} << 60;
        const uint64_t bidi = s.max_streams_bidi != 0 ? s.max_streams_bidi : KVR_DEFAULT_MAX_STREAMS;
        const uint64_t uni = s.max_streams_uni != 0 ? s.max_streams_uni : KVR_DEFAULT_MAX_STREAMS;
        l.max_streams_bidi = std::min(bidi, kStreamsMax);
        l.max_streams_uni = std::min(uni, kStreamsMax);
    }
    l.max_stream_data_bidi_remote = KVR_MAX_STREAM_DATA;
    l.max_stream_data_uni = KVR_MAX_STREAM_DATA;
    // With stream rate limiting, streams we open start with the smaller configured window instead
    // of the maximum. The limit table gives init_recv_window a default and a minimum, so it is not
    // 0 here after normalizing.
    l.max_stream_data_bidi_local = s.enable_stream_rate_limit ? s.init_recv_window : KVR_MAX_STREAM_DATA;
    // The first matching case decides: interop mode, then a configured receive rate, then the sum
    // over the streams.
    if (s.is_interop_mode) {
        l.max_data = 1024 * 1024;
    } else if (s.recv_rate_bytes_per_sec != 0) {
        // The data of 60 ms at the configured rate, within sane bounds.
        const uint64_t r = s.recv_rate_bytes_per_sec;
        // At 10,000,000 bytes per second this is 10,000,000 * 60000 / 1000000 = 600,000 bytes. A
        // slow rate is then lifted to the default window and a very high one cut to the stream
        // maximum.
        const uint64_t v = kvr_mul_div_sat(r, 60000, 1000000);
        l.max_data = std::clamp<uint64_t>(v, KVR_DEFAULT_RECV_WINDOW, KVR_MAX_STREAM_DATA);
    } else {
        // Every stream's full window, but the connection window obeys the
        // same cap as the windows it grows to later: starting above it would
        // hand out credit the window updates never renew.
        const uint64_t a = kvr_mul_sat(l.max_streams_bidi, l.max_stream_data_bidi_local);
        // With stream counts up to 2^60 the products can exceed 64 bits. Saturating keeps them at
        // the top, where the cap below applies; a wrapped product could end up as a tiny window.
        const uint64_t b = kvr_mul_sat(l.max_streams_uni, KVR_MAX_STREAM_DATA);
        l.max_data = std::min<uint64_t>(kvr_add_sat(a, b), KVR_MAX_STREAM_DATA);
    }
    // The length is bounded by the field's size because the application's string may fill it
    // without a NUL.
    l.conn_option_num = kvr_conn_parse_conn_options(s.conn_option_str, strnlen(s.conn_option_str, KVR_CO_STR_MAX_LEN),
                                                    l.conn_options);

    // Until the peer's parameters arrive, these are the values QUIC assumes for absent ones. The
    // remaining fields are 0, so no stream or data credit is assumed.
    kvr_trans_settings_t &r = conn->remote_settings;
    r = kvr_trans_settings_t{};
    r.max_ack_delay = KVR_TP_DEFAULT_MAX_ACK_DELAY;
    r.ack_delay_exponent = KVR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    r.max_udp_payload_size = KVR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE;
    r.active_connection_id_limit = KVR_TP_DEFAULT_ACTIVE_CID_LIMIT;
}

// Copies local_settings into the form the encoder takes and adds the connection IDs, which are
// known only to the connection. It changes nothing in the connection and returns 0 in all cases.
kvr_int_t kvr_conn_get_local_transport_params(kvr_connection_t *conn, kvr_transport_params_t *params) {
    const kvr_trans_settings_t &l = conn->local_settings;
    const kvr_conn_settings_t &s = conn->conn_settings;
    kvr_transport_params_t &p = *params;
    // Clearing the struct first also clears the present flags, so an optional parameter is
    // announced only if a step below sets its flag.
    p = kvr_transport_params_t{};
    p.preferred_address = l.preferred_address;
    p.max_idle_timeout = l.max_idle_timeout;
    memcpy(p.stateless_reset_token, l.stateless_reset_token, sizeof(p.stateless_reset_token));
    p.stateless_reset_token_present = l.stateless_reset_token_present;
    p.max_udp_payload_size = l.max_udp_payload_size;
    p.initial_max_data = l.max_data;
    p.initial_max_stream_data_bidi_local = l.max_stream_data_bidi_local;
    p.initial_max_stream_data_bidi_remote = l.max_stream_data_bidi_remote;
    p.initial_max_stream_data_uni = l.max_stream_data_uni;
    p.initial_max_streams_bidi = l.max_streams_bidi;
    p.initial_max_streams_uni = l.max_streams_uni;
    p.ack_delay_exponent = l.ack_delay_exponent;
    p.max_ack_delay = l.max_ack_delay;
    p.disable_active_migration = l.disable_active_migration;
    p.active_connection_id_limit = l.active_connection_id_limit;
    p.no_crypto = l.no_crypto;
    p.enable_multipath = l.enable_multipath;
    p.multipath_version = l.multipath_version;
    p.init_max_path_id = l.init_max_path_id;
    p.max_datagram_frame_size = l.max_datagram_frame_size;
    p.reset_stream_at = l.reset_stream_at;
    p.close_dgram_redundancy = l.close_dgram_redundancy;
    p.enable_pmtud = l.enable_pmtud & 0x3;
    // With both directions off the FEC fields stay 0, whatever local_settings holds.
    if (s.enable_encode_fec || s.enable_decode_fec) {
        p.fec_version = l.fec_version;
        p.enable_encode_fec = l.enable_encode_fec;
        p.enable_decode_fec = l.enable_decode_fec;
        p.fec_max_symbols_num = l.fec_max_symbols_num;
        p.fec_encoder_schemes_num = l.fec_encoder_schemes_num;
        p.fec_decoder_schemes_num = l.fec_decoder_schemes_num;
        memcpy(p.fec_encoder_schemes, l.fec_encoder_schemes, sizeof(p.fec_encoder_schemes));
        memcpy(p.fec_decoder_schemes, l.fec_decoder_schemes, sizeof(p.fec_decoder_schemes));
    }

    // A client compares this ID with the destination ID of its first Initial, which ties the
    // handshake to the packets it really sent. The parameter belongs to the server alone.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && conn->original_dcid.cid_len > 0) {
        kvr_cid_copy(&p.original_dest_connection_id, &conn->original_dcid);
        p.original_dest_connection_id_present = 1;
        // The token covers the ID the client sees in the server's packets, so
        // a reset the server sends later for that ID matches it.
        const kvr_config_t *cfg = conn->engine->config;
        // The token is derived from the ID and the engine's key, so it need not be stored per
        // connection. If generation fails, the handshake goes on and the present flag keeps its
        // value from local_settings.
        if (kvr_gen_reset_token(&conn->initial_scid, p.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN,
                                cfg->reset_token_key, cfg->reset_token_keylen) == 0) {
            p.stateless_reset_token_present = 1;
            // A token is a secret: debug level only, and only its short hash.
            kvr_log(conn->log, KVR_LOG_DEBUG, "|generate sr_token[%s] for cid[%s]",
                    kvr_sr_token_str(conn->engine, p.stateless_reset_token), conn->scid_set.original_scid_str);
        }
    }
    // Sent by both roles: the peer checks it against the source ID in the Initial packets it
    // received.
    kvr_cid_copy(&p.initial_source_connection_id, &conn->initial_scid);
    p.initial_source_connection_id_present = 1;
    // A client that went through a Retry requires this ID, and one that saw no Retry must not get
    // it, hence the test of the sent flag and not just of the ID.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && (conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT) &&
        conn->retry_scid.cid_len > 0) {
        kvr_cid_copy(&p.retry_source_connection_id, &conn->retry_scid);
        p.retry_source_connection_id_present = 1;
    }
    memcpy(p.conn_options, l.conn_options, sizeof(p.conn_options));
    p.conn_option_num = l.conn_option_num;
    p.extended_ack_features = l.extended_ack_features;
    p.max_receive_timestamps_per_ack = l.max_receive_timestamps_per_ack;
    p.receive_timestamps_exponent = l.receive_timestamps_exponent;
    return 0;
}

kvr_int_t kvr_conn_encode_local_tp(kvr_connection_t *conn, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    kvr_transport_params_t params;
    // The result needs no check, as this call returns 0 in every case; only the encoding can fail,
    // for instance when dst_cap is too small.
    kvr_conn_get_local_transport_params(conn, &params);
    const auto type =
        conn->conn_type == KVR_CONN_TYPE_SERVER ? KVR_TP_TYPE_ENCRYPTED_EXTENSIONS : KVR_TP_TYPE_CLIENT_HELLO;
    const kvr_int_t ret = kvr_encode_transport_params(&params, type, dst, dst_cap, dst_len);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|encode tls trans param error|ret:%d", ret);
    }
    return ret;
}

// ---- accessors ----

namespace {
// The size is checked before anything is written, so a refused address leaves the old one in
// place. A length of 0 is accepted and clears the address by setting the stored length to 0.
kvr_int_t store_addr(unsigned char *dst, socklen_t *dst_len, const struct sockaddr *addr, socklen_t len) {
    if (len > KVR_CONN_ADDR_LEN || (len > 0 && addr == nullptr)) {
        return -KVR_EPARAM;
    }
    if (len > 0) {
        memcpy(dst, addr, len);
    }
    *dst_len = len;
    return 0;
}

// A capacity below the stored length fails before out_len is written, so the caller does not learn
// the size needed. With enough capacity a null addr just reports the length.
kvr_int_t copy_addr(const unsigned char *src, socklen_t src_len, struct sockaddr *addr, socklen_t cap,
                    socklen_t *out_len) {
    if (cap < src_len) {
        return -KVR_ENOBUF;
    }
    if (src_len > 0 && addr != nullptr) {
        memcpy(addr, src, src_len);
    }
    if (out_len != nullptr) {
        *out_len = src_len;
    }
    return 0;
}
}  // namespace

kvr_int_t kvr_conn_set_local_addr(kvr_connection_t *conn, const struct sockaddr *addr, socklen_t len) {
    // Resets the length of the stored address text before the new address is checked, so this
    // happens even if store_addr refuses it. kvr_conn_set_peer_addr does the same, as the two
    // share that text.
    conn->addr_str_len = 0;
    return store_addr(conn->local_addr, &conn->local_addrlen, addr, len);
}

kvr_int_t kvr_conn_set_peer_addr(kvr_connection_t *conn, const struct sockaddr *addr, socklen_t len) {
    conn->addr_str_len = 0;
    return store_addr(conn->peer_addr, &conn->peer_addrlen, addr, len);
}

void kvr_conn_set_transport_user_data(kvr_connection_t *conn, void *user_data) {
    if (conn != nullptr) {
        conn->user_data = user_data;
    }
}

void kvr_conn_set_alp_user_data(kvr_connection_t *conn, void *proto_data) {
    if (conn != nullptr) {
        conn->proto_data = proto_data;
    }
}

kvr_int_t kvr_conn_get_peer_addr(kvr_connection_t *conn, struct sockaddr *addr, socklen_t addr_cap,
                                 socklen_t *peer_addr_len) {
    if (conn == nullptr) {
        return -KVR_EPARAM;
    }
    return copy_addr(conn->peer_addr, conn->peer_addrlen, addr, addr_cap, peer_addr_len);
}

kvr_int_t kvr_conn_get_local_addr(kvr_connection_t *conn, struct sockaddr *addr, socklen_t addr_cap,
                                  socklen_t *local_addr_len) {
    if (conn == nullptr) {
        return -KVR_EPARAM;
    }
    return copy_addr(conn->local_addr, conn->local_addrlen, addr, addr_cap, local_addr_len);
}

// Stores the negotiated protocol name and binds the callbacks registered for it. It returns 0 only
// when both are in place; on failure the stored name is removed again, so a name is not left
// without a matching registration.
kvr_int_t kvr_conn_client_on_alpn(kvr_connection_t *conn, const unsigned char *alpn, size_t alpn_len) {
    kvr_free(conn->alpn);
    conn->alpn = nullptr;
    conn->alpn_len = 0;
    // The extra byte holds a NUL so the name can also be used as a C string; alpn_len does not
    // count it.
    conn->alpn = static_cast<char *>(kvr_malloc(alpn_len + 1));
    if (conn->alpn == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|malloc alpn buffer error|");
        return -KVR_EMALLOC;
    }
    if (alpn_len > 0 && alpn != nullptr) {
        memcpy(conn->alpn, alpn, alpn_len);
    }
    conn->alpn[alpn_len] = '\0';
    conn->alpn_len = alpn_len;

    // The connection keeps its own copy of the callbacks: a registration
    // replaced or removed later must not reach connections bound before.
    kvr_app_proto_callbacks_t cbs{};
    kvr_int_t ret = alpn == nullptr ? -KVR_EPARAM
                                    : kvr_engine_get_alpn_callbacks(conn->engine, reinterpret_cast<const char *>(alpn),
                                                                    alpn_len, &cbs);
    if (ret == 0) {
        // A second call reuses the block from the first one. It comes from the connection's pool,
        // so it is not freed here, unlike the name, which is a separate heap copy.
        if (conn->app_proto_cbs == nullptr) {
            conn->app_proto_cbs =
                static_cast<kvr_app_proto_callbacks_t *>(kvr_palloc(conn->conn_pool, sizeof(kvr_app_proto_callbacks_t)));
        }
        if (conn->app_proto_cbs == nullptr) {
            ret = -KVR_EMALLOC;
        } else {
            *conn->app_proto_cbs = cbs;
            return 0;
        }
    }
    // Shared exit for an unknown protocol, a null name and a failed pool allocation; ret tells
    // them apart.
    kvr_free(conn->alpn);
    conn->alpn = nullptr;
    conn->alpn_len = 0;
    kvr_log(conn->log, KVR_LOG_ERROR, "|can't get application layer callback|ret:%d", ret);
    return ret;
}

// ---- engine tables ----

kvr_int_t kvr_insert_conns_hash(kvr_str_hash_table_t *table, kvr_connection_t *conn, const uint8_t *data,
                                size_t len) {
    // The cast is needed because kvr_str_t holds a non-const pointer. The key refers to the
    // caller's bytes and is not a copy at this point.
    kvr_str_t key{len, const_cast<uint8_t *>(data)};
    const uint64_t hash = kvr_str_hash_key_hash(table, key);
    // An ID already in the table is refused, even when it belongs to the same connection, so one
    // ID leads to one connection.
    if (kvr_str_hash_find(table, hash, key) != nullptr) {
        return -KVR_EPARAM;
    }
    kvr_str_hash_element_t e{hash, key, conn};
    // Failures of the add are reported as lack of memory, whatever the table returned; the
    // duplicate case has been ruled out above.
    return kvr_str_hash_add(table, e) == 0 ? 0 : -KVR_EMALLOC;
}

kvr_int_t kvr_remove_conns_hash(kvr_str_hash_table_t *table, kvr_connection_t *conn, const uint8_t *data,
                                size_t len) {
    kvr_str_t key{len, const_cast<uint8_t *>(data)};
    // The connection is passed along with the key, so the request names the pair to remove and not
    // just the ID. A failure comes back as plain -1, not as one of the KVR error codes.
    return kvr_str_hash_delete_with_value(table, key, conn) == 0 ? 0 : -1;
}

kvr_connection_t *kvr_find_conns_hash(kvr_str_hash_table_t *table, const uint8_t *data, size_t len) {
    kvr_str_t key{len, const_cast<uint8_t *>(data)};
    return static_cast<kvr_connection_t *>(kvr_str_hash_find(table, kvr_str_hash_key_hash(table, key), key));
}

// Looks up a connection by an ID, which the connection's tables must have been given through
// kvr_insert_conns_hash. A miss returns null and is logged as an error.
kvr_connection_t *kvr_engine_find_conn(kvr_engine_t *engine, const kvr_cid_t *cid) {
    if (engine == nullptr) {
        return nullptr;
    }
    kvr_connection_t *conn = nullptr;
    // A null, empty or overlong ID skips the search and is handled as a miss.
    if (cid != nullptr && cid->cid_len != 0 && cid->cid_len <= KVR_MAX_CID_LEN) {
        conn = kvr_find_conns_hash(engine->conns_hash, cid->cid_buf, cid->cid_len);
    }
    if (conn == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|can not find connection|cid:%s",
                cid != nullptr ? kvr_scid_str(engine, cid) : "");
    }
    return conn;
}

// ---- header parsing ----

namespace {
// Settled IDs: a Handshake, Retry or Version Negotiation header must name one
// of our source IDs and one of the peer's.
kvr_int_t conn_long_cids_check(void *ud, const kvr_cid_t *dcid, const kvr_cid_t *scid) {
    auto *conn = static_cast<kvr_connection_t *>(ud);
    // The search writes the match's sequence and path into its key; the
    // packet's own records stay as read.
    kvr_cid_t d = *dcid;
    kvr_cid_t s = *scid;
    // The roles cross over: the packet's destination ID is one of ours and is sought in scid_set,
    // its source ID is the peer's and is sought in dcid_set. One miss is enough to reject the
    // header.
    if (kvr_cid_set_search_cid(&conn->scid_set, &d) == nullptr ||
        kvr_cid_set_search_cid(&conn->dcid_set, &s) == nullptr) {
        return -KVR_ECONN_CID_NOT_FOUND;
    }
    return 0;
}

// Short headers carry just a destination ID. Here the packet's own record is passed on, not a copy
// as in the long-header check.
kvr_int_t conn_short_dcid_check(void *ud, kvr_cid_t *dcid) {
    return kvr_conn_check_dcid(static_cast<kvr_connection_t *>(ud), dcid);
}

kvr_bool_t to_bool(bool b) { return b ? KVR_TRUE : KVR_FALSE; }
}  // namespace

// Takes a snapshot of the connection for parsing. Flags, version and state are copied, so the
// context has to be filled anew once they change; the ID pointers lead into the connection, which
// must outlive the context. Results go back through kvr_conn_apply_packet_parse_ctx.
void kvr_conn_packet_parse_ctx_init(kvr_connection_t *conn, kvr_packet_parse_ctx_t *ctx) {
    *ctx = kvr_packet_parse_ctx_t{};
    const kvr_config_t *cfg = conn->engine->config;
    ctx->log = conn->log;
    ctx->is_server = to_bool(conn->conn_type == KVR_CONN_TYPE_SERVER);
    ctx->version = conn->version;
    ctx->support_version_list = cfg->support_version_list;
    ctx->support_version_count = cfg->support_version_count;
    // Every ID we issue has the engine's length.
    ctx->local_cid_len = cfg->cid_len;

    ctx->dcid_ok = to_bool((conn->conn_flag & KVR_CONN_FLAG_DCID_OK) != 0);
    ctx->long_cids_check = conn_long_cids_check;
    ctx->short_dcid_check = conn_short_dcid_check;
    ctx->hook_ud = conn;
    ctx->local_scid = &conn->scid_set.user_scid;

    ctx->original_dcid = &conn->original_dcid;
    ctx->initial_scid = &conn->initial_scid;
    // The two events share one flag because QUIC has a client discard a Retry in both cases: after
    // an earlier Retry and after an Initial from the server.
    ctx->retry_or_initial_recvd =
        to_bool((conn->conn_flag & (KVR_CONN_FLAG_RETRY_RECVD | KVR_CONN_FLAG_INIT_RECVD)) != 0);
    ctx->client_initial_sent = to_bool(conn->conn_state == KVR_CONN_STATE_CLIENT_INITIAL_SENT);
    ctx->conn_state = conn->conn_state;
    ctx->conn_state_name = kvr_conn_state_2_str(conn->conn_state);
}

// The writing half of the pair with kvr_conn_packet_parse_ctx_init. Steps apply in order and are
// not rolled back: if the token is refused at the end, a version chosen above and the negotiation
// flag stay set.
kvr_int_t kvr_conn_apply_packet_parse_ctx(kvr_connection_t *conn, const kvr_packet_parse_ctx_t *ctx) {
    // A server picks its version from the first long header it accepts;
    // once chosen it stays.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && conn->version == KVR_IDRAFT_INIT_VER &&
        (ctx->version == KVR_VERSION_V1 || ctx->version == KVR_IDRAFT_VER_29)) {
        conn->version = ctx->version;
    }
    if (ctx->version_negotiation) {
        conn->conn_flag |= KVR_CONN_FLAG_VERSION_NEGOTIATION;
    }
    // A client never retries with another version.
    if (ctx->vn_abort) {
        // The error is recorded before the state moves straight to closed, without passing through
        // closing or draining.
        kvr_conn_record_error(conn, TRA_VERSION_NEGOTIATION_ERROR);
        conn->conn_state = KVR_CONN_STATE_CLOSED;
    }
    // An Initial's token (server) or a verified Retry's (client). One that
    // does not fit is refused whole: a cut token could never validate.
    if (ctx->token != nullptr) {
        if (ctx->token_len > sizeof(conn->conn_token)) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|token length exceed KVR_MAX_TOKEN_LEN|%z|", ctx->token_len);
            return -KVR_EILLPKT;
        }
        // A token that is present but empty copies nothing, yet the assignment below still sets
        // the stored length to 0 and so drops an earlier token.
        if (ctx->token_len > 0) {
            memcpy(conn->conn_token, ctx->token, ctx->token_len);
        }
        // The size check above makes the narrowing to 32 bits harmless, as the length is at most
        // the size of conn_token.
        conn->conn_token_len = static_cast<uint32_t>(ctx->token_len);
    }
    return 0;
}
