/*
 * Simulates a datagram network in virtual time. A send looks up the destination, passes the
 * direction's bandwidth queue, loss, delay and reordering, and lands in a queue ordered by arrival
 * time. Each step moves the clock to the earliest arrival or endpoint timer, then either delivers
 * what is due or fires one timer. Endpoints may send from inside those callbacks, which feeds the
 * same queue. Random draws come from generators derived from one seed, separately for each
 * direction.
 */
#include "tests/support/kvr_test_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---- Addresses ----

sockaddr_in kvr_test_loopback_addr(uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string kvr_test_addr_str(const sockaddr *addr, socklen_t len) {
    if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
        return "?";
    }
    sockaddr_in a;
    // Copied out rather than cast, so addr need not be aligned for sockaddr_in.
    std::memcpy(&a, addr, sizeof(a));
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip)) == nullptr) {
        return "?";
    }
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

namespace {

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) {
    // Compares field by field, so the padding bytes of sockaddr_in cannot make equal addresses
    // differ.
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

uint64_t splitmix64(uint64_t &x) {
    // Advances the caller's x as well, so repeated calls on one variable yield a sequence.
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// k must be 1 to 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// ---- Randomness ----

kvr_test_rng::kvr_test_rng(uint64_t seed) {
    for (auto &s : s_) {
        // Each call advances seed, so the four words differ. That rules out the all-zero state,
        // from which the generator would produce nothing but zeros.
        s = splitmix64(seed);
    }
}

uint64_t kvr_test_rng::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

uint64_t kvr_test_rng::up_to(uint64_t n) {
    if (n == 0) {
        return 0;
    }
    // The full range needs no reduction, and n + 1 below would wrap to 0 and divide by zero.
    if (n == UINT64_MAX) {
        return next();
    }
    // Rejection keeps the draw exactly uniform.
    const uint64_t range = n + 1;
    // The largest multiple of range that fits. For n = 9, range is 10 and UINT64_MAX ends in 5, so
    // the top six values are redrawn and each remainder stays equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t v;
    do {
        v = next();
    } while (v >= limit);
    return v % range;
}

// ---- Trace ----

const char *kvr_test_event_kind_name(kvr_test_event_kind kind) {
    switch (kind) {
    case kvr_test_event_kind::send:
        return "send";
    case kvr_test_event_kind::loss:
        return "loss";
    case kvr_test_event_kind::queue_drop:
        return "queue_drop";
    case kvr_test_event_kind::duplicate:
        return "duplicate";
    case kvr_test_event_kind::deliver:
        return "deliver";
    case kvr_test_event_kind::timer:
        return "timer";
    }
    return "?";
}

std::string kvr_test_trace_str(const kvr_test_trace_entry &e) {
    // The longest possible line is 95 characters, with every number at its widest, so nothing is
    // cut off. Recheck this when adding fields or longer kind names.
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%llu %s %u->%u seq:%llu size:%u", static_cast<unsigned long long>(e.time),
                  kvr_test_event_kind_name(e.kind), e.from, e.to, static_cast<unsigned long long>(e.seq), e.size);
    return buf;
}

// ---- Network ----

kvr_test_net::kvr_test_net(kvr_test_clock &clock, uint64_t seed) : clock_(clock), seed_(seed) {}

kvr_test_net::node_id kvr_test_net::add_endpoint(kvr_test_endpoint &ep, const sockaddr_in &addr) {
    nodes_.push_back(node{&ep, {addr}});
    // The id is the index into nodes_, which stays valid because nodes are only ever appended.
    return static_cast<node_id>(nodes_.size() - 1);
}

void kvr_test_net::add_address(node_id node, const sockaddr_in &addr) { nodes_.at(node).addrs.push_back(addr); }

kvr_test_net::direction &kvr_test_net::dir(node_id from, node_id to) {
    // The key is ordered, so 0->1 and 1->0 have separate settings, statistics and queues. Map
    // entries do not move when others are added, so references handed out by link() and stats()
    // stay valid.
    const auto key = std::make_pair(from, to);
    auto it = dirs_.find(key);
    if (it == dirs_.end()) {
        // Each direction draws from its own stream, so configuring or using one
        // direction never shifts the randomness of another.
        uint64_t s = seed_ ^ ((static_cast<uint64_t>(from) << 32 | to) * 0xd1342543de82ef95ull);
        it = dirs_.emplace(key, direction(splitmix64(s))).first;
    }
    return it->second;
}

kvr_test_link_config &kvr_test_net::link(node_id from, node_id to) { return dir(from, to).cfg; }

void kvr_test_net::set_links(node_id a, node_id b, const kvr_test_link_config &cfg) {
    link(a, b) = cfg;
    link(b, a) = cfg;
}

const kvr_test_link_stats &kvr_test_net::stats(node_id from, node_id to) { return dir(from, to).stats; }

std::optional<kvr_test_net::node_id> kvr_test_net::route(const sockaddr *addr, socklen_t len,
                                                         sockaddr_in *matched) const {
    if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
        return std::nullopt;
    }
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof(a));
    // Nodes are searched in id order and the first match wins, so an address given to two nodes
    // reaches the lower id. matched is written only on success.
    for (node_id n = 0; n < nodes_.size(); n++) {
        for (const auto &na : nodes_[n].addrs) {
            if (same_addr(na, a)) {
                *matched = na;
                return n;
            }
        }
    }
    return std::nullopt;
}

