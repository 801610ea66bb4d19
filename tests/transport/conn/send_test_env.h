// An engine whose timer requests, socket writes and closing notices are
// recorded, with connections that hold real packet keys, for tests of the
// main loop, the send path and closing.
#ifndef KVR_TESTS_TRANSPORT_CONN_SEND_TEST_ENV_H
#define KVR_TESTS_TRANSPORT_CONN_SEND_TEST_ENV_H

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstdint>
#include <set>
#include <vector>

#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/engine/kvr_engine_queue.h"
#include "src/transport/path/kvr_path.h"
#include "tests/transport/conn/conn_test_env.h"

// Each send_env owns one record, filled by its static callbacks and read or preset directly by the
// tests. Nothing here resets it, so counts and lists grow over the whole test unless the test
// clears them.
struct send_record {
    // The delays exactly as the engine handed them to its timer callback, in call order.
    std::vector<kvr_usec_t> timers;
    // Byte copies of what was written. Single and batched writes append to the same list, so a
    // test can compare both modes, and a refused write adds nothing.
    std::vector<std::vector<uint8_t>> datagrams;
    // Counts calls to write_mmsg, not messages, and includes the calls that fail_with makes fail.
    int batch_calls = 0;
    // Socket answer: 0 takes every datagram; -1 and -2 fail the next write.
    ssize_t fail_with = 0;
    // The count covers each notice, while closing_err keeps only the error of the latest one.
    int closing_calls = 0;
    kvr_int_t closing_err = 0;
    // Run from inside conn_closing, to try re-entering the engine.
    std::function<void(kvr_connection_t *)> on_closing;
};

// The environment keeps a raw pointer to rec, so the object has to stay where it was built.
class send_env {
  public:
    // Batch mode needs both halves: the engine setting and the write_mmsg callback. Without batch,
    // the callback is left untouched. Packets sent before accept go through the same write_socket,
    // so they land in the same record.
    explicit send_env(kvr_engine_type_t type = KVR_ENGINE_CLIENT, bool batch = false)
        : env(
              type,
              [batch](kvr_config_t &c, kvr_engine_callback_t &cb) {
                  c.sendmmsg_on = batch ? 1 : 0;
                  cb.set_event_timer = &send_env::on_timer;
              },
              [batch](kvr_transport_callbacks_t &t) {
                  t.write_socket = &send_env::write_socket;
                  t.conn_send_packet_before_accept = &send_env::write_socket;
                  if (batch) {
                      t.write_mmsg = &send_env::write_mmsg;
                  }
                  t.conn_closing = &send_env::closing;
              }) {
        // The callbacks find the record through this pointer, so it must be in place before a test
        // drives the engine.
        env.test_ext = &rec;
    }

    static kvr_conn_settings_t settings() {
        kvr_conn_settings_t s{};
        s.disable_pn_skipping = 1;  // the same numbers in every run
        return s;
    }

