// Restoring from an archive: the container is re-created from the
// archive's description, then every saved path is written under its mapped
// name.
//
// The archive is read in passes rather than indexed, so that memory stays
// constant: one to find the description, one for directories, files and
// nodes, one for symbolic links (made last, so that nothing is ever written
// through one the archive made), and one to set directories' times once
// nothing more changes inside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/threads.h"
#include "description/description.h"
#include "fsys/contents.h"
#include "fsys/fsys.h"
#include "fsys/pending_file.h"
#include "fsys/read_ahead.h"
#include "restore/directory_times.h"
#include "restore/entry_writer.h"
#include "restore/existing_data.h"
#include "restore/host_settings.h"
#include "restore/paths.h"
#include "restore/restore.h"
#include "restore/writer_pool.h"
#include "tar/tar.h"

namespace berthstow::restore {
namespace {

constexpr std::string_view kDescriptionEntry = "container.json";
// A description is a few kilobytes; the cap keeps a hostile header from
// making the restore allocate what it claims.
constexpr std::int64_t kDescriptionLimit = 64 << 20;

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

// Reads the archive from where fd stands to its end, handing every entry
// but the description to fn. Data that fn leaves unread is skipped.
Status eachEntry(int fd, const std::string& file, tar::ReadAhead readAhead, const EntryFunc& fn) {
  tar::Reader reader(fd, file, readAhead);
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) return {};
    if ((*next)->name == kDescriptionEntry) continue;
    if (auto done = fn(reader, **next); !done) return done;
  }
}

Status rewind(int fd, const std::string& file) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(fsys::sysError("seek", file));
  return {};
}

Result<std::string> readEntry(tar::Reader& reader, const tar::Header& h) {
  if (h.size > kDescriptionLimit) {
    return fail("refusing to read " + quote(h.name) + ": the description is larger than " +
                std::to_string(kDescriptionLimit) + " bytes");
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

struct FirstPass {
  std::string description;
  // The names that hard-link entries point to, as stored.
  std::set<std::string> linkTargets;
};

// The first pass: the last description entry's bytes, from an archive that
// is known to be whole, and what its hard links need.
Result<FirstPass> findDescription(int fd, const std::string& file) {
  // Headers only, several to a read where the entries are small.
  tar::Reader reader(fd, file, tar::ReadAhead::window);
  // The pass reads one header after another; on a cold disk each would be a
  // round trip of its own.
  auto ahead = readAheadOf(fd);
  FirstPass found;
  std::string& description = found.description;
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) break;
    if (ahead) ahead->reached(reader.dataOffset() + (*next)->size);
    if ((*next)->typeflag == tar::kHardLink) found.linkTargets.insert((*next)->linkname);
    if ((*next)->name != kDescriptionEntry) continue;
    auto bytes = readEntry(reader, **next);
    if (!bytes) return unexpected(bytes.error());
    description = std::move(*bytes);
  }
  if (!reader.complete()) return fail(file + ": incomplete archive: no end-of-archive marker");
  return found;
}

// Where the saved paths go: the map to the new sources, and every saved
// source, under one of which each entry has to lie.
struct Places {
  MountSourceMap map;
  std::vector<std::string> sources;
  // The saved sources whose entries are not written: their volumes and
  // sources are kept as they are.
  std::vector<std::string> kept{};
  // A copy beside the original writes nothing at a saved host path, which
  // is the original's.
  bool copy = false;
};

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

// What the passes share: where entries go, the writer, and what the
// archive's hard links and the archive itself need.
struct Restoring {
  const Places& places;
  EntryWriter& writer;
  ArchiveFile archive;
  std::set<std::string> linkTargets;
  // The files written by this restore that hard links point to, by target
  // path.
  std::map<std::string, FileId> written;
};

// A hard link becomes another name of the file it names when this restore
// wrote that file; otherwise an empty file, said so.
Status hardLink(Restoring& r, tar::Reader& reader, const tar::Header& h, const TargetPath& target) {
  tar::Header named = h;
  named.name = h.linkname;
  auto source = targetOf(named, r.places);
  if (source) {
    auto it = r.written.find(source->path);
    if (it != r.written.end()) {
      auto linked = r.writer.hardLink(h, target, *source, it->second);
      if (!linked) return unexpected(linked.error());
      if (*linked) return {};
    }
  }
  output::line("Hard link " + target.path + " left empty: its target " + h.linkname +
               " was not written by this restore");
  return r.writer.regularFile(reader, h, target, EntryWriter::Data::none);
}

