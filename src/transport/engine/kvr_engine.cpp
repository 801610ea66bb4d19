/*
 * Builds the engine, the object that holds the configuration, log, random generator, connection
 * tables and queues, TLS context and ALPN registrations, and tears it down again.
 * kvr_engine_create fills it step by step, and its failures after the allocation go through
 * kvr_engine_destroy, which therefore has to cope with a half-built engine. Configuration passes
 * through merge_config and apply_reset_key, both at creation and in kvr_engine_set_config. ALPN
 * names live in two places, the engine's list and the TLS context, which the register and
 * unregister calls change together. The remaining functions format ids for logs and generate
 * connection ids.
 */
#include "src/transport/engine/kvr_engine.h"

#include <cstdio>
#include <cstring>

#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

// No constructor runs: T must be usable as plain zeroed memory, and the result goes back through
// kvr_free. The zero fill also leaves pointers null until they are set, which the teardown of a
// half-built engine relies on.
template <typename T>
T *alloc_zeroed() {
    return static_cast<T *>(kvr_calloc(1, sizeof(T)));
}

// Compares length and bytes, not C strings, so alpn needs no terminator and "h3" does not match a
// longer name that starts with "h3". The first match in registration order wins.
kvr_alpn_registration_t *find_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &engine->alpn_reg_list) {
        auto *reg = kvr_list_entry(pos, kvr_alpn_registration_t, head);
        if (reg->alpn_len == alpn_len && std::memcmp(reg->alpn, alpn, alpn_len) == 0) {
            return reg;
        }
    }
    return nullptr;
}

// reg must be on the list. Its alp_ctx is not freed here, because other names may share it;
// destroy_alpn_registrations deals with that.
void free_alpn_registration(kvr_alpn_registration_t *reg) {
    kvr_list_del(&reg->head);
    kvr_free(reg->alpn);
    kvr_free(reg);
}

// Merge plus the server's token secrets; the merge's code when it fails.
kvr_int_t merge_config(kvr_engine_t *engine, const kvr_config_t *src) {
    if (const kvr_int_t ret = kvr_engine_config_merge(engine->config, src); ret != 0) {
        return ret;
    }
    // The secrets are derived again after each successful merge, so they follow the merged
    // configuration. At creation this happens for the defaults and once more for the application's
    // configuration. A failed merge returned above, so the former secrets stay in place.
    if (engine->eng_type == KVR_ENGINE_SERVER) {
        kvr_token_secrets_t secrets;
        kvr_engine_config_derive_token_secrets(engine->config, &secrets);
        std::memcpy(engine->token_secret_list, secrets.secret, sizeof(engine->token_secret_list));
        engine->cur_ts_index = secrets.cur_index;
        std::memset(&secrets, 0, sizeof(secrets));
    }
    return 0;
}

// An engine without a configured stateless-reset key uses the one it drew
// at creation, so its resets stay valid whatever configuration comes later.
void apply_reset_key(kvr_engine_t *engine) {
    // Needs random_reset_key to be drawn already. A configured key has a non-zero length and is
    // left alone; after the copy the length is non-zero too, so another call changes nothing
    // unless a merge cleared it.
    kvr_config_t *cfg = engine->config;
    if (cfg->reset_token_keylen == 0) {
        std::memcpy(cfg->reset_token_key, engine->random_reset_key, KVR_RANDOM_RESET_KEY_LEN);
        cfg->reset_token_keylen = KVR_RANDOM_RESET_KEY_LEN;
    }
}

