// The QPACK context of a connection, driven through a fake of the HTTP/3
// side: the published examples, the instructions it owes the peer, limits
// on what a peer can make it allocate, and sensitive fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "src/qpack/kvr_qpack.h"
#include "tests/qpack/qpack_test_util.h"
#include "tests/support/kvr_test_log.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocation hooks (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                          void (*)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *);
#define KVR_HAVE_ALLOC_HOOKS 1
#endif

namespace {

#ifdef KVR_HAVE_ALLOC_HOOKS
// Live and peak heap bytes while counting is on.
struct heap_meter {
    static inline bool on = false;
    static inline long long live = 0, peak = 0;
    static void on_malloc(const volatile void *, size_t n) {
        if (on) {
            live += static_cast<long long>(n);
            peak = std::max(peak, live);
        }
    }
    static void on_free(const volatile void *p) {
        if (on && p != nullptr) {
            live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
        }
    }
    static void start() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        (void)installed;
        live = peak = 0;
        on = true;
    }
    static long long stop() {
        on = false;
        return peak;
    }
};
#endif

// Decodes one section given whole; returns the result of the last call.
ssize_t decode(endpoint &ep, kvr_rep_ctx_t *ctx, const std::string &bytes, owned_headers &out, bool fin = true,
               int *blocked = nullptr) {
    int blk = 0;
    const ssize_t n = kvr_qpack_dec_headers(ep.qpk, ctx, u8(bytes), bytes.size(), &out.h, fin, &blk);
    if (blocked != nullptr) {
        *blocked = blk;
    }
    return n;
}

// RFC 9204 Appendix B, as the decoder sees it: the bytes are fed exactly as
// printed there; what this decoder sends back is checked byte for byte. It
// sends an Insert Count Increment after every encoder-stream chunk that
// inserted, where the examples leave some to the Section Acknowledgment.
TEST(QpackContext, AppendixExamplesDecoded) {
    endpoint dec(0, 220);
    kvr_rep_ctx_t *s0 = kvr_qpack_create_req_ctx(0);
    kvr_rep_ctx_t *s4 = kvr_qpack_create_req_ctx(4);
    kvr_rep_ctx_t *s8 = kvr_qpack_create_req_ctx(8);
    owned_headers h;

    // B.1: literal with a static name reference.
    std::string sec = unhex("0000 510b 2f69 6e64 6578 2e68 746d 6c");
    ASSERT_EQ(decode(dec, s0, sec, h), static_cast<ssize_t>(sec.size()));
    EXPECT_EQ(to_fields(&h.h), (field_list{{":path", "/index.html"}}));
    EXPECT_EQ(dec.io.take(KVR_INS_TYPE_DECODER), "");

    // B.2: capacity, two insertions, and a section of post-base references.
    std::string es = unhex("3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6dc1 0c2f 7361 6d70 6c65 2f70 6174 68");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "02");
    sec = unhex("0381 10 11");
    h.reset();
    ASSERT_EQ(decode(dec, s4, sec, h), 4);
    EXPECT_EQ(to_fields(&h.h), (field_list{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "84");

    // B.3: speculative insertion.
    es = unhex("4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "01");

    // B.4: duplicate, then a section whose stream is cancelled before it ends.
    es = unhex("02");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), 1);
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "01");
    sec = unhex("0500 80 c1 81");
    h.reset();
    ASSERT_EQ(decode(dec, s8, sec, h, false), 5);
    EXPECT_EQ(to_fields(&h.h), (field_list{{":authority", "www.example.com"}, {":path", "/"},
                                           {"custom-key", "custom-value"}}));
    EXPECT_EQ(dec.io.take(KVR_INS_TYPE_DECODER), "");
    ASSERT_EQ(kvr_qpack_cancel_stream(dec.qpk, s8), 0);
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "48");

    // B.5: insertion with a dynamic name reference that evicts the oldest.
    es = unhex("810d 6375 7374 6f6d 2d76 616c 7565 32");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "01");
    kvr_dtable_t *dt = dec.qpk->dec->dtable;
    EXPECT_EQ(dt->first_idx, 1u);
    EXPECT_EQ(dt->insert_cnt, 5u);
    EXPECT_EQ(dt->used, 215u);
    kvr_var_buf_t *n = kvr_var_buf_create(1);
    kvr_var_buf_t *v = kvr_var_buf_create(1);
    ASSERT_EQ(kvr_dtable_get_nv(dt, 4, n, v), 0);
    EXPECT_EQ(as_str(n) + "=" + as_str(v), "custom-key=custom-value2");
    kvr_var_buf_free(n);
    kvr_var_buf_free(v);
    for (auto *c : {s0, s4, s8}) {
        kvr_qpack_destroy_req_ctx(c);
    }
}

