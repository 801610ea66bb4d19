// An encoder and a decoder joined by simulated streams, driven by the fuzz
// input: header lists made of input bytes, encoder-stream bytes delivered
// in pieces, sections delivered out of order, feedback delayed, streams
// cancelled. Every section delivered decodes to the list that was encoded.
#include <map>
#include <string>
#include <vector>

#include "fuzz/qpack/qpack_fuzz_common.h"

namespace {

// Endpoint a encodes, endpoint b decodes, and the input is read as a series of operations choosing
// what moves between them next. A section sits in the flight map under its stream ID from encoding
// until it is decoded or cancelled, with the expected fields kept beside its bytes and decoding
// progress. Two strings stand in for the streams: enc_pipe carries instructions from a to b,
// dec_pipe feedback from b to a. At the end of the input both are drained, and the encoder's
// accounting must be settled.
struct section {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string bytes;
    size_t fed = 0;
    kvr_rep_ctx_t *ctx = nullptr;
    kvr_http_headers_t got{};
};

// Comparing the counts first keeps the index into fields in range; order matters, and names and
// values are compared by length, so zero bytes inside them count.
void check(section &s) {
    if (s.got.count != s.fields.size()) {
        std::abort();
    }
    for (size_t i = 0; i < s.got.count; i++) {
        const kvr_http_header_t &h = s.got.headers[i];
        if (std::string(reinterpret_cast<const char *>(h.name.data), h.name.len) != s.fields[i].first ||
            std::string(reinterpret_cast<const char *>(h.value.data), h.value.len) != s.fields[i].second) {
            std::abort();
        }
    }
}

void release(section &s) {
    kvr_h3_headers_free(&s.got);
    kvr_qpack_destroy_req_ctx(s.ctx);
    s.ctx = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_bytes in{data, size};
    // From 64 (remainder 0) to 4096 (remainder 6); both ends get the same capacity.
    const uint64_t cap = 64u << (in.u8() % 7);
    // 0 to 4; with 0 the encoder may not leave any stream at risk of blocking.
    const uint64_t blocked_max = in.u8() % 5;
    fuzz_endpoint a(cap, 0), b(0, cap);
    kvr_qpack_set_enc_max_dtable_cap(a.qpk, cap);
    kvr_qpack_set_dtable_cap(a.qpk, cap);
    kvr_qpack_set_max_blocked_stream(a.qpk, blocked_max);
    std::string enc_pipe, dec_pipe;
    std::map<uint64_t, section> flight; // encoded, not yet (fully) decoded
    uint64_t next_id = 0;
    static const char *names[] = {":path", "cookie", "x-a", "authorization", "user-agent", "x-b"};

    // Hands over all bytes not yet consumed, so fin is always true. Returns false when the decoder
    // blocks; fed and ctx then keep the position, and a later call resumes there.
    auto feed = [&](section &s, uint64_t id) {
        if (s.ctx == nullptr) {
            s.ctx = kvr_qpack_create_req_ctx(id);
        }
        int blk = 0;
        const ssize_t n =
            kvr_qpack_dec_headers(b.qpk, s.ctx, bytes_of(s.bytes) + s.fed, s.bytes.size() - s.fed, &s.got, true, &blk);
        if (n < 0) {
            std::abort(); // our own encoder's output never fails
        }
        s.fed += static_cast<size_t>(n);
        return blk == 0;
    };
    while (in.n != 0) {
        const uint8_t op = in.u8();
        switch (op % 6) {
        case 0: { // encode a list
            section s;
            const size_t count = 1 + in.u8() % 6;
            for (size_t i = 0; i < count; i++) {
                const uint8_t k = in.u8();
                // The top bit selects a name from the input: k = 0x83 takes 1 + 131 % 8 = 4 bytes,
                // fewer if the input ends, which is why an empty name is replaced below.
                std::string name = k & 0x80 ? in.take(1 + k % 8) : std::string(names[k % 6]);
                if (name.empty()) {
                    name.push_back('e');
                }
                std::string value = in.take(in.u8() % 24);
                s.fields.emplace_back(name, value);
            }
            std::vector<kvr_http_header_t> hdrs(s.fields.size());
            // The headers point into the strings of s.fields, so fields must be complete before
            // this loop and s may not be moved until encoding is done.
            for (size_t i = 0; i < hdrs.size(); i++) {
                hdrs[i] = kvr_http_header_t{};
                hdrs[i].name = {s.fields[i].first.size(), reinterpret_cast<unsigned char *>(s.fields[i].first.data())};
                hdrs[i].value = {s.fields[i].second.size(),
                                 reinterpret_cast<unsigned char *>(s.fields[i].second.data())};
                // Only the first header gets flags, from bits 3 and 4 of op: op = 12 is case 0 and
                // gives 1.
                hdrs[i].flags = (op >> 3) & 3 & (i == 0 ? 3 : 0);
            }
            kvr_http_headers_t list{hdrs.data(), hdrs.size(), hdrs.size(), 0};
            kvr_var_buf_t *sec = kvr_var_buf_create(32);
            if (kvr_qpack_enc_headers(a.qpk, 4 * next_id, &list, sec) != 0) {
                std::abort();
            }
            if (a.qpk->enc->blocked_stream_count > blocked_max) {
                std::abort();
            }
            s.bytes.assign(reinterpret_cast<const char *>(sec->data), sec->data_len);
            kvr_var_buf_free(sec);
            enc_pipe += a.take(KVR_INS_TYPE_ENCODER);
            // The ID must equal the one given to the encoder above, so next_id advances only here.
            flight.emplace(4 * next_id++, std::move(s));
            break;
        }
        case 1: { // encoder-stream bytes arrive
            // A piece of 1 to 32 bytes may end inside an instruction; the decoder must still
            // consume all of it.
            const size_t n = std::min<size_t>(enc_pipe.size(), 1 + in.u8() % 32);
            if (n != 0 && kvr_qpack_process_encoder(b.qpk, bytes_of(enc_pipe), n) != static_cast<ssize_t>(n)) {
                std::abort();
            }
            enc_pipe.erase(0, n);
            break;
        }
        case 2:
        case 3: { // some section arrives or resumes
            if (flight.empty()) {
                break;
            }
            auto it = flight.begin();
            std::advance(it, in.u8() % flight.size());
            if (feed(it->second, it->first)) {
                check(it->second);
                release(it->second);
                flight.erase(it);
            }
            // Streams still waiting for insertions (not merely not read
            // again yet) stay within the limit the encoder was given.
            size_t blocked_now = 0;
            for (auto &[id, s] : flight) {
                // A section never fed has no context and is not counted; one requiring 3
                // insertions stops counting once 3 have arrived.
                blocked_now += s.ctx != nullptr &&
                               kvr_qpack_get_req_rqrd_insert_cnt(s.ctx) > kvr_qpack_get_dec_insert_count(b.qpk);
            }
            if (blocked_now > blocked_max) {
                std::abort();
            }
            break;
        }
        case 4: { // feedback arrives
            // Feedback is collected only here and after the loop, so the encoder can lag behind
            // what b has decoded.
            dec_pipe += b.take(KVR_INS_TYPE_DECODER);
            const size_t n = std::min<size_t>(dec_pipe.size(), 1 + in.u8() % 8);
            if (n != 0 && kvr_qpack_process_decoder(a.qpk, bytes_of(dec_pipe), n) != static_cast<ssize_t>(n)) {
                std::abort();
            }
            dec_pipe.erase(0, n);
            break;
        }
        default: { // a stream is reset before its section was read
            if (flight.empty()) {
                break;
            }
            auto it = flight.begin();
            std::advance(it, in.u8() % flight.size());
            // Cancelling needs a context, which a section never fed does not have yet.
            if (it->second.ctx == nullptr) {
                it->second.ctx = kvr_qpack_create_req_ctx(it->first);
            }
            if (kvr_qpack_cancel_stream(b.qpk, it->second.ctx) != 0) {
                std::abort();
            }
            release(it->second);
            flight.erase(it);
            break;
        }
        }
    }
    // Deliver everything; then the encoder holds nothing.
    if (!enc_pipe.empty() && kvr_qpack_process_encoder(b.qpk, bytes_of(enc_pipe), enc_pipe.size()) < 0) {
        std::abort();
    }
    // With all insertions delivered first, no section may block now, so a single feed must finish
    // each one.
    for (auto &[id, s] : flight) {
        if (!feed(s, id)) {
            std::abort();
        }
        check(s);
        release(s);
    }
    dec_pipe += b.take(KVR_INS_TYPE_DECODER);
    if (!dec_pipe.empty() && kvr_qpack_process_decoder(a.qpk, bytes_of(dec_pipe), dec_pipe.size()) < 0) {
        std::abort();
    }
    // Every section was acknowledged or cancelled, so none may stay listed or blocked, and the
    // known received count must have reached the insert count.
    if (!kvr_list_empty(&a.qpk->enc->unack_list) || a.qpk->enc->blocked_stream_count != 0 ||
        a.qpk->enc->krc != a.qpk->enc->dtable->insert_cnt) {
        std::abort();
    }
    return 0;
}
