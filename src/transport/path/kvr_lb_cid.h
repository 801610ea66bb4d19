// QUIC-LB connection-ID encryption: a server behind a load balancer hides
// the server ID in the connection-ID bytes after the first octet.
#ifndef KVR_TRANSPORT_PATH_LB_CID_H
#define KVR_TRANSPORT_PATH_LB_CID_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"

#define KVR_LB_CID_KEY_LEN 16
#define KVR_LB_CID_MAX_ENC_LEN 19
#define KVR_LB_BLOCK_LEN 16

// kvr_lb_cid_encryption with its messages going to log.
kvr_int_t kvr_lb_cid_encrypt(const uint8_t *cid_buf, uint8_t enc_len, uint8_t *out_buf, size_t out_buf_len,
                             const uint8_t *lb_cid_key, size_t lb_cid_key_len, kvr_log_t *log);

// One AES-128-ECB block: 0 or -671.
kvr_int_t kvr_cid_encryption_aes_128_ecb(const uint8_t plaintext[KVR_LB_BLOCK_LEN],
                                         uint8_t ciphertext[KVR_LB_BLOCK_LEN], const uint8_t key[KVR_LB_CID_KEY_LEN],
                                         kvr_log_t *log);

// The four-pass Feistel form for in_len 1..19 (except 16 in practice):
// 0, -611 for bad lengths, or an inner error.
kvr_int_t kvr_cid_encryption_four_pass(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                                       const uint8_t *key, size_t key_len, kvr_log_t *log);

// Four-pass building blocks. A plaintext of n bytes splits into two halves
// of 4n bits, each held in ceil(n/2) bytes: the left half is its first 4n
// bits (for odd n the low nibble of its last byte is zero), the right half
// its last 4n bits (for odd n the high nibble of its first byte is zero).

// The AES input for one pass: the half, zeros, then the plaintext length and
// the pass index in the last two bytes. 0 or -611 when the half is too long.
kvr_int_t kvr_lb_expand(const uint8_t *half, size_t half_len, uint8_t plaintext_len, uint8_t pass,
                        uint8_t out[KVR_LB_BLOCK_LEN]);
// out = in1 ^ in2 over the shortest of the three lengths.
void kvr_array_xor(const uint8_t *in1, size_t in1_len, const uint8_t *in2, size_t in2_len, uint8_t *out,
                   size_t out_len);

#endif
