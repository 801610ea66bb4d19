// UDP sockets of the example programs: addresses, a non-blocking socket with
// batch receive (recvmmsg) and batch send (sendmmsg), and the clock the
// engine runs on.
#ifndef KVR_EXAMPLES_COMMON_NET_H
#define KVR_EXAMPLES_COMMON_NET_H

#include <kavri/kavri.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kvr_ex {

// CLOCK_MONOTONIC in microseconds: the engine's clock, so receive times and
// timer requests share one base.
kvr_usec_t now_us();

struct address {
    sockaddr_storage ss{};
    socklen_t len = 0;

    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
    int family() const { return ss.ss_family; }
    uint16_t port() const;
    std::string str() const;  // "127.0.0.1:4433", "[::1]:4433"
    static address from(const sockaddr *sa, socklen_t len);
};

// host is a numeric IPv4/IPv6 address or a name the resolver knows locally
// ("localhost"); the first result wins. 0, or -EINVAL when nothing fits.
int resolve(const char *host, uint16_t port, address &out);
// The same for "host:port" and "[v6]:port".
int resolve_host_port(const char *host_port, address &out);

class udp_socket;

// What the user data of every connection points to: the socket the
// connection talks through. A program's own per-connection object derives
// from it (handed over as static_cast<kvr_ex::conn_io *>(obj), since the
// same pointer reaches its HTTP/3 callbacks); a server moves a new
// connection from its socket's own conn_io onto such an object with
// kvr_conn_set_transport_user_data.
struct conn_io {
    udp_socket *sock = nullptr;
};

class udp_socket {
  public:
    static constexpr int kBatch = 64;
    // Larger than any datagram a peer may send us; longer ones are dropped.
    static constexpr size_t kSlot = 4096;

    udp_socket() = default;
    ~udp_socket();
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;

    // Binds a non-blocking socket to local (port 0: any). With peer given it
    // is also connected, which fixes the local address the kernel picked.
    // 0 or -errno.
    int open(const address &local, const address *peer = nullptr, int buf_bytes = 4 << 20);
    void close();
    int fd() const { return fd_; }
    const address &local() const { return local_; }

    // One recvmmsg: the number of datagrams now in the slots, 0 when none
    // waits, or -errno. Truncated datagrams are dropped (and counted).
    int recv_batch();
    std::span<const unsigned char> payload(int i) const {
        return {slots_[i].data(), static_cast<size_t>(msgs_[i].msg_len)};
    }
    const sockaddr *peer(int i) const { return reinterpret_cast<const sockaddr *>(&peers_[i]); }
    socklen_t peer_len(int i) const { return msgs_[i].msg_hdr.msg_namelen; }

    // Each iovec entry as one datagram to peer. The number the kernel took,
    // -2 when it would block before the first, -1 on any other error (the
    // engine's socket-callback convention).
    ssize_t send_batch(const iovec *iov, unsigned int n, const sockaddr *peer, socklen_t peer_len);
    ssize_t send_one(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len);

    // The user data for packet processing (new server connections start
    // with it) and for a client connection that needs nothing else.
    conn_io *io() { return &io_; }

    // Set when a send would have blocked; the loop then waits for EPOLLOUT.
    bool blocked() const { return blocked_; }
    void clear_blocked() { blocked_ = false; }

    uint64_t datagrams_in = 0, bytes_in = 0, datagrams_out = 0, bytes_out = 0, truncated = 0;

  private:
    int fd_ = -1;
    conn_io io_{this};
    address local_;
    bool blocked_ = false;
    std::array<std::array<unsigned char, kSlot>, kBatch> slots_{};
    std::array<sockaddr_storage, kBatch> peers_{};
    std::array<iovec, kBatch> iov_{};
    std::array<mmsghdr, kBatch> msgs_{};
};

}  // namespace kvr_ex

#endif
