// Connection creation for both roles and destruction.
#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_random.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"

namespace {

// Drops one table entry for the connection. A missing table or a zero-length ID is skipped, so an
// ID that was never filled in costs nothing. A miss is only a debug line, because it can happen in
// normal use: when the ID a server was first addressed by was also kept as its source ID, the
// first removal takes the entry and the second finds none.
void remove_cid(kvr_connection_t *conn, kvr_str_hash_table_t *table, const uint8_t *data, size_t len,
                const char *what) {
    if (table == nullptr || len == 0) {
        return;
    }
    if (kvr_remove_conns_hash(table, conn, data, len) != 0) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|%s not in table|conn:%p|", what, static_cast<void *>(conn));
    }
}

// Every entry of the connection leaves the engine tables; only entries
// owned by this connection are touched.
void remove_conns_hash(kvr_connection_t *conn) {
    // Must run while both ID sets still hold their entries, since the keys to remove are read from
    // them. Source IDs, the original destination ID and the retry ID live in conns_hash;
    // destination IDs live in conns_hash_dcid, and their reset tokens in conns_hash_sr_token.
    kvr_engine_t *engine = conn->engine;
    // Removal goes by (ID, connection): another connection's entry under the
    // same ID stays.
    remove_cid(conn, engine->conns_hash, conn->original_dcid.cid_buf, conn->original_dcid.cid_len, "odcid");
    // The retry ID is looked up only when the flag says a Retry was sent.
    if ((conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT) && conn->retry_scid.cid_len > 0) {
        remove_cid(conn, engine->conns_hash, conn->retry_scid.cid_buf, conn->retry_scid.cid_len, "retry scid");
    }
    kvr_list_head_t *ps;
    // The sets are two levels deep: one inner set per path, each with its own list of IDs. Both
    // loops only read the lists, so the plain iteration is enough; the nodes are freed later by
    // kvr_destroy_cid_set.
    kvr_list_for_each(ps, &conn->scid_set.cid_set_list) {
        auto *inner = kvr_list_entry(ps, kvr_cid_set_inner_t, next);
        kvr_list_head_t *pc;
        kvr_list_for_each(pc, &inner->cid_list) {
            auto *c = kvr_list_entry(pc, kvr_cid_inner_t, list);
            remove_cid(conn, engine->conns_hash, c->cid.cid_buf, c->cid.cid_len, "scid");
        }
    }
    kvr_list_for_each(ps, &conn->dcid_set.cid_set_list) {
        auto *inner = kvr_list_entry(ps, kvr_cid_set_inner_t, next);
        kvr_list_head_t *pc;
        kvr_list_for_each(pc, &inner->cid_list) {
            auto *c = kvr_list_entry(pc, kvr_cid_inner_t, list);
            remove_cid(conn, engine->conns_hash_dcid, c->cid.cid_buf, c->cid.cid_len, "dcid");
            // The token is a key of fixed length, so unlike the IDs it never takes the zero-length
            // exit in remove_cid.
            remove_cid(conn, engine->conns_hash_sr_token, c->cid.sr_token, KVR_STATELESS_RESET_TOKENLEN,
                       "sr_token");
        }
    }
}

const char *fec_mp_mode_str(const kvr_connection_t *conn) {
    if (conn->fec_ctl == nullptr) {
        return "NO_FEC";
    }
    // Standby-path bookkeeping belongs to the FEC control; without it there
    // is no standby path to report.
    return conn->conn_settings.fec_params.fec_mp_mode == 1 ? "NO_AVAI_STB_PATH" : "DEFAULT";
}

// Turns an absolute event time into an offset from creation. A time of 0 means the event never
// happened and is reported as 0 instead of a meaningless difference.
kvr_usec_t since_create(const kvr_connection_t *conn, kvr_usec_t t) {
    return t != 0 ? kvr_time_diff(t, conn->conn_create_time) : 0;
}

