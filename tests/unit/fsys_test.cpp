#include "fsys/fsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fsys/read_ahead.h"
#include "fsys/xattr.h"
#include "support/runner.h"

namespace berthstow::fsys {
namespace {

using testing::TempDir;
using testing::writeFileOrDie;

// A null info gives '-', which is how an entry whose lstat failed appears in a transcript. Types
// not tested for here, such as sockets and devices, give '?'.
char kindOf(const struct stat* info) {
  if (!info) return '-';
  if (S_ISDIR(info->st_mode)) return 'd';
  if (S_ISREG(info->st_mode)) return 'f';
  if (S_ISLNK(info->st_mode)) return 'l';
  if (S_ISFIFO(info->st_mode)) return 'p';
  return '?';
}

// One line per callback: kind, the path with the fixture's root shown as
// "R", and the failure if there was one.
struct Transcript {
  std::string root;
  std::vector<std::string> lines;

  // Replaces every occurrence, since an error message repeats the path. The search restarts from
  // the beginning each time, so root must be neither empty nor part of "R", or the loop would not
  // end.
  std::string hide(std::string text) const {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
      text.replace(at, root.size(), "R");
    return text;
  }
  // A vanished entry, for example, becomes "- R/B ! lstat R/B: No such file or directory".
  void add(const std::string& path, const struct stat* info, const Error* err) {
    lines.push_back(std::string(1, kindOf(info)) + " " + hide(path) +
                    (err ? " ! " + hide(err->message) : ""));
  }
};

// Walks root but hides shownRoot, so a root deeper than the fixture's directory, or spelled with a
// suffix, keeps its extra part visible in the lines.
Transcript walkAll(const std::string& root, const std::string& shownRoot, Status* result = nullptr,
                   unsigned dirReaders = 0) {
  Transcript t{shownRoot, {}};
  Status s = walk(root,
                  WalkPlaceFunc([&](const std::string& p, const struct stat* info, const Error* err,
                                    const WalkPlace&) {
                    // Success is returned even when err is set, so failures are recorded and do
                    // not end the walk.
                    t.add(p, info, err);
                    return Status{};
                  }),
                  dirReaders);
  if (result) *result = s;
  return t;
}

// A failed ASSERT returns from this helper only. The calling test is marked as failed but carries
// on.
void mkdirOrDie(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
}

// Names whose byte order differs from locale order and from the order of
// the joined paths: "a/x" would sort after "a.b" as a whole path.
class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = tmp.path();
    writeFileOrDie(r + "/B", "");
    mkdirOrDie(r + "/a");
    writeFileOrDie(r + "/a/x", "");
    writeFileOrDie(r + "/a-b", "");
    writeFileOrDie(r + "/a.b", "");
    // The link leads to a directory with contents, so following it would add a line for "x"
    // beneath "link".
    ASSERT_EQ(::symlink("a", (r + "/link").c_str()), 0);
    writeFileOrDie(r + "/new\nline", "");
    ASSERT_EQ(::mkfifo((r + "/pipe").c_str(), 0644), 0);
    writeFileOrDie(r + "/z", "");
    writeFileOrDie(r + "/\xc3\xa9", "");
    mkdirOrDie(r + "/zz");
  }
  TempDir tmp;
};

TEST_F(WalkTree, VisitsDirectoriesBeforeContentsInByteOrderWithoutFollowingLinks) {
  // '-' (0x2d) and '.' (0x2e) sort below '/' (0x2f), so sorting whole paths would put "a-b" and
  // "a.b" before "a/x". Here a directory's contents follow it at once. "B" precedes "a" because
  // capitals have lower byte values, and the name starting with 0xc3 comes last only if bytes are
  // compared as unsigned.
  const std::vector<std::string> rest = {
      "f R/B",         "d R/a",    "f R/a/x", "f R/a-b", "f R/a.b",      "l R/link",
      "f R/new\nline", "p R/pipe", "f R/z",   "d R/zz",  "f R/\xc3\xa9",
  };
  struct Case {
    std::string suffix;  // appended to the fixture's path to form the root
    std::string firstLine;
  };
  // The root reaches the callback exactly as given; the paths below it are
  // cleaned. Directories read ahead change nothing that is reported.
  for (unsigned dirReaders : {0u, 4u}) {
    for (const Case& c : std::vector<Case>{{"", "d R"}, {"//./", "d R//./"}}) {
      SCOPED_TRACE(c.suffix + " with " + std::to_string(dirReaders) + " directory readers");
      Status result;
      // Only the path without the suffix is hidden, so the first line still shows "//./" while the
      // lines below must read "R/...".
      Transcript t = walkAll(tmp.path() + c.suffix, tmp.path(), &result, dirReaders);
      ASSERT_TRUE(result);
      std::vector<std::string> expected = {c.firstLine};
      expected.insert(expected.end(), rest.begin(), rest.end());
      EXPECT_EQ(t.lines, expected);
    }
  }
}

