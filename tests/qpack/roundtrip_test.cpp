// Encoder to decoder over simulated streams: encoder-stream bytes, field
// sections and decoder-stream feedback arrive late, in pieces and (sections)
// out of order; some streams are cancelled. Every delivered section decodes
// to what was encoded, no more streams block than allowed, and once all
// feedback is in the encoder holds no reference.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>

#include "tests/qpack/qpack_test_util.h"

namespace {

// A section on its way from encoder to decoder. The count fed says how many of its bytes the
// decoder has used, so a blocked section resumes there. The two pointers stay null until the first
// feed and are released by finish; moving the struct copies them, so the moved-from object must
// not be used again.
struct pending {
    uint64_t stream_id;
    std::string bytes;
    size_t fed = 0;
    field_list want;
    kvr_rep_ctx_t *ctx = nullptr;
    owned_headers *got = nullptr;
};

// The draws use the raw generator with a modulo, so a given seed yields the same fields with any
// standard library. A number is added to about a quarter of the values, so names often recur with
// a new value. About one in forty is replaced by 600 to 1399 bytes, more than the smallest tested
// table can hold.
field_list random_fields(std::mt19937 &rng) {
    static const char *names[] = {":method", ":path", ":authority", "user-agent", "cookie", "x-trace", "accept",
                                  "x-long", "authorization", "content-type"};
    static const char *values[] = {"GET", "/", "/index.html", "example.com", "v1", "v2", "a fairly long value here",
                                   "text/html", "", "*/*"};
    field_list f;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; i++) {
        std::string v = values[rng() % 10];
        if (rng() % 4 == 0) {
            v += std::to_string(rng() % 50);
        }
        if (rng() % 40 == 0) {
            v.assign(600 + rng() % 800, 'L');
        }
        f.emplace_back(names[rng() % 10], v);
    }
    return f;
}

