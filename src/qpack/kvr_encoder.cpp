/*
 * Turns header lists into QPACK field sections while filling a dynamic table that the peer's
 * decoder mirrors. A section takes two passes: the first picks a representation per field and
 * writes table instructions to ins, the second writes the prefix and the field lines to efs.
 * Sections awaiting acknowledgement and streams that may block are kept in two lists between
 * calls. Feedback from the decoder updates these lists and krc, and from them the pin that limits
 * eviction. The maximum capacity has to be set before the capacity, which is clamped to it.
 */
#include "src/qpack/kvr_encoder.h"

#include <algorithm>
#include <memory>

#include "src/common/kvr_sat_math.h"
#include "src/qpack/kvr_qpack_errno.h"
#include "src/qpack/kvr_rep.h"
#include "src/qpack/kvr_stable.h"

namespace {

// Goes from a list link to the record containing it; T must keep its link in a member named head.
template <typename T>
T *node_of(kvr_list_head_t *pos) {
    return kvr_list_entry(pos, T, head);
}

// A stream has at most one record here, which is why blocked_stream_count can count streams.
kvr_encoder_blocked_stream_t *find_blocked(kvr_encoder_t *enc, uint64_t stream_id) {
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &enc->blocked_list) {
        auto *b = node_of<kvr_encoder_blocked_stream_t>(pos);
        if (b->stream_id == stream_id) {
            return b;
        }
    }
    return nullptr;
}

// A Required Insert Count of 5 needs entries 0 to 4, exactly what a krc of 5 confirms, so equality
// releases the stream. Has to run after krc rises, or released streams keep using up the limit.
void unblock_received(kvr_encoder_t *enc) {
    kvr_list_head_t *pos, *next;
    // The safe walk fetches the next link first, because the body frees the current node.
    kvr_list_for_each_safe(pos, next, &enc->blocked_list) {
        auto *b = node_of<kvr_encoder_blocked_stream_t>(pos);
        if (b->rqrd_insert_cnt <= enc->krc) {
            kvr_list_del(&b->head);
            kvr_free(b);
            enc->blocked_stream_count--;
        }
    }
}

// Frees nodes as kvr_encoder_unack_section_t, so it suits unack_list only.
void free_list(kvr_list_head_t *head) {
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, head) {
        kvr_list_del(pos);
        kvr_free(node_of<kvr_encoder_unack_section_t>(pos));
    }
}

// Walks the whole list, since removing a section can raise the minimum. An empty list gives
// KVR_QPACK_NO_INDEX: no section holds an entry.
uint64_t recompute_min_unack(kvr_encoder_t *enc) {
    uint64_t m = KVR_QPACK_NO_INDEX;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &enc->unack_list) {
        m = std::min(m, node_of<kvr_encoder_unack_section_t>(pos)->min_rep_index);
    }
    enc->min_unack_index = m;
    return m;
}

// The smallest index the table must keep: the oldest entry an
// unacknowledged section refers to, and every entry the decoder may not have
// received yet (at or after the Known Received Count). Evicting those would
// let the encoder run more than MaxEntries insertions ahead of the decoder,
// where a Required Insert Count no longer decodes to the value meant.
uint64_t pin_floor(const kvr_encoder_t *enc) {
    // When krc equals the insert count it names an entry that does not exist, which
    // kvr_dtable_set_min_ref would reject. With 7 insertions and an oldest reference of 5, krc 3
    // gives a floor of 3 and krc 7 gives 5.
    const uint64_t krc_pin = enc->krc < kvr_dtable_get_insert_cnt(enc->dtable) ? enc->krc : KVR_QPACK_NO_INDEX;
    return std::min(enc->min_unack_index, krc_pin);
}

// The table stores a single pin and does not follow krc or the lists by itself. section_min covers
// the section being encoded, which is not in unack_list yet.
int refresh_pins(kvr_encoder_t *enc, uint64_t section_min = KVR_QPACK_NO_INDEX) {
    return kvr_dtable_set_min_ref(enc->dtable, std::min(pin_floor(enc), section_min));
}

} // namespace