// The same examples from the encoder side: the instructions and lines match
// the printed ones token for token (strings may be Huffman-coded here).
TEST(QpackContext, AppendixExamplesEncoded) {
    endpoint enc(4096, 0);
    int err = 0;
    // B.1, before the peer allows a table.
    header_list b1(field_list{{":path", "/index.html"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, b1.get(), sec), 0);
    EXPECT_EQ(parse_lines("", as_str(sec), 100, err, 0, 0),
              parse_lines("", unhex("0000 510b 2f69 6e64 6578 2e68 746d 6c"), 100, err, 0, 0));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(enc.io.take(KVR_INS_TYPE_ENCODER), "");

    // B.2 with the peer's capacity of 220.
    enc.peer_settings(220, 100);
    header_list b2(field_list{{":authority", "www.example.com"}, {":path", "/sample/path"}});
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 4, b2.get(), sec), 0);
    EXPECT_EQ(hex(as_str(sec)), "03811011");
    const std::string es = enc.io.take(KVR_INS_TYPE_ENCODER);
    EXPECT_EQ(parse_encoder_stream(es, 1000, err),
              parse_encoder_stream(unhex("3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6dc1 0c2f 7361 6d70 6c65 "
                                         "2f70 6174 68"),
                                   1000, err));
    EXPECT_EQ(err, 0);
    // Both entries are now blocked on stream 4 until the acknowledgment.
    EXPECT_EQ(enc.qpk->enc->blocked_stream_count, 1u);
    const std::string ack = unhex("84");
    ASSERT_EQ(kvr_qpack_process_decoder(enc.qpk, u8(ack), 1), 1);
    EXPECT_EQ(enc.qpk->enc->krc, 2u);
    EXPECT_EQ(enc.qpk->enc->blocked_stream_count, 0u);
    kvr_var_buf_free(sec);
}

TEST(QpackContext, OneIncrementPerEncoderChunk) {
    endpoint dec(0, 4096);
    kvr_var_buf_t *b = kvr_var_buf_create(16);
    kvr_ins_write_set_dtable_cap(b, 4096);
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data, b->data_len), static_cast<ssize_t>(b->data_len));
    EXPECT_EQ(dec.io.calls[KVR_INS_TYPE_DECODER], 0); // a capacity change alone owes nothing
    kvr_var_buf_clear(b);
    kvr_ins_write_insert_literal_name(b, u8(std::string("a")), 1, u8(std::string("1")), 1);
    kvr_ins_write_insert_name_ref(b, 1, 2, u8(std::string("5")), 1);
    kvr_ins_write_dup(b, 0);
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data, b->data_len), static_cast<ssize_t>(b->data_len));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "03");
    EXPECT_EQ(dec.io.calls[KVR_INS_TYPE_DECODER], 1);
    // Split inside an instruction: nothing owed until the insertion ends.
    kvr_var_buf_clear(b);
    kvr_ins_write_insert_literal_name(b, u8(std::string("name")), 4, u8(std::string("value")), 5);
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data, 3), 3);
    EXPECT_EQ(dec.io.take(KVR_INS_TYPE_DECODER), "");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data + 3, b->data_len - 3), static_cast<ssize_t>(b->data_len - 3));
    EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), "01");
    kvr_var_buf_free(b);
}

