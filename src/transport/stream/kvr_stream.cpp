// Stream objects: ids and stream-count limits, creation by either side,
// lookup, destruction and the public object calls.
#include "src/transport/stream/kvr_stream.h"

#include <algorithm>
#include <cstdio>

#include "src/common/kvr_malloc.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/common/utils/vint/kvr_variable_len_int.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/handshake/kvr_peer_transport_params.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

bool is_server(const kvr_connection_t *conn) { return conn->conn_type == KVR_CONN_TYPE_SERVER; }

// Works on a full id as well as on a bare type, because the type is the id's low two bits. Id 14
// is binary 1110, so bit 1 is set and the stream is unidirectional.
bool is_uni(uint64_t id_or_type) { return (id_or_type & 0x2) != 0; }

// Our own stream: its initiator bit names this endpoint.
bool is_local(const kvr_connection_t *conn, uint64_t id_or_type) {
    // Bit 0 is set for server-initiated streams: id 5 is local on a server and the peer's on a
    // client.
    return ((id_or_type & 0x1) != 0) == is_server(conn);
}

// Send limit (peer's initial_max_stream_data) and receive limit (ours) for
// a stream, by its type and side. The peer's values are whatever it told
// us, received or remembered; zero until then.
void initial_windows(kvr_connection_t *conn, kvr_stream_t *stream) {
    const kvr_trans_settings_t &l = conn->local_settings;
    uint64_t recv;
    if (is_uni(stream->stream_type)) {
        recv = l.max_stream_data_uni;
    } else if (is_local(conn, stream->stream_type)) {
        recv = l.max_stream_data_bidi_local;
    } else {
        recv = l.max_stream_data_bidi_remote;
    }
    // This call fills the send side; the lines after it set the receive side from our own
    // settings.
    kvr_stream_update_flow_ctl(stream);
    kvr_stream_flow_ctl_t &fc = stream->stream_flow_ctl;
    fc.fc_max_stream_data_can_recv = recv;
    // The limit keeps the full configured value, while the window used for later updates is
    // capped.
    fc.fc_stream_recv_window_size = std::min<uint64_t>(recv, KVR_MAX_STREAM_WINDOW);
}

// Turns a timestamp into a delay from stream creation. An event that did not happen (0), or one
// stamped before creation, gives 0 instead of wrapping around to a huge unsigned number.
kvr_usec_t delay_since(kvr_usec_t event, kvr_usec_t create) {
    return event == 0 || create == 0 || event < create ? 0 : event - create;
}

// Only the directions the stream has are examined: a bidirectional stream must have had its data
// acknowledged and the peer's data read. Streams that ended in a reset state do not count.
bool finished_normally(const kvr_stream_t *s) {
    const bool sent = s->stream_state_send == KVR_SEND_STREAM_ST_DATA_RECVD;
    const bool read = s->stream_state_recv == KVR_RECV_STREAM_ST_DATA_READ;
    if (kvr_stream_is_send_only(s)) {
        return sent;
    }
    if (kvr_stream_is_recv_only(s)) {
        return read;
    }
    return sent && read;
}

