// What the stateful fuzz targets and their unit-test twins share: the input
// read as operation bytes, and a check that names what broke.
#ifndef KVR_TESTS_SUPPORT_BYTE_SOURCE_H
#define KVR_TESTS_SUPPORT_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kvr_test {

// Reads operation bytes; zeros once the input ends.
class ByteSource {
  public:
    ByteSource(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t next() { return p_ < end_ ? *p_++ : 0; }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Aborts with what broke and two values that show how.
inline void expect(bool ok, const char *what, uint64_t a = 0, uint64_t b = 0) {
    if (!ok) {
        std::fprintf(stderr, "%s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(b));
        std::abort();
    }
}

}  // namespace kvr_test

#endif