TEST(QpackContext, EncoderStreamErrors) {
    struct {
        const char *hex;
        ssize_t ret;
    } cases[] = {
        {"3fe27f", -KVR_QPACK_SET_DTABLE_CAP_ERROR}, // 16385 with a local maximum of 16384
        {"3fe17f41610131", 3},                       // at the maximum: fine (then an insertion)
        {"8000", -KVR_QPACK_DECODER_ERROR},          // a relative index with an empty table
        {"05", -KVR_QPACK_DECODER_ERROR},            // duplicate of an absent entry
        {"ff6300", -KVR_QPACK_DECODER_ERROR},        // static name index 162
        {"3fffffffffffffffffffff01", -QPACK_ENCODER_STREAM_ERROR},
    };
    for (const auto &c : cases) {
        endpoint dec(0, 16384);
        const std::string es = unhex(c.hex);
        const ssize_t n = kvr_qpack_process_encoder(dec.qpk, u8(es), es.size());
        if (c.ret > 0) {
            EXPECT_EQ(n, static_cast<ssize_t>(es.size())) << c.hex;
        } else {
            EXPECT_EQ(n, c.ret) << c.hex;
        }
    }
    // A failed Duplicate leaves the table as it was.
    endpoint dec(0, 100);
    const std::string es = unhex("3f45 4161 0131");
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    const std::string dup = unhex("01");
    EXPECT_EQ(kvr_qpack_process_encoder(dec.qpk, u8(dup), 1), -KVR_QPACK_DECODER_ERROR);
    EXPECT_EQ(dec.qpk->dec->dtable->insert_cnt, 1u);
    EXPECT_EQ(dec.qpk->dec->dtable->used, 34u);
}

TEST(QpackContext, DecoderStreamErrors) {
    endpoint enc(4096, 0);
    enc.peer_settings(4096, 10);
    header_list hl(field_list{{"x-a", "1"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, hl.get(), sec), 0);
    kvr_var_buf_free(sec);
    struct {
        const char *hex;
        ssize_t ret;
    } cases[] = {
        {"02", -KVR_QPACK_ENCODER_ERROR}, // above the insert count of 1
        {"00", -KVR_QPACK_ENCODER_ERROR}, // an increment of 0
        {"84", -KVR_QPACK_ENCODER_ERROR}, // no section on stream 4
        {"48", 1},                        // cancelling an unknown stream is harmless
        {"01", 1},
    };
    for (const auto &c : cases) {
        const std::string ds = unhex(c.hex);
        EXPECT_EQ(kvr_qpack_process_decoder(enc.qpk, u8(ds), ds.size()), c.ret) << c.hex;
    }
}

TEST(QpackContext, SectionInPiecesIsAcknowledgedOnceAtTheEnd) {
    endpoint a(4096, 4096), b(4096, 4096);
    a.peer_settings(4096, 10);
    header_list hl(field_list{{":method", "GET"}, {"x-custom", "some value"}, {"user-agent", "test"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 0, hl.get(), sec), 0);
    const std::string es = a.io.take(KVR_INS_TYPE_ENCODER);
    ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    b.io.take(KVR_INS_TYPE_DECODER);
    const std::string all = as_str(sec);
    for (size_t cut = 0; cut <= all.size(); cut++) {
        kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
        owned_headers h;
        int blk = 0;
        ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(all), cut, &h.h, false, &blk), static_cast<ssize_t>(cut));
        EXPECT_EQ(b.io.take(KVR_INS_TYPE_DECODER), "");
        ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(all) + cut, all.size() - cut, &h.h, true, &blk),
                  static_cast<ssize_t>(all.size() - cut));
        EXPECT_EQ(to_fields(&h.h), (field_list{{":method", "GET"}, {"x-custom", "some value"}, {"user-agent", "test"}}));
        EXPECT_EQ(hex(b.io.take(KVR_INS_TYPE_DECODER)), "80");
        kvr_qpack_destroy_req_ctx(ctx);
    }
    // A section without dynamic references is never acknowledged.
    header_list st(field_list{{":method", "GET"}});
    kvr_var_buf_clear(sec);
    endpoint c(0, 0);
    ASSERT_EQ(kvr_qpack_enc_headers(c.qpk, 4, st.get(), sec), 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(4);
    owned_headers h;
    ASSERT_EQ(decode(b, ctx, as_str(sec), h), static_cast<ssize_t>(sec->data_len));
    EXPECT_EQ(b.io.take(KVR_INS_TYPE_DECODER), "");
    kvr_qpack_destroy_req_ctx(ctx);
    kvr_var_buf_free(sec);
}

TEST(QpackContext, TruncatedSectionsAreErrors) {
    endpoint dec(0, 0);
    const char *cases[] = {
        "",                 // no prefix at all
        "00",               // half a prefix
        "0000 51",          // inside a line
        "0000 510b 2f69",   // inside a value
        "0000 2f",          // a literal name whose length prefix is unfinished
    };
    for (const char *c : cases) {
        kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
        owned_headers h;
        EXPECT_EQ(decode(dec, ctx, unhex(c), h), -KVR_QPACK_DECODER_ERROR) << c;
        kvr_qpack_destroy_req_ctx(ctx);
    }
    // A prefix alone is an empty, complete section.
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    EXPECT_EQ(decode(dec, ctx, unhex("0000"), h), 2);
    EXPECT_EQ(h.h.count, 0u);
    kvr_qpack_destroy_req_ctx(ctx);
}

