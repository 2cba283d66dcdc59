#include "restore/passes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/interrupt.h"
#include "base/output.h"
#include "base/path.h"
#include "fsys/fsys.h"
#include "fsys/read_ahead.h"
#include "restore/directory_times.h"
#include "restore/entry_writer.h"
#include "restore/host_settings.h"
#include "restore/writer_pool.h"
#include "tar/tar.h"

namespace berthstow::restore {
namespace {

using description::kArchiveEntry;

enum class Kind { directory, file, hardLink, node, symlink };

// GNU tar's dump directory: a directory with a list of names as its data.
constexpr char kDumpDirectory = 'D';

Kind kindOf(const tar::Header& h) {
  switch (h.typeflag) {
    case tar::kDirectory:
    case kDumpDirectory:
      return Kind::directory;
    case tar::kOldRegular:
      return h.name.ends_with('/') ? Kind::directory : Kind::file;
    case tar::kSymlink:
      return Kind::symlink;
    case tar::kHardLink:
      return Kind::hardLink;
    case tar::kCharDevice:
    case tar::kBlockDevice:
    case tar::kFifo:
      return Kind::node;
    default:
      return Kind::file;
  }
}

mode_t nodeType(char typeflag) {
  if (typeflag == tar::kCharDevice) return S_IFCHR;
  if (typeflag == tar::kBlockDevice) return S_IFBLK;
  return S_IFIFO;
}

using EntryFunc = std::function<Status(tar::Reader&, const tar::Header&)>;

// Reads the archive from its start to its end, handing every entry but the
// description to fn. Data that fn leaves unread is skipped.
Status eachEntry(int fd, const std::string& file, tar::ReadAhead readAhead, const EntryFunc& fn) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(fsys::sysError("seek", file));
  tar::Reader reader(fd, file, readAhead);
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) return {};
    if ((*next)->name == kArchiveEntry) continue;
    if (auto done = fn(reader, **next); !done) return done;
  }
}

Result<std::string> readEntry(tar::Reader& reader, const tar::Header& h) {
  if (h.size > description::kMaxSize) {
    return fail("refusing to read " + quote(h.name) + ": the description is larger than " +
                std::to_string(description::kMaxSize) + " bytes");
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(h.size));
  char buf[32 * 1024];
  while (true) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) return unexpected(n.error());
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

// Streams a regular-file archive in ahead of a pass over it.
std::unique_ptr<fsys::ReadAheadThread> readAheadOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_unique<fsys::ReadAheadThread>(fd, st.st_size);
}

// An entry belongs to the longest saved source it lies under.
bool isKept(const Places& places, std::string_view name) {
  if (places.kept.empty()) return false;
  std::string_view owner;
  for (const auto& s : places.sources) {
    if (liesUnder(name, s) && s.size() > owner.size()) owner = s;
  }
  return std::find(places.kept.begin(), places.kept.end(), owner) != places.kept.end();
}

Result<TargetPath> targetOf(const tar::Header& h, const Places& places) {
  // The system reads a name only up to a NUL, so anything after one would
  // escape the checks below: "..\0" passes as a name and acts as "..".
  if (h.name.find('\0') != std::string::npos) {
    return fail("refusing to restore " + quote(h.name) + ": the name holds a NUL byte");
  }
  TargetPath target = rewritePath(h.name, places.map);
  if (hasDotDotElement(target.path)) {
    return fail("refusing to restore " + quote(h.name) + ": target path " + target.path +
                " has a \"..\" element");
  }
  // A backup holds only what lay under its mounts; anything else would be
  // written at a host path the backup never came from.
  std::size_t source = 0;  // the longest saved source the entry lies under
  for (const auto& s : places.sources) {
    if (liesUnder(h.name, s)) source = std::max(source, s.size());
  }
  if (source == 0) {
    return fail("refusing to restore " + quote(h.name) +
                ": it lies under none of the backup's mount sources");
  }
  if (places.copy && !isRewritten(h.name, places.map)) {
    return fail("refusing to restore " + quote(h.name) +
                ": the copy has no mount for it, and its saved path is the original's");
  }
  // Going back to its saved host path, only the saved source and what lies
  // above it are the host's; what lies below came from the archive.
  if (!isRewritten(h.name, places.map)) target.hostPrefix = source;
  return target;
}

