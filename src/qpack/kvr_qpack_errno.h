// QPACK result codes and limits. The library codes (900 and up) live in the
// public error header; this adds the negated wire codes that a few readers
// return and the fixed limits of the codecs.
#ifndef KVR_QPACK_ERRNO_H
#define KVR_QPACK_ERRNO_H

#include <cstddef>
#include <cstdint>

#include <kavri/kavri_errno.h>

// Wire error codes of QPACK; the string reader, the Insert Count Increment
// handler and the encoder-instruction parser return them negated.
constexpr int QPACK_DECOMPRESSION_FAILED = 0x200;
constexpr int QPACK_ENCODER_STREAM_ERROR = 0x201;
constexpr int QPACK_DECODER_STREAM_ERROR = 0x202;

// Longest decoded string a reader accepts, and its buffer limit (the text
// plus the NUL that follows it).
constexpr uint64_t KVR_QPACK_MAX_STR_LEN = 32768;
constexpr size_t KVR_QPACK_STR_BUF_LIMIT = KVR_QPACK_MAX_STR_LEN + 1;
constexpr size_t KVR_QPACK_STR_BUF_INIT = 256;

// Largest prefixed integer accepted.
constexpr uint64_t KVR_QPACK_MAX_INT = (uint64_t{1} << 62) - 1;

// Each field counts its name, its value and this much towards a section size
// and towards a dynamic table entry.
constexpr uint64_t KVR_QPACK_ENTRY_OVERHEAD = 32;

// Field section size accepted by a decoder until told otherwise (the default
// local max_field_section_size).
constexpr uint64_t KVR_QPACK_DEFAULT_MAX_FIELD_SECTION_SIZE = 32768;

// Share of the table capacity that one inserted name (1/16) or one inserted
// entry (3/4) may take.
constexpr size_t kvr_encoder_name_len_limit(size_t cap) { return cap / 16; }
constexpr size_t kvr_encoder_entry_size_limit(size_t cap) { return cap / 4 * 3 + cap % 4 * 3 / 4; }

// All ones: no index.
constexpr uint64_t KVR_QPACK_NO_INDEX = UINT64_MAX;

#endif
