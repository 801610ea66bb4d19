#include "src/qpack/kvr_prefixed.h"

#include <algorithm>

namespace {

constexpr uint64_t prefix_max(size_t prefix) { return (uint64_t{1} << prefix) - 1; }

} // namespace

void kvr_prefixed_int_init(kvr_prefixed_int_t *pint, size_t prefix) {
    pint->prefix = (prefix == 0 || prefix > 8) ? 8 : prefix;
    pint->shift = 0;
    pint->value = 0;
    pint->started = 0;
}

int kvr_prefixed_int_read(kvr_prefixed_int_t *pint, kvr_reader &r, bool &fin) {
    fin = false;
    uint8_t b;
    if (!pint->started) {
        if (!r.u8(b)) {
            return 0;
        }
        pint->started = 1;
        const uint64_t mask = prefix_max(pint->prefix);
        pint->value = b & mask;
        pint->shift = 0;
        if (pint->value < mask) {
            fin = true;
            return 0;
        }
    }
    while (r.u8(b)) {
        const uint64_t bits = b & 0x7F;
        // Checked before shifting, so no shift ever loses bits.
        if (pint->shift > 62 || bits > (KVR_QPACK_MAX_INT >> pint->shift)) {
            return -KVR_QPACK_DECODER_VARINT_ERROR;
        }
        const uint64_t add = bits << pint->shift;
        if (pint->value > KVR_QPACK_MAX_INT - add) {
            return -KVR_QPACK_DECODER_VARINT_ERROR;
        }
        pint->value += add;
        pint->shift += 7;
        if ((b & 0x80) == 0) {
            fin = true;
            return 0;
        }
    }
    return 0;
}

ssize_t kvr_prefixed_int_read(kvr_prefixed_int_t *pint, const uint8_t *begin, const uint8_t *end, int *fin) {
    kvr_reader r(begin, end);
    bool done = false;
    const int ret = kvr_prefixed_int_read(pint, r, done);
    *fin = done ? 1 : 0;
    if (ret < 0) {
        return ret;
    }
    return static_cast<ssize_t>(r.pos() - begin);
}

uint8_t *kvr_prefixed_int_put(uint8_t *buf, uint64_t n, size_t prefix) {
    if (prefix == 0 || prefix > 8) {
        prefix = 8;
    }
    const uint64_t mask = prefix_max(prefix);
    const uint8_t high = static_cast<uint8_t>(buf[0] & ~mask);
    if (n < mask) {
        *buf++ = static_cast<uint8_t>(high | n);
        return buf;
    }
    *buf++ = static_cast<uint8_t>(high | mask);
    n -= mask;
    while (n >= 128) {
        *buf++ = static_cast<uint8_t>(0x80 | (n & 0x7F));
        n >>= 7;
    }
    *buf++ = static_cast<uint8_t>(n);
    return buf;
}

int kvr_qpack_put_int(kvr_var_buf_t *buf, uint8_t first, uint64_t n, size_t prefix) {
    const size_t len = kvr_prefixed_int_put_len(n, prefix);
    if (kvr_var_buf_save_prepare(buf, len) != 0) {
        return -KVR_EMALLOC;
    }
    uint8_t *p = buf->data + buf->data_len;
    p[0] = first;
    buf->data_len = static_cast<size_t>(kvr_prefixed_int_put(p, n, prefix) - buf->data);
    return 0;
}

kvr_prefixed_str_t *kvr_prefixed_str_pctx_create(size_t capacity, uint64_t max_str_len) {
    auto *pstr = static_cast<kvr_prefixed_str_t *>(kvr_calloc(1, sizeof(kvr_prefixed_str_t)));
    if (pstr == nullptr) {
        return nullptr;
    }
    const size_t limit = std::max<size_t>(capacity, static_cast<size_t>(std::min<uint64_t>(max_str_len, SIZE_MAX - 1) + 1));
    kvr_var_buf_t *buf = kvr_var_buf_create_with_limit(capacity, limit);
    if (buf == nullptr) {
        kvr_free(pstr);
        return nullptr;
    }
    pstr->value = *buf;
    kvr_free(buf);
    pstr->max_str_len = max_str_len;
    kvr_prefixed_str_init(pstr, 8);
    return pstr;
}

