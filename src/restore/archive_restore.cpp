// Restoring from a description file, and from an archive: the container is
// re-created from the archive's description, then every saved path is
// written under its mapped name.
//
// The archive is read in passes rather than indexed, so that memory stays
// constant: one to find the description, one for directories, files and
// nodes, one for symbolic links (made last, so that nothing is ever written
// through one the archive made), and one to set directories' times once
// nothing more changes inside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/root.h"
#include "base/output.h"
#include "base/threads.h"
#include "description/description.h"
#include "fsys/fsys.h"
#include "restore/directory_times.h"
#include "restore/entry_writer.h"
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

enum class Kind { directory, file, emptyFile, node, symlink };

Kind kindOf(const tar::Header& h) {
  switch (h.typeflag) {
    case tar::kDirectory:
      return Kind::directory;
    case tar::kOldRegular:
      return h.name.ends_with('/') ? Kind::directory : Kind::file;
    case tar::kSymlink:
      return Kind::symlink;
    case tar::kHardLink:
      return Kind::emptyFile;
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

// The first pass: the last description entry's bytes, from an archive that
// is known to be whole.
Result<std::string> findDescription(int fd, const std::string& file) {
  tar::Reader reader(fd, file, tar::ReadAhead::headers);
  std::string description;
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) break;
    if ((*next)->name != kDescriptionEntry) continue;
    auto bytes = readEntry(reader, **next);
    if (!bytes) return unexpected(bytes.error());
    description = std::move(*bytes);
  }
  if (!reader.complete()) return fail(file + ": incomplete archive: no end-of-archive marker");
  return description;
}

