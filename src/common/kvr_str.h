// Strings, the bounded formatter and the hex dump.
//
// The formatter takes its arguments through a variadic template that tags
// every argument with its kind, so a directive can never read an argument
// with the wrong width: integers are converted, anything else a directive
// cannot use prints nothing. On top of that, kvr_sprintf and kvr_log check
// a literal format against the argument types at compile time, so "%s" with
// an integer or a missing argument does not build.
#ifndef KVR_COMMON_STR_H
#define KVR_COMMON_STR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <kavri/kavri_typedef.h>


// One formatter argument with its kind.
struct kvr_fmt_arg_t {
    enum kind_t : uint8_t { SIGNED, UNSIGNED, DOUBLE, POINTER, CSTR, KSTR };
    kind_t kind;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const void *p;
        const char *s;
        const kvr_str_t *ks;
    };
};

struct kvr_fmt_args_t {
    const kvr_fmt_arg_t *args;
    size_t count;
};

namespace kvr_fmt_detail {

template <typename T>
inline constexpr bool is_char_v = std::is_same_v<T, char> || std::is_same_v<T, unsigned char>;

template <typename D>
constexpr kvr_fmt_arg_t::kind_t kind_of() {
    if constexpr (std::is_same_v<D, bool>) {
        return kvr_fmt_arg_t::UNSIGNED;
    } else if constexpr (std::is_enum_v<D>) {
        return std::is_signed_v<std::underlying_type_t<D>> ? kvr_fmt_arg_t::SIGNED : kvr_fmt_arg_t::UNSIGNED;
    } else if constexpr (std::is_integral_v<D>) {
        return std::is_signed_v<D> ? kvr_fmt_arg_t::SIGNED : kvr_fmt_arg_t::UNSIGNED;
    } else if constexpr (std::is_floating_point_v<D>) {
        return kvr_fmt_arg_t::DOUBLE;
    } else if constexpr (std::is_pointer_v<D> && is_char_v<std::remove_cv_t<std::remove_pointer_t<D>>>) {
        return kvr_fmt_arg_t::CSTR;
    } else if constexpr (std::is_array_v<D> && is_char_v<std::remove_cv_t<std::remove_extent_t<D>>>) {
        return kvr_fmt_arg_t::CSTR;
    } else if constexpr (std::is_pointer_v<D> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, kvr_str_t>) {
        return kvr_fmt_arg_t::KSTR;
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        return kvr_fmt_arg_t::POINTER;
    } else {
        static_assert(sizeof(D) == 0, "kvr formatter: unsupported argument type");
        return kvr_fmt_arg_t::SIGNED;
    }
}

template <typename T>
constexpr kvr_fmt_arg_t make_arg(const T &v) {
    using D = std::remove_cv_t<std::remove_reference_t<T>>;
    constexpr kvr_fmt_arg_t::kind_t kind = kind_of<D>();
    kvr_fmt_arg_t a{};
    a.kind = kind;
    if constexpr (kind == kvr_fmt_arg_t::SIGNED) {
        a.i = static_cast<int64_t>(v);
    } else if constexpr (kind == kvr_fmt_arg_t::UNSIGNED) {
        a.u = static_cast<uint64_t>(v);
    } else if constexpr (kind == kvr_fmt_arg_t::DOUBLE) {
        a.d = static_cast<double>(v);
    } else if constexpr (kind == kvr_fmt_arg_t::CSTR) {
        using E = std::remove_cv_t<std::remove_pointer_t<std::decay_t<D>>>;
        if constexpr (std::is_same_v<E, char>) {
            a.s = v;
        } else {
            a.s = reinterpret_cast<const char *>(v);
        }
    } else if constexpr (kind == kvr_fmt_arg_t::KSTR) {
        a.ks = v;
    } else if constexpr (std::is_pointer_v<D> && std::is_function_v<std::remove_pointer_t<D>>) {
        a.p = reinterpret_cast<const void *>(v);
    } else {
        a.p = static_cast<const void *>(v);
    }
    return a;
}

// What a conversion character takes from the argument list.
enum class conv_class : uint8_t {
    NONE,       // %Z %N %% and unknown characters: no argument
    INT32,      // %d %D
    INT64,      // %i %l %L %z
    INT64_DEC,  // %O %P %T %r: always signed decimal
    POINTER,    // %p
    DOUBLE,     // %f
    CSTR,       // %s
    KSTR,       // %V
    CHAR,       // %c
    END,        // the format ended inside the directive
};

constexpr conv_class classify(char c) {
    switch (c) {
    case 'd':
    case 'D':
        return conv_class::INT32;
    case 'i':
    case 'l':
    case 'L':
    case 'z':
        return conv_class::INT64;
    case 'O':
    case 'P':
    case 'T':
    case 'r':
        return conv_class::INT64_DEC;
    case 'p':
        return conv_class::POINTER;
    case 'f':
        return conv_class::DOUBLE;
    case 's':
        return conv_class::CSTR;
    case 'V':
        return conv_class::KSTR;
    case 'c':
        return conv_class::CHAR;
    case '\0':
        return conv_class::END;
    default:
        return conv_class::NONE;
    }
}

constexpr bool is_integer(kvr_fmt_arg_t::kind_t k) { return k == kvr_fmt_arg_t::SIGNED || k == kvr_fmt_arg_t::UNSIGNED; }

// Whether an argument of kind k can feed conversion class c. Shared by the
// compile-time check and the formatter, which prints nothing on a mismatch.
constexpr bool accepts(conv_class c, kvr_fmt_arg_t::kind_t k) {
    switch (c) {
    case conv_class::INT32:
    case conv_class::INT64:
    case conv_class::INT64_DEC:
    case conv_class::CHAR:
        return is_integer(k);
    case conv_class::DOUBLE:
        return is_integer(k) || k == kvr_fmt_arg_t::DOUBLE;
    case conv_class::POINTER:
        return k == kvr_fmt_arg_t::POINTER || k == kvr_fmt_arg_t::CSTR || k == kvr_fmt_arg_t::KSTR;
    case conv_class::CSTR:
        return k == kvr_fmt_arg_t::CSTR;
    case conv_class::KSTR:
        return k == kvr_fmt_arg_t::KSTR;
    default:
        return false;
    }
}

constexpr bool takes_argument(conv_class c) { return c != conv_class::NONE && c != conv_class::END; }

// One parsed directive: everything between '%' and the conversion character.
struct directive_t {
    const char *next;  // the format character after the directive
    size_t width;
    size_t frac;       // fraction digits of %f
    size_t stars;      // each '*' takes one length argument
    uint8_t hex;       // 0 decimal, 1 lower-case, 2 upper-case
    bool is_unsigned;
    bool max_width;
    char fill;
    char conv;         // '\0' when the format ended inside the directive
};

constexpr size_t add_digit(size_t v, char c) {
    constexpr size_t cap = (SIZE_MAX - 9) / 10;
    return v > cap ? SIZE_MAX : v * 10 + static_cast<size_t>(c - '0');
}

// p points just after the '%'.
constexpr directive_t parse_directive(const char *p) {
    directive_t d{};
    d.fill = *p == '0' ? '0' : ' ';
    while (*p >= '0' && *p <= '9') {
        d.width = add_digit(d.width, *p++);
    }
    for (bool more = true; more;) {
        switch (*p) {
        case 'u':
            d.is_unsigned = true;
            p++;
            break;
        case 'x':
            d.hex = 1;
            d.is_unsigned = true;
            p++;
            break;
        case 'X':
            d.hex = 2;
            d.is_unsigned = true;
            p++;
            break;
        case 'm':
            d.max_width = true;
            p++;
            break;
        case '*':
            d.stars++;
            p++;
            break;
        case '.':
            // The fraction count ends the modifiers: the conversion follows.
            p++;
            while (*p >= '0' && *p <= '9') {
                d.frac = add_digit(d.frac, *p++);
            }
            more = false;
            break;
        default:
            more = false;
            break;
        }
    }
    d.conv = *p;
    d.next = *p == '\0' ? p : p + 1;
    return d;
}

struct arg_info_t {
    kvr_fmt_arg_t::kind_t kind;
    bool wide;  // an integer wider than 32 bits
};

template <typename T>
constexpr arg_info_t info_of() {
    using D = std::remove_cv_t<std::remove_reference_t<T>>;
    constexpr kvr_fmt_arg_t::kind_t kind = kind_of<D>();
    return arg_info_t{kind, is_integer(kind) && sizeof(D) > 4};
}

enum class fmt_error : uint8_t {
    NONE,
    MISSING_ARGUMENT,
    UNUSED_ARGUMENT,
    ARGUMENT_DOES_NOT_FIT_DIRECTIVE,
    WIDE_INTEGER_FOR_32_BIT_DIRECTIVE,
    STAR_LENGTH_IS_NOT_AN_INTEGER,
    FORMAT_ENDS_INSIDE_DIRECTIVE,
};

// The first mismatch between a format and the argument kinds, walking the
// format exactly as the formatter does.
constexpr fmt_error check_format(const char *fmt, const arg_info_t *args, size_t n) {
    size_t next = 0;
    for (const char *p = fmt; *p != '\0';) {
        if (*p++ != '%') {
            continue;
        }
        const directive_t d = parse_directive(p);
        const conv_class c = classify(d.conv);
        if (c == conv_class::END) {
            return fmt_error::FORMAT_ENDS_INSIDE_DIRECTIVE;
        }
        for (size_t s = 0; s < d.stars; s++) {
            if (next == n) {
                return fmt_error::MISSING_ARGUMENT;
            }
            if (!is_integer(args[next++].kind)) {
                return fmt_error::STAR_LENGTH_IS_NOT_AN_INTEGER;
            }
        }
        if (takes_argument(c)) {
            if (next == n) {
                return fmt_error::MISSING_ARGUMENT;
            }
            const arg_info_t a = args[next++];
            if (!accepts(c, a.kind)) {
                return fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE;
            }
            if (c == conv_class::INT32 && a.wide) {
                return fmt_error::WIDE_INTEGER_FOR_32_BIT_DIRECTIVE;
            }
        }
        p = d.next;
    }
    return next == n ? fmt_error::NONE : fmt_error::UNUSED_ARGUMENT;
}

template <typename... A>
constexpr fmt_error check_format_for(const char *fmt) {
    constexpr std::array<arg_info_t, sizeof...(A)> infos{info_of<A>()...};
    return check_format(fmt, infos.data(), infos.size());
}

// Never defined: a call in the constant evaluation below is the compile
// error, and its name is the message.
void kvr_fmt_error_missing_argument();
void kvr_fmt_error_unused_argument();
void kvr_fmt_error_argument_does_not_fit_directive();
void kvr_fmt_error_64_bit_integer_for_32_bit_directive();
void kvr_fmt_error_length_for_star_is_not_an_integer();
void kvr_fmt_error_format_ends_inside_directive();

consteval void report(fmt_error e) {
    switch (e) {
    case fmt_error::NONE:
        break;
    case fmt_error::MISSING_ARGUMENT:
        kvr_fmt_error_missing_argument();
        break;
    case fmt_error::UNUSED_ARGUMENT:
        kvr_fmt_error_unused_argument();
        break;
    case fmt_error::ARGUMENT_DOES_NOT_FIT_DIRECTIVE:
        kvr_fmt_error_argument_does_not_fit_directive();
        break;
    case fmt_error::WIDE_INTEGER_FOR_32_BIT_DIRECTIVE:
        kvr_fmt_error_64_bit_integer_for_32_bit_directive();
        break;
    case fmt_error::STAR_LENGTH_IS_NOT_AN_INTEGER:
        kvr_fmt_error_length_for_star_is_not_an_integer();
        break;
    case fmt_error::FORMAT_ENDS_INSIDE_DIRECTIVE:
        kvr_fmt_error_format_ends_inside_directive();
        break;
    }
}

}  // namespace kvr_fmt_detail