// The archive's numbers are 64 bits wide; cut down to the system's they
// would name some other owner or device. The largest id is taken by chown
// to mean "leave unchanged", so it cannot be restored either.
Status checkNumbers(const tar::Header& h) {
  constexpr std::int64_t kMaxId = std::numeric_limits<uid_t>::max() - 1;
  constexpr std::int64_t kMaxDevice = std::numeric_limits<unsigned>::max();
  auto refuse = [&](const std::string& what) {
    return fail("refusing to restore " + quote(h.name) + ": " + what + " is out of range");
  };
  if (h.uid < 0 || h.uid > kMaxId) return refuse("user ID " + std::to_string(h.uid));
  if (h.gid < 0 || h.gid > kMaxId) return refuse("group ID " + std::to_string(h.gid));
  const bool device = h.typeflag == tar::kCharDevice || h.typeflag == tar::kBlockDevice;
  if (device &&
      (h.devmajor < 0 || h.devmajor > kMaxDevice || h.devminor < 0 || h.devminor > kMaxDevice)) {
    return refuse("device number " + std::to_string(h.devmajor) + "," + std::to_string(h.devminor));
  }
  return {};
}

// What the passes share: where entries go, and what the archive's hard
// links and the archive itself need.
struct Restoring {
  const Places& places;
  ArchiveFile archive;
  const std::set<std::string>& linkTargets;
  // The files written by this restore that hard links point to, by target
  // path, under the mutex: the workers add to it and read it.
  std::map<std::string, FileId> written;
  std::mutex writtenMutex;
};

// Entries read ahead of the first one not yet reported; bounds what the
// pass holds whatever the archive.
constexpr std::size_t kMaxAhead = 8192;

// What a worker found out that the entry's lines tell.
struct Outcome {
  std::string note;  // a line before "Created as:"
  bool skipped = false;
};

// One entry: its progress lines, printed in archive order once its work
// (and the directory times set before it) is done, and what that work
// needs. A record stays in place until its lines are printed, after its
// work has run, so the work refers to it rather than carrying a copy.
struct Pending {
  bool reported = true;  // false: no lines, only the times to wait for
  tar::Header h;
  TargetPath target;
  std::optional<TargetPath> source;  // a hard link's
  // A regular file's data: at this offset in the archive, or, when -1,
  // through the reader, which stays at the entry until the work is done.
  std::int64_t dataOffset = -1;
  tar::Reader* reader = nullptr;
  std::vector<WriterPool::Ticket> before;
  WriterPool::Ticket ticket;
  Outcome outcome;
};

class PooledLines {
 public:
  explicit PooledLines(WriterPool& pool) : pool_(pool) {}

  // The entry's record, which stays in place until its lines are printed
  // (a deque's elements stay where they are as it grows and shrinks at its
  // ends).
  Pending& push(const tar::Header& h, TargetPath target) {
    Pending& p = record();
    p.h = h;
    p.target = std::move(target);
    return p;
  }
  // A record without lines, for the times set after the last entry.
  void pushLast() { record().reported = false; }
  std::vector<WriterPool::Ticket>& timesBefore() { return timesBefore_; }

  // Prints the lines of every entry done, in order; waits for the first
  // one when `ahead` or more are pending. The first failure is returned.
  Status flush(std::size_t ahead) {
    if (failed_) return fail(*failed_);
    while (!pending_.empty()) {
      Pending& p = pending_.front();
      if (pending_.size() < ahead && !isDone(p)) return {};
      if (auto st = report(p); !st) {
        failed_ = st.error();
        return st;
      }
      pending_.pop_front();
    }
    return {};
  }

  // Waits for every entry before a refused one, then reports it as the
  // single thread does: its "Restoring:" line, then the error.
  Status refuse(const std::string& name, Error error) {
    if (auto st = flush(0); !st) return st;
    output::labelled("Restoring:", name);
    failed_ = error;
    return fail(std::move(error));
  }

