// A connection with 1-RTT write keys and chosen peer limits, whose stream
// callbacks are recorded, for tests of the stream layer without a peer.
#ifndef KVR_TESTS_TRANSPORT_STREAM_STREAM_TEST_ENV_H
#define KVR_TESTS_TRANSPORT_STREAM_STREAM_TEST_ENV_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/transport/conn/send_test_env.h"

// Limits as the peer would announce them, named from its point of view. The defaults (1 MiB per
// connection, 256 KiB per stream, 100 streams of each direction) are wide enough that a test only
// sets the limit it is about.
struct stream_peer_limits {
    uint64_t max_data = 1 << 20;
    uint64_t bidi_local = 1 << 18;   // the peer's own bidirectional streams
    uint64_t bidi_remote = 1 << 18;  // ours
    uint64_t uni = 1 << 18;
    uint64_t streams_bidi = 100;
    uint64_t streams_uni = 100;
};

// Notices counted for one stream. The two error fields hold the value of the latest notice only.
struct stream_calls {
    int read = 0, write = 0, create = 0, close = 0, closing = 0, stop_sending = 0;
    kvr_int_t closing_err = 0;
    uint64_t stop_sending_err = 0;
};

// Builds the connection straight into the established state, without a handshake, and routes its
// stream callbacks to counters. Only one instance may be alive at a time, because the callbacks
// find it through a single static pointer.
class stream_env {
  public:
    explicit stream_env(bool server = false, const stream_peer_limits &peer = {},
                        const std::function<void(kvr_conn_settings_t &)> &tune = {})
        : se(server ? KVR_ENGINE_SERVER : KVR_ENGINE_CLIENT) {
        kvr_conn_settings_t s = send_env::settings();
        if (tune) {
            tune(s);
        }
        conn = server ? se.server({0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
                                  {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8})
                      : se.client(s);
        // ASSERT macros return from the function and cannot be used in a constructor, hence the
        // expectation plus an early return. conn then stays null, which the destructor checks.
        EXPECT_NE(conn, nullptr);
        if (conn == nullptr) {
            return;
        }
        // Captureless lambdas convert to the C function pointers expected here, so they cannot
        // hold this and go through self() instead.
        cbs.stream_cbs.stream_read_notify = [](kvr_stream_t *s, void *) { return self(s)->on(s, &stream_calls::read); };
        cbs.stream_cbs.stream_write_notify = [](kvr_stream_t *s, void *) {
            return self(s)->on(s, &stream_calls::write);
        };
        cbs.stream_cbs.stream_create_notify = [](kvr_stream_t *s, void *) {
            return self(s)->on(s, &stream_calls::create);
        };
        cbs.stream_cbs.stream_close_notify = [](kvr_stream_t *s, void *) {
            return self(s)->on(s, &stream_calls::close);
        };
        cbs.stream_cbs.stream_closing_notify = [](kvr_stream_t *s, kvr_int_t err, void *) {
            self(s)->calls[s->stream_id].closing_err = err;
            self(s)->on(s, &stream_calls::closing);
        };
        cbs.stream_cbs.stream_stop_sending_notify = [](kvr_stream_t *s, uint64_t err, void *) {
            self(s)->calls[s->stream_id].stop_sending_err = err;
            self(s)->on(s, &stream_calls::stop_sending);
        };
        // The connection keeps a pointer into this object, one reason why it can be neither copied
        // nor moved.
        conn->app_proto_cbs = &cbs;
        conn->conn_state = KVR_CONN_STATE_ESTABED;
        conn->conn_flag |= KVR_CONN_FLAG_CAN_SEND_1RTT;
        // Sets the stored parameters only. The connection-wide limits are separate fields and are
        // filled in below, before a test opens its first stream.
        set_peer(peer);
        conn->conn_flow_ctl.fc_max_streams_bidi_can_send = peer.streams_bidi;
        conn->conn_flow_ctl.fc_max_streams_uni_can_send = peer.streams_uni;
        conn->conn_flow_ctl.fc_max_data_can_send = peer.max_data;
        current() = this;
    }
    ~stream_env() {
        if (conn != nullptr) {
            // Woken streams left it on the active queue, which the engine
            // would otherwise empty after us.
            kvr_engine_remove_active_queue(se.env.engine, conn);
            kvr_conn_destroy(conn);
        }
        // Cleared only after the connection is gone, so a notice raised during teardown would
        // still find this object.
        current() = nullptr;
    }
    stream_env(const stream_env &) = delete;
    stream_env &operator=(const stream_env &) = delete;

    // Can be called again in mid-test, but does not touch the connection's own limits or streams
    // already open; those need kvr_stream_update_flow_ctl.
    void set_peer(const stream_peer_limits &p) {
        kvr_trans_settings_t &r = conn->remote_settings;
        r.max_data = p.max_data;
        r.max_stream_data_bidi_local = p.bidi_local;
        r.max_stream_data_bidi_remote = p.bidi_remote;
        r.max_stream_data_uni = p.uni;
        r.max_streams_bidi = p.streams_bidi;
        r.max_streams_uni = p.streams_uni;
    }

    // A failure is recorded here and null is returned, so callers still have to check before they
    // use the stream.
    kvr_stream_t *open(kvr_stream_direction_t dir = KVR_STREAM_BIDI) {
        kvr_stream_t *s = kvr_stream_create_with_direction(conn, dir, nullptr);
        EXPECT_NE(s, nullptr);
        if (s != nullptr) {
            // No run of the connection after each write: packets stay queued.
            s->stream_flag |= KVR_STREAM_FLAG_HAS_H3;
        }
        return s;
    }

    kvr_stream_t *find(kvr_stream_id_t id) const { return kvr_find_stream_by_id(id, conn->streams_hash); }

    // Frames of a kind in every queued or unacknowledged packet.
    size_t frames(kvr_frame_type_t kind) const {
        size_t n = 0;
        kvr_send_queue_t *q = conn->conn_send_queue;
        for (kvr_list_head_t *l : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri, &q->sndq_buff_1rtt_packets,
                                   &q->sndq_unacked_packets[KVR_PNS_APP_DATA]}) {
            kvr_list_head_t *pos;
            kvr_list_for_each(pos, l) {
                auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
                // po_frame_types is a bit mask, so a packet with two frames of the kind counts
                // once: the result is a number of packets.
                if ((po->po_frame_types & kvr_frame_bit(kind)) != 0) {
                    n++;
                }
            }
        }
        return n;
    }

