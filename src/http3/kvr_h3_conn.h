// The HTTP/3 connection on top of one QUIC connection: callback tables,
// local and peer SETTINGS, the three local unidirectional streams, the
// QPACK context, GOAWAY state and the streams blocked on QPACK.
#ifndef KVR_HTTP3_H3_CONN_H
#define KVR_HTTP3_H3_CONN_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_list.h"
#include "src/common/kvr_log.h"
#include "src/http3/kvr_h3_defs.h"
#include "src/http3/kvr_h3_settings.h"
#include "src/qpack/kvr_qpack.h"

struct kvr_h3_stream_t;

struct kvr_h3_blocked_stream_t {
    kvr_list_head_t head;
    kvr_h3_stream_t *h3s;
    uint64_t ricnt;
};

struct kvr_h3_conn_s {
    kvr_connection_t *conn;
    kvr_log_t *log;
    void *user_data;
    uint64_t flags;
    kvr_h3_conn_callbacks_t h3_conn_callbacks;
    kvr_h3_request_callbacks_t h3_request_callbacks;
    kvr_h3_ext_bytestream_callbacks_t h3_ext_bs_callbacks;
    kvr_h3_ext_dgram_callbacks_t h3_ext_dgram_callbacks;
    uint64_t max_stream_id_recvd; // largest MAX_PUSH_ID received
    uint64_t goaway_stream_id;
    kvr_qpack_t *qpack;
    kvr_h3_stream_t *qdec_stream;
    kvr_h3_stream_t *qenc_stream;
    kvr_h3_stream_t *control_stream_out;
    kvr_list_head_t block_stream_head;
    uint64_t block_stream_count;
    void *extension_data;
    kvr_h3_conn_settings_t local_h3_conn_settings;
    kvr_h3_conn_settings_t peer_h3_conn_settings;
    kvr_h3_settings_hooks_t settings_hooks;
    size_t max_blocked_buf_per_stream;
    size_t max_blocked_buf_per_conn;
    size_t total_blocked_buf_size;
};

// Hooks the engine calls for every HTTP/3 registration.
int kvr_h3_conn_create_notify(kvr_connection_t *conn, const kvr_cid_t *cid, void *conn_user_data,
                              void *conn_proto_data);
int kvr_h3_conn_close_notify(kvr_connection_t *conn, const kvr_cid_t *cid, void *conn_user_data,
                             void *conn_proto_data);
void kvr_h3_conn_handshake_finished(kvr_connection_t *conn, void *conn_user_data, void *conn_proto_data);
void kvr_h3_conn_ping_acked_notify(kvr_connection_t *conn, const kvr_cid_t *cid, void *ping_user_data,
                                   void *conn_user_data, void *conn_proto_data);

void kvr_h3_conn_destroy(kvr_h3_conn_t *h3c);

// Records an HTTP/3 connection error (first one wins) and starts closing;
// ret is the library result logged with it.
void kvr_h3_conn_set_err(kvr_h3_conn_t *h3c, uint64_t h3_err, int ret);

kvr_h3_stream_t *kvr_h3_conn_create_uni_stream(kvr_h3_conn_t *h3c, kvr_h3_stream_type_t h3s_type);
int kvr_h3_conn_on_uni_stream_created(kvr_h3_conn_t *h3c, kvr_h3_stream_type_t stype);
int kvr_h3_conn_on_settings_entry_received(uint64_t identifier, uint64_t value, void *h3c);
bool kvr_h3_conn_is_goaway_recved(const kvr_h3_conn_t *h3c, uint64_t stream_id);
kvr_qpack_t *kvr_h3_conn_get_qpack(kvr_h3_conn_t *h3c);

kvr_h3_blocked_stream_t *kvr_h3_conn_add_blocked_stream(kvr_h3_conn_t *h3c, kvr_h3_stream_t *h3s, uint64_t ric);
void kvr_h3_conn_remove_blocked_stream(kvr_h3_conn_t *h3c, kvr_h3_blocked_stream_t *blocked_stream);
int kvr_h3_conn_process_blocked_stream(kvr_h3_conn_t *h3c);

kvr_var_buf_t *kvr_h3_conn_get_ins_buf(kvr_qpack_ins_type_t type, void *h3c);
ssize_t kvr_h3_conn_send_ins(kvr_qpack_ins_type_t type, kvr_var_buf_t *buf, void *h3c);

#endif
