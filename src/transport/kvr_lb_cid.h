// QUIC-LB connection-ID encryption: a server behind a load balancer hides
// the server ID in the connection-ID bytes after the first octet.
#ifndef KVR_TRANSPORT_LB_CID_H
#define KVR_TRANSPORT_LB_CID_H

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

// Bit operations on 16-byte blocks, bits counted from the most significant
// bit of byte 0. Halves of a four-pass plaintext are held in ceil(bits/8)
// bytes: the left half left-aligned, the right half right-aligned.

// The first cut_len bits of buf, left-aligned in out (the rest zero).
kvr_int_t kvr_truncate_right(const uint8_t buf[KVR_LB_BLOCK_LEN], size_t cut_len, uint8_t out[KVR_LB_BLOCK_LEN],
                             kvr_log_t *log);
// The last cut_len bits of buf, right-aligned in the first ceil(cut_len/8)
// bytes of out (the rest zero).
kvr_int_t kvr_truncate_left(const uint8_t buf[KVR_LB_BLOCK_LEN], size_t cut_len, uint8_t out[KVR_LB_BLOCK_LEN],
                            kvr_log_t *log);
// The pass index in the first byte and the half in the last half_len bytes
// (a right half); zeros between. 0 or -611 when the half is too long.
kvr_int_t kvr_expand_left(const uint8_t *half, size_t half_len, uint8_t pass, uint8_t out[KVR_LB_BLOCK_LEN]);
// The half in the first half_len bytes (a left half) and the pass index in
// the last byte; zeros between. 0 or -611.
kvr_int_t kvr_expand_right(const uint8_t *half, size_t half_len, uint8_t pass, uint8_t out[KVR_LB_BLOCK_LEN]);
// out = in1 ^ in2 over the shortest of the three lengths.
void kvr_array_xor(const uint8_t *in1, size_t in1_len, const uint8_t *in2, size_t in2_len, uint8_t *out,
                   size_t out_len);

#endif
