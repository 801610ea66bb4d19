// Connection IDs and a connection's connection-ID sets: the source IDs it
// issued and the destination IDs its peer issued, one inner set per path,
// each entry moving forward only through UNUSED, USED, RETIRED, REMOVED.
#ifndef KVR_TRANSPORT_PATH_CID_H
#define KVR_TRANSPORT_PATH_CID_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"

// Hex text of a connection ID and its terminating NUL.
#define KVR_CID_STR_LEN (KVR_MAX_CID_LEN * 2 + 1)
// Hex text of a stateless-reset token and its terminating NUL.
#define KVR_SR_TOKEN_STR_LEN (KVR_STATELESS_RESET_TOKENLEN * 2 + 1)

// Retire time of an entry that is not retired.
#define KVR_CID_NEVER_RETIRED UINT64_MAX

typedef enum {
    KVR_CID_UNUSED = 0,
    KVR_CID_USED = 1,
    KVR_CID_RETIRED = 2,
    KVR_CID_REMOVED = 3,
} kvr_cid_state_t;

typedef enum {
    KVR_CID_UNACKED = 0,
    KVR_CID_ACKED = 1,
} kvr_cid_flag_t;

typedef enum {
    KVR_CID_SET_UNUSED = 0,
    KVR_CID_SET_USED = 1,
    KVR_CID_SET_ABANDONED = 2,
    KVR_CID_SET_MAX_STATE = 3,
} kvr_cid_set_state_t;

struct kvr_cid_inner_t {
    kvr_list_head_t list;
    kvr_cid_t cid;
    kvr_cid_state_t state;
    kvr_usec_t retired_ts;
    kvr_cid_flag_t acked;
    // Not an ID the peer was issued: it does not count toward the limit.
    uint8_t is_original;
};

struct kvr_cid_set_inner_t {
    kvr_list_head_t next;
    kvr_list_head_t cid_list;
    uint64_t unused_cnt;
    uint64_t used_cnt;
    uint64_t retired_cnt;
    uint64_t original_cid_cnt;
    uint64_t path_id;
    union {
        uint64_t largest_scid_seq_num;     // source set
        uint64_t largest_retire_prior_to;  // destination set
    };
    kvr_cid_set_state_t set_state;
    uint32_t acked_unused;
    // Destination set: every sequence number below it was retired and its
    // entry forgotten.
    uint64_t retired_below;
};

struct kvr_cid_set_t {
    kvr_list_head_t cid_set_list;
    union {
        char original_scid_str[KVR_CID_STR_LEN];  // source set
        char current_dcid_str[KVR_CID_STR_LEN];   // destination set
    };
    union {
        kvr_cid_t user_scid;     // source set
        kvr_cid_t current_dcid;  // destination set
    };
    uint64_t set_cnt[KVR_CID_SET_MAX_STATE];
};

void kvr_cid_copy(kvr_cid_t *dst, const kvr_cid_t *src);
void kvr_cid_init_zero(kvr_cid_t *cid);
// len is capped at KVR_MAX_CID_LEN.
void kvr_cid_set(kvr_cid_t *cid, const unsigned char *data, size_t len);

// Lower-case hex of the ID bytes with a NUL (an empty text for length 0);
// the engine's scid/dcid text buffers are filled through this.
const char *kvr_cid_hex(const kvr_cid_t *cid, char out[KVR_CID_STR_LEN]);
const char *kvr_sr_token_hex(const uint8_t token[KVR_STATELESS_RESET_TOKENLEN], char out[KVR_SR_TOKEN_STR_LEN]);

// The application's generator of new source connection IDs.
using kvr_cid_generate_fn = ssize_t (*)(const kvr_cid_t *ori_cid, uint8_t *cid_buf, size_t cid_buflen,
                                        void *user_data);
// Fills buf with len random bytes: 0 or negative.
using kvr_cid_random_fn = int (*)(void *ctx, uint8_t *buf, size_t len);

// A new ID of cid_len bytes with sequence cid_seq_num and path 0. The
// generator, when given, fills a prefix and returns how many bytes it wrote;
// the count is clamped to cid_len, and a count outside 1..20 (or a cid_len
// outside 1..20) is refused. Random bytes fill the rest. 0 or -632.
kvr_int_t kvr_generate_cid_with(kvr_cid_generate_fn gen, void *gen_user_data, kvr_cid_random_fn rnd, void *rnd_ctx,
                                size_t cid_len, const kvr_cid_t *ori_cid, kvr_cid_t *cid, uint64_t cid_seq_num,
                                kvr_log_t *log);

void kvr_init_cid_set(kvr_cid_set_t *set);
void kvr_destroy_cid_set(kvr_cid_set_t *set);

kvr_int_t kvr_cid_set_add_path(kvr_cid_set_t *set, uint64_t path_id);
kvr_cid_set_inner_t *kvr_get_path_cid_set(kvr_cid_set_t *set, uint64_t path_id);
kvr_cid_set_inner_t *kvr_get_next_unused_path_cid_set(kvr_cid_set_t *set);
void kvr_cid_set_update_state(kvr_cid_set_t *set, uint64_t path_id, kvr_cid_set_state_t state);

