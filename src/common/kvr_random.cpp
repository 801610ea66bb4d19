/*
 * Serves random bytes from a pool filled from /dev/urandom, so small requests are usually a plain
 * copy. When the unread rest is too short, kvr_get_random opens the device if needed, has refill
 * overwrite the pool from its start and hands out bytes from the front. The descriptor, offset and
 * valid length are shared by all calls on a generator without a lock, so those calls must not
 * overlap. kvr_random is separate and draws on the C library's random().
 */
#include "src/common/kvr_random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/common/kvr_malloc.h"

uint32_t kvr_random() { return static_cast<uint32_t>(random()); }

kvr_random_generator_t *kvr_random_generator_create(kvr_log_t *log) {
    auto *gen = static_cast<kvr_random_generator_t *>(kvr_calloc(1, sizeof(kvr_random_generator_t)));
    if (gen == nullptr) {
        return nullptr;
    }
    gen->rand_buf.data = static_cast<unsigned char *>(kvr_malloc(KVR_RANDOM_POOL_SIZE));
    if (gen->rand_buf.data == nullptr) {
        kvr_free(gen);
        return nullptr;
    }
    // The zero left by kvr_calloc would be a valid descriptor, which destroy would then close.
    gen->rand_fd = -1;
    gen->rand_buf_offset = 0;
    gen->rand_buf_size = KVR_RANDOM_POOL_SIZE;
    gen->rand_buf.len = 0;
    gen->log = log;
    return gen;
}

void kvr_random_generator_destroy(kvr_random_generator_t *gen) {
    if (gen == nullptr) {
        return;
    }
    if (gen->rand_fd != -1) {
        close(gen->rand_fd);
    }
    kvr_free(gen->rand_buf.data);
    kvr_free(gen);
}

namespace {

// Reads until the pool is full, the device would block, or it fails.
size_t refill(kvr_random_generator_t *gen) {
    size_t total = 0;
    while (total < gen->rand_buf_size) {
        const ssize_t n = read(gen->rand_fd, gen->rand_buf.data + total, gen->rand_buf_size - total);
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The device stays open for the next call, and the bytes read so far still count.
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        // End of file and other errors arrive here. Dropping the descriptor makes the next call
        // that needs a refill open the device again.
        kvr_log(gen->log, KVR_LOG_WARN, "|random|fail to read bytes from /dev/urandom|");
        close(gen->rand_fd);
        gen->rand_fd = -1;
        break;
    }
    return total;
}

}  // namespace

// With 96 bytes unread, a request for 95 is copied and one for 96 refills, giving up the rest. A
// need_len above the pool capacity cannot be met, since refill returns at most that much.
kvr_int_t kvr_get_random(kvr_random_generator_t *gen, unsigned char *buf, size_t need_len) {
    // Strictly more than asked must remain, so an exact fit refills.
    if (gen->rand_buf_offset < gen->rand_buf.len && need_len < gen->rand_buf.len - gen->rand_buf_offset) {
        if (need_len != 0) {
            std::memcpy(buf, gen->rand_buf.data + gen->rand_buf_offset, need_len);
        }
        gen->rand_buf_offset += need_len;
        return 0;
    }

    if (gen->rand_fd == -1) {
        gen->rand_fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (gen->rand_fd == -1) {
            kvr_log(gen->log, KVR_LOG_WARN, "|random|can not open /dev/urandom|\n");
            return -1;
        }
    }

    const size_t total = refill(gen);
    // On failure the offset and valid length stay as they were. The bytes beyond the offset are
    // either old unread ones or newly read ones, so later small requests can still use them.
    if (total < need_len) {
        kvr_log(gen->log, KVR_LOG_WARN, "|random|can not generate rand buf|%zu|%zu|", total, need_len);
        return -1;
    }
    gen->rand_buf.len = total;
    if (need_len != 0) {
        std::memcpy(buf, gen->rand_buf.data, need_len);
    }
    gen->rand_buf_offset = need_len;
    return 0;
}
