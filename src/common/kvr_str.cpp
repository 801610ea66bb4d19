/*
 * Formats text into a bounded buffer and writes hex dumps. The formatter walks the format string,
 * copies literal runs, and hands each directive to the parser in the header, which the
 * compile-time check shares, so a change of grammar belongs there. Arguments come off a cursor in
 * order, star lengths before the value they belong to, and are written only if their kind suits
 * the directive. Formatted output goes through one bounded writer, so a full buffer shortens the
 * text instead of failing.
 */
#include "src/common/kvr_str.h"

#include <cstring>

using kvr_fmt_detail::conv_class;
using kvr_fmt_detail::directive_t;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
// Fraction digits beyond this would overflow the 64-bit scale.
constexpr size_t kMaxFracDigits = 19;

// The output range; every write is cut at last.
struct out_t {
    char *p;
    char *last;

    // Also 0 when p starts beyond last, so the subtraction cannot turn into a huge size.
    size_t room() const { return p < last ? static_cast<size_t>(last - p) : 0; }

    void put(char c) {
        if (p < last) {
            *p++ = c;
        }
    }

    void copy(const void *src, size_t n) {
        if (n > room()) {
            n = room();
        }
        // The test keeps a null src with length 0 away from memcpy, where it would be undefined.
        if (n != 0) {
            std::memcpy(p, src, n);
            p += n;
        }
    }

    void fill(char c, size_t n) {
        if (n > room()) {
            n = room();
        }
        if (n != 0) {
            std::memset(p, c, n);
            p += n;
        }
    }

    // Up to the NUL, without looking past what still fits.
    void copy_cstr(const char *s) { copy(s, strnlen(s, room())); }
};

// Hands out arguments in order; past the end it returns NULL, and the directive then prints
// nothing.
struct arg_cursor_t {
    kvr_fmt_args_t args;
    size_t next;

    const kvr_fmt_arg_t *take() {
        if (args.args == nullptr || next >= args.count) {
            return nullptr;
        }
        return &args.args[next++];
    }
};

