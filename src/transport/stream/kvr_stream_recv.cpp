// Received stream data and the receive side of flow control: STREAM,
// DATA_BLOCKED and STREAM_DATA_BLOCKED frames, the application's reads and
// the stream and connection receive windows that grow as it reads.
#include <algorithm>
#include <memory>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_frame_cache.h"
#include "src/transport/stream/kvr_stream_reassembly.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// The floor of a rate-derived connection window.
constexpr uint64_t kMinConnRateWindow = 63000;


// A reset of either kind fixed the final size at stream_max_recv_offset.
bool reset_seen(const kvr_stream_t *s) {
    // The receive state alone is not enough: under a partial-delivery reset the stream can still
    // be in an ordinary receiving state.
    return s->reset_at.recv_seen || s->reset_at.recv_state != KVR_RESET_AT_RECV_NONE ||
           kvr_stream_recv_side_reset(s);
}

// In this state the bytes below recv_size are still delivered to the reader, and only then is the
// reset reported.
bool partial_delivery(const kvr_stream_t *s) { return s->reset_at.recv_state == KVR_RESET_AT_RELIABLE; }

// An announced limit: base plus a window, within what a varint carries.
uint64_t limit_from(uint64_t base, uint64_t window) {
    return std::min<uint64_t>(kvr_add_sat(base, window), KVR_MAX_VINT);
}

// The window that carries `rate` bytes per second over the slowest active
// path's smoothed RTT, at least the configured initial window.
uint64_t rate_window(kvr_connection_t *conn, uint64_t rate) {
    // RTT is in microseconds, hence the division: 2,000,000 bytes per second over 50,000 us gives
    // 100,000 bytes. The outer min is applied last, so the cap also holds when the configured
    // initial window is larger.
    const uint64_t w = kvr_mul_div_sat(rate, kvr_conn_get_max_srtt(conn), 1000000);
    return std::min<uint64_t>(std::max<uint64_t>(w, conn->conn_settings.init_recv_window), KVR_MAX_STREAM_WINDOW);
}

// Doubling while the reader drains a window in under two round trips.
uint64_t grown_window(kvr_connection_t *conn, uint64_t window, kvr_usec_t last_update, kvr_usec_t now) {
    // Zero means no update has happened yet, so there is no interval to judge by.
    if (last_update == 0) {
        return window;
    }
    const kvr_usec_t two_rtt = kvr_mul_sat(kvr_conn_get_min_srtt(conn, KVR_FALSE), 2);
    // With an RTT of 50 ms the threshold is 100 ms: an update 80 ms after the last one turns a
    // window of 64 KiB into 128 KiB, cap permitting, while one after 100 ms leaves it unchanged.
    if (kvr_time_diff(now, last_update) < two_rtt) {
        return std::min<uint64_t>(kvr_mul_sat(window, 2), KVR_MAX_STREAM_WINDOW);
    }
    return window;
}

kvr_int_t write_max_stream_data(kvr_stream_t *s, uint64_t limit) {
    kvr_connection_t *conn = s->stream_conn;
    const kvr_int_t ret = kvr_write_max_stream_data_to_packet(conn, s->stream_id, limit, KVR_PTYPE_SHORT_HEADER);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_stream_data_to_packet error|stream_id:%ui|ret:%d|",
                s->stream_id, static_cast<int>(ret));
    }
    return ret;
}

