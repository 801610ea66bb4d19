// A header list (kvr_http_headers_t) over strings the test owns.
#ifndef KVR_TESTS_SUPPORT_TEST_H3_HEADERS_H
#define KVR_TESTS_SUPPORT_TEST_H3_HEADERS_H

#include <kavri/kavri_http3.h>

#include <string>
#include <utility>
#include <vector>

using kvr_test_fields = std::vector<std::pair<std::string, std::string>>;

// Builds a C-style header list whose entries point straight into the strings held in fields, with
// lengths instead of terminators. Keep the object alive and its fields unchanged while list is in
// use.
struct kvr_test_header_list {
    explicit kvr_test_header_list(kvr_test_fields f) : fields(std::move(f)) {
        for (auto &[n, v] : fields) {
            kvr_http_header_t h{};
            h.name = {n.size(), reinterpret_cast<unsigned char *>(n.data())};
            h.value = {v.size(), reinterpret_cast<unsigned char *>(v.data())};
            entries.push_back(h);
            list.total_len += n.size() + v.size();
        }
        // Set only after the loop, because push_back may move the entries to new storage.
        list.headers = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
    }
    kvr_test_fields fields;
    std::vector<kvr_http_header_t> entries;
    kvr_http_headers_t list{};
};

#endif
