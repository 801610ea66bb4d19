/*
 * Checks the default engine configurations, the merge of one configuration over another, and two
 * results read from a merged one: the token secrets and whether the built-in token key is still in
 * use. A table of cases drives the merge: each row edits a source holding the client defaults, and
 * one loop merges it into fresh client defaults and inspects the destination. Rows that expect an
 * error also inspect the destination, so they pin the order in which members are taken over.
 * Separate tests handle what a single merge cannot show, such as a second merge over the result of
 * a first.
 */
#include "src/transport/engine/kvr_engine_config.h"

#include <gtest/gtest.h>
#include <kavri/kavri.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/kvr_test_hex.h"

namespace {

// Builds the string from the stored length and not up to a zero byte, so a comparison covers both
// the key bytes and the recorded length.
std::string token_key(const kvr_config_t &c, int slot) {
    return std::string(reinterpret_cast<const char *>(c.token_key_list[slot]), c.tk_len_list[slot]);
}

// Clears the whole structure before asking for the defaults, so padding and any member left
// unwritten hold zeros. The memcmp comparisons of whole configurations below depend on that. A
// failure is recorded, but the structure is still returned.
kvr_config_t defaults(kvr_engine_type_t type) {
    kvr_config_t c;
    std::memset(&c, 0, sizeof(c));
    EXPECT_EQ(kvr_engine_get_default_config(&c, type), 0);
    return c;
}

TEST(EngineConfig, ClientAndServerDefaults) {
    const kvr_config_t cli = defaults(KVR_ENGINE_CLIENT);
    const kvr_config_t srv = defaults(KVR_ENGINE_SERVER);
    // Values are widened to uint64_t so that members of different integer types fit one table. The
    // client and server expectations stand side by side because the two differ in table size,
    // queue capacities and version list.
    struct Row {
        const char *name;
        uint64_t client, server;
        uint64_t want_client, want_server;
    } rows[] = {
        {"cfg_log_level", cli.cfg_log_level, srv.cfg_log_level, KVR_LOG_WARN, KVR_LOG_WARN},
        {"cfg_log_event", cli.cfg_log_event, srv.cfg_log_event, 1, 1},
        {"cfg_qlog_importance", cli.cfg_qlog_importance, srv.cfg_qlog_importance, EVENT_IMPORTANCE_EXTRA,
         EVENT_IMPORTANCE_EXTRA},
        {"cfg_log_timestamp", cli.cfg_log_timestamp, srv.cfg_log_timestamp, 1, 1},
        {"cfg_log_level_name", cli.cfg_log_level_name, srv.cfg_log_level_name, 1, 1},
        {"conn_pool_size", cli.conn_pool_size, srv.conn_pool_size, 4096, 4096},
        {"streams_hash_bucket_size", cli.streams_hash_bucket_size, srv.streams_hash_bucket_size, 1024, 1024},
        {"conns_hash_bucket_size", cli.conns_hash_bucket_size, srv.conns_hash_bucket_size, 1024, 1048576},
        {"conns_active_pq_capacity", cli.conns_active_pq_capacity, srv.conns_active_pq_capacity, 128, 1024},
        {"conns_wakeup_pq_capacity", cli.conns_wakeup_pq_capacity, srv.conns_wakeup_pq_capacity, 128, 16384},
        {"support_version_count", cli.support_version_count, srv.support_version_count, 1, 2},
        {"support_version_list[0]", cli.support_version_list[0], srv.support_version_list[0], 1, 1},
        {"support_version_list[1]", cli.support_version_list[1], srv.support_version_list[1], 0, 0xff00001d},
        {"cid_len", cli.cid_len, srv.cid_len, 8, 8},
        {"cid_negotiate", cli.cid_negotiate, srv.cid_negotiate, 0, 0},
        {"reset_token_keylen", cli.reset_token_keylen, srv.reset_token_keylen, 0, 0},
        {"sendmmsg_on", static_cast<uint64_t>(cli.sendmmsg_on), static_cast<uint64_t>(srv.sendmmsg_on), 0, 0},
        {"enable_h3_ext", cli.enable_h3_ext, srv.enable_h3_ext, 0, 0},
        {"manually_triggered_send", cli.manually_triggered_send, srv.manually_triggered_send, 0, 0},
        {"hash_conflict_threshold", cli.hash_conflict_threshold, srv.hash_conflict_threshold, 50, 50},
        {"cur_tk_index", cli.cur_tk_index, srv.cur_tk_index, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.client, r.want_client) << r.name;
        EXPECT_EQ(r.server, r.want_server) << r.name;
    }
    // Every slot starts with the built-in key, so a configuration that sets fewer keys than there
    // are slots still has a usable key in the others.
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        EXPECT_EQ(token_key(cli, i), KVR_DEFAULT_TOKEN_KEY) << i;
        EXPECT_EQ(token_key(srv, i), KVR_DEFAULT_TOKEN_KEY) << i;
    }
    // Any non-zero engine type gets the client defaults.
    const kvr_config_t other = defaults(static_cast<kvr_engine_type_t>(7));
    // The byte comparison also covers members that the table above does not list.
    EXPECT_EQ(std::memcmp(&other, &cli, sizeof(cli)), 0);
    EXPECT_EQ(kvr_engine_get_default_config(nullptr, KVR_ENGINE_CLIENT), -KVR_EPARAM);
}

