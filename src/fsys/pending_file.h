// An output file that replaces its final name only once it is complete and
// on disk, so that a run which fails half way leaves the previous file as
// it was. The temporary file is held under an exclusive flock while it is
// written, so that a later run can tell the file of a writer that was
// killed (no lock) from that of one still at work.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fsys/fd.h"

namespace berthstow::fsys {

class PendingFile {
 public:
  // Creates a fresh file with mode 0600 under a temporary name in the
  // directory of `path`. Errors read "open <path>: ...".
  static Result<PendingFile> create(const std::string& path);

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }
  // Device and inode of the temporary file.
  const struct stat& identity() const { return identity_; }

  // Flushes the file to disk, closes it, renames it over the final name and
  // flushes the directory, so that the final name holds either the old
  // file or the whole new one, even across a crash.
  Status commit();

 private:
  PendingFile(std::string path, std::string temp, Fd fd, const struct stat& identity);

  std::string path_;
  std::string temp_;
  Fd fd_;
  struct stat identity_;
  bool done_ = false;
};

// Removes the temporary files of `path`'s earlier writers that are gone
// (their lock can be taken) and returns their names; a live writer's file
// is left alone.
Result<std::vector<std::string>> removeAbandoned(const std::string& path);

// An exclusive lock on a file of its own, made if missing and removed again
// when the lock is let go; a lock file that a killed run left behind is
// taken over.
class LockFile {
 public:
  // None when another process holds the lock.
  static Result<std::optional<LockFile>> tryTake(const std::string& path);

  LockFile(LockFile&& o) noexcept = default;
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile();

  const std::string& path() const { return path_; }
  const struct stat& identity() const { return identity_; }

 private:
  LockFile(std::string path, Fd fd, const struct stat& identity)
      : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}

  std::string path_;
  Fd fd_;
  struct stat identity_;
};

}  // namespace berthstow::fsys