// max_entries starts at 0, so fields are coded without the dynamic table until a maximum capacity
// is set.
kvr_encoder_t *kvr_encoder_create(kvr_log_t *log) {
    auto *enc = static_cast<kvr_encoder_t *>(kvr_calloc(1, sizeof(kvr_encoder_t)));
    if (enc == nullptr) {
        return nullptr;
    }
    kvr_init_list_head(&enc->unack_list);
    kvr_init_list_head(&enc->blocked_list);
    enc->log = log;
    enc->min_unack_index = KVR_QPACK_NO_INDEX;
    enc->dtable = kvr_dtable_create(128, log, true);
    if (enc->dtable == nullptr) {
        kvr_free(enc);
        return nullptr;
    }
    return enc;
}

void kvr_encoder_destroy(kvr_encoder_t *enc) {
    if (enc == nullptr) {
        return;
    }
    free_list(&enc->unack_list);
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &enc->blocked_list) {
        kvr_list_del(pos);
        kvr_free(node_of<kvr_encoder_blocked_stream_t>(pos));
    }
    kvr_dtable_free(enc->dtable);
    kvr_free(enc->rules);
    kvr_free(enc);
}

// max_entries derives from the announced maximum, not from the capacity in use, because both sides
// need the same figure to encode and decode the Required Insert Count. 4096 gives 128.
int kvr_encoder_set_max_dtable_cap(kvr_encoder_t *enc, size_t max_cap) {
    if (enc->max_set) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|max dtable cap shall be set only once|");
        return -KVR_QPACK_STATE_ERROR;
    }
    enc->max_set = true;
    enc->max_cap = max_cap;
    enc->max_entries = max_cap / 32;
    return 0;
}

// Changes the local table and the insertion limits; no instruction for the peer is written here.
// If pinned entries prevent a shrink, the limits keep their old values.
int kvr_encoder_set_dtable_cap(kvr_encoder_t *enc, size_t cap) {
    // The peer refuses a capacity above what it announced.
    cap = std::min(cap, enc->max_cap);
    const int ret = kvr_dtable_set_capacity(enc->dtable, cap);
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|set dtable cap error|ret:%d|cap:%ui|", ret, cap);
        return ret;
    }
    enc->dtable_cap = cap;
    enc->name_len_limit = kvr_encoder_name_len_limit(cap);
    enc->entry_size_limit = kvr_encoder_entry_size_limit(cap);
    return 0;
}

// Streams already listed stay when the limit is lowered; new ones may not block until the count
// falls below it.
void kvr_encoder_set_max_blocked_stream(kvr_encoder_t *enc, uint64_t n) { enc->max_blocked_stream = n; }

// A stream can have several sections outstanding, so its count only rises: it is released once the
// largest is met.
int kvr_encoder_add_blocked_stream(kvr_encoder_t *enc, uint64_t stream_id, uint64_t ricnt) {
    kvr_encoder_blocked_stream_t *b = find_blocked(enc, stream_id);
    if (b != nullptr) {
        if (ricnt > b->rqrd_insert_cnt) {
            kvr_log(enc->log, KVR_LOG_DEBUG, "|update blocked stream ricnt|id:%ui|ricnt:%ui|ori:%ui|", stream_id,
                    ricnt, b->rqrd_insert_cnt);
            b->rqrd_insert_cnt = ricnt;
        }
        return 0;
    }
    b = static_cast<kvr_encoder_blocked_stream_t *>(kvr_malloc(sizeof(kvr_encoder_blocked_stream_t)));
    if (b == nullptr) {
        return -KVR_EMALLOC;
    }
    b->stream_id = stream_id;
    b->rqrd_insert_cnt = ricnt;
    kvr_list_add_tail(&b->head, &enc->blocked_list);
    enc->blocked_stream_count++;
    return 0;
}

