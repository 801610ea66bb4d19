// Placeholder until the formatter lands: copies the format text only.
#include "src/common/kvr_str.h"

char *kvr_vsprintf(char *buf, char *last, const char *fmt, kvr_fmt_args_t) {
    while (buf < last && *fmt != '\0') {
        *buf++ = *fmt++;
    }
    return buf;
}

unsigned char *kvr_hex_dump(unsigned char *dst, const unsigned char *src, size_t len) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        *dst++ = static_cast<unsigned char>(hex[src[i] >> 4]);
        *dst++ = static_cast<unsigned char>(hex[src[i] & 0xf]);
    }
    return dst;
}