void stats_line(kvr_stream_t *s) {
    kvr_connection_t *conn = s->stream_conn;
    // Leaves before any formatting when the stats level is not logged, as this runs for each
    // destroyed stream.
    if (conn->log == nullptr || KVR_LOG_STATS > conn->log->log_level) {
        return;
    }
    const kvr_stream_times_stats_t &st = s->stream_stats;
    const kvr_usec_t c = st.create_time;
    char path_info[256];
    size_t n = 0;
    path_info[0] = '\0';
    for (const kvr_path_metrics_t &m : s->paths_info) {
        // UINT64_MAX marks an unused slot, as set at creation. An entry is started only while n is
        // below 192 of the 256 bytes.
        if (m.path_id == UINT64_MAX || n + 64 >= sizeof(path_info)) {
            continue;
        }
        const int w = snprintf(path_info + n, sizeof(path_info) - n, "#%llu-%llu-%llu-%llu-%llu",
                               static_cast<unsigned long long>(m.path_id),
                               static_cast<unsigned long long>(m.path_pkt_send_count),
                               static_cast<unsigned long long>(m.path_send_bytes),
                               static_cast<unsigned long long>(m.path_pkt_recv_count),
                               static_cast<unsigned long long>(m.path_recv_bytes));
        // snprintf returns the length it wanted, even when it cut the text short. A truncated
        // entry therefore pushes n to 256 or more, and the test above then skips the remaining
        // paths, so the offset is not used beyond the buffer.
        if (w > 0) {
            n += static_cast<size_t>(w);
        }
    }
    // Reported only if the final packet came after the recorded FEC receive time; otherwise the
    // subtraction would wrap.
    const kvr_usec_t fec_recv_delay = st.fec_recv_time != 0 && st.final_packet_time > st.fec_recv_time
                                          ? st.final_packet_time - st.fec_recv_time
                                          : 0;
    kvr_log(conn->log, KVR_LOG_STATS,
            "|err:0x%xi|close_msg:%s|enable_multipath:%d|send_state:%d|recv_state:%d|stream_id:%ui|stream_type:%d|"
            "send_bytes:%ui|read_bytes:%ui|recv_bytes:%ui|stream_len:%ui|create_time:%ui|wrt_delay:%ui|snd_delay:%ui|"
            "finwrt_delay:%ui|finsnd_delay:%ui|finrcv_delay:%ui|finread_delay:%ui|all_acked_delay:%ui|"
            "firstfinack_dely:%ui|close_delay:%ui|apprst_delay:%ui|rstsnd_delay:%ui|rstrcv_delay:%ui|%s|"
            "path_info:%s|fec_recv_delay:%lu|fec_send_rpr_cnt:%d|retrans:%d|",
            s->stream_err, s->stream_close_msg != nullptr ? s->stream_close_msg : "",
            static_cast<int>(conn->enable_multipath), static_cast<int>(s->stream_state_send),
            static_cast<int>(s->stream_state_recv), s->stream_id, static_cast<int>(s->stream_type),
            s->stream_send_offset, s->stream_data_in.next_read_offset, s->stream_data_in.merged_offset_end,
            s->stream_data_in.stream_length, c, delay_since(st.first_write_time, c), delay_since(st.first_snd_time, c),
            delay_since(st.local_fin_write_time, c), delay_since(st.local_fin_snd_time, c),
            delay_since(st.peer_fin_rcv_time, c), delay_since(st.peer_fin_read_time, c),
            delay_since(st.all_data_acked_time, c), delay_since(st.first_fin_ack_time, c),
            delay_since(st.close_time, c), delay_since(st.app_reset_time, c), delay_since(st.local_reset_time, c),
            delay_since(st.peer_reset_time, c), kvr_conn_addr_str(conn), static_cast<const char *>(path_info),
            static_cast<unsigned long>(fec_recv_delay), static_cast<int>(st.fec_send_rpr_cnt),
            static_cast<int>(st.retrans_pkt_cnt));
}

// The peer's streams hand their credit back as they go.
void return_stream_credit(kvr_connection_t *conn, kvr_stream_t *stream) {
    // A closing connection announces nothing more.
    if (is_local(conn, stream->stream_id) || conn->conn_state >= KVR_CONN_STATE_CLOSING) {
        return;
    }
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    const bool uni = is_uni(stream->stream_id);
    // The test keeps the count from dropping below zero. The matching increment is in
    // kvr_passive_create_stream, after the stream has been created successfully.
    if (!uni && conn->passive_bidi_stream_cnt > 0) {
        conn->passive_bidi_stream_cnt--;
    }
    // References, because the code below updates the connection's own counters for the direction
    // in question.
    uint64_t &wind = uni ? fc.fc_max_streams_uni_recv_wind : fc.fc_max_streams_bidi_recv_wind;
    uint64_t &can_recv = uni ? fc.fc_max_streams_uni_can_recv : fc.fc_max_streams_bidi_can_recv;
    const int64_t highest = uni ? conn->max_stream_id_uni_remote : conn->max_stream_id_bidi_remote;
    // A closed stream of the peer earns it one more, up to the protocol's ceiling. The window only
    // collects the credit; the peer learns of it when can_recv is raised.
    if (wind < KVR_MAX_STREAMS_LIMIT) {
        wind++;
    }
    // highest is a stream index, so highest + 1 is how many the peer has opened. The new limit is
    // announced here only when the old one is used up: with can_recv 100 and wind 130, highest 99
    // raises it to 130, while highest 98 leaves it alone.
    if (static_cast<uint64_t>(highest + 1) >= can_recv && wind > can_recv) {
        can_recv = wind;
        if (kvr_write_max_streams_to_packet(conn, can_recv, !uni) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_streams_to_packet error|");
        }
    }
}

}  // namespace

