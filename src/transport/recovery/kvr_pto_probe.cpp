#include "src/transport/conn/kvr_conn.h"
#include "src/transport/path/kvr_path.h"

// Probe packets are built by the send path, which does not exist yet: the
// request is logged and nothing is sent, so no reinjection replaced a probe.
bool kvr_path_send_one_or_two_ack_elicit_pkts(kvr_path_ctx_t *path, kvr_pkt_num_space_t pns) {
    kvr_log(path->parent_conn->log, KVR_LOG_DEBUG, "|send two ack-eliciting pkts|path:%ui|pns:%d|", path->path_id,
            static_cast<int>(pns));
    return false;
}