Result<TargetPath> targetOf(const tar::Header& h, const MountSourceMap& map) {
  // The system reads a name only up to a NUL, so anything after one would
  // escape the checks below: "..\0" passes as a name and acts as "..".
  if (h.name.find('\0') != std::string::npos) {
    return fail("refusing to restore " + quote(h.name) + ": the name holds a NUL byte");
  }
  TargetPath target = rewritePath(h.name, map);
  if (hasDotDotElement(target.path)) {
    return fail("refusing to restore " + quote(h.name) + ": target path " + target.path +
                " has a \"..\" element");
  }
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

Status writeEntry(EntryWriter& writer, tar::Reader& reader, const tar::Header& h,
                  const TargetPath& target) {
  switch (kindOf(h)) {
    case Kind::directory:
      return writer.directory(h, target);
    case Kind::file:
      return writer.regularFile(reader, h, target, true);
    case Kind::emptyFile:
      return writer.regularFile(reader, h, target, false);
    case Kind::node:
      return writer.node(h, target, nodeType(h.typeflag));
    case Kind::symlink:
      return writer.symlink(h, target);
  }
  return {};
}

// Restores the entries of the kinds `wanted` accepts, in archive order;
// passedOver counts the others. With `times`, directories get their times
// as the pass leaves them.
Status restorePass(int fd, const std::string& file, const MountSourceMap& map, EntryWriter& writer,
                   const std::function<bool(Kind)>& wanted, tar::ReadAhead readAhead,
                   std::size_t& passedOver, DirectoryTimes* times) {
  if (auto rewound = rewind(fd, file); !rewound) return rewound;
  auto done =
      eachEntry(fd, file, readAhead, [&](tar::Reader& reader, const tar::Header& h) -> Status {
        if (!wanted(kindOf(h))) {
          ++passedOver;
          return {};
        }
        output::labelled("Restoring:", h.name);
        auto target = targetOf(h, map);
        if (!target) return unexpected(target.error());
        if (auto checked = checkNumbers(h); !checked) return checked;
        if (times) {
          if (auto set = times->before(*target); !set) return set;
        }
        if (auto written = writeEntry(writer, reader, h, *target); !written) return written;
        if (times && kindOf(h) == Kind::directory) times->entered(h, *target);
        output::labelled("Created as:", target->path);
        return {};
      });
  if (!done || !times) return done;
  return times->finish();
}

// Workers beyond this many only wait for the file system's locks.
constexpr unsigned kMaxWorkers = 16;
// Entries read ahead of the first one not yet written; bounds what the
// pass holds whatever the archive.
constexpr std::size_t kMaxAhead = 8192;

// One entry's progress lines, printed in archive order once its work (and
// the directory times set before it) is done.
struct Pending {
  std::string name;  // empty: no lines, only the times to wait for
  std::string target;
  std::vector<WriterPool::Ticket> before;
  WriterPool::Ticket ticket;
};

class PooledPass {
 public:
  PooledPass(WriterPool& pool) : pool_(pool) {}

  void push(Pending p) { pending_.push_back(std::move(p)); }
  std::vector<WriterPool::Ticket>& timesBefore() { return timesBefore_; }

  // Prints the lines of every entry done, in order; waits for the first
  // one when `ahead` or more are pending. The first failure is returned.
  Status flush(std::size_t ahead) {
    if (failed_) return fail(*failed_);
    while (!pending_.empty()) {
      Pending& p = pending_.front();
      if (pending_.size() < ahead && !isDone(p)) return {};
      if (!p.name.empty()) output::labelled("Restoring:", p.name);
      if (auto st = finish(p); !st) {
        failed_ = st.error();
        return st;
      }
      if (!p.name.empty()) output::labelled("Created as:", p.target);
      pending_.pop_front();
    }
    return {};
  }

  // Waits for every entry before a refused one, then reports it as the
  // single thread does: its "Restoring:" line, then the error.
  Status refuse(const std::string& name, Error error) {
    if (auto st = flush(0); !st) return st;
    output::labelled("Restoring:", name);
    return fail(std::move(error));
  }

 private:
  Status finish(const Pending& p) {
    for (const auto& t : p.before) {
      if (auto st = pool_.wait(t); !st) return st;
    }
    if (p.ticket.batch) return pool_.wait(p.ticket);
    return {};
  }

  bool isDone(const Pending& p) {
    for (const auto& t : p.before) {
      if (!pool_.done(t)) return false;
    }
    return !p.ticket.batch || pool_.done(p.ticket);
  }

  WriterPool& pool_;
  std::deque<Pending> pending_;
  std::vector<WriterPool::Ticket> timesBefore_;
  std::optional<Error> failed_;
};

WriterPool::Work workFor(const tar::Header& h, const TargetPath& target, int fd,
                         const std::string& file, std::int64_t dataOffset) {
  switch (kindOf(h)) {
    case Kind::directory:
      return [h, target](EntryWriter& w) { return w.directory(h, target); };
    case Kind::file:
      return [h, target, fd, &file, dataOffset](EntryWriter& w) {
        return w.regularFile(
            [&](int out, const std::string& path) {
              return tar::copyData(fd, file, dataOffset, h.size, out, path);
            },
            h, target);
      };
    case Kind::emptyFile:
      return
          [h, target](EntryWriter& w) { return w.regularFile(EntryWriter::CopyData(), h, target); };
    case Kind::node:
      return [h, target](EntryWriter& w) { return w.node(h, target, nodeType(h.typeflag)); };
    case Kind::symlink:
      break;
  }
  return [h, target](EntryWriter& w) { return w.symlink(h, target); };
}

// restorePass for directories, files and nodes, their writing handed to a
// pool of workers: the archive is still read once, in order, here, and the
// lines are printed in its order.
Status restorePooledPass(int fd, const std::string& file, const MountSourceMap& map,
                         unsigned workers, timespec restoreStart, std::size_t& passedOver,
                         bool& timesNeedPass) {
  WriterPool pool(workers, restoreStart);
  if (auto started = pool.start(); !started) return started;
  PooledPass pass(pool);
  DirectoryTimes times([&](const tar::Header& h, const TargetPath& target) -> Status {
    pass.timesBefore().push_back(pool.addAfterEarlier(
        target.path, [h, target](EntryWriter& w) { return w.directoryTime(h, target); }));
    return {};
  });
  if (auto rewound = rewind(fd, file); !rewound) return rewound;
  auto done = eachEntry(fd, file, tar::ReadAhead::window,
                        [&](tar::Reader& reader, const tar::Header& h) -> Status {
                          if (kindOf(h) == Kind::symlink) {
                            ++passedOver;
                            return {};
                          }
                          auto target = targetOf(h, map);
                          if (!target) return pass.refuse(h.name, target.error());
                          if (auto checked = checkNumbers(h); !checked)
                            return pass.refuse(h.name, checked.error());
                          (void)times.before(*target);
                          Pending p{h.name, target->path, std::move(pass.timesBefore()), {}};
                          pass.timesBefore().clear();
                          const bool data = kindOf(h) == Kind::file;
                          p.ticket = pool.add(target->path, data ? h.size : 0,
                                              workFor(h, *target, fd, file, reader.dataOffset()));
                          if (kindOf(h) == Kind::directory) times.entered(h, *target);
                          pass.push(std::move(p));
                          return pass.flush(kMaxAhead);
                        });
  if (done) {
    (void)times.finish();
    pass.push(Pending{"", "", std::move(pass.timesBefore()), {}});
  }
  // Whatever ended the pass, the entries before that point are reported
  // first, as they would have been printed before it.
  auto flushed = pass.flush(0);
  if (!flushed) return flushed;
  if (!done) return done;
  timesNeedPass = times.needsPass();
  return {};
}

Status restoreDirectoryTimes(int fd, const std::string& file, const MountSourceMap& map,
                             EntryWriter& writer) {
  if (auto rewound = rewind(fd, file); !rewound) return rewound;
  return eachEntry(fd, file, tar::ReadAhead::headers,
                   [&](tar::Reader&, const tar::Header& h) -> Status {
                     if (kindOf(h) != Kind::directory) return {};
                     auto target = targetOf(h, map);
                     if (!target) return unexpected(target.error());
                     return writer.directoryTime(h, *target);
                   });
}

bool isRegularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Status restoreEntries(int fd, const std::string& file, const MountSourceMap& map,
                      timespec restoreStart) {
  EntryWriter writer(restoreStart);
  auto allButLinks = [](Kind k) { return k != Kind::symlink; };
  auto onlyLinks = [](Kind k) { return k == Kind::symlink; };
  DirectoryTimes times(writer);
  std::size_t links = 0, others = 0;
  bool timesNeedPass = false;
  // The workers copy each file's data from its place in the archive.
  if (unsigned workers = workerThreads(kMaxWorkers); workers > 1 && isRegularFile(fd)) {
    if (auto done = restorePooledPass(fd, file, map, workers, restoreStart, links, timesNeedPass);
        !done) {
      return done;
    }
  } else if (auto done = restorePass(fd, file, map, writer, allButLinks, tar::ReadAhead::data,
                                     links, &times);
             !done) {
    return done;
  } else {
    timesNeedPass = times.needsPass();
  }
  // Link entries carry no data: their pass reads headers only. A link made
  // changes its directory's time again.
  if (links > 0) {
    auto done =
        restorePass(fd, file, map, writer, onlyLinks, tar::ReadAhead::headers, others, nullptr);
    if (!done) return done;
  }
  if (links == 0 && !timesNeedPass) return {};
  return restoreDirectoryTimes(fd, file, map, writer);
}

Result<std::string> recreate(const description::Backup& backup) {
  return createContainer(backup.Name, backup.Config, backup.PortMap, backup.Mounts);
}

}  // namespace

