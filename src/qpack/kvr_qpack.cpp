/*
 * Drives the QPACK traffic of one connection in both directions. Bytes from the peer's encoder
 * stream are parsed one instruction at a time into a context that survives between calls, applied
 * to the decoder's table, and answered with an insert count increment; bytes from the peer's
 * decoder stream update the local encoder in the same way. Field sections pass through the encoder
 * or decoder, with a per-stream context holding a half-read section. Outgoing instructions are
 * appended to a buffer obtained from one callback and sent by the other, so both callbacks must be
 * set before anything else works.
 */
#include "src/qpack/kvr_qpack.h"

#include <algorithm>

namespace {

// Appends one instruction through fill and sends it on the stream of type.
template <typename Fill>
int send_ins(kvr_qpack_t *qpk, kvr_qpack_ins_type_t type, Fill fill) {
    // The buffer is asked for on each send rather than kept, and the write callback runs only
    // after fill has succeeded. A failing fill therefore sends nothing and its code reaches the
    // caller unchanged.
    kvr_var_buf_t *buf = qpk->ins_cb.get_buf_cb(type, qpk->user_data);
    if (buf == nullptr) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|get encoder instruction error|");
        return -KVR_ENOBUF;
    }
    int ret = fill(buf);
    if (ret != 0) {
        return ret;
    }
    const ssize_t n = qpk->ins_cb.write_ins_cb(type, buf, qpk->user_data);
    if (n < 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|%s instruction callback error|ret:%z|",
                type == KVR_INS_TYPE_ENCODER ? "encoder" : "decoder", n);
        // The callback returns ssize_t but this function returns int, so a code below INT32_MIN is
        // clamped. Plain truncation could turn a failure into zero or a positive number.
        return n < INT32_MIN ? INT32_MIN : static_cast<int>(n);
    }
    return 0;
}

} // namespace

// The callback pair is copied, so ins_cb need not outlive the call, while log and user_data are
// kept as plain pointers and are not released by the destroy function.
kvr_qpack_t *kvr_qpack_create(uint64_t enc_max_cap, uint64_t dec_max_cap, kvr_log_t *log,
                              const kvr_qpack_ins_cb_t *ins_cb, void *user_data) {
    if (ins_cb == nullptr || ins_cb->get_buf_cb == nullptr || ins_cb->write_ins_cb == nullptr) {
        return nullptr;
    }
    auto *qpk = static_cast<kvr_qpack_t *>(kvr_calloc(1, sizeof(kvr_qpack_t)));
    if (qpk == nullptr) {
        return nullptr;
    }
    qpk->log = log;
    qpk->ins_cb = *ins_cb;
    qpk->user_data = user_data;
    qpk->dec_max_cap = dec_max_cap;
    qpk->enc_max_cap = enc_max_cap;
    // Where size_t is 32 bits wide, the clamp keeps a huge limit huge: a cast of 2^32 + 100 would
    // leave just 100. The unclamped value stays in dec_max_cap for checking the peer's requests.
    qpk->dec = kvr_decoder_create(log, static_cast<size_t>(std::min<uint64_t>(dec_max_cap, SIZE_MAX)));
    qpk->enc = kvr_encoder_create(log);
    qpk->ectx = kvr_ins_encoder_ctx_create();
    qpk->dctx = kvr_ins_decoder_ctx_create();
    // All four parts are attempted before this check, so a single exit releases whichever of them
    // were created.
    if (qpk->dec == nullptr || qpk->enc == nullptr || qpk->ectx == nullptr || qpk->dctx == nullptr) {
        kvr_qpack_destroy(qpk);
        return nullptr;
    }
    return qpk;
}

void kvr_qpack_destroy(kvr_qpack_t *qpk) {
    if (qpk == nullptr) {
        return;
    }
    kvr_decoder_destroy(qpk->dec);
    kvr_encoder_destroy(qpk->enc);
    kvr_ins_encoder_ctx_free(qpk->ectx);
    kvr_ins_decoder_ctx_free(qpk->dctx);
    kvr_free(qpk);
}

int kvr_qpack_set_enc_max_dtable_cap(kvr_qpack_t *qpk, uint64_t max_cap) {
    return kvr_encoder_set_max_dtable_cap(qpk->enc, static_cast<size_t>(std::min<uint64_t>(max_cap, SIZE_MAX)));
}

