/*
 * Carries TLS handshake bytes between CRYPTO frames and the TLS instance, with one stream per
 * encryption level. Received frames are checked, sorted by offset and fed to TLS without gaps; the
 * bytes TLS answers with wait in per-level lists on the connection. The read callback moves no
 * data: it advances the connection state and wakes the writer. The write callback turns the
 * pending bytes into packets and advances the state again. Both are run by passes over the streams
 * from the lowest level up, and Initial or Handshake keys are dropped together with their packets
 * and ACK state.
 */
#include "src/transport/handshake/kvr_crypto_stream.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_memory_pool.h"
#include "src/common/kvr_time.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/path/kvr_path.h"
#include "src/transport/recovery/kvr_pn_ctl.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/recv/kvr_conn_recv.h"
#include "src/transport/recv/kvr_frame_dispatch.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// A received CRYPTO frame waiting in its stream, ascending offsets.
struct crypto_frame {
    // Links the frame into frames_tailq; the payload in f.data is heap memory that belongs to this
    // frame.
    kvr_list_head_t list;
    kvr_stream_frame_t f;
};

// Shared by the streams of all levels. Only the read and write slots are filled, and the passes at
// the end of the file call them.
kvr_stream_callbacks_t crypto_stream_callback = {
    kvr_crypto_stream_on_read, kvr_crypto_stream_on_write, nullptr, nullptr, nullptr, nullptr,
};

crypto_frame *frame_of(kvr_list_head_t *pos) { return kvr_list_entry(pos, crypto_frame, list); }

// Does not unlink: a queued frame must be taken off its list first.
void free_frame(crypto_frame *fr) {
    kvr_free(fr->f.data);
    kvr_free(fr);
}

// The end is exclusive: offset 100 with length 50 gives 150, the offset of the next byte expected.
uint64_t frame_end(const kvr_stream_frame_t &f) { return f.data_offset + f.data_length; }

// Marks a stream write-ready and wakes the connection.
void wake_writer(kvr_stream_t *s) {
    // Null is accepted because a level's stream may not have been created when its writer is to be
    // woken.
    if (s != nullptr) {
        kvr_stream_ready_to_write(s);
    }
}

// Records the error and returns it; the frame still belongs to the caller.
kvr_int_t limit_exceeded(kvr_connection_t *conn) {
    kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_insert_crypto_frame error|");
    kvr_conn_record_error(conn, TRA_CRYPTO_BUFFER_EXCEEDED);
    return -KVR_ELIMIT;
}

// Takes ownership of fr only when it returns 0. The limits are all checked before the list or the
// counters change, so a refused frame leaves the stream as it was.
kvr_int_t insert_crypto_frame(kvr_connection_t *conn, kvr_stream_t *s, crypto_frame *fr) {
    kvr_stream_data_in_t &in = s->stream_data_in;
    const uint64_t end = frame_end(fr->f);
    // Measures how far the frame reaches beyond the data already delivered. With next_read_offset
    // 1000, a frame at 3000 of length 500 is 2500 ahead. The first comparison keeps the
    // subtraction from wrapping for frames that lie wholly in the past.
    if (end > in.next_read_offset && end - in.next_read_offset > KVR_CRYPTO_MAX_AHEAD) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto frame data buffer exceed|");
        return limit_exceeded(conn);
    }
    if (in.buffered_frame_count >= KVR_CRYPTO_MAX_BUFFERED_FRAMES) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto frame buffered count exceed|count:%ui|limit:%d|",
                static_cast<uint64_t>(in.buffered_frame_count), static_cast<int>(KVR_CRYPTO_MAX_BUFFERED_FRAMES));
        return limit_exceeded(conn);
    }
    // Overlaps are counted in full: two copies of the same 100 bytes use 200 of the budget.
    if (in.buffered_data_bytes + fr->f.data_length > KVR_CRYPTO_MAX_BUFFERED_BYTES) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|crypto frame buffered bytes exceed|bytes:%ui|new:%ud|limit:%d|",
                in.buffered_data_bytes, fr->f.data_length, static_cast<int>(KVR_CRYPTO_MAX_BUFFERED_BYTES));
        return limit_exceeded(conn);
    }
    // From the highest offset down: after the first frame at or below it.
    kvr_list_head_t *at = &in.frames_tailq;
    // With 0, 100 and 300 queued, a frame at 200 goes in after 100. One with an equal offset lands
    // behind the earlier arrival, and if no frame qualifies, at stays on the head and the new one
    // goes first.
    for (kvr_list_head_t *pos = in.frames_tailq.prev; pos != &in.frames_tailq; pos = pos->prev) {
        if (frame_of(pos)->f.data_offset <= fr->f.data_offset) {
            at = pos;
            break;
        }
    }
    kvr_list_add(&fr->list, at);
    in.buffered_frame_count++;
    in.buffered_data_bytes += fr->f.data_length;
    // Only ever rises. kvr_conn_on_crypto_frame compares it with later frames to tell repeated
    // data from new data.
    if (end > s->stream_max_recv_offset) {
        s->stream_max_recv_offset = end;
    }
    return 0;
}