TEST(QpackContext, HeaderStorageGrowsPast32) {
    endpoint a(0, 0);
    field_list fields;
    for (int i = 0; i < 33; i++) {
        fields.emplace_back("x-f" + std::to_string(i), "v");
    }
    header_list hl(fields);
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 0, hl.get(), sec), 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    ASSERT_EQ(decode(a, ctx, as_str(sec), h), static_cast<ssize_t>(sec->data_len));
    EXPECT_EQ(h.h.count, 33u);
    EXPECT_EQ(h.h.capacity, 64u);
    EXPECT_EQ(to_fields(&h.h), fields);
    kvr_qpack_destroy_req_ctx(ctx);
    kvr_var_buf_free(sec);
}

TEST(QpackContext, CapacityIsHeldToBothMaximums) {
    endpoint e(2048, 0);
    // Before the peer's maximum is known no table can be used.
    ASSERT_EQ(kvr_qpack_set_dtable_cap(e.qpk, 4096), 0);
    EXPECT_EQ(hex(e.io.take(KVR_INS_TYPE_ENCODER)), "20");
    ASSERT_EQ(kvr_qpack_set_enc_max_dtable_cap(e.qpk, 1000), 0);
    EXPECT_EQ(kvr_qpack_set_enc_max_dtable_cap(e.qpk, 1000), -KVR_QPACK_STATE_ERROR);
    ASSERT_EQ(kvr_qpack_set_dtable_cap(e.qpk, 4096), 0); // the peer's 1000
    EXPECT_EQ(hex(e.io.take(KVR_INS_TYPE_ENCODER)), "3fc907");
    endpoint f(500, 0);
    ASSERT_EQ(kvr_qpack_set_enc_max_dtable_cap(f.qpk, 1000), 0);
    ASSERT_EQ(kvr_qpack_set_dtable_cap(f.qpk, 4096), 0); // the local 500
    EXPECT_EQ(hex(f.io.take(KVR_INS_TYPE_ENCODER)), "3fd503");
    // Sent again even when nothing changes.
    ASSERT_EQ(kvr_qpack_set_dtable_cap(f.qpk, 500), 0);
    EXPECT_EQ(hex(f.io.take(KVR_INS_TYPE_ENCODER)), "3fd503");
}

TEST(QpackContext, CreateNeedsCallbacks) {
    EXPECT_EQ(kvr_qpack_create(0, 0, nullptr, nullptr, nullptr), nullptr);
    kvr_qpack_destroy(nullptr);
}

TEST(QpackContext, BlockedSectionResumesAfterInsertions) {
    endpoint a(4096, 4096), b(4096, 4096);
    a.peer_settings(4096, 10);
    header_list hl(field_list{{"x-first", "one"}, {"x-second", "two"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 0, hl.get(), sec), 0);
    const std::string es = a.io.take(KVR_INS_TYPE_ENCODER);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    int blk = 0;
    // Only the capacity and the first insertion arrive first.
    const std::vector<enc_ins> ins = parse_encoder_stream(es, 1000, blk);
    ASSERT_EQ(ins.size(), 3u);
    size_t first_two = 0;
    while (b.qpk->dec->dtable->insert_cnt == 0) {
        ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(es) + first_two, 1), 1);
        first_two++;
    }
    const std::string all = as_str(sec);
    ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(all), all.size(), &h.h, true, &blk), 2);
    EXPECT_EQ(blk, 1);
    EXPECT_EQ(h.h.count, 0u);
    // Called again while still blocked: nothing, and no acknowledgment.
    ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(all) + 2, 0, &h.h, true, &blk), 0);
    EXPECT_EQ(blk, 1);
    b.io.take(KVR_INS_TYPE_DECODER);
    ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(es) + first_two, es.size() - first_two),
              static_cast<ssize_t>(es.size() - first_two));
    ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(all) + 2, all.size() - 2, &h.h, true, &blk),
              static_cast<ssize_t>(all.size() - 2));
    EXPECT_EQ(blk, 0);
    EXPECT_EQ(to_fields(&h.h), (field_list{{"x-first", "one"}, {"x-second", "two"}}));
    EXPECT_EQ(hex(b.io.take(KVR_INS_TYPE_DECODER)), "0180");
    kvr_qpack_destroy_req_ctx(ctx);
    kvr_var_buf_free(sec);
}

