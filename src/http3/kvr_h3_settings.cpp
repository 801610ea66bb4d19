/*
 * Supplies the starting HTTP/3 settings of a connection, checks and edits the local record, and
 * applies the SETTINGS payload a peer sends. Validation and the extern editor enforce the same
 * identifier and value ranges. The peer's payload is handled in passes: the whole list is decoded
 * and checked, then the entries go to on_entry, then the extension entries go to on_extern. A
 * malformed payload therefore changes nothing on the connection, and a failure is reported through
 * on_error when that hook is set.
 */
#include "src/http3/kvr_h3_settings.h"

#include <memory>

#include "src/common/kvr_malloc.h"
#include "src/common/utils/kvr_cursor.h"

const kvr_h3_conn_settings_t default_local_h3_conn_settings = {
    .max_field_section_size = 32 * 1024,
    .max_pushes = 0,
    .qpack_enc_max_table_capacity = 16 * 1024,
    .qpack_dec_max_table_capacity = 16 * 1024,
    .qpack_blocked_streams = 64,
    .extern_settings = {},
    .extern_settings_count = 0,
};

// UINT64_MAX is above KVR_H3_SETTING_VALUE_MAX, so no SETTINGS entry can carry it and it stays
// distinct from a limit the peer announced. For the same reason this record would not pass
// kvr_h3_conn_settings_validate.
const kvr_h3_conn_settings_t default_peer_h3_conn_settings = {
    .max_field_section_size = UINT64_MAX,
    .max_pushes = 0,
    .qpack_enc_max_table_capacity = 0,
    .qpack_dec_max_table_capacity = 0,
    .qpack_blocked_streams = 0,
    .extern_settings = {},
    .extern_settings_count = 0,
};

int kvr_h3_conn_settings_validate(const kvr_h3_conn_settings_t *s, kvr_log_t *log) {
    if (s == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|invalid local HTTP/3 settings|reason:null_settings|");
        return -KVR_EPARAM;
    }
    // Has to come before the extern loop, which indexes the array up to this count.
    if (s->extern_settings_count > KVR_H3_MAX_EXTERN_SETTINGS) {
        kvr_log(log, KVR_LOG_ERROR, "|invalid local HTTP/3 settings|reason:count_exceeds_limit|count:%uz|limit:%d|",
                s->extern_settings_count, KVR_H3_MAX_EXTERN_SETTINGS);
        return -KVR_EPARAM;
    }
    // max_pushes and qpack_enc_max_table_capacity are not range-checked here.
    const struct {
        const char *field;
        uint64_t value;
    } sent[] = {
        {"max_field_section_size", s->max_field_section_size},
        {"qpack_dec_max_table_capacity", s->qpack_dec_max_table_capacity},
        {"qpack_blocked_streams", s->qpack_blocked_streams},
    };
    for (const auto &f : sent) {
        if (f.value > KVR_H3_SETTING_VALUE_MAX) {
            kvr_log(log, KVR_LOG_ERROR,
                    "|invalid local HTTP/3 settings|reason:value_out_of_range|field:%s|value:%ui|limit:%ui|", f.field,
                    f.value, KVR_H3_SETTING_VALUE_MAX);
            return -KVR_EPARAM;
        }
    }
    for (size_t i = 0; i < s->extern_settings_count; i++) {
        const kvr_h3_setting_t &e = s->extern_settings[i];
        // Of 0 to 7, HTTP/3 gives 1, 6 and 7 to settings that have fields of their own here and
        // reserves 2 to 5 from HTTP/2, so an extern entry must start at 8.
        if (e.identifier < 8 || e.identifier > KVR_H3_SETTING_VALUE_MAX) {
            kvr_log(log, KVR_LOG_ERROR,
                    "|invalid local HTTP/3 settings|reason:invalid_identifier|index:%uz|identifier:%ui|value:%ui|", i,
                    e.identifier, e.value);
            return -KVR_EPARAM;
        }
        if (e.value > KVR_H3_SETTING_VALUE_MAX) {
            kvr_log(log, KVR_LOG_ERROR,
                    "|invalid local HTTP/3 settings|reason:value_out_of_range|field:extern_settings|index:%uz|"
                    "identifier:%ui|value:%ui|",
                    i, e.identifier, e.value);
            return -KVR_EPARAM;
        }
        // Looking back only at earlier entries finds each pair once. With identifiers 8, 9, 8 the
        // match comes at i = 2, j = 0, and both indexes are logged.
        for (size_t j = 0; j < i; j++) {
            if (s->extern_settings[j].identifier == e.identifier) {
                kvr_log(log, KVR_LOG_ERROR,
                        "|invalid local HTTP/3 settings|reason:duplicate_identifier|index:%uz|previous_index:%uz|"
                        "identifier:%ui|value:%ui|",
                        i, j, e.identifier, e.value);
                return -KVR_EPARAM;
            }
        }
    }
    return 0;
}

