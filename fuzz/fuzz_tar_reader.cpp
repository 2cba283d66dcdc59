// Reads the input as a whole archive, the way an archive restore does, and
// then restores it into a fresh root.
//
// The reading pass takes every header and every entry's data (alternately
// through read() and copyTo()) and computes every entry's target path
// against a fixed map of mount sources. The restoring passes write the
// entries with the restore's entry writer, in the restore's order (all but
// symbolic links, then links, then directory times), under a jail where
// only the per-input root is writable: every target lies in that root, so a
// write that fails as read-only went through something the archive made.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fsys/fd.h"
#include "jail.h"
#include "restore/entry_writer.h"
#include "restore/paths.h"
#include "tar/tar.h"

namespace {

using namespace berthstow;

fuzz::Jail* jail = nullptr;

api::MountPoint mount(std::string source, std::string destination) {
  api::MountPoint m;
  m.Source = std::move(source);
  m.Destination = std::move(destination);
  return m;
}

// Holds the cases where the order of the pairs matters: a saved source
// inside another (/srv/data/cache in /srv/data) and a new source that
// begins with another saved source (/opt goes to /srv/data/opt).
const restore::MountSourceMap& sourceMap() {
  static const restore::MountSourceMap map = restore::buildMountSourceMap(
      {mount("/var/lib/docker/volumes/old/_data", "/data"), mount("/srv/data", "/srv"),
       mount("/srv/data/cache", "/cache"), mount("/opt", "/opt"), mount("/gone", "/nowhere")},
      {mount("/var/lib/docker/volumes/new/_data", "/data"), mount("/mnt/srv", "/srv"),
       mount("/mnt/cache", "/cache"), mount("/srv/data/opt", "/opt")});
  return map;
}

// The same pairs, followed by one whose empty saved source matches every
// path and moves it into the jail's root: a saved mount with an empty
// source is a case of its own, and it keeps every target inside the root.
const restore::MountSourceMap& writeMap() {
  static const restore::MountSourceMap map = [] {
    restore::MountSourceMap m = sourceMap();
    m.push_back({"", jail->root() + "/all/"});
    return m;
  }();
  return map;
}

bool isFreshSource(std::string_view prefix) {
  for (const auto& pair : sourceMap()) {
    if (pair.fresh == prefix) return true;
  }
  return false;
}

void checkTarget(const std::string& name) {
  const restore::TargetPath target = restore::rewritePath(name, sourceMap());
  if (!target.rewritten) {
    fuzz::check(target.path == name && target.hostPrefix == name.size(),
                "an entry that no pair matches keeps its name", name);
  } else {
    fuzz::check(target.hostPrefix <= target.path.size() &&
                    isFreshSource(std::string_view(target.path).substr(0, target.hostPrefix)),
                "a rewritten target begins with a new mount source", target.path);
  }
  if (restore::hasDotDotElement(target.path)) return;  // refused by the restore
  // The system sees a path only up to its first NUL byte: an accepted target
  // must not turn into one with a ".." element there.
  const std::string_view seen(target.path.c_str());
  fuzz::check(!restore::hasDotDotElement(seen), "an accepted target has no \"..\" element",
              target.path);
}

std::int64_t readAll(tar::Reader& reader) {
  static char buf[4096];
  std::int64_t total = 0;
  while (true) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) return -1;
    if (*n == 0) return total;
    fuzz::check(*n <= sizeof buf, "read() stays within the buffer");
    total += static_cast<std::int64_t>(*n);
  }
}

std::int64_t copyAll(tar::Reader& reader, int out) {
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) fuzz::broken("reset output");
  if (!reader.copyTo(out, "copy")) return -1;
  return ::lseek(out, 0, SEEK_CUR);
}

// True when the archive read whole, with its end-of-archive marker: the
// restore writes nothing from any other.
bool readPass(int in, int out) {
  tar::Reader reader(in, "input.tar");
  for (std::size_t i = 0;; ++i) {
    auto next = reader.next();
    if (!next) return false;
    if (!*next) return reader.complete();
    const tar::Header h = **next;
    fuzz::check(h.size >= 0, "a header's size is not negative");
    checkTarget(h.name);
    const std::int64_t got = i % 2 == 0 ? readAll(reader) : copyAll(reader, out);
    if (got < 0) return false;
    fuzz::check(got == h.size, "an entry's data is exactly its header's size",
                h.name + ": " + std::to_string(got) + " of " + std::to_string(h.size));
  }
}

enum class Pass { allButLinks, links, directoryTimes };

bool isDirectory(const tar::Header& h) {
  return h.typeflag == tar::kDirectory || (h.typeflag == tar::kOldRegular && h.name.ends_with('/'));
}

Status writeEntry(restore::EntryWriter& writer, tar::Reader& reader, const tar::Header& h,
                  const restore::TargetPath& target, Pass pass) {
  const bool link = h.typeflag == tar::kSymlink;
  if (pass == Pass::directoryTimes)
    return isDirectory(h) ? writer.directoryTime(h, target) : Status{};
  if (link != (pass == Pass::links)) return {};
  if (isDirectory(h)) return writer.directory(h, target);
  switch (h.typeflag) {
    case tar::kSymlink:
      return writer.symlink(h, target);
    case tar::kHardLink:
      return writer.regularFile(reader, h, target, false);
    case tar::kCharDevice:
      return writer.node(h, target, S_IFCHR);
    case tar::kBlockDevice:
      return writer.node(h, target, S_IFBLK);
    case tar::kFifo:
      return writer.node(h, target, S_IFIFO);
    default:
      return writer.regularFile(reader, h, target, true);
  }
}

Status restorePass(int in, restore::EntryWriter& writer, Pass pass) {
  if (::lseek(in, 0, SEEK_SET) != 0) fuzz::broken("rewind the input");
  tar::Reader reader(in, "input.tar");
  while (true) {
    auto next = reader.next();
    if (!next) return unexpected(next.error());
    if (!*next) return {};
    const tar::Header& h = **next;
    if (h.name == "container.json") continue;
    const restore::TargetPath target = restore::rewritePath(h.name, writeMap());
    fuzz::check(target.path.starts_with(jail->root() + "/all/"), "a target lies in the root",
                target.path);
    if (restore::hasDotDotElement(target.path)) return fail("refused");
    if (auto done = writeEntry(writer, reader, h, target, pass); !done) return done;
  }
}

void restoreAll(int in) {
  if (!jail->renew()) return;
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  restore::EntryWriter writer(start);
  for (Pass pass : {Pass::allButLinks, Pass::links, Pass::directoryTimes}) {
    const Status done = restorePass(in, writer, pass);
    if (done) continue;
    const std::string& text = done.error().message;
    fuzz::check(!text.empty(), "a restore error has a text");
    fuzz::check(text.find(std::strerror(EROFS)) == std::string::npos,
                "a restore writes nothing outside its root", text);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  jail = new fuzz::Jail(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int out = ::memfd_create("copy", MFD_CLOEXEC);
  fsys::Fd in(::memfd_create("archive", MFD_CLOEXEC));
  if (!in || out < 0) fuzz::broken("memfd_create");
  if (size > 0 && ::write(in.get(), data, size) != static_cast<ssize_t>(size)) {
    fuzz::broken("write input");
  }
  ::lseek(in.get(), 0, SEEK_SET);
  if (readPass(in.get(), out) && jail->ready()) restoreAll(in.get());
  return 0;
}
