// An in-memory network for tests: endpoints exchange datagrams over
// per-direction links with seeded loss, duplication, reordering, delay,
// jitter and a bandwidth limit, driven by a virtual clock. Nothing here
// reads real time or a random device, so a seed fixes the whole run.
#ifndef KVR_TESTS_SUPPORT_TEST_NET_H
#define KVR_TESTS_SUPPORT_TEST_NET_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/kvr_test_clock.h"

// ---- Addresses (no real sockets) ----

inline constexpr uint16_t KVR_TEST_CLIENT_PORT = 50000;
inline constexpr uint16_t KVR_TEST_SERVER_PORT = 4433;

// 127.0.0.1:port.
sockaddr_in kvr_test_loopback_addr(uint16_t port);
inline const sockaddr *kvr_test_sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }
inline socklen_t kvr_test_sa_len(const sockaddr_in &) { return sizeof(sockaddr_in); }
// "127.0.0.1:4433" for an IPv4 address; "?" for anything else.
std::string kvr_test_addr_str(const sockaddr *addr, socklen_t len);

// ---- Deterministic randomness ----

// xoshiro256** seeded through splitmix64.
class kvr_test_rng {
  public:
    explicit kvr_test_rng(uint64_t seed);
    uint64_t next();
    // Uniform in [0, 1) with 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n]; 0 when n is 0.
    uint64_t up_to(uint64_t n);
    // True with probability p: never for p <= 0, always for p >= 1.
    bool chance(double p) { return uniform() < p; }

  private:
    uint64_t s_[4];
};

// ---- Endpoints ----

// What the network needs from an endpoint. An engine sits behind this through
// a small adapter (tests/support/kvr_test_engine_port.h).
class kvr_test_endpoint {
  public:
    virtual ~kvr_test_endpoint() = default;
    // A datagram arrived at `local` (this endpoint's address) from `peer` at recv_time.
    virtual void deliver(std::span<const uint8_t> data, const sockaddr *local, socklen_t local_len,
                         const sockaddr *peer, socklen_t peer_len, kvr_usec_t recv_time) = 0;
    // Called once after the datagrams that arrived at one instant were delivered.
    virtual void deliveries_done() {}
    // The virtual time at which the endpoint wants on_timer, if any.
    virtual std::optional<kvr_usec_t> timer_deadline() const { return std::nullopt; }
    // The requested time has come; the endpoint clears or re-arms its request.
    virtual void on_timer(kvr_usec_t /*now*/) {}
};

// One timer request slot, replaced by every arm (the engine's set_event_timer model).
class kvr_test_timer {
  public:
    void arm_at(kvr_usec_t t) { at_ = t; }
    void arm_after(kvr_usec_t now, kvr_usec_t delta) { at_ = now + delta; }
    void clear() { at_.reset(); }
    std::optional<kvr_usec_t> deadline() const { return at_; }

  private:
    std::optional<kvr_usec_t> at_;
};

// ---- Links ----

struct kvr_test_link_config {
    double loss = 0;       // probability that a datagram is lost after the bottleneck
    double duplicate = 0;  // probability that a delivered datagram arrives twice
    double reorder = 0;    // probability that a datagram is held back by reorder_delay
    kvr_usec_t reorder_delay = 10000;
    kvr_usec_t delay = 0;        // one-way propagation delay
    kvr_usec_t jitter = 0;       // extra delay, uniform in [0, jitter]; order is kept
    uint64_t bandwidth_bps = 0;  // bottleneck rate in bits per second; 0 is unlimited
    size_t queue_bytes = 0;      // bottleneck queue (incl. the datagram on the wire); 0 is unbounded
};

struct kvr_test_link_stats {
    uint64_t sent = 0;  // datagrams accepted by send()
    uint64_t sent_bytes = 0;
    uint64_t dropped = 0;  // lost + queue_dropped
    uint64_t lost = 0;
    uint64_t queue_dropped = 0;  // tail drops at a full bottleneck queue
    uint64_t duplicated = 0;     // extra copies made
    uint64_t reordered = 0;      // deliveries after a datagram sent later on the same link
    uint64_t delivered = 0;      // copies handed to the receiver, duplicates included
    uint64_t delivered_bytes = 0;
    uint64_t blocked = 0;  // sends refused with -2 (sender blocked)
};

enum class kvr_test_event_kind : uint8_t { send, loss, queue_drop, duplicate, deliver, timer };

const char *kvr_test_event_kind_name(kvr_test_event_kind kind);

struct kvr_test_trace_entry {
    kvr_usec_t time;
    kvr_test_event_kind kind;
    uint32_t from;  // node ids; both the firing node for a timer
    uint32_t to;
    uint64_t seq;  // per-link send number (0 for timers)
    uint32_t size;
    bool operator==(const kvr_test_trace_entry &) const = default;
};

std::string kvr_test_trace_str(const kvr_test_trace_entry &e);

// ---- The network ----

class kvr_test_net {
  public:
    using node_id = uint32_t;
    // Result of send() when the sender is blocked: what write_socket returns for "would block".
    static constexpr ssize_t send_blocked = -2;

