// What a directory holds, counted or removed through descriptors: a name
// is opened below the directory it was found in, never resolved again from
// the top, so that a symbolic link met on the way is only ever a link and
// nothing outside the tree is reached through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace berthstow::fsys {

// A file by its device and inode number.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Counted {
  std::uint64_t entries = 0;
  bool metExcept = false;  // the file left out was found below dir
};

// The entries below dir (dir itself not counted, and resolved as a path
// is; nothing below it is), links not followed, `except` left out. A
// directory of another file system counts as one entry; what it holds is
// not looked at.
Result<Counted> countEntries(const std::string& dir, std::optional<FileKey> except = std::nullopt);

// Removes everything below dir and keeps dir itself: a symbolic link is
// removed as a link, its target untouched, and a directory of another file
// system stops the removal with an error that names it (nothing below it is
// removed). Returns the number of entries removed.
Result<std::uint64_t> removeContents(const std::string& dir);

}  // namespace berthstow::fsys
