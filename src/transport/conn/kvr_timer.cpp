/*
 * Keeps two kinds of timer in one manager, a fixed array of slots indexed by type and a linked
 * list of registered records, and fires those whose time has come. Arming only stores a flag, an
 * expiry and a bumped sequence number; callbacks run when the owner calls kvr_timer_expire with
 * its current time. That pass compares the sequence number before and after each callback to tell
 * a re-armed timer from one to clear. Callbacks may register or unregister list timers during the
 * pass, because its cursor lives in the manager. kvr_timer_init must come first, since the list
 * walks need a linked head.
 */
#include "src/transport/conn/kvr_timer.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"

namespace {

// Indexed by the enum value, so the order must follow kvr_timer_type_t and a new type needs its
// text at the same position.
constexpr const char *kvr_timer_type_str[KVR_TIMER_N] = {
    "ACK_INIT",       "ACK_HSK",       "ACK_01RTT",    "LOSS_DETECTION", "PACING",        "NAT_REBINDING",
    "PATH_IDLE",      "PATH_DRAINING", "CONN_IDLE",    "CONN_DRAINING",  "STREAM_CLOSE",  "PING",
    "RETIRE_CID",     "LINGER_CLOSE",  "KEY_UPDATE",   "PMTUD_PROBING",  "CONN_QUEUE_FINISH",
};


// Valid only for the link inside a record. The list head sits in the manager, so each walk must
// stop before passing it here.
kvr_gp_timer_t *gp_entry(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_gp_timer_t, list); }

// Slots are looked at one by one, so a callback that makes a later slot due sees it fire in this
// pass, while an earlier slot waits for the next one.
void expire_slots(kvr_timer_manager_t *manager, kvr_usec_t now) {
    for (int i = 0; i < KVR_TIMER_N; i++) {
        const auto type = static_cast<kvr_timer_type_t>(i);
        kvr_timer_t *t = &manager->timer[i];
        // An expiry equal to now is due: 500 fires at 500, not at 499.
        if (!t->timer_is_set || t->expire_time > now) {
            continue;
        }
        if (type == KVR_TIMER_CONN_IDLE) {
            kvr_log(manager->log, KVR_LOG_DEBUG, "|conn:%p|timer expired|type:%s|expire_time:%ui|now:%ui|",
                    t->user_data, kvr_timer_type_2_str(type), t->expire_time, now);
        } else {
            kvr_log(manager->log, KVR_LOG_DEBUG, "|timer expired|type:%s|expire_time:%ui|now:%ui|",
                    kvr_timer_type_2_str(type), t->expire_time, now);
        }

        const uint32_t seq = t->set_seq;
        if (t->timeout_cb != nullptr) {
            // The slot still reads as set while its callback runs. The manager is used again
            // afterwards, so the callback must not free it.
            t->timeout_cb(type, now, t->user_data);
        }
        // Re-armed by its callback: keep it, whatever time it chose.
        if (t->set_seq != seq || !t->timer_is_set) {
            continue;
        }
        // Logged before the unset, which zeroes expire_time.
        kvr_log(manager->log, KVR_LOG_DEBUG, "|unset|type:%s|expire_time:%ui|now:%ui|", kvr_timer_type_2_str(type),
                t->expire_time, now);
        kvr_timer_unset(manager, type);
    }
}

void expire_gp_timers(kvr_timer_manager_t *manager, kvr_usec_t now) {
    kvr_list_head_t *head = &manager->gp_timer_list;
    for (kvr_list_head_t *pos = head->next; pos != head; pos = manager->gp_expire_next) {
        // Saved before the callback so that unregistering can move it on. A timer registered by
        // the last record's callback is not reached in this pass, because the cursor already holds
        // the head; one registered earlier in the walk is.
        manager->gp_expire_next = pos->next;
        kvr_gp_timer_t *t = gp_entry(pos);
        if (!t->timer_is_set || t->expire_time > now) {
            continue;
        }
        kvr_log(manager->log, KVR_LOG_DEBUG, "|gp_timer_expire|id:%d|name:%s|expire_time:%ui|now:%ui|", t->id,
                t->name, t->expire_time, now);

        manager->gp_expire_cur = t;
        const uint32_t seq = t->set_seq;
        t->timeout_cb(t->id, now, t->user_data);
        // Must be tested before t is read again, since unregistering frees the record.
        if (manager->gp_expire_cur == nullptr) {
            continue;  // the callback unregistered it
        }
        manager->gp_expire_cur = nullptr;
        if (t->set_seq != seq || !t->timer_is_set) {
            continue;
        }
        kvr_log(manager->log, KVR_LOG_DEBUG, "|gp_timer_unset|id:%d|name:%s|expire_time:%ui|", t->id, t->name,
                t->expire_time);
        t->timer_is_set = KVR_FALSE;
        t->expire_time = 0;
    }
    manager->gp_expire_next = nullptr;
}

}  // namespace

