/*
 * Checks a printf-like formatter with directives of its own, the compile-time check of its
 * formats, and a hex dump. One table pairs formatting calls with their expected text, and two
 * tests run it, once with ample room and once for each possible cut. The unchecked entry point
 * takes its arguments as an array, so it can be given formats that the compile-time check would
 * refuse. Results are built from the range up to the returned pointer, since the text itself may
 * contain a zero byte.
 */
#include "src/common/kvr_str.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using format_fn = char *(*)(char *buf, char *last);

// The line is kept so that a failure can name its case. The expected text is a std::string because
// some cases hold a zero byte, where a C string would end early.
struct FmtCase {
    int line;
    // A lambda converts to a plain function pointer only if it captures nothing, so each case
    // writes its arguments inside the call, and objects it points to, such as kStr, need static
    // storage.
    format_fn fn;
    std::string expected;
};

// Each case formats through the checked front end, so its format must build.
#define FMT(expected, fmt, ...) \
    FmtCase { __LINE__, [](char *b, char *l) { return kvr_sprintf(b, l, fmt __VA_OPT__(, ) __VA_ARGS__); }, expected }

unsigned char kAbc[] = {'a', 'b', 'c', 'd'};
// Length 3 over four bytes: a printed d would show that the length was ignored.
kvr_str_t kStr = {3, kAbc};
// Claims five bytes but has no data; %V must print nothing for it.
kvr_str_t kNullData = {5, nullptr};

// A fraction is rounded to the precision given, so 1.999 becomes 2.00 and 3.25 becomes 3.3, while
// %f without a precision drops it, 2.7 to 2. The width covers the integer part only: %5.1f pads 3
// to five characters and then adds .3. %c keeps the low byte, so 0x141 prints as A.
const std::vector<FmtCase> &cases() {
    static const std::vector<FmtCase> c = {
        FMT("plain text", "plain text"),
        FMT("-5|7", "%d|%d", -5, 7),
        FMT("-2147483648", "%d", INT32_MIN),
        // %d reads 32 bits, whatever the argument's type.
        FMT("-1", "%d", 0xffffffffu),
        FMT("4294967295", "%ud", 0xffffffffu),
        FMT("ff|FF|0000beef", "%xd|%Xd|%08xd", 255, 255, 0xbeef),
        FMT("12", "%D", 12),
        FMT("-9223372036854775808", "%i", INT64_MIN),
        FMT("18446744073709551615", "%ui", UINT64_MAX),
        FMT("ffffffffffffffff|DEADBEEF", "%uxi|%uXi", UINT64_MAX, 0xdeadbeefULL),
        // A signed argument read as unsigned keeps its bits.
        FMT("18446744073709551615", "%ui", -1),
        FMT("                   5", "%mi", 5),
        FMT("00000000000000000042", "%0mi", 42),
        FMT("1234", "%uz", static_cast<size_t>(1234)),
        FMT("-3|-4|-5", "%l|%L|%z", -3LL, -4LL, -5LL),
        FMT("300", "%ul", 300),
        // %O and friends stay signed decimal whatever the modifiers.
        FMT("-7|255|1|2", "%O|%xO|%P|%T", -7, 255, 1, 2),
        FMT("-9", "%ur", -9),
        // The sign goes in front of the fill, whatever the fill, and the width does not count it.
        FMT("   42|00042|-00042|-   42", "%5d|%05d|%05d|%5d", 42, 42, -42, -42),
        FMT("42", "%1d", 42),
        FMT("0000000000000000", "%p", nullptr),
        FMT("0000000000000ABC", "%p", reinterpret_cast<void *>(0xabc)),
        FMT("2.00", "%.2f", 1.999),
        FMT("3.14", "%.2f", 3.14159),
        FMT("-1.50", "%.2f", -1.5),
        FMT("0.05", "%.2f", 0.049),
        FMT("2", "%f", 2.7),
        FMT("    3.3", "%5.1f", 3.25),
        FMT("3.00", "%.2f", 3),
        FMT("0.000", "%.3f", 0.0),
        FMT("abc|xyz", "%s|%s", "abc", std::string("xyz").c_str()),
        FMT("", "%s", static_cast<const char *>(nullptr)),
        FMT("raw", "%s", reinterpret_cast<const unsigned char *>("raw")),
        // '*' copies exactly that many bytes, past a NUL too.
        FMT(std::string("ab\0cd", 5), "%*s", static_cast<size_t>(5), "ab\0cd"),
        FMT("ab", "%*s", 2, "abcdef"),
        FMT("abc", "%V", &kStr),
        FMT("", "%V", &kNullData),
        FMT("A|A", "%c|%c", 'A', 0x141),
        FMT(std::string("x\0y", 3), "x%Zy"),
        FMT("a\nb", "a%Nb"),
        FMT("100%", "100%%"),
        // Unknown conversions print themselves; modifiers before them vanish.
        FMT("q||", "%q|%u|"),
    };
    return c;
}

