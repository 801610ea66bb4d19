// Strings, the bounded formatter and the hex dump.
//
// The formatter takes its arguments through a variadic template that tags
// every argument with its kind, so a directive can never read an argument
// with the wrong width: integers are converted, anything else a directive
// cannot use prints nothing.
#ifndef KVR_COMMON_STR_H
#define KVR_COMMON_STR_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct kvr_str_t {
    size_t len;
    unsigned char *data;
};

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
constexpr kvr_fmt_arg_t make_arg(const T &v) {
    using D = std::remove_cv_t<std::remove_reference_t<T>>;
    kvr_fmt_arg_t a{};
    if constexpr (std::is_same_v<D, bool>) {
        a.kind = kvr_fmt_arg_t::UNSIGNED;
        a.u = v ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
        a.kind = kvr_fmt_arg_t::SIGNED;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = kvr_fmt_arg_t::SIGNED;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = kvr_fmt_arg_t::UNSIGNED;
        a.u = static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = kvr_fmt_arg_t::DOUBLE;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>) {
        a.kind = kvr_fmt_arg_t::CSTR;
        a.s = v;
    } else if constexpr (std::is_array_v<D> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
        a.kind = kvr_fmt_arg_t::CSTR;
        a.s = v;
    } else if constexpr (std::is_same_v<D, const kvr_str_t *> || std::is_same_v<D, kvr_str_t *>) {
        a.kind = kvr_fmt_arg_t::KSTR;
        a.ks = v;
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        a.kind = kvr_fmt_arg_t::POINTER;
        a.p = static_cast<const void *>(v);
    } else {
        static_assert(sizeof(D) == 0, "kvr formatter: unsupported argument type");
    }
    return a;
}

}  // namespace kvr_fmt_detail

// Formats into [buf, last) and returns the pointer after the last byte
// written. Never writes at or past last and writes no NUL of its own.
char *kvr_vsprintf(char *buf, char *last, const char *fmt, kvr_fmt_args_t args);

template <typename... A>
inline char *kvr_sprintf(char *buf, char *last, const char *fmt, const A &...a) {
    if constexpr (sizeof...(A) == 0) {
        return kvr_vsprintf(buf, last, fmt, kvr_fmt_args_t{nullptr, 0});
    } else {
        const kvr_fmt_arg_t args[] = {kvr_fmt_detail::make_arg(a)...};
        return kvr_vsprintf(buf, last, fmt, kvr_fmt_args_t{args, sizeof...(A)});
    }
}

// Writes 2 * len lower-case hex digits (no NUL); the caller provides the room.
unsigned char *kvr_hex_dump(unsigned char *dst, const unsigned char *src, size_t len);

#endif