const char *kvr_timer_type_2_str(kvr_timer_type_t type) {
    const int i = static_cast<int>(type);
    // The int cast keeps the lower bound meaningful even if the enum's underlying type is
    // unsigned.
    return i >= 0 && i < KVR_TIMER_N ? kvr_timer_type_str[i] : "";
}

void kvr_timer_init(kvr_timer_manager_t *manager, kvr_log_t *log, const kvr_timer_callbacks_t *cbs,
                    void *user_data) {
    // Must not run while general-purpose timers are registered: the list head is overwritten and
    // their records could no longer be reached or freed.
    std::memset(manager, 0, sizeof(*manager));
    manager->log = log;
    for (int i = 0; i < KVR_TIMER_N; i++) {
        manager->timer[i].timeout_cb = cbs != nullptr ? cbs->timeout_cb[i] : nullptr;
        manager->timer[i].user_data = user_data;
    }
    kvr_init_list_head(&manager->gp_timer_list);
    manager->next_gp_timer_id = 0;
}

void kvr_timer_set(kvr_timer_manager_t *manager, kvr_timer_type_t type, kvr_usec_t now, kvr_usec_t inter_time) {
    kvr_timer_t *t = &manager->timer[type];
    t->timer_is_set = 1;
    // With now at UINT64_MAX - 5 and an interval of 10, a plain sum would wrap to 4 and fire at
    // once; this gives UINT64_MAX.
    t->expire_time = kvr_add_sat(now, inter_time);
    t->set_seq++;
    kvr_log(manager->log, KVR_LOG_DEBUG, "|type:%s|expire:%ui|now:%ui|interv:%ui|", kvr_timer_type_2_str(type),
            t->expire_time, now, inter_time);
}

// Leaves set_seq alone, which is why the expiry pass also tests the flag to notice a callback that
// unset its own slot.
void kvr_timer_unset(kvr_timer_manager_t *manager, kvr_timer_type_t type) {
    kvr_timer_t *t = &manager->timer[type];
    t->timer_is_set = 0;
    t->expire_time = 0;
    kvr_log(manager->log, KVR_LOG_DEBUG, "|type:%s|", kvr_timer_type_2_str(type));
}

void kvr_timer_expire(kvr_timer_manager_t *manager, kvr_usec_t now) {
    expire_slots(manager, now);
    expire_gp_timers(manager, now);
}

kvr_usec_t kvr_timer_next_expire(const kvr_timer_manager_t *manager) {
    bool any = false;
    kvr_usec_t earliest = UINT64_MAX;
    for (const kvr_timer_t &t : manager->timer) {
        // The comparison includes equality so that a timer saturated at UINT64_MAX, the starting
        // value, still counts as set.
        if (t.timer_is_set && t.expire_time <= earliest) {
            earliest = t.expire_time;
            any = true;
        }
    }
    const kvr_list_head_t *head = &manager->gp_timer_list;
    for (kvr_list_head_t *pos = head->next; pos != head; pos = pos->next) {
        const kvr_gp_timer_t *t = gp_entry(pos);
        if (t->timer_is_set && t->expire_time <= earliest) {
            earliest = t->expire_time;
            any = true;
        }
    }
    if (!any) {
        return 0;
    }
    return earliest == 0 ? 1 : earliest;
}