// Reads the bucket count and conflict threshold from the configuration, where a threshold of 0
// selects the default. hash_key must be drawn before this runs. kvr_engine_set_config does not
// rebuild the tables, so they keep the sizes they were created with.
kvr_str_hash_table_t *create_conns_table(kvr_engine_t *engine) {
    auto *table = alloc_zeroed<kvr_str_hash_table_t>();
    if (table == nullptr) {
        return nullptr;
    }
    const kvr_config_t *cfg = engine->config;
    const uint32_t thres = cfg->hash_conflict_threshold != 0 ? cfg->hash_conflict_threshold
                                                             : KVR_DEFAULT_HASH_CONFLICT_THRESHOLD;
    if (kvr_str_hash_init(table, &kvr_default_allocator, cfg->conns_hash_bucket_size, thres, engine->hash_key,
                          engine->log) != 0) {
        kvr_free(table);
        return nullptr;
    }
    return table;
}

// Accepts null, since creation may have stopped before the table existed.
void destroy_conns_table(kvr_str_hash_table_t *table) {
    if (table != nullptr) {
        kvr_str_hash_release(table);
        kvr_free(table);
    }
}

// Both queues tell each connection where its element sits, so it can be
// taken out in place. A connection is on one queue at a time.
int conns_pq_element_placed(kvr_pq_t *pq, kvr_pq_element_t *e) {
    // The cast relies on the queues being set up with elements of sizeof(kvr_conns_pq_elem_t), as
    // create_conns_pq does.
    auto *elem = reinterpret_cast<kvr_conns_pq_elem_t *>(e);
    if (elem->conn != nullptr) {
        // One index field is enough for both queues because a connection is on only one of them.
        // Code that moves a connection must not use an index from its former queue.
        elem->conn->wakeup_pq_index = static_cast<uint32_t>(kvr_pq_element_index(pq, e));
    }
    return 0;
}

// capacity is counted in elements. When initialisation fails only the struct is freed, and the
// caller sees null.
kvr_pq_t *create_conns_pq(size_t capacity) {
    auto *pq = alloc_zeroed<kvr_pq_t>();
    if (pq == nullptr) {
        return nullptr;
    }
    if (kvr_pq_init(pq, sizeof(kvr_conns_pq_elem_t), capacity, &kvr_default_allocator, kvr_pq_revert_cmp) != 0) {
        kvr_free(pq);
        return nullptr;
    }
    // Installed before the queue is handed out, so no element can be pushed without its connection
    // learning the position.
    pq->eop = conns_pq_element_placed;
    return pq;
}

// Frees the queue itself. The connections must have been taken out before, which
// kvr_engine_destroy does with destroy_queued_conns.
void destroy_conns_pq(kvr_pq_t *pq) {
    if (pq != nullptr) {
        kvr_pq_destroy(pq);
        kvr_free(pq);
    }
}

// Takes every connection out of a queue and destroys it. The membership
// flag goes first: the element is already popped, and a connection still
// marked as ticking would refuse its destruction.
void destroy_queued_conns(kvr_engine_t *engine, kvr_pq_t *pq, kvr_conn_flag_t member_flag) {
    if (pq == nullptr) {
        return;
    }
    // Takes the top afresh in each round instead of walking the elements, as a pop rearranges the
    // queue.
    while (!kvr_pq_empty(pq)) {
        auto *elem = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_top(pq));
        // Copied out before the pop; elem must not be read after it.
        kvr_connection_t *conn = elem->conn;
        kvr_pq_pop(pq);
        if (conn == nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|NULL ptr, skip|");
            continue;
        }
        conn->conn_flag &= ~member_flag;
        kvr_conn_destroy(conn);
    }
}

// Releases every registration; a context shared by several names is
// released once.
void destroy_alpn_registrations(kvr_engine_t *engine) {
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, &engine->alpn_reg_list) {
        auto *reg = kvr_list_entry(pos, kvr_alpn_registration_t, head);
        if (reg->alp_ctx != nullptr) {
            kvr_list_head_t *later;
            // Starts at n, the entry after this one, as the earlier entries are already freed.
            // With contexts A, B, A the first round frees A and clears the third entry's pointer,
            // the second frees B, and the third finds null and frees only the registration.
            for (later = n; later != &engine->alpn_reg_list; later = later->next) {
                auto *other = kvr_list_entry(later, kvr_alpn_registration_t, head);
                if (other->alp_ctx == reg->alp_ctx) {
                    other->alp_ctx = nullptr;
                }
            }
            // The engine releases the context with kvr_free, so an application that leaves one
            // registered must have allocated it to match.
            kvr_free(reg->alp_ctx);
        }
        free_alpn_registration(reg);
    }
}