// A literal format checked against the argument types A at compile time.
template <typename... A>
struct kvr_fmt_string {
    const char *str;

    template <typename S>
        requires std::is_convertible_v<const S &, const char *>
    consteval kvr_fmt_string(const S &s) : str(s) {
        kvr_fmt_detail::report(kvr_fmt_detail::check_format_for<A...>(str));
    }
};

template <typename... A>
using kvr_fmt_string_for = kvr_fmt_string<std::type_identity_t<A>...>;

// Formats into [buf, last) and returns the pointer after the last byte
// written. Never writes at or past last and writes no NUL of its own. Takes
// any format; use kvr_sprintf for literal formats so they are checked.
char *kvr_vsprintf(char *buf, char *last, const char *fmt, kvr_fmt_args_t args);

template <typename... A>
inline char *kvr_sprintf(char *buf, char *last, kvr_fmt_string_for<A...> fmt, const A &...a) {
    if constexpr (sizeof...(A) == 0) {
        return kvr_vsprintf(buf, last, fmt.str, kvr_fmt_args_t{nullptr, 0});
    } else {
        const kvr_fmt_arg_t args[] = {kvr_fmt_detail::make_arg(a)...};
        return kvr_vsprintf(buf, last, fmt.str, kvr_fmt_args_t{args, sizeof...(A)});
    }
}

// Writes 2 * len lower-case hex digits (no NUL); the caller provides the room.
unsigned char *kvr_hex_dump(unsigned char *dst, const unsigned char *src, size_t len);

#endif