 private:
  Status report(const Pending& p) {
    if (p.reported) output::labelled("Restoring:", p.h.name);
    for (const auto& t : p.before) {
      if (auto st = pool_.wait(t); !st) return st;
    }
    if (!p.ticket.batch) return {};
    auto st = pool_.wait(p.ticket);
    if (!p.outcome.note.empty()) output::line(p.outcome.note);
    if (!st) return st;
    if (p.outcome.skipped) {
      output::labelled("Skipped, the archive being read:", p.target.path);
    } else {
      output::labelled("Created as:", p.target.path);
    }
    return {};
  }

  bool isDone(const Pending& p) {
    for (const auto& t : p.before) {
      if (!pool_.done(t)) return false;
    }
    return !p.ticket.batch || pool_.done(p.ticket);
  }

  // A new record, waiting for the times set since the last one.
  Pending& record() {
    Pending& p = pending_.emplace_back();
    p.before = std::move(timesBefore_);
    timesBefore_.clear();
    return p;
  }

  WriterPool& pool_;
  std::deque<Pending> pending_;
  std::vector<WriterPool::Ticket> timesBefore_;
  std::optional<Error> failed_;
};

// What the jobs of one pass share: the restore, and the archive they copy
// data from.
struct Work {
  Restoring& r;
  int fd;
  const std::string& file;

  // One entry's writing, on a worker, with the data copied from its place
  // in the archive or through the reader.
  Status write(Pending& p, EntryWriter& writer) {
    const tar::Header& h = p.h;
    const TargetPath& target = p.target;
    const Kind kind = kindOf(h);
    if (kind != Kind::directory && writer.holdsArchive(h, target, r.archive)) {
      p.outcome.skipped = true;
      return {};
    }
    switch (kind) {
      case Kind::directory:
        return writer.directory(h, target);
      case Kind::file:
        return regularFile(p, writer);
      case Kind::hardLink:
        return hardLink(p, writer);
      case Kind::node:
        return writer.node(h, target, nodeType(h.typeflag));
      case Kind::symlink:
        break;
    }
    return writer.symlink(h, target);
  }

  Status regularFile(Pending& p, EntryWriter& writer) {
    EntryWriter::CopyData copyData;
    if (p.reader) {
      copyData = [&p](int out, const std::string& path) { return p.reader->copyTo(out, path); };
    } else {
      copyData = [this, &p](int out, const std::string& path) {
        return tar::copyData(fd, file, p.dataOffset, p.h.size, out, path);
      };
    }
    if (auto done = writer.regularFile(copyData, p.h, p.target); !done) return done;
    if (r.linkTargets.contains(p.h.name)) {
      if (auto id = writer.fileAt(p.h, p.target)) {
        std::lock_guard lock(r.writtenMutex);
        r.written[p.target.path] = *id;
      }
    }
    return {};
  }

  // A hard link becomes another name of the file it names when this
  // restore wrote that file; otherwise an empty file, said so.
  Status hardLink(Pending& p, EntryWriter& writer) {
    std::optional<FileId> id;
    if (p.source) {
      std::lock_guard lock(r.writtenMutex);
      auto it = r.written.find(p.source->path);
      if (it != r.written.end()) id = it->second;
    }
    if (id) {
      auto made = writer.hardLink(p.h, p.target, *p.source, *id);
      if (!made) return unexpected(made.error());
      if (*made) return {};
    }
    p.outcome.note = "Hard link " + p.target.path + " left empty: its target " + p.h.linkname +
                     " was not written by this restore";
    return writer.regularFile(EntryWriter::CopyData(), p.h, p.target);
  }
};

