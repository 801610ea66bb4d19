// The ngtcp2 + GnuTLS side of the interop peer. Only this file sees ngtcp2's
// and GnuTLS's headers; it must not include the TLS library kavri uses.
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "src/common/utils/kvr_cursor.h"

namespace {

// The network clock runs in microseconds and ngtcp2 in nanoseconds; times are converted at the
// border between them.
constexpr uint64_t ns_per_us = 1000;
// Upper bound on the packets of one flush; the connection's send quantum can lower it further.
constexpr size_t max_packets_per_flush = 64;
// Keeps two closed ends from answering each other without end: after this many repeats of the
// close packet, further datagrams are ignored.
constexpr unsigned max_close_resends = 16;

// QUIC forbids TLS 1.3's middlebox compatibility mode.
constexpr const char *default_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

std::string fixture(const std::string &given, const char *name) {
    return given.empty() ? std::string(KAVRI_TLS_TEST_DATA_DIR) + "/" + name : given;
}

// Decides which codepoint the transport parameter extension is registered under, as the drafts and
// version 1 differ there.
bool is_draft(uint32_t version) {
    return version >= NGTCP2_PROTO_VER_DRAFT_MIN && version <= NGTCP2_PROTO_VER_DRAFT_MAX;
}

std::vector<uint8_t> cid_bytes(const ngtcp2_cid &cid) { return {cid.data, cid.data + cid.datalen}; }

// Takes one generator step per byte and keeps its top eight bits, so a given seed and order of
// calls gives the same bytes in each run.
void fill_random(kvr_test_rng &rng, uint8_t *dest, size_t len) {
    for (size_t i = 0; i < len; i++) {
        dest[i] = static_cast<uint8_t>(rng.next() >> 56);
    }
}

ngtcp2_cid random_cid(kvr_test_rng &rng, size_t len) {
    ngtcp2_cid cid;
    uint8_t buf[NGTCP2_MAX_CIDLEN];
    // The clamp keeps the fill inside buf. A length of 0 is allowed and gives an empty ID, which
    // route handles by address instead.
    len = std::min<size_t>(len, NGTCP2_MAX_CIDLEN);
    fill_random(rng, buf, len);
    ngtcp2_cid_init(&cid, buf, len);
    return cid;
}

ngtcp2_tstamp us_to_ns(kvr_usec_t us) { return static_cast<ngtcp2_tstamp>(us) * ns_per_us; }

// Copies the parameters into a type free of ngtcp2's headers, so tests can read them without
// including those. Durations go from nanoseconds to whole microseconds, rounding down.
kvr_test_ngtcp2_transport_params plain_params(const ngtcp2_transport_params &p) {
    kvr_test_ngtcp2_transport_params out;
    out.initial_max_data = p.initial_max_data;
    out.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
    out.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
    out.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
    out.initial_max_streams_bidi = p.initial_max_streams_bidi;
    out.initial_max_streams_uni = p.initial_max_streams_uni;
    out.max_idle_timeout_us = p.max_idle_timeout / ns_per_us;
    out.max_udp_payload_size = p.max_udp_payload_size;
    out.active_connection_id_limit = p.active_connection_id_limit;
    out.ack_delay_exponent = p.ack_delay_exponent;
    out.max_ack_delay_us = p.max_ack_delay / ns_per_us;
    out.max_datagram_frame_size = p.max_datagram_frame_size;
    out.disable_active_migration = p.disable_active_migration != 0;
    out.grease_quic_bit = p.grease_quic_bit != 0;
    out.stateless_reset_token_present = p.stateless_reset_token_present != 0;
    out.original_dcid = cid_bytes(p.original_dcid);
    out.initial_scid = cid_bytes(p.initial_scid);
    // Without a Retry the field stays empty, which a test can tell from a real ID.
    if (p.retry_scid_present) {
        out.retry_scid = cid_bytes(p.retry_scid);
    }
    if (p.version_info_present) {
        out.chosen_version = p.version_info.chosen_version;
        // The list is packed as four-byte big-endian numbers: bytes 00 00 00 01 give version 1.
        // The bound drops an incomplete entry at the end instead of reading past it.
        for (size_t i = 0; i + 4 <= p.version_info.other_versionslen; i += 4) {
            const uint8_t *v = p.version_info.other_versions + i;
            out.available_versions.push_back(static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                                             static_cast<uint32_t>(v[2]) << 8 | v[3]);
        }
    }
    return out;
}

void log_line(void *, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace

std::string kvr_test_ngtcp2_chacha20_priority() {
    return "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:"
           "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
}

std::string kvr_test_ngtcp2_error_name(int code) { return ngtcp2_strerror(code); }

// ---- TLS state shared by a peer's connections ----

struct kvr_test_ngtcp2_peer::tls_ctx {
    // The members start as null so that the destructor can run after a setup that stopped half
    // way; it frees just what was made.
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_datum_t ticket_key{nullptr, 0};
    gnutls_anti_replay_t anti_replay = nullptr;

    ~tls_ctx() {
        if (anti_replay) {
            gnutls_anti_replay_deinit(anti_replay);
        }
        if (ticket_key.data) {
            gnutls_free(ticket_key.data);
        }
        if (cred) {
            gnutls_certificate_free_credentials(cred);
        }
    }
};

namespace {

// Every ClientHello counts as fresh: the peer takes 0-RTT replays, which
// suits tests that replay on purpose.
int anti_replay_accept(void *, time_t, const gnutls_datum_t *, const gnutls_datum_t *) { return 0; }

}  // namespace

// ---- One connection ----

struct send_chunk {
    // Stream offset of the first byte in data. It stays fixed when earlier chunks are freed, so
    // acknowledgements and resumed sends can be matched against it.
    uint64_t off;
    std::vector<uint8_t> data;
};

// One stream's outgoing bytes. The offsets keep acked <= sent <= end: queue moves end, account
// moves sent, and the acknowledgement callback frees chunks from the front.
struct send_buffer {
    std::deque<send_chunk> chunks;  // unacknowledged bytes, pointers stay valid until acked
    uint64_t end = 0;               // bytes queued
    uint64_t sent = 0;              // bytes handed to ngtcp2
    bool fin = false;
    // Set once the write side was reset. Queued bytes stay in place, but the stream no longer
    // counts as having work.
    bool shut = false;
    // A lone FIN counts as work: with sent and end both 10 and fin set, the stream stays pending
    // until the FIN was handed over.
    bool pending(bool fin_sent) const { return !shut && (sent < end || (fin && !fin_sent)); }
};

// Everything that needs ngtcp2 or GnuTLS types lives here, out of the header. It points back to
// the peer and refers to the peer's options, so it must not outlive the peer. Its address is given
// to ngtcp2 as user data and must stay the same, which is why it is built on the heap and only its
// owner moves.
struct kvr_test_ngtcp2_conn::impl {
    kvr_test_ngtcp2_peer *peer;
    const kvr_test_ngtcp2_options &opts;
    bool server;
    uint32_t version;
    ngtcp2_conn *conn = nullptr;
    gnutls_session_t tls = nullptr;
    // GnuTLS gets the address of this member as its session pointer, and the TLS hooks come back
    // through it to the connection.
    ngtcp2_crypto_conn_ref conn_ref{};
    sockaddr_in local{};
    sockaddr_in remote{};
    // Grows when ngtcp2 asks for a new ID and shrinks when it retires one. A server connection
    // also starts with the destination ID the client chose.
    std::vector<std::vector<uint8_t>> cids;  // what routes a datagram to this connection
    // Kept apart from cids because the first ID may be retired, while scid() must go on reporting
    // it.
    std::vector<uint8_t> first_scid;
    // Owns the token bytes, because the ngtcp2 settings only point at them.
    std::vector<uint8_t> settings_token;

    kvr_test_ngtcp2_state st = kvr_test_ngtcp2_state::handshaking;
    bool completed = false;
    bool confirmed = false;
    uint32_t retry_count = 0;
    bool by_regular_token = false;
    std::vector<uint32_t> vn_versions;
    std::vector<uint16_t> hello_exts;
    bool early_attempted = false;
    bool early_accepted = false;
    bool early_rejected = false;
    // Set in the handshake callback and acted on in after_read, so streams are opened again only
    // once ngtcp2's packet processing has returned.
    bool resend_early = false;
    bool new_token_due = false;
    // Maps the ID a stream had in rejected 0-RTT to the one it was opened under again, so a test
    // can follow its data.
    std::map<int64_t, int64_t> resent;
    // A key update counts once both directions have used the keys that
    // ngtcp2 derived for it (it derives the next ones ahead of time).
    const void *next_rx_key = nullptr;
    const void *next_tx_key = nullptr;
    // One flag per direction since the last derivation; the update counts when both are set.
    bool rx_moved = false, tx_moved = false;
    uint32_t key_update_count = 0;
    void key_used(const void *handle, bool rx) {
        // The stored handles are null between updates, so a null handle must not match them.
        // Packets still under the current keys also leave here, as their handle is not the stored
        // one.
        if (handle == nullptr || handle != (rx ? next_rx_key : next_tx_key)) {
            return;
        }
        (rx ? rx_moved : tx_moved) = true;
        // Say the update derived keys A and B. A packet decrypted with A sets one flag, one
        // encrypted with B sets the other, and the count goes up by one. Clearing the handles
        // keeps later packets under A and B from counting again.
        if (rx_moved && tx_moved) {
            key_update_count++;
            rx_moved = tx_moved = false;
            next_rx_key = next_tx_key = nullptr;
        }
    }
    std::optional<kvr_test_ngtcp2_close_info> peer_close, local_close;
    int error = 0;
    kvr_test_ngtcp2_session sess;
    uint64_t pkts_sent = 0, pkts_received = 0, bytes_out = 0;

    std::map<int64_t, kvr_test_ngtcp2_stream> streams;
    std::map<int64_t, send_buffer> sendbufs;
    std::set<int64_t> uni_credit_back;  // peer uni streams whose credit went back at their FIN
    std::deque<std::vector<uint8_t>> dgram_out;
    uint64_t next_dgram_id = 0;
    std::vector<std::vector<uint8_t>> dgram_in;
    uint64_t dgram_acked = 0, dgram_lost = 0, dgram_refused = 0;

    // The close packet as first sent. It is repeated byte for byte, so nothing has to be encrypted
    // after the connection has closed.
    std::vector<uint8_t> close_pkt;
    unsigned close_resends = 0;

    // The reference to opts_ follows the peer's own copy, so options are read at the time of use
    // and are not frozen here.
    impl(kvr_test_ngtcp2_peer *p, bool is_server, uint32_t v) : peer(p), opts(p->opts_), server(is_server), version(v) {
        conn_ref.get_conn = [](ngtcp2_crypto_conn_ref *ref) { return static_cast<impl *>(ref->user_data)->conn; };
        conn_ref.user_data = this;
    }
    ~impl() {
        // The ngtcp2 connection holds the TLS session as its native handle, so it is deleted
        // before the session. Either may be null when setup failed early.
        if (conn) {
            ngtcp2_conn_del(conn);
        }
        if (tls) {
            gnutls_deinit(tls);
        }
    }

    ngtcp2_tstamp now() const { return us_to_ns(peer->net_.now()); }
    bool active() const {
        return conn && (st == kvr_test_ngtcp2_state::handshaking || st == kvr_test_ngtcp2_state::established);
    }
    // Does not write at once: it makes the peer's timer due now, and the next timer step flushes.
    // Several calls in a row can thus share packets.
    void want_flush() { peer->flush_at_ = peer->net_.now(); }

    // Creates the record on first use, so callbacks may arrive in any order. The ID is set each
    // time because a fresh record does not know its key.
    kvr_test_ngtcp2_stream &stream_entry(int64_t id) {
        auto &s = streams[id];
        s.id = id;
        return s;
    }

    // ---- Setup ----

    static ngtcp2_callbacks callbacks(bool server);
    void fill_params(ngtcp2_transport_params &params) const;
    ngtcp2_settings make_settings() const;
    int setup_tls();
    int configure_tls_quic();

    // ---- I/O ----
    void read(std::span<const uint8_t> data, const sockaddr_in &from, const sockaddr_in &to);
    void after_read();
    void flush();
    void transmit(const uint8_t *buf, size_t len, const ngtcp2_path &path);
    void fail(int rv);
    void send_close(const ngtcp2_connection_close_error &ccerr, kvr_test_ngtcp2_close_info info);
    bool account(int64_t id, ngtcp2_ssize ndatalen, bool fin_asked);
    void reopen_rejected_streams();
    int queue(int64_t id, std::span<const uint8_t> data, bool fin);
    int64_t open(bool bidi);

    // ---- Callbacks ----
    static impl *self(void *user_data) { return static_cast<impl *>(user_data); }
};

namespace {
using conn_impl = kvr_test_ngtcp2_conn::impl;

// GnuTLS's QUIC hooks, as the crypto helper installs them, except that the
// transport-parameter extension takes the codepoint of the connection's
// version: the helper always registers the v1 codepoint (0x39), which a
// draft-29 peer does not read.
int tls_secret(gnutls_session_t session, gnutls_record_encryption_level_t glevel, const void *rx, const void *tx,
               size_t len) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
    // GnuTLS may pass a secret for one direction only, with the other null, so each is installed
    // on its own. A failure ends the handshake through the -1.
    if (rx && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                      static_cast<const uint8_t *>(rx), len) != 0) {
        return -1;
    }
    if (tx && ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                      static_cast<const uint8_t *>(tx), len) != 0) {
        return -1;
    }
    // An early-data secret exists only when 0-RTT is in play, so its arrival is taken as the
    // attempt. The completion callback later decides whether it was accepted.
    if (level == NGTCP2_CRYPTO_LEVEL_EARLY) {
        c->early_attempted = true;
    }
    return 0;
}

