// Puts an engine on the test network: the engine's socket writes go into the
// network, datagrams the network delivers go into the engine, and the timer
// the engine asks for runs its main loop at that virtual time.
//
// Use: one port per engine; pass the port as the engine's user_data, as the
// user_data of kvr_connect (client) and keep it as the connection user data
// (server connections inherit it from the datagram that created them), since
// the socket callbacks find their port through it.
#ifndef KVR_TESTS_SUPPORT_TEST_ENGINE_PORT_H
#define KVR_TESTS_SUPPORT_TEST_ENGINE_PORT_H

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>

#include <kavri/kavri_typedef.h>

#include "tests/support/kvr_test_net.h"

// The three engine entry points the port drives; function pointers so the
// port does not depend on the engine being linked.
struct kvr_test_engine_ops {
    kvr_int_t (*packet_process)(kvr_engine_t *engine, const unsigned char *buf, size_t size, const sockaddr *local,
                                socklen_t local_len, const sockaddr *peer, socklen_t peer_len, kvr_usec_t recv_time,
                                void *user_data);
    void (*finish_recv)(kvr_engine_t *engine);
    void (*main_logic)(kvr_engine_t *engine);
};

class kvr_test_engine_port : public kvr_test_endpoint {
  public:
    kvr_test_engine_port(kvr_test_net &net, const sockaddr_in &addr, const kvr_test_engine_ops &ops);
    ~kvr_test_engine_port() override;
    kvr_test_engine_port(const kvr_test_engine_port &) = delete;
    kvr_test_engine_port &operator=(const kvr_test_engine_port &) = delete;

    // The live port that user_data names, or nullptr (a test failure is recorded).
    static kvr_test_engine_port *from(void *user_data);

    void attach(kvr_engine_t *engine) { engine_ = engine; }
    kvr_engine_t *engine() const { return engine_; }
    kvr_test_net::node_id node() const { return node_; }
    const sockaddr_in &address() const { return net_.address(node_); }
    // The source address of write_socket_ex for a path (default: the first address).
    void set_path_source(uint64_t path_id, const sockaddr_in &addr) { path_src_[path_id] = addr; }

    // kvr_test_endpoint
    void deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len, const sockaddr *peer,
                 socklen_t peer_len, kvr_usec_t recv_time) override;
    void deliveries_done() override;
    std::optional<kvr_usec_t> timer_deadline() const override { return timer_.deadline(); }
    void on_timer(kvr_usec_t now) override;

    // Engine callbacks (kvr_engine_callback_t); user_data is the port.
    static void set_event_timer(kvr_usec_t wake_after, void *user_data);
    // Transport callbacks (kvr_transport_callbacks_t); user_data is the port.
    // Results follow a UDP socket: the size (or the count for batches), -2 when blocked.
    static ssize_t write_socket(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                void *user_data);
    static ssize_t write_socket_ex(uint64_t path_id, const unsigned char *buf, size_t size, const sockaddr *peer,
                                   socklen_t peer_len, void *user_data);
    static ssize_t write_mmsg(const struct iovec *msgs, unsigned int count, const sockaddr *peer, socklen_t peer_len,
                              void *user_data);
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *msgs, unsigned int count, const sockaddr *peer,
                                 socklen_t peer_len, void *user_data);
    static ssize_t stateless_reset(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                   const sockaddr *local, socklen_t local_len, void *user_data);

    // What the engine did, for tests to check.
    uint64_t timer_requests = 0;
    kvr_usec_t last_wake_after = 0;
    uint64_t packets_processed = 0;
    uint64_t packet_errors = 0;  // packet_process results other than 0
    kvr_int_t last_packet_result = 0;
    // Sees every datagram the engine writes, before the network takes it.
    std::function<void(std::span<const uint8_t>)> on_write;

  private:
    bool attached() const;
    ssize_t write_from(const sockaddr_in &src, const unsigned char *buf, size_t size, const sockaddr *peer,
                       socklen_t peer_len);
    ssize_t write_batch(const sockaddr_in &src, const struct iovec *msgs, unsigned int count, const sockaddr *peer,
                        socklen_t peer_len);
    const sockaddr_in &path_source(uint64_t path_id) const;

    kvr_test_net &net_;
    kvr_test_net::node_id node_;
    kvr_test_engine_ops ops_;
    kvr_engine_t *engine_ = nullptr;
    kvr_test_timer timer_;
    std::map<uint64_t, sockaddr_in> path_src_;
};

// The engine's own entry points and callback tables; available once the
// engine's public interface exists (define KVR_TEST_HAVE_ENGINE).
#ifdef KVR_TEST_HAVE_ENGINE
#include <kavri/kavri.h>

inline kvr_test_engine_ops kvr_test_engine_default_ops() {
    kvr_test_engine_ops ops;
    ops.packet_process = [](kvr_engine_t *engine, const unsigned char *buf, size_t size, const sockaddr *local,
                            socklen_t local_len, const sockaddr *peer, socklen_t peer_len, kvr_usec_t recv_time,
                            void *user_data) -> kvr_int_t {
        return kvr_engine_packet_process(engine, buf, size, local, local_len, peer, peer_len, recv_time, user_data);
    };
    ops.finish_recv = [](kvr_engine_t *engine) { kvr_engine_finish_recv(engine); };
    ops.main_logic = [](kvr_engine_t *engine) { kvr_engine_main_logic(engine); };
    return ops;
}

// Fills the slots the port serves; the rest are left as they are. `batch`
// adds the write_mmsg forms, `per_path` the _ex forms the engine then prefers.
inline void kvr_test_engine_fill_callbacks(kvr_engine_callback_t *engine_cbs, kvr_transport_callbacks_t *transport_cbs,
                                           bool batch = false, bool per_path = false) {
    engine_cbs->set_event_timer = &kvr_test_engine_port::set_event_timer;
    engine_cbs->monotonic_ts = &kvr_test_clock::monotonic_ts;
    engine_cbs->realtime_ts = &kvr_test_clock::realtime_ts;
    transport_cbs->write_socket = &kvr_test_engine_port::write_socket;
    if (per_path) {
        transport_cbs->write_socket_ex = &kvr_test_engine_port::write_socket_ex;
    }
    transport_cbs->stateless_reset = &kvr_test_engine_port::stateless_reset;
    transport_cbs->conn_send_packet_before_accept = &kvr_test_engine_port::write_socket;
    if (batch) {
        transport_cbs->write_mmsg = &kvr_test_engine_port::write_mmsg;
        if (per_path) {
            transport_cbs->write_mmsg_ex = &kvr_test_engine_port::write_mmsg_ex;
        }
    }
}
#endif

#endif