// Lines produced by the decoder count name + value + 32 each against
// max_field_section_size as they come, so references to large entries fail
// the section before their copies pile up.
TEST(QpackContext, IndexedReferencesCannotInflateASection) {
    endpoint dec(0, 16384);
    kvr_qpack_set_max_field_section_size(dec.qpk, 32768);
    kvr_var_buf_t *b = kvr_var_buf_create(16);
    kvr_ins_write_set_dtable_cap(b, 16384);
    const std::string big(4000, 'B');
    kvr_ins_write_insert_literal_name(b, u8(std::string("x-big")), 5, u8(big), big.size());
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data, b->data_len), static_cast<ssize_t>(b->data_len));
    // 2000 one-byte references to that entry would expand to 8 MB.
    kvr_var_buf_clear(b);
    kvr_rep_write_prefix(b, 16384 / 32, 1, 1);
    for (int i = 0; i < 2000; i++) {
        kvr_rep_write_indexed(b, 0, 0);
    }
    const std::string sec = as_str(b);
    kvr_var_buf_free(b);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
#ifdef KVR_HAVE_ALLOC_HOOKS
    heap_meter::start();
#endif
    EXPECT_EQ(decode(dec, ctx, sec, h), -KVR_ELIMIT);
    // 32768 / (4005 + 32) = 8 lines fit; the ninth is refused before it is copied.
    EXPECT_EQ(h.h.count, 8u);
#ifdef KVR_HAVE_ALLOC_HOOKS
    // Eight copies of 4 KB and the header array: far below the 8 MB the
    // references name.
    const long long peak = heap_meter::stop();
    EXPECT_GT(peak, 8 * 4000);
    EXPECT_LT(peak, 64 * 1024);
#endif
    kvr_qpack_destroy_req_ctx(ctx);

    // The same lines within the limit decode.
    ctx = kvr_qpack_create_req_ctx(0);
    h.reset();
    EXPECT_EQ(decode(dec, ctx, sec.substr(0, 2 + 8), h), 10);
    EXPECT_EQ(h.h.count, 8u);
    kvr_qpack_destroy_req_ctx(ctx);
}

TEST(QpackContext, CancellationForUnfinishedSectionsOnly) {
    endpoint dec(0, 4096);
    kvr_var_buf_t *b = kvr_var_buf_create(16);
    kvr_ins_write_set_dtable_cap(b, 4096);
    kvr_ins_write_insert_literal_name(b, u8(std::string("x-a")), 3, u8(std::string("1")), 1);
    ASSERT_EQ(kvr_qpack_process_encoder(dec.qpk, b->data, b->data_len), static_cast<ssize_t>(b->data_len));
    dec.io.take(KVR_INS_TYPE_DECODER);
    kvr_var_buf_free(b);
    struct {
        const char *bytes;
        bool fin;
        const char *sent;
    } cases[] = {
        {"", false, "44"},          // reset before anything arrived: the peer may have referred to the table
        {"0200", false, "44"},      // a dynamic section in progress
        {"0200 80", true, "84"},    // complete and acknowledged: nothing more
        {"0000 d1", false, ""},     // known to use the static table only
    };
    for (const auto &c : cases) {
        kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(4);
        owned_headers h;
        const std::string sec = unhex(c.bytes);
        ASSERT_GE(decode(dec, ctx, sec, h, c.fin), 0) << c.bytes;
        ASSERT_EQ(kvr_qpack_cancel_stream(dec.qpk, ctx), 0);
        EXPECT_EQ(hex(dec.io.take(KVR_INS_TYPE_DECODER)), c.sent) << c.bytes;
        kvr_qpack_destroy_req_ctx(ctx);
    }
    // Without a table nothing is ever owed.
    endpoint none(0, 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(4);
    ASSERT_EQ(kvr_qpack_cancel_stream(none.qpk, ctx), 0);
    EXPECT_EQ(none.io.calls[KVR_INS_TYPE_DECODER], 0);
    kvr_qpack_destroy_req_ctx(ctx);
}

TEST(QpackContext, CancellationReleasesPinnedEntries) {
    endpoint enc(4096, 0);
    enc.peer_settings(100, 10);
    // Entries of 75 bytes, the most a capacity of 100 inserts: two do not fit.
    header_list hl(field_list{{"x-a", std::string(40, 'a')}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, hl.get(), sec), 0);
    EXPECT_EQ(enc.qpk->enc->dtable->min_ref, 0u);
    const std::string cancel = unhex("40");
    ASSERT_EQ(kvr_qpack_process_decoder(enc.qpk, u8(cancel), 1), 1);
    EXPECT_EQ(enc.qpk->enc->blocked_stream_count, 0u);
    EXPECT_EQ(enc.qpk->enc->krc, 0u);
    // The entry stays until the decoder tells it has it.
    EXPECT_EQ(enc.qpk->enc->dtable->min_ref, 0u);
    const std::string ici = unhex("01");
    ASSERT_EQ(kvr_qpack_process_decoder(enc.qpk, u8(ici), 1), 1);
    EXPECT_EQ(enc.qpk->enc->dtable->min_ref, KVR_QPACK_NO_INDEX);
    // The entry can now make way for another.
    header_list other(field_list{{"x-b", std::string(40, 'b')}});
    kvr_var_buf_clear(sec);
    enc.io.take(KVR_INS_TYPE_ENCODER);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 4, other.get(), sec), 0);
    EXPECT_EQ(enc.qpk->enc->dtable->first_idx, 1u);
    kvr_var_buf_free(sec);
}

