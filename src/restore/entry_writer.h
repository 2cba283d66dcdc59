// Writes one archive entry at its target path without ever writing through
// a symbolic link: parents are opened one component at a time relative to
// each other, links below a new mount source are refused, and a link
// already standing at the target path is replaced, not followed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/result.h"
#include "restore/paths.h"
#include "tar/tar.h"

namespace berthstow::restore {

class EntryWriter {
 public:
  // Symbolic links in the host's own directories are followed only when
  // they were last changed before `restoreStart`, so that no link this
  // restore made is ever used as a parent.
  explicit EntryWriter(timespec restoreStart) : restoreStart_(restoreStart) {}

  // Creates the directory with its missing parents; an existing one is kept.
  Status directory(const tar::Header& h, const TargetPath& target);
  // A regular file, holding the entry's data when withData is set.
  Status regularFile(tar::Reader& reader, const tar::Header& h, const TargetPath& target,
                     bool withData);
  // A FIFO or a character or block device (fileType is S_IFIFO, S_IFCHR or S_IFBLK).
  Status node(const tar::Header& h, const TargetPath& target, mode_t fileType);
  Status symlink(const tar::Header& h, const TargetPath& target);
  // Sets a restored directory's modification time, once nothing more is
  // written inside it.
  Status directoryTime(const tar::Header& h, const TargetPath& target);

 private:
  timespec restoreStart_;
};

}  // namespace berthstow::restore
