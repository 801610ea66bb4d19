// Peer SETTINGS processing, local settings validation and the settings
// records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_settings.h"
#include "tests/support/kvr_test_hex.h"

namespace {

// The connection's side of the hooks: what was applied, told and recorded.
struct fake_conn {
    // Entries in the order the parser handed them over, including one whose hook call then failed.
    std::vector<kvr_h3_setting_t> applied;
    std::vector<kvr_h3_setting_t> told;
    int extern_calls = 0;
    kvr_h3_settings_result_t verdict = KVR_H3_SETTINGS_ACCEPT;
    int entry_result = 0;
    // First error code reported, where 0 means none so far; the HTTP/3 codes compared here are
    // nonzero.
    uint64_t err = 0;
    int err_ret = 0;
    bool has_extern_cb = true;

    // Builds the C callback table from captureless lambdas, which reach this object through the
    // last member, the opaque pointer. The object must therefore stay in place while the table is
    // used, and has_extern_cb must be set before this call, since the choice of callback is made
    // here. The unary plus turns the lambda into a function pointer, so that it and nullptr have a
    // common type.
    kvr_h3_settings_hooks_t hooks() {
        return kvr_h3_settings_hooks_t{
            [](uint64_t id, uint64_t v, void *o) {
                auto *c = static_cast<fake_conn *>(o);
                // Recorded before the result is returned, so a test can see which entry the parser
                // stopped at.
                c->applied.push_back({id, v});
                return c->entry_result;
            },
            has_extern_cb ? +[](const kvr_h3_setting_t *e, size_t n, void *o) {
                auto *c = static_cast<fake_conn *>(o);
                c->extern_calls++;
                // Copies the entries so that they can be checked after the parser has returned; n
                // may be 0, which leaves the list empty.
                c->told.assign(e, e + n);
                return c->verdict;
            }
                          : nullptr,
            [](uint64_t code, int ret, void *o) {
                auto *c = static_cast<fake_conn *>(o);
                // Keeps the first report, so a follow-up error on the way out cannot hide the
                // original cause.
                if (c->err == 0) {
                    c->err = code;
                    c->err_ret = ret;
                }
            },
            this,
        };
    }
};

// Processes the payload given in hex ("" for an empty frame, which comes
// without a buffer).
int process(fake_conn &c, const char *hex) {
    const std::vector<uint8_t> b = kvr_test_from_hex(hex);
    const kvr_h3_settings_hooks_t h = c.hooks();
    if (b.empty()) {
        return kvr_h3_frm_parse_setting(nullptr, &h, nullptr);
    }
    kvr_var_buf_t *buf = kvr_var_buf_create(b.size());
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(kvr_var_buf_save_data(buf, b.data(), b.size()), 0);
    const int ret = kvr_h3_frm_parse_setting(buf, &h, nullptr);
    if (ret == 0) {
        // Success means the whole payload was used up. After a failure the read position is left
        // unchecked.
        EXPECT_EQ(buf->consumed_len, buf->data_len);
    }
    kvr_var_buf_free(buf);
    return ret;
}

// Drops the values so that a whole sequence of identifiers can be compared at once, order
// included.
std::vector<uint64_t> ids(const std::vector<kvr_h3_setting_t> &v) {
    std::vector<uint64_t> out;
    for (const auto &e : v) {
        out.push_back(e.identifier);
    }
    return out;
}

// The values are QUIC varints whose top two bits give the length: 80008000 is four bytes holding
// 0x8000, or 32768, and 4040 is two bytes holding 0x40, or 64. The application hook still runs
// once, with an empty list, because all three identifiers are standard ones.
TEST(H3Settings, DefaultFrameAppliedInOrder) {
    fake_conn c;
    ASSERT_EQ(process(c, "0680008000 0180004000 074040"), 0);
    ASSERT_EQ(c.applied.size(), 3u);
    EXPECT_EQ(ids(c.applied), (std::vector<uint64_t>{6, 1, 7}));
    EXPECT_EQ(c.applied[0].value, 32768u);
    EXPECT_EQ(c.applied[1].value, 16384u);
    EXPECT_EQ(c.applied[2].value, 64u);
    EXPECT_EQ(c.extern_calls, 1);
    EXPECT_TRUE(c.told.empty());
    EXPECT_EQ(c.err, 0u);
}

TEST(H3Settings, EmptyFrameStillTellsTheApplication) {
    fake_conn c;
    ASSERT_EQ(process(c, ""), 0);
    EXPECT_TRUE(c.applied.empty());
    EXPECT_EQ(c.extern_calls, 1);
    EXPECT_TRUE(c.told.empty());
}

// Grease identifiers are applied silently; everything but the three
// standard ones and grease reaches the application, in wire order.
TEST(H3Settings, ExtensionEntriesExceptGrease) {
    // The grease identifiers have the form 31n + 33: 0x21 for n = 0 and 0x40 for n = 1, the latter
    // written as the two-byte varint 4040. Both are applied but withheld from the application.
    fake_conn c;
    ASSERT_EQ(process(c, "21 05  08 01  06 10  00 02  4040 03  33 04"), 0);
    EXPECT_EQ(ids(c.applied), (std::vector<uint64_t>{0x21, 0x8, 0x6, 0x0, 0x40, 0x33}));
    EXPECT_EQ(ids(c.told), (std::vector<uint64_t>{0x8, 0x0, 0x33}));
    EXPECT_EQ(c.told[0].value, 1u);
}

// Each payload must be refused before anything is applied, even where a good entry comes first, as
// 06 10 does in several cases. This holds the parser to checking the full payload before its first
// hook call. In the cut cases a varint announces more bytes than remain: 80 asks for four and
// finds three, 40 asks for two and finds one.
TEST(H3Settings, Refusals) {
    const struct {
        const char *name;
        const char *hex;
        int ret;
        uint64_t code;
        size_t applied;
    } cases[] = {
        {"h2_enable_push", "02 00", -KVR_H3_SETTING_ERROR, H3_SETTINGS_ERROR, 0},
        {"h2_initial_window", "06 10 04 00", -KVR_H3_SETTING_ERROR, H3_SETTINGS_ERROR, 0},
        {"h2_max_frame_size", "05 00", -KVR_H3_SETTING_ERROR, H3_SETTINGS_ERROR, 0},
        {"duplicate", "06 10 01 00 06 11", -KVR_H3_SETTING_ERROR, H3_SETTINGS_ERROR, 0},
        {"duplicate_extension", "33 01 33 01", -KVR_H3_SETTING_ERROR, H3_SETTINGS_ERROR, 0},
        {"value_missing", "06 10 07", -KVR_H3_DECODE_ERROR, H3_FRAME_ERROR, 0},
        {"value_cut", "06 801000", -KVR_H3_DECODE_ERROR, H3_FRAME_ERROR, 0},
        {"identifier_cut", "06 10 40", -KVR_H3_DECODE_ERROR, H3_FRAME_ERROR, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        fake_conn c;
        EXPECT_EQ(process(c, t.hex), t.ret);
        EXPECT_EQ(c.err, t.code);
        // The hook gets the same negative result that the caller sees, next to the positive wire
        // code.
        EXPECT_EQ(c.err_ret, t.ret);
        EXPECT_EQ(c.applied.size(), t.applied);
        EXPECT_EQ(c.extern_calls, 0);
    }
}

TEST(H3Settings, ApplicationAndEntryFailures) {
    {
        fake_conn c;
        // A rejection blames the peer and gives the settings error, while the internal verdict
        // below blames this side and gives the internal error.
        c.verdict = KVR_H3_SETTINGS_REJECT;
        EXPECT_EQ(process(c, "08 01"), -KVR_H3_SETTING_ERROR);
        EXPECT_EQ(c.err, static_cast<uint64_t>(H3_SETTINGS_ERROR));
    }
    {
        fake_conn c;
        c.verdict = KVR_H3_SETTINGS_INTERNAL_ERROR;
        EXPECT_EQ(process(c, "08 01"), -KVR_H3_EPROC_CONTROL);
        EXPECT_EQ(c.err, static_cast<uint64_t>(H3_INTERNAL_ERROR));
    }
    {
        fake_conn c;
        // The first of the two entries fails, so the second is not applied and the application is
        // not asked.
        c.entry_result = -KVR_QPACK_STATE_ERROR;
        EXPECT_EQ(process(c, "01 10 08 01"), -KVR_H3_EPROC_CONTROL);
        EXPECT_EQ(c.err, static_cast<uint64_t>(H3_INTERNAL_ERROR));
        EXPECT_EQ(c.applied.size(), 1u);
        EXPECT_EQ(c.extern_calls, 0);
    }
    {
        // No application callback: accepted.
        fake_conn c;
        c.has_extern_cb = false;
        EXPECT_EQ(process(c, "08 01"), 0);
        EXPECT_EQ(c.applied.size(), 1u);
    }
    {
        fake_conn c;
        // Makes the next allocation fail. The empty payload matters: process() then creates no
        // buffer of its own, so the failure lands inside the parser.
        kvr_test_alloc_fail_at(1);
        const int ret = process(c, "");
        // Turned off before the checks, so that their own allocations are not affected.
        kvr_test_alloc_fail_at(0);
        EXPECT_EQ(ret, -KVR_H3_EMALLOC);
        EXPECT_EQ(c.err, static_cast<uint64_t>(H3_INTERNAL_ERROR));
    }
}

// The largest payload the parser collects, 4096 bytes of 1024 distinct
// entries, is processed whole; the duplicate scan does not give up early.
TEST(H3Settings, LargestFrame) {
    std::string hex;
    size_t grease = 0;
    // Each entry is two two-byte varints, the identifier with 0x4000 set and the value 4001, which
    // is 1. That makes 4 bytes, and 1024 of them fill 4096. Starting at 0x40 keeps clear of the
    // standard and refused identifiers.
    for (uint64_t id = 0x40; id < 0x40 + 1024; id++) {
        char e[16];
        snprintf(e, sizeof(e), "%04x4001", static_cast<unsigned>(0x4000 | id));
        hex += e;
        // Counts what the application should not see: 34 identifiers from 0x40 to 0x43f are
        // grease, leaving 990.
        grease += kvr_h3_is_reserved_grease(id) ? 1 : 0;
    }
    fake_conn c;
    ASSERT_EQ(process(c, hex.c_str()), 0);
    EXPECT_EQ(c.applied.size(), 1024u);
    EXPECT_EQ(c.told.size(), 1024u - grease);
    // One repeat at the very end is still found.
    fake_conn d;
    // Swaps the last entry, 8 hex digits, for a second 0x40. The size stays at 4096 bytes and the
    // two equal identifiers are as far apart as they can be.
    EXPECT_EQ(process(d, (hex.substr(0, hex.size() - 8) + "40404001").c_str()), -KVR_H3_SETTING_ERROR);
}

TEST(H3Settings, PeerDefaultsAreTheProtocolDefaults) {
    // Nothing may read a placeholder before the peer's SETTINGS arrive: no
    // dynamic table, no blocked streams, no field-section limit.
    EXPECT_EQ(default_peer_h3_conn_settings.qpack_dec_max_table_capacity, 0u);
    EXPECT_EQ(default_peer_h3_conn_settings.qpack_enc_max_table_capacity, 0u);
    EXPECT_EQ(default_peer_h3_conn_settings.qpack_blocked_streams, 0u);
    EXPECT_EQ(default_peer_h3_conn_settings.max_pushes, 0u);
    // The largest 64-bit value stands for no limit.
    EXPECT_EQ(default_peer_h3_conn_settings.max_field_section_size, UINT64_MAX);
    EXPECT_EQ(default_peer_h3_conn_settings.extern_settings_count, 0u);
    EXPECT_EQ(kvr_h3_conn_settings_validate(&default_local_h3_conn_settings, nullptr), 0);
}

// Each case changes one aspect of valid defaults, so a refusal can be traced to that change. The
// upper bound is 2^62 - 1, the largest QUIC varint: that value passes and 2^62 fails. The count of
// 17 is one past the room for 16 extension entries, and identifier 7 is a standard one that may
// not be given as an extension.
TEST(H3Settings, Validate) {
    const struct {
        const char *name;
        void (*edit)(kvr_h3_conn_settings_t &);
        int ret;
    } cases[] = {
        {"defaults", [](kvr_h3_conn_settings_t &) {}, 0},
        {"max_values", [](kvr_h3_conn_settings_t &s) {
             s.max_field_section_size = s.qpack_dec_max_table_capacity = s.qpack_blocked_streams = (uint64_t{1} << 62) - 1;
         }, 0},
        {"field_section", [](kvr_h3_conn_settings_t &s) { s.max_field_section_size = uint64_t{1} << 62; }, -KVR_EPARAM},
        {"dec_capacity", [](kvr_h3_conn_settings_t &s) { s.qpack_dec_max_table_capacity = uint64_t{1} << 62; }, -KVR_EPARAM},
        {"blocked", [](kvr_h3_conn_settings_t &s) { s.qpack_blocked_streams = UINT64_MAX; }, -KVR_EPARAM},
        // Neither is sent, so neither is checked.
        {"unsent", [](kvr_h3_conn_settings_t &s) { s.max_pushes = s.qpack_enc_max_table_capacity = UINT64_MAX; }, 0},
        {"count", [](kvr_h3_conn_settings_t &s) { s.extern_settings_count = 17; }, -KVR_EPARAM},
        {"ext_identifier_low", [](kvr_h3_conn_settings_t &s) { s.extern_settings[0] = {7, 1}; s.extern_settings_count = 1; }, -KVR_EPARAM},
        {"ext_identifier_high", [](kvr_h3_conn_settings_t &s) { s.extern_settings[0] = {uint64_t{1} << 62, 1}; s.extern_settings_count = 1; }, -KVR_EPARAM},
        {"ext_value", [](kvr_h3_conn_settings_t &s) { s.extern_settings[0] = {8, uint64_t{1} << 62}; s.extern_settings_count = 1; }, -KVR_EPARAM},
        {"ext_duplicate", [](kvr_h3_conn_settings_t &s) { s.extern_settings[0] = {8, 1}; s.extern_settings[1] = {8, 2}; s.extern_settings_count = 2; }, -KVR_EPARAM},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        // A fresh copy for each case, so that edits neither add up nor reach the shared defaults.
        kvr_h3_conn_settings_t s = default_local_h3_conn_settings;
        t.edit(s);
        EXPECT_EQ(kvr_h3_conn_settings_validate(&s, nullptr), t.ret);
    }
    EXPECT_EQ(kvr_h3_conn_settings_validate(nullptr, nullptr), -KVR_EPARAM);
}

TEST(H3Settings, AddExtern) {
    kvr_h3_conn_settings_t s = default_local_h3_conn_settings;
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(&s, 7, 1), -KVR_EPARAM);
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(nullptr, 8, 1), -KVR_EPARAM);
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(&s, 8, uint64_t{1} << 62), -KVR_EPARAM);
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(&s, uint64_t{1} << 62, 1), -KVR_EPARAM);
    // Fills all 16 places with identifiers 8 to 23. This also shows that the refused calls above
    // stored nothing, since otherwise the last add would find no room.
    for (uint64_t id = 8; id < 8 + KVR_H3_MAX_EXTERN_SETTINGS; id++) {
        ASSERT_EQ(kvr_h3_conn_settings_add_extern(&s, id, id), 0);
    }
    EXPECT_EQ(s.extern_settings_count, 16u);
    // A new identifier is refused once the table is full, but an existing one can still be
    // changed.
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(&s, 100, 1), -KVR_EPARAM);
    // Re-adding only updates.
    EXPECT_EQ(kvr_h3_conn_settings_add_extern(&s, 9, 99), 0);
    EXPECT_EQ(s.extern_settings_count, 16u);
    // Identifier 9 was added second, so it sits at index 1 and keeps that place when updated.
    EXPECT_EQ(s.extern_settings[1].value, 99u);
    EXPECT_EQ(kvr_h3_conn_settings_validate(&s, nullptr), 0);
}

} // namespace
