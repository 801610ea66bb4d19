// Cross-check against nghttp3: the control and request streams its client
// writes are read by our parser (the same however they are cut) and
// SETTINGS processing, and the SETTINGS, HEADERS and DATA frames we write
// are accepted by its server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/http3/frame/kvr_h3_frame.h"
#include "src/http3/kvr_h3_defs.h"
#include "src/http3/kvr_h3_message.h"
#include "src/http3/kvr_h3_settings.h"
#include "tests/qpack/qpack_test_util.h"
#include "tests/support/h3_frame_driver.h"

#ifdef KAVRI_HAVE_NGHTTP3
#include <nghttp3/nghttp3.h>

namespace {

// The order of the fields is part of the check: both directions compare the decoded list with this
// one for equality.
const field_list kRequest = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"},
                             {":path", "/upload"}, {"user-agent", "cross-check"}, {"content-type", "text/plain"}};
// Has to stay shorter than 64 bytes, because ServerAcceptsOurFrames writes its length as a single
// byte. It is 13 bytes now.
const std::string kBody = "hello, frames";

// Hands over the whole body in one vector and marks the end in the same call. nghttp3 keeps the
// pointer rather than copying the bytes, so the body has to outlive the connection; kBody has
// static storage. The return value is the number of vectors filled.
nghttp3_ssize read_body(nghttp3_conn *, int64_t, nghttp3_vec *vec, size_t veccnt, uint32_t *pflags, void *,
                        void *) {
    // Without a vector to fill, the end flag stays unset, so the body is not declared finished
    // before it was handed over.
    if (veccnt == 0) {
        return 0;
    }
    vec[0].base = reinterpret_cast<uint8_t *>(const_cast<char *>(kBody.data()));
    vec[0].len = kBody.size();
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
}

// Every byte nghttp3's client writes, by stream.
std::map<int64_t, std::string> client_bytes(const nghttp3_settings &settings) {
    // The callbacks stay empty because this connection only writes and never reads a peer's
    // stream.
    nghttp3_callbacks cbs{};
    nghttp3_conn *conn = nullptr;
    EXPECT_EQ(nghttp3_conn_client_new(&conn, &cbs, &settings, nullptr, nullptr), 0);
    // In QUIC, client-initiated unidirectional streams have ids 2, 6, 10 and so on. Control goes
    // on 2, which is the key the settings test looks up, and the QPACK encoder and decoder go on 6
    // and 10. They are bound before any writing starts.
    EXPECT_EQ(nghttp3_conn_bind_control_stream(conn, 2), 0);
    EXPECT_EQ(nghttp3_conn_bind_qpack_streams(conn, 6, 10), 0);
    std::vector<nghttp3_nv> nva;
    for (const auto &[n, v] : kRequest) {
        // The casts only satisfy the non-const pointer type of nghttp3_nv. With no flags set,
        // nghttp3 makes its own copies of the names and values.
        nva.push_back({reinterpret_cast<uint8_t *>(const_cast<char *>(n.data())),
                       reinterpret_cast<uint8_t *>(const_cast<char *>(v.data())), n.size(), v.size(),
                       NGHTTP3_NV_FLAG_NONE});
    }
    const nghttp3_data_reader dr{read_body};
    EXPECT_EQ(nghttp3_conn_submit_request(conn, 0, nva.data(), nva.size(), &dr, nullptr), 0);
    std::map<int64_t, std::string> out;
    // The bound keeps a connection that never runs dry from hanging the test.
    for (int guard = 0; guard < 100; guard++) {
        int64_t sid = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        const nghttp3_ssize n = nghttp3_conn_writev_stream(conn, &sid, &fin, vec, 16);
        EXPECT_GE(n, 0);
        // No stream was chosen, so nothing is left to send. A count of zero with a valid stream id
        // is different: it can be a bare end of stream, which still has to be acknowledged below.
        if (n <= 0 && sid < 0) {
            break;
        }
        size_t len = 0;
        for (nghttp3_ssize i = 0; i < n; i++) {
            out[sid].append(reinterpret_cast<const char *>(vec[i].base), vec[i].len);
            len += vec[i].len;
        }
        // Reports the bytes as taken. Without this the next round would be offered the same data
        // again. It is also called with a length of 0, so that a bare end of stream counts as
        // sent.
        EXPECT_EQ(nghttp3_conn_add_write_offset(conn, sid, len), 0);
        // Neither bytes nor an end of stream: another round would make no progress.
        if (len == 0 && !fin) {
            break;
        }
    }
    nghttp3_conn_del(conn);
    return out;
}