Status writeEntry(Restoring& r, tar::Reader& reader, const tar::Header& h,
                  const TargetPath& target) {
  EntryWriter& writer = r.writer;
  switch (kindOf(h)) {
    case Kind::directory:
      return writer.directory(h, target);
    case Kind::file:
      if (auto done = writer.regularFile(reader, h, target, EntryWriter::Data::copy); !done)
        return done;
      if (r.linkTargets.contains(h.name)) {
        if (auto id = writer.fileAt(h, target)) r.written[target.path] = *id;
      }
      return {};
    case Kind::hardLink:
      return hardLink(r, reader, h, target);
    case Kind::node:
      return writer.node(h, target, nodeType(h.typeflag));
    case Kind::symlink:
      return writer.symlink(h, target);
  }
  return {};
}

// One pass over the archive: the kinds of entry it restores, how far its
// reader reads ahead, and whether directories get their times as the pass
// leaves them.
struct Pass {
  std::function<bool(Kind)> wanted;
  tar::ReadAhead readAhead;
  enum class Times { set, leave } times;
};

// What a pass counted.
struct Passed {
  std::size_t passedOver = 0;  // entries of the kinds it did not restore
  bool timesNeedPass = false;  // some directory time it set may be wrong
};

// Restores the entries of the kinds the pass wants, in archive order.
Result<Passed> restorePass(int fd, const std::string& file, Restoring& r, const Pass& pass) {
  std::optional<DirectoryTimes> times;
  if (pass.times == Pass::Times::set) times.emplace(r.writer);
  Passed counted;
  if (auto rewound = rewind(fd, file); !rewound) return unexpected(rewound.error());
  auto done =
      eachEntry(fd, file, pass.readAhead, [&](tar::Reader& reader, const tar::Header& h) -> Status {
        if (isKept(r.places, h.name)) return {};
        if (!pass.wanted(kindOf(h))) {
          ++counted.passedOver;
          return {};
        }
        output::labelled("Restoring:", h.name);
        auto target = targetOf(h, r.places);
        if (!target) return unexpected(target.error());
        if (auto checked = checkNumbers(h); !checked) return checked;
        // A backup made inside a mount lists the archive itself; writing
        // that entry would destroy what is being read.
        if (kindOf(h) != Kind::directory && r.writer.holdsArchive(h, *target, r.archive)) {
          output::labelled("Skipped, the archive being read:", target->path);
          return {};
        }
        if (times) {
          if (auto set = times->before(*target); !set) return set;
        }
        if (auto written = writeEntry(r, reader, h, *target); !written) return written;
        if (times && kindOf(h) == Kind::directory) times->entered(h, *target);
        output::labelled("Created as:", target->path);
        return {};
      });
  if (!done) return unexpected(done.error());
  if (!times) return counted;
  if (auto finished = times->finish(); !finished) return unexpected(finished.error());
  counted.timesNeedPass = times->needsPass();
  return counted;
}

// Workers beyond this many only wait for the file system's locks.
constexpr unsigned kMaxWorkers = 16;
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

// What the workers share: the restore (and in it the files written so far
// that hard links point to, under the mutex), and the archive they copy
// data from.
struct PooledWork {
  Restoring& r;
  std::mutex writtenMutex;
  int fd;
  const std::string& file;