// Both this and the receive-only test need stream_conn and stream_type to be set, since the answer
// depends on which endpoint we are.
bool kvr_stream_is_send_only(const kvr_stream_t *stream) {
    return is_uni(stream->stream_type) && is_local(stream->stream_conn, stream->stream_type);
}

bool kvr_stream_is_recv_only(const kvr_stream_t *stream) {
    return is_uni(stream->stream_type) && !is_local(stream->stream_conn, stream->stream_type);
}

void kvr_stream_set_priority(kvr_stream_t *stream, kvr_stream_priority_t priority) {
    stream->stream_priority = priority;
}

void kvr_stream_set_multipath_usage(kvr_stream_t *stream, uint8_t schedule, uint8_t reinject) {
    stream->stream_mp_usage_schedule = schedule;
    stream->stream_mp_usage_reinject = reinject;
}

kvr_stream_t *kvr_find_stream_by_id(kvr_stream_id_t stream_id, kvr_id_hash_table_t *streams_hash) {
    // A connection without a stream table gives the same answer as an unknown id.
    if (streams_hash == nullptr) {
        return nullptr;
    }
    return static_cast<kvr_stream_t *>(kvr_id_hash_find(streams_hash, stream_id));
}

// Finds the stream a received frame names, opening it if the peer is its initiator. The result can
// be NULL without any connection error, for example for a late frame on a peer stream that was
// already destroyed, so callers must handle that.
kvr_stream_t *kvr_stream_of_frame(kvr_connection_t *conn, kvr_stream_id_t stream_id) {
    kvr_stream_t *s = kvr_find_stream_by_id(stream_id, conn->streams_hash);
    if (s != nullptr) {
        return s;
    }
    if (!is_local(conn, stream_id)) {
        return kvr_passive_create_stream(conn, stream_id, nullptr);
    }
    // One of our own streams cannot be opened by a frame from the peer, so a missing one is only
    // logged.
    kvr_log(conn->log, KVR_LOG_WARN, "|cannot find stream|stream_id:%ui|", stream_id);
    return nullptr;
}