Status restore(const std::string& file) {
  auto bytes = fsys::readFile(file);
  if (!bytes) return unexpected(bytes.error());
  auto backup = description::decodeDescription(*bytes);
  if (!backup) return unexpected(backup.error());
  auto id = recreate(*backup);
  if (!id) return unexpected(id.error());
  if (optStart) return startContainer(*id);
  return {};
}

Status restoreTar(const std::string& file) {
  timespec restoreStart{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &restoreStart);
  auto archive = fsys::openFile(file, O_RDONLY);
  if (!archive) return unexpected(archive.error());
  int fd = archive->get();

  auto bytes = findDescription(fd, file);
  if (!bytes) return unexpected(bytes.error());
  auto backup = description::decodeDescription(*bytes);
  if (!backup) return unexpected(backup.error());
  auto id = recreate(*backup);
  if (!id) return unexpected(id.error());

  auto inspected = cli->containerInspect(ctx, *id);
  if (!inspected) return unexpected(inspected.error());
  MountSourceMap map =
      buildMountSourceMap(backup->Mounts.value_or(std::vector<api::MountPoint>{}),
                          inspected->Mounts.value_or(std::vector<api::MountPoint>{}));
  if (auto restored = restoreEntries(fd, file, map, restoreStart); !restored) return restored;
  if (optStart) return startContainer(*id);
  return {};
}

}  // namespace berthstow::restore
