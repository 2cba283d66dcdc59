#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/backup.h"
#include "backup/mounts.h"
#include "backup/prefetch.h"
#include "base/output.h"
#include "base/threads.h"
#include "fsys/fsys.h"

namespace berthstow::backup {

namespace {

// Names by id for the whole run. A failed look-up is remembered too: on some
// hosts a miss asks a slow directory service, and the answer will not change
// while one archive is written.
std::unordered_map<uid_t, std::string> userNames;
std::unordered_map<gid_t, std::string> groupNames;

const std::string& userName(uid_t uid) {
  auto [it, fresh] = userNames.try_emplace(uid);
  if (fresh) {
    if (const passwd* pw = ::getpwuid(uid)) it->second = pw->pw_name;
  }
  return it->second;
}

const std::string& groupName(gid_t gid) {
  auto [it, fresh] = groupNames.try_emplace(gid);
  if (fresh) {
    if (const group* gr = ::getgrgid(gid)) it->second = gr->gr_name;
  }
  return it->second;
}

// Whole seconds, a half second rounding up.
std::int64_t roundedSeconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) + (t.tv_nsec >= 500'000'000 ? 1 : 0);
}

Result<char> typeFlag(const std::string& path, mode_t mode) {
  if (S_ISREG(mode)) return tar::kRegular;
  if (S_ISDIR(mode)) return tar::kDirectory;
  if (S_ISLNK(mode)) return tar::kSymlink;
  if (S_ISCHR(mode)) return tar::kCharDevice;
  if (S_ISBLK(mode)) return tar::kBlockDevice;
  if (S_ISFIFO(mode)) return tar::kFifo;
  return fail("archive " + path + ": unsupported file type");
}

Result<std::string> readLinkTarget(const std::string& path, const struct stat& info,
                                   const fsys::WalkPlace& place) {
  // st_size is the target's length on most file systems, 0 on a few.
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(place.dirFd, place.name, target.data(), target.size());
    if (n < 0) return fail(fsys::sysError("readlink", path));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2 + 256);
  }
}

Result<tar::Header> entryHeader(const std::string& path, const struct stat& info,
                                const fsys::WalkPlace& place) {
  auto flag = typeFlag(path, info.st_mode);
  if (!flag) return unexpected(flag.error());
  tar::Header h;
  h.name = path;
  h.typeflag = *flag;
  h.mode = info.st_mode & 07777;
  h.uid = info.st_uid;
  h.gid = info.st_gid;
  h.uname = userName(info.st_uid);
  h.gname = groupName(info.st_gid);
  h.mtime = roundedSeconds(info.st_mtim);
  if (h.typeflag == tar::kRegular) h.size = info.st_size;
  if (h.typeflag == tar::kSymlink) {
    auto target = readLinkTarget(path, info, place);
    if (!target) return unexpected(target.error());
    h.linkname = std::move(*target);
  }
  if (h.typeflag == tar::kCharDevice || h.typeflag == tar::kBlockDevice) {
    h.devmajor = major(info.st_rdev);
    h.devminor = minor(info.st_rdev);
  }
  return h;
}

Status writeDescriptionEntry(const std::string& bytes) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tar::Header h;
  h.name = "container.json";
  h.typeflag = tar::kRegular;
  h.mode = 0600;
  h.size = static_cast<std::int64_t>(bytes.size());
  h.mtime = roundedSeconds(now);
  if (auto st = tw->writeHeader(h); !st) return st;
  return tw->write(bytes);
}

// The writer refers to the archive's descriptor without owning it, so it
// must go before the descriptor closes.
struct WriterReset {
  ~WriterReset() { tw.reset(); }
};