void run(uint32_t seed, uint64_t capacity, uint64_t max_blocked) {
    std::mt19937 rng(seed);
    endpoint a(capacity, 0), b(0, capacity);
    a.peer_settings(capacity, max_blocked);
    std::string enc_pipe = a.io.take(KVR_INS_TYPE_ENCODER);
    std::string dec_pipe;
    std::deque<pending> in_flight;
    std::map<uint64_t, pending> blocked;
    size_t next_section = 0, delivered = 0;
    const size_t total = 300;

    // Leaves p with dangling pointers, so the caller has to drop it from its container or let it
    // go out of scope right afterwards.
    auto finish = [&](pending &p) {
        EXPECT_EQ(to_fields(&p.got->h), p.want) << "seed " << seed << " stream " << p.stream_id;
        kvr_qpack_destroy_req_ctx(p.ctx);
        delete p.got;
        delivered++;
    };
    // Feeds what a stream has left; true when it finished.
    auto feed = [&](pending &p) {
        if (p.ctx == nullptr) {
            p.ctx = kvr_qpack_create_req_ctx(p.stream_id);
            p.got = new owned_headers;
        }
        int blk = 0;
        const ssize_t n = kvr_qpack_dec_headers(b.qpk, p.ctx, u8(p.bytes) + p.fed, p.bytes.size() - p.fed, &p.got->h,
                                                true, &blk);
        EXPECT_GE(n, 0) << "seed " << seed;
        // An error counts as finished. Otherwise the section would stay blocked, and the main loop
        // would wait for a delivery that cannot come.
        if (n < 0) {
            return true;
        }
        p.fed += static_cast<size_t>(n);
        return blk == 0;
    };
    // Hands at most max bytes of decoder feedback to the encoder. The cut may fall inside an
    // instruction, yet all n bytes must be reported as used: the encoder side has to remember the
    // partial one.
    auto pump_feedback = [&](size_t max) {
        dec_pipe += b.io.take(KVR_INS_TYPE_DECODER);
        const size_t n = std::min(max, dec_pipe.size());
        if (n != 0) {
            ASSERT_EQ(kvr_qpack_process_decoder(a.qpk, u8(dec_pipe), n), static_cast<ssize_t>(n));
            dec_pipe.erase(0, n);
        }
    };
    // Each round draws one of eight actions, and a draw whose condition fails falls through to a
    // later branch. Once all sections are encoded, for example, draws 0 and 1 deliver sections
    // instead. The loop ends when every section was either decoded or cancelled.
    while (delivered < total) {
        const int op = static_cast<int>(rng() % 8);
        if (op <= 1 && next_section < total) {
            pending p;
            p.stream_id = 4 * next_section++;
            p.want = random_fields(rng);
            header_list hl(p.want);
            kvr_var_buf_t *sec = kvr_var_buf_create(64);
            ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, p.stream_id, hl.get(), sec), 0);
            p.bytes = as_str(sec);
            kvr_var_buf_free(sec);
            enc_pipe += a.io.take(KVR_INS_TYPE_ENCODER);
            ASSERT_LE(a.qpk->enc->blocked_stream_count, max_blocked);
            in_flight.push_back(std::move(p));
        } else if (op == 2 && !enc_pipe.empty()) {
            // Between 1 and 40 bytes go over, so insertions arrive cut in the middle and a blocked
            // section may need several rounds before its entries exist.
            const size_t n = std::min<size_t>(enc_pipe.size(), 1 + rng() % 40);
            ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(enc_pipe), n), static_cast<ssize_t>(n));
            enc_pipe.erase(0, n);
            // New insertions can release any blocked section, not just the oldest, so all of them
            // are tried again. The iterator comes from erase when one is removed.
            for (auto it = blocked.begin(); it != blocked.end();) {
                if (feed(it->second)) {
                    finish(it->second);
                    it = blocked.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (op <= 4 && !in_flight.empty()) {
            // Any section, not only the oldest.
            const size_t k = rng() % in_flight.size();
            pending p = std::move(in_flight[k]);
            in_flight.erase(in_flight.begin() + static_cast<long>(k));
            if (rng() % 25 == 0) {
                // Reset before it was read: the decoder cancels it.
                p.ctx = kvr_qpack_create_req_ctx(p.stream_id);
                ASSERT_EQ(kvr_qpack_cancel_stream(b.qpk, p.ctx), 0);
                kvr_qpack_destroy_req_ctx(p.ctx);
                delivered++;
            } else if (feed(p)) {
                finish(p);
            } else {
                const uint64_t id = p.stream_id;
                blocked.emplace(id, std::move(p));
                // The encoder keeps its own count within the limit, and this checks the same
                // promise from the decoder's side, on sections that are really waiting.
                ASSERT_LE(blocked.size(), max_blocked) << "seed " << seed;
            }
        } else if (op == 5) {
            pump_feedback(1 + rng() % 8);
        } else if (next_section >= total && in_flight.empty()) {
            // Only the encoder stream can unblock what is left.
            ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(enc_pipe), enc_pipe.size()),
                      static_cast<ssize_t>(enc_pipe.size()));
            enc_pipe.clear();
            for (auto &[id, p] : blocked) {
                ASSERT_TRUE(feed(p));
                finish(p);
            }
            blocked.clear();
        }
    }
    pump_feedback(SIZE_MAX);
    // With all acknowledgements and cancellations processed, no section may remain unacknowledged
    // and no entry pinned. The known received count must equal the number of insertions, or the
    // encoder would still regard some entries as unconfirmed.
    EXPECT_TRUE(kvr_list_empty(&a.qpk->enc->unack_list)) << "seed " << seed;
    EXPECT_EQ(a.qpk->enc->dtable->min_ref, KVR_QPACK_NO_INDEX);
    EXPECT_EQ(a.qpk->enc->blocked_stream_count, 0u);
    EXPECT_EQ(a.qpk->enc->krc, a.qpk->enc->dtable->insert_cnt);
    // Guards against a run that passes without testing much: if nothing had been inserted, no
    // section could ever have blocked.
    if (max_blocked != 0) {
        EXPECT_GT(a.qpk->enc->dtable->insert_cnt, 0u);
    }
}

TEST(QpackRoundTrip, DelayedAndReorderedFeedback) {
    struct {
        uint64_t capacity, blocked;
    } configs[] = {{4096, 100}, {4096, 2}, {4096, 0}, {300, 3}, {16384, 16}};
    for (const auto &c : configs) {
        for (uint32_t seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " blocked " << c.blocked);
            run(seed, c.capacity, c.blocked);
            // A failed ASSERT only returns from run, so without this check the remaining seeds
            // would carry on after a fatal failure.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

} // namespace