// Cancelled streams release their references, but entries the decoder has
// not acknowledged must stay: were they evicted, the encoder could run more
// than MaxEntries insertions ahead and its Required Insert Count would
// decode, modulo 2 x MaxEntries, to another value at the decoder.
TEST(QpackContext, EncoderStaysWithinReachOfTheDecoder) {
    endpoint a(128, 0), b(0, 128);
    a.peer_settings(128, 10);
    std::string es = a.io.take(KVR_INS_TYPE_ENCODER);
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    for (int i = 0; i < 8; i++) {
        header_list hl(field_list{{"x-" + std::to_string(i), std::string(30, 'v')}});
        kvr_var_buf_clear(sec);
        ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 4 * i, hl.get(), sec), 0);
        es += a.io.take(KVR_INS_TYPE_ENCODER);
        std::string cancel;
        cancel += static_cast<char>(0x40 | (4 * i));
        ASSERT_EQ(kvr_qpack_process_decoder(a.qpk, u8(cancel), 1), 1);
    }
    EXPECT_LE(a.qpk->enc->dtable->insert_cnt - a.qpk->enc->krc, 128u / 32);
    const field_list last = {{"x-last", std::string(30, 'w')}, {"x-1", std::string(30, 'v')}};
    header_list hl(last);
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 100, hl.get(), sec), 0);
    es += a.io.take(KVR_INS_TYPE_ENCODER);
    // The section arrives before any of the encoder stream.
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(100);
    owned_headers h;
    int blk = 0;
    const std::string bytes = as_str(sec);
    const ssize_t n = kvr_qpack_dec_headers(b.qpk, ctx, u8(bytes), bytes.size(), &h.h, true, &blk);
    ASSERT_GE(n, 0);
    ASSERT_EQ(kvr_qpack_process_encoder(b.qpk, u8(es), es.size()), static_cast<ssize_t>(es.size()));
    ASSERT_EQ(kvr_qpack_dec_headers(b.qpk, ctx, u8(bytes) + n, bytes.size() - n, &h.h, true, &blk),
              static_cast<ssize_t>(bytes.size() - n));
    EXPECT_EQ(blk, 0);
    EXPECT_EQ(to_fields(&h.h), last);
    kvr_qpack_destroy_req_ctx(ctx);
    kvr_var_buf_free(sec);
}

TEST(QpackContext, FailedInstructionWritesAreFailures) {
    endpoint ep(4096, 4096);
    ep.io.fail_write = true;
    EXPECT_LT(kvr_qpack_set_dtable_cap(ep.qpk, 100), 0);
    kvr_var_buf_t *b = kvr_var_buf_create(16);
    kvr_ins_write_set_dtable_cap(b, 4096);
    kvr_ins_write_insert_literal_name(b, u8(std::string("x-a")), 3, u8(std::string("1")), 1);
    EXPECT_LT(kvr_qpack_process_encoder(ep.qpk, b->data, b->data_len), 0);
    header_list hl(field_list{{":method", "GET"}});
    kvr_var_buf_clear(b);
    EXPECT_EQ(kvr_qpack_enc_headers(ep.qpk, 0, hl.get(), b), -KVR_H3_EQPACK_ENCODE);
    ep.io.fail_write = false;
    ep.io.fail_get = true;
    EXPECT_EQ(kvr_qpack_enc_headers(ep.qpk, 0, hl.get(), b), -KVR_ENOBUF);
    kvr_var_buf_free(b);
}

