/*
 * Gives the restore a descriptor it can seek in, whatever form the archive came in. A plain
 * archive is handed back rewound; a compressed one is copied block by block into a file without a
 * name and then rewound. Because decoding runs to the end first, a damaged archive fails before
 * the caller gets any descriptor.
 */
#include "restore/decoded_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/interrupt.h"
#include "compress/reader.h"
#include "fsys/fsys.h"

namespace berthstow::restore {

namespace {

unexpected<Error> spoolError(const std::string& file, int err) {
  // The error number is kept beside the text, so callers can still test for it.
  return fail(Error{"cannot keep the decoded archive of " + file + " in " + kSpoolDirectory + ": " +
                        std::strerror(err),
                    err});
}

// O_TMPFILE where the file system has it; else a named file removed at once.
Result<fsys::Fd> unnamedFile(const std::string& file) {
  fsys::Fd fd(::open(kSpoolDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // These errors can mean that O_TMPFILE is not supported here; others, such as a full disk, are
  // reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return spoolError(file, errno);
  std::string name = std::string(kSpoolDirectory) + "/berthstow-restore-XXXXXX";
  // Writes the chosen name over the X's in place, so `name` is then the file to unlink.
  fsys::Fd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return spoolError(file, errno);
  ::unlink(name.c_str());
  return named;
}

}  // namespace

Result<fsys::Fd> decodedArchive(fsys::Fd archive, const std::string& file) {
  auto decoded = compress::Reader::open(archive.get(), file);
  if (!decoded) return unexpected(decoded.error());
  if ((*decoded)->form() == compress::Form::plain) {
    // Telling the form has read from the descriptor, so its position must be put back.
    if (::lseek(archive.get(), 0, SEEK_SET) != 0) return fail(fsys::sysError("seek", file));
    return archive;
  }
  auto spool = unnamedFile(file);
  if (!spool) return spool;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    // A large archive takes a while: a signal ends it between two reads.
    if (auto st = interrupt::check("while decoding " + file); !st) return unexpected(st.error());
    auto n = (*decoded)->read(buf.data(), buf.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fsys::writeAll(spool->get(), std::string_view(buf.data(), *n), kSpoolDirectory);
        !st) {
      return spoolError(file, st.error().code);
    }
  }
  // The writes left the position at the end, where a reader would find nothing.
  if (::lseek(spool->get(), 0, SEEK_SET) != 0) return fail(fsys::sysError("seek", kSpoolDirectory));
  return spool;
}

}  // namespace berthstow::restore