// Adapter that gets the engine as user_data and passes the application its own user_data instead.
// The scope object lives until the callback has returned. There is no null check because
// kvr_generate_cid passes this function only when cid_generate_cb is set.
ssize_t generate_cid_cb(const kvr_cid_t *ori_cid, uint8_t *cid_buf, size_t cid_buflen, void *user_data) {
    auto *engine = static_cast<kvr_engine_t *>(user_data);
    kvr_engine_callback_scope in_cb(engine);
    return engine->eng_callback.cid_generate_cb(ori_cid, cid_buf, cid_buflen, engine->user_data);
}

int random_cb(void *ctx, uint8_t *buf, size_t len) {
    return kvr_get_random(static_cast<kvr_random_generator_t *>(ctx), buf, len);
}

}  // namespace

// Returns a complete engine or null. The order of steps matters: configuration before the log that
// reads its levels, random keys before the reset key and the tables that use them, and the log
// before the parts that are handed it.
kvr_engine_t *kvr_engine_create(kvr_engine_type_t engine_type, const kvr_config_t *engine_config,
                                const kvr_engine_ssl_config_t *ssl_config,
                                const kvr_engine_callback_t *engine_callback,
                                const kvr_transport_callbacks_t *transport_cbs, void *user_data) {
    // Batch sending needs at least one of the two batch write callbacks. Checked before anything
    // is allocated, so a plain return is enough.
    if (engine_config != nullptr && engine_config->sendmmsg_on != 0 &&
        (transport_cbs == nullptr || (transport_cbs->write_mmsg == nullptr && transport_cbs->write_mmsg_ex == nullptr))) {
        return nullptr;
    }

    auto *engine = alloc_zeroed<kvr_engine_t>();
    if (engine == nullptr) {
        return nullptr;
    }
    // Any value other than KVR_ENGINE_SERVER gives a client.
    engine->eng_type = engine_type == KVR_ENGINE_SERVER ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT;
    // Must come before the first failure exit: kvr_engine_destroy walks this list, and a merely
    // zeroed head is not a valid empty list.
    kvr_init_list_head(&engine->alpn_reg_list);
    kvr_conn_settings_init_default(&engine->default_conn_settings);

    engine->config = alloc_zeroed<kvr_config_t>();
    if (engine->config == nullptr || merge_config(engine, &kvr_engine_default_config(engine->eng_type)) != 0 ||
        (engine_config != nullptr && merge_config(engine, engine_config) != 0)) {
        kvr_engine_destroy(engine);
        return nullptr;
    }

    // The callback structs are copied, so the caller need not keep them. This has to precede
    // kvr_log_init, which is given the address of the log callbacks inside the engine's copy.
    if (engine_callback != nullptr) {
        engine->eng_callback = *engine_callback;
    }
    if (transport_cbs != nullptr) {
        engine->transport_cbs = *transport_cbs;
    }
    engine->user_data = user_data;

    const kvr_config_t *cfg = engine->config;
    engine->log = kvr_log_init(cfg->cfg_log_level, cfg->cfg_log_event, cfg->cfg_qlog_importance,
                               cfg->cfg_log_timestamp, cfg->cfg_log_level_name, engine,
                               &engine->eng_callback.log_callbacks, user_data);
    if (engine->log == nullptr) {
        kvr_engine_destroy(engine);
        return nullptr;
    }

    // Without a timer the engine could never run its connections again.
    if (engine->eng_callback.set_event_timer == nullptr || transport_cbs == nullptr) {
        // The log exists by now, so this refusal leaves a message, unlike the batch-write check at
        // the top.
        kvr_log(engine->log, KVR_LOG_ERROR, "|set_event_timer and transport callbacks are required|ret:%d|",
                -KVR_EPARAM);
        kvr_engine_destroy(engine);
        return nullptr;
    }
    // The clocks are installed only once creation can no longer be refused
    // for a missing callback.
    if (engine->eng_callback.realtime_ts != nullptr) {
        // The clock pointer is not a field of the engine: a later engine that brings its own clock
        // replaces it, and kvr_engine_destroy does not put the former one back.
        kvr_realtime_timestamp = engine->eng_callback.realtime_ts;
    }
    if (engine->eng_callback.monotonic_ts != nullptr) {
        kvr_monotonic_timestamp = engine->eng_callback.monotonic_ts;
    }

    engine->rand_generator = kvr_random_generator_create(engine->log);
    if (engine->rand_generator == nullptr) {
        kvr_engine_destroy(engine);
        return nullptr;
    }
    if (kvr_get_random(engine->rand_generator, engine->hash_key, sizeof(engine->hash_key)) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|generate hash table key error|");
        kvr_engine_destroy(engine);
        return nullptr;
    }
    // Drawn even when a reset key is configured, because a later kvr_engine_set_config may leave
    // the key empty and apply_reset_key then falls back to this one.
    if (kvr_get_random(engine->rand_generator, engine->random_reset_key, sizeof(engine->random_reset_key)) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|generate reset token key error|");
        kvr_engine_destroy(engine);
        return nullptr;
    }
    apply_reset_key(engine);

    // All three are attempted before the check. If, say, only the second fails, kvr_engine_destroy
    // frees the other two and skips the null one.
    engine->conns_hash = create_conns_table(engine);
    engine->conns_hash_dcid = create_conns_table(engine);
    engine->conns_hash_sr_token = create_conns_table(engine);
    if (engine->conns_hash == nullptr || engine->conns_hash_dcid == nullptr || engine->conns_hash_sr_token == nullptr) {
        kvr_engine_destroy(engine);
        return nullptr;
    }

    engine->conns_active_pq = create_conns_pq(cfg->conns_active_pq_capacity);
    engine->conns_wait_wakeup_pq = create_conns_pq(cfg->conns_wakeup_pq_capacity);
    if (engine->conns_active_pq == nullptr || engine->conns_wait_wakeup_pq == nullptr) {
        kvr_engine_destroy(engine);
        return nullptr;
    }

    if (ssl_config == nullptr) {
        kvr_engine_destroy(engine);
        return nullptr;
    }
    const kvr_tls_type_t tls_type = engine->eng_type == KVR_ENGINE_SERVER ? KVR_TLS_TYPE_SERVER : KVR_TLS_TYPE_CLIENT;
    // Key-log lines are only produced when the application takes them.
    kvr_tls_callbacks_t conn_tls_cbs = kvr_conn_tls_cbs;
    // Only the local copy is changed; kvr_conn_tls_cbs is shared, and another engine may want key
    // logging.
    if (engine->eng_callback.keylog_cb == nullptr) {
        conn_tls_cbs.keylog_cb = nullptr;
    }
    engine->tls_ctx = kvr_tls_ctx_create(tls_type, ssl_config, &conn_tls_cbs, engine->log);
    if (engine->tls_ctx == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|create tls context error");
        kvr_engine_destroy(engine);
        return nullptr;
    }

    // This only warns, and creation still succeeds. Clients are left out because merge_config
    // derives token secrets for servers alone.
    if (engine->eng_type == KVR_ENGINE_SERVER && kvr_engine_config_uses_default_token_key(cfg)) {
        kvr_log(engine->log, KVR_LOG_WARN,
                "|token keys hold the built-in default key|address-validation tokens are forgeable until "
                "token_key_list is configured|");
    }
    return engine;
}

