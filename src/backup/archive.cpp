#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "backup/attributes.h"
#include "backup/backup.h"
#include "backup/mounts.h"
#include "backup/outputs.h"
#include "base/output.h"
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
  if (auto st = addAttributes(h, path, place); !st) return unexpected(st.error());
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

// collectFileTar, opening a regular file where the walk found it. The
// container may still be running: a file that is gone by its open is left
// out, and one whose size changed since its metadata read gets the recorded
// size all the same, so that the archive stays whole.
Status collectEntry(const std::string& path, const struct stat* info, const Error* err,
                    const fsys::WalkPlace& place, Changes& changes) {
  if (err) return fail(*err);
  if (S_ISSOCK(info->st_mode)) return {};
  auto header = entryHeader(path, *info, place);
  if (!header && header.error().code == ENOENT) {
    changes.note(path, "vanished before it was read; left out");
    return {};
  }
  if (!header) return unexpected(header.error());
  fsys::Fd in;
  if (header->typeflag == tar::kRegular) {
    // The path may have been replaced since its metadata was read: a link
    // put there is not followed, and a pipe is not waited on.
    in =
        fsys::Fd(::openat(place.dirFd, place.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in && errno == ENOENT) {
      changes.note(path, "vanished before it was read; left out");
      return {};
    }
    if (!in) return fail(fsys::sysError("open", path));
    struct stat now;
    if (::fstat(in.get(), &now) != 0) return fail(fsys::sysError("fstat", path));
    if (!S_ISREG(now.st_mode)) return fail("open " + path + ": no longer a regular file");
  }
  if (optVerbose) output::labelled("Adding", path);
  if (auto st = tw->writeHeader(*header); !st) return st;
  if (!in) return {};
  auto fit = tw->copyFitted(in.get(), path);
  if (!fit) return unexpected(fit.error());
  const std::string size = std::to_string(header->size);
  if (*fit == tar::Fit::grew) {
    changes.note(path,
                 "file changed as we read it: it grew, its first " + size + " bytes are stored");
  } else if (*fit == tar::Fit::shrank) {
    changes.note(path, "file changed as we read it: it shrank, stored padded with zero bytes to " +
                           size + " bytes");
  }
  return {};
}

}  // namespace

Status backupTar(const std::string& filename, const description::Backup& backup) {
  auto bytes = description::encodeDescription(backup);
  if (!bytes) return unexpected(bytes.error());
  const std::string name = description::archiveName(filename);
  OwnFiles own;
  if (auto st = checkReplaceable(name, OutputKind::archive, backup.Name, "", own); !st) return st;
  // The old archive keeps its name until the new one is whole and on disk.
  auto file = startOutput(name, own);
  if (!file) return unexpected(file.error());
  Changes changes;
  {
    WriterReset resetWriter;
    tw = std::make_unique<tar::Writer>(file->fd(), name);
    if (auto st = writeDescriptionEntry(*bytes); !st) return st;
    // With the place of each path, so that files are opened relative to
    // their directory.
    auto collect = [&](const std::string& path, const struct stat* info, const Error* err,
                       const fsys::WalkPlace& place) {
      return collectEntry(path, info, err, place, changes);
    };
    if (auto st = walkMounts(backup, own, changes, collect); !st) return st;
    if (auto st = tw->finish(); !st) return st;
  }
  if (auto st = file->commit(); !st) return st;
  output::labelled("Created backup:", name);
  changes.summary();
  return {};
}

Status collectFileTar(const std::string& path, const struct stat* info, const Error* err) {
  Changes changes;
  return collectEntry(path, info, err, fsys::WalkPlace{AT_FDCWD, path.c_str()}, changes);
}

}  // namespace berthstow::backup