namespace {

// Gathered while one section is planned, then read by the write pass.
struct section_state {
    // Insert count when the section began. It must stay fixed while planning inserts entries, as
    // the lines count their dynamic indexes from it.
    uint64_t base;
    // Highest dynamic index referenced plus 1, or 0 without such a reference.
    uint64_t ric;
    // Lowest dynamic index referenced, KVR_QPACK_NO_INDEX without one.
    uint64_t min_ref;
    // Whether lines may refer to entries the peer has not confirmed.
    bool allow_block;
};

// Selects fields whose value stays out of the dynamic table. A cookie of 19 bytes qualifies, one
// of 20 does not unless flagged.
bool is_sensitive(const kvr_http_header_t *h, kvr_hdr_type_t type) {
    return (h->flags & KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE) != 0 || type == KVR_HDR_AUTHORIZATION ||
           (type == KVR_HDR_COOKIE && h->value.len <= 19);
}

// Table lookups: static exact, dynamic exact, static name, dynamic name. A
// sensitive field takes no exact match, so its line is always a literal
// that carries the N bit.
void find_reference(kvr_encoder_t *enc, kvr_hdr_enc_rule_t &rule, bool sensitive, bool allow_block) {
    const kvr_http_header_t *h = rule.hdr;
    uint64_t sidx = 0;
    const int sres = kvr_stable_lookup(h->name.data, h->name.len, h->value.data, h->value.len, rule.type, &sidx);
    if (sres == 2 && !sensitive) {
        rule.ref = KVR_NV_REF_NAME_AND_VALUE;
        rule.ref_table = 1;
        rule.index = sidx;
        return;
    }
    uint64_t didx = 0;
    int dres = 0;
    // A stream that may not block can use acknowledged entries only: with
    // none in the table there is nothing to look up.
    if (enc->max_entries != 0 && (allow_block || enc->krc > enc->dtable->first_idx)) {
        dres = kvr_dtable_lookup(enc->dtable, h->name.data, h->name.len, h->value.data, h->value.len, &didx);
    }
    // Demoted rather than dropped: the entry's name can still be used with a literal value.
    if (dres == 2 && sensitive) {
        dres = 1;
    }
    if (dres == 2) {
        rule.ref = KVR_NV_REF_NAME_AND_VALUE;
        rule.ref_table = 0;
        rule.index = didx;
    } else if (sres != 0) {
        // A static name is preferred to a dynamic one, as it cannot be evicted and does not make
        // the section wait.
        rule.ref = KVR_NV_REF_NAME;
        rule.ref_table = 1;
        rule.index = sidx;
    } else if (dres == 1) {
        rule.ref = KVR_NV_REF_NAME;
        rule.ref_table = 0;
        rule.index = didx;
    }
}

// Adds the field to the table, writes the matching instruction and points the rule at the new
// entry. A table that refuses the entry is not an error: nothing goes to ins and the rule keeps
// the reference found before.
int insert(kvr_encoder_t *enc, kvr_var_buf_t *ins, kvr_hdr_enc_rule_t &rule) {
    const kvr_http_header_t *h = rule.hdr;
    const bool with_value = rule.insertion != KVR_INSERT_NAME;
    const size_t vlen = with_value ? h->value.len : 0;
    // Read before the insertion, because the peer resolves a relative index against the count it
    // has before applying the instruction.
    const uint64_t icnt = kvr_dtable_get_insert_cnt(enc->dtable);
    uint64_t idx;
    int ret = kvr_dtable_add(enc->dtable, h->name.data, h->name.len, h->value.data, vlen, &idx);
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_DEBUG, "|insertion failed|ret:%d|", ret);
        return 0;
    }
    if (rule.insertion == KVR_INSERT_NAME_REF_VALUE) {
        // Static indexes go out unchanged, dynamic ones count back from the newest entry: with 10
        // insertions, absolute index 7 becomes 10 - 1 - 7 = 2.
        const uint64_t nidx = rule.ref_table ? rule.index : icnt - 1 - rule.index;
        ret = kvr_ins_write_insert_name_ref(ins, rule.ref_table, nidx, h->value.data, vlen);
    } else {
        ret = kvr_ins_write_insert_literal_name(ins, h->name.data, h->name.len, h->value.data, vlen);
    }
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|write insertion ins failed|ret:%d|", ret);
        return ret;
    }
    rule.ref = with_value ? KVR_NV_REF_NAME_AND_VALUE : KVR_NV_REF_NAME;
    rule.ref_table = 0;
    rule.index = idx;
    return 0;
}

