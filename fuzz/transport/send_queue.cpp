// Drives the send queue with the input as a sequence of operations (build,
// schedule, send, ack, lose, probe, drop a space, reject 0-RTT, reset after
// Retry, reset a stream, shut down) and aborts when an invariant breaks:
// a packet on two lists, a list flag that does not match, a counter that
// differs from its list, a ping-record count that differs from its
// references, or a copy that points at a freed packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/send_queue_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_test::SendQueueConn c;
    kvr_test::SendQueueModel model(c);
    kvr_test::ByteSource in(data, size);
    const std::string err = model.run(in);
    if (!err.empty()) {
        std::fprintf(stderr, "send queue invariant broken: %s\n", err.c_str());
        std::abort();
    }
    return 0;
}
