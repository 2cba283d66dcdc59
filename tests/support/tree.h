// File trees for the tests against the real daemon: one holding every kind
// of file with chosen modes, owners and times, built on the host, and the
// reading of a tree back with lstat, in the order a backup walks it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace berthstow::testing {

struct Node {
  enum class Kind { dir, file, hardLink, symlink, fifo, charDevice, blockDevice };
  Kind kind;
  std::string path;  // relative to the root; empty for the root itself
  mode_t mode = 0;   // permission bits with set-user-ID, set-group-ID and sticky
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
  // A file's contents, a link's stored target, or the path (relative to the
  // root) that a hard link shares its inode with.
  std::string data{};
  unsigned major = 0;
  unsigned minor = 0;
};

// Regular files with varied contents (empty, binary, a few MB), nested
// directories, symbolic links (relative, dangling, absolute, to a directory),
// a hard-linked pair, a FIFO, devices, set-id and sticky modes, owners the
// host has no name for, names past the ustar limits, and times with
// fractions of a second. Owners used: uid 0, 1, 4242; gid 0, 1, 6, 4343.
std::vector<Node> everyKindOfFile();

// Creates the nodes under root (which must exist), in order, then sets the
// modes, owners and times as given; the root's own entry, if any, applies
// to root. Throws std::runtime_error naming the failed step.
void makeTree(const std::string& root, const std::vector<Node>& nodes);

// One path of a tree as lstat reports it.
struct Seen {
  std::string path;  // relative to the root; empty for the root itself
  mode_t mode = 0;   // st_mode: type and all permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;  // regular files only, else 0
  timespec mtime{};
  std::string link{};     // a symbolic link's stored target
  dev_t rdev = 0;         // devices only
  std::string content{};  // regular files only
};

// Every path under root, root first, each directory before its contents,
// siblings in ascending byte order; links are never followed.
std::vector<Seen> readTree(const std::string& root);

// One line per path that shows every field (the contents as a digest), so
// that two trees compare as lists of lines with a readable difference.
std::string describe(const Seen& s);
std::vector<std::string> describe(const std::vector<Seen>& tree);

// A modification time rounded to the nearest whole second, a half rounding up.
time_t roundedSeconds(const timespec& t);

}  // namespace berthstow::testing