// Stream receive window after a read. Credit is only worth announcing
// while the final size is still open.
void stream_recv_flow_ctl(kvr_stream_t *s) {
    kvr_connection_t *conn = s->stream_conn;
    kvr_stream_flow_ctl_t &fc = s->stream_flow_ctl;
    const uint64_t read = s->stream_data_in.next_read_offset;
    const uint64_t available = kvr_sub_sat(fc.fc_max_stream_data_can_recv, read);
    // Updates wait until less than half the window is left, which limits how many frames are sent.
    // With window and limit both 1000, reading up to 500 does nothing; at 501 only 499 remain and,
    // if the window stays 1000, the new limit is 1501.
    if (available >= fc.fc_stream_recv_window_size / 2 || s->stream_state_recv != KVR_RECV_STREAM_ST_RECV) {
        return;
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    if (s->recv_rate_bytes_per_sec != 0) {
        const uint64_t old = fc.fc_stream_recv_window_size;
        fc.fc_stream_recv_window_size = rate_window(conn, s->recv_rate_bytes_per_sec);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old,
                fc.fc_stream_recv_window_size);
    } else {
        fc.fc_stream_recv_window_size =
            grown_window(conn, fc.fc_stream_recv_window_size, fc.fc_last_window_update_time, now);
    }
    fc.fc_last_window_update_time = now;
    const uint64_t limit = limit_from(read, fc.fc_stream_recv_window_size);
    // A rate-derived window can be smaller than the previous one, so the computed limit may fall
    // below the one already announced. Such a limit is skipped, since credit once given to the
    // peer cannot be taken back.
    if (available < fc.fc_stream_recv_window_size && limit > fc.fc_max_stream_data_can_recv) {
        fc.fc_max_stream_data_can_recv = limit;
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|kvr_write_max_stream_data_to_packet|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|"
                "window_size:%ui|",
                limit, s->stream_max_recv_offset, read, fc.fc_stream_recv_window_size);
        (void)write_max_stream_data(s, limit);
    }
}

void path_metrics_on_recv(kvr_stream_t *s, const kvr_packet_in_t *pi, uint64_t len) {
    // The path id indexes a fixed array, so packets on higher path ids go uncounted here.
    if (pi->pi_path_id >= KVR_STREAM_PATH_METRICS_NUM) {
        return;
    }
    kvr_path_metrics_t &m = s->paths_info[pi->pi_path_id];
    m.path_id = pi->pi_path_id;
    m.path_pkt_recv_count++;
    m.path_recv_bytes = kvr_add_sat(m.path_recv_bytes, len);
}

kvr_int_t final_size_error(kvr_connection_t *conn) { return kvr_conn_record_peer_error(conn, TRA_FINAL_SIZE_ERROR); }

kvr_int_t flow_control_error(kvr_connection_t *conn) {
    return kvr_conn_record_peer_error(conn, TRA_FLOW_CONTROL_ERROR);
}

// Limits the new end of received data must keep: the stream's and the
// connection's announced credit.
kvr_int_t check_recv_credit(kvr_connection_t *conn, kvr_stream_t *s, uint64_t end) {
    // Credit is used by the highest offset and not by the bytes carried. If data up to 1000 was
    // seen, a frame ending at 1500 costs the connection 500, and one ending at 900 costs nothing.
    // Nothing is modified here, so a caller can still refuse the frame.
    const kvr_conn_flow_ctl_t &cfc = conn->conn_flow_ctl;
    const uint64_t growth = kvr_sub_sat(end, s->stream_max_recv_offset);
    if (growth > kvr_sub_sat(cfc.fc_max_data_can_recv, cfc.fc_data_recved)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|exceed conn flow control|fc_data_recved:%ui|fc_max_data_can_recv:%ui|",
                kvr_add_sat(cfc.fc_data_recved, growth), cfc.fc_max_data_can_recv);
        return flow_control_error(conn);
    }
    if (end > s->stream_flow_ctl.fc_max_stream_data_can_recv) {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|exceed stream flow control|stream_max_recv_offset:%ui|fc_max_stream_data_can_recv:%ui|", end,
                s->stream_flow_ctl.fc_max_stream_data_can_recv);
        return flow_control_error(conn);
    }
    return 0;
}

// Counts data up to end as received on the connection; checked before.
void account_recv(kvr_connection_t *conn, kvr_stream_t *s, uint64_t end) {
    if (end > s->stream_max_recv_offset) {
        // The credit check run beforehand bounded this growth by the connection's remaining
        // credit, so the plain addition cannot wrap.
        conn->conn_flow_ctl.fc_data_recved += end - s->stream_max_recv_offset;
        s->stream_max_recv_offset = end;
    }
}

