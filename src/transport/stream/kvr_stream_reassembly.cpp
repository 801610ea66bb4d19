// Received STREAM frames are kept as separate copies in offset order.
// Each insert trims the new frame to the bytes no kept frame holds yet and
// drops the kept frames it covers whole, so kept frames never overlap: the
// buffered bytes of a stream never exceed the span flow control allows,
// however the peer splits, repeats or reorders its data.
#include "src/transport/stream/kvr_stream_reassembly.h"

#include <algorithm>
#include <cstring>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/stream/kvr_stream_frame_cache.h"

namespace {

kvr_stream_data_frame_t *frame_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, kvr_stream_data_frame_t, list); }

uint64_t frame_end(const kvr_stream_data_frame_t *f) { return f->data_offset + f->data_length; }

void free_frame(kvr_stream_data_frame_t *f) { kvr_stream_data_frame_release(f); }

// Unlinks and frees a kept frame and takes it out of the counts.
void drop_frame(kvr_stream_data_in_t &in, kvr_stream_data_frame_t *f) {
    kvr_list_del(&f->list);
    in.buffered_frame_count = in.buffered_frame_count > 0 ? in.buffered_frame_count - 1 : 0;
    in.buffered_data_bytes = kvr_sub_sat(in.buffered_data_bytes, f->data_length - f->next_read_offset);
    free_frame(f);
}

// Past the fixed allowance, frames must carry enough bytes on average that
// their bookkeeping stays small next to the data: a high-BDP peer sending
// full packets into a large window never meets the limit, a peer sending
// one-byte fragments does.
bool within_frame_budget(uint64_t frames, uint64_t bytes) {
    return frames <= KVR_STREAM_MAX_BUFFERED_FRAMES || kvr_mul_sat(frames, KVR_STREAM_MIN_BYTES_PER_FRAME) <= bytes;
}

// Keeps [lo, hi) of the frame's bytes, in a block near that size.
void trim_frame(kvr_stream_data_frame_t *f, uint64_t lo, uint64_t hi) {
    const size_t len = static_cast<size_t>(hi - lo);
    const size_t skip = static_cast<size_t>(lo - f->data_offset);
    if (len == f->data_length) {
        return;
    }
    kvr_stream_data_frame_keep(f, skip, len);
    f->data_offset = lo;
    f->data_length = static_cast<uint32_t>(len);
}

}  // namespace