int tls_read(gnutls_session_t session, gnutls_record_encryption_level_t glevel, gnutls_handshake_description_t htype,
             const void *data, size_t len) {
    // QUIC has no ChangeCipherSpec message. Passing it on would put bytes into the CRYPTO stream
    // that the peer's TLS does not expect.
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) {
        return 0;
    }
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    const int rv = ngtcp2_conn_submit_crypto_data(c->conn, ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel),
                                                  static_cast<const uint8_t *>(data), len);
    // The error is stored in the connection as well, because GnuTLS carries only the -1 back and
    // the real cause would be lost.
    if (rv != 0) {
        ngtcp2_conn_set_tls_error(c->conn, rv);
        return -1;
    }
    return 0;
}

int tls_alert_read(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
              gnutls_alert_description_t desc) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    // QUIC does not send TLS alerts as records. The alert is only remembered here, and fail turns
    // it into the error code of the close.
    ngtcp2_conn_set_tls_alert(c->conn, static_cast<uint8_t>(desc));
    return 0;
}

int tls_tp_recv(gnutls_session_t session, const unsigned char *data, size_t len) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    // The extension is decoded while the handshake runs, so parameters ngtcp2 rejects stop the
    // handshake here and do not surface later.
    const int rv = ngtcp2_conn_decode_remote_transport_params(c->conn, data, len);
    if (rv != 0) {
        ngtcp2_conn_set_tls_error(c->conn, rv);
        return -1;
    }
    return 0;
}

int tls_tp_send(gnutls_session_t session, gnutls_buffer_t ext) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    uint8_t buf[512];
    // Encoding fails with a negative result if the parameters do not fit in buf, and this aborts
    // the handshake.
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, buf, sizeof(buf));
    if (n < 0) {
        return -1;
    }
    return gnutls_buffer_append_data(ext, buf, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

// A client keeps each ticket together with the server's parameters for 0-RTT.
int tls_ticket_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t *) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    gnutls_datum_t d{nullptr, 0};
    // A ticket that cannot be exported is skipped and the handshake goes on, because resumption is
    // optional.
    if (gnutls_session_get_data2(session, &d) != 0) {
        return 0;
    }
    // A later ticket replaces the earlier one, so the session handed to a test is the newest.
    c->sess.tls_session.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    if (const ngtcp2_transport_params *p = ngtcp2_conn_get_remote_transport_params(c->conn)) {
        uint8_t buf[1024];
        const ngtcp2_ssize n =
            ngtcp2_encode_transport_params(buf, sizeof(buf), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, p);
        if (n > 0) {
            c->sess.transport_params.assign(buf, buf + n);
        }
    }
    return 0;
}

// The extension types of a ClientHello body; empty if it does not parse.
std::vector<uint16_t> hello_extensions(const unsigned char *msg, size_t len) {
    kvr_reader r(msg, len);
    uint8_t session_id_len = 0, compression_len = 0;
    uint16_t suites_len = 0, exts_len = 0;
    kvr_reader exts;
    // Walks over the fixed version and random (2 + 32 bytes), then the session ID, cipher suites
    // and compression methods, each behind its own length. The extensions go to a second reader
    // bounded by their length, so a bad inner length cannot run into other data.
    if (!r.skip(2 + 32) || !r.u8(session_id_len) || !r.skip(session_id_len) || !r.u16(suites_len) ||
        !r.skip(suites_len) || !r.u8(compression_len) || !r.skip(compression_len) || !r.u16(exts_len) ||
        !r.sub(exts, exts_len)) {
        return {};
    }
    std::vector<uint16_t> out;
    while (!exts.empty()) {
        uint16_t type = 0, ext_len = 0;
        // One extension that does not fit discards the whole list, so a test never sees a partial
        // one.
        if (!exts.u16(type) || !exts.u16(ext_len) || !exts.skip(ext_len)) {
            return {};
        }
        out.push_back(type);
    }
    return out;
}

