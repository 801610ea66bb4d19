// Diagnostic texts of a connection and its statistics record.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

// Bounded appends into a fixed buffer: once a piece does not fit, writing
// stops (the piece is cut) and nothing more is added.
struct text_buf_t {
    char *buf;
    size_t cap;
    size_t len = 0;
    bool full = false;

    text_buf_t(char *b, size_t c) : buf(b), cap(c) {
        if (cap > 0) {
            buf[0] = '\0';
        }
    }

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        if (full || cap == 0) {
            full = true;
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= cap - len) {
            len = cap - 1;
            full = true;
            return;
        }
        len += static_cast<size_t>(n);
    }

    // The last ',' written becomes the end; the last byte is always NUL.
    void finish_at_last_comma() {
        if (cap == 0) {
            return;
        }
        buf[cap - 1] = '\0';
        char *comma = static_cast<char *>(memrchr(buf, ',', len));
        if (comma != nullptr) {
            *comma = '\0';
        }
    }
};

uint16_t addr_port(const unsigned char *addr, socklen_t len) {
    if (len >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr *>(addr)->sa_family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, addr, sizeof(in));
        return ntohs(in.sin_port);
    }
    if (len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof(in6));
        return ntohs(in6.sin6_port);
    }
    return 0;
}

char *addr_text(char *out, size_t cap, const struct sockaddr *addr, socklen_t len) {
    out[0] = '\0';
    if (addr == nullptr || len == 0) {
        return out;
    }
    const char *ok = nullptr;
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        memcpy(&in, addr, sizeof(in));
        ok = inet_ntop(AF_INET, &in.sin_addr, out, static_cast<socklen_t>(cap));
    } else if (len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof(in6));
        ok = inet_ntop(AF_INET6, &in6.sin6_addr, out, static_cast<socklen_t>(cap));
    }
    if (ok == nullptr) {
        out[0] = '\0';
    }
    return out;
}

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

const char *kvr_fec_scheme_2_str(uint64_t scheme) {
    switch (scheme) {
    case KVR_REED_SOLOMON_CODE:
        return "Reed-Solomon";
    case KVR_XOR_CODE:
        return "XOR";
    case KVR_PACKET_MASK_CODE:
        return "Packet-Mask";
    default:
        return "NO_FEC";
    }
}

char *kvr_local_addr_str(kvr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen) {
    return addr_text(engine->local_addr_str, sizeof(engine->local_addr_str), addr, addrlen);
}

char *kvr_peer_addr_str(kvr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen) {
    return addr_text(engine->peer_addr_str, sizeof(engine->peer_addr_str), addr, addrlen);
}

const char *kvr_conn_addr_str(kvr_connection_t *conn) {
    if (conn->addr_str_len != 0) {
        return conn->addr_str;
    }
    if (conn->local_addrlen == 0 || conn->peer_addrlen == 0 || conn->scid_set.user_scid.cid_len == 0 ||
        conn->dcid_set.current_dcid.cid_len == 0) {
        return "addr or cid not avail";
    }
    char scid[KVR_CID_STR_LEN];
    char dcid[KVR_CID_STR_LEN];
    kvr_engine_t *engine = conn->engine;
    const char *local =
        kvr_local_addr_str(engine, reinterpret_cast<const sockaddr *>(conn->local_addr), conn->local_addrlen);
    const char *peer =
        kvr_peer_addr_str(engine, reinterpret_cast<const sockaddr *>(conn->peer_addr), conn->peer_addrlen);
    const int n = snprintf(conn->addr_str, sizeof(conn->addr_str), "l-%s-%d-%s p-%s-%d-%s", local,
                           addr_port(conn->local_addr, conn->local_addrlen),
                           kvr_cid_hex(&conn->scid_set.user_scid, scid), peer,
                           addr_port(conn->peer_addr, conn->peer_addrlen),
                           kvr_cid_hex(&conn->dcid_set.current_dcid, dcid));
    conn->addr_str_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(conn->addr_str) - 1);
    return conn->addr_str;
}

void kvr_conn_encode_transport_state(kvr_connection_t *conn, char *buf, size_t buf_sz) {
    text_buf_t t(buf, buf_sz);
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        if (path->path_state != KVR_PATH_STATE_ACTIVE) {
            continue;
        }
        // A path without a send controller still shows its scheduled bytes.
        uint64_t cwnd = 0, inflight = 0, bw = 0, pacing = 0, srtt = 0;
        if (kvr_send_ctl_t *ctl = path->path_send_ctl; ctl != nullptr) {
            cwnd = kvr_send_ctl_get_cwnd(ctl);
            inflight = ctl->ctl_bytes_in_flight;
            bw = kvr_send_ctl_get_est_bw(ctl);
            pacing = kvr_send_ctl_get_pacing_rate(ctl);
            srtt = ctl->ctl_srtt;
        }
        t.add("(%lu,%lu,%lu,%lu,%lu,%lu,%lu),", ul(path->path_id), ul(cwnd / 1024), ul(inflight / 1024),
              ul(path->path_schedule_bytes / 1024), ul(bw / 1024), ul(pacing / 1024), ul(srtt / 1000));
    }
    t.finish_at_last_comma();
}

