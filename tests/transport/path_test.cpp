/*
 * Builds a connection's path list and checks the initial path it yields: id 0, linked but empty
 * buffers, and lookup by id that returns this path or null. The shared fixture supplies the pool
 * and the list head, which have to be ready before kvr_conn_init_paths_list runs.
 */
#include "src/transport/kvr_path.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/common/kvr_memory_pool.h"
#include "src/transport/kvr_multipath.h"

namespace {

struct conn_with_pool {
    std::unique_ptr<kvr_connection_t> conn = std::make_unique<kvr_connection_t>();

    conn_with_pool() {
        conn->conn_pool = kvr_create_pool(4096);
        kvr_init_list_head(&conn->conn_paths_list);
    }
    // The paths are torn down while the pool still exists; the connection itself goes last, when
    // its unique_ptr member is destroyed.
    ~conn_with_pool() {
        kvr_conn_destroy_paths_list(conn.get());
        kvr_destroy_pool(conn->conn_pool);
    }
};

// The initial path comes with linked, empty buffers, so the scheduler, the
// send queue and the sampler can walk them before anything is scheduled.
TEST(Path, InitialPathHasEmptyBuffers) {
    conn_with_pool c;
    ASSERT_NE(c.conn->conn_pool, nullptr);
    ASSERT_EQ(kvr_conn_init_paths_list(c.conn.get()), 0);
    kvr_path_ctx_t *path = c.conn->conn_initial_path;
    ASSERT_NE(path, nullptr);
    for (const kvr_list_head_t &head : path->path_schedule_buf) {
        EXPECT_TRUE(kvr_list_empty(&head));
    }
    EXPECT_TRUE(kvr_list_empty(&path->path_reinj_tmp_buf));
    EXPECT_TRUE(kvr_path_schedule_buf_empty(path));
    EXPECT_EQ(path->path_schedule_bytes, 0u);

    kvr_list_head_t node;
    kvr_list_add_tail(&node, &path->path_schedule_buf[KVR_SEND_TYPE_PTO_PROBE]);
    EXPECT_FALSE(kvr_path_schedule_buf_empty(path));
    // The node is a local declared after the fixture, so it dies first. Unlinking it keeps the
    // path's list from pointing at dead stack memory during teardown.
    kvr_list_del_init(&node);
}

TEST(Path, LookupByIdAndInitialPath) {
    conn_with_pool c;
    ASSERT_EQ(kvr_conn_init_paths_list(c.conn.get()), 0);
    kvr_path_ctx_t *path = c.conn->conn_initial_path;
    EXPECT_EQ(kvr_conn_find_path_by_path_id(c.conn.get(), 0), path);
    EXPECT_EQ(kvr_conn_find_path_by_path_id(c.conn.get(), 1), nullptr);
    EXPECT_TRUE(kvr_path_is_initial_path(path));

    kvr_path_ctx_t other{};
    other.path_id = 3;
    other.parent_conn = c.conn.get();
    EXPECT_FALSE(kvr_path_is_initial_path(&other));
}

}  // namespace
