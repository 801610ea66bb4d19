/*
 * Turns command-line text into values, and transfer counts back into text for a terminal. Sizes
 * and durations share one path: leading digits are read, the rest is matched as a whole suffix,
 * and the product is range-checked. The argument parser walks argv once, looks options up in the
 * caller's table and passes values to their apply callbacks. The progress bar object keeps the
 * drawing state, while the text it prints comes from a function without state.
 */
#include "examples/common/kvr_ex_cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "examples/common/kvr_ex_net.h"
#include "examples/common/kvr_ex_str.h"

namespace kvr_ex {

namespace {

// Leading decimal digits of s into out (no overflow); the count read.
size_t read_number(std::string_view s, uint64_t &out) {
    // A return of 0 covers both "no digits" and "too large", so callers need one check. After an
    // overflow, out holds a partial value that must not be used.
    size_t i = 0;
    out = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With out at
        // 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, but a digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (out > (UINT64_MAX - d) / 10) {
            return 0;
        }
        out = out * 10 + d;
    }
    return i;
}

// A scale must be nonzero, because scaled() uses 0 to mean that no suffix matched.
struct unit {
    std::string_view suffix;
    uint64_t scale;
};

// Number times unit, with plain_scale used when there is no suffix. "10K" splits into 10 and "K",
// and with a scale of 1024 yields 10240. out is written on success alone, so a caller's default
// survives a bad argument.
int scaled(std::string_view s, std::initializer_list<unit> units, uint64_t plain_scale, uint64_t &out) {
    uint64_t n = 0;
    const size_t digits = read_number(s, n);
    if (digits == 0) {
        return -EINVAL;
    }
    const std::string_view rest = s.substr(digits);
    uint64_t scale = rest.empty() ? plain_scale : 0;
    for (const unit &u : units) {
        if (rest == u.suffix) {
            scale = u.scale;
        }
    }
    // Scale 0 is an unknown suffix, as in "10X". The division checks that n * scale fits in 64
    // bits without doing the multiplication.
    if (scale == 0 || (n != 0 && n > UINT64_MAX / scale)) {
        return -EINVAL;
    }
    out = n * scale;
    return 0;
}

// Uses powers of 1000, unlike parse_size with its powers of 1024: "10M" parses to 10485760, which
// prints here as "10.5 MB".
std::string human_bytes(uint64_t b) {
    char buf[32];
    if (b >= 1000000000u) {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(b) / 1e9);
    } else if (b >= 1000000u) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(b) / 1e6);
    } else if (b >= 1000u) {
        std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(b) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
    }
    return buf;
}

}  // namespace

int parse_size(std::string_view s, uint64_t &out) {
    return scaled(s, {{"K", 1u << 10}, {"M", 1u << 20}, {"G", 1u << 30}}, 1, out);
}

// Suffixes are compared whole, so "ms" can't be taken for "m" or "s". "500ms" gives 500000 and a
// bare "30" gives 30000000.
int parse_duration(std::string_view s, kvr_usec_t &out) {
    return scaled(s, {{"us", 1}, {"ms", 1000}, {"s", 1000000}, {"m", 60000000}}, 1000000, out);
}

