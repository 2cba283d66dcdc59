// Reads the input as a whole archive, the way an archive restore does, and
// then restores it into a fresh root.
//
// The reading passes, one for each way of reading ahead, take every header
// and every entry's data (through read(), through copyTo(), or skipped) and
// must see the same; every entry's target path is computed against a fixed
// map of mount sources. Then the restore's own passes (passes.h) write the
// entries, with one worker, under a jail where only the per-input root is
// writable: every target lies in that root, so a write that fails as
// read-only went through something the archive made.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "check.h"
#include "fsys/fd.h"
#include "jail.h"
#include "restore/passes.h"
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

// The same pairs, followed by one whose saved source "/" holds every
// absolute path and moves it into the jail's root, so that every target
// lies inside the root; a name it does not hold, the restore refuses.
const restore::MountSourceMap& writeMap() {
  static const restore::MountSourceMap map = [] {
    restore::MountSourceMap m = sourceMap();
    m.push_back({"/", jail->root() + "/all/"});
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
  if (name.starts_with('/')) {
    fuzz::check(restore::rewritePath(name, writeMap()).path.starts_with(jail->root() + "/all/"),
                "a target lies in the root", name);
  }
  const restore::TargetPath target = restore::rewritePath(name, sourceMap());
  if (!restore::isRewritten(name, sourceMap())) {
    fuzz::check(target.path == name && target.hostPrefix == name.size(),
                "an entry that no pair matches keeps its name", name);
  } else {
    fuzz::check(target.hostPrefix <= target.path.size() &&
                    isFreshSource(std::string_view(target.path).substr(0, target.hostPrefix)),
                "a rewritten target begins with a new mount source", target.path);
  }
  if (hasDotDotElement(target.path)) return;  // refused by the restore
  // The system sees a path only up to its first NUL byte: an accepted target
  // must not turn into one with a ".." element there.
  const std::string_view seen(target.path.c_str());
  fuzz::check(!hasDotDotElement(seen), "an accepted target has no \"..\" element", target.path);
}

std::string readAll(tar::Reader& reader, bool& ok) {
  static char buf[4096];
  std::string data;
  while (true) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) return ok = false, data;
    if (*n == 0) return data;
    fuzz::check(*n <= sizeof buf, "read() stays within the buffer");
    data.append(buf, *n);
  }
}

std::string copyAll(tar::Reader& reader, int out, bool& ok) {
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) fuzz::broken("reset output");
  ok = static_cast<bool>(reader.copyTo(out, "copy"));
  std::string data(static_cast<std::size_t>(::lseek(out, 0, SEEK_CUR)), '\0');
  if (::pread(out, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
    fuzz::broken("read the copy back");
  }
  return data;
}

// What one reading of the archive saw.
struct Reading {
  std::vector<tar::Header> headers;
  std::vector<std::string> data;  // empty for an entry whose data was skipped
  std::string error;              // empty when the reading reached the end
  bool complete = false;
};

// Takes the data of the entries in turn through read(), through copyTo()
// and not at all, so that each way follows each other one.
Reading readPass(int in, int out, tar::ReadAhead readAhead) {
  ::lseek(in, 0, SEEK_SET);
  tar::Reader reader(in, "input.tar", readAhead);
  Reading r;
  for (std::size_t i = 0;; ++i) {
    auto next = reader.next();
    if (!next) return r.error = next.error().message, r;
    if (!*next) return r.complete = reader.complete(), r;
    const tar::Header& h = **next;
    fuzz::check(h.size >= 0, "a header's size is not negative");
    r.headers.push_back(h);
    bool ok = true;
    r.data.push_back(i % 3 == 0 ? readAll(reader, ok) : i % 3 == 1 ? copyAll(reader, out, ok) : "");
    if (!ok) return r.error = "data", r;
    if (i % 3 != 2) {
      fuzz::check(r.data.back().size() == static_cast<std::size_t>(h.size),
                  "an entry's data is exactly its header's size", h.name);
    }
  }
}

bool sameHeader(const tar::Header& a, const tar::Header& b) {
  return a.name == b.name && a.typeflag == b.typeflag && a.mode == b.mode && a.uid == b.uid &&
         a.gid == b.gid && a.uname == b.uname && a.gname == b.gname && a.size == b.size &&
         a.mtime == b.mtime && a.linkname == b.linkname && a.devmajor == b.devmajor &&
         a.devminor == b.devminor;
}

// Every way of reading ahead sees the same archive. True when it read whole,
// with its end-of-archive marker: the restore writes nothing from any other.
bool readPasses(int in, int out) {
  const Reading data = readPass(in, out, tar::ReadAhead::data);
  for (auto mode : {tar::ReadAhead::headers, tar::ReadAhead::window}) {
    const Reading headers = readPass(in, out, mode);
    fuzz::check(::lseek(in, 0, SEEK_CUR) == 0, "reading by headers leaves the position alone");
    fuzz::check(data.headers.size() == headers.headers.size() && data.error == headers.error &&
                    data.complete == headers.complete,
                "every way of reading ahead finds the same entries and the same end",
                data.error + " | " + headers.error);
    for (std::size_t i = 0; i < data.headers.size(); ++i) {
      fuzz::check(
          sameHeader(data.headers[i], headers.headers[i]) && data.data[i] == headers.data[i],
          "every way of reading ahead reads the same entry", data.headers[i].name);
    }
  }
  for (const auto& h : data.headers) checkTarget(h.name);
  return data.complete;
}

// Every saved source of the map, under which the restore accepts entries.
restore::Places places() {
  restore::Places p{writeMap(), {}};
  for (const auto& pair : p.map) p.sources.push_back(pair.saved);
  return p;
}

void restoreAll(int in) {
  if (!jail->renew()) return;
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  // A whole archive still fails here when its description is too large.
  auto first = restore::findDescription(in, "input.tar");
  if (!first) return;
  const Status done =
      restore::restoreEntries(in, "input.tar", places(), start, first->linkTargets, 1);
  if (done) return;
  const std::string& text = done.error().message;
  fuzz::check(!text.empty(), "a restore error has a text");
  fuzz::check(text.find(std::strerror(EROFS)) == std::string::npos,
              "a restore writes nothing outside its root", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  jail = new fuzz::Jail(*argc, *argv);
  // The restore's progress lines; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) fuzz::broken("redirect standard output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int out = ::memfd_create("copy", MFD_CLOEXEC);
  fsys::Fd in(::memfd_create("archive", MFD_CLOEXEC));
  if (!in || out < 0) fuzz::broken("memfd_create");
  if (size > 0 && ::write(in.get(), data, size) != static_cast<ssize_t>(size)) {
    fuzz::broken("write input");
  }
  if (readPasses(in.get(), out) && jail->ready()) restoreAll(in.get());
  return 0;
}