    // A client connection with Initial, Handshake and 1-RTT write keys.
    kvr_connection_t *client(const kvr_conn_settings_t &s = settings(),
                             const std::vector<uint8_t> &scid = conn_test_env::default_scid()) {
        // A failed creation is passed on as null, so callers check the result before use.
        kvr_connection_t *conn = env.client(s, scid);
        if (conn == nullptr) {
            return nullptr;
        }
        kvr_tls_config_t cfg{};
        cfg.hostname = const_cast<char *>("localhost");
        cfg.alpn = const_cast<char *>("test");
        conn->tls = kvr_tls_create(env.engine->tls_ctx, &cfg, conn->log, conn);
        // An ASSERT cannot be used in a function that returns a value, so this records the failure
        // and the branch below avoids the null pointer.
        EXPECT_NE(conn->tls, nullptr);
        if (conn->tls != nullptr) {
            // The Initial keys come first; the ClientHello that follows
            // has no connection layer to go to here.
            kvr_tls_init(conn->tls, conn->version, &conn->dcid_set.current_dcid);
            EXPECT_TRUE(kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_INIT, KVR_KEY_TYPE_TX_WRITE));
            // No peer spoke here: its transport parameters count as taken,
            // so the keys below do not hand the connection an empty set.
            conn->tls->flag |= KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD;
            // A fixed pattern, from 1 at index 0 to 218 at index 31, gives the same keys in every
            // run without overflowing a byte.
            uint8_t secret[32];
            for (size_t i = 0; i < sizeof(secret); i++) {
                secret[i] = static_cast<uint8_t>(i * 7 + 1);
            }
            // Both levels share one secret, and just the write direction is installed: the
            // connection can seal packets at these levels, but no read secret is supplied here.
            for (kvr_encrypt_level_t lev : {KVR_ENC_LEV_HSK, KVR_ENC_LEV_1RTT}) {
                EXPECT_EQ(kvr_tls_on_secret(conn->tls, lev, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_TX_WRITE,
                                            secret, sizeof(secret)),
                          0);
            }
        }
        return conn;
    }

    // A server connection with the Initial keys of the client's chosen ID.
    kvr_connection_t *server(const std::vector<uint8_t> &client_scid, const std::vector<uint8_t> &chosen) {
        // The chosen ID serves twice: it is passed to the connection and, below, it seeds the
        // Initial keys. QUIC derives those from the first destination ID the client picked, so
        // both uses must get the same bytes.
        kvr_connection_t *conn = env.server(settings(), client_scid, chosen);
        if (conn == nullptr) {
            return nullptr;
        }
        kvr_tls_config_t cfg{};
        conn->tls = kvr_tls_create(env.engine->tls_ctx, &cfg, conn->log, conn);
        EXPECT_NE(conn->tls, nullptr);
        if (conn->tls != nullptr) {
            conn->tls->flag |= KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD;
            kvr_cid_t odcid{};
            kvr_cid_set(&odcid, chosen.data(), chosen.size());
            // Unlike in client(), the result is checked, since a server has no ClientHello to send
            // at this point.
            EXPECT_EQ(kvr_tls_init(conn->tls, KVR_VERSION_V1, &odcid), 0);
            EXPECT_TRUE(kvr_tls_is_key_ready(conn->tls, KVR_ENC_LEV_INIT, KVR_KEY_TYPE_TX_WRITE));
            uint8_t secret[32];
            for (size_t i = 0; i < sizeof(secret); i++) {
                // Values run from 3 to 158, a different sequence from the client's, so the two
                // sides do not write with the same Handshake and 1-RTT secrets.
                secret[i] = static_cast<uint8_t>(i * 5 + 3);
            }
            for (kvr_encrypt_level_t lev : {KVR_ENC_LEV_HSK, KVR_ENC_LEV_1RTT}) {
                EXPECT_EQ(kvr_tls_on_secret(conn->tls, lev, KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_KEY_TYPE_TX_WRITE,
                                            secret, sizeof(secret)),
                          0);
            }
        }
        return conn;
    }

    kvr_path_ctx_t *path0(kvr_connection_t *conn) const { return conn->conn_initial_path; }
    // Asks the engine's table rather than a connection, so a test can see what an ID leads to at
    // that moment.
    kvr_connection_t *find(const kvr_connection_t *conn_seen, const std::vector<uint8_t> &scid) const {
        (void)conn_seen;
        return kvr_find_conns_hash(env.engine->conns_hash, scid.data(), scid.size());
    }

    kvr_usec_t now() const { return env.clock.now(); }
    void advance_to(kvr_usec_t t) { env.clock.advance_to(t); }

    conn_test_env env;
    send_record rec;

  private:
    // The engine passes user data as void pointers, so each cast must name the exact type that was
    // stored: first the conn_test_env, then the send_record behind test_ext.
    static send_record &of(void *ud) { return *static_cast<send_record *>(static_cast<conn_test_env *>(ud)->test_ext); }

    static void on_timer(kvr_usec_t wake_after, void *ud) { of(ud).timers.push_back(wake_after); }

    // The failure check comes before the copy, so a refused datagram is not recorded. fail_with is
    // not cleared here: writes keep failing until the test sets it back to 0.
    static ssize_t write_socket(const unsigned char *buf, size_t size, const sockaddr *, socklen_t, void *ud) {
        send_record &r = of(ud);
        if (r.fail_with != 0) {
            return r.fail_with;
        }
        r.datagrams.emplace_back(buf, buf + size);
        return static_cast<ssize_t>(size);
    }

    // Returns a number of messages, not bytes: three 1200-byte messages give 3, while write_socket
    // would return 1200 for each. A failure refuses the whole batch.
    static ssize_t write_mmsg(const struct iovec *msgs, unsigned int count, const sockaddr *, socklen_t, void *ud) {
        send_record &r = of(ud);
        r.batch_calls++;
        if (r.fail_with != 0) {
            return r.fail_with;
        }
        for (unsigned int i = 0; i < count; i++) {
            const auto *p = static_cast<const uint8_t *>(msgs[i].iov_base);
            r.datagrams.emplace_back(p, p + msgs[i].iov_len);
        }
        return static_cast<ssize_t>(count);
    }

    static kvr_int_t closing(kvr_connection_t *conn, const kvr_cid_t *, kvr_int_t err, void *ud) {
        send_record &r = of(ud);
        r.closing_calls++;
        r.closing_err = err;
        // Counter and error are stored first, so the hook already sees them. Calling an empty
        // std::function would throw, hence the test.
        if (r.on_closing) {
            r.on_closing(conn);
        }
        return 0;
    }
};

// Every queued connection sits in exactly one queue, its flag says which,
// and its recorded index is its element's position there.
inline void expect_queue_invariants(kvr_engine_t *engine, const std::vector<kvr_connection_t *> &live) {
    // Shared by both walks, so a connection sitting in both queues fails its second insert just
    // like one queued twice in the same queue.
    std::set<kvr_connection_t *> seen;
    auto walk = [&](kvr_pq_t *pq, kvr_conn_flag_t flag, kvr_conn_flag_t other) {
        for (size_t i = 0; i < pq->count; i++) {
            auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, i));
            ASSERT_NE(e->conn, nullptr);
            EXPECT_TRUE(seen.insert(e->conn).second) << "connection queued twice";
            EXPECT_NE(e->conn->conn_flag & flag, 0u);
            EXPECT_EQ(e->conn->conn_flag & other, 0u);
            // Moving an element inside the queue must also update its connection's index, or a
            // later removal by index would hit another connection.
            EXPECT_EQ(e->conn->wakeup_pq_index, i);
        }
    };
    walk(engine->conns_active_pq, KVR_CONN_FLAG_TICKING, KVR_CONN_FLAG_WAIT_WAKEUP);
    walk(engine->conns_wait_wakeup_pq, KVR_CONN_FLAG_WAIT_WAKEUP, KVR_CONN_FLAG_TICKING);
    for (kvr_connection_t *c : live) {
        // The walks start from the queues and cannot see a connection that is flagged but queued
        // nowhere. This check starts from the connections, which must still exist because their
        // flags are read.
        const bool flagged = (c->conn_flag & (KVR_CONN_FLAG_TICKING | KVR_CONN_FLAG_WAIT_WAKEUP)) != 0;
        EXPECT_EQ(flagged, seen.count(c) == 1) << "flag and queue disagree";
    }
}

#endif
