// Restoring from an archive: the container is re-created from the
// archive's description, then every saved path is written under its mapped
// name (passes.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/path.h"
#include "base/threads.h"
#include "description/description.h"
#include "fsys/contents.h"
#include "fsys/fsys.h"
#include "fsys/pending_file.h"
#include "restore/created.h"
#include "restore/decoded_archive.h"
#include "restore/existing_data.h"
#include "restore/passes.h"
#include "restore/paths.h"
#include "restore/restore.h"

namespace berthstow::restore {
namespace {

// Workers beyond this many only wait for the file system's locks.
constexpr unsigned kMaxWorkers = 16;

// The archive is read more than once: what cannot be read again (a pipe, a
// FIFO, a character device) is refused before anything is made. A FIFO is
// opened without waiting for a writer, so that looking at it cannot hang.
Result<fsys::Fd> openArchive(const std::string& file) {
  auto refuse = [&](mode_t mode) -> Result<fsys::Fd> {
    const char* what = S_ISFIFO(mode)   ? "a pipe or FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return fail("cannot restore from " + file + ": it is " + what +
                ", which can be read only once, and the restore reads its archive more than "
                "once; give it the archive as a regular file");
  };
  // A directory fails at its first read, as any file that cannot be read.
  auto readable = [](mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode) || S_ISDIR(mode); };
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && !readable(st.st_mode)) return refuse(st.st_mode);
  auto fd = fsys::openFile(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return unexpected(fd.error());
  if (::fstat(fd->get(), &st) != 0) return fail(fsys::sysError("stat", file));
  if (!readable(st.st_mode)) return refuse(st.st_mode);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(fsys::sysError("fcntl", file));
  }
  return fd;
}

// The nearest directory at or above path that exists.
std::string existingDirectory(std::string path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    if (path.empty() || path == "/" || path == ".") return "/";
    path = directoryOf(path);
  }
}

// Every file system the entries went to, synced to disk: the new mount
// sources and the saved ones (where entries without a new mount went).
Status syncWritten(const Places& places) {
  std::vector<std::string> roots;
  for (const auto& pair : places.map) roots.push_back(pair.fresh);
  roots.insert(roots.end(), places.sources.begin(), places.sources.end());
  std::set<dev_t> synced;
  for (const auto& root : roots) {
    const std::string dir = existingDirectory(root);
    fsys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return unexpected(fsys::sysError("open", dir));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(fsys::sysError("stat", dir));
    if (!synced.insert(st.st_dev).second) continue;
    if (::syncfs(fd.get()) != 0) return unexpected(fsys::sysError("syncfs", dir));
  }
  return {};
}

Status restoreArchive(Daemon& daemon, Created& created, const std::string& file,
                      const Options& options) {
  timespec restoreStart{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &restoreStart);
  auto opened = openArchive(file);
  if (!opened) return unexpected(opened.error());
  // The file the user gave, whatever is read in its place once decoded.
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return unexpected(fsys::sysError("stat", file));
  const fsys::FileKey given{st.st_dev, st.st_ino};
  auto archive = decodedArchive(std::move(*opened), file);
  if (!archive) return unexpected(archive.error());
  int fd = archive->get();

  auto first = findDescription(fd, file);
  if (!first) return unexpected(first.error());
  auto decoded = description::decodeDescription(first->description);
  if (!decoded) return unexpected(decoded.error());
  auto prepared = prepareRestore(daemon, *decoded, options, Writes::files, given);
  if (!prepared) return unexpected(prepared.error());
  const description::Backup& backup = prepared->backup;
  auto fileSources = singleFileSources(fd, file, backup);
  if (!fileSources) return unexpected(fileSources.error());
  created.missingPaths(backup);
  auto id = createContainer(daemon, backup, *fileSources, prepared->notes, {}, prepared->oldMounts);
  if (!id) return unexpected(id.error());

  auto inspected = daemon.containerInspect(*id);
  if (!inspected) return unexpected(inspected.error());
  const auto saved = backup.Mounts.value_or(std::vector<api::MountPoint>{});
  Places places{
      buildMountSourceMap(saved, inspected->Mounts.value_or(std::vector<api::MountPoint>{})),
      savedSources(saved), prepared->existing.keptSources, !options.copyName.empty()};
  if (auto emptied = emptyReplaced(prepared->existing); !emptied) return emptied;
  {
    // The last line waits for the sync: once it is out, the restore is on
    // disk.
    output::HoldLast held;
    if (auto restored = restoreEntries(fd, file, places, restoreStart, first->linkTargets,
                                       workerThreads(kMaxWorkers));
        !restored) {
      return restored;
    }
    if (auto synced = syncWritten(places); !synced) return synced;
  }
  created.complete();
  if (options.start) return startContainer(daemon, *id);
  return {};
}

}  // namespace

Status restoreTar(Daemon& daemon, const std::string& file, const Options& options) {
  Created created;
  RecordingDaemon recording(daemon, created);
  return created.finish(daemon, restoreArchive(recording, created, file, options), file);
}

}  // namespace berthstow::restore
