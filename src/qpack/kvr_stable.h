// The QPACK static table: 99 constant entries, with the first index of every
// name class for lookups.
#ifndef KVR_QPACK_STABLE_H
#define KVR_QPACK_STABLE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/common/utils/var_buf/kvr_var_buf.h"
#include "src/qpack/kvr_qpack_headers.h"

constexpr size_t KVR_STABLE_COUNT = 99;

struct kvr_stable_entry_t {
    std::string_view name;
    std::string_view value;
    kvr_hdr_type_t type;
    uint8_t hop; // next entry with the same name when it is not the following one, else 0
};

extern const kvr_stable_entry_t kvr_g_static_table[KVR_STABLE_COUNT];
extern const uint8_t kvr_stable_header_idx[KVR_HDR_STATIC_TABLE_END];

// Appends the name (and the value when value_buf is given) of entry idx, each
// NUL-terminated. -KVR_EPARAM for idx > 98 or no name_buf, -KVR_EMALLOC.
int kvr_stable_get_nv(uint64_t idx, kvr_var_buf_t *name_buf, kvr_var_buf_t *value_buf);

// 2 with idx for a name-and-value match, 1 with the first index of the name
// for a name match, 0 when htype is not a static class or the name is empty.
int kvr_stable_lookup(const unsigned char *name, size_t nlen, const unsigned char *value, size_t vlen,
                      kvr_hdr_type_t htype, uint64_t *idx);

#endif