// Data for a stream the application refused is dropped, but it used the
// peer's credit: it counts as received and read at once, so both windows
// keep moving and the peer can reach its FIN.
kvr_int_t discard_data(kvr_connection_t *conn, kvr_stream_t *s, uint64_t offset, uint64_t len, uint64_t end,
                       bool fin) {
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream[%ui] data discarded|offset:%ui|len:%ui", s->stream_id, offset, len);
    const kvr_int_t ret = check_recv_credit(conn, s, end);
    if (ret != 0) {
        return ret;
    }
    kvr_stream_data_in_t &in = s->stream_data_in;
    // Taken before account_recv moves the offset, so that only the growth is counted as read: from
    // 1000 to 1500 adds 500.
    const uint64_t old = s->stream_max_recv_offset;
    account_recv(conn, s, end);
    kvr_conn_flow_ctl_t &cfc = conn->conn_flow_ctl;
    cfc.fc_data_read = kvr_add_sat(cfc.fc_data_read, s->stream_max_recv_offset - old);
    // Jumps over gaps as well. A late frame that fills one then ends at or below merged_offset_end
    // and is dropped as already received. With a FIN the state has already left RECV, so the call
    // below announces no more stream credit.
    in.merged_offset_end = in.next_read_offset = s->stream_max_recv_offset;
    stream_recv_flow_ctl(s);
    kvr_stream_do_recv_conn_flow_ctl(s);
    if (fin) {
        kvr_stream_close_discarded_stream(s);
    }
    return 0;
}

// The final size a frame implies: a FIN must agree with a known size and
// with the data seen so far, data must stay within a known size. Sets
// *new_fin when the frame made the size known.
kvr_int_t check_final_size(kvr_connection_t *conn, kvr_stream_t *s, uint64_t end, bool fin, bool *new_fin) {
    kvr_stream_data_in_t &in = s->stream_data_in;
    *new_fin = false;
    // A repeated FIN at the same size passes, and so does an empty FIN frame exactly at the
    // highest offset. With data seen up to 800, a FIN at 700 is an error.
    if (fin) {
        if (in.stream_determined && in.stream_length != end) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|final size changed|stream_id:%ui|", s->stream_id);
            return final_size_error(conn);
        }
        if (end < s->stream_max_recv_offset) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|final size below received data|stream_id:%ui|final_size:%ui|"
                    "max_recv_offset:%ui|", s->stream_id, end, s->stream_max_recv_offset);
            return final_size_error(conn);
        }
        if (!in.stream_determined) {
            *new_fin = true;
            if (s->stream_stats.peer_fin_rcv_time == 0) {
                s->stream_stats.peer_fin_rcv_time = kvr_monotonic_timestamp();
            }
            in.stream_length = end;
            in.stream_determined = KVR_TRUE;
            // Only the first transition is made here; a stream already in a later state is not
            // moved back.
            if (s->stream_state_recv == KVR_RECV_STREAM_ST_RECV) {
                s->stream_state_recv = KVR_RECV_STREAM_ST_SIZE_KNOWN;
            }
        }
    } else if (in.stream_determined && end > in.stream_length) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|exceed final size|stream_id:%ui|", s->stream_id);
        return final_size_error(conn);
    }
    return 0;
}

// All data arrived (up to the final size, or the reliable size of a
// partial-delivery reset), or at least more that can be read now.
void on_data_arrived(kvr_connection_t *conn, kvr_stream_t *s) {
    kvr_stream_data_in_t &in = s->stream_data_in;
    // With stream_length 1000 and a reliable size of 600, the stream counts as complete once the
    // first 600 bytes are contiguous, because the rest may not be sent at all.
    const bool all = in.stream_determined && (in.merged_offset_end >= in.stream_length ||
                                              (partial_delivery(s) && in.merged_offset_end >= s->reset_at.recv_size));
    if (all) {
        // The state guard lets the transition and its timestamps happen once, while later calls
        // still mark the stream readable.
        if (s->stream_state_recv == KVR_RECV_STREAM_ST_SIZE_KNOWN) {
            s->stream_state_recv = KVR_RECV_STREAM_ST_DATA_RECVD;
            kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_stream_ready_to_read all recvd|");
            const kvr_usec_t now = kvr_monotonic_timestamp();
            s->stream_stats.stream_recv_time = now;
            if (s->stream_stats.fec_recov_cnt != 0) {
                s->stream_stats.fec_recv_time = now;
            }
        }
        // Marked readable even with no unread bytes, since the reader still has to learn of the
        // end or the reset.
        kvr_stream_ready_to_read(s);
    } else if (in.next_read_offset < in.merged_offset_end) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|kvr_stream_ready_to_read part recvd|");
        kvr_stream_ready_to_read(s);
    }
}

