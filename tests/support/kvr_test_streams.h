// A stream application for one test engine: it opens streams and writes a
// seeded byte pattern into them, reads every stream the engine reports
// readable and checks each byte against the pattern as it arrives (so 100 MB
// need not be kept), optionally echoes the peer's bidirectional streams, and
// counts every stream notification. Everything goes through the public
// stream calls and callbacks.
//
// Use:
//   kvr_test_pair_options o; o.stream_cbs = kvr_test_streams::callbacks();
//   kvr_test_pair p(o);
//   kvr_test_streams cs(p.client_side), ss(p.server_side);
//   ... handshake ...
//   kvr_test_stream_rec *r = cs.open(p.client_conn, KVR_STREAM_BIDI, 100000, true);
//   p.run([&] { return ss.rec(r->id) && ss.rec(r->id)->fin; });
#ifndef KVR_TESTS_SUPPORT_TEST_STREAMS_H
#define KVR_TESTS_SUPPORT_TEST_STREAMS_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tests/support/kvr_test_engine.h"

// The pattern byte at offset off of stream id: both ends of a stream agree on
// it, and streams differ from each other.
uint8_t kvr_test_stream_byte(uint64_t id, uint64_t off);
void kvr_test_stream_fill(uint64_t id, uint64_t off, std::span<uint8_t> out);
// Index of the first byte of data that differs from the pattern at off, or data.size().
size_t kvr_test_stream_check(uint64_t id, uint64_t off, std::span<const uint8_t> data);

// What one stream of the application did and was told.
struct kvr_test_stream_rec {
    kvr_stream_t *stream = nullptr;  // nullptr once stream_close_notify came
    kvr_stream_id_t id = 0;

    // Receiving.
    uint64_t received = 0;
    bool fin = false;            // recv reported the FIN
    uint64_t mismatches = 0;     // bytes that differ from the pattern
    std::optional<uint64_t> first_mismatch;
    std::vector<uint8_t> data;   // kept with keep_data
    int reset_reads = 0;         // recv returned -KVR_ESTREAM_RESET
    int recv_errors = 0;         // any other negative result but -KVR_EAGAIN
    ssize_t last_recv_error = 0;
    uint64_t received_at_reset = 0;  // bytes read before the first -KVR_ESTREAM_RESET

    // Notifications.
    int created = 0, closed = 0, closing = 0, stop_sending = 0, read_notifies = 0, write_notifies = 0;
    kvr_int_t closing_err = 0;
    uint64_t stop_sending_err = 0;

    // Sending: send_total pattern bytes (or the echo buffer), FIN after them when send_fin.
    uint64_t send_total = 0;
    uint64_t sent = 0;
    bool send_fin = false;
    bool fin_sent = false;
    bool echo = false;
    std::vector<uint8_t> echo_out;
    size_t echo_off = 0;
    std::vector<uint8_t> pattern;  // pattern bytes from pattern_off, made ahead of the sends
    uint64_t pattern_off = 0;
    int send_errors = 0;  // negative results but -KVR_EAGAIN
    ssize_t last_send_error = 0;
    bool pumping = false;
};

class kvr_test_streams {
  public:
    // The engine must have been made with callbacks() as its stream_cbs.
    explicit kvr_test_streams(kvr_test_engine &engine);
    ~kvr_test_streams();
    kvr_test_streams(const kvr_test_streams &) = delete;
    kvr_test_streams &operator=(const kvr_test_streams &) = delete;

    static kvr_stream_callbacks_t callbacks();

    // Opens a local stream and starts writing `bytes` pattern bytes (and FIN).
    // nullptr when the engine refused to open it.
    kvr_test_stream_rec *open(kvr_connection_t *conn, kvr_stream_direction_t dir, uint64_t bytes, bool fin);
    // The same through kvr_stream_create (a client bidirectional stream by
    // source ID), with the stream settings given.
    kvr_test_stream_rec *open_by_cid(const kvr_cid_t *cid, uint64_t bytes, bool fin,
                                     kvr_stream_settings_t *settings = nullptr);
    // More pattern bytes (and FIN) on an open stream; writes what it can now.
    void write(kvr_test_stream_rec &r, uint64_t more, bool fin);
    // Writes what is pending on every stream (e.g. after credit returned).
    void pump_all();

    kvr_test_stream_rec *rec(kvr_stream_id_t id);
    std::map<kvr_stream_id_t, kvr_test_stream_rec> &streams() { return streams_; }

    // Counts over every stream.
    int count_fin() const;
    int count_closed() const;
    uint64_t total_received() const;
    uint64_t total_mismatches() const;

    // Settings.
    bool echo = false;          // peer bidirectional streams are echoed, FIN included
    bool keep_data = false;     // received bytes kept in rec.data
    bool verify = true;         // received bytes checked against the pattern
    bool pattern_bytes = true;  // off: zeros are written (benchmarks measure the library, not the pattern)
    bool read_on_notify = true; // off: the application does not read
    size_t chunk = 64 * 1024;   // largest single send and recv
    kvr_int_t create_result = 0;  // what stream_create_notify returns

    // Reads what is readable now (what a read notification does).
    void drain(kvr_test_stream_rec &r);
    void pump(kvr_test_stream_rec &r);

  private:
    static kvr_test_streams *app_of(kvr_stream_t *stream);
    kvr_test_stream_rec &entry(kvr_stream_t *stream);
    static kvr_int_t on_create(kvr_stream_t *stream, void *);
    static kvr_int_t on_read(kvr_stream_t *stream, void *);
    static kvr_int_t on_write(kvr_stream_t *stream, void *);
    static kvr_int_t on_close(kvr_stream_t *stream, void *);
    static void on_closing(kvr_stream_t *stream, kvr_int_t err, void *);
    static void on_stop_sending(kvr_stream_t *stream, uint64_t err, void *);

    kvr_test_engine &engine_;
    std::map<kvr_stream_id_t, kvr_test_stream_rec> streams_;
    std::vector<uint8_t> buf_;
};

#endif
