/*
 * Builds and parses acknowledgement frames in three kinds: plain, with a path ID, and extended
 * with receive timestamps. The generators all go through gen_ack, and the parsers share
 * parse_ack_head before each reads its own tail. Packet numbers run from the largest downwards, as
 * gaps and lengths relative to the range before, so both sides must walk them in that order.
 * Counts precede the data they describe, so the writer reserves a byte and fills it in afterwards.
 * The parsers check each step before subtracting, because the numbers come from the peer.
 */
#include "src/transport/wire/kvr_frame_codec_util.h"

using namespace kvr_frame_codec_util;

// ACK frames.

namespace {

// Selects the head and the tail around the common ranges: mp adds a path ID after the type, ext
// adds a features byte and perhaps timestamps after the ranges, and plain may end in ECN counts.
enum class ack_kind { plain, mp, ext };

// The receive-timestamp section of ACK_EXT, behind the features byte.
void write_ack_timestamps(const kvr_frame_ctx_t *conn, frame_writer &w, kvr_packet_number_t largest,
                          kvr_recv_timestamps_info_t *ts) {
    unsigned char *range_count_p = w.reserve_byte();
    if (range_count_p == nullptr) {
        return;
    }
    uint32_t range_count = 0;
    const uint32_t len = kvr_recv_timestamps_info_length(ts);
    const uint64_t budget = conn->max_receive_timestamps_per_ack;
    const uint64_t exp = conn->receive_timestamps_exponent;
    kvr_packet_number_t pn;
    kvr_usec_t t;
    // Starts at the last entry of the record, the newest, and works back. If one of these
    // conditions fails, the section is just a range count of 0. pn must not exceed largest, or the
    // unsigned gap below would wrap.
    if (len != 0 && budget != 0 && kvr_recv_timestamps_info_fetch(ts, len - 1, &pn, &t) && pn <= largest) {
        const uint64_t gap = largest - pn;
        // The first delta counts from the creation of the connection, in milliseconds shifted down
        // by the exponent: 250000 microseconds with an exponent of 1 become 250 and then 125.
        // Later deltas count back from the packet before.
        uint64_t delta = kvr_shr_sat(kvr_sub_sat(t, conn->create_time) / 1000, exp);
        // The 1 is the delta-count byte. Room is checked for the whole entry at once, so no range
        // is left half written.
        if (kvr_put_varint_len(gap) + 1 + kvr_put_varint_len(delta) <= w.room()) {
            w.vint(gap);
            unsigned char *count_p = w.reserve_byte();
            w.vint(delta);
            uint32_t count = 1;
            // Charged against the per-ACK budget: each further timestamp costs 1, and one that
            // opens a new range costs 2.
            uint64_t used = 1;
            range_count = 1;
            kvr_packet_number_t prev_pn = pn;
            kvr_usec_t prev_t = t;
            // The first pass uses index len - 2 and the last index 0. With a single entry the body
            // never runs.
            for (uint32_t i = len - 1; i-- > 0;) {
                // Numbers must fall strictly. A duplicate or an entry out of order ends the
                // section, since prev_pn - pn would otherwise be zero or wrap.
                if (!kvr_recv_timestamps_info_fetch(ts, i, &pn, &t) || pn >= prev_pn) {
                    break;
                }
                // Saturates to 0 when the packet with the lower number arrived later than its
                // successor.
                delta = kvr_shr_sat(kvr_sub_sat(prev_t, t) / 1000, exp);
                if (pn + 1 == prev_pn) {
                    if (used + 1 > budget || kvr_put_varint_len(delta) > w.room()) {
                        break;
                    }
                    w.vint(delta);
                    count++;
                    used += 1;
                } else {
                    // A hole in the numbers closes the current range and opens another. The gap is
                    // the plain difference, without the 2 taken off in ACK ranges: packets 10, 9
                    // and 7 give a range of two and then a gap of 2 with a range of one.
                    const uint64_t g = prev_pn - pn;
                    if (used + 2 > budget || kvr_put_varint_len(g) + 1 + kvr_put_varint_len(delta) > w.room()) {
                        break;
                    }
                    *count_p = static_cast<unsigned char>(count);
                    w.vint(g);
                    // From here on the count byte belongs to the new range; the one before has
                    // just received its final count.
                    count_p = w.reserve_byte();
                    w.vint(delta);
                    count = 1;
                    range_count++;
                    used += 2;
                }
                prev_pn = pn;
                prev_t = t;
            }
            *count_p = static_cast<unsigned char>(count);
        }
    }
    *range_count_p = static_cast<unsigned char>(range_count);
    kvr_log(conn->log, KVR_LOG_DEBUG, "|ts_info_len:%ud|range_count:%ud|", len, range_count);
}

// Builds any of the three kinds. has_gap, largest_ack and the packet's frame type bits are set
// only once the writer reports success; on a negative return the caller must not read the two
// outputs.
int gen_ack(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, ack_kind kind, uint64_t path_id, kvr_usec_t now,
            uint64_t ack_delay_exponent, const kvr_recv_record_t *rr, kvr_usec_t largest_pkt_recv_time,
            int *has_gap, kvr_packet_number_t *largest_ack, kvr_recv_timestamps_info_t *ts) {
    if (kind == ack_kind::mp && conn->multipath_version < KVR_MULTIPATH_10) {
        return -KVR_EMP_INVALID_MP_VERTION;
    }
    // There must be a first range to describe: on an empty list head->next would be the head
    // itself, not a range.
    if (kvr_recv_record_empty(rr)) {
        kvr_log(conn->log, KVR_LOG_ERROR, "|recv_record empty|");
        return -KVR_ENULLPTR;
    }
    const kvr_list_head_t *head = &rr->list_head;
    // The list runs from the highest range down, so its first entry holds the largest packet
    // number.
    const kvr_pktno_range_t *top = kvr_recv_record_range(head->next);
    const kvr_packet_number_t largest = top->high;
    const uint64_t first_range = top->high - top->low;
    // Scaled down by the exponent, which the receiver shifts back: 8000 microseconds with an
    // exponent of 3 are sent as 1000. A clock reading before the arrival time gives 0.
    uint64_t ack_delay = kvr_shr_sat(kvr_sub_sat(now, largest_pkt_recv_time), ack_delay_exponent);
    if (kind == ack_kind::mp && po->po_pkt.pkt_pns != KVR_PNS_APP_DATA) {
        ack_delay = 0;
    }
    kvr_log(conn->log, KVR_LOG_DEBUG, "|largest_recv:%ui|ack_delay:%ui|first_ack_range:%ud|largest_pkt_recv_time:%ui|",
            largest, ack_delay, static_cast<uint32_t>(first_range), largest_pkt_recv_time);

    size_t room = kvr_get_po_remained_size_with_ack_spc(po);
    frame_writer w(po, room);
    switch (kind) {
        case ack_kind::plain:
            // The ECN type promises three counts after the ranges. The same condition decides on
            // them further down, and the two must agree.
            w.u8(conn->simulate_ecn ? KVR_FT_ACK_ECN : KVR_FT_ACK);
            break;
        case ack_kind::mp:
            w.vint_n(KVR_FT_ACK_MP, 4).vint(path_id);
            break;
        case ack_kind::ext:
            w.vint_n(KVR_FT_ACK_EXT, 2);
            break;
    }
    w.vint(largest).vint(ack_delay);
    // A single byte holds a varint only up to 63, so the loop's cap on further ranges must not go
    // beyond that.
    unsigned char *count_p = w.reserve_byte();
    w.vint(first_range);
    const uint32_t ts_estimate = kind == ack_kind::ext ? kvr_recv_timestamps_info_need_bytes_estimate(ts) : 0;
    if (!w.ok()) {
        return w.result();
    }
    // Asks for the features byte and the estimated timestamps before any further range is written.
    // The ranges then use up room as well, which is why it is checked again after them.
    if (kind == ack_kind::ext && w.room() < 1 + size_t{ts_estimate}) {
        return -KVR_ENOBUF;
    }

    uint32_t further = 0;
    uint64_t prev_low = top->low;
    // Starts at the second entry, as the first is already described by largest and first_range.
    for (const kvr_list_head_t *link = head->next->next;
         link != head && further < KVR_MAX_ACK_RANGE_CNT - 1; link = link->next) {
        const kvr_pktno_range_t *range = kvr_recv_record_range(link);
        kvr_log(conn->log, KVR_LOG_DEBUG, "|high:%ui|low:%ui|pkt_pns:%d|", range->high, range->low,
                static_cast<int>(po->po_pkt.pkt_pns));
        // The gap is one less than the number of missing packets. After 10 to 12, the range 5 to 7
        // gives gap 10 - 7 - 2 = 1 and length 2, with 8 and 9 missing. Ranges in the record must
        // have at least one packet between them, or the subtraction would wrap.
        w.vint(prev_low - range->high - 2).vint(range->high - range->low);
        if (!w.ok()) {
            return w.result();
        }
        prev_low = range->low;
        further++;
    }
    *count_p = static_cast<unsigned char>(further);

    if (kind == ack_kind::plain && conn->simulate_ecn) {
        w.u8(0).u8(0).u8(0);
    } else if (kind == ack_kind::ext) {
        unsigned char *features_p = w.reserve_byte();
        if (features_p == nullptr) {
            return -KVR_ENOBUF;
        }
        if (w.room() < ts_estimate) {
            // No room for the timestamps: the record keeps them for a fresh packet.
            *features_p = 0;
            if (ts != nullptr) {
                ts->nobuf_for_ts_in_last_ext_ack = 1;
            }
        } else {
            *features_p = 0x02;
            // Bit 0x02 in the features byte announces this section, and kvr_parse_ack_ext_frame
            // tests the same bit before reading it.
            write_ack_timestamps(conn, w, largest, ts);
            if (ts != nullptr) {
                // Cleared after a single report, including entries that the budget left out, so
                // they are not offered again in the next ACK.
                kvr_recv_timestamps_info_clear(ts);
                ts->nobuf_for_ts_in_last_ext_ack = 0;
            }
        }
    }
    const int ret = w.result();
    if (ret < 0) {
        return ret;
    }
    *has_gap = further > 0 ? 1 : 0;
    *largest_ack = largest;
    // The extended kind is recorded as an ordinary ACK; only the path kind has a bit of its own.
    po->po_frame_types |= kvr_frame_bit(kind == ack_kind::mp ? KVR_FRAME_ACK_MP : KVR_FRAME_ACK);
    return ret;
}

// Largest, delay, range count, first range and the further ranges.
int parse_ack_ranges(kvr_reader &r, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info) {
    uint64_t largest, delay, count, first;
    if (!read_varints(r, largest, delay, count, first)) {
        return refuse(conn, fault::truncated);
    }
    // The lowest number of the range is largest - first, which must not fall below 0.
    if (first > largest) {
        kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK range|largest_acked:%ui|first_ack_range:%ui|", largest,
                first);
        return refuse(conn, fault::malformed);
    }
    // Undoes the sender's scaling with the exponent the peer announced: 1000 with an exponent of 3
    // is 8000 again. An oversized delay is capped, not wrapped.
    ack_info->ack_delay = kvr_shl_sat(delay, conn->peer_ack_delay_exponent);
    ack_info->largest_acked = largest;
    // Both ends are inclusive and the newest range comes first: largest 12 with a first range of 2
    // gives 10 to 12.
    ack_info->ranges[0] = {largest - first, largest};
    uint32_t n = 1;
    if (count >= KVR_MAX_ACK_RANGE_CNT) {
        kvr_log(log_of(conn), KVR_LOG_WARN, "|ACK range exceed KVR_MAX_ACK_RANGE_CNT|");
    }
    uint64_t prev_low = largest - first;
    // Every range is read and checked; those beyond the 64th are not kept.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t gap, len;
        if (!read_varints(r, gap, len)) {
            return refuse(conn, fault::truncated);
        }
        // Mirrors the writer: from a low of 10, gap 1 gives a high of 7, and length 2 gives a low
        // of 5. A varint stays below 2^62, so gap + 2 cannot overflow.
        if (prev_low < gap + 2) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK gap|previous_low:%ui|gap:%ui|", prev_low, gap);
            return refuse(conn, fault::malformed);
        }
        const uint64_t high = prev_low - gap - 2;
        if (len > high) {
            kvr_log(log_of(conn), KVR_LOG_ERROR, "|invalid ACK range|range_high:%ui|range:%ui|", high, len);
            return refuse(conn, fault::malformed);
        }
        const uint64_t low = high - len;
        // Keeps the index inside the array. The ranges dropped are the oldest, as they come last.
        if (n < KVR_MAX_ACK_RANGE_CNT) {
            ack_info->ranges[n++] = {low, high};
        }
        // Moved on for dropped ranges too, because the next gap is counted from here.
        prev_low = low;
    }
    ack_info->n_ranges = n;
    return 0;
}