TEST_F(WalkTree, FirstCallbackErrorEndsTheWalk) {
  std::vector<std::string> seen;
  Status s =
      walk(tmp.path(), [&](const std::string& p, const struct stat*, const Error*) -> Status {
        // Cutting off the root's path leaves the root itself as an empty string.
        seen.push_back(p.substr(tmp.path().size()));
        if (p == tmp / "a/x") return fail("stop here");
        return {};
      });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "stop here");
  // "a-b" and everything later is absent: no further callback comes after the failing one.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/B", "/a", "/a/x"}));
}

TEST_F(WalkTree, EntryThatVanishesAfterItsNameWasReadIsReportedAndSkipped) {
  Transcript t{tmp.path(), {}};
  Status s = walk(tmp.path(), [&](const std::string& p, const struct stat* info, const Error* err) {
    // The names of the root are read before it is reported.
    if (p == tmp.path()) ::unlink((tmp / "B").c_str());
    // The names inside "a" are likewise read before "a" is reported, so "x" still gets its call,
    // with an lstat failure in place of metadata.
    if (p == tmp / "a") ::unlink((tmp / "a/x").c_str());
    t.add(p, info, err);
    return Status{};
  });
  ASSERT_TRUE(s);
  // Guards the fixed indices below from reading past the end of a short transcript.
  ASSERT_GE(t.lines.size(), 4u);
  EXPECT_EQ(t.lines[1], "- R/B ! lstat R/B: No such file or directory");
  EXPECT_EQ(t.lines[2], "d R/a");
  EXPECT_EQ(t.lines[3], "- R/a/x ! lstat R/a/x: No such file or directory");
  // Reaching the last name shows that the walk went on past both failures.
  EXPECT_EQ(t.lines.back(), "f R/\xc3\xa9");
}

TEST(Walk, RootThatIsNoDirectoryGetsOneCall) {
  TempDir tmp;
  writeFileOrDie(tmp / "file", "data");
  mkdirOrDie(tmp / "empty");
  mkdirOrDie(tmp / "target");
  writeFileOrDie(tmp / "target/inside", "");
  ASSERT_EQ(::symlink("target", (tmp / "dirlink").c_str()), 0);
  struct Case {
    std::string name;
    std::string line;
  };
  // "dirlink" must yield one 'l' line and nothing for "target/inside": even a root that is a link
  // is not followed.
  for (const Case& c : std::vector<Case>{
           {"file", "f R/file"},
           {"empty", "d R/empty"},
           {"dirlink", "l R/dirlink"},
           {"missing", "- R/missing ! lstat R/missing: No such file or directory"},
           {"file/below", "- R/file/below ! lstat R/file/below: Not a directory"},
       }) {
    SCOPED_TRACE(c.name);
    Status result;
    EXPECT_EQ(walkAll(tmp / c.name, tmp.path(), &result).lines, std::vector<std::string>{c.line});
    // The walk itself succeeds even for a missing root, because the callback in walkAll accepted
    // the failure.
    EXPECT_TRUE(result);
  }
}

TEST(Walk, ResultIsTheCallbacksAnswerToAFailure) {
  TempDir tmp;
  Status s =
      walk(tmp / "missing", [](const std::string&, const struct stat* info, const Error* err) {
        EXPECT_EQ(info, nullptr);
        return err ? Status(fail(*err)) : Status{};
      });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "lstat " + tmp / "missing" + ": No such file or directory");
}