int tls_client_hello_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int incoming,
                          const gnutls_datum_t *msg) {
    auto *c = static_cast<conn_impl *>(static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session))->user_data);
    // The hook is also given outgoing messages in general, so only a received one is recorded.
    if (incoming && msg) {
        c->hello_exts = hello_extensions(msg->data, msg->size);
    }
    return 0;
}

// ---- ngtcp2 callbacks ----

int cb_handshake_completed(ngtcp2_conn *, void *ud) {
    auto *c = conn_impl::self(ud);
    c->completed = true;
    c->st = kvr_test_ngtcp2_state::established;
    // GnuTLS sets this flag when early data was accepted, and both roles read it. For a client, an
    // attempt without the flag means the server refused.
    const bool tls_early = (gnutls_session_get_flags(c->tls) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    if (c->server) {
        // A server's handshake is confirmed when it completes; ngtcp2 has no callback for it.
        c->confirmed = true;
        c->early_accepted = tls_early;
        // The token is sent from after_read, once the packet that completed the handshake has been
        // fully processed.
        c->new_token_due = c->opts.send_new_token;
    } else if (c->early_attempted) {
        c->early_accepted = tls_early;
        if (!tls_early) {
            c->early_rejected = true;
            c->resend_early = true;
            // ngtcp2 drops its 0-RTT stream state here. Our send buffers still hold the bytes, so
            // reopen_rejected_streams can queue them again from offset 0.
            if (ngtcp2_conn_early_data_rejected(c->conn) != 0) {
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
    }
    return 0;
}

int cb_handshake_confirmed(ngtcp2_conn *, void *ud) {
    conn_impl::self(ud)->confirmed = true;
    return 0;
}

int cb_recv_version_negotiation(ngtcp2_conn *, const ngtcp2_pkt_hd *, const uint32_t *sv, size_t nsv, void *ud) {
    conn_impl::self(ud)->vn_versions.assign(sv, sv + nsv);
    return 0;
}

int cb_recv_retry(ngtcp2_conn *conn, const ngtcp2_pkt_hd *hd, void *ud) {
    auto *c = conn_impl::self(ud);
    c->retry_count++;
    // The counting only wraps the helper, which still has to run: after a Retry the Initial keys
    // must be derived from the new connection ID.
    return ngtcp2_crypto_recv_retry_cb(conn, hd, ud);
}

int cb_recv_stream_data(ngtcp2_conn *conn, uint32_t flags, int64_t id, uint64_t, const uint8_t *data, size_t len,
                        void *ud, void *) {
    auto *c = conn_impl::self(ud);
    auto &s = c->stream_entry(id);
    if (c->opts.keep_stream_data) {
        s.received.insert(s.received.end(), data, data + len);
    }
    // Counted even when the bytes are not kept, so large transfers can be checked by length
    // without holding them in memory.
    s.received_bytes += len;
    if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) {
        s.early_bytes += len;
    }
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    s.fin_received = s.fin_received || fin;
    // Credit goes back as soon as bytes arrive, so the peer's windows stay open. With the option
    // off they close, and the test opens them through extend_flow_control.
    if (c->opts.auto_extend_flow_control && len > 0) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
    }
    // Only streams the client opened are echoed. An empty final frame still reaches queue, which
    // then records just the FIN.
    if (c->server && c->opts.echo && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
        c->queue(id, {data, len}, fin);
    }
    // ngtcp2 0.12 never closes a peer's unidirectional stream it read to the
    // end, so its credit goes back here, once all of it was read.
    if (fin && !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id) &&
        c->uni_credit_back.insert(id).second) {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn *, int64_t id, uint64_t offset, uint64_t len, void *ud, void *) {
    auto *c = conn_impl::self(ud);
    c->stream_entry(id).acked_bytes += len;
    auto it = c->sendbufs.find(id);
    if (it != c->sendbufs.end()) {
        const uint64_t acked_end = offset + len;
        auto &chunks = it->second.chunks;
        // A chunk goes only when all of it was acknowledged. With chunks 0 to 99 and 100 to 299
        // and everything up to 150 acknowledged, the first is freed and the second stays whole, as
        // ngtcp2 may still point into it.
        while (!chunks.empty() && chunks.front().off + chunks.front().data.size() <= acked_end) {
            chunks.pop_front();
        }
    }
    return 0;
}

int cb_stream_open(ngtcp2_conn *, int64_t id, void *ud) {
    conn_impl::self(ud)->stream_entry(id);
    return 0;
}

int cb_stream_close(ngtcp2_conn *conn, uint32_t flags, int64_t id, uint64_t code, void *ud, void *) {
    auto *c = conn_impl::self(ud);
    auto &s = c->stream_entry(id);
    s.closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
        s.close_code = code;
    }
    // A closed stream is not sent again, so its bytes can be freed. It also drops out of
    // all_sent_acked, while its entry in streams stays for the test.
    c->sendbufs.erase(id);
    // Peers open streams only as fast as we give them back.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        if (ngtcp2_is_bidi_stream(id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        } else if (c->uni_credit_back.count(id) == 0) {
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
    }
    return 0;
}

int cb_stream_reset(ngtcp2_conn *, int64_t id, uint64_t final_size, uint64_t code, void *ud, void *) {
    auto &s = conn_impl::self(ud)->stream_entry(id);
    s.reset_code = code;
    s.reset_final_size = final_size;
    return 0;
}

void cb_rand(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *ctx) {
    // The handle is the peer's seeded generator, put there by make_settings, so ngtcp2's random
    // choices repeat with the seed too.
    fill_random(*static_cast<kvr_test_rng *>(ctx->native_handle), dest, len);
}

int cb_get_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *ud) {
    auto *c = conn_impl::self(ud);
    *cid = random_cid(c->peer->rng_for_conns(), cidlen);
    fill_random(c->peer->rng_for_conns(), token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Without this entry, route would not find the connection once the peer starts to use the new
    // ID.
    c->cids.push_back(cid_bytes(*cid));
    return 0;
}

int cb_remove_connection_id(ngtcp2_conn *, const ngtcp2_cid *cid, void *ud) {
    auto *c = conn_impl::self(ud);
    const auto b = cid_bytes(*cid);
    // From here on a datagram to the retired ID no longer reaches this connection.
    std::erase(c->cids, b);
    return 0;
}

// ngtcp2's AEAD callbacks carry no user data; they run only inside a call on
// one connection, which is noted here for them.
thread_local conn_impl *g_in_call = nullptr;

// Marks the connection for the length of one ngtcp2 call and puts the previous one back at the
// end. A nested call on another connection therefore leaves the outer mark intact.
struct in_call {
    conn_impl *prev;
    explicit in_call(conn_impl *c) : prev(g_in_call) { g_in_call = c; }
    ~in_call() { g_in_call = prev; }
    in_call(const in_call &) = delete;
    in_call &operator=(const in_call &) = delete;
};

int cb_encrypt(uint8_t *dest, const ngtcp2_crypto_aead *aead, const ngtcp2_crypto_aead_ctx *aead_ctx,
               const uint8_t *plaintext, size_t plaintextlen, const uint8_t *nonce, size_t noncelen,
               const uint8_t *aad, size_t aadlen) {
    const int rv = ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    // Only a successful operation counts as use of the key, and only inside a marked call.
    if (rv == 0 && g_in_call) {
        g_in_call->key_used(aead_ctx->native_handle, false);
    }
    return rv;
}

int cb_decrypt(uint8_t *dest, const ngtcp2_crypto_aead *aead, const ngtcp2_crypto_aead_ctx *aead_ctx,
               const uint8_t *ciphertext, size_t ciphertextlen, const uint8_t *nonce, size_t noncelen,
               const uint8_t *aad, size_t aadlen) {
    const int rv =
        ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    // A packet that fails to decrypt must not count as the peer having moved to the new keys,
    // hence the check of rv.
    if (rv == 0 && g_in_call) {
        g_in_call->key_used(aead_ctx->native_handle, true);
    }
    return rv;
}

int cb_update_key(ngtcp2_conn *conn, uint8_t *rx_secret, uint8_t *tx_secret, ngtcp2_crypto_aead_ctx *rx_aead_ctx,
                  uint8_t *rx_iv, ngtcp2_crypto_aead_ctx *tx_aead_ctx, uint8_t *tx_iv, const uint8_t *cur_rx,
                  const uint8_t *cur_tx, size_t secretlen, void *ud) {
    const int rv = ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                               cur_rx, cur_tx, secretlen, ud);
    // Runs when ngtcp2 derives the next key pair, which is before those keys protect a packet. It
    // therefore only notes the handles, and key_used does the counting.
    if (rv == 0) {
        auto *c = conn_impl::self(ud);
        c->next_rx_key = rx_aead_ctx->native_handle;
        c->next_tx_key = tx_aead_ctx->native_handle;
        c->rx_moved = c->tx_moved = false;
    }
    return rv;
}

