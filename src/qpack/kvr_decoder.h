// QPACK decoder of one connection: keeps the decoder's dynamic table,
// applies the peer encoder's instructions and decodes field sections one
// line at a time, reporting sections that wait for insertions.
#ifndef KVR_QPACK_DECODER_H
#define KVR_QPACK_DECODER_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "src/common/kvr_log.h"
#include "src/qpack/kvr_dtable.h"
#include "src/qpack/kvr_qpack_headers.h"
#include "src/qpack/kvr_rep.h"

struct kvr_decoder_t {
    kvr_dtable_t *dtable;
    size_t max_ents; // local maximum table capacity / 32
    kvr_log_t *log;
    uint64_t max_field_section_size;
    kvr_var_buf_t *scratch; // names of Insert With Name Reference
};

kvr_decoder_t *kvr_decoder_create(kvr_log_t *log, size_t max_dtable_cap);
void kvr_decoder_destroy(kvr_decoder_t *dec);

// Consumes the prefix when it is not complete yet and at most one field
// line; when the line completes (ctx->state is then FINISH) fills
// headers->headers[headers->count], which the caller provides, its text in
// the list's storage.
// blocked is set when the section needs insertions not received yet.
// Returns the bytes consumed, -KVR_QPACK_DECODER_ERROR, or -KVR_ELIMIT
// when the section would pass max_field_section_size.
ssize_t kvr_decoder_dec_header(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, const uint8_t *buf, size_t len,
                               kvr_http_headers_t *headers, int *blocked);

int kvr_decoder_set_dtable_cap(kvr_decoder_t *dec, uint64_t cap);
int kvr_decoder_insert_name_ref(kvr_decoder_t *dec, uint8_t t, uint64_t nidx, const uint8_t *value, size_t vlen);
int kvr_decoder_insert_literal(kvr_decoder_t *dec, const uint8_t *name, size_t nlen, const uint8_t *value,
                               size_t vlen);
int kvr_decoder_duplicate(kvr_decoder_t *dec, uint64_t idx);
// Replaces name_buf's content with the name of static entry idx (t = 1) or
// dynamic entry idx (t = 0, absolute).
int kvr_decoder_name_index(kvr_decoder_t *dec, uint8_t t, uint64_t idx, kvr_var_buf_t *name_buf);
uint64_t kvr_decoder_get_insert_cnt(const kvr_decoder_t *dec);

#endif