// Sets the value of an identifier, overwriting it if present and appending it otherwise, so the
// record never gains a duplicate through this call. On -KVR_EPARAM the record is unchanged.
kvr_int_t kvr_h3_conn_settings_add_extern(kvr_h3_conn_settings_t *settings, uint64_t identifier, uint64_t value) {
    if (settings == nullptr || identifier <= 7 || identifier > KVR_H3_SETTING_VALUE_MAX ||
        value > KVR_H3_SETTING_VALUE_MAX || settings->extern_settings_count > KVR_H3_MAX_EXTERN_SETTINGS) {
        return -KVR_EPARAM;
    }
    for (size_t i = 0; i < settings->extern_settings_count; i++) {
        if (settings->extern_settings[i].identifier == identifier) {
            settings->extern_settings[i].value = value;
            return 0;
        }
    }
    // Tested after the search, so a full record still accepts a new value for an identifier it
    // already holds.
    if (settings->extern_settings_count == KVR_H3_MAX_EXTERN_SETTINGS) {
        return -KVR_EPARAM;
    }
    settings->extern_settings[settings->extern_settings_count++] = kvr_h3_setting_t{identifier, value};
    return 0;
}

namespace {

// Returns ret unchanged, so a caller can report and leave in one statement.
int settings_fail(const kvr_h3_settings_hooks_t *hooks, uint64_t h3_err, int ret) {
    if (hooks->on_error != nullptr) {
        hooks->on_error(h3_err, ret, hooks->owner);
    }
    return ret;
}

} // namespace

int kvr_h3_frm_parse_setting(kvr_var_buf_t *buf, const kvr_h3_settings_hooks_t *hooks, kvr_log_t *log) {
    const size_t len = buf != nullptr ? buf->data_len : 0;
    // Every entry takes at least two bytes.
    const size_t cap = len / 2 + 1;
    // The extra slot keeps the allocation above zero bytes for an empty payload. A 5-byte payload
    // gets 3 slots and can hold at most 2 whole entries, so the append below needs no bounds
    // check.
    std::unique_ptr<kvr_h3_setting_t, kvr_free_deleter> entries(
        static_cast<kvr_h3_setting_t *>(kvr_malloc(cap * sizeof(kvr_h3_setting_t))));
    if (entries == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|malloc settings entries error|");
        return settings_fail(hooks, H3_INTERNAL_ERROR, -KVR_H3_EMALLOC);
    }
    struct {
        kvr_h3_setting_t *entries;
        size_t count;
    } list{entries.get(), 0};

    kvr_reader r(len != 0 ? buf->data : nullptr, len);
    while (!r.empty()) {
        const size_t offset = len - r.remaining();
        uint64_t id = 0;
        uint64_t value = 0;
        if (!r.varint(id) || !r.varint(value)) {
            kvr_log(log, KVR_LOG_ERROR, "|truncated setting|offset:%uz|length:%uz|", offset, len);
            return settings_fail(hooks, H3_FRAME_ERROR, -KVR_H3_DECODE_ERROR);
        }
        if (id >= KVR_H3_SETTINGS_H2_ENABLE_PUSH && id <= KVR_H3_SETTINGS_H2_MAX_FRAME_SIZE) {
            kvr_log(log, KVR_LOG_ERROR, "|reserved HTTP/2 setting|identifier:%ui|", id);
            return settings_fail(hooks, H3_SETTINGS_ERROR, -KVR_H3_SETTING_ERROR);
        }
        // Covers unknown and grease identifiers too, since the list keeps each decoded entry.
        for (size_t i = 0; i < list.count; i++) {
            if (list.entries[i].identifier == id) {
                kvr_log(log, KVR_LOG_ERROR, "|duplicate setting|identifier:%ui|", id);
                return settings_fail(hooks, H3_SETTINGS_ERROR, -KVR_H3_SETTING_ERROR);
            }
        }
        list.entries[list.count++] = kvr_h3_setting_t{id, value};
    }

    // Starts only after the whole payload has decoded. If an entry fails here, the ones before it
    // stay applied.
    for (size_t i = 0; i < list.count; i++) {
        if (hooks->on_entry != nullptr &&
            hooks->on_entry(list.entries[i].identifier, list.entries[i].value, hooks->owner) < 0) {
            kvr_log(log, KVR_LOG_ERROR, "|apply setting error|identifier:%ui|", list.entries[i].identifier);
            return settings_fail(hooks, H3_INTERNAL_ERROR, -KVR_H3_EPROC_CONTROL);
        }
    }

    // The extension entries, in wire order, moved to the front.
    size_t n_ext = 0;
    // Compacts in place: n_ext never exceeds i, so no entry is overwritten before it is read.
    // Identifiers 1, 9, 7, 12 leave 9, 12 in front with n_ext = 2; the full list is gone
    // afterwards.
    for (size_t i = 0; i < list.count; i++) {
        if (kvr_h3_settings_is_extension(list.entries[i].identifier)) {
            list.entries[n_ext++] = list.entries[i];
        }
    }
    if (hooks->on_extern != nullptr) {
        // The entries are freed when this function returns, so the hook must copy what it wants to
        // keep.
        const kvr_h3_settings_result_t res = hooks->on_extern(list.entries, n_ext, hooks->owner);
        if (res == KVR_H3_SETTINGS_REJECT) {
            kvr_log(log, KVR_LOG_ERROR, "|application rejected SETTINGS|");
            return settings_fail(hooks, H3_SETTINGS_ERROR, -KVR_H3_SETTING_ERROR);
        }
        if (res != KVR_H3_SETTINGS_ACCEPT) {
            kvr_log(log, KVR_LOG_ERROR, "|application failed SETTINGS|result:%d|", static_cast<int>(res));
            return settings_fail(hooks, H3_INTERNAL_ERROR, -KVR_H3_EPROC_CONTROL);
        }
    }
    // The payload counts as consumed only on success; a failed frame leaves consumed_len as it
    // was.
    if (buf != nullptr) {
        buf->consumed_len = buf->data_len;
    }
    return 0;
}
