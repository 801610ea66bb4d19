// A stream's reassembly driven against a byte-array model: byte-chosen
// frames (any split, overlap, repeat or order, within the stream window) and
// reads, with the invariants checked after every step: kept frames in order
// and disjoint, each byte the stream's own, the buffered bytes within the
// window, merged_offset_end at the model's first gap and every read
// byte-exact. At the end the gaps are filled and the whole stream read.
// Header-only and free of the test framework, so the fuzz target shares it.
#ifndef KVR_TESTS_SUPPORT_STREAM_REASSEMBLY_MODEL_H
#define KVR_TESTS_SUPPORT_STREAM_REASSEMBLY_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/stream/kvr_stream_frame_cache.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_reassembly.h"
#include "tests/support/byte_source.h"

namespace kvr_test {

// The stream's byte at offset i: position-dependent, so a byte copied from
// the wrong offset shows.
inline uint8_t stream_byte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// A heap frame as the receive path hands it over, with the stream's bytes.
inline kvr_stream_data_frame_t *make_data_frame(uint64_t offset, uint32_t len) {
    auto *f = static_cast<kvr_stream_data_frame_t *>(kvr_calloc(1, sizeof(kvr_stream_data_frame_t)));
    f->data_offset = offset;
    f->data_length = len;
    if (len != 0) {
        f->data = static_cast<unsigned char *>(kvr_malloc(len));
        for (uint32_t i = 0; i < len; i++) {
            f->data[i] = stream_byte(offset + i);
        }
    }
    return f;
}

// A connection record without a log and a stream record with only what
// reassembly reads; window is the stream credit announced.
class ReassemblyModel {
  public:
    explicit ReassemblyModel(uint64_t window) : have_(window, 0), bytes_(window) {
        for (uint64_t i = 0; i < window; i++) {
            bytes_[i] = stream_byte(i);
        }
        conn_ = static_cast<kvr_connection_t *>(kvr_calloc(1, sizeof(kvr_connection_t)));
        stream_ = static_cast<kvr_stream_t *>(kvr_calloc(1, sizeof(kvr_stream_t)));
        stream_->stream_conn = conn_;
        kvr_init_list_head(&stream_->stream_data_in.frames_tailq);
        stream_->stream_flow_ctl.fc_max_stream_data_can_recv = window;
    }
    ~ReassemblyModel() {
        kvr_destroy_frame_list(&stream_->stream_data_in.frames_tailq);
        kvr_stream_frame_cache_destroy(&cache_);
        kvr_free(stream_);
        kvr_free(conn_);
    }
    ReassemblyModel(const ReassemblyModel &) = delete;
    ReassemblyModel &operator=(const ReassemblyModel &) = delete;

    kvr_stream_t *stream() { return stream_; }
    kvr_connection_t *conn() { return conn_; }
    uint64_t window() const { return have_.size(); }

    // Offers [offset, offset + len), cut to the window; an error text when
    // the result is not the one the model expects.
    std::string offer(uint64_t offset, uint64_t len, bool must_keep = false) {
        offset = std::min(offset, window());
        len = std::min(len, window() - offset);
        const kvr_stream_data_in_t &in = stream_->stream_data_in;
        const uint64_t from = std::max(offset, in.next_read_offset);
        const bool fresh = from < offset + len && std::memchr(&have_[from], 0, offset + len - from) != nullptr;
        const uint32_t before = in.buffered_frame_count;
        // Through the engine's frame cache, as the receive path does, so
        // cached full-size buffers get trimmed and released here too.
        kvr_stream_data_frame_t *f = kvr_stream_data_frame_new(&cache_, len != 0 ? &bytes_[offset] : nullptr, len);
        f->data_offset = offset;
        const kvr_int_t ret = kvr_insert_stream_frame(conn_, stream_, f);
        if (ret == -KVR_ELIMIT) {
            if (must_keep || !fresh || before < KVR_STREAM_MAX_BUFFERED_FRAMES) {
                return "refused below the frame allowance";
            }
            return {};
        }
        if (ret != (fresh ? 0 : -KVR_EDUP_FRAME)) {
            return "insert result " + std::to_string(ret) + " for fresh=" + std::to_string(fresh) + " at " +
                   std::to_string(offset) + "+" + std::to_string(len) + ", kept:" + frames();
        }
        if (len != 0) {
            std::memset(&have_[offset], 1, len);
        }
        return {};
    }

    // Reads up to cap bytes and compares them with the stream.
    std::string read(size_t cap) {
        std::vector<unsigned char> buf(cap);
        const uint64_t from = stream_->stream_data_in.next_read_offset;
        const size_t n = kvr_stream_copy_out(stream_, buf.data(), cap);
        const uint64_t avail = first_gap(from) - from;
        if (n != std::min<uint64_t>(cap, avail)) {
            return "read " + std::to_string(n) + " of " + std::to_string(avail) + " readable, cap " +
                   std::to_string(cap);
        }
        if (n != 0 && std::memcmp(buf.data(), &bytes_[from], n) != 0) {
            return "read bytes from " + std::to_string(from) + " wrong";
        }
        return {};
    }