// Creates the stream on first use; null means the allocation failed.
kvr_crypto_stream_t *stream_for(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    kvr_crypto_stream_t *s = conn->crypto_stream[level];
    if (s == nullptr) {
        s = kvr_create_crypto_stream(conn, level, nullptr);
    }
    return s;
}

// 0-RTT packets would fall into the 1-RTT default, so they have to be rejected before this is
// called.
kvr_encrypt_level_t level_of(kvr_pkt_type_t t) {
    switch (t) {
        case KVR_PTYPE_INIT:
            return KVR_ENC_LEV_INIT;
        case KVR_PTYPE_HSK:
            return KVR_ENC_LEV_HSK;
        default:
            return KVR_ENC_LEV_1RTT;
    }
}

// Inverse of level_of for the three levels that carry CRYPTO data.
kvr_pkt_type_t pkt_type_of(kvr_encrypt_level_t level) {
    switch (level) {
        case KVR_ENC_LEV_INIT:
            return KVR_PTYPE_INIT;
        case KVR_ENC_LEV_HSK:
            return KVR_PTYPE_HSK;
        default:
            return KVR_PTYPE_SHORT_HEADER;
    }
}

// Records nothing on the connection itself; crypto_pass turns the negative result into an internal
// error.
kvr_int_t illegal_level(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    kvr_log(conn->log, KVR_LOG_ERROR, "|illegal encrypt_level:%d|", static_cast<int>(level));
    return -KVR_ELEVEL;
}

bool list_has_data(const kvr_list_head_t *list) { return list != nullptr && !kvr_list_empty(list); }

// Writes the level's pending handshake bytes as CRYPTO frames, a fresh
// packet per frame. A buffer leaves the list only once all its bytes went;
// a failure keeps what was written (the stream offset and the buffer's
// progress move together).
kvr_int_t send_crypto_data(kvr_connection_t *conn, kvr_stream_t *s, kvr_pkt_type_t ptype, bool *sent_any) {
    kvr_list_head_t *list = kvr_conn_crypto_data_list(conn, s->stream_encrypt_level);
    if (list == nullptr) {
        return 0;
    }
    kvr_list_head_t *pos, *next;
    // The safe form is needed because finished buffers are freed inside the loop.
    kvr_list_for_each_safe(pos, next, list) {
        auto *buf = kvr_list_entry(pos, kvr_hs_buffer_t, list);
        // If the frames take 1200, 1200 and 600 bytes of a 3000-byte buffer, data_sent goes 1200,
        // 2400, 3000 and three packets result. An empty buffer skips the loop and is freed without
        // a packet.
        while (buf->data_sent < buf->data_len) {
            kvr_packet_out_t *po = kvr_write_new_packet(conn, ptype);
            if (po == nullptr) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_crypto_stream_send error|");
                return -KVR_EWRITE_PKT;
            }
            size_t written = 0;
            const int n = kvr_gen_crypto_frame(po, s->stream_send_offset, buf->data + buf->data_sent,
                                               buf->data_len - buf->data_sent, &written);
            // A frame that carried no bytes counts as a failure as well, otherwise the loop would
            // never advance. The unused packet is given back before leaving.
            if (n < 0 || written == 0) {
                kvr_maybe_recycle_packet_out(po, conn);
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_crypto_stream_send error|");
                return n < 0 ? n : -KVR_ENOBUF;
            }
            po->po_used_size += static_cast<uint32_t>(n);
            // The offset runs on across buffers, because to the peer the level is one continuous
            // byte stream.
            s->stream_send_offset += written;
            buf->data_sent += written;
            po->po_sent_time = kvr_monotonic_timestamp();
            // Long headers carry a Length field that has to cover the frame just added; short
            // headers have none.
            if (ptype != KVR_PTYPE_SHORT_HEADER) {
                kvr_long_packet_update_length(po);
            }
            *sent_any = true;
            kvr_log(conn->log, KVR_LOG_INFO,
                    "|crypto send data|pkt_num:%ui|size:%ud|sent:%d|pkt_type:%s|frame:%s|now:%ui|",
                    po->po_pkt.pkt_num, po->po_used_size, static_cast<int>(written), kvr_pkt_type_2_str(ptype),
                    kvr_frame_type_2_str(conn->engine, po->po_frame_types), po->po_sent_time);
#ifndef NDEBUG
            kvr_packet_out_self_check(conn, po);
#endif
        }
        kvr_list_del_init(&buf->list);
        kvr_hs_buffer_free(buf);
    }
    return 0;
}

