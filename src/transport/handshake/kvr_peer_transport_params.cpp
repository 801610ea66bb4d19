#include "src/transport/handshake/kvr_peer_transport_params.h"

#include <algorithm>
#include <cstring>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/datagram/kvr_datagram.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/stream/kvr_stream.h"

namespace {

kvr_int_t tp_error(kvr_connection_t *conn, uint64_t err) {
    kvr_conn_record_error(conn, err);
    return -KVR_EPROTO;
}

// An ID the peer must have sent, equal to the one we hold.
bool cid_matches(kvr_connection_t *conn, const char *what, uint8_t present, const kvr_cid_t &got,
                 const kvr_cid_t &expect) {
    if (present && kvr_cid_is_equal(&got, &expect) == 0) {
        return true;
    }
    char e[KVR_CID_STR_LEN];
    char g[KVR_CID_STR_LEN];
    kvr_log(conn->log, KVR_LOG_ERROR, "|%s mismatch|present:%d|expect:%s|got:%s|", what,
            static_cast<int32_t>(present), kvr_cid_hex(&expect, e), present ? kvr_cid_hex(&got, g) : "");
    return false;
}

// After 0-RTT was accepted the server may raise, never lower, what the
// client already used.
struct remembered_limit {
    const char *name;
    uint64_t kvr_trans_settings_t::*remembered;
    uint64_t kvr_transport_params_t::*now;
};

constexpr remembered_limit kRememberedLimits[] = {
    {"initial_max_data", &kvr_trans_settings_t::max_data, &kvr_transport_params_t::initial_max_data},
    {"initial_max_stream_data_bidi_local", &kvr_trans_settings_t::max_stream_data_bidi_local,
     &kvr_transport_params_t::initial_max_stream_data_bidi_local},
    {"initial_max_stream_data_bidi_remote", &kvr_trans_settings_t::max_stream_data_bidi_remote,
     &kvr_transport_params_t::initial_max_stream_data_bidi_remote},
    {"initial_max_stream_data_uni", &kvr_trans_settings_t::max_stream_data_uni,
     &kvr_transport_params_t::initial_max_stream_data_uni},
    {"initial_max_streams_bidi", &kvr_trans_settings_t::max_streams_bidi,
     &kvr_transport_params_t::initial_max_streams_bidi},
    {"initial_max_streams_uni", &kvr_trans_settings_t::max_streams_uni,
     &kvr_transport_params_t::initial_max_streams_uni},
    {"active_connection_id_limit", &kvr_trans_settings_t::active_connection_id_limit,
     &kvr_transport_params_t::active_connection_id_limit},
};

kvr_int_t check_server_side(kvr_connection_t *conn, const kvr_transport_params_t &p) {
    // Only a server may send these.
    if (p.original_dest_connection_id_present || p.preferred_address_present ||
        p.retry_source_connection_id_present || p.stateless_reset_token_present) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    if (!cid_matches(conn, "iscid", p.initial_source_connection_id_present, p.initial_source_connection_id,
                     conn->dcid_set.current_dcid)) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    return 0;
}

kvr_int_t check_client_side(kvr_connection_t *conn, const kvr_transport_params_t &p, bool zero_rtt_accepted) {
    if (!cid_matches(conn, "iscid", p.initial_source_connection_id_present, p.initial_source_connection_id,
                     conn->dcid_set.current_dcid) ||
        !cid_matches(conn, "odcid", p.original_dest_connection_id_present, p.original_dest_connection_id,
                     conn->original_dcid)) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    if (conn->conn_flag & KVR_CONN_FLAG_RETRY_RECVD) {
        if (conn->retry_scid.cid_len == 0 ||
            !cid_matches(conn, "rscid", p.retry_source_connection_id_present, p.retry_source_connection_id,
                         conn->retry_scid)) {
            return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
        }
    } else if (p.retry_source_connection_id_present) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    if (!zero_rtt_accepted) {
        return 0;
    }
    const kvr_trans_settings_t &r = conn->remote_settings;
    if (r.reset_stream_at && !p.reset_stream_at) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    for (const remembered_limit &l : kRememberedLimits) {
        if (p.*l.now < r.*l.remembered) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|0rtt_param_reduced|%s|remembered:%ui|new:%ui|", l.name,
                    r.*l.remembered, p.*l.now);
            return tp_error(conn, TRA_0RTT_TRANS_PARAMS_ERROR);
        }
    }
    // Datagrams sent in 0-RTT relied on the remembered size too.
    if (p.max_datagram_frame_size < r.max_datagram_frame_size) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|0rtt_param_reduced|max_datagram_frame_size|remembered:%ui|new:%ui|",
                r.max_datagram_frame_size, p.max_datagram_frame_size);
        return tp_error(conn, TRA_0RTT_DGRAM_PARAMS_ERROR);
    }
    return 0;
}

