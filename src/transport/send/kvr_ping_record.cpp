/*
 * Allocates zeroed ping records whose link starts out self-pointing, and frees them after taking
 * them off their list, so no list keeps a freed record.
 */
#include "src/transport/send/kvr_ping_record.h"

#include "src/common/kvr_malloc.h"

kvr_ping_record_t *kvr_ping_record_create() {
    auto *pr = static_cast<kvr_ping_record_t *>(kvr_calloc(1, sizeof(kvr_ping_record_t)));
    if (pr != nullptr) {
        kvr_init_list_head(&pr->list);
    }
    return pr;
}

void kvr_conn_destroy_ping_record(kvr_ping_record_t *record) {
    if (record == nullptr) {
        return;
    }
    if (kvr_list_linked(&record->list)) {
        kvr_list_del_init(&record->list);
    }
    kvr_free(record);
}
