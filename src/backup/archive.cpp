#include "backup/archive.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "backup/attributes.h"
#include "backup/mounts.h"
#include "backup/outputs.h"
#include "base/output.h"
#include "base/prefetch.h"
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

// Errors name the whole path, as every other step of the entry does.
Result<std::string> readLinkTarget(const std::string& path, const fsys::WalkPlace& place) {
  auto target = fsys::readLinkAt(place.dirFd, place.name);
  if (!target) return fail(fsys::sysError("readlink", path, target.error().code));
  return target;
}

// Without its attributes when a reader is to add them from the open file.
Result<tar::Header> entryHeader(const std::string& path, const struct stat& info,
                                const fsys::WalkPlace& place, bool attributes = true) {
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
    auto target = readLinkTarget(path, place);
    if (!target) return unexpected(target.error());
    h.linkname = std::move(*target);
  }
  if (h.typeflag == tar::kCharDevice || h.typeflag == tar::kBlockDevice) {
    h.devmajor = major(info.st_rdev);
    h.devminor = minor(info.st_rdev);
  }
  if (!attributes) return h;
  if (auto st = addAttributes(h, path, place); !st) return unexpected(st.error());
  return h;
}

Status writeDescriptionEntry(tar::Writer& tw, const std::string& bytes) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tar::Header h;
  h.name = description::kArchiveEntry;
  h.typeflag = tar::kRegular;
  h.mode = 0600;
  h.size = static_cast<std::int64_t>(bytes.size());
  h.mtime = roundedSeconds(now);
  if (auto st = tw.writeHeader(h); !st) return st;
  return tw.write(bytes);
}

// The writer refers to the archive's descriptor without owning it, so it
// must go before the descriptor closes.
struct WriterReset {
  std::unique_ptr<tar::Writer>& tw;
  ~WriterReset() { tw.reset(); }
};