// Checks the stream-count limits for both sides. A negative stream_id means a local open, judged
// by stream_type against the limit the peer gave us; otherwise the id is the peer's, judged
// against the limit we announced, and stream_type is ignored. Nothing is counted as opened here.
kvr_int_t kvr_stream_do_create_flow_ctl(kvr_connection_t *conn, int64_t stream_id, kvr_stream_type_t stream_type) {
    kvr_conn_flow_ctl_t &fc = conn->conn_flow_ctl;
    if (stream_id < 0) {
        const bool uni = is_uni(stream_type);
        // The cur_stream_id fields hold the next index to use, which is also the number opened so
        // far. With a limit of 3, indexes 0 to 2 pass and the fourth open fails.
        const uint64_t opened = uni ? conn->cur_stream_id_uni_local : conn->cur_stream_id_bidi_local;
        const uint64_t limit = uni ? fc.fc_max_streams_uni_can_send : fc.fc_max_streams_bidi_can_send;
        if (opened < limit) {
            return 0;
        }
        if (uni) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|exceed max_streams_uni_can_send:%ui|", limit);
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|exceed max_streams_bidi_can_send:%ui|", limit);
        }
        // Announced only where a 1-RTT packet can carry it, and once per
        // limit: an application retrying its open must not make a packet
        // each time.
        uint64_t &sent = uni ? fc.fc_streams_blocked_sent_uni : fc.fc_streams_blocked_sent_bidi;
        // The value kept is limit + 1, so that a blocked limit of 0 is stored as 1 and differs
        // from a field still at 0. When the peer raises the limit the comparison fails again and
        // the new limit can be announced once.
        if ((conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT) != 0 && sent != limit + 1) {
            if (kvr_write_streams_blocked_to_packet(conn, limit, !uni) != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_streams_blocked_to_packet error|");
            } else {
                // Recorded only after a successful write, so a failed one is tried again on the
                // next open.
                sent = limit + 1;
            }
        }
        // Only this open fails; no connection error is recorded, since running into the peer's
        // limit is an ordinary condition.
        return -KVR_EPROTO;
    }
    const uint64_t id = static_cast<uint64_t>(stream_id);
    const bool uni = is_uni(id);
    uint64_t &can_recv = uni ? fc.fc_max_streams_uni_can_recv : fc.fc_max_streams_bidi_can_recv;
    const uint64_t wind = uni ? fc.fc_max_streams_uni_recv_wind : fc.fc_max_streams_bidi_recv_wind;
    // Dropping the two type bits leaves the position among streams of the same kind: id 14 has
    // index 3.
    const uint64_t index = id >> 2;
    // can_recv is a count and index starts at 0, so an index equal to the limit is already one
    // stream too many.
    if (index >= can_recv) {
        if (uni) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|exceed max_streams_uni_can_recv|stream_id:%ui|can_recv:%ui|", index,
                    can_recv);
        } else {
            kvr_log(conn->log, KVR_LOG_ERROR, "|exceed max_streams_bidi_can_recv|stream_id:%ui|can_recv:%ui|", index,
                    can_recv);
        }
        return kvr_conn_record_peer_error(conn, TRA_STREAM_LIMIT_ERROR);
    }
    const uint64_t setting = uni ? conn->local_settings.max_streams_uni : conn->local_settings.max_streams_bidi;
    // Raises the limit early, when the peer comes within half the configured number of it. With
    // setting 100, can_recv 100 and wind 130, index 50 triggers the update and index 49 does not.
    // The saturating addition keeps a large setting from wrapping.
    if (kvr_add_sat(index, setting / 2) >= can_recv && wind > can_recv) {
        can_recv = wind;
        if (kvr_write_max_streams_to_packet(conn, can_recv, !uni) != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_write_max_streams_to_packet error|");
        }
    }
    return 0;
}

