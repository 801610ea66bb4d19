/*
 * Ties an HTTP/3 connection object to a QUIC connection and carries its state from creation to
 * close. Creation copies callbacks and settings chosen by ALPN, builds QPACK, notifies the
 * application, then opens the control, encoder and decoder streams and writes SETTINGS; a failure
 * on the way unwinds what was made. From then on the peer's SETTINGS entries tune the encoder,
 * QPACK instructions leave through the two QPACK streams, and streams waiting for table inserts
 * sit in a sorted list until enough have arrived. Protocol errors go through kvr_h3_conn_set_err,
 * which keeps the first. Destruction needs the QUIC connection still alive, since it reads from
 * it.
 */
#include "src/http3/kvr_h3_conn.h"

#include <algorithm>

#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_ctx.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/qpack/kvr_qpack_errno.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

// Set in conn_err on every code raised through kvr_h3_conn_set_err. It lies above the low 32 bits
// that kvr_h3_conn_get_errno returns, so callers see the plain HTTP/3 code.
constexpr uint64_t kAppErrorBit = uint64_t{1} << 63;

const kvr_qpack_ins_cb_t kvr_h3_qpack_ins_cb = {kvr_h3_conn_get_ins_buf, kvr_h3_conn_send_ins};

kvr_h3_settings_result_t on_extern_settings(const kvr_h3_setting_t *entries, size_t count, void *owner) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(owner);
    return h3c->h3_conn_callbacks.h3_conn_peer_extern_settings_notify(h3c, entries, count, h3c->user_data);
}

void on_settings_error(uint64_t h3_err, int ret, void *owner) {
    kvr_h3_conn_set_err(static_cast<kvr_h3_conn_t *>(owner), h3_err, ret);
}

int init_callbacks(kvr_h3_conn_t *h3c, kvr_connection_t *conn) {
    if (conn->alpn == nullptr || conn->alpn_len == 0) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|alpn is null|");
        return -KVR_EPARAM;
    }
    kvr_h3_ctx_t *ctx = kvr_h3_ctx_find(conn->engine, conn->alpn, conn->alpn_len);
    if (ctx == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|can't get app callbacks, not initialized?");
        return -KVR_EFATAL;
    }
    h3c->h3_conn_callbacks = ctx->h3_cbs.h3c_cbs;
    h3c->h3_request_callbacks = ctx->h3_cbs.h3r_cbs;
    // Needs KVR_H3_CONN_FLAG_EXT_ENABLED set before build runs. Without it the extension callbacks
    // keep the zeros from kvr_calloc.
    if (h3c->flags & KVR_H3_CONN_FLAG_EXT_ENABLED) {
        h3c->h3_ext_bs_callbacks = ctx->h3_cbs.h3_ext_bs_cbs;
        h3c->h3_ext_dgram_callbacks = ctx->h3_cbs.h3_ext_dgram_cbs;
    }
    h3c->local_h3_conn_settings = ctx->h3c_def_local_settings;
    return 0;
}