// The end of either callback: state stored, handshake completion checked.
kvr_int_t finish_step(kvr_connection_t *conn, kvr_stream_t *s, kvr_conn_state_t before, kvr_conn_state_t after,
                      bool read) {
    // Stored before the completion check, so the check runs with the new state in place.
    conn->conn_state = after;
    const kvr_int_t ret = kvr_conn_check_handshake_complete(conn);
    // Readiness is cleared whatever the check returned, so the stream is not visited again until
    // something marks it anew.
    if (read) {
        s->stream_flag &= ~KVR_STREAM_FLAG_READY_TO_READ;
    } else {
        kvr_stream_shutdown_write(s);
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|encrypt_level:%d|cur_state:%s|next_state:%s|",
            static_cast<int>(s->stream_encrypt_level), kvr_conn_state_2_str(before), kvr_conn_state_2_str(after));
    return ret;
}

}  // namespace

// Header and bytes share one allocation, so a single kvr_free releases both. The data is copied,
// and the caller's memory may go away afterwards.
kvr_hs_buffer_t *kvr_hs_buffer_create(const uint8_t *data, size_t len) {
    // Keeps the size sum below from wrapping to a small allocation.
    if (len > SIZE_MAX - sizeof(kvr_hs_buffer_t)) {
        return nullptr;
    }
    auto *buf = static_cast<kvr_hs_buffer_t *>(kvr_malloc(sizeof(kvr_hs_buffer_t) + len));
    if (buf == nullptr) {
        return nullptr;
    }
    kvr_init_list_head(&buf->list);
    buf->data_len = len;
    buf->data_sent = 0;
    buf->data = reinterpret_cast<unsigned char *>(buf + 1);
    // An empty buffer is valid, and data may then be null.
    if (len != 0) {
        std::memcpy(buf->data, data, len);
    }
    return buf;
}

void kvr_hs_buffer_free(kvr_hs_buffer_t *buf) { kvr_free(buf); }

// Null stands for a level that has no handshake data of its own; callers must test for it.
kvr_list_head_t *kvr_conn_crypto_data_list(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    switch (level) {
        case KVR_ENC_LEV_INIT:
            return &conn->initial_crypto_data_list;
        case KVR_ENC_LEV_HSK:
            return &conn->hsk_crypto_data_list;
        case KVR_ENC_LEV_1RTT:
            return &conn->application_crypto_data_list;
        default:
            return nullptr;
    }
}

// Does not enforce the lifetime cap, which is checked in kvr_conn_tls_crypto_data_cb before it
// calls this. The total grows only after the buffer is linked.
kvr_int_t kvr_conn_append_crypto_data(kvr_connection_t *conn, kvr_encrypt_level_t level, const uint8_t *data,
                                      size_t len) {
    kvr_list_head_t *list = kvr_conn_crypto_data_list(conn, level);
    if (list == nullptr) {
        return -KVR_EPARAM;
    }
    kvr_hs_buffer_t *buf = kvr_hs_buffer_create(data, len);
    if (buf == nullptr) {
        return -KVR_EMALLOC;
    }
    kvr_list_add_tail(&buf->list, list);
    conn->crypto_data_total_len += len;
    return 0;
}

