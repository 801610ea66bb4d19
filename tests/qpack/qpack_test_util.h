// Helpers of the QPACK tests: header lists built from strings, a fake of the
// HTTP/3 side that owns the two local instruction streams, and the QIF
// corpus reader.
#ifndef KVR_TESTS_QPACK_TEST_UTIL_H
#define KVR_TESTS_QPACK_TEST_UTIL_H

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "src/qpack/kvr_qpack.h"
#include "tests/support/kvr_test_hex.h"

using field_list = std::vector<std::pair<std::string, std::string>>;

// A header list pointing into its own copies of the strings.
class header_list {
  public:
    // The strings are copied into fields_ first, and each header then points into those copies, so
    // the caller's arguments may go away afterwards. hdrs_ is sized once before the loop and not
    // resized later, which keeps the pointer stored in list_ valid. flags may be shorter than
    // fields: with three fields and flags {1}, the second and third headers get 0.
    explicit header_list(const field_list &fields, const std::vector<uint8_t> &flags = {}) : fields_(fields) {
        hdrs_.resize(fields_.size());
        for (size_t i = 0; i < fields_.size(); i++) {
            auto &h = hdrs_[i];
            h = kvr_http_header_t{};
            h.name = {fields_[i].first.size(), reinterpret_cast<unsigned char *>(fields_[i].first.data())};
            h.value = {fields_[i].second.size(), reinterpret_cast<unsigned char *>(fields_[i].second.data())};
            h.flags = i < flags.size() ? flags[i] : 0;
        }
        list_ = kvr_http_headers_t{hdrs_.data(), hdrs_.size(), hdrs_.size(), 0, nullptr};
    }
    // A memberwise copy would leave list_ and the header entries pointing into the source object's
    // storage, so copying is disabled.
    header_list(const header_list &) = delete;
    const kvr_http_headers_t *get() const { return &list_; }
    // Edits made through this reference show up in get(), because list_ points at the same array.
    // The index is not checked.
    kvr_http_header_t &at(size_t i) { return hdrs_[i]; }

  private:
    field_list fields_;
    std::vector<kvr_http_header_t> hdrs_;
    kvr_http_headers_t list_{};
};

// Copies by explicit length, so names and values may hold zero bytes and the result outlives the
// header structure.
inline field_list to_fields(const kvr_http_headers_t *h) {
    field_list out;
    for (size_t i = 0; i < h->count; i++) {
        out.emplace_back(std::string(reinterpret_cast<const char *>(h->headers[i].name.data), h->headers[i].name.len),
                         std::string(reinterpret_cast<const char *>(h->headers[i].value.data), h->headers[i].value.len));
    }
    return out;
}

// Decoded headers freed with the test.
struct owned_headers {
    kvr_http_headers_t h{};
    owned_headers() = default;
    // A copy would have both destructors free the same decoded headers.
    owned_headers(const owned_headers &) = delete;
    ~owned_headers() { kvr_h3_headers_free(&h); }
    // Frees the headers early so that h can take another decode. The destructor frees h again, so
    // this relies on kvr_h3_headers_free leaving h fit for a second call.
    void reset() { kvr_h3_headers_free(&h); }
};

// The HTTP/3 side as QPACK sees it: one buffer per local instruction stream;
// what write_ins_cb "sends" moves into sent[type].
struct fake_streams {
    kvr_var_buf_t *buf[2];
    std::string sent[2];
    // Counts write callbacks per stream type, including those that fail through fail_write.
    int calls[2] = {0, 0};
    bool fail_get = false;
    bool fail_write = false;

    fake_streams() {
        buf[0] = kvr_var_buf_create(16);
        buf[1] = kvr_var_buf_create(16);
    }
    ~fake_streams() {
        kvr_var_buf_free(buf[0]);
        kvr_var_buf_free(buf[1]);
    }
    fake_streams(const fake_streams &) = delete;

    // Takes what was sent on one stream so far.
    std::string take(kvr_qpack_ins_type_t t) { return std::exchange(sent[t], std::string()); }

