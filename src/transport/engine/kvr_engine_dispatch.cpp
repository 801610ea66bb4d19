/*
 * Routes one received datagram to its connection and decides whether that connection runs at once.
 * The destination ID is looked up first; a miss on a long header may create a server connection,
 * while a miss on a short header is compared with the known reset tokens. A datagram that still
 * has no owner may be answered with a rate-limited stateless reset. Otherwise the connection
 * processes the bytes, moves to the active queue and, after a burst, an error or an urgent frame,
 * is run through the engine's main logic. Step numbers in the comments follow that path.
 */
#include "src/transport/engine/kvr_engine_dispatch.h"

#include <algorithm>
#include <cstring>

#include "src/common/kvr_murmur_hash.h"
#include "src/common/kvr_sat_math.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_loop.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/wire/kvr_packet_codec.h"

namespace {

constexpr unsigned char KVR_LONG_FORM = 0x80;
// Compared with "greater than", so 21 bytes is the smallest datagram tried as a reset, which
// leaves 5 bytes in front of the 16-byte token.
constexpr size_t KVR_SR_MIN_DATAGRAM = 20;

// The top bit of the first byte tells the header forms apart: 0xc3 is a long header, 0x43 a short
// one. The caller must pass at least one byte.
bool long_header(const unsigned char *buf) { return (buf[0] & KVR_LONG_FORM) != 0; }

// Adapts the engine's generator to the callback form the reset packet builder takes; a failure of
// any kind becomes -1.
int random_fill(void *ctx, unsigned char *buf, size_t len) {
    return kvr_get_random(static_cast<kvr_random_generator_t *>(ctx), buf, len) == 0 ? 0 : -1;
}

bool version_served(const kvr_engine_t *engine, uint32_t wire) {
    // A version that maps to this value is refused before the configured list is searched, so
    // listing it there does not make it served.
    if (kvr_proto_version_from_wire(wire) == KVR_IDRAFT_INIT_VER) {
        return false;
    }
    const kvr_config_t *cfg = engine->config;
    const uint32_t n = std::min<uint32_t>(cfg->support_version_count, KVR_MAX_SUPPORT_VERSIONS);
    for (uint32_t i = 0; i < n; i++) {
        if (cfg->support_version_list[i] == wire) {
            return true;
        }
    }
    return false;
}

// What to do with a long header that matched no connection: create makes a server connection, drop
// ends without an answer, and other goes on to the stateless reset.
enum class new_client_t { create, drop, other };

// Only a client's first flight in a full-size datagram may make server
// state: an Initial of a version we speak, or any version we would answer
// with Version Negotiation. A smaller one, or a lone 0-RTT packet, is
// dropped unanswered (anyone can send it from any address).
new_client_t classify_unknown_long(const kvr_engine_t *engine, const unsigned char *buf, size_t size) {
    kvr_reader r(buf, size);
    uint8_t b0 = 0;
    uint32_t version = 0;
    // Needs the first byte and the four version bytes, so anything under 5 bytes is not a new
    // client. Version 0 marks a Version Negotiation packet, which only servers send.
    if (!r.u8(b0) || !r.u32(version) || version == 0) {
        return new_client_t::other;
    }
    const bool served = version_served(engine, version);
    // The packet type sits in bits 4 and 5: 0xd3 gives (0xd3 >> 4) & 3 = 1. It is used only
    // together with served, because an unknown version may give these bits another meaning.
    const int type = (b0 >> 4) & 0x03;
    if (served && type != KVR_PTYPE_INIT && type != KVR_PTYPE_0RTT) {
        return new_client_t::other;
    }
    // For a version that is not served, size alone decides between drop and create.
    if (size < KVR_MIN_INITIAL_DATAGRAM || (served && type == KVR_PTYPE_0RTT)) {
        return new_client_t::drop;
    }
    return new_client_t::create;
}

// The stateless reset for a datagram that found no connection, at most two
// per hashed peer address in a five-second window. Always -608.
kvr_int_t answer_with_reset(kvr_engine_t *engine, const kvr_cid_t *dcid, size_t size, const struct sockaddr *local_addr,
                            socklen_t local_addrlen, const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                            kvr_usec_t recv_time, void *user_data) {
    // Without a peer address there is nothing to count against and nowhere to send.
    if (peer_addr == nullptr || peer_addrlen == 0) {
        return -KVR_ECONN_NFOUND;
    }
    // The window opens with the first datagram that arrives after the old one ran out, and all
    // slots are cleared together. The saturating subtraction makes a receive time earlier than the
    // last clearing count as 0 elapsed, not as a huge interval.
    if (kvr_sub_sat(recv_time, engine->reset_sent_cnt_cleared) > KVR_RESET_CNT_WINDOW) {
        std::memset(engine->reset_sent_cnt, 0, sizeof(engine->reset_sent_cnt));
        engine->reset_sent_cnt_cleared = recv_time;
    }
    // The slot count is a power of two, so the mask yields an index from 0 to 16383. The whole
    // socket address is hashed, port included, and addresses that fall on the same slot share its
    // allowance.
    const uint32_t hash = kvr_murmur_hash2(reinterpret_cast<const unsigned char *>(peer_addr), peer_addrlen) &
                          (KVR_RESET_SENT_CNT_SLOTS - 1);
    uint8_t &cnt = engine->reset_sent_cnt[hash];
    kvr_log(engine->log, KVR_LOG_DEBUG, "|hash:%ud|cnt:%ud|", hash, static_cast<uint32_t>(cnt));
    if (cnt >= KVR_MAX_RESET_PER_WINDOW) {
        return -KVR_ECONN_NFOUND;
    }
    // Counted before the size check and the send, so an attempt that ends without a reset uses up
    // allowance too. The limit test above stops the 8-bit counter long before it could wrap.
    cnt++;
    kvr_log(engine->log, engine->eng_type == KVR_ENGINE_CLIENT ? KVR_LOG_REPORT : KVR_LOG_STATS,
            "|fail to find connection, send reset|size:%uz|scid:%s|recv_time:%ui|peer_addr:%s|local_addr:%s", size,
            kvr_cid_hex(dcid, engine->scid_buf), recv_time, kvr_peer_addr_str(engine, peer_addr, peer_addrlen),
            kvr_local_addr_str(engine, local_addr, local_addrlen));

    // Always shorter than what triggered it, so two endpoints can never
    // keep resetting each other.
    const size_t len = size >= 2 ? std::min(size - 2, KVR_MAX_RESET_LEN) : 0;
    // A 40-byte datagram allows a reset of at most 38 bytes. For a size below 2 the length is set
    // to 0, since the unsigned subtraction would wrap, and it then fails here.
    if (len < KVR_STATELESS_RESET_MIN_LEN) {
        return -KVR_ECONN_NFOUND;
    }
    unsigned char reset[KVR_MAX_RESET_LEN];
    const kvr_config_t *cfg = engine->config;
    // Built from the unmatched ID and the configured key alone, as no connection exists to supply
    // a stored token.
    const int n = kvr_gen_reset_packet(dcid, reset, cfg->reset_token_key, cfg->reset_token_keylen, len, random_fill,
                                       engine->rand_generator);
    ssize_t sent = 0;
    if (n > 0 && engine->transport_cbs.stateless_reset != nullptr) {
        kvr_engine_callback_scope in_cb(engine);
        sent = engine->transport_cbs.stateless_reset(reset, static_cast<size_t>(n), peer_addr, peer_addrlen,
                                                     local_addr, local_addrlen, user_data);
    }
    if (n > 0 && sent >= 0) {
        kvr_log(engine->log, KVR_LOG_INFO, "|<==|kvr_engine_send_reset ok|size:%d|", n);
    } else {
        kvr_log(engine->log, KVR_LOG_ERROR, "|fail to send reset|");
    }
    return -KVR_ECONN_NFOUND;
}

// A server connection whose peer shows up from another address: challenge
// the new address on the path the packet named.
void detect_rebinding(kvr_connection_t *conn, const kvr_cid_t *dcid, const struct sockaddr *peer_addr,
                      socklen_t peer_addrlen, kvr_usec_t recv_time) {
    // An address already used by one of the connection's paths needs no validation.
    if (kvr_is_same_addr_as_any_path(conn, peer_addr)) {
        return;
    }
    kvr_path_ctx_t *path = nullptr;
    kvr_cid_t key = *dcid;
    // The ID the peer addressed is one of our own source IDs, and its path_id tells which path the
    // packet belongs to.
    kvr_cid_inner_t *scid = kvr_cid_set_search_cid(&conn->scid_set, &key);
    if (scid != nullptr) {
        path = kvr_conn_find_path_by_path_id(conn, scid->cid.path_id);
    } else if (conn->conn_type == KVR_CONN_TYPE_SERVER && conn->original_dcid.cid_len == dcid->cid_len &&
               std::memcmp(conn->original_dcid.cid_buf, dcid->cid_buf, dcid->cid_len) == 0) {
        // A client's first packets carry an ID it chose itself, which may not be in the source ID
        // set; such packets belong to the initial path.
        path = conn->conn_initial_path;
    }
    if (path == nullptr || path->path_state != KVR_PATH_STATE_ACTIVE || path->path_send_ctl == nullptr) {
        return;
    }
    kvr_timer_manager_t *timers = &path->path_send_ctl->path_timer_manager;
    // One candidate address is checked at a time. While a check is pending no further challenge is
    // sent, and a packet from yet another address changes nothing. The first packet from the
    // candidate itself sets rebinding_check_response.
    if (path->rebinding_addrlen != 0 || kvr_timer_is_set(timers, KVR_TIMER_NAT_REBINDING)) {
        if (!path->rebinding_check_response &&
            kvr_is_same_addr(peer_addr, reinterpret_cast<const struct sockaddr *>(path->rebinding_addr))) {
            path->rebinding_check_response = 1;
            kvr_log(conn->log, KVR_LOG_INFO, "|REBINDING|path:%ui|recv_addr = rebinding_addr|check PATH_RESPONSE|",
                    path->path_id);
        }
        return;
    }
    // The length comes from the caller, so it is checked before the copy into the path's
    // fixed-size buffer.
    if (peer_addrlen > KVR_CONN_ADDR_LEN) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|REBINDING|peer addr too large|addr_len:%d|",
                static_cast<int>(peer_addrlen));
        return;
    }
    std::memcpy(path->rebinding_addr, peer_addr, peer_addrlen);
    path->rebinding_addrlen = peer_addrlen;
    // The address must be stored in the path first, because this call is handed only the
    // connection and the path.
    const kvr_int_t ret = kvr_conn_send_path_challenge(conn, path);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|REBINDING|kvr_conn_send_path_challenge error|conn:%p|path:%ui|ret:%d|",
                static_cast<void *>(conn), path->path_id, ret);
        // A stored length other than 0 means a check is pending, so it is cleared to let a later
        // packet start a new one.
        path->rebinding_addrlen = 0;
        return;
    }
    kvr_log(conn->log, KVR_LOG_INFO, "|REBINDING|path:%ui|send PATH_CHALLENGE|addr:%s|", path->path_id,
            kvr_peer_addr_str(conn->engine, peer_addr, peer_addrlen));
    path->rebinding_count++;
    // The check gets three times the largest probe timeout, so 100 ms gives 300 ms, counted from
    // the arrival of this datagram.
    kvr_timer_set(timers, KVR_TIMER_NAT_REBINDING, recv_time, kvr_mul_div_sat(kvr_conn_get_max_pto(conn), 3, 1));
}

