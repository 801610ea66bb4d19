// Fake endpoints for the harness self-tests: a recorder, an echo and a
// sender driven by its own timer.
#ifndef KVR_TESTS_HARNESS_FAKES_H
#define KVR_TESTS_HARNESS_FAKES_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/kvr_test_net.h"

// A payload that carries its number in the first 8 bytes.
inline std::vector<uint8_t> numbered_payload(uint64_t n, size_t size) {
    std::vector<uint8_t> p(size < 8 ? 8 : size, static_cast<uint8_t>(n * 7));
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    }
    return p;
}

inline uint64_t payload_number(std::span<const uint8_t> p) {
    uint64_t n = 0;
    for (size_t i = 0; i < 8 && i < p.size(); i++) {
        n = n << 8 | p[i];
    }
    return n;
}

struct received {
    kvr_usec_t recv_time;
    kvr_usec_t clock_now;  // the clock as the endpoint saw it during delivery
    std::vector<uint8_t> data;
    sockaddr_in local;
    sockaddr_in peer;
};

class recorder : public kvr_test_endpoint {
  public:
    explicit recorder(kvr_test_clock &clock) : clock_(clock) {}
    void deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len, const sockaddr *peer,
                 socklen_t peer_len, kvr_usec_t recv_time) override {
        received r{recv_time, clock_.now(), {data.begin(), data.end()}, {}, {}};
        EXPECT_EQ(local_len, sizeof(sockaddr_in));
        EXPECT_EQ(peer_len, sizeof(sockaddr_in));
        std::memcpy(&r.local, local, sizeof(sockaddr_in));
        std::memcpy(&r.peer, peer, sizeof(sockaddr_in));
        got.push_back(std::move(r));
    }
    void deliveries_done() override { batches++; }

    std::vector<received> got;
    int batches = 0;

  protected:
    kvr_test_clock &clock_;
};

// Sends every datagram straight back to where it came from.
class echo : public recorder {
  public:
    echo(kvr_test_clock &clock, kvr_test_net &net) : recorder(clock), net_(net) {}
    void bind(kvr_test_net::node_id self) { self_ = self; }
    void deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len, const sockaddr *peer,
                 socklen_t peer_len, kvr_usec_t recv_time) override {
        recorder::deliver(data, local, local_len, peer, peer_len, recv_time);
        if (got.size() <= limit) {
            net_.send(self_, peer, peer_len, data);
        }
    }
    size_t limit = SIZE_MAX;  // echoes at most this many

  private:
    kvr_test_net &net_;
    kvr_test_net::node_id self_ = 0;
};

// Sends `count` numbered datagrams to `to`, one every `interval` (sizes cycle
// through `sizes`), paced by its own timer; records what comes back.
class pinger : public recorder {
  public:
    pinger(kvr_test_clock &clock, kvr_test_net &net) : recorder(clock), net_(net) {}
    void start(kvr_test_net::node_id self, const sockaddr_in &to, uint64_t count, kvr_usec_t interval,
               std::vector<size_t> sizes = {1200}) {
        self_ = self;
        to_ = to;
        count_ = count;
        interval_ = interval;
        sizes_ = std::move(sizes);
        timer_.arm_at(clock_.now());
    }
    std::optional<kvr_usec_t> timer_deadline() const override { return timer_.deadline(); }
    void on_timer(kvr_usec_t now) override {
        fired.push_back(now);
        net_.send(self_, kvr_test_sa(to_), sizeof(to_), numbered_payload(sent, sizes_[sent % sizes_.size()]));
        if (++sent < count_) {
            timer_.arm_after(now, interval_);
        } else {
            timer_.clear();
        }
    }

    uint64_t sent = 0;
    std::vector<kvr_usec_t> fired;

  private:
    kvr_test_net &net_;
    kvr_test_net::node_id self_ = 0;
    sockaddr_in to_{};
    uint64_t count_ = 0;
    kvr_usec_t interval_ = 0;
    std::vector<size_t> sizes_;
    kvr_test_timer timer_;
};

#endif