std::string full_output(const FmtCase &c) {
    // Far more room than a case in these tables needs, so this is the uncut text that the cut test
    // uses as its reference.
    std::vector<char> buf(4096);
    char *end = c.fn(buf.data(), buf.data() + buf.size());
    return std::string(buf.data(), end);
}

TEST(Formatter, DirectiveTable) {
    for (const auto &c : cases()) {
        EXPECT_EQ(full_output(c), c.expected) << "case at line " << c.line;
    }
}

// Cut at every position: the output is a prefix of the full one and
// nothing is written at or past last.
TEST(Formatter, CutAtEveryPosition) {
    constexpr size_t kGuard = 32;
    for (const auto &c : cases()) {
        const std::string full = full_output(c);
        // Runs from no room at all to an exact fit, where last coincides with the end of the text
        // and nothing may be lost.
        for (size_t cut = 0; cut <= full.size(); cut++) {
            // The guard bytes lie past last but inside the vector, so an overrun changes a # that
            // the test can see without writing outside its own memory.
            std::vector<char> buf(cut + kGuard, '#');
            char *end = c.fn(buf.data(), buf.data() + cut);
            ASSERT_EQ(static_cast<size_t>(end - buf.data()), cut) << "line " << c.line << " cut " << cut;
            EXPECT_EQ(std::string(buf.data(), cut), full.substr(0, cut)) << "line " << c.line;
            EXPECT_EQ(std::string(buf.data() + cut, kGuard), std::string(kGuard, '#'))
                << "line " << c.line << " cut " << cut;
        }
    }
}

TEST(Formatter, WideFillIsCutAtLast) {
    char buf[40];
    std::fill(std::begin(buf), std::end(buf), '#');
    // The width does not fit in 64 bits. It must neither wrap to a small number nor carry the fill
    // past last: eight spaces use up the room, the digit is not reached, and buf[8] keeps its #.
    char *end = kvr_sprintf(buf, buf + 8, "%999999999999999999999999d", 1);
    EXPECT_EQ(end, buf + 8);
    EXPECT_EQ(std::string(buf, 9), "        #");
}

TEST(Formatter, WritesNothingWhenBufferIsEmptyOrInverted) {
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(kvr_sprintf(buf, buf, "abc%d", 1), buf);
    // Here last lies before the start, where a room computed as an unsigned difference would come
    // out huge.
    EXPECT_EQ(kvr_sprintf(buf + 2, buf, "abc"), buf + 2);
    EXPECT_EQ(std::string(buf, 4), "####");
}

// The unchecked entry point, for formats that are not literals: a missing
// argument or one of the wrong kind prints nothing and shifts nothing.
TEST(Formatter, RuntimeFormatWithMissingOrMismatchedArguments) {
    const kvr_fmt_arg_t ptr = kvr_fmt_detail::make_arg(static_cast<const void *>(&kStr));
    const kvr_fmt_arg_t num = kvr_fmt_detail::make_arg(7);
    const kvr_fmt_arg_t args[] = {ptr, num};
    // In the second case the untyped pointer does not suit %s; it is used up without output, so 7
    // still reaches %d. In the third, the last %d finds no argument left. In the fourth, 7 is
    // taken as the length and no string follows it.
    const struct {
        const char *fmt;
        kvr_fmt_args_t args;
        std::string expected;
    } cases[] = {
        {"a%db%sc", {nullptr, 0}, "abc"},
        {"[%s][%d]", {args, 2}, "[][7]"},
        {"[%d][%d][%d]", {args, 2}, "[][7][]"},
        {"[%*s]", {args + 1, 1}, "[]"},
    };
    for (const auto &c : cases) {
        char buf[64];
        char *end = kvr_vsprintf(buf, buf + sizeof(buf), c.fmt, c.args);
        EXPECT_EQ(std::string(buf, end), c.expected) << c.fmt;
    }
}

// A format that ends inside a directive stops there instead of reading on.
TEST(Formatter, FormatEndingInsideDirectiveStops) {
    for (const char *text : {"ab%", "ab%05", "ab%u", "ab%.3", "ab%*"}) {
        const std::string s(text);
        std::vector<char> fmt(s.begin(), s.end());
        fmt.push_back('\0');  // exactly sized, so a read past the NUL is caught
        const kvr_fmt_arg_t n = kvr_fmt_detail::make_arg(1);
        char buf[16];
        // One argument is supplied, so for these formats it is the end of the text that stops the
        // output, not an empty argument list.
        char *end = kvr_vsprintf(buf, buf + sizeof(buf), fmt.data(), {&n, 1});
        EXPECT_EQ(std::string(buf, end), "ab") << text;
    }
}