// Shared by local opens and streams the peer started. A negative stream_id asks for the next local
// id of stream_type; otherwise the id is used as given and the type is read from it. NULL means
// that no stream was left behind in any list or table.
kvr_stream_t *kvr_create_stream_with_conn(kvr_connection_t *conn, int64_t stream_id, kvr_stream_type_t stream_type,
                                          kvr_stream_settings_t *settings, void *user_data) {
    if (conn->conn_state >= KVR_CONN_STATE_CLOSING) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|conn closing, cannot create stream|type:%d|state:%d|flag:%s|",
                static_cast<int>(stream_type), static_cast<int>(conn->conn_state),
                kvr_conn_flag_2_str(conn, conn->conn_flag));
        return nullptr;
    }
    // A local stream carries this endpoint's initiator bit, whatever the caller asked.
    if (stream_id < 0 && !is_local(conn, stream_type)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|stream type of the peer|type:%d|", static_cast<int>(stream_type));
        return nullptr;
    }
    if (kvr_stream_do_create_flow_ctl(conn, stream_id, stream_type) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_stream_do_create_flow_ctl error|");
        return nullptr;
    }
    // Zeroed memory gives flags, offsets and times their starting values. List heads are the
    // exception: a zeroed head is not an empty list, so they are initialised one by one below.
    auto *stream = static_cast<kvr_stream_t *>(kvr_calloc(1, sizeof(kvr_stream_t)));
    if (stream == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_calloc error|");
        return nullptr;
    }
    stream->stream_conn = conn;
    kvr_init_list_head(&stream->write_stream_list);
    kvr_init_list_head(&stream->read_stream_list);
    kvr_init_list_head(&stream->closing_stream_list);
    kvr_init_list_head(&stream->stream_acked_ranges);
    kvr_init_list_head(&stream->stream_data_in.frames_tailq);
    kvr_init_list_head(&stream->stream_write_buff_list.write_buff_list);
    // Linked before the id is known to be unique, so the failure path further down has to unlink
    // it before freeing.
    kvr_list_add_tail(&stream->all_stream_list, &conn->conn_all_streams);
    stream->stream_encrypt_level = KVR_ENC_LEV_1RTT;
    stream->stream_if = conn->app_proto_cbs != nullptr ? &conn->app_proto_cbs->stream_cbs : nullptr;
    stream->user_data = user_data;
    stream->stream_stats.create_time = kvr_monotonic_timestamp();
    // Path id 0 is a real path, so a zeroed slot would look used; UINT64_MAX marks it as empty.
    for (kvr_path_metrics_t &m : stream->paths_info) {
        m.path_id = UINT64_MAX;
    }
    if (stream_id < 0) {
        uint64_t &next = is_uni(stream_type) ? conn->cur_stream_id_uni_local : conn->cur_stream_id_bidi_local;
        stream->stream_type = stream_type;
        // The index goes above the two type bits: next 2 with type 3 gives (2 << 2) | 3 = 11. The
        // counter moves only after the id is formed.
        stream->stream_id = (next << 2) | static_cast<uint64_t>(stream_type);
        next++;
    } else {
        stream->stream_id = static_cast<uint64_t>(stream_id);
        // The stream_type argument is not used for a peer's stream; the low bits of the id decide.
        stream->stream_type = static_cast<kvr_stream_type_t>(stream->stream_id & 0x3);
    }
    // Must follow the type assignment above, as the receive limit is chosen by type and initiator.
    initial_windows(conn, stream);

    // A duplicate id is refused before the insert. In either failure the stream is in the
    // connection's list only, so unlinking and freeing undo everything done to the object.
    if (kvr_find_stream_by_id(stream->stream_id, conn->streams_hash) != nullptr ||
        kvr_id_hash_add(conn->streams_hash, {stream->stream_id, stream}) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_id_hash_add error|");
        kvr_list_del_init(&stream->all_stream_list);
        kvr_free(stream);
        return nullptr;
    }
    // A local stream may have data to send straight away; one opened by the peer is not put up for
    // writing here.
    if (stream_id < 0) {
        kvr_stream_ready_to_write(stream);
    }
    // The rate is kept only for client bidirectional streams on connections with the feature
    // enabled. Otherwise it stays 0, which the first data write takes as no limit.
    if (settings != nullptr && conn->conn_settings.enable_stream_rate_limit && stream->stream_type == KVR_CLI_BID) {
        stream->recv_rate_bytes_per_sec = settings->recv_rate_bytes_per_sec;
    }
    // Comes last, so the application sees a stream that already has its id, its limits and its
    // place in the tables.
    if (stream->stream_if != nullptr && stream->stream_if->stream_create_notify != nullptr) {
        kvr_int_t ret;
        {
            // The inner block ends the callback scope as soon as the application returns, before
            // its result is handled.
            kvr_engine_callback_scope in_cb(conn->engine);
            ret = stream->stream_if->stream_create_notify(stream, stream->user_data);
        }
        if (ret != 0) {
            kvr_log(conn->log, KVR_LOG_ERROR, "|stream create notify error||stream_id:%ui", stream->stream_id);
            // A refused stream is not freed here and is still returned to the caller. The flag
            // makes kvr_destroy_stream skip the close notification for it.
            stream->stream_flag |= KVR_STREAM_FLAG_DISCARDED;
        }
    }
    return stream;
}

