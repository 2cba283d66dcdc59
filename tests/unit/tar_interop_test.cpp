// Archives crossing over with the common tar tools: GNU tar, bsdtar and
// python's tarfile must list and extract what the writer writes, and the
// reader must read what they write. Needs root (owners, a device node).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tar/tar.h"

namespace berthstow::tar {
namespace {

namespace fs = std::filesystem;

// status stays -1 when no process could be started. Otherwise it is the tool's exit code, 126 when
// the working directory could not be entered, 127 when the tool could not be executed, or 128 plus
// the number of the signal that ended it. Tests compare it with 0 and print out as the reason.
struct RunResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs a tool with a fixed argument list, in the C locale and UTC so that
// its listings do not depend on the machine (UTF-8, for the non-ASCII
// names).
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    // The child leaves through _exit, not exit, so that the test program's exit handlers and
    // buffered output, copied by fork, do not run a second time.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // execvp takes an array of non-const pointers that ends in a null pointer. The pointers refer
    // to the strings in argv, which stay alive in the child until exec replaces it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  RunResult r;
  char buf[4096];
  // The output is drained to its end before waitpid. In the other order a tool that fills the pipe
  // would block in its write while the parent waits for it to exit. The end is seen because the
  // parent has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by signal 9 gives 137, as a shell would report it, so a crash cannot pass for
  // exit code 0.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class TempDir {
 public:
  // mkdtemp replaces the six X characters in the local array and returns a pointer to that same
  // array, so the name is copied into path_ before the array goes away.
  TempDir() {
    char path[] = "/tmp/tar_interop.XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~TempDir() {
    // The overload with an error code keeps remove_all from throwing on failure, which in a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string and no failure here; the caller's comparison
// with the expected data has to notice it.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  if (fd >= 0) ::close(fd);
  return out;
}

// The ASSERT macros return from this function alone, so a caller that must stop as well has to
// check for fatal failures itself.
void spit(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // The mode is set by chmod after creation because the mode given to open is reduced by the
  // umask, and an existing file would keep its old one.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Collapses runs of blanks, so that listings compare without their column
// padding.
std::vector<std::string> lines(const std::string& text) {
  // Expected listings pass through this function too, so both sides get the same treatment: "a
  // b" and "a b" become equal, and blank lines vanish. A file name with several blanks in a row
  // would be collapsed as well.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty()) out.push_back(joined);
  }
  return out;
}

// This is 4 + 60 + 1 + 60 = 125 bytes, too long for the 100-byte name field. It can be split at
// the second slash into a 64-byte prefix and a 60-byte name, so ustar holds it without an extended
// header.
const std::string kSplit = "top/" + std::string(60, 'a') + "/" + std::string(60, 'b');
// The last component alone has 150 bytes, so no split at a slash makes it fit the name field and
// the path needs an extension of the format.
const std::string kLong = "top/" + std::string(150, 'L');
// The link field has 100 bytes and no prefix to go with it, so a target of 150 bytes needs an
// extension too.
const std::string kTarget = std::string(150, 'T');
// In UTC this is 2023-11-14 22:13:20, the date and minute that the expected listings below spell
// out.
constexpr std::int64_t kTime = 1700000000;

// What the writer puts in the archive the tools read.
struct Entry {
  Header header;
  std::string data;
};

// The order of the entries matters. Changes further down address them by index, the directory
// comes before what it holds, and the hard link comes after the file it names, which must exist
// when a tool extracts the link.
std::vector<Entry> writerEntries() {
  auto h = [](std::string name, char type, std::int64_t mode, std::int64_t uid, std::int64_t gid,
              std::string data = "") {
    Header x;
    x.name = std::move(name);
    x.typeflag = type;
    x.mode = mode;
    x.uid = uid;
    x.gid = gid;
    // The size is taken from the data so that the two agree; the writer reports an error when an
    // entry gets more or fewer bytes than its header records.
    x.size = static_cast<std::int64_t>(data.size());
    x.mtime = kTime;
    return Entry{x, data};
  };
  std::vector<Entry> e = {
      h("top", kDirectory, 0755, 0, 0),
      h("top/file.txt", kRegular, 0644, 1000, 1000, "hello\n"),
      h(kSplit, kRegular, 0640, 0, 0, "split\n"),
      h(kLong, kRegular, 0644, 0, 0, "long\n"),
      h("top/caf\xc3\xa9.txt", kRegular, 0644, 0, 0, "caf\xc3\xa9\n"),
      h("top/link", kSymlink, 0777, 0, 0),
      h("top/hard", kHardLink, 0644, 1000, 1000),
      h("top/fifo", kFifo, 0600, 0, 0),
      h("top/null", kCharDevice, 0666, 0, 0),
      h("top/biguid", kRegular, 0600, 3000000, 4000000000, "ids\n"),
      h("top/setuid", kRegular, 04755, 0, 0, "#!/bin/sh\n"),
      h("top/sticky", kDirectory, 01777, 0, 0),
  };
  // Index 5 is top/link and index 6 is top/hard. Adding an entry above them in the list shifts
  // these numbers and the ones below.
  e[5].header.linkname = kTarget;
  e[6].header.linkname = "top/file.txt";
  e[8].header.devmajor = 1;
  e[8].header.devminor = 3;
  e[3].header.mtime = 1234567890;
  // This is the one entry with owner names; its ids stay 0. The listings show the names, while the
  // check after extraction expects uid 0 and gid 0, which the tools fall back on where the machine
  // has no such user or group.
  e[2].header.uname = "someone";
  e[2].header.gname = "somegroup";
  return e;
}

// Each test gets its own directory and a freshly written archive. A fatal failure in SetUp keeps
// the test body from running, so the tools are not started on a half-written file.
class WrittenArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ / "ours.tar";
    int fd = ::open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Writer w(fd, archive_);
    for (const auto& e : writerEntries()) {
      ASSERT_TRUE(w.writeHeader(e.header));
      ASSERT_TRUE(w.write(e.data));
    }
    // finish has to come before the descriptor is closed, because the writer holds small entries
    // back and puts them out, with the trailer, at this point.
    ASSERT_TRUE(w.finish());
    ::close(fd);
  }

