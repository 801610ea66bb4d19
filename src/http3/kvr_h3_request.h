// One HTTP/3 request stream as the application sees it: header and trailer
// sections and body, sent and received.
#ifndef KVR_HTTP3_H3_REQUEST_H
#define KVR_HTTP3_H3_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_list.h"
#include "src/http3/kvr_h3_message.h"
#include "src/qpack/kvr_qpack_headers.h"

struct kvr_h3_stream_t;

// Received body kept for the application; reading from the transport
// pauses above this, so a peer cannot make us buffer more than the
// application reads (the transport's flow control holds the rest).
constexpr size_t KVR_H3_REQUEST_BODY_BUFFER_MAX = 64 * 1024;

struct kvr_h3_request_s {
    kvr_h3_stream_t *h3_stream;
    void *user_data;
    const kvr_h3_request_callbacks_t *request_if;
    bool fin_flag;
    uint32_t read_flag;
    size_t compressed_header_recvd, header_recvd;
    kvr_http_headers_t h3_header[2];
    uint8_t completed_header_count;
    kvr_list_head_t body_buf;
    uint64_t body_buf_count;
    size_t body_buffered; // bytes in body_buf not read yet
    size_t body_recvd, body_recvd_final_size;
    size_t compressed_header_sent, header_sent, body_sent, body_sent_final_size;
    // While recv_body refills from the transport the application is inside
    // its own read: notices wait here and go out from the next read pass.
    uint32_t in_refill;
    uint32_t held_notices;
};

kvr_h3_request_t *kvr_h3_request_create_inner(kvr_h3_conn_t *h3c, kvr_h3_stream_t *h3s, void *user_data);
void kvr_h3_request_destroy(kvr_h3_request_t *h3r);
kvr_http_headers_t *kvr_h3_request_get_writing_headers(kvr_h3_request_t *h3r);
int kvr_h3_request_on_recv_header(kvr_h3_request_t *h3r);
int kvr_h3_request_on_recv_body(kvr_h3_request_t *h3r);
int kvr_h3_request_on_recv_empty_fin(kvr_h3_request_t *h3r);
// Delivers the notices held back during a refill (the read pass calls it).
int kvr_h3_request_deliver_held_notices(kvr_h3_request_t *h3r);
// Takes n payload bytes of a DATA frame; an empty frame keeps nothing.
int kvr_h3_request_append_body(kvr_h3_request_t *h3r, const unsigned char *p, size_t n);
void kvr_h3_request_closing(kvr_h3_request_t *h3r, kvr_int_t err);

// The application calls are declared in kavri_http3.h.

#endif