    // ud is the fake_streams object registered along with cb. The buffer is lent, not handed over:
    // the destructor here still frees it. Setting fail_get simulates a stream that has no buffer.
    static kvr_var_buf_t *get_buf(kvr_qpack_ins_type_t type, void *ud) {
        auto *self = static_cast<fake_streams *>(ud);
        return self->fail_get ? nullptr : self->buf[type];
    }
    static ssize_t write_ins(kvr_qpack_ins_type_t type, kvr_var_buf_t *b, void *ud) {
        auto *self = static_cast<fake_streams *>(ud);
        self->calls[type]++;
        // A simulated failure returns before the buffer is touched, so the pending bytes stay in b
        // and nothing reaches sent.
        if (self->fail_write) {
            return -1;
        }
        self->sent[type].append(reinterpret_cast<const char *>(b->data), b->data_len);
        // The length is saved before the clear, since the return value must report the bytes just
        // taken.
        const ssize_t n = static_cast<ssize_t>(b->data_len);
        kvr_var_buf_clear(b);
        return n;
    }
    static constexpr kvr_qpack_ins_cb_t cb = {&fake_streams::get_buf, &fake_streams::write_ins};
};

// One QPACK endpoint with its fake streams.
struct endpoint {
    // Declared before qpk so that the streams exist when their address is passed to
    // kvr_qpack_create. On destruction the qpk is destroyed first, while its buffers are still
    // alive.
    fake_streams io;
    kvr_qpack_t *qpk;
    endpoint(uint64_t enc_max, uint64_t dec_max, kvr_log_t *log = nullptr)
        : qpk(kvr_qpack_create(enc_max, dec_max, log, &fake_streams::cb, &io)) {}
    ~endpoint() { kvr_qpack_destroy(qpk); }
    // qpk was given the address of this object's io, and a copy would also destroy the same qpk
    // twice.
    endpoint(const endpoint &) = delete;
    // Peer settings as the HTTP/3 layer applies them.
    void peer_settings(uint64_t max_cap, uint64_t blocked) {
        // The limit is raised before the capacity, because a QPACK encoder may not use a table
        // capacity above the maximum its peer allows.
        kvr_qpack_set_enc_max_dtable_cap(qpk, max_cap);
        kvr_qpack_set_dtable_cap(qpk, max_cap);
        kvr_qpack_set_max_blocked_stream(qpk, blocked);
    }
};

inline std::string as_str(const kvr_var_buf_t *b) {
    return std::string(reinterpret_cast<const char *>(b->data), b->data_len);
}