// Steps that leave nothing attached to the QUIC connection on failure.
int build(kvr_h3_conn_t *h3c, kvr_connection_t *conn, const kvr_cid_t *cid) {
    int ret = init_callbacks(h3c, conn);
    if (ret != 0) {
        return ret;
    }
    h3c->peer_h3_conn_settings = default_peer_h3_conn_settings;
    // The application edits this connection's own copy of the settings, not the defaults in the
    // context, and the result is validated below because it may hold any values.
    if (h3c->h3_conn_callbacks.h3_conn_init_settings != nullptr) {
        h3c->h3_conn_callbacks.h3_conn_init_settings(h3c, &h3c->local_h3_conn_settings, h3c->user_data);
    }
    const kvr_h3_conn_settings_t &local = h3c->local_h3_conn_settings;
    kvr_log(h3c->log, KVR_LOG_DEBUG,
            "|new_h3_local_settings|max_field_section_size:%ui|max_pushes:%ui|qpack_enc_max_table_capacity:%ui|"
            "qpack_dec_max_table_capacity:%ui|qpack_blocked_streams:%ui|",
            local.max_field_section_size, local.max_pushes, local.qpack_enc_max_table_capacity,
            local.qpack_dec_max_table_capacity, local.qpack_blocked_streams);
    ret = kvr_h3_conn_settings_validate(&local, h3c->log);
    if (ret != 0) {
        return ret;
    }
    // A zero limit takes the default, so buffering for blocked streams is
    // bounded on every connection.
    const kvr_conn_settings_t &cs = conn->conn_settings;
    h3c->max_blocked_buf_per_stream =
        cs.max_blocked_buf_per_stream != 0 ? cs.max_blocked_buf_per_stream : KVR_DEFAULT_BLOCKED_BUF_PER_STREAM;
    h3c->max_blocked_buf_per_conn =
        cs.max_blocked_buf_per_conn != 0 ? cs.max_blocked_buf_per_conn : KVR_DEFAULT_BLOCKED_BUF_PER_CONN;
    kvr_log(h3c->log, KVR_LOG_DEBUG, "|blocked_buf_limits|per_stream:%uz|per_conn:%uz|",
            h3c->max_blocked_buf_per_stream, h3c->max_blocked_buf_per_conn);

    // Created from the final settings, after the application's edits and their validation. The
    // encoder capacity here is our own limit; the peer's is applied later in
    // kvr_h3_conn_on_settings_entry_received.
    h3c->qpack = kvr_qpack_create(local.qpack_enc_max_table_capacity, local.qpack_dec_max_table_capacity, h3c->log,
                                  &kvr_h3_qpack_ins_cb, h3c);
    if (h3c->qpack == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|create qpack failed");
        return -KVR_H3_EMALLOC;
    }
    kvr_qpack_set_max_field_section_size(h3c->qpack, local.max_field_section_size);

    h3c->settings_hooks.on_entry = kvr_h3_conn_on_settings_entry_received;
    h3c->settings_hooks.on_extern =
        h3c->h3_conn_callbacks.h3_conn_peer_extern_settings_notify != nullptr ? on_extern_settings : nullptr;
    h3c->settings_hooks.on_error = on_settings_error;
    h3c->settings_hooks.owner = h3c;

    // Last step, so the application is told of a connection whose settings and QPACK already
    // exist. The three local streams do not exist yet. The flag is set only on success, so an
    // application that refuses gets no close notice, while a later failure to open streams does
    // bring one through undo_create.
    if (h3c->h3_conn_callbacks.h3_conn_create_notify != nullptr) {
        if (h3c->h3_conn_callbacks.h3_conn_create_notify(h3c, cid, h3c->user_data) != 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|h3_conn_create_notify failed|");
            return -KVR_H3_ECREATE_CONN;
        }
        h3c->flags |= KVR_H3_CONN_FLAG_UPPER_CONN_EXIST;
    }
    return 0;
}

int send_settings(kvr_h3_conn_t *h3c) {
    const int ret =
        kvr_h3_stream_write_setting_to_buffer(h3c->control_stream_out, &h3c->local_h3_conn_settings, 0);
    if (ret < 0) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_h3_stream_write_settings error|%d|", ret);
        return ret;
    }
    const kvr_h3_conn_settings_t &s = h3c->local_h3_conn_settings;
    kvr_log(h3c->log, KVR_LOG_DEBUG,
            "|write settings success|qpack_blocked_streams:%ui|qpack_max_table_capacity:%ui|"
            "max_field_section_size:%ui|max_pushes:%ui|",
            s.qpack_blocked_streams, s.qpack_dec_max_table_capacity, s.max_field_section_size, s.max_pushes);
    return 0;
}

