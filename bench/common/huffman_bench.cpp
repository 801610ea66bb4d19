/*
 * Times Huffman coding of a fixed set of header strings in both directions. The encoder sizes and
 * writes each string into one reused buffer; the decoder works on copies encoded before timing
 * starts, draining each through an output buffer whose size is the benchmark argument. Both rates
 * count the plain text bytes, not the encoded ones, so they can be compared with each other.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/common/utils/huffman/kvr_huffman.h"

namespace {

// Typical request and response header values.
const std::vector<std::string> kHeaders = {
    "www.example.com",
    "/index.html?query=kavri&lang=en",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "gzip, deflate, br",
    "no-cache",
    "Mon, 21 Oct 2013 20:13:21 GMT",
    "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
};

size_t total_bytes() {
    size_t n = 0;
    for (const auto &h : kHeaders) {
        n += h.size();
    }
    return n;
}

const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

void BM_HuffmanEncode(benchmark::State &state) {
    // Every string is written from the start of this buffer. The longest has 97 characters and no
    // Huffman code exceeds 30 bits, so 4096 bytes is ample.
    std::vector<unsigned char> out(4096);
    for (auto _ : state) {
        for (const auto &h : kHeaders) {
            // The length pass is timed together with the encoding.
            const size_t len = kvr_huffman_enc_len(bytes_of(h), h.size());
            benchmark::DoNotOptimize(len);
            benchmark::DoNotOptimize(kvr_huffman_enc(out.data(), bytes_of(h), h.size()));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

// Decoding into a buffer of state.range(0) bytes, refilled as it fills.
void BM_HuffmanDecode(benchmark::State &state) {
    std::vector<std::vector<unsigned char>> encoded;
    for (const auto &h : kHeaders) {
        std::vector<unsigned char> e(kvr_huffman_enc_len(bytes_of(h), h.size()));
        kvr_huffman_enc(e.data(), bytes_of(h), h.size());
        encoded.push_back(std::move(e));
    }
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (const auto &e : encoded) {
            // The context carries decoder state from one refill to the next, so it must outlive
            // the inner loop, yet be new for each string because each was encoded on its own.
            kvr_huffman_dec_ctx ctx;
            kvr_huffman_dec_ctx_init(&ctx);
            size_t pos = 0;
            while (pos < e.size()) {
                size_t written = 0;
                const ssize_t n =
                    kvr_huffman_dec(&ctx, out.data(), out.size(), e.data() + pos, e.size() - pos, 1, &written);
                if (n < 0) {
                    state.SkipWithError("decode failed");
                    return;
                }
                // A call may stop before the end of the input when the output is full, so pos
                // moves by the bytes consumed, not by those written. The 97-character string
                // cannot fit in 16 bytes and takes several calls.
                pos += static_cast<size_t>(n);
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

} // namespace

BENCHMARK(BM_HuffmanEncode);
BENCHMARK(BM_HuffmanDecode)->Arg(16)->Arg(4096);
