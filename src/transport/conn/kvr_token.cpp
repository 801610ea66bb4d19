#include "src/transport/conn/kvr_token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_crypto.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

kvr_int_t kvr_conn_generate_and_encrypt_token(kvr_connection_t *conn, unsigned char *token, size_t *token_len,
                                              uint32_t expire_be) {
    const kvr_engine_t *engine = conn->engine;
    if (engine == nullptr) {
        return -KVR_ENULLPTR;
    }
    const auto *sa = reinterpret_cast<const struct sockaddr *>(conn->peer_addr);
    // Anything that is not IPv4 is taken as IPv6.
    const bool v6 = sa->sa_family != AF_INET;
    const uint8_t index = engine->cur_ts_index % KVR_TOKEN_KEY_SLOTS;

    // Address then expiry: the part that is sealed.
    uint8_t plain[16 + 4];
    size_t plain_len;
    if (v6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(conn->peer_addr);
        std::memcpy(plain, &in6->sin6_addr, 16);
        plain_len = 16;
    } else {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(conn->peer_addr);
        std::memcpy(plain, &in4->sin_addr, 4);
        plain_len = 4;
    }
    std::memcpy(plain + plain_len, &expire_be, 4);
    plain_len += 4;

    const size_t need = v6 ? KVR_TOKEN_LEN_V6 : KVR_TOKEN_LEN_V4;
    if (*token_len < need) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|generate token length invalid|");
        return -KVR_ENOBUF;
    }
    if (kvr_crypto_random_bytes(token, KVR_TOKEN_IV_LEN) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|generate iv error|");
        return -KVR_TLS_INTERNAL;
    }
    token[KVR_TOKEN_IV_LEN] = static_cast<uint8_t>(index | (v6 ? KVR_TOKEN_FLAG_IPV6 : 0));

    unsigned char *sealed = token + KVR_TOKEN_IV_LEN + 1;
    size_t sealed_len = 0;
    const kvr_int_t ret = kvr_crypto_token_seal(engine->token_secret_list[index], KVR_TOKEN_SECRET_LEN, token,
                                                KVR_TOKEN_IV_LEN, plain, plain_len, sealed,
                                                need - KVR_TOKEN_IV_LEN - 1, &sealed_len);
    kvr_crypto_cleanse(plain, sizeof plain);
    if (ret == -KVR_TLS_INVALID_ARGUMENT) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|create evp_cipher_ctx error|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|EVP_EncryptUpdate error|");
        return -KVR_TLS_ENCRYPT_DATA_ERROR;
    }
    if (sealed_len != plain_len + KVR_TOKEN_TAG_LEN) {
        return -KVR_TLS_ENCRYPT_DATA_ERROR;
    }
    *token_len = need;
    return 0;
}

kvr_int_t kvr_conn_gen_token(kvr_connection_t *conn, unsigned char *token, size_t *token_len) {
    // Wall-clock seconds: the token must still read right after a restart and
    // on the other servers that share the token keys.
    const uint64_t now_s = kvr_realtime_timestamp() / 1000000;
    const uint32_t expire = static_cast<uint32_t>(now_s + KVR_NEW_TOKEN_LIFETIME_S);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|expire:%ud|", expire);
    return kvr_conn_generate_and_encrypt_token(conn, token, token_len, htonl(expire));
}