// Application configurations start from the defaults; each case changes a
// few members and says what the merge over the client defaults must give.
struct MergeCase {
    // Shown through SCOPED_TRACE when a check fails, as the check functions themselves do not say
    // which row they belong to.
    const char *name;
    // Runs on a source that already holds the client defaults, so a member it leaves alone is
    // merged with its default value, not with zero.
    void (*edit)(kvr_config_t &src);
    kvr_int_t result;
    // Runs after a failed merge too. That is how the rows with -KVR_EPARAM show which members had
    // been written before the error.
    void (*check)(const kvr_config_t &merged);
};

// The sum wraps at 256: with seed 3, byte 252 is 255, byte 253 is 0 and byte 255 is 2. A seed per
// key lets a test tell from one byte whose key it is looking at.
void fill_key(uint8_t *key, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; i++) {
        key[i] = static_cast<uint8_t>(seed + i);
    }
}

// The failing rows together show the order of the merge: sizes, versions, connection-ID length,
// then the keys, then cur_tk_index, then cid_negotiate and the log level. A failure stops at the
// bad member and rolls nothing back, so moving a step in the merge changes what these rows see.
const MergeCase merge_cases[] = {
    // Sizes: copied when non-zero, kept when zero.
    {"sizes copied",
     [](kvr_config_t &s) {
         // The six values all differ, so a size copied into the wrong member is noticed.
         s.conn_pool_size = 8192;
         s.streams_hash_bucket_size = 64;
         s.conns_hash_bucket_size = 77;
         s.conns_active_pq_capacity = 5;
         s.conns_wakeup_pq_capacity = 6;
         s.hash_conflict_threshold = 9;
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.conn_pool_size, 8192u);
         EXPECT_EQ(m.streams_hash_bucket_size, 64u);
         EXPECT_EQ(m.conns_hash_bucket_size, 77u);
         EXPECT_EQ(m.conns_active_pq_capacity, 5u);
         EXPECT_EQ(m.conns_wakeup_pq_capacity, 6u);
         EXPECT_EQ(m.hash_conflict_threshold, 9u);
     }},
    {"zero sizes keep the defaults",
     [](kvr_config_t &s) {
         // The zeros have to be written out because the source starts from the defaults. Zero
         // means "not set" for these members, so an application cannot ask for a size of zero.
         s.conn_pool_size = 0;
         s.streams_hash_bucket_size = 0;
         s.conns_hash_bucket_size = 0;
         s.conns_active_pq_capacity = 0;
         s.conns_wakeup_pq_capacity = 0;
         s.hash_conflict_threshold = 0;
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.conn_pool_size, 4096u);
         EXPECT_EQ(m.streams_hash_bucket_size, 1024u);
         EXPECT_EQ(m.conns_hash_bucket_size, 1024u);
         EXPECT_EQ(m.conns_active_pq_capacity, 128u);
         EXPECT_EQ(m.conns_wakeup_pq_capacity, 128u);
         EXPECT_EQ(m.hash_conflict_threshold, 50u);
     }},
    // Versions.
    {"version count 0 keeps the list",
     [](kvr_config_t &s) {
         // The count decides whether the list is read at all: 0x1234 stands in the source but must
         // not reach the merged list.
         s.support_version_count = 0;
         s.support_version_list[0] = 0x1234;
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.support_version_count, 1u);
         EXPECT_EQ(m.support_version_list[0], 1u);
     }},
    {"two versions copied",
     [](kvr_config_t &s) {
         // The order of the source list is kept. It puts 1 second, where the client defaults have
         // it first.
         s.support_version_count = 2;
         s.support_version_list[0] = 0xff00001d;
         s.support_version_list[1] = 1;
         s.support_version_list[2] = 0x99;  // beyond the count: not taken
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.support_version_count, 2u);
         EXPECT_EQ(m.support_version_list[0], 0xff00001du);
         EXPECT_EQ(m.support_version_list[1], 1u);
         EXPECT_EQ(m.support_version_list[2], 0u);
     }},
    {"64 versions copied",
     [](kvr_config_t &s) {
         // 64 is the largest count that is accepted. The last entry is 100 + 63 = 163, which
         // proves the copy runs to the end.
         s.support_version_count = 64;
         for (uint32_t i = 0; i < 64; i++) {
             s.support_version_list[i] = 100 + i;
         }
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.support_version_count, 64u);
         EXPECT_EQ(m.support_version_list[63], 163u);
     }},
    {"65 versions fail, sizes before them already merged",
     [](kvr_config_t &s) {
         // The pool size is taken before the version count is checked and so survives the error.
         // The ID length and log level come after the check and keep their defaults, although 4
         // and KVR_LOG_DEBUG are valid on their own.
         s.conn_pool_size = 1111;
         s.support_version_count = 65;
         s.cid_len = 4;
         s.cfg_log_level = KVR_LOG_DEBUG;
     },
     -KVR_EPARAM,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.conn_pool_size, 1111u);
         EXPECT_EQ(m.support_version_count, 1u);
         EXPECT_EQ(m.cid_len, 8u);
         EXPECT_EQ(m.cfg_log_level, KVR_LOG_WARN);
     }},
    // Connection-ID length.
    {"cid_len 20 taken", [](kvr_config_t &s) { s.cid_len = 20; }, 0,
     [](const kvr_config_t &m) { EXPECT_EQ(m.cid_len, 20u); }},
    {"cid_len 1 taken", [](kvr_config_t &s) { s.cid_len = 1; }, 0,
     [](const kvr_config_t &m) { EXPECT_EQ(m.cid_len, 1u); }},
    {"cid_len 0 keeps 8", [](kvr_config_t &s) { s.cid_len = 0; }, 0,
     [](const kvr_config_t &m) { EXPECT_EQ(m.cid_len, 8u); }},
    {"cid_len 21 fails, versions before it merged, reset key not",
     [](kvr_config_t &s) {
         // The version list is merged before the length check fails. The reset key, valid with its
         // 32 bytes, comes after it and is not taken.
         s.support_version_count = 1;
         s.support_version_list[0] = 0xff00001d;
         s.cid_len = 21;
         s.reset_token_keylen = 32;
         fill_key(s.reset_token_key, 32, 1);
     },
     -KVR_EPARAM,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.support_version_list[0], 0xff00001du);
         EXPECT_EQ(m.cid_len, 8u);
         EXPECT_EQ(m.reset_token_keylen, 0u);
     }},
    // Stateless-reset key.
    {"reset key of 256 bytes taken",
     [](kvr_config_t &s) {
         s.reset_token_keylen = 256;
         fill_key(s.reset_token_key, 256, 3);
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.reset_token_keylen, 256u);
         EXPECT_EQ(m.reset_token_key[0], 3u);
         // 3 + 255 = 258, which is 2 once cut to a byte.
         EXPECT_EQ(m.reset_token_key[255], static_cast<uint8_t>(3 + 255));
     }},
    {"reset key of 16 bytes taken, rest of the buffer clear",
     [](kvr_config_t &s) {
         s.reset_token_keylen = 16;
         // Fills more bytes than the length names. Byte 15 is 3 + 15 = 18 and is copied; byte 16
         // holds 19 in the source and must be zero in the result.
         fill_key(s.reset_token_key, 32, 3);
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.reset_token_keylen, 16u);
         EXPECT_EQ(m.reset_token_key[15], 18u);
         EXPECT_EQ(m.reset_token_key[16], 0u);
     }},
    // Token keys.
    {"token keys of 1 and 255 bytes taken; 0 and 256 take the default",
     [](kvr_config_t &s) {
         s.tk_len_list[0] = 1;
         s.token_key_list[0][0] = 'k';
         s.tk_len_list[1] = 255;
         // Fills one byte more than the length of 255, so that the check on byte 255 can tell a
         // copy by length from a copy of the whole buffer.
         std::memset(s.token_key_list[1], 'x', 256);
         s.tk_len_list[2] = 0;
         std::memset(s.token_key_list[2], 'y', 10);
         s.tk_len_list[3] = 256;
         std::memset(s.token_key_list[3], 'z', 256);
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(token_key(m, 0), "k");
         EXPECT_EQ(token_key(m, 1), std::string(255, 'x'));
         EXPECT_EQ(m.token_key_list[1][255], 0u);
         EXPECT_EQ(token_key(m, 2), KVR_DEFAULT_TOKEN_KEY);
         EXPECT_EQ(token_key(m, 3), KVR_DEFAULT_TOKEN_KEY);
         // The source had 'z' here. A zero shows that the refused key was replaced and not merely
         // overwritten at its start.
         EXPECT_EQ(m.token_key_list[3][15], 0u);
     }},
    {"a huge token-key length takes the default",
     [](kvr_config_t &s) {
         // An unusable token-key length is not an error: the merge returns 0 and the slot falls
         // back to the built-in key. An ID length or key index out of range fails the merge
         // instead.
         s.tk_len_list[2] = 0xffff;
     },
     0, [](const kvr_config_t &m) { EXPECT_EQ(token_key(m, 2), KVR_DEFAULT_TOKEN_KEY); }},
    // Token-key index.
    {"cur_tk_index 3 selects the last slot", [](kvr_config_t &s) { s.cur_tk_index = 3; }, 0,
     [](const kvr_config_t &m) { EXPECT_EQ(m.cur_tk_index, 3u); }},
    {"cur_tk_index 4 fails, token keys before it merged, log members not",
     [](kvr_config_t &s) {
         // The new key in slot 0 stays in place although the merge fails on the index that follows
         // it.
         s.tk_len_list[0] = 3;
         std::memcpy(s.token_key_list[0], "abc", 3);
         s.cur_tk_index = 4;
         s.cfg_log_level = KVR_LOG_DEBUG;
         s.cid_negotiate = 1;
     },
     -KVR_EPARAM,
     [](const kvr_config_t &m) {
         EXPECT_EQ(token_key(m, 0), "abc");
         EXPECT_EQ(m.cur_tk_index, 0u);
         EXPECT_EQ(m.cfg_log_level, KVR_LOG_WARN);
         EXPECT_EQ(m.cid_negotiate, 0u);
     }},
    // Members taken as given.
    {"flags and log members copied",
     [](kvr_config_t &s) {
         // These members are copied as they stand, so a zero is a real setting here. The event,
         // timestamp and level-name switches go from their default of 1 to 0, which the sizes
         // above could not do.
         s.cid_negotiate = 1;
         s.cfg_log_level = KVR_LOG_DEBUG;
         s.cfg_log_event = 0;
         s.cfg_qlog_importance = EVENT_IMPORTANCE_CORE;
         s.cfg_log_timestamp = 0;
         s.cfg_log_level_name = 0;
         s.sendmmsg_on = 1;
         s.enable_h3_ext = 1;
     },
     0,
     [](const kvr_config_t &m) {
         EXPECT_EQ(m.cid_negotiate, 1u);
         EXPECT_EQ(m.cfg_log_level, KVR_LOG_DEBUG);
         EXPECT_EQ(m.cfg_log_event, 0u);
         EXPECT_EQ(m.cfg_qlog_importance, EVENT_IMPORTANCE_CORE);
         EXPECT_EQ(m.cfg_log_timestamp, 0u);
         EXPECT_EQ(m.cfg_log_level_name, 0u);
         EXPECT_EQ(m.sendmmsg_on, 1);
         EXPECT_EQ(m.enable_h3_ext, 1u);
     }},
    {"manually_triggered_send is never taken", [](kvr_config_t &s) { s.manually_triggered_send = 1; }, 0,
     [](const kvr_config_t &m) { EXPECT_EQ(m.manually_triggered_send, 0u); }},
    {"the defaults merge onto themselves unchanged", [](kvr_config_t &) {}, 0,
     [](const kvr_config_t &m) {
         const kvr_config_t d = defaults(KVR_ENGINE_CLIENT);
         EXPECT_EQ(std::memcmp(&m, &d, sizeof(d)), 0);
     }},
};