// The request is first cut to the limit given at creation: with enc_max_cap 4096, asking for 10000
// sets 4096. The encoder changes first and the peer is told afterwards, so a capacity the encoder
// refuses is not announced.
int kvr_qpack_set_dtable_cap(kvr_qpack_t *qpk, uint64_t cap) {
    cap = std::min(cap, qpk->enc_max_cap);
    int ret = kvr_encoder_set_dtable_cap(qpk->enc, static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX)));
    if (ret != 0) {
        kvr_log(qpk->log, KVR_LOG_WARN, "|set encoder dynamic table cap error|ret:%d|", ret);
        return ret;
    }
    // Read back from the encoder, so the instruction announces the capacity in force and not the
    // one requested.
    const uint64_t set = qpk->enc->dtable_cap;
    ret = send_ins(qpk, KVR_INS_TYPE_ENCODER, [&](kvr_var_buf_t *buf) {
        const int r = kvr_ins_write_set_dtable_cap(buf, set);
        if (r != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|write sdtc error|ret:%d|", r);
        }
        return r;
    });
    if (ret != 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|notify sdtc error|%d|", ret);
    }
    return ret;
}

int kvr_qpack_set_max_blocked_stream(kvr_qpack_t *qpk, uint64_t max_blocked_stream) {
    kvr_encoder_set_max_blocked_stream(qpk->enc, max_blocked_stream);
    return 0;
}

// Written straight into the decoder, where it bounds the sections decoded by
// kvr_qpack_dec_headers.
void kvr_qpack_set_max_field_section_size(kvr_qpack_t *qpk, uint64_t size) {
    qpk->dec->max_field_section_size = size;
}

uint64_t kvr_qpack_get_dec_insert_count(const kvr_qpack_t *qpk) { return kvr_decoder_get_insert_cnt(qpk->dec); }

namespace {

// Carries out the instruction that the parser has just completed in ectx. Names and values are
// passed from the context's own string buffers, so this must run before the parser is called for
// the next instruction. Decoder errors are returned unchanged.
int apply_encoder_ins(kvr_qpack_t *qpk) {
    kvr_ins_enc_ctx_t *c = qpk->ectx;
    int ret;
    kvr_log(qpk->log, KVR_LOG_DEBUG, "|recv encoder ins|type:%d|", c->type);
    switch (c->type) {
    case KVR_INS_TYPE_ENC_SET_DTABLE_CAP:
        // The peer may choose any capacity up to and including the limit set at creation. The
        // comparison is made on the full 64-bit value before the decoder sees it.
        if (c->capacity.value > qpk->dec_max_cap) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|set dtable capacity error|capacity value:%ui, max capacity:%ui|",
                    c->capacity.value, qpk->dec_max_cap);
            return -KVR_QPACK_SET_DTABLE_CAP_ERROR;
        }
        ret = kvr_decoder_set_dtable_cap(qpk->dec, c->capacity.value);
        break;
    case KVR_INS_TYPE_ENC_INSERT_NAME_REF:
        ret = kvr_decoder_insert_name_ref(qpk->dec, c->table, c->name_index.value, c->value.value.data,
                                          c->value.value.data_len);
        break;
    case KVR_INS_TYPE_ENC_INSERT_LITERAL:
        ret = kvr_decoder_insert_literal(qpk->dec, c->name.value.data, c->name.value.data_len,
                                         c->value.value.data, c->value.value.data_len);
        break;
    case KVR_INS_TYPE_ENC_DUP:
        ret = kvr_decoder_duplicate(qpk->dec, c->name_index.value);
        break;
    default:
        kvr_log(qpk->log, KVR_LOG_ERROR, "|unknown encoder instruction|type:%ui|", c->type);
        return -KVR_QPACK_UNKNOWN_INSTRUCTION;
    }
    if (ret != 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|decoder act on encoder instruction error|ret:%d|", ret);
    }
    return ret;
}