kvr_int_t keep_frame(kvr_connection_t *conn, kvr_stream_t *s, const kvr_stream_frame_view_t *frame) {
    // A connection without an engine has no cache; its frames are then allocated and freed one by
    // one.
    kvr_stream_frame_cache_t *cache = conn->engine != nullptr ? &conn->engine->stream_frame_cache : nullptr;
    kvr_stream_data_frame_t *f = kvr_stream_data_frame_new(cache, frame->data, frame->data_length);
    if (f == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return -KVR_EMALLOC;
    }
    f->data_offset = frame->data_offset;
    f->fin = frame->fin;
    // Ownership of f passes to the insert, which frees it on duplicates and on errors, so no path
    // below may release it again.
    const kvr_int_t ret = kvr_insert_stream_frame(conn, s, f);
    // Retransmitted data is normal, so the caller sees success and goes on with its accounting.
    if (ret == -KVR_EDUP_FRAME) {
        return 0;
    }
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_insert_stream_frame error|stream_id:%ui|", s->stream_id);
    }
    return ret;
}

}  // namespace

// Covers only resets that ended delivery. One with partial delivery pending is not included, which
// is why its frames are still accepted.
bool kvr_stream_recv_side_reset(const kvr_stream_t *stream) {
    return stream->stream_state_recv == KVR_RECV_STREAM_ST_RESET_RECVD ||
           stream->stream_state_recv == KVR_RECV_STREAM_ST_RESET_READ;
}

