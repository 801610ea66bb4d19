// Cross-check against nghttp3's QPACK, both with a 4096-byte dynamic table:
// our encoder's output read by its decoder, and its encoder's output read by
// ours, over a sample of the shared header corpus. Every other section
// arrives before the encoder-stream bytes it needs, so both sides block and
// resume. Feedback goes back after each section.
#include <gtest/gtest.h>

#include <string>

#include "tests/qpack/qpack_test_util.h"

#ifdef KAVRI_HAVE_NGHTTP3
#include <nghttp3/nghttp3.h>
#endif

namespace {

// Sets the sampling step and is not a strict maximum; see sample().
constexpr size_t kSample = 500;
// Shared by encoder and decoder in both directions. The Required Insert Count is coded with the
// maximum capacity, so both ends must use the same one.
constexpr uint64_t kCap = 4096;

// Loads the file once to learn its size, then again with a step that thins it out. The division
// rounds down: 999 sections give a step of 1, so all 999 are returned. An empty result makes the
// test skip.
std::vector<field_list> sample(const char *file) {
#ifdef KAVRI_QPACK_DATA_DIR
    const std::string path = std::string(KAVRI_QPACK_DATA_DIR) + "/" + file;
    std::vector<field_list> all = load_qif(path, 1);
    if (all.size() <= kSample) {
        return all;
    }
    return load_qif(path, all.size() / kSample);
#else
    (void)file;
    return {};
#endif
}

#ifdef KAVRI_HAVE_NGHTTP3

// Copies the bytes out, since the view points into the counted buffer and must not be used after
// the reference is dropped. The explicit length keeps embedded zero bytes.
std::string vec_str(const nghttp3_rcbuf *b) {
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
    return std::string(reinterpret_cast<const char *>(v.base), v.len);
}

// Reads a section with nghttp3 from `off`; false while blocked.
bool ng_read(nghttp3_qpack_decoder *dec, nghttp3_qpack_stream_context *sctx, const std::string &sec, size_t &off,
             field_list &out) {
    for (;;) {
        nghttp3_qpack_nv nv;
        uint8_t flags = 0;
        // The final argument says the section ends with these bytes, which holds on a resumed call
        // too, as the caller keeps the whole section.
        const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(
            dec, sctx, &nv, &flags, reinterpret_cast<const uint8_t *>(sec.data()) + off, sec.size() - off, 1);
        EXPECT_GE(n, 0);
        // An error counts as finished, not as blocked, so the caller does not retry; the check
        // above has already failed the test.
        if (n < 0) {
            return true;
        }
        // Moved on before the flags are looked at, because a blocked call may have consumed the
        // section prefix. The next call must start after it.
        off += static_cast<size_t>(n);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            out.emplace_back(vec_str(nv.name), vec_str(nv.value));
            // An emitted field hands over one reference to the name and one to the value, to be
            // released here once copied.
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
            return true;
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
            return false;
        }
        // Neither progress nor a field: stop instead of looping forever. A section left incomplete
        // shows up when the caller compares the fields.
        if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
            return true;
        }
    }
}

