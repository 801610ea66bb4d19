// The few path-buffer operations the send queue relies on, in their plain
// form until paths bring theirs; those replace this file.
#include <kavri/kavri.h>

#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_path.h"
#include "src/transport/kvr_send_ctl.h"
#include "src/transport/kvr_send_queue.h"

void kvr_path_send_buffer_append(kvr_path_ctx_t *path, kvr_packet_out_t *po, kvr_list_head_t *head) {
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    kvr_list_add_tail(&po->po_list, head);
    po->po_path_id = path->path_id;
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) == 0) {
        po->po_flag |= KVR_POF_IN_PATH_BUF_LIST;
        po->po_cc_size = po->po_used_size;
        if (kvr_frame_types_ack_eliciting(po->po_frame_types)) {
            path->path_schedule_bytes += po->po_cc_size;
        }
    }
}

void kvr_path_send_buffer_remove(kvr_path_ctx_t *path, kvr_packet_out_t *po) {
    if (kvr_list_linked(&po->po_list)) {
        kvr_list_del_init(&po->po_list);
    }
    if ((po->po_flag & KVR_POF_IN_PATH_BUF_LIST) != 0) {
        po->po_flag &= ~KVR_POF_IN_PATH_BUF_LIST;
        if (kvr_frame_types_ack_eliciting(po->po_frame_types)) {
            path->path_schedule_bytes =
                path->path_schedule_bytes > po->po_cc_size ? path->path_schedule_bytes - po->po_cc_size : 0;
        }
    }
}

void kvr_path_schedule_buf_pre_destroy(kvr_send_queue_t *send_queue, kvr_path_ctx_t *path) {
    for (kvr_list_head_t &buf : path->path_schedule_buf) {
        kvr_send_queue_pre_destroy_packets_list(send_queue, &buf);
    }
    path->path_schedule_bytes = 0;
}
