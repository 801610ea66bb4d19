// Stand-ins for functions other engineers build; the lead deletes this file
// at merge.
#include <cstring>

#include "src/common/utils/kvr_cursor.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_loop.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/wire/kvr_frame_codec.h"

namespace {
// Maps a wire frame type to the kind whose bit is recorded for the packet. KVR_FRAME_NUM doubles
// as the answer for a type not handled here, so callers must test for it before using the result
// as a bit index.
kvr_frame_type_t frame_kind(uint64_t type) {
    // The low bits of a STREAM type are flags, so the range up to 0x0f is one kind: 0x0a and 0x0f
    // both give KVR_FRAME_STREAM.
    if (type >= KVR_FT_STREAM && type <= 0x0f) {
        return KVR_FRAME_STREAM;
    }
    switch (type) {
    case KVR_FT_PADDING:
        return KVR_FRAME_PADDING;
    case KVR_FT_PING:
        return KVR_FRAME_PING;
    case KVR_FT_ACK:
    case KVR_FT_ACK_ECN:
        return KVR_FRAME_ACK;
    case KVR_FT_CRYPTO:
        return KVR_FRAME_CRYPTO;
    case KVR_FT_CONNECTION_CLOSE:
    case KVR_FT_CONNECTION_CLOSE_APP:
        return KVR_FRAME_CONNECTION_CLOSE;
    case KVR_FT_HANDSHAKE_DONE:
        return KVR_FRAME_HANDSHAKE_DONE;
    case KVR_FT_DATAGRAM:
    case KVR_FT_DATAGRAM_LEN:
        return KVR_FRAME_DATAGRAM;
    default:
        return KVR_FRAME_NUM;
    }
}
}  // namespace

// stand-in until merged
kvr_int_t kvr_process_frames(kvr_connection_t *conn, kvr_packet_in_t *packet_in) {
    kvr_frame_ctx_t ctx{};
    ctx.log = conn->log;
    ctx.is_server = conn->conn_type == KVR_CONN_TYPE_SERVER;
    // Nothing in this body assigns pos, so the loop relies on the frame parser to move it past
    // each frame.
    while (packet_in->pos < packet_in->last) {
        kvr_reader r = kvr_packet_in_reader(packet_in);
        uint64_t type = 0;
        if (!r.varint(type)) {
            return -KVR_EILLEGAL_FRAME;
        }
        const kvr_frame_type_t kind = frame_kind(type);
        // QUIC frames carry no common length field, so an unknown type cannot be skipped and the
        // rest of the packet is given up.
        if (kind == KVR_FRAME_NUM) {
            return -KVR_EILLEGAL_FRAME;
        }
        kvr_frame_fields_t f{};
        const int ret = kvr_parse_frame_by_type(packet_in, &ctx, type, &f);
        // Released before ret is checked, so a failed parse does not leak the data either. f is
        // zeroed on every pass, so no pointer carries over from an earlier frame.
        kvr_free(f.stream.data);
        if (ret != 0) {
            return ret;
        }
        // Reached only after a successful parse. When a later frame fails, the bits of the frames
        // before it stay set.
        packet_in->pi_frame_types |= kvr_frame_bit(kind);
    }
    return 0;
}

// stand-in until merged
kvr_int_t kvr_conn_handle_stateless_reset(kvr_connection_t *conn, const uint8_t *sr_token) {
    return conn == nullptr || sr_token == nullptr ? -KVR_EPARAM : 1;
}

// stand-in until merged: Initial keys only, no handshake.
kvr_int_t kvr_conn_server_accept(kvr_connection_t *conn, kvr_packet_in_t *) {
    conn->conn_flag |= KVR_CONN_FLAG_SERVER_ACCEPT;
    // A repeated call keeps the existing TLS object and its keys.
    if (conn->tls != nullptr) {
        return 0;
    }
    kvr_tls_config_t cfg{};
    kvr_tls_t *tls = kvr_tls_create(conn->engine->tls_ctx, &cfg, conn->log, conn);
    if (tls == nullptr) {
        return -KVR_TLS_FATAL;
    }
    // The Initial salt depends on the QUIC version, so this must be set before the keys are
    // derived.
    tls->version = conn->version;
    conn->tls = tls;
    tls->crypto[KVR_ENC_LEV_INIT] = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, conn->log);
    if (tls->crypto[KVR_ENC_LEV_INIT] == nullptr || kvr_tls_derive_and_install_initial_keys(tls, &conn->original_dcid) != 0) {
        return -KVR_TLS_FATAL;
    }
    return 0;
}

// stand-in until merged
kvr_int_t kvr_conn_on_recv_retry(kvr_connection_t *, kvr_cid_t *) { return 0; }

// stand-in until merged
void kvr_engine_main_logic(kvr_engine_t *) {}

// stand-in until merged
int kvr_conns_pq_push(kvr_pq_t *pq, kvr_connection_t *conn, uint64_t time_us) {
    return kvr_pq_push(pq, time_us, &conn) == 0 ? 0 : -KVR_EMALLOC;
}

// stand-in until merged
kvr_int_t kvr_conn_try_to_enable_pmtud(kvr_connection_t *) { return 0; }

// stand-in until merged: flips both key phases as the confirmation does.
kvr_int_t kvr_conn_confirm_key_update(kvr_connection_t *conn) {
    kvr_key_update_ctx_t &ku = conn->key_update_ctx;
    ku.key_update_cnt++;
    // QUIC packet numbers stay below 2^62, so this value cannot be a real one and means that none
    // is recorded yet.
    ku.first_recv_pktno = UINT64_MAX;
    // XOR with 1 turns phase 0 into 1 and 1 into 0. Both phases flip together, so whether they are
    // equal or different is preserved.
    ku.cur_out_key_phase ^= 1;
    ku.next_in_key_phase ^= 1;
    ku.enc_pkt_cnt = 0;
    // Must follow the flip, so that TLS is given the new outgoing phase.
    kvr_tls_set_1rtt_key_phase(conn->tls, static_cast<uint32_t>(ku.cur_out_key_phase));
    return 0;
}

// stand-in until merged
kvr_int_t kvr_conn_send_path_challenge(kvr_connection_t *, kvr_path_ctx_t *) { return 0; }