void kvr_test_net::record(kvr_usec_t time, kvr_test_event_kind kind, node_id from, node_id to, uint64_t seq,
                          size_t size) {
    if (tracing_) {
        trace_.push_back({time, kind, from, to, seq, static_cast<uint32_t>(size)});
    }
}

ssize_t kvr_test_net::send(node_id from, const sockaddr *to, socklen_t to_len, std::span<const uint8_t> data) {
    // The sender's first address is the source; addresses added later are used only through
    // send_from.
    return transmit(from, nodes_.at(from).addrs.front(), to, to_len, data);
}

ssize_t kvr_test_net::send_from(const sockaddr *from, socklen_t from_len, const sockaddr *to, socklen_t to_len,
                                std::span<const uint8_t> data) {
    sockaddr_in src;
    // The owner found here decides which direction's settings apply, while src keeps the exact
    // address the receiver will see as its peer.
    const auto owner = route(from, from_len, &src);
    if (!owner) {
        ADD_FAILURE() << "send from an address no endpoint has: " << kvr_test_addr_str(from, from_len);
        return -1;
    }
    return transmit(*owner, src, to, to_len, data);
}

ssize_t kvr_test_net::transmit(node_id from, const sockaddr_in &src, const sockaddr *to, socklen_t to_len,
                               std::span<const uint8_t> data) {
    sockaddr_in dst;
    const auto dest = route(to, to_len, &dst);
    const kvr_usec_t now = clock_.now();
    const size_t size = data.size();
    if (!dest) {
        // Counted for the whole network only: with no destination node there is no direction to
        // charge, and no trace entry is made.
        unroutable_++;
        return static_cast<ssize_t>(size);
    }
    direction &d = dir(from, *dest);
    // Checked before a sequence number or random draw is taken, so a refused send leaves the later
    // traffic's choices unchanged.
    if (nodes_[from].blocked) {
        d.stats.blocked++;
        return send_blocked;
    }
    const kvr_test_link_config &cfg = d.cfg;
    const uint64_t seq = d.next_seq++;
    d.stats.sent++;
    d.stats.sent_bytes += size;
    record(now, kvr_test_event_kind::send, from, *dest, seq, size);

    // Every datagram takes the same draws whatever the configuration, so
    // changing one impairment leaves the others' choices as they were.
    const bool lost = d.rng.chance(cfg.loss);
    const bool dup = d.rng.chance(cfg.duplicate);
    const bool held = d.rng.chance(cfg.reorder);
    const kvr_usec_t jitter = d.rng.up_to(cfg.jitter);

    // Bottleneck: tail drop at a full queue, else serialise behind the backlog.
    kvr_usec_t leave = now;
    if (cfg.bandwidth_bps != 0) {
        const unsigned __int128 bps = cfg.bandwidth_bps;
        // Times are multiplied by the rate, so the time a datagram takes on the wire is a whole
        // number whatever the bandwidth.
        const unsigned __int128 now_scaled = static_cast<unsigned __int128>(now) * bps;
        // Datagrams that have fully left the bottleneck by now free their queue space before the
        // limit is checked.
        while (!d.backlog.empty() && d.backlog.front().first <= now_scaled) {
            d.backlog_bytes -= d.backlog.front().second;
            d.backlog.pop_front();
        }
        // A datagram larger than queue_bytes is dropped even when the queue is empty.
        if (cfg.queue_bytes != 0 && d.backlog_bytes + size > cfg.queue_bytes) {
            d.stats.dropped++;
            d.stats.queue_dropped++;
            record(now, kvr_test_event_kind::queue_drop, from, *dest, seq, size);
            return static_cast<ssize_t>(size);
        }
        // An idle link starts at once; a busy one starts when the previous datagram has finished.
        const unsigned __int128 start = std::max(now_scaled, d.busy_until);
        d.busy_until = start + static_cast<unsigned __int128>(size) * 8 * 1000000;
        d.backlog.emplace_back(d.busy_until, size);
        d.backlog_bytes += size;
        // Rounded up to whole microseconds, so nothing leaves early. For example, 1250 bytes at
        // 10000000 bits per second on an idle link leave 1000 microseconds after now.
        leave = static_cast<kvr_usec_t>((d.busy_until + bps - 1) / bps);
    }
    // Tested after the bottleneck, so a lost datagram has still used bandwidth and queue space.
    if (lost) {
        d.stats.dropped++;
        d.stats.lost++;
        record(now, kvr_test_event_kind::loss, from, *dest, seq, size);
        return static_cast<ssize_t>(size);
    }

    kvr_usec_t at = leave + cfg.delay + jitter;
    if (held) {
        // fifo_tail is left alone here, so datagrams sent later can overtake this one.
        at += cfg.reorder_delay;
    } else {
        // Jitter never reorders; only held datagrams fall behind later ones.
        at = std::max(at, d.fifo_tail);
        d.fifo_tail = at;
    }
    const int copies = dup ? 2 : 1;
    for (int c = 0; c < copies; c++) {
        // Buffers of delivered datagrams are reused, so the network itself
        // allocates nothing per datagram in a steady run (the benchmarks
        // count the library's costs, not the harness's).
        std::vector<uint8_t> buf;
        if (!spare_.empty()) {
            buf = std::move(spare_.back());
            spare_.pop_back();
        }
        buf.assign(data.begin(), data.end());
        // Both copies share the arrival time and sequence number; only the id differs.
        arrival a{at, next_id_++, from, *dest, src, dst, seq, std::move(buf)};
        queue_.push(std::move(a));
    }
    if (dup) {
        d.stats.duplicated++;
        record(now, kvr_test_event_kind::duplicate, from, *dest, seq, size);
    }
    return static_cast<ssize_t>(size);
}