void apply_fec(kvr_connection_t *conn, const kvr_transport_params_t &p) {
    kvr_trans_settings_t &r = conn->remote_settings;
    const kvr_conn_settings_t &s = conn->conn_settings;
    r.fec_version = p.fec_version;
    r.enable_encode_fec = 0;
    r.enable_decode_fec = 0;
    if (p.fec_version == KVR_ERR_FEC_VERSION) {
        return;
    }
    if (s.enable_encode_fec) {
        r.enable_decode_fec = p.enable_decode_fec;
        r.fec_decoder_schemes_num = std::min<uint64_t>(p.fec_decoder_schemes_num, KVR_FEC_MAX_SCHEMES);
        std::copy_n(p.fec_decoder_schemes, r.fec_decoder_schemes_num, r.fec_decoder_schemes);
    }
    if (s.enable_decode_fec) {
        r.enable_encode_fec = p.enable_encode_fec;
        r.fec_max_symbols_num = p.fec_max_symbols_num;
        r.fec_encoder_schemes_num = std::min<uint64_t>(p.fec_encoder_schemes_num, KVR_FEC_MAX_SCHEMES);
        std::copy_n(p.fec_encoder_schemes, r.fec_encoder_schemes_num, r.fec_encoder_schemes);
    }
}

void apply_settings(kvr_connection_t *conn, const kvr_transport_params_t &p) {
    kvr_trans_settings_t &r = conn->remote_settings;
    r.preferred_address = p.preferred_address;
    r.max_idle_timeout = p.max_idle_timeout;
    std::memcpy(r.stateless_reset_token, p.stateless_reset_token, sizeof(r.stateless_reset_token));
    if (!p.stateless_reset_token_present) {
        std::memset(r.stateless_reset_token, 0, sizeof(r.stateless_reset_token));
    }
    r.stateless_reset_token_present = p.stateless_reset_token_present;
    r.max_udp_payload_size = p.max_udp_payload_size;
    r.max_data = p.initial_max_data;
    r.max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
    r.max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
    r.max_stream_data_uni = p.initial_max_stream_data_uni;
    r.max_streams_bidi = p.initial_max_streams_bidi;
    r.max_streams_uni = p.initial_max_streams_uni;
    r.ack_delay_exponent = p.ack_delay_exponent;
    r.max_ack_delay = p.max_ack_delay;
    r.disable_active_migration = p.disable_active_migration;
    r.active_connection_id_limit = p.active_connection_id_limit;
    r.enable_multipath = p.enable_multipath;
    r.multipath_version = p.multipath_version;
    r.init_max_path_id = p.init_max_path_id;
    r.max_datagram_frame_size = p.max_datagram_frame_size;
    r.reset_stream_at = p.reset_stream_at;
    r.close_dgram_redundancy = p.close_dgram_redundancy;
    r.enable_pmtud = p.enable_pmtud;
    r.extended_ack_features = p.extended_ack_features;
    r.max_receive_timestamps_per_ack = p.max_receive_timestamps_per_ack;
    r.receive_timestamps_exponent = p.receive_timestamps_exponent;
    apply_fec(conn, p);
}