// The three settings get different values, so a parser that mixed up their identifiers would be
// noticed.
TEST(H3FrameNghttp3, ClientControlStreamSettings) {
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    s.max_field_section_size = 12345;
    s.qpack_max_dtable_capacity = 4096;
    s.qpack_blocked_streams = 7;
    // Indexing the map gives an empty string for a stream that wrote nothing, which the next check
    // catches.
    const std::string ctrl = client_bytes(s)[2];
    ASSERT_FALSE(ctrl.empty());
    kvr_reader r(u8(ctrl), ctrl.size());
    // Starts at a value that is not the control type, so a read that left it untouched could not
    // pass.
    uint64_t stype = 99;
    ASSERT_TRUE(r.varint(stype));
    EXPECT_EQ(kvr_h3_uni_stream_type_from_wire(stype), KVR_H3_STREAM_TYPE_CONTROL);
    // The stream type is a varint prefix and not a frame, so the frame parser has to start behind
    // it.
    const size_t off = ctrl.size() - r.remaining();
    const h3_frame_run run = h3_run_frames(u8(ctrl) + off, r.remaining(), {});
    ASSERT_EQ(run.error, 0);
    EXPECT_EQ(run.end, 0);
    ASSERT_FALSE(run.events.empty());
    ASSERT_EQ(run.events[0].type, KVR_H3_FRM_SETTINGS);

    std::map<uint64_t, uint64_t> got;
    // Lambdas without captures convert to plain C function pointers, so the map travels through
    // the last member and comes back as the void pointer.
    const kvr_h3_settings_hooks_t hooks{
        [](uint64_t id, uint64_t v, void *o) {
            (*static_cast<std::map<uint64_t, uint64_t> *>(o))[id] = v;
            return 0;
        },
        nullptr, nullptr, &got};
    kvr_var_buf_t *buf = kvr_var_buf_create(run.events[0].payload.size());
    ASSERT_EQ(kvr_var_buf_save_data(buf, run.events[0].payload.data(), run.events[0].payload.size()), 0);
    EXPECT_EQ(kvr_h3_frm_parse_setting(buf, &hooks, nullptr), 0);
    kvr_var_buf_free(buf);
    // An identifier that never arrived reads as 0 here and shows up as a plain mismatch.
    EXPECT_EQ(got[KVR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE], 12345u);
    EXPECT_EQ(got[KVR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY], 4096u);
    EXPECT_EQ(got[KVR_H3_SETTINGS_QPACK_BLOCKED_STREAMS], 7u);
}

// Follows a request through framing, frame order, QPACK decoding and validation, in the order a
// receiver would apply them.
TEST(H3FrameNghttp3, ClientRequestStream) {
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    const std::string req = client_bytes(s)[0];
    ASSERT_FALSE(req.empty());
    const h3_frame_run whole = h3_run_frames(u8(req), req.size(), {});
    ASSERT_EQ(whole.error, 0);
    EXPECT_EQ(whole.end, 0);
    // The list of ones feeds the stream a single byte at a time, so every varint and payload is
    // cut at each possible place. The run must equal the uncut one.
    EXPECT_EQ(h3_run_frames(u8(req), req.size(), std::vector<size_t>(req.size(), 1)), whole);
    ASSERT_EQ(whole.events.size(), 2u);
    EXPECT_EQ(whole.events[0].type, KVR_H3_FRM_HEADERS);
    EXPECT_EQ(whole.events[1].type, KVR_H3_FRM_DATA);
    EXPECT_EQ(whole.events[1].payload, kBody);
    EXPECT_EQ(kvr_h3_request_frame_check(0, whole.events[0].type, true), KVR_H3_REQ_FRAME_ACCEPT);
    EXPECT_EQ(kvr_h3_request_frame_check(1, whole.events[1].type, true), KVR_H3_REQ_FRAME_ACCEPT);

    // The section decodes (nghttp3 uses no dynamic table before our
    // SETTINGS) into a request that passes validation.
    endpoint dec(0, 0);
    kvr_rep_ctx_t *ctx = kvr_qpack_create_req_ctx(0);
    owned_headers h;
    int blocked = 0;
    const std::string &sec = whole.events[0].payload;
    // The decoder must consume the section to its last byte; a smaller count would mean it stopped
    // early.
    ASSERT_EQ(kvr_qpack_dec_headers(dec.qpk, ctx, u8(sec), sec.size(), &h.h, true, &blocked),
              static_cast<ssize_t>(sec.size()));
    kvr_qpack_destroy_req_ctx(ctx);
    // The request context is already destroyed here, so the decoded fields must not depend on it.
    EXPECT_EQ(to_fields(&h.h), kRequest);
    const kvr_h3_msg_ctx_t mctx{KVR_H3_REQUEST_HEADER, true, nullptr, nullptr, 0};
    EXPECT_EQ(kvr_h3_headers_validate(&h.h, &mctx), 0);
}