// The type (and, for ACK_MP, the path ID), then the ranges.
int parse_ack_head(kvr_reader &r, const kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info,
                   bool with_path, uint64_t &type) {
    // Stays 0 for the kinds that carry no path ID, and is stored as path 0.
    uint64_t pid = 0;
    if (!r.varint(type) || (with_path && !r.varint(pid))) {
        return refuse(conn, fault::truncated);
    }
    ack_info->pns = pi->pi_pkt.pkt_pns;
    ack_info->path_id = pid;
    return parse_ack_ranges(r, conn, ack_info);
}

// The values are thrown away. They are read only to move past them, so that the reader ends where
// the frame ends.
bool skip_ecn_counts(kvr_reader &r) {
    uint64_t c;
    return r.varint(c) && r.varint(c) && r.varint(c);
}

}  // namespace

// has_gap becomes 1 when the frame describes more than one range, that is, when packets are
// missing below the largest.
int kvr_gen_ack_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, kvr_usec_t now, uint64_t ack_delay_exponent,
                      const kvr_recv_record_t *recv_record, kvr_usec_t largest_pkt_recv_time, int *has_gap,
                      kvr_packet_number_t *largest_ack) {
    return gen_ack(conn, po, ack_kind::plain, 0, now, ack_delay_exponent, recv_record, largest_pkt_recv_time, has_gap,
                   largest_ack, nullptr);
}