std::optional<kvr_usec_t> kvr_test_net::next_event_time() const {
    std::optional<kvr_usec_t> t;
    if (!queue_.empty()) {
        t = queue_.top().time;
    }
    // Deadlines are asked for afresh on every call, so an endpoint can re-arm or clear its timer
    // at any point without telling the network.
    for (const auto &n : nodes_) {
        const auto dl = n.ep->timer_deadline();
        if (dl && (!t || *dl < *t)) {
            t = dl;
        }
    }
    return t;
}

bool kvr_test_net::deliver_batch(kvr_usec_t now) {
    if (queue_.empty() || queue_.top().time > now) {
        return false;
    }
    // Only what was due when the batch began: a zero-delay reply sent from
    // inside a delivery arrives in the next step.
    const uint64_t batch_end = next_id_;
    std::vector<bool> &received = received_;
    received.assign(nodes_.size(), false);
    while (!queue_.empty() && queue_.top().time <= now && queue_.top().id < batch_end) {
        // Moved out before the pop: the order only looks at time and id.
        arrival a = std::move(const_cast<arrival &>(queue_.top()));
        queue_.pop();
        direction &d = dir(a.from, a.to);
        d.stats.delivered++;
        d.stats.delivered_bytes += a.data.size();
        // Strictly less, so the second copy of a duplicate is not counted as reordered.
        if (a.seq < d.max_delivered_seq) {
            d.stats.reordered++;
        }
        d.max_delivered_seq = std::max(d.max_delivered_seq, a.seq);
        record(now, kvr_test_event_kind::deliver, a.from, a.to, a.seq, a.data.size());
        received[a.to] = true;
        nodes_[a.to].ep->deliver(a.data, kvr_test_sa(a.dst), sizeof(a.dst), kvr_test_sa(a.src), sizeof(a.src), now);
        if (spare_.size() < kMaxSpareBuffers) {
            spare_.push_back(std::move(a.data));
        }
    }
    // Runs after the whole batch, so an endpoint can handle several datagrams before it reacts
    // once.
    for (node_id n = 0; n < nodes_.size(); n++) {
        if (received[n]) {
            nodes_[n].ep->deliveries_done();
        }
    }
    return true;
}