  // Checks what a tool extracted under root against the entries.
  void expectExtracted(const std::string& root) {
    struct Want {
      std::string name;
      mode_t type, perms;
      uid_t uid;
      gid_t gid;
      std::string data;  // a symlink's target for links
    };
    // The hard link is listed as a regular file with the contents of top/file.txt, since after
    // extraction the two names are equal.
    const std::vector<Want> wants = {
        {"top/file.txt", S_IFREG, 0644, 1000, 1000, "hello\n"},
        {kSplit, S_IFREG, 0640, 0, 0, "split\n"},
        {kLong, S_IFREG, 0644, 0, 0, "long\n"},
        {"top/caf\xc3\xa9.txt", S_IFREG, 0644, 0, 0, "caf\xc3\xa9\n"},
        {"top/link", S_IFLNK, 0777, 0, 0, kTarget},
        {"top/hard", S_IFREG, 0644, 1000, 1000, "hello\n"},
        {"top/fifo", S_IFIFO, 0600, 0, 0, ""},
        {"top/null", S_IFCHR, 0666, 0, 0, ""},
        {"top/biguid", S_IFREG, 0600, 3000000, 4000000000, "ids\n"},
        {"top/setuid", S_IFREG, 04755, 0, 0, "#!/bin/sh\n"},
        {"top/sticky", S_IFDIR, 01777, 0, 0, ""},
    };
    for (const auto& w : wants) {
      SCOPED_TRACE(w.name.substr(0, 30));
      std::string path = root + "/" + w.name;
      struct stat st;
      // lstat looks at the link itself. stat would follow top/link to a target that does not exist
      // and fail.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, w.type);
      // Linux gives symbolic links no permissions of their own to set, so what an archive records
      // for them cannot be checked after extraction.
      if (w.type != S_IFLNK) {
        EXPECT_EQ(st.st_mode & 07777, w.perms);
      }
      EXPECT_EQ(st.st_uid, w.uid);
      EXPECT_EQ(st.st_gid, w.gid);
      if (w.type == S_IFREG) {
        EXPECT_EQ(slurp(path), w.data);
        // Times are checked on regular files. top/hard shares the inode of top/file.txt and so has
        // the same time; the file with the long name has its own, which shows that times are not
        // mixed up between entries.
        EXPECT_EQ(st.st_mtime, w.name == kLong ? 1234567890 : kTime);
      }
      if (w.type == S_IFLNK) {
        EXPECT_EQ(fs::read_symlink(path).string(), w.data);
      }
      if (w.type == S_IFCHR) {
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
      }
    }
    struct stat a, b;
    ASSERT_EQ(::lstat((root + "/top/file.txt").c_str(), &a), 0);
    ASSERT_EQ(::lstat((root + "/top/hard").c_str(), &b), 0);
    // Equal inode numbers prove that a tool made a real link. A second copy of the file would have
    // passed the checks on data, owner and mode.
    EXPECT_EQ(a.st_ino, b.st_ino);
  }