int64_t kvr_cid_set_get_unused_cnt(kvr_cid_set_t *set, uint64_t path_id);
int64_t kvr_cid_set_get_used_cnt(kvr_cid_set_t *set, uint64_t path_id);
int64_t kvr_cid_set_get_largest_seq_or_rpt(kvr_cid_set_t *set, uint64_t path_id);
kvr_int_t kvr_cid_set_set_largest_seq_or_rpt(kvr_cid_set_t *set, uint64_t path_id, uint64_t value);

// The IDs of an inner set measured against an active_connection_id_limit:
// every UNUSED or USED entry except those marked original.
uint64_t kvr_cid_set_active_cnt(const kvr_cid_set_inner_t *inner);

// 0, -635 (no inner set for the path), -638 (the active IDs already reach
// limit), -603. cid->path_id becomes path_id.
kvr_int_t kvr_cid_set_insert_cid(kvr_cid_set_t *set, kvr_cid_t *cid, kvr_cid_state_t state, uint64_t limit,
                                 uint64_t path_id);

// Lookups by length and bytes; a match copies its sequence number and path
// into cid.
kvr_cid_inner_t *kvr_cid_set_search_cid(kvr_cid_set_t *set, kvr_cid_t *cid);
kvr_cid_inner_t *kvr_cid_in_cid_set(kvr_cid_set_t *set, kvr_cid_t *cid, uint64_t path_id);
kvr_cid_inner_t *kvr_get_inner_cid_by_seq(kvr_cid_set_t *set, uint64_t seq, uint64_t path_id);

// 0, -635 (no such path or entry), -637 (a move backwards).
// The entry is found by cid's length and bytes, whose sequence number and
// path are then copied into cid.
kvr_int_t kvr_cid_switch_to_next_state(kvr_cid_set_t *set, kvr_cid_t *cid, kvr_cid_state_t next_state,
                                       uint64_t path_id);

// Copies out the path's first UNUSED entry and makes it USED: 0 or -634.
kvr_int_t kvr_get_unused_cid(kvr_cid_set_t *set, kvr_cid_t *cid, uint64_t path_id);

void kvr_cid_set_on_cid_acked(kvr_cid_set_t *set, uint64_t path_id, uint64_t seq);
void kvr_cid_set_mark_original(kvr_cid_set_t *set, const kvr_cid_t *cid);

// Moves the entry to RETIRED and records when it may be removed: 0 or the
// state error.
kvr_int_t kvr_cid_set_retire(kvr_cid_set_t *set, kvr_cid_inner_t *entry, kvr_usec_t retired_ts);

// Every RETIRED source entry whose retire time lies before now becomes
// REMOVED; on_removed (optional) sees each one, for the engine table.
// Returns the earliest retire time still pending, KVR_CID_NEVER_RETIRED
// when none.
kvr_usec_t kvr_cid_set_remove_retired(kvr_cid_set_t *set, kvr_usec_t now,
                                      void (*on_removed)(void *ctx, const kvr_cid_inner_t *entry), void *ctx);

// ---- the set side of the connection's connection-ID duties ----
// The connection calls wrap these with its flags, frame writers, engine
// tables and timers.

// Source IDs the connection should issue now. Without multipath, the path-0
// set is topped up while it holds at most 1 UNUSED entry; with multipath,
// the first set in state UNUSED and then every set in state USED while each
// holds fewer than 2. Either way only while the set's active IDs are below
// the peer's limit. issue() writes one NEW_CONNECTION_ID for the set's path
// and inserts the ID (0 or an error, which is returned).
kvr_int_t kvr_cid_set_issue_new_cids(kvr_cid_set_t *scid_set, bool multipath, uint64_t peer_limit,
                                     kvr_int_t (*issue)(void *ctx, kvr_cid_set_inner_t *inner), void *ctx,
                                     kvr_log_t *log);

// A path ID for a new path: the first source set in state UNUSED, when the
// destination set holds UNUSED IDs for it and the peer acknowledged at least
// one of its UNUSED source IDs. 0 or -651.
kvr_int_t kvr_cid_sets_available_path_id(kvr_cid_set_t *scid_set, kvr_cid_set_t *dcid_set, uint64_t *path_id);

// A received packet's DCID must be one of the source IDs; it takes the
// entry's sequence number and path, and an UNUSED entry becomes USED.
// 0, -635, or the state error.
kvr_int_t kvr_cid_set_check_dcid(kvr_cid_set_t *scid_set, kvr_cid_t *dcid, kvr_log_t *log);

// The ID to replace user_scid with: the first USED source entry, over the
// inner sets in order, that differs from it. 0 or -634.
kvr_int_t kvr_cid_set_next_user_scid(kvr_cid_set_t *scid_set, kvr_cid_t *out);

#endif