    // Runs the payload through the frame dispatcher as a 1-RTT packet.
    kvr_int_t receive(std::vector<uint8_t> payload) {
        // The packet only points into payload. Taking the vector by value keeps those bytes alive
        // and writable until the dispatcher returns.
        kvr_packet_in_t pi{};
        pi.pi_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
        pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
        // A packet from the peer is addressed to our own connection ID.
        pi.pi_pkt.pkt_dcid = conn->scid_set.user_scid;
        pi.pos = payload.data();
        pi.last = payload.data() + payload.size();
        pi.decode_payload = payload.data();
        return kvr_process_frames(conn, &pi);
    }

    // QUIC varint in its shortest form.
    static void put(std::vector<uint8_t> &b, uint64_t v) {
        // The top two bits of the first byte give the length: 400 becomes 0x41 0x90 and 20000
        // becomes 0x80 0x00 0x4e 0x20. There is no 8-byte form, so v must be below 2^30.
        if (v < 64) {
            b.push_back(static_cast<uint8_t>(v));
        } else if (v < 16384) {
            b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
            b.push_back(static_cast<uint8_t>(v));
        } else {
            b.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
            b.push_back(static_cast<uint8_t>(v >> 16));
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
    }
    // Writes the type and then each field as a varint, which suits frames made of integers alone.
    // {0x11, 0, 400} gives 0x11 0x00 0x41 0x90.
    static std::vector<uint8_t> frame(std::initializer_list<uint64_t> fields) {
        std::vector<uint8_t> b;
        for (uint64_t f : fields) {
            put(b, f);
        }
        return b;
    }

    bool logged(std::string_view text) const { return se.env.logged(text); }

    // Owns the engine. Members are destroyed after the destructor body, so the engine is still
    // there when the body destroys conn.
    send_env se;
    kvr_connection_t *conn = nullptr;
    kvr_app_proto_callbacks_t cbs{};
    // Keyed by stream ID and not by pointer, so the counts can still be read after a stream is
    // gone. Looking up an unknown ID with [] adds a zeroed entry.
    std::map<kvr_stream_id_t, stream_calls> calls;
    // Run from inside the read (write) notice of a stream, when set.
    std::function<kvr_int_t(kvr_stream_t *)> on_read, on_write;
    // Handed back by each create notice; 0 unless a test sets it.
    kvr_int_t create_result = 0;

  private:
    // Callbacks find the one env alive.
    static stream_env *&current() {
        // Returned by reference, so the constructor and destructor can assign to it.
        static stream_env *env = nullptr;
        return env;
    }
    static stream_env *self(kvr_stream_t *) { return current(); }
    // The member pointer picks both the counter and the behaviour. Counting comes first, so a hook
    // that looks at calls already sees its own notice. Kinds without a hook or a set result return
    // 0.
    kvr_int_t on(kvr_stream_t *s, int stream_calls::*counter) {
        calls[s->stream_id].*counter += 1;
        if (counter == &stream_calls::read && on_read) {
            return on_read(s);
        }
        if (counter == &stream_calls::write && on_write) {
            return on_write(s);
        }
        if (counter == &stream_calls::create) {
            return create_result;
        }
        return 0;
    }
};

#endif
