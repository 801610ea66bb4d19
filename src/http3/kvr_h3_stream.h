// The HTTP/3 view of one transport stream: the stream callbacks HTTP/3
// registers, classification of peer streams, the control and QPACK
// streams, buffering of streams blocked on QPACK, and the send side
// (kvr_h3_stream_send.cpp).
#ifndef KVR_HTTP3_H3_STREAM_H
#define KVR_HTTP3_H3_STREAM_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/http3/frame/kvr_h3_frame.h"
#include "src/http3/kvr_h3_conn.h"
#include "src/http3/kvr_h3_defs.h"
#include "src/qpack/kvr_qpack.h"

enum : uint64_t {
    KVR_HTTP3_STREAM_FLAG_NONE = 0,
    KVR_HTTP3_STREAM_FLAG_TYPE_IDENTIFIED = 0x1,
    KVR_HTTP3_STREAM_FLAG_FC_BLOCKED = 0x2,
    KVR_HTTP3_STREAM_FLAG_READ_DATA_BLOCKED = 0x4,
    KVR_HTTP3_STREAM_FLAG_WRITE_END_STREAM = 0x8,
    KVR_HTTP3_STREAM_FLAG_QPACK_DECODE_BLOCKED = 0x10,
    KVR_HTTP3_STREAM_FLAG_READ_EOF = 0x20,
    KVR_HTTP3_STREAM_FLAG_CLOSED = 0x40,
    KVR_HTTP3_STREAM_FLAG_PUSH_PROMISE_BLOCKED = 0x80,
    KVR_HTTP3_STREAM_FLAG_PRIORITY_SET = 0x100,
    KVR_HTTP3_STREAM_FLAG_RESET = 0x200,
    KVR_HTTP3_STREAM_NEED_WRITE_NOTIFY = 0x400,
    KVR_HTTP3_STREAM_IN_READING = 0x800,
    KVR_HTTP3_STREAM_FLAG_ACTIVELY_CLOSED = 0x1000,
    KVR_HTTP3_STREAM_FLAG_FIN_SENT = 0x2000,
};

struct kvr_h3_stream_pctx_t {
    kvr_discrete_int_pctx_t type;
    kvr_h3_frame_pctx_t frame_pctx;
};

struct kvr_h3_data_frame_t {
    size_t header_len;
    size_t header_sent;
    size_t data_len;
    size_t data_sent;
    unsigned char header_buf[16];
};

struct kvr_h3_stream_t {
    kvr_stream_t *stream; // NULL once the transport stream has closed
    uint64_t stream_id;
    uint64_t stream_err;
    void *user_data;
    kvr_h3_conn_t *h3c;
    union {
        kvr_h3_request_t *h3r;
        kvr_h3_ext_bytestream_t *h3_ext_bs;
    };
    uint64_t type; // kvr_h3_stream_type_t, or the wire type of a peer uni stream
    kvr_qpack_t *qpack;
    uint64_t flags;
    kvr_h3_stream_pctx_t pctx;
    kvr_list_head_t send_buf;
    kvr_h3_priority_t priority;
    kvr_h3_data_frame_t data_frame;
    kvr_list_head_t blocked_buf;
    size_t blocked_buf_size;
    kvr_h3_blocked_stream_t *blocked_stream;
    kvr_rep_ctx_t *ctx;
    kvr_log_t *log;
    uint32_t ref_cnt;
    uint64_t recv_rate_limit;
};

kvr_h3_stream_t *kvr_h3_stream_create(kvr_h3_conn_t *h3c, kvr_stream_t *stream, uint64_t type, void *user_data);
int kvr_h3_stream_close(kvr_h3_stream_t *h3s);
void kvr_h3_stream_destroy(kvr_h3_stream_t *h3s);
// Unbinds the transport stream (which stays) and frees the object.
void kvr_h3_stream_detach_and_destroy(kvr_h3_stream_t *h3s);

// Transport stream callbacks of every HTTP/3 ALPN.
kvr_int_t kvr_h3_stream_read_notify(kvr_stream_t *stream, void *user_data);
kvr_int_t kvr_h3_stream_write_notify(kvr_stream_t *stream, void *user_data);
kvr_int_t kvr_h3_stream_create_notify(kvr_stream_t *stream, void *user_data);
kvr_int_t kvr_h3_stream_close_notify(kvr_stream_t *stream, void *user_data);
void kvr_h3_stream_closing_notify(kvr_stream_t *stream, kvr_int_t err_code, void *user_data);

// Reads what the transport holds for a request whose body buffer has room
// again, without the body notice.
int kvr_h3_stream_pump(kvr_h3_stream_t *h3s);
int kvr_h3_stream_process_in(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_len, uint8_t fin);
int kvr_h3_stream_process_blocked_stream(kvr_h3_stream_t *h3s);
uint64_t kvr_h3_stream_get_err(kvr_h3_stream_t *h3s);

// ---- sending (kvr_h3_stream_send.cpp) ----
kvr_var_buf_t *kvr_h3_stream_get_buf(kvr_h3_stream_t *h3s, kvr_list_head_t *head, size_t expected_size);
kvr_var_buf_t *kvr_h3_stream_get_send_buf(kvr_h3_stream_t *h3s);
int kvr_h3_stream_send_buffer(kvr_h3_stream_t *h3s);
int kvr_h3_stream_send_uni_stream_hdr(kvr_h3_stream_t *h3s);
int kvr_h3_stream_write_setting_to_buffer(kvr_h3_stream_t *h3s, const kvr_h3_conn_settings_t *settings, uint8_t fin);
int kvr_h3_stream_send_setting(kvr_h3_stream_t *h3s, const kvr_h3_conn_settings_t *settings, uint8_t fin);
ssize_t kvr_h3_stream_send_headers(kvr_h3_stream_t *h3s, const kvr_http_headers_t *headers, uint8_t fin);
ssize_t kvr_h3_stream_send_data_frame(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_size,
                                      uint8_t fin);
ssize_t kvr_h3_stream_send_data(kvr_h3_stream_t *h3s, const unsigned char *data, size_t data_size, uint8_t fin);
int kvr_h3_stream_send_finish(kvr_h3_stream_t *h3s);

#endif