  // writeEntry's work for one entry, on a worker: the same steps, with the
  // data copied from its place in the archive or through the reader.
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
      case Kind::file: {
        EntryWriter::CopyData copyData;
        if (p.reader) {
          copyData = [&p](int out, const std::string& path) { return p.reader->copyTo(out, path); };
        } else {
          copyData = [this, &p](int out, const std::string& path) {
            return tar::copyData(fd, file, p.dataOffset, p.h.size, out, path);
          };
        }
        if (auto done = writer.regularFile(copyData, h, target); !done) return done;
        if (r.linkTargets.contains(h.name)) {
          if (auto id = writer.fileAt(h, target)) {
            std::lock_guard lock(writtenMutex);
            r.written[target.path] = *id;
          }
        }
        return {};
      }
      case Kind::hardLink: {
        std::optional<FileId> id;
        if (p.source) {
          std::lock_guard lock(writtenMutex);
          auto it = r.written.find(p.source->path);
          if (it != r.written.end()) id = it->second;
        }
        if (id) {
          auto made = writer.hardLink(h, target, *p.source, *id);
          if (!made) return unexpected(made.error());
          if (*made) return {};
        }
        p.outcome.note = "Hard link " + target.path + " left empty: its target " + h.linkname +
                         " was not written by this restore";
        return writer.regularFile(EntryWriter::CopyData(), h, target);
      }
      case Kind::node:
        return writer.node(h, target, nodeType(h.typeflag));
      case Kind::symlink:
        break;
    }
    return writer.symlink(h, target);
  }
};

// restorePass for everything but symbolic links, with the writing handed to
// a pool of workers: the archive is still read once, in order, here, and the
// lines are printed in its order.
Result<Passed> restorePooledPass(int fd, const std::string& file, Restoring& r, unsigned workers,
                                 timespec restoreStart) {
  WriterPool pool(workers, restoreStart);
  if (auto started = pool.start(); !started) return unexpected(started.error());
  Passed counted;
  PooledLines lines(pool);
  PooledWork shared{r, {}, fd, file};
  // The jobs refer to `shared` and to the records in `lines`: whatever ends
  // the pass, they are done before those go.
  struct Drained {
    WriterPool& pool;
    ~Drained() { pool.drain(); }
  } drained{pool};
  DirectoryTimes times([&](const tar::Header& h, const TargetPath& target) -> Status {
    lines.timesBefore().push_back(pool.addAfterInside(
        target.path, [h, target](EntryWriter& w) { return w.directoryTime(h, target); }));
    return {};
  });
  if (auto rewound = rewind(fd, file); !rewound) return unexpected(rewound.error());
  // The workers read the data where the entries lie, behind this pass.
  auto ahead = readAheadOf(fd);
  auto done = eachEntry(
      fd, file, tar::ReadAhead::window, [&](tar::Reader& reader, const tar::Header& h) -> Status {
        const Kind kind = kindOf(h);
        if (ahead) ahead->reached(reader.dataOffset() + h.size);
        if (isKept(r.places, h.name)) return {};
        if (kind == Kind::symlink) {
          ++counted.passedOver;
          return {};
        }
        auto target = targetOf(h, r.places);
        if (!target) return lines.refuse(h.name, target.error());
        if (auto checked = checkNumbers(h); !checked) return lines.refuse(h.name, checked.error());
        (void)times.before(*target);
        Pending& p = lines.push(h, std::move(*target));
        if (kind == Kind::hardLink) {
          tar::Header named = h;
          named.name = h.linkname;
          if (auto s = targetOf(named, r.places)) p.source = std::move(*s);
        }
        p.dataOffset = reader.dataOffset();
        const bool inPlace = kind != Kind::file || p.dataOffset >= 0;
        // Two pointers: the job is stored in place, not allocated.
        auto work = [w = &shared, e = &p](EntryWriter& writer) { return w->write(*e, writer); };
        if (!inPlace) {
          // Data in pieces (a sparse entry) comes through the reader, which
          // stays where it is until the job is done.
          p.reader = &reader;
          p.ticket = pool.addAfterEarlier(p.target.path, work);
          (void)pool.wait(p.ticket);
        } else {
          p.ticket =
              pool.add(p.target.path, kind == Kind::file ? h.size : 0, work,
                       p.source ? std::optional<std::string_view>(p.source->path) : std::nullopt);
        }
        if (kind == Kind::directory) times.entered(h, p.target);
        return lines.flush(kMaxAhead);
      });
  if (done) {
    (void)times.finish();
    lines.pushLast();
  }
  // Whatever ended the pass, the entries before that point are reported
  // first, as their lines came before it.
  if (auto flushed = lines.flush(0); !flushed) return unexpected(flushed.error());
  if (!done) return unexpected(done.error());
  counted.timesNeedPass = times.needsPass();
  return counted;
}