TEST(Formatter, FractionDigitsBeyondTheScaleAndOutOfRangeDoubles) {
    // Digits beyond the stored precision come out as zeros. Magnitudes too large for 64 bits are
    // clamped to UINT64_MAX with their sign kept, and NaN prints as zero.
    const FmtCase cases[] = {
        FMT("1.5000000000000000000000000", "%.25f", 1.5),
        FMT("18446744073709551615.00", "%.2f", 1e300),
        FMT("-18446744073709551615", "%f", -__builtin_inf()),
        FMT("0.00", "%.2f", __builtin_nan("")),
    };
    for (const auto &c : cases) {
        char buf[64];
        char *end = c.fn(buf, buf + sizeof(buf));
        EXPECT_EQ(std::string(buf, end), c.expected) << "line " << c.line;
    }
}

// The compile-time check that kvr_sprintf and kvr_log apply to literal formats.
using kvr_fmt_detail::check_format_for;
using kvr_fmt_detail::fmt_error;
// A wrong verdict here breaks the build instead of failing at run time.
static_assert(check_format_for<int, uint64_t, const char *, kvr_str_t *, double, void *>("%d%ui%s%V%.2f%p") ==
              fmt_error::NONE);
static_assert(check_format_for<size_t, const char *>("%*s") == fmt_error::NONE);
static_assert(check_format_for<uint32_t>("%ud") == fmt_error::NONE);
static_assert(check_format_for<char>("%c") == fmt_error::NONE);
static_assert(check_format_for<void (*)(), std::nullptr_t>("%p%p") == fmt_error::NONE);
// None of these directives takes an argument, so an empty argument list is correct.
static_assert(check_format_for<>("100%% %Z%N%q") == fmt_error::NONE);
static_assert(check_format_for<int>("%s") == fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE);
static_assert(check_format_for<const char *>("%d") == fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE);
// %V reads a kvr_str_t through the pointer, so a pointer without that type is refused.
static_assert(check_format_for<void *>("%V") == fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE);
static_assert(check_format_for<double>("%ui") == fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE);
// %d reads 32 bits and would lose the upper half of a 64-bit value, hence an error of its own.
static_assert(check_format_for<uint64_t>("%d") == fmt_error::WIDE_INTEGER_FOR_32_BIT_DIRECTIVE);
static_assert(check_format_for<size_t>("%ud") == fmt_error::WIDE_INTEGER_FOR_32_BIT_DIRECTIVE);
static_assert(check_format_for<int>("%d%d") == fmt_error::MISSING_ARGUMENT);
// The star takes its length from the argument before the string, so a lone string stands in the
// place of the length.
static_assert(check_format_for<const char *>("%*s") == fmt_error::STAR_LENGTH_IS_NOT_AN_INTEGER);
static_assert(check_format_for<int, int>("%d") == fmt_error::UNUSED_ARGUMENT);
static_assert(check_format_for<>("100%") == fmt_error::FORMAT_ENDS_INSIDE_DIRECTIVE);

// Exists only to have an address to print.
void some_function() {}

TEST(Formatter, FunctionPointerPrintsItsAddress) {
    char buf[32];
    char want[32];
    // Independent reference: %p prints 16 upper-case hex digits with leading zeros and no 0x.
    std::snprintf(want, sizeof(want), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&some_function)));
    char *end = kvr_sprintf(buf, buf + sizeof(buf), "%p", &some_function);
    EXPECT_EQ(std::string(buf, end), want);
}

TEST(HexDump, LowerCaseHighNibbleFirst) {
    unsigned char src[256];
    for (int i = 0; i < 256; i++) {
        src[i] = static_cast<unsigned char>(i);
    }
    // One byte more than the two digits per input byte, to show that no terminator is written
    // after them.
    std::vector<unsigned char> out(2 * sizeof(src) + 1, '#');
    unsigned char *end = kvr_hex_dump(out.data(), src, sizeof(src));
    ASSERT_EQ(end, out.data() + 2 * sizeof(src));
    EXPECT_EQ(out.back(), '#');
    for (int i = 0; i < 256; i++) {
        char want[3];
        std::snprintf(want, sizeof(want), "%02x", i);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()) + 2 * i, 2), want);
    }

    const unsigned char two[] = {0x0a, 0xff};
    unsigned char buf[4];
    unsigned char *end2 = kvr_hex_dump(buf, two, 2);
    // 0x0a keeps its leading zero, so the output is two characters per byte whatever the value.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), reinterpret_cast<char *>(end2)), "0aff");
    EXPECT_EQ(kvr_hex_dump(buf, two, 0), buf);
}

}  // namespace