// Root reads every directory, so the unreadable ones are walked as an
// unprivileged user in a child process that reports its transcript back.
std::vector<std::string> walkAsNobody(const std::string& root, const std::string& shownRoot,
                                      bool stopOnError) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first, since a process that has given up root may no longer change
    // it. Both calls need a privileged test run. The child leaves through _exit so that it neither
    // carries on with the test nor runs exit handlers inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Transcript t{shownRoot, {}};
    Status s = walk(root, [&](const std::string& p, const struct stat* info, const Error* err) {
      t.add(p, info, err);
      return err && stopOnError ? Status(fail(*err)) : Status{};
    });
    t.lines.push_back(s ? "ok" : "result " + t.hide(s.error().message));
    std::string out;
    // Newline is the separator the parent splits on, so trees walked this way must not have
    // newlines in their names.
    for (const std::string& l : t.lines) out += l + '\n';
    if (!writeAll(fds[1], out, "pipe")) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file before waiting for the child: a transcript larger than the pipe's
  // capacity would otherwise block the child's write while the parent waits for its exit. End of
  // file arrives only because the parent has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 2 means that privileges could not be dropped, 3 that the transcript could not be
  // written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

TEST(Walk, DirectoryThatCannotBeOpenedIsReportedWithItsMetadataAndNotEntered) {
  TempDir tmp;
  // The unprivileged child needs search permission here to reach the tree by its path.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string r = tmp / "r";
  mkdirOrDie(r);
  mkdirOrDie(r + "/locked");
  writeFileOrDie(r + "/locked/secret", "");
  // With mode 0 the directory cannot be opened, yet lstat still works because it needs search
  // permission only on the parent. That is why one callback carries both metadata and an error.
  ASSERT_EQ(::chmod((r + "/locked").c_str(), 0), 0);
  mkdirOrDie(r + "/open");
  writeFileOrDie(r + "/open/f", "");

  EXPECT_EQ(walkAsNobody(r, r, false),
            (std::vector<std::string>{"d R", "d R/locked ! open R/locked: Permission denied",
                                      "d R/open", "f R/open/f", "ok"}));
  EXPECT_EQ(walkAsNobody(r, r, true),
            (std::vector<std::string>{"d R", "d R/locked ! open R/locked: Permission denied",
                                      "result open R/locked: Permission denied"}));
  EXPECT_EQ(walkAsNobody(r + "/locked", r, false),
            (std::vector<std::string>{"d R/locked ! open R/locked: Permission denied", "ok"}));
}

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same in
// each call, so only differences between counts mean anything.
std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST(Walk, DeepTreeKeepsFewDescriptorsOpenAndComesBackUpInOrder) {
  constexpr int kDepth = 300;
  // Moving a directory far above the current one while the walk is below
  // it: its old parent must still be found on the way back up, not the
  // directory it was moved into.
  for (int moveAt : {-1, 20}) {
    SCOPED_TRACE(moveAt);
    TempDir tmp;
    const std::string root = tmp / "r";
    mkdirOrDie(root);
    mkdirOrDie(tmp / "elsewhere");
    // Each level holds the next level "d" and a file "e" that is visited
    // only after everything below "d".
    std::string dir = root, moved;
    std::vector<std::string> down{"d R"}, up;
    std::string shown = "R";
    for (int i = 0; i < kDepth; ++i) {
      writeFileOrDie(dir + "/e", "");
      dir += "/d";
      mkdirOrDie(dir);
      // With -1 this never matches, so moved stays empty and nothing is renamed. With 20 it is the
      // directory 21 levels below the root.
      if (i == moveAt) moved = dir;
      up.push_back("f " + shown + "/e");
      shown += "/d";
      down.push_back("d " + shown);
    }
    const std::size_t before = openDescriptors();
    std::size_t deepest = 0;
    Transcript t{root, {}};
    Status s = walk(root, [&](const std::string& p, const struct stat* info, const Error* err) {
      // The deepest directory is where a walk holding one descriptor per level would hold the
      // most, and where the moved directory is an ancestor of the current place.
      if (p == dir) {
        deepest = openDescriptors();
        if (!moved.empty()) {
          EXPECT_EQ(::rename(moved.c_str(), (tmp / "elsewhere/d").c_str()), 0);
        }
      }
      t.add(p, info, err);
      return Status{};
    });
    ASSERT_TRUE(s);
    // The way down, then the files from the deepest level up. For two levels that would be R, R/d,
    // R/d/d, R/d/e, R/e. The list is the same with the move, as paths keep the names they were
    // entered by.
    std::vector<std::string> expected = down;
    expected.insert(expected.end(), up.rbegin(), up.rend());
    EXPECT_EQ(t.lines, expected);
    // One descriptor per level would add about 300, so the bound of 100 tells the two apart
    // without fixing an exact number.
    EXPECT_LT(deepest, before + 100);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(Files, ReadFileReturnsEveryByte) {
  TempDir tmp;
  std::string data(200000, 'x');
  // The NUL would cut the data short if it were treated as a C string, and the differing last byte
  // exposes a lost tail.
  data[5] = '\0';
  data.back() = 'y';
  auto fd = openFile(tmp / "f", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  // The flags passed above do not include O_CLOEXEC, so openFile has to set it itself.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(writeAll(fd->get(), data, tmp / "f"));
  fd->reset();
  auto back = readFile(tmp / "f");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(Files, FailuresNameOperationAndPath) {
  TempDir tmp;
  auto missing = readFile(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + tmp / "nope" + ": No such file or directory");

  // Opening a directory for reading succeeds. The failure comes from the read, and the message
  // must say so.
  auto dir = readFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "read " + tmp.path() + ": Is a directory");

  writeFileOrDie(tmp / "ro", "");
  auto fd = openForRead(tmp / "ro");
  ASSERT_TRUE(fd);
  // The name is passed separately from the descriptor and serves the message, so it need not match
  // the file opened.
  Status w = writeAll(fd->get(), "data", "the/file");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "write the/file: Bad file descriptor");
}

}  // namespace
}  // namespace berthstow::fsys