kvr_stream_t *kvr_passive_create_stream(kvr_connection_t *conn, kvr_stream_id_t stream_id, void *user_data) {
    // Checked before the highest index moves, which also bounds the loop below by the announced
    // limit. Creation repeats the check for the same id; that is harmless, because once the limit
    // has been raised to the window there is nothing more to announce.
    if (kvr_stream_do_create_flow_ctl(conn, static_cast<int64_t>(stream_id), KVR_CLI_BID) != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_stream_do_create_flow_ctl error|");
        return nullptr;
    }
    const bool uni = is_uni(stream_id);
    int64_t &highest = uni ? conn->max_stream_id_uni_remote : conn->max_stream_id_bidi_remote;
    const auto index = static_cast<int64_t>(stream_id >> 2);
    // The id was opened earlier, perhaps only implicitly by a higher one. If it is still in the
    // passive table no object was destroyed for it and it can be created now; if it is gone, the
    // stream has ended and must not come back to life.
    if (index <= highest) {
        if (kvr_id_hash_find(conn->passive_streams_hash, stream_id) == nullptr) {
            kvr_log(conn->log, KVR_LOG_DEBUG, "|stream already closed|stream_id:%ui|", stream_id);
            return nullptr;
        }
    } else {
        // Every lower stream of the kind is open from now on (RFC 9000 3.2).
        const uint64_t low_bits = stream_id & 0x3;
        // With highest 1 and stream id 16 (index 4), this adds ids 8, 12 and 16. Only the presence
        // of an entry matters, so the connection pointer serves as a value that is not NULL.
        for (int64_t i = highest + 1; i <= index; i++) {
            const uint64_t id = (static_cast<uint64_t>(i) << 2) | low_bits;
            if (kvr_id_hash_add(conn->passive_streams_hash, {id, conn}) != 0) {
                kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_id_hash_add error|stream_id:%ui|", id);
                kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
            }
        }
        // Moved after the loop, which needs the old value as its starting point.
        highest = index;
    }
    // KVR_CLI_BID only fills the argument; the real type comes from the id.
    kvr_stream_t *stream =
        kvr_create_stream_with_conn(conn, static_cast<int64_t>(stream_id), KVR_CLI_BID, nullptr, user_data);
    // The id has already been entered as opened, so failing to build its stream is recorded as an
    // internal error on the connection.
    if (stream == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_create_stream_with_conn error|stream_id:%ui|", stream_id);
        kvr_conn_record_error(conn, TRA_INTERNAL_ERROR);
        return nullptr;
    }
    if (stream->stream_type == KVR_SVR_BID) {
        conn->svr_bidi_streams++;
    } else if (stream->stream_type == KVR_CLI_BID) {
        conn->cli_bidi_streams++;
    }
    // Counts the peer's bidirectional streams now open and their highest number at one time;
    // destruction lowers the first but not the second.
    if (!uni) {
        conn->passive_bidi_stream_cnt++;
        conn->passive_bidi_stream_max = std::max(conn->passive_bidi_stream_max, conn->passive_bidi_stream_cnt);
    }
    return stream;
}

// Ends a stream for good: the pointer is invalid on return. The order matters, as counters and the
// close callback need the stream intact, buffers and table entries go next, and credit and
// statistics still read its fields just before the free.
void kvr_destroy_stream(kvr_stream_t *stream) {
    kvr_connection_t *conn = stream->stream_conn;
    kvr_log(conn->log, KVR_LOG_DEBUG, "|send_state:%d|recv_state:%d|stream_id:%ui|stream_type:%d|",
            static_cast<int>(stream->stream_state_send), static_cast<int>(stream->stream_state_recv),
            stream->stream_id, static_cast<int>(stream->stream_type));
    // Judged first, while the send and receive states are still those the stream ended with.
    if (finished_normally(stream)) {
        conn->finished_streams++;
    }
    // A state string captured earlier is kept; it is filled in here only if still empty.
    if (stream->end_trans_state[0] == '\0') {
        kvr_conn_encode_transport_state(conn, stream->end_trans_state, sizeof(stream->end_trans_state));
    }
    // Counts streams that had more retransmitted packets than FEC repair packets sent.
    if (stream->stream_stats.fec_send_rpr_cnt < stream->stream_stats.retrans_pkt_cnt) {
        conn->burst_loss_cnt++;
    }
    // Skipped for a stream whose creation the application refused. The callback runs before
    // anything is unlinked or freed, so it can still look the stream up and read from it, but it
    // must not keep the pointer.
    if ((stream->stream_flag & KVR_STREAM_FLAG_DISCARDED) == 0 && stream->stream_if != nullptr &&
        stream->stream_if->stream_close_notify != nullptr) {
        kvr_engine_callback_scope in_cb(conn->engine);
        stream->stream_if->stream_close_notify(stream, stream->user_data);
    }
    kvr_list_del_init(&stream->all_stream_list);
    kvr_destroy_frame_list(&stream->stream_data_in.frames_tailq);
    kvr_destroy_write_buff_list(&stream->stream_write_buff_list.write_buff_list);
    kvr_list_head_t *pos, *next;
    // The safe form of the loop saves the next entry first, because the current one is freed in
    // the body.
    kvr_list_for_each_safe(pos, next, &stream->stream_acked_ranges) {
        kvr_list_del_init(pos);
        kvr_free(kvr_list_entry(pos, kvr_stream_ack_range_t, list));
    }
    const int del = kvr_id_hash_delete_with_value(conn->streams_hash, stream->stream_id, stream);
    if (del != 0) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|delete stream error|conn:%p|stream_id:%ui|ret:%d|",
                static_cast<void *>(conn), stream->stream_id, del);
    }
    // From here on a late frame for this id finds an index not above the highest and no entry, and
    // is treated as belonging to a closed stream. A local stream has no entry here, so the result
    // is not checked.
    if (conn->passive_streams_hash != nullptr) {
        kvr_id_hash_delete(conn->passive_streams_hash, stream->stream_id);
    }
    kvr_stream_shutdown_write(stream);
    kvr_stream_shutdown_read(stream);
    if (!kvr_list_empty(&stream->closing_stream_list)) {
        kvr_list_del_init(&stream->closing_stream_list);
    }
    stream->stream_flag |= KVR_STREAM_FLAG_CLOSED;
    // Uses the stream's id and may write a frame announcing a higher stream limit, so it must come
    // before the free.
    return_stream_credit(conn, stream);
    stats_line(stream);
    kvr_free(stream);
}