TEST(EngineConfig, MergeTable) {
    for (const auto &c : merge_cases) {
        SCOPED_TRACE(c.name);
        // Both sides are rebuilt for each row, so nothing one row changes can carry over into the
        // next.
        kvr_config_t dst = defaults(KVR_ENGINE_CLIENT);
        kvr_config_t src = defaults(KVR_ENGINE_CLIENT);
        c.edit(src);
        EXPECT_EQ(kvr_engine_config_merge(&dst, &src), c.result);
        c.check(dst);
    }
}

// A key that is too long is ignored without an error, while a zero length wipes the stored key.
// Telling the two apart takes a destination that already holds a key, hence the three merges in a
// row.
TEST(EngineConfig, LongResetKeyKeepsThePreviousOne) {
    kvr_config_t dst = defaults(KVR_ENGINE_SERVER);
    kvr_config_t src = defaults(KVR_ENGINE_SERVER);
    src.reset_token_keylen = 32;
    fill_key(src.reset_token_key, 32, 7);
    ASSERT_EQ(kvr_engine_config_merge(&dst, &src), 0);

    src.reset_token_keylen = 257;
    fill_key(src.reset_token_key, 256, 50);
    ASSERT_EQ(kvr_engine_config_merge(&dst, &src), 0);
    // The first key stays whole: 32 bytes starting with 7. The refused one would have started with
    // 50.
    EXPECT_EQ(dst.reset_token_keylen, 32u);
    EXPECT_EQ(dst.reset_token_key[0], 7u);

    // A zero length clears it.
    src.reset_token_keylen = 0;
    ASSERT_EQ(kvr_engine_config_merge(&dst, &src), 0);
    EXPECT_EQ(dst.reset_token_keylen, 0u);
    EXPECT_EQ(dst.reset_token_key[0], 0u);
}