// Returns 0 for null. On -KVR_ESTATE nothing has been released, and the caller still holds a
// working engine to destroy later. kvr_engine_create also calls this for engines that are only
// partly filled.
kvr_int_t kvr_engine_destroy(kvr_engine_t *engine) {
    if (engine == nullptr) {
        return 0;
    }
    if (kvr_engine_refuse_reentry(engine, "kvr_engine_destroy")) {
        return -KVR_ESTATE;
    }
    kvr_log(engine->log, KVR_LOG_DEBUG, "|begin|");

    // Connections go first: their close hooks may still use the protocol
    // contexts released below.
    destroy_queued_conns(engine, engine->conns_active_pq, KVR_CONN_FLAG_TICKING);
    destroy_queued_conns(engine, engine->conns_wait_wakeup_pq, KVR_CONN_FLAG_WAIT_WAKEUP);
    destroy_alpn_registrations(engine);

    // Both queues are empty by now, so only their own storage is left.
    destroy_conns_pq(engine->conns_active_pq);
    destroy_conns_pq(engine->conns_wait_wakeup_pq);
    kvr_tls_ctx_destroy(engine->tls_ctx);
    // Null when creation failed on this very allocation.
    if (engine->config != nullptr) {
        std::memset(engine->config, 0, sizeof(*engine->config));  // holds the reset and token keys
        kvr_free(engine->config);
    }
    kvr_random_generator_destroy(engine->rand_generator);

    destroy_conns_table(engine->conns_hash);
    destroy_conns_table(engine->conns_hash_dcid);
    destroy_conns_table(engine->conns_hash_sr_token);

    // After the connections: their streams gave their frames back to it.
    kvr_stream_frame_cache_destroy(&engine->stream_frame_cache);
    // The tables, the random generator and the TLS context were given this log at creation, so it
    // has to outlive them.
    kvr_log_release(engine->log);
    std::memset(engine, 0, sizeof(*engine));
    kvr_free(engine);
    return 0;
}

