/*
 * Makes a byte pattern that can be computed for any stream and offset, and drives an engine's
 * streams with it. Engine callbacks find the application through the connection's user data and
 * keep one record per stream ID. Read notifications drain the stream and check what arrives;
 * writes, write notifications and echoes all end in pump, which offers bytes until the engine
 * takes no more. The records are shared by all these paths and outlive the streams, so a test can
 * inspect them after a close.
 */
#include "tests/support/kvr_test_streams.h"

#include <gtest/gtest.h>

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace {

// Each step (add, xor-shift, odd multiply) can be undone, so different inputs give different
// words.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The ID sits above bit 44 and the word index below it, so streams with IDs under 2^20 share no
// input while their indexes stay under 2^44.
uint64_t word(uint64_t id, uint64_t index) { return mix((id << 44) ^ index); }

}  // namespace

uint8_t kvr_test_stream_byte(uint64_t id, uint64_t off) {
    // Offset 13 is byte 5 of word 1: 13 >> 3 is 1, and the word is shifted right by 5 * 8 = 40
    // bits.
    return static_cast<uint8_t>(word(id, off >> 3) >> ((off & 7) * 8));
}

// Whole words go through memcpy (the pattern is little-endian by
// definition), so 100 MB cost little even in an unoptimised build.
void kvr_test_stream_fill(uint64_t id, uint64_t off, std::span<uint8_t> out) {
    uint8_t *p = out.data();
    const size_t n = out.size();
    size_t i = 0;
    // Alignment is to the stream offset, not the buffer address: from offset 5, bytes 5, 6 and 7
    // go singly and whole words start at 8.
    for (; i < n && ((off + i) & 7) != 0; i++) {
        p[i] = kvr_test_stream_byte(id, off + i);
    }
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = htole64(word(id, (off + i) >> 3));
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; i++) {
        p[i] = kvr_test_stream_byte(id, off + i);
    }
}

size_t kvr_test_stream_check(uint64_t id, uint64_t off, std::span<const uint8_t> data) {
    const uint8_t *p = data.data();
    const size_t n = data.size();
    size_t i = 0;
    for (; i < n && ((off + i) & 7) != 0; i++) {
        if (p[i] != kvr_test_stream_byte(id, off + i)) {
            return i;
        }
    }
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = htole64(word(id, (off + i) >> 3));
        if (std::memcmp(p + i, &w, 8) != 0) {
            break;  // the byte loop below finds which
        }
    }
    // Handles the tail of fewer than eight bytes. After a failed word compare it starts at that
    // word, so it returns within eight steps.
    for (; i < n; i++) {
        if (p[i] != kvr_test_stream_byte(id, off + i)) {
            return i;
        }
    }
    return n;
}

kvr_test_streams::kvr_test_streams(kvr_test_engine &engine) : engine_(engine) {
    EXPECT_EQ(engine_.app, nullptr) << "a second application on one test engine";
    engine_.app = this;
}

kvr_test_streams::~kvr_test_streams() {
    // The expectation in the constructor does not stop a second application from taking over the
    // engine. This test keeps the older one from clearing the newer one's pointer.
    if (engine_.app == this) {
        engine_.app = nullptr;
    }
}

kvr_stream_callbacks_t kvr_test_streams::callbacks() {
    kvr_stream_callbacks_t cbs{};
    cbs.stream_create_notify = on_create;
    cbs.stream_read_notify = on_read;
    cbs.stream_write_notify = on_write;
    cbs.stream_close_notify = on_close;
    cbs.stream_closing_notify = on_closing;
    cbs.stream_stop_sending_notify = on_stop_sending;
    return cbs;
}

// The callbacks are static, so the way back to the object is stream, connection user data, test
// engine, then its app pointer. On null the callbacks leave every record alone.
kvr_test_streams *kvr_test_streams::app_of(kvr_stream_t *stream) {
    kvr_test_engine *e = kvr_test_engine::of(kvr_get_conn_user_data_by_stream(stream));
    if (e == nullptr) {
        ADD_FAILURE() << "stream callback on a connection of no test engine";
        return nullptr;
    }
    if (e->app == nullptr) {
        return nullptr;  // the application went first; the engine is being torn down
    }
    return static_cast<kvr_test_streams *>(e->app);
}

kvr_test_stream_rec &kvr_test_streams::entry(kvr_stream_t *stream) {
    const kvr_stream_id_t id = kvr_stream_id(stream);
    // Finds or creates the record. Map nodes do not move, so a record pointer given to a test
    // stays valid while other streams are added.
    kvr_test_stream_rec &r = streams_[id];
    r.id = id;
    // After the close notification the pointer stays null, so a later callback cannot bring back a
    // dead handle.
    if (r.closed == 0) {
        r.stream = stream;
    }
    return r;
}