// Builds the digits backwards from the end of tmp, then pads on the left. The do loops run at
// least once, so 0 prints as "0". A width smaller than the number never cuts it.
void write_number(out_t &out, uint64_t v, char fill, uint8_t hex, size_t width) {
    // 20 digits hold 2^64 - 1 in decimal; hex needs at most 16.
    char tmp[20];
    char *q = tmp + sizeof(tmp);
    if (hex != 0) {
        const char *digits = hex == 1 ? kLowerHex : kUpperHex;
        do {
            *--q = digits[v & 0xf];
            v >>= 4;
        } while (v != 0);
    } else if (v <= UINT32_MAX) {
        // 32-bit division is much cheaper, and most logged values fit.
        uint32_t v32 = static_cast<uint32_t>(v);
        do {
            *--q = static_cast<char>('0' + v32 % 10);
            v32 /= 10;
        } while (v32 != 0);
    } else {
        do {
            *--q = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    }
    const size_t len = static_cast<size_t>(tmp + sizeof(tmp) - q);
    if (width > len) {
        out.fill(fill, width - len);
    }
    out.copy(q, len);
}

// The sign comes before the padding and does not count towards the width: -42 with width 5 and
// fill '0' gives -00042.
void write_signed(out_t &out, int64_t v, const directive_t &d) {
    uint64_t mag = static_cast<uint64_t>(v);
    if (v < 0) {
        out.put('-');
        // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 does not fit
        // int64_t.
        mag = 0 - mag;
    }
    write_number(out, mag, d.fill, d.hex, d.width);
}

// NaN becomes 0 and values beyond the range saturate: the plain cast is undefined there.
uint64_t double_to_u64(double f) {
    // Written as a negated test because every comparison with NaN is false.
    if (!(f >= 0)) {
        return 0;
    }
    // The bound is 2^64 itself, which a double holds exactly; UINT64_MAX would be rounded when
    // converted.
    if (f >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(f);
}

// Prints the integer part, then the fraction scaled to an integer and rounded half up. The width
// applies to the integer part alone.
void write_double(out_t &out, double f, const directive_t &d) {
    if (f < 0) {
        out.put('-');
        f = -f;
    }
    // Infinity, NaN and values from 2^64 up skip the fraction, as subtracting the clamped integer
    // part would give nonsense.
    const bool in_range = f < 18446744073709551616.0;
    uint64_t ip = double_to_u64(f);
    const size_t frac_digits = d.frac < kMaxFracDigits ? d.frac : kMaxFracDigits;
    uint64_t frac = 0;
    if (frac_digits != 0 && in_range) {
        uint64_t scale = 1;
        for (size_t n = 0; n < frac_digits; n++) {
            scale *= 10;
        }
        frac = double_to_u64((f - static_cast<double>(ip)) * static_cast<double>(scale) + 0.5);
        // Rounding can carry: 1.999 with two digits gives 99.9 + 0.5, cut to 100, which reaches
        // the scale, so 2.00 is printed.
        if (frac >= scale) {
            ip++;
            frac = 0;
        }
    }
    write_number(out, ip, d.fill, 0, d.width);
    if (d.frac != 0) {
        out.put('.');
        // Zero fill keeps leading zeros: 1.05 with two digits has frac 5 and must print 05.
        write_number(out, frac, '0', 0, frac_digits);
        // A double carries no more digits than the scale does; the rest are zeros.
        out.fill('0', d.frac - frac_digits);
    }
}

// These converters read the union member that kind names. The default branches below rely on
// accepts() having turned away other kinds first.
int64_t as_i64(const kvr_fmt_arg_t &a) { return a.kind == kvr_fmt_arg_t::SIGNED ? a.i : static_cast<int64_t>(a.u); }

uint64_t as_u64(const kvr_fmt_arg_t &a) { return a.kind == kvr_fmt_arg_t::SIGNED ? static_cast<uint64_t>(a.i) : a.u; }

double as_double(const kvr_fmt_arg_t &a) {
    switch (a.kind) {
    case kvr_fmt_arg_t::SIGNED:
        return static_cast<double>(a.i);
    case kvr_fmt_arg_t::UNSIGNED:
        return static_cast<double>(a.u);
    default:
        return a.d;
    }
}

const void *as_pointer(const kvr_fmt_arg_t &a) {
    switch (a.kind) {
    case kvr_fmt_arg_t::CSTR:
        return a.s;
    case kvr_fmt_arg_t::KSTR:
        return a.ks;
    default:
        return a.p;
    }
}

// Requires that accepts(c, a.kind) held. slen is the star length or NULL, and only the CSTR case
// uses it.
void write_directive(out_t &out, const directive_t &d, conv_class c, const kvr_fmt_arg_t &a, const uint64_t *slen) {
    switch (c) {
    case conv_class::INT32:
        if (d.is_unsigned) {
            // Keeps the low 32 bits, so -1 printed unsigned gives 4294967295, not a 64-bit value.
            write_number(out, static_cast<uint32_t>(as_u64(a)), d.fill, d.hex, d.width);
        } else {
            write_signed(out, static_cast<int32_t>(as_i64(a)), d);
        }
        break;
    case conv_class::INT64: {
        directive_t e = d;
        // 20 is the digit count of the largest uint64_t, so %mi columns line up.
        if (e.max_width && e.conv == 'i') {
            e.width = 20;
        }
        if (e.is_unsigned) {
            write_number(out, as_u64(a), e.fill, e.hex, e.width);
        } else {
            write_signed(out, as_i64(a), e);
        }
        break;
    }
    case conv_class::INT64_DEC: {
        directive_t dec = d;
        // These conversions stay decimal even with an x modifier, and the u modifier has no effect
        // on them either.
        dec.hex = 0;
        write_signed(out, as_i64(a), dec);
        break;
    }
    case conv_class::POINTER:
        write_number(out, reinterpret_cast<uintptr_t>(as_pointer(a)), '0', 2, 2 * sizeof(void *));
        break;
    case conv_class::DOUBLE:
        write_double(out, as_double(a), d);
        break;
    case conv_class::CSTR:
        if (a.s == nullptr) {
            break;
        }
        if (slen != nullptr) {
            // Comparing in 64 bits before the cast keeps a large length from being truncated where
            // size_t is narrower. The copy does not stop at a NUL, so the string must have that
            // many readable bytes.
            out.copy(a.s, *slen > out.room() ? out.room() : static_cast<size_t>(*slen));
        } else {
            out.copy_cstr(a.s);
        }
        break;
    case conv_class::KSTR:
        if (a.ks != nullptr && a.ks->data != nullptr) {
            out.copy(a.ks->data, a.ks->len);
        }
        break;
    case conv_class::CHAR:
        out.put(static_cast<char>(as_u64(a) & 0xff));
        break;
    default:
        break;
    }
}

}  // namespace

char *kvr_vsprintf(char *buf, char *last, const char *fmt, kvr_fmt_args_t args) {
    out_t out{buf, last};
    arg_cursor_t cur{args, 0};
    // Ends as soon as the buffer is full, so output may stop inside a number: 12345 with three
    // bytes left gives 123.
    while (out.p < out.last && *fmt != '\0') {
        if (*fmt != '%') {
            // The literal run up to the next directive, as one copy.
            const char *run = fmt;
            while (*fmt != '\0' && *fmt != '%') {
                fmt++;
            }
            out.copy(run, static_cast<size_t>(fmt - run));
            continue;
        }
        const directive_t d = kvr_fmt_detail::parse_directive(fmt + 1);
        fmt = d.next;
        const conv_class c = kvr_fmt_detail::classify(d.conv);
        uint64_t slen = 0;
        bool have_slen = false;
        // Each star consumes an argument even if it is no integer, which keeps later arguments
        // aligned. With several stars the last integer wins: "%*s" with 3 and "abcdef" prints abc.
        for (size_t s = 0; s < d.stars; s++) {
            const kvr_fmt_arg_t *a = cur.take();
            if (a != nullptr && kvr_fmt_detail::is_integer(a->kind)) {
                slen = as_u64(*a);
                have_slen = true;
            }
        }
        switch (d.conv) {
        case '\0':
            return out.p;
        case 'Z':
            out.put('\0');
            continue;
        case 'N':
            out.put('\n');
            continue;
        default:
            break;
        }
        if (!kvr_fmt_detail::takes_argument(c)) {
            // "%%" and unknown characters print the character itself.
            out.put(d.conv);
            continue;
        }
        const kvr_fmt_arg_t *a = cur.take();
        // The argument is already consumed here, so a mismatch drops only this directive's output.
        if (a != nullptr && kvr_fmt_detail::accepts(c, a->kind)) {
            write_directive(out, d, c, *a, have_slen ? &slen : nullptr);
        }
    }
    return out.p;
}

// Writes the high half of each byte first: 0x0a becomes 0a. The ranges must not overlap, since dst
// advances twice as fast as src and would overwrite unread input.
unsigned char *kvr_hex_dump(unsigned char *dst, const unsigned char *src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        *dst++ = static_cast<unsigned char>(kLowerHex[src[i] >> 4]);
        *dst++ = static_cast<unsigned char>(kLowerHex[src[i] & 0xf]);
    }
    return dst;
}
