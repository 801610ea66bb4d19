/*
 * Seals a peer address and an expiry time into a token, and later opens such a token to decide
 * whether the peer may be taken as having validated its address. Writer and checker meet only in
 * the byte layout and the engine's secret list, so a change to either must be made on both sides.
 * The writer notes the secret's index in the clear flags byte, and the checker reads it back to
 * pick the same secret. The checker reports through its return value and through flags on the
 * connection.
 */
#include "src/transport/conn/kvr_token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_crypto.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

// The capacity test comes before the first write to token, so -KVR_ENOBUF leaves the buffer
// untouched. token_len is updated only on success; after a later failure the buffer may be partly
// written.
kvr_int_t kvr_conn_generate_and_encrypt_token(kvr_connection_t *conn, unsigned char *token, size_t *token_len,
                                              uint32_t expire_be) {
    const kvr_engine_t *engine = conn->engine;
    if (engine == nullptr) {
        return -KVR_ENULLPTR;
    }
    const auto *sa = reinterpret_cast<const struct sockaddr *>(conn->peer_addr);
    // Anything that is not IPv4 is taken as IPv6.
    const bool v6 = sa->sa_family != AF_INET;
    // The index has to fit in the two low flag bits, because the checker recovers it with a mask
    // of 0x3.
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
    // Copied byte for byte, so the caller must already have applied htonl, as kvr_conn_gen_token
    // does.
    std::memcpy(plain + plain_len, &expire_be, 4);
    plain_len += 4;

    const size_t need = v6 ? KVR_TOKEN_LEN_V6 : KVR_TOKEN_LEN_V4;
    if (*token_len < need) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|generate token length invalid|");
        return -KVR_ENOBUF;
    }
    // A secret seals many tokens, and GCM must not see the same IV twice under one key, so each
    // token draws a new one.
    if (kvr_crypto_random_bytes(token, KVR_TOKEN_IV_LEN) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|generate iv error|");
        return -KVR_TLS_INTERNAL;
    }
    // Secret 2 with an IPv6 peer gives 0x82; with an IPv4 peer, 0x02.
    token[KVR_TOKEN_IV_LEN] = static_cast<uint8_t>(index | (v6 ? KVR_TOKEN_FLAG_IPV6 : 0));

    unsigned char *sealed = token + KVR_TOKEN_IV_LEN + 1;
    size_t sealed_len = 0;
    // The output room is 37 - 13 = 24 bytes for IPv4 and 49 - 13 = 36 for IPv6, exactly the 8 or
    // 20 byte body plus the 16-byte tag.
    const kvr_int_t ret = kvr_crypto_token_seal(engine->token_secret_list[index], KVR_TOKEN_SECRET_LEN, token,
                                                KVR_TOKEN_IV_LEN, plain, plain_len, sealed,
                                                need - KVR_TOKEN_IV_LEN - 1, &sealed_len);
    // Wiped before ret is examined, so the error returns below are covered as well.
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

namespace {

bool token_decrypt_error(kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_WARN, "|token decrypt error|");
    return false;
}

}  // namespace

