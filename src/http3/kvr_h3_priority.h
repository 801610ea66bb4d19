// Request priorities: the record's text form (a Priority field value under
// our own simple rules, not a general Structured Fields parser) and what a
// priority asks of the transport stream.
#ifndef KVR_HTTP3_H3_PRIORITY_H
#define KVR_HTTP3_H3_PRIORITY_H

#include <cstdint>

#include <kavri/kavri_http3.h>

#include "src/transport/fec/kvr_fec.h"

// FEC block sizes that separate the block-size requests.
enum : uint32_t {
    KVR_FEC_DEFAULT = 0,
    KVR_FEC_CLOSE = 2048,
    KVR_FEC_NORMAL = 4096,
    KVR_FEC_MIDDLE = 20480,
};

// Largest values the text form carries.
constexpr uint8_t KVR_H3_PRIORITY_URGENCY_MAX = 7;
constexpr uint8_t KVR_H3_PRIORITY_HINT_MAX = 9; // schedule and reinject: one digit
constexpr uint32_t KVR_H3_PRIORITY_FEC_MAX = 99999999; // eight digits

// 0, or -KVR_H3_INVALID_PRIORITY for an urgency above 7 or an incremental
// flag above 1: what a request accepts.
int kvr_h3_priority_check(const kvr_h3_priority_t *prio);

// The block-size request of a FEC block size: none for 0, then slim,
// normal, middle and large by the thresholds above.
constexpr kvr_fec_size_req_e kvr_h3_priority_fec_blk_mode(uint32_t fec) {
    return fec == KVR_FEC_DEFAULT  ? KVR_DEFAULT_SIZE_REQ
           : fec <= KVR_FEC_CLOSE  ? KVR_SLIM_SIZE_REQ
           : fec <= KVR_FEC_NORMAL ? KVR_NORMAL_SIZE_REQ
           : fec <= KVR_FEC_MIDDLE ? KVR_MIDDLE_SIZE_REQ
                                   : KVR_LARGE_SIZE_REQ;
}

#endif
