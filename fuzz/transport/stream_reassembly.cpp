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

namespace {

// The checker walks every kept byte; a fault seldom heals itself.
constexpr int kCheckEvery = 16;

std::string run(const uint8_t *data, size_t size, int check_every) {
    static constexpr uint64_t kWindows[] = {700, 5000, 20000, 60000};
    kvr_test::ReassemblyModel model(kWindows[data[0] % 4]);
    kvr_test::ByteSource in(data + 1, size - 1);
    return model.run(in, check_every);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (run(data, size, kCheckEvery).empty()) {
        return 0;
    }
    // Again, checking every step, to name the step that broke it.
    const std::string err = run(data, size, 1);
    std::fprintf(stderr, "stream reassembly invariant broken: %s\n", err.c_str());
    std::abort();
}