  TempDir dir_;
  std::string archive_;
};

// Fields are separated by bars so that an empty link name still shows, as two bars in a row. The
// mode is printed in octal and the type as the character stored in the header.
const char* const kListScript = R"(
import sys, tarfile
for m in tarfile.open(sys.argv[1]):
    print('%s|%s|%o|%d|%d|%d|%s|%d|%d,%d' % (m.name, m.type.decode(), m.mode, m.uid, m.gid,
          m.mtime, m.linkname, m.size, m.devmajor, m.devminor))
)";

TEST_F(WrittenArchive, PythonTarfileSeesEveryField) {
  auto r = run({"python3", "-c", kListScript, archive_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines(r.out), lines("top|5|755|0|0|1700000000||0|0,0\n"
                                "top/file.txt|0|644|1000|1000|1700000000||6|0,0\n" +
                                kSplit + "|0|640|0|0|1700000000||6|0,0\n" + kLong +
                                "|0|644|0|0|1234567890||5|0,0\n"
                                "top/caf\xc3\xa9.txt|0|644|0|0|1700000000||6|0,0\n"
                                "top/link|2|777|0|0|1700000000|" +
                                kTarget +
                                "|0|0,0\n"
                                "top/hard|1|644|1000|1000|1700000000|top/file.txt|0|0,0\n"
                                "top/fifo|6|600|0|0|1700000000||0|0,0\n"
                                "top/null|3|666|0|0|1700000000||0|1,3\n"
                                "top/biguid|0|600|3000000|4000000000|1700000000||4|0,0\n"
                                "top/setuid|0|4755|0|0|1700000000||10|0,0\n"
                                "top/sticky|5|1777|0|0|1700000000||0|0,0\n"));
}

TEST_F(WrittenArchive, GnuTarListsAndExtractsIt) {
  // With numeric owners the third entry is listed as 0/0 although it carries names, so this
  // listing checks the stored ids and the next one the names.
  auto r = run({"tar", "--numeric-owner", "-tvf", archive_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines(r.out),
            lines("drwxr-xr-x 0/0 0 2023-11-14 22:13 top\n"
                  "-rw-r--r-- 1000/1000 6 2023-11-14 22:13 top/file.txt\n"
                  "-rw-r----- 0/0 6 2023-11-14 22:13 " +
                  kSplit + "\n-rw-r--r-- 0/0 5 2009-02-13 23:31 " + kLong +
                  "\n"
                  "-rw-r--r-- 0/0 6 2023-11-14 22:13 top/caf\xc3\xa9.txt\n"
                  "lrwxrwxrwx 0/0 0 2023-11-14 22:13 top/link -> " +
                  kTarget +
                  "\n"
                  "hrw-r--r-- 1000/1000 0 2023-11-14 22:13 top/hard link to top/file.txt\n"
                  "prw------- 0/0 0 2023-11-14 22:13 top/fifo\n"
                  "crw-rw-rw- 0/0 1,3 2023-11-14 22:13 top/null\n"
                  "-rw------- 3000000/4000000000 4 2023-11-14 22:13 top/biguid\n"
                  "-rwsr-xr-x 0/0 10 2023-11-14 22:13 top/setuid\n"
                  "drwxrwxrwt 0/0 0 2023-11-14 22:13 top/sticky\n"));
  r = run({"tar", "-tvf", archive_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines(r.out)[2], "-rw-r----- someone/somegroup 6 2023-11-14 22:13 " + kSplit);

  // The option -C needs a directory that already exists. Run as root, the tool restores owners and
  // permission bits by itself, which expectExtracted relies on.
  ASSERT_EQ(run({"mkdir", dir_ / "gnu"}).status, 0);
  r = run({"tar", "-xf", archive_, "-C", dir_ / "gnu"});
  ASSERT_EQ(r.status, 0) << r.out;
  expectExtracted(dir_ / "gnu");
}

TEST_F(WrittenArchive, BsdtarListsAndExtractsIt) {
  auto r = run({"bsdtar", "-tvf", archive_});
  ASSERT_EQ(r.status, 0) << r.out;
  // bsdtar prints a link count, always 0 here, before the owner, uses names where the entry has
  // them, and shows the year in place of the time because these dates are long past.
  EXPECT_EQ(lines(r.out),
            lines("drwxr-xr-x 0 0 0 0 Nov 14 2023 top\n"
                  "-rw-r--r-- 0 1000 1000 6 Nov 14 2023 top/file.txt\n"
                  "-rw-r----- 0 someone somegroup 6 Nov 14 2023 " +
                  kSplit + "\n-rw-r--r-- 0 0 0 5 Feb 13 2009 " + kLong +
                  "\n"
                  "-rw-r--r-- 0 0 0 6 Nov 14 2023 top/caf\xc3\xa9.txt\n"
                  "lrwxrwxrwx 0 0 0 0 Nov 14 2023 top/link -> " +
                  kTarget +
                  "\n"
                  "hrw-r--r-- 0 1000 1000 0 Nov 14 2023 top/hard link to top/file.txt\n"
                  "prw------- 0 0 0 0 Nov 14 2023 top/fifo\n"
                  "crw-rw-rw- 0 0 0 1,3 Nov 14 2023 top/null\n"
                  "-rw------- 0 3000000 4000000000 4 Nov 14 2023 top/biguid\n"
                  "-rwsr-xr-x 0 0 0 10 Nov 14 2023 top/setuid\n"
                  "drwxrwxrwt 0 0 0 0 Nov 14 2023 top/sticky\n"));

  ASSERT_EQ(run({"mkdir", dir_ / "bsd"}).status, 0);
  r = run({"bsdtar", "-xf", archive_, "-C", dir_ / "bsd"});
  ASSERT_EQ(r.status, 0) << r.out;
  expectExtracted(dir_ / "bsd");
}

// What the reader must find in the tools' archives; the ustar subset leaves
// out what that format cannot hold.
struct Want {
  std::string name;
  char type;
  std::int64_t mode, uid, gid;
  std::string data;
  std::string linkname;
  bool ustar;
};

// The order is that of creation: buildTree walks the list from the front, so a directory must
// stand before its contents and a file before its hard link. Entries are later looked up by name,
// so the order a tool archives them in does not matter to that lookup.
const std::vector<Want>& treeEntries() {
  static const std::vector<Want> wants = {
      {"top", kDirectory, 0755, 0, 0, "", "", true},
      {"top/file.txt", kRegular, 0644, 1000, 1000, "hello\n", "", true},
      {"top/" + std::string(60, 'a'), kDirectory, 0755, 0, 0, "", "", true},
      {kSplit, kRegular, 0640, 0, 0, "split\n", "", true},
      {"top/link", kSymlink, 0777, 0, 0, "", "file.txt", true},
      {"top/hard", kHardLink, 0644, 1000, 1000, "", "top/file.txt", true},
      {"top/fifo", kFifo, 0600, 0, 0, "", "", true},
      {"top/setuid", kRegular, 04755, 0, 0, "#!/bin/sh\n", "", true},
      {"wide", kDirectory, 0700, 0, 0, "", "", false},
      {"wide/" + std::string(150, 'L'), kRegular, 0644, 0, 0, "long\n", "", false},
      {"wide/caf\xc3\xa9.txt", kRegular, 0644, 0, 0, "caf\xc3\xa9\n", "", false},
      {"wide/biguid", kRegular, 0600, 3000000, 4000000, std::string(3000, 'i'), "", false},
      {"wide/longlink", kSymlink, 0777, 0, 0, "", kTarget, false},
  };
  return wants;
}

// Builds the tree of treeEntries() under root, every mtime kTime.
void buildTree(const std::string& root) {
  for (const auto& w : treeEntries()) {
    std::string path = root + "/" + w.name;
    if (w.type == kDirectory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      // mkdir's mode is cut by the umask, so the wanted one is set explicitly; the same holds for
      // mkfifo below.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(w.mode)), 0);
    } else if (w.type == kRegular) {
      spit(path, w.data, static_cast<mode_t>(w.mode));
    } else if (w.type == kSymlink) {
      ASSERT_EQ(::symlink(w.linkname.c_str(), path.c_str()), 0);
    } else if (w.type == kHardLink) {
      ASSERT_EQ(::link((root + "/" + w.linkname).c_str(), path.c_str()), 0);
    } else if (w.type == kFifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), static_cast<mode_t>(w.mode)), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(w.mode)), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(w.uid), static_cast<gid_t>(w.gid)), 0);
    if (w.mode & 04000) {
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(w.mode)), 0);  // chown dropped it
    }
  }
  const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
  // Times are set in a second pass, once the whole tree exists, because creating an entry changes
  // the mtime of the directory it is put in.
  for (auto it = treeEntries().rbegin(); it != treeEntries().rend(); ++it) {
    std::string path = root + "/" + it->name;
    // Without the no-follow flag the call would change the file a link points to, and fail for the
    // link with a target that does not exist.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// The names added are relative, so the script must run in the root of the tree. Its second
// argument chooses the format, and an unknown one stops it with an error.
const char* const kWriteScript = R"(
import sys, tarfile
fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[2]]
with tarfile.open(sys.argv[1], 'w', format=fmt) as t:
    t.add('top')
    t.add('wide')
)";

