// The transport-parameter decoder on hostile input: the first byte picks
// the carrier (ClientHello or EncryptedExtensions), the rest is the
// extension. Whatever decodes must re-encode, and the re-encoding must
// decode to a record that encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/transport/wire/kvr_transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto type = (data[0] & 1) != 0 ? KVR_TP_TYPE_ENCRYPTED_EXTENSIONS : KVR_TP_TYPE_CLIENT_HELLO;
    kvr_transport_params_t p;
    std::memset(&p, 0, sizeof(p));
    if (kvr_decode_transport_params(&p, type, data + 1, size - 1) != 0) {
        return 0;
    }
    uint8_t a[1024], b[1024];
    size_t na = 0, nb = 0;
    if (kvr_encode_transport_params(&p, type, a, sizeof(a), &na) != 0) {
        std::abort();
    }
    kvr_transport_params_t q;
    std::memset(&q, 0, sizeof(q));
    if (kvr_decode_transport_params(&q, type, a, na) != 0) {
        std::abort();
    }
    if (kvr_encode_transport_params(&q, type, b, sizeof(b), &nb) != 0 || na != nb || std::memcmp(a, b, na) != 0) {
        std::abort();
    }
    return 0;
}
