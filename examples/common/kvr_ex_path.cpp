/*
 * Maps request paths to existing files by comparing canonical path strings. canonical_root must
 * supply the root, because the containment test works byte by byte and relies on symlinks and
 * trailing slashes being gone. safe_join then decodes, joins and resolves before testing, and
 * writes its output only on success.
 */
#include "examples/common/kvr_ex_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kvr_ex {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int real_path(const std::string &path, std::string &out) {
    char *r = realpath(path.c_str(), nullptr);
    if (r == nullptr) {
        return -errno;
    }
    out = r;
    std::free(r);
    return 0;
}

// The separator check keeps root "/srv/www" from matching "/srv/www2". "/" needs its own case
// because it already ends in the separator.
bool inside(const std::string &root, const std::string &path) {
    if (root == "/") {
        return true;
    }
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

}  // namespace

int canonical_root(const char *dir, std::string &out) {
    std::string r;
    const int rc = real_path(dir, r);
    if (rc != 0) {
        return rc;
    }
    struct stat st {};
    if (stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return -ENOTDIR;
    }
    out = r;
    return 0;
}

int safe_join(const std::string &root, std::string_view url_path, std::string &out) {
    // Cutting before decoding lets "%3F" survive as a literal question mark in a file name.
    const size_t cut = url_path.find_first_of("?#");
    if (cut != std::string_view::npos) {
        url_path = url_path.substr(0, cut);
    }
    std::string decoded;
    decoded.reserve(url_path.size());
    for (size_t i = 0; i < url_path.size(); i++) {
        char c = url_path[i];
        if (c == '%') {
            if (url_path.size() - i < 3 || hex_digit(url_path[i + 1]) < 0 || hex_digit(url_path[i + 2]) < 0) {
                return -EINVAL;
            }
            // "%2e" gives 2 * 16 + 14 = 46, a dot. Decoding runs once, so "%252e" stays "%2e".
            c = static_cast<char>(hex_digit(url_path[i + 1]) * 16 + hex_digit(url_path[i + 2]));
            i += 2;
        }
        // A NUL would cut the path short at c_str().
        if (c == '\0') {
            return -EINVAL;
        }
        decoded += c;
    }
    std::string joined = root;
    size_t pos = 0;
    // Splitting after decoding makes "%2e%2e" count as ".."; "/a//b" adds just "a" and "b".
    while (pos <= decoded.size()) {
        size_t end = decoded.find('/', pos);
        if (end == std::string::npos) {
            end = decoded.size();
        }
        const std::string_view part = std::string_view(decoded).substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return -EACCES;
        }
        if (joined.back() != '/') {
            joined += '/';
        }
        joined += part;
    }
    std::string resolved;
    const int rc = real_path(joined, resolved);
    if (rc != 0) {
        return rc;
    }
    if (!inside(root, resolved)) {
        return -EACCES;
    }
    out = resolved;
    return 0;
}

}  // namespace kvr_ex