    std::string check() const {
        const kvr_stream_data_in_t &in = stream_->stream_data_in;
        uint64_t count = 0;
        uint64_t unread = 0;
        uint64_t last_end = 0;
        for (const kvr_list_head_t *p = in.frames_tailq.next; p != &in.frames_tailq; p = p->next) {
            const auto *f = kvr_list_entry(const_cast<kvr_list_head_t *>(p), kvr_stream_data_frame_t, list);
            if (f->data_length == 0 || f->next_read_offset >= f->data_length) {
                return "empty or read frame kept at " + std::to_string(f->data_offset);
            }
            if (count > 0 && f->data_offset < last_end) {
                return "frames overlap or out of order at " + std::to_string(f->data_offset);
            }
            if (f->data_offset + f->next_read_offset < in.next_read_offset) {
                return "frame below the read offset at " + std::to_string(f->data_offset);
            }
            if (f->data_offset + f->data_length > window() ||
                std::memcmp(f->data, &bytes_[f->data_offset], f->data_length) != 0) {
                return "kept bytes at " + std::to_string(f->data_offset) + " wrong";
            }
            last_end = f->data_offset + f->data_length;
            unread += f->data_length - f->next_read_offset;
            count++;
        }
        if (count != in.buffered_frame_count) {
            return "frame count " + std::to_string(in.buffered_frame_count) + " for " + std::to_string(count);
        }
        if (unread != in.buffered_data_bytes) {
            return "buffered bytes " + std::to_string(in.buffered_data_bytes) + " for " + std::to_string(unread);
        }
        if (in.buffered_data_bytes > stream_->stream_flow_ctl.fc_max_stream_data_can_recv - in.next_read_offset) {
            return "buffered bytes above the window";
        }
        const uint64_t merged = first_gap(in.next_read_offset);
        if (in.merged_offset_end != merged) {
            return "merged_offset_end " + std::to_string(in.merged_offset_end) + " for " + std::to_string(merged);
        }
        return {};
    }

    // Operations from the input until it ends, then every gap filled and
    // the rest read; the first broken invariant ends the run. Invariants
    // are checked every check_every steps and at the end.
    std::string run(ByteSource &src, int check_every = 1) {
        uint64_t last_offset = 0;
        uint64_t last_len = 0;
        for (int step = 1; !src.done(); step++) {
            const uint8_t op = src.next();
            std::string err;
            switch (op % 8) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    const uint64_t off = (uint64_t{src.next()} << 8 | src.next()) % window();
                    const uint64_t len = (uint64_t{src.next()} << 8 | src.next()) % 1400;
                    last_offset = off;
                    last_len = len;
                    err = offer(off, len);
                    break;
                }
                case 4: {  // the last frame again, shifted either way
                    const int shift = static_cast<int8_t>(src.next());
                    const uint64_t off = shift < 0 ? kvr_sub(last_offset, uint64_t(-shift)) : last_offset + shift;
                    err = offer(off, last_len);
                    break;
                }
                case 5:  // a fragment of a few bytes
                    err = offer((uint64_t{src.next()} << 8 | src.next()) % window(), src.next() % 4);
                    break;
                default:
                    err = read(size_t{src.next()} * 8);
                    break;
            }
            if (err.empty() && step % check_every == 0) {
                err = check();
            }
            if (!err.empty()) {
                return err;
            }
        }
        for (uint64_t off = 0; off < window(); off += 4096) {
            // The allowance never holds back what extends the readable part.
            std::string err = offer(off, 4096, true);
            if (err.empty() && check_every == 1) {
                err = check();
            }
            if (!err.empty()) {
                return "filling: " + err;
            }
        }
        std::string err = check();
        if (err.empty()) {
            err = read(window());
        }
        if (err.empty() && stream_->stream_data_in.next_read_offset != window()) {
            err = "stream not read to its end";
        }
        if (err.empty() && stream_->stream_data_in.buffered_frame_count != 0) {
            err = "frames left after the whole stream was read";
        }
        return err;
    }

    // The kept frames as " [start,end)" each.
    std::string frames() const {
        std::string out;
        const kvr_list_head_t *head = &stream_->stream_data_in.frames_tailq;
        for (const kvr_list_head_t *p = head->next; p != head; p = p->next) {
            const auto *f = kvr_list_entry(const_cast<kvr_list_head_t *>(p), kvr_stream_data_frame_t, list);
            out += " [" + std::to_string(f->data_offset) + "," + std::to_string(f->data_offset + f->data_length) + ")";
        }
        return out;
    }

  private:
    static uint64_t kvr_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

    // The first offset at or after from that has not arrived (or the window).
    uint64_t first_gap(uint64_t from) const {
        if (from >= window()) {
            return window();
        }
        const void *gap = std::memchr(&have_[from], 0, window() - from);
        return gap == nullptr ? window() : static_cast<uint64_t>(static_cast<const uint8_t *>(gap) - have_.data());
    }

    std::vector<uint8_t> have_;   // 1 for each byte offered and kept
    std::vector<uint8_t> bytes_;  // the stream
    kvr_connection_t *conn_;
    kvr_stream_frame_cache_t cache_{};
    kvr_stream_t *stream_;
};

}  // namespace kvr_test

#endif