// The three local unidirectional streams and the SETTINGS frame.
int open_local_streams(kvr_h3_conn_t *h3c) {
    // Each pointer is stored in h3c as soon as its stream exists, so when a later step fails
    // undo_create finds the ones already made.
    h3c->control_stream_out = kvr_h3_conn_create_uni_stream(h3c, KVR_H3_STREAM_TYPE_CONTROL);
    if (h3c->control_stream_out == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|create control stream error|");
        return -KVR_H3_ECREATE_STREAM;
    }
    h3c->qenc_stream = kvr_h3_conn_create_uni_stream(h3c, KVR_H3_STREAM_TYPE_QPACK_ENCODER);
    if (h3c->qenc_stream == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|create qpack encoder stream error|");
        return -KVR_H3_ECREATE_STREAM;
    }
    h3c->qdec_stream = kvr_h3_conn_create_uni_stream(h3c, KVR_H3_STREAM_TYPE_QPACK_DECODER);
    if (h3c->qdec_stream == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|create qpack decoder stream error|");
        return -KVR_H3_ECREATE_STREAM;
    }
    // The control stream's type header was sent when the stream was created, so SETTINGS follows
    // it as the first frame, as HTTP/3 requires.
    return send_settings(h3c);
}

// Frees what a failed creation made. The transport does not call the close
// hook for a refused connection, so nothing may stay behind.
void undo_create(kvr_h3_conn_t *h3c) {
    for (kvr_h3_stream_t **s : {&h3c->control_stream_out, &h3c->qenc_stream, &h3c->qdec_stream}) {
        if (*s != nullptr) {
            kvr_h3_stream_detach_and_destroy(*s);
            *s = nullptr;
        }
    }
    // Holds only if the failure came after build; before that proto_data was not yet set to h3c.
    if (h3c->conn->proto_data == h3c) {
        h3c->conn->proto_data = nullptr;
    }
    kvr_h3_conn_destroy(h3c);
}

} // namespace

int kvr_h3_conn_create_notify(kvr_connection_t *conn, const kvr_cid_t *cid, void *conn_user_data, void *) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(kvr_calloc(1, sizeof(kvr_h3_conn_t)));
    if (h3c == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return -KVR_H3_ECREATE_CONN;
    }
    h3c->conn = conn;
    h3c->log = conn->log;
    h3c->user_data = conn_user_data;
    // Must come before build: kvr_h3_conn_destroy walks this list even after an early failure, and
    // a zeroed head is not an empty list.
    kvr_init_list_head(&h3c->block_stream_head);
    if (conn->engine->config != nullptr && conn->engine->config->enable_h3_ext != 0) {
        h3c->flags |= KVR_H3_CONN_FLAG_EXT_ENABLED;
    }
    if (build(h3c, conn, cid) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_h3_conn_create error|");
        undo_create(h3c);
        return -KVR_H3_ECREATE_CONN;
    }
    conn->proto_data = h3c;
    const int ret = open_local_streams(h3c);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_h3_conn_create error|ret:%d|", ret);
        undo_create(h3c);
        return -KVR_H3_ECREATE_CONN;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|create h3 conn success|");
    return 0;
}

int kvr_h3_conn_close_notify(kvr_connection_t *conn, const kvr_cid_t *, void *, void *conn_proto_data) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(conn_proto_data);
    if (h3c != nullptr) {
        // Cleared before the destroy so the QUIC connection does not keep a pointer to freed
        // memory.
        if (conn->proto_data == h3c) {
            conn->proto_data = nullptr;
        }
        kvr_h3_conn_destroy(h3c);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|destroy h3 conn success|");
    }
    return 0;
}

void kvr_h3_conn_handshake_finished(kvr_connection_t *, void *, void *conn_proto_data) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(conn_proto_data);
    if (h3c != nullptr && h3c->h3_conn_callbacks.h3_conn_handshake_finished != nullptr) {
        kvr_log(h3c->log, KVR_LOG_DEBUG, "|HANDSHAKE_COMPLETED notify|");
        h3c->h3_conn_callbacks.h3_conn_handshake_finished(h3c, h3c->user_data);
    }
}

