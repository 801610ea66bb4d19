// QPACK wire codecs: the field-section prefix, the five field-line
// representations, and the encoder- and decoder-stream instructions. Every
// reader is incremental (its state lives in a context, so input may be split
// anywhere); every writer appends one whole item to a variable buffer or
// nothing.
#ifndef KVR_QPACK_REP_H
#define KVR_QPACK_REP_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "src/qpack/kvr_prefixed.h"

enum kvr_rep_decode_state_t : uint8_t {
    KVR_REP_DECODE_STATE_RICNT = 0,
    KVR_REP_DECODE_STATE_BASE_SIGN = 1,
    KVR_REP_DECODE_STATE_BASE = 2,
    KVR_REP_DECODE_STATE_OPCODE = 3,
    KVR_REP_DECODE_STATE_INDEX = 4,
    KVR_REP_DECODE_STATE_NAME = 5,
    KVR_REP_DECODE_STATE_VALUE = 6,
    KVR_REP_DECODE_STATE_FINISH = 7,
};

enum kvr_rep_type_t : uint8_t {
    KVR_REP_TYPE_INDEXED = 0,
    KVR_REP_TYPE_POST_BASE_INDEXED = 1,
    KVR_REP_TYPE_NAME_REFERENCE = 2,
    KVR_REP_TYPE_POST_BASE_NAME_REFERENCE = 3,
    KVR_REP_TYPE_LITERAL = 4,
};

struct kvr_rep_ctx_t {
    kvr_rep_decode_state_t state;
    uint64_t stream_id;
    kvr_prefixed_int_t ric;  // value: the Required Insert Count once decoded
    uint8_t sign;
    kvr_prefixed_int_t base; // value: Base once the prefix is complete
    kvr_rep_type_t type;
    uint8_t never;
    uint8_t table; // 1 static, 0 dynamic
    kvr_prefixed_str_t name;
    kvr_prefixed_str_t value;
    kvr_prefixed_int_t index; // value: absolute (or static) index once the line is complete
    uint64_t section_size;    // name + value + 32 of every line produced so far
    uint8_t section_done;     // the section ended and was accounted for
};

enum kvr_ins_enc_stage_t : uint8_t {
    KVR_INS_ES_OPCODE = 0,
    KVR_INS_ES_CAPACITY = 1,
    KVR_INS_ES_STATE_INDEX = 2,
    KVR_INS_ES_STATE_NAME = 3,
    KVR_INS_ES_STATE_VALUE = 4,
    KVR_INS_ES_STATE_FINISH = 5,
};

enum kvr_ins_enc_type_t : uint8_t {
    KVR_INS_TYPE_ENC_SET_DTABLE_CAP = 0,
    KVR_INS_TYPE_ENC_INSERT_NAME_REF = 1,
    KVR_INS_TYPE_ENC_INSERT_LITERAL = 2,
    KVR_INS_TYPE_ENC_DUP = 3,
};

struct kvr_ins_enc_ctx_t {
    kvr_ins_enc_stage_t state;
    kvr_ins_enc_type_t type;
    uint8_t table;
    kvr_prefixed_int_t name_index; // also the Duplicate index
    kvr_prefixed_int_t capacity;
    kvr_prefixed_str_t name;
    kvr_prefixed_str_t value;
};

enum kvr_ins_dec_stage_t : uint8_t {
    KVR_INS_DS_STATE_OPCODE = 0,
    KVR_INS_DS_STATE_STREAM_ID = 1,
    KVR_INS_DS_STATE_INCREMENT = 2,
    KVR_INS_DS_STATE_FINISH = 3,
};

enum kvr_ins_dec_type_t : uint8_t {
    KVR_INS_TYPE_DEC_SECTION_ACK = 0,
    KVR_INS_TYPE_DEC_STREAM_CANCEL = 1,
    KVR_INS_TYPE_DEC_INSERT_CNT_INC = 2,
};

struct kvr_ins_dec_ctx_t {
    kvr_ins_dec_stage_t state;
    kvr_ins_dec_type_t type;
    kvr_prefixed_int_t stream_id;
    kvr_prefixed_int_t increment;
};

