// Timer managers: 17 typed slots plus named general-purpose timers. A timer
// is a flag and an expiry in microseconds; nothing here touches the OS. The
// main loop expires managers and turns the earliest expiry into the one
// timer the engine asks the application for.
#ifndef KVR_TRANSPORT_CONN_TIMER_H
#define KVR_TRANSPORT_CONN_TIMER_H

#include <kavri/kavri_typedef.h>

#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_log.h"
#include "src/transport/recv/kvr_recv_record.h"

typedef enum {
    KVR_TIMER_ACK_INIT = 0,
    KVR_TIMER_ACK_HSK = 1,
    KVR_TIMER_ACK_01RTT = 2,
    KVR_TIMER_LOSS_DETECTION = 3,
    KVR_TIMER_PACING = 4,
    KVR_TIMER_NAT_REBINDING = 5,
    KVR_TIMER_PATH_IDLE = 6,
    KVR_TIMER_PATH_DRAINING = 7,
    // Slots above are only set in path managers, those below in the connection's.
    KVR_TIMER_CONN_IDLE = 8,
    KVR_TIMER_CONN_DRAINING = 9,
    KVR_TIMER_STREAM_CLOSE = 10,
    KVR_TIMER_PING = 11,
    KVR_TIMER_RETIRE_CID = 12,
    KVR_TIMER_LINGER_CLOSE = 13,
    KVR_TIMER_KEY_UPDATE = 14,
    KVR_TIMER_PMTUD_PROBING = 15,
    KVR_TIMER_QUEUE_FIN = 16,
    KVR_TIMER_N = 17,
} kvr_timer_type_t;

typedef int32_t kvr_gp_timer_id_t;
typedef uint64_t kvr_msec_t;

typedef void (*kvr_timer_timeout_pt)(kvr_timer_type_t type, kvr_usec_t now, void *user_data);
typedef void (*kvr_gp_timer_timeout_pt)(kvr_gp_timer_id_t id, kvr_usec_t now, void *user_data);

struct kvr_timer_t {
    uint8_t timer_is_set;
    kvr_usec_t expire_time;
    kvr_timer_timeout_pt timeout_cb;
    void *user_data;
    // Bumped by every kvr_timer_set, so an expiry pass can tell whether the
    // callback re-armed its own slot.
    uint32_t set_seq;
};

struct kvr_gp_timer_t {
    kvr_list_head_t list;
    kvr_gp_timer_id_t id;
    kvr_bool_t timer_is_set;
    kvr_usec_t expire_time;
    kvr_gp_timer_timeout_pt timeout_cb;
    void *user_data;
    char *name;  // own copy, stored behind the record
    uint32_t set_seq;
};

// The callback of every slot; the connection supplies the table for its own
// manager and for each path's. A NULL entry only clears the slot on expiry.
struct kvr_timer_callbacks_t {
    kvr_timer_timeout_pt timeout_cb[KVR_TIMER_N];
};

struct kvr_timer_manager_t {
    kvr_timer_t timer[KVR_TIMER_N];
    kvr_log_t *log;
    kvr_list_head_t gp_timer_list;
    kvr_gp_timer_id_t next_gp_timer_id;
    // Cursor of a running expiry pass over the general-purpose timers, kept
    // here so a callback may unregister any of them (itself included).
    kvr_list_head_t *gp_expire_next;
    kvr_gp_timer_t *gp_expire_cur;
};

inline constexpr size_t KVR_GP_TIMER_NAME_MAX = 1024;

// Text of a type ("" outside the table).
const char *kvr_timer_type_2_str(kvr_timer_type_t type);

// Clears all slots, installs the callbacks (all NULL when cbs is NULL) and
// user data, empties the general-purpose list and restarts ids at 0.
void kvr_timer_init(kvr_timer_manager_t *manager, kvr_log_t *log, const kvr_timer_callbacks_t *cbs,
                    void *user_data);

// Arms a slot for now + inter_time (saturating at the largest time).
void kvr_timer_set(kvr_timer_manager_t *manager, kvr_timer_type_t type, kvr_usec_t now, kvr_usec_t inter_time);
void kvr_timer_unset(kvr_timer_manager_t *manager, kvr_timer_type_t type);

inline bool kvr_timer_is_set(const kvr_timer_manager_t *manager, kvr_timer_type_t type) {
    return manager->timer[type].timer_is_set != 0;
}
inline kvr_usec_t kvr_timer_get_expire(const kvr_timer_manager_t *manager, kvr_timer_type_t type) {
    return manager->timer[type].expire_time;
}

// Runs every due slot in type order, then every due general-purpose timer in
// registration order. A timer its callback re-armed stays armed, even for a
// time already past (it then fires on the next pass); any other fired timer
// is cleared.
void kvr_timer_expire(kvr_timer_manager_t *manager, kvr_usec_t now);

