// The example programs' event loop: epoll over the sockets, one timerfd per
// engine for its timer request, and a signalfd that stops the loop.
#ifndef KVR_EXAMPLES_COMMON_LOOP_H
#define KVR_EXAMPLES_COMMON_LOOP_H

#include <kavri/kavri.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>

namespace kvr_ex {

class event_loop {
  public:
    using handler = std::function<void(uint32_t events)>;

    event_loop();
    ~event_loop();
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;

    bool ok() const { return ep_ >= 0; }
    // 0 or -errno. A handler may add or remove fds, itself included.
    int add(int fd, uint32_t events, handler h);
    int modify(int fd, uint32_t events);
    void remove(int fd);

    // Waits up to timeout_ms (-1: no limit) and runs the handlers of the
    // ready fds: how many ran, or -errno.
    int run_once(int timeout_ms);
    // Until stop(), or until deadline (now_us() base; 0: none) with -ETIMEDOUT.
    int run(kvr_usec_t deadline = 0);
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

    // Blocks the signals in this thread and stops the loop when one arrives
    // (the last one is in last_signal()). 0 or -errno.
    int stop_on_signals(std::initializer_list<int> signals);
    int last_signal() const { return last_signal_; }

  private:
    int ep_ = -1;
    int sig_fd_ = -1;
    int last_signal_ = 0;
    bool stopped_ = false;
    // Shared so that a handler removing itself keeps running to its end.
    std::unordered_map<int, std::shared_ptr<handler>> handlers_;
};

// A one-shot timer on CLOCK_MONOTONIC, registered with a loop.
class timer {
  public:
    timer() = default;
    ~timer();
    timer(const timer &) = delete;
    timer &operator=(const timer &) = delete;

    // 0 or -errno.
    int open(event_loop &loop, std::function<void()> on_fire);
    void close();
    // Replaces any earlier request; 0 fires at the next loop turn.
    void arm_after(kvr_usec_t usec);
    void disarm();
    bool armed() const { return armed_; }

  private:
    event_loop *loop_ = nullptr;
    int fd_ = -1;
    bool armed_ = false;
    std::function<void()> on_fire_;
};

}  // namespace kvr_ex

#endif
