// An independent QUIC peer for interop tests: one libngtcp2 endpoint (GnuTLS
// for TLS) sitting on the in-memory test network as a kvr_test_endpoint, in
// the client or the server role. Everything runs on the virtual clock and
// ngtcp2's randomness (CIDs, packet-number skips, tokens, PATH_CHALLENGE)
// comes from a seeded generator. GnuTLS keeps its own randomness and wall
// clock (TLS randoms, key shares, ticket ages), so handshake bytes differ
// between runs and an ECDSA signature may be a byte longer or shorter. As
// ngtcp2 paces by bytes, such a byte moves later sends by microseconds: runs
// with the same seeds agree on outcomes, not on an exact trace.
//
// This header names no ngtcp2 or GnuTLS type, so a test that also includes
// the TLS library's headers can use it.
//
// Use:
//   kvr_test_ngtcp2_options so; so.role = kvr_test_ngtcp2_role::server; so.echo = true;
//   kvr_test_ngtcp2_peer server(net, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), so);
//   kvr_test_ngtcp2_peer client(net, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), {});
//   client.connect(server.address());
//   net.run_until([&] { return client.conn()->handshake_confirmed(); }, limit);
//
// Application calls (write, open, close...) take effect at the next network
// step: they ask for a timer at the current time, so one step sends what a
// test queued right after connect() in the same first flight (0-RTT).
#ifndef KVR_TESTS_SUPPORT_NGTCP2_TEST_NGTCP2_PEER_H
#define KVR_TESTS_SUPPORT_NGTCP2_TEST_NGTCP2_PEER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/kvr_test_net.h"

inline constexpr uint32_t KVR_TEST_QUIC_V1 = 0x00000001u;
inline constexpr uint32_t KVR_TEST_QUIC_DRAFT29 = 0xff00001du;

enum class kvr_test_ngtcp2_role : uint8_t { client, server };

// What a client keeps from a connection to resume the next one: the TLS
// session (with its ticket), the server's transport parameters for 0-RTT, and
// the last NEW_TOKEN, each empty until received.
struct kvr_test_ngtcp2_session {
    std::vector<uint8_t> tls_session;
    std::vector<uint8_t> transport_params;  // encoded as the server sent them
    std::vector<uint8_t> token;
    bool resumable() const { return !tls_session.empty() && !transport_params.empty(); }
};

// The peer's transport parameters as ngtcp2 decoded them (times in microseconds).
struct kvr_test_ngtcp2_transport_params {
    uint64_t initial_max_data = 0;
    uint64_t initial_max_stream_data_bidi_local = 0;
    uint64_t initial_max_stream_data_bidi_remote = 0;
    uint64_t initial_max_stream_data_uni = 0;
    uint64_t initial_max_streams_bidi = 0;
    uint64_t initial_max_streams_uni = 0;
    uint64_t max_idle_timeout_us = 0;
    uint64_t max_udp_payload_size = 0;
    uint64_t active_connection_id_limit = 0;
    uint64_t ack_delay_exponent = 0;
    uint64_t max_ack_delay_us = 0;
    uint64_t max_datagram_frame_size = 0;
    bool disable_active_migration = false;
    bool grease_quic_bit = false;
    bool stateless_reset_token_present = false;
    std::vector<uint8_t> original_dcid;
    std::vector<uint8_t> initial_scid;
    std::optional<std::vector<uint8_t>> retry_scid;
    std::optional<uint32_t> chosen_version;  // version_information, when present
    std::vector<uint32_t> available_versions;
};

