// Drives the send queue with the input as a sequence of operations (build,
// schedule, send, ack, lose, probe, drop a space, reject 0-RTT, reset after
// Retry, reset a stream, shut down) and aborts when an invariant breaks:
// a packet on two lists, a list flag that does not match, a counter that
// differs from its list, a ping-record count that differs from its
// references, or a copy that points at a freed packet. The invariants are
// checked every few steps and at the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/send_queue_model.h"

namespace {

// The checker costs far more than a step; a fault seldom heals itself.
constexpr int kCheckEvery = 32;

std::string run(const uint8_t *data, size_t size, int check_every) {
    kvr_test::SendQueueConn c;
    kvr_test::SendQueueModel model(c, check_every);
    kvr_test::ByteSource in(data, size);
    return model.run(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (run(data, size, kCheckEvery).empty()) {
        return 0;
    }
    // Again, checking every step, to name the step that broke it.
    const std::string err = run(data, size, 1);
    std::fprintf(stderr, "send queue invariant broken: %s\n", err.c_str());
    std::abort();
}