// The error a failed datagram leaves when its handler recorded none.
uint64_t error_for_result(kvr_int_t ret) {
    switch (ret) {
    case -KVR_EACTIVE_CID_LIMIT:
        return TRA_CONNECTION_ID_LIMIT_ERROR;
    case -KVR_ECREATE_CONN:
        return TRA_CONNECTION_REFUSED_ERROR;
    case -KVR_EPROTO:
        return TRA_PROTOCOL_VIOLATION;
    case -KVR_EMALLOC:
    case -KVR_ESYS:
        return TRA_INTERNAL_ERROR;
    // Any result not listed is reported to the peer as a badly encoded frame.
    default:
        return TRA_FRAME_ENCODING_ERROR;
    }
}

// Processing and what follows a processed datagram (step 5).
kvr_int_t deliver(kvr_engine_t *engine, kvr_connection_t *conn, const unsigned char *buf, size_t size,
                  kvr_cid_t *dcid, const struct sockaddr *local_addr, socklen_t local_addrlen,
                  const struct sockaddr *peer_addr, socklen_t peer_addrlen, kvr_usec_t recv_time) {
    kvr_log(conn->log, KVR_LOG_INFO, "|==>|conn:%p|size:%uz|state:%s|recv_time:%ui|", static_cast<void *>(conn), size,
            kvr_conn_state_2_str(conn->conn_state), recv_time);
    // The local address is learned from the first datagram that supplies one. If it does not fit,
    // that is logged and the datagram is still processed.
    if (conn->local_addrlen == 0 && local_addr != nullptr && local_addrlen > 0) {
        if (kvr_conn_set_local_addr(conn, local_addr, local_addrlen) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|local addr too large|addr_len:%d|", static_cast<int>(local_addrlen));
        }
    }
    size_t processed = 0;
    kvr_int_t ret = kvr_conn_process_datagram(conn, buf, size, recv_time, &processed);
    // Counts failed and undecryptable datagrams too, as it comes before both early returns.
    conn->rcv_pkt_stats.conn_udp_pkts++;
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|fail to process packets|conn:%p|ret:%d|", static_cast<void *>(conn), ret);
        // The caller does not stop on this result: it still queues the connection, so that the
        // recorded error can be acted on in a run.
        kvr_conn_record_error(conn, error_for_result(ret));
        return ret;
    }
    // Undecryptable bytes move nothing: no new address, no kept-alive timer.
    if (processed == 0) {
        return 0;
    }
    if (engine->eng_type == KVR_ENGINE_SERVER && peer_addr != nullptr && peer_addrlen > 0 &&
        (conn->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT)) {
        detect_rebinding(conn, dcid, peer_addr, peer_addrlen, recv_time);
    }
    if (conn->conn_type == KVR_CONN_TYPE_SERVER && (conn->conn_flag & KVR_CONN_FLAG_RECV_NEW_PATH)) {
        // Cleared before the path is set up, so a failure is not repeated with the next datagram.
        // Both outcomes return here, which means the datagram that opens a path skips the path
        // bookkeeping and the idle timer restart below.
        conn->conn_flag &= ~KVR_CONN_FLAG_RECV_NEW_PATH;
        ret = kvr_conn_server_init_path_addr(conn, conn->validating_path_id, local_addr, local_addrlen, peer_addr,
                                             peer_addrlen);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_conn_update_path_addr error|conn:%p|ret:%d|path:%ui|",
                    static_cast<void *>(conn), ret, conn->validating_path_id);
        }
        return ret;
    }
    kvr_conn_process_packet_recved_path(conn, dcid, size, recv_time);
    // Restarts the idle period from the receive time, not from the time processing finished. The
    // timeout is kept in milliseconds and the timer takes microseconds, so 30000 becomes 30000000.
    kvr_timer_set(&conn->conn_timer_manager, KVR_TIMER_CONN_IDLE, recv_time,
                  kvr_msec_to_usec(kvr_conn_idle_timeout_ms(conn)));
    return 0;
}

}  // namespace