// For each section our encoder writes, nghttp3 decodes it and its feedback returns to our encoder
// before the next one. Both codecs live through the whole sample, so later sections can refer to
// entries that earlier ones inserted.
void ours_to_nghttp3(const std::vector<field_list> &sections) {
    const nghttp3_mem *mem = nghttp3_mem_default();
    nghttp3_qpack_decoder *dec = nullptr;
    ASSERT_EQ(nghttp3_qpack_decoder_new(&dec, kCap, 100, mem), 0);
    endpoint enc(kCap, 0);
    enc.peer_settings(kCap, 100);
    size_t referenced = 0;
    for (size_t i = 0; i < sections.size(); i++) {
        header_list hl(sections[i]);
        kvr_var_buf_t *sec = kvr_var_buf_create(256);
        // Steps of 4 give the identifiers of client-initiated bidirectional streams.
        const uint64_t sid = 4 * i;
        ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, sid, hl.get(), sec), 0);
        const std::string bytes = as_str(sec);
        kvr_var_buf_free(sec);
        // The first byte carries the encoded Required Insert Count, which is 0 when a section
        // makes no dynamic reference.
        referenced += bytes[0] != 0;
        const std::string es = enc.io.take(KVR_INS_TYPE_ENCODER);
        // An ASSERT inside this lambda leaves the lambda alone; the surrounding loop goes on.
        auto feed_es = [&] {
            if (!es.empty()) {
                ASSERT_EQ(nghttp3_qpack_decoder_read_encoder(dec, reinterpret_cast<const uint8_t *>(es.data()),
                                                             es.size()),
                          static_cast<nghttp3_ssize>(es.size()));
            }
        };
        nghttp3_qpack_stream_context *sctx = nullptr;
        ASSERT_EQ(nghttp3_qpack_stream_context_new(&sctx, static_cast<int64_t>(sid), mem), 0);
        field_list got;
        size_t off = 0;
        bool done = false;
        // Odd sections are tried before their instructions arrive. One may still finish at once if
        // it needs just entries that the decoder already has.
        if (i % 2 == 1) {
            done = ng_read(dec, sctx, bytes, off, got);
        }
        // Fed even when the section is already done, since later sections build on these
        // insertions.
        feed_es();
        if (!done) {
            // Picks up at the saved offset and adds to the fields read so far. With all
            // instructions delivered it must not block again.
            EXPECT_TRUE(ng_read(dec, sctx, bytes, off, got));
        }
        EXPECT_EQ(got, sections[i]) << "section " << i;
        nghttp3_qpack_stream_context_del(sctx);
        const size_t dl = nghttp3_qpack_decoder_get_decoder_streamlen(dec);
        if (dl != 0) {
            std::string ds(dl, '\0');
            nghttp3_buf b;
            // An empty buffer over the string's storage, with exactly the room that the decoder
            // asked for. Writing moves last forward, so last - pos is the amount produced.
            b.begin = b.pos = b.last = reinterpret_cast<uint8_t *>(ds.data());
            b.end = b.begin + dl;
            nghttp3_qpack_decoder_write_decoder(dec, &b);
            const size_t n = static_cast<size_t>(b.last - b.pos);
            // Acknowledgments and insert count increments let our encoder release references and
            // reuse table space in later sections.
            ASSERT_EQ(kvr_qpack_process_decoder(enc.qpk, b.pos, n), static_cast<ssize_t>(n));
        }
    }
    // Without this the test could pass on static references and literals alone.
    EXPECT_GT(referenced, sections.size() / 2) << "the dynamic table was hardly used";
    nghttp3_qpack_decoder_del(dec);
}