// Hands the entry's writing to the pool.
void addJob(WriterPool& pool, Work& shared, tar::Reader& reader, Pending& p) {
  const Kind kind = kindOf(p.h);
  if (kind == Kind::hardLink) {
    tar::Header named = p.h;
    named.name = p.h.linkname;
    if (auto s = targetOf(named, shared.r.places)) p.source = std::move(*s);
  }
  p.dataOffset = reader.dataOffset();
  // Two pointers: the job is stored in place, not allocated.
  auto work = [w = &shared, e = &p](EntryWriter& writer) { return w->write(*e, writer); };
  if (kind == Kind::file && p.dataOffset < 0) {
    // Data in pieces (a sparse entry), or in an archive that is no regular
    // file, comes through the reader, which stays where it is until the job
    // is done.
    p.reader = &reader;
    p.ticket = pool.addAfterEarlier(p.target.path, work);
    (void)pool.wait(p.ticket);
    return;
  }
  p.ticket = pool.add(p.target.path, kind == Kind::file ? p.h.size : 0, work,
                      p.source ? std::optional<std::string_view>(p.source->path) : std::nullopt);
}

// One pass over the archive: the kinds of entry it restores, how far its
// reader reads ahead, whether directories get their times as the pass
// leaves them, and how many workers write.
struct Pass {
  std::function<bool(Kind)> wanted;
  tar::ReadAhead readAhead;
  enum class Times { set, leave } times;
  unsigned workers;
};

// What a pass counted.
struct Passed {
  std::size_t passedOver = 0;  // entries of the kinds it did not restore
  bool timesNeedPass = false;  // some directory time it set may be wrong
};

// Restores the entries of the kinds the pass wants. The archive is read
// once, in order, on this thread; the writing goes to the pool, and the
// lines are printed in the archive's order.
Result<Passed> restorePass(int fd, const std::string& file, Restoring& r, const Pass& pass,
                           timespec restoreStart) {
  WriterPool pool(pass.workers, restoreStart);
  if (auto started = pool.start(); !started) return unexpected(started.error());
  Passed counted;
  PooledLines lines(pool);
  Work shared{r, fd, file};
  // The jobs refer to `shared` and to the records in `lines`: whatever ends
  // the pass, they are done before those go.
  struct Drained {
    WriterPool& pool;
    ~Drained() { pool.drain(); }
  } drained{pool};
  std::optional<DirectoryTimes> times;
  if (pass.times == Pass::Times::set) {
    times.emplace([&](const tar::Header& h, const TargetPath& target) -> Status {
      lines.timesBefore().push_back(pool.addAfterInside(
          target.path, [h, target](EntryWriter& w) { return w.directoryTime(h, target); }));
      return {};
    });
  }
  // A pass that copies data has the workers read it where the entries lie,
  // behind this pass.
  auto ahead = pass.readAhead == tar::ReadAhead::window ? readAheadOf(fd) : nullptr;
  auto done =
      eachEntry(fd, file, pass.readAhead, [&](tar::Reader& reader, const tar::Header& h) -> Status {
        // No entry is begun once a signal has come; the workers finish the
        // ones they write.
        if (auto st = interrupt::check(""); !st) return st;
        const Kind kind = kindOf(h);
        if (ahead) ahead->reached(reader.dataOffset() + h.size);
        if (isKept(r.places, h.name)) return {};
        if (!pass.wanted(kind)) {
          ++counted.passedOver;
          return {};
        }
        auto target = targetOf(h, r.places);
        if (!target) return lines.refuse(h.name, target.error());
        if (auto checked = checkNumbers(h); !checked) {
          return lines.refuse(h.name, checked.error());
        }
        if (times) (void)times->before(*target);
        Pending& p = lines.push(h, std::move(*target));
        addJob(pool, shared, reader, p);
        if (times && kind == Kind::directory) times->entered(h, p.target);
        return lines.flush(kMaxAhead);
      });
  if (done) {
    if (times) (void)times->finish();
    lines.pushLast();
  }
  // Whatever ended the pass, the entries before that point are reported
  // first, as their lines came before it.
  if (auto flushed = lines.flush(0); !flushed) return unexpected(flushed.error());
  if (!done) return unexpected(done.error());
  counted.timesNeedPass = times && times->needsPass();
  return counted;
}

