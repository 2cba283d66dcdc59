/*
 * Writes a file under a temporary name beside its final one, so that the final path never shows
 * half-written content. create opens the temporary file; commit flushes it, closes it and renames
 * it into place. A PendingFile destroyed before that rename succeeded deletes its temporary file.
 */
#include "fsys/pending_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "fsys/fsys.h"

namespace berthstow::fsys {

namespace {

Status syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", dir));
  if (::fsync(fd.get()) != 0) return fail(sysError("fsync", dir));
  return {};
}

}  // namespace

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<PendingFile> PendingFile::create(const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file shares the final name's directory because rename cannot cross file systems.
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // Hidden, unlike any name a backup tag gives, and within NAME_MAX
  // wherever the final name is.
  std::string temp = prefix + "." + base.substr(0, 200) + ".partial-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600 and O_EXCL.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  // Named by the final name, the one the user knows.
  if (!fd) return fail(sysError("open", path));
  temp.assign(name.data());
  struct stat identity;
  if (::fstat(fd.get(), &identity) != 0) {
    Error err = sysError("fstat", temp);
    ::unlink(temp.c_str());
    return fail(err);
  }
  return PendingFile(path, std::move(temp), std::move(fd), identity);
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

PendingFile::~PendingFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

Status PendingFile::commit() {
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd_.get()) != 0) return fail(sysError("fsync", path_));
  if (fd_.close() != 0) return fail(sysError("close", path_));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(sysError("rename", path_));
  // The temporary name is gone from here on. A failure to sync the directory is still returned,
  // though the new file is already in place.
  done_ = true;
  return syncDirectory(directoryOf(path_));
}

}  // namespace berthstow::fsys