// The label becomes the last part of the test's name, so it must be made of letters and digits.
// ustarOnly says that the command archives just the top directory, whose entries ustar can hold.
struct Producer {
  std::string label;
  std::vector<std::string> argv;  // "@" stands for the archive's path
  bool ustarOnly;
};

void PrintTo(const Producer& p, std::ostream* os) { *os << p.label; }

class ForeignArchive : public ::testing::TestWithParam<Producer> {};

struct Read {
  Header header;
  std::string data;
};

// Failures are recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
// The loops stop on an error, and the caller then misses entries as well.
std::map<std::string, Read> readWithOurReader(const std::string& archive) {
  std::map<std::string, Read> out;
  int fd = ::open(archive.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Reader r(fd, archive);
  for (;;) {
    auto h = r.next();
    EXPECT_TRUE(h) << h.error().message;
    if (!h || !h->has_value()) break;
    Read entry{**h, ""};
    // The size is no multiple of 512, so reads end inside blocks, and the 3000 bytes of
    // wide/biguid need several calls to arrive.
    char buf[1000];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      EXPECT_TRUE(n) << n.error().message;
      if (!n || *n == 0) break;
      entry.data.append(buf, *n);
    }
    std::string name = entry.header.name;
    // Tools store a directory as "top/" while the expected names have no slash, so one trailing
    // slash is removed before the lookup key is formed.
    if (name.ends_with('/')) name.pop_back();
    out[name] = entry;
  }
  EXPECT_TRUE(r.complete());
  ::close(fd);
  return out;
}

