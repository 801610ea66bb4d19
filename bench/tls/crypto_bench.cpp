// Seal + open of a 1350-byte packet per suite through kavri's packet
// protection, next to the same work done straight on EVP_AEAD_CTX. The
// difference is kavri's per-packet overhead (key lookup, nonce, checks).
#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/tls/raw_aead.h"
#include "src/tls/kvr_crypto.h"

namespace {

constexpr size_t kPacketLen = 1350;
constexpr size_t kHeaderLen = 22;
constexpr size_t kTagLen = 16;
// 1350 - 22 - 16 = 1312 bytes of plaintext.
constexpr size_t kPayloadLen = kPacketLen - kHeaderLen - kTagLen;

void BM_KavriSealOpen(benchmark::State &state) {
    const auto id = static_cast<uint32_t>(state.range(0));
    kvr_crypto_t *tx = kvr_crypto_create(id, nullptr);
    kvr_crypto_t *rx = kvr_crypto_create(id, nullptr);
    const uint8_t secret[48] = {1, 2, 3};
    // The secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384, which is
    // why the array has 48.
    const size_t secret_len = tx->md.len;
    // Both sides derive from the same secret, one for writing and one for reading, so rx can open
    // what tx seals.
    if (kvr_crypto_derive_keys(tx, secret, secret_len, KVR_KEY_TYPE_TX_WRITE) != 0 ||
        kvr_crypto_derive_keys(rx, secret, secret_len, KVR_KEY_TYPE_RX_READ) != 0) {
        state.SkipWithError("key setup failed");
        kvr_crypto_destroy(tx);
        kvr_crypto_destroy(rx);
        return;
    }
    std::vector<uint8_t> pkt(kPacketLen, 0x5a);
    std::vector<uint8_t> plain(kPayloadLen, 0xa5);
    uint64_t pn = 0;
    for (auto _ : state) {
        size_t n = 0;
        // The ciphertext goes into the packet right behind the header, and the header bytes are
        // passed along for authentication.
        uint8_t *payload = pkt.data() + kHeaderLen;
        // Sealing sets n to 1312 + 16 = 1328, which opening then takes as its input length. The ||
        // guarantees that order and skips opening when sealing failed. Opening writes back into
        // plain, so the next iteration seals the same text.
        if (kvr_crypto_encrypt_payload(tx, pn, 0, 0, pkt.data(), kHeaderLen, plain.data(), kPayloadLen, payload,
                                       kPayloadLen + kTagLen, &n) != 0 ||
            kvr_crypto_decrypt_payload(rx, pn, 0, 0, pkt.data(), kHeaderLen, payload, n, plain.data(), kPayloadLen,
                                       &n) != 0) {
            state.SkipWithError("protection failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
        // Each packet gets a new number and with it a new nonce.
        pn++;
    }
    // Each packet counts once with its full 1350 bytes, although it is both sealed and opened.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPacketLen));
    kvr_crypto_destroy(tx);
    kvr_crypto_destroy(rx);
}

// The baseline: one prepared context per direction, a nonce per packet.
void BM_RawEvpAeadSealOpen(benchmark::State &state) {
    // The same payload length gives a packet_len() of 1350 here too, so the two byte rates share
    // one basis.
    kvr_bench_raw_aead raw(static_cast<uint32_t>(state.range(0)), kPayloadLen);
    if (!raw.ready()) {
        state.SkipWithError("context setup failed");
        return;
    }
    uint64_t pn = 0;
    for (auto _ : state) {
        if (!raw.seal_open(pn)) {
            state.SkipWithError("AEAD failed");
            break;
        }
        benchmark::DoNotOptimize(raw.plain());
        pn++;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.packet_len()));
}

// Header protection and removal of one packet.
void BM_KavriHeaderProtection(benchmark::State &state) {
    const auto id = static_cast<uint32_t>(state.range(0));
    kvr_crypto_t *c = kvr_crypto_create(id, nullptr);
    const uint8_t secret[48] = {1, 2, 3};
    // One object holds both the write and the read keys, so a single packet can be protected and
    // unprotected by it.
    if (kvr_crypto_derive_keys(c, secret, c->md.len, KVR_KEY_TYPE_TX_WRITE) != 0 ||
        kvr_crypto_derive_keys(c, secret, c->md.len, KVR_KEY_TYPE_RX_READ) != 0) {
        state.SkipWithError("key setup failed");
        kvr_crypto_destroy(c);
        return;
    }
    std::vector<uint8_t> pkt(kPacketLen, 0x5a);
    // The form of a QUIC short header: long-header bit clear, fixed bit set, low two bits 3 for a
    // four-byte packet number.
    pkt[0] = 0x43;
    uint8_t *p = pkt.data();
    for (auto _ : state) {
        // Removal undoes the protection in place, so every iteration starts from the same packet
        // bytes.
        if (kvr_crypto_encrypt_header(c, KVR_PTYPE_SHORT_HEADER, p, p + 9, p + kPacketLen) != 0 ||
            kvr_crypto_decrypt_header(c, KVR_PTYPE_SHORT_HEADER, p, p + 9, p + kPacketLen) != 0) {
            state.SkipWithError("header protection failed");
            break;
        }
        benchmark::DoNotOptimize(p);
    }
    kvr_crypto_destroy(c);
}

// The baseline for header protection: the two masks computed directly.
void BM_RawHeaderMask(benchmark::State &state) {
    const bool chacha = static_cast<uint32_t>(state.range(0)) == KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256;
    const uint8_t key[32] = {1, 2, 3};
    AES_KEY aes;
    // The schedule is built for ChaCha20 too, where it goes unused; being outside the loop it
    // costs nothing measured.
    AES_set_encrypt_key(key, state.range(0) == KVR_TLS_CIPHER_AES_128_GCM_SHA256 ? 128 : 256, &aes);
    uint8_t sample[16] = {4, 5, 6};
    const uint8_t zeros[5] = {};
    for (auto _ : state) {
        uint8_t mask[16];
        for (int i = 0; i < 2; i++) {  // protect and remove
            if (chacha) {
                // Encrypting five zero bytes leaves the bare keystream, which is the mask. The
                // last 12 sample bytes serve as the nonce.
                CRYPTO_chacha_20(mask, zeros, 5, key, sample + 4, sample[0]);
            } else {
                AES_encrypt(sample, mask, &aes);
            }
            // Feeding the mask back makes each computation depend on the previous one, so they can
            // be neither merged nor overlapped.
            sample[1] ^= mask[1];
        }
        benchmark::DoNotOptimize(mask);
    }
}

// Registering all four benchmarks through this one list gives every kavri figure a raw counterpart
// for the same suite.
void suites(benchmark::internal::Benchmark *b) {
    b->ArgName("suite");
    for (uint32_t id : {KVR_TLS_CIPHER_AES_128_GCM_SHA256, KVR_TLS_CIPHER_AES_256_GCM_SHA384,
                        KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256}) {
        b->Arg(id);
    }
}

}  // namespace

BENCHMARK(BM_KavriSealOpen)->Apply(suites);
BENCHMARK(BM_RawEvpAeadSealOpen)->Apply(suites);
BENCHMARK(BM_KavriHeaderProtection)->Apply(suites);
BENCHMARK(BM_RawHeaderMask)->Apply(suites);
