/*
 * Dispatches epoll readiness to a handler per descriptor, and builds signals and one-shot timers
 * on the same mechanism. run() repeats run_once() until the stop flag is set, the deadline passes
 * or waiting fails. Signals arrive as data on a signalfd and set that flag; a timer is a timerfd
 * whose handler reads the expiry and then calls its callback. There is no locking. A timer keeps a
 * pointer to its loop, so it must be closed before the loop is destroyed.
 */
#include "examples/common/kvr_ex_loop.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "examples/common/kvr_ex_net.h"

namespace kvr_ex {

event_loop::event_loop() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}

event_loop::~event_loop() {
    if (sig_fd_ >= 0) {
        ::close(sig_fd_);
    }
    if (ep_ >= 0) {
        ::close(ep_);
    }
}

// The handler is stored once epoll has accepted the descriptor. Adding one that is already
// registered fails with -EEXIST and leaves its old handler in place.
int event_loop::add(int fd, uint32_t events, handler h) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return -errno;
    }
    handlers_[fd] = std::make_shared<handler>(std::move(h));
    return 0;
}

int event_loop::modify(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -errno;
}

// Call this before closing fd, because epoll_ctl needs an open descriptor. An unregistered fd is
// ignored.
void event_loop::remove(int fd) {
    if (handlers_.erase(fd) > 0) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

// Takes up to 64 events per call; further ready descriptors are reported by the next one. An
// interrupted wait restarts with the full timeout.
int event_loop::run_once(int timeout_ms) {
    std::array<epoll_event, 64> evs{};
    int n;
    do {
        n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -errno;
    }
    for (int i = 0; i < n; i++) {
        const auto it = handlers_.find(evs[i].data.fd);
        if (it == handlers_.end()) {
            continue;  // removed by an earlier handler of this turn
        }
        const std::shared_ptr<handler> h = it->second;
        (*h)(evs[i].events);
    }
    return n;
}

int event_loop::run(kvr_usec_t deadline) {
    // Cleared on entry, so a stop() made before run() has no effect.
    stopped_ = false;
    while (!stopped_) {
        int wait_ms = -1;
        if (deadline != 0) {
            const kvr_usec_t now = now_us();
            if (now >= deadline) {
                return -ETIMEDOUT;
            }
            // Rounds up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would turn
            // the last fraction into zero-length waits that spin until the deadline.
            wait_ms = static_cast<int>((deadline - now + 999) / 1000);
        }
        const int r = run_once(wait_ms);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

int event_loop::stop_on_signals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : signals) {
        sigaddset(&set, s);
    }
    // Blocking has to come before signalfd, which receives a signal only while its normal delivery
    // is blocked.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -EINVAL;
    }
    if (sig_fd_ >= 0) {
        remove(sig_fd_);
        ::close(sig_fd_);
    }
    sig_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd_ < 0) {
        return -errno;
    }
    return add(sig_fd_, EPOLLIN, [this](uint32_t) {
        signalfd_siginfo si{};
        // Reads until the non-blocking descriptor is empty, so several pending signals are taken
        // in one turn and the last one read is kept.
        while (read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            last_signal_ = static_cast<int>(si.ssi_signo);
            stopped_ = true;
        }
    });
}

timer::~timer() { close(); }

int timer::open(event_loop &loop, std::function<void()> on_fire) {
    close();
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        return -errno;
    }
    on_fire_ = std::move(on_fire);
    const int r = loop.add(fd_, EPOLLIN, [this](uint32_t) {
        uint64_t expirations = 0;
        if (read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
            return;  // disarmed or re-armed after it fired
        }
        // Cleared before the callback, so a callback that re-arms the timer leaves armed() true.
        armed_ = false;
        on_fire_();
    });
    if (r != 0) {
        ::close(fd_);
        fd_ = -1;
        return r;
    }
    loop_ = &loop;
    return 0;
}

// The handler leaves the loop while the descriptor is still open. Repeated calls do nothing more,
// which lets open() and the destructor call this unconditionally.
void timer::close() {
    if (fd_ >= 0) {
        if (loop_ != nullptr) {
            loop_->remove(fd_);
        }
        ::close(fd_);
        fd_ = -1;
    }
    loop_ = nullptr;
    armed_ = false;
}

void timer::arm_after(kvr_usec_t usec) {
    itimerspec its{};
    // A zero it_value disarms a timerfd: "now" is one nanosecond from now.
    its.it_value.tv_sec = static_cast<time_t>(usec / 1000000u);
    // Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
    its.it_value.tv_nsec = usec == 0 ? 1 : static_cast<long>(usec % 1000000u) * 1000;
    if (timerfd_settime(fd_, 0, &its, nullptr) == 0) {
        armed_ = true;
    }
}

void timer::disarm() {
    const itimerspec its{};
    timerfd_settime(fd_, 0, &its, nullptr);
    armed_ = false;
}

}  // namespace kvr_ex
