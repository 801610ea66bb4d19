// The engine: one per role, owning its configuration, log, random source,
// connection tables and run queues, TLS context and the protocols registered
// by ALPN. Every connection of the engine shares its scratch text buffers.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_H
#define KVR_TRANSPORT_ENGINE_ENGINE_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/common/kvr_priority_q.h"
#include "src/common/kvr_random.h"
#include "src/common/kvr_siphash.h"
#include "src/common/kvr_str_hash.h"
#include "src/tls/kvr_tls_ctx.h"
#include "src/transport/path/kvr_cid.h"
#include "src/transport/engine/kvr_engine_config.h"
#include "src/transport/stream/kvr_stream_frame_cache.h"

typedef enum {
    KVR_ENG_FLAG_RUNNING = 1,     // a main-loop run is in progress
    KVR_ENG_FLAG_NO_DESTROY = 2,  // closed connections are parked, not destroyed, in this run
} kvr_engine_flag_t;

inline constexpr size_t KVR_RESET_SENT_CNT_SLOTS = 16384;
inline constexpr size_t KVR_ENGINE_CID_STR_LEN = 2 * KVR_MAX_CID_LEN + 1;
inline constexpr size_t KVR_ENGINE_SR_TOKEN_STR_LEN = 2 * KVR_STATELESS_RESET_TOKENLEN + 1;
inline constexpr size_t KVR_CONN_FLAG_STR_LEN = 1024;
inline constexpr size_t KVR_FRAME_TYPE_STR_LEN = 128;
inline constexpr size_t KVR_ADDR_STR_LEN = 46;  // INET6_ADDRSTRLEN
// Drawn at creation when no stateless-reset key is configured.
inline constexpr size_t KVR_RANDOM_RESET_KEY_LEN = 32;

// One protocol registered by ALPN. The engine owns alp_ctx (released with
// kvr_free when the engine goes).
struct kvr_alpn_registration_t {
    kvr_list_head_t head;
    char *alpn;  // NUL-terminated copy
    size_t alpn_len;
    kvr_app_proto_callbacks_t ap_cbs;
    void *alp_ctx;
};

// Element of both connection queues: smallest key on top.
struct kvr_conns_pq_elem_t {
    kvr_pq_key_t time_us;
    kvr_connection_t *conn;
};

struct kvr_engine_s {
    kvr_engine_type_t eng_type;
    kvr_engine_callback_t eng_callback;
    uint32_t eng_flag;  // kvr_engine_flag_t bits
    kvr_config_t *config;

    kvr_str_hash_table_t *conns_hash;           // by each source connection ID
    kvr_str_hash_table_t *conns_hash_dcid;      // by destination connection ID
    kvr_str_hash_table_t *conns_hash_sr_token;  // by the peer's stateless-reset tokens

    kvr_pq_t *conns_active_pq;       // kvr_conns_pq_elem_t, keyed by last step time
    kvr_pq_t *conns_wait_wakeup_pq;  // kvr_conns_pq_elem_t, keyed by wake-up time

    uint8_t reset_sent_cnt[KVR_RESET_SENT_CNT_SLOTS];  // resets sent per hashed peer address
    kvr_usec_t reset_sent_cnt_cleared;

    kvr_tls_ctx_t *tls_ctx;
    kvr_log_t *log;
    kvr_random_generator_t *rand_generator;
    void *user_data;
    kvr_transport_callbacks_t transport_cbs;
    kvr_list_head_t alpn_reg_list;  // kvr_alpn_registration_t, registration order

    // Settings for server connections (kvr_server_set_conn_settings).
    kvr_conn_settings_t default_conn_settings;

    // Scratch texts for log lines, valid until the next use of the same buffer.
    char scid_buf[KVR_ENGINE_CID_STR_LEN];
    char dcid_buf[KVR_ENGINE_CID_STR_LEN];
    char sr_token_buf[KVR_ENGINE_SR_TOKEN_STR_LEN];
    char conn_flag_str_buf[KVR_CONN_FLAG_STR_LEN];
    char frame_type_buf[KVR_FRAME_TYPE_STR_LEN];
    char local_addr_str[KVR_ADDR_STR_LEN];
    char peer_addr_str[KVR_ADDR_STR_LEN];

    void *priv_ctx;  // settable once

    uint8_t token_secret_list[KVR_TOKEN_KEY_SLOTS][KVR_TOKEN_SECRET_LEN];
    uint8_t cur_ts_index;

    // SipHash key of the three connection tables.
    uint8_t hash_key[KVR_SIPHASH_KEY_SIZE];
    // The stateless-reset key used whenever the configuration has none.
    uint8_t random_reset_key[KVR_RANDOM_RESET_KEY_LEN];
    // Application callbacks currently running on this engine. While above
    // zero, destroying the engine or starting a nested run is refused.
    uint32_t in_callback;
    // Records and data buffers of received STREAM frames, kept for reuse.
    kvr_stream_frame_cache_t stream_frame_cache;
};

// Counts one application callback for the time it runs:
//   { kvr_engine_callback_scope in_cb(engine); cbs.conn_closing(...); }
class kvr_engine_callback_scope {
  public:
    // A connection not bound to an engine (being built, or in a test) has
    // nothing to guard.
    explicit kvr_engine_callback_scope(kvr_engine_t *engine) : engine_(engine) {
        if (engine_ != nullptr) {
            ++engine_->in_callback;
        }
    }
    ~kvr_engine_callback_scope() {
        if (engine_ != nullptr) {
            --engine_->in_callback;
        }
    }
    kvr_engine_callback_scope(const kvr_engine_callback_scope &) = delete;
    kvr_engine_callback_scope &operator=(const kvr_engine_callback_scope &) = delete;

  private:
    kvr_engine_t *engine_;
};

// True (after an error line naming what) when an application callback or a
// main-loop run of this engine is in progress, so what must not happen now.
bool kvr_engine_refuse_reentry(kvr_engine_t *engine, const char *what);

// The engine's settings for server connections.
kvr_conn_settings_t *kvr_engine_default_conn_settings(kvr_engine_t *engine);

// Adds a registration for a name not registered yet: the name goes into the
// TLS context's list first. 0, -603 or the TLS context's error.
kvr_int_t kvr_engine_add_alpn(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                              const kvr_app_proto_callbacks_t *ap_cbs, void *alp_ctx);
// Copies the callbacks registered under exactly that name. 0, -611, -639.
kvr_int_t kvr_engine_get_alpn_callbacks(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                        kvr_app_proto_callbacks_t *cbs);

// (kvr_scid_str, kvr_dcid_str and kvr_dcid_str_by_scid are public.)
// A reset token is a secret: the text is a short hash of it, never the token.
const char *kvr_sr_token_str(kvr_engine_t *engine, const uint8_t token[KVR_STATELESS_RESET_TOKENLEN]);

// A new source ID of the configured length: the application's generator
// fills a prefix when it has one, random bytes the rest. 0 or -632.
kvr_int_t kvr_generate_cid(kvr_engine_t *engine, const kvr_cid_t *ori_cid, kvr_cid_t *cid, uint64_t cid_seq_num);

#endif
