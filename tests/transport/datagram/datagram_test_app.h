// An application that records what a kavri engine tells it about
// datagrams, for tests that run whole connections (engine pair, interop).
#ifndef KVR_TESTS_TRANSPORT_DATAGRAM_DATAGRAM_TEST_APP_H
#define KVR_TESTS_TRANSPORT_DATAGRAM_DATAGRAM_TEST_APP_H

#include <gtest/gtest.h>

#include <kavri/kavri.h>
#include <kavri/kavri_errno.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/transport/engine/kvr_engine.h"

// What one side's application saw of its datagrams. The connection's
// datagram user data points at it.
struct dgram_side {
    kvr_connection_t *conn = nullptr;
    bool echo = false;  // every datagram read is sent back
    std::vector<std::string> read;
    std::map<uint64_t, int> acked, lost;  // id -> reports
    std::vector<size_t> mss;
    int writes = 0;
    kvr_int_t echo_err = 0;
};

// The registered protocol's callbacks with datagram callbacks added; a
// connection without datagram user data records nothing.
inline void add_datagram_callbacks(kvr_engine_t *engine, const std::string &alpn) {
    kvr_app_proto_callbacks_t cbs{};
    ASSERT_EQ(kvr_engine_get_alpn_callbacks(engine, alpn.data(), alpn.size(), &cbs), 0);
    cbs.dgram_cbs.datagram_read_notify = [](kvr_connection_t *conn, void *ud, const void *data, size_t len,
                                            uint64_t) {
        if (ud == nullptr) {
            return;
        }
        auto &s = *static_cast<dgram_side *>(ud);
        s.read.emplace_back(static_cast<const char *>(data), len);
        if (s.echo) {
            const kvr_int_t ret = kvr_datagram_send(conn, data, len, nullptr, KVR_DATA_QOS_NORMAL);
            if (ret != 0 && ret != -KVR_EAGAIN) {
                s.echo_err = ret;
            }
        }
    };
    cbs.dgram_cbs.datagram_write_notify = [](kvr_connection_t *, void *ud) {
        if (ud != nullptr) {
            static_cast<dgram_side *>(ud)->writes++;
        }
    };
    cbs.dgram_cbs.datagram_acked_notify = [](kvr_connection_t *, uint64_t id, void *ud) {
        if (ud != nullptr) {
            static_cast<dgram_side *>(ud)->acked[id]++;
        }
    };
    cbs.dgram_cbs.datagram_lost_notify = [](kvr_connection_t *, uint64_t id, void *ud) -> kvr_int_t {
        if (ud != nullptr) {
            static_cast<dgram_side *>(ud)->lost[id]++;
        }
        return 0;
    };
    cbs.dgram_cbs.datagram_mss_updated_notify = [](kvr_connection_t *, size_t mss, void *ud) {
        static_cast<dgram_side *>(ud)->mss.push_back(mss);  // only called with user data
    };
    ASSERT_EQ(kvr_engine_register_alpn(engine, alpn.data(), alpn.size(), &cbs, nullptr), 0);
}

// Every acknowledged or lost id was sent and reported once, never both.
// The number of ids with an outcome.
inline size_t expect_outcomes_once(const dgram_side &s, const std::map<uint64_t, std::string> &sent) {
    for (const auto &[id, reports] : s.acked) {
        EXPECT_EQ(reports, 1) << "id " << id << " acknowledged " << reports << " times";
        EXPECT_EQ(sent.count(id), 1u) << "acknowledged id never sent: " << id;
        EXPECT_EQ(s.lost.count(id), 0u) << "id " << id << " both acknowledged and lost";
    }
    for (const auto &[id, reports] : s.lost) {
        EXPECT_EQ(reports, 1) << "id " << id << " lost " << reports << " times";
        EXPECT_EQ(sent.count(id), 1u) << "lost id never sent: " << id;
    }
    return s.acked.size() + s.lost.size();
}

#endif
