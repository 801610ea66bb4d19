// The reader of the peer's decoder stream and the encoder state behind it:
// an encoder with sections in flight takes any acknowledgments,
// cancellations and increments without breaking its own accounting.
// Input: one byte choosing how many sections to encode first, one seeding
// the piece sizes, then the stream.
#include <string>

#include "fuzz/qpack/qpack_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    fuzz_endpoint ep(4096, 0);
    kvr_qpack_set_enc_max_dtable_cap(ep.qpk, 512);
    kvr_qpack_set_dtable_cap(ep.qpk, 512);
    kvr_qpack_set_max_blocked_stream(ep.qpk, 3);
    const size_t sections = data[0] % 8;
    uint32_t seed = data[1];
    for (size_t i = 0; i < sections; i++) {
        std::string name = "x-n";
        name += static_cast<char>('0' + i % 3);
        std::string value = "v";
        value += std::to_string(i);
        kvr_http_header_t hdr{};
        hdr.name = {name.size(), reinterpret_cast<unsigned char *>(name.data())};
        hdr.value = {value.size(), reinterpret_cast<unsigned char *>(value.data())};
        kvr_http_headers_t list{&hdr, 1, 1, 0};
        kvr_var_buf_t *sec = kvr_var_buf_create(16);
        if (kvr_qpack_enc_headers(ep.qpk, i % 4, &list, sec) != 0) {
            std::abort();
        }
        kvr_var_buf_free(sec);
    }
    size_t pos = 2;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(1 + (seed >> 16) % 8, size - pos);
        const ssize_t r = kvr_qpack_process_decoder(ep.qpk, data + pos, piece);
        if (r < 0) {
            break;
        }
        if (static_cast<size_t>(r) != piece) {
            std::abort();
        }
        pos += piece;
    }
    const kvr_encoder_t *enc = ep.qpk->enc;
    // The Known Received Count never passes the insertions, the blocked
    // count matches its list and stays within the limit, and the pinned
    // index is the smallest of the sections still unacknowledged and of the
    // entries not yet known to be received.
    if (enc->krc > enc->dtable->insert_cnt || enc->blocked_stream_count > 3) {
        std::abort();
    }
    uint64_t n = 0, min_ref = KVR_QPACK_NO_INDEX;
    kvr_list_head_t *it;
    kvr_list_for_each(it, &enc->blocked_list) {
        n++;
    }
    kvr_list_for_each(it, &enc->unack_list) {
        const auto *u = kvr_list_entry(it, kvr_encoder_unack_section_t, head);
        min_ref = u->min_rep_index < min_ref ? u->min_rep_index : min_ref;
    }
    const uint64_t krc_pin = enc->krc < enc->dtable->insert_cnt ? enc->krc : KVR_QPACK_NO_INDEX;
    if (n != enc->blocked_stream_count || min_ref != enc->min_unack_index ||
        enc->dtable->min_ref != (krc_pin < min_ref ? krc_pin : min_ref)) {
        std::abort();
    }
    return 0;
}