int cb_path_challenge_data(ngtcp2_conn *, uint8_t *data, void *ud) {
    fill_random(conn_impl::self(ud)->peer->rng_for_conns(), data, NGTCP2_PATH_CHALLENGE_DATALEN);
    return 0;
}

int cb_recv_datagram(ngtcp2_conn *, uint32_t, const uint8_t *data, size_t len, void *ud) {
    conn_impl::self(ud)->dgram_in.emplace_back(data, data + len);
    return 0;
}

int cb_ack_datagram(ngtcp2_conn *, uint64_t, void *ud) {
    conn_impl::self(ud)->dgram_acked++;
    return 0;
}

int cb_lost_datagram(ngtcp2_conn *, uint64_t, void *ud) {
    conn_impl::self(ud)->dgram_lost++;
    return 0;
}

int cb_recv_new_token(ngtcp2_conn *, const ngtcp2_vec *token, void *ud) {
    conn_impl::self(ud)->sess.token.assign(token->base, token->base + token->len);
    return 0;
}

}  // namespace

ngtcp2_callbacks kvr_test_ngtcp2_conn::impl::callbacks(bool server) {
    // Zeroed first, so callbacks that are not set stay null and ngtcp2 treats them as absent.
    ngtcp2_callbacks cb{};
    if (server) {
        // The server derives its Initial keys when the first packet arrives, the client before it
        // sends. Retry, Version Negotiation and NEW_TOKEN travel only from server to client, so
        // only the client listens for them.
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = cb_recv_retry;
        cb.recv_version_negotiation = cb_recv_version_negotiation;
        cb.recv_new_token = cb_recv_new_token;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    // These two wrap the helper's functions to watch which key handle is used; header protection
    // needs no watching and goes to the helper directly.
    cb.encrypt = cb_encrypt;
    cb.decrypt = cb_decrypt;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data_offset;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.update_key = cb_update_key;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = cb_path_challenge_data;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_datagram = cb_recv_datagram;
    cb.ack_datagram = cb_ack_datagram;
    cb.lost_datagram = cb_lost_datagram;
    return cb;
}

void kvr_test_ngtcp2_conn::impl::fill_params(ngtcp2_transport_params &params) const {
    // Defaults come first, so any field not set below keeps ngtcp2's value.
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = opts.initial_max_data;
    params.initial_max_stream_data_bidi_local = opts.initial_max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = opts.initial_max_stream_data_bidi_remote;
    params.initial_max_stream_data_uni = opts.initial_max_stream_data_uni;
    params.initial_max_streams_bidi = opts.initial_max_streams_bidi;
    params.initial_max_streams_uni = opts.initial_max_streams_uni;
    params.max_idle_timeout = opts.max_idle_timeout_us * ns_per_us;
    params.max_datagram_frame_size = opts.max_datagram_frame_size;
    // Zero means not given. Passing it on would announce a limit below the two that QUIC requires.
    if (opts.active_connection_id_limit) {
        params.active_connection_id_limit = opts.active_connection_id_limit;
    }
}

ngtcp2_settings kvr_test_ngtcp2_conn::impl::make_settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    // The start time comes from the virtual clock, as do all later times; mixing in real time
    // would break ngtcp2's timers.
    s.initial_ts = now();
    s.rand_ctx.native_handle = &peer->rng_for_conns();
    if (opts.log) {
        s.log_printf = log_line;
    }
    if (opts.max_tx_udp_payload_size) {
        s.max_tx_udp_payload_size = opts.max_tx_udp_payload_size;
    }
    // The option is positive and ngtcp2's field negative, so path MTU discovery runs only when it
    // was asked for.
    s.no_pmtud = opts.pmtud ? 0 : 1;
    if (!settings_token.empty()) {
        // ngtcp2's vector type is not const, hence the cast. The bytes belong to this object, so
        // they last until the connection is created.
        s.token.base = const_cast<uint8_t *>(settings_token.data());
        s.token.len = settings_token.size();
    }
    if (!server && opts.original_version) {
        s.original_version = opts.original_version;
    }
    return s;
}

int kvr_test_ngtcp2_conn::impl::configure_tls_quic() {
    gnutls_handshake_set_secret_function(tls, tls_secret);
    gnutls_handshake_set_read_function(tls, tls_read);
    gnutls_alert_set_read_function(tls, tls_alert_read);
    const int ext = is_draft(version) ? NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_DRAFT
                                      : NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1;
    // Registered on this session alone, because the codepoint depends on its version and
    // connections of different versions can share a process. The flags place the extension in the
    // ClientHello and the EncryptedExtensions, where QUIC expects it.
    return gnutls_session_ext_register(tls, "QUIC Transport Parameters", ext, GNUTLS_EXT_TLS, tls_tp_recv,
                                       tls_tp_send, nullptr, nullptr, nullptr,
                                       GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

int kvr_test_ngtcp2_conn::impl::setup_tls() {
    auto &ctx = *peer->tls_;
    // A client needs a stored session as well as the option, since 0-RTT keys come from an earlier
    // ticket. A server needs only the option.
    const bool early = server ? opts.accept_early_data : (opts.resume && opts.early_data);
    // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out on both
    // sides.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (early) {
        flags |= GNUTLS_ENABLE_EARLY_DATA;
    }
    if (gnutls_init(&tls, flags) != 0) {
        return -1;
    }
    const std::string prio = opts.priority.empty() ? default_priority : opts.priority;
    if (gnutls_priority_set_direct(tls, prio.c_str(), nullptr) != 0 || configure_tls_quic() != 0) {
        return -1;
    }
    if (server) {
        // The key belongs to the peer, not the connection, so a ticket from one connection can be
        // used on the next.
        if (gnutls_session_ticket_enable_server(tls, &ctx.ticket_key) != 0) {
            return -1;
        }
        gnutls_anti_replay_enable(tls, ctx.anti_replay);
        gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                           tls_client_hello_hook);
        // QUIC carries early data outside TLS records: the ticket must allow the maximum.
        gnutls_record_set_max_early_data_size(tls, 0xffffffffu);
    } else {
        gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                           tls_ticket_hook);
        // A saved session without TLS data is accepted and leads to a full handshake; its address
        // token may still be used.
        if (opts.resume && !opts.resume->tls_session.empty() &&
            gnutls_session_set_data(tls, opts.resume->tls_session.data(), opts.resume->tls_session.size()) != 0) {
            return -1;
        }
        gnutls_server_name_set(tls, GNUTLS_NAME_DNS, opts.server_name.data(), opts.server_name.size());
        if (opts.verify_peer) {
            gnutls_session_set_verify_cert(tls, opts.server_name.c_str(), 0);
        }
    }
    // The TLS hooks follow this pointer without a check, so it must be set before the handshake
    // can call any of them.
    gnutls_session_set_ptr(tls, &conn_ref);
    if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ctx.cred) != 0) {
        return -1;
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char *>(const_cast<char *>(opts.alpn.data())),
                        static_cast<unsigned>(opts.alpn.size())};
    // Mandatory means the handshake fails if the peer offers no common protocol, and does not go
    // on without one.
    if (gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return -1;
    }
    // The last link: ngtcp2 can now drive the TLS session. It requires the connection to exist
    // before this function is called.
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return 0;
}

void kvr_test_ngtcp2_conn::impl::transmit(const uint8_t *buf, size_t len, const ngtcp2_path &path) {
    pkts_sent++;
    bytes_out += len;
    // The destination comes from the path ngtcp2 filled in, not from remote, so packets for a new
    // path go where ngtcp2 wants them.
    peer->net_.send(peer->node_, reinterpret_cast<const sockaddr *>(path.remote.addr), path.remote.addrlen,
                    {buf, len});
}

void kvr_test_ngtcp2_conn::impl::send_close(const ngtcp2_connection_close_error &ccerr,
                                            kvr_test_ngtcp2_close_info info) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2> buf;
    // Writing the close encrypts a packet, so the connection is marked here as in read and flush.
    const in_call guard(this);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now());
    // The reason is recorded even if no packet can be made; only the state tells the two cases
    // apart.
    local_close = std::move(info);
    st = kvr_test_ngtcp2_state::closing;
    if (n > 0) {
        // Kept for read, which repeats it to a peer that goes on sending.
        close_pkt.assign(buf.data(), buf.data() + n);
        transmit(buf.data(), static_cast<size_t>(n), ps.path);
    } else {
        st = kvr_test_ngtcp2_state::failed;
    }
}