// A configuration that skipped the defaults: log switches follow its zeros,
// everything else keeps the server defaults.
TEST(EngineConfig, AllZeroConfiguration) {
    kvr_config_t dst = defaults(KVR_ENGINE_SERVER);
    kvr_config_t zero;
    std::memset(&zero, 0, sizeof(zero));
    ASSERT_EQ(kvr_engine_config_merge(&dst, &zero), 0);
    // The zero level is copied like any other and reads as KVR_LOG_REPORT, whereas the zero sizes
    // and counts below leave the server defaults alone.
    EXPECT_EQ(dst.cfg_log_level, KVR_LOG_REPORT);
    EXPECT_EQ(dst.cfg_log_timestamp, 0u);
    EXPECT_EQ(dst.cfg_log_level_name, 0u);
    EXPECT_EQ(dst.cfg_log_event, 0u);
    EXPECT_EQ(dst.conn_pool_size, 4096u);
    EXPECT_EQ(dst.conns_hash_bucket_size, 1048576u);
    EXPECT_EQ(dst.conns_wakeup_pq_capacity, 16384u);
    EXPECT_EQ(dst.support_version_count, 2u);
    EXPECT_EQ(dst.cid_len, 8u);
    EXPECT_EQ(dst.hash_conflict_threshold, 50u);
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        EXPECT_EQ(token_key(dst, i), KVR_DEFAULT_TOKEN_KEY);
    }
}