// Counterpart of apply_encoder_ins for the peer's decoder stream: each instruction tells the local
// encoder what the peer has received or given up. The encoder's own code appears only in the log;
// the caller gets one common error for all three kinds.
int apply_decoder_ins(kvr_qpack_t *qpk) {
    kvr_ins_dec_ctx_t *c = qpk->dctx;
    int ret;
    kvr_log(qpk->log, KVR_LOG_DEBUG, "|recv decoder ins|type:%d|", c->type);
    switch (c->type) {
    case KVR_INS_TYPE_DEC_SECTION_ACK:
        ret = kvr_encoder_section_ack(qpk->enc, c->stream_id.value);
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|on section ack error|ret:%i|stream_id:%ui|", ret, c->stream_id.value);
        }
        break;
    case KVR_INS_TYPE_DEC_STREAM_CANCEL:
        ret = kvr_encoder_cancel_stream(qpk->enc, c->stream_id.value);
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|on stream cancel error|ret:%i|stream_id:%ui|", ret, c->stream_id.value);
        }
        break;
    case KVR_INS_TYPE_DEC_INSERT_CNT_INC:
        ret = kvr_encoder_increase_known_rcvd_count(qpk->enc, c->increment.value);
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|on ici error|ret:%i|", ret);
        }
        break;
    default:
        kvr_log(qpk->log, KVR_LOG_ERROR, "|unknown decoder instruction|type:%ui|", c->type);
        return -KVR_QPACK_UNKNOWN_INSTRUCTION;
    }
    return ret != 0 ? -KVR_QPACK_ENCODER_ERROR : 0;
}

} // namespace

// Consumes the whole input or fails. Instructions applied before a failing one stay applied, but
// the increment for them is not sent, because every error returns ahead of that step.
ssize_t kvr_qpack_process_encoder(kvr_qpack_t *qpk, const uint8_t *data, size_t len) {
    if (len == 0) {
        return 0;
    }
    // Taken before any instruction runs, so that the difference at the end counts the entries
    // added by this call alone.
    const uint64_t icnt = kvr_decoder_get_insert_cnt(qpk->dec);
    kvr_reader r(data, len);
    while (!r.empty()) {
        int ret = kvr_ins_parse_encoder(r, qpk->ectx);
        kvr_log(qpk->log, KVR_LOG_DEBUG, "|parse encoder instruction|type:%d|state:%d", qpk->ectx->type,
                qpk->ectx->state);
        if (ret < 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR,
                    "|parse encoder instruction error|ret:%d|type:%d|state:%d|data_len:%uz|processed:%uz|", ret,
                    qpk->ectx->type, qpk->ectx->state, len, static_cast<size_t>(r.pos() - data));
            return ret;
        }
        // An unfinished instruction is normal only when the input has run out; its partial state
        // stays in ectx and the next call continues from there. If bytes are left over, the parser
        // stopped without completing anything, and looping again could make no progress.
        if (qpk->ectx->state != KVR_INS_ES_STATE_FINISH) {
            if (!r.empty()) {
                kvr_log(qpk->log, KVR_LOG_ERROR, "|bytes remaining while not finished|");
                return -KVR_QPACK_INSTRUCTION_ERROR;
            }
            break;
        }
        ret = apply_encoder_ins(qpk);
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|process encoder instruction error|ret:%d|", ret);
            return ret;
        }
    }
    // One increment covers the whole call: if the count was 5 and three insertions arrived, a
    // single instruction carrying 3 goes out. Input that only changes the capacity leaves the
    // difference at zero, and nothing is sent, since QPACK treats an increment of zero as an
    // error.
    const uint64_t grown = kvr_decoder_get_insert_cnt(qpk->dec) - icnt;
    if (grown != 0) {
        const int ret = send_ins(qpk, KVR_INS_TYPE_DECODER, [&](kvr_var_buf_t *buf) {
            const int r2 = kvr_ins_write_icnt_increment(buf, grown);
            if (r2 != 0) {
                kvr_log(qpk->log, KVR_LOG_ERROR, "|write ici error|ret:%d|", r2);
            }
            return r2;
        });
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|write increment error|ret:%d|", ret);
            return ret;
        }
    }
    return static_cast<ssize_t>(len);
}

// Follows the same loop as kvr_qpack_process_encoder, with dctx holding an instruction split
// between calls, but it sends nothing back.
ssize_t kvr_qpack_process_decoder(kvr_qpack_t *qpk, const uint8_t *data, size_t len) {
    if (len == 0) {
        return 0;
    }
    kvr_reader r(data, len);
    while (!r.empty()) {
        int ret = kvr_ins_parse_decoder(r, qpk->dctx);
        if (ret < 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|parse decoder instruction error|ret:%i|", ret);
            return ret;
        }
        if (qpk->dctx->state != KVR_INS_DS_STATE_FINISH) {
            if (!r.empty()) {
                kvr_log(qpk->log, KVR_LOG_ERROR, "|bytes remaining while not finished|");
                return -KVR_QPACK_INSTRUCTION_ERROR;
            }
            break;
        }
        ret = apply_decoder_ins(qpk);
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|process encoder instruction error|ret:%d|", ret);
            return ret;
        }
    }
    return static_cast<ssize_t>(len);
}

