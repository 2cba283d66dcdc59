#include "fsys/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "fsys/fsys.h"

namespace berthstow::fsys {

namespace {

// Hidden, unlike any name a backup tag gives, and within NAME_MAX wherever
// the final name is.
std::string pendingPrefix(const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + "." + base.substr(0, 200) + ".partial-";
}

// Whether `name` still refers to the file described by `identity`.
bool namedBy(const std::string& name, const struct stat& identity) {
  struct stat now;
  return ::lstat(name.c_str(), &now) == 0 && now.st_dev == identity.st_dev &&
         now.st_ino == identity.st_ino;
}

Status syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", dir));
  if (::fsync(fd.get()) != 0) return fail(sysError("fsync", dir));
  return {};
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& path) {
  const std::string prefix = pendingPrefix(path);
  for (;;) {
    std::vector<char> name(prefix.begin(), prefix.end());
    name.insert(name.end(), {'X', 'X', 'X', 'X', 'X', 'X', '\0'});
    // mkostemp creates the file with mode 0600 and O_EXCL.
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    // Named by the final name, the one the user knows.
    if (!fd) return fail(sysError("open", path));
    std::string temp(name.data());
    // Between the creation and the lock, another run's clean-up may take
    // the file for an abandoned one and remove it: then start again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      Error err = sysError("flock", temp);
      ::unlink(temp.c_str());
      return fail(err);
    }
    struct stat identity;
    if (::fstat(fd.get(), &identity) != 0) {
      Error err = sysError("fstat", temp);
      ::unlink(temp.c_str());
      return fail(err);
    }
    if (!namedBy(temp, identity)) continue;
    return PendingFile(path, std::move(temp), std::move(fd), identity);
  }
}

PendingFile::PendingFile(std::string path, std::string temp, Fd fd, const struct stat& identity)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)), identity_(identity) {}

// The source is marked done, or its destructor would unlink the file that now belongs to the new
// object.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      identity_(o.identity_),
      done_(std::exchange(o.done_, true)) {}

// Removed while still locked, so that no other run's clean-up takes it.
PendingFile::~PendingFile() {
  if (done_) return;
  ::unlink(temp_.c_str());
  fd_.reset();
}

// Renamed before it is closed: the lock goes with the descriptor, and an
// unlocked temporary file is fair game for a clean-up.
Status PendingFile::commit() {
  if (::fsync(fd_.get()) != 0) return fail(sysError("fsync", path_));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(sysError("rename", path_));
  done_ = true;
  if (fd_.close() != 0) return fail(sysError("close", path_));
  return syncDirectory(directoryOf(path_));
}

Result<std::vector<std::string>> removeAbandoned(const std::string& path) {
  const std::string prefix = pendingPrefix(path);
  const std::string dirPath = directoryOf(path);
  const auto slash = prefix.rfind('/');
  const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string shownDir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::vector<std::string> removed;
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return fail(sysError("open", dirPath));
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.size() == namePrefix.size() + 6 && name.starts_with(namePrefix)) {
      candidates.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const auto& name : candidates) {
    const std::string full = shownDir + name;
    Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A writer at work holds its lock until its file has its final name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!namedBy(full, info)) continue;
    if (::unlink(full.c_str()) != 0) return fail(sysError("unlink", full));
    removed.push_back(full);
  }
  return removed;
}

Result<std::optional<LockFile>> LockFile::tryTake(const std::string& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(sysError("open", path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<LockFile>();
      return fail(sysError("flock", path));
    }
    struct stat identity;
    if (::fstat(fd.get(), &identity) != 0) return fail(sysError("fstat", path));
    // The holder before us removed it between our open and our lock: the
    // lock is on a file that no longer has the name.
    if (!namedBy(path, identity)) continue;
    return std::optional<LockFile>(LockFile(path, std::move(fd), identity));
  }
}

// Removed while still held, so that the next run makes a fresh one.
LockFile::~LockFile() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace berthstow::fsys