// Moves a reference off an entry near eviction by copying that entry to the newest end. If no copy
// can be made, the rule keeps the old index.
int duplicate_if_draining(kvr_encoder_t *enc, kvr_var_buf_t *ins, kvr_hdr_enc_rule_t &rule) {
    bool draining = false;
    if (kvr_dtable_is_entry_draining(enc->dtable, rule.index, &draining) != 0 || !draining) {
        return 0;
    }
    const uint64_t icnt = kvr_dtable_get_insert_cnt(enc->dtable);
    uint64_t new_idx;
    int ret = kvr_dtable_duplicate(enc->dtable, rule.index, &new_idx);
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_DEBUG, "|duplicate entry fail|ret:%d|", ret);
        return 0;
    }
    // Relative to the count before the copy: with icnt 10, index 3 is sent as 6.
    ret = kvr_ins_write_dup(ins, icnt - 1 - rule.index);
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|write insertion ins failed|ret:%d|", ret);
        return ret;
    }
    // Using the copy means this line does not hold the old entry in the table.
    rule.index = new_idx;
    return 0;
}

// Looks the field up, chooses an insertion, renews the pins, changes the table and records the
// reference in st. Fields are planned in order, since each call alters the table and pins the next
// one sees.
int plan_field(kvr_encoder_t *enc, kvr_var_buf_t *ins, section_state &st, kvr_hdr_enc_rule_t &rule) {
    const kvr_http_header_t *h = rule.hdr;
    // Skips both tables: the line becomes a literal name and value with the N bit.
    if (h->flags & KVR_HTTP_HEADER_FLAG_NEVER_INDEX) {
        rule.never = 1;
        return 0;
    }
    rule.type = kvr_h3_hdr_type(h->name.data, h->name.len);
    const bool sensitive = is_sensitive(h, rule.type);
    rule.never = sensitive ? 1 : 0;
    find_reference(enc, rule, sensitive, st.allow_block);

    // A new entry is not acknowledged yet and the line would refer to it, so insertions are left
    // to streams that may block.
    const bool dynamic_ok = enc->max_entries != 0 && st.allow_block;
    // Index krc is the first entry not known to be received: with krc 4, index 3 is usable and 4
    // is not.
    if (enc->max_entries != 0 && !st.allow_block && rule.ref != KVR_NV_REF_NONE && rule.ref_table == 0 &&
        rule.index >= enc->krc) {
        // Only entries the peer has acknowledged keep a stream from
        // blocking; fall back to the static name when there is one.
        kvr_log(enc->log, KVR_LOG_DEBUG, "|dtable shall not return an entry with index >= krc|");
        uint64_t sidx = 0;
        const int sres = kvr_stable_lookup(h->name.data, h->name.len, h->value.data, h->value.len, rule.type, &sidx);
        rule.ref = sres != 0 ? KVR_NV_REF_NAME : KVR_NV_REF_NONE;
        rule.ref_table = 1;
        rule.index = sidx;
    }
    if (dynamic_ok) {
        const size_t size = h->name.len + h->value.len + 32;
        // At most the name of a sensitive field is inserted, and only when neither table offered
        // it.
        if (sensitive) {
            if (rule.ref == KVR_NV_REF_NONE && h->name.len <= enc->name_len_limit) {
                rule.insertion = KVR_INSERT_NAME;
            }
        } else if (rule.ref == KVR_NV_REF_NAME) {
            // Over the limit nothing is inserted, and the line uses the name reference with a
            // literal value.
            if (size <= enc->entry_size_limit) {
                rule.insertion = KVR_INSERT_NAME_REF_VALUE;
            }
        } else if (rule.ref == KVR_NV_REF_NONE && h->name.len <= enc->name_len_limit) {
            // A field too large to store whole still leaves its name in the table, with an empty
            // value.
            rule.insertion = size <= enc->entry_size_limit ? KVR_INSERT_LITERAL_NAME_VALUE : KVR_INSERT_NAME;
        }
    }
    int ret = 0;
    const bool dup = rule.insertion == KVR_INSERT_NONE && dynamic_ok && rule.ref != KVR_NV_REF_NONE &&
                     rule.ref_table == 0;
    // Renewed before anything can be evicted, because earlier fields of this section may have
    // added entries past krc or references that no list records yet.
    if ((rule.insertion != KVR_INSERT_NONE || dup) && refresh_pins(enc, st.min_ref) != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|set min ref error|");
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    if (rule.insertion != KVR_INSERT_NONE) {
        ret = insert(enc, ins, rule);
    } else if (dup) {
        ret = duplicate_if_draining(enc, ins, rule);
    }
    if (ret != 0) {
        return ret;
    }
    // References to 4 and 9 give min_ref 4 and ric 10: the decoder needs ten insertions, and entry
    // 4 must stay until the section is acknowledged or cancelled.
    if (rule.ref != KVR_NV_REF_NONE && rule.ref_table == 0) {
        if (rule.index < st.min_ref) {
            st.min_ref = rule.index;
            // Later insertions of this section must not evict it.
            if (rule.index < enc->min_unack_index && rule.index < enc->dtable->min_ref) {
                ret = kvr_dtable_set_min_ref(enc->dtable, rule.index);
                if (ret != 0) {
                    kvr_log(enc->log, KVR_LOG_ERROR, "|set min ref error|");
                    return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
                }
            }
        }
        st.ric = std::max(st.ric, rule.index + 1);
    }
    return 0;
}

// Entries inserted during this section lie at or above base and need the post-base forms. With
// base 10, index 12 is post-base 2, while index 7 is sent as 10 - 1 - 7 = 2.
int write_line(kvr_var_buf_t *efs, const section_state &st, const kvr_hdr_enc_rule_t &rule) {
    const kvr_http_header_t *h = rule.hdr;
    const bool pb = rule.ref_table == 0 && rule.index >= st.base;
    switch (rule.ref) {
    case KVR_NV_REF_NAME_AND_VALUE:
        if (rule.ref_table) {
            return kvr_rep_write_indexed(efs, 1, rule.index);
        }
        return pb ? kvr_rep_write_indexed_pb(efs, rule.index - st.base)
                  : kvr_rep_write_indexed(efs, 0, st.base - 1 - rule.index);
    case KVR_NV_REF_NAME:
        if (rule.ref_table) {
            return kvr_rep_write_literal_with_name_ref(efs, rule.never, 1, rule.index, h->value.len, h->value.data);
        }
        return pb ? kvr_rep_write_literal_with_pb_name_ref(efs, rule.never, rule.index - st.base, h->value.len,
                                                           h->value.data)
                  : kvr_rep_write_literal_with_name_ref(efs, rule.never, 0, st.base - 1 - rule.index, h->value.len,
                                                        h->value.data);
    default:
        return kvr_rep_write_literal_name_value(efs, rule.never, h->name.len, h->name.data, h->value.len,
                                                h->value.data);
    }
}

} // namespace

