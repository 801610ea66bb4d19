// The saved-parameter text reader on arbitrary bytes (no terminating NUL).
// What it accepts must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>

#include "src/transport/wire/kvr_transport_params.h"

namespace {

// Compares member by member, since a memcmp of the records would also take in padding and members
// outside this list. A member added to the text form has to be added here, or its loss in the
// round trip goes unnoticed.
bool same_text_fields(const kvr_transport_params_t &a, const kvr_transport_params_t &b) {
    return a.initial_max_streams_bidi == b.initial_max_streams_bidi &&
           a.initial_max_streams_uni == b.initial_max_streams_uni &&
           a.initial_max_stream_data_bidi_local == b.initial_max_stream_data_bidi_local &&
           a.initial_max_stream_data_bidi_remote == b.initial_max_stream_data_bidi_remote &&
           a.initial_max_stream_data_uni == b.initial_max_stream_data_uni &&
           a.initial_max_data == b.initial_max_data && a.max_ack_delay == b.max_ack_delay &&
           a.active_connection_id_limit == b.active_connection_id_limit &&
           a.max_datagram_frame_size == b.max_datagram_frame_size && a.reset_stream_at == b.reset_stream_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_transport_params_t p;
    // p and q start from the same init call, so a member the text does not set cannot differ
    // through leftover stack bytes.
    kvr_init_transport_params(&p);
    if (kvr_read_transport_params(reinterpret_cast<const char *>(data), size, &p) != 0) {
        return 0;
    }
    char text[KVR_TRANSPORT_PARAMS_BUF_LEN];
    const kvr_int_t n = kvr_write_transport_params(text, sizeof(text), &p);
    // Accepts 1 to sizeof(text) - 1; a length equal to the buffer size already counts as a
    // failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        std::abort();
    }
    kvr_transport_params_t q;
    kvr_init_transport_params(&q);
    // Passes n as the exact length, and compares q only once the second read has succeeded.
    if (kvr_read_transport_params(text, static_cast<size_t>(n), &q) != 0 || !same_text_fields(p, q)) {
        std::abort();
    }
    return 0;
}
