// A compressed archive made plain before the restore reads it: the restore
// reads its archive more than once and by position, and must have found
// every fault (every checksum of the compression included) before it
// creates anything.
#pragma once

#include <string>

#include "base/result.h"
#include "fsys/fd.h"

namespace berthstow::restore {

// Where decoded archives are kept while a restore runs: a file without a
// name, gone with the process.
inline constexpr const char* kSpoolDirectory = "/var/tmp";

// The archive itself, back at its start, when it is not compressed (zstd,
// gzip or xz, told by its first bytes); else the whole of it decoded and
// checked into an unnamed file in kSpoolDirectory, at its start.
Result<fsys::Fd> decodedArchive(fsys::Fd archive, const std::string& file);

}  // namespace berthstow::restore
