/*
 * Builds the client and server default configurations at compile time and lays one configuration
 * over another. In a merge, a zero size or limit keeps what the destination has, an unusable token
 * key is replaced by the built-in one, and the logging and switch members are copied as they come.
 * The destination should therefore already hold valid values, normally the defaults for its role.
 * The merged token keys are then hashed, slot by slot, into the secrets for address-validation
 * tokens.
 */
#include "src/transport/engine/kvr_engine_config.h"

#include <cstring>

#include "src/common/kvr_md5.h"

namespace {

constexpr uint32_t KVR_VERSION_NUMBER_V1 = 0x00000001;
constexpr uint32_t KVR_VERSION_NUMBER_DRAFT_29 = 0xff00001d;

// Bytes after the 15 key bytes are set to zero, and the stored length tells readers where the key
// ends.
constexpr void put_default_token_key(kvr_config_t &c, int slot) {
    constexpr const char key[] = KVR_DEFAULT_TOKEN_KEY;
    for (size_t i = 0; i < KVR_TOKEN_MAX_KEY_LEN; i++) {
        c.token_key_list[slot][i] = i < KVR_DEFAULT_TOKEN_KEY_LEN ? static_cast<uint8_t>(key[i]) : 0;
    }
    c.tk_len_list[slot] = KVR_DEFAULT_TOKEN_KEY_LEN;
}

constexpr kvr_config_t make_default_config(bool server) {
    // Value initialisation zeroes the members not set below, so the reset key length starts at 0,
    // meaning no key is configured.
    kvr_config_t c{};
    c.cfg_log_level = KVR_LOG_WARN;
    c.cfg_log_event = 1;
    c.cfg_qlog_importance = EVENT_IMPORTANCE_EXTRA;
    c.cfg_log_timestamp = 1;
    c.cfg_log_level_name = 1;
    c.conn_pool_size = 4096;
    c.streams_hash_bucket_size = 1024;
    c.conns_hash_bucket_size = server ? 1048576 : 1024;
    c.conns_active_pq_capacity = server ? 1024 : 128;
    c.conns_wakeup_pq_capacity = server ? 16384 : 128;
    c.support_version_list[0] = KVR_VERSION_NUMBER_V1;
    if (server) {
        c.support_version_list[1] = KVR_VERSION_NUMBER_DRAFT_29;
    }
    // Has to equal the number of entries filled above, since readers walk the list by this count
    // and not by looking for a zero.
    c.support_version_count = server ? 2 : 1;
    c.cid_len = 8;
    c.hash_conflict_threshold = KVR_DEFAULT_HASH_CONFLICT_THRESHOLD;
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        put_default_token_key(c, i);
    }
    c.cur_tk_index = 0;
    return c;
}

constexpr kvr_config_t kvr_default_server_config = make_default_config(true);
constexpr kvr_config_t kvr_default_client_config = make_default_config(false);

// Zero stands for "not set", so an application cannot use a merge to turn one of these members
// back to zero.
template <typename T>
void copy_if_nonzero(T &dst, T src) {
    if (src != 0) {
        dst = src;
    }
}

}  // namespace

const kvr_config_t &kvr_engine_default_config(kvr_engine_type_t engine_type) {
    return engine_type == KVR_ENGINE_SERVER ? kvr_default_server_config : kvr_default_client_config;
}