// Opens a regular file for its entry's data where the walk found it.
Result<fsys::Fd> openRegular(const std::string& path, const fsys::WalkPlace& place) {
  // The path may have been replaced since its metadata was read (the
  // container keeps running): a link put there is not followed, and a pipe
  // is not waited on.
  fsys::Fd in(::openat(place.dirFd, place.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(fsys::sysError("open", path));
  struct stat now;
  if (::fstat(in.get(), &now) != 0) return fail(fsys::sysError("fstat", path));
  if (!S_ISREG(now.st_mode)) return fail("open " + path + ": no longer a regular file");
  return in;
}

// collectFileTar, opening a regular file where the walk found it.
Status collectEntry(const std::string& path, const struct stat* info, const Error* err,
                    const fsys::WalkPlace& place) {
  if (err) return fail(*err);
  if (S_ISSOCK(info->st_mode)) return {};
  if (optVerbose) output::labelled("Adding", path);
  auto header = entryHeader(path, *info, place);
  if (!header) return unexpected(header.error());
  if (auto st = tw->writeHeader(*header); !st) return st;
  if (header->typeflag != tar::kRegular) return {};
  auto in = openRegular(path, place);
  if (!in) return unexpected(in.error());
  return tw->copyFrom(in->get(), path);
}

// Files from this size on are left to the writer, which moves their data
// inside the kernel; smaller ones are read ahead into memory.
constexpr std::int64_t kReadAheadMax = 1 << 20;
// Beyond a few dozen readers the disk's queue is full and more threads only
// cost memory.
constexpr unsigned kMaxReaders = 16;

// One walked path on its way to the archive: everything collectEntry finds
// out about it, found out on the walk's thread (the names' look-ups, the
// link's target, the open) and the data read on a reader's, so that the
// writer does in order exactly what collectEntry does.
struct Ahead {
  std::string path;
  std::optional<Error> walkError;
  bool socket = false;
  Result<tar::Header> header = fail("");
  Result<fsys::Fd> in = fail("");
  // Up to one byte more than the header's size, as the writer's own copy
  // reads, so that a file which grew shows it.
  const char* data = nullptr;
  std::size_t length = 0;
  std::optional<Error> readError;
  bool readAhead = false;

  std::size_t cost() const { return readAhead ? static_cast<std::size_t>(header->size) + 1 : 0; }

  void load(char* space) {
    if (!in) return;
    if (!readAhead) {
      // The writer copies it next; the disk may start on it now.
      ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_WILLNEED);
      return;
    }
    data = space;
    while (length < cost()) {
      ssize_t n = ::read(in->get(), space + length, cost() - length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError = fsys::sysError("read", path);
        break;
      }
      if (n == 0) break;
      length += static_cast<std::size_t>(n);
    }
    in->reset();
  }
};

Ahead prepare(const std::string& path, const struct stat* info, const Error* err,
              const fsys::WalkPlace& place) {
  Ahead a;
  a.path = path;
  if (err) {
    a.walkError = *err;
    return a;
  }
  if (S_ISSOCK(info->st_mode)) {
    a.socket = true;
    return a;
  }
  a.header = entryHeader(path, *info, place);
  if (!a.header || a.header->typeflag != tar::kRegular) return a;
  a.in = openRegular(path, place);
  a.readAhead = a.in && a.header->size < kReadAheadMax;
  return a;
}

// collectEntry's steps after the walk, for a path prepared ahead.
Status writeAhead(Ahead& a) {
  if (a.walkError) return fail(*a.walkError);
  if (a.socket) return {};
  if (optVerbose) output::labelled("Adding", a.path);
  if (!a.header) return unexpected(a.header.error());
  if (auto st = tw->writeHeader(*a.header); !st) return st;
  if (a.header->typeflag != tar::kRegular) return {};
  if (!a.in) return unexpected(a.in.error());
  if (!a.readAhead) return tw->copyFrom(a.in->get(), a.path);
  if (auto st = tw->write(std::string_view(a.data, a.length)); !st) return st;
  if (a.readError) return fail(*a.readError);
  return {};
}

// The walk on a thread of its own and the files read by a pool of readers
// ahead of the writer, which writes the entries in the walk's order.
Status writeEntries(const description::Backup& backup, unsigned readers) {
  Prefetch<Ahead> prefetch(PrefetchLimits{readers, 8 << 20, 512});
  return prefetch.run(
      [&](const Prefetch<Ahead>::Push& push) -> Status {
        return walkMounts(backup,
                          [&](const std::string& path, const struct stat* info, const Error* err,
                              const fsys::WalkPlace& place) -> Status {
                            Ahead a = prepare(path, info, err, place);
                            std::optional<Error> walkError = a.walkError;
                            if (!push(std::move(a))) return fail("stopped");
                            // The walk ends at its first failure, as it does for collectEntry.
                            if (walkError) return fail(*walkError);
                            return {};
                          });
      },
      writeAhead);
}

}  // namespace

Status backupTar(const std::string& filename, const description::Backup& backup) {
  auto bytes = description::encodeDescription(backup);
  if (!bytes) return unexpected(bytes.error());
  const std::string name = description::archiveName(filename);
  // 0600: the archive holds the environment and every file of the mounts.
  auto file = fsys::openFile(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!file) return unexpected(file.error());
  WriterReset resetWriter;
  tw = std::make_unique<tar::Writer>(file->get(), name);

  if (auto st = writeDescriptionEntry(*bytes); !st) return st;
  // With the place of each path, so that files are opened relative to
  // their directory.
  if (unsigned readers = workerThreads(kMaxReaders); readers > 1) {
    if (auto st = writeEntries(backup, readers); !st) return st;
  } else if (auto st = walkMounts(backup, collectEntry); !st) {
    return st;
  }
  if (auto st = tw->finish(); !st) return st;
  output::labelled("Created backup:", name);
  return {};
}

Status collectFileTar(const std::string& path, const struct stat* info, const Error* err) {
  return collectEntry(path, info, err, fsys::WalkPlace{AT_FDCWD, path.c_str()});
}

}  // namespace berthstow::backup