int kvr_gen_ack_mp_frame(kvr_frame_ctx_t *conn, uint64_t path_id, kvr_packet_out_t *po, kvr_usec_t now,
                         uint64_t ack_delay_exponent, const kvr_recv_record_t *recv_record,
                         kvr_usec_t largest_pkt_recv_time, int *has_gap, kvr_packet_number_t *largest_ack) {
    return gen_ack(conn, po, ack_kind::mp, path_id, now, ack_delay_exponent, recv_record, largest_pkt_recv_time,
                   has_gap, largest_ack, nullptr);
}

// The call changes recv_ts_info: it is emptied after the timestamp section is written, or gets its
// nobuf flag set when there was no room for one.
int kvr_gen_ack_ext_frame(kvr_frame_ctx_t *conn, kvr_packet_out_t *po, kvr_usec_t now, uint64_t ack_delay_exponent,
                          const kvr_recv_record_t *recv_record, kvr_usec_t largest_pkt_recv_time, int *has_gap,
                          kvr_packet_number_t *largest_ack, kvr_recv_timestamps_info_t *recv_ts_info) {
    return gen_ack(conn, po, ack_kind::ext, 0, now, ack_delay_exponent, recv_record, largest_pkt_recv_time, has_gap,
                   largest_ack, recv_ts_info);
}

