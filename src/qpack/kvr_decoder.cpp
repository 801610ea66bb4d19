/*
 * Decodes QPACK field sections into header text and applies table instructions to the dynamic
 * table. kvr_decoder_dec_header is called repeatedly with the same ctx: it completes the section
 * prefix first, then stores at most one field line per call, with partial progress kept in ctx.
 * The capacity, insert and duplicate functions change the table, whose insert count decides
 * whether a section can be decoded yet or is blocked. A line refers to table storage only until
 * its text is copied out, within the same call.
 */
#include "src/qpack/kvr_decoder.h"

#include <cstring>

#include "src/common/utils/ringmem/kvr_ring_mem.h"
#include "src/qpack/kvr_stable.h"

kvr_decoder_t *kvr_decoder_create(kvr_log_t *log, size_t max_dtable_cap) {
    auto *dec = static_cast<kvr_decoder_t *>(kvr_calloc(1, sizeof(kvr_decoder_t)));
    if (dec == nullptr) {
        return nullptr;
    }
    dec->log = log;
    // Needed by the prefix decoder to recover the required insert count, which is sent in wrapped
    // form; a max_dtable_cap of 4096 gives 4096 / 32 = 128.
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

// Counts one line into the section before anything of it is copied, so
// references to large entries cannot grow memory past the limit.
int charge(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, size_t nlen, size_t vlen) {
    const uint64_t size = uint64_t{nlen} + vlen + KVR_QPACK_ENTRY_OVERHEAD;
    // Compared in two steps so that no sum can overflow. With a limit of 1000 and 900 already
    // counted, a line of size 100 passes (900 > 900 is false) and one of 120 fails (900 > 880),
    // leaving section_size unchanged.
    if (size > dec->max_field_section_size || ctx->section_size > dec->max_field_section_size - size) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|field section too large|size:%ui|line:%ui|limit:%ui|", ctx->section_size,
                size, dec->max_field_section_size);
        return -KVR_ELIMIT;
    }
    ctx->section_size += size;
    return 0;
}

// Where one part of a line (name or value) comes from: plain bytes (the
// static table or the line's own literal) or a span of the dynamic table.
struct text_src {
    // Used only when in_table is false; a dynamic table span is found through idx and copied by
    // kvr_ring_mem_copy.
    const uint8_t *data = nullptr;
    size_t len = 0;
    bool in_table = false;
    kvr_ring_mem_idx_t idx{};
};

text_src plain(const void *data, size_t len) {
    return text_src{static_cast<const uint8_t *>(data), len, false, {}};
}

// Name (and value when want_value) of the table entry the line refers to.
int find_ref(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, bool want_value, text_src &name, text_src &value) {
    const uint64_t idx = ctx->index.value;
    if (ctx->table) {
        // The index comes from the encoded line, so it is checked before it is used on the static
        // array.
        if (idx >= KVR_STABLE_COUNT) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        const kvr_stable_entry_t &e = kvr_g_static_table[idx];
        name = plain(e.name.data(), e.name.size());
        if (want_value) {
            value = plain(e.value.data(), e.value.size());
        }
        return 0;
    }
    const kvr_dtable_entry_t *e = kvr_dtable_get_entry(dec->dtable, idx);
    if (e == nullptr) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    // Only the span is recorded here, so it has to be copied before the table changes again.
    name = text_src{nullptr, e->nv.nlen, true, e->nv.nidx};
    if (want_value) {
        value = text_src{nullptr, e->nv.vlen, true, e->nv.vidx};
    }
    return 0;
}

// Copies src and a NUL to dst.
int put_text(const kvr_decoder_t *dec, const text_src &src, unsigned char *dst) {
    // An empty text has no span in the ring to copy from.
    if (src.len != 0 && src.in_table) {
        if (kvr_ring_mem_copy(dec->dtable->rmem, src.idx, src.len, dst, src.len) != 0) {
            return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
        }
    } else if (src.len != 0) {
        std::memcpy(dst, src.data, src.len);
    }
    dst[src.len] = '\0';
    return 0;
}

