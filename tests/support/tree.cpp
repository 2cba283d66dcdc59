/*
 * Builds a directory tree from a list of nodes, and reads a tree back as a flat list that can be
 * turned into text lines for comparison. makeTree goes over the list three times, for creation,
 * then owner and mode, then times, because each step can disturb what a later one sets. readTree
 * walks depth first in sorted order, so its result doesn't depend on how the filesystem lists
 * names. Paths are relative to the root, and the empty path is the root itself, which must already
 * exist.
 */
#include "support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "support/runner.h"

namespace berthstow::testing {
namespace {

using Kind = Node::Kind;

std::runtime_error failure(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::string join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

// Bytes that are neither text nor one repeated value, so that a shifted or
// truncated copy shows.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Since 131 is odd, the product takes all 256 byte values before it repeats. The second term
    // shifts each 4096-byte stretch by one, so byte 0 is 0 and byte 4096 is 1, and swapped
    // stretches show too.
    data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  }
  return data;
}

// Nodes are made in list order, so a directory must precede its contents and a hard link must
// follow the file it names. The modes used here are provisional; applyOwnerAndMode sets the final
// ones.
void create(const std::string& root, const Node& n) {
  const std::string path = join(root, n.path);
  int rc = 0;
  switch (n.kind) {
    case Kind::dir:
      rc = n.path.empty() ? 0 : ::mkdir(path.c_str(), 0700);
      break;
    case Kind::file:
      writeFileOrDie(path, n.data);
      break;
    case Kind::hardLink:
      // A hard link's data is a path under the root, whereas a symlink's data is stored as its
      // target unchanged.
      rc = ::link(join(root, n.data).c_str(), path.c_str());
      break;
    case Kind::symlink:
      rc = ::symlink(n.data.c_str(), path.c_str());
      break;
    case Kind::fifo:
      rc = ::mkfifo(path.c_str(), 0600);
      break;
    case Kind::charDevice:
    case Kind::blockDevice:
      rc = ::mknod(path.c_str(), (n.kind == Kind::charDevice ? S_IFCHR : S_IFBLK) | 0600,
                   makedev(n.major, n.minor));
      break;
  }
  if (rc != 0) throw failure("create", path);
}

// Owner before mode, since a change of owner clears the set-id bits.
void applyOwnerAndMode(const std::string& root, const Node& n) {
  if (n.kind == Kind::hardLink) return;  // shares the other name's inode
  const std::string path = join(root, n.path);
  if (::lchown(path.c_str(), n.uid, n.gid) != 0) throw failure("lchown", path);
  // chmod follows symlinks, so it would change the target's mode, or fail on a dangling link.
  if (n.kind != Kind::symlink && ::chmod(path.c_str(), n.mode) != 0) {
    throw failure("chmod", path);
  }
}

void applyTime(const std::string& root, const Node& n) {
  if (n.kind == Kind::hardLink) return;
  const std::string path = join(root, n.path);
  // The one time serves as both access and modification time. AT_SYMLINK_NOFOLLOW below puts it on
  // a symlink itself rather than on its target.
  timespec times[2] = {n.mtime, n.mtime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw failure("utimensat", path);
  }
}

// Adds the entry for rel and then, for a directory, everything below it, so a parent precedes its
// children in the list. lstat keeps symlinks as entries of their own and stops the walk from
// following them.
void readInto(const std::string& root, const std::string& rel, std::vector<Seen>& out) {
  const std::string path = join(root, rel);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw failure("lstat", path);
  Seen s;
  s.path = rel;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mtime = st.st_mtim;
  if (S_ISREG(st.st_mode)) {
    s.size = st.st_size;
    s.content = readFileOrDie(path);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    if (len < 0) throw failure("readlink", path);
    // readlink adds no terminator and returns the length, so the buffer is cut to that.
    target.resize(static_cast<std::size_t>(len));
    s.link = target;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    s.rdev = st.st_rdev;
  }
  out.push_back(std::move(s));
  if (!S_ISDIR(st.st_mode)) return;

  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw failure("opendir", path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order. As the names are collected and the directory closed before the
  // recursion, a deep tree holds no chain of open directories.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) readInto(root, rel.empty() ? name : rel + "/" + name, out);
}

std::string kindName(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "chr";
  if (S_ISBLK(mode)) return "blk";
  if (S_ISSOCK(mode)) return "sock";
  return "other";
}

// Condenses file contents to one number, so a line from describe stays short even for megabytes.
// The loop takes unsigned bytes because a negative char would be sign-extended into the upper
// bits; the product wraps modulo 2^64.
std::uint64_t fnv1a(const std::string& data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

// The list is ready for makeTree: directories come before their contents and "hard-a" before
// "hard-b". "big" ends 17 bytes past a block boundary, while "exact" is 3 + 509 = 512 bytes, just
// one tar block; its first string is given a length so that the leading NUL is kept. Other owners
// and device nodes mean that building it normally needs root.
std::vector<Node> everyKindOfFile() {
  auto at = [](time_t sec, long nsec = 0) { return timespec{sec, nsec}; };
  // Comes to 2 + 110 + 4 = 116 bytes, too long for the 100-byte name field of a tar header.
  const std::string longName = "d/" + std::string(110, 'n') + ".txt";
  return {
      {Kind::dir, "", 0755, 0, 0, at(1700000000)},
      {Kind::file, "big", 0640, 4242, 4343, at(1600000000, 600000000),
       pattern(3 * 1024 * 1024 + 17)},
      {Kind::dir, "d", 02775, 1, 1, at(1500000000, 500000000)},
      {Kind::dir, "d/sub", 0700, 4242, 4343, at(1400000000)},
      {Kind::dir, "d/sub/deeper", 0755, 0, 0, at(1400000001, 499999999)},
      {Kind::file, "d/sub/deeper/note", 0600, 4242, 4343, at(1300000000), "nested\n"},
      {Kind::symlink, "d/up", 0777, 1, 1, at(1300000002), "../big"},
      {Kind::file, longName, 0644, 0, 0, at(1300000003), "a name past 100 bytes\n"},
      {Kind::file, "empty", 0644, 0, 0, at(1200000000)},
      {Kind::file, "exact", 0604, 1, 6, at(1200000001),
       std::string("\0\x01\xff", 3) + pattern(509)},
      {Kind::file, "locked", 0000, 0, 0, at(1200000002), "no one may read this\n"},
      {Kind::file, "na\xc3\xafve.txt", 0644, 0, 0, at(1200000003), "non-ASCII name\n"},
      {Kind::file, "setuid", 04755, 0, 0, at(1200000004), "#!/bin/sh\nexit 0\n"},
      {Kind::dir, "tmp", 01777, 0, 0, at(1200000005)},
      {Kind::file, "hard-a", 0444, 4242, 4343, at(1200000006), "shared by two names\n"},
      {Kind::hardLink, "hard-b", 0, 0, 0, {}, "hard-a"},
      {Kind::symlink, "dangling", 0777, 4242, 4343, at(1200000007), "no/such/target"},
      {Kind::symlink, "absolute", 0777, 0, 0, at(1200000008), "/etc/passwd"},
      {Kind::symlink, "to-dir", 0777, 0, 0, at(1200000009), "d"},
      {Kind::fifo, "fifo", 0620, 1, 1, at(1200000010)},
      {Kind::charDevice, "null", 0666, 0, 0, at(1200000011), "", 1, 3},
      {Kind::blockDevice, "loop", 0660, 0, 6, at(1200000012), "", 7, 200},
  };
}

void makeTree(const std::string& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) create(root, n);
  // Waits until all nodes exist: with its set-group-ID bit already on, "d" would pass its group
  // and that bit to "d/sub" as it was made.
  for (const Node& n : nodes) applyOwnerAndMode(root, n);
  // Children first, so that no later change inside a directory moves its time.
  for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) applyTime(root, *n);
}

std::vector<Seen> readTree(const std::string& root) {
  std::vector<Seen> out;
  readInto(root, "", out);
  return out;
}

std::string describe(const Seen& s) {
  std::ostringstream line;
  // setw holds for one value only and is given again for the nanoseconds, while the zero fill
  // lasts until it is reset. Nine digits keep the fraction right: 5 ns prints as .000000005.
  line << (s.path.empty() ? "." : s.path) << ' ' << kindName(s.mode) << ' ' << std::oct
       << std::setw(4) << std::setfill('0') << (s.mode & 07777) << std::dec << ' ' << s.uid << ':'
       << s.gid << " size=" << s.size << " mtime=" << s.mtime.tv_sec << '.' << std::setw(9)
       << s.mtime.tv_nsec << std::setfill(' ');
  if (S_ISLNK(s.mode)) line << " -> " << s.link;
  if (S_ISCHR(s.mode) || S_ISBLK(s.mode)) line << " dev=" << major(s.rdev) << ',' << minor(s.rdev);
  if (S_ISREG(s.mode)) line << " data=" << std::hex << fnv1a(s.content);
  return line.str();
}

std::vector<std::string> describe(const std::vector<Seen>& tree) {
  std::vector<std::string> lines;
  for (const Seen& s : tree) lines.push_back(describe(s));
  return lines;
}

// Rounds halves up: 1500000000.5 gives 1500000001, and 1400000001.499999999 stays 1400000001.
time_t roundedSeconds(const timespec& t) { return t.tv_sec + (t.tv_nsec >= 500000000 ? 1 : 0); }

}  // namespace berthstow::testing
