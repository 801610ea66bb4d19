// Command-line helpers of the example programs: a small option table, size
// and duration arguments, the progress bar and the closing summary line.
#ifndef KVR_EXAMPLES_COMMON_CLI_H
#define KVR_EXAMPLES_COMMON_CLI_H

#include <kavri/kavri.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr_ex {

// "1500", "10K", "200M", "1G" (powers of 1024). 0 or -EINVAL.
int parse_size(std::string_view s, uint64_t &out);
// "30" (seconds), "500ms", "10us", "2s", "1m". 0 or -EINVAL.
int parse_duration(std::string_view s, kvr_usec_t &out);

// One option: --name, -c when short_name is set; takes an argument when
// arg is non-empty (shown in the help as its name).
struct option {
    std::string_view name;
    char short_name = 0;
    std::string_view arg;
    std::string_view help;
    // Gets the argument ("" for a flag): 0, or negative to reject it.
    std::function<int(std::string_view value)> apply;
};

// Parses argv[1..] against opts: options (--name=value, --name value, -c
// value, "--" ends them) and the positional arguments, in order, into
// positional. 0, or -EINVAL with the reason in error.
int parse_args(int argc, const char *const *argv, const std::vector<option> &opts,
               std::vector<std::string> &positional, std::string &error);
// Usage text: "usage: PROG SYNOPSIS" and one line per option.
std::string usage(std::string_view prog, std::string_view synopsis, const std::vector<option> &opts);

// A progress bar redrawn on stderr at most ten times a second, only when
// stderr is a terminal.
class progress_bar {
  public:
    explicit progress_bar(bool enabled);
    static bool stderr_is_tty();
    // total 0: unknown, the bar shows the bytes only.
    void update(uint64_t done, uint64_t total);
    void finish();  // clears the line

  private:
    bool enabled_;
    bool drawn_ = false;
    kvr_usec_t last_ = 0;
};
// The bar's text for a width of 30 cells, e.g. "[=====>    ]  52% 10.4 MB".
std::string progress_text(uint64_t done, uint64_t total);

// "requests: 20, bytes: 10485760, time: 1.234 s, throughput: 8.50 MB/s (68.0 Mbit/s)"
std::string summary_line(uint64_t requests, uint64_t bytes, double seconds);

}  // namespace kvr_ex

#endif
