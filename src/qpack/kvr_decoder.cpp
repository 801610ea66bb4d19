#include "src/qpack/kvr_decoder.h"

#include <cstring>

#include "src/qpack/kvr_stable.h"

kvr_decoder_t *kvr_decoder_create(kvr_log_t *log, size_t max_dtable_cap) {
    auto *dec = static_cast<kvr_decoder_t *>(kvr_calloc(1, sizeof(kvr_decoder_t)));
    if (dec == nullptr) {
        return nullptr;
    }
    dec->log = log;
    dec->max_ents = max_dtable_cap / 32;
    dec->max_field_section_size = KVR_QPACK_DEFAULT_MAX_FIELD_SECTION_SIZE;
    dec->dtable = kvr_dtable_create(128, log, false);
    dec->scratch = kvr_var_buf_create(KVR_QPACK_STR_BUF_INIT);
    if (dec->dtable == nullptr || dec->scratch == nullptr) {
        kvr_decoder_destroy(dec);
        return nullptr;
    }
    return dec;
}

void kvr_decoder_destroy(kvr_decoder_t *dec) {
    if (dec == nullptr) {
        return;
    }
    kvr_dtable_free(dec->dtable);
    kvr_var_buf_free(dec->scratch);
    kvr_free(dec);
}

uint64_t kvr_decoder_get_insert_cnt(const kvr_decoder_t *dec) { return kvr_dtable_get_insert_cnt(dec->dtable); }

namespace {

int set_text(kvr_var_buf_t *buf, const void *data, size_t len) {
    kvr_var_buf_clear(buf);
    if (kvr_var_buf_save_prepare(buf, len + 1) != 0) {
        return -KVR_EMALLOC;
    }
    if (len != 0) {
        std::memcpy(buf->data, data, len);
    }
    buf->data_len = len;
    buf->data[len] = '\0';
    return 0;
}

// Counts one line into the section before anything of it is copied, so
// references to large entries cannot grow memory past the limit.
int charge(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, size_t nlen, size_t vlen) {
    const uint64_t size = uint64_t{nlen} + vlen + KVR_QPACK_ENTRY_OVERHEAD;
    if (size > dec->max_field_section_size || ctx->section_size > dec->max_field_section_size - size) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|field section too large|size:%ui|line:%ui|limit:%ui|", ctx->section_size,
                size, dec->max_field_section_size);
        return -KVR_ELIMIT;
    }
    ctx->section_size += size;
    return 0;
}

// Name (and value when want_value) of the table entry the line refers to,
// into the context's buffers.
int copy_ref(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, bool want_value) {
    kvr_var_buf_t *nbuf = &ctx->name.value;
    kvr_var_buf_t *vbuf = &ctx->value.value;
    const uint64_t idx = ctx->index.value;
    if (ctx->table) {
        if (idx >= KVR_STABLE_COUNT) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        const kvr_stable_entry_t &e = kvr_g_static_table[idx];
        const size_t vlen = want_value ? e.value.size() : vbuf->data_len;
        int ret = charge(dec, ctx, e.name.size(), vlen);
        if (ret != 0) {
            return ret;
        }
        ret = set_text(nbuf, e.name.data(), e.name.size());
        if (ret == 0 && want_value) {
            ret = set_text(vbuf, e.value.data(), e.value.size());
        }
        return ret;
    }
    const kvr_dtable_entry_t *e = kvr_dtable_get_entry(dec->dtable, idx);
    if (e == nullptr) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    const int ret = charge(dec, ctx, e->nv.nlen, want_value ? e->nv.vlen : vbuf->data_len);
    if (ret != 0) {
        return ret;
    }
    return kvr_dtable_get_nv(dec->dtable, idx, nbuf, want_value ? vbuf : nullptr);
}

int save_header(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, kvr_http_header_t *hdr) {
    int ret;
    uint8_t flags = KVR_HTTP_HEADER_FLAG_NONE;
    switch (ctx->type) {
    case KVR_REP_TYPE_INDEXED:
    case KVR_REP_TYPE_POST_BASE_INDEXED:
        ret = copy_ref(dec, ctx, true);
        if (ret != 0) {
            kvr_log(dec->log, KVR_LOG_ERROR, "|decode indexed field line error|type:%d|base:%ui|ret:%d|", ctx->type,
                    ctx->base.value, ret);
        }
        break;
    case KVR_REP_TYPE_NAME_REFERENCE:
    case KVR_REP_TYPE_POST_BASE_NAME_REFERENCE:
        ret = copy_ref(dec, ctx, false);
        if (ret != 0) {
            kvr_log(dec->log, KVR_LOG_ERROR, "|decode name indexed field line error|type:%d|base:%ui|ret:%d|",
                    ctx->type, ctx->base.value, ret);
        }
        flags = ctx->never ? KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE : KVR_HTTP_HEADER_FLAG_NONE;
        break;
    case KVR_REP_TYPE_LITERAL:
        ret = charge(dec, ctx, ctx->name.value.data_len, ctx->value.value.data_len);
        flags = ctx->never ? KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE : KVR_HTTP_HEADER_FLAG_NONE;
        break;
    default:
        kvr_log(dec->log, KVR_LOG_ERROR, "|unknown field line|type:%d|", ctx->type);
        ret = -KVR_QPACK_DECODER_ERROR;
        break;
    }
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|save header error|ret:%d|", ret);
        return ret == -KVR_ELIMIT ? ret : -KVR_QPACK_DECODER_ERROR;
    }
    // The header takes over the context's buffers; both hold a NUL after
    // the text already.
    kvr_var_buf_t *nbuf = &ctx->name.value;
    kvr_var_buf_t *vbuf = &ctx->value.value;
    *hdr = kvr_http_header_t{};
    hdr->flags = flags;
    hdr->name.len = nbuf->data_len;
    hdr->value.len = vbuf->data_len;
    hdr->name.data = kvr_var_buf_take_over(nbuf);
    hdr->value.data = kvr_var_buf_take_over(vbuf);
    return 0;
}

} // namespace

