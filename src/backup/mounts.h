// The walk of every mount source of a backup record, shared by both modes,
// with what a running container's tree calls for: the backup's own output
// files are left out, and entries that vanish while the walk reads them are
// reported and left out instead of failing the backup.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "description/description.h"
#include "fsys/fsys.h"

namespace berthstow::backup {

// The files one container's backup writes, found by device and inode, so
// that a mount holding the working directory does not take the backup into
// itself.
class OwnFiles {
 public:
  void add(const struct stat& info) { files_.push_back({info.st_dev, info.st_ino}); }
  bool holds(const struct stat& info) const {
    for (const auto& f : files_) {
      if (f.dev == info.st_dev && f.ino == info.st_ino) return true;
    }
    return false;
  }

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Id> files_;
};

// The entries that changed while the walk read them: one warning line each,
// and a count for the backup's last line.
class Changes {
 public:
  // Takes each line the walk prints, and whether it counts as a change.
  using Forward = std::function<void(std::string line, bool counted)>;

  Changes() = default;
  // Hands every line to `forward` instead of printing or counting it, for
  // a walk that runs on a thread of its own: the lines then reach another
  // Changes in order (noteLine, or output::line for those not counted).
  explicit Changes(Forward forward) : forward_(std::move(forward)) {}

  void note(const std::string& path, std::string_view what);
  // A line of the walk's own that is no change.
  void say(std::string line);
  // A change's line as note() made it.
  void noteLine(std::string line);
  // The count line, when anything changed.
  void summary() const;

 private:
  Forward forward_;
  std::size_t count_ = 0;
};

// Walks each mount's Source in the record's order; the first failure ends
// it. A mount without a host path (tmpfs) is skipped with a line saying so.
// Below a mount source, an entry or directory that no longer exists when the
// walk reads it is noted in `changes` and left out; a missing mount source
// stays an error. fn is either walk callback, with or without the place of
// each path. dirReaders threads read each mount's directories ahead of the
// walk.
Status walkMounts(const description::Backup& record, const OwnFiles& own, Changes& changes,
                  const fsys::WalkPlaceFunc& fn, unsigned dirReaders = 0);

template <typename Fn>
Status walkMounts(const description::Backup& record, const OwnFiles& own, Changes& changes,
                  const Fn& fn, unsigned dirReaders = 0) {
  if constexpr (std::is_invocable_v<const Fn&, const std::string&, const struct stat*, const Error*,
                                    const fsys::WalkPlace&>) {
    return walkMounts(record, own, changes, fsys::WalkPlaceFunc(fn), dirReaders);
  } else {
    return walkMounts(
        record, own, changes,
        fsys::WalkPlaceFunc([&](const std::string& path, const struct stat* info, const Error* err,
                                const fsys::WalkPlace&) { return fn(path, info, err); }),
        dirReaders);
  }
}

}  // namespace berthstow::backup