void kvr_prefixed_str_free(kvr_prefixed_str_t *pstr) {
    if (pstr == nullptr) {
        return;
    }
    kvr_prefixed_str_release(pstr);
    kvr_free(pstr);
}

void kvr_prefixed_str_embed(kvr_prefixed_str_t *pstr, uint64_t max_str_len) {
    *pstr = kvr_prefixed_str_t{};
    pstr->value.limit = static_cast<size_t>(std::min<uint64_t>(max_str_len, SIZE_MAX - 1) + 1);
    pstr->max_str_len = max_str_len;
    kvr_prefixed_str_init(pstr, 8);
}

void kvr_prefixed_str_release(kvr_prefixed_str_t *pstr) {
    kvr_free(pstr->value.data);
    pstr->value.data = nullptr;
    pstr->value.buf_len = 0;
    kvr_var_buf_clear(&pstr->value);
}

void kvr_prefixed_str_init(kvr_prefixed_str_t *pstr, size_t prefix) {
    pstr->huff_flag = 0;
    kvr_prefixed_int_init(&pstr->len, prefix);
    pstr->used_len = 0;
    kvr_var_buf_clear(&pstr->value);
    pstr->stg = KVR_PS_STAGE_H;
    kvr_huffman_dec_ctx_init(&pstr->huff_ctx);
}

namespace {

// A Huffman string present whole is decoded by codes rather than nibbles:
// the code is canonical (codes of one length are consecutive values), so a
// 12-bit table finds the one or two codes that start a 12-bit window (nearly
// every code of header text is that short) and a walk over the lengths the
// rest. The result, errors included, is that of the nibble automaton.
constexpr uint32_t kWinBits = 12;

struct huff_codes {
    // For each 12-bit window: first symbol (bits 0-7), second (8-15), length
    // of the first code (16-20), of both (21-25), symbol count (26-27); 0
    // when the first code is longer than the window.
    uint32_t win[1u << kWinBits];
    uint32_t first[31]; // first code of each length
    uint16_t count[31];
    uint16_t offset[31];
    uint16_t syms[257];

    huff_codes() : win{}, first{}, count{}, offset{}, syms{} {
        uint32_t code[257];
        uint8_t len[257];
        for (int c = 0; c < 256; c++) {
            unsigned char eight[8];
            std::memset(eight, c, sizeof(eight));
            len[c] = static_cast<uint8_t>(kvr_huffman_enc_len(eight, 8)); // 8 x bits / 8
            unsigned char one[4] = {0xff, 0xff, 0xff, 0xff};
            kvr_huffman_enc(one, eight, 1);
            const uint32_t w = uint32_t{one[0]} << 24 | uint32_t{one[1]} << 16 | uint32_t{one[2]} << 8 | one[3];
            code[c] = w >> (32 - len[c]);
        }
        code[256] = 0x3fffffff;
        len[256] = 30;
        uint16_t n = 0;
        for (int l = 1; l <= 30; l++) {
            offset[l] = n;
            for (int c = 0; c <= 256; c++) {
                if (len[c] == l) {
                    if (count[l] == 0) {
                        first[l] = code[c];
                    }
                    syms[n++] = static_cast<uint16_t>(c);
                    count[l]++;
                }
            }
        }
        // One symbol per window first, then a second where it fits too.
        uint16_t one[1u << kWinBits] = {}; // symbol | length << 8, 0 when longer
        for (int c = 0; c < 256; c++) {
            if (len[c] <= kWinBits) {
                const uint32_t lo = code[c] << (kWinBits - len[c]);
                for (uint32_t i = 0; i < (1u << (kWinBits - len[c])); i++) {
                    one[lo + i] = static_cast<uint16_t>(c | len[c] << 8);
                }
            }
        }
        constexpr uint32_t mask = (1u << kWinBits) - 1;
        for (uint32_t w = 0; w <= mask; w++) {
            const uint32_t l0 = one[w] >> 8;
            if (l0 == 0) {
                continue;
            }
            const uint32_t rest = one[(w << l0) & mask];
            const uint32_t l1 = rest >> 8;
            if (l1 != 0 && l0 + l1 <= kWinBits) {
                win[w] = (one[w] & 0xff) | (rest & 0xff) << 8 | l0 << 16 | (l0 + l1) << 21 | 2u << 26;
            } else {
                win[w] = (one[w] & 0xff) | l0 << 16 | l0 << 21 | 1u << 26;
            }
        }
    }

