#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fsys/dir_ahead.h"
#include "support/runner.h"

namespace berthstow::fsys {
namespace {

using testing::TempDir;
using testing::writeFileOrDie;

void mkdirOrDie(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

Fd openDir(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

// The directories beneath the root, and none that a link leads to: the
// linked directory holds three of its own, which would be counted too.
TEST(DirAhead, ReadsEveryDirectoryBeneathTheRootAndNoneThroughALink) {
  TempDir tmp;
  const std::string root = tmp / "root";
  const std::string outside = tmp / "outside";
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/a/d", "/e"}) mkdirOrDie(root + d);
  for (const char* d : {"", "/x", "/x/y", "/z"}) mkdirOrDie(outside + d);
  writeFileOrDie(root + "/f", "");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/l").c_str()), 0);
  ASSERT_EQ(::symlink("../../../outside", (root + "/a/b/up").c_str()), 0);
  Fd fd = openDir(root);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    DirAhead ahead(fd.get(), DirAheadLimits{.threads = threads});
    EXPECT_EQ(ahead.settle(), 6u);
  }
  DirAhead none(fd.get(), DirAheadLimits{.threads = 0});
  EXPECT_EQ(none.settle(), 0u);
}

// A chain of twelve directories: never more than `ahead` beyond the
// directories the walk has come to.
TEST(DirAhead, StaysWithinItsLeadOnTheWalk) {
  TempDir tmp;
  std::string path = tmp / "root";
  mkdirOrDie(path);
  Fd fd = openDir(path);
  for (int i = 0; i < 11; ++i) mkdirOrDie(path += "/d");
  DirAhead ahead(fd.get(), DirAheadLimits{.threads = 2, .ahead = 3});
  EXPECT_EQ(ahead.settle(), 3u);
  for (int i = 0; i < 4; ++i) ahead.entered();
  EXPECT_EQ(ahead.settle(), 7u);
  for (int i = 0; i < 20; ++i) ahead.entered();
  EXPECT_EQ(ahead.settle(), 12u);
}

// Of a directory's forty subdirectories only the first few in the walk's
// order wait to be read; the rest are left to the walk.
TEST(DirAhead, KeepsAtMostItsLimitOfDirectoriesWaiting) {
  TempDir tmp;
  const std::string root = tmp / "root";
  mkdirOrDie(root);
  for (int i = 0; i < 40; ++i) mkdirOrDie(root + "/s" + std::to_string(100 + i));
  Fd fd = openDir(root);
  DirAhead ahead(fd.get(), DirAheadLimits{.threads = 1, .ahead = 1000, .maxPending = 5});
  EXPECT_EQ(ahead.settle(), 6u);
}

}  // namespace
}  // namespace berthstow::fsys