// Stops at the first error. Options applied and positionals stored before that point stay in
// effect, so the caller should treat the results as incomplete on failure.
int parse_args(int argc, const char *const *argv, const std::vector<option> &opts,
               std::vector<std::string> &positional, std::string &error) {
    bool only_positional = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view a(argv[i]);
        // A lone "-" and an empty string are too short to be options and count as positional, as
        // does everything after "--".
        if (only_positional || a.size() < 2 || a[0] != '-') {
            positional.emplace_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        const option *o = nullptr;
        std::string_view inline_value;
        bool has_inline = false;
        if (a[1] == '-') {
            std::string_view name = a.substr(2);
            // Splits at the first '=', so "--out=a=b" has the name "out" and the value "a=b".
            const size_t eq = name.find('=');
            if (eq != std::string_view::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_inline = true;
            }
            for (const option &c : opts) {
                if (c.name == name) {
                    o = &c;
                }
            }
        } else if (a.size() == 2) {
            // Short options must be exactly two characters: "-xy" isn't split into flags but ends
            // up as an unknown option.
            for (const option &c : opts) {
                if (c.short_name != 0 && c.short_name == a[1]) {
                    o = &c;
                }
            }
        }
        if (o == nullptr) {
            error = concat({"unknown option ", a});
            return -EINVAL;
        }
        std::string_view value;
        if (!o->arg.empty()) {
            if (has_inline) {
                value = inline_value;
            } else if (i + 1 < argc) {
                // The next argument is consumed whatever it looks like, even with a leading '-'.
                // Advancing i keeps the loop from parsing it again.
                value = argv[++i];
            } else {
                error = concat({"option ", a, " needs ", o->arg});
                return -EINVAL;
            }
        } else if (has_inline) {
            error = concat({"option --", o->name, " takes no value"});
            return -EINVAL;
        }
        // An option without an apply callback is accepted and has no effect.
        if (o->apply && o->apply(value) < 0) {
            error = concat({"bad value for --", o->name, ": ", value});
            return -EINVAL;
        }
    }
    return 0;
}

std::string usage(std::string_view prog, std::string_view synopsis, const std::vector<option> &opts) {
    std::string u = concat({"usage: ", prog, " ", synopsis, "\n"});
    for (const option &o : opts) {
        const char short_opt[] = {'-', o.short_name, ',', ' ', '\0'};
        std::string left = concat({"  ", o.short_name != 0 ? short_opt : "    ", "--", o.name});
        if (!o.arg.empty()) {
            left += concat({"=", o.arg});
        }
        // Help text starts at column 30. A left part of 30 or more characters gets a line of its
        // own, with the help indented below it.
        if (left.size() < 30) {
            left.resize(30, ' ');
        } else {
            left += '\n';
            left.append(30, ' ');
        }
        u += concat({left, o.help, "\n"});
    }
    return u;
}

// The terminal check is made once, here; update() and finish() rely on its result.
progress_bar::progress_bar(bool enabled) : enabled_(enabled && stderr_is_tty()) {}

bool progress_bar::stderr_is_tty() { return isatty(STDERR_FILENO) == 1; }

std::string progress_text(uint64_t done, uint64_t total) {
    constexpr size_t kWidth = 30;
    if (total == 0) {
        return human_bytes(done);
    }
    // Clamping keeps fill within the 30 cells when done passes total; the byte count at the end
    // still shows the real done. At 52 of 100, fill is 15, followed by '>' and 14 spaces.
    const uint64_t shown = done < total ? done : total;
    const size_t fill = static_cast<size_t>(static_cast<double>(shown) / static_cast<double>(total) * kWidth);
    std::string bar = "[";
    bar.append(fill, '=');
    if (fill < kWidth) {
        bar += '>';
        bar.append(kWidth - fill - 1, ' ');
    }
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3u%% ", static_cast<unsigned>(shown * 100 / total));
    return concat({bar, pct, human_bytes(done)});
}

void progress_bar::update(uint64_t done, uint64_t total) {
    if (!enabled_) {
        return;
    }
    const kvr_usec_t now = now_us();
    // The first draw and the one that reaches total skip the 100000 us limit, so the bar appears
    // at once and can show its final state.
    if (drawn_ && now - last_ < 100000 && (total == 0 || done < total)) {
        return;
    }
    last_ = now;
    drawn_ = true;
    // The carriage return goes back to the line start and the escape clears to its end, so a
    // shorter text leaves no remains of a longer one.
    std::fprintf(stderr, "\r%s\x1b[K", progress_text(done, total).c_str());
    std::fflush(stderr);
}

void progress_bar::finish() {
    if (enabled_ && drawn_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        // A second finish() then writes nothing, and a later update() draws without waiting.
        drawn_ = false;
    }
}

std::string summary_line(uint64_t requests, uint64_t bytes, double seconds) {
    // Without a positive time the rate is reported as 0, which avoids a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "requests: %llu, bytes: %llu, time: %.3f s, throughput: %.2f MB/s (%.1f Mbit/s)",
                  static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bytes), seconds,
                  rate / 1e6, rate * 8 / 1e6);
    return buf;
}

}  // namespace kvr_ex
