#include "src/common/utils/huffman/kvr_huffman.h"

#include <array>
#include <utility>

#include <kavri/kavri_errno.h>

namespace {

constexpr size_t kSymbols = 257;
constexpr uint32_t kEos = 256;

constexpr kvr_huffman_enc_code_t kEncCodes[kSymbols] = {
    /* 0x00 */ {13, 0x1ff8}, {23, 0x7fffd8}, {28, 0xfffffe2}, {28, 0xfffffe3},
    /* 0x04 */ {28, 0xfffffe4}, {28, 0xfffffe5}, {28, 0xfffffe6}, {28, 0xfffffe7},
    /* 0x08 */ {28, 0xfffffe8}, {24, 0xffffea}, {30, 0x3ffffffc}, {28, 0xfffffe9},
    /* 0x0c */ {28, 0xfffffea}, {30, 0x3ffffffd}, {28, 0xfffffeb}, {28, 0xfffffec},
    /* 0x10 */ {28, 0xfffffed}, {28, 0xfffffee}, {28, 0xfffffef}, {28, 0xffffff0},
    /* 0x14 */ {28, 0xffffff1}, {28, 0xffffff2}, {30, 0x3ffffffe}, {28, 0xffffff3},
    /* 0x18 */ {28, 0xffffff4}, {28, 0xffffff5}, {28, 0xffffff6}, {28, 0xffffff7},
    /* 0x1c */ {28, 0xffffff8}, {28, 0xffffff9}, {28, 0xffffffa}, {28, 0xffffffb},
    /* 0x20 */ {6, 0x14}, {10, 0x3f8}, {10, 0x3f9}, {12, 0xffa},
    /* 0x24 */ {13, 0x1ff9}, {6, 0x15}, {8, 0xf8}, {11, 0x7fa},
    /* 0x28 */ {10, 0x3fa}, {10, 0x3fb}, {8, 0xf9}, {11, 0x7fb},
    /* 0x2c */ {8, 0xfa}, {6, 0x16}, {6, 0x17}, {6, 0x18},
    /* 0x30 */ {5, 0x0}, {5, 0x1}, {5, 0x2}, {6, 0x19},
    /* 0x34 */ {6, 0x1a}, {6, 0x1b}, {6, 0x1c}, {6, 0x1d},
    /* 0x38 */ {6, 0x1e}, {6, 0x1f}, {7, 0x5c}, {8, 0xfb},
    /* 0x3c */ {15, 0x7ffc}, {6, 0x20}, {12, 0xffb}, {10, 0x3fc},
    /* 0x40 */ {13, 0x1ffa}, {6, 0x21}, {7, 0x5d}, {7, 0x5e},
    /* 0x44 */ {7, 0x5f}, {7, 0x60}, {7, 0x61}, {7, 0x62},
    /* 0x48 */ {7, 0x63}, {7, 0x64}, {7, 0x65}, {7, 0x66},
    /* 0x4c */ {7, 0x67}, {7, 0x68}, {7, 0x69}, {7, 0x6a},
    /* 0x50 */ {7, 0x6b}, {7, 0x6c}, {7, 0x6d}, {7, 0x6e},
    /* 0x54 */ {7, 0x6f}, {7, 0x70}, {7, 0x71}, {7, 0x72},
    /* 0x58 */ {8, 0xfc}, {7, 0x73}, {8, 0xfd}, {13, 0x1ffb},
    /* 0x5c */ {19, 0x7fff0}, {13, 0x1ffc}, {14, 0x3ffc}, {6, 0x22},
    /* 0x60 */ {15, 0x7ffd}, {5, 0x3}, {6, 0x23}, {5, 0x4},
    /* 0x64 */ {6, 0x24}, {5, 0x5}, {6, 0x25}, {6, 0x26},
    /* 0x68 */ {6, 0x27}, {5, 0x6}, {7, 0x74}, {7, 0x75},
    /* 0x6c */ {6, 0x28}, {6, 0x29}, {6, 0x2a}, {5, 0x7},
    /* 0x70 */ {6, 0x2b}, {7, 0x76}, {6, 0x2c}, {5, 0x8},
    /* 0x74 */ {5, 0x9}, {6, 0x2d}, {7, 0x77}, {7, 0x78},
    /* 0x78 */ {7, 0x79}, {7, 0x7a}, {7, 0x7b}, {15, 0x7ffe},
    /* 0x7c */ {11, 0x7fc}, {14, 0x3ffd}, {13, 0x1ffd}, {28, 0xffffffc},
    /* 0x80 */ {20, 0xfffe6}, {22, 0x3fffd2}, {20, 0xfffe7}, {20, 0xfffe8},
    /* 0x84 */ {22, 0x3fffd3}, {22, 0x3fffd4}, {22, 0x3fffd5}, {23, 0x7fffd9},
    /* 0x88 */ {22, 0x3fffd6}, {23, 0x7fffda}, {23, 0x7fffdb}, {23, 0x7fffdc},
    /* 0x8c */ {23, 0x7fffdd}, {23, 0x7fffde}, {24, 0xffffeb}, {23, 0x7fffdf},
    /* 0x90 */ {24, 0xffffec}, {24, 0xffffed}, {22, 0x3fffd7}, {23, 0x7fffe0},
    /* 0x94 */ {24, 0xffffee}, {23, 0x7fffe1}, {23, 0x7fffe2}, {23, 0x7fffe3},
    /* 0x98 */ {23, 0x7fffe4}, {21, 0x1fffdc}, {22, 0x3fffd8}, {23, 0x7fffe5},
    /* 0x9c */ {22, 0x3fffd9}, {23, 0x7fffe6}, {23, 0x7fffe7}, {24, 0xffffef},
    /* 0xa0 */ {22, 0x3fffda}, {21, 0x1fffdd}, {20, 0xfffe9}, {22, 0x3fffdb},
    /* 0xa4 */ {22, 0x3fffdc}, {23, 0x7fffe8}, {23, 0x7fffe9}, {21, 0x1fffde},
    /* 0xa8 */ {23, 0x7fffea}, {22, 0x3fffdd}, {22, 0x3fffde}, {24, 0xfffff0},
    /* 0xac */ {21, 0x1fffdf}, {22, 0x3fffdf}, {23, 0x7fffeb}, {23, 0x7fffec},
    /* 0xb0 */ {21, 0x1fffe0}, {21, 0x1fffe1}, {22, 0x3fffe0}, {21, 0x1fffe2},
    /* 0xb4 */ {23, 0x7fffed}, {22, 0x3fffe1}, {23, 0x7fffee}, {23, 0x7fffef},
    /* 0xb8 */ {20, 0xfffea}, {22, 0x3fffe2}, {22, 0x3fffe3}, {22, 0x3fffe4},
    /* 0xbc */ {23, 0x7ffff0}, {22, 0x3fffe5}, {22, 0x3fffe6}, {23, 0x7ffff1},
    /* 0xc0 */ {26, 0x3ffffe0}, {26, 0x3ffffe1}, {20, 0xfffeb}, {19, 0x7fff1},
    /* 0xc4 */ {22, 0x3fffe7}, {23, 0x7ffff2}, {22, 0x3fffe8}, {25, 0x1ffffec},
    /* 0xc8 */ {26, 0x3ffffe2}, {26, 0x3ffffe3}, {26, 0x3ffffe4}, {27, 0x7ffffde},
    /* 0xcc */ {27, 0x7ffffdf}, {26, 0x3ffffe5}, {24, 0xfffff1}, {25, 0x1ffffed},
    /* 0xd0 */ {19, 0x7fff2}, {21, 0x1fffe3}, {26, 0x3ffffe6}, {27, 0x7ffffe0},
    /* 0xd4 */ {27, 0x7ffffe1}, {26, 0x3ffffe7}, {27, 0x7ffffe2}, {24, 0xfffff2},
    /* 0xd8 */ {21, 0x1fffe4}, {21, 0x1fffe5}, {26, 0x3ffffe8}, {26, 0x3ffffe9},
    /* 0xdc */ {28, 0xffffffd}, {27, 0x7ffffe3}, {27, 0x7ffffe4}, {27, 0x7ffffe5},
    /* 0xe0 */ {20, 0xfffec}, {24, 0xfffff3}, {20, 0xfffed}, {21, 0x1fffe6},
    /* 0xe4 */ {22, 0x3fffe9}, {21, 0x1fffe7}, {21, 0x1fffe8}, {23, 0x7ffff3},
    /* 0xe8 */ {22, 0x3fffea}, {22, 0x3fffeb}, {25, 0x1ffffee}, {25, 0x1ffffef},
    /* 0xec */ {24, 0xfffff4}, {24, 0xfffff5}, {26, 0x3ffffea}, {23, 0x7ffff4},
    /* 0xf0 */ {26, 0x3ffffeb}, {27, 0x7ffffe6}, {26, 0x3ffffec}, {26, 0x3ffffed},
    /* 0xf4 */ {27, 0x7ffffe7}, {27, 0x7ffffe8}, {27, 0x7ffffe9}, {27, 0x7ffffea},
    /* 0xf8 */ {27, 0x7ffffeb}, {28, 0xffffffe}, {27, 0x7ffffec}, {27, 0x7ffffed},
    /* 0xfc */ {27, 0x7ffffee}, {27, 0x7ffffef}, {27, 0x7fffff0}, {26, 0x3ffffee},
    /* EOS */ {30, 0x3fffffff},
};

// The code is canonical: ordered by (length, symbol), each code is the previous
// one plus one, shifted left by the growth in length. Checking that rules out
// a mistyped entry, and a complete code leaves no unused bit pattern.
constexpr bool is_canonical_and_complete() {
    std::array<uint32_t, kSymbols> order{};
    for (uint32_t s = 0; s < kSymbols; s++) {
        order[s] = s;
    }
    for (size_t i = 1; i < kSymbols; i++) {
        for (size_t j = i; j > 0; j--) {
            const auto &a = kEncCodes[order[j - 1]];
            const auto &b = kEncCodes[order[j]];
            if (a.bits < b.bits || (a.bits == b.bits && order[j - 1] < order[j])) {
                break;
            }
            std::swap(order[j - 1], order[j]);
        }
    }
    uint64_t code = 0;
    uint32_t len = kEncCodes[order[0]].bits;
    for (size_t i = 0; i < kSymbols; i++) {
        const auto &c = kEncCodes[order[i]];
        if (i > 0) {
            code = (code + 1) << (c.bits - len);
        }
        len = c.bits;
        if (c.lsb != code) {
            return false;
        }
    }
    // The last code is all ones: nothing is left over.
    return code == (uint64_t{1} << len) - 1;
}

static_assert(is_canonical_and_complete());
static_assert(kEncCodes[0].bits == 13 && kEncCodes[0].lsb == 0x1ff8);
static_assert(kEncCodes[0x30].bits == 5 && kEncCodes[0x30].lsb == 0); // '0'
static_assert(kEncCodes[kEos].bits == 30 && kEncCodes[kEos].lsb == 0x3fffffff);

// The code tree's internal nodes, root 0. A child is an internal node index,
// or kLeaf + symbol.
constexpr int kLeaf = 1 << 12;
constexpr int kUnset = -1;

struct code_tree {
    int child[256][2];
    int nodes;
    bool may_end[256];
};

constexpr code_tree build_tree() {
    code_tree t{};
    for (auto &c : t.child) {
        c[0] = c[1] = kUnset;
    }
    t.nodes = 1;
    for (uint32_t s = 0; s < kSymbols; s++) {
        int node = 0;
        for (uint32_t i = kEncCodes[s].bits; i-- > 0;) {
            const int b = (kEncCodes[s].lsb >> i) & 1;
            if (i == 0) {
                t.child[node][b] = kLeaf + static_cast<int>(s);
            } else {
                if (t.child[node][b] == kUnset) {
                    t.child[node][b] = t.nodes++;
                }
                node = t.child[node][b];
            }
        }
    }
    // Padding is up to 7 one bits after the last symbol: the root and the
    // first seven nodes of the all-ones path may end a string.
    int node = 0;
    for (int depth = 0; depth < 8; depth++) {
        t.may_end[node] = true;
        node = t.child[node][1];
    }
    return t;
}

constexpr code_tree kTree = build_tree();
static_assert(kTree.nodes == 256);

using dec_table = std::array<std::array<kvr_huffman_dec_code_t, 16>, 256>;

constexpr dec_table build_dec_table() {
    dec_table d{};
    for (int state = 0; state < 256; state++) {
        for (int nibble = 0; nibble < 16; nibble++) {
            int node = state;
            uint8_t flags = 0;
            uint8_t sym = 0;
            for (int i = 3; i >= 0; i--) {
                const int c = kTree.child[node][(nibble >> i) & 1];
                if (c < kLeaf) {
                    node = c;
                    continue;
                }
                if (c - kLeaf == static_cast<int>(kEos)) {
                    flags = KVR_HUFFMAN_FAIL;
                    node = 0;
                    break;
                }
                // No code is shorter than five bits, so at most one symbol per nibble.
                sym = static_cast<uint8_t>(c - kLeaf);
                flags |= KVR_HUFFMAN_SYM;
                node = 0;
            }
            if (!(flags & KVR_HUFFMAN_FAIL) && kTree.may_end[node]) {
                flags |= KVR_HUFFMAN_END;
            }
            d[state][nibble] = {static_cast<uint8_t>(node), flags, sym};
        }
    }
    return d;
}

constexpr dec_table kDecTable = build_dec_table();

} // namespace