// Registers the new stream in conn->crypto_stream itself and overwrites what was there, so callers
// check that the slot is empty first. The zeroed memory starts all offsets at 0, and it comes from
// the connection's pool, so it is never freed on its own.
kvr_crypto_stream_t *kvr_create_crypto_stream(kvr_connection_t *conn, kvr_encrypt_level_t level, void *user_data) {
    // The unsigned cast lets one comparison reject negative values too.
    if (static_cast<unsigned>(level) >= KVR_ENC_LEV_MAX) {
        return nullptr;
    }
    auto *s = static_cast<kvr_crypto_stream_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_crypto_stream_t)));
    if (s == nullptr) {
        return nullptr;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|encrypt_level:%d|cur_state:%s|", static_cast<int>(level),
            kvr_conn_state_2_str(conn->conn_state));
    s->stream_conn = conn;
    s->stream_type = conn->conn_type == KVR_CONN_TYPE_SERVER ? KVR_SVR_BID : KVR_CLI_BID;
    s->stream_encrypt_level = level;
    s->stream_if = &crypto_stream_callback;
    s->user_data = user_data;
    // kvr_destroy_crypto_stream unlinks the stream's nodes whether or not it was queued, which
    // requires initialised nodes.
    kvr_init_list_head(&s->write_stream_list);
    kvr_init_list_head(&s->read_stream_list);
    kvr_init_list_head(&s->closing_stream_list);
    kvr_init_list_head(&s->all_stream_list);
    kvr_init_list_head(&s->stream_acked_ranges);
    kvr_init_list_head(&s->stream_write_buff_list.write_buff_list);
    kvr_init_list_head(&s->stream_data_in.frames_tailq);
    conn->crypto_stream[level] = s;
    // The client speaks first, so its stream is ready to write at once. A server's stream waits
    // until a read callback or a lower level's write wakes it.
    if (conn->conn_type == KVR_CONN_TYPE_CLIENT) {
        kvr_stream_ready_to_write(s);
    }
    return s;
}

// Frees the received frames and the level's unsent bytes and takes the stream off the work lists.
// The structure itself stays in the connection's pool.
void kvr_destroy_crypto_stream(kvr_connection_t *conn, kvr_crypto_stream_t *stream) {
    if (stream == nullptr) {
        return;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|destroy crypto stream|encrypt_level:%d|cur_state:%s|",
            static_cast<int>(stream->stream_encrypt_level), kvr_conn_state_2_str(conn->conn_state));
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &stream->stream_data_in.frames_tailq) {
        crypto_frame *fr = frame_of(pos);
        kvr_list_del_init(&fr->list);
        free_frame(fr);
    }
    stream->stream_data_in.buffered_frame_count = 0;
    stream->stream_data_in.buffered_data_bytes = 0;
    // These buffers hang on the connection, not on the stream, but are of no use once the level's
    // stream is gone.
    if (kvr_list_head_t *list = kvr_conn_crypto_data_list(conn, stream->stream_encrypt_level)) {
        kvr_list_for_each_safe(pos, next, list) {
            auto *buf = kvr_list_entry(pos, kvr_hs_buffer_t, list);
            kvr_list_del_init(&buf->list);
            kvr_hs_buffer_free(buf);
        }
    }
    kvr_list_del_init(&stream->write_stream_list);
    kvr_list_del_init(&stream->read_stream_list);
    // The slot is cleared only if it still refers to this stream, so a successor stays registered.
    if (conn->crypto_stream[stream->stream_encrypt_level] == stream) {
        conn->crypto_stream[stream->stream_encrypt_level] = nullptr;
    }
}

