/*
 * Connects an engine to the in-memory network in both directions. Datagrams and timer expiries
 * from the network become engine calls through ops_, while the engine's static write and timer
 * callbacks turn their user data back into a port and send or arm the timer there. A list of live
 * ports guards that conversion. The port joins the network on construction, but an engine must be
 * attached before anything is delivered to it.
 */
#include "tests/support/kvr_test_engine_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Live ports, so a callback handed some other user data fails the test
// instead of writing through a wrong pointer.
std::vector<kvr_test_engine_port *> &live_ports() {
    static std::vector<kvr_test_engine_port *> ports;
    return ports;
}

}  // namespace

kvr_test_engine_port::kvr_test_engine_port(kvr_test_net &net, const sockaddr_in &addr,
                                           const kvr_test_engine_ops &ops)
    : net_(net), node_(net.add_endpoint(*this, addr)), ops_(ops) {
    live_ports().push_back(this);
}

// Once off the list, a late callback carrying this address fails the test in from().
kvr_test_engine_port::~kvr_test_engine_port() { std::erase(live_ports(), this); }

kvr_test_engine_port *kvr_test_engine_port::from(void *user_data) {
    const auto &ports = live_ports();
    // Compares addresses only, so a stale or foreign pointer is never dereferenced. The user data
    // must be the port pointer itself.
    if (std::find(ports.begin(), ports.end(), user_data) == ports.end()) {
        ADD_FAILURE() << "engine callback user_data " << user_data
                      << " is no test engine port; give the port as engine and connection user data";
        return nullptr;
    }
    return static_cast<kvr_test_engine_port *>(user_data);
}

bool kvr_test_engine_port::attached() const {
    if (engine_ == nullptr) {
        ADD_FAILURE() << "test engine port used before attach()";
        return false;
    }
    return true;
}

void kvr_test_engine_port::deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len,
                                   const sockaddr *peer, socklen_t peer_len, kvr_usec_t recv_time) {
    if (!attached()) {
        return;
    }
    packets_processed++;
    // Passes this port as user data, so that callbacks given it can be resolved by from(). A
    // non-zero result counts as an error, but the packet stays included in packets_processed.
    last_packet_result =
        ops_.packet_process(engine_, data.data(), data.size(), local, local_len, peer, peer_len, recv_time, this);
    if (last_packet_result != 0) {
        packet_errors++;
    }
}

void kvr_test_engine_port::deliveries_done() {
    // Kept apart from deliver(), so several datagrams can be handed over before the engine
    // finishes receiving once.
    if (attached()) {
        ops_.finish_recv(engine_);
    }
}

void kvr_test_engine_port::on_timer(kvr_usec_t) {
    // The request is spent; the run asks again for the next one.
    timer_.clear();
    // Clearing the timer after this call instead would wipe out a request that the engine made
    // through set_event_timer while running.
    if (attached()) {
        ops_.main_logic(engine_);
    }
}

void kvr_test_engine_port::set_event_timer(kvr_usec_t wake_after, void *user_data) {
    auto *port = from(user_data);
    if (port == nullptr) {
        return;
    }
    port->timer_requests++;
    port->last_wake_after = wake_after;
    // wake_after is a delay, so it is combined with the network's current time, the same virtual
    // time that the timer runs on.
    port->timer_.arm_after(port->net_.now(), wake_after);
}

const sockaddr_in &kvr_test_engine_port::path_source(uint64_t path_id) const {
    // A path without an entry sends from the port's main address, so only additional source
    // addresses need registering.
    const auto it = path_src_.find(path_id);
    return it != path_src_.end() ? it->second : address();
}

ssize_t kvr_test_engine_port::write_from(const sockaddr_in &src, const unsigned char *buf, size_t size,
                                         const sockaddr *peer, socklen_t peer_len) {
    // Called before the network takes the datagram, so the hook also sees datagrams that send_from
    // then refuses.
    if (on_write) {
        on_write({buf, size});
    }
    return net_.send_from(kvr_test_sa(src), sizeof(src), peer, peer_len, {buf, size});
}

ssize_t kvr_test_engine_port::write_batch(const sockaddr_in &src, const struct iovec *msgs, unsigned int count,
                                          const sockaddr *peer, socklen_t peer_len) {
    unsigned int sent = 0;
    // If the third of five messages fails, the result is 2 and the last two are not tried. If the
    // first fails, its error is returned; a count of zero returns 0.
    for (; sent < count; sent++) {
        const ssize_t r = write_from(src, static_cast<const unsigned char *>(msgs[sent].iov_base), msgs[sent].iov_len,
                                     peer, peer_len);
        if (r < 0) {
            // Like sendmmsg: the count taken, or the error when none was.
            return sent == 0 ? r : static_cast<ssize_t>(sent);
        }
    }
    return static_cast<ssize_t>(sent);
}

ssize_t kvr_test_engine_port::write_socket(const unsigned char *buf, size_t size, const sockaddr *peer,
                                           socklen_t peer_len, void *user_data) {
    auto *port = from(user_data);
    // from() has already failed the test; the negative result only keeps the engine from counting
    // the data as written.
    if (port == nullptr) {
        return -1;
    }
    return port->write_from(port->address(), buf, size, peer, peer_len);
}

ssize_t kvr_test_engine_port::write_socket_ex(uint64_t path_id, const unsigned char *buf, size_t size,
                                              const sockaddr *peer, socklen_t peer_len, void *user_data) {
    auto *port = from(user_data);
    if (port == nullptr) {
        return -1;
    }
    // Differs from write_socket only in the source address, which is looked up by path.
    return port->write_from(port->path_source(path_id), buf, size, peer, peer_len);
}

ssize_t kvr_test_engine_port::write_mmsg(const struct iovec *msgs, unsigned int count, const sockaddr *peer,
                                         socklen_t peer_len, void *user_data) {
    auto *port = from(user_data);
    if (port == nullptr) {
        return -1;
    }
    return port->write_batch(port->address(), msgs, count, peer, peer_len);
}

ssize_t kvr_test_engine_port::write_mmsg_ex(uint64_t path_id, const struct iovec *msgs, unsigned int count,
                                            const sockaddr *peer, socklen_t peer_len, void *user_data) {
    auto *port = from(user_data);
    if (port == nullptr) {
        return -1;
    }
    return port->write_batch(port->path_source(path_id), msgs, count, peer, peer_len);
}

ssize_t kvr_test_engine_port::stateless_reset(const unsigned char *buf, size_t size, const sockaddr *peer,
                                              socklen_t peer_len, const sockaddr *local, socklen_t local_len,
                                              void *user_data) {
    auto *port = from(user_data);
    if (port == nullptr) {
        return -1;
    }
    // Without a local address the reset leaves from the port's own, like an ordinary write.
    if (local == nullptr) {
        return port->write_from(port->address(), buf, size, peer, peer_len);
    }
    // The given local address is used as the source directly, bypassing write_from, so the hook
    // has to be called here for the reset to be seen.
    if (port->on_write) {
        port->on_write({buf, size});
    }
    return port->net_.send_from(local, local_len, peer, peer_len, {buf, size});
}