// Opens a regular file for its entry's data where the walk found it; an
// invalid descriptor when it is gone.
Result<fsys::Fd> openRegular(const std::string& path, const fsys::WalkPlace& place) {
  // The path may have been replaced since its metadata was read: a link
  // put there is not followed, and a pipe is not waited on.
  fsys::Fd in(::openat(place.dirFd, place.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in && errno == ENOENT) return in;
  if (!in) return fail(fsys::sysError("open", path));
  struct stat now;
  if (::fstat(in.get(), &now) != 0) return fail(fsys::sysError("fstat", path));
  if (!S_ISREG(now.st_mode)) return fail("open " + path + ": no longer a regular file");
  return in;
}

constexpr std::string_view kVanished = "vanished before it was read; left out";

void noteFit(Changes& changes, const std::string& path, const tar::Header& header, tar::Fit fit) {
  const std::string size = std::to_string(header.size);
  if (fit == tar::Fit::grew) {
    changes.note(path,
                 "file changed as we read it: it grew, its first " + size + " bytes are stored");
  } else if (fit == tar::Fit::shrank) {
    changes.note(path, "file changed as we read it: it shrank, stored padded with zero bytes to " +
                           size + " bytes");
  }
}

// Files from this size on are left to the writer, which moves their data
// inside the kernel; smaller ones are read ahead into memory.
constexpr std::int64_t kReadAheadMax = 1 << 20;
// Beyond a few dozen readers the disk's queue is full and more threads only
// cost memory.
constexpr unsigned kMaxReaders = 16;
// Directories kept open for the readers at once, beside the walk's own;
// past this the walk opens the files it finds itself.
constexpr long kMaxSharedDirs = 128;

// A directory's descriptor shared by the files found in it until the readers
// have opened them: the walk may close its own before.
using SharedDir = std::shared_ptr<const fsys::Fd>;

class SharedDirs {
 public:
  // The descriptor to open place's file by: null when the walk found it by
  // its path, none when the walk should open the file itself.
  std::optional<SharedDir> at(const fsys::WalkPlace& place) {
    if (place.dir == 0) return SharedDir{};
    if (place.dir != id_) {
      id_ = place.dir;
      current_.reset();
    }
    if (current_) return current_;
    if (live_->load(std::memory_order_relaxed) >= kMaxSharedDirs) return std::nullopt;
    int fd = ::fcntl(place.dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    live_->fetch_add(1, std::memory_order_relaxed);
    current_ = SharedDir(new fsys::Fd(fd), [live = live_](const fsys::Fd* dir) {
      delete dir;
      live->fetch_sub(1, std::memory_order_relaxed);
    });
    return current_;
  }

 private:
  std::shared_ptr<std::atomic<long>> live_ = std::make_shared<std::atomic<long>>(0);
  std::uint64_t id_ = 0;
  SharedDir current_;
};

// One walked path on its way to the archive, in three steps: prepare() on
// the walk's thread (the names' look-ups, the link's target), load() on a
// reader's (a regular file's open and attributes, its data) and writeAhead()
// on the writer's, in the walk's order. The container may still be running:
// a file that is gone by its open is left out, and one whose size changed
// since its metadata was read gets the recorded size all the same, so that
// the archive stays whole. A line that the walk prints travels the same way,
// so that it keeps its place among the others.
struct Ahead {
  std::string path;
  std::optional<Error> error;  // the walk's, the header's or the open's
  bool skip = false;           // a socket, or the archive's own file
  std::optional<std::string> vanished;
  std::optional<std::string> line;  // a line of the walk's, counted or not
  bool counted = false;
  tar::Header header;
  // A regular file that the reader opens, by its name in dir, or by its
  // path (name) when dir is null.
  bool deferred = false;
  SharedDir dir;
  std::string name;
  fsys::Fd in;
  // Up to one byte more than the header's size, as the writer's own copy
  // reads, so that a file which grew shows it.
  const char* data = nullptr;
  std::size_t length = 0;
  std::optional<Error> readError;
  bool readAhead = false;

  std::size_t cost() const { return readAhead ? static_cast<std::size_t>(header.size) + 1 : 0; }

  void load(char* space) {
    if (deferred) open();
    if (!in) return;
    if (!readAhead) {
      // The writer copies it next; the disk may start on it now.
      ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_WILLNEED);
      return;
    }
    data = space;
    while (length < cost()) {
      ssize_t n = ::read(in.get(), space + length, cost() - length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError = fsys::sysError("read", path);
        break;
      }
      if (n == 0) break;
      length += static_cast<std::size_t>(n);
    }
    in.reset();
  }

  // The open where place says: true with the file open, false
  // with the reason it is not (it vanished, or the open's error).
  bool openAt(const fsys::WalkPlace& place) {
    auto opened = openRegular(path, place);
    if (!opened) {
      error = opened.error();
    } else if (!*opened) {
      vanished = kVanished;
    } else {
      in = std::move(*opened);
    }
    return static_cast<bool>(in);
  }

  // The open of a deferred file and the header's attributes, which are read
  // from the open file here.
  void open() {
    const bool opened = openAt(fsys::WalkPlace{dir ? dir->get() : AT_FDCWD, name.c_str()});
    dir.reset();
    if (!opened) return;
    if (auto st = addAttributes(header, path, fsys::XattrTarget::ofFd(in.get())); !st) {
      error = st.error();
      in.reset();
    }
  }
};

// An entry's steps up to the archive, on the walk's thread. A regular file's open and attributes
// are left to a reader where its directory can be held open for it.
Ahead prepare(const std::string& path, const struct stat* info, const Error* err,
              const fsys::WalkPlace& place, SharedDirs& dirs) {
  Ahead a;
  a.path = path;
  if (err) {
    a.error = *err;
    return a;
  }
  if (S_ISSOCK(info->st_mode)) {
    a.skip = true;
    return a;
  }
  if (S_ISREG(info->st_mode)) {
    if (auto dir = dirs.at(place)) {
      auto header = entryHeader(path, *info, place, false);
      if (!header) {
        a.error = header.error();
        return a;
      }
      a.header = std::move(*header);
      a.deferred = true;
      a.dir = std::move(*dir);
      a.name = place.name;
      a.readAhead = a.header.size < kReadAheadMax;
      return a;
    }
  }
  auto header = entryHeader(path, *info, place);
  if (!header && header.error().code == ENOENT) {
    a.vanished = kVanished;
    return a;
  }
  if (!header) {
    a.error = header.error();
    return a;
  }
  a.header = std::move(*header);
  if (a.header.typeflag != tar::kRegular) return a;
  if (a.openAt(place)) a.readAhead = a.header.size < kReadAheadMax;
  return a;
}

// An entry's steps from the archive on, in the walk's order.
Status writeAhead(const Options& options, tar::Writer& tw, Ahead& a, Changes& changes) {
  if (a.line) {
    if (a.counted) {
      changes.noteLine(*a.line);
    } else {
      output::line(*a.line);
    }
    return {};
  }
  if (a.error) return fail(*a.error);
  if (a.skip) return {};
  if (a.vanished) {
    changes.note(a.path, *a.vanished);
    return {};
  }
  if (options.verbose) output::labelled("Adding", a.path);
  if (auto st = tw.writeHeader(a.header); !st) return st;
  if (a.header.typeflag != tar::kRegular) return {};
  Result<tar::Fit> fit = tar::Fit::whole;
  if (!a.readAhead) {
    fit = tw.copyFitted(a.in.get(), a.path);
  } else if (a.readError) {
    // What was read before the failure stays in the entry, as with the
    // writer's own copy.
    if (auto st = tw.write(std::string_view(a.data, a.length)); !st) return st;
    return fail(*a.readError);
  } else {
    fit = tw.writeFitted(std::string_view(a.data, a.length));
  }
  if (!fit) return unexpected(fit.error());
  noteFit(changes, a.path, a.header, *fit);
  return {};
}

// Threads that read directories ahead of the walk: on a cold cache the walk
// otherwise waits for each directory's blocks in turn while the readers wait
// for the walk. Eight took a cold tree of 280 small directories from 0.65 s
// to 0.56 s; sixteen did no better. On one CPU they would only take turns
// with the walk.
unsigned dirReaders(unsigned readers) { return readers > 1 ? std::min(readers, 8u) : 0; }

using Pipeline = Prefetch<Ahead>;

Pipeline::Consume writeTo(const Options& options, tar::Writer& tw, Changes& changes) {
  return [&](Ahead& a) { return writeAhead(options, tw, a, changes); };
}

// Hands one walked path down the pipeline; the walk ends at the first
// failure.
Status push(const Pipeline::Push& push, const std::string& path, const struct stat* info,
            const Error* err, const fsys::WalkPlace& place, SharedDirs& dirs) {
  Ahead a = prepare(path, info, err, place, dirs);
  std::optional<Error> failed = a.error;
  if (!push(std::move(a))) return fail("stopped");
  if (failed) return fail(*failed);
  return {};
}

// The walk on a thread of its own and the files read by a pool of readers
// ahead of the writer, which writes the entries in the walk's order; on one
// CPU, each path's steps in turn on this thread.
Status writeEntries(const Options& options, tar::Writer& tw, const description::Backup& backup,
                    const OwnFiles& own, Changes& changes, unsigned readers) {
  // The walk, the readers and the writer (this thread) are named apart.
  Pipeline pipeline(
      PrefetchLimits{readers, 8 << 20, 1024, 64, 512 << 10, "backup-walk", "backup-reader"});
  return pipeline.run(
      [&](const Pipeline::Push& next) -> Status {
        SharedDirs dirs;
        // The walk's own lines go down the pipeline too.
        Changes walkLines([&](std::string line, bool counted) {
          Ahead a;
          a.line = std::move(line);
          a.counted = counted;
          next(std::move(a));
        });
        return walkMounts(
            backup, own, walkLines,
            [&](const std::string& path, const struct stat* info, const Error* err,
                const fsys::WalkPlace& place) { return push(next, path, info, err, place, dirs); },
            dirReaders(readers));
      },
      writeTo(options, tw, changes));
}

}  // namespace

