// Arbitrary formats and arguments of any kind through the formatter into
// small exactly-sized buffers: nothing is written outside [buf, last), the
// result stays inside, and a cut output is a prefix of the uncut one. The
// same format also goes through a log line, which must stay within its
// buffer.
//
// Input: one byte output size, one byte argument count, 9 bytes per argument
// (kind, 64-bit value), then the format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/common/kvr_log.h"
#include "src/common/kvr_str.h"

namespace {

constexpr size_t kMaxArgs = 12;
constexpr size_t kRefSize = 1024;
// Text for %s and %V. Every copy is cut at the output's end first, and no
// output (the log line's included) is longer than KVR_MAX_LOG_LEN, so "%*s"
// and %V with any length stay inside the text from any start below
// KVR_MAX_LOG_LEN.
constexpr size_t kTextSize = 2 * KVR_MAX_LOG_LEN;

char g_text[kTextSize + 1];
kvr_str_t g_kstr[kMaxArgs];

void check_line(kvr_log_level_t, const void *buf, size_t size, void *) {
    if (size > KVR_MAX_LOG_LEN || buf == nullptr) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t out_size = data[0] % 97;
    size_t nargs = data[1] % (kMaxArgs + 1);
    size_t off = 2;

    // Text for %s and %V: bytes of the input, NUL only at its very end.
    for (size_t i = 0; i < kTextSize; i++) {
        const uint8_t b = data[i % size];
        g_text[i] = static_cast<char>(b == 0 ? 'a' : b);
    }
    g_text[kTextSize] = '\0';

    kvr_fmt_arg_t args[kMaxArgs];
    size_t n = 0;
    for (; n < nargs && off + 9 <= size; n++, off += 9) {
        uint64_t v;
        std::memcpy(&v, data + off + 1, sizeof(v));
        kvr_fmt_arg_t &a = args[n];
        switch (data[off] % 6) {
        case 0:
            a.kind = kvr_fmt_arg_t::SIGNED;
            a.i = static_cast<int64_t>(v);
            break;
        case 1:
            a.kind = kvr_fmt_arg_t::UNSIGNED;
            a.u = v;
            break;
        case 2: {
            a.kind = kvr_fmt_arg_t::DOUBLE;
            double d;
            std::memcpy(&d, &v, sizeof(d));
            a.d = d;
            break;
        }
        case 3:
            // Printed by %p, never dereferenced.
            a.kind = kvr_fmt_arg_t::POINTER;
            a.p = reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
            break;
        case 4:
            a.kind = kvr_fmt_arg_t::CSTR;
            a.s = g_text + v % KVR_MAX_LOG_LEN;
            break;
        default:
            a.kind = kvr_fmt_arg_t::KSTR;
            g_kstr[n].data = reinterpret_cast<unsigned char *>(g_text);
            g_kstr[n].len = v;
            a.ks = &g_kstr[n];
            break;
        }
    }
    const std::string fmt(reinterpret_cast<const char *>(data) + off, size - off);
    const kvr_fmt_args_t fa{args, n};

    std::vector<char> ref(kRefSize);
    char *ref_end = kvr_vsprintf(ref.data(), ref.data() + ref.size(), fmt.c_str(), fa);
    if (ref_end < ref.data() || ref_end > ref.data() + ref.size()) {
        std::abort();
    }

    // Exactly sized, so ASan catches a write past last.
    std::unique_ptr<char[]> out(new char[out_size == 0 ? 1 : out_size]);
    char *end = kvr_vsprintf(out.get(), out.get() + out_size, fmt.c_str(), fa);
    if (end < out.get() || end > out.get() + out_size) {
        std::abort();
    }
    const size_t got = static_cast<size_t>(end - out.get());
    const size_t full = static_cast<size_t>(ref_end - ref.data());
    if (got > full || std::memcmp(out.get(), ref.data(), got) != 0) {
        std::abort();
    }
    // Output stops early only where the buffer ends.
    if (got < full && got != out_size) {
        std::abort();
    }

    kvr_log_callbacks_t cb = {check_line, check_line, nullptr};
    kvr_log_t log = {};
    log.log_level = KVR_LOG_DEBUG;
    log.log_timestamp = 1;
    log.log_level_name = 1;
    log.log_callbacks = &cb;
    kvr_log_vimplement(&log, static_cast<kvr_log_type_t>(data[0] % (KVR_LOG_TYPE_COUNT + 2)), "fuzz", fmt.c_str(),
                       fa);
    return 0;
}
