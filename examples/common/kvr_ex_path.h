// Maps a request path onto a file under the server's document root, and
// refuses everything that would leave it.
#ifndef KVR_EXAMPLES_COMMON_PATH_H
#define KVR_EXAMPLES_COMMON_PATH_H

#include <string>
#include <string_view>

namespace kvr_ex {

// The canonical absolute form of a directory (symlinks resolved): 0,
// -ENOTDIR, or the -errno of the lookup.
int canonical_root(const char *dir, std::string &out);

// root is canonical_root's result; url_path the request's path as sent
// (percent-encoded, query or fragment allowed). Decodes it, refuses any ".."
// component (-EACCES), a bad escape or an encoded NUL (-EINVAL), resolves the
// result and refuses it unless it lies inside root (-EACCES: a symlink that
// leads out). A leading "/" is the root itself, never the file system's.
// 0 with the resolved path in out (root itself for "/"), -ENOENT when
// nothing is there.
int safe_join(const std::string &root, std::string_view url_path, std::string &out);

}  // namespace kvr_ex

#endif