struct flagged_case {
    const char *name;
    std::string value;
    uint8_t flags;
    int want_type; // kvr_rep_type_t of the line
    bool never;
    uint64_t inserted; // entries inserted for it
};

TEST(QpackContext, SensitiveFieldsKeepTheNeverIndexedBit) {
    const flagged_case cases[] = {
        {":method", "GET", KVR_HTTP_HEADER_FLAG_NEVER_INDEX, KVR_REP_TYPE_LITERAL, true, 0},
        {"authorization", "Bearer abc", 0, KVR_REP_TYPE_NAME_REFERENCE, true, 0},
        {"cookie", std::string(19, 'c'), 0, KVR_REP_TYPE_NAME_REFERENCE, true, 0},
        {"cookie", std::string(20, 'c'), 0, KVR_REP_TYPE_POST_BASE_INDEXED, false, 1},
        {"cookie", "", 0, KVR_REP_TYPE_NAME_REFERENCE, true, 0}, // exact static match, still a literal
        {"x-token", "secret", KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE, KVR_REP_TYPE_POST_BASE_NAME_REFERENCE, true, 1},
    };
    for (const auto &c : cases) {
        endpoint enc(4096, 0);
        enc.peer_settings(4096, 10);
        header_list hl(field_list{{c.name, c.value}}, {c.flags});
        kvr_var_buf_t *sec = kvr_var_buf_create(16);
        ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, hl.get(), sec), 0);
        int err = 0;
        const auto lines = parse_lines("", as_str(sec), 1000, err, 128, 1);
        ASSERT_EQ(err, 0) << c.name;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].type, c.want_type) << c.name << " " << c.value.size();
        EXPECT_EQ(lines[0].never != 0, c.never) << c.name;
        EXPECT_EQ(enc.qpk->enc->dtable->insert_cnt, c.inserted) << c.name;
        kvr_var_buf_free(sec);
    }
    // A value flagged never-indexed keeps N even when the table holds it
    // exactly from an earlier, unflagged field.
    endpoint enc(4096, 0);
    enc.peer_settings(4096, 10);
    header_list plain(field_list{{"x-token", "secret"}});
    header_list flagged(field_list{{"x-token", "secret"}}, {KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, plain.get(), sec), 0);
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 4, flagged.get(), sec), 0);
    int err = 0;
    const auto lines = parse_lines("", as_str(sec), 1000, err, 128, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, KVR_REP_TYPE_NAME_REFERENCE);
    EXPECT_EQ(lines[0].never, 1);
    kvr_var_buf_free(sec);

    // And the decoder reports the bit, but not on an indexed line after it.
    endpoint dec(0, 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    ASSERT_EQ(decode(dec, ctx, unhex("0000 3261 6101 62d1"), h), 8);
    ASSERT_EQ(h.h.count, 2u);
    EXPECT_EQ(h.h.headers[0].flags, KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE);
    EXPECT_EQ(h.h.headers[1].flags, KVR_HTTP_HEADER_FLAG_NONE);
    kvr_qpack_destroy_req_ctx(ctx);
}