TEST_P(ForeignArchive, ReaderFindsEveryEntry) {
  TempDir dir;
  // A fatal failure inside buildTree ends just that function; this macro makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(buildTree(dir.path()));
  std::vector<std::string> argv = GetParam().argv;
  for (auto& a : argv) {
    if (a == "@") a = dir / "out.tar";
  }
  // The tool runs in the root of the tree, for its relative names. The archive is created there
  // too, but beside top and wide, so it does not end up inside itself.
  auto r = run(argv, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;

  auto got = readWithOurReader(dir / "out.tar");
  std::size_t expected = 0;
  for (const auto& w : treeEntries()) {
    if (GetParam().ustarOnly && !w.ustar) continue;
    ++expected;
    SCOPED_TRACE(w.name.substr(0, 30));
    auto it = got.find(w.name);
    ASSERT_NE(it, got.end());
    const Header& h = it->second.header;
    EXPECT_EQ(h.typeflag, w.type);
    EXPECT_EQ(h.mode, w.mode);
    EXPECT_EQ(h.uid, w.uid);
    EXPECT_EQ(h.gid, w.gid);
    EXPECT_EQ(h.size, static_cast<std::int64_t>(w.data.size()));
    EXPECT_EQ(h.mtime, kTime);
    EXPECT_EQ(h.linkname, w.linkname);
    EXPECT_EQ(it->second.data, w.data);
  }
  // Comparing the counts catches what the lookups by name cannot: entries that should not be
  // there, such as an extended header reported as a file.
  EXPECT_EQ(got.size(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ForeignArchive,
    ::testing::Values(
        Producer{"GnuDefault", {"tar", "-cf", "@", "top", "wide"}, false},
        Producer{"GnuPosix", {"tar", "--format=posix", "-cf", "@", "top", "wide"}, false},
        Producer{"GnuUstar", {"tar", "--format=ustar", "-cf", "@", "top"}, true},
        Producer{"BsdtarDefault", {"bsdtar", "-cf", "@", "top", "wide"}, false},
        Producer{"BsdtarPax", {"bsdtar", "--format=pax", "-cf", "@", "top", "wide"}, false},
        Producer{"PythonGnu", {"python3", "-c", kWriteScript, "@", "gnu"}, false},
        Producer{"PythonPax", {"python3", "-c", kWriteScript, "@", "pax"}, false}),
    [](const auto& suite) { return suite.param.label; });

}  // namespace
}  // namespace berthstow::tar
