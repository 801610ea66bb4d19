// Drives a stream's reassembly with the input as frames (any offset, length,
// overlap and repeat within the window) and reads, against a byte-array
// model, and aborts when an invariant breaks: frames out of order or
// overlapping, a kept or read byte from the wrong offset, counts that differ
// from the list, buffered bytes above the window, merged_offset_end off the
// first gap, or a stream that does not read back whole once every gap is
// filled. The first input byte picks the window.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/stream_reassembly_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr uint64_t kWindows[] = {700, 5000, 40000, 300000};
    kvr_test::ReassemblyModel model(kWindows[data[0] % 4]);
    kvr_test::ByteSource in(data + 1, size - 1);
    const std::string err = model.run(in);
    if (!err.empty()) {
        std::fprintf(stderr, "stream reassembly invariant broken: %s\n", err.c_str());
        std::abort();
    }
    return 0;
}
