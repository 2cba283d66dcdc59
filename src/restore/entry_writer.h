// Writes one archive entry at its target path without ever writing through
// a symbolic link: parents are opened one component at a time relative to
// each other, links below a new mount source are refused, and a link
// already standing at the target path is replaced, not followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fsys/fd.h"
#include "restore/attributes.h"
#include "restore/paths.h"
#include "tar/tar.h"

namespace berthstow::restore {

// What resolving a target's parent does where a directory on the way is
// missing.
enum class MissingParents { fail, create };

// A file by device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The archive being read. A file with a single name lies in one directory
// only: an entry in any other directory cannot be it.
struct ArchiveFile {
  FileId id;
  std::optional<FileId> onlyDirectory;
};

class EntryWriter {
 public:
  // Symbolic links in the host's own directories are followed only when
  // they were last changed before `restoreStart`, so that no link this
  // restore made is ever used as a parent.
  explicit EntryWriter(timespec restoreStart);
  // One of several writers at work on one tree at once: a removal by any of
  // them makes each forget the directory it last resolved, as its own does.
  EntryWriter(timespec restoreStart, std::atomic<std::uint64_t>& removals);

  // Copies a regular file's data into the open file, whose path names it in
  // errors.
  using CopyData = std::function<Status(int fd, const std::string& path)>;
  // Whether a regular file gets the entry's data.
  enum class Data { copy, none };

  // Creates the directory with its missing parents; an existing one is kept.
  Status directory(const tar::Header& h, const TargetPath& target);
  // A regular file, holding the entry's data from the reader or none.
  Status regularFile(tar::Reader& reader, const tar::Header& h, const TargetPath& target,
                     Data data);
  // The same with the data from copyData; none when it is empty.
  Status regularFile(const CopyData& copyData, const tar::Header& h, const TargetPath& target);
  // A FIFO or a character or block device (fileType is S_IFIFO, S_IFCHR or S_IFBLK).
  Status node(const tar::Header& h, const TargetPath& target, mode_t fileType);
  Status symlink(const tar::Header& h, const TargetPath& target);
  // What stands at the target now (not following a link), when it is a
  // regular file; nullopt for anything else or nothing.
  std::optional<FileId> fileAt(const tar::Header& h, const TargetPath& target);
  // True when the archive stands at the target now.
  bool holdsArchive(const tar::Header& h, const TargetPath& target, const ArchiveFile& archive);
  // Makes the target another name of the regular file at `source`, which
  // must still be the file `written`. False, with nothing changed, when it
  // is not or the system cannot link the two.
  Result<bool> hardLink(const tar::Header& h, const TargetPath& target, const TargetPath& source,
                        FileId written);
  // Sets a restored directory's modification time, once nothing more is
  // written inside it.
  Status directoryTime(const tar::Header& h, const TargetPath& target);

 private:
  // The target's parent directory, opened, and the target's last element.
  struct Parent {
    int dir;
    std::string name;
    gid_t newGid;         // the group a file created in dir gets
    Inherited inherited;  // what is created in dir takes from it
  };
  // What clearing the way for a new file does with a regular file of one
  // name standing there.
  enum class PlainFile { keep, remove };

  Result<Parent> openParentOf(const tar::Header& h, const TargetPath& target,
                              MissingParents missing, mode_t dirMode, std::string_view op);
  // Remembers dir as the resolution of `path` (whose first hostPrefix bytes
  // lie in the host's own directories) made after `removals` removals.
  void remember(std::string path, std::size_t hostPrefix, fsys::Fd dir, std::uint64_t removals);
  // Anything removed may have been a link that the remembered resolution
  // went through. The descriptor stays open for the entry being written.
  void forget();
  // True for a link of the host's own, older than the restore, that stands
  // where a mount source belongs: it is followed as the kernel would.
  bool hostLink(const TargetPath& target, const struct stat& st) const;
  // The directory such a link leads to, opened.
  Result<fsys::Fd> linkedDirectory(const tar::Header& h, const TargetPath& target);
  Status clearForNew(const Parent& p, const TargetPath& target, PlainFile plainFile);

  timespec restoreStart_;
  std::atomic<std::uint64_t> ownRemovals_{0};
  std::atomic<std::uint64_t>& removals_;
  std::uint64_t cachedRemovals_ = 0;  // removals_ when the cache was filled
  uid_t uid_;
  gid_t gid_;
  // The last directory resolved, so that the entries of one directory,
  // which follow each other in an archive, do not walk from "/" each.
  std::string cachedPath_;
  std::size_t cachedHostPrefix_ = 0;
  fsys::Fd cachedDir_;
  FileId cachedDirId_;
  gid_t cachedNewGid_ = 0;
  Inherited cachedInherited_ = Inherited::nothing;
  bool cached_ = false;
};

}  // namespace berthstow::restore