kvr_rep_ctx_t *kvr_rep_ctx_create(uint64_t stream_id);
void kvr_rep_ctx_free(kvr_rep_ctx_t *ctx);
// A new section.
void kvr_rep_ctx_clear(kvr_rep_ctx_t *ctx);
// The next line of the same section.
void kvr_rep_ctx_clear_rep(kvr_rep_ctx_t *ctx);
uint64_t kvr_rep_get_ric(const kvr_rep_ctx_t *ctx);
// The prefix has been read completely.
bool kvr_rep_prefix_done(const kvr_rep_ctx_t *ctx);

kvr_ins_enc_ctx_t *kvr_ins_encoder_ctx_create();
void kvr_ins_encoder_ctx_free(kvr_ins_enc_ctx_t *ctx);
kvr_ins_dec_ctx_t *kvr_ins_decoder_ctx_create();
void kvr_ins_decoder_ctx_free(kvr_ins_dec_ctx_t *ctx);

// Reads the prefix: Required Insert Count decoded against max_ents and the
// insert count icnt; a negative Base is refused. 0 or a negative code.
int kvr_rep_decode_prefix(kvr_rep_ctx_t *ctx, uint64_t max_ents, uint64_t icnt, kvr_reader &r);
ssize_t kvr_rep_decode_prefix(kvr_rep_ctx_t *ctx, uint64_t max_ents, uint64_t icnt, const uint8_t *buf, size_t len);

// Reads at most one field line; dynamic indexes become absolute and must lie
// below the Required Insert Count. 0 or a negative code.
int kvr_rep_decode_field_line(kvr_rep_ctx_t *ctx, kvr_reader &r);
ssize_t kvr_rep_decode_field_line(kvr_rep_ctx_t *ctx, const uint8_t *buf, size_t len);

// Read at most one instruction; a context left finished starts a new one.
// The encoder-side reader fails with -QPACK_ENCODER_STREAM_ERROR.
int kvr_ins_parse_encoder(kvr_reader &r, kvr_ins_enc_ctx_t *ctx);
ssize_t kvr_ins_parse_encoder(const uint8_t *buf, size_t len, kvr_ins_enc_ctx_t *ctx);
int kvr_ins_parse_decoder(kvr_reader &r, kvr_ins_dec_ctx_t *ctx);
ssize_t kvr_ins_parse_decoder(const uint8_t *buf, size_t len, kvr_ins_dec_ctx_t *ctx);

// Writers: 0, or -KVR_EMALLOC with nothing appended.
int kvr_rep_write_prefix(kvr_var_buf_t *buf, uint64_t max_ents, uint64_t ricnt, uint64_t base);
int kvr_rep_write_indexed(kvr_var_buf_t *buf, uint8_t t, uint64_t idx);
int kvr_rep_write_indexed_pb(kvr_var_buf_t *buf, uint64_t idx);
int kvr_rep_write_literal_with_name_ref(kvr_var_buf_t *buf, uint8_t n, uint8_t t, uint64_t nidx, size_t vlen,
                                        const uint8_t *value);
int kvr_rep_write_literal_with_pb_name_ref(kvr_var_buf_t *buf, uint8_t n, uint64_t nidx, size_t vlen,
                                           const uint8_t *value);
int kvr_rep_write_literal_name_value(kvr_var_buf_t *buf, uint8_t n, size_t nlen, const uint8_t *name, size_t vlen,
                                     const uint8_t *value);
int kvr_ins_write_set_dtable_cap(kvr_var_buf_t *buf, uint64_t capacity);
int kvr_ins_write_insert_name_ref(kvr_var_buf_t *buf, uint8_t t, uint64_t index, const uint8_t *value, size_t vlen);
int kvr_ins_write_insert_literal_name(kvr_var_buf_t *buf, const uint8_t *name, size_t nlen, const uint8_t *value,
                                      size_t vlen);
int kvr_ins_write_dup(kvr_var_buf_t *buf, uint64_t index);
int kvr_ins_write_section_ack(kvr_var_buf_t *buf, uint64_t stream_id);
int kvr_ins_write_stream_cancel(kvr_var_buf_t *buf, uint64_t stream_id);
int kvr_ins_write_icnt_increment(kvr_var_buf_t *buf, uint64_t increment);

#endif
