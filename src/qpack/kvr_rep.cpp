/*
 * Parses and writes QPACK prefixes, field lines and stream instructions. A reader peeks at the
 * first byte to choose a type, then moves the context's state through index, name and value; when
 * input runs out it returns 0 and the next call resumes there, so completion shows in the state,
 * not in the return value. A section needs kvr_rep_ctx_clear, then the prefix, then field lines
 * with kvr_rep_ctx_clear_rep between them, because dynamic indexes are resolved against the count
 * and Base that the prefix left behind. Apart from kvr_rep_write_prefix, the writers go through
 * write_item.
 */
#include "src/qpack/kvr_rep.h"

#include "src/common/kvr_sat_math.h"

namespace {

// Adapts a kvr_reader parser to a plain buffer. The result is the number of bytes consumed, which
// may be less than len because a parser stops after one item, or the parser's negative code.
template <typename Ctx, typename Fn>
ssize_t on_range(const uint8_t *buf, size_t len, Fn fn) {
    kvr_reader r(buf, len);
    const int ret = fn(r);
    if (ret < 0) {
        return ret;
    }
    return static_cast<ssize_t>(r.pos() - buf);
}

// One item of an integer and up to two strings, grown once so a failure
// appends nothing.
struct str_part {
    // Flag bits of the string's first byte, above the length; the Huffman flag is not among them.
    uint8_t first;
    const uint8_t *data;
    size_t len;
    // Width in bits of the length's share of the first byte. With 7 the Huffman flag is the top
    // bit; with 3 it is 0x08, leaving the four bits above for the pattern.
    size_t prefix;
};

// Works in two passes: the first adds up the exact size, the second writes into space already
// reserved. A null s1 or s2 means that string is absent, and first, n and prefix count only when
// has_int is set.
int write_item(kvr_var_buf_t *buf, bool has_int, uint8_t first, uint64_t n, size_t prefix, const str_part *s1,
               const str_part *s2) {
    size_t total = has_int ? kvr_prefixed_int_put_len(n, prefix) : 0;
    kvr_str_plan_t plans[2] = {};
    const str_part *parts[2] = {s1, s2};
    for (int i = 0; i < 2; i++) {
        if (parts[i] != nullptr) {
            // The plan is kept for the second pass, so the string is written in the same form that
            // was measured here.
            plans[i] = kvr_prefixed_str_plan(parts[i]->data, parts[i]->len);
            total += kvr_prefixed_str_plan_len(plans[i], parts[i]->prefix);
        }
    }
    if (kvr_var_buf_save_prepare(buf, total) != 0) {
        return -KVR_EMALLOC;
    }
    if (has_int) {
        // Taken after the reserve, so that storage moved by growing the buffer cannot leave it
        // stale. The flag bits go in first because the integer shares their byte.
        uint8_t *p = buf->data + buf->data_len;
        p[0] = first;
        buf->data_len = static_cast<size_t>(kvr_prefixed_int_put(p, n, prefix) - buf->data);
    }
    for (int i = 0; i < 2; i++) {
        if (parts[i] != nullptr) {
            kvr_write_prefixed_str_planned(buf, parts[i]->first, parts[i]->data, parts[i]->len, parts[i]->prefix,
                                           plans[i]);
        }
    }
    return 0;
}

int write_int(kvr_var_buf_t *buf, uint8_t first, uint64_t n, size_t prefix) {
    return write_item(buf, true, first, n, prefix, nullptr, nullptr);
}

} // namespace

