// Command-line helpers: size and duration units, the option table, and the
// text of the progress bar and summary line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "examples/common/kvr_ex_cli.h"

namespace {

TEST(ExampleCli, SizesAndDurations) {
    struct row {
        const char *text;
        uint64_t want;
    };
    // Size suffixes are powers of 1024, so 10K is 10 * 1024 = 10240.
    const row sizes[] = {{"1500", 1500}, {"0", 0}, {"10K", 10240}, {"200M", 200u << 20}, {"1G", 1u << 30}};
    // Results are in microseconds, and a bare number means seconds: "30" becomes 30000000. A lone
    // "m" is minutes, "ms" milliseconds.
    const row durations[] = {{"30", 30000000}, {"500ms", 500000}, {"10us", 10}, {"2s", 2000000}, {"2m", 120000000}};
    for (const row &r : sizes) {
        uint64_t v = 0;
        EXPECT_EQ(kvr_ex::parse_size(r.text, v), 0) << r.text;
        EXPECT_EQ(v, r.want) << r.text;
    }
    for (const row &r : durations) {
        kvr_usec_t v = 0;
        EXPECT_EQ(kvr_ex::parse_duration(r.text, v), 0) << r.text;
        EXPECT_EQ(v, r.want) << r.text;
    }
    uint64_t v = 0;
    // Suffixes are case-sensitive single letters. The last two overflow in different places: the
    // long number does not fit 64 bits by itself, while 17179869184G is 2^34 * 2^30 = 2^64, which
    // fits until the multiplication and would wrap to 0.
    for (const char *bad : {"", "K", "10k", "10KB", "-1", "1.5M", "99999999999999999999", "17179869184G"}) {
        EXPECT_EQ(kvr_ex::parse_size(bad, v), -EINVAL) << bad;
    }
    for (const char *bad : {"", "ms", "5h", "5 s", "1e3"}) {
        EXPECT_EQ(kvr_ex::parse_duration(bad, v), -EINVAL) << bad;
    }
}

struct parsed {
    bool quiet = false;
    std::string out;
    uint64_t size = 0;
};

// The handlers capture p by reference, so p must outlive the returned table. A handler's non-zero
// result fails the parse, which is how parse_size rejects a bad --size.
std::vector<kvr_ex::option> table(parsed &p) {
    return {
        {"quiet", 'q', "", "no output", [&p](std::string_view) { p.quiet = true; return 0; }},
        {"output", 'o', "DIR", "save bodies", [&p](std::string_view v) { p.out = v; return 0; }},
        {"size", 0, "SIZE", "a size", [&p](std::string_view v) { return kvr_ex::parse_size(v, p.size); }},
    };
}

TEST(ExampleCli, ParsesOptionsAndPositionals) {
    parsed p;
    std::vector<std::string> pos;
    std::string err;
    // Covers a value after "=", a value in the next argument, and positionals mixed with options,
    // which keep their order. After "--" even a leading dash makes a positional. The count of 9
    // passed below must match this array.
    const char *argv[] = {"prog", "host", "-q", "--output=dl", "4433", "--size", "2K", "--", "-notanoption"};
    ASSERT_EQ(kvr_ex::parse_args(9, argv, table(p), pos, err), 0) << err;
    EXPECT_TRUE(p.quiet);
    EXPECT_EQ(p.out, "dl");
    EXPECT_EQ(p.size, 2048u);
    EXPECT_EQ(pos, (std::vector<std::string>{"host", "4433", "-notanoption"}));

    struct bad {
        std::vector<const char *> args;
        const char *reason;
    };
    // Messages name the option as it was typed, so the short form is reported as -o and not
    // --output.
    const bad bads[] = {
        {{"prog", "--nope"}, "unknown option --nope"},
        {{"prog", "-o"}, "option -o needs DIR"},
        {{"prog", "--quiet=1"}, "option --quiet takes no value"},
        {{"prog", "--size=lots"}, "bad value for --size: lots"},
    };
    for (const bad &b : bads) {
        parsed q;
        std::vector<std::string> pp;
        std::string e;
        EXPECT_EQ(kvr_ex::parse_args(static_cast<int>(b.args.size()), b.args.data(), table(q), pp, e), -EINVAL);
        EXPECT_EQ(e, b.reason);
    }
    const std::string u = kvr_ex::usage("prog", "HOST PORT", table(p));
    EXPECT_NE(u.find("usage: prog HOST PORT\n"), std::string::npos);
    EXPECT_NE(u.find("-o, --output=DIR"), std::string::npos);
}

TEST(ExampleCli, ProgressAndSummaryText) {
    // The bar has 30 cells: at 50% there are 15 filled and the head takes the next one, and at
    // 100% no head is drawn. Byte counts here use decimal units, unlike parse_size.
    EXPECT_EQ(kvr_ex::progress_text(0, 100), "[>                             ]   0% 0 B");
    EXPECT_EQ(kvr_ex::progress_text(50, 100), "[===============>              ]  50% 50 B");
    EXPECT_EQ(kvr_ex::progress_text(10400000, 10400000), "[==============================] 100% 10.4 MB");
    EXPECT_EQ(kvr_ex::progress_text(200, 100), "[==============================] 100% 200 B");  // over-delivery
    EXPECT_EQ(kvr_ex::progress_text(1500, 0), "1.5 kB");                                         // no length known
    // 10000000 bytes in 2 s is 5 MB/s, times 8 is 40 Mbit/s.
    EXPECT_EQ(kvr_ex::summary_line(20, 10000000, 2.0),
              "requests: 20, bytes: 10000000, time: 2.000 s, throughput: 5.00 MB/s (40.0 Mbit/s)");
    // A zero duration must print a zero rate and not the result of a division by zero.
    EXPECT_EQ(kvr_ex::summary_line(0, 0, 0), "requests: 0, bytes: 0, time: 0.000 s, throughput: 0.00 MB/s (0.0 Mbit/s)");
}

}  // namespace
