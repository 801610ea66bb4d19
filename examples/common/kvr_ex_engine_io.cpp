/*
 * Carries datagrams, timer requests and writes between an engine and the event loop. A readable
 * socket is drained in batches into the engine, which is then told that the input has ended; a
 * fired timer runs the engine's main logic. Sends go through static callbacks that find the socket
 * from the connection's user data. When a send leaves a socket blocked, it is watched for EPOLLOUT
 * until it can write again. The loop and sockets are borrowed and have to outlive their
 * registration here.
 */
#include "examples/common/kvr_ex_engine_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace kvr_ex {

namespace {
// Batches read before the engine gets to send and the timers get a turn.
constexpr int kBatchesPerWakeup = 8;

// Accepts null user data, and the conn_io may hold no socket; the write callbacks turn either case
// into -1.
udp_socket *socket_of(void *conn_user_data) {
    auto *io = static_cast<conn_io *>(conn_user_data);
    return io == nullptr ? nullptr : io->sock;
}
}  // namespace

keylog_file::~keylog_file() {
    if (f_ != nullptr) {
        std::fclose(f_);
    }
}

// The new file is opened completely before the old one is closed, so a failed call leaves the
// current key log in use.
int keylog_file::open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -errno;
    }
    std::FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    if (f_ != nullptr) {
        std::fclose(f_);
    }
    f_ = f;
    return 0;
}

void keylog_file::write_line(const char *line) {
    if (f_ == nullptr || line == nullptr) {
        return;
    }
    std::fputs(line, f_);
    std::fputc('\n', f_);
    // Flushed per line: a capture tool reads the file while we run.
    std::fflush(f_);
}

// The timer exists before the engine does, so it can fire while engine_ is still null. That expiry
// is remembered for attach() instead of being lost. After the main logic, sockets are checked
// because it may have filled one.
engine_io::engine_io(event_loop &loop) : loop_(loop) {
    timer_ok_ = timer_.open(loop_, [this] {
        if (engine_ == nullptr) {
            fired_early_ = true;
            return;
        }
        kvr_engine_main_logic(engine_);
        check_blocked();
    }) == 0;
}

// The handlers capture this, so they must leave the loop before the object goes. The timer member
// removes itself in its own destructor.
engine_io::~engine_io() {
    for (const watched &w : sockets_) {
        loop_.remove(w.s->fd());
    }
}

// Key logging is decided at this moment: opening keylog afterwards doesn't install the callback.
// The engine callbacks cast their user data to engine_io, whereas the socket writers expect a
// conn_io.
void engine_io::fill(kvr_engine_callback_t &engine_cbs, kvr_transport_callbacks_t &transport_cbs) const {
    engine_cbs.set_event_timer = &engine_io::set_event_timer;
    engine_cbs.monotonic_ts = &now_us;
    engine_cbs.keylog_cb = keylog.is_open() ? &engine_io::keylog_line : nullptr;
    transport_cbs.write_socket = &engine_io::write_socket;
    transport_cbs.write_mmsg = &engine_io::write_mmsg;
    transport_cbs.stateless_reset = &engine_io::stateless_reset;
    transport_cbs.conn_send_packet_before_accept = &engine_io::write_socket;
}

void engine_io::attach(kvr_engine_t *engine) {
    engine_ = engine;
    if (fired_early_) {
        fired_early_ = false;
        // Arming with 0 runs the missed expiry from the loop, not from inside attach().
        timer_.arm_after(0);
    }
}

// Registers a handler holding a reference to s, so s must stay alive and in place until
// remove_socket(). The handler uses s again after the program's callbacks return, so those must
// not destroy it.
int engine_io::add_socket(udp_socket &s) {
    const int r = loop_.add(s.fd(), EPOLLIN, [this, &s](uint32_t events) {
        // Writability comes first: the blocked state is cleared before anything tries to send
        // again.
        if ((events & EPOLLOUT) != 0) {
            s.clear_blocked();
            watch_writable(s, false);
            if (on_writable) {
                on_writable();
            } else if (engine_ != nullptr) {
                kvr_engine_main_logic(engine_);
            }
        }
        if ((events & (EPOLLIN | EPOLLERR)) != 0) {
            on_readable(s);
        }
        // Either branch above may have sent and blocked again, so the watch is set from the
        // socket's current state.
        watch_writable(s, s.blocked());
    });
    if (r == 0) {
        sockets_.push_back({&s, false});
    }
    return r;
}

void engine_io::remove_socket(udp_socket &s) {
    loop_.remove(s.fd());
    std::erase_if(sockets_, [&s](const watched &w) { return w.s == &s; });
}

// The stored flag avoids an epoll_ctl call when nothing changes. The watch has to go off after
// draining, since level-triggered epoll would keep reporting a writable socket and spin the loop.
void engine_io::watch_writable(udp_socket &s, bool on) {
    for (watched &w : sockets_) {
        if (w.s == &s && w.out != on) {
            w.out = on;
            loop_.modify(s.fd(), on ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
        }
    }
}

void engine_io::check_blocked() {
    for (const watched &w : sockets_) {
        watch_writable(*w.s, w.s->blocked());
    }
}

void engine_io::on_readable(udp_socket &s) {
    if (engine_ == nullptr) {
        return;
    }
    const address &local = s.local();
    bool any = false;
    // At most eight batches are read per wakeup. Datagrams left over keep the socket readable, so
    // level-triggered epoll reports it again on the next turn.
    for (int b = 0; b < kBatchesPerWakeup; b++) {
        const int n = s.recv_batch();
        if (n <= 0) {
            break;  // nothing more now (a socket error is retried on the next wakeup)
        }
        // One timestamp serves the whole batch, taken after the receive call returned.
        const kvr_usec_t recv_time = now_us();
        for (int i = 0; i < n; i++) {
            const auto p = s.payload(i);
            if (kvr_engine_packet_process(engine_, p.data(), p.size(), local.sa(), local.len, s.peer(i),
                                          s.peer_len(i), recv_time, s.io()) != 0) {
                packet_errors++;
            }
        }
        any = true;
        // A batch that isn't full means the queue was drained, which saves another receive call.
        if (n < udp_socket::kBatch) {
            break;
        }
    }
    // The end of input is signalled once for all batches together, and after_input runs after it,
    // so the program sees the engine's state with that input handled.
    if (any) {
        kvr_engine_finish_recv(engine_);
        if (after_input) {
            after_input();
        }
    }
}

void engine_io::set_event_timer(kvr_usec_t wake_after, void *user_data) {
    static_cast<engine_io *>(user_data)->timer_.arm_after(wake_after);
}

void engine_io::keylog_line(const kvr_cid_t *, const char *line, void *user_data) {
    static_cast<engine_io *>(user_data)->keylog.write_line(line);
}

ssize_t engine_io::write_socket(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                void *user_data) {
    udp_socket *s = socket_of(user_data);
    return s == nullptr ? -1 : s->send_one(buf, size, peer, peer_len);
}

ssize_t engine_io::write_mmsg(const iovec *iov, unsigned int vlen, const sockaddr *peer, socklen_t peer_len,
                              void *user_data) {
    udp_socket *s = socket_of(user_data);
    return s == nullptr ? -1 : s->send_batch(iov, vlen, peer, peer_len);
}

// The local address is ignored; the socket found through user_data determines where the packet
// leaves.
ssize_t engine_io::stateless_reset(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                   const sockaddr *, socklen_t, void *user_data) {
    return write_socket(buf, size, peer, peer_len, user_data);
}

}  // namespace kvr_ex