// Writes the one-line summary of the connection's life. It reads the paths, the FEC control and
// the statistics, so kvr_conn_destroy calls it before any of them is torn down. The arguments must
// stay in the order and width of the format string.
void report_line(kvr_connection_t *conn) {
    kvr_conn_stats_t stats{};
    kvr_conn_get_stats_internal(conn, &stats);
    const kvr_conn_flag_t f = conn->conn_flag;
    const bool server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    // Three values: 1 or 0 for a server whose peer's token was or was not accepted, and -1 for a
    // client, where the question does not arise.
    const int token_ok = server ? ((f & KVR_CONN_FLAG_TOKEN_OK) ? 1 : 0) : -1;
    const kvr_usec_t now = kvr_monotonic_timestamp();
    // The error is printed with its top bit masked off, so a conn_err of 0x800000000000000a shows
    // as 0xa. Null strings for the close message and ALPN are replaced by empty ones before they
    // reach the format.
    kvr_log(conn->log, KVR_LOG_REPORT,
            "|%p|has_0rtt:%d|0rtt_accept:%d|token_ok:%d|handshake_time:%ui|first_send_delay:%ui|conn_persist:%ui|"
            "keyupdate_cnt:%d|err:0x%xi|close_msg:%s|%s|hsk_recv:%ui|close_recv:%ui|close_send:%ui|last_recv:%ui|"
            "last_send:%ui|mp_enable:%ud|create:%ud|validated:%ud|active:%ud|path_info:%s|alpn:%*s|"
            "rebind_count:%d|rebind_valid:%d|rtx_pkt:%ud|tlp_pkt:%ud|snd_pkt:%ud|spurious_loss:%ud|"
            "detected_loss:%ud|max_pto:%ud|finished_streams:%ud|cli_bidi_s:%ud|svr_bidi_s:%ud|fec_exist:%ud|"
            "fec_ensch:%s|fec_desch:%s|fec_neg_fail:%ud|fec_mp_mode:%s|send_fec_pkts:%ud|recovered_fec_num:%ud|"
            "max_po_size:%uz|max_probing_size:%uz|ppo_size:%uz|ext_conn_info:%s|max_acked_po_size:%uz|"
            "enable_pmtud:%ui|avg_closed_time:%ui|passive_bidi_s_max:%ui|",
            static_cast<void *>(conn), (f & KVR_CONN_FLAG_HAS_0RTT) ? 1 : 0, (f & KVR_CONN_FLAG_0RTT_OK) ? 1 : 0,
            token_ok, since_create(conn, conn->handshake_complete_time),
            since_create(conn, conn->first_data_send_time), kvr_time_diff(now, conn->conn_create_time),
            static_cast<int32_t>(conn->key_update_ctx.key_update_cnt), conn->conn_err & ~(uint64_t{1} << 63),
            conn->conn_close_msg != nullptr ? conn->conn_close_msg : "", kvr_conn_addr_str(conn),
            since_create(conn, conn->conn_hsk_recv_time), since_create(conn, conn->conn_close_recv_time),
            since_create(conn, conn->conn_close_send_time), since_create(conn, conn->conn_last_recv_time),
            since_create(conn, conn->conn_last_send_time), static_cast<uint32_t>(conn->enable_multipath),
            conn->create_path_count, conn->validated_path_count, conn->active_path_count, stats.conn_info,
            conn->alpn_len, conn->alpn != nullptr ? conn->alpn : "", stats.total_rebind_count,
            stats.total_rebind_valid, stats.lost_count, stats.tlp_count, stats.send_count,
            stats.spurious_loss_count, conn->detected_loss_cnt, static_cast<uint32_t>(conn->max_pto_cnt),
            conn->finished_streams, conn->cli_bidi_streams, conn->svr_bidi_streams,
            static_cast<uint32_t>(conn->fec_ctl != nullptr),
            kvr_fec_scheme_2_str(conn->conn_settings.fec_params.fec_encoder_scheme),
            kvr_fec_scheme_2_str(conn->conn_settings.fec_params.fec_decoder_scheme),
            static_cast<uint32_t>(conn->fec_neg_fail_reason), fec_mp_mode_str(conn), stats.send_fec_cnt,
            stats.fec_recover_pkt_cnt, conn->max_pkt_out_size, conn->probing_pkt_out_size, conn->pkt_out_size,
            stats.extern_conn_info, conn->max_acked_po_size, static_cast<uint64_t>(conn->enable_pmtud),
            conn->conn_avg_close_delay, conn->passive_bidi_stream_max);
}