// Feeds TLS from the front of the sorted list until the first gap, freeing frames as they are used
// up.
kvr_int_t kvr_read_crypto_stream(kvr_stream_t *s) {
    kvr_connection_t *conn = s->stream_conn;
    kvr_stream_data_in_t &in = s->stream_data_in;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_read_crypto_stream|level:%d|", static_cast<int>(s->stream_encrypt_level));
    kvr_list_head_t *pos, *next;
    kvr_list_for_each_safe(pos, next, &in.frames_tailq) {
        crypto_frame *fr = frame_of(pos);
        // The list is sorted, so if this frame starts beyond the next expected byte, so do the
        // ones after it.
        if (fr->f.data_offset > in.next_read_offset) {
            break;
        }
        kvr_list_del_init(&fr->list);
        in.buffered_frame_count = in.buffered_frame_count > 0 ? in.buffered_frame_count - 1 : 0;
        in.buffered_data_bytes =
            in.buffered_data_bytes > fr->f.data_length ? in.buffered_data_bytes - fr->f.data_length : 0;
        const uint64_t end = frame_end(fr->f);
        kvr_int_t ret = 0;
        // Overlap is cut off at the front: with next_read_offset 100, a frame covering 80 to 150
        // gives skip 20 and len 50. A frame that ends at or before 100 holds nothing new and is
        // only freed.
        if (end > in.next_read_offset) {
            const size_t skip = static_cast<size_t>(in.next_read_offset - fr->f.data_offset);
            const size_t len = static_cast<size_t>(end - in.next_read_offset);
            // Moved before TLS runs, so these bytes are not delivered twice even if TLS rejects
            // them.
            in.next_read_offset = end;
            ret = conn->tls != nullptr
                      ? kvr_tls_process_crypto_data(conn->tls, s->stream_encrypt_level, fr->f.data + skip, len)
                      : -KVR_TLS_INVALID_ARGUMENT;
        }
        // Freed before the result is examined, so the error return leaks nothing. Frames still
        // queued are released when the stream is destroyed.
        free_frame(fr);
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_tls_process_crypto_data error: %d|", ret);
            return -KVR_EILLEGAL_FRAME;
        }
    }
    return 0;
}

// Parses one CRYPTO frame, queues it at its packet's level, and feeds TLS straight away. The state
// machine is not advanced here: the stream is marked ready to read, and the next read pass does
// that.
kvr_int_t kvr_conn_on_crypto_frame(kvr_connection_t *conn, kvr_packet_in_t *pi) {
    if (pi->pi_pkt.pkt_type == KVR_PTYPE_0RTT) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|reject CRYPTO frame in 0-RTT packet|RFC 9001 8.3|");
        return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
    }
    // Set before parsing, so it takes effect even if the frame then turns out malformed.
    if (conn->conn_state == KVR_CONN_STATE_SERVER_INIT || conn->conn_state == KVR_CONN_STATE_CLIENT_INITIAL_SENT) {
        conn->conn_flag |= KVR_CONN_FLAG_INIT_RECVD;
    }
    auto *fr = static_cast<crypto_frame *>(kvr_calloc(1, sizeof(crypto_frame)));
    if (fr == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return -KVR_EMALLOC;
    }
    kvr_init_list_head(&fr->list);
    kvr_frame_ctx_t ctx = kvr_conn_frame_ctx(conn);
    int ret = kvr_parse_crypto_frame(pi, &ctx, &fr->f);
    // Applied before the result is tested, so what the parser changed in its context reaches the
    // connection on failure too.
    kvr_conn_apply_frame_ctx(conn, &ctx);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_parse_crypto_frame error|");
        free_frame(fr);
        return ret;
    }
    const kvr_encrypt_level_t level = level_of(pi->pi_pkt.pkt_type);
    kvr_crypto_stream_t *s = stream_for(conn, level);
    if (s == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_create_crypto_stream error|");
        free_frame(fr);
        return -KVR_EMALLOC;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|level:%d|", static_cast<int>(level));
    // Data at a level TLS has left behind may only repeat what arrived.
    if (conn->tls != nullptr && fr->f.data_length != 0) {
        const kvr_encrypt_level_t read_level = kvr_tls_get_read_level(conn->tls);
        const uint64_t end = frame_end(fr->f);
        if (level < read_level && end > s->stream_max_recv_offset) {
            kvr_log(conn->log, KVR_LOG_ERROR,
                    "|CRYPTO data extends previous encryption level|level:%d|current_level:%d|frame_end:%ui|"
                    "received_end:%ui|",
                    static_cast<int>(level), static_cast<int>(read_level), end, s->stream_max_recv_offset);
            free_frame(fr);
            return kvr_conn_record_peer_error(conn, TRA_PROTOCOL_VIOLATION);
        }
    }
    // On failure the frame is still ours to free; after success it belongs to the stream, so the
    // later error returns must not touch it.
    ret = insert_crypto_frame(conn, s, fr);
    if (ret != 0) {
        free_frame(fr);
        return ret;
    }
    ret = kvr_read_crypto_stream(s);
    if (ret != 0) {
        return ret;
    }
    kvr_stream_ready_to_read(s);
    // A server prepares the next level's stream early, because the callbacks look it up in order
    // to wake it: the Initial write wakes Handshake, and the Handshake read wakes 1-RTT. A client
    // gets these streams when the first frame of the level arrives.
    if (conn->conn_type == KVR_CONN_TYPE_SERVER) {
        if (level == KVR_ENC_LEV_INIT && conn->crypto_stream[KVR_ENC_LEV_HSK] == nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|server create hsk stream|");
            if (kvr_create_crypto_stream(conn, KVR_ENC_LEV_HSK, nullptr) == nullptr) {
                return -KVR_EMALLOC;
            }
        } else if (level == KVR_ENC_LEV_HSK && conn->crypto_stream[KVR_ENC_LEV_1RTT] == nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|server create 1RTT stream|");
            if (kvr_create_crypto_stream(conn, KVR_ENC_LEV_1RTT, nullptr) == nullptr) {
                return -KVR_EMALLOC;
            }
        }
    }
    return 0;
}

