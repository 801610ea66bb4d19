// Random integers and the per-engine random-byte generator.
#ifndef KVR_COMMON_RANDOM_H
#define KVR_COMMON_RANDOM_H

#include <kavri/kavri_typedef.h>

#include "src/common/kvr_log.h"
#include "src/common/kvr_str.h"

constexpr size_t KVR_RANDOM_POOL_SIZE = 4096;

struct kvr_random_generator_t {
    int rand_fd;             // -1 while closed
    size_t rand_buf_offset;  // pool bytes already handed out
    size_t rand_buf_size;    // pool capacity
    kvr_str_t rand_buf;      // len: valid pool bytes
    kvr_log_t *log;
};

// A non-negative 31-bit integer; not for anything that must be unpredictable.
uint32_t kvr_random();

// An empty pool and a closed device; NULL when memory runs out.
kvr_random_generator_t *kvr_random_generator_create(kvr_log_t *log);
void kvr_random_generator_destroy(kvr_random_generator_t *gen);

// Fills buf with need_len random bytes from a pool refilled from
// /dev/urandom (opened once, non-blocking, close-on-exec): 0, or -1 when the
// device cannot give enough bytes right now. The generator stays usable.
kvr_int_t kvr_get_random(kvr_random_generator_t *gen, unsigned char *buf, size_t need_len);

#endif