// Tells at most one listener that the connection is gone. If the upper layer knows the connection
// and has a close callback, that one runs; otherwise an accepted server connection goes to
// server_refuse; otherwise there is only a log line. The source ID, user data and log must still
// be valid here.
void close_notify(kvr_connection_t *conn) {
    kvr_conn_callbacks_t *cbs = conn->app_proto_cbs != nullptr ? &conn->app_proto_cbs->conn_cbs : nullptr;
    const bool upper = (conn->conn_flag & KVR_CONN_FLAG_UPPER_CONN_EXIST) != 0;
    // The scope object lives until the function returns, so it covers whichever callback is chosen
    // below.
    kvr_engine_callback_scope in_cb(conn->engine);
    if (upper && cbs != nullptr && cbs->conn_close_notify != nullptr) {
        cbs->conn_close_notify(conn, &conn->scid_set.user_scid, conn->user_data, conn->proto_data);
    } else if (conn->conn_type == KVR_CONN_TYPE_SERVER && (conn->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT) &&
               conn->transport_cbs.server_refuse != nullptr) {
        conn->transport_cbs.server_refuse(conn->engine, conn, &conn->scid_set.user_scid, conn->user_data);
        kvr_log(conn->log, KVR_LOG_REPORT, "|conn close notified by refuse|%s", kvr_conn_addr_str(conn));
    } else {
        kvr_log(conn->log, KVR_LOG_REPORT, "|conn close event not notified|%s", kvr_conn_addr_str(conn));
    }
    // Clearing the flags afterwards means a second call would find nobody to notify.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER) {
        conn->conn_flag &= ~KVR_CONN_FLAG_SERVER_ACCEPT;
    }
    conn->conn_flag &= ~KVR_CONN_FLAG_UPPER_CONN_EXIST;
}

// Unlinks each packet before destroying it. The safe iteration has already saved the next node, so
// freeing the current one does not break the walk.
void free_packet_list(kvr_list_head_t *head) {
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, head) {
        kvr_list_del_init(pos);
        kvr_packet_in_destroy(kvr_list_entry(pos, kvr_packet_in_t, pi_list));
    }
}

}  // namespace