// True means the caller must back out at once without touching the engine. It guards calls such as
// destruction, which would free the engine under functions still running further up the stack. A
// logged in_callback of 0 means that the running flag alone caused the refusal.
bool kvr_engine_refuse_reentry(kvr_engine_t *engine, const char *what) {
    if (engine->in_callback == 0 && (engine->eng_flag & KVR_ENG_FLAG_RUNNING) == 0) {
        return false;
    }
    kvr_log(engine->log, KVR_LOG_ERROR, "|%s refused inside an engine callback|in_callback:%ud|", what,
            engine->in_callback);
    return true;
}

kvr_int_t kvr_engine_set_config(kvr_engine_t *engine, const kvr_config_t *engine_config) {
    if (engine == nullptr || engine_config == nullptr) {
        return -KVR_EPARAM;
    }
    // The code is kept rather than returned at once, since the reset key has to be restored on
    // failure as well.
    const kvr_int_t ret = merge_config(engine, engine_config);
    // A merge that fails after the reset key step may have cleared the key.
    apply_reset_key(engine);
    return ret;
}

void kvr_engine_set_log_level(kvr_engine_t *engine, kvr_log_level_t level) {
    if (engine != nullptr) {
        kvr_log_level_set(engine->log, level);
    }
}

uint8_t kvr_engine_config_get_cid_len(kvr_engine_t *engine) {
    return engine != nullptr ? engine->config->cid_len : 0;
}

void *kvr_engine_get_priv_ctx(kvr_engine_t *engine) { return engine != nullptr ? engine->priv_ctx : nullptr; }

kvr_int_t kvr_engine_set_priv_ctx(kvr_engine_t *engine, void *priv_ctx) {
    if (engine == nullptr) {
        return -KVR_EPARAM;
    }
    // The context can be set only once; even the same pointer is refused the second time. Setting
    // null on an empty slot succeeds and leaves the slot open.
    if (engine->priv_ctx != nullptr) {
        return -KVR_ESTATE;
    }
    engine->priv_ctx = priv_ctx;
    return 0;
}