// ---- public object calls ----

kvr_stream_t *kvr_stream_create(kvr_engine_t *engine, const kvr_cid_t *cid, kvr_stream_settings_t *settings,
                                void *user_data) {
    kvr_connection_t *conn = kvr_engine_find_conn(engine, cid);
    if (conn == nullptr) {
        return nullptr;
    }
    // The call opens a client's stream; a server has none to open.
    if (is_server(conn)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_stream_create on a server|");
        return nullptr;
    }
    // The -1 asks for the next free client bidirectional id; settings can carry a receive rate for
    // the stream.
    kvr_stream_t *stream = kvr_create_stream_with_conn(conn, -1, KVR_CLI_BID, settings, user_data);
    if (stream == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_create_stream_with_conn error|");
        return nullptr;
    }
    conn->cli_bidi_streams++;
    return stream;
}

kvr_stream_t *kvr_stream_create_with_direction(kvr_connection_t *conn, kvr_stream_direction_t dir, void *user_data) {
    // Other direction values are refused because, once shifted, they would set bits above the two
    // that make up a type.
    if (conn == nullptr || (dir != KVR_STREAM_BIDI && dir != KVR_STREAM_UNI)) {
        return nullptr;
    }
    // Direction becomes bit 1 and the initiator bit 0, so a unidirectional stream on a server has
    // type (1 << 1) | 1 = 3. The initiator bit comes from our role, which satisfies the locality
    // check in kvr_create_stream_with_conn.
    const auto type = static_cast<kvr_stream_type_t>((static_cast<int>(dir) << 1) | (is_server(conn) ? 1 : 0));
    kvr_stream_t *stream = kvr_create_stream_with_conn(conn, -1, type, nullptr, user_data);
    if (stream == nullptr) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|kvr_create_stream_with_conn error|");
    }
    return stream;
}

kvr_stream_direction_t kvr_stream_get_direction(kvr_stream_t *stream) {
    // Reads bit 1 of the id, the reverse of the shift used at creation: id 7 gives 1,
    // unidirectional.
    return static_cast<kvr_stream_direction_t>((stream->stream_id >> 1) & 1);
}

kvr_stream_id_t kvr_stream_id(kvr_stream_t *stream) { return stream->stream_id; }

// Replaces the pointer given at creation; the close notification receives whichever was set last.
void kvr_stream_set_user_data(kvr_stream_t *stream, void *user_data) { stream->user_data = user_data; }

void *kvr_get_conn_user_data_by_stream(kvr_stream_t *stream) { return stream->stream_conn->user_data; }

// Returns the connection's proto_data, which is a separate pointer from the user_data returned by
// the call above.
void *kvr_get_conn_alp_user_data_by_stream(kvr_stream_t *stream) { return stream->stream_conn->proto_data; }
