// Per-handshake costs of the transport parameters and per-CID cost of
// QUIC-LB encryption.
#include <benchmark/benchmark.h>

#include <cstring>

#include "src/transport/path/kvr_lb_cid.h"
#include "src/transport/wire/kvr_transport_params.h"

namespace {

// Setting the defaults first gives every field not assigned below a defined value, so the encoder
// reads no indeterminate data. The byte limits are 16 << 20 = 16777216, large enough that their
// encoded integers take more than the shortest form. Both the encode and decode benchmarks start
// from this set.
kvr_transport_params_t typical_client() {
    kvr_transport_params_t p;
    kvr_init_transport_params(&p);
    p.max_idle_timeout = 120000;
    p.max_udp_payload_size = 1500;
    p.initial_max_data = 16 << 20;
    p.initial_max_stream_data_bidi_local = 16 << 20;
    p.initial_max_stream_data_bidi_remote = 16 << 20;
    p.initial_max_stream_data_uni = 16 << 20;
    p.initial_max_streams_bidi = 1024;
    p.initial_max_streams_uni = 1024;
    p.active_connection_id_limit = 8;
    p.initial_source_connection_id.cid_len = 8;
    p.initial_source_connection_id_present = 1;
    p.max_datagram_frame_size = 65535;
    p.disable_active_migration = 1;
    return p;
}

// The parameters are built once, outside the timed loop. ClobberMemory makes the writes to buf
// count as observed, so the compiler can't drop the encoding work.
void BM_EncodeTransportParams(benchmark::State &state) {
    const kvr_transport_params_t p = typical_client();
    uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvr_encode_transport_params(&p, KVR_TP_TYPE_CLIENT_HELLO, buf, sizeof(buf), &n));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeTransportParams);

// Encoding happens once before the loop, so the timing covers decoding alone. n carries the
// encoded length from that call to the decoder, which must not read the unused tail of buf.
void BM_DecodeTransportParams(benchmark::State &state) {
    const kvr_transport_params_t p = typical_client();
    uint8_t buf[KVR_TRANSPORT_PARAMS_BUF_LEN];
    size_t n = 0;
    kvr_encode_transport_params(&p, KVR_TP_TYPE_CLIENT_HELLO, buf, sizeof(buf), &n);
    kvr_transport_params_t out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvr_decode_transport_params(&out, KVR_TP_TYPE_CLIENT_HELLO, buf, n));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DecodeTransportParams);

// The arguments 7, 16 and 19 all fit the 20-byte cid and out buffers; a new argument must not
// exceed them. Fixed fill bytes give each run the same input.
void BM_LbCidEncryption(benchmark::State &state) {
    const auto enc_len = static_cast<uint8_t>(state.range(0));
    uint8_t key[16], cid[20], out[20];
    std::memset(key, 0x5c, sizeof(key));
    std::memset(cid, 0x33, sizeof(cid));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvr_lb_cid_encrypt(cid, enc_len, out, sizeof(out), key, sizeof(key), nullptr));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LbCidEncryption)->Arg(7)->Arg(16)->Arg(19);

}  // namespace