void kvr_h3_conn_ping_acked_notify(kvr_connection_t *conn, const kvr_cid_t *, void *ping_user_data, void *,
                                   void *conn_proto_data) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(conn_proto_data);
    if (h3c != nullptr && h3c->h3_conn_callbacks.h3_conn_ping_acked != nullptr) {
        kvr_log(h3c->log, KVR_LOG_DEBUG, "|Ping acked notify|");
        h3c->h3_conn_callbacks.h3_conn_ping_acked(h3c, &conn->scid_set.user_scid, ping_user_data, h3c->user_data);
    }
}

void kvr_h3_conn_destroy(kvr_h3_conn_t *h3c) {
    if (h3c == nullptr) {
        return;
    }
    // Only an application whose create callback succeeded is told, and clearing the flag first
    // limits that to one call. It comes before the teardown below, so QPACK and the blocked
    // streams still exist while the callback runs.
    if ((h3c->flags & KVR_H3_CONN_FLAG_UPPER_CONN_EXIST) && h3c->h3_conn_callbacks.h3_conn_close_notify != nullptr) {
        h3c->flags &= ~KVR_H3_CONN_FLAG_UPPER_CONN_EXIST;
        h3c->h3_conn_callbacks.h3_conn_close_notify(h3c, &h3c->conn->scid_set.user_scid, h3c->user_data);
    }
    // What is still blocked here lives only because it is blocked.
    while (!kvr_list_empty(&h3c->block_stream_head)) {
        auto *b = kvr_list_entry(h3c->block_stream_head.next, kvr_h3_blocked_stream_t, head);
        // Taken out before the entry is freed on the next line. blocked_stream is then cleared so
        // that destroying the stream cannot follow a pointer to the freed entry.
        kvr_h3_stream_t *h3s = b->h3s;
        kvr_h3_conn_remove_blocked_stream(h3c, b);
        h3s->blocked_stream = nullptr;
        kvr_h3_stream_detach_and_destroy(h3s);
    }
    kvr_qpack_destroy(h3c->qpack);
    kvr_free(h3c);
}

void kvr_h3_conn_set_err(kvr_h3_conn_t *h3c, uint64_t h3_err, int ret) {
    kvr_connection_t *conn = h3c->conn;
    // The first error wins, so one that merely follows from it cannot hide the cause. Bit 63 keeps
    // conn_err nonzero whatever h3_err is, so this test works for every code set here.
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = h3_err | kAppErrorBit;
    conn->conn_flag |= KVR_CONN_FLAG_ERROR;
    // The application hears of it through conn_closing like any other error.
    kvr_conn_closing(conn);
    kvr_log(h3c->log, KVR_LOG_ERROR, "|conn:%p|err:0x%xi|ret:%i|%s|", static_cast<void *>(conn), h3_err,
            static_cast<int64_t>(ret), kvr_conn_addr_str(conn));
}

kvr_h3_stream_t *kvr_h3_conn_create_uni_stream(kvr_h3_conn_t *h3c, kvr_h3_stream_type_t h3s_type) {
    kvr_connection_t *conn = h3c->conn;
    // A locally opened stream carries our own role: server-initiated on a server, client-initiated
    // on a client.
    const kvr_stream_type_t st = conn->conn_type == KVR_CONN_TYPE_SERVER ? KVR_SVR_UNI : KVR_CLI_UNI;
    kvr_stream_t *stream = kvr_create_stream_with_conn(conn, -1, st, nullptr, nullptr);
    if (stream == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_create_stream_with_conn error|type:%ui|",
                static_cast<uint64_t>(h3s_type));
        return nullptr;
    }
    kvr_h3_stream_t *h3s = kvr_h3_stream_create(h3c, stream, h3s_type, nullptr);
    if (h3s == nullptr) {
        kvr_destroy_stream(stream);
        return nullptr;
    }
    // The stream type must be the first thing on a unidirectional stream, so one whose header
    // cannot be sent is of no use. The HTTP/3 half is detached before the transport stream under
    // it is destroyed.
    if (kvr_h3_stream_send_uni_stream_hdr(h3s) < 0) {
        kvr_h3_stream_detach_and_destroy(h3s);
        kvr_destroy_stream(stream);
        return nullptr;
    }
    return h3s;
}