inline std::string hex(std::string_view s) {
    return kvr_test_to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

inline std::string unhex(std::string_view h) {
    const std::vector<uint8_t> v = kvr_test_from_hex(h);
    return std::string(v.begin(), v.end());
}

// Borrows the string's storage, so the pointer is good only while s lives and is not modified.
inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The sections of a QIF file (name TAB value per line, a blank line ends a
// section), every step-th one; empty when the file is missing.
inline std::vector<field_list> load_qif(const std::string &path, size_t step = 1) {
    std::vector<field_list> out;
    std::ifstream in(path);
    std::string line;
    field_list cur;
    size_t n = 0;
    auto flush = [&] {
        if (!cur.empty()) {
            // n counts non-empty sections only, so repeated blank lines do not shift the
            // selection. With step 3, sections 0, 3 and 6 are kept. step must not be 0.
            if (n++ % step == 0) {
                out.push_back(std::move(cur));
            }
            cur.clear();
        }
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const size_t tab = line.find('\t');
        // A line without a tab is skipped and does not end the current section.
        if (tab == std::string::npos) {
            continue;
        }
        // Splits at the first tab, so further tabs stay in the value.
        cur.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    // Stores the last section when the file does not end with a blank line.
    flush();
    return out;
}

// Field lines and encoder instructions as parsed tokens, so that encodings
// can be compared whatever their string coding.
struct line {
    int type, table, never;
    uint64_t index;
    std::string name, value;
    bool operator==(const line &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const line &l) {
        return os << l.type << "/" << l.table << "/" << l.never << "/" << l.index << "/" << l.name << "/" << l.value;
    }
};

// Parses field lines after the prefix `prefix`, feeding `pieces` bytes per
// call; returns the lines or stops at the first error (err).
inline std::vector<line> parse_lines(const std::string &prefix, const std::string &lines, size_t piece, int &err,
                                     uint64_t max_ents = 100, uint64_t icnt = 50) {
    std::vector<line> out;
    err = 0;
    kvr_rep_ctx_t *ctx = kvr_rep_ctx_create(0);
    // Joining both parts lets one piece run across the end of the prefix. The decoder is chosen
    // anew on each pass, and pos advances by the bytes actually used, so unused bytes are offered
    // again.
    const std::string all = prefix + lines;
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t n = std::min(piece, all.size() - pos);
        ssize_t used = kvr_rep_prefix_done(ctx) ? kvr_rep_decode_field_line(ctx, u8(all) + pos, n)
                                                : kvr_rep_decode_prefix(ctx, max_ents, icnt, u8(all) + pos, n);
        if (used < 0) {
            err = static_cast<int>(used);
            break;
        }
        pos += static_cast<size_t>(used);
        // Checked before the no-progress test, so a call that finishes a line is accepted even if
        // it used no bytes. Input ending in mid-line yields no entry for that line and leaves err
        // at 0.
        if (ctx->state == KVR_REP_DECODE_STATE_FINISH) {
            line l{ctx->type, ctx->table, ctx->never, ctx->index.value, "", ""};
            // Only a literal carries its own name; for other types the name stays empty and the
            // line is identified by table and index.
            if (ctx->type == KVR_REP_TYPE_LITERAL) {
                l.name = as_str(&ctx->name.value);
            }
            if (ctx->type != KVR_REP_TYPE_INDEXED && ctx->type != KVR_REP_TYPE_POST_BASE_INDEXED) {
                l.value = as_str(&ctx->value.value);
            }
            out.push_back(l);
            kvr_rep_ctx_clear_rep(ctx);
        } else if (used == 0) {
            err = -1000; // no progress
            break;
        }
    }
    kvr_rep_ctx_free(ctx);
    return out;
}

// Fields that do not apply to an instruction type stay 0 or empty, so expected values can be
// written out and compared whole. A name-reference insert, for example, has an index and a value
// but capacity 0 and no name.
struct enc_ins {
    int type, table;
    uint64_t index, capacity;
    std::string name, value;
    bool operator==(const enc_ins &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const enc_ins &i) {
        return os << i.type << "/" << i.table << "/" << i.index << "/" << i.capacity << "/" << i.name << "/" << i.value;
    }
};

// Feeds at most piece bytes per call and adds an entry whenever the parser reports a finished
// instruction. With piece 1, each instruction is resumed byte by byte from the state in ctx. On an
// error the instructions parsed so far are still returned, with the negative code in err.
inline std::vector<enc_ins> parse_encoder_stream(const std::string &wire, size_t piece, int &err) {
    std::vector<enc_ins> out;
    kvr_ins_enc_ctx_t *ctx = kvr_ins_encoder_ctx_create();
    err = 0;
    size_t pos = 0;
    while (pos < wire.size()) {
        const size_t n = std::min(piece, wire.size() - pos);
        const ssize_t used = kvr_ins_parse_encoder(u8(wire) + pos, n, ctx);
        if (used < 0) {
            err = static_cast<int>(used);
            break;
        }
        pos += static_cast<size_t>(used);
        if (ctx->state == KVR_INS_ES_STATE_FINISH) {
            enc_ins i{ctx->type, ctx->table, 0, 0, "", ""};
            if (ctx->type == KVR_INS_TYPE_ENC_SET_DTABLE_CAP) {
                i.capacity = ctx->capacity.value;
            }
            // A duplicate instruction has its index read from name_index too, the same field that
            // a name reference uses.
            if (ctx->type == KVR_INS_TYPE_ENC_INSERT_NAME_REF || ctx->type == KVR_INS_TYPE_ENC_DUP) {
                i.index = ctx->name_index.value;
            }
            if (ctx->type == KVR_INS_TYPE_ENC_INSERT_LITERAL) {
                i.name = as_str(&ctx->name.value);
            }
            if (ctx->type == KVR_INS_TYPE_ENC_INSERT_LITERAL || ctx->type == KVR_INS_TYPE_ENC_INSERT_NAME_REF) {
                i.value = as_str(&ctx->value.value);
            }
            out.push_back(i);
        }
    }
    kvr_ins_encoder_ctx_free(ctx);
    return out;
}

#endif
