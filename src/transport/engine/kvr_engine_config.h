// Engine configuration: the built-in client and server defaults, the merge
// of an application configuration over them, and the token secrets a server
// derives from its token keys.
#ifndef KVR_TRANSPORT_ENGINE_ENGINE_CONFIG_H
#define KVR_TRANSPORT_ENGINE_ENGINE_CONFIG_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

// The key every empty token-key slot holds. A build setting: define
// KVR_DEFAULT_TOKEN_KEY to a 15-character string literal to change it.
// Anyone who knows it can mint address-validation tokens, so servers should
// configure their own keys.
#ifndef KVR_DEFAULT_TOKEN_KEY
#define KVR_DEFAULT_TOKEN_KEY "kavri-token-key"
#endif
inline constexpr size_t KVR_DEFAULT_TOKEN_KEY_LEN = 15;
static_assert(sizeof(KVR_DEFAULT_TOKEN_KEY) - 1 == KVR_DEFAULT_TOKEN_KEY_LEN,
              "the default token key is 15 bytes");

inline constexpr uint32_t KVR_DEFAULT_HASH_CONFLICT_THRESHOLD = 50;
inline constexpr size_t KVR_TOKEN_SECRET_LEN = 16;

// The built-in defaults of an engine type (server 0, client any other).
const kvr_config_t &kvr_engine_default_config(kvr_engine_type_t engine_type);

// Merges src over dst member by member, each by its own rule. Stops with -KVR_EPARAM
// at the first invalid member (more than 64 versions, a connection-ID length
// over 20, a token-key index over 3), leaving the members merged before it.
kvr_int_t kvr_engine_config_merge(kvr_config_t *dst, const kvr_config_t *src);

// Token secrets of a server: MD5 of each slot's key, and the slot new
// tokens use.
struct kvr_token_secrets_t {
    uint8_t secret[KVR_TOKEN_KEY_SLOTS][KVR_TOKEN_SECRET_LEN];
    uint8_t cur_index;
};
void kvr_engine_config_derive_token_secrets(const kvr_config_t *config, kvr_token_secrets_t *out);

// Whether any token-key slot holds the built-in key.
bool kvr_engine_config_uses_default_token_key(const kvr_config_t *config);

#endif