// Both roles: never send more than the peer said it takes.
void clamp_packet_size(kvr_connection_t *conn, uint64_t peer_max_udp) {
    if (peer_max_udp < 1200) {
        return;
    }
    const size_t limit = kvr_conn_pkt_out_size(SIZE_MAX, peer_max_udp);
    conn->pkt_out_size = std::min(conn->pkt_out_size, limit);
    // The path-MTU search stays below the limit as well.
    conn->max_pkt_out_size = std::min(conn->max_pkt_out_size, limit);
    conn->probing_pkt_out_size = std::min(conn->probing_pkt_out_size, limit);
}

void store_sr_token(kvr_connection_t *conn) {
    kvr_engine_t *engine = conn->engine;
    const kvr_trans_settings_t &r = conn->remote_settings;
    kvr_cid_set_inner_t *inner = kvr_get_path_cid_set(&conn->dcid_set, 0);
    if (inner == nullptr || kvr_list_empty(&inner->cid_list)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|cid not confirmed while sr token present");
        return;
    }
    auto *first = kvr_list_entry(inner->cid_list.next, kvr_cid_inner_t, list);
    std::memcpy(first->cid.sr_token, r.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN);
    char cid_str[KVR_CID_STR_LEN];
    // The token is a secret: only its short hash reaches the log.
    kvr_log(conn->log, KVR_LOG_INFO, "|store sr_token with cid: %s|token:%s", kvr_cid_hex(&first->cid, cid_str),
            kvr_sr_token_str(engine, r.stateless_reset_token));
    if (kvr_find_conns_hash(engine->conns_hash_sr_token, r.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN) ==
        conn) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|sr_token conflict:%s", kvr_sr_token_str(engine, r.stateless_reset_token));
        return;
    }
    if (kvr_insert_conns_hash(engine->conns_hash_sr_token, conn, first->cid.sr_token, KVR_STATELESS_RESET_TOKENLEN) !=
        0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|insert sr conn hash error");
    }
}

// 0, or -1 with the connection error recorded. *reencode asks the server
// to hand its parameters to TLS again.
kvr_int_t negotiate_multipath(kvr_connection_t *conn, bool *reencode) {
    kvr_trans_settings_t &l = conn->local_settings;
    const kvr_trans_settings_t &r = conn->remote_settings;
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && r.multipath_version == KVR_MULTIPATH_10 &&
        l.multipath_version != KVR_MULTIPATH_10) {
        l.multipath_version = KVR_MULTIPATH_10;
        *reencode = true;
    }
    conn->enable_multipath = kvr_conn_enable_multipath(conn);
    if (kvr_conn_multipath_version_negotiation(conn) != KVR_MULTIPATH_10) {
        conn->conn_settings.multipath_version = KVR_ERR_MULTIPATH_VERSION;
        conn->enable_multipath = KVR_CONN_NOT_ENABLE_MP;
        kvr_log(conn->log, KVR_LOG_WARN, "|multipath_version_negotiation err|");
        return 0;
    }
    conn->conn_settings.multipath_version = KVR_MULTIPATH_10;
    if (conn->enable_multipath != KVR_CONN_ENABLE_MP) {
        return 0;
    }
    conn->conn_flag |= KVR_CONN_FLAG_MP_WAIT_MP_READY;
    for (uint64_t id = 1; id <= conn->curr_max_path_id; id++) {
        if (kvr_conn_add_path_cid_sets(conn, id) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|enable multipath error|ret:%d|", -KVR_EMALLOC);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return -1;
        }
    }
    return 0;
}

// Send limits of the connection and of every stream that exists already.
void apply_flow_control(kvr_connection_t *conn) {
    const kvr_trans_settings_t &r = conn->remote_settings;
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    if (r.max_data > fc.fc_max_data_can_send) {
        conn->conn_flag &= ~KVR_CONN_FLAG_DATA_BLOCKED;
    }
    fc.fc_max_data_can_send = r.max_data;
    fc.fc_max_streams_bidi_can_send = r.max_streams_bidi;
    fc.fc_max_streams_uni_can_send = r.max_streams_uni;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_all_streams) {
        kvr_stream_update_flow_ctl(kvr_list_entry(pos, kvr_stream_t, all_stream_list));
    }
}