kvr_int_t kvr_insert_stream_frame(kvr_connection_t *conn, kvr_stream_t *stream, kvr_stream_data_frame_t *frame) {
    kvr_stream_data_in_t &in = stream->stream_data_in;
    kvr_list_head_t *head = &in.frames_tailq;
    uint64_t end = 0;
    if (!kvr_add_checked(frame->data_offset, frame->data_length, &end)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|stream frame end overflows|stream_id:%ui|offset:%ui|",
                stream->stream_id, frame->data_offset);
        free_frame(frame);
        return -KVR_ELIMIT;
    }

    // The new bytes start past what was read and past the kept frame that
    // starts at or below them; an empty frame brings no bytes at all.
    uint64_t lo = std::max(frame->data_offset, in.next_read_offset);
    kvr_list_head_t *prev = head;
    for (kvr_list_head_t *pos = head->prev; pos != head && lo < end; pos = pos->prev) {
        kvr_stream_data_frame_t *f = frame_of(pos);
        if (f->data_offset <= lo) {
            if (frame_end(f) > lo) {
                kvr_log(conn->log, KVR_LOG_INFO, "|is overlap|offset:%ui|new_offset:%ui|len:%ud|new_len:%ud|",
                        f->data_offset, frame->data_offset, f->data_length, frame->data_length);
            }
            lo = std::max(lo, frame_end(f));
            prev = pos;
            break;
        }
    }

    // Kept frames inside [lo, end) give way to the new one; the first that
    // reaches past end cuts it short. Nothing left means nothing new.
    uint64_t hi = end;
    uint64_t covered = 0;
    uint64_t covered_bytes = 0;
    for (kvr_list_head_t *pos = prev->next; pos != head; pos = pos->next) {
        kvr_stream_data_frame_t *f = frame_of(pos);
        if (f->data_offset >= hi) {
            break;
        }
        if (frame_end(f) > hi) {
            hi = f->data_offset;
            break;
        }
        covered++;
        covered_bytes += f->data_length - f->next_read_offset;
    }
    // Covered frames lie inside [lo, hi): the rest of it is new.
    if (hi <= lo || hi - lo == covered_bytes) {
        kvr_log(conn->log, KVR_LOG_INFO, "|already recvd|new_offset:%ui|new_len:%ud|next_read_offset:%ui|",
                frame->data_offset, frame->data_length, in.next_read_offset);
        free_frame(frame);
        return -KVR_EDUP_FRAME;
    }

    const uint64_t frames = uint64_t{in.buffered_frame_count} - covered + 1;
    const uint64_t bytes = kvr_sub_sat(in.buffered_data_bytes, covered_bytes) + (hi - lo);
    // A frame that extends the readable part lets the reader free frames,
    // so it gets twice the allowance: filling the hole an honest peer left
    // never fails where the frames behind it were welcome.
    const bool extends = lo <= in.merged_offset_end;
    if (frames > in.buffered_frame_count && !within_frame_budget(extends ? (frames + 1) / 2 : frames, bytes)) {
        kvr_log(conn->log, KVR_LOG_WARN, "|stream frame buffered count exceed|stream_id:%ui|count:%ui|limit:%d|",
                stream->stream_id, uint64_t{in.buffered_frame_count}, static_cast<int>(KVR_STREAM_MAX_BUFFERED_FRAMES));
        free_frame(frame);
        return -KVR_ELIMIT;
    }

    if (lo != frame->data_offset || hi != end) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|trimmed|offset:%ui|len:%ud|kept_offset:%ui|kept_len:%ui|",
                frame->data_offset, frame->data_length, lo, hi - lo);
        trim_frame(frame, lo, hi);
    }
    for (uint64_t i = 0; i < covered; i++) {
        drop_frame(in, frame_of(prev->next));
    }
    frame->next_read_offset = 0;
    kvr_list_add(&frame->list, prev);
    in.buffered_frame_count++;
    in.buffered_data_bytes += frame->data_length;

    if (in.merged_offset_end >= lo && in.merged_offset_end < hi) {
        in.merged_offset_end = hi;
        kvr_log(conn->log, KVR_LOG_DEBUG, "|merge left|merged_offset_end:%ui|new_offset:%ui|new_len:%ud|",
                in.merged_offset_end, frame->data_offset, frame->data_length);
        for (kvr_list_head_t *pos = frame->list.next; pos != head; pos = pos->next) {
            kvr_stream_data_frame_t *f = frame_of(pos);
            if (f->data_offset > in.merged_offset_end) {
                break;
            }
            in.merged_offset_end = std::max(in.merged_offset_end, frame_end(f));
            kvr_log(conn->log, KVR_LOG_DEBUG, "|merge right|merged_offset_end:%ui|offset:%ui|len:%ud|",
                    in.merged_offset_end, f->data_offset, f->data_length);
        }
    }
    return 0;
}

void kvr_destroy_frame_list(kvr_list_head_t *list) {
    if (list->next == nullptr) {
        return;
    }
    kvr_list_head_t *pos;
    kvr_list_head_t *n;
    kvr_list_for_each_safe(pos, n, list) {
        kvr_stream_data_frame_t *f = frame_of(pos);
        kvr_list_del(pos);
        free_frame(f);
    }
    kvr_init_list_head(list);
}

size_t kvr_stream_copy_out(kvr_stream_t *stream, unsigned char *buf, size_t cap) {
    kvr_stream_data_in_t &in = stream->stream_data_in;
    size_t copied = 0;
    kvr_list_head_t *pos;
    kvr_list_head_t *n;
    kvr_list_for_each_safe(pos, n, &in.frames_tailq) {
        if (copied >= cap) {
            break;
        }
        kvr_stream_data_frame_t *f = frame_of(pos);
        if (f->data_offset > in.next_read_offset || f->data_offset >= in.merged_offset_end) {
            break;
        }
        if (frame_end(f) <= in.next_read_offset) {
            drop_frame(in, f);
            continue;
        }
        const uint64_t begin = std::max<uint64_t>(f->next_read_offset, in.next_read_offset - f->data_offset);
        in.buffered_data_bytes = kvr_sub_sat(in.buffered_data_bytes, begin - f->next_read_offset);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(f->data_length - begin, cap - copied));
        std::memcpy(buf + copied, f->data + begin, take);
        copied += take;
        f->next_read_offset = begin + take;
        in.next_read_offset += take;
        in.buffered_data_bytes = kvr_sub_sat(in.buffered_data_bytes, take);
        if (f->next_read_offset < f->data_length) {
            break;
        }
        drop_frame(in, f);
    }
    return copied;
}
