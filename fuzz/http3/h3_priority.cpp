// The priority text: no input makes the parser read past its length or
// crash; every accepted text holds fields in range, writes out, and the
// written text parses back to the same record and writes out the same.
// Input: the text, not terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/http3/kvr_h3_priority.h"

namespace {

bool same(const kvr_h3_priority_t &a, const kvr_h3_priority_t &b) {
    return a.urgency == b.urgency && a.incremental == b.incremental && a.schedule == b.schedule &&
           a.reinject == b.reinject && a.fec == b.fec && a.fastpath == b.fastpath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvr_h3_priority_t p;
    if (kvr_parse_http_priority(&p, reinterpret_cast<const char *>(data), size) != 0) {
        kvr_h3_priority_t def;
        kvr_h3_priority_init(&def);
        if (!same(p, def)) {
            abort();
        }
        return 0;
    }
    if (p.urgency > 7 || p.incremental > 1 || p.schedule > 9 || p.reinject > 9 || p.fec > 99999999 ||
        p.fastpath > 1) {
        abort();
    }
    char text[KVR_H3_PRIORITY_TEXT_MAX];
    const size_t n = kvr_write_http_priority(&p, text, sizeof(text));
    if (n > sizeof(text)) {
        abort();
    }
    kvr_h3_priority_t back;
    if (kvr_parse_http_priority(&back, text, n) != 0 || !same(back, p)) {
        abort();
    }
    char text2[KVR_H3_PRIORITY_TEXT_MAX];
    if (kvr_write_http_priority(&back, text2, sizeof(text2)) != n || std::memcmp(text, text2, n) != 0) {
        abort();
    }
    return 0;
}