// Validation runs before storage, and storage before accounting. A frame refused for credit or by
// reassembly therefore leaves the received totals unchanged, although its FIN may already have
// fixed the final size.
kvr_int_t kvr_process_stream_frame(kvr_connection_t *conn, kvr_packet_in_t *packet_in,
                                   const kvr_stream_frame_view_t *frame, kvr_stream_id_t stream_id) {
    const uint64_t offset = frame->data_offset;
    const uint64_t len = frame->data_length;
    const bool fin = frame->fin != 0;
    uint64_t end = 0;
    // The overflow test comes first, because a wrapped sum would be small and pass the range test.
    // An end of exactly KVR_MAX_VINT is accepted.
    if (!kvr_add_checked(offset, len, &end) || end > KVR_MAX_VINT) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|stream frame end out of range|stream_id:%ui|", stream_id);
        return kvr_conn_record_peer_error(conn, TRA_FRAME_ENCODING_ERROR);
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|offset:%ui|data_length:%ui|fin:%d|stream_id:%ui|path:%ui|", offset, len,
            static_cast<int>(fin), stream_id, packet_in->pi_path_id);

    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    // No stream to deliver to is not an error: the frame is ignored and the packet goes on.
    if (s == nullptr) {
        return 0;
    }
    packet_in->stream_id = s->stream_id;
    kvr_stream_times_stats_t &st = s->stream_stats;
    const kvr_usec_t now = kvr_monotonic_timestamp();
    if (st.first_rcv_time == 0) {
        st.first_rcv_time = packet_in->pkt_recv_time != 0 ? packet_in->pkt_recv_time : now;
    }
    // Counted ahead of the duplicate check, so this total includes retransmitted payload.
    conn->stream_stats.recv_bytes = kvr_add_sat(conn->stream_stats.recv_bytes, len);
    const bool rebuilt = (packet_in->pi_flag & KVR_PIF_FEC_RECOVERED) != 0;
    if (rebuilt) {
        st.fec_recov_cnt++;
        // Zero stands for not yet set, so the delay of the first recovered packet is kept.
        if (st.fec_blk_lack_time == 0) {
            st.fec_blk_lack_time = kvr_time_diff(now, packet_in->pi_fec_process_time);
        }
    }

    // Once a reset is seen, stream_max_recv_offset is the final size. If that is 1000, a plain
    // frame ending at 900 passes, one ending at 1001 fails, and so does a FIN at 900.
    if (reset_seen(s) && (end > s->stream_max_recv_offset || (fin && end != s->stream_max_recv_offset))) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|stream data past reset final size|stream_id:%ui|end:%ui|final_size:%ui|",
                s->stream_id, end, s->stream_max_recv_offset);
        return final_size_error(conn);
    }
    // A partial-delivery reset does not stop here, as its reliable bytes may still be missing.
    if (kvr_stream_recv_side_reset(s)) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|RESET_RECVD return|stream_id:%ui|", s->stream_id);
        return 0;
    }

    st.final_packet_time = now;
    bool new_fin = false;
    // Must precede the duplicate shortcut below, or a FIN that contradicts the known size would go
    // unnoticed whenever its bytes had already arrived.
    kvr_int_t ret = check_final_size(conn, s, end, fin, &new_fin);
    if (ret != 0) {
        return ret;
    }
    kvr_stream_data_in_t &in = s->stream_data_in;
    // Bytes that all arrived before change nothing, unless the frame is the
    // first to tell the final size: that still completes the stream.
    if (end <= in.merged_offset_end && !new_fin) {
        kvr_log(conn->log, KVR_LOG_DEBUG, "|already recvd|data_offset:%ui|data_length:%ui|merged_offset_end:%ui|",
                offset, len, in.merged_offset_end);
        return 0;
    }

    // Placed after the reset and final-size checks, so a discarded stream is still held to the
    // same rules.
    if (s->stream_flag & KVR_STREAM_FLAG_DISCARDED) {
        return discard_data(conn, s, offset, len, end, fin);
    }

    // Credit is checked before anything is kept, so no byte beyond what we
    // announced is ever buffered or counted.
    if ((ret = check_recv_credit(conn, s, end)) != 0) {
        return ret;
    }
    // A frame that only brings the FIN has nothing to store: either it is empty, or its bytes are
    // already merged. It still goes on to the accounting and to on_data_arrived, which can
    // complete the stream.
    if (end > in.merged_offset_end && len != 0) {
        if ((ret = keep_frame(conn, s, frame)) != 0) {
            return ret;
        }
    }
    // Waits until the data is stored, so a failed allocation does not move the highest offset or
    // use connection credit.
    account_recv(conn, s, end);
    on_data_arrived(conn, s);
    // A packet rebuilt by FEC was not itself received on a path, so it is left out of the path
    // counters.
    if (!rebuilt) {
        path_metrics_on_recv(s, packet_in, len);
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_length:%ui|merged_offset_end:%ui|stream_id:%ui|", in.stream_length,
            in.merged_offset_end, s->stream_id);
    return 0;
}

