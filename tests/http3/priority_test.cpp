// The priority record's text form, its range check and the FEC block-size
// request it selects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "src/http3/kvr_h3_priority.h"

namespace {

// Sets all six fields in the order of the parameters and does no range check, so tests can also
// build records that must be refused.
kvr_h3_priority_t prio(uint8_t u, uint8_t i, uint8_t s, uint8_t r, uint32_t f, uint8_t p) {
    kvr_h3_priority_t x;
    kvr_h3_priority_init(&x);
    x.urgency = u;
    x.incremental = i;
    x.schedule = s;
    x.reinject = r;
    x.fec = f;
    x.fastpath = p;
    return x;
}

// Errors come back as a negated code cast to size_t, a huge number above any capacity used here.
// That is how n > cap tells them from a length, and negating again recovers the code for the
// failure message.
std::string write(const kvr_h3_priority_t &p, size_t cap = 64) {
    std::string buf(cap, '#');
    const size_t n = kvr_write_http_priority(&p, buf.data(), cap);
    if (n > cap) {
        return "error " + std::to_string(-static_cast<long>(n));
    }
    return buf.substr(0, n);
}

// Compares field by field, because memcmp would also look at padding bytes, whose content is not
// defined.
bool same(const kvr_h3_priority_t &a, const kvr_h3_priority_t &b) {
    return a.urgency == b.urgency && a.incremental == b.incremental && a.schedule == b.schedule &&
           a.reinject == b.reinject && a.fec == b.fec && a.fastpath == b.fastpath;
}

TEST(H3Priority, Write) {
    kvr_h3_priority_t def;
    kvr_h3_priority_init(&def);
    // The i and p flags appear only when set, while f is always padded to eight digits.
    EXPECT_EQ(write(def), "u=3, s=0, r=0, f=00000000");
    const kvr_h3_priority_t longest = prio(0, 1, 2, 1, 4096, 1);
    EXPECT_EQ(write(longest), "u=0, i, s=2, r=1, f=00004096, p");
    EXPECT_EQ(write(longest).size(), 31u);
    // Exactly 31 characters fit into 31 bytes, so no room for a terminator is required.
    EXPECT_EQ(write(longest, 31), "u=0, i, s=2, r=1, f=00004096, p");
    EXPECT_EQ(write(prio(7, 0, 9, 9, 99999999, 0)), "u=7, s=9, r=9, f=99999999");
}

// Too little room, or a field the text cannot carry: refused, nothing
// written (no wrap-around, no character past '9').
TEST(H3Priority, WriteRefusals) {
    // The first row's text would take only 25 characters, yet a capacity of 30 is refused: the
    // writer does not go by the length of the text at hand.
    const struct {
        kvr_h3_priority_t p;
        size_t cap;
        int err;
    } cases[] = {
        {prio(3, 0, 0, 0, 0, 0), 30, KVR_H3_BUFFER_EXCEED},
        {prio(0, 1, 2, 1, 4096, 1), 30, KVR_H3_BUFFER_EXCEED},
        {prio(8, 0, 0, 0, 0, 0), 64, KVR_H3_INVALID_PRIORITY},
        {prio(3, 2, 0, 0, 0, 0), 64, KVR_H3_INVALID_PRIORITY},
        {prio(3, 0, 10, 0, 0, 0), 64, KVR_H3_INVALID_PRIORITY},
        {prio(3, 0, 0, 10, 0, 0), 64, KVR_H3_INVALID_PRIORITY},
        {prio(3, 0, 0, 0, 100000000, 0), 64, KVR_H3_INVALID_PRIORITY},
        {prio(3, 0, 0, 0, UINT32_MAX, 0), 64, KVR_H3_INVALID_PRIORITY},
    };
    for (const auto &c : cases) {
        // The buffer keeps its 64 bytes even when the capacity passed is 30, so a stray write
        // behind the stated capacity is seen as well.
        std::string buf(64, '#');
        EXPECT_EQ(kvr_write_http_priority(&c.p, buf.data(), c.cap), static_cast<size_t>(-c.err));
        EXPECT_EQ(buf, std::string(64, '#'));
    }
}

// Unknown members such as x=1 and zz are skipped, but a bad known one fails the whole text. In
// "u=3, p, u=9" the last member also undoes the p that was already read. The out-of-range rows use
// numbers that would look valid after wrapping: 259 becomes 3 in 8 bits, and 4294967297 becomes 1
// in 32 bits. In "f=7, u=1, p" eleven characters follow from the f on, so the 7 is taken as
// written.
TEST(H3Priority, Parse) {
    const struct {
        const char *text;
        int ret;
        // On failure the record must hold the defaults, not a half-parsed mix.
        kvr_h3_priority_t want;
    } cases[] = {
        {"", 0, prio(3, 0, 0, 0, 0, 0)},
        {"u=5, i", 0, prio(5, 1, 0, 0, 0, 0)},
        {"u=1, i=?0", 0, prio(1, 0, 0, 0, 0, 0)},
        {"u=1, i=?1", 0, prio(1, 1, 0, 0, 0, 0)},
        {"i=1", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"i=?2", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"i=?", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"u=2, f=00020480, p", 0, prio(2, 0, 0, 0, 20480, 1)},
        // Fewer than ten characters from the f on: the default block size.
        {"u=2, f=7", 0, prio(2, 0, 0, 0, 2048, 0)},
        {"f=7, u=1, p", 0, prio(1, 0, 0, 0, 7, 1)},
        {"u=0, i, s=2, r=1, f=00004096, p", 0, prio(0, 1, 2, 1, 4096, 1)},
        {"  u=6 ,s=4,  r=5", 0, prio(6, 0, 4, 5, 0, 0)},
        {"x=1, u=4, zz", 0, prio(4, 0, 0, 0, 0, 0)},
        {"u=4,", 0, prio(4, 0, 0, 0, 0, 0)},
        {"u", 0, prio(3, 0, 0, 0, 0, 0)},
        // Out of range: refused, never wrapped into 8 or 32 bits.
        {"u=8", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"u=259", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"s=10", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"r=256", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"f=100000000, u=1", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"f=4294967297, u=1", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"u=, i", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
        {"u=3, p, u=9", -KVR_H3_INVALID_PRIORITY, prio(3, 0, 0, 0, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to values that no row expects, so a field the parser leaves untouched is noticed.
        kvr_h3_priority_t got = prio(9, 9, 9, 9, 9, 9);
        EXPECT_EQ(kvr_parse_http_priority(&got, c.text, strlen(c.text)), c.ret);
        EXPECT_TRUE(same(got, c.want));
    }
}

// The parser reads only str_len characters: a text without terminator,
// cut anywhere, gives what its prefix says; a NUL ends the text early.
TEST(H3Priority, ParseStaysInsideLength) {
    const std::string text = "u=0, i, s=2, r=1, f=00004096, p";
    // Runs over every prefix, from the empty text to all 31 characters.
    for (size_t n = 0; n <= text.size(); n++) {
        SCOPED_TRACE(n);
        // A heap copy of exactly n bytes, so ASan sees any read past it.
        std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
        memcpy(exact.get(), text.data(), n);
        kvr_h3_priority_t got;
        const int ret = kvr_parse_http_priority(&got, exact.get(), n);
        // Cut right after "u=", "s=" or "r=", the number is missing.
        const bool no_number = n >= 2 && text[n - 1] == '=' && text[n - 2] != 'f';
        EXPECT_EQ(ret, no_number ? -KVR_H3_INVALID_PRIORITY : 0);
        if (no_number) {
            continue;
        }
        // From three characters on, "u=0" is complete; the default would be 3.
        if (n >= 3) {
            EXPECT_EQ(got.urgency, 0);
        }
        // The i is the sixth character and the p the last one, so each flag appears exactly when
        // its character is inside the prefix.
        EXPECT_EQ(got.incremental, n >= 6 ? 1 : 0);
        EXPECT_EQ(got.fastpath, n == text.size() ? 1 : 0);
    }
    kvr_h3_priority_t got;
    // Seven characters are passed, but the NUL in fourth place hides the i.
    EXPECT_EQ(kvr_parse_http_priority(&got, "u=1\0, i", 7), 0);
    EXPECT_TRUE(same(got, prio(1, 0, 0, 0, 0, 0)));
    EXPECT_EQ(kvr_parse_http_priority(&got, "\0u=1", 4), 0);
    EXPECT_TRUE(same(got, prio(3, 0, 0, 0, 0, 0)));
    // A null text is accepted whatever the length says, while a null record is a parameter error.
    EXPECT_EQ(kvr_parse_http_priority(&got, nullptr, 4), 0);
    EXPECT_EQ(kvr_parse_http_priority(nullptr, "u=1", 3), -KVR_H3_EPARAM);
}

TEST(H3Priority, WrittenTextParsesBack) {
    for (uint8_t u = 0; u <= 7; u++) {
        for (uint8_t i = 0; i <= 1; i++) {
            for (const uint32_t f : {0u, 1u, 2048u, 99999999u}) {
                // Schedule follows u, reinject runs the other way from 9 down to 2, and fastpath
                // is the opposite of incremental, so swapped fields cannot cancel out. The eight
                // written digits of f make ten characters with "f=", just enough to avoid the
                // short form's default.
                const kvr_h3_priority_t p = prio(u, i, u, 9 - u, f, i ^ 1);
                const std::string text = write(p);
                kvr_h3_priority_t back;
                ASSERT_EQ(kvr_parse_http_priority(&back, text.data(), text.size()), 0) << text;
                EXPECT_TRUE(same(back, p)) << text;
            }
        }
    }
}

TEST(H3Priority, CheckAndFecMode) {
    // Takes the record by value, so a temporary from prio() has an address to pass.
    const auto check = [](kvr_h3_priority_t p) { return kvr_h3_priority_check(&p); };
    EXPECT_EQ(check(prio(7, 1, 9, 9, 99999999, 1)), 0);
    EXPECT_EQ(check(prio(8, 0, 0, 0, 0, 0)), -KVR_H3_INVALID_PRIORITY);
    EXPECT_EQ(check(prio(0, 2, 0, 0, 0, 0)), -KVR_H3_INVALID_PRIORITY);
    // The values sit on both sides of each limit: 2048, 4096 and 20480 still belong to the smaller
    // class, and one more moves up. Zero means no request. No range check is made here, so even
    // UINT32_MAX, too large for the text form, selects the large size.
    const struct {
        uint32_t fec;
        kvr_fec_size_req_e mode;
    } cases[] = {
        {0, KVR_DEFAULT_SIZE_REQ},  {1, KVR_SLIM_SIZE_REQ},      {2048, KVR_SLIM_SIZE_REQ},
        {2049, KVR_NORMAL_SIZE_REQ}, {4096, KVR_NORMAL_SIZE_REQ}, {4097, KVR_MIDDLE_SIZE_REQ},
        {20480, KVR_MIDDLE_SIZE_REQ}, {20481, KVR_LARGE_SIZE_REQ}, {UINT32_MAX, KVR_LARGE_SIZE_REQ},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_h3_priority_fec_blk_mode(c.fec), c.mode) << c.fec;
    }
}

} // namespace