kvr_int_t kvr_test_streams::on_create(kvr_stream_t *stream, void *) {
    kvr_test_streams *a = app_of(stream);
    if (a == nullptr) {
        return -1;
    }
    kvr_test_stream_rec &r = a->entry(stream);
    r.created++;
    const bool server = a->engine_.opt.type == KVR_ENGINE_SERVER;
    // Bit 0 of a stream ID names the initiator (1 for the server) and bit 1 a unidirectional
    // stream. A server thus echoes IDs 0 and 4, but not 1 (its own) or 2 (unidirectional).
    const bool peer_bidi = (r.id & 2) == 0 && (r.id & 1) != (server ? 1u : 0u);
    r.echo = a->echo && peer_bidi;
    return a->create_result;
}

kvr_int_t kvr_test_streams::on_read(kvr_stream_t *stream, void *) {
    kvr_test_streams *a = app_of(stream);
    if (a == nullptr) {
        return -1;
    }
    kvr_test_stream_rec &r = a->entry(stream);
    r.read_notifies++;
    if (a->read_on_notify) {
        a->drain(r);
    }
    return 0;
}

kvr_int_t kvr_test_streams::on_write(kvr_stream_t *stream, void *) {
    kvr_test_streams *a = app_of(stream);
    if (a == nullptr) {
        return -1;
    }
    kvr_test_stream_rec &r = a->entry(stream);
    r.write_notifies++;
    a->pump(r);
    return 0;
}

kvr_int_t kvr_test_streams::on_close(kvr_stream_t *stream, void *) {
    kvr_test_streams *a = app_of(stream);
    if (a == nullptr) {
        return -1;
    }
    kvr_test_stream_rec &r = a->entry(stream);
    r.closed++;
    // A null handle turns drain and pump into no-ops for this record.
    r.stream = nullptr;
    return 0;
}

void kvr_test_streams::on_closing(kvr_stream_t *stream, kvr_int_t err, void *) {
    if (kvr_test_streams *a = app_of(stream)) {
        kvr_test_stream_rec &r = a->entry(stream);
        r.closing++;
        r.closing_err = err;
    }
}

void kvr_test_streams::on_stop_sending(kvr_stream_t *stream, uint64_t err, void *) {
    if (kvr_test_streams *a = app_of(stream)) {
        kvr_test_stream_rec &r = a->entry(stream);
        r.stop_sending++;
        r.stop_sending_err = err;
    }
}

kvr_test_stream_rec *kvr_test_streams::open(kvr_connection_t *conn, kvr_stream_direction_t dir, uint64_t bytes,
                                            bool fin) {
    kvr_stream_t *s = conn != nullptr ? kvr_stream_create_with_direction(conn, dir, nullptr) : nullptr;
    if (s == nullptr) {
        return nullptr;
    }
    kvr_test_stream_rec &r = entry(s);
    write(r, bytes, fin);
    return &r;
}

kvr_test_stream_rec *kvr_test_streams::open_by_cid(const kvr_cid_t *cid, uint64_t bytes, bool fin,
                                                   kvr_stream_settings_t *settings) {
    kvr_stream_t *s = kvr_stream_create(engine_.engine, cid, settings, nullptr);
    if (s == nullptr) {
        return nullptr;
    }
    kvr_test_stream_rec &r = entry(s);
    write(r, bytes, fin);
    return &r;
}

void kvr_test_streams::write(kvr_test_stream_rec &r, uint64_t more, bool fin) {
    // Totals only grow and the FIN request sticks, so bytes the engine does not take now stay
    // pending for a later pump.
    r.send_total += more;
    r.send_fin = r.send_fin || fin;
    pump(r);
}

void kvr_test_streams::pump_all() {
    for (auto &[id, r] : streams_) {
        pump(r);
    }
}

