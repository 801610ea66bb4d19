/*
 * Checks a growable byte buffer with an optional size limit, and a list that queues such buffers.
 * Tests append through a small owning wrapper and then read the fields, so both the stored bytes
 * and the allocated size are covered. An append grows the storage to a power of two unless the
 * limit is nearer, and a refused one leaves the earlier content as it was. Storage can also be
 * taken out of a buffer; the taker then frees it, and the buffer may be filled again.
 */
#include "src/common/utils/var_buf/kvr_var_buf.h"

#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <string>
#include <string_view>

namespace {

// Frees the buffer at the end of the test. Copying is deleted, as two wrappers would free it
// twice.
struct VarBuf {
    kvr_var_buf_t *b;
    explicit VarBuf(kvr_var_buf_t *buf) : b(buf) {}
    ~VarBuf() { kvr_var_buf_free(b); }
    VarBuf(const VarBuf &) = delete;
    VarBuf &operator=(const VarBuf &) = delete;
    int add(std::string_view s) { return kvr_var_buf_save_data(b, s.data(), s.size()); }
    // A view into the buffer's own memory, so it must not be kept across a call that may
    // reallocate or give that memory away.
    std::string_view content() const { return {reinterpret_cast<const char *>(b->data), b->data_len}; }
};

TEST(VarBuf, GrowsToThePowerOfTwo) {
    VarBuf v(kvr_var_buf_create(0));
    ASSERT_NE(v.b, nullptr);
    EXPECT_EQ(v.b->buf_len, 1u);
    EXPECT_EQ(v.b->limit, KVR_VAR_BUF_NO_LIMIT);
    const std::string hundred(100, 'x');
    ASSERT_EQ(v.add(hundred), 0);
    EXPECT_EQ(v.b->buf_len, 128u);
    EXPECT_EQ(v.content(), hundred);
    EXPECT_EQ(v.add(""), 0);
    // 100 + 28 is exactly 128 and fits; one byte more makes 129 and moves the storage to 256.
    ASSERT_EQ(kvr_var_buf_save_prepare(v.b, 28), 0);
    EXPECT_EQ(v.b->buf_len, 128u);
    ASSERT_EQ(kvr_var_buf_save_prepare(v.b, 29), 0);
    EXPECT_EQ(v.b->buf_len, 256u);
    EXPECT_EQ(v.content(), hundred);
}

TEST(VarBuf, LimitCapsGrowth) {
    VarBuf v(kvr_var_buf_create_with_limit(1, 100));
    ASSERT_NE(v.b, nullptr);
    ASSERT_EQ(v.add("abc"), 0);
    const std::string rest(98, 'y');
    EXPECT_EQ(v.add(rest), -KVR_EMALLOC); // 101 bytes
    EXPECT_EQ(v.content(), "abc");
    // 3 + 97 = 100 just meets the limit. The next power of two would be 128, so the size is held
    // at 100 instead.
    EXPECT_EQ(v.add(rest.substr(1)), 0); // exactly 100
    EXPECT_EQ(v.b->buf_len, 100u);
    EXPECT_EQ(v.add("z"), -KVR_EMALLOC);
    EXPECT_EQ(v.b->data_len, 100u);
}

TEST(VarBuf, CreateWithLimitNeverAllocatesPastIt) {
    // A capacity above the limit is cut down to it, and a capacity of 0 becomes one byte. With
    // limit 0 the requested 10 also comes out as one byte, while the stored limit means none.
    const struct {
        size_t capacity, limit, buf_len, stored_limit;
    } cases[] = {
        {1000, 100, 100, 100},
        {10, 100, 10, 100},
        {0, 100, 1, 100},
        {10, 0, 1, KVR_VAR_BUF_NO_LIMIT},
        {SIZE_MAX, 64, 64, 64}, // a length a peer declared cannot reserve more
    };
    for (const auto &c : cases) {
        VarBuf v(kvr_var_buf_create_with_limit(c.capacity, c.limit));
        ASSERT_NE(v.b, nullptr);
        EXPECT_EQ(v.b->buf_len, c.buf_len) << c.capacity << "/" << c.limit;
        EXPECT_EQ(v.b->limit, c.stored_limit) << c.capacity << "/" << c.limit;
    }
}

TEST(VarBuf, OversizedAndOverflowingLengthsFail) {
    VarBuf v(kvr_var_buf_create(16));
    ASSERT_EQ(v.add("0123456789"), 0);
    // With 10 bytes stored, adding SIZE_MAX wraps to 9, which would seem to fit in the 16
    // allocated bytes, so the check cannot rest on the wrapped sum.
    EXPECT_EQ(kvr_var_buf_save_prepare(v.b, SIZE_MAX), -KVR_EMALLOC);      // sum wraps
    EXPECT_EQ(kvr_var_buf_save_prepare(v.b, SIZE_MAX - 9), -KVR_EMALLOC);  // sum is SIZE_MAX
    // This sum does not wrap, but the power of two above 2^63 + 10 is 2^64, which size_t cannot
    // hold.
    EXPECT_EQ(kvr_var_buf_save_prepare(v.b, (size_t{1} << 63)), -KVR_EMALLOC);
    EXPECT_EQ(kvr_var_buf_save_data(v.b, "x", SIZE_MAX), -KVR_EMALLOC); // never touches the source
    EXPECT_EQ(v.b->buf_len, 16u);
    EXPECT_EQ(v.content(), "0123456789");
}

TEST(VarBuf, ZeroLimitMeansNone) {
    VarBuf v(kvr_var_buf_create(1));
    kvr_var_buf_set_limit(v.b, 4);
    // Five bytes exceed the limit of 4. The final content holds 12345 once, so this refused append
    // stored nothing.
    EXPECT_EQ(v.add("12345"), -KVR_EMALLOC);
    kvr_var_buf_set_limit(v.b, 0);
    EXPECT_EQ(v.b->limit, KVR_VAR_BUF_NO_LIMIT);
    EXPECT_EQ(v.add("12345"), 0);
    v.b->limit = 0; // also when the field is written directly
    EXPECT_EQ(v.add("6789"), 0);
    EXPECT_EQ(v.content(), "123456789");
}

TEST(VarBuf, ClearKeepsMemoryTakeOverGivesItAway) {
    VarBuf v(kvr_var_buf_create_with_limit(8, 64));
    ASSERT_EQ(v.add("hello"), 0);
    v.b->consumed_len = 2;
    v.b->fin_flag = 1;
    // Remembered to show that clearing keeps the same allocation and that taking over hands out
    // that very memory.
    uint8_t *mem = v.b->data;
    kvr_var_buf_clear(v.b);
    EXPECT_EQ(v.b->data, mem);
    EXPECT_EQ(v.b->buf_len, 8u);
    EXPECT_EQ(v.b->data_len, 0u);
    EXPECT_EQ(v.b->consumed_len, 0u);
    EXPECT_EQ(v.b->fin_flag, 0);

    // Five bytes fit in the 8 already allocated, so nothing is reallocated and mem is still the
    // right address below.
    ASSERT_EQ(v.add("world"), 0);
    v.b->fin_flag = 1;
    uint8_t *taken = kvr_var_buf_take_over(v.b);
    ASSERT_EQ(taken, mem);
    EXPECT_EQ(std::string_view(reinterpret_cast<char *>(taken), 5), "world");
    // The memory now belongs to the test. The wrapper's destructor frees only what the buffer
    // still holds.
    kvr_free(taken);
    EXPECT_EQ(v.b->data, nullptr);
    EXPECT_EQ(v.b->buf_len, 0u);
    EXPECT_EQ(v.b->data_len, 0u);
    EXPECT_EQ(v.b->fin_flag, 0);
    EXPECT_EQ(v.b->limit, 64u);

    // The buffer has no storage left, so this append allocates anew, 5 bytes rounded up to 8,
    // under the old limit.
    ASSERT_EQ(v.add("again"), 0);
    EXPECT_NE(v.b->data, nullptr);
    EXPECT_EQ(v.b->buf_len, 8u);
    EXPECT_EQ(v.content(), "again");
}

TEST(VarBuf, ReallocRefusesToDropData) {
    VarBuf v(kvr_var_buf_create(4));
    ASSERT_EQ(v.add("abcdef"), 0);
    // Six bytes are stored, so a size of 5 would cut one off and is refused.
    EXPECT_EQ(kvr_var_buf_realloc(v.b, 5), -KVR_EPARAM);
    EXPECT_EQ(v.b->buf_len, 8u);
    EXPECT_EQ(v.content(), "abcdef");
    // An explicit size is used as given, without rounding to a power of two, both when shrinking
    // to 6 and when growing to 100.
    ASSERT_EQ(kvr_var_buf_realloc(v.b, 6), 0);
    EXPECT_EQ(v.b->buf_len, 6u);
    EXPECT_EQ(v.content(), "abcdef");
    ASSERT_EQ(kvr_var_buf_realloc(v.b, 100), 0);
    EXPECT_EQ(v.b->buf_len, 100u);
    EXPECT_EQ(v.content(), "abcdef");
}

TEST(ListBuf, QueuesInOrderAndFreesEverything) {
    kvr_list_head_t head;
    kvr_init_list_head(&head);
    const char *texts[] = {"one", "two", "three"};
    for (const char *t : texts) {
        kvr_var_buf_t *b = kvr_var_buf_create(0);
        ASSERT_EQ(kvr_var_buf_save_data(b, t, std::strlen(t)), 0);
        // From here on the list holds the buffer, and freeing the list or its entry releases it.
        ASSERT_EQ(kvr_list_buf_to_tail(&head, b), 0);
    }
    size_t i = 0;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, &head) {
        const kvr_list_buf_t *lb = kvr_list_entry(pos, kvr_list_buf_t, list_head);
        ASSERT_LT(i, 3u);
        EXPECT_EQ(std::string_view(reinterpret_cast<char *>(lb->buf->data), lb->buf->data_len), texts[i++]);
    }
    EXPECT_EQ(i, 3u);
    // Free the middle one alone, then the rest with the list.
    kvr_list_buf_free(kvr_list_entry(head.next->next, kvr_list_buf_t, list_head));
    // With two gone, the second entry is three, 5 bytes long, which shows that freeing an entry
    // also unlinks it.
    EXPECT_EQ(kvr_list_entry(head.next->next, kvr_list_buf_t, list_head)->buf->data_len, 5u);
    kvr_list_buf_list_free(&head);
    EXPECT_TRUE(kvr_list_empty(&head));
    kvr_list_buf_free(nullptr);
    kvr_var_buf_free(nullptr);
}

} // namespace