// The encoder fills two buffers at once: the section goes to data, which stays with the caller,
// and the table instructions go to ins. Handing over ins before returning lets the insertions
// leave ahead of the section that may refer to them. A failed encode skips the write callback.
int kvr_qpack_enc_headers(kvr_qpack_t *qpk, uint64_t stream_id, const kvr_http_headers_t *headers,
                          kvr_var_buf_t *data) {
    kvr_var_buf_t *ins = qpk->ins_cb.get_buf_cb(KVR_INS_TYPE_ENCODER, qpk->user_data);
    if (ins == nullptr) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|get encoder instruction error|");
        return -KVR_ENOBUF;
    }
    const int ret = kvr_encoder_enc_headers(qpk->enc, data, ins, stream_id, headers);
    if (ret != 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|encode headers error|%d|", ret);
        return ret;
    }
    const ssize_t n = qpk->ins_cb.write_ins_cb(KVR_INS_TYPE_ENCODER, ins, qpk->user_data);
    if (n < 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|write instruction error|%z|", n);
        return -KVR_H3_EQPACK_ENCODE;
    }
    return 0;
}

namespace {

// Room for the next header; the section-size charge keeps the count, and so
// this growth, within max_field_section_size / 32 entries plus one step.
int ensure_room(kvr_qpack_t *qpk, kvr_http_headers_t *headers) {
    // An absent array is created with 32 slots; a full one doubles until it reaches 128 and then
    // gains 128 at a time, giving 32, 64, 128, 256, 384.
    if (headers->headers == nullptr) {
        if (kvr_h3_headers_create_buf(headers, 32) != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|realloc headers buf error!|");
            return -KVR_QPACK_SAVE_HEADERS_ERROR;
        }
    }
    if (headers->count < headers->capacity) {
        return 0;
    }
    const size_t cap = headers->capacity;
    const size_t next = std::min(2 * cap, cap + 128);
    // A list created with capacity 0 would stay at 0 when doubled, so at least one slot is
    // requested.
    if (kvr_h3_headers_realloc_buf(headers, std::max<size_t>(next, 1)) != 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|realloc headers buf error!|");
        return -KVR_QPACK_SAVE_HEADERS_ERROR;
    }
    return 0;
}

} // namespace