bool kvr_test_net::fire_timer(kvr_usec_t now) {
    for (node_id n = 0; n < nodes_.size(); n++) {
        const auto dl = nodes_[n].ep->timer_deadline();
        if (dl && *dl <= now) {
            record(now, kvr_test_event_kind::timer, n, n, 0, 0);
            nodes_[n].ep->on_timer(now);
            // Only one timer fires per step, lowest node id first, so zero-delay datagrams it
            // sends are delivered before the next timer runs. An endpoint that leaves its deadline
            // in place is fired again on the next step.
            return true;
        }
    }
    return false;
}

bool kvr_test_net::note_step() {
    const kvr_usec_t now = clock_.now();
    if (now != steps_time_) {
        steps_time_ = now;
        steps_at_time_ = 0;
    }
    if (++steps_at_time_ > max_steps_at_one_time) {
        // Never reset, so every later step() returns false and the run loops end instead of
        // spinning.
        stuck_ = true;
        ADD_FAILURE() << "test network stuck: " << max_steps_at_one_time << " steps at time " << now
                      << " (a timer re-armed for the past or a zero-delay loop)";
        return false;
    }
    return true;
}

bool kvr_test_net::step() {
    if (stuck_) {
        return false;
    }
    const auto t = next_event_time();
    if (!t) {
        return false;
    }
    clock_.advance_to(*t);
    if (!note_step()) {
        return false;
    }
    const kvr_usec_t now = clock_.now();
    // At one instant arrivals go first, so a timer sees what arrived with it.
    return deliver_batch(now) || fire_timer(now);
}

void kvr_test_net::run_until(kvr_usec_t t) {
    for (;;) {
        const auto next = next_event_time();
        // step() comes last, so it runs only when the next event is within t.
        if (!next || *next > t || !step()) {
            break;
        }
    }
    clock_.advance_to(t);
}

bool kvr_test_net::run_until(const std::function<bool()> &pred, kvr_usec_t limit) {
    for (;;) {
        if (pred()) {
            // The clock stays at the moment pred came true and is not moved on to limit.
            return true;
        }
        const auto next = next_event_time();
        if (!next || *next > limit || !step()) {
            break;
        }
    }
    if (pred()) {
        return true;
    }
    clock_.advance_to(limit);
    return false;
}