void kvr_test_ngtcp2_conn::impl::fail(int rv) {
    // The first error wins, as later ones are often only its consequences.
    if (error == 0) {
        error = rv;
    }
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        // The peer closed the connection. Nothing may be sent while draining, so its code and
        // reason are copied out and no close is written.
        st = kvr_test_ngtcp2_state::draining;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        kvr_test_ngtcp2_close_info info;
        info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = ccerr.error_code;
        info.frame_type = ccerr.frame_type;
        if (ccerr.reason) {
            info.reason.assign(reinterpret_cast<const char *>(ccerr.reason), ccerr.reasonlen);
        }
        peer_close = std::move(info);
        return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        // These cases end without a close packet: the peer never agreed to a connection, has
        // forgotten it, or must not be answered.
        st = kvr_test_ngtcp2_state::failed;
        return;
    default:
        break;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    // A TLS failure with a known alert is reported as 0x100 plus the alert, as QUIC defines: alert
    // 120 becomes 0x178. All others get the transport code ngtcp2 assigns to its own error.
    if (rv == NGTCP2_ERR_CRYPTO && alert) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    kvr_test_ngtcp2_close_info info;
    info.code = ccerr.error_code;
    send_close(ccerr, std::move(info));
}

void kvr_test_ngtcp2_conn::impl::read(std::span<const uint8_t> data, const sockaddr_in &from, const sockaddr_in &to) {
    if (st == kvr_test_ngtcp2_state::closing) {
        // Whatever the peer still sends is answered with our close, a bounded number of times.
        if (!close_pkt.empty() && close_resends < max_close_resends) {
            close_resends++;
            pkts_sent++;
            peer->net_.send(peer->node_, kvr_test_sa(from), sizeof(from), close_pkt);
        }
        return;
    }
    if (!active()) {
        return;
    }
    pkts_received++;
    // Copies, because ngtcp2's path takes pointers that are not const. They need to last only for
    // the call.
    sockaddr_in l = to, r = from;
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&l), sizeof(l)}, {reinterpret_cast<sockaddr *>(&r), sizeof(r)},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const in_call guard(this);
    // The stream and handshake callbacks run inside this call. Replies are not written here but in
    // the flush that follows the deliveries.
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now());
    if (rv != 0) {
        fail(rv);
        return;
    }
    after_read();
}

// Does the work the callbacks only flagged. Each flag is cleared before its work starts, so it is
// done once.
void kvr_test_ngtcp2_conn::impl::after_read() {
    if (resend_early) {
        resend_early = false;
        reopen_rejected_streams();
    }
    if (new_token_due) {
        new_token_due = false;
        uint8_t token[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
        // The token is bound to the client's address and the time, under the same secret that
        // accept later checks it with.
        const ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(
            token, peer->token_secret_.data(), peer->token_secret_.size(), reinterpret_cast<const sockaddr *>(&remote),
            sizeof(remote), now());
        if (n > 0) {
            ngtcp2_conn_submit_new_token(conn, token, static_cast<size_t>(n));
        }
    }
}

// ngtcp2 forgot the 0-RTT streams; open them again and queue their bytes from the start.
void kvr_test_ngtcp2_conn::impl::reopen_rejected_streams() {
    std::map<int64_t, send_buffer> old;
    // Swapped out first, so that buffers stored under new IDs are not visited again by the loop.
    old.swap(sendbufs);
    for (auto &[id, sb] : old) {
        // Only streams this side opened are opened again; the buffers of others are dropped with
        // the old map.
        if (!ngtcp2_conn_is_local_stream(conn, id)) {
            continue;
        }
        int64_t nid = -1;
        const int rv = ngtcp2_is_bidi_stream(id) ? ngtcp2_conn_open_bidi_stream(conn, &nid, nullptr)
                                                 : ngtcp2_conn_open_uni_stream(conn, &nid, nullptr);
        if (rv != 0) {
            continue;
        }
        auto rec = streams[id];
        // Erased before the new entry is stored, which also works when the stream gets the same ID
        // again.
        streams.erase(id);
        rec.id = nid;
        rec.acked_bytes = 0;
        rec.fin_sent = false;
        streams[nid] = rec;
        // Sending starts over from offset 0. No chunk was freed before unless it was acknowledged,
        // and rejected 0-RTT packets are not.
        sb.sent = 0;
        sendbufs[nid] = std::move(sb);
        resent[id] = nid;
    }
}

int kvr_test_ngtcp2_conn::impl::queue(int64_t id, std::span<const uint8_t> data, bool fin) {
    auto &sb = sendbufs[id];
    auto &s = stream_entry(id);
    // Nothing may follow a FIN or a reset, so a late write is refused and the stream stays as it
    // was.
    if (sb.shut || s.fin_queued) {
        return NGTCP2_ERR_STREAM_SHUT_WR;
    }
    if (!data.empty()) {
        // The chunk starts at the current end: with 10 bytes queued, 5 more form a chunk at offset
        // 10 and move the end to 15. The data is copied, so the caller may free its own.
        sb.chunks.push_back({sb.end, {data.begin(), data.end()}});
        sb.end += data.size();
        s.queued_bytes += data.size();
    }
    if (fin) {
        sb.fin = true;
        s.fin_queued = true;
    }
    want_flush();
    return 0;
}

bool kvr_test_ngtcp2_conn::impl::account(int64_t id, ngtcp2_ssize ndatalen, bool fin_asked) {
    // ngtcp2 leaves -1 here when the packet took no stream frame. Zero is different: it can be a
    // frame with only the FIN.
    if (ndatalen < 0) {
        return false;
    }
    auto &sb = sendbufs[id];
    sb.sent += static_cast<uint64_t>(ndatalen);
    // The FIN was sent only if the bytes before it all went too. When ngtcp2 takes part of the
    // data it leaves the FIN out, and it is asked for again.
    if (fin_asked && sb.sent == sb.end) {
        stream_entry(id).fin_sent = true;
    }
    return true;
}

// Writes packets until ngtcp2 has no more to send or the limit is reached. Each round offers one
// datagram or one stream's bytes. ngtcp2 may answer that the packet still has room, and then the
// next round adds to the same packet.
void kvr_test_ngtcp2_conn::impl::flush() {
    if (!active()) {
        return;
    }
    const ngtcp2_tstamp ts = now();
    const in_call guard(this);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    std::vector<uint8_t> buf(std::max<size_t>(payload, NGTCP2_MAX_UDP_PAYLOAD_SIZE));
    // The quantum is in bytes: 14,000 with 1,400-byte packets allows 10. At least one packet is
    // allowed, so that a small quantum cannot stop sending.
    const size_t quantum = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn) / payload);
    const size_t max_pkts = std::min(max_packets_per_flush, quantum);

    // A snapshot of the streams with work, visited in ID order. The index only moves forward, so a
    // blocked stream is not tried again in this flush.
    std::vector<int64_t> sendq;
    for (auto &[id, sb] : sendbufs) {
        if (sb.pending(stream_entry(id).fin_sent)) {
            sendq.push_back(id);
        }
    }
    size_t qi = 0;
    size_t pkts = 0;
    for (;;) {
        ngtcp2_ssize nwrite;
        if (!dgram_out.empty()) {
            int accepted = 0;
            const auto &d = dgram_out.front();
            ngtcp2_vec v{const_cast<uint8_t *>(d.data()), d.size()};
            nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id, &v, 1, ts);
            // Refused for good, for example because the peer does not take datagrams or this one
            // is too large. It is dropped, as it would block those behind it.
            if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
                dgram_refused++;
                dgram_out.pop_front();
                continue;
            }
            // Acceptance is separate from the result: ngtcp2 may finish a packet without this
            // datagram, and then it stays at the front for the next round.
            if (accepted) {
                next_dgram_id++;
                dgram_out.pop_front();
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (nwrite < 0) {
                fail(static_cast<int>(nwrite));
                return;
            }
        } else {
            const bool conn_credit = ngtcp2_conn_get_max_data_left(conn) > 0;
            while (qi < sendq.size()) {
                const auto &sb = sendbufs[sendq[qi]];
                const bool fin_only = sb.sent == sb.end;
                // Without connection credit only a stream with a lone FIN can go on, since a FIN
                // takes no flow control credit.
                if (sb.pending(stream_entry(sendq[qi]).fin_sent) && (conn_credit || fin_only)) {
                    break;
                }
                qi++;
            }
            int64_t id = -1;
            std::array<ngtcp2_vec, 16> vecs;
            size_t nvec = 0;
            bool fin = false;
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            if (qi < sendq.size()) {
                id = sendq[qi];
                const auto &sb = sendbufs[id];
                uint64_t covered = sb.sent;
                // Gathers the unsent part as pointers into the chunks. With sent at 150 and chunks
                // 0 to 99 and 100 to 299, the first is passed over and the second gives its last
                // 150 bytes, starting 50 in.
                for (const auto &ch : sb.chunks) {
                    const uint64_t ch_end = ch.off + ch.data.size();
                    if (ch_end <= covered) {
                        continue;
                    }
                    if (nvec == vecs.size()) {
                        break;
                    }
                    const size_t skip = static_cast<size_t>(covered - ch.off);
                    vecs[nvec++] = {const_cast<uint8_t *>(ch.data.data()) + skip, ch.data.size() - skip};
                    covered = ch_end;
                }
                // If the array filled up first, covered is below the end and the FIN waits for a
                // later round.
                fin = sb.fin && covered == sb.end;
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            }
            ngtcp2_ssize ndatalen = -1;
            // With no stream left the ID is -1 and no data is passed. ngtcp2 then writes what it
            // has itself, such as ACKs or handshake data, and closes a packet that was left open
            // for more.
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &ndatalen, flags, id,
                                               vecs.data(), nvec, ts);
            if (nwrite < 0) {
                switch (nwrite) {
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // Reset by ngtcp2 itself, e.g. in answer to STOP_SENDING.
                    sendbufs[id].shut = true;
                    qi++;
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // Only this stream lacks credit, so the next one gets its turn.
                    qi++;
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The bytes are in the open packet though none was returned, so they must be
                    // counted now or they would be offered twice.
                    account(id, ndatalen, fin);
                    continue;
                default:
                    fail(static_cast<int>(nwrite));
                    return;
                }
            }
            if (id >= 0) {
                account(id, ndatalen, fin);
            }
        }
        // Zero means there is nothing to send or congestion control allows no more. A later
        // acknowledgement or timer leads to another flush.
        if (nwrite == 0) {
            break;
        }
        transmit(buf.data(), static_cast<size_t>(nwrite), ps.path);
        if (++pkts >= max_pkts) {
            // The rest goes at the next step, as a pacer would let it.
            want_flush();
            break;
        }
    }
    // Tells ngtcp2 when this burst went out, which its pacing uses to choose the next send time.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// ---- kvr_test_ngtcp2_conn ----

