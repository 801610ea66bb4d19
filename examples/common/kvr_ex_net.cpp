/*
 * Turns host names into socket addresses and moves UDP datagrams in batches through one
 * non-blocking descriptor. A resolved address goes to open, which binds, optionally connects, and
 * points the receive iovecs at the slots, so it has to succeed before recv_batch can deliver
 * anything. Each receive overwrites the slots, peer addresses and headers that the index accessors
 * read, so a batch must be consumed before the next one. Sending builds its own headers and leaves
 * received data alone; blocked_ stays set until clear_blocked.
 */
#include "examples/common/kvr_ex_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "examples/common/kvr_ex_str.h"

namespace kvr_ex {

kvr_usec_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<kvr_usec_t>(ts.tv_sec) * 1000000u + static_cast<kvr_usec_t>(ts.tv_nsec) / 1000u;
}

// The stored port is in network byte order. A default-constructed address has neither family and
// reports 0.
uint16_t address::port() const {
    if (family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    }
    if (family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
    }
    return 0;
}

std::string address::str() const {
    char host[INET6_ADDRSTRLEN] = "?";
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, host, sizeof host);
        return concat({host, ":", std::to_string(port())});
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, host, sizeof host);
        return concat({"[", host, "]:", std::to_string(port())});
    }
    return host;
}

address address::from(const sockaddr *sa, socklen_t len) {
    address a;
    // Refused input leaves the result empty with len 0, which is how a caller can tell.
    if (sa != nullptr && len > 0 && static_cast<size_t>(len) <= sizeof a.ss) {
        std::memcpy(&a.ss, sa, len);
        a.len = len;
    }
    return a;
}

int resolve(const char *host, uint16_t port, address &out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type stops the resolver from listing the same address once per type; the
    // service is decimal digits, so no service-name lookup is needed.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    if (host == nullptr || getaddrinfo(host, service.c_str(), &hints, &res) != 0 || res == nullptr) {
        return -EINVAL;
    }
    int rc = -EINVAL;
    // out is written only on success, and the copy has to happen before freeaddrinfo releases the
    // result list.
    if (static_cast<size_t>(res->ai_addrlen) <= sizeof out.ss) {
        out = address::from(res->ai_addr, res->ai_addrlen);
        rc = 0;
    }
    freeaddrinfo(res);
    return rc;
}

int resolve_host_port(const char *host_port, address &out) {
    if (host_port == nullptr) {
        return -EINVAL;
    }
    const std::string_view s(host_port);
    // The last colon separates the port, so "[::1]:4433" splits into "[::1]" and "4433".
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == s.size()) {
        return -EINVAL;
    }
    std::string_view host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return -EINVAL;  // a bare IPv6 address needs its brackets
    }
    unsigned long port = 0;
    for (const char c : s.substr(colon + 1)) {
        // Checking after each digit keeps port at 65535 or below before the next multiplication,
        // so a long digit string cannot overflow. "70000" fails on its fifth digit, when 7000 * 10
        // + 0 exceeds the limit.
        if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
            return -EINVAL;
        }
    }
    return resolve(std::string(host).c_str(), static_cast<uint16_t>(port), out);
}

udp_socket::~udp_socket() { close(); }

void udp_socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int udp_socket::open(const address &local, const address *peer, int buf_bytes) {
    // A reopened socket drops its old descriptor first. The new one stays in a local variable
    // until every step has succeeded, so a failed open leaves the object closed.
    close();
    const int fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return -errno;
    }
    // Best effort: the kernel caps these at its rmem_max / wmem_max.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_bytes, sizeof buf_bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_bytes, sizeof buf_bytes);
    // IPv6 sockets also accept IPv4 peers as mapped addresses; the option must be set before bind.
    if (local.family() == AF_INET6) {
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd, local.sa(), local.len) != 0 || (peer != nullptr && connect(fd, peer->sa(), peer->len) != 0)) {
        // The second close may change errno, so the cause is saved first.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    address bound;
    // The length is the buffer's capacity going in and the real address size coming out. Reading
    // the address back reveals the port the kernel chose when port 0 was asked for.
    bound.len = sizeof bound.ss;
    if (getsockname(fd, bound.sa(), &bound.len) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    fd_ = fd;
    local_ = bound;
    // These pointers refer to arrays inside this object, which stay in place because the class
    // cannot be copied.
    for (int i = 0; i < kBatch; i++) {
        iov_[i] = {slots_[i].data(), kSlot};
    }
    return 0;
}

int udp_socket::recv_batch() {
    // The kernel overwrites the name length and flags of each message, so the headers are rebuilt
    // before every receive.
    for (int i = 0; i < kBatch; i++) {
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &peers_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof peers_[i];
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = recvmmsg(fd_, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
    // Close the gaps left by truncated datagrams so slots 0..kept-1 are whole.
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            truncated++;
            continue;
        }
        // With three datagrams and the middle one truncated, slot 2 moves to slot 1 and the result
        // is 2. Since kept never passes i, no unread slot is overwritten.
        if (kept != i) {
            std::memcpy(slots_[kept].data(), slots_[i].data(), msgs_[i].msg_len);
            peers_[kept] = peers_[i];
            msgs_[kept].msg_len = msgs_[i].msg_len;
            msgs_[kept].msg_hdr.msg_namelen = msgs_[i].msg_hdr.msg_namelen;
        }
        datagrams_in++;
        bytes_in += msgs_[i].msg_len;
        kept++;
    }
    return kept;
}

ssize_t udp_socket::send_batch(const iovec *iov, unsigned int n, const sockaddr *peer, socklen_t peer_len) {
    unsigned int done = 0;
    while (done < n) {
        std::array<mmsghdr, kBatch> out{};
        // At most kBatch headers go out per call: 100 entries are sent as 64 and then 36.
        const unsigned int chunk = n - done < static_cast<unsigned int>(kBatch) ? n - done : kBatch;
        for (unsigned int i = 0; i < chunk; i++) {
            out[i].msg_hdr.msg_name = const_cast<sockaddr *>(peer);
            out[i].msg_hdr.msg_namelen = peer_len;
            out[i].msg_hdr.msg_iov = const_cast<iovec *>(&iov[done + i]);
            out[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = sendmmsg(fd_, out.data(), chunk, 0);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked_ = true;
                // Once something was sent, the count takes precedence over the error, so the
                // caller must resume at that index; -2 means that nothing went out.
                return done > 0 ? static_cast<ssize_t>(done) : -2;
            }
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        for (int i = 0; i < r; i++) {
            bytes_out += iov[done + static_cast<unsigned int>(i)].iov_len;
        }
        datagrams_out += static_cast<uint64_t>(r);
        done += static_cast<unsigned int>(r);
        if (static_cast<unsigned int>(r) < chunk) {
            break;  // the kernel took part: the rest would block now
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t udp_socket::send_one(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len) {
    const iovec iov{const_cast<unsigned char *>(buf), size};
    const ssize_t r = send_batch(&iov, 1, peer, peer_len);
    // The batch result counts datagrams, while this caller expects bytes; negative codes pass
    // through unchanged.
    return r == 1 ? static_cast<ssize_t>(size) : r;
}

}  // namespace kvr_ex
