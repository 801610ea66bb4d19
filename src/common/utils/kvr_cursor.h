// Bounded cursors over byte ranges: every read of peer bytes and every
// write into a packet goes through one of these, so no call site does raw
// length arithmetic. A failed read or write leaves the cursor unchanged, and
// every result must be used: a length checked by hand is no reason to
// ignore what the read says.
#ifndef KVR_COMMON_UTILS_CURSOR_H
#define KVR_COMMON_UTILS_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/common/utils/vint/kvr_variable_len_int.h"

class kvr_reader {
  public:
    kvr_reader() = default;
    kvr_reader(const unsigned char *p, size_t len) : p_(p), end_(p + len) {}
    kvr_reader(const unsigned char *p, const unsigned char *end) : p_(p), end_(end < p ? p : end) {}

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    const unsigned char *pos() const { return p_; }
    const unsigned char *end() const { return end_; }

    [[nodiscard]] bool u8(uint8_t &v) { return be(v, 1); }
    [[nodiscard]] bool u16(uint16_t &v) { return be(v, 2); }
    [[nodiscard]] bool u24(uint32_t &v) { return be(v, 3); }
    [[nodiscard]] bool u32(uint32_t &v) { return be(v, 4); }
    [[nodiscard]] bool u64(uint64_t &v) { return be(v, 8); }
    // An n-byte big-endian unsigned integer, n <= 8.
    [[nodiscard]] bool uint_n(uint64_t &v, size_t n) { return n <= 8 && be(v, n); }

    [[nodiscard]] bool varint(uint64_t &v) {
        const int n = kvr_vint_read(p_, end_, &v);
        if (n < 0) {
            return false;
        }
        p_ += n;
        return true;
    }

    [[nodiscard]] bool skip(size_t n) {
        if (n > remaining()) {
            return false;
        }
        p_ += n;
        return true;
    }

    // Points at the next n bytes and moves past them.
    [[nodiscard]] bool bytes(const unsigned char *&out, size_t n) {
        if (n > remaining()) {
            return false;
        }
        out = p_;
        p_ += n;
        return true;
    }

    [[nodiscard]] bool copy(void *dst, size_t n) {
        if (n > remaining()) {
            return false;
        }
        if (n != 0) {
            std::memcpy(dst, p_, n);
        }
        p_ += n;
        return true;
    }

    // Splits off the next n bytes as their own reader.
    [[nodiscard]] bool sub(kvr_reader &out, size_t n) {
        const unsigned char *b;
        if (!bytes(b, n)) {
            return false;
        }
        out = kvr_reader(b, n);
        return true;
    }

    // A varint length followed by that many bytes.
    [[nodiscard]] bool varint_prefixed(kvr_reader &out) {
        const unsigned char *save = p_;
        uint64_t n;
        if (!varint(n) || n > remaining()) {
            p_ = save;
            return false;
        }
        return sub(out, static_cast<size_t>(n));
    }

  private:
    template <typename T>
    bool be(T &v, size_t n) {
        if (n > remaining()) {
            return false;
        }
        uint64_t x = 0;
        for (size_t i = 0; i < n; i++) {
            x = (x << 8) | p_[i];
        }
        v = static_cast<T>(x);
        p_ += n;
        return true;
    }

    const unsigned char *p_ = nullptr;
    const unsigned char *end_ = nullptr;
};

class kvr_writer {
  public:
    kvr_writer() = default;
    kvr_writer(unsigned char *p, size_t cap) : start_(p), p_(p), end_(p + cap) {}
    kvr_writer(unsigned char *p, unsigned char *end) : start_(p), p_(p), end_(end < p ? p : end) {}

    size_t room() const { return static_cast<size_t>(end_ - p_); }
    size_t written() const { return static_cast<size_t>(p_ - start_); }
    unsigned char *pos() const { return p_; }

    [[nodiscard]] bool u8(uint64_t v) { return be(v, 1); }
    [[nodiscard]] bool u16(uint64_t v) { return be(v, 2); }
    [[nodiscard]] bool u24(uint64_t v) { return be(v, 3); }
    [[nodiscard]] bool u32(uint64_t v) { return be(v, 4); }
    [[nodiscard]] bool u64(uint64_t v) { return be(v, 8); }
    [[nodiscard]] bool uint_n(uint64_t v, size_t n) { return n <= 8 && be(v, n); }

    [[nodiscard]] bool varint(uint64_t v) {
        if (v > KVR_MAX_VINT || kvr_put_varint_len(v) > room()) {
            return false;
        }
        p_ = kvr_put_varint(p_, v);
        return true;
    }

    [[nodiscard]] bool bytes(const void *src, size_t n) {
        if (n > room()) {
            return false;
        }
        if (n != 0) {
            std::memcpy(p_, src, n);
        }
        p_ += n;
        return true;
    }

    [[nodiscard]] bool fill(unsigned char c, size_t n) {
        if (n > room()) {
            return false;
        }
        if (n != 0) {
            std::memset(p_, c, n);
        }
        p_ += n;
        return true;
    }

    // Reserves n bytes to be filled in later.
    [[nodiscard]] bool reserve(unsigned char *&out, size_t n) {
        if (n > room()) {
            return false;
        }
        out = p_;
        p_ += n;
        return true;
    }

  private:
    bool be(uint64_t v, size_t n) {
        if (n > room()) {
            return false;
        }
        for (size_t i = n; i > 0; i--) {
            p_[i - 1] = static_cast<unsigned char>(v);
            v >>= 8;
        }
        p_ += n;
        return true;
    }

    unsigned char *start_ = nullptr;
    unsigned char *p_ = nullptr;
    unsigned char *end_ = nullptr;
};

#endif