    // The symbol whose code, longer than the window, starts the left-aligned
    // window w, among codes of at most avail bits; its length in l, 0 when
    // none fits.
    uint32_t find_long(uint32_t w, uint32_t avail, uint32_t &l) const {
        for (l = kWinBits + 1; l <= 30 && l <= avail; l++) {
            const uint32_t c = (w >> (32 - l)) - first[l];
            if (c < count[l]) {
                return syms[offset[l] + c];
            }
        }
        l = 0;
        return 0;
    }
};

const huff_codes &codes() {
    static const huff_codes c;
    return c;
}

// Window codes while 12 bits are buffered and, unless kRoomy (the
// destination holds every symbol the input can make, plus one), room is
// left for two.
template <bool kRoomy>
inline void take_window_codes(const huff_codes &hc, uint64_t &bits, uint32_t &nbits, uint8_t *dest, size_t room,
                              size_t &out) {
    while (nbits >= kWinBits && (kRoomy || room - out >= 2)) {
        const uint32_t e = hc.win[bits >> (64 - kWinBits)];
        if (e == 0) {
            return;
        }
        // Both bytes are stored; out advances by the symbols taken.
        dest[out] = static_cast<uint8_t>(e);
        dest[out + 1] = static_cast<uint8_t>(e >> 8);
        out += e >> 26;
        const uint32_t l = (e >> 21) & 0x1f;
        bits <<= l;
        nbits -= l;
    }
}

// Decodes src[0, n) into dest, at most room bytes; QPACK_DECOMPRESSION_FAILED
// when more would be needed. The bits wait left-aligned in a 64-bit word.
// Window codes are taken while 12 real bits are buffered; a longer code, the
// last bits of the string and a full destination go one symbol at a time,
// with 30 bits (the longest code) buffered unless the input has ended.
int huffman_whole(const uint8_t *src, size_t n, uint8_t *dest, size_t room, size_t *written) {
    const huff_codes &hc = codes();
    // With a code of at least 5 bits, n bytes hold at most n * 8 / 5
    // symbols: past that room the two-byte stores need no check.
    const bool roomy = room > uint64_t{n} * 8 / 5;
    uint64_t bits = 0;
    uint32_t nbits = 0;
    size_t pos = 0, out = 0;
    int ret = 0;
    for (;;) {
        if (nbits <= 56) {
            if (pos + 8 <= n) {
                uint64_t v;
                std::memcpy(&v, src + pos, 8);
                v = __builtin_bswap64(v);
                const uint32_t take = (64 - nbits) >> 3;
                v &= ~uint64_t{0} << (64 - 8 * take);
                bits |= v >> nbits;
                nbits += 8 * take;
                pos += take;
            } else if (pos < n && n >= 8) {
                // Fewer than 8 bytes left: the string's last 8 bytes, the
                // consumed ones shifted out.
                const size_t left = n - pos;
                uint64_t v;
                std::memcpy(&v, src + n - 8, 8);
                v = __builtin_bswap64(v) << (8 * (8 - left));
                const uint32_t take = static_cast<uint32_t>(std::min<size_t>((64 - nbits) >> 3, left));
                v &= ~uint64_t{0} << (64 - 8 * take);
                bits |= v >> nbits;
                nbits += 8 * take;
                pos += take;
            } else {
                while (nbits <= 56 && pos < n) {
                    bits |= uint64_t{src[pos++]} << (56 - nbits);
                    nbits += 8;
                }
            }
        }
        if (roomy) {
            take_window_codes<true>(hc, bits, nbits, dest, room, out);
        } else {
            take_window_codes<false>(hc, bits, nbits, dest, room, out);
        }
        if (nbits < 30 && pos < n) {
            continue;
        }
        // One symbol. Past the end of the input the window's low bits are
        // zeros, so a code counts only when it fits in nbits.
        if (nbits == 0) {
            break;
        }
        const uint32_t e = hc.win[bits >> (64 - kWinBits)];
        uint32_t l = (e >> 16) & 0x1f;
        uint32_t sym = e & 0xff;
        if (e == 0 || l > nbits) {
            l = 0;
            if (e == 0) {
                sym = hc.find_long(static_cast<uint32_t>(bits >> 32), nbits, l);
            }
            if (l == 0) {
                // No code fits, so the input has ended: only padding may be
                // left, fewer than 8 bits, all ones.
                if (nbits >= 8 || (bits >> (64 - nbits)) != (uint64_t{1} << nbits) - 1) {
                    ret = -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR;
                }
                break;
            }
            if (sym == 256) {
                ret = -KVR_QPACK_HUFFMAN_DEC_ERROR;
                break;
            }
        }
        if (out == room) {
            ret = -QPACK_DECOMPRESSION_FAILED;
            break;
        }
        dest[out++] = static_cast<uint8_t>(sym);
        bits <<= l;
        nbits -= l;
    }
    *written = out;
    return ret;
}

int finish(kvr_prefixed_str_t *pstr, bool &fin) {
    kvr_var_buf_t *v = &pstr->value;
    if (kvr_var_buf_save_prepare(v, 1) != 0) {
        return -KVR_EMALLOC;
    }
    v->data[v->data_len] = '\0';
    pstr->stg = KVR_PS_STAGE_FINISH;
    fin = true;
    return 0;
}

int read_huffman(kvr_prefixed_str_t *pstr, kvr_reader &r, bool &fin) {
    kvr_var_buf_t *v = &pstr->value;
    const uint64_t enc_len = pstr->len.value;
    const size_t l = static_cast<size_t>(std::min<uint64_t>(r.remaining(), enc_len - pstr->used_len));
    if (l == 0) {
        return 0;
    }
    const unsigned char *src;
    if (!r.bytes(src, l)) {
        return -KVR_QPACK_DECODER_ERROR;
    }
    const int last = pstr->used_len + l == enc_len;
    if (pstr->used_len == 0 && last) {
        // Whole: at most 8 symbols per 5 bytes, held to the maximum length.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(uint64_t{l} * 8 / 5 + 1, pstr->max_str_len + 1));
        if (kvr_var_buf_save_prepare(v, room) != 0) {
            return -QPACK_DECOMPRESSION_FAILED;
        }
        size_t written = 0;
        const int ret = huffman_whole(src, l, v->data, room, &written);
        v->data_len = written;
        if (ret != 0) {
            return ret;
        }
        if (v->data_len > pstr->max_str_len) {
            return -QPACK_DECOMPRESSION_FAILED;
        }
        pstr->used_len = l;
        return finish(pstr, fin);
    }
    size_t done = 0;
    while (done < l) {
        // 2 output bytes per input byte is more than the shortest code (5
        // bits) can produce; the room is capped so a string cannot pass its
        // maximum by more than the byte that tells it did.
        const uint64_t cap_left = pstr->max_str_len + 1 - std::min<uint64_t>(v->data_len, pstr->max_str_len + 1);
        const size_t room = static_cast<size_t>(std::min<uint64_t>(2 * uint64_t{l - done} + 1, cap_left));
        if (room == 0 || kvr_var_buf_save_prepare(v, room) != 0) {
            return -QPACK_DECOMPRESSION_FAILED;
        }
        size_t written = 0;
        const ssize_t n =
            kvr_huffman_dec(&pstr->huff_ctx, v->data + v->data_len, room, src + done, l - done, last, &written);
        if (n < 0) {
            return static_cast<int>(n);
        }
        v->data_len += written;
        if (v->data_len > pstr->max_str_len || (n == 0 && written == 0)) {
            return -QPACK_DECOMPRESSION_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    pstr->used_len += l;
    if (pstr->used_len == enc_len) {
        return finish(pstr, fin);
    }
    return 0;
}

} // namespace

int kvr_parse_prefixed_str(kvr_prefixed_str_t *pstr, kvr_reader &r, bool &fin) {
    fin = false;
    switch (pstr->stg) {
    case KVR_PS_STAGE_H: {
        if (r.empty()) {
            return 0;
        }
        pstr->huff_flag = (r.pos()[0] >> pstr->len.prefix) & 1;
        pstr->stg = KVR_PS_STAGE_LEN;
        [[fallthrough]];
    }
    case KVR_PS_STAGE_LEN: {
        bool done = false;
        const int ret = kvr_prefixed_int_read(&pstr->len, r, done);
        if (ret < 0) {
            return ret;
        }
        if (!done) {
            return 0;
        }
        const uint64_t len = pstr->len.value;
        const uint64_t max = pstr->huff_flag ? 2 * pstr->max_str_len : pstr->max_str_len;
        if (len > max) {
            return -QPACK_DECOMPRESSION_FAILED;
        }
        pstr->used_len = 0;
        kvr_var_buf_clear(&pstr->value);
        kvr_huffman_dec_ctx_init(&pstr->huff_ctx);
        pstr->stg = KVR_PS_STAGE_VALUE;
        if (len == 0) {
            return finish(pstr, fin);
        }
        [[fallthrough]];
    }
    case KVR_PS_STAGE_VALUE: {
        if (pstr->huff_flag) {
            return read_huffman(pstr, r, fin);
        }
        kvr_var_buf_t *v = &pstr->value;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.remaining(), pstr->len.value - v->data_len));
        const unsigned char *src;
        if (!r.bytes(src, n)) {
            return -KVR_QPACK_DECODER_ERROR;
        }
        if (kvr_var_buf_save_data(v, src, n) != 0) {
            return -KVR_EMALLOC;
        }
        if (v->data_len == pstr->len.value) {
            return finish(pstr, fin);
        }
        return 0;
    }
    default:
        return -KVR_QPACK_STATE_ERROR;
    }
}