kvr_test_ngtcp2_conn::kvr_test_ngtcp2_conn(std::unique_ptr<impl> p) : p_(std::move(p)) {}
// Defined here because deleting the implementation needs its full type, which the header does not
// have.
kvr_test_ngtcp2_conn::~kvr_test_ngtcp2_conn() = default;

kvr_test_ngtcp2_state kvr_test_ngtcp2_conn::state() const { return p_->st; }
bool kvr_test_ngtcp2_conn::handshake_completed() const { return p_->completed; }
bool kvr_test_ngtcp2_conn::handshake_confirmed() const { return p_->confirmed; }
uint32_t kvr_test_ngtcp2_conn::negotiated_version() const {
    // Zero stands for no connection; it is not the number of a real QUIC version.
    return p_->conn ? ngtcp2_conn_get_negotiated_version(p_->conn) : 0;
}
std::string kvr_test_ngtcp2_conn::alpn() const {
    gnutls_datum_t d{nullptr, 0};
    // Gives an empty string until a protocol has been agreed, as GnuTLS then returns an error.
    if (!p_->tls || gnutls_alpn_get_selected_protocol(p_->tls, &d) != 0) {
        return {};
    }
    return {reinterpret_cast<const char *>(d.data), d.size};
}
std::string kvr_test_ngtcp2_conn::cipher() const {
    if (!p_->tls) {
        return {};
    }
    const char *name = gnutls_cipher_get_name(gnutls_cipher_get(p_->tls));
    return name ? name : "";
}
bool kvr_test_ngtcp2_conn::tls_resumed() const { return p_->tls && gnutls_session_is_resumed(p_->tls) != 0; }
uint32_t kvr_test_ngtcp2_conn::retries() const { return p_->retry_count; }
bool kvr_test_ngtcp2_conn::validated_by_token() const { return p_->by_regular_token; }
const std::vector<uint32_t> &kvr_test_ngtcp2_conn::version_negotiation() const { return p_->vn_versions; }
const std::vector<uint16_t> &kvr_test_ngtcp2_conn::client_hello_extensions() const { return p_->hello_exts; }
bool kvr_test_ngtcp2_conn::early_data_attempted() const { return p_->early_attempted; }
bool kvr_test_ngtcp2_conn::early_data_accepted() const { return p_->early_accepted; }
bool kvr_test_ngtcp2_conn::early_data_rejected() const { return p_->early_rejected; }
const std::map<int64_t, int64_t> &kvr_test_ngtcp2_conn::resent_streams() const { return p_->resent; }
uint32_t kvr_test_ngtcp2_conn::key_updates() const { return p_->key_update_count; }
std::optional<kvr_test_ngtcp2_transport_params> kvr_test_ngtcp2_conn::peer_transport_params() const {
    const ngtcp2_transport_params *p = p_->conn ? ngtcp2_conn_get_remote_transport_params(p_->conn) : nullptr;
    if (!p) {
        return std::nullopt;
    }
    return plain_params(*p);
}
std::optional<kvr_test_ngtcp2_transport_params> kvr_test_ngtcp2_conn::local_transport_params() const {
    const ngtcp2_transport_params *p = p_->conn ? ngtcp2_conn_get_local_transport_params(p_->conn) : nullptr;
    if (!p) {
        return std::nullopt;
    }
    return plain_params(*p);
}
const std::optional<kvr_test_ngtcp2_close_info> &kvr_test_ngtcp2_conn::peer_close() const { return p_->peer_close; }
const std::optional<kvr_test_ngtcp2_close_info> &kvr_test_ngtcp2_conn::local_close() const { return p_->local_close; }
int kvr_test_ngtcp2_conn::last_error() const { return p_->error; }
uint8_t kvr_test_ngtcp2_conn::tls_alert() const { return p_->conn ? ngtcp2_conn_get_tls_alert(p_->conn) : 0; }
const kvr_test_ngtcp2_session &kvr_test_ngtcp2_conn::session() const { return p_->sess; }
std::vector<uint8_t> kvr_test_ngtcp2_conn::scid() const { return p_->first_scid; }
std::vector<uint8_t> kvr_test_ngtcp2_conn::dcid() const {
    return p_->conn ? cid_bytes(*ngtcp2_conn_get_dcid(p_->conn)) : std::vector<uint8_t>{};
}
uint64_t kvr_test_ngtcp2_conn::packets_sent() const { return p_->pkts_sent; }
uint64_t kvr_test_ngtcp2_conn::packets_received() const { return p_->pkts_received; }
uint64_t kvr_test_ngtcp2_conn::bytes_sent() const { return p_->bytes_out; }

int64_t kvr_test_ngtcp2_conn::impl::open(bool bidi) {
    // Errors are negative and stream IDs are not, so the sign of the result tells them apart.
    if (!active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv != 0) {
        return rv;
    }
    // The record is made at once, so stream() finds it before any byte has moved.
    stream_entry(id);
    return id;
}

int64_t kvr_test_ngtcp2_conn::open_bidi() { return p_->open(true); }
int64_t kvr_test_ngtcp2_conn::open_uni() { return p_->open(false); }

int kvr_test_ngtcp2_conn::write(int64_t id, std::span<const uint8_t> data, bool fin) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    return p_->queue(id, data, fin);
}

int kvr_test_ngtcp2_conn::write(int64_t id, std::string_view data, bool fin) {
    return write(id, {reinterpret_cast<const uint8_t *>(data.data()), data.size()}, fin);
}

int kvr_test_ngtcp2_conn::reset_stream(int64_t id, uint64_t code) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    const int rv = ngtcp2_conn_shutdown_stream_write(p_->conn, id, code);
    if (rv == 0) {
        // Unsent bytes are given up: flush passes over the stream and all_sent_acked no longer
        // waits for it.
        p_->sendbufs[id].shut = true;
        p_->want_flush();
    }
    return rv;
}

int kvr_test_ngtcp2_conn::stop_sending(int64_t id, uint64_t code) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    const int rv = ngtcp2_conn_shutdown_stream_read(p_->conn, id, code);
    if (rv == 0) {
        // The call only queues a STOP_SENDING frame, so a flush is needed to send it.
        p_->want_flush();
    }
    return rv;
}

int kvr_test_ngtcp2_conn::extend_flow_control(int64_t id, uint64_t bytes) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    const int rv = ngtcp2_conn_extend_max_stream_offset(p_->conn, id, bytes);
    // Received bytes count against both the stream's and the connection's window, so both are
    // raised by the same amount.
    ngtcp2_conn_extend_max_offset(p_->conn, bytes);
    p_->want_flush();
    return rv;
}

const kvr_test_ngtcp2_stream *kvr_test_ngtcp2_conn::stream(int64_t id) const {
    auto it = p_->streams.find(id);
    return it == p_->streams.end() ? nullptr : &it->second;
}
const std::map<int64_t, kvr_test_ngtcp2_stream> &kvr_test_ngtcp2_conn::streams() const { return p_->streams; }