// Builds the connection inside its own memory pool, with steps ordered so that kvr_conn_destroy
// can undo a partial build. Before the pool and the object exist, failures return directly; after
// that, fatal ones jump to fail. On success the caller owns the result and releases it with
// kvr_conn_destroy. dcid is the peer's ID and scid the local one.
kvr_connection_t *kvr_conn_create(kvr_engine_t *engine, kvr_cid_t *dcid, kvr_cid_t *scid,
                                  const kvr_conn_settings_t *settings, void *user_data, kvr_conn_type_t type) {
    kvr_memory_pool_t *pool = kvr_create_pool(engine->config->conn_pool_size);
    if (pool == nullptr) {
        return nullptr;
    }
    auto *conn = static_cast<kvr_connection_t *>(kvr_pcalloc(pool, sizeof(kvr_connection_t)));
    if (conn == nullptr) {
        kvr_destroy_pool(pool);
        return nullptr;
    }
    conn->conn_pool = pool;
    conn->engine = engine;
    conn->log = engine->log;  // until its own copy exists
    conn->conn_type = type;
    // Timer handles start at 0, as the >= 0 test in kvr_conn_destroy shows, so the zeroed field
    // would look like a registered timer. -1 marks none.
    conn->dgram_probe_timer = -1;
    // Everything destruction walks is valid from here on.
    kvr_init_cid_set(&conn->dcid_set);
    kvr_init_cid_set(&conn->scid_set);
    kvr_init_list_head(&conn->conn_write_streams);
    kvr_init_list_head(&conn->conn_read_streams);
    kvr_init_list_head(&conn->conn_closing_streams);
    kvr_init_list_head(&conn->conn_all_streams);
    kvr_init_list_head(&conn->conn_paths_list);
    kvr_init_list_head(&conn->initial_crypto_data_list);
    kvr_init_list_head(&conn->hsk_crypto_data_list);
    kvr_init_list_head(&conn->application_crypto_data_list);
    kvr_init_list_head(&conn->dgram_0rtt_buffer_list);
    kvr_init_list_head(&conn->ping_notification_list);
    for (auto &l : conn->undecrypt_packet_in) {
        kvr_init_list_head(&l);
    }
    // The timer manager starts with the engine's log and is switched over once the connection has
    // its own.
    kvr_timer_init(&conn->conn_timer_manager, engine->log, conn);

    // Settings.
    conn->conn_settings = *settings;
    // Works on the connection's private copy, so the caller's settings stay untouched. It also
    // receives conn->version to fill in.
    kvr_conn_normalize_settings(&conn->conn_settings, &engine->default_conn_settings, type, &conn->version);
    kvr_conn_settings_t &s = conn->conn_settings;
    conn->fec_neg_fail_reason = 0;
    // FEC is optional: if its control cannot be created, both directions are switched off and
    // creation goes on. The rest of the code can then take a null fec_ctl as no FEC.
    if (s.enable_encode_fec || s.enable_decode_fec) {
        conn->fec_ctl = kvr_fec_ctl_create(conn);
        if (conn->fec_ctl == nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|create fec ctl failed, fec off|");
            s.enable_encode_fec = 0;
            s.enable_decode_fec = 0;
        }
    }

    // Local transport parameters.
    kvr_conn_init_local_settings(conn, settings->extended_ack_features);
    // The timestamp limits are read from the caller's settings, not the normalized copy, and only
    // when the receive-timestamps bit is set.
    if (settings->extended_ack_features & KVR_EXT_ACK_RECV_TIMESTAMPS) {
        conn->local_settings.max_receive_timestamps_per_ack = settings->max_receive_timestamps_per_ack;
        conn->local_settings.receive_timestamps_exponent = settings->receive_timestamps_exponent;
    }

    // Flow control.
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    // Each send limit, receive limit and window starts from the same local value. With max_data at
    // 1000000, all three data fields begin at 1000000.
    fc.fc_max_data_can_send = fc.fc_max_data_can_recv = fc.fc_recv_windows_size = conn->local_settings.max_data;
    fc.fc_max_streams_bidi_can_send = fc.fc_max_streams_bidi_can_recv = fc.fc_max_streams_bidi_recv_wind =
        conn->local_settings.max_streams_bidi;
    fc.fc_max_streams_uni_can_send = fc.fc_max_streams_uni_can_recv = fc.fc_max_streams_uni_recv_wind =
        conn->local_settings.max_streams_uni;

    // Connection-ID sets.
    if (kvr_cid_set_add_path(&conn->dcid_set, 0) != 0 || kvr_cid_set_add_path(&conn->scid_set, 0) != 0) {
        goto fail;
    }
    // Path 0 is the initial path. Its sets have to exist and be marked used before the first IDs
    // are put in them.
    kvr_cid_set_update_state(&conn->dcid_set, 0, KVR_CID_SET_USED);
    kvr_cid_set_update_state(&conn->scid_set, 0, KVR_CID_SET_USED);
    // The two inserts use different limits on purpose. The local active_connection_id_limit bounds
    // how many of the peer's IDs this end stores, while the remote one, used for scid below,
    // bounds how many IDs this end may issue.
    if (kvr_cid_set_insert_cid(&conn->dcid_set, dcid, KVR_CID_USED, conn->local_settings.active_connection_id_limit,
                               0) != 0) {
        goto fail;
    }
    // Only a client marks this ID as original; for a server, kvr_conn_server_create records
    // original_dcid itself.
    if (type == KVR_CONN_TYPE_CLIENT) {
        kvr_cid_set_mark_original(&conn->dcid_set, dcid);
    }
    kvr_cid_copy(&conn->dcid_set.current_dcid, dcid);
    kvr_cid_hex(dcid, conn->dcid_set.current_dcid_str);
    if (kvr_cid_set_insert_cid(&conn->scid_set, scid, KVR_CID_USED, conn->remote_settings.active_connection_id_limit,
                               0) != 0) {
        goto fail;
    }
    kvr_cid_copy(&conn->scid_set.user_scid, scid);
    kvr_cid_hex(scid, conn->scid_set.original_scid_str);
    kvr_cid_copy(&conn->initial_scid, scid);

    // The connection's own log handle names its source ID.
    {
        // A shallow copy of the engine's log in which only the scid string differs. That string is
        // stored in the connection, so the handle must not be used after the connection is freed.
        auto *log = static_cast<kvr_log_t *>(kvr_malloc(sizeof(kvr_log_t)));
        if (log == nullptr) {
            goto fail;
        }
        *log = *engine->log;
        log->scid = conn->scid_set.original_scid_str;
        conn->log = log;
        conn->conn_timer_manager.log = log;
    }

    conn->transport_cbs = engine->transport_cbs;
    conn->user_data = user_data;
    conn->conn_flag = 0;
    conn->conn_state = type == KVR_CONN_TYPE_SERVER ? KVR_CONN_STATE_SERVER_INIT : KVR_CONN_STATE_CLIENT_INIT;
    // Stream number 0 is real, so -1 stands for no remote stream seen yet.
    conn->max_stream_id_bidi_remote = -1;
    conn->max_stream_id_uni_remote = -1;
    conn->conn_create_time = kvr_monotonic_timestamp();

    // Packet sizes; the probing size was capped so probes fit a buffer too.
    conn->pkt_out_size = kvr_conn_pkt_out_size(s.max_pkt_out_size, s.max_udp_payload_size);
    // The ceiling and the first probing size start out equal, so path MTU discovery tries the
    // largest size first and searches downward only when that fails. With a probing size of 1400
    // and a working size of 1200, the first probe is 1400 bytes.
    conn->max_pkt_out_size = s.probing_pkt_out_size;
    conn->probing_pkt_out_size = s.probing_pkt_out_size;

    // One buffer per connection holds the encrypted form of a packet on its way out;
    // kvr_conn_send_path_challenge, for instance, writes enc_pkt straight to the socket.
    conn->enc_pkt = static_cast<unsigned char *>(kvr_malloc(KVR_PACKET_OUT_BUF_CAP));
    if (conn->enc_pkt == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|malloc enc pkt buf fail");
        goto fail;
    }
    conn->enc_pkt_cap = KVR_PACKET_OUT_BUF_CAP;
    conn->conn_send_queue = kvr_send_queue_create(conn);
    if (conn->conn_send_queue == nullptr) {
        goto fail;
    }
    kvr_conn_init_timer_manager(conn);

    // The copy of the last datagram and its timer exist only when redundant probing is on.
    // Otherwise last_dgram stays null.
    if (s.datagram_redundant_probe != 0) {
        conn->last_dgram = kvr_var_buf_create_with_limit(KVR_LAST_DGRAM_BUF_LEN, KVR_LAST_DGRAM_BUF_LEN);
        if (conn->last_dgram == nullptr) {
            goto fail;
        }
        conn->dgram_probe_timer =
            kvr_timer_register_gp_timer(&conn->conn_timer_manager, "dgram_probe", kvr_conn_dgram_probe_timeout, conn);
        // Not fatal: the handle stays negative, and destruction then skips unregistering it.
        if (conn->dgram_probe_timer < 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|register dgram probe timer error|");
        }
    }

    // Stream tables.
    {
        // The table rounds the bucket count up to a power of two.
        const size_t buckets = engine->config->streams_hash_bucket_size;
        // The table headers come from the pool, but their contents use the default allocator. That
        // is why destruction must release both tables explicitly before the pool goes.
        conn->streams_hash = static_cast<kvr_id_hash_table_t *>(kvr_pcalloc(pool, sizeof(kvr_id_hash_table_t)));
        conn->passive_streams_hash =
            static_cast<kvr_id_hash_table_t *>(kvr_pcalloc(pool, sizeof(kvr_id_hash_table_t)));
        if (conn->streams_hash == nullptr || conn->passive_streams_hash == nullptr) {
            goto fail;
        }
        if (kvr_id_hash_init(conn->streams_hash, &kvr_default_allocator, buckets) != 0) {
            // Destruction releases any table whose pointer is set. Clearing the pointer keeps it
            // from releasing one that was never initialized; a first table that did succeed is
            // still released.
            conn->streams_hash = nullptr;
            goto fail;
        }
        if (kvr_id_hash_init(conn->passive_streams_hash, &kvr_default_allocator, buckets) != 0) {
            conn->passive_streams_hash = nullptr;
            goto fail;
        }
    }

    // From here on the engine can find the connection by its source ID. If a later step fails,
    // kvr_conn_destroy takes the entry out again.
    if (kvr_insert_conns_hash(engine->conns_hash, conn, scid->cid_buf, scid->cid_len) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert conn hash error|scid:%s|", conn->scid_set.original_scid_str);
        goto fail;
    }

    // Scheduler and reinjection controller.
    conn->scheduler_callback =
        s.scheduler_callback.kvr_scheduler_init != nullptr ? &s.scheduler_callback : &kvr_minrtt_scheduler_cb;
    {
        // A scheduler may have no size callback or report 0. It still gets one byte, so that a
        // null pointer can only mean the allocation failed.
        const size_t sz = conn->scheduler_callback->kvr_scheduler_size != nullptr
                              ? conn->scheduler_callback->kvr_scheduler_size()
                              : 0;
        conn->scheduler = kvr_pcalloc(pool, sz != 0 ? sz : 1);
        if (conn->scheduler == nullptr) {
            goto fail;
        }
        if (conn->scheduler_callback->kvr_scheduler_init != nullptr) {
            conn->scheduler_callback->kvr_scheduler_init(conn->scheduler, conn->log, &s.scheduler_params);
        }
    }
    // Reinjection has no default: without an init callback both reinj_callback and reinj_ctl keep
    // their initial null.
    if (s.reinj_ctl_callback.kvr_reinj_ctl_init != nullptr) {
        conn->reinj_callback = &s.reinj_ctl_callback;
        const size_t sz = s.reinj_ctl_callback.kvr_reinj_ctl_size != nullptr ? s.reinj_ctl_callback.kvr_reinj_ctl_size()
                                                                             : 0;
        conn->reinj_ctl = kvr_pcalloc(pool, sz != 0 ? sz : 1);
        if (conn->reinj_ctl == nullptr) {
            goto fail;
        }
        s.reinj_ctl_callback.kvr_reinj_ctl_init(conn->reinj_ctl, conn);
    }

    if (kvr_conn_init_paths_list(conn) != 0) {
        goto fail;
    }
    conn->pkt_filter_cb = nullptr;
    conn->next_dgram_id = 0;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|success|scid:%s|dcid:%s|conn:%p|", conn->scid_set.original_scid_str,
            conn->dcid_set.current_dcid_str, static_cast<void *>(conn));
    return conn;