// Returns the bytes copied, which may come together with fin, or 0 with fin set when only the end
// is left. Without data or an end it returns -KVR_EAGAIN. A null buffer of size 0 is accepted and
// can still pick up the fin.
ssize_t kvr_stream_recv(kvr_stream_t *stream, unsigned char *recv_buf, size_t recv_buf_size, uint8_t *fin) {
    if (fin != nullptr) {
        *fin = 0;
    }
    if (stream == nullptr || (recv_buf == nullptr && recv_buf_size != 0)) {
        return -KVR_EPARAM;
    }
    kvr_stream_data_in_t &in = stream->stream_data_in;
    kvr_stream_reset_at_t &ra = stream->reset_at;
    const bool partial = partial_delivery(stream);
    size_t cap = recv_buf_size;
    // Data still buffered is not delivered after a full reset, and later reads return the same
    // error.
    if (kvr_stream_recv_side_reset(stream)) {
        stream->stream_state_recv = KVR_RECV_STREAM_ST_RESET_READ;
        kvr_stream_shutdown_read(stream);
        kvr_stream_maybe_need_close(stream);
        return -KVR_ESTREAM_RESET;
    }
    if (partial) {
        if (in.next_read_offset >= ra.recv_size) {
            kvr_stream_complete_recv_reset(stream, ra.recv_error, in.stream_length, true);
            return -KVR_ESTREAM_RESET;
        }
        // Bytes past the reliable size must not reach the application, even if they arrived. With
        // recv_size 600 and 500 already read, a 4096-byte buffer gets 100 bytes at most.
        cap = static_cast<size_t>(std::min<uint64_t>(cap, ra.recv_size - in.next_read_offset));
    }

    const size_t copied = kvr_stream_copy_out(stream, recv_buf, cap);
    uint8_t got_fin = 0;
    // A partial-delivery stream reports no fin even when every byte was read, because it ends with
    // the reset error.
    if (!partial && in.stream_determined && in.next_read_offset == in.stream_length) {
        got_fin = 1;
        stream->stream_stats.peer_fin_read_time = kvr_monotonic_timestamp();
        // Later reads find DATA_READ and report the fin again without repeating the close step.
        if (stream->stream_state_recv == KVR_RECV_STREAM_ST_DATA_RECVD) {
            stream->stream_state_recv = KVR_RECV_STREAM_ST_DATA_READ;
            kvr_stream_maybe_need_close(stream);
        }
    }
    if (fin != nullptr) {
        *fin = got_fin;
    }
    kvr_conn_flow_ctl_t &cfc = stream->stream_conn->conn_flow_ctl;
    // Connection credit is renewed from what the application has read, so data left unread holds
    // back the peer.
    cfc.fc_data_read = kvr_add_sat(cfc.fc_data_read, copied);
    // A read that did not take everything leaves the stream on the list, so
    // the next pass asks again instead of waiting for more data.
    if (in.next_read_offset >= in.merged_offset_end) {
        kvr_stream_shutdown_read(stream);
    }
    // Both limits are remembered so that the end of the function can tell whether either update
    // raised one.
    const uint64_t stream_limit = stream->stream_flow_ctl.fc_max_stream_data_can_recv;
    const uint64_t conn_limit = cfc.fc_max_data_can_recv;
    stream_recv_flow_ctl(stream);
    kvr_stream_do_recv_conn_flow_ctl(stream);
    // Must come after the shutdown above, which would take the stream off the list again. It makes
    // the reader call once more, and that call returns -KVR_ESTREAM_RESET.
    if (partial && in.next_read_offset >= ra.recv_size) {
        kvr_stream_ready_to_read(stream);
    }
    const ssize_t result = copied > 0 || got_fin ? static_cast<ssize_t>(copied) : -KVR_EAGAIN;
    // A window update must leave now: a reader outside the callbacks may
    // have nothing else that makes this connection send, and the peer may
    // be waiting on exactly this credit. The stream may be gone afterwards.
    kvr_connection_t *conn = stream->stream_conn;
    if ((stream->stream_flow_ctl.fc_max_stream_data_can_recv != stream_limit ||
         cfc.fc_max_data_can_recv != conn_limit) &&
        conn->engine != nullptr) {
        kvr_engine_conn_logic(conn->engine, conn);
    }
    return result;
}