Status restoreDirectoryTimes(int fd, const std::string& file, const Places& places,
                             EntryWriter& writer) {
  return eachEntry(fd, file, tar::ReadAhead::headers,
                   [&](tar::Reader&, const tar::Header& h) -> Status {
                     if (auto st = interrupt::check(""); !st) return st;
                     if (kindOf(h) != Kind::directory || isKept(places, h.name)) return {};
                     auto target = targetOf(h, places);
                     if (!target) return unexpected(target.error());
                     return writer.directoryTime(h, *target);
                   });
}

// The archive's directory is known when the path names the open archive
// and the archive has no other name.
ArchiveFile archiveFile(const std::string& file, const struct stat& st) {
  ArchiveFile archive{FileId{st.st_dev, st.st_ino}, std::nullopt};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return archive;
  const std::string name = file.substr(file.rfind('/') + 1);  // npos + 1: all of it
  fsys::Fd dirFd(::open(directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat d, f;
  if (!dirFd || name.empty() || ::fstat(dirFd.get(), &d) != 0 ||
      ::fstatat(dirFd.get(), name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 ||
      FileId{f.st_dev, f.st_ino} != archive.id) {
    return archive;
  }
  archive.onlyDirectory = FileId{d.st_dev, d.st_ino};
  return archive;
}

}  // namespace

Result<FirstPass> findDescription(int fd, const std::string& file) {
  // Headers only, several to a read where the entries are small.
  tar::Reader reader(fd, file, tar::ReadAhead::window);
  // The pass reads one header after another; on a cold disk each would be a
  // round trip of its own.
  auto ahead = readAheadOf(fd);
  FirstPass found;
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) break;
    if (ahead) ahead->reached(reader.dataOffset() + (*next)->size);
    if ((*next)->typeflag == tar::kHardLink) found.linkTargets.insert((*next)->linkname);
    if ((*next)->name != kArchiveEntry) continue;
    auto bytes = readEntry(reader, **next);
    if (!bytes) return unexpected(bytes.error());
    found.description = std::move(*bytes);
  }
  if (!reader.complete()) return fail(file + ": incomplete archive: no end-of-archive marker");
  return found;
}

Result<std::set<std::string>> singleFileSources(int fd, const std::string& file,
                                                const description::Backup& backup) {
  std::set<std::string> wanted = missingBindSources(backup), files;
  if (wanted.empty()) return files;
  auto done = eachEntry(fd, file, tar::ReadAhead::headers,
                        [&](tar::Reader&, const tar::Header& h) -> Status {
                          if (!wanted.contains(h.name)) return {};
                          if (kindOf(h) == Kind::directory) {
                            files.erase(h.name);
                          } else {
                            files.insert(h.name);
                          }
                          return {};
                        });
  if (!done) return unexpected(done.error());
  return files;
}

Status restoreEntries(int fd, const std::string& file, const Places& places, timespec restoreStart,
                      const std::set<std::string>& linkTargets, unsigned workers) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(fsys::sysError("stat", file));
  Restoring r{places, archiveFile(file, st), linkTargets, {}, {}};
  // Workers copy each file's data from its place in the archive; one
  // worker, on this thread, copies it through the reader, which then reads
  // the archive in large blocks once instead of each header and each file's
  // data apart.
  const unsigned writers = S_ISREG(st.st_mode) ? workers : 1;
  auto counted = restorePass(
      fd, file, r,
      {[](Kind k) { return k != Kind::symlink; },
       writers > 1 ? tar::ReadAhead::window : tar::ReadAhead::data, Pass::Times::set, writers},
      restoreStart);
  if (!counted) return unexpected(counted.error());
  const std::size_t links = counted->passedOver;
  // Link entries carry no data: their pass reads headers only, and writes
  // on this thread. A link made changes its directory's time again.
  if (links > 0) {
    auto done = restorePass(
        fd, file, r,
        {[](Kind k) { return k == Kind::symlink; }, tar::ReadAhead::headers, Pass::Times::leave, 1},
        restoreStart);
    if (!done) return unexpected(done.error());
  }
  if (links == 0 && !counted->timesNeedPass) return {};
  EntryWriter writer(restoreStart);
  return restoreDirectoryTimes(fd, file, places, writer);
}

}  // namespace berthstow::restore
