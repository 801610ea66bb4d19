/*
 * Converts a request priority between its record and a comma-separated text, and supplies the
 * defaults. Parsing cuts the text into members, picks a field by a member's first letter and fills
 * a working record, which reaches the caller only when no member was refused. Writing checks the
 * same ranges before it emits a byte, so its text stays within what the parser accepts. No state
 * outlives a call.
 */
#include "src/http3/kvr_h3_priority.h"

#include <cstring>
#include <string_view>

#include "src/common/utils/kvr_cursor.h"

namespace {

// Cannot be mistaken for a parsed number, as the largest max used here is 99999999.
constexpr uint32_t kNoNumber = UINT32_MAX;

// The decimal number at the start of s, or kNoNumber when s starts with no
// digit or the number passes max (no value is ever wrapped).
uint32_t leading_number(std::string_view s, uint32_t max) {
    if (s.empty() || s[0] < '0' || s[0] > '9') {
        return kNoNumber;
    }
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            break;
        }
        // v is compared with max after each digit, so it is at most max when multiplied again and
        // cannot overflow 64 bits. With max 7, "12" becomes 1, then 12, and is refused.
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max) {
            return kNoNumber;
        }
    }
    return static_cast<uint32_t>(v);
}

// "x=" followed by a number no larger than max into *field.
bool keyed_number(std::string_view member, uint32_t max, uint32_t *field) {
    // The member must have at least two characters, since substr throws when it starts past the
    // end; the callers test the length first. The prefix itself is not looked at here.
    const uint32_t v = leading_number(member.substr(2), max);
    if (v == kNoNumber) {
        return false;
    }
    *field = v;
    return true;
}

bool keyed_u8(std::string_view member, uint8_t max, uint8_t *field) {
    uint32_t v = 0;
    if (!keyed_number(member, max, &v)) {
        return false;
    }
    *field = static_cast<uint8_t>(v);
    return true;
}

bool is_keyed(std::string_view member) { return member.size() >= 2 && member[1] == '='; }

// Parses the members of text into *out; false at the first malformed one.
bool parse_members(std::string_view text, kvr_h3_priority_t *out) {
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') {
            pos++;
        }
        if (pos == text.size()) {
            break;
        }
        const size_t comma = text.find(',', pos);
        const std::string_view rest = text.substr(pos);
        // Without a further comma the member runs to the end of the text. For "u=1, s=2" the first
        // pass takes "u=1", the next starts at index 4, skips the space and takes "s=2".
        const std::string_view member = text.substr(pos, comma == std::string_view::npos ? rest.size() : comma - pos);
        switch (member[0]) {
        case 'u':
            if (is_keyed(member) && !keyed_u8(member, KVR_H3_PRIORITY_URGENCY_MAX, &out->urgency)) {
                return false;
            }
            break;
        case 's':
            if (is_keyed(member) && !keyed_u8(member, KVR_H3_PRIORITY_HINT_MAX, &out->schedule)) {
                return false;
            }
            break;
        case 'r':
            if (is_keyed(member) && !keyed_u8(member, KVR_H3_PRIORITY_HINT_MAX, &out->reinject)) {
                return false;
            }
            break;
        case 'f':
            if (is_keyed(member)) {
                // Too short for "f=" and eight digits: the default block
                // size, and nothing after it counts.
                if (rest.size() < 10) {
                    out->fec = KVR_FEC_CLOSE;
                    return true;
                }
                if (!keyed_number(member, KVR_H3_PRIORITY_FEC_MAX, &out->fec)) {
                    return false;
                }
            }
            break;
        case 'i':
            // A bare "i" sets the flag; with a value it must be a boolean.
            if (member.find('=') == std::string_view::npos) {
                out->incremental = 1;
            } else if (member.size() < 4 || member[1] != '=' || member[2] != '?' ||
                       !keyed_u8(member.substr(1), 1, &out->incremental)) {
                return false;
            }
            break;
        case 'p':
            out->fastpath = 1;
            break;
        default:
            break;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    return true;
}

} // namespace

void kvr_h3_priority_init(kvr_h3_priority_t *prio) {
    if (prio == nullptr) {
        return;
    }
    *prio = kvr_h3_priority_t{};
    prio->urgency = 3;
}

int kvr_h3_priority_check(const kvr_h3_priority_t *prio) {
    if (prio == nullptr || prio->urgency > KVR_H3_PRIORITY_URGENCY_MAX || prio->incremental > 1) {
        return -KVR_H3_INVALID_PRIORITY;
    }
    return 0;
}

// Errors are negative codes cast to size_t, so a caller must test for them before using the result
// as a length. dstcap must reach KVR_H3_PRIORITY_TEXT_MAX even if the text would be shorter.
size_t kvr_write_http_priority(const kvr_h3_priority_t *prio, char *dst, size_t dstcap) {
    if (prio == nullptr || dst == nullptr) {
        return static_cast<size_t>(-KVR_H3_EPARAM);
    }
    if (dstcap < KVR_H3_PRIORITY_TEXT_MAX) {
        return static_cast<size_t>(-KVR_H3_BUFFER_EXCEED);
    }
    if (kvr_h3_priority_check(prio) != 0 || prio->schedule > KVR_H3_PRIORITY_HINT_MAX ||
        prio->reinject > KVR_H3_PRIORITY_HINT_MAX || prio->fec > KVR_H3_PRIORITY_FEC_MAX) {
        return static_cast<size_t>(-KVR_H3_INVALID_PRIORITY);
    }
    char fec[8];
    uint32_t v = prio->fec;
    // Fills from the last digit backwards and keeps leading zeros, so 2048 becomes "00002048". The
    // parser needs this width: it takes an f member with too little text as KVR_FEC_CLOSE.
    for (size_t i = sizeof(fec); i > 0; i--) {
        fec[i - 1] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    const auto digit = [](uint8_t d) { return static_cast<char>('0' + d); };
    kvr_writer w(reinterpret_cast<unsigned char *>(dst), dstcap);
    bool ok = w.bytes("u=", 2) && w.u8(digit(prio->urgency));
    if (prio->incremental) {
        ok = ok && w.bytes(", i", 3);
    }
    ok = ok && w.bytes(", s=", 4) && w.u8(digit(prio->schedule)) && w.bytes(", r=", 4) &&
         w.u8(digit(prio->reinject)) && w.bytes(", f=", 4) && w.bytes(fec, sizeof(fec));
    if (prio->fastpath) {
        ok = ok && w.bytes(", p", 3);
    }
    return ok ? w.written() : static_cast<size_t>(-KVR_H3_BUFFER_EXCEED);
}

kvr_int_t kvr_parse_http_priority(kvr_h3_priority_t *dst, const char *str, size_t str_len) {
    if (dst == nullptr) {
        return -KVR_H3_EPARAM;
    }
    kvr_h3_priority_init(dst);
    if (str == nullptr || str_len == 0) {
        return 0;
    }
    // The text ends at str_len or at a NUL before it.
    const void *nul = std::memchr(str, '\0', str_len);
    const std::string_view text(str, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - str)
                                                    : str_len);
    // Members are parsed into a copy, so a malformed text leaves *dst with the defaults set above
    // and not with half of its members.
    kvr_h3_priority_t out = *dst;
    if (!parse_members(text, &out)) {
        return -KVR_H3_INVALID_PRIORITY;
    }
    *dst = out;
    return 0;
}