size_t kvr_huffman_enc_len(const unsigned char *src, size_t len) {
    uint64_t bits = 0;
    for (size_t i = 0; i < len; i++) {
        bits += kEncCodes[src[i]].bits;
    }
    return static_cast<size_t>((bits + 7) / 8);
}

unsigned char *kvr_huffman_enc(unsigned char *dest, const unsigned char *src, size_t srclen) {
    // Holds fewer than 32 pending bits plus one code of up to 30; four bytes
    // are flushed at a time.
    uint64_t acc = 0;
    uint32_t pending = 0;
    for (size_t i = 0; i < srclen; i++) {
        const kvr_huffman_enc_code_t &c = kEncCodes[src[i]];
        acc = (acc << c.bits) | c.lsb;
        pending += c.bits;
        if (pending >= 32) {
            pending -= 32;
            const uint32_t w = static_cast<uint32_t>(acc >> pending);
            dest[0] = static_cast<unsigned char>(w >> 24);
            dest[1] = static_cast<unsigned char>(w >> 16);
            dest[2] = static_cast<unsigned char>(w >> 8);
            dest[3] = static_cast<unsigned char>(w);
            dest += 4;
            acc &= (uint64_t{1} << pending) - 1;
        }
    }
    while (pending >= 8) {
        pending -= 8;
        *dest++ = static_cast<unsigned char>(acc >> pending);
    }
    acc &= (uint64_t{1} << pending) - 1;
    if (pending > 0) {
        *dest++ = static_cast<unsigned char>((acc << (8 - pending)) | (0xffu >> pending));
    }
    return dest;
}

