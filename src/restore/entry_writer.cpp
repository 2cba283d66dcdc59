#include "restore/entry_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "fsys/fsys.h"
#include "restore/attributes.h"

namespace berthstow::restore {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

struct Component {
  std::string name;
  bool host;  // lies in the host's own directories
  // Came from the target of a symbolic link: its directory has to exist,
  // as for the kernel, which creates nothing a link leads to.
  bool viaLink = false;
};

// The target split into its parent's components and its last element.
struct Split {
  bool absolute = false;
  std::deque<Component> parents;
  std::string last = ".";
};

// The elements of p (forEachElement: the same that the writer pool orders
// its jobs by), each marked as lying in the host's directories when it
// ends within the first hostPrefix bytes.
std::vector<Component> elements(const std::string& p, std::size_t hostPrefix) {
  std::vector<Component> all;
  forEachElement(p, [&](std::string_view name, std::size_t end) {
    all.push_back({std::string(name), end <= hostPrefix});
  });
  return all;
}

// How far a resolution goes: to the target's parent, leaving its last
// element, or through every element, the target itself a directory.
enum class Resolve { parent, whole };

// With Resolve::whole, every element is a parent and the last element is ".".
Split split(const TargetPath& target, Resolve resolve) {
  Split s;
  s.absolute = target.path.starts_with('/');
  std::vector<Component> all = elements(target.path, target.hostPrefix);
  if (!all.empty() && resolve == Resolve::parent) {
    s.last = all.back().name;
    all.pop_back();
  }
  s.parents.assign(all.begin(), all.end());
  return s;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Error refuse(const tar::Header& h, const std::string& what) {
  return Error{"refusing to restore " + quote(h.name) + ": " + what};
}

// Invalid, with errno set, when the name is missing, not a directory or a
// symbolic link.
fsys::Fd openDirAt(int dirFd, const char* name) {
  return fsys::Fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct Resolved {
  fsys::Fd dir;
  std::string name;  // the target's last element inside dir
};

// One resolution of a target: the entry it is for, the word for its
// failures, and the time before which the host's own links were made.
struct Lookup {
  const tar::Header& h;
  const TargetPath& target;
  std::string_view op;
  const timespec& restoreStart;
};

// Where a resolution stands.
struct Walk {
  fsys::Fd dir;                   // the directory reached
  std::string shown;              // its path, as refusals show it
  std::deque<Component> parents;  // still to open
  int links = 0;                  // followed so far
};

// The symbolic link c, met in w.dir where a directory was looked for. Only
// a link of the host's own, older than the restore, is followed, as the
// kernel resolves it: an absolute target from "/", a relative one from the
// link's own directory, every element of it in turn.
Status followLink(Walk& w, const Component& c, const struct stat& st, const Lookup& at) {
  if (!c.host || !before(st.st_ctim, at.restoreStart)) {
    return unexpected(refuse(at.h, w.shown + "/" + c.name + " is a symbolic link"));
  }
  if (++w.links > kMaxLinks) return unexpected(fsys::sysError(at.op, at.target.path, ELOOP));
  auto linkTarget = fsys::readLinkAt(w.dir.get(), c.name);
  if (!linkTarget) {
    return unexpected(fsys::sysError(at.op, at.target.path, linkTarget.error().code));
  }
  std::vector<Component> via = elements(*linkTarget, linkTarget->size());
  for (auto& v : via) v.viaLink = true;
  if (linkTarget->starts_with('/')) {
    w.dir = fsys::Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!w.dir) return unexpected(fsys::sysError(at.op, at.target.path));
    w.shown = "";
  }
  w.parents.insert(w.parents.begin(), via.begin(), via.end());
  return {};
}

// Opens the target's parent directory. `op` names the failure of a missing
// or unusable parent; missing parents are created with dirMode (less the
// umask) when asked to.
Result<Resolved> openParent(const tar::Header& h, const TargetPath& target, MissingParents missing,
                            mode_t dirMode, std::string_view op, const timespec& restoreStart,
                            Resolve resolve = Resolve::parent) {
  const Lookup at{h, target, op, restoreStart};
  Split s = split(target, resolve);
  Walk w{fsys::Fd(::open(s.absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
         s.absolute ? "" : ".", std::move(s.parents)};
  if (!w.dir) return unexpected(fsys::sysError(op, target.path));
  bool made = false;  // the front component was just created
  while (!w.parents.empty()) {
    Component c = std::move(w.parents.front());
    w.parents.pop_front();
    if (c.name == "." || c.name.empty()) continue;
    if (auto next = openDirAt(w.dir.get(), c.name.c_str())) {
      w.dir = std::move(next);
      w.shown += "/" + c.name;
      made = false;
      continue;
    }
    int err = errno;
    if (err == ENOENT && c.viaLink) {
      return unexpected(refuse(h, "a symbolic link above it leads to " + w.shown + "/" + c.name +
                                      ", which does not exist"));
    }
    if (err == ENOENT && missing == MissingParents::create && !made && c.name != "..") {
      if (::mkdirat(w.dir.get(), c.name.c_str(), dirMode) != 0 && errno != EEXIST) {
        return unexpected(fsys::sysError("mkdir", target.path));
      }
      w.parents.push_front(std::move(c));
      made = true;
      continue;
    }
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(w.dir.get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      if (auto followed = followLink(w, c, st, at); !followed) return unexpected(followed.error());
      continue;
    }
    return unexpected(fsys::sysError(op, target.path, err));
  }
  return Resolved{std::move(w.dir), s.last};
}

bool isDirectoryAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

timespec mtimeOf(const tar::Header& h) { return timespec{static_cast<time_t>(h.mtime), 0}; }

// Owner and time of a node or link, never following a link.
Status ownAndTimeAt(int dir, const std::string& name, const tar::Header& h,
                    const TargetPath& target, Inherited inherited) {
  if (::fchownat(dir, name.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(fsys::sysError("chown", target.path));
  }
  applyAttributes(h, fsys::XattrTarget::at(dir, name), target.path, inherited);
  timespec times[2] = {{0, UTIME_OMIT}, mtimeOf(h)};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(fsys::sysError("utimes", target.path));
  }
  return {};
}

// A directory keeps its sticky bit: without it, everyone who may write in a
// shared directory may remove everyone else's files. The set-id bits stay
// dropped.
Status directoryModeAndOwner(int fd, const tar::Header& h, const TargetPath& target,
                             Inherited inherited) {
  if (::fchmod(fd, static_cast<mode_t>(h.mode & (S_ISVTX | 0777))) != 0) {
    return unexpected(fsys::sysError("chmod", target.path));
  }
  if (::fchown(fd, static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid)) != 0) {
    return unexpected(fsys::sysError("chown", target.path));
  }
  applyAttributes(h, fsys::XattrTarget::ofFd(fd), target.path, inherited);
  return {};
}

// No file is made with this group: chown's "leave unchanged".
constexpr gid_t kUnknownGid = static_cast<gid_t>(-1);

}  // namespace

EntryWriter::EntryWriter(timespec restoreStart)
    : restoreStart_(restoreStart), removals_(ownRemovals_), uid_(::geteuid()), gid_(::getegid()) {}

EntryWriter::EntryWriter(timespec restoreStart, std::atomic<std::uint64_t>& removals)
    : restoreStart_(restoreStart), removals_(removals), uid_(::geteuid()), gid_(::getegid()) {}

Result<EntryWriter::Parent> EntryWriter::openParentOf(const tar::Header& h,
                                                      const TargetPath& target,
                                                      MissingParents missing, mode_t dirMode,
                                                      std::string_view op) {
  std::size_t last = lastNameStart(target.path);
  if (last != std::string::npos && cached_ && cachedRemovals_ == removals_.load()) {
    std::size_t length = last - 1;
    std::string_view parent = std::string_view(target.path).substr(0, length);
    if (parent == cachedPath_ && std::min(target.hostPrefix, length) == cachedHostPrefix_) {
      return Parent{cachedDir_.get(), target.path.substr(last), cachedNewGid_, cachedInherited_};
    }
  }
  // Counted before the resolution: a removal while it runs makes it stale.
  const std::uint64_t removals = removals_.load();
  auto opened = openParent(h, target, missing, dirMode, op, restoreStart_);
  if (!opened) return unexpected(opened.error());
  if (last == std::string::npos) {
    remember("", 0, std::move(opened->dir), removals);  // held for this entry only
    cached_ = false;
  } else {
    remember(target.path.substr(0, last - 1), target.hostPrefix, std::move(opened->dir), removals);
  }
  return Parent{cachedDir_.get(), std::move(opened->name), cachedNewGid_, cachedInherited_};
}

void EntryWriter::remember(std::string path, std::size_t hostPrefix, fsys::Fd dir,
                           std::uint64_t removals) {
  cachedRemovals_ = removals;
  cachedHostPrefix_ = std::min(hostPrefix, path.size());
  cachedPath_ = std::move(path);
  cachedDir_ = std::move(dir);
  cached_ = true;
  // A set-group-ID directory hands its group to what is made in it, and so
  // does every directory on a file system mounted with grpid; either way a
  // new file's group is known when the directory's is the process's own.
  struct stat st;
  const bool statted = ::fstat(cachedDir_.get(), &st) == 0;
  cachedDirId_ = statted ? FileId{st.st_dev, st.st_ino} : FileId{};
  bool known = statted && ((st.st_mode & S_ISGID) || st.st_gid == gid_);
  cachedNewGid_ = known ? st.st_gid : kUnknownGid;
  cachedInherited_ =
      fsys::hasDefaultAcl(cachedDir_.get()) ? Inherited::defaultAcl : Inherited::nothing;
}

void EntryWriter::forget() {
  cached_ = false;
  ++removals_;
}

// Clears the way for a new non-directory at the target: anything but a
// directory that stands there (a link, a node, a file with other names) is
// removed so that nothing is written through it.
Status EntryWriter::clearForNew(const Parent& p, const TargetPath& target, PlainFile plainFile) {
  struct stat st;
  if (::fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {};
  if (plainFile == PlainFile::keep && S_ISREG(st.st_mode) && st.st_nlink == 1) return {};
  forget();
  if (::unlinkat(p.dir, p.name.c_str(), 0) != 0) {
    return unexpected(fsys::sysError("unlink", target.path));
  }
  return {};
}

Status EntryWriter::directory(const tar::Header& h, const TargetPath& target) {
  mode_t mode = static_cast<mode_t>(h.mode & 0777);
  const std::uint64_t removals = removals_.load();
  auto parent = openParentOf(h, target, MissingParents::create, mode, "mkdir");
  if (!parent) return unexpected(parent.error());
  int at = parent->dir;
  const char* name = parent->name.c_str();
  if (::mkdirat(at, name, mode) != 0) {
    if (errno != EEXIST) return unexpected(fsys::sysError("mkdir", target.path));
    if (!isDirectoryAt(at, parent->name)) {
      struct stat st;
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return unexpected(fsys::sysError("mkdir", target.path, EEXIST));
      }
      if (hostLink(target, st)) {
        auto linked = linkedDirectory(h, target);
        if (!linked) return unexpected(linked.error());
        if (auto owned = directoryModeAndOwner(linked->get(), h, target, Inherited::nothing);
            !owned)
          return owned;
        if (lastNameStart(target.path) != std::string::npos) {
          remember(target.path, target.hostPrefix, std::move(*linked), removals);
        }
        return {};
      }
      forget();
      if (::unlinkat(at, name, 0) != 0 || ::mkdirat(at, name, mode) != 0) {
        return unexpected(fsys::sysError("mkdir", target.path));
      }
    }
  }
  fsys::Fd dir = openDirAt(at, name);
  if (!dir) return unexpected(fsys::sysError("open", target.path));
  if (auto owned = directoryModeAndOwner(dir.get(), h, target, parent->inherited); !owned) {
    return owned;
  }
  // The directory's own entries come next in an archive.
  if (lastNameStart(target.path) != std::string::npos) {
    remember(target.path, target.hostPrefix, std::move(dir), removals);
  }
  return {};
}

// A mount source that the host keeps as a link to its directory stays one.
bool EntryWriter::hostLink(const TargetPath& target, const struct stat& st) const {
  return S_ISLNK(st.st_mode) && target.hostPrefix >= target.path.size() &&
         before(st.st_ctim, restoreStart_);
}

Result<fsys::Fd> EntryWriter::linkedDirectory(const tar::Header& h, const TargetPath& target) {
  cached_ = false;  // nothing is removed: only this resolution goes through the link
  auto opened =
      openParent(h, target, MissingParents::fail, 0, "open", restoreStart_, Resolve::whole);
  if (!opened) return unexpected(opened.error());
  return std::move(opened->dir);
}

Status EntryWriter::regularFile(tar::Reader& reader, const tar::Header& h, const TargetPath& target,
                                Data data) {
  if (data == Data::none) return regularFile(CopyData(), h, target);
  return regularFile([&](int fd, const std::string& path) { return reader.copyTo(fd, path); }, h,
                     target);
}

namespace {

constexpr std::int64_t kWriteBackMin = 1 << 20;

}  // namespace

Status EntryWriter::regularFile(const CopyData& copyData, const tar::Header& h,
                                const TargetPath& target) {
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "open");
  if (!parent) return unexpected(parent.error());
  // Every file is written while only its owner can reach it; its own mode
  // comes after the contents.
  fsys::Fd fd(::openat(parent->dir, parent->name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool made = static_cast<bool>(fd);
  if (!fd) {
    if (errno != EEXIST) return unexpected(fsys::sysError("open", target.path));
    if (auto cleared = clearForNew(*parent, target, PlainFile::keep); !cleared) return cleared;
    fd = fsys::Fd(::openat(parent->dir, parent->name.c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(fsys::sysError("open", target.path));
    // An existing file keeps its old mode through the truncation; close it
    // to others before the new contents arrive.
    if (::fchmod(fd.get(), 0600) != 0) return unexpected(fsys::sysError("chmod", target.path));
  }
  if (copyData) {
    if (auto copied = copyData(fd.get(), target.path); !copied) return copied;
    // The disk starts on a large file now, so that the restore's sync at
    // its end finds less left to write. Small files are left to that sync,
    // which writes them together: one start of write-back each made the
    // restore of 100,000 small files slower, not faster.
    if (h.size >= kWriteBackMin) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(h.mode & 0777)) != 0) {
    return unexpected(fsys::sysError("chmod", target.path));
  }
  // A file this restore made has the euid and the group of its directory.
  bool owned = made && h.uid == uid_ && parent->newGid != kUnknownGid && h.gid == parent->newGid;
  if (!owned && ::fchown(fd.get(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid)) != 0) {
    return unexpected(fsys::sysError("chown", target.path));
  }
  applyAttributes(h, fsys::XattrTarget::ofFd(fd.get()), target.path, parent->inherited);
  timespec times[2] = {{0, UTIME_OMIT}, mtimeOf(h)};
  if (::futimens(fd.get(), times) != 0) return unexpected(fsys::sysError("utimes", target.path));
  return {};
}

std::optional<FileId> EntryWriter::fileAt(const tar::Header& h, const TargetPath& target) {
  // A parent that cannot be opened leaves the entry's own step to report it.
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "open");
  if (!parent) return std::nullopt;
  struct stat st;
  if (::fstatat(parent->dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

bool EntryWriter::holdsArchive(const tar::Header& h, const TargetPath& target,
                               const ArchiveFile& archive) {
  if (archive.onlyDirectory) {
    auto parent = openParentOf(h, target, MissingParents::fail, 0, "open");
    if (!parent) return false;
    if (cachedDirId_ != FileId{} && cachedDirId_ != *archive.onlyDirectory) return false;
  }
  return fileAt(h, target) == archive.id;
}

Result<bool> EntryWriter::hardLink(const tar::Header& h, const TargetPath& target,
                                   const TargetPath& source, FileId written) {
  if (source.path == target.path) return false;
  auto from = openParent(h, source, MissingParents::fail, 0, "link", restoreStart_);
  if (!from) return false;
  struct stat st;
  if (::fstatat(from->dir.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != written) {
    return false;
  }
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "link");
  if (!parent) return unexpected(parent.error());
  if (auto cleared = clearForNew(*parent, target, PlainFile::remove); !cleared)
    return unexpected(cleared.error());
  // Never following a link at the source: flags 0.
  if (::linkat(from->dir.get(), from->name.c_str(), parent->dir, parent->name.c_str(), 0) == 0) {
    return true;
  }
  if (errno == EXDEV || errno == EMLINK || errno == EPERM) return false;
  return unexpected(fsys::sysError("link", target.path));
}

Status EntryWriter::node(const tar::Header& h, const TargetPath& target, mode_t fileType) {
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "mknod");
  if (!parent) return unexpected(parent.error());
  if (auto cleared = clearForNew(*parent, target, PlainFile::remove); !cleared) return cleared;
  dev_t dev = fileType == S_IFIFO
                  ? 0
                  : makedev(static_cast<unsigned>(h.devmajor), static_cast<unsigned>(h.devminor));
  if (::mknodat(parent->dir, parent->name.c_str(), fileType | 0600, dev) != 0) {
    return unexpected(fsys::sysError("mknod", target.path));
  }
  if (::fchmodat(parent->dir, parent->name.c_str(), static_cast<mode_t>(h.mode & 0777),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(fsys::sysError("chmod", target.path));
  }
  return ownAndTimeAt(parent->dir, parent->name, h, target, parent->inherited);
}

Status EntryWriter::symlink(const tar::Header& h, const TargetPath& target) {
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "symlink");
  if (!parent) return unexpected(parent.error());
  if (auto cleared = clearForNew(*parent, target, PlainFile::remove); !cleared) return cleared;
  if (::symlinkat(h.linkname.c_str(), parent->dir, parent->name.c_str()) != 0) {
    return unexpected(fsys::sysError("symlink", target.path));
  }
  return ownAndTimeAt(parent->dir, parent->name, h, target, Inherited::nothing);
}

Status EntryWriter::directoryTime(const tar::Header& h, const TargetPath& target) {
  auto parent = openParentOf(h, target, MissingParents::fail, 0, "open");
  if (!parent) return unexpected(parent.error());
  fsys::Fd dir = openDirAt(parent->dir, parent->name.c_str());
  struct stat st;
  if (!dir && ::fstatat(parent->dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      hostLink(target, st)) {
    auto linked = linkedDirectory(h, target);
    if (!linked) return unexpected(linked.error());
    dir = std::move(*linked);
  }
  if (!dir) return unexpected(fsys::sysError("open", target.path));
  timespec times[2] = {{0, UTIME_OMIT}, mtimeOf(h)};
  if (::futimens(dir.get(), times) != 0) return unexpected(fsys::sysError("utimes", target.path));
  return {};
}

}  // namespace berthstow::restore