ssize_t kvr_decoder_dec_header(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, const uint8_t *buf, size_t len,
                               kvr_http_header_t *hdr, int *blocked) {
    *blocked = 0;
    kvr_reader r(buf, len);
    const uint64_t icnt = kvr_dtable_get_insert_cnt(dec->dtable);
    if (!kvr_rep_prefix_done(ctx)) {
        const int ret = kvr_rep_decode_prefix(ctx, dec->max_ents, icnt, r);
        if (ret < 0) {
            kvr_log(dec->log, KVR_LOG_ERROR, "|decode prefix error|processed:%z|state:%d|max_ents:%uz|icnt:%ui|",
                    static_cast<size_t>(r.pos() - buf), ctx->state, dec->max_ents, icnt);
            return -KVR_QPACK_DECODER_ERROR;
        }
        if (!kvr_rep_prefix_done(ctx)) {
            return static_cast<ssize_t>(r.pos() - buf);
        }
    }
    if (kvr_rep_get_ric(ctx) > icnt) {
        *blocked = 1;
        return static_cast<ssize_t>(r.pos() - buf);
    }
    const int ret = kvr_rep_decode_field_line(ctx, r);
    if (ret < 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|decode field line error|type:%d|state:%d|processed:%z|", ctx->type,
                ctx->state, static_cast<size_t>(r.pos() - buf));
        return -KVR_QPACK_DECODER_ERROR;
    }
    if (ctx->state == KVR_REP_DECODE_STATE_FINISH) {
        const int sret = save_header(dec, ctx, hdr);
        if (sret != 0) {
            return sret;
        }
    }
    return static_cast<ssize_t>(r.pos() - buf);
}

int kvr_decoder_set_dtable_cap(kvr_decoder_t *dec, uint64_t cap) {
    kvr_log(dec->log, KVR_LOG_DEBUG, "|on set dtable cap|cap:%ui|", cap);
    if (cap > SIZE_MAX) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    return kvr_dtable_set_capacity(dec->dtable, static_cast<size_t>(cap));
}

int kvr_decoder_name_index(kvr_decoder_t *dec, uint8_t t, uint64_t idx, kvr_var_buf_t *name_buf) {
    if (name_buf->data_len != 0) {
        kvr_log(dec->log, KVR_LOG_DEBUG, "|nv not clear|name_len:%uz|", name_buf->data_len);
    }
    kvr_var_buf_clear(name_buf);
    if (t) {
        return kvr_stable_get_nv(idx, name_buf, nullptr);
    }
    return kvr_dtable_get_nv(dec->dtable, idx, name_buf, nullptr);
}

int kvr_decoder_insert_name_ref(kvr_decoder_t *dec, uint8_t t, uint64_t nidx, const uint8_t *value, size_t vlen) {
    uint64_t abs = nidx;
    int ret = 0;
    if (!t) {
        const uint64_t icnt = kvr_dtable_get_insert_cnt(dec->dtable);
        if (nidx >= icnt) {
            ret = -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
        }
        abs = icnt - 1 - nidx;
    }
    // The name is copied out before the insertion may evict its entry.
    if (ret == 0) {
        ret = kvr_decoder_name_index(dec, t, abs, dec->scratch);
    }
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|name index error|ret:%d|nidx:%ui|", ret, nidx);
        return ret == -KVR_EMALLOC ? ret : -KVR_QPACK_DECODER_ERROR;
    }
    uint64_t idx;
    ret = kvr_dtable_add(dec->dtable, dec->scratch->data, dec->scratch->data_len, value, vlen, &idx);
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|insert entry error|ret:%d|nidx:%ui|vlen:%uz|", ret, nidx, vlen);
        return -KVR_QPACK_DECODER_ERROR;
    }
    return 0;
}

int kvr_decoder_insert_literal(kvr_decoder_t *dec, const uint8_t *name, size_t nlen, const uint8_t *value,
                               size_t vlen) {
    uint64_t idx;
    const int ret = kvr_dtable_add(dec->dtable, name, nlen, value, vlen, &idx);
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|insert entry error|ret:%d|nlen:%uz|vlen:%uz|", ret, nlen, vlen);
        return -KVR_QPACK_DECODER_ERROR;
    }
    return 0;
}

int kvr_decoder_duplicate(kvr_decoder_t *dec, uint64_t idx) {
    const uint64_t icnt = kvr_dtable_get_insert_cnt(dec->dtable);
    int ret = -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    if (idx < icnt) {
        uint64_t new_idx;
        ret = kvr_dtable_duplicate(dec->dtable, icnt - 1 - idx, &new_idx);
    }
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|duplicate entry error|ret:%d|idx:%ui|", ret, idx);
        return -KVR_QPACK_DECODER_ERROR;
    }
    return 0;
}