namespace berthstow::fsys {
namespace {

// The kernel's value for user::rw-, user:1234:r--, group::r--, group:4321:r--, mask::r--,
// other::---: version 2, then tag, permissions and ID of each entry, little-endian.
const std::string kAclBinary = std::string(
    "\x02\0\0\0"
    "\x01\0\x06\0\xff\xff\xff\xff"
    "\x02\0\x04\0\xd2\x04\0\0"
    "\x04\0\x04\0\xff\xff\xff\xff"
    "\x08\0\x04\0\xe1\x10\0\0"
    "\x10\0\x04\0\xff\xff\xff\xff"
    "\x20\0\0\0\xff\xff\xff\xff",
    4 + 6 * 8);

TEST(Acl, BinaryBecomesTheTextFormWithNumericIds) {
  EXPECT_EQ(aclToText(kAclBinary),
            "user::rw-\nuser:1234:r--\ngroup::r--\ngroup:4321:r--\nmask::r--\nother::---\n");
  // Ten bytes are the 4-byte header and only 6 of the first entry's 8, so there is no whole entry
  // to convert.
  EXPECT_EQ(aclToText(kAclBinary.substr(0, 10)), std::nullopt);
  EXPECT_EQ(aclToText(std::string("\x01\0\0\0", 4)), std::nullopt);
}

// GNU tar writes one entry a line, bsdtar commas and the ID after a name;
// either may come in any order and with names of the host's databases.
TEST(Acl, TextFormsOfBothToolsBecomeTheKernelsValue) {
  // Entries in different orders must give identical bytes. "someone" need not exist on the host
  // because the trailing 1234 supplies the ID. The last form also has a "#" remark and no final
  // newline.
  const std::vector<std::string> forms = {
      "user::rw-\nuser:1234:r--\ngroup::r--\ngroup:4321:r--\nmask::r--\nother::---\n",
      "user::rw-,group::r--,other::---,user:someone:r--:1234,group:4321:r--,mask::r--",
      "u::rw-,u:1234:r,g::r,g:4321:r,m::r,o::-",
      "other::---\nmask::r--  # effective\ngroup:4321:r--\ngroup::r--\nuser:1234:r--\nuser::rw-",
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    auto binary = aclFromText(text);
    ASSERT_TRUE(binary) << binary.error().message;
    EXPECT_EQ(*binary, kAclBinary);
  }
  auto root = aclFromText("user::rwx,user:root:r-x,group::r-x,group:root:r--,other::r--");
  ASSERT_TRUE(root) << root.error().message;
  // The second entry starts at 4 + 8 = 12: tag 2, permissions 5 for r-x (4 + 1), then ID 0, found
  // from the name "root" because no number follows it.
  EXPECT_EQ(root->substr(12, 8), std::string("\x02\0\x05\0\0\0\0\0", 8));
}

TEST(Acl, MalformedTextSaysWhatIsWrong) {
  // The quoted part is the offending entry alone, not the whole text. 99999999999 does not fit the
  // 32-bit ID field, whose largest value is 4294967295.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ACL has no entries"},
      {"user::rw-,bogus::r--", "ACL entry \"bogus::r--\": unknown tag"},
      {"user::rwz", "ACL entry \"user::rwz\": unknown permission 'z'"},
      {"user:nosuchuser-x:r--", "ACL entry \"user:nosuchuser-x:r--\": no user of that name"},
      {"mask:1:r--", "ACL entry \"mask:1:r--\": a qualifier where none belongs"},
      {"user:a:r--:99999999999", "ACL entry \"user:a:r--:99999999999\": invalid ID"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto binary = aclFromText(text);
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message, error);
  }
}

// The requests a read-ahead thread makes, in place of the kernel's: each
// must end within the window past where the readers stand.
class Requests {
 public:
  explicit Requests(std::int64_t window) : window_(window) {}