// The stream supplies its connection and the window used for sizing. Unlike the stream-level
// update, there is no receive-state test, because other streams share this credit and need it even
// after this one has ended.
void kvr_stream_do_recv_conn_flow_ctl(kvr_stream_t *stream) {
    kvr_connection_t *conn = stream->stream_conn;
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    const uint64_t available = kvr_sub_sat(fc.fc_max_data_can_recv, fc.fc_data_read);
    // Same half-window rule as for a stream, measured against the bytes read on the whole
    // connection.
    if (available >= fc.fc_recv_windows_size / 2) {
        return;
    }
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const uint64_t rate = conn->conn_settings.recv_rate_bytes_per_sec;
    if (rate != 0) {
        const uint64_t old = fc.fc_recv_windows_size;
        const uint64_t w = kvr_mul_div_sat(rate, kvr_conn_get_max_srtt(conn), 1000000);
        // A slow rate gets the fixed floor: 100,000 bytes per second over 50 ms gives 5,000, which
        // is raised to 63,000. The initial window setting plays no part here.
        fc.fc_recv_windows_size = std::clamp<uint64_t>(w, kMinConnRateWindow, KVR_MAX_STREAM_WINDOW);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|conn_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old,
                fc.fc_recv_windows_size);
    } else {
        uint64_t w = grown_window(conn, fc.fc_recv_windows_size, fc.fc_last_window_update_time, now);
        // One and a half stream windows, so one stream never waits on the
        // connection before its own credit ends; every window keeps its cap.
        const uint64_t stream_w = kvr_add_sat(stream->stream_flow_ctl.fc_stream_recv_window_size,
                                              stream->stream_flow_ctl.fc_stream_recv_window_size / 2);
        // A stream window of 1,000,000 asks for 1,500,000 on the connection, cap permitting.
        // Taking the maximum with w means this branch does not shrink the window.
        fc.fc_recv_windows_size = std::max(w, std::min<uint64_t>(stream_w, KVR_MAX_STREAM_WINDOW));
    }
    fc.fc_last_window_update_time = now;
    const uint64_t limit = limit_from(fc.fc_data_read, fc.fc_recv_windows_size);
    if (available < fc.fc_recv_windows_size && limit > fc.fc_max_data_can_recv) {
        // The receive check compares against this field, so it must follow each limit that is
        // announced.
        fc.fc_max_data_can_recv = limit;
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|kvr_write_max_data_to_packet|new_max_data:%ui|fc_data_recved:%ui|fc_data_read:%ui|window_size:%ui|",
                limit, fc.fc_data_recved, fc.fc_data_read, fc.fc_recv_windows_size);
        if (kvr_write_max_data_to_packet(conn, limit) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_data_to_packet error|");
        }
    }
}

kvr_int_t kvr_stream_update_settings(kvr_stream_t *stream, kvr_stream_settings_t *settings) {
    // A zero rate is refused because stream_recv_flow_ctl reads zero as no rate set and would size
    // the window by doubling instead.
    if (stream == nullptr || settings == nullptr || settings->recv_rate_bytes_per_sec == 0 ||
        !stream->stream_conn->conn_settings.enable_stream_rate_limit) {
        return -KVR_EPARAM;
    }
    kvr_connection_t *conn = stream->stream_conn;
    kvr_stream_flow_ctl_t &fc = stream->stream_flow_ctl;
    stream->recv_rate_bytes_per_sec = settings->recv_rate_bytes_per_sec;
    const uint64_t old = fc.fc_stream_recv_window_size;
    fc.fc_stream_recv_window_size = rate_window(conn, stream->recv_rate_bytes_per_sec);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old, fc.fc_stream_recv_window_size);
    const uint64_t read = stream->stream_data_in.next_read_offset;
    const uint64_t limit = limit_from(read, fc.fc_stream_recv_window_size);
    // A lower rate shrinks the window at once but leaves the announced limit alone. With 1,000
    // read, a limit of 101,000 and a new window of 50,000, the result of 51,000 is not sent, and
    // new credit waits until reading catches up.
    if (limit > fc.fc_max_stream_data_can_recv) {
        fc.fc_max_stream_data_can_recv = limit;
        kvr_log(conn->log, KVR_LOG_DEBUG,
                "|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|window_size:%ui|", limit,
                stream->stream_max_recv_offset, read, fc.fc_stream_recv_window_size);
        (void)write_max_stream_data(stream, limit);
    }
    return 0;
}