void kvr_huffman_dec_ctx_init(kvr_huffman_dec_ctx *ctx) {
    ctx->state = 0;
    ctx->end = 1;
    ctx->high_bits = 1;
    ctx->pre_state = 0;
    ctx->bit = 0;
}

ssize_t kvr_huffman_dec(kvr_huffman_dec_ctx *ctx, unsigned char *dest, size_t dstlen, const unsigned char *src,
                        size_t srclen, int fin, size_t *write) {
    size_t used = 0;
    size_t written = 0;
    while (used < srclen && written < dstlen) {
        const uint8_t nibble = ctx->high_bits ? src[used] >> 4 : src[used] & 0x0f;
        const kvr_huffman_dec_code_t &e = kDecTable[ctx->state][nibble];
        if (e.flags & KVR_HUFFMAN_FAIL) {
            *write = written;
            return -KVR_QPACK_HUFFMAN_DEC_ERROR;
        }
        if (e.flags & KVR_HUFFMAN_SYM) {
            dest[written++] = e.sym;
        }
        ctx->bit = nibble;
        ctx->pre_state = ctx->state;
        ctx->state = e.state;
        ctx->end = (e.flags & KVR_HUFFMAN_END) ? 1 : 0;
        if (!ctx->high_bits) {
            used++;
        }
        ctx->high_bits = ctx->high_bits ? 0 : 1;
    }
    *write = written;
    // Also when the output filled right at the end of the source: the caller
    // sees everything consumed and will not call again to learn of bad padding.
    if (used == srclen && fin && !ctx->end) {
        return -KVR_QPACK_HUFFMAN_DEC_STATE_ERROR;
    }
    return static_cast<ssize_t>(used);
}