// Earliest expiry among set slots and set general-purpose timers; 0 when
// none is set (a set timer never reads as 0: it counts as at least 1).
kvr_usec_t kvr_timer_next_expire(const kvr_timer_manager_t *manager);

// New general-purpose timer, not set. The id (counting up from 0), or
// -KVR_EPARAM for a NULL manager, name or callback, -KVR_ELIMIT when ids ran out,
// -KVR_EMALLOC. The name is copied, cut at KVR_GP_TIMER_NAME_MAX characters.
kvr_gp_timer_id_t kvr_timer_register_gp_timer(kvr_timer_manager_t *manager, const char *timer_name,
                                              kvr_gp_timer_timeout_pt cb, void *user_data);
// 0, -KVR_EPARAM for a NULL manager or an id never issued, -KVR_ESTATE when
// already unregistered.
kvr_int_t kvr_timer_unregister_gp_timer(kvr_timer_manager_t *manager, kvr_gp_timer_id_t id);
// Arms a general-purpose timer for an absolute time: 0, -KVR_EPARAM for an
// id never issued, -KVR_ESTATE when already unregistered.
kvr_int_t kvr_timer_gp_timer_set(kvr_timer_manager_t *manager, kvr_gp_timer_id_t id, kvr_usec_t expire_time);
// NULL when absent.
kvr_gp_timer_t *kvr_timer_find_gp_timer(const kvr_timer_manager_t *manager, kvr_gp_timer_id_t id);
void kvr_timer_destroy_gp_timer_list(kvr_timer_manager_t *manager);

// Delay the engine asks the application's timer for, to reach an expiry
// from now: never 0, so an expiry already past (a timer re-armed for the
// past) still gets a wake-up 1 us later rather than none.
constexpr kvr_usec_t kvr_timer_wake_after(kvr_usec_t expire_time, kvr_usec_t now) {
    const kvr_usec_t d = kvr_time_diff(expire_time, now);
    return d != 0 ? d : 1;
}

// Milliseconds of a setting or transport parameter as microseconds,
// saturating instead of wrapping for peer-sized values.
constexpr kvr_usec_t kvr_msec_to_usec(kvr_msec_t ms) {
    return kvr_mul_sat(ms, 1000);
}

// What the idle-timeout rule reads from a connection.
struct kvr_idle_timeout_input_t {
    bool is_server;
    bool handshake_completed;
    kvr_msec_t init_idle_time_out;      // setting, server before the handshake
    kvr_msec_t local_max_idle_timeout;  // local transport parameter
    kvr_msec_t peer_max_idle_timeout;   // peer transport parameter
};

inline constexpr kvr_msec_t KVR_DEFAULT_INIT_IDLE_TIMEOUT_MS = 10000;
inline constexpr kvr_msec_t KVR_DEFAULT_IDLE_TIMEOUT_MS = 120000;

// Idle period of a connection or path in milliseconds. Before the handshake
// completes a server uses its initial idle setting and a client its own
// max_idle_timeout; afterwards the smaller of both sides' max_idle_timeout,
// where 0 means no limit from that side.
constexpr kvr_msec_t kvr_idle_timeout_ms(const kvr_idle_timeout_input_t &in) {
    if (!in.handshake_completed) {
        if (in.is_server) {
            return in.init_idle_time_out != 0 ? in.init_idle_time_out : KVR_DEFAULT_INIT_IDLE_TIMEOUT_MS;
        }
        return in.local_max_idle_timeout != 0 ? in.local_max_idle_timeout : KVR_DEFAULT_IDLE_TIMEOUT_MS;
    }
    const kvr_msec_t l = in.local_max_idle_timeout;
    const kvr_msec_t p = in.peer_max_idle_timeout;
    if (l == 0 && p == 0) {
        return KVR_DEFAULT_IDLE_TIMEOUT_MS;
    }
    if (l == 0 || p == 0) {
        return l == 0 ? p : l;
    }
    return l < p ? l : p;
}

// PING timer period of a client with ping_on.
inline constexpr kvr_usec_t KVR_PING_TIMEOUT_US = 15000000;

// The connection's ack_flag bit of an ACK timer on a path (the three ACK
// timers are numbered like the spaces), or 0 for any other timer type.
constexpr uint64_t kvr_ack_flag_bit(kvr_timer_type_t type, uint64_t path_id) {
    const int t = static_cast<int>(type);
    if (t < KVR_TIMER_ACK_INIT || t > KVR_TIMER_ACK_01RTT) {
        return 0;
    }
    return kvr_ack_flag_bit(static_cast<kvr_pkt_num_space_t>(t - KVR_TIMER_ACK_INIT), path_id);
}

#endif
