// One application PING whose acknowledgement is reported back. Every packet
// carrying the PING (the original and each copy) holds one reference.
#ifndef KVR_TRANSPORT_SEND_PING_RECORD_H
#define KVR_TRANSPORT_SEND_PING_RECORD_H

#include <cstdint>

#include "src/common/kvr_list.h"

struct kvr_ping_record_t {
    kvr_list_head_t list;  // on the connection's ping_notification_list
    uint8_t notified;
    uint32_t ref_cnt;
};

// A zeroed record, not yet linked; null when memory runs out.
kvr_ping_record_t *kvr_ping_record_create();
// Unlinks the record (when linked) and frees it.
void kvr_conn_destroy_ping_record(kvr_ping_record_t *record);

#endif
