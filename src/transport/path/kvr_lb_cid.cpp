/*
 * Encrypts the bytes of a connection ID that follow its first octet with AES-128, keeping their
 * length. kvr_lb_cid_encrypt checks the arguments and picks the cipher by length: a 16-byte body
 * takes a single AES block, other lengths up to 19 take a four-round Feistel network whose round
 * function is AES over an expanded half. Each call sets up its own key schedule and clears it on
 * return, so calls share no state. An inner error is logged, then replaced by one common code for
 * the caller.
 */
#include "src/transport/path/kvr_lb_cid.h"
#include "src/transport/engine/kvr_engine.h"

#include <cstring>

#include "src/tls/kvr_aes_ecb.h"
#include "src/transport/path/kvr_cid.h"

namespace {

// The destructor runs on every return, early errors included, so the expanded key does not stay
// behind on the stack.
struct aes_key_guard {
    kvr_aes_ecb_t k;
    ~aes_key_guard() { kvr_aes_ecb_clear(&k); }
};

enum class half_side { left, right };

// One Feistel pass: target ^= the first half_len bytes of
// AES(expand(source, pass)), masked to the target half's nibbles.
void four_pass_round(const kvr_aes_ecb_t *k, const uint8_t *source, uint8_t *target, size_t half_len,
                     uint8_t plaintext_len, uint8_t pass, half_side side) {
    uint8_t block[KVR_LB_BLOCK_LEN];
    uint8_t mask[KVR_LB_BLOCK_LEN];
    // The result can go unchecked: the longest input is 19 bytes, so a half has at most 10 and
    // fits the 14 that kvr_lb_expand accepts.
    kvr_lb_expand(source, half_len, plaintext_len, pass, block);
    kvr_aes_ecb_encrypt_block(k, block, mask);
    // With an odd length both halves hold the middle byte, the left owning its high nibble and the
    // right its low one. Masking keeps the foreign nibble zero; otherwise it would enter the next
    // round's AES input.
    if (plaintext_len % 2 != 0) {
        if (side == half_side::left) {
            mask[half_len - 1] &= 0xf0;
        } else {
            mask[0] &= 0x0f;
        }
    }
    kvr_array_xor(target, half_len, mask, half_len, target, half_len);
}

}  // namespace

kvr_int_t kvr_lb_expand(const uint8_t *half, size_t half_len, uint8_t plaintext_len, uint8_t pass,
                        uint8_t out[KVR_LB_BLOCK_LEN]) {
    if (half_len > KVR_LB_BLOCK_LEN - 2) {
        return -KVR_EPARAM;
    }
    std::memset(out, 0, KVR_LB_BLOCK_LEN);
    std::memcpy(out, half, half_len);
    // Length and pass index make the AES input differ from round to round even when two halves
    // hold the same bytes.
    out[KVR_LB_BLOCK_LEN - 2] = plaintext_len;
    out[KVR_LB_BLOCK_LEN - 1] = pass;
    return 0;
}

// Each byte is read before the same index is written, so out may be one of the inputs, as it is in
// four_pass_round.
void kvr_array_xor(const uint8_t *in1, size_t in1_len, const uint8_t *in2, size_t in2_len, uint8_t *out,
                   size_t out_len) {
    size_t n = in1_len < in2_len ? in1_len : in2_len;
    n = n < out_len ? n : out_len;
    for (size_t i = 0; i < n; i++) {
        out[i] = in1[i] ^ in2[i];
    }
}

kvr_int_t kvr_cid_encryption_aes_128_ecb(const uint8_t plaintext[KVR_LB_BLOCK_LEN],
                                         uint8_t ciphertext[KVR_LB_BLOCK_LEN], const uint8_t key[KVR_LB_CID_KEY_LEN],
                                         kvr_log_t *log) {
    aes_key_guard g;
    if (kvr_aes_ecb_init(&g.k, key, KVR_LB_CID_KEY_LEN) != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|lb-cid encryption error|lb-cid aes_128_ecb encryption init error|");
        return -KVR_EENCRYPT_AES_128_ECB;
    }
    kvr_aes_ecb_encrypt_block(&g.k, plaintext, ciphertext);
    return 0;
}