// Works out the next state from the level and the current state only; the bytes went to TLS when
// the frame arrived. The illegal-level returns skip finish_step, so state and readiness stay
// unchanged.
kvr_int_t kvr_crypto_stream_on_read(kvr_stream_t *s, void *) {
    kvr_connection_t *conn = s->stream_conn;
    const kvr_conn_state_t before = conn->conn_state;
    kvr_conn_state_t after = before;
    switch (s->stream_encrypt_level) {
        case KVR_ENC_LEV_INIT:
            if (before == KVR_CONN_STATE_SERVER_INIT) {
                after = KVR_CONN_STATE_SERVER_INITIAL_RECVD;
                wake_writer(s);
            } else if (before == KVR_CONN_STATE_CLIENT_INITIAL_SENT) {
                after = KVR_CONN_STATE_CLIENT_INITIAL_RECVD;
                wake_writer(s);
            } else if (before == KVR_CONN_STATE_SERVER_INITIAL_SENT) {
                // The second ClientHello after a HelloRetryRequest: its
                // answer goes out at the Initial level again.
                wake_writer(s);
            }
            break;
        case KVR_ENC_LEV_HSK:
            // CLIENT_INITIAL_SENT is accepted too, for Handshake data that is handled before an
            // Initial read has moved the state on. Repeats in HANDSHAKE_RECVD keep the state but
            // wake the writer again.
            if (before == KVR_CONN_STATE_CLIENT_INITIAL_SENT || before == KVR_CONN_STATE_CLIENT_INITIAL_RECVD ||
                before == KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD) {
                after = KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD;
                wake_writer(s);
            } else if (before == KVR_CONN_STATE_SERVER_INITIAL_RECVD || before == KVR_CONN_STATE_SERVER_INITIAL_SENT) {
                after = KVR_CONN_STATE_SERVER_HANDSHAKE_RECVD;
                wake_writer(s);
            } else if (before == KVR_CONN_STATE_SERVER_HANDSHAKE_SENT) {
                // The 1-RTT writer refuses to run in any state but ESTABED, so it is woken on the
                // same step that leads there.
                after = KVR_CONN_STATE_ESTABED;
                wake_writer(conn->crypto_stream[KVR_ENC_LEV_1RTT]);
            }
            break;
        case KVR_ENC_LEV_1RTT:
            if (before != KVR_CONN_STATE_ESTABED) {
                return illegal_level(conn, s->stream_encrypt_level);
            }
            break;
        default:
            return illegal_level(conn, s->stream_encrypt_level);
    }
    return finish_step(conn, s, before, after, true);
}

