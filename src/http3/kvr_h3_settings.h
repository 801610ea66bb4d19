// HTTP/3 SETTINGS of one connection: the built-in local and peer records,
// validation of local settings, and the processing of the peer's SETTINGS
// frame. The processing reaches its connection only through the hooks
// record below, which the connection embeds.
#ifndef KVR_HTTP3_H3_SETTINGS_H
#define KVR_HTTP3_H3_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include <kavri/kavri_http3.h>

#include "src/common/kvr_log.h"
#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/http3/kvr_h3_defs.h"

// Local settings until the application changes them: 32768, no pushes,
// 16384 for both QPACK tables, 64 blocked streams.
extern const kvr_h3_conn_settings_t default_local_h3_conn_settings;

// The peer's settings until its SETTINGS frame arrives: RFC 9114's
// defaults, so nothing reads a made-up value. No QPACK dynamic table and no
// blocked streams (0), pushes 0, and no field-section limit (the RFC's
// "unlimited", UINT64_MAX).
extern const kvr_h3_conn_settings_t default_peer_h3_conn_settings;

// Largest value a setting can carry (a varint).
constexpr uint64_t KVR_H3_SETTING_VALUE_MAX = (uint64_t{1} << 62) - 1;

// 0, or -KVR_EPARAM at the first invalid field; each failure is logged when
// log is not NULL.
int kvr_h3_conn_settings_validate(const kvr_h3_conn_settings_t *settings, kvr_log_t *log);

// True for the identifiers handed to the application: everything but the
// three QPACK/field-section settings and the grease values.
constexpr bool kvr_h3_settings_is_extension(uint64_t identifier) {
    return identifier != KVR_H3_SETTINGS_QPACK_MAX_TABLE_CAPACITY &&
           identifier != KVR_H3_SETTINGS_MAX_FIELD_SECTION_SIZE &&
           identifier != KVR_H3_SETTINGS_QPACK_BLOCKED_STREAMS && !kvr_h3_is_reserved_grease(identifier);
}

// What processing a peer SETTINGS frame does to its connection.
struct kvr_h3_settings_hooks_t {
    // Applies one entry; called for every entry in wire order. A negative
    // result fails the frame with H3_INTERNAL_ERROR.
    int (*on_entry)(uint64_t identifier, uint64_t value, void *owner);
    // The application's look at the extension entries (also when there are
    // none); NULL when it has no such callback.
    kvr_h3_settings_result_t (*on_extern)(const kvr_h3_setting_t *entries, size_t count, void *owner);
    // Records a connection error (wire code, the library result it goes
    // with) unless one is recorded already.
    void (*on_error)(uint64_t h3_err, int ret, void *owner);
    void *owner;
};

// Applies a complete SETTINGS payload (NULL for an empty frame). 0, or a
// negative code after the connection error has gone through on_error:
// -KVR_H3_DECODE_ERROR (H3_FRAME_ERROR) for a cut entry,
// -KVR_H3_SETTING_ERROR (H3_SETTINGS_ERROR) for an HTTP/2 identifier, a
// repeated identifier or the application's refusal, -KVR_H3_EMALLOC or
// -KVR_H3_EPROC_CONTROL (H3_INTERNAL_ERROR) otherwise.
int kvr_h3_frm_parse_setting(kvr_var_buf_t *settings_buf, const kvr_h3_settings_hooks_t *hooks, kvr_log_t *log);

#endif
