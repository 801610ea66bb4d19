// Static Huffman code of HPACK/QPACK string literals (RFC 7541 Appendix B):
// encoding, and an incremental decoder that walks four bits per step so input
// may arrive in pieces and the output may fill before the input ends.
#ifndef KVR_COMMON_UTILS_HUFFMAN_HUFFMAN_H
#define KVR_COMMON_UTILS_HUFFMAN_HUFFMAN_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct kvr_huffman_enc_code_t {
    uint32_t bits; // code length
    uint32_t lsb;  // the code, right-aligned
};

enum kvr_huffman_dec_flag_t : uint8_t {
    KVR_HUFFMAN_END = 1,  // the state reached may end the string
    KVR_HUFFMAN_SYM = 2,  // this step emits sym
    KVR_HUFFMAN_FAIL = 4, // the input holds the EOS code
};

struct kvr_huffman_dec_code_t {
    uint8_t state; // next state
    uint8_t flags; // kvr_huffman_dec_flag_t bits
    uint8_t sym;
};

struct kvr_huffman_dec_ctx {
    uint8_t state;
    uint8_t end;
    uint8_t high_bits; // 1 when the next nibble is the high half of a byte
    uint8_t pre_state; // the state before the last step
    uint8_t bit;       // the last nibble
};

size_t kvr_huffman_enc_len(const unsigned char *src, size_t len);

// Writes the codes MSB first and pads the last byte with 1 bits; the caller
// provides kvr_huffman_enc_len(src, srclen) bytes. Returns the end written.
unsigned char *kvr_huffman_enc(unsigned char *dest, const unsigned char *src, size_t srclen);

// An empty string is complete.
void kvr_huffman_dec_ctx_init(kvr_huffman_dec_ctx *ctx);

// Decodes into at most dstlen bytes, *write tells how many. Returns the source
// bytes consumed; a byte whose high nibble was decoded before the output
// filled is not counted and resumes with its low nibble on the next call.
// -KVR_QPACK_HUFFMAN_DEC_ERROR when the input holds EOS,
// -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR when fin is set, the whole source is
// consumed and the string does not end on valid padding.
ssize_t kvr_huffman_dec(kvr_huffman_dec_ctx *ctx, unsigned char *dest, size_t dstlen, const unsigned char *src,
                        size_t srclen, int fin, size_t *write);

#endif
