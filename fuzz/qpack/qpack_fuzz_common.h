// Shared by the QPACK fuzz targets: an endpoint whose two instruction
// streams are plain strings, and a byte source over the fuzz input.
#ifndef KVR_FUZZ_QPACK_COMMON_H
#define KVR_FUZZ_QPACK_COMMON_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "src/qpack/kvr_qpack.h"

struct fuzz_endpoint {
    kvr_var_buf_t *buf[2];
    std::string sent[2];
    kvr_qpack_t *qpk;

    static kvr_var_buf_t *get_buf(kvr_qpack_ins_type_t type, void *ud) {
        return static_cast<fuzz_endpoint *>(ud)->buf[type];
    }
    static ssize_t write_ins(kvr_qpack_ins_type_t type, kvr_var_buf_t *b, void *ud) {
        auto *self = static_cast<fuzz_endpoint *>(ud);
        self->sent[type].append(reinterpret_cast<const char *>(b->data), b->data_len);
        const ssize_t n = static_cast<ssize_t>(b->data_len);
        kvr_var_buf_clear(b);
        return n;
    }

    fuzz_endpoint(uint64_t enc_max, uint64_t dec_max) {
        buf[0] = kvr_var_buf_create(64);
        buf[1] = kvr_var_buf_create(64);
        static constexpr kvr_qpack_ins_cb_t cb = {&fuzz_endpoint::get_buf, &fuzz_endpoint::write_ins};
        qpk = kvr_qpack_create(enc_max, dec_max, nullptr, &cb, this);
        if (qpk == nullptr) {
            std::abort();
        }
    }
    ~fuzz_endpoint() {
        kvr_qpack_destroy(qpk);
        kvr_var_buf_free(buf[0]);
        kvr_var_buf_free(buf[1]);
    }
    fuzz_endpoint(const fuzz_endpoint &) = delete;
    std::string take(kvr_qpack_ins_type_t t) { return std::exchange(sent[t], std::string()); }
};

// Reads the fuzz input front to back; past the end it yields zeros.
struct fuzz_bytes {
    const uint8_t *p;
    size_t n;
    uint8_t u8() {
        if (n == 0) {
            return 0;
        }
        n--;
        return *p++;
    }
    // Up to len bytes (fewer at the end).
    std::string take(size_t len) {
        len = len < n ? len : n;
        std::string s(reinterpret_cast<const char *>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

inline const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

#endif