struct kvr_test_ngtcp2_options {
    kvr_test_ngtcp2_role role = kvr_test_ngtcp2_role::client;
    // Client: the version of the first Initial. Server: versions accepted;
    // an Initial of any other version is answered with Version Negotiation.
    uint32_t version = KVR_TEST_QUIC_V1;
    std::vector<uint32_t> server_versions = {KVR_TEST_QUIC_V1, KVR_TEST_QUIC_DRAFT29};
    // Client after a Version Negotiation: the version of the first attempt.
    uint32_t original_version = 0;
    std::string alpn = "kvr-test";
    size_t scid_len = 18;          // 0 to 20
    size_t initial_dcid_len = 18;  // client: the random DCID of the first Initial
    uint64_t seed = 1;

    // TLS. Empty files mean the committed test fixtures (tests/tls/data).
    std::string priority;  // GnuTLS priority string; empty: AES-GCM and ChaCha20
    std::string cert_file;  // server: chain (leaf first), default server-chain.pem
    std::string key_file;   // server: default server.key
    std::string ca_file;    // client: trust root, default ca.pem
    bool verify_peer = true;  // client: check the chain and server_name
    std::string server_name = "test.kavri.example";

    // Server.
    bool retry = false;           // Retry every Initial without a valid token
    bool send_new_token = false;  // NEW_TOKEN after the handshake; a valid one skips Retry
    uint64_t token_timeout_us = 10000000;
    bool echo = false;  // echo every peer-opened bidirectional stream, FIN included
    bool accept_early_data = true;  // off: resumption still works, 0-RTT is refused

    // Client resumption: TLS session, 0-RTT parameters and token of an earlier connection.
    std::optional<kvr_test_ngtcp2_session> resume;
    bool early_data = true;  // with resume: open 0-RTT when the ticket allows it

    // Our transport parameters.
    uint64_t initial_max_data = 1u << 20;
    uint64_t initial_max_stream_data_bidi_local = 256u << 10;
    uint64_t initial_max_stream_data_bidi_remote = 256u << 10;
    uint64_t initial_max_stream_data_uni = 256u << 10;
    uint64_t initial_max_streams_bidi = 100;
    uint64_t initial_max_streams_uni = 100;
    uint64_t max_datagram_frame_size = 0;  // 0: no DATAGRAM support
    uint64_t max_idle_timeout_us = 30000000;
    uint64_t active_connection_id_limit = 0;  // 0: ngtcp2's default
    // Give flow-control credit back as soon as data is received (streams are
    // read at once). Off: windows stay at their initial values.
    bool auto_extend_flow_control = true;

    size_t max_tx_udp_payload_size = 0;  // 0: ngtcp2's default
    bool pmtud = false;
    bool keep_stream_data = true;  // off: count received bytes only
    bool log = false;              // ngtcp2's debug lines on stderr
};

// The GnuTLS priority string that allows only ChaCha20-Poly1305.
std::string kvr_test_ngtcp2_chacha20_priority();

struct kvr_test_ngtcp2_stream {
    int64_t id = 0;
    std::vector<uint8_t> received;  // in order (when keep_stream_data)
    uint64_t received_bytes = 0;
    uint64_t early_bytes = 0;  // received in 0-RTT
    bool fin_received = false;
    std::optional<uint64_t> reset_code;  // RESET_STREAM from the peer
    uint64_t reset_final_size = 0;
    uint64_t queued_bytes = 0;  // written by the application (or echoed)
    uint64_t acked_bytes = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool closed = false;
    std::optional<uint64_t> close_code;  // error code of an abrupt close
};

struct kvr_test_ngtcp2_close_info {
    bool application = false;
    uint64_t code = 0;
    uint64_t frame_type = 0;
    std::string reason;
};

enum class kvr_test_ngtcp2_state : uint8_t {
    handshaking,
    established,  // handshake completed
    closing,      // we sent CONNECTION_CLOSE
    draining,     // the peer sent CONNECTION_CLOSE
    failed,       // ended without a close exchange (VN, idle, timeout, dropped)
};

class kvr_test_ngtcp2_peer;