// Points into the engine, so changes take effect on the engine's own defaults and the pointer dies
// with it. engine must not be null.
kvr_conn_settings_t *kvr_engine_default_conn_settings(kvr_engine_t *engine) { return &engine->default_conn_settings; }

// Checks neither its arguments nor whether the name is already listed; kvr_engine_register_alpn
// does both before calling here.
kvr_int_t kvr_engine_add_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                              const kvr_app_proto_callbacks_t *ap_cbs, void *alp_ctx) {
    const kvr_int_t ret = kvr_tls_ctx_register_alpn(engine->tls_ctx, alpn, alpn_len);
    if (ret != 0) {
        return ret;
    }
    // On failure the name leaves the TLS list again, so the peer is never
    // offered a protocol nobody registered.
    auto *reg = alloc_zeroed<kvr_alpn_registration_t>();
    if (reg == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|create alpn registration error!");
        kvr_tls_ctx_unregister_alpn(engine->tls_ctx, alpn, alpn_len);
        return -KVR_EMALLOC;
    }
    // One byte more for the terminator, which the log line's %s needs. alpn_len does not count it:
    // "h3" takes 3 bytes and is stored with length 2.
    reg->alpn = static_cast<char *>(kvr_malloc(alpn_len + 1));
    if (reg->alpn == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|create alpn buffer error!");
        kvr_free(reg);
        kvr_tls_ctx_unregister_alpn(engine->tls_ctx, alpn, alpn_len);
        return -KVR_EMALLOC;
    }
    std::memcpy(reg->alpn, alpn, alpn_len);
    reg->alpn[alpn_len] = '\0';
    reg->alpn_len = alpn_len;
    // Without callbacks the zeroed set from the allocation stays.
    if (ap_cbs != nullptr) {
        reg->ap_cbs = *ap_cbs;
    }
    reg->alp_ctx = alp_ctx;
    // Linked only once complete, so the failure paths above can free reg without unlinking it.
    kvr_list_add_tail(&reg->head, &engine->alpn_reg_list);
    kvr_log(engine->log, KVR_LOG_INFO, "|alpn registered|alpn:%s|", reg->alpn);
    return 0;
}

kvr_int_t kvr_engine_register_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                   kvr_app_proto_callbacks_t *ap_cbs, void *alp_ctx) {
    // Accepts lengths 1 to 255, because TLS carries an ALPN name behind a one-byte length.
    if (engine == nullptr || alpn == nullptr || alpn_len == 0 || alpn_len >= 256) {
        return -KVR_EPARAM;
    }
    kvr_alpn_registration_t *reg = find_alpn(engine, alpn, alpn_len);
    // A known name is updated in place and the TLS list is left alone, so the name is not added
    // twice. Null callbacks reset the set to empty, and the former context is dropped without
    // being freed.
    if (reg != nullptr) {
        reg->ap_cbs = ap_cbs != nullptr ? *ap_cbs : kvr_app_proto_callbacks_t{};
        reg->alp_ctx = alp_ctx;
        return 0;
    }
    return kvr_engine_add_alpn(engine, alpn, alpn_len, ap_cbs, alp_ctx);
}

kvr_int_t kvr_engine_unregister_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len) {
    if (engine == nullptr || alpn == nullptr || alpn_len == 0) {
        return -KVR_EPARAM;
    }
    kvr_alpn_registration_t *reg = find_alpn(engine, alpn, alpn_len);
    if (reg == nullptr) {
        return -KVR_EALPN_NOT_REGISTERED;
    }
    // alpn is read again after this, so it must be the caller's own buffer and not the
    // registration's copy. The registration is gone even when the TLS removal below reports an
    // error.
    free_alpn_registration(reg);
    if (kvr_tls_ctx_unregister_alpn(engine->tls_ctx, alpn, alpn_len) != 0) {
        return -KVR_EALPN_NOT_REGISTERED;
    }
    return 0;
}

