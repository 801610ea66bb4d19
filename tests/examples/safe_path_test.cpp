// The server's document root: request paths that climb out, directly, through
// encoding or through a symlink, are refused; ordinary ones resolve inside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "examples/common/kvr_ex_path.h"

namespace {

// top/            (outside the root)
//   secret
//   root/         the document root
//     a.txt
//     sub/b.txt
//     in -> sub           (symlink staying inside)
//     out -> ../secret    (symlink leading out)
//     abs -> /etc         (absolute symlink leading out)
class SafePath : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvr-safe-path-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        const std::string root = top_ + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
        touch(top_ + "/secret");
        touch(root + "/a.txt");
        touch(root + "/sub/b.txt");
        ASSERT_EQ(symlink("sub", (root + "/in").c_str()), 0);
        ASSERT_EQ(symlink("../secret", (root + "/out").c_str()), 0);
        ASSERT_EQ(symlink("/etc", (root + "/abs").c_str()), 0);
        ASSERT_EQ(kvr_ex::canonical_root(root.c_str(), root_), 0);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + top_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void touch(const std::string &p) {
        std::FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::string top_, root_;
};

TEST_F(SafePath, ResolvesInsideAndRefusesEscapes) {
    struct row {
        const char *url;
        int rc;
        const char *want;  // relative to the root, for rc 0
    };
    const row rows[] = {
        {"/a.txt", 0, "/a.txt"},
        {"a.txt", 0, "/a.txt"},
        {"/sub/b.txt?x=1#frag", 0, "/sub/b.txt"},
        {"//sub/./b.txt", 0, "/sub/b.txt"},
        {"/%73ub/b%2Etxt", 0, "/sub/b.txt"},
        {"/in/b.txt", 0, "/sub/b.txt"},  // symlink that stays inside
        {"/", 0, ""},
        {"/../secret", -EACCES, nullptr},
        {"/sub/../a.txt", -EACCES, nullptr},  // any ".." is refused, even one that stays inside
        {"/%2e%2e/secret", -EACCES, nullptr},
        {"/sub/%2E%2E/%2e%2e/secret", -EACCES, nullptr},
        {"/..%2fsecret", -EACCES, nullptr},  // an encoded slash still splits components
        {"/out", -EACCES, nullptr},
        {"/abs/passwd", -EACCES, nullptr},
        {"/etc/passwd", -ENOENT, nullptr},  // absolute paths stay under the root
        {"/missing", -ENOENT, nullptr},
        {"/a.txt%00.html", -EINVAL, nullptr},
        {"/bad%2", -EINVAL, nullptr},
        {"/bad%zz", -EINVAL, nullptr},
    };
    for (const row &r : rows) {
        std::string out = "unchanged";
        EXPECT_EQ(kvr_ex::safe_join(root_, r.url, out), r.rc) << r.url;
        if (r.rc == 0) {
            EXPECT_EQ(out, root_ + r.want) << r.url;
        } else {
            EXPECT_EQ(out, "unchanged") << r.url;
        }
    }
}

TEST_F(SafePath, RootMustBeADirectory) {
    std::string out;
    EXPECT_EQ(kvr_ex::canonical_root((top_ + "/secret").c_str(), out), -ENOTDIR);
    EXPECT_EQ(kvr_ex::canonical_root((top_ + "/none").c_str(), out), -ENOENT);
    // A root reached through a symlink is canonical, so its files still match.
    ASSERT_EQ(symlink("root", (top_ + "/link").c_str()), 0);
    ASSERT_EQ(kvr_ex::canonical_root((top_ + "/link").c_str(), out), 0);
    EXPECT_EQ(out, root_);
}

}  // namespace