void kvr_conn_get_stats_internal(kvr_connection_t *conn, kvr_conn_stats_t *stats) {
    kvr_conn_stats_t &st = *stats;
    // 1. alpn
    const char *alpn = nullptr;
    size_t alpn_len = 0;
    if (conn->tls != nullptr) {
        kvr_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
    }
    if (alpn != nullptr && alpn_len > 0) {
        const size_t n = std::min(alpn_len, sizeof(st.alpn) - 1);
        memcpy(st.alpn, alpn, n);
        st.alpn[n] = '\0';
    } else {
        snprintf(st.alpn, sizeof(st.alpn), "-1");
    }
    // 2.
    st.conn_err = static_cast<int>(static_cast<uint32_t>(conn->conn_err));
    st.enable_multipath = static_cast<int>(conn->enable_multipath);
    st.enable_fec = conn->conn_settings.fec_params.fec_encoder_scheme != 0 ? 1 : 0;
    st.spurious_loss_detect_on = conn->conn_settings.spurious_loss_detect_on;
    st.max_acked_mtu = static_cast<uint32_t>(conn->max_acked_po_size);
    // 3.
    if (conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT) {
        if (conn->conn_flag & KVR_CONN_FLAG_0RTT_OK) {
            st.early_data_flag = KVR_0RTT_ACCEPT;
        } else if (conn->conn_flag & KVR_CONN_FLAG_0RTT_REJ) {
            st.early_data_flag = KVR_0RTT_REJECT;
        }
    }
    // 4. The estimator's srtt is only a guess until the first RTT sample.
    const kvr_path_ctx_t *initial = conn->conn_initial_path;
    if (initial != nullptr && initial->path_send_ctl != nullptr &&
        initial->path_send_ctl->ctl_first_rtt_sample_time != 0) {
        st.srtt = initial->path_send_ctl->ctl_srtt;
        st.min_rtt = initial->path_send_ctl->ctl_minrtt;
    }
    uint64_t ranges[3][2] = {};
    kvr_pn_ctl_t *pn_ctl = kvr_get_pn_ctl(conn, nullptr);
    if (pn_ctl != nullptr) {
        const kvr_recv_record_t &rr = pn_ctl->ctl_recv_record[KVR_PNS_APP_DATA];
        int i = 0;
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &rr.list_head) {
            if (i == 3) {
                break;
            }
            auto *node = kvr_list_entry(pos, kvr_pktno_range_node_t, list);
            ranges[i][0] = node->pktno_range.high;
            ranges[i][1] = node->pktno_range.low;
            i++;
        }
    }
    snprintf(st.ack_info, sizeof(st.ack_info), "#%lu-%lu#%lu-%lu#%lu-%lu#v0429", ul(ranges[0][0]), ul(ranges[0][1]),
             ul(ranges[1][0]), ul(ranges[1][1]), ul(ranges[2][0]), ul(ranges[2][1]));
    // 5. FEC counters
    const kvr_fec_ctl_t *fec = conn->fec_ctl;
    if (fec != nullptr) {
        st.send_fec_cnt = fec->fec_send_repair_num_total;
        st.fec_recover_pkt_cnt = fec->fec_recover_pkt_cnt;
    }
    // 6. Sums over the paths' send controllers
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        const kvr_send_ctl_t *ctl = path->path_send_ctl;
        if (ctl == nullptr) {
            kvr_log(conn->log, KVR_LOG_WARN, "|path_send_ctl NULL|path%ui|", path->path_id);
            continue;
        }
        st.send_count += ctl->ctl_send_count;
        st.lost_count += ctl->ctl_lost_count;
        st.tlp_count += ctl->ctl_tlp_count;
        st.spurious_loss_count += ctl->ctl_spurious_loss_count;
        st.recv_count += ctl->ctl_recv_count;
        st.lost_dgram_count += ctl->ctl_lost_dgram_cnt;
        st.inflight_bytes += ctl->ctl_bytes_in_flight;
        st.total_rebind_count += static_cast<int>(path->rebinding_count);
        st.total_rebind_valid += static_cast<int>(path->rebinding_valid);
    }
    // 7.
    if (conn->create_path_count > 1) {
        st.mp_state = conn->validated_path_count >= 2 ? 1 : 2;
    }
    // 8. paths_info
    kvr_conn_paths_info_fill(conn, &st, true);
    // 9. conn_info
    const kvr_trans_settings_t &l = conn->local_settings;
    const kvr_trans_settings_t &r = conn->remote_settings;
    char mp[64];
    snprintf(mp, sizeof(mp), "%d/%d/%d/%x/%x", conn->enable_multipath == KVR_CONN_ENABLE_MP ? 1 : 0,
             l.enable_multipath ? 1 : 0, r.enable_multipath ? 1 : 0, static_cast<unsigned>(l.multipath_version),
             static_cast<unsigned>(r.multipath_version));
    text_buf_t t(st.conn_info, sizeof(st.conn_info));
    const kvr_dgram_stats_t &ds = conn->dgram_stats;
    t.add("%s,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lu,%lu,%lu,i%u,", mp, conn->create_path_count,
          conn->validated_path_count, conn->active_path_count, static_cast<unsigned>(ds.total_dgram),
          static_cast<unsigned>(ds.hp_dgram), static_cast<unsigned>(ds.hp_red_dgram),
          static_cast<unsigned>(ds.hp_red_dgram_mp), static_cast<unsigned>(ds.timer_red_dgram),
          conn->sched_cc_blocked, conn->send_cc_blocked, conn->snd_pkt_stats.conn_sent_pkts,
          conn->rcv_pkt_stats.conn_rcvd_pkts, conn->rcv_pkt_stats.conn_udp_pkts, ul(conn->stream_stats.send_bytes),
          ul(conn->stream_stats.reinjected_bytes), ul(conn->stream_stats.recv_bytes),
          l.conn_option_num > 0 ? l.conn_options[0] : 0u);
    const kvr_pkt_stats_t &rs = conn->rcv_pkt_stats;
    for (int i = 0; i < KVR_PKT_STATS_RING; i++) {
        t.add("%u,%u,%u,%lx,%lu,%lu,%d,", rs.pkt_types[i], rs.pkt_size[i], rs.pkt_udp_size[i], ul(rs.pkt_frames[i]),
              ul(rs.pkt_pn[i]), ul(rs.pkt_timestamp[i]), rs.pkt_err[i]);
    }
    const kvr_pkt_stats_t &ss = conn->snd_pkt_stats;
    for (int i = 0; i < KVR_PKT_STATS_RING; i++) {
        t.add("%u,%u,%lx,%lu,%lu,", ss.pkt_types[i], ss.pkt_size[i], ul(ss.pkt_frames[i]), ul(ss.pkt_pn[i]),
              ul(ss.pkt_timestamp[i]));
    }
    kvr_list_for_each(pos, &conn->conn_paths_list) {
        auto *path = kvr_list_entry(pos, kvr_path_ctx_t, path_list);
        // The record leaves the send controller's figures 0 when there is none.
        kvr_path_info_t pi;
        kvr_path_record_info(path, &pi);
        const int id = static_cast<int>(path->path_id);
        const int sock_err = (path->path_flag & KVR_PATH_FLAG_SOCKET_ERROR) != 0 ? 1 : 0;
        t.add("%d-%d,%d-%d,%d-%d,%d-%lu,%d-%lu,%d-%lu,%d-%lu,%d-%lu,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,"
              "%d-%u,%d-%u,",
              id, static_cast<int>(pi.path_state), id, static_cast<int>(pi.app_path_status), id, sock_err, id,
              ul(pi.path_create_time), id, ul(pi.path_destroy_time), id, ul(pi.srtt / 1000), id,
              ul(pi.path_bytes_send), id, ul(pi.path_bytes_recv), id, pi.pkt_send_cnt, id, pi.pkt_recv_cnt, id,
              pi.loss_cnt, id, pi.tlp_cnt, id, pi.dgram_send_cnt, id, pi.dgram_recv_cnt, id, pi.red_dgram_send_cnt,
              id, pi.red_dgram_recv_cnt, id, path->rebinding_count, id, path->rebinding_valid);
    }
    t.finish_at_last_comma();
    // 10. extern_conn_info
    char fec_part[64] = "";
    if (fec != nullptr) {
        const kvr_conn_settings_t &cs = conn->conn_settings;
        text_buf_t f(fec_part, sizeof(fec_part));
        f.add("%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%s,%d,%lu,%lu,", static_cast<unsigned>(cs.enable_encode_fec),
              static_cast<unsigned>(cs.enable_decode_fec), fec->fec_processed_blk_num, fec->fec_recover_pkt_cnt,
              fec->fec_recover_failed_cnt, fec->fec_flush_blk_cnt, fec->fec_recv_repair_num_total,
              static_cast<unsigned>(conn->fec_neg_fail_reason), fec->fec_send_ahead,
              kvr_fec_scheme_2_str(cs.fec_params.fec_encoder_scheme),
              kvr_fec_scheme_2_str(cs.fec_params.fec_decoder_scheme), fec->fec_enable_stream_num,
              ul(fec->conn_avg_recv_delay), ul(fec->fec_avg_opt_time));
        f.finish_at_last_comma();
    }
    char common[64];
    text_buf_t c(common, sizeof(common));
    c.add("%d,%lu,%lu,%lu,%d,", conn->conn_calculated_frames, ul(conn->conn_avg_close_delay / 1000),
          ul(conn->conn_avg_recv_delay / 1000), ul(conn->conn_latest_close_delay / 1000),
          static_cast<int>(conn->burst_loss_cnt));
    c.finish_at_last_comma();
    text_buf_t e(st.extern_conn_info, sizeof(st.extern_conn_info));
    e.add("{\"fec\": \"%s\",\"common\": \"%s\",}", fec_part, common);
    st.avg_close_time = conn->conn_avg_close_delay;
}