// Filled by the server callbacks, which get it as the connection's user data. It has to outlive
// the connection.
struct server_seen {
    field_list headers;
    std::string body;
    bool ended = false;
};

TEST(H3FrameNghttp3, ServerAcceptsOurFrames) {
    nghttp3_callbacks cbs{};
    cbs.recv_header = [](nghttp3_conn *, int64_t, int32_t, nghttp3_rcbuf *name, nghttp3_rcbuf *value, uint8_t,
                         void *ud, void *) {
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        // The bytes are copied because the callback takes no reference on the buffers, which may
        // be released once it returns.
        static_cast<server_seen *>(ud)->headers.emplace_back(std::string(reinterpret_cast<char *>(n.base), n.len),
                                                              std::string(reinterpret_cast<char *>(v.base), v.len));
        return 0;
    };
    cbs.recv_data = [](nghttp3_conn *, int64_t, const uint8_t *data, size_t len, void *ud, void *) {
        // Appends, since a body may arrive in several calls.
        static_cast<server_seen *>(ud)->body.append(reinterpret_cast<const char *>(data), len);
        return 0;
    };
    cbs.end_stream = [](nghttp3_conn *, int64_t, void *ud, void *) {
        static_cast<server_seen *>(ud)->ended = true;
        return 0;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    server_seen seen;
    nghttp3_conn *conn = nullptr;
    ASSERT_EQ(nghttp3_conn_server_new(&conn, &cbs, &s, nullptr, &seen), 0);

    // Control stream: its type, then our SETTINGS with an extension entry.
    kvr_h3_conn_settings_t local = default_local_h3_conn_settings;
    ASSERT_EQ(kvr_h3_conn_settings_add_extern(&local, 0x33, 5), 0);
    kvr_list_head_t list;
    kvr_init_list_head(&list);
    ASSERT_EQ(kvr_h3_frm_write_settings(&list, &local, 0), 0);
    // Type 0 marks a control stream. The count constructor is needed because a "\0" literal would
    // give an empty string.
    std::string ctrl = std::string(1, '\0');
    // Moves the queued frames into one string in list order, then frees the nodes and resets the
    // head, so the same list can take the HEADERS frame next.
    const auto drain = [&list](std::string &into) {
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &list) {
            const kvr_var_buf_t *b = kvr_list_entry(pos, kvr_list_buf_t, list_head)->buf;
            into.append(reinterpret_cast<const char *>(b->data), b->data_len);
        }
        kvr_list_buf_list_free(&list);
        kvr_init_list_head(&list);
    };
    drain(ctrl);
    // The last argument is 0 because a control stream must not end while the connection lives.
    EXPECT_EQ(nghttp3_conn_read_stream(conn, 2, u8(ctrl), ctrl.size(), 0), static_cast<nghttp3_ssize>(ctrl.size()));

    // Request stream: HEADERS from our encoder (static table only), DATA, FIN.
    endpoint enc(0, 0);
    header_list hl(kRequest);
    kvr_var_buf_t *sec = kvr_var_buf_create(256);
    ASSERT_EQ(kvr_qpack_enc_headers(enc.qpk, 0, hl.get(), sec), 0);
    ASSERT_EQ(kvr_h3_frm_write_headers(&list, sec, 0), 0);
    std::string req;
    drain(req);
    // A DATA frame written by hand: type 0, then the length 13 as one byte, then the payload. One
    // byte is a complete varint only up to 63.
    req += std::string("\x00", 1) + static_cast<char>(kBody.size()) + kBody;
    // nghttp3 counts the DATA payload it hands over as the application's.
    EXPECT_EQ(nghttp3_conn_read_stream(conn, 0, u8(req), req.size(), 1),
              static_cast<nghttp3_ssize>(req.size() - kBody.size()));
    EXPECT_EQ(seen.headers, kRequest);
    EXPECT_EQ(seen.body, kBody);
    EXPECT_TRUE(seen.ended);
    nghttp3_conn_del(conn);
}

} // namespace

#endif
