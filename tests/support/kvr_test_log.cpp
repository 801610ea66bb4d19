/*
 * Keeps a log handle's output in memory, so a test can search it. Both writers get the owning
 * object back through the user pointer and append to its lines.
 */
#include "tests/support/kvr_test_log.h"

namespace {

void keep(kvr_log_level_t level, const void *buf, size_t size, void *user, bool stat) {
    // The text is cut by size, so buf needs no terminating zero.
    static_cast<kvr_test_log *>(user)->lines.push_back(
        {level, stat, std::string(static_cast<const char *>(buf), size)});
}

void write_err(kvr_log_level_t level, const void *buf, size_t size, void *user) { keep(level, buf, size, user, false); }

void write_stat(kvr_log_level_t level, const void *buf, size_t size, void *user) { keep(level, buf, size, user, true); }

}  // namespace

kvr_test_log::kvr_test_log(kvr_log_level_t level) : callbacks_{write_err, write_stat, nullptr} {
    log_ = kvr_log_init(level, 0, EVENT_IMPORTANCE_SELECTED, 0, 0, nullptr, &callbacks_, this);
}

kvr_test_log::~kvr_test_log() { kvr_log_release(log_); }

bool kvr_test_log::contains(std::string_view text) const {
    for (const auto &l : lines) {
        if (l.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}