// Called for streams the peer opens. Control, encoder and decoder streams may each exist once, and
// a flag per type records the first; a second one closes the connection.
int kvr_h3_conn_on_uni_stream_created(kvr_h3_conn_t *h3c, kvr_h3_stream_type_t stype) {
    uint64_t flag = 0;
    switch (kvr_h3_uni_stream_type_from_wire(stype)) {
    case KVR_H3_STREAM_TYPE_CONTROL:
        flag = KVR_H3_CONN_FLAG_CONTROL_OPENED;
        break;
    case KVR_H3_STREAM_TYPE_QPACK_ENCODER:
        flag = KVR_H3_CONN_FLAG_QPACK_ENCODER_OPENED;
        break;
    case KVR_H3_STREAM_TYPE_QPACK_DECODER:
        flag = KVR_H3_CONN_FLAG_QPACK_DECODER_OPENED;
        break;
    case KVR_H3_STREAM_TYPE_PUSH:
        kvr_log(h3c->log, KVR_LOG_ERROR, "|peer push stream rejected|type:%ui|", static_cast<uint64_t>(stype));
        // We never send MAX_PUSH_ID, so a server's push stream has no valid ID.
        kvr_h3_conn_set_err(h3c,
                            h3c->conn->conn_type == KVR_CONN_TYPE_SERVER ? H3_STREAM_CREATION_ERROR : H3_ID_ERROR,
                            -KVR_H3_INVALID_STREAM);
        return -KVR_H3_INVALID_STREAM;
    default:
        // Other types are tolerated and not recorded, so a peer may open several of them.
        return 0;
    }
    if (h3c->flags & flag) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|h3 uni-stream has been created|type:%ui|", static_cast<uint64_t>(stype));
        kvr_h3_conn_set_err(h3c, H3_STREAM_CREATION_ERROR, -KVR_H3_INVALID_STREAM);
        return -KVR_H3_INVALID_STREAM;
    }
    h3c->flags |= flag;
    return 0;
}

int kvr_h3_conn_on_settings_entry_received(uint64_t identifier, uint64_t value, void *owner) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(owner);
    kvr_log(h3c->log, KVR_LOG_DEBUG, "|id:%ui|value:%ui|", identifier, value);
    switch (identifier) {
    case KVR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY: {
        h3c->peer_h3_conn_settings.qpack_dec_max_table_capacity = value;
        // What the peer's decoder accepts bounds our encoder, so the maximum is set before the
        // capacity that must fit under it.
        int ret = kvr_qpack_set_enc_max_dtable_cap(h3c->qpack, value);
        if (ret != 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|set max dtable capacity error|ret:%d", ret);
            return ret;
        }
        // The smaller of both sides: a peer value of 16384 with a local limit of 4096 gives 4096,
        // and a peer value of 0 gives 0, a table with room for no entries.
        const uint64_t cap = std::min(value, h3c->local_h3_conn_settings.qpack_enc_max_table_capacity);
        ret = kvr_qpack_set_dtable_cap(h3c->qpack, cap);
        if (ret != 0) {
            kvr_log(h3c->log, KVR_LOG_ERROR, "|set dtable capacity error|ret:%d", ret);
        }
        return ret;
    }
    case KVR_H3_SETTINGS_QPACK_BLOCKED_STREAMS:
        h3c->peer_h3_conn_settings.qpack_blocked_streams = value;
        return kvr_qpack_set_max_blocked_stream(h3c->qpack, value);
    case KVR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE:
        h3c->peer_h3_conn_settings.max_field_section_size = value;
        return 0;
    default:
        return 0;
    }
}

