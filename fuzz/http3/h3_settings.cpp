// Processing of a peer SETTINGS payload: no input crashes it or reads out
// of bounds; an accepted payload gives distinct identifiers, none of the
// HTTP/2 ones, applied in wire order, with exactly the extension entries
// handed on; a refusal records one connection error with its own code; and
// the applied entries written out again are accepted with the same result.
// Input: the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/common/utils/kvr_cursor.h"
#include "src/http3/kvr_h3_settings.h"

namespace {

struct record {
    std::vector<kvr_h3_setting_t> applied;
    std::vector<kvr_h3_setting_t> told;
    int errors = 0;
    int err_ret = 0;
};

int process(const uint8_t *data, size_t size, record &r) {
    kvr_h3_settings_hooks_t hooks{
        [](uint64_t id, uint64_t v, void *o) {
            static_cast<record *>(o)->applied.push_back({id, v});
            return 0;
        },
        [](const kvr_h3_setting_t *e, size_t n, void *o) {
            static_cast<record *>(o)->told.assign(e, e + n);
            return KVR_H3_SETTINGS_ACCEPT;
        },
        [](uint64_t, int ret, void *o) {
            static_cast<record *>(o)->errors++;
            static_cast<record *>(o)->err_ret = ret;
        },
        &r,
    };
    kvr_var_buf_t *buf = size != 0 ? kvr_var_buf_create(size) : nullptr;
    if (buf != nullptr && kvr_var_buf_save_data(buf, data, size) != 0) {
        abort();
    }
    const int ret = kvr_h3_frm_parse_setting(buf, &hooks, nullptr);
    kvr_var_buf_free(buf);
    return ret;
}

bool same(const std::vector<kvr_h3_setting_t> &a, const std::vector<kvr_h3_setting_t> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].identifier != b[i].identifier || a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    record r;
    const int ret = process(data, size, r);
    if (ret != 0) {
        if (r.errors != 1 || r.err_ret != ret || !r.told.empty()) {
            abort();
        }
        return 0;
    }
    if (r.errors != 0) {
        abort();
    }
    std::vector<kvr_h3_setting_t> ext;
    for (size_t i = 0; i < r.applied.size(); i++) {
        const uint64_t id = r.applied[i].identifier;
        if (id >= 2 && id <= 5) {
            abort();
        }
        for (size_t j = 0; j < i; j++) {
            if (r.applied[j].identifier == id) {
                abort();
            }
        }
        if (kvr_h3_settings_is_extension(id)) {
            ext.push_back(r.applied[i]);
        }
    }
    if (!same(ext, r.told)) {
        abort();
    }
    // Minimal varints of the same entries: the same outcome.
    std::vector<uint8_t> again(size + 1);
    kvr_writer w(again.data(), again.size());
    for (const kvr_h3_setting_t &e : r.applied) {
        if (!w.varint(e.identifier) || !w.varint(e.value)) {
            abort();
        }
    }
    record r2;
    if (process(again.data(), w.written(), r2) != 0 || !same(r2.applied, r.applied) || !same(r2.told, r.told)) {
        abort();
    }
    return 0;
}