kvr_int_t kvr_engine_config_merge(kvr_config_t *dst, const kvr_config_t *src) {
    copy_if_nonzero(dst->conn_pool_size, src->conn_pool_size);
    copy_if_nonzero(dst->streams_hash_bucket_size, src->streams_hash_bucket_size);
    copy_if_nonzero(dst->conns_hash_bucket_size, src->conns_hash_bucket_size);
    copy_if_nonzero(dst->hash_conflict_threshold, src->hash_conflict_threshold);
    copy_if_nonzero(dst->conns_active_pq_capacity, src->conns_active_pq_capacity);
    copy_if_nonzero(dst->conns_wakeup_pq_capacity, src->conns_wakeup_pq_capacity);

    // Checked before the copy because the count sets how many bytes are moved into the fixed-size
    // list.
    if (src->support_version_count > KVR_SUPPORT_VERSION_MAX) {
        return -KVR_EPARAM;
    }
    if (src->support_version_count != 0) {
        const uint32_t n = src->support_version_count;
        std::memmove(dst->support_version_list, src->support_version_list, n * sizeof(uint32_t));
        // Clears what a longer list left behind. One version merged over the two server defaults
        // gives a count of 1 and a zero second entry.
        std::memset(dst->support_version_list + n, 0, (KVR_SUPPORT_VERSION_MAX - n) * sizeof(uint32_t));
        dst->support_version_count = n;
    }

    if (src->cid_len > KVR_MAX_CID_LEN) {
        return -KVR_EPARAM;
    }
    copy_if_nonzero(dst->cid_len, src->cid_len);

    // A key too long to hold is ignored rather than cut.
    if (src->reset_token_keylen <= KVR_RESET_TOKEN_MAX_KEY_LEN) {
        // A length of 0 passes the test above, so an empty key replaces the destination's key and
        // leaves it with none, unlike a zero size, which keeps the old value.
        const size_t n = src->reset_token_keylen;
        std::memmove(dst->reset_token_key, src->reset_token_key, n);
        std::memset(dst->reset_token_key + n, 0, KVR_RESET_TOKEN_MAX_KEY_LEN - n);
        dst->reset_token_keylen = n;
    }

    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        const size_t n = src->tk_len_list[i];
        if (n >= 1 && n < KVR_TOKEN_MAX_KEY_LEN) {
            std::memmove(dst->token_key_list[i], src->token_key_list[i], n);
            std::memset(dst->token_key_list[i] + n, 0, KVR_TOKEN_MAX_KEY_LEN - n);
            dst->tk_len_list[i] = static_cast<uint16_t>(n);
        } else {
            // The slot goes back to the built-in key even if the destination held another one.
            // Both roles' defaults carry the same keys, so the server table serves for clients
            // too.
            std::memcpy(dst->token_key_list[i], kvr_default_server_config.token_key_list[i], KVR_TOKEN_MAX_KEY_LEN);
            dst->tk_len_list[i] = KVR_DEFAULT_TOKEN_KEY_LEN;
        }
    }

    if (src->cur_tk_index >= KVR_TOKEN_KEY_SLOTS) {
        return -KVR_EPARAM;
    }
    // Copied without a zero test because slot 0 is a valid choice.
    dst->cur_tk_index = src->cur_tk_index;

    // Taken as given, zeros included.
    dst->cid_negotiate = src->cid_negotiate;
    dst->cfg_log_level = src->cfg_log_level;
    dst->cfg_log_event = src->cfg_log_event;
    dst->cfg_qlog_importance = src->cfg_qlog_importance;
    dst->cfg_log_timestamp = src->cfg_log_timestamp;
    dst->cfg_log_level_name = src->cfg_log_level_name;
    dst->sendmmsg_on = src->sendmmsg_on;
    dst->enable_h3_ext = src->enable_h3_ext;
    // manually_triggered_send is never taken from the application.
    return 0;
}

void kvr_engine_config_derive_token_secrets(const kvr_config_t *config, kvr_token_secrets_t *out) {
    // Keeps the index inside the four slots even for a configuration that was not merged: an index
    // of 5 becomes 1.
    out->cur_index = config->cur_tk_index & 3;
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        // A merged configuration never holds more; clamp anyway so a raw one
        // cannot make the digest read past the slot.
        size_t n = config->tk_len_list[i];
        if (n > KVR_TOKEN_MAX_KEY_LEN) {
            n = KVR_TOKEN_MAX_KEY_LEN;
        }
        // A fresh digest state for each slot makes its secret depend on that slot's key alone.
        kvr_md5_t md5;
        kvr_md5_init(&md5);
        kvr_md5_update(&md5, config->token_key_list[i], n);
        kvr_md5_final(out->secret[i], &md5);
    }
}

bool kvr_engine_config_uses_default_token_key(const kvr_config_t *config) {
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        // The length is compared first, so a longer key that merely begins with the built-in text
        // does not match. One matching slot is enough, whether or not it is the current one.
        if (config->tk_len_list[i] == KVR_DEFAULT_TOKEN_KEY_LEN &&
            std::memcmp(config->token_key_list[i], KVR_DEFAULT_TOKEN_KEY, KVR_DEFAULT_TOKEN_KEY_LEN) == 0) {
            return true;
        }
    }
    return false;
}

kvr_int_t kvr_engine_get_default_config(kvr_config_t *config, kvr_engine_type_t engine_type) {
    if (config == nullptr) {
        return -KVR_EPARAM;
    }
    // Going through the merge instead of a plain assignment leaves manually_triggered_send as the
    // caller had it.
    return kvr_engine_config_merge(config, &kvr_engine_default_config(engine_type));
}