kvr_gp_timer_id_t kvr_timer_register_gp_timer(kvr_timer_manager_t *manager, const char *timer_name,
                                              kvr_gp_timer_timeout_pt cb, void *user_data) {
    if (manager == nullptr || timer_name == nullptr || cb == nullptr) {
        return -KVR_EPARAM;
    }
    // Stopping here keeps the increment below from overflowing into negative numbers, which are
    // the error codes.
    if (manager->next_gp_timer_id == INT32_MAX) {
        kvr_log(manager->log, KVR_LOG_ERROR, "|gp timer id exhausted|");
        return -KVR_ELIMIT;
    }
    const size_t name_len = strnlen(timer_name, KVR_GP_TIMER_NAME_MAX);
    // Record, name and terminator share one block, so one free releases them all; "abc" adds 4
    // bytes. The zeroing leaves the timer unset.
    auto *t = static_cast<kvr_gp_timer_t *>(kvr_calloc(1, sizeof(kvr_gp_timer_t) + name_len + 1));
    if (t == nullptr) {
        kvr_log(manager->log, KVR_LOG_ERROR, "|malloc gp timer error|");
        return -KVR_EMALLOC;
    }
    t->name = reinterpret_cast<char *>(t + 1);
    std::memcpy(t->name, timer_name, name_len);
    t->name[name_len] = '\0';
    // Ids are not reused, so a stale id cannot reach a newer timer.
    t->id = manager->next_gp_timer_id++;
    t->timeout_cb = cb;
    t->user_data = user_data;
    kvr_list_add_tail(&t->list, &manager->gp_timer_list);
    return t->id;
}

kvr_gp_timer_t *kvr_timer_find_gp_timer(const kvr_timer_manager_t *manager, kvr_gp_timer_id_t id) {
    const kvr_list_head_t *head = &manager->gp_timer_list;
    for (kvr_list_head_t *pos = head->next; pos != head; pos = pos->next) {
        kvr_gp_timer_t *t = gp_entry(pos);
        if (t->id == id) {
            return t;
        }
    }
    return nullptr;
}

kvr_int_t kvr_timer_unregister_gp_timer(kvr_timer_manager_t *manager, kvr_gp_timer_id_t id) {
    // With next_gp_timer_id at 3, id 3 is refused here, while a removed id 1 passes and is
    // reported by the failed search.
    if (manager == nullptr || id < 0 || id >= manager->next_gp_timer_id) {
        return -KVR_EPARAM;
    }
    kvr_gp_timer_t *t = kvr_timer_find_gp_timer(manager, id);
    if (t == nullptr) {
        return -KVR_ESTATE;  // issued, but already unregistered
    }
    // Keep a running expiry pass off the freed record.
    if (manager->gp_expire_cur == t) {
        manager->gp_expire_cur = nullptr;
    }
    // If A's callback removes B from the list A, B, C, the cursor moves from B to C. This has to
    // happen before B is unlinked and freed.
    if (manager->gp_expire_next == &t->list) {
        manager->gp_expire_next = t->list.next;
    }
    kvr_list_del(&t->list);
    kvr_free(t);
    return 0;
}

kvr_int_t kvr_timer_gp_timer_set(kvr_timer_manager_t *manager, kvr_gp_timer_id_t id, kvr_usec_t expire_time) {
    if (manager == nullptr || id < 0 || id >= manager->next_gp_timer_id) {
        return -KVR_EPARAM;
    }
    kvr_gp_timer_t *t = kvr_timer_find_gp_timer(manager, id);
    if (t == nullptr) {
        return -KVR_ESTATE;  // issued, but already unregistered
    }
    t->timer_is_set = KVR_TRUE;
    t->expire_time = expire_time;
    t->set_seq++;
    kvr_log(manager->log, KVR_LOG_DEBUG, "|gp_timer_set|id:%d|name:%s|expire_time:%ui|", id, t->name, expire_time);
    return 0;
}

// next_gp_timer_id is kept, so ids from before the call answer -KVR_ESTATE afterwards and new ones
// continue the count.
void kvr_timer_destroy_gp_timer_list(kvr_timer_manager_t *manager) {
    kvr_list_head_t *head = &manager->gp_timer_list;
    kvr_list_head_t *pos;
    kvr_list_head_t *n;
    kvr_list_for_each_safe(pos, n, head) {
        kvr_gp_timer_t *t = gp_entry(pos);
        kvr_list_del(&t->list);
        kvr_free(t);
    }
    kvr_init_list_head(head);
    manager->gp_expire_cur = nullptr;
    // The head rather than null: if a callback destroys the list, the running pass steps to this
    // value and ends.
    manager->gp_expire_next = head;
}