Status backupTar(const Options& options, std::unique_ptr<tar::Writer>& tw,
                 const std::string& filename, const description::Backup& backup) {
  auto bytes = description::encodeDescription(backup);
  if (!bytes) return unexpected(bytes.error());
  OwnFiles own;
  auto file = ArchiveOutput::start(options, filename, backup.Name, own);
  if (!file) return unexpected(file.error());
  const std::string& name = file->name();
  Changes changes;
  auto write = [&]() -> Status {
    WriterReset resetWriter{tw};
    tw = file->tarWriter();
    if (auto st = writeDescriptionEntry(*tw, *bytes); !st) return st;
    if (auto st = writeEntries(options, *tw, backup, own, changes, workerThreads(kMaxReaders));
        !st) {
      return st;
    }
    return tw->finish();
  };
  if (auto st = write(); !st) return interruptedWhile(std::move(st), name);
  if (auto st = file->commit(); !st) return st;
  output::labelled("Created backup:", file->shown());
  changes.summary();
  return {};
}

Status collectFileTar(const Options& options, tar::Writer& tw, const std::string& path,
                      const struct stat* info, const Error* err) {
  Changes changes;
  Pipeline one(PrefetchLimits{.readers = 1});
  return one.run(
      [&](const Pipeline::Push& next) {
        SharedDirs dirs;
        return push(next, path, info, err, fsys::WalkPlace{AT_FDCWD, path.c_str()}, dirs);
      },
      writeTo(options, tw, changes));
}

}  // namespace berthstow::backup
