// Sets restored directories' modification times while the archive is
// written, each once the entries after it have left it. That holds when the
// archive lists every directory before its contents and the contents of one
// directory together, as a backup does; otherwise, or once anything has been
// written into a directory whose time is already set, another pass over the
// archive has to set the times again (needsPass()).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "restore/entry_writer.h"
#include "restore/paths.h"
#include "tar/tar.h"

namespace berthstow::restore {

class DirectoryTimes {
 public:
  using SetTime = std::function<Status(const tar::Header&, const TargetPath&)>;

  explicit DirectoryTimes(EntryWriter& writer)
      : setTime_([&writer](const tar::Header& h, const TargetPath& target) {
          return writer.directoryTime(h, target);
        }) {}
  // Sets each time through setTime, which may hand the work on.
  explicit DirectoryTimes(SetTime setTime) : setTime_(std::move(setTime)) {}

  // Called for every entry before it is written: sets the times of the
  // directories it lies outside of.
  Status before(const TargetPath& target);
  // Called for a directory entry once it is written.
  void entered(const tar::Header& h, const TargetPath& target);
  // Sets the times of the directories still open.
  Status finish();
  // True when an entry was out of order, so that some time may be wrong.
  bool needsPass() const { return outOfOrder_; }

 private:
  struct Open {
    tar::Header header;
    TargetPath target;
  };

  Status leave();

  SetTime setTime_;
  std::vector<Open> open_;          // the directories the last entry lies in
  std::vector<std::string> roots_;  // the first entry of each run of entries
  std::string last_;                // the last entry's target
  bool outOfOrder_ = false;
};

}  // namespace berthstow::restore