fail:
    // Copes with a half-built connection, because unset pointers are null and the lists were
    // initialized at the start.
    kvr_conn_destroy(conn);
    return nullptr;
}

// Server entry to kvr_conn_create. Here scid is the ID the client addressed its packet to and dcid
// the client's own. The function settles the server's source ID, derives its reset token, builds
// the connection and keeps the client-chosen ID reachable. Any failure returns null with nothing
// left behind in the engine tables.
kvr_connection_t *kvr_conn_server_create(kvr_engine_t *engine, const struct sockaddr *local_addr,
                                         socklen_t local_addrlen, const struct sockaddr *peer_addr,
                                         socklen_t peer_addrlen, kvr_cid_t *dcid, kvr_cid_t *scid,
                                         kvr_conn_settings_t *settings, void *user_data) {
    // Refused before anything is built or copied.
    if (local_addrlen > KVR_CONN_ADDR_LEN) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|local addr too large|addr_len:%d|", static_cast<int32_t>(local_addrlen));
        return nullptr;
    }
    if (peer_addrlen > KVR_CONN_ADDR_LEN) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|peer addr too large|addr_len:%d|", static_cast<int32_t>(peer_addrlen));
        return nullptr;
    }
    const kvr_config_t *cfg = engine->config;
    kvr_cid_t new_scid;
    kvr_cid_copy(&new_scid, scid);
    // The client-chosen ID is kept only if it has the configured length and negotiation is off.
    // With cid_len configured as 8, an incoming 18-byte ID is replaced by a generated one.
    if (scid->cid_len != cfg->cid_len || cfg->cid_negotiate) {
        if (kvr_generate_cid(engine, scid, &new_scid, 0) != 0) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|fail to generate_cid|");
            return nullptr;
        }
        new_scid.path_id = 0;
    }
    // The token has to be in new_scid before kvr_conn_create stores that ID in the source set. It
    // depends on the final ID, so it also has to follow the generation above.
    if (kvr_gen_reset_token(&new_scid, new_scid.sr_token, KVR_STATELESS_RESET_TOKENLEN, cfg->reset_token_key,
                            cfg->reset_token_keylen) != 0) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|fail to create connection|");
        return nullptr;
    }
    kvr_connection_t *conn = kvr_conn_create(engine, dcid, &new_scid, settings, user_data, KVR_CONN_TYPE_SERVER);
    if (conn == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|fail to create connection|");
        return nullptr;
    }
    kvr_cid_copy(&conn->original_dcid, scid);
    // If the client-chosen ID became the source ID, it is already in the set and in the hash
    // table, and only its sequence number and path are taken over.
    kvr_cid_inner_t *kept = kvr_cid_in_cid_set(&conn->scid_set, &conn->original_dcid, 0);
    if (kept != nullptr) {
        conn->original_dcid.cid_seq_num = kept->cid.cid_seq_num;
        conn->original_dcid.path_id = kept->cid.path_id;
    } else {
        // With a generated source ID, a second table entry is needed so that packets still
        // carrying the client-chosen ID reach this connection.
        if (kvr_insert_conns_hash(engine->conns_hash, conn, conn->original_dcid.cid_buf,
                                  conn->original_dcid.cid_len) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|insert conn hash error|");
            kvr_conn_destroy(conn);
            return nullptr;
        }
        kvr_log(conn->log, KVR_LOG_INFO, "|hash odcid conn|odcid:%s|conn:%p|",
                kvr_cid_hex(&conn->original_dcid, engine->dcid_buf), static_cast<void *>(conn));
    }
    // The checks short-circuit, so the first failure stops the rest. The connection is already in
    // the hash table by now and must go through full destruction.
    if (kvr_conn_set_local_addr(conn, local_addr, local_addrlen) != 0 ||
        kvr_conn_set_peer_addr(conn, peer_addr, peer_addrlen) != 0 ||
        kvr_conn_server_init_path_addr(conn, 0, local_addr, local_addrlen, peer_addr, peer_addrlen) != 0) {
        kvr_conn_destroy(conn);
        return nullptr;
    }
    return conn;
}