// An empty or null list writes nothing, not even a prefix, and returns 0. On an error, entries
// already inserted and instructions already in ins are not rolled back.
int kvr_encoder_enc_headers(kvr_encoder_t *enc, kvr_var_buf_t *efs, kvr_var_buf_t *ins, uint64_t stream_id,
                            const kvr_http_headers_t *hdrs) {
    if (hdrs == nullptr || hdrs->count == 0) {
        kvr_log(enc->log, KVR_LOG_WARN, "|input empty headers|");
        return 0;
    }
    // The array is reused between calls and only grows. Old content is not carried over, since
    // each rule is reset before use.
    if (enc->rules_cap < hdrs->count) {
        auto *rules = static_cast<kvr_hdr_enc_rule_t *>(kvr_malloc(hdrs->count * sizeof(kvr_hdr_enc_rule_t)));
        if (rules == nullptr) {
            kvr_log(enc->log, KVR_LOG_ERROR, "|create field section info error|");
            return -KVR_EMALLOC;
        }
        kvr_free(enc->rules);
        enc->rules = rules;
        enc->rules_cap = hdrs->count;
    }
    section_state st{};
    st.base = kvr_dtable_get_insert_cnt(enc->dtable);
    st.min_ref = KVR_QPACK_NO_INDEX;
    kvr_encoder_blocked_stream_t *blocked = find_blocked(enc, stream_id);
    // A stream already listed may block again at no cost, as the limit counts streams and not
    // sections.
    st.allow_block = blocked != nullptr || enc->blocked_stream_count < enc->max_blocked_stream;

    // Every record the section may need is allocated before anything is
    // written, so a failure cannot leave a section on the wire that the
    // blocked-stream limit or the acknowledgement tracking does not know.
    std::unique_ptr<kvr_encoder_unack_section_t, kvr_free_deleter> unack;
    std::unique_ptr<kvr_encoder_blocked_stream_t, kvr_free_deleter> new_blocked;
    if (enc->max_entries != 0) {
        unack.reset(static_cast<kvr_encoder_unack_section_t *>(kvr_malloc(sizeof(kvr_encoder_unack_section_t))));
        if (unack == nullptr) {
            kvr_log(enc->log, KVR_LOG_ERROR, "|create unack section error|");
            return -KVR_EMALLOC;
        }
        // Needed only if the stream could become newly blocked; when it does not, the record is
        // freed on return.
        if (blocked == nullptr && st.allow_block) {
            new_blocked.reset(
                static_cast<kvr_encoder_blocked_stream_t *>(kvr_malloc(sizeof(kvr_encoder_blocked_stream_t))));
            if (new_blocked == nullptr) {
                kvr_log(enc->log, KVR_LOG_ERROR, "|create blocked stream error|");
                return -KVR_EMALLOC;
            }
        }
    }

    int ret = 0;
    for (size_t i = 0; i < hdrs->count; i++) {
        const kvr_http_header_t *h = &hdrs->headers[i];
        // Cleared before planning; the real result is stored only once the whole section has been
        // written.
        if (h->save_nv_hit_flags && h->src_header != nullptr) {
            h->src_header->nv_hit_flags = 0;
        }
        kvr_hdr_enc_rule_t &rule = enc->rules[i];
        rule = kvr_hdr_enc_rule_t{};
        rule.hdr = h;
        rule.type = KVR_HDR_UNKNOWN;
        ret = plan_field(enc, ins, st, rule);
        if (ret != 0) {
            break;
        }
    }
    if (ret == 0) {
        // Has to wait for the plan, as ric is final only after the last field.
        ret = kvr_rep_write_prefix(efs, enc->max_entries, st.ric, st.base);
    }
    for (size_t i = 0; ret == 0 && i < hdrs->count; i++) {
        ret = write_line(efs, st, enc->rules[i]);
        if (ret != 0) {
            kvr_log(enc->log, KVR_LOG_ERROR, "|write field line error|ret:%d|ref:%d|pb:%d|", ret, enc->rules[i].ref,
                    enc->rules[i].ref_table == 0 && enc->rules[i].index >= st.base);
        }
    }
    if (ret != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|write field section error|ret:%d|", ret);
        // Nothing of this section is tracked: release the entries it pinned.
        refresh_pins(enc);
        return ret;
    }
    for (size_t i = 0; i < hdrs->count; i++) {
        const kvr_http_header_t *h = &hdrs->headers[i];
        if (h->save_nv_hit_flags && h->src_header != nullptr) {
            h->src_header->nv_hit_flags = enc->rules[i].ref;
        }
    }
    // The decoder acknowledges only sections with a nonzero Required Insert Count, so a record for
    // ric 0 would wait in vain. A nonzero ric implies a nonzero max_entries, so unack was
    // allocated above.
    if (st.ric != 0) {
        kvr_encoder_unack_section_t *u = unack.release();
        u->stream_id = stream_id;
        u->min_rep_index = st.min_ref;
        u->rqrd_insert_cnt = st.ric;
        // Added at the tail, which keeps one stream's sections in the order they are acknowledged.
        kvr_list_add_tail(&u->head, &enc->unack_list);
        enc->min_unack_index = std::min(enc->min_unack_index, st.min_ref);
    }
    // With krc 6, a ric of 6 cannot block and a ric of 7 can. Such a reference requires
    // allow_block, so new_blocked holds a record if the stream was not listed.
    if (enc->krc < st.ric) {
        if (blocked != nullptr) {
            blocked->rqrd_insert_cnt = std::max(blocked->rqrd_insert_cnt, st.ric);
        } else {
            kvr_encoder_blocked_stream_t *b = new_blocked.release();
            b->stream_id = stream_id;
            b->rqrd_insert_cnt = st.ric;
            kvr_list_add_tail(&b->head, &enc->blocked_list);
            enc->blocked_stream_count++;
        }
    }
    return 0;
}

