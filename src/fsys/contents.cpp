/*
 * Walks a directory tree depth first, either counting what it holds or removing it. run opens the
 * top and notes its Place; directory and entry then call each other, looking each name up in its
 * parent's open descriptor, so one descriptor stays open per level of depth. Directories are
 * compared with that Place to stop at mount borders. The first error ends the walk, and what a
 * removal has already removed stays removed.
 */
#include "fsys/contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "fsys/dirents.h"
#include "fsys/fd.h"
#include "fsys/fsys.h"

namespace berthstow::fsys {
namespace {

// Where a directory lies: its file system and, where the kernel tells it,
// its mount, which also tells apart a bind mount of the same file system.
struct Place {
  unsigned major = 0, minor = 0;
  std::uint64_t mount = 0;
  bool hasMount = false;
  // When either side lacks a mount ID, the device numbers alone decide, and a bind mount of the
  // same file system passes as the same place.
  bool operator==(const Place& o) const {
    return major == o.major && minor == o.minor && (!hasMount || !o.hasMount || mount == o.mount);
  }
};

Place placeOf(const struct statx& st) {
  return {st.stx_dev_major, st.stx_dev_minor, st.stx_mnt_id, (st.stx_mask & STATX_MNT_ID) != 0};
}

constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_MNT_ID;

enum class Act { count, remove };

class Contents {
 public:
  Contents(Act act, std::string top, std::optional<FileKey> except = std::nullopt)
      : act_(act), top_(std::move(top)), except_(except) {}

  bool metExcept() const { return metExcept_; }

  // The top is resolved as the kernel resolves a mount's source: a link
  // naming it is followed, none below it.
  Result<std::uint64_t> run() {
    Fd fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(sysError("open", top_));
    struct statx st;
    if (::statx(fd.get(), "", AT_EMPTY_PATH, kWanted, &st) != 0) {
      return fail(sysError("stat", top_));
    }
    place_ = placeOf(st);
    if (auto done = directory(fd.get(), top_); !done) return unexpected(done.error());
    return entries_;
  }

 private:
  // Removing names while a directory is being read can make the reading miss others, hence the
  // list first.
  Status directory(int fd, const std::string& path) {
    // Read whole before anything in it is removed.
    std::vector<std::string> names;
    const int err =
        eachDirent(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
    if (err != 0) return fail(sysError("readdir", path, err));
    for (const auto& name : names) {
      if (auto done = entry(fd, path + "/" + name, name); !done) return done;
    }
    return {};
  }

  Status entry(int parent, const std::string& path, const std::string& name) {
    struct statx st;
    if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &st) != 0) {
      if (errno == ENOENT) return {};  // gone meanwhile
      return fail(sysError("lstat", path));
    }
    if (S_ISDIR(st.stx_mode)) {
      if (!(placeOf(st) == place_)) {
        // Counting goes on past a foreign directory; removal can't, as a mount point left in place
        // would keep its parents from being removed.
        if (act_ == Act::count) {
          ++entries_;
          return {};
        }
        return fail("refusing to empty " + top_ + ": " + path + " is another file system");
      }
      Fd sub(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Replaced by something else since the look: then it is that, and a
      // link is removed as a link.
      const bool replaced = !sub && (errno == ENOTDIR || errno == ELOOP);
      // A replaced name falls through to the code for non-directories, where unlinkat without
      // AT_REMOVEDIR takes the new object.
      if (!sub && !replaced) return fail(sysError("open", path));
      if (sub) {
        struct statx opened;
        if (::statx(sub.get(), "", AT_EMPTY_PATH, kWanted, &opened) != 0) {
          return fail(sysError("stat", path));
        }
        // Another directory may have taken the name between the look and the open, so the
        // descriptor must show the inode and place seen before; otherwise the walk would enter a
        // directory it never checked.
        if (opened.stx_ino != st.stx_ino || !(placeOf(opened) == place_)) {
          return fail("refusing to empty " + top_ + ": " + path + " changed while it was read");
        }
        if (auto done = directory(sub.get(), path); !done) return done;
        sub.reset();
        if (act_ == Act::remove && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
          return fail(sysError("rmdir", path));
        }
        // A directory counts after its contents: with d holding f, and a link l beside d, the
        // order is d/f, d, l and the total 3.
        ++entries_;
        return {};
      }
    }
    // Directories that were opened have returned above, so they are never matched here. Hard links
    // share an inode, so each name of the excepted file is left out.
    if (except_ && st.stx_ino == except_->ino &&
        makedev(st.stx_dev_major, st.stx_dev_minor) == except_->dev) {
      metExcept_ = true;
      return {};
    }
    if (act_ == Act::remove && ::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("unlink", path));
    }
    ++entries_;
    return {};
  }

  Act act_;
  std::string top_;
  std::optional<FileKey> except_;
  bool metExcept_ = false;
  Place place_;
  std::uint64_t entries_ = 0;
};

}  // namespace

Result<Counted> countEntries(const std::string& dir, std::optional<FileKey> except) {
  Contents contents(Act::count, dir, except);
  // run must come before metExcept, which is set during the walk; entries_ adds up, so one
  // Contents serves one run.
  auto n = contents.run();
  if (!n) return unexpected(n.error());
  return Counted{*n, contents.metExcept()};
}

Result<std::uint64_t> removeContents(const std::string& dir) {
  return Contents(Act::remove, dir).run();
}

}  // namespace berthstow::fsys