bool kvr_test_ngtcp2_conn::all_sent_acked() const {
    for (const auto &[id, sb] : p_->sendbufs) {
        const auto &s = p_->streams.at(id);
        // A stream without a sent FIN counts as unfinished even if its bytes were all
        // acknowledged. Reset streams are left out, and with no send buffers the answer is true.
        if (!sb.shut && (!s.fin_sent || s.acked_bytes < s.queued_bytes)) {
            return false;
        }
    }
    return true;
}

int kvr_test_ngtcp2_conn::send_datagram(std::span<const uint8_t> data) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    // Success means only that it was queued. Whether ngtcp2 takes it shows at the flush, where a
    // refusal is counted in dgram_refused.
    p_->dgram_out.emplace_back(data.begin(), data.end());
    p_->want_flush();
    return 0;
}
const std::vector<std::vector<uint8_t>> &kvr_test_ngtcp2_conn::datagrams() const { return p_->dgram_in; }
uint64_t kvr_test_ngtcp2_conn::datagrams_acked() const { return p_->dgram_acked; }
uint64_t kvr_test_ngtcp2_conn::datagrams_lost() const { return p_->dgram_lost; }
uint64_t kvr_test_ngtcp2_conn::datagrams_refused() const { return p_->dgram_refused; }

int kvr_test_ngtcp2_conn::close(uint64_t code, bool application, std::string_view reason) {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const auto *r = reinterpret_cast<const uint8_t *>(reason.data());
    // The two kinds use different CONNECTION_CLOSE frames and separate code spaces, so code 1
    // means different things in each.
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, reason.size());
    } else {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, reason.size());
    }
    kvr_test_ngtcp2_close_info info;
    info.application = application;
    info.code = code;
    info.reason = reason;
    p_->send_close(ccerr, std::move(info));
    // send_close returns nothing, so the state shows whether the packet was written.
    return p_->st == kvr_test_ngtcp2_state::closing ? 0 : NGTCP2_ERR_INVALID_STATE;
}

int kvr_test_ngtcp2_conn::initiate_key_update() {
    if (!p_->active()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    const int rv = ngtcp2_conn_initiate_key_update(p_->conn, p_->now());
    // The new keys appear on the wire with the next packet, hence the flush. key_updates() rises
    // only when the peer has answered with new keys as well.
    p_->want_flush();
    return rv;
}

// ---- kvr_test_ngtcp2_peer ----

kvr_test_ngtcp2_peer::kvr_test_ngtcp2_peer(kvr_test_net &net, const sockaddr_in &addr, kvr_test_ngtcp2_options opts)
    : net_(net), node_(net.add_endpoint(*this, addr)), opts_(std::move(opts)), rng_(opts_.seed),
      tls_(std::make_unique<tls_ctx>()) {
    token_secret_.resize(32);
    // Drawn from the seeded generator before any connection uses it. The secret signs both Retry
    // and regular tokens, so a token from this peer is good for its later connections.
    fill_random(rng_, token_secret_.data(), token_secret_.size());
    if (gnutls_certificate_allocate_credentials(&tls_->cred) != 0) {
        // Failures are stored, not thrown. connect and accept check for an empty setup_error_
        // before they use the credentials.
        setup_error_ = "gnutls_certificate_allocate_credentials failed";
        return;
    }
    if (opts_.role == kvr_test_ngtcp2_role::server) {
        const std::string cert = fixture(opts_.cert_file, "server-chain.pem");
        const std::string key = fixture(opts_.key_file, "server.key");
        int rv = gnutls_certificate_set_x509_key_file(tls_->cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
        if (rv != 0) {
            setup_error_ = "loading " + cert + ": " + gnutls_strerror(rv);
            return;
        }
        // Made once for the peer and shared by its connections. The order of the two calls matters
        // only for which error is reported.
        if ((rv = gnutls_session_ticket_key_generate(&tls_->ticket_key)) != 0 ||
            (rv = gnutls_anti_replay_init(&tls_->anti_replay)) != 0) {
            setup_error_ = std::string("ticket setup: ") + gnutls_strerror(rv);
            return;
        }
        gnutls_anti_replay_set_add_function(tls_->anti_replay, anti_replay_accept);
    } else if (opts_.verify_peer) {
        const std::string ca = fixture(opts_.ca_file, "ca.pem");
        const int rv = gnutls_certificate_set_x509_trust_file(tls_->cred, ca.c_str(), GNUTLS_X509_FMT_PEM);
        // The call returns how many certificates it loaded, so zero is a failure too: without a
        // trusted root no server could be verified.
        if (rv <= 0) {
            setup_error_ = "loading " + ca + ": " + (rv < 0 ? gnutls_strerror(rv) : "no certificate");
        }
    }
}

kvr_test_ngtcp2_peer::~kvr_test_ngtcp2_peer() = default;

kvr_test_rng &kvr_test_ngtcp2_peer::rng_for_conns() { return rng_; }

int kvr_test_ngtcp2_peer::connect(const sockaddr_in &server) {
    // Refused for the server role and after a failed setup.
    if (opts_.role != kvr_test_ngtcp2_role::client || !setup_error_.empty()) {
        return NGTCP2_ERR_INVALID_STATE;
    }
    auto p = std::make_unique<kvr_test_ngtcp2_conn::impl>(this, false, opts_.version);
    p->local = address();
    p->remote = server;
    if (opts_.resume) {
        // Must be filled before make_settings, which points the settings at these bytes.
        p->settings_token = opts_.resume->token;
    }
    const ngtcp2_cid dcid = random_cid(rng_, opts_.initial_dcid_len);
    const ngtcp2_cid scid = random_cid(rng_, opts_.scid_len);
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&p->local), sizeof(p->local)},
                     {reinterpret_cast<sockaddr *>(&p->remote), sizeof(p->remote)},
                     nullptr};
    const ngtcp2_callbacks cbs = kvr_test_ngtcp2_conn::impl::callbacks(false);
    const ngtcp2_settings settings = p->make_settings();
    ngtcp2_transport_params params;
    p->fill_params(params);
    // The raw pointer passed as user data stays valid when the owner is moved into conns_ below,
    // as the object itself does not move.
    int rv = ngtcp2_conn_client_new(&p->conn, &dcid, &scid, &path, opts_.version, &cbs, &settings, &params, nullptr,
                                    p.get());
    if (rv != 0) {
        return rv;
    }
    // Comes after the ngtcp2 connection is made, because the TLS session is handed to it. On
    // failure the local owner frees both.
    if (p->setup_tls() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The remembered limits let the client open streams and send data before the server's real
    // parameters arrive. If they do not decode they are not set.
    if (opts_.resume && opts_.early_data && !opts_.resume->transport_params.empty()) {
        ngtcp2_transport_params early;
        const auto &tp = opts_.resume->transport_params;
        if (ngtcp2_decode_transport_params(&early, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, tp.data(),
                                           tp.size()) == 0) {
            ngtcp2_conn_set_early_remote_transport_params(p->conn, &early);
        }
    }
    p->first_scid = cid_bytes(scid);
    p->cids.push_back(p->first_scid);
    conns_.push_back(std::make_unique<kvr_test_ngtcp2_conn>(std::move(p)));
    // Makes the timer due now, so the first packet leaves in the next network step and not inside
    // this call.
    flush_at_ = net_.now();
    return 0;
}

// Frees the connections without a close packet, so the peer sees them go silent as after a crash.
// Pointers that connections were known by are invalid afterwards.
void kvr_test_ngtcp2_peer::discard_conns() { conns_.clear(); }

kvr_test_ngtcp2_conn *kvr_test_ngtcp2_peer::route(std::span<const uint8_t> data, const sockaddr_in &from) {
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its connection ID, so our own length must be
    // given. It is also why each ID of this peer has the same length.
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), opts_.scid_len) != 0) {
        return nullptr;
    }
    const std::vector<uint8_t> dcid(vc.dcid, vc.dcid + vc.dcidlen);
    // Newest first, so that where several could match, as with empty IDs, the latest connection
    // gets the datagram.
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
        auto &c = (*it)->internals();
        if (!dcid.empty() && std::find(c.cids.begin(), c.cids.end(), dcid) != c.cids.end()) {
            return it->get();
        }
        // With empty IDs only the address is left. A server compares the sender's address and
        // port; a client takes its newest connection, so its server may change address.
        if (dcid.empty() && opts_.scid_len == 0 &&
            (opts_.role == kvr_test_ngtcp2_role::client ||
             (c.remote.sin_port == from.sin_port && c.remote.sin_addr.s_addr == from.sin_addr.s_addr))) {
            return it->get();
        }
    }
    return nullptr;
}