kvr_test_stream_rec *kvr_test_streams::rec(kvr_stream_id_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void kvr_test_streams::drain(kvr_test_stream_rec &r) {
    if (r.stream == nullptr) {
        return;
    }
    buf_.resize(chunk);
    for (;;) {
        uint8_t fin = 0;
        const ssize_t n = kvr_stream_recv(r.stream, buf_.data(), buf_.size(), &fin);
        if (n == -KVR_EAGAIN) {
            break;
        }
        if (n == -KVR_ESTREAM_RESET) {
            if (r.reset_reads++ == 0) {
                r.received_at_reset = r.received;
            }
            break;
        }
        if (n < 0) {
            r.recv_errors++;
            r.last_recv_error = n;
            break;
        }
        const std::span<const uint8_t> got(buf_.data(), static_cast<size_t>(n));
        if (verify) {
            const size_t ok = kvr_test_stream_check(r.id, r.received, got);
            if (ok != got.size()) {
                if (!r.first_mismatch) {
                    // Turned into a stream offset: with 100 bytes received before and 7 good ones
                    // in this read, the mismatch is at 107.
                    r.first_mismatch = r.received + ok;
                }
                for (size_t i = ok; i < got.size(); i++) {
                    r.mismatches += got[i] != kvr_test_stream_byte(r.id, r.received + i);
                }
            }
        }
        if (keep_data) {
            r.data.insert(r.data.end(), got.begin(), got.end());
        }
        if (r.echo) {
            r.echo_out.insert(r.echo_out.end(), got.begin(), got.end());
            // Raising the total along with the buffer makes the unsent echo count as pending in
            // pump.
            r.send_total += got.size();
        }
        r.received += got.size();
        if (fin != 0) {
            r.fin = true;
            // The echo gets its FIN only after the peer's FIN was read, when no more bytes can
            // follow.
            r.send_fin = r.send_fin || r.echo;
            break;
        }
        if (n == 0) {
            break;  // 0 without FIN would spin
        }
    }
    if (r.echo) {
        pump(r);
    }
}

void kvr_test_streams::pump(kvr_test_stream_rec &r) {
    // kvr_stream_send runs the connection at once, which may call back here.
    if (r.stream == nullptr || r.pumping || r.fin_sent) {
        return;
    }
    r.pumping = true;
    std::vector<uint8_t> out;
    for (;;) {
        const uint64_t left = r.send_total - r.sent;
        // With nothing left but a FIN due, the loop goes on and sends an empty chunk that carries
        // it.
        if (left == 0 && !r.send_fin) {
            break;
        }
        size_t len = static_cast<size_t>(std::min<uint64_t>(left, chunk));
        const unsigned char *data = nullptr;
        if (r.echo) {
            // A copy: a read from inside the send may grow the echo buffer.
            out.assign(r.echo_out.begin() + static_cast<std::ptrdiff_t>(r.echo_off),
                       r.echo_out.begin() + static_cast<std::ptrdiff_t>(r.echo_off + len));
            data = out.data();
        } else {
            // The pattern is made once per chunk, however little each send takes.
            if (r.sent < r.pattern_off || r.sent >= r.pattern_off + r.pattern.size()) {
                r.pattern.resize(len);
                r.pattern_off = r.sent;
                if (pattern_bytes) {
                    kvr_test_stream_fill(r.id, r.sent, r.pattern);
                }
            }
            // Stops at the end of the cached pattern: if 1,000 of 65,536 bytes were taken, the
            // next send offers at most 64,536 and makes no new pattern.
            len = std::min<size_t>(len, static_cast<size_t>(r.pattern_off + r.pattern.size() - r.sent));
            data = r.pattern.data() + (r.sent - r.pattern_off);
        }
        // The FIN goes only with the chunk that reaches the end of the pending bytes; on an
        // earlier one it would cut the stream short.
        const bool fin = r.send_fin && len == left;
        const ssize_t n = kvr_stream_send(r.stream, data, len, fin ? 1 : 0);
        if (r.stream == nullptr) {
            break;  // closed from inside the send
        }
        if (n == -KVR_EAGAIN) {
            break;
        }
        if (n < 0) {
            r.send_errors++;
            r.last_send_error = n;
            break;
        }
        r.sent += static_cast<uint64_t>(n);
        if (r.echo) {
            r.echo_off += static_cast<size_t>(n);
            if (r.echo_off == r.echo_out.size()) {
                r.echo_out.clear();
                r.echo_off = 0;
            }
        }
        // If the engine took only part of the chunk, the FIN still counts as unsent and goes again
        // with the rest.
        if (fin && static_cast<size_t>(n) == len) {
            r.fin_sent = true;
            break;
        }
        if (static_cast<size_t>(n) < len || len == 0) {
            break;  // the rest when the stream is writable again
        }
    }
    r.pumping = false;
}

int kvr_test_streams::count_fin() const {
    return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](const auto &e) { return e.second.fin; }));
}

int kvr_test_streams::count_closed() const {
    int n = 0;
    for (const auto &[id, r] : streams_) {
        // Adds up notifications, not streams, so a stream reported closed twice counts twice.
        n += r.closed;
    }
    return n;
}

uint64_t kvr_test_streams::total_received() const {
    uint64_t n = 0;
    for (const auto &[id, r] : streams_) {
        n += r.received;
    }
    return n;
}

uint64_t kvr_test_streams::total_mismatches() const {
    uint64_t n = 0;
    for (const auto &[id, r] : streams_) {
        n += r.mismatches;
    }
    return n;
}