bool kvr_h3_conn_is_goaway_recved(const kvr_h3_conn_t *h3c, uint64_t stream_id) {
    // The flag is tested as well because goaway_stream_id starts at 0, which would match every
    // stream. After a GOAWAY with ID 8, stream 4 gives false while 8 and 12 give true.
    return (h3c->flags & KVR_H3_CONN_FLAG_GOAWAY_RECVD) != 0 && stream_id >= h3c->goaway_stream_id;
}

kvr_qpack_t *kvr_h3_conn_get_qpack(kvr_h3_conn_t *h3c) { return h3c != nullptr ? h3c->qpack : nullptr; }

kvr_h3_blocked_stream_t *kvr_h3_conn_add_blocked_stream(kvr_h3_conn_t *h3c, kvr_h3_stream_t *h3s, uint64_t ric) {
    // The limit is the one we announced in SETTINGS, so going past it is the peer's error; a limit
    // of 0 refuses the first stream. Null also comes back when memory runs out, and only the log
    // tells the two apart.
    if (h3c->block_stream_count >= h3c->local_h3_conn_settings.qpack_blocked_streams) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|exceed max blocked stream limit|limit:%ui",
                h3c->local_h3_conn_settings.qpack_blocked_streams);
        return nullptr;
    }
    auto *b = static_cast<kvr_h3_blocked_stream_t *>(kvr_calloc(1, sizeof(kvr_h3_blocked_stream_t)));
    if (b == nullptr) {
        return nullptr;
    }
    b->h3s = h3s;
    b->ricnt = ric;
    // Ascending Required Insert Count; equal values keep arrival order.
    kvr_list_head_t *pos = h3c->block_stream_head.next;
    while (pos != &h3c->block_stream_head && kvr_list_entry(pos, kvr_h3_blocked_stream_t, head)->ricnt <= ric) {
        pos = pos->next;
    }
    // Inserts before pos: with counts 3, 5, 5, 8 a new 5 stops at 8 and lands after the other
    // fives. If no larger count exists, pos is the list head and the entry goes to the end.
    kvr_list_add_tail(&b->head, pos);
    h3c->block_stream_count++;
    return b;
}

void kvr_h3_conn_remove_blocked_stream(kvr_h3_conn_t *h3c, kvr_h3_blocked_stream_t *blocked_stream) {
    kvr_list_del_init(&blocked_stream->head);
    // The entry is gone after this, so the stream's blocked_stream pointer must be cleared as
    // well, as kvr_h3_conn_destroy does.
    kvr_free(blocked_stream);
    h3c->block_stream_count--;
}

int kvr_h3_conn_process_blocked_stream(kvr_h3_conn_t *h3c) {
    const uint64_t insert_count = kvr_qpack_get_dec_insert_count(h3c->qpack);
    // A replay can unlink any entry, so each round starts again at the head.
    while (!kvr_list_empty(&h3c->block_stream_head)) {
        auto *b = kvr_list_entry(h3c->block_stream_head.next, kvr_h3_blocked_stream_t, head);
        // The list ascends, so the first entry above the insert count ends the loop: with a count
        // of 4 and entries 2, 4 and 7, the first two are replayed and 7 waits for a later call.
        if (b->ricnt > insert_count) {
            break;
        }
        kvr_h3_stream_t *h3s = b->h3s;
        const int ret = kvr_h3_stream_process_blocked_stream(h3s);
        if (ret < 0) {
            return ret;
        }
        // The replay may have freed b, so the pointer is only compared here and not read.
        if (!kvr_list_empty(&h3c->block_stream_head) &&
            kvr_list_entry(h3c->block_stream_head.next, kvr_h3_blocked_stream_t, head) == b) {
            // Still at the head after its replay: it cannot make progress.
            break;
        }
    }
    return 0;
}

