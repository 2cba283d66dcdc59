// Writes an archive of entries built from the input and reads it back: the
// reader must find every entry with every value and every byte of data as
// written. The values are of the kinds a backup takes from the file system:
// names and link targets of any bytes but NUL (anyone inside a container
// chooses the names in its volumes), user and group names, the kinds of
// entry a backup writes, permission and special bits, 32-bit owners, any
// modification time, Linux device numbers.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "fsys/fd.h"
#include "tar/tar.h"

namespace {

using namespace berthstow;

struct Entry {
  tar::Header header;
  std::string data;
};

std::string text(FuzzedDataProvider& in, std::size_t maxLength) {
  std::string s = in.ConsumeRandomLengthString(maxLength);
  std::erase(s, '\0');
  return s;
}

Entry entry(FuzzedDataProvider& in) {
  static constexpr char kKinds[] = {tar::kRegular,     tar::kSymlink,   tar::kCharDevice,
                                    tar::kBlockDevice, tar::kDirectory, tar::kFifo};
  Entry e;
  tar::Header& h = e.header;
  h.typeflag = in.PickValueInArray(kKinds);
  h.name = "/" + text(in, 300);
  h.mode = in.ConsumeIntegral<std::uint16_t>() & 07777;
  h.uid = in.ConsumeIntegral<std::uint32_t>();
  h.gid = in.ConsumeIntegral<std::uint32_t>();
  h.uname = text(in, 40);
  h.gname = text(in, 40);
  h.mtime = in.ConsumeIntegral<std::int64_t>();
  if (h.typeflag == tar::kRegular) e.data = in.ConsumeRandomLengthString(2000);
  h.size = static_cast<std::int64_t>(e.data.size());
  if (h.typeflag == tar::kSymlink) h.linkname = text(in, 300);
  if (h.typeflag == tar::kCharDevice || h.typeflag == tar::kBlockDevice) {
    h.devmajor = in.ConsumeIntegralInRange<std::int64_t>(0, 4095);
    h.devminor = in.ConsumeIntegralInRange<std::int64_t>(0, (1 << 20) - 1);
  }
  return e;
}

void checkSame(const tar::Header& got, const tar::Header& want) {
  auto same = [&](bool ok, const char* field) {
    fuzz::check(ok, "the reader finds the value written", std::string(field) + " of " + want.name);
  };
  same(got.name == want.name, "name");
  same(got.typeflag == want.typeflag, "typeflag");
  same(got.mode == want.mode, "mode");
  same(got.uid == want.uid, "uid");
  same(got.gid == want.gid, "gid");
  same(got.uname == want.uname, "uname");
  same(got.gname == want.gname, "gname");
  same(got.size == want.size, "size");
  same(got.mtime == want.mtime, "mtime");
  same(got.linkname == want.linkname, "linkname");
  same(got.devmajor == want.devmajor, "devmajor");
  same(got.devminor == want.devminor, "devminor");
}

std::string readData(tar::Reader& reader) {
  std::string data;
  char buf[700];
  while (true) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) fuzz::broken("the reader reads the data written", n.error().message);
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Entry> entries;
  while (in.remaining_bytes() > 0 && entries.size() < 8) entries.push_back(entry(in));

  fsys::Fd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) fuzz::broken("memfd_create");
  {
    tar::Writer writer(fd.get(), "archive");
    for (const Entry& e : entries) {
      if (auto r = writer.writeHeader(e.header); !r)
        fuzz::broken("a header writes", r.error().message);
      if (auto r = writer.write(e.data); !r) fuzz::broken("data writes", r.error().message);
    }
    if (auto r = writer.finish(); !r) fuzz::broken("the archive finishes", r.error().message);
  }
  ::lseek(fd.get(), 0, SEEK_SET);

  tar::Reader reader(fd.get(), "archive");
  for (const Entry& e : entries) {
    auto next = reader.next();
    if (!next) fuzz::broken("the reader reads every header written", next.error().message);
    if (!*next) fuzz::broken("the reader finds every entry written", e.header.name);
    checkSame(**next, e.header);
    fuzz::check(readData(reader) == e.data, "the reader finds the data written", e.header.name);
  }
  auto end = reader.next();
  fuzz::check(end && !*end && reader.complete(), "the archive ends after the last entry written");
  return 0;
}