  ReadAheadThread::Advise advise() {
    return [this](int, std::int64_t offset, std::int64_t length) {
      std::lock_guard lock(m_);
      asked_.emplace_back(offset, length);
      if (offset + length > readersAt_ + window_) beyond_ = true;
      end_ = std::max(end_, offset + length);
      moved_.notify_all();
    };
  }
  void readersAt(ReadAheadThread& ahead, std::int64_t offset) {
    {
      std::lock_guard lock(m_);
      readersAt_ = offset;
    }
    ahead.reached(offset);
  }
  // Waits for the requests to reach `end`; false if they do not within a
  // minute, which only a thread that stopped asking would take.
  bool reach(std::int64_t end) {
    std::unique_lock lock(m_);
    return moved_.wait_for(lock, std::chrono::minutes(1), [&] { return end_ >= end; });
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }
  bool beyond() {
    std::lock_guard lock(m_);
    return beyond_;
  }

 private:
  const std::int64_t window_;
  std::mutex m_;
  std::condition_variable moved_;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked_;
  std::int64_t readersAt_ = 0;
  std::int64_t end_ = 0;
  bool beyond_ = false;
};

TEST(ReadAheadThread, ReadsAheadOfTheReadersWithinItsWindow) {
  constexpr std::int64_t kMiB = 1 << 20, kSize = 64 * kMiB + 100, kWindow = 8 * kMiB;
  Requests requests(kWindow);
  {
    ReadAheadThread ahead(-1, kSize, kWindow, requests.advise());
    // The window from the start while the readers stand there, then on as
    // they move, then the rest, whose last request is short.
    EXPECT_TRUE(requests.reach(kWindow));
    requests.readersAt(ahead, 20 * kMiB);
    EXPECT_TRUE(requests.reach(28 * kMiB));
    requests.readersAt(ahead, kSize);
    EXPECT_TRUE(requests.reach(kSize));
  }
  EXPECT_FALSE(requests.beyond());
  // Each byte once, in order, in steps of at most 4 MiB.
  std::int64_t next = 0;
  for (const auto& [offset, length] : requests.asked()) {
    EXPECT_EQ(offset, next);
    EXPECT_GT(length, 0);
    EXPECT_LE(length, ReadAheadThread::kStep);
    next = offset + length;
  }
  EXPECT_EQ(next, kSize);
}

TEST(ReadLinkAt, ReadsTargetsOfAnyLengthWhole) {
  TempDir dir;
  Fd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  // Around the first buffer's size, where a cut target would show, up to
  // the longest target the kernel stores.
  for (std::size_t length : {1u, 255u, 256u, 257u, 1000u, 4095u}) {
    SCOPED_TRACE(length);
    const std::string target(length, 'x');
    const std::string name = "link" + std::to_string(length);
    // The targets do not exist. A symbolic link stores its text unchecked, so any length the
    // kernel accepts will do.
    ASSERT_EQ(::symlinkat(target.c_str(), at.get(), name.c_str()), 0);
    auto read = readLinkAt(at.get(), name);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, target);
  }
  auto missing = readLinkAt(at.get(), "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "readlink absent: No such file or directory");
  // The errno value travels along with the text, so callers can tell a missing link apart without
  // parsing the message.
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace berthstow::fsys