int save_header(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, kvr_http_headers_t *headers) {
    int ret;
    uint8_t flags = KVR_HTTP_HEADER_FLAG_NONE;
    // Both parts start as the line's own literals; find_ref then replaces name and value for an
    // indexed line, but only the name for a name reference.
    text_src name = plain(ctx->name.value.data, ctx->name.value.data_len);
    text_src value = plain(ctx->value.value.data, ctx->value.value.data_len);
    switch (ctx->type) {
    case KVR_REP_TYPE_INDEXED:
    case KVR_REP_TYPE_POST_BASE_INDEXED:
        ret = find_ref(dec, ctx, true, name, value);
        if (ret != 0) {
            kvr_log(dec->log, KVR_LOG_ERROR, "|decode indexed field line error|type:%d|base:%ui|ret:%d|", ctx->type,
                    ctx->base.value, ret);
        }
        break;
    case KVR_REP_TYPE_NAME_REFERENCE:
    case KVR_REP_TYPE_POST_BASE_NAME_REFERENCE:
        ret = find_ref(dec, ctx, false, name, value);
        if (ret != 0) {
            kvr_log(dec->log, KVR_LOG_ERROR, "|decode name indexed field line error|type:%d|base:%ui|ret:%d|",
                    ctx->type, ctx->base.value, ret);
        }
        flags = ctx->never ? KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE : KVR_HTTP_HEADER_FLAG_NONE;
        break;
    case KVR_REP_TYPE_LITERAL:
        ret = 0;
        flags = ctx->never ? KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE : KVR_HTTP_HEADER_FLAG_NONE;
        break;
    default:
        kvr_log(dec->log, KVR_LOG_ERROR, "|unknown field line|type:%d|", ctx->type);
        ret = -KVR_QPACK_DECODER_ERROR;
        break;
    }
    if (ret == 0) {
        ret = charge(dec, ctx, name.len, value.len);
    }
    // Name and value share one piece of the list's text storage.
    unsigned char *text = nullptr;
    if (ret == 0) {
        // The 2 extra bytes are the terminating NULs. A name of 3 and a value of 2 bytes take 7:
        // the name at 0, its NUL at 3, the value at 4 (name.len + 1) and its NUL at 6.
        text = kvr_h3_headers_text(headers, name.len + value.len + 2);
        if (text == nullptr) {
            ret = -KVR_EMALLOC;
        }
    }
    if (ret == 0) {
        ret = put_text(dec, name, text);
    }
    if (ret == 0) {
        ret = put_text(dec, value, text + name.len + 1);
    }
    if (ret != 0) {
        kvr_log(dec->log, KVR_LOG_ERROR, "|save header error|ret:%d|", ret);
        // The size limit keeps its own code so the caller can tell it from a decoding failure; the
        // other errors, allocation included, become the decoder error.
        return ret == -KVR_ELIMIT ? ret : -KVR_QPACK_DECODER_ERROR;
    }
    kvr_http_header_t *hdr = &headers->headers[headers->count];
    *hdr = kvr_http_header_t{};
    hdr->flags = flags;
    hdr->name = {name.len, text};
    hdr->value = {value.len, text + name.len + 1};
    return 0;
}

} // namespace

// Returns the number of bytes consumed, by which the caller must advance buf, or a negative error.
// A short input is not an error: the next call continues from the state in ctx.
ssize_t kvr_decoder_dec_header(kvr_decoder_t *dec, kvr_rep_ctx_t *ctx, const uint8_t *buf, size_t len,
                               kvr_http_headers_t *headers, int *blocked) {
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
    // The section needs entries that have not arrived: with a required count of 5 and 3 insertions
    // so far, it stays blocked until two more. The prefix bytes are reported as consumed, so the
    // retry starts right after them and skips prefix decoding.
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
    // Any other state means the line is still incomplete, so nothing is stored yet.
    if (ctx->state == KVR_REP_DECODE_STATE_FINISH) {
        const int sret = save_header(dec, ctx, headers);
        if (sret != 0) {
            return sret;
        }
    }
    return static_cast<ssize_t>(r.pos() - buf);
}

int kvr_decoder_set_dtable_cap(kvr_decoder_t *dec, uint64_t cap) {
    kvr_log(dec->log, KVR_LOG_DEBUG, "|on set dtable cap|cap:%ui|", cap);
    // Matters where size_t is 32 bits: without it the cast below would silently cut a larger
    // capacity down to its low bits.
    if (cap > SIZE_MAX) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    return kvr_dtable_set_capacity(dec->dtable, static_cast<size_t>(cap));
}

// Replaces the contents of name_buf with the name of entry idx, from the static table if t is set.
// For the dynamic table idx is absolute, so callers convert relative indices first.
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
        // Relative index 0 is the newest entry: with 10 insertions, 0 becomes 9 and 9 becomes 0.
        // For an nidx of 10 or more the subtraction wraps, but ret is already set and abs goes
        // unused.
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
    // Preset for an index outside the table's history, which includes any index while nothing has
    // been inserted. Otherwise idx is relative to the newest entry: with 5 insertions, 1 means
    // absolute index 3.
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