// One connection of a peer. Stream and datagram calls return 0 or a negative
// ngtcp2 error code (see error_name).
class kvr_test_ngtcp2_conn {
  public:
    struct impl;
    explicit kvr_test_ngtcp2_conn(std::unique_ptr<impl> p);
    ~kvr_test_ngtcp2_conn();
    kvr_test_ngtcp2_conn(const kvr_test_ngtcp2_conn &) = delete;
    kvr_test_ngtcp2_conn &operator=(const kvr_test_ngtcp2_conn &) = delete;

    // ---- Outcome ----
    kvr_test_ngtcp2_state state() const;
    bool handshake_completed() const;
    bool handshake_confirmed() const;
    uint32_t negotiated_version() const;
    std::string alpn() const;    // negotiated ALPN
    std::string cipher() const;  // GnuTLS name of the negotiated AEAD, e.g. "CHACHA20-POLY1305"
    bool tls_resumed() const;
    // Client: Retry packets taken. Server: the connection was made from a valid Retry token.
    uint32_t retries() const;
    bool validated_by_token() const;  // server: a NEW_TOKEN token skipped Retry
    // Client: versions of a Version Negotiation packet taken (the attempt ended).
    const std::vector<uint32_t> &version_negotiation() const;
    // Server: extension types of the client's (last) ClientHello, in order;
    // e.g. 0x39 or, under draft-29, 0xffa5 for the transport parameters.
    const std::vector<uint16_t> &client_hello_extensions() const;
    // 0-RTT. Client: early keys were installed (attempted) and the server
    // accepted or refused. Server: the TLS layer accepted early data.
    bool early_data_attempted() const;
    bool early_data_accepted() const;
    bool early_data_rejected() const;
    // Client after a refusal: the streams opened before it (old id -> new id),
    // reopened and resent in 1-RTT.
    const std::map<int64_t, int64_t> &resent_streams() const;
    // Key updates done (started by either side); each is counted once both
    // sides have moved to the new keys.
    uint32_t key_updates() const;
    std::optional<kvr_test_ngtcp2_transport_params> peer_transport_params() const;
    // Ours as sent (a server's carry original_dcid and, after a Retry, retry_scid).
    std::optional<kvr_test_ngtcp2_transport_params> local_transport_params() const;
    // CONNECTION_CLOSE received from the peer / sent by us.
    const std::optional<kvr_test_ngtcp2_close_info> &peer_close() const;
    const std::optional<kvr_test_ngtcp2_close_info> &local_close() const;
    // The first fatal ngtcp2 error (0 if none) and the TLS alert we raised.
    int last_error() const;
    uint8_t tls_alert() const;
    // Client: session state for a later connection; resumable() once a ticket arrived.
    const kvr_test_ngtcp2_session &session() const;
    std::vector<uint8_t> scid() const;  // our first source CID (the one in initial_source_connection_id)
    std::vector<uint8_t> dcid() const;  // current destination CID
    uint64_t packets_sent() const;
    uint64_t packets_received() const;
    uint64_t bytes_sent() const;

    // ---- Streams ----
    // The new stream id, or a negative error (e.g. stream limit).
    int64_t open_bidi();
    int64_t open_uni();
    // Queues bytes (and FIN); sent as flow and congestion control allow.
    int write(int64_t stream_id, std::span<const uint8_t> data, bool fin = false);
    int write(int64_t stream_id, std::string_view data, bool fin = false);
    int reset_stream(int64_t stream_id, uint64_t app_error_code);  // RESET_STREAM
    // STOP_SENDING. ngtcp2 0.12 reports no STOP_SENDING it receives; it
    // answers with RESET_STREAM of the same code, which is what a peer sees.
    int stop_sending(int64_t stream_id, uint64_t app_error_code);
    // Gives `bytes` of credit on the stream and the connection (when
    // auto_extend_flow_control is off).
    int extend_flow_control(int64_t stream_id, uint64_t bytes);
    const kvr_test_ngtcp2_stream *stream(int64_t stream_id) const;
    const std::map<int64_t, kvr_test_ngtcp2_stream> &streams() const;
    // Every stream's FIN queued and acknowledged (or the stream reset).
    bool all_sent_acked() const;