void apply_datagram_redundancy(kvr_connection_t *conn, bool *reencode) {
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && conn->remote_settings.close_dgram_redundancy != KVR_RED_NOT_USE) {
        *reencode = true;
        if (conn->remote_settings.close_dgram_redundancy == KVR_RED_SET_CLOSE) {
            conn->local_settings.close_dgram_redundancy = KVR_RED_SET_CLOSE;
            conn->conn_settings.datagram_redundancy = 0;
        }
    }
    if (conn->local_settings.close_dgram_redundancy == KVR_RED_SET_CLOSE) {
        conn->conn_settings.mp_enable_reinjection = 0;
        kvr_log(conn->log, KVR_LOG_DEBUG, "|stop sending datagram redundancy.");
    }
}

void note_fec_support(kvr_connection_t *conn) {
    const kvr_trans_settings_t &l = conn->local_settings;
    const kvr_trans_settings_t &r = conn->remote_settings;
    uint32_t reason = 0;
    reason |= l.enable_encode_fec ? 0 : KVR_LOCAL_NOT_SUPPORT_ENC;
    reason |= l.enable_decode_fec ? 0 : KVR_LOCAL_NOT_SUPPORT_DEC;
    reason |= r.enable_encode_fec ? 0 : KVR_REMOTE_NOT_SUPPORT_ENC;
    reason |= r.enable_decode_fec ? 0 : KVR_REMOTE_NOT_SUPPORT_DEC;
    conn->fec_neg_fail_reason |= reason;
    const kvr_conn_settings_t &s = conn->conn_settings;
    if (s.enable_encode_fec || s.enable_decode_fec) {
        kvr_check_fec_trans_param(conn, r.enable_encode_fec, r.fec_max_symbols_num);
    }
}

kvr_int_t server_update_tls_params(kvr_connection_t *conn) {
    uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t len = 0;
    if (kvr_conn_encode_local_tp(conn, buf, sizeof(buf), &len) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|cannot reset local transport parameters while multipath version is different");
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return -1;
    }
    if (conn->tls != nullptr) {
        const kvr_int_t ret = kvr_tls_update_tp(conn->tls, buf, len);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|server tls update transport param error|ret:%d|", ret);
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            return -1;
        }
    }
    return 0;
}

void save_peer_params(kvr_connection_t *conn, const kvr_transport_params_t &p) {
    if (conn->transport_cbs.save_tp_cb == nullptr) {
        return;
    }
    char text[8192];
    const kvr_int_t n = kvr_write_transport_params(text, sizeof(text), &p);
    if (n < 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|write transport params error|");
        return;
    }
    kvr_engine_callback_scope in_cb(conn->engine);
    conn->transport_cbs.save_tp_cb(text, static_cast<size_t>(n), conn->user_data);
}

}  // namespace

