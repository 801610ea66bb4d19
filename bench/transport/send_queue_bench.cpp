// A million STREAM packets built, sent and acknowledged through the send
// queue: after the first round fills the free list, no packet may cost a
// heap allocation.
#include <benchmark/benchmark.h>

#include "src/common/kvr_malloc.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/support/send_queue_model.h"

namespace {

constexpr int kInFlight = 64;  // packets between build and acknowledgement

struct StreamSender {
    StreamSender() {
        kvr_connection_t *c = conn.conn();
        c->dcid_set.current_dcid.cid_len = 8;
        c->conn_state = KVR_CONN_STATE_ESTABED;
    }

    // Builds one STREAM packet, sends it and acknowledges the oldest one
    // once kInFlight are out.
    void step() {
        kvr_send_queue_t *q = conn.q();
        kvr_packet_out_t *po = kvr_send_queue_get_packet_out_for_stream(q, 50, KVR_PTYPE_SHORT_HEADER, &stream);
        kvr_write_packet_header(conn.conn(), po);
        size_t written = 0;
        const int n = kvr_gen_stream_frame(po, 4, offset, false, data, sizeof data, &written);
        po->po_used_size += static_cast<uint32_t>(n);
        offset += written;
        kvr_send_queue_remove_send(&po->po_list);
        kvr_send_queue_insert_unacked(po, &q->sndq_unacked_packets[KVR_PNS_APP_DATA], q);
        if (q->sndq_packets_in_unacked_list > kInFlight) {
            kvr_packet_out_t *oldest =
                kvr_list_entry(q->sndq_unacked_packets[KVR_PNS_APP_DATA].next, kvr_packet_out_t, po_list);
            kvr_send_queue_maybe_remove_unacked(oldest, q, nullptr);
        }
    }

    kvr_test::SendQueueConn conn{1200};
    uint64_t offset = 0;
    const kvr_stream_t stream = kvr_test::make_stream(4);
    unsigned char data[1400] = {};
};

void BM_SendQueueStreamPackets(benchmark::State &state) {
    StreamSender s;
    for (int i = 0; i < 2 * kInFlight; i++) {
        s.step();  // warm-up: the free list now holds every record needed
    }
    kvr_test_alloc_fail_at(0);  // restarts the allocation count
    for (auto _ : state) {
        s.step();
    }
    const unsigned long allocs = kvr_test_alloc_count();
    state.counters["heap_allocs"] = static_cast<double>(allocs);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(s.offset));
    if (allocs != 0) {
        state.SkipWithError("packets allocated after warm-up");
    }
}
BENCHMARK(BM_SendQueueStreamPackets)->Iterations(1000000);

}  // namespace