// Charges the bytes that a reset stream will not deliver, so both ends agree on the connection
// credit used. If data was seen up to 1000 and the final size is 1500, another 500 counts as
// received. fc_data_read is not changed here.
kvr_int_t kvr_stream_account_reset_final_size(kvr_connection_t *conn, kvr_stream_t *stream, uint64_t final_size) {
    const kvr_stream_data_in_t &in = stream->stream_data_in;
    const uint64_t max_recv = stream->stream_max_recv_offset;
    // A repeated reset with the same size passes and adds nothing. The highest offset must already
    // equal the final size once the stream is reset.
    if (final_size < max_recv || (in.stream_determined && in.stream_length != final_size) ||
        (kvr_stream_recv_side_reset(stream) && final_size != max_recv)) {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|reset final size error|stream_id:%ui|final_size:%ui|max_recv_offset:%ui|stream_length:%ui|",
                stream->stream_id, final_size, max_recv, in.stream_length);
        return final_size_error(conn);
    }
    const kvr_conn_flow_ctl_t &cfc = conn->conn_flow_ctl;
    // The order matters: the second test keeps the subtraction in the third from wrapping, and
    // final_size - max_recv cannot wrap because smaller sizes were refused above.
    if (final_size > stream->stream_flow_ctl.fc_max_stream_data_can_recv ||
        cfc.fc_data_recved > cfc.fc_max_data_can_recv ||
        final_size - max_recv > cfc.fc_max_data_can_recv - cfc.fc_data_recved) {
        kvr_log(conn->log, KVR_LOG_ERROR,
                "|reset final size exceeds flow control|stream_id:%ui|final_size:%ui|fc_max_stream_data_can_recv:%ui|"
                "fc_data_recved:%ui|fc_max_data_can_recv:%ui|",
                stream->stream_id, final_size, stream->stream_flow_ctl.fc_max_stream_data_can_recv, cfc.fc_data_recved,
                cfc.fc_max_data_can_recv);
        return flow_control_error(conn);
    }
    account_recv(conn, stream, final_size);
    return 0;
}

// Answers a peer stuck at data_limit without waiting for the half-window threshold. With 400 read
// and a window of 1000, a peer blocked at 1000 is told 1400, while one blocked at 1400 gets
// nothing until the application reads more.
kvr_int_t kvr_process_data_blocked_frame(kvr_connection_t *conn, uint64_t data_limit) {
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    const uint64_t limit = limit_from(fc.fc_data_read, fc.fc_recv_windows_size);
    if (data_limit >= limit) {
        kvr_log(conn->log, KVR_LOG_INFO,
                "|cannot increase data_limit now|fc_max_data_can_recv:%ui|data_limit:%ui|fc_data_read:%ui|",
                fc.fc_max_data_can_recv, data_limit, fc.fc_data_read);
        return 0;
    }
    // The window may have shrunk since the last update, so the maximum keeps the limit from going
    // back. An unchanged limit is still sent again, which helps a peer that missed the earlier
    // announcement.
    fc.fc_max_data_can_recv = std::max(fc.fc_max_data_can_recv, limit);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|data_limit:%ui|new_limit:%ui|", data_limit, fc.fc_max_data_can_recv);
    const kvr_int_t ret = kvr_write_max_data_to_packet(conn, fc.fc_max_data_can_recv);
    if (ret != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_data_to_packet error|");
    }
    return ret;
}

// The same answer as for the connection, computed from this stream's read offset and window. A
// frame whose stream is not found is ignored.
kvr_int_t kvr_process_stream_data_blocked_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id,
                                                uint64_t stream_data_limit) {
    kvr_stream_t *s = kvr_stream_of_frame(conn, stream_id);
    if (s == nullptr) {
        return 0;
    }
    kvr_stream_flow_ctl_t &fc = s->stream_flow_ctl;
    const uint64_t read = s->stream_data_in.next_read_offset;
    const uint64_t limit = limit_from(read, fc.fc_stream_recv_window_size);
    if (stream_data_limit >= limit) {
        kvr_log(conn->log, KVR_LOG_INFO,
                "|cannot increase data_limit now|fc_max_stream_data_can_recv:%ui|stream_data_limit:%ui|"
                "next_read_offset:%ui|stream_max_recv_offset:%ui|",
                fc.fc_max_stream_data_can_recv, stream_data_limit, read, s->stream_max_recv_offset);
        return 0;
    }
    // Raised before the frame is written, so data sent under the new limit passes
    // check_recv_credit.
    fc.fc_max_stream_data_can_recv = std::max(fc.fc_max_stream_data_can_recv, limit);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|stream_data_limit:%ui|new_limit:%ui|", stream_data_limit,
            fc.fc_max_stream_data_can_recv);
    return write_max_stream_data(s, fc.fc_max_stream_data_can_recv);
}
