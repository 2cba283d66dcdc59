#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fsys/contents.h"
#include "support/runner.h"

namespace berthstow::fsys {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFileOrDie;

// A tree holding links out of it: to a directory with files, to a file, and
// a dangling one; removing it must leave what they point to alone.
struct LinkedTree {
  TempDir top, outside;
  LinkedTree() {
    fs::create_directories(top / "a/b/c");
    writeFileOrDie(top / "a/b/c/deep", "x");
    writeFileOrDie(top / "file", "data");
    ::mkfifo((top / "a/fifo").c_str(), 0600);
    fs::create_directory(outside / "dir");
    writeFileOrDie(outside / "dir/kept", "outside");
    writeFileOrDie(outside / "alone", "outside too");
    fs::create_directory_symlink(outside / "dir", top / "to-dir");
    fs::create_symlink(outside / "alone", top / "a/to-file");
    fs::create_symlink("../../nowhere", top / "a/b/dangling");
  }
};

TEST(FsysContents, CountsAndRemovesWithoutFollowingLinksAndKeepsTheTop) {
  LinkedTree t;
  // a, a/b, a/b/c, a/b/c/deep, file, a/fifo, to-dir, a/to-file, a/b/dangling
  auto counted = countEntries(t.top.path());
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(counted->entries, 9u);
  EXPECT_FALSE(counted->metExcept);
  struct stat st;
  ASSERT_EQ(::stat((t.top / "a/b/c/deep").c_str(), &st), 0);
  counted = countEntries(t.top.path(), FileKey{st.st_dev, st.st_ino});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->entries, 8u);
  EXPECT_TRUE(counted->metExcept);

  auto removed = removeContents(t.top.path());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 9u);
  EXPECT_TRUE(fs::is_directory(t.top.path()));
  EXPECT_TRUE(fs::is_empty(t.top.path()));
  EXPECT_EQ(testing::readFileOrDie(t.outside / "dir/kept"), "outside");
  EXPECT_EQ(testing::readFileOrDie(t.outside / "alone"), "outside too");

  auto again = removeContents(t.top.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(FsysContents, TopThatIsNotADirectoryIsAnError) {
  TempDir t;
  writeFileOrDie(t / "file", "x");
  for (const std::string& top : {t / "file", t / "missing"}) {
    SCOPED_TRACE(top);
    auto removed = removeContents(top);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message.rfind("open " + top + ": ", 0), 0u)
        << removed.error().message;
  }
  EXPECT_TRUE(fs::exists(t / "file"));
}

// Runs fn in a child with a mount namespace of its own, so that the mounts
// it makes go with it; its exit status is fn's.
int inMountNamespace(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Another file system inside, or the same one mounted again (a bind mount,
// same device number): neither is entered, and the removal says where.
TEST(FsysContents, AnotherMountInsideStopsTheRemovalAndNothingBelowItGoes) {
  struct Case {
    const char* what;
    bool bind;
  };
  for (const Case c : {Case{"tmpfs", false}, Case{"bind mount of the same file system", true}}) {
    SCOPED_TRACE(c.what);
    TempDir top, other;
    writeFileOrDie(other / "precious", "keep me");
    fs::create_directory(top / "mnt");
    const std::string mnt = top / "mnt";
    const std::string otherPath = other.path();
    int status = inMountNamespace([&] {
      if (c.bind) {
        if (::mount(otherPath.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) return 101;
      } else {
        if (::mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0) return 101;
        writeFileOrDie(mnt + "/precious", "keep me");
      }
      auto counted = countEntries(top.path());
      if (!counted || counted->entries != 1) return 102;  // the mount point alone
      auto removed = removeContents(top.path());
      if (removed) return 103;
      if (removed.error().message !=
          "refusing to empty " + top.path() + ": " + mnt + " is another file system") {
        return 104;
      }
      return testing::readFileOrDie(mnt + "/precious") == "keep me" ? 0 : 105;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::readFileOrDie(other / "precious"), "keep me");
  }
}

}  // namespace
}  // namespace berthstow::fsys
