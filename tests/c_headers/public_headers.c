/* Every public header, compiled as strict C11. */
#include <kavri/kavri.h>
#include <kavri/kavri_errno.h>
#include <kavri/kavri_typedef.h>

#include <stdio.h>

int main(void) {
    kvr_usec_t t = 0;
    kvr_int_t r = -KVR_ENOBUF;
    kvr_config_t config = {0};
    kvr_transport_callbacks_t transport_cbs = {0};
    kvr_app_proto_callbacks_t ap_cbs = {0};
    kvr_conn_settings_t settings = {0};
    kvr_log_disable(0);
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
    printf("kavri %s\n", KAVRI_VERSION_STRING);
    return 0;
}