int kvr_parse_ack_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type;
    const int ret = parse_ack_head(r, pi, conn, ack_info, false, type);
    if (ret != 0) {
        return ret;
    }
    // One parser serves both types, so the type just read decides whether counts follow.
    if (type == KVR_FT_ACK_ECN) {
        if (!skip_ecn_counts(r)) {
            return refuse(conn, fault::truncated);
        }
        kvr_log(log_of(conn), KVR_LOG_DEBUG, "|ACK_ECN frame ECN counts consumed|");
    }
    return finish_parse(pi, r, KVR_FRAME_ACK);
}

int kvr_parse_ack_mp_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, uint64_t *path_id, kvr_ack_info_t *ack_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type;
    const int ret = parse_ack_head(r, pi, conn, ack_info, true, type);
    if (ret != 0) {
        return ret;
    }
    if (type == KVR_FT_ACK_MP_ECN && !skip_ecn_counts(r)) {
        return refuse(conn, fault::truncated);
    }
    *path_id = ack_info->path_id;
    return finish_parse(pi, r, KVR_FRAME_ACK_MP);
}

int kvr_parse_ack_ext_frame(kvr_packet_in_t *pi, kvr_frame_ctx_t *conn, kvr_ack_info_t *ack_info,
                            kvr_ack_timestamp_info_t *ack_ts_info) {
    kvr_reader r = kvr_packet_in_reader(pi);
    uint64_t type, features;
    const int ret = parse_ack_head(r, pi, conn, ack_info, false, type);
    if (ret != 0) {
        return ret;
    }
    // Set before anything can end the parse early, so a frame without timestamps leaves a valid
    // empty report.
    ack_ts_info->report_num = 0;
    if (!r.varint(features)) {
        return refuse(conn, fault::truncated);
    }
    if ((features & 0x02) == 0) {
        return finish_parse(pi, r, KVR_FRAME_ACK);
    }

    uint64_t range_count;
    if (!r.varint(range_count)) {
        return refuse(conn, fault::truncated);
    }
    if (range_count >= KVR_MAX_ACK_TIMESTAMPS) {
        return refuse(conn, fault::bad_timestamps);
    }
    const uint64_t exp = conn->receive_timestamps_exponent;
    // The smaller of the agreed number and the fixed maximum. The check before each store uses it
    // to bound the index.
    const uint64_t limit = conn->max_receive_timestamps_per_ack < KVR_MAX_ACK_TIMESTAMPS
                               ? conn->max_receive_timestamps_per_ack
                               : KVR_MAX_ACK_TIMESTAMPS;
    uint32_t report_num = 0;
    kvr_packet_number_t pn = 0;
    kvr_usec_t ts_ms = 0;
    // Numbers and times come from the peer: a step below zero or a shift that
    // loses bits is an abnormal value, never a wrap.
    for (uint64_t i = 0; i < range_count; i++) {
        uint64_t gap, delta_count;
        if (!read_varints(r, gap, delta_count)) {
            return refuse(conn, fault::truncated);
        }
        if (delta_count >= KVR_MAX_ACK_TIMESTAMPS) {
            return refuse(conn, fault::bad_timestamps);
        }
        // The writer here never opens a range without a timestamp. An empty one drops the packet
        // with a plain return and does not go through refuse.
        if (delta_count == 0) {
            return -KVR_EIGNORE_PKT;
        }
        for (uint64_t j = 0; j < delta_count; j++) {
            uint64_t delta, step;
            if (!r.varint(delta)) {
                return refuse(conn, fault::truncated);
            }
            if (!kvr_shl_checked(delta, exp, &step)) {
                return refuse(conn, fault::bad_timestamps);
            }
            // Only the very first timestamp is absolute. With the connection created at 1000 ms,
            // delta 125 and an exponent of 1, the step is 250 and the time is 1250 ms. The ones
            // after it step back from there.
            if (i == 0 && j == 0) {
                const uint64_t base = conn->create_time / 1000;
                if (gap > ack_info->largest_acked || !kvr_add_checked(base, step, &ts_ms)) {
                    return refuse(conn, fault::bad_timestamps);
                }
                pn = ack_info->largest_acked - gap;
            } else {
                // The first entry of a later range goes back by the gap, the others by one: from
                // packet 9, a gap of 2 with two deltas yields 7 and 6.
                const uint64_t back = j == 0 ? gap : 1;
                if (back > pn || step > ts_ms) {
                    return refuse(conn, fault::bad_timestamps);
                }
                pn -= back;
                ts_ms -= step;
            }
            // Too many timestamps fail the whole frame; the list is not quietly cut short.
            if (report_num >= limit) {
                return refuse(conn, fault::bad_timestamps);
            }
            ack_ts_info->pkt_nums[report_num] = pn;
            ack_ts_info->recv_ts[report_num] = ts_ms;
            report_num++;
            // Kept up to date entry by entry, so a frame refused later leaves the earlier entries
            // visible. The caller has to look at the return value first.
            ack_ts_info->report_num = report_num;
        }
    }
    kvr_log(log_of(conn), KVR_LOG_DEBUG, "|report_num:%d|", report_num);
    return finish_parse(pi, r, KVR_FRAME_ACK);
}