    kvr_test_net(kvr_test_clock &clock, uint64_t seed);
    kvr_test_net(const kvr_test_net &) = delete;
    kvr_test_net &operator=(const kvr_test_net &) = delete;

    kvr_test_clock &clock() { return clock_; }
    kvr_usec_t now() const { return clock_.now(); }

    // The endpoint must outlive the network's use of it. Its first address is
    // the source of send(node, ...).
    node_id add_endpoint(kvr_test_endpoint &ep, const sockaddr_in &addr);
    // A further address that routes to the node (a second path, a rebinding).
    void add_address(node_id node, const sockaddr_in &addr);
    const sockaddr_in &address(node_id node) const { return nodes_.at(node).addrs.front(); }

    // The direction from -> to; created with the default configuration on first use.
    kvr_test_link_config &link(node_id from, node_id to);
    // Both directions at once.
    void set_links(node_id a, node_id b, const kvr_test_link_config &cfg);
    const kvr_test_link_stats &stats(node_id from, node_id to);

    // Sends like a UDP socket: returns the size (also when the datagram is lost
    // or nobody has the destination address) or send_blocked.
    ssize_t send(node_id from, const sockaddr *to, socklen_t to_len, std::span<const uint8_t> data);
    // Sends from one of the sender's addresses.
    ssize_t send_from(const sockaddr *from, socklen_t from_len, const sockaddr *to, socklen_t to_len,
                      std::span<const uint8_t> data);
    // A blocked node's sends return send_blocked and are not counted as sent.
    void set_blocked(node_id node, bool blocked) { nodes_.at(node).blocked = blocked; }
    // Datagrams sent to an address no node has.
    uint64_t unroutable() const { return unroutable_; }

    // Processes every event up to and including time t, then sets the clock to t.
    void run_until(kvr_usec_t t);
    // Runs until pred holds (checked before and after every step) or time passes
    // limit. Returns whether pred held; on false the clock stands at limit.
    bool run_until(const std::function<bool()> &pred, kvr_usec_t limit);
    // One step: the earliest batch of arrivals or the earliest due timer. False when nothing is pending.
    bool step();
    // Time of the next event (arrival or endpoint timer), if any.
    std::optional<kvr_usec_t> next_event_time() const;
    size_t in_flight() const { return queue_.size(); }

    // Steps without the clock moving before a run is declared stuck (a test failure).
    uint64_t max_steps_at_one_time = 1000000;
    bool stuck() const { return stuck_; }

    void set_tracing(bool on) { tracing_ = on; }
    const std::vector<kvr_test_trace_entry> &trace() const { return trace_; }

  private:
    struct node {
        kvr_test_endpoint *ep;
        std::vector<sockaddr_in> addrs;
        bool blocked = false;
    };
    struct direction {
        explicit direction(uint64_t seed) : rng(seed) {}
        kvr_test_link_config cfg;
        kvr_test_link_stats stats;
        kvr_test_rng rng;
        uint64_t next_seq = 1;
        uint64_t max_delivered_seq = 0;
        // In units of 1/bandwidth_bps microseconds, so rounding never accumulates.
        unsigned __int128 busy_until = 0;
        std::deque<std::pair<unsigned __int128, size_t>> backlog;  // (serialised at, bytes)
        size_t backlog_bytes = 0;
        kvr_usec_t fifo_tail = 0;  // latest in-order arrival so far
    };
    struct arrival {
        kvr_usec_t time;
        uint64_t id;  // ties break by scheduling order
        node_id from, to;
        sockaddr_in src, dst;
        uint64_t seq;
        std::vector<uint8_t> data;
    };
    struct later {
        bool operator()(const arrival &a, const arrival &b) const {
            return a.time != b.time ? a.time > b.time : a.id > b.id;
        }
    };

    direction &dir(node_id from, node_id to);
    std::optional<node_id> route(const sockaddr *addr, socklen_t len, sockaddr_in *matched) const;
    ssize_t transmit(node_id from, const sockaddr_in &src, const sockaddr *to, socklen_t to_len,
                     std::span<const uint8_t> data);
    void record(kvr_usec_t time, kvr_test_event_kind kind, node_id from, node_id to, uint64_t seq, size_t size);
    bool deliver_batch(kvr_usec_t now);
    bool fire_timer(kvr_usec_t now);
    bool note_step();

    kvr_test_clock &clock_;
    uint64_t seed_;
    std::vector<node> nodes_;
    std::map<std::pair<node_id, node_id>, direction> dirs_;
    std::priority_queue<arrival, std::vector<arrival>, later> queue_;
    uint64_t next_id_ = 0;
    uint64_t unroutable_ = 0;
    bool tracing_ = true;
    std::vector<kvr_test_trace_entry> trace_;
    static constexpr size_t kMaxSpareBuffers = 4096;
    std::vector<std::vector<uint8_t>> spare_;  // delivered datagrams' buffers, for reuse
    std::vector<bool> received_;               // per node, in the current batch
    kvr_usec_t steps_time_ = 0;
    uint64_t steps_at_time_ = 0;
    bool stuck_ = false;
};

#endif