kvr_rep_ctx_t *kvr_rep_ctx_create(uint64_t stream_id) {
    auto *ctx = static_cast<kvr_rep_ctx_t *>(kvr_calloc(1, sizeof(kvr_rep_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // The strings are set up before kvr_rep_ctx_clear, which initialises them for parsing.
    kvr_prefixed_str_embed(&ctx->name, KVR_QPACK_MAX_STR_LEN);
    kvr_prefixed_str_embed(&ctx->value, KVR_QPACK_MAX_STR_LEN);
    ctx->stream_id = stream_id;
    kvr_rep_ctx_clear(ctx);
    return ctx;
}

// Accepts null. The context owns the storage of both strings, so they are released before the
// record itself.
void kvr_rep_ctx_free(kvr_rep_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    kvr_prefixed_str_release(&ctx->name);
    kvr_prefixed_str_release(&ctx->value);
    kvr_free(ctx);
}

// Keeps stream_id, so one context can serve several sections of the same stream.
void kvr_rep_ctx_clear(kvr_rep_ctx_t *ctx) {
    ctx->state = KVR_REP_DECODE_STATE_RICNT;
    kvr_prefixed_int_init(&ctx->ric, 8);
    kvr_prefixed_int_init(&ctx->base, 7);
    ctx->sign = 0;
    ctx->section_size = 0;
    ctx->section_done = 0;
    kvr_rep_ctx_clear_rep(ctx);
    // Needed a second time: kvr_rep_ctx_clear_rep has just left the state at OPCODE, which would
    // skip the prefix.
    ctx->state = KVR_REP_DECODE_STATE_RICNT;
}

// Leaves ric, base and section_size alone, since the section's later lines still depend on them.
// Clearing never matters because the two indexed types do not set it when they are decoded.
void kvr_rep_ctx_clear_rep(kvr_rep_ctx_t *ctx) {
    ctx->state = KVR_REP_DECODE_STATE_OPCODE;
    ctx->never = 0;
    ctx->table = 0;
    kvr_prefixed_int_init(&ctx->index, 8);
    kvr_prefixed_str_init(&ctx->name, 7);
    kvr_prefixed_str_init(&ctx->value, 7);
}

// Meaningful once the count has been decoded; until then the same field carries the encoded form.
uint64_t kvr_rep_get_ric(const kvr_rep_ctx_t *ctx) { return ctx->ric.value; }

// Relies on the order of the enumerators: the three prefix states are numbered below OPCODE and
// the field-line states from it upwards.
bool kvr_rep_prefix_done(const kvr_rep_ctx_t *ctx) { return ctx->state >= KVR_REP_DECODE_STATE_OPCODE; }

kvr_ins_enc_ctx_t *kvr_ins_encoder_ctx_create() {
    auto *ctx = static_cast<kvr_ins_enc_ctx_t *>(kvr_calloc(1, sizeof(kvr_ins_enc_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Both take memory as strings arrive, up to the string limit only when a
    // peer sends long strings.
    kvr_prefixed_str_embed(&ctx->name, KVR_QPACK_MAX_STR_LEN);
    kvr_prefixed_str_embed(&ctx->value, KVR_QPACK_MAX_STR_LEN);
    return ctx;
}

void kvr_ins_encoder_ctx_free(kvr_ins_enc_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    kvr_prefixed_str_release(&ctx->name);
    kvr_prefixed_str_release(&ctx->value);
    kvr_free(ctx);
}

// The zeroed record is ready for use, as zero is the OPCODE state. It holds no strings, so freeing
// it takes a single call.
kvr_ins_dec_ctx_t *kvr_ins_decoder_ctx_create() {
    return static_cast<kvr_ins_dec_ctx_t *>(kvr_calloc(1, sizeof(kvr_ins_dec_ctx_t)));
}

void kvr_ins_decoder_ctx_free(kvr_ins_dec_ctx_t *ctx) { kvr_free(ctx); }

namespace {

// Recovers the full count from its value modulo 2 * max_ents by choosing the candidate nearest
// below icnt + max_ents. With max_ents 4 and icnt 10, full is 8, max_value 14 and max_wrapped 8:
// enc 3 gives 10, while enc 8 gives 15, which is above 14 and drops to 7. On failure *ric is
// unchanged.
int decode_ric(uint64_t enc, uint64_t max_ents, uint64_t icnt, uint64_t *ric) {
    if (enc == 0) {
        *ric = 0;
        return 0;
    }
    // With no table capacity only a zero count is valid. The upper bound comes before the doubling
    // below.
    if (max_ents == 0 || max_ents > KVR_QPACK_MAX_INT) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    const uint64_t full = 2 * max_ents;
    if (enc > full) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    const uint64_t max_value = kvr_add_sat(icnt, max_ents);
    const uint64_t max_wrapped = max_value / full * full;
    uint64_t v = max_wrapped + enc - 1;
    if (v > max_value) {
        // No earlier cycle exists to step back to. With max_ents 4 and icnt 0, enc 6 gives 5,
        // above the maximum of 4, and subtracting 8 would wrap.
        if (v <= full) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        v -= full;
    }
    // Reached by enc 1 in the first cycle. A count of zero has its own encoding, enc 0, so this
    // form is refused.
    if (v == 0) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    *ric = v;
    return 0;
}

} // namespace

// Returns 0 both when the prefix is complete and when more input is needed; kvr_rep_prefix_done
// tells them apart.
int kvr_rep_decode_prefix(kvr_rep_ctx_t *ctx, uint64_t max_ents, uint64_t icnt, kvr_reader &r) {
    bool fin = false;
    int ret;
    switch (ctx->state) {
    case KVR_REP_DECODE_STATE_RICNT:
        ret = kvr_prefixed_int_read(&ctx->ric, r, fin);
        if (ret < 0) {
            return ret;
        }
        if (!fin) {
            return 0;
        }
        // Overwrites the encoded count with the real one. The state moves on straight after, so a
        // resumed call does not decode it twice.
        ret = decode_ric(ctx->ric.value, max_ents, icnt, &ctx->ric.value);
        if (ret < 0) {
            return ret;
        }
        ctx->state = KVR_REP_DECODE_STATE_BASE_SIGN;
        [[fallthrough]];
    case KVR_REP_DECODE_STATE_BASE_SIGN:
        if (r.empty()) {
            return 0;
        }
        // Only peeked at: the sign shares its byte with the top of the delta, which the next state
        // reads. Having its own state means the sign is not taken again from a later byte when the
        // delta is split.
        ctx->sign = (r.pos()[0] & 0x80) != 0;
        ctx->state = KVR_REP_DECODE_STATE_BASE;
        [[fallthrough]];
    case KVR_REP_DECODE_STATE_BASE: {
        ret = kvr_prefixed_int_read(&ctx->base, r, fin);
        if (ret < 0) {
            return ret;
        }
        if (!fin) {
            return 0;
        }
        const uint64_t ric = ctx->ric.value;
        const uint64_t delta = ctx->base.value;
        if (ctx->sign == 0) {
            ctx->base.value = ric + delta; // both below 2^63
        } else {
            // Base = ric - delta - 1 must not go below zero.
            if (delta >= ric) {
                return -KVR_QPACK_DECODER_ERROR;
            }
            // With a count of 9 and a delta of 2, Base becomes 6; a delta of 8 gives 0, the lowest
            // allowed.
            ctx->base.value = ric - delta - 1;
        }
        ctx->state = KVR_REP_DECODE_STATE_OPCODE;
        return 0;
    }
    // The prefix is already complete, so calling again before kvr_rep_ctx_clear is an error.
    default:
        return -KVR_QPACK_DECODER_ERROR;
    }
}

ssize_t kvr_rep_decode_prefix(kvr_rep_ctx_t *ctx, uint64_t max_ents, uint64_t icnt, const uint8_t *buf, size_t len) {
    return on_range<kvr_rep_ctx_t>(buf, len, [&](kvr_reader &r) { return kvr_rep_decode_prefix(ctx, max_ents, icnt, r); });
}

namespace {

// The strings that end a field line or an instruction: the name when the
// state is at it, then the value; the state moves on as each completes.
template <typename S>
int read_name_value(S &state, S name_state, S value_state, S finish_state, kvr_prefixed_str_t *name,
                    kvr_prefixed_str_t *value, kvr_reader &r) {
    bool fin = false;
    int ret;
    if (state == name_state) {
        ret = kvr_parse_prefixed_str(name, r, fin);
        if (ret < 0 || !fin) {
            return ret;
        }
        // The name is complete, so the value can start in this same call. Callers that enter at
        // the value state have initialised it themselves.
        kvr_prefixed_str_init(value, 7);
        state = value_state;
    }
    ret = kvr_parse_prefixed_str(value, r, fin);
    if (ret == 0 && fin) {
        state = finish_state;
    }
    return ret;
}

// Turns the wire index into an absolute one and checks it against the
// section: no wrap, and nothing at or above the Required Insert Count.
int resolve_index(kvr_rep_ctx_t *ctx) {
    // Static indexes have their own numbering, to which Base does not apply. They pass through
    // without a range check; kvr_stable_get_nv checks its own argument.
    if (ctx->table) {
        return 0;
    }
    const uint64_t idx = ctx->index.value;
    const uint64_t base = ctx->base.value;
    uint64_t abs;
    if (ctx->type == KVR_REP_TYPE_POST_BASE_INDEXED || ctx->type == KVR_REP_TYPE_POST_BASE_NAME_REFERENCE) {
        abs = base + idx; // both below 2^63
    } else {
        // Relative indexes count down from Base: with Base 6, index 0 is entry 5, index 5 is entry
        // 0, and index 6 is refused before the subtraction can wrap.
        if (idx >= base) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        abs = base - 1 - idx;
    }
    // Post-base indexes count up from Base and meet their limit here. With Base 6 and a count of
    // 9, index 2 is entry 8 and index 3 is refused. A count of zero refuses every dynamic
    // reference.
    if (abs >= ctx->ric.value) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    ctx->index.value = abs;
    return 0;
}

} // namespace

// Needs a completed prefix; in an earlier state it fails. A finished line stays finished, and
// further calls consume nothing until kvr_rep_ctx_clear_rep is called.
int kvr_rep_decode_field_line(kvr_rep_ctx_t *ctx, kvr_reader &r) {
    bool fin = false;
    int ret;
    switch (ctx->state) {
    case KVR_REP_DECODE_STATE_OPCODE: {
        if (r.empty()) {
            return 0;
        }
        const uint8_t b = r.pos()[0];
        // The highest set bit among the top four picks the type, so the tests must run in this
        // order. The byte is not consumed, because its low bits begin the index or name length.
        // For example 0xd1 is an indexed line, static, index 17.
        if (b & 0x80) {
            ctx->type = KVR_REP_TYPE_INDEXED;
            ctx->table = (b >> 6) & 1;
            kvr_prefixed_int_init(&ctx->index, 6);
        } else if (b & 0x40) {
            ctx->type = KVR_REP_TYPE_NAME_REFERENCE;
            ctx->never = (b >> 5) & 1;
            ctx->table = (b >> 4) & 1;
            kvr_prefixed_int_init(&ctx->index, 4);
        } else if (b & 0x20) {
            ctx->type = KVR_REP_TYPE_LITERAL;
            ctx->never = (b >> 4) & 1;
            ctx->table = 0;
            kvr_prefixed_str_init(&ctx->name, 3);
            ctx->state = KVR_REP_DECODE_STATE_NAME;
            // Re-enters with the state at NAME, skipping the index that a literal name does not
            // have.
            return kvr_rep_decode_field_line(ctx, r);
        } else if (b & 0x10) {
            ctx->type = KVR_REP_TYPE_POST_BASE_INDEXED;
            ctx->table = 0;
            kvr_prefixed_int_init(&ctx->index, 4);
        } else {
            ctx->type = KVR_REP_TYPE_POST_BASE_NAME_REFERENCE;
            ctx->never = (b >> 3) & 1;
            ctx->table = 0;
            kvr_prefixed_int_init(&ctx->index, 3);
        }
        ctx->state = KVR_REP_DECODE_STATE_INDEX;
        [[fallthrough]];
    }
    case KVR_REP_DECODE_STATE_INDEX:
        ret = kvr_prefixed_int_read(&ctx->index, r, fin);
        if (ret < 0) {
            return ret;
        }
        if (!fin) {
            return 0;
        }
        // Runs once per line, since it replaces the wire index in place and each path from here
        // leaves the INDEX state or fails.
        ret = resolve_index(ctx);
        if (ret < 0) {
            return ret;
        }
        if (ctx->type == KVR_REP_TYPE_INDEXED || ctx->type == KVR_REP_TYPE_POST_BASE_INDEXED) {
            ctx->state = KVR_REP_DECODE_STATE_FINISH;
            return 0;
        }
        kvr_prefixed_str_init(&ctx->value, 7);
        ctx->state = KVR_REP_DECODE_STATE_VALUE;
        return kvr_rep_decode_field_line(ctx, r);
    case KVR_REP_DECODE_STATE_NAME:
    case KVR_REP_DECODE_STATE_VALUE:
        return read_name_value(ctx->state, KVR_REP_DECODE_STATE_NAME, KVR_REP_DECODE_STATE_VALUE,
                               KVR_REP_DECODE_STATE_FINISH, &ctx->name, &ctx->value, r);
    case KVR_REP_DECODE_STATE_FINISH:
        return 0;
    default:
        return -KVR_QPACK_DECODER_ERROR;
    }
}

ssize_t kvr_rep_decode_field_line(kvr_rep_ctx_t *ctx, const uint8_t *buf, size_t len) {
    return on_range<kvr_rep_ctx_t>(buf, len, [&](kvr_reader &r) { return kvr_rep_decode_field_line(ctx, r); });
}

namespace {

int parse_encoder(kvr_reader &r, kvr_ins_enc_ctx_t *ctx) {
    bool fin = false;
    int ret;
    // Restarting here, not on completion, leaves the finished instruction's fields readable
    // between calls.
    if (ctx->state == KVR_INS_ES_STATE_FINISH) {
        ctx->state = KVR_INS_ES_OPCODE;
    }
    switch (ctx->state) {
    case KVR_INS_ES_OPCODE: {
        if (r.empty()) {
            return 0;
        }
        const uint8_t b = r.pos()[0];
        // Cleared for each instruction, as only the name-reference form sets it.
        ctx->table = 0;
        if (b & 0x80) {
            ctx->type = KVR_INS_TYPE_ENC_INSERT_NAME_REF;
            ctx->table = (b >> 6) & 1;
            kvr_prefixed_int_init(&ctx->name_index, 6);
            ctx->state = KVR_INS_ES_STATE_INDEX;
        } else if (b & 0x40) {
            ctx->type = KVR_INS_TYPE_ENC_INSERT_LITERAL;
            kvr_prefixed_str_init(&ctx->name, 5);
            ctx->state = KVR_INS_ES_STATE_NAME;
        } else if (b & 0x20) {
            ctx->type = KVR_INS_TYPE_ENC_SET_DTABLE_CAP;
            kvr_prefixed_int_init(&ctx->capacity, 5);
            ctx->state = KVR_INS_ES_CAPACITY;
        } else {
            ctx->type = KVR_INS_TYPE_ENC_DUP;
            kvr_prefixed_int_init(&ctx->name_index, 5);
            ctx->state = KVR_INS_ES_STATE_INDEX;
        }
        // The chosen state reads this same byte again for its low bits, continuing in the same
        // call.
        return parse_encoder(r, ctx);
    }
    case KVR_INS_ES_CAPACITY:
        ret = kvr_prefixed_int_read(&ctx->capacity, r, fin);
        if (ret < 0) {
            return ret;
        }
        if (fin) {
            ctx->state = KVR_INS_ES_STATE_FINISH;
        }
        return 0;
    case KVR_INS_ES_STATE_INDEX:
        ret = kvr_prefixed_int_read(&ctx->name_index, r, fin);
        if (ret < 0) {
            return ret;
        }
        if (!fin) {
            return 0;
        }
        // A duplicate ends with its index; an insert with a name reference still has a value to
        // read.
        if (ctx->type == KVR_INS_TYPE_ENC_DUP) {
            ctx->state = KVR_INS_ES_STATE_FINISH;
            return 0;
        }
        kvr_prefixed_str_init(&ctx->value, 7);
        ctx->state = KVR_INS_ES_STATE_VALUE;
        return parse_encoder(r, ctx);
    case KVR_INS_ES_STATE_NAME:
    case KVR_INS_ES_STATE_VALUE:
        return read_name_value(ctx->state, KVR_INS_ES_STATE_NAME, KVR_INS_ES_STATE_VALUE, KVR_INS_ES_STATE_FINISH,
                               &ctx->name, &ctx->value, r);
    default:
        return -KVR_QPACK_STATE_ERROR;
    }
}

} // namespace

// Folds the parser's failures into one stream error code. Stopping short of FINISH is fine only if
// the input is used up; leftover bytes then count as an error too.
int kvr_ins_parse_encoder(kvr_reader &r, kvr_ins_enc_ctx_t *ctx) {
    const int ret = parse_encoder(r, ctx);
    if (ret < 0 || (ctx->state != KVR_INS_ES_STATE_FINISH && !r.empty())) {
        return -QPACK_ENCODER_STREAM_ERROR;
    }
    return 0;
}

ssize_t kvr_ins_parse_encoder(const uint8_t *buf, size_t len, kvr_ins_enc_ctx_t *ctx) {
    return on_range<kvr_ins_enc_ctx_t>(buf, len, [&](kvr_reader &r) { return kvr_ins_parse_encoder(r, ctx); });
}

// Each instruction is a single integer, so the opcode only selects the field and its prefix width,
// and both cases share the read at the end. Empty input on a finished context moves it back to
// OPCODE.
int kvr_ins_parse_decoder(kvr_reader &r, kvr_ins_dec_ctx_t *ctx) {
    bool fin = false;
    if (ctx->state == KVR_INS_DS_STATE_FINISH) {
        ctx->state = KVR_INS_DS_STATE_OPCODE;
    }
    kvr_prefixed_int_t *target;
    switch (ctx->state) {
    case KVR_INS_DS_STATE_OPCODE: {
        if (r.empty()) {
            return 0;
        }
        const uint8_t b = r.pos()[0];
        if (b & 0x80) {
            ctx->type = KVR_INS_TYPE_DEC_SECTION_ACK;
            kvr_prefixed_int_init(&ctx->stream_id, 7);
            ctx->state = KVR_INS_DS_STATE_STREAM_ID;
        } else if (b & 0x40) {
            ctx->type = KVR_INS_TYPE_DEC_STREAM_CANCEL;
            kvr_prefixed_int_init(&ctx->stream_id, 6);
            ctx->state = KVR_INS_DS_STATE_STREAM_ID;
        } else {
            ctx->type = KVR_INS_TYPE_DEC_INSERT_CNT_INC;
            kvr_prefixed_int_init(&ctx->increment, 6);
            ctx->state = KVR_INS_DS_STATE_INCREMENT;
        }
        return kvr_ins_parse_decoder(r, ctx);
    }
    case KVR_INS_DS_STATE_STREAM_ID:
        target = &ctx->stream_id;
        break;
    case KVR_INS_DS_STATE_INCREMENT:
        target = &ctx->increment;
        break;
    default:
        return -KVR_QPACK_DECODER_ERROR;
    }
    const int ret = kvr_prefixed_int_read(target, r, fin);
    if (ret < 0) {
        return ret;
    }
    if (fin) {
        ctx->state = KVR_INS_DS_STATE_FINISH;
    }
    return 0;
}

ssize_t kvr_ins_parse_decoder(const uint8_t *buf, size_t len, kvr_ins_dec_ctx_t *ctx) {
    return on_range<kvr_ins_dec_ctx_t>(buf, len, [&](kvr_reader &r) { return kvr_ins_parse_decoder(r, ctx); });
}

// Inverse of the prefix reader. With max_ents 4, a count of 10 is sent as 10 % 8 + 1 = 3.
int kvr_rep_write_prefix(kvr_var_buf_t *buf, uint64_t max_ents, uint64_t ricnt, uint64_t base) {
    uint64_t enc = 0;
    if (ricnt != 0) {
        // A non-zero count has no encoding without table capacity, and the modulus would be zero.
        if (max_ents == 0) {
            return -KVR_EPARAM;
        }
        enc = ricnt % (2 * max_ents) + 1;
    }
    // The sign form stores one less than the distance, as a distance of zero uses the other form.
    // A count of 9 with Base 6 gives delta 2 and the byte 0x82; Base 12 gives a plain 3.
    const bool neg = base < ricnt;
    const uint64_t delta = neg ? ricnt - base - 1 : base - ricnt;
    const size_t total = kvr_prefixed_int_put_len(enc, 8) + kvr_prefixed_int_put_len(delta, 7);
    if (kvr_var_buf_save_prepare(buf, total) != 0) {
        return -KVR_EMALLOC;
    }
    kvr_qpack_put_int(buf, 0, enc, 8);
    kvr_qpack_put_int(buf, neg ? 0x80 : 0x00, delta, 7);
    return 0;
}

// Static index 17 becomes the single byte 0xd1; from 63 on, the index spills into further bytes.
int kvr_rep_write_indexed(kvr_var_buf_t *buf, uint8_t t, uint64_t idx) {
    return write_int(buf, static_cast<uint8_t>(0x80 | (t ? 0x40 : 0)), idx, 6);
}

int kvr_rep_write_indexed_pb(kvr_var_buf_t *buf, uint64_t idx) { return write_int(buf, 0x10, idx, 4); }

// n marks a value that must never be indexed, t the static table. With both set and index 5 the
// first byte is 0x75.
int kvr_rep_write_literal_with_name_ref(kvr_var_buf_t *buf, uint8_t n, uint8_t t, uint64_t nidx, size_t vlen,
                                        const uint8_t *value) {
    const str_part v{0, value, vlen, 7};
    return write_item(buf, true, static_cast<uint8_t>(0x40 | (n ? 0x20 : 0) | (t ? 0x10 : 0)), nidx, 4, &v, nullptr);
}

int kvr_rep_write_literal_with_pb_name_ref(kvr_var_buf_t *buf, uint8_t n, uint64_t nidx, size_t vlen,
                                           const uint8_t *value) {
    const str_part v{0, value, vlen, 7};
    return write_item(buf, true, static_cast<uint8_t>(n ? 0x08 : 0), nidx, 3, &v, nullptr);
}

// No leading integer here: the pattern bits travel in the name's first byte, beside its Huffman
// flag and 3-bit length.
int kvr_rep_write_literal_name_value(kvr_var_buf_t *buf, uint8_t n, size_t nlen, const uint8_t *name, size_t vlen,
                                     const uint8_t *value) {
    const str_part nm{static_cast<uint8_t>(0x20 | (n ? 0x10 : 0)), name, nlen, 3};
    const str_part v{0, value, vlen, 7};
    return write_item(buf, false, 0, 0, 0, &nm, &v);
}

// A capacity of 4096 fills the 5-bit prefix and continues: 0x3f 0xe1 0x1f.
int kvr_ins_write_set_dtable_cap(kvr_var_buf_t *buf, uint64_t capacity) { return write_int(buf, 0x20, capacity, 5); }

int kvr_ins_write_insert_name_ref(kvr_var_buf_t *buf, uint8_t t, uint64_t index, const uint8_t *value, size_t vlen) {
    const str_part v{0, value, vlen, 7};
    return write_item(buf, true, static_cast<uint8_t>(0x80 | (t ? 0x40 : 0)), index, 6, &v, nullptr);
}

int kvr_ins_write_insert_literal_name(kvr_var_buf_t *buf, const uint8_t *name, size_t nlen, const uint8_t *value,
                                      size_t vlen) {
    const str_part nm{0x40, name, nlen, 5};
    const str_part v{0, value, vlen, 7};
    return write_item(buf, false, 0, 0, 0, &nm, &v);
}

// Shares its zero pattern with the insert count increment; the two are told apart by the stream
// they travel on.
int kvr_ins_write_dup(kvr_var_buf_t *buf, uint64_t index) { return write_int(buf, 0x00, index, 5); }

// Stream 4 gives the byte 0x84.
int kvr_ins_write_section_ack(kvr_var_buf_t *buf, uint64_t stream_id) { return write_int(buf, 0x80, stream_id, 7); }

int kvr_ins_write_stream_cancel(kvr_var_buf_t *buf, uint64_t stream_id) { return write_int(buf, 0x40, stream_id, 6); }

int kvr_ins_write_icnt_increment(kvr_var_buf_t *buf, uint64_t increment) {
    return write_int(buf, 0x00, increment, 6);
}