// Tears everything down in an order where each step still finds what it reads: report first, then
// streams, the close callback, queues, paths and crypto, then the table entries, and the pool
// last. Null is accepted.
void kvr_conn_destroy(kvr_connection_t *conn) {
    if (conn == nullptr) {
        return;
    }
    // The engine is still working on this connection further up the stack, so freeing it now would
    // pull it from under that code. It is only marked closed and stays allocated; a later call has
    // to finish the job.
    if (conn->conn_flag & KVR_CONN_FLAG_TICKING) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|in KVR_CONN_FLAG_TICKING|%p|", static_cast<void *>(conn));
        conn->conn_state = KVR_CONN_STATE_CLOSED;
        return;
    }
    report_line(conn);
    kvr_engine_t *engine = conn->engine;
    // The wakeup queue would otherwise keep a pointer to freed memory.
    if (conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP) {
        kvr_engine_remove_wakeup_queue(engine, conn);
    }
    // Streams go before the close callback, so the application hears of the connection's end after
    // its streams are gone.
    kvr_destroy_all_streams(conn);
    kvr_conn_free_0rtt_datagrams(conn);
    if (conn->dgram_probe_timer >= 0) {
        kvr_timer_unregister_gp_timer(&conn->conn_timer_manager, conn->dgram_probe_timer);
        conn->dgram_probe_timer = -1;
    }
    kvr_var_buf_free(conn->last_dgram);
    conn->last_dgram = nullptr;

    close_notify(conn);

    kvr_timer_destroy_gp_timer_list(&conn->conn_timer_manager);
    kvr_send_queue_destroy(conn->conn_send_queue);
    conn->conn_send_queue = nullptr;
    if (conn->fec_ctl != nullptr) {
        kvr_fec_ctl_destroy(conn->fec_ctl);
        conn->fec_ctl = nullptr;
    }
    // The tables are released only after kvr_destroy_all_streams has dealt with the streams.
    if (conn->streams_hash != nullptr) {
        kvr_id_hash_release(conn->streams_hash);
    }
    if (conn->passive_streams_hash != nullptr) {
        kvr_id_hash_release(conn->passive_streams_hash);
    }
    kvr_conn_destroy_paths_list(conn);
    for (int level = 0; level < KVR_ENC_LEV_MAX; level++) {
        kvr_destroy_crypto_stream(conn, conn->crypto_stream[level]);
    }
    // TLS output no stream took (a level whose stream never came).
    for (kvr_list_head_t *list : {&conn->initial_crypto_data_list, &conn->hsk_crypto_data_list,
                                  &conn->application_crypto_data_list}) {
        // A null next pointer means the list head was never initialized, and walking it would
        // dereference null.
        if (list->next == nullptr) {
            continue;
        }
        kvr_list_head_t *pos, *next;
        kvr_list_for_each_safe(pos, next, list) {
            kvr_list_del_init(pos);
            kvr_hs_buffer_free(kvr_list_entry(pos, kvr_hs_buffer_t, list));
        }
    }
    for (auto &l : conn->undecrypt_packet_in) {
        free_packet_list(&l);
    }
    // Records still listed once every packet is gone (their packets held
    // the only references).
    kvr_conn_free_ping_records(conn);
    // Has to come before the ID sets are destroyed, because their entries supply the keys.
    remove_conns_hash(conn);
    kvr_destroy_cid_set(&conn->scid_set);
    kvr_destroy_cid_set(&conn->dcid_set);
    // Leaves empty, valid sets, so a step after this one that walks them finds nothing instead of
    // freed nodes.
    kvr_init_cid_set(&conn->scid_set);
    kvr_init_cid_set(&conn->dcid_set);
    if (conn->tls != nullptr) {
        kvr_tls_destroy(conn->tls);
        conn->tls = nullptr;
    }
    kvr_free(conn->enc_pkt);
    // If creation failed early, conn->log is still the engine's shared handle, which is not this
    // connection's to free.
    if (conn->log != engine->log) {
        kvr_free(conn->log);
    }
    kvr_free(conn->alpn);
    // Must be last: the connection object itself lives in this pool.
    kvr_destroy_pool(conn->conn_pool);
}
