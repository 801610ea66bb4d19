// Binds one kavri engine to an event loop: its timer request drives a
// timerfd, its sockets' datagrams go to kvr_engine_packet_process in
// recvmmsg batches, and its writes leave through sendmmsg.
//
// Use: construct, fill() the engine's callback tables, create the engine with
// this object as its user data, attach(), add_socket() each socket. The user
// data of every connection is a conn_io (see kvr_ex_net.h).
#ifndef KVR_EXAMPLES_COMMON_ENGINE_IO_H
#define KVR_EXAMPLES_COMMON_ENGINE_IO_H

#include <kavri/kavri.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "examples/common/kvr_ex_loop.h"
#include "examples/common/kvr_ex_net.h"

namespace kvr_ex {

// NSS key-log file (SSLKEYLOGFILE format). The lines are secrets: the file
// is created owner-only.
class keylog_file {
  public:
    keylog_file() = default;
    ~keylog_file();
    keylog_file(const keylog_file &) = delete;
    keylog_file &operator=(const keylog_file &) = delete;

    // Appends to path. 0 or -errno.
    int open(const std::string &path);
    bool is_open() const { return f_ != nullptr; }
    void write_line(const char *line);

  private:
    std::FILE *f_ = nullptr;
};

class engine_io {
  public:
    explicit engine_io(event_loop &loop);
    ~engine_io();
    engine_io(const engine_io &) = delete;
    engine_io &operator=(const engine_io &) = delete;

    bool ok() const { return timer_ok_; }
    // The I/O callbacks: timer request, clock, key log (when keylog is open
    // by now); socket writes (single and batched), stateless reset and the
    // server's sends before accepting. Other members are left as they are.
    void fill(kvr_engine_callback_t &engine_cbs, kvr_transport_callbacks_t &transport_cbs) const;
    // After kvr_engine_create(..., this): a timer requested during creation
    // is applied now.
    void attach(kvr_engine_t *engine);
    // Datagrams arriving on s go to the engine. 0 or -errno.
    int add_socket(udp_socket &s);
    void remove_socket(udp_socket &s);

    kvr_engine_t *engine() const { return engine_; }
    // After the program's own sends (kvr_stream_send...): a socket that
    // would have blocked gets watched for EPOLLOUT.
    void check_blocked();
    keylog_file keylog;
    // Called once a blocked socket drains; by default the engine runs its
    // main logic. A program that knows its connections may call
    // kvr_conn_continue_send for each instead.
    std::function<void()> on_writable;
    // Called after each batch handed to the engine (progress, new streams...).
    std::function<void()> after_input;

    uint64_t packet_errors = 0;  // datagrams the engine refused

  private:
    static void set_event_timer(kvr_usec_t wake_after, void *user_data);
    static void keylog_line(const kvr_cid_t *scid, const char *line, void *user_data);
    static ssize_t write_socket(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                void *user_data);
    static ssize_t write_mmsg(const iovec *iov, unsigned int vlen, const sockaddr *peer, socklen_t peer_len,
                              void *user_data);
    static ssize_t stateless_reset(const unsigned char *buf, size_t size, const sockaddr *peer, socklen_t peer_len,
                                   const sockaddr *local, socklen_t local_len, void *user_data);
    void on_readable(udp_socket &s);
    void watch_writable(udp_socket &s, bool on);

    event_loop &loop_;
    kvr_engine_t *engine_ = nullptr;
    timer timer_;
    bool timer_ok_ = false;
    bool fired_early_ = false;  // timer request fired before attach
    struct watched {
        udp_socket *s;
        bool out;  // EPOLLOUT asked for
    };
    std::vector<watched> sockets_;
};

}  // namespace kvr_ex

#endif
