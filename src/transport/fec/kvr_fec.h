// A connection's FEC control.
#ifndef KVR_TRANSPORT_FEC_FEC_H
#define KVR_TRANSPORT_FEC_FEC_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_list.h"
#include "src/transport/conn/kvr_timer.h"

// Bytes per symbol, repair symbols per block, source symbols per block,
// largest receive window (in blocks).
#define KVR_MAX_SYMBOL_SIZE 1424
#define KVR_REPAIR_LEN 10
#define KVR_FEC_MAX_SRC_SYMBOLS 48
#define KVR_FEC_MAX_WINDOW 96
// Stream ids of the latest source symbols, kept per block id modulo this.
#define KVR_FEC_LATEST_STREAM_IDS 10

// The settings' fec_level: every protected packet, or a stream's marked ones.
typedef enum {
    KVR_FEC_CONN_LEVEL = 0,
    KVR_FEC_STREAM_LEVEL = 1,
} kvr_fec_level_t;

// Block modes: how large a block a stream's packets are protected in.
typedef enum {
    KVR_DEFAULT_SIZE_REQ = 0,
    KVR_SLIM_SIZE_REQ = 1,
    KVR_NORMAL_SIZE_REQ = 2,
    KVR_MIDDLE_SIZE_REQ = 3,
    KVR_LARGE_SIZE_REQ = 4,
    KVR_FEC_BLOCK_MODES = 5,
} kvr_fec_size_req_e;

typedef enum {
    KVR_FEC_MP_DEFAULT = 0,
    KVR_FEC_MP_USE_STB = 1,  // repair packets prefer standby paths
} kvr_fec_mp_mode_e;

typedef enum {
    KVR_FEC_RANDOM_TBL = 0,
    KVR_FEC_BURST_TBL = 1,
} kvr_fec_tbl_mode_e;

// A symbol or key buffer owned by the FEC control.
typedef struct kvr_fec_object_s {
    size_t payload_size;
    int is_valid;
    unsigned char *payload;
} kvr_fec_object_t;

struct kvr_fec_ctl_t {
    kvr_connection_t *conn;
    int fec_flow_id;
    uint32_t fec_recover_pkt_cnt;
    uint32_t fec_processed_blk_num;
    uint32_t fec_flush_blk_cnt;
    uint32_t fec_recover_failed_cnt;
    uint32_t fec_recv_repair_num_total;
    uint32_t fec_send_repair_num_total;
    uint32_t fec_send_ahead;
    int fec_max_fin_blk_id;
    kvr_stream_id_t latest_stream_id[KVR_FEC_LATEST_STREAM_IDS];
    kvr_fec_mp_mode_e fec_mp_mode;
    uint64_t fec_rep_path_id;

    // Sending, per block mode.
    uint32_t fec_send_block_num[KVR_FEC_BLOCK_MODES];
    uint8_t fec_send_block_mode_size[KVR_FEC_BLOCK_MODES];
    uint32_t fec_send_required_repair_num[KVR_FEC_BLOCK_MODES];
    uint32_t fec_send_symbol_num[KVR_FEC_BLOCK_MODES];
    kvr_fec_object_t fec_send_repair_key[KVR_FEC_BLOCK_MODES][KVR_REPAIR_LEN];
    kvr_fec_object_t fec_send_repair_symbols_buff[KVR_FEC_BLOCK_MODES][KVR_REPAIR_LEN];
    uint8_t fec_send_decode_matrix[KVR_FEC_BLOCK_MODES][KVR_REPAIR_LEN][KVR_REPAIR_LEN];
    uint8_t decode_matrix[KVR_FEC_MAX_WINDOW][KVR_FEC_MAX_SRC_SYMBOLS];

    // Receiving.
    kvr_list_head_t fec_free_src_list;
    kvr_list_head_t fec_free_rpr_list;
    kvr_list_head_t fec_recv_src_syb_list;
    kvr_list_head_t fec_recv_rpr_syb_list;
    int fec_src_syb_num;
    int fec_rpr_syb_num;
    kvr_fec_object_t fec_gen_repair_symbols_buff[KVR_REPAIR_LEN];

    int fec_enable_stream_num;
    kvr_msec_t conn_avg_recv_delay;
    kvr_msec_t fec_avg_opt_time;
};

// The control of a connection whose settings enable FEC, or NULL.
kvr_fec_ctl_t *kvr_fec_ctl_create(kvr_connection_t *conn);
void kvr_fec_ctl_destroy(kvr_fec_ctl_t *fec_ctl);
// Writes the repair packets of the current block of a mode right after
// prev: 0 or a negative code.
kvr_int_t kvr_send_repair_packets_ahead(kvr_connection_t *conn, kvr_list_head_t *prev, int mode);

// ---- receiving ----
struct kvr_fec_rpr_frame_t;
// Stores a received source symbol: 0, -663 (not stored, no error) or a code.
kvr_int_t kvr_process_src_symbol(kvr_connection_t *conn, uint64_t block_id, uint64_t symbol_idx,
                                 const unsigned char *symbol, uint64_t symbol_size);
// Stores a received repair symbol: 0, -663 or a code.
kvr_int_t kvr_process_rpr_symbol(kvr_connection_t *conn, kvr_fec_rpr_frame_t *rpr_symbol);
// Rebuilds what the block's symbols allow.
kvr_int_t kvr_try_process_fec_decode(kvr_connection_t *conn, uint64_t block_id);

#endif