    // ---- Datagrams ----
    int send_datagram(std::span<const uint8_t> data);
    const std::vector<std::vector<uint8_t>> &datagrams() const;  // received
    uint64_t datagrams_acked() const;
    uint64_t datagrams_lost() const;
    uint64_t datagrams_refused() const;  // too large, or the peer has no DATAGRAM support

    // ---- Control ----
    // CONNECTION_CLOSE with an application (0x1d) or transport (0x1c) code.
    int close(uint64_t code, bool application = true, std::string_view reason = {});
    // 0, or an error while the previous update is unconfirmed or keys are not ready.
    int initiate_key_update();

    impl &internals() { return *p_; }
    const impl &internals() const { return *p_; }

  private:
    std::unique_ptr<impl> p_;
};

class kvr_test_ngtcp2_peer : public kvr_test_endpoint {
  public:
    kvr_test_ngtcp2_peer(kvr_test_net &net, const sockaddr_in &addr, kvr_test_ngtcp2_options opts);
    ~kvr_test_ngtcp2_peer() override;
    kvr_test_ngtcp2_peer(const kvr_test_ngtcp2_peer &) = delete;
    kvr_test_ngtcp2_peer &operator=(const kvr_test_ngtcp2_peer &) = delete;

    // Empty when the TLS credentials loaded; otherwise what failed.
    const std::string &setup_error() const { return setup_error_; }
    kvr_test_ngtcp2_options &options() { return opts_; }

    // Client: starts a new connection (the previous ones stay until discarded).
    int connect(const sockaddr_in &server);
    // The newest connection (nullptr before the first); all of them in order.
    kvr_test_ngtcp2_conn *conn() { return conns_.empty() ? nullptr : conns_.back().get(); }
    kvr_test_ngtcp2_conn *conn(size_t i) { return i < conns_.size() ? conns_[i].get() : nullptr; }
    size_t conn_count() const { return conns_.size(); }
    // Drops every connection without a word to the peer.
    void discard_conns();

    kvr_test_net &net() { return net_; }
    // The seeded generator behind ngtcp2's randomness and our CIDs and tokens.
    kvr_test_rng &rng_for_conns();
    kvr_test_net::node_id node() const { return node_; }
    const sockaddr_in &address() const { return net_.address(node_); }

    // Server counters.
    uint64_t retries_sent = 0;
    uint64_t version_negotiations_sent = 0;
    uint64_t invalid_tokens = 0;
    uint64_t datagrams_dropped = 0;  // matched no connection and started none

    // kvr_test_endpoint
    void deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len, const sockaddr *peer,
                 socklen_t peer_len, kvr_usec_t recv_time) override;
    void deliveries_done() override;
    std::optional<kvr_usec_t> timer_deadline() const override;
    void on_timer(kvr_usec_t now) override;

    struct tls_ctx;

  private:
    friend struct kvr_test_ngtcp2_conn::impl;
    kvr_test_ngtcp2_conn *route(std::span<const uint8_t> data, const sockaddr_in &from);
    void accept(std::span<const uint8_t> data, const sockaddr_in &from);
    void flush_all();

    kvr_test_net &net_;
    kvr_test_net::node_id node_;
    kvr_test_ngtcp2_options opts_;
    kvr_test_rng rng_;
    std::unique_ptr<tls_ctx> tls_;
    std::string setup_error_;
    std::vector<std::unique_ptr<kvr_test_ngtcp2_conn>> conns_;
    std::vector<uint8_t> token_secret_;
    std::optional<kvr_usec_t> flush_at_;
};

// "NGTCP2_ERR_..." text for a negative code.
std::string kvr_test_ngtcp2_error_name(int code);

#endif
