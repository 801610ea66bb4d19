// Address-validation tokens: the server seals the client's address and an
// expiry time under one of the engine's token secrets; only it can open them.
//
// Layout: 12-byte random IV | flags | AES-128-GCM(address, 32-bit expiry) |
// 16-byte tag. Flags bits 0-1 pick the secret, bit 7 marks an IPv6 address.
#ifndef KVR_TRANSPORT_CONN_TOKEN_H
#define KVR_TRANSPORT_CONN_TOKEN_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t KVR_TOKEN_IV_LEN = 12;
inline constexpr size_t KVR_TOKEN_TAG_LEN = 16;
inline constexpr uint8_t KVR_TOKEN_FLAG_IPV6 = 0x80;
inline constexpr size_t KVR_TOKEN_LEN_V4 = KVR_TOKEN_IV_LEN + 1 + 4 + 4 + KVR_TOKEN_TAG_LEN;    // 37
inline constexpr size_t KVR_TOKEN_LEN_V6 = KVR_TOKEN_IV_LEN + 1 + 16 + 4 + KVR_TOKEN_TAG_LEN;   // 49
// A NEW_TOKEN token lives 7 days, a Retry token 5 seconds; a token with
// at most 3.5 days left is replaced by a fresh NEW_TOKEN.
inline constexpr uint32_t KVR_NEW_TOKEN_LIFETIME_S = 604800;
inline constexpr uint32_t KVR_RETRY_TOKEN_LIFETIME_S = 5;
inline constexpr uint32_t KVR_TOKEN_REFRESH_S = 302400;
inline constexpr size_t KVR_TOKEN_MIN_LEN = 30;

// A token for the connection's peer address. token_len: capacity in, length
// out. expire_be: expiry in whole seconds of the real-time clock, already in
// network order. 0; -KVR_ENOBUF (capacity too small), -KVR_ENULLPTR
// (no engine), a -KVR_TLS_* code (random or cipher failure).
kvr_int_t kvr_conn_generate_and_encrypt_token(kvr_connection_t *conn, unsigned char *token, size_t *token_len,
                                              uint32_t expire_be);
// A NEW_TOKEN token, valid for KVR_NEW_TOKEN_LIFETIME_S from now.
kvr_int_t kvr_conn_gen_token(kvr_connection_t *conn, unsigned char *token, size_t *token_len);

// Validates a token the client presented on the connection's peer address
// against the real-time clock: true when valid (TOKEN_OK set, and
// UPDATE_NEW_TOKEN when it is due for replacement).
bool kvr_conn_check_token(kvr_connection_t *conn, const unsigned char *token, size_t token_len);

#endif
