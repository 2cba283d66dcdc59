// The walk of a tree: pre-order, names in byte order, links never followed.
//
// Directories are read through descriptors, and every entry is examined and
// opened relative to its parent's descriptor, so that a directory swapped
// for a link while the walk runs is not followed and no path is resolved
// twice. Memory grows with the depth and the size of the directories on
// the current path only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "fsys/dir_ahead.h"
#include "fsys/dirents.h"
#include "fsys/fsys.h"

namespace berthstow::fsys {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Descriptors held open at once; deeper trees close the shallowest ones and
// reopen them on the way back up, so a deep tree cannot exhaust the limit.
constexpr std::size_t kMaxOpenDirs = 64;

// Numbers the walks' openings of directories, across walks, so that no two
// in one process share one.
std::atomic<std::uint64_t> openings{0};

std::uint64_t nextOpening() { return openings.fetch_add(1, std::memory_order_relaxed) + 1; }

Result<std::vector<std::string>> readNames(int fd, const std::string& path) {
  std::vector<std::string> names;
  if (int err =
          eachDirent(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); })) {
    return fail(sysError("readdir", path, err));
  }
  // std::string compares as unsigned bytes, whatever the locale.
  std::sort(names.begin(), names.end());
  return names;
}

struct Dir {
  std::string path;
  Fd fd;                 // closed while the directory is far above the current one
  std::uint64_t serial;  // of the opening fd holds
  dev_t dev;
  ino_t ino;
  std::vector<std::string> names;
  std::size_t next = 0;
};

class Walker {
 public:
  explicit Walker(const WalkPlaceFunc& fn) : fn_(fn) {}

  Status run(const std::string& root, const struct stat& info, unsigned dirReaders) {
    Fd fd(::open(root.c_str(), kDirFlags));
    int openErr = errno;
    if (fd && dirReaders > 0) ahead_.emplace(fd.get(), DirAheadLimits{.threads = dirReaders});
    if (auto s = enter(root, info, std::move(fd), openErr, WalkPlace{AT_FDCWD, root.c_str()}); !s) {
      return s;
    }
    while (!stack_.empty()) {
      Dir& top = stack_.back();
      if (top.next == top.names.size()) {
        leave();
        continue;
      }
      std::string name = top.names[top.next++];
      if (auto s = visit(top, name); !s) return s;
    }
    return {};
  }

 private:
  // Reads the names of a directory already examined, reports it, and
  // queues its contents unless reading them failed.
  Status enter(const std::string& path, const struct stat& info, Fd fd, int openErr,
               const WalkPlace& place) {
    std::vector<std::string> names;
    Error err;
    bool failed = !fd;
    if (failed) {
      err = sysError("open", path, openErr);
    } else if (auto r = readNames(fd.get(), path); !r) {
      err = r.error();
      failed = true;
    } else {
      names = std::move(*r);
    }
    if (auto s = fn_(path, &info, failed ? &err : nullptr, place); !s || failed) return s;
    if (ahead_) ahead_->entered();
    if (names.empty()) return {};
    stack_.push_back(
        Dir{path, std::move(fd), nextOpening(), info.st_dev, info.st_ino, std::move(names)});
    limitOpen();
    return {};
  }

  Status visit(Dir& parent, const std::string& name) {
    std::string path = cleanPath(parent.path + "/" + name);
    // A parent without a descriptor is reached by path; see reopen().
    int at = parent.fd ? parent.fd.get() : AT_FDCWD;
    const char* rel = parent.fd ? name.c_str() : path.c_str();
    WalkPlace place{at, rel, parent.fd ? parent.serial : 0};
    struct stat info;
    if (::fstatat(at, rel, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = sysError("lstat", path);
      return fn_(path, nullptr, &err, place);
    }
    if (!S_ISDIR(info.st_mode)) return fn_(path, &info, nullptr, place);
    Fd fd(::openat(at, rel, kDirFlags));
    return enter(path, info, std::move(fd), errno, place);
  }

  void limitOpen() {
    if (++open_ <= kMaxOpenDirs) return;
    while (!stack_[shallowest_].fd) ++shallowest_;
    stack_[shallowest_].fd.reset();
    --open_;
  }

  void leave() {
    Dir done = std::move(stack_.back());
    stack_.pop_back();
    if (done.fd) --open_;
    shallowest_ = std::min(shallowest_, stack_.size());
    if (stack_.empty() || stack_.back().fd) return;
    if (reopen(stack_.back(), done)) shallowest_ = std::min(shallowest_, stack_.size() - 1);
  }

  // Comes back to a directory whose descriptor was closed through the
  // child just left. If the child has been moved meanwhile, ".." is some
  // other directory; the parent's remaining entries are then reached by
  // path instead.
  bool reopen(Dir& dir, const Dir& child) {
    if (!child.fd) return false;
    Fd fd(::openat(child.fd.get(), "..", kDirFlags));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0) return false;
    if (info.st_dev != dir.dev || info.st_ino != dir.ino) return false;
    dir.fd = std::move(fd);
    dir.serial = nextOpening();
    ++open_;
    return true;
  }

  const WalkPlaceFunc& fn_;
  std::optional<DirAhead> ahead_;
  std::vector<Dir> stack_;
  std::size_t open_ = 0;
  std::size_t shallowest_ = 0;  // no descriptor is open below this index
};

}  // namespace

Status walk(const std::string& root, const WalkPlaceFunc& fn, unsigned dirReaders) {
  struct stat info;
  WalkPlace place{AT_FDCWD, root.c_str()};
  if (::lstat(root.c_str(), &info) != 0) {
    Error err = sysError("lstat", root);
    return fn(root, nullptr, &err, place);
  }
  if (!S_ISDIR(info.st_mode)) return fn(root, &info, nullptr, place);
  return Walker(fn).run(root, info, dirReaders);
}

Status walk(const std::string& root, const WalkFunc& fn) {
  return walk(root,
              WalkPlaceFunc([&](const std::string& path, const struct stat* info, const Error* err,
                                const WalkPlace&) { return fn(path, info, err); }));
}

}  // namespace berthstow::fsys
