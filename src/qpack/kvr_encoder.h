// QPACK encoder of one connection: turns header lists into field sections,
// deciding per field between the static table, the dynamic table, an
// insertion, a duplication or a literal, and tracks unacknowledged sections
// and blocked streams from the peer decoder's instructions.
#ifndef KVR_QPACK_ENCODER_H
#define KVR_QPACK_ENCODER_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/qpack/kvr_dtable.h"
#include "src/qpack/kvr_qpack_headers.h"

enum kvr_nv_ref_type_t : uint8_t {
    KVR_NV_REF_NONE = 0,
    KVR_NV_REF_NAME = 1,
    KVR_NV_REF_NAME_AND_VALUE = 2,
};

enum kvr_insert_type_t : uint8_t {
    KVR_INSERT_NONE = 0,
    KVR_INSERT_NAME = 1,
    KVR_INSERT_NAME_REF_VALUE = 2,
    KVR_INSERT_LITERAL_NAME_VALUE = 3,
};

struct kvr_hdr_enc_rule_t {
    const kvr_http_header_t *hdr;
    uint8_t ref_table; // 1 static, 0 dynamic
    uint8_t never;
    kvr_nv_ref_type_t ref;
    uint64_t index; // static index or absolute dynamic index
    kvr_hdr_type_t type;
    kvr_insert_type_t insertion;
};

struct kvr_encoder_unack_section_t {
    kvr_list_head_t head;
    uint64_t stream_id;
    uint64_t min_rep_index;
    uint64_t rqrd_insert_cnt;
};

struct kvr_encoder_blocked_stream_t {
    kvr_list_head_t head;
    uint64_t stream_id;
    uint64_t rqrd_insert_cnt;
};

struct kvr_encoder_t {
    kvr_dtable_t *dtable;
    size_t dtable_cap;
    size_t max_cap;     // the peer's maximum table capacity
    size_t max_entries; // max_cap / 32; nothing is inserted while 0
    bool max_set;
    kvr_list_head_t unack_list; // oldest first
    uint64_t min_unack_index;
    uint64_t krc;
    uint64_t max_blocked_stream;
    uint64_t blocked_stream_count;
    kvr_list_head_t blocked_list;
    kvr_log_t *log;
    size_t name_len_limit;
    size_t entry_size_limit;
    kvr_hdr_enc_rule_t *rules; // reused from section to section
    size_t rules_cap;
};

kvr_encoder_t *kvr_encoder_create(kvr_log_t *log);
void kvr_encoder_destroy(kvr_encoder_t *enc);

// Once; -KVR_QPACK_STATE_ERROR on a second call.
int kvr_encoder_set_max_dtable_cap(kvr_encoder_t *enc, size_t max_cap);
// The capacity is held to the peer's maximum.
int kvr_encoder_set_dtable_cap(kvr_encoder_t *enc, size_t cap);
void kvr_encoder_set_max_blocked_stream(kvr_encoder_t *enc, uint64_t n);

// Appends the field section of hdrs to efs and the encoder instructions it
// needs to ins. 0 or a negative code.
int kvr_encoder_enc_headers(kvr_encoder_t *enc, kvr_var_buf_t *efs, kvr_var_buf_t *ins, uint64_t stream_id,
                            const kvr_http_headers_t *hdrs);

int kvr_encoder_section_ack(kvr_encoder_t *enc, uint64_t stream_id);
int kvr_encoder_cancel_stream(kvr_encoder_t *enc, uint64_t stream_id);
int kvr_encoder_increase_known_rcvd_count(kvr_encoder_t *enc, uint64_t increment);
// 0 or -KVR_EMALLOC.
int kvr_encoder_add_blocked_stream(kvr_encoder_t *enc, uint64_t stream_id, uint64_t ricnt);

#endif