// First decides from level and state whether to send and which state follows, then sends, and
// stores the new state only if everything went out.
kvr_int_t kvr_crypto_stream_on_write(kvr_stream_t *s, void *) {
    kvr_connection_t *conn = s->stream_conn;
    const kvr_encrypt_level_t level = s->stream_encrypt_level;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|enc_level|%d|", static_cast<int>(level));
    const kvr_conn_state_t before = conn->conn_state;
    kvr_conn_state_t after = before;
    bool send = false;
    bool sent_any = false;
    kvr_stream_t *wake_after = nullptr;
    switch (level) {
        case KVR_ENC_LEV_INIT:
            if (before == KVR_CONN_STATE_SERVER_INIT || before == KVR_CONN_STATE_SERVER_INITIAL_RECVD ||
                before == KVR_CONN_STATE_SERVER_INITIAL_SENT) {
                // Returns without finish_step, so the stream stays ready to write and is tried
                // again on the next pass.
                if (!(conn->conn_flag & KVR_CONN_FLAG_TLS_CH)) {
                    // TLS has not seen the ClientHello: nothing to answer yet.
                    return 0;
                }
                send = true;
                after = KVR_CONN_STATE_SERVER_INITIAL_SENT;
                // Only remembered here; the wake-up happens after the new state is stored, so the
                // Handshake writer finds SERVER_INITIAL_SENT.
                wake_after = conn->crypto_stream[KVR_ENC_LEV_HSK];
                kvr_log(conn->log, KVR_LOG_DEBUG, "|cur_state:%d|switch|", static_cast<int>(before));
            } else if (before == KVR_CONN_STATE_CLIENT_INIT) {
                send = true;
                after = KVR_CONN_STATE_CLIENT_INITIAL_SENT;
            } else if (before == KVR_CONN_STATE_CLIENT_INITIAL_RECVD) {
                // Sends what TLS still has at the Initial level, such as a second ClientHello,
                // without a state change.
                send = true;
            }
            break;
        case KVR_ENC_LEV_HSK:
            if (before == KVR_CONN_STATE_SERVER_INITIAL_RECVD || before == KVR_CONN_STATE_SERVER_INITIAL_SENT) {
                // After a HelloRetryRequest TLS has no Handshake flight yet:
                // the state waits for the one that follows the second
                // ClientHello.
                send = true;
                if (list_has_data(kvr_conn_crypto_data_list(conn, level))) {
                    after = KVR_CONN_STATE_SERVER_HANDSHAKE_SENT;
                }
            } else if (before == KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD) {
                send = true;
                // Set by the TLS completion callback. Until then the state stays at
                // HANDSHAKE_RECVD and further Handshake data brings the writer back here.
                if (conn->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED) {
                    after = KVR_CONN_STATE_ESTABED;
                }
            }
            break;
        case KVR_ENC_LEV_1RTT:
            if (before != KVR_CONN_STATE_ESTABED) {
                return illegal_level(conn, level);
            }
            send = true;
            break;
        default:
            return illegal_level(conn, level);
    }
    if (send) {
        const kvr_pkt_type_t ptype = pkt_type_of(level);
        // A client gives up its Initial keys as it is about to send its first Handshake packet.
        // Without pending data no such packet is written, so the keys must stay. Later calls do
        // nothing, because the key is already gone.
        if (conn->conn_type == KVR_CONN_TYPE_CLIENT && ptype == KVR_PTYPE_HSK &&
            list_has_data(kvr_conn_crypto_data_list(conn, level))) {
            kvr_conn_client_discard_initial(conn);
        }
        const kvr_int_t ret = send_crypto_data(conn, s, ptype, &sent_any);
        // Leaves conn_state and the stream's readiness as they were. Bytes already written are not
        // sent again, since the buffer remembers its progress.
        if (ret != 0) {
            return ret;
        }
    }
    const kvr_int_t ret = finish_step(conn, s, before, after, false);
    if (wake_after != nullptr) {
        wake_writer(wake_after);
    }
    return ret;
}