TEST(QpackContext, EncoderPolicy) {
    // Before the peer's settings: static table and literals only.
    endpoint e0(4096, 0);
    header_list hl(field_list{{":method", "GET"}, {"x-custom", "v"}, {":path", "/a"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(e0.qpk, 0, hl.get(), sec), 0);
    EXPECT_EQ(hex(as_str(sec).substr(0, 3)), "0000d1");
    EXPECT_EQ(e0.qpk->enc->dtable->insert_cnt, 0u);

    // Name limits at capacity 4096: a 256-byte name is inserted, 257 not;
    // a field too large for an entry inserts only its name.
    struct {
        size_t nlen, vlen;
        uint64_t inserted;
        uint64_t entry_vlen;
    } cases[] = {{256, 1, 1, 1}, {257, 1, 0, 0}, {10, 3100, 1, 0}};
    for (const auto &c : cases) {
        endpoint enc(4096, 0);
        enc.peer_settings(4096, 10);
        header_list one(field_list{{std::string(c.nlen, 'n'), std::string(c.vlen, 'v')}});
        kvr_var_buf_clear(sec);
        ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, one.get(), sec), 0);
        EXPECT_EQ(enc.qpk->enc->dtable->insert_cnt, c.inserted) << c.nlen;
        if (c.inserted != 0) {
            EXPECT_EQ(kvr_dtable_get_entry(enc.qpk->enc->dtable, 0)->nv.vlen, c.entry_vlen);
        }
    }

    // With no blocked stream allowed nothing refers past the Known Received
    // Count, and nothing is inserted.
    endpoint nb(4096, 0);
    nb.peer_settings(4096, 0);
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(nb.qpk, 0, hl.get(), sec), 0);
    EXPECT_EQ(nb.qpk->enc->dtable->insert_cnt, 0u);
    EXPECT_EQ(hex(as_str(sec).substr(0, 2)), "0000");

    // A second stream finds the first one's entry; past the blocked limit it
    // falls back to the static name instead.
    endpoint one(4096, 0);
    one.peer_settings(4096, 1);
    header_list a(field_list{{":path", "/same"}});
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(one.qpk, 0, a.get(), sec), 0);
    ASSERT_EQ(kvr_qpack_enc_headers(one.qpk, 0, a.get(), sec), 0); // the same stream may block again
    EXPECT_EQ(one.qpk->enc->dtable->insert_cnt, 1u);
    kvr_var_buf_clear(sec);
    ASSERT_EQ(kvr_qpack_enc_headers(one.qpk, 4, a.get(), sec), 0);
    int err = 0;
    auto lines = parse_lines("", as_str(sec), 1000, err, 128, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, KVR_REP_TYPE_NAME_REFERENCE);
    EXPECT_EQ(lines[0].table, 1);
    EXPECT_EQ(one.qpk->enc->blocked_stream_count, 1u);
    kvr_var_buf_free(sec);
}

TEST(QpackContext, BlockedRecordIsReservedBeforeTheSection) {
    endpoint enc(4096, 0);
    enc.peer_settings(4096, 1);
    header_list hl(field_list{{"x-a", "1"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    // Fail each allocation in turn: the call either fails having written no
    // section, or succeeds with the stream recorded as blocked exactly when
    // its section refers to the table (a failed insertion falls back to a
    // literal).
    for (unsigned long n = 1; n < 100; n++) {
        endpoint e(4096, 0);
        e.peer_settings(4096, 1);
        kvr_var_buf_clear(sec);
        kvr_test_alloc_fail_at(n);
        const int ret = kvr_qpack_enc_headers(e.qpk, 0, hl.get(), sec);
        const bool hit = kvr_test_alloc_count() >= n;
        kvr_test_alloc_fail_at(0);
        if (ret != 0) {
            EXPECT_EQ(sec->data_len, 0u) << n;
            EXPECT_EQ(e.qpk->enc->blocked_stream_count, 0u) << n;
        } else {
            ASSERT_GT(sec->data_len, 0u);
            EXPECT_EQ(e.qpk->enc->blocked_stream_count, sec->data[0] != 0 ? 1u : 0u) << n;
        }
        if (!hit) {
            EXPECT_EQ(e.qpk->enc->blocked_stream_count, 1u);
            break;
        }
    }
    kvr_var_buf_free(sec);
}

TEST(QpackContext, NamesAndValuesStayOutOfTheLog) {
    kvr_test_log log(KVR_LOG_DEBUG);
    endpoint a(4096, 4096, log.get()), b(4096, 4096, log.get());
    a.peer_settings(4096, 10);
    header_list hl(field_list{{"x-secret-name", "secret-value-1"}, {"authorization", "secret-value-2"}});
    kvr_var_buf_t *sec = kvr_var_buf_create(16);
    ASSERT_EQ(kvr_qpack_enc_headers(a.qpk, 0, hl.get(), sec), 0);
    const std::string es = a.io.take(KVR_INS_TYPE_ENCODER);
    // A bad instruction after the good ones, so error paths log too.
    const std::string bad = es + unhex("05");
    EXPECT_LT(kvr_qpack_process_encoder(b.qpk, u8(bad), bad.size()), 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    decode(b, ctx, as_str(sec), h);
    EXPECT_FALSE(log.lines.empty());
    EXPECT_FALSE(log.contains("secret"));
    kvr_qpack_destroy_req_ctx(ctx);
    kvr_var_buf_free(sec);
}

} // namespace