// Null can mean an unknown name as well as a name registered without a context.
void *kvr_engine_get_alpn_ctx(kvr_engine_t *engine, const char *alpn, size_t alpn_len) {
    if (engine == nullptr || alpn == nullptr) {
        return nullptr;
    }
    kvr_alpn_registration_t *reg = find_alpn(engine, alpn, alpn_len);
    return reg != nullptr ? reg->alp_ctx : nullptr;
}

// Hands out a copy, which a later registration of the same name does not change. On failure cbs is
// left untouched.
kvr_int_t kvr_engine_get_alpn_callbacks(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                        kvr_app_proto_callbacks_t *cbs) {
    if (engine == nullptr || alpn == nullptr || alpn_len == 0 || cbs == nullptr) {
        return -KVR_EPARAM;
    }
    kvr_alpn_registration_t *reg = find_alpn(engine, alpn, alpn_len);
    if (reg == nullptr) {
        return -KVR_EALPN_NOT_SUPPORTED;
    }
    *cbs = reg->ap_cbs;
    return 0;
}

// The text sits in a buffer of the engine and lasts until the next call. Source and destination
// ids have separate buffers, so one log line can print one of each, but two source ids in one line
// would show the same text.
const char *kvr_scid_str(kvr_engine_t *engine, const kvr_cid_t *scid) {
    if (engine == nullptr) {
        return "";
    }
    // kvr_cid_hex is given no size, so the buffer length is pinned at compile time.
    static_assert(sizeof(engine->scid_buf) == KVR_CID_STR_LEN);
    if (scid == nullptr) {
        engine->scid_buf[0] = '\0';
        return engine->scid_buf;
    }
    return kvr_cid_hex(scid, engine->scid_buf);
}

const char *kvr_dcid_str(kvr_engine_t *engine, const kvr_cid_t *dcid) {
    if (engine == nullptr) {
        return "";
    }
    static_assert(sizeof(engine->dcid_buf) == KVR_CID_STR_LEN);
    if (dcid == nullptr) {
        engine->dcid_buf[0] = '\0';
        return engine->dcid_buf;
    }
    return kvr_cid_hex(dcid, engine->dcid_buf);
}

// Returns null, not an empty string, when there is no such connection, so check before printing.
// The text comes from the connection rather than the engine's buffers and must not be used after
// the connection is gone.
const char *kvr_dcid_str_by_scid(kvr_engine_t *engine, const kvr_cid_t *scid) {
    if (engine == nullptr || scid == nullptr) {
        return nullptr;
    }
    kvr_connection_t *conn = kvr_engine_find_conn(engine, scid);
    if (conn == nullptr) {
        return nullptr;
    }
    return conn->dcid_set.current_dcid_str;
}

// Writes a hash of the token, so the token itself stays out of the logs. The hash is padded to
// eight hex digits: 0x1a2b becomes "00001a2b". The next call overwrites the buffer, and engine
// must not be null.
const char *kvr_sr_token_str(kvr_engine_t *engine, const uint8_t token[KVR_STATELESS_RESET_TOKENLEN]) {
    std::snprintf(engine->sr_token_buf, sizeof(engine->sr_token_buf), "%08x",
                  static_cast<unsigned>(kvr_reset_token_log_hash(token)));
    return engine->sr_token_buf;
}

// The engine is passed as the context generate_cid_cb casts back, and the random generator as the
// one for random_cb. The length is read from the configuration on each call, so a changed cid_len
// applies to ids generated afterwards.
kvr_int_t kvr_generate_cid(kvr_engine_t *engine, const kvr_cid_t *ori_cid, kvr_cid_t *cid, uint64_t cid_seq_num) {
    const bool has_gen = engine->eng_callback.cid_generate_cb != nullptr;
    return kvr_generate_cid_with(has_gen ? generate_cid_cb : nullptr, engine, random_cb, engine->rand_generator,
                                 engine->config->cid_len, ori_cid, cid, cid_seq_num, engine->log);
}