// The opposite direction, where nghttp3 encodes and our decoder reads and answers. Our decoder
// keeps the progress of a section in its request context, which must last across the early and the
// resumed call.
void nghttp3_to_ours(const std::vector<field_list> &sections) {
    const nghttp3_mem *mem = nghttp3_mem_default();
    nghttp3_qpack_encoder *enc = nullptr;
    ASSERT_EQ(nghttp3_qpack_encoder_new(&enc, kCap, mem), 0);
    nghttp3_qpack_encoder_set_max_dtable_capacity(enc, kCap);
    nghttp3_qpack_encoder_set_max_blocked_streams(enc, 100);
    endpoint dec(0, kCap);
    for (size_t i = 0; i < sections.size(); i++) {
        std::vector<nghttp3_nv> nva;
        for (const auto &[n, v] : sections[i]) {
            nghttp3_nv nv{};
            // The library's struct wants non-const pointers though the encoder just reads here.
            // They point into the sample, which outlives the call.
            nv.name = reinterpret_cast<uint8_t *>(const_cast<char *>(n.data()));
            nv.namelen = n.size();
            nv.value = reinterpret_cast<uint8_t *>(const_cast<char *>(v.data()));
            nv.valuelen = v.size();
            nva.push_back(nv);
        }
        nghttp3_buf p, r, e;
        nghttp3_buf_init(&p);
        nghttp3_buf_init(&r);
        nghttp3_buf_init(&e);
        const uint64_t sid = 4 * i;
        ASSERT_EQ(nghttp3_qpack_encoder_encode(enc, &p, &r, &e, static_cast<int64_t>(sid), nva.data(), nva.size()), 0);
        // The prefix and the field lines come in separate buffers and are joined in wire order.
        // The strings are copies, so the buffers can be freed right after.
        const std::string sec = std::string(reinterpret_cast<char *>(p.pos), p.last - p.pos) +
                                std::string(reinterpret_cast<char *>(r.pos), r.last - r.pos);
        const std::string es(reinterpret_cast<char *>(e.pos), e.last - e.pos);
        nghttp3_buf_free(&p, mem);
        nghttp3_buf_free(&r, mem);
        nghttp3_buf_free(&e, mem);
        kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(sid);
        owned_headers h;
        size_t off = 0;
        // Starts as blocked so that even sections, which skip the early attempt, still reach the
        // decode call below.
        int blk = 1;
        if (i % 2 == 1) {
            const ssize_t n = kvr_qpack_dec_headers(dec.qpk, ctx, u8(sec), sec.size(), &h.h, true, &blk);
            ASSERT_GE(n, 0);
            off = static_cast<size_t>(n);
        }
        if (!es.empty()) {
            ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
        }
        // Skipped if the early attempt got through; otherwise decoding continues after the bytes
        // already consumed and must use up the rest.
        if (blk) {
            ASSERT_EQ(kvr_qpack_dec_headers(dec.qpk, ctx, u8(sec) + off, sec.size() - off, &h.h, true, &blk),
                      static_cast<ssize_t>(sec.size() - off));
            EXPECT_EQ(blk, 0);
        }
        EXPECT_EQ(to_fields(&h.h), sections[i]) << "section " << i;
        kvr_qpack_destroy_req_ctx(ctx);
        const std::string ds = dec.io.take(KVR_INS_TYPE_DECODER);
        if (!ds.empty()) {
            ASSERT_EQ(nghttp3_qpack_encoder_read_decoder(enc, u8(ds), ds.size()), static_cast<nghttp3_ssize>(ds.size()));
        }
    }
    // Proof that the encoder made insertions, so the dynamic table took part in the run.
    EXPECT_GT(dec.qpk->dec->dtable->insert_cnt, 0u);
    nghttp3_qpack_encoder_del(enc);
}

#endif

// The test parameter is the name of a corpus file. The skips sit in a helper because GTEST_SKIP
// returns from the function it is in; fn must therefore be the last step.
class QpackNghttp3 : public testing::TestWithParam<const char *> {
  protected:
    // Runs a direction over the sample, or skips without the library or corpus.
    template <typename Fn>
    void over_sample(Fn fn) {
#ifndef KAVRI_HAVE_NGHTTP3
        (void)fn;
        GTEST_SKIP() << "libnghttp3-dev not installed";
#else
        const auto sections = sample(GetParam());
        if (sections.empty()) {
            GTEST_SKIP() << "corpus not found";
        }
        fn(sections);
#endif
    }
};

#ifdef KAVRI_HAVE_NGHTTP3
TEST_P(QpackNghttp3, OursDecodedByNghttp3) { over_sample(ours_to_nghttp3); }
TEST_P(QpackNghttp3, Nghttp3DecodedByOurs) { over_sample(nghttp3_to_ours); }
#else
// The 0 is a placeholder: without the library over_sample does not call its argument, so any type
// will do.
TEST_P(QpackNghttp3, Skipped) { over_sample(0); }
#endif

// Runs each test above once per corpus file: four runs with the library, two skipped ones without
// it.
INSTANTIATE_TEST_SUITE_P(Corpus, QpackNghttp3, testing::Values("requests.qif", "responses.qif"));

} // namespace