namespace {
kvr_h3_stream_t *ins_stream(kvr_h3_conn_t *h3c, kvr_qpack_ins_type_t type) {
    return type == KVR_INS_TYPE_ENCODER ? h3c->qenc_stream : h3c->qdec_stream;
}
} // namespace

kvr_var_buf_t *kvr_h3_conn_get_ins_buf(kvr_qpack_ins_type_t type, void *user_data) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(user_data);
    if (h3c == nullptr) {
        return nullptr;
    }
    kvr_h3_stream_t *h3s = ins_stream(h3c, type);
    if (h3s == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|h3 stream is null|type:%d|", static_cast<int>(type));
        return nullptr;
    }
    // The buffer is obtained against the stream's own send_buf, which is why kvr_h3_conn_send_ins
    // later sends the stream and not the buffer it is given.
    return kvr_h3_stream_get_buf(h3s, &h3s->send_buf, 256);
}

ssize_t kvr_h3_conn_send_ins(kvr_qpack_ins_type_t type, kvr_var_buf_t *buf, void *user_data) {
    auto *h3c = static_cast<kvr_h3_conn_t *>(user_data);
    if (h3c == nullptr) {
        return -KVR_EPARAM;
    }
    kvr_h3_stream_t *h3s = ins_stream(h3c, type);
    if (h3s == nullptr) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|h3 stream is null|type:%d|", static_cast<int>(type));
        return -KVR_EPARAM;
    }
    // The size is read before sending, so the result does not depend on what the send does with
    // the buffer.
    const auto n = static_cast<ssize_t>(buf != nullptr ? buf->data_len : 0);
    const int ret = kvr_h3_stream_send_buffer(h3s);
    // -KVR_EAGAIN counts as success. Of the other failures only codes at or below -KVR_H3_EMALLOC
    // close the connection, and n is returned in every case past this point.
    if (ret < 0 && ret != -KVR_EAGAIN) {
        kvr_log(h3c->log, KVR_LOG_ERROR, "|kvr_stream_send error|%d|", ret);
        if (ret <= -KVR_H3_EMALLOC) {
            kvr_h3_conn_set_err(h3c, H3_INTERNAL_ERROR, ret);
        }
    }
    return n;
}

// ---- public connection calls ----

kvr_int_t kvr_h3_conn_close(kvr_engine_t *engine, const kvr_cid_t *cid) { return kvr_conn_close(engine, cid); }

kvr_int_t kvr_h3_conn_send_ping(kvr_engine_t *engine, const kvr_cid_t *cid, void *ping_user_data) {
    return kvr_conn_send_ping(engine, cid, ping_user_data);
}

kvr_connection_t *kvr_h3_conn_get_kvr_conn(kvr_h3_conn_t *h3_conn) {
    return h3_conn != nullptr ? h3_conn->conn : nullptr;
}

kvr_int_t kvr_h3_conn_get_errno(kvr_h3_conn_t *h3_conn) {
    if (h3_conn == nullptr || h3_conn->conn->conn_err == 0) {
        return H3_NO_ERROR;
    }
    // Keeps the low 32 bits, which drops bit 63: a conn_err of 0x8000000000000106 reads as 0x106.
    return static_cast<kvr_int_t>(h3_conn->conn->conn_err & 0xffffffffu);
}

void kvr_h3_conn_set_user_data(kvr_h3_conn_t *h3_conn, void *user_data) {
    if (h3_conn != nullptr) {
        h3_conn->user_data = user_data;
        h3_conn->conn->user_data = user_data;
    }
}

void *kvr_h3_conn_get_user_data(kvr_h3_conn_t *h3_conn) { return h3_conn != nullptr ? h3_conn->user_data : nullptr; }

kvr_int_t kvr_h3_conn_set_qpack_dtable_cap(kvr_h3_conn_t *h3_conn, size_t capacity) {
    if (h3_conn == nullptr) {
        return -KVR_EPARAM;
    }
    return kvr_qpack_set_dtable_cap(h3_conn->qpack, capacity);
}