// An acknowledgement names only the stream and applies to its oldest outstanding section, the
// first match in the list. It proves that the decoder had every entry the section needed, so krc 4
// and a section with ric 7 give krc 7. A smaller ric leaves krc alone.
int kvr_encoder_section_ack(kvr_encoder_t *enc, uint64_t stream_id) {
    kvr_list_head_t *pos;
    kvr_encoder_unack_section_t *found = nullptr;
    kvr_list_for_each(pos, &enc->unack_list) {
        auto *u = node_of<kvr_encoder_unack_section_t>(pos);
        if (u->stream_id == stream_id) {
            found = u;
            break;
        }
    }
    if (found == nullptr) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|section not found|stream_id:%ui|", stream_id);
        return -KVR_EPARAM;
    }
    if (found->rqrd_insert_cnt > enc->krc) {
        enc->krc = found->rqrd_insert_cnt;
        unblock_received(enc);
    }
    // Unlinked before the minimum is recomputed, so its references stop holding entries.
    kvr_list_del(&found->head);
    kvr_free(found);
    recompute_min_unack(enc);
    if (refresh_pins(enc) != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|increase min ref error|ret:%d|", -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY);
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    return 0;
}

// Drops all of the stream's outstanding sections. krc stays unchanged, because a cancellation does
// not show that the insertions arrived, so entries from krc on remain pinned.
int kvr_encoder_cancel_stream(kvr_encoder_t *enc, uint64_t stream_id) {
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &enc->unack_list) {
        auto *u = node_of<kvr_encoder_unack_section_t>(pos);
        if (u->stream_id == stream_id) {
            kvr_list_del(&u->head);
            kvr_free(u);
        }
    }
    const uint64_t m = recompute_min_unack(enc);
    if (refresh_pins(enc) != 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|update min ref error|idx:%ui|stream:%ui|", m, stream_id);
        return -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY;
    }
    kvr_encoder_blocked_stream_t *b = find_blocked(enc, stream_id);
    // A stream is listed only while it may block, so having no record is normal.
    if (b != nullptr) {
        kvr_list_del(&b->head);
        kvr_free(b);
        enc->blocked_stream_count--;
    }
    return 0;
}

// Applies the decoder's report of further insertions received. An increment of 0, or one that
// passes the number of insertions made, is a stream error and leaves krc as it was.
int kvr_encoder_increase_known_rcvd_count(kvr_encoder_t *enc, uint64_t increment) {
    if (increment == 0) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|increment equal 0||");
        return -QPACK_DECODER_STREAM_ERROR;
    }
    const uint64_t icnt = kvr_dtable_get_insert_cnt(enc->dtable);
    // Subtracting instead of adding keeps a huge increment from wrapping. With 10 insertions and
    // krc 7, an increment of 3 passes and 4 is refused, as 7 > 10 - 4.
    if (increment > icnt || enc->krc > icnt - increment) {
        kvr_log(enc->log, KVR_LOG_ERROR, "|krc larger than insert count|krc:%ui|increment:%ui|icnt:%ui|", enc->krc,
                increment, icnt);
        return -QPACK_DECODER_STREAM_ERROR;
    }
    enc->krc += increment;
    unblock_received(enc);
    // Entries just confirmed become evictable unless an unacknowledged section holds them back.
    return refresh_pins(enc) != 0 ? -KVR_QPACK_DYNAMIC_TABLE_VOID_ENTRY : 0;
}