kvr_int_t kvr_conn_on_peer_transport_params(kvr_connection_t *conn, const kvr_transport_params_t *params,
                                            bool zero_rtt_accepted) {
    const kvr_transport_params_t &p = *params;
    const bool server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    // Only stream counts are capped: data limits may use the whole varint.
    if (p.initial_max_streams_bidi > KVR_MAX_STREAMS_LIMIT || p.initial_max_streams_uni > KVR_MAX_STREAMS_LIMIT) {
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    // Null protection only when both ends asked for it.
    if (p.no_crypto == 1 && conn->local_settings.no_crypto != 1) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|no_crypto not asked for locally|");
        return tp_error(conn, TRA_TRANSPORT_PARAMETER_ERROR);
    }
    const kvr_int_t ret = server ? check_server_side(conn, p) : check_client_side(conn, p, zero_rtt_accepted && !server);
    if (ret != 0) {
        return ret;
    }

    apply_settings(conn, p);
    clamp_packet_size(conn, p.max_udp_payload_size);
    kvr_datagram_record_mss(conn);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|1RTT_transport_params|max_datagram_frame_size:%ui|",
            conn->remote_settings.max_datagram_frame_size);

    kvr_conn_settings_t &s = conn->conn_settings;
    const kvr_trans_settings_t &r = conn->remote_settings;
    if ((conn->local_settings.extended_ack_features & KVR_EXT_ACK_RECV_TIMESTAMPS) &&
        (r.extended_ack_features & KVR_EXT_ACK_RECV_TIMESTAMPS) && r.max_receive_timestamps_per_ack != 0) {
        s.extended_ack_features = KVR_EXT_ACK_RECV_TIMESTAMPS;
        s.max_receive_timestamps_per_ack = r.max_receive_timestamps_per_ack;
        s.receive_timestamps_exponent = r.receive_timestamps_exponent;
    }
    if (p.no_crypto == 1) {
        conn->remote_settings.no_crypto = 1;
        conn->local_settings.no_crypto = 1;
        if (conn->tls != nullptr) {
            kvr_tls_set_no_crypto(conn->tls);
        }
    }
    if (!server && r.stateless_reset_token_present) {
        store_sr_token(conn);
    }

    bool reencode = false;
    if (negotiate_multipath(conn, &reencode) != 0) {
        return -KVR_EPROTO;
    }
    kvr_conn_try_to_enable_pmtud(conn);
    apply_flow_control(conn);
    apply_datagram_redundancy(conn, &reencode);
    note_fec_support(conn);
    if (server && (reencode || s.enable_encode_fec || s.enable_decode_fec)) {
        if (server_update_tls_params(conn) != 0) {
            return -KVR_EPROTO;
        }
    }
    save_peer_params(conn, p);
    return 0;
}

kvr_int_t kvr_conn_set_early_remote_transport_params(kvr_connection_t *conn, const kvr_transport_params_t *params) {
    if (conn->conn_type == KVR_CONN_TYPE_SERVER) {
        return -KVR_TLS_INVALID_STATE;
    }
    const kvr_transport_params_t &p = *params;
    kvr_trans_settings_t &r = conn->remote_settings;
    r.preferred_address = p.preferred_address;
    r.max_idle_timeout = p.max_idle_timeout;
    r.max_udp_payload_size = p.max_udp_payload_size;
    r.max_data = p.initial_max_data;
    r.max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
    r.max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
    r.max_stream_data_uni = p.initial_max_stream_data_uni;
    // Remembered counts obey the same cap as announced ones.
    r.max_streams_bidi = std::min(p.initial_max_streams_bidi, KVR_MAX_STREAMS_LIMIT);
    r.max_streams_uni = std::min(p.initial_max_streams_uni, KVR_MAX_STREAMS_LIMIT);
    r.disable_active_migration = p.disable_active_migration;
    r.active_connection_id_limit = p.active_connection_id_limit;
    r.enable_multipath = p.enable_multipath;
    r.init_max_path_id = p.init_max_path_id;
    r.max_datagram_frame_size = p.max_datagram_frame_size;
    r.reset_stream_at = p.reset_stream_at;
    r.enable_pmtud = p.enable_pmtud;
    // Whatever was remembered, these start from the protocol defaults.
    r.max_ack_delay = KVR_TP_DEFAULT_MAX_ACK_DELAY;
    r.ack_delay_exponent = KVR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    r.stateless_reset_token_present = 0;
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    fc.fc_max_data_can_send = r.max_data;
    fc.fc_max_streams_bidi_can_send = r.max_streams_bidi;
    fc.fc_max_streams_uni_can_send = r.max_streams_uni;
    return 0;
}

void kvr_check_fec_trans_param(kvr_connection_t *conn, uint64_t remote_encode_fec, uint64_t remote_max_symbols) {
    if (!remote_encode_fec) {
        return;
    }
    if (remote_max_symbols == 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|remote_setting's max_symbol_number is zero");
    } else if (remote_max_symbols > KVR_FEC_MAX_SYMBOLS_PER_BLOCK) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|quic_fec|remote_setting's max_symbol_number is too large to be decoded");
    } else {
        return;
    }
    conn->conn_settings.enable_decode_fec = 0;
    conn->local_settings.enable_decode_fec = 0;
    conn->fec_neg_fail_reason |= KVR_REMOTE_PARAM_ERR;
}
