/* Every public header, compiled as strict C11. */
#include <kavri/kavri.h>
#include <kavri/kavri_errno.h>
#include <kavri/kavri_http3.h>
#include <kavri/kavri_typedef.h>

#include <stdio.h>

int main(void) {
    kvr_usec_t t = 0;
    /* The error constant is positive, so the negated form gives the -600 tested below. */
    kvr_int_t r = -KVR_ENOBUF;
    kvr_config_t config = {0};
    kvr_transport_callbacks_t transport_cbs = {0};
    kvr_app_proto_callbacks_t ap_cbs = {0};
    kvr_conn_settings_t settings = {0};
    kvr_log_disable(0);
    /* A failed check returns 1 without printing, so the version line at the end appears only after
       all checks pass. */
    if (r != -600 || t != 0) {
        return 1;
    }
    if (kvr_engine_get_default_config(&config, KVR_ENGINE_SERVER) != 0 || config.support_version_count != 2 ||
        transport_cbs.write_socket != NULL || ap_cbs.stream_cbs.stream_read_notify != NULL) {
        return 1;
    }
    /* The exported controller tables are copied into settings by value. */
    settings.cong_ctrl_callback = kvr_reno_cb;
    if (settings.cong_ctrl_callback.kvr_cong_ctl_init == NULL || kvr_cubic_cb.kvr_cong_ctl_get_cwnd == NULL ||
        kvr_unlimited_cc_cb.kvr_cong_ctl_size() != 0) {
        return 1;
    }
    /* The default priority's text form, read back. */
    {
        kvr_h3_priority_t prio;
        kvr_h3_priority_t back;
        kvr_h3_conn_settings_t h3s = {0};
        /* One byte more than the maximum text length; the default priority fills 25 characters,
           and the parser is given that count rather than relying on a terminator. */
        char text[KVR_H3_PRIORITY_TEXT_MAX + 1];
        size_t n;
        kvr_h3_priority_init(&prio);
        n = kvr_write_http_priority(&prio, text, sizeof(text));
        if (n != 25 || kvr_parse_http_priority(&back, text, n) != 0 || back.urgency != 3 ||
            kvr_h3_conn_settings_add_extern(&h3s, 8, 1) != 0 || H3_NO_ERROR != 0x100 ||
            -KVR_H3_INVALID_PRIORITY != -827) {
            return 1;
        }
    }
    /* A header section built from C; the request calls are reachable. */
    {
        static unsigned char name[] = "content-type", value[] = "text/plain";
        /* sizeof counts the closing NUL, so 1 is taken off: the lengths are 12 and 10, and the
           section total below is 22. */
        kvr_http_header_t field = {{sizeof(name) - 1, name}, {sizeof(value) - 1, value},
                                   KVR_HTTP_HEADER_FLAG_NEVER_INDEX, 0, 0, NULL};
        kvr_http_headers_t section = {&field, 1, 1, sizeof(name) - 1 + sizeof(value) - 1, NULL};
        uint8_t fin = 1;
        /* Nothing is sent: assigning to a pointer of the exact type makes the compiler check the
           signature and the linker find the symbol. */
        ssize_t (*send_headers)(kvr_h3_request_t *, const kvr_http_headers_t *, uint8_t) = kvr_h3_request_send_headers;
        /* The receive calls accept a null request and report it in their own ways: null headers, a
           negative body size and stream id 0. */
        if (section.headers[0].name.len != 12 || send_headers == NULL || KVR_REQ_NOTIFY_READ_TRAILER != 4 ||
            kvr_h3_request_recv_headers(NULL, &fin) != NULL || kvr_h3_request_recv_body(NULL, NULL, 0, &fin) >= 0 ||
            kvr_h3_stream_id(NULL) != 0) {
            return 1;
        }
    }
    printf("kavri %s\n", KAVRI_VERSION_STRING);
    return 0;
}