void kvr_test_ngtcp2_peer::accept(std::span<const uint8_t> data, const sockaddr_in &from) {
    ngtcp2_version_cid vc;
    const int vrv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), opts_.scid_len);
    const bool listed =
        vrv == 0 && std::find(opts_.server_versions.begin(), opts_.server_versions.end(), vc.version) !=
                        opts_.server_versions.end();
    // Version 0 is left out because it stands for a Version Negotiation packet or a short header,
    // and neither may be answered with Version Negotiation.
    if (vrv == NGTCP2_ERR_VERSION_NEGOTIATION || (vrv == 0 && vc.version != 0 && !listed)) {
        // Only a datagram the size of a client's first flight earns an answer.
        if (data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
            datagrams_dropped++;
            return;
        }
        std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
        const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
            buf.data(), buf.size(), static_cast<uint8_t>(rng_.next()), vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
            opts_.server_versions.data(), opts_.server_versions.size());
        if (n > 0) {
            version_negotiations_sent++;
            net_.send(node_, kvr_test_sa(from), sizeof(from), {buf.data(), static_cast<size_t>(n)});
        }
        return;
    }
    ngtcp2_pkt_hd hd;
    // Takes only a packet that can begin a connection; stray packets of forgotten connections end
    // here.
    if (vrv != 0 || ngtcp2_accept(&hd, data.data(), data.size()) != 0) {
        datagrams_dropped++;
        return;
    }
    const ngtcp2_tstamp ts = us_to_ns(net_.now());
    const auto *sa = reinterpret_cast<const sockaddr *>(&from);
    ngtcp2_cid odcid;
    bool by_retry = false;
    bool by_token = false;
    if (hd.token.len > 0) {
        // The first byte tells the two token kinds apart. A token of another kind matches neither
        // branch and is treated as if none had been sent.
        if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            // Checks the address, version, age and the ID the Retry gave out. On success it also
            // returns the client's first destination ID, which this server kept nowhere else.
            if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                                 token_secret_.size(), hd.version, sa, sizeof(from), &hd.dcid,
                                                 opts_.token_timeout_us * ns_per_us, ts) != 0) {
                // A Retry token that does not check out ends the attempt.
                invalid_tokens++;
                std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
                const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
                    buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
                if (n > 0) {
                    net_.send(node_, sa, sizeof(from), {buf.data(), static_cast<size_t>(n)});
                }
                return;
            }
            by_retry = true;
        } else if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
            by_token = ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, token_secret_.data(),
                                                          token_secret_.size(), sa, sizeof(from),
                                                          opts_.token_timeout_us * ns_per_us, ts) == 0;
            // Unlike a bad Retry token this does not end the attempt. The client only counts as
            // unvalidated and may be sent a Retry below.
            if (!by_token) {
                invalid_tokens++;
            }
        }
    }
    if (opts_.retry && !by_retry && !by_token) {
        // Only an Initial may be answered with a Retry, not for example a 0-RTT packet that came
        // first.
        if (hd.type != NGTCP2_PKT_INITIAL) {
            datagrams_dropped++;
            return;
        }
        // The client uses this ID as its next destination, and QUIC requires at least 8 bytes
        // there, even if our own IDs are shorter.
        const ngtcp2_cid retry_scid = random_cid(rng_, std::max<size_t>(opts_.scid_len, 8));
        uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const ngtcp2_ssize tokenlen =
            ngtcp2_crypto_generate_retry_token(token, token_secret_.data(), token_secret_.size(), hd.version, sa,
                                               sizeof(from), &retry_scid, &hd.dcid, ts);
        std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
        const ngtcp2_ssize n =
            tokenlen < 0 ? -1
                         : ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid,
                                                     &hd.dcid, token, static_cast<size_t>(tokenlen));
        if (n > 0) {
            retries_sent++;
            net_.send(node_, sa, sizeof(from), {buf.data(), static_cast<size_t>(n)});
        }
        return;
    }

    auto p = std::make_unique<kvr_test_ngtcp2_conn::impl>(this, true, hd.version);
    p->local = address();
    p->remote = from;
    p->retry_count = by_retry ? 1 : 0;
    p->by_regular_token = by_token;
    if (by_retry || by_token) {
        p->settings_token.assign(hd.token.base, hd.token.base + hd.token.len);
    }
    const ngtcp2_cid scid = random_cid(rng_, opts_.scid_len);
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&p->local), sizeof(p->local)},
                     {reinterpret_cast<sockaddr *>(&p->remote), sizeof(p->remote)},
                     nullptr};
    const ngtcp2_callbacks cbs = kvr_test_ngtcp2_conn::impl::callbacks(true);
    const ngtcp2_settings settings = p->make_settings();
    ngtcp2_transport_params params;
    p->fill_params(params);
    // The client checks these against what it saw. If it first sent to A and the Retry gave B, the
    // packet now carries B: the original ID is A, from the token, and the Retry ID is B.
    params.original_dcid = by_retry ? odcid : hd.dcid;
    if (by_retry) {
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    fill_random(rng_, params.stateless_reset_token, sizeof(params.stateless_reset_token));
    if (ngtcp2_conn_server_new(&p->conn, &hd.scid, &scid, &path, hd.version, &cbs, &settings, &params, nullptr,
                               p.get()) != 0 ||
        p->setup_tls() != 0) {
        datagrams_dropped++;
        return;
    }
    p->first_scid = cid_bytes(scid);
    // The client goes on using this ID until it has learned ours, so both must route here.
    // Otherwise its repeated Initials would start more connections.
    p->cids.push_back(cid_bytes(hd.dcid));
    p->cids.push_back(p->first_scid);
    conns_.push_back(std::make_unique<kvr_test_ngtcp2_conn>(std::move(p)));
    // The datagram that opened the connection holds the ClientHello, so it must be read now; only
    // then has the server something to answer.
    conns_.back()->internals().read(data, from, address());
}

void kvr_test_ngtcp2_peer::deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len,
                                   const sockaddr *peer, socklen_t peer_len, kvr_usec_t) {
    // The addresses are copied as IPv4 below, so anything shorter or of another family is counted
    // and dropped first.
    if (peer_len < sizeof(sockaddr_in) || local_len < sizeof(sockaddr_in) || peer->sa_family != AF_INET) {
        datagrams_dropped++;
        return;
    }
    sockaddr_in from, to;
    std::memcpy(&from, peer, sizeof(from));
    std::memcpy(&to, local, sizeof(to));
    // Known connections come first; only a datagram that matches none may open a new one, and only
    // on a server whose setup worked.
    if (auto *c = route(data, from)) {
        c->internals().read(data, from, to);
        return;
    }
    if (opts_.role == kvr_test_ngtcp2_role::server && setup_error_.empty()) {
        accept(data, from);
        return;
    }
    datagrams_dropped++;
}

// Writing waits until all datagrams of this step were read, so one ACK can cover several packets.
void kvr_test_ngtcp2_peer::deliveries_done() { flush_all(); }

void kvr_test_ngtcp2_peer::flush_all() {
    // Cleared before the loop because a flush that reaches its packet limit sets it again.
    // Clearing it afterwards would lose that request and leave data unsent.
    flush_at_.reset();
    for (auto &c : conns_) {
        c->internals().flush();
    }
}

std::optional<kvr_usec_t> kvr_test_ngtcp2_peer::timer_deadline() const {
    std::optional<kvr_usec_t> at = flush_at_;
    for (const auto &c : conns_) {
        const auto &p = c->internals();
        if (!p.active()) {
            continue;
        }
        const ngtcp2_tstamp e = ngtcp2_conn_get_expiry(p.conn);
        // ngtcp2 uses this value for no timer. Converted, it would look like a real but very
        // distant deadline.
        if (e == UINT64_MAX) {
            continue;
        }
        // Rounds up: an expiry at 1,500,001 ns gives 1,501 us. Rounded down to 1,500, the timer
        // would fire before ngtcp2 has work, and be due again at once.
        const kvr_usec_t us = (e + ns_per_us - 1) / ns_per_us;
        if (!at || us < *at) {
            at = us;
        }
    }
    return at;
}

void kvr_test_ngtcp2_peer::on_timer(kvr_usec_t now) {
    const ngtcp2_tstamp ts = us_to_ns(now);
    for (auto &c : conns_) {
        auto &p = c->internals();
        // The timer is shared by the connections and by want_flush, so those whose own expiry has
        // not come are passed over.
        if (!p.active() || ngtcp2_conn_get_expiry(p.conn) > ts) {
            continue;
        }
        const int rv = ngtcp2_conn_handle_expiry(p.conn, ts);
        if (rv != 0) {
            p.fail(rv);
        }
    }
    // Flushes all connections, not only the expired ones, because the wake-up may have come from
    // want_flush alone. Expiry is handled first, so probes and repeated data go out in this flush.
    flush_all();
}
