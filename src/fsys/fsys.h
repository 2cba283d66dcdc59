// File-system services: "op path: reason" errors, whole-file reads and
// writes, and the walk of a mount source.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "fsys/fd.h"

namespace berthstow::fsys {

// "op path: <strerror(err)>", for example "open /x: No such file or directory".
Error sysError(std::string_view op, std::string_view path, int err = errno);

Result<Fd> openForRead(const std::string& path);
// open(path, flags | O_CLOEXEC, mode); errors read "open <path>: ...".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
Result<std::string> readFile(const std::string& path);
// Writes all of data to fd; errors read "write <path>: ...".
Status writeAll(int fd, std::string_view data, std::string_view path);
// mkdir -p: each missing directory on the way made with mode 0755, an
// existing one kept; errors read "mkdir <the prefix>: ...".
Status makeDirectories(const std::string& path);

// The walk's callback: the path, its metadata (nullptr when the failure
// below kept it from being read) and the failure met at that path (nullptr
// when none). The first error it returns ends the walk.
using WalkFunc =
    std::function<Status(const std::string& path, const struct stat* info, const Error* err)>;

// Depth first, every directory before its contents, entry names in
// ascending byte order, metadata read with lstat (links are never followed),
// the root itself first, reported with its text unchanged; the paths below
// it are joined with "/" and cleaned. A root or entry whose metadata cannot
// be read gets fn(path, nullptr, "lstat ..."). A directory is reported after
// its names were read, with "open ..." or "readdir ..." when that failed;
// its contents are then skipped. Memory and open descriptors stay bounded
// by the depth of the tree and the size of the directories on the way.
Status walk(const std::string& root, const WalkFunc& fn);

// Where the walk found the path it reports: the descriptor of the directory
// holding it and its name there, for opening it without resolving the whole
// path again. dirFd is AT_FDCWD and name the path itself for a root, and
// where the walk reaches a directory by its path. Valid during the call.
// `dir` tells the walks' openings of directories apart: the same number for
// every entry found through one descriptor, and one that no other opening
// in the process has (a later descriptor may reuse dirFd's number, in this
// walk or the next); 0 with AT_FDCWD.
struct WalkPlace {
  int dirFd;
  const char* name;
  std::uint64_t dir = 0;
};
using WalkPlaceFunc = std::function<Status(const std::string& path, const struct stat* info,
                                           const Error* err, const WalkPlace& place)>;

// The walk above, also telling the callback where each path was found.
// dirReaders threads read the directories ahead of it (see DirAhead); what
// it reports is the same with any number.
Status walk(const std::string& root, const WalkPlaceFunc& fn, unsigned dirReaders = 0);

// The stored target of the symbolic link `name` in the directory dirFd
// (AT_FDCWD: from the working directory), whatever its length. Errors read
// "readlink <name>: ..." and carry the errno, for a caller that names the
// failure its own way.
Result<std::string> readLinkAt(int dirFd, const std::string& name);

}  // namespace berthstow::fsys