// Type 's' searches the table of our own source IDs; any other value searches the destination IDs.
// Only a miss in the second table is logged as an error. A null or empty ID finds nothing.
kvr_connection_t *kvr_engine_conns_hash_find(kvr_engine_t *engine, const kvr_cid_t *cid, char type) {
    if (cid == nullptr || cid->cid_len == 0) {
        return nullptr;
    }
    if (type == 's') {
        return kvr_find_conns_hash(engine->conns_hash, cid->cid_buf, cid->cid_len);
    }
    kvr_connection_t *conn = kvr_find_conns_hash(engine->conns_hash_dcid, cid->cid_buf, cid->cid_len);
    if (conn == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|kavri find dcid error|dcid:%s|", kvr_cid_hex(cid, engine->dcid_buf));
    }
    return conn;
}

kvr_connection_t *kvr_engine_get_conn_by_scid(kvr_engine_t *engine, const kvr_cid_t *cid) {
    return kvr_engine_conns_hash_find(engine, cid, 's');
}

kvr_int_t kvr_engine_packet_process(kvr_engine_t *engine, const unsigned char *packet_in_buf, size_t packet_in_size,
                                    const struct sockaddr *local_addr, socklen_t local_addrlen,
                                    const struct sockaddr *peer_addr, socklen_t peer_addrlen, kvr_usec_t recv_time,
                                    void *user_data) {
    if (engine == nullptr || packet_in_buf == nullptr || packet_in_size == 0) {
        return -KVR_EILLPKT;
    }
    // 1. The IDs of the first packet, nothing else of it.
    kvr_cid_t dcid{};
    kvr_cid_t scid{};
    // A short header does not carry the length of its ID, so the configured length is needed to
    // cut it out. With a length of 8, the ID is bytes 1 to 8.
    if (kvr_packet_parse_cid(&dcid, &scid, engine->config->cid_len, packet_in_buf, packet_in_size) != 0) {
        return -KVR_EILLPKT;
    }
    const bool is_long = long_header(packet_in_buf);

    // 2. Look-up.
    kvr_connection_t *conn = nullptr;
    if (dcid.cid_len > 0) {
        // The destination ID in a packet from the peer is a source ID of ours, hence the source
        // table.
        conn = kvr_find_conns_hash(engine->conns_hash, dcid.cid_buf, dcid.cid_len);
    }
    kvr_int_t ret = 0;
    bool processed_as_reset = false;
    if (conn == nullptr && is_long) {
        // 3. A new client.
        const bool server = engine->eng_type == KVR_ENGINE_SERVER && local_addr != nullptr && peer_addr != nullptr;
        // A client engine, or a call without both addresses, cannot accept a connection and goes
        // straight to the reset answer.
        const new_client_t what =
            server ? classify_unknown_long(engine, packet_in_buf, packet_in_size) : new_client_t::other;
        if (what == new_client_t::drop) {
            kvr_log(engine->log, KVR_LOG_DEBUG, "|no connection for this datagram|size:%uz|", packet_in_size);
            return -KVR_EILLPKT;
        }
        if (what == new_client_t::other) {
            return answer_with_reset(engine, &dcid, packet_in_size, local_addr, local_addrlen, peer_addr,
                                     peer_addrlen, recv_time, user_data);
        }
        // Both IDs are named as in the packet: scid is the client's own ID, dcid the one it
        // addressed us with.
        conn = kvr_conn_server_create(engine, local_addr, local_addrlen, peer_addr, peer_addrlen, &scid, &dcid,
                                      &engine->default_conn_settings, user_data);
        if (conn == nullptr) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|fail to create connection|");
            return -KVR_ECREATE_CONN;
        }
    } else if (conn == nullptr) {
        // 4a. A stateless reset names its connection by the token in its
        // last 16 bytes.
        if (packet_in_size > KVR_SR_MIN_DATAGRAM) {
            const unsigned char *token = packet_in_buf + packet_in_size - KVR_STATELESS_RESET_TOKENLEN;
            conn = kvr_find_conns_hash(engine->conns_hash_sr_token, token, KVR_STATELESS_RESET_TOKENLEN);
            if (conn != nullptr) {
                if (kvr_conn_handle_stateless_reset(conn, token) == 0) {
                    processed_as_reset = true;
                } else {
                    // The connection stays found, so the datagram goes on to normal delivery
                    // instead of being answered with a reset.
                    kvr_log(engine->log, KVR_LOG_ERROR, "|sr token state mismatch|");
                }
            } else {
                kvr_log(engine->log, KVR_LOG_DEBUG, "|can't find conn with sr|sr:%s", kvr_sr_token_str(engine, token));
            }
        } else {
            kvr_log(engine->log, KVR_LOG_DEBUG, "|not a stateless reset pkt");
        }
        if (conn == nullptr) {
            kvr_log(engine->log, KVR_LOG_DEBUG, "|not a stateless reset pkt, will try send stateless reset pkt");
            // 4b.
            return answer_with_reset(engine, &dcid, packet_in_size, local_addr, local_addrlen, peer_addr,
                                     peer_addrlen, recv_time, user_data);
        }
    }

    // 5. Delivery.
    if (!processed_as_reset) {
        ret = deliver(engine, conn, packet_in_buf, packet_in_size, &dcid, local_addr, local_addrlen, peer_addr,
                      peer_addrlen, recv_time);
    }

    // 6. Queueing.
    if (conn->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP) {
        // The connection is about to be in the active queue, so its pending wake-up entry is no
        // longer needed.
        kvr_engine_remove_wakeup_queue(engine, conn);
    }
    // The flag marks a connection that is already in the active queue and prevents a second entry
    // for it. It is set only after a successful push.
    if (!(conn->conn_flag & KVR_CONN_FLAG_TICKING)) {
        // The key is the last run time and the smallest key is on top, so the connection that has
        // waited longest comes first.
        if (kvr_conns_pq_push(engine->conns_active_pq, conn, conn->last_ticked_time) != 0) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|kvr_conns_pq_push error|conn:%p|", static_cast<void *>(conn));
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            // Outside both queues the connection would not be reached by a run, so it is destroyed
            // here and must not be touched afterwards.
            kvr_conn_destroy(conn);
            return -KVR_EFATAL;
        }
        conn->conn_flag |= KVR_CONN_FLAG_TICKING;
    }

    // 7. Run at once after a long burst, for frames that need it, or on error.
    conn->packet_need_process_count++;
    // Below the burst limit, and with neither flag set, the connection just stays queued for a
    // later run, which lets one run cover several datagrams.
    if (conn->packet_need_process_count < KVR_MAX_PACKET_PROCESS_BEFORE_RUN &&
        !(conn->conn_flag & (KVR_CONN_FLAG_NEED_RUN | KVR_CONN_FLAG_ERROR))) {
        return ret;
    }
    // If the flag is already set, a run started from here is in progress further up the stack, so
    // none is nested. Only the call that set the flag clears it.
    if (!(engine->eng_flag & KVR_ENG_FLAG_NO_DESTROY)) {
        engine->eng_flag |= KVR_ENG_FLAG_NO_DESTROY;
        kvr_engine_main_logic(engine);
        engine->eng_flag &= ~KVR_ENG_FLAG_NO_DESTROY;
    }
    // The run may have closed the connection, so the ID is looked up again and the earlier pointer
    // is left alone. An empty ID cannot be looked up and counts as not found.
    if (dcid.cid_len == 0 || kvr_find_conns_hash(engine->conns_hash, dcid.cid_buf, dcid.cid_len) == nullptr) {
        return -KVR_ECONN_NFOUND;
    }
    return ret;
}