namespace {

// Calls fn for the streams that carry the flag, lowest level first. Each slot is read when its
// turn comes, so a higher level woken by a lower one runs in the same pass: a server's Initial
// write is followed directly by its Handshake write. An error is recorded on the connection, but
// the remaining levels still get their turn.
template <typename Fn>
void crypto_pass(kvr_connection_t *conn, kvr_stream_flag_t flag, Fn fn) {
    for (int level = KVR_ENC_LEV_INIT; level < KVR_ENC_LEV_MAX; level++) {
        kvr_crypto_stream_t *s = conn->crypto_stream[level];
        if (s == nullptr || !(s->stream_flag & flag)) {
            continue;
        }
        const kvr_int_t ret = fn(s);
        if (ret < 0) {
            if (flag == KVR_STREAM_FLAG_READY_TO_READ) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|stream_read_notify crypto err:%d|", static_cast<int>(ret));
            } else {
                kvr_log(conn->log, KVR_LOG_ERROR, "|stream_write_notify crypto err:%d|", static_cast<int>(ret));
            }
            kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        }
    }
}

}  // namespace

// Reading wakes writers, so a write pass that follows this one can send the replies in the same
// round.
void kvr_process_crypto_read_streams(kvr_connection_t *conn) {
    crypto_pass(conn, KVR_STREAM_FLAG_READY_TO_READ, [](kvr_stream_t *s) { return s->stream_if->stream_read_notify(s, s->user_data); });
}

void kvr_process_crypto_write_streams(kvr_connection_t *conn) {
    crypto_pass(conn, KVR_STREAM_FLAG_READY_TO_WRITE, [](kvr_stream_t *s) { return s->stream_if->stream_write_notify(s, s->user_data); });
}

// Retires the Initial or Handshake space: its key, queued packets, pending ACK marks and ACK
// timer. Other levels are ignored, and a second call for the same level returns early.
void kvr_conn_discard_space_keys(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    if (level != KVR_ENC_LEV_INIT && level != KVR_ENC_LEV_HSK) {
        return;
    }
    if (conn->tls == nullptr || conn->tls->crypto[level] == nullptr) {
        return;
    }
    const bool initial = level == KVR_ENC_LEV_INIT;
    kvr_log(conn->log, KVR_LOG_INFO, "|discards keys and space|level:%d|", static_cast<int>(level));
    kvr_crypto_destroy(conn->tls->crypto[level]);
    // The null pointer is also what tells a later call that the space has already been discarded.
    conn->tls->crypto[level] = nullptr;
    // Packets of this space can no longer be protected or acknowledged, so they must not stay
    // queued for sending again.
    if (conn->conn_send_queue != nullptr && conn->conn_initial_path != nullptr) {
        if (initial) {
            kvr_send_queue_drop_initial_packets(conn);
        } else {
            kvr_send_queue_drop_handshake_packets(conn);
        }
    }
    const kvr_pkt_num_space_t pns = initial ? KVR_PNS_INIT : KVR_PNS_HSK;
    // Clears the connection's own ACK mark for this space; the path keeps a separate flag, cleared
    // below.
    conn->ack_flag &= ~kvr_ack_flag_bit(pns, 0);
    if (kvr_path_ctx_t *path = conn->conn_initial_path; path != nullptr) {
        // The ACK writer goes by the path's flag: left set, it would open a
        // packet of that space that no key can protect any more.
        path->path_flag &= ~static_cast<kvr_path_flag_t>(initial ? KVR_PATH_FLAG_SHOULD_ACK_INIT
                                                                 : KVR_PATH_FLAG_SHOULD_ACK_HSK);
        if (path->path_send_ctl != nullptr) {
            // Stops a pending delayed ACK from firing for a space that no longer has keys.
            kvr_timer_unset(&path->path_send_ctl->path_timer_manager,
                            initial ? KVR_TIMER_ACK_INIT : KVR_TIMER_ACK_HSK);
        }
    }
}

void kvr_conn_client_discard_initial(kvr_connection_t *conn) { kvr_conn_discard_space_keys(conn, KVR_ENC_LEV_INIT); }