ssize_t kvr_parse_prefixed_str(kvr_prefixed_str_t *pstr, const uint8_t *buf, size_t len, int *fin) {
    kvr_reader r(buf, len);
    bool done = false;
    const int ret = kvr_parse_prefixed_str(pstr, r, done);
    *fin = done ? 1 : 0;
    if (ret < 0) {
        return ret;
    }
    return static_cast<ssize_t>(r.pos() - buf);
}

kvr_str_plan_t kvr_prefixed_str_plan(const uint8_t *str, size_t len) {
    const size_t hlen = len != 0 ? kvr_huffman_enc_len(str, len) : 0;
    return hlen < len ? kvr_str_plan_t{hlen, true} : kvr_str_plan_t{len, false};
}

size_t kvr_prefixed_str_put_len(const uint8_t *str, size_t len, size_t prefix) {
    return kvr_prefixed_str_plan_len(kvr_prefixed_str_plan(str, len), prefix);
}

void kvr_write_prefixed_str_planned(kvr_var_buf_t *buf, uint8_t first, const uint8_t *str, size_t len, size_t prefix,
                                    const kvr_str_plan_t &plan) {
    // The pattern byte is passed in rather than left in the buffer, so a
    // growth before this cannot lose it.
    const uint8_t hbit = static_cast<uint8_t>(1u << prefix);
    uint8_t *p = buf->data + buf->data_len;
    p[0] = static_cast<uint8_t>((first & ~(hbit | (hbit - 1))) | (plan.huff ? hbit : 0));
    p = kvr_prefixed_int_put(p, plan.enc_len, prefix);
    if (plan.huff) {
        p = kvr_huffman_enc(p, str, len);
    } else if (len != 0) {
        std::memcpy(p, str, len);
        p += len;
    }
    buf->data_len = static_cast<size_t>(p - buf->data);
}

int kvr_write_prefixed_str(kvr_var_buf_t *buf, uint8_t first, const uint8_t *str, size_t len, size_t prefix) {
    if (prefix == 0 || prefix > 7) {
        prefix = 7;
    }
    const kvr_str_plan_t plan = kvr_prefixed_str_plan(str, len);
    if (kvr_var_buf_save_prepare(buf, kvr_prefixed_str_plan_len(plan, prefix)) != 0) {
        return -KVR_EMALLOC;
    }
    kvr_write_prefixed_str_planned(buf, first, str, len, prefix, plan);
    return 0;
}