// A four-round Feistel network over the two halves; odd passes change the
// right half from the left, even passes the left from the right.
kvr_int_t kvr_cid_encryption_four_pass(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                                       const uint8_t *key, size_t key_len, kvr_log_t *log) {
    if (in == nullptr || out == nullptr || in_len == 0 || in_len > KVR_LB_CID_MAX_ENC_LEN || out_len < in_len) {
        kvr_log(log, KVR_LOG_ERROR,
                "|lb-cid encryption error|lb-cid four-pass encryption parameter in_lengtn illegal(expect > 0 && <= "
                "19)|");
        return -KVR_EPARAM;
    }
    if (key == nullptr || key_len != KVR_LB_CID_KEY_LEN) {
        return -KVR_EPARAM;
    }
    aes_key_guard g;
    if (kvr_aes_ecb_init(&g.k, key, key_len) != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|lb-cid generate|lb-cid four-pass encryption first-pass aes encryption error|%d|",
                -KVR_EENCRYPT_AES_128_ECB);
        return -KVR_EENCRYPT_AES_128_ECB;
    }

    const auto n = static_cast<uint8_t>(in_len);
    // Rounding up gives the shared byte to both halves. For in_len 7, half_len is 4: left takes
    // bytes 0 to 3, right takes bytes 3 to 6.
    const size_t half_len = (in_len + 1) / 2;
    uint8_t left[KVR_LB_BLOCK_LEN] = {};
    uint8_t right[KVR_LB_BLOCK_LEN] = {};
    // Both halves are copied before out is written, so out may be the same buffer as in.
    std::memcpy(left, in, half_len);
    std::memcpy(right, in + in_len / 2, half_len);
    if (in_len % 2 != 0) {
        left[half_len - 1] &= 0xf0;
        right[0] &= 0x0f;
    }

    // Each pass reads the half the previous one changed, so the order is part of the format. As
    // every pass is an XOR, running passes 4 to 1 undoes them.
    four_pass_round(&g.k, left, right, half_len, n, 1, half_side::right);
    four_pass_round(&g.k, right, left, half_len, n, 2, half_side::left);
    four_pass_round(&g.k, left, right, half_len, n, 3, half_side::right);
    four_pass_round(&g.k, right, left, half_len, n, 4, half_side::left);

    // Join the halves; for odd lengths they meet in the middle byte.
    std::memcpy(out, left, half_len);
    std::memcpy(out + in_len / 2, right, half_len);
    if (in_len % 2 != 0) {
        // The second copy overwrote the left half's nibble in the shared byte. With 0xa0 at the
        // end of left and 0x07 at the start of right, the byte becomes 0xa7.
        out[half_len - 1] = static_cast<uint8_t>((left[half_len - 1] & 0xf0) | (right[0] & 0x0f));
    }
    return 0;
}

kvr_int_t kvr_lb_cid_encrypt(const uint8_t *cid_buf, uint8_t enc_len, uint8_t *out_buf, size_t out_buf_len,
                             const uint8_t *lb_cid_key, size_t lb_cid_key_len, kvr_log_t *log) {
    if (enc_len > KVR_LB_CID_MAX_ENC_LEN) {
        kvr_log(log, KVR_LOG_ERROR, "|lb-cid encryption error|parameter enc_len illegal(expect <= 19)|");
        return -KVR_EPARAM;
    }
    if (lb_cid_key == nullptr || lb_cid_key_len != KVR_LB_CID_KEY_LEN) {
        kvr_log(log, KVR_LOG_ERROR, "|lb-cid encryption error|parameter lb_cid_key illegal(expect = 16)|");
        return -KVR_EPARAM;
    }
    // The extra byte is the first octet, which is skipped on both sides: out_buf[0] is not
    // written, so the caller has to fill it.
    if (cid_buf == nullptr || out_buf == nullptr || out_buf_len < size_t{enc_len} + 1) {
        kvr_log(log, KVR_LOG_ERROR,
                "|lb-cid encryption error|parameter out_buf_len illegal(expect no less than cid_buf_len)|");
        return -KVR_EPARAM;
    }

    kvr_int_t ret;
    if (enc_len == KVR_LB_BLOCK_LEN) {
        ret = kvr_cid_encryption_aes_128_ecb(cid_buf + 1, out_buf + 1, lb_cid_key, log);
        if (ret != 0) {
            kvr_log(log, KVR_LOG_ERROR, "|lb-cid aes_128_ecb encryption error|%d|", ret);
            return -KVR_EENCRYPT_LB_CID;
        }
    } else {
        // An enc_len of 0 passes the checks above and is refused in this call, so it comes back as
        // -KVR_EENCRYPT_LB_CID and not as -KVR_EPARAM.
        ret = kvr_cid_encryption_four_pass(cid_buf + 1, enc_len, out_buf + 1, out_buf_len - 1, lb_cid_key,
                                           lb_cid_key_len, log);
        if (ret != 0) {
            kvr_log(log, KVR_LOG_ERROR, "|lb-cid four-pass encryption error|%d|", ret);
            return -KVR_EENCRYPT_LB_CID;
        }
    }

    if (log != nullptr && log->log_level >= KVR_LOG_INFO) {
        kvr_cid_t ori{}, enc{};
        kvr_cid_set(&ori, cid_buf, enc_len);
        kvr_cid_set(&enc, out_buf, enc_len);
        char ori_str[KVR_CID_STR_LEN];
        char enc_str[KVR_CID_STR_LEN];
        kvr_log(log, KVR_LOG_INFO, "|lb cid encrypted|ori:%s|new:%s|", kvr_cid_hex(&ori, ori_str),
                kvr_cid_hex(&enc, enc_str));
    }
    return 0;
}

kvr_int_t kvr_lb_cid_encryption(const uint8_t *cid_buf, uint8_t enc_len, uint8_t *out_buf, size_t out_buf_len,
                                const uint8_t *lb_cid_key, size_t lb_cid_key_len, kvr_engine_t *engine) {
    return kvr_lb_cid_encrypt(cid_buf, enc_len, out_buf, out_buf_len, lb_cid_key, lb_cid_key_len,
                              engine != nullptr ? engine->log : nullptr);
}
