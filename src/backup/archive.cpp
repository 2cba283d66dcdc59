#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "backup/attributes.h"
#include "backup/backup.h"
#include "backup/mounts.h"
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
  // The path may have been replaced since its metadata was read (the
  // container keeps running): a link put there is not followed, and a pipe
  // is not waited on.
  fsys::Fd in(::openat(place.dirFd, place.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(fsys::sysError("open", path));
  struct stat now;
  if (::fstat(in.get(), &now) != 0) return fail(fsys::sysError("fstat", path));
  if (!S_ISREG(now.st_mode)) return fail("open " + path + ": no longer a regular file");
  return tw->copyFrom(in.get(), path);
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
  if (auto st = walkMounts(backup, collectEntry); !st) return st;
  if (auto st = tw->finish(); !st) return st;
  output::labelled("Created backup:", name);
  return {};
}

Status collectFileTar(const std::string& path, const struct stat* info, const Error* err) {
  return collectEntry(path, info, err, fsys::WalkPlace{AT_FDCWD, path.c_str()});
}

}  // namespace berthstow::backup