// An application configuration over the defaults, as engine creation does.
TEST(EngineConfig, DefaultsThenApplicationConfig) {
    kvr_config_t app = defaults(KVR_ENGINE_SERVER);
    app.cid_len = 12;
    app.cur_tk_index = 2;
    kvr_config_t engine;
    // A merge keeps what the destination holds wherever the source has a zero size or count, so a
    // destination that is not cleared would carry garbage into the result.
    std::memset(&engine, 0, sizeof(engine));
    // The defaults have to go first: the application's values then win where they are set, here an
    // ID length of 12 over the default 8.
    ASSERT_EQ(kvr_engine_config_merge(&engine, &kvr_engine_default_config(KVR_ENGINE_SERVER)), 0);
    ASSERT_EQ(kvr_engine_config_merge(&engine, &app), 0);
    EXPECT_EQ(engine.cid_len, 12u);
    EXPECT_EQ(engine.cur_tk_index, 2u);
    EXPECT_EQ(engine.support_version_count, 2u);
}

std::string hex(const uint8_t *p, size_t n) { return kvr_test_to_hex(p, n); }

// A slot's secret is the MD5 digest of exactly the bytes its length names. Slot 1 holds "abc" and
// slot 2 holds "a", so the published digests apply; slots 0 and 3 keep the built-in key.
TEST(EngineConfig, TokenSecrets) {
    kvr_config_t c = defaults(KVR_ENGINE_SERVER);
    kvr_config_t app = c;
    // RFC 1321 test vectors as keys.
    app.tk_len_list[1] = 3;
    std::memcpy(app.token_key_list[1], "abc", 3);
    app.tk_len_list[2] = 1;
    app.token_key_list[2][0] = 'a';
    app.cur_tk_index = 1;
    ASSERT_EQ(kvr_engine_config_merge(&c, &app), 0);

    kvr_token_secrets_t s;
    kvr_engine_config_derive_token_secrets(&c, &s);
    EXPECT_EQ(s.cur_index, 1u);
    EXPECT_EQ(hex(s.secret[1], 16), "9098b617171e5464c43a69093fed6963");
    EXPECT_EQ(hex(s.secret[2], 16), "0c9669ec677a29edba9daea8a68227df");
    // Slots holding the same key get the same secret.
    EXPECT_EQ(hex(s.secret[0], 16), hex(s.secret[3], 16));
    EXPECT_NE(hex(s.secret[0], 16), hex(s.secret[1], 16));
}

TEST(EngineConfig, DefaultTokenKeyDetection) {
    kvr_config_t c = defaults(KVR_ENGINE_SERVER);
    EXPECT_TRUE(kvr_engine_config_uses_default_token_key(&c));
    kvr_config_t app = c;
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        app.tk_len_list[i] = 16;
        // The seed moves on by 16 per slot, so slot 0 holds bytes 0 to 15, slot 1 holds 16 to 31,
        // and no two slots share a key.
        fill_key(app.token_key_list[i], 16, static_cast<uint8_t>(i * 16));
    }
    ASSERT_EQ(kvr_engine_config_merge(&c, &app), 0);
    EXPECT_FALSE(kvr_engine_config_uses_default_token_key(&c));
    // One slot left empty falls back to the built-in key.
    app.tk_len_list[3] = 0;
    // The destination already has the application's key in slot 3 from the merge before. An empty
    // slot in the source does not preserve it but brings the built-in key back, and one such slot
    // is enough for the check to answer true.
    ASSERT_EQ(kvr_engine_config_merge(&c, &app), 0);
    EXPECT_TRUE(kvr_engine_config_uses_default_token_key(&c));
}

}  // namespace