Status restoreDirectoryTimes(int fd, const std::string& file, const Places& places,
                             EntryWriter& writer) {
  if (auto rewound = rewind(fd, file); !rewound) return rewound;
  return eachEntry(fd, file, tar::ReadAhead::headers,
                   [&](tar::Reader&, const tar::Header& h) -> Status {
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
  fsys::Fd dirFd(::open(fsys::directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat d, f;
  if (!dirFd || name.empty() || ::fstat(dirFd.get(), &d) != 0 ||
      ::fstatat(dirFd.get(), name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 ||
      FileId{f.st_dev, f.st_ino} != archive.id) {
    return archive;
  }
  archive.onlyDirectory = FileId{d.st_dev, d.st_ino};
  return archive;
}

Status restoreEntries(int fd, const std::string& file, const Places& places, timespec restoreStart,
                      FirstPass& first) {
  EntryWriter writer(restoreStart);
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(fsys::sysError("stat", file));
  Restoring r{places, writer, archiveFile(file, st), std::move(first.linkTargets), {}};
  auto allButLinks = [](Kind k) { return k != Kind::symlink; };
  auto onlyLinks = [](Kind k) { return k == Kind::symlink; };
  Result<Passed> counted;
  if (unsigned workers = workerThreads(kMaxWorkers); workers > 1 && S_ISREG(st.st_mode)) {
    // The workers copy each file's data from its place in the archive.
    counted = restorePooledPass(fd, file, r, workers, restoreStart);
  } else {
    counted = restorePass(fd, file, r, {allButLinks, tar::ReadAhead::data, Pass::Times::set});
  }
  if (!counted) return unexpected(counted.error());
  const std::size_t links = counted->passedOver;
  // Link entries carry no data: their pass reads headers only. A link made
  // changes its directory's time again.
  if (links > 0) {
    auto done = restorePass(fd, file, r, {onlyLinks, tar::ReadAhead::headers, Pass::Times::leave});
    if (!done) return unexpected(done.error());
  }
  if (links == 0 && !counted->timesNeedPass) return {};
  return restoreDirectoryTimes(fd, file, places, writer);
}

// Of the bind sources the re-creation is to make, those the archive holds
// as something other than a directory; read from the headers alone.
Result<std::set<std::string>> singleFileSources(int fd, const std::string& file,
                                                const description::Backup& backup) {
  std::set<std::string> wanted = missingBindSources(backup), files;
  if (wanted.empty()) return files;
  if (auto rewound = rewind(fd, file); !rewound) return unexpected(rewound.error());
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

}  // namespace

Status restoreTar(Daemon& daemon, const std::string& file, const Options& options) {
  timespec restoreStart{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &restoreStart);
  auto archive = openArchive(file);
  if (!archive) return unexpected(archive.error());
  int fd = archive->get();

  auto first = findDescription(fd, file);
  if (!first) return unexpected(first.error());
  auto decoded = description::decodeDescription(first->description);
  if (!decoded) return unexpected(decoded.error());
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(fsys::sysError("stat", file));
  auto prepared =
      prepareRestore(daemon, *decoded, options, Writes::files, fsys::FileKey{st.st_dev, st.st_ino});
  if (!prepared) return unexpected(prepared.error());
  const description::Backup& backup = prepared->backup;
  auto fileSources = singleFileSources(fd, file, backup);
  if (!fileSources) return unexpected(fileSources.error());
  auto id = createContainer(daemon, backup, *fileSources, prepared->notes);
  if (!id) return unexpected(id.error());

  auto inspected = daemon.containerInspect(*id);
  if (!inspected) return unexpected(inspected.error());
  const auto saved = backup.Mounts.value_or(std::vector<api::MountPoint>{});
  Places places{
      buildMountSourceMap(saved, inspected->Mounts.value_or(std::vector<api::MountPoint>{})),
      savedSources(saved), prepared->existing.keptSources, !options.copyName.empty()};
  if (auto emptied = emptyReplaced(prepared->existing); !emptied) return emptied;
  if (auto restored = restoreEntries(fd, file, places, restoreStart, *first); !restored)
    return restored;
  if (options.start) return startContainer(daemon, *id);
  return {};
}

}  // namespace berthstow::restore