// Works through one piece of a section, with req_ctx remembering the position inside the prefix or
// a field line between pieces. Each completed line becomes the entry at headers->count. After the
// last byte it checks for blocking, and only with fin set does it close and acknowledge the
// section. Empty input is valid and goes straight to those final checks.
ssize_t kvr_qpack_dec_headers(kvr_qpack_t *qpk, kvr_rep_ctx_t *req_ctx, const uint8_t *data, size_t len,
                              kvr_http_headers_t *headers, bool fin, int *blocked) {
    *blocked = 0;
    // Needed besides the call in the loop, so that the array exists even when data is empty.
    int ret = ensure_room(qpk, headers);
    if (ret != 0) {
        return ret;
    }
    kvr_reader r(data, len);
    while (!r.empty()) {
        ret = ensure_room(qpk, headers);
        if (ret != 0) {
            return ret;
        }
        int blk = 0;
        const ssize_t n = kvr_decoder_dec_header(qpk->dec, req_ctx, r.pos(), r.remaining(), headers, &blk);
        if (n < 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|decode headers error!|ret:%z|", n);
            // The limit error passes through so that the caller can tell an oversized section from
            // a malformed one; other failures become one decoder error.
            return n == -KVR_ELIMIT ? n : -KVR_QPACK_DECODER_ERROR;
        }
        if (!r.skip(static_cast<size_t>(n))) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        // The decoder has filled the slot at count, and raising count makes it part of the list. A
        // name of 5 bytes and a value of 7 add 12 to total_len, without the 32-byte overhead. The
        // line state is then cleared for the next field line.
        if (req_ctx->state == KVR_REP_DECODE_STATE_FINISH) {
            const kvr_http_header_t *hdr = &headers->headers[headers->count++];
            headers->total_len += hdr->name.len + hdr->value.len;
            kvr_rep_ctx_clear_rep(req_ctx);
        } else if (blk) {
            kvr_log(qpk->log, KVR_LOG_DEBUG, "|be blocked|");
            *blocked = 1;
            // Only the bytes before the block are consumed. If 10 of 40 were used, the caller must
            // keep the other 30 and offer them again once more insertions have arrived.
            return static_cast<ssize_t>(r.pos() - data);
        } else if (!r.empty()) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|shall finish all bytes while not blocked|");
            return -KVR_QPACK_DECODER_ERROR;
        }
    }
    const uint64_t ric = kvr_rep_get_ric(req_ctx);
    // Catches a section whose bytes are all consumed while its required entries are still missing,
    // for example when the piece ends right after the prefix. With 7 insertions required and 5
    // present it reports blocked. The section is not closed here even if fin is set; a later call
    // with empty data and fin can finish it.
    if (kvr_rep_prefix_done(req_ctx) && ric > kvr_decoder_get_insert_cnt(qpk->dec)) {
        *blocked = 1;
        return static_cast<ssize_t>(len);
    }
    if (!fin) {
        return static_cast<ssize_t>(len);
    }
    // The frame ended: anything but a line boundary after a whole prefix
    // leaves the section truncated.
    if (req_ctx->state != KVR_REP_DECODE_STATE_OPCODE) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|section ends inside a field line|state:%d|", req_ctx->state);
        return -KVR_QPACK_DECODER_ERROR;
    }
    // Set before the acknowledgement goes out, so a later kvr_qpack_cancel_stream for this section
    // sends nothing.
    req_ctx->section_done = 1;
    // A required insert count of zero means no dynamic table entry was used, so the peer's encoder
    // holds nothing for this section and expects no acknowledgement.
    if (ric != 0) {
        ret = send_ins(qpk, KVR_INS_TYPE_DECODER, [&](kvr_var_buf_t *buf) {
            const int r2 = kvr_ins_write_section_ack(buf, req_ctx->stream_id);
            if (r2 != 0) {
                kvr_log(qpk->log, KVR_LOG_ERROR, "|write sack error|ret:%d|", r2);
            }
            return r2;
        });
        if (ret != 0) {
            kvr_log(qpk->log, KVR_LOG_ERROR, "|notify SECTION ACK error|ret:%d|", ret);
            return ret;
        }
    }
    return static_cast<ssize_t>(len);
}

int kvr_qpack_cancel_stream(kvr_qpack_t *qpk, kvr_rep_ctx_t *req_ctx) {
    // Nothing is owed when the peer could not use a dynamic table, when the section was already
    // finished, or when its prefix was read and requires no insertions. While the prefix is
    // incomplete the requirement is unknown, so the cancellation is sent.
    if (qpk->dec_max_cap == 0 || req_ctx->section_done ||
        (kvr_rep_prefix_done(req_ctx) && kvr_rep_get_ric(req_ctx) == 0)) {
        return 0;
    }
    const int ret = send_ins(qpk, KVR_INS_TYPE_DECODER, [&](kvr_var_buf_t *buf) {
        return kvr_ins_write_stream_cancel(buf, req_ctx->stream_id);
    });
    if (ret != 0) {
        kvr_log(qpk->log, KVR_LOG_ERROR, "|notify stream cancel error|ret:%d|", ret);
    }
    return ret;
}

kvr_rep_ctx_t *kvr_qpack_create_req_ctx(uint64_t stream_id) { return kvr_rep_ctx_create(stream_id); }

void kvr_qpack_clear_req_ctx(kvr_rep_ctx_t *ctx) { kvr_rep_ctx_clear(ctx); }

void kvr_qpack_destroy_req_ctx(kvr_rep_ctx_t *ctx) { kvr_rep_ctx_free(ctx); }

uint64_t kvr_qpack_get_req_rqrd_insert_cnt(const kvr_rep_ctx_t *ctx) { return kvr_rep_get_ric(ctx); }

// Looks for ASCII capitals only, which HTTP/3 forbids in field names; digits, hyphens and bytes
// above 127 pass, and an empty name gives false.
bool kvr_qpack_field_name_has_uppercase(const unsigned char *name, size_t name_len) {
    for (size_t i = 0; i < name_len; i++) {
        if (name[i] >= 'A' && name[i] <= 'Z') {
            return true;
        }
    }
    return false;
}
