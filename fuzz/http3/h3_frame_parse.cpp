// The frame parser fed stream bytes in pieces of random sizes: no input
// crashes it or makes it read out of bounds, and however the bytes are cut
// the frames, the first error and the end-of-stream verdict are the same
// as when they arrive whole or byte by byte.
// Input: a flags byte (bit 0: WebTransport connection), a count byte, that
// many piece sizes (one byte each), then the stream bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/http3/kvr_h3_defs.h"
#include "tests/support/h3_frame_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint64_t flags = (data[0] & 1) ? uint64_t{KVR_H3_CONN_FLAG_WEBTRANSPORT} : uint64_t{0};
    const size_t k = data[1] % 32;
    if (size < 2 + k) {
        return 0;
    }
    const std::vector<size_t> pieces(data + 2, data + 2 + k);
    const uint8_t *stream = data + 2 + k;
    const size_t n = size - 2 - k;

    const h3_frame_run whole = h3_run_frames(stream, n, {}, flags);
    if (whole.error == 1) {
        abort(); // the parser stopped making progress
    }
    if (!(h3_run_frames(stream, n, pieces, flags) == whole)) {
        abort();
    }
    if (n <= 512 && !(h3_run_frames(stream, n, std::vector<size_t>(n, 1), flags) == whole)) {
        abort();
    }
    return 0;
}
