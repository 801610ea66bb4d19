// QPACK state of one HTTP/3 connection: the local encoder and decoder, the
// parsers of the peer's encoder and decoder streams, and the instructions
// the local side owes the peer. Streams are reached only through the two
// instruction callbacks of the connection.
#ifndef KVR_QPACK_H
#define KVR_QPACK_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "src/common/kvr_log.h"
#include "src/qpack/kvr_decoder.h"
#include "src/qpack/kvr_encoder.h"
#include "src/qpack/kvr_rep.h"

enum kvr_qpack_ins_type_t : uint8_t {
    KVR_INS_TYPE_ENCODER = 0, // the local encoder stream
    KVR_INS_TYPE_DECODER = 1, // the local decoder stream
};

// The buffer to append instructions of this type to.
typedef kvr_var_buf_t *(*kvr_qpack_get_buf_pt)(kvr_qpack_ins_type_t type, void *user_data);
// Sends what was appended; negative on failure.
typedef ssize_t (*kvr_qpack_write_ins_pt)(kvr_qpack_ins_type_t type, kvr_var_buf_t *buf, void *user_data);

struct kvr_qpack_ins_cb_t {
    kvr_qpack_get_buf_pt get_buf_cb;
    kvr_qpack_write_ins_pt write_ins_cb;
};

struct kvr_qpack_t {
    kvr_encoder_t *enc;
    kvr_decoder_t *dec;
    kvr_ins_dec_ctx_t *dctx; // the peer's decoder stream
    kvr_ins_enc_ctx_t *ectx; // the peer's encoder stream
    kvr_log_t *log;
    kvr_qpack_ins_cb_t ins_cb;
    void *user_data;
    uint64_t dec_max_cap;
    uint64_t enc_max_cap;
};

// NULL for a NULL ins_cb or when memory runs out.
kvr_qpack_t *kvr_qpack_create(uint64_t enc_max_cap, uint64_t dec_max_cap, kvr_log_t *log,
                              const kvr_qpack_ins_cb_t *ins_cb, void *user_data);
void kvr_qpack_destroy(kvr_qpack_t *qpk);

int kvr_qpack_set_enc_max_dtable_cap(kvr_qpack_t *qpk, uint64_t max_cap);
// Changes the encoder's capacity and tells the peer with Set Dynamic Table
// Capacity.
int kvr_qpack_set_dtable_cap(kvr_qpack_t *qpk, uint64_t cap);
int kvr_qpack_set_max_blocked_stream(kvr_qpack_t *qpk, uint64_t max_blocked_stream);
// The local max_field_section_size, enforced while sections are decoded.
void kvr_qpack_set_max_field_section_size(kvr_qpack_t *qpk, uint64_t size);
uint64_t kvr_qpack_get_dec_insert_count(const kvr_qpack_t *qpk);

// The peer's encoder or decoder stream bytes: all consumed, or a negative code.
ssize_t kvr_qpack_process_encoder(kvr_qpack_t *qpk, const uint8_t *data, size_t len);
ssize_t kvr_qpack_process_decoder(kvr_qpack_t *qpk, const uint8_t *data, size_t len);

// Encodes headers into the field-section buffer data; the encoder
// instructions go out first through the callbacks.
int kvr_qpack_enc_headers(kvr_qpack_t *qpk, uint64_t stream_id, const kvr_http_headers_t *headers,
                          kvr_var_buf_t *data);

// Decodes field lines of one section; fin tells this piece ends it. Returns
// the bytes consumed (fewer than len only when blocked is set) or a negative
// code; a section that ends inside its prefix or a line is an error.
ssize_t kvr_qpack_dec_headers(kvr_qpack_t *qpk, kvr_rep_ctx_t *req_ctx, const uint8_t *data, size_t len,
                              kvr_http_headers_t *headers, bool fin, int *blocked);

// For a stream reset or abandoned before its section was complete: emits
// Stream Cancellation unless the section is known not to use the dynamic
// table, so the peer's encoder releases what the section pinned.
int kvr_qpack_cancel_stream(kvr_qpack_t *qpk, kvr_rep_ctx_t *req_ctx);

kvr_rep_ctx_t *kvr_qpack_create_req_ctx(uint64_t stream_id);
void kvr_qpack_clear_req_ctx(kvr_rep_ctx_t *ctx);
void kvr_qpack_destroy_req_ctx(kvr_rep_ctx_t *ctx);
uint64_t kvr_qpack_get_req_rqrd_insert_cnt(const kvr_rep_ctx_t *ctx);

bool kvr_qpack_field_name_has_uppercase(const unsigned char *name, size_t name_len);

#endif