// Lengths are checked first, then the seal, the address and the expiry. The connection's flags
// change only after all of these have passed.
bool kvr_conn_check_token(kvr_connection_t *conn, const unsigned char *token, size_t token_len) {
    if (token_len > KVR_MAX_TOKEN_LEN) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|%ud exceed KVR_MAX_TOKEN_LEN|", static_cast<uint32_t>(token_len));
        return false;
    }
    if (token_len == 0 || token == nullptr) {
        kvr_log(conn->log, KVR_LOG_INFO, "|token empty|");
        return false;
    }
    // Only a floor that guarantees the 13 bytes of IV and flags. Lengths from 30 to 36 get past it
    // and fail the exact comparison further down.
    if (token_len < KVR_TOKEN_MIN_LEN) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|token length too small|%ud|", static_cast<uint32_t>(token_len));
        return token_decrypt_error(conn);
    }
    const kvr_engine_t *engine = conn->engine;
    kvr_reader r(token, token_len);
    const unsigned char *iv = nullptr;
    uint8_t flags = 0;
    if (!r.bytes(iv, KVR_TOKEN_IV_LEN) || !r.u8(flags)) {
        return token_decrypt_error(conn);
    }
    const bool v6 = (flags & KVR_TOKEN_FLAG_IPV6) != 0;
    const size_t addr_len = v6 ? 16 : 4;
    // Only the two lengths this server writes can be its tokens; checked
    // before decryption, so the plaintext always fits its buffer.
    if (token_len != (v6 ? KVR_TOKEN_LEN_V6 : KVR_TOKEN_LEN_V4)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|token_len error|token_len:%ui|", static_cast<uint64_t>(token_len));
        return false;
    }
    const unsigned char *sealed = nullptr;
    const size_t sealed_len = r.remaining();
    if (!r.bytes(sealed, sealed_len)) {
        return token_decrypt_error(conn);
    }
    uint8_t plain[16 + 4];
    size_t plain_len = 0;
    // The mask drops the IPv6 mark and the other bits, leaving 0 to 3 as the array index.
    const uint8_t index = flags & 0x3;
    // The length test backs the reads that follow: 8 bytes are needed for IPv4 and 20 for IPv6.
    if (kvr_crypto_token_open(engine->token_secret_list[index], KVR_TOKEN_SECRET_LEN, iv, KVR_TOKEN_IV_LEN, sealed,
                              sealed_len, plain, sizeof plain, &plain_len) != 0 ||
        plain_len != addr_len + 4) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|EVP_DecryptFinal_ex failed|");
        kvr_crypto_cleanse(plain, sizeof plain);
        return token_decrypt_error(conn);
    }

    const auto *sa = reinterpret_cast<const struct sockaddr *>(conn->peer_addr);
    const bool peer_v6 = sa->sa_family != AF_INET;
    // Starting from the family match means the memcmp below is skipped when the peer's address
    // structure is of the other kind.
    bool same = peer_v6 == v6;
    if (v6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(conn->peer_addr);
        same = same && std::memcmp(plain, &in6->sin6_addr, 16) == 0;
        if (!same) {
            kvr_log(conn->log, KVR_LOG_WARN, "|ipv6 not match|");
        }
    } else {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(conn->peer_addr);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|peer_addr:%s|", kvr_conn_addr_str(conn));
        same = same && std::memcmp(plain, &in4->sin_addr, 4) == 0;
        if (!same) {
            char text[INET_ADDRSTRLEN] = "";
            // Prints the address sealed in the token, not the peer's, so the log shows what the
            // token was issued for.
            inet_ntop(AF_INET, plain, text, sizeof text);
            kvr_log(conn->log, KVR_LOG_INFO, "|ipv4 not match|token_addr:%s|", text);
        }
    }
    uint32_t expire = 0;
    // The opened body always holds the expiry behind the address.
    const bool have_expiry = kvr_reader(plain + addr_len, 4).u32(expire);
    // Must follow the last use of plain, and comes before the returns below so that they leave no
    // plaintext behind.
    kvr_crypto_cleanse(plain, sizeof plain);
    if (!same || !have_expiry) {
        return false;
    }
    // Wall-clock seconds, as the tokens were written.
    const uint64_t now = kvr_realtime_timestamp() / 1000000;
    // An expiry equal to now still passes. This test also keeps the unsigned subtraction below
    // from wrapping.
    if (expire < now) {
        kvr_log(conn->log, KVR_LOG_INFO, "|token_expire|expire:%ud|now:%ui|", expire, now);
        return false;
    }
    const uint64_t delta = expire - now;
    // A 7-day token used after 4 days has 259200 seconds left and is flagged. A Retry token, with
    // at most 5 seconds, is flagged whenever it passes.
    if (delta <= KVR_TOKEN_REFRESH_S) {
        conn->conn_flag |= KVR_CONN_FLAG_UPDATE_NEW_TOKEN;
        kvr_log(conn->log, KVR_LOG_DEBUG, "|new token|expire:%ud|now:%ui|delta:%ud|", expire, now,
                static_cast<uint32_t>(delta));
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|pass|");
    conn->conn_flag |= KVR_CONN_FLAG_TOKEN_OK;
    return true;
}
