// The writer picks one header form per entry: plain ustar when every value
// fits, a pax extended header before it for values that have a keyword, and
// the GNU form when a value without a keyword does not fit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/interrupt.h"
#include "base/io.h"
#include "tar/block.h"
#include "tar/holes.h"
#include "tar/tar.h"

namespace berthstow::tar {
namespace {

constexpr std::size_t kBufferSize = 512 * 1024;
// Files from this size on are moved inside the kernel. Smaller ones go
// through the buffer: the archive then grows by large aligned writes, where
// a copy of each small file straight into it would start and end inside a
// page that the file system first has to fill with zeros.
constexpr std::int64_t kRangeCopyMin = 1024 * 1024;
// Files from this size on are asked for their holes.
constexpr std::int64_t kHoleCheckMin = 64 * 1024;
// How much the archive may gain before its write-back is started.
constexpr std::int64_t kWriteBackStep = 8 << 20;
// How far ahead of a large file's copy its data is asked for. The kernel's
// own read-ahead for a lone sequential reader keeps too little in flight on
// a cold disk (and a hint reads at most a few MiB at a time): four files of
// 1 GiB from a cold cache took 5.4 to 7.3 s without this, 3.8 to 4.0 s with
// 32 or 64 MiB, 4.4 to 5.0 s with 256.
constexpr std::int64_t kSourceAhead = 32 << 20;
constexpr std::size_t kNameLength = block::kName.length;
constexpr std::size_t kPrefixLength = block::kPrefix.length;

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

std::string asciiOnly(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : s) {
    if ((c & 0x80) == 0 && out.size() < limit) out += c;
  }
  return out;
}

// The position of the "/" that splits a long name into prefix and name
// fields, preferring the longest prefix; npos when no split fits.
std::size_t splitPoint(std::string_view name) {
  if (name.size() <= kNameLength) return std::string_view::npos;
  std::size_t lowest = name.size() - kNameLength - 1;
  for (std::size_t i = std::min(kPrefixLength, name.size() - 2); i >= lowest && i > 0; --i) {
    if (name[i] == '/') return i;
  }
  return std::string_view::npos;
}

bool nameFits(std::string_view name) {
  return isAscii(name) && (name.size() <= kNameLength || splitPoint(name) != name.npos);
}

bool textFits(std::string_view s, block::Field f) { return isAscii(s) && s.size() <= f.length; }

bool numberFits(std::int64_t v, block::Field f) { return v >= 0 && v <= block::maxOctal(f); }

std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// "dir/PaxHeaders.0/base", ASCII only, at most 100 bytes, no trailing "/".
std::string paxHeaderName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string joined;
  if (slash == name.npos) {
    joined = "PaxHeaders.0/" + std::string(name);
  } else {
    std::string dir(name.substr(0, slash));
    joined = dir +
             (dir.empty()  ? "/"
              : dir == "/" ? ""
                           : "/") +
             "PaxHeaders.0/" + std::string(name.substr(slash + 1));
  }
  std::string out = asciiOnly(joined, kNameLength);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Values that do not fit the ustar fields, by pax keyword.
std::map<std::string, std::string> paxValues(const Header& h) {
  std::map<std::string, std::string> pax;
  if (!nameFits(h.name)) pax["path"] = h.name;
  if (!textFits(h.linkname, block::kLinkname)) pax["linkpath"] = h.linkname;
  if (!textFits(h.uname, block::kUname)) pax["uname"] = h.uname;
  if (!textFits(h.gname, block::kGname)) pax["gname"] = h.gname;
  if (!numberFits(h.uid, block::kUid)) pax["uid"] = std::to_string(h.uid);
  if (!numberFits(h.gid, block::kGid)) pax["gid"] = std::to_string(h.gid);
  if (!numberFits(h.size, block::kFileSize)) pax["size"] = std::to_string(h.size);
  if (!numberFits(h.mtime, block::kMtime)) pax["mtime"] = std::to_string(h.mtime);
  return pax;
}

// A keyword ends at its first "=", and "%" starts an escape: both are
// escaped in an attribute's name as GNU tar and bsdtar do.
std::string xattrKeyword(std::string_view name) {
  std::string out = "SCHILY.xattr.";
  for (char c : name) {
    if (c == '=') {
      out += "%3D";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// The records that only a pax header can carry.
void addAttributes(const Header& h, std::map<std::string, std::string>& pax) {
  for (const auto& [name, value] : h.xattrs) pax[xattrKeyword(name)] = value;
  if (!h.aclAccess.empty()) pax["SCHILY.acl.access"] = h.aclAccess;
  if (!h.aclDefault.empty()) pax["SCHILY.acl.default"] = h.aclDefault;
}

bool needsGnu(const Header& h) {
  return !numberFits(h.mode, block::kMode) || !numberFits(h.devmajor, block::kDevmajor) ||
         !numberFits(h.devminor, block::kDevminor);
}

std::string sysText() { return std::strerror(errno); }

}  // namespace

struct Writer::Impl {
  int fd = -1;
  Sink* sink = nullptr;
  std::string archiveName;
  bool archiveIsFile = false;
  // Where the archive file stands, and up to where its write-back has been
  // started: a backup that ends with fsync then finds most of it on disk
  // already, the disk having written while the files were still read.
  std::int64_t out = 0;
  std::int64_t writtenBack = 0;
  std::vector<char> buf = std::vector<char>(kBufferSize);
  std::size_t used = 0;
  std::optional<Error> broken;  // a failed write leaves the archive unusable

  std::string entry;  // the current entry: its name, size and data so far
  std::int64_t size = 0;
  std::int64_t written = 0;

  Status writeAll(const char* p, std::size_t n);
  void startWriteBack();
  Status flush();
  Status put(const char* p, std::size_t n);
  Status putZeros(std::size_t n);
  Status padAfter(std::uint64_t n);
  Status closeEntry();
  Status putPaxHeader(const Header& h, const std::map<std::string, std::string>& pax);
  Status putUstarHeader(const Header& h, const std::map<std::string, std::string>& pax);
  Status putLongLink(char typeflag, const std::string& text);
  Status putGnuHeader(const Header& h);
  Result<bool> copyRange(int srcFd, std::string_view srcPath);
  Result<Fit> copyBuffered(int srcFd, std::string_view srcPath);
  Result<Fit> copyExtents(int srcFd, std::string_view srcPath);
  Result<Fit> copyData(int srcFd, std::string_view srcPath);
  Status zeros(std::int64_t n);
  Status moreData();
};

Status Writer::Impl::writeAll(const char* p, std::size_t n) {
  // A large file's copy is many writes: a signal ends it between two.
  if (interrupt::requested()) {
    broken = interrupt::error("while writing " + archiveName);
    return fail(*broken);
  }
  if (sink) {
    if (auto st = sink->write(std::string_view(p, n)); !st) {
      broken = st.error();
      return fail(*broken);
    }
  } else if (int err = writeFully(fd, std::string_view(p, n)); err != 0) {
    broken = Error{"write " + archiveName + ": " + std::strerror(err)};
    return fail(*broken);
  }
  out += static_cast<std::int64_t>(n);
  startWriteBack();
  return {};
}

// Asks the kernel to start writing what has piled up, without waiting for
// it; nothing changes in what the archive holds.
void Writer::Impl::startWriteBack() {
  if (!archiveIsFile || out - writtenBack < kWriteBackStep) return;
  (void)::sync_file_range(fd, writtenBack, out - writtenBack, SYNC_FILE_RANGE_WRITE);
  writtenBack = out;
}

Status Writer::Impl::flush() {
  if (broken) return fail(*broken);
  std::size_t n = std::exchange(used, 0);
  return writeAll(buf.data(), n);
}

Status Writer::Impl::put(const char* p, std::size_t n) {
  if (broken) return fail(*broken);
  if (n > buf.size() - used) {
    if (auto r = flush(); !r) return r;
    if (n >= buf.size()) return writeAll(p, n);
  }
  std::memcpy(buf.data() + used, p, n);
  used += n;
  return {};
}

Status Writer::Impl::putZeros(std::size_t n) {
  static const char zeros[block::kSize * 2] = {};
  while (n > 0) {
    std::size_t k = std::min(n, sizeof zeros);
    if (auto r = put(zeros, k); !r) return r;
    n -= k;
  }
  return {};
}

// Zeros up to the next block boundary after n bytes of data.
Status Writer::Impl::padAfter(std::uint64_t n) {
  std::size_t tail = static_cast<std::size_t>(n % block::kSize);
  return putZeros(tail ? block::kSize - tail : 0);
}

// Checks that the current entry got all its data and pads it to a block.
Status Writer::Impl::closeEntry() {
  if (broken) return fail(*broken);
  if (written < size) {
    return fail("tar: " + entry + ": " + std::to_string(size - written) + " bytes of data missing");
  }
  auto data = static_cast<std::uint64_t>(size);
  entry.clear();
  size = written = 0;
  return padAfter(data);
}

Status Writer::Impl::moreData() {
  return fail("tar: " + entry + ": more data than the " + std::to_string(size) +
              " bytes recorded in its header");
}

Status Writer::Impl::putPaxHeader(const Header& h, const std::map<std::string, std::string>& pax) {
  std::string records;
  for (const auto& [key, value] : pax) records += paxRecord(key, value);
  char b[block::kSize] = {};
  block::putText(b, block::kName, paxHeaderName(h.name));
  block::putOctal(b, block::kMode, 0);
  block::putOctal(b, block::kUid, 0);
  block::putOctal(b, block::kGid, 0);
  block::putOctal(b, block::kFileSize, static_cast<std::int64_t>(records.size()));
  block::putOctal(b, block::kMtime, 0);
  b[block::kTypeflag.offset] = 'x';
  block::putText(b, block::kMagic, block::kUstarMagic);
  block::putOctal(b, block::kDevmajor, 0);
  block::putOctal(b, block::kDevminor, 0);
  block::seal(b);
  if (auto r = put(b, sizeof b); !r) return r;
  if (auto r = put(records.data(), records.size()); !r) return r;
  return padAfter(records.size());
}

Status Writer::Impl::putUstarHeader(const Header& h,
                                    const std::map<std::string, std::string>& pax) {
  auto moved = [&](const char* key) { return pax.contains(key); };
  auto number = [&](const char* key, std::int64_t v) { return moved(key) ? 0 : v; };
  char b[block::kSize] = {};
  std::size_t split = splitPoint(h.name);
  if (moved("path")) {
    block::putText(b, block::kName, asciiOnly(h.name, kNameLength));
  } else if (split == std::string::npos) {
    block::putText(b, block::kName, h.name);
  } else {
    block::putText(b, block::kPrefix, std::string_view(h.name).substr(0, split));
    block::putText(b, block::kName, std::string_view(h.name).substr(split + 1));
  }
  block::putOctal(b, block::kMode, h.mode);
  block::putOctal(b, block::kUid, number("uid", h.uid));
  block::putOctal(b, block::kGid, number("gid", h.gid));
  block::putOctal(b, block::kFileSize, number("size", h.size));
  block::putOctal(b, block::kMtime, number("mtime", h.mtime));
  b[block::kTypeflag.offset] = h.typeflag;
  block::putText(b, block::kLinkname, asciiOnly(h.linkname, block::kLinkname.length));
  block::putText(b, block::kMagic, block::kUstarMagic);
  block::putText(b, block::kUname, asciiOnly(h.uname, block::kUname.length));
  block::putText(b, block::kGname, asciiOnly(h.gname, block::kGname.length));
  block::putOctal(b, block::kDevmajor, h.devmajor);
  block::putOctal(b, block::kDevminor, h.devminor);
  block::seal(b);
  return put(b, sizeof b);
}

// A GNU long name ('L') or long link target ('K') entry.
Status Writer::Impl::putLongLink(char typeflag, const std::string& text) {
  char b[block::kSize] = {};
  block::putText(b, block::kName, "././@LongLink");
  block::putOctal(b, block::kMode, 0);
  block::putOctal(b, block::kUid, 0);
  block::putOctal(b, block::kGid, 0);
  block::putNumber(b, block::kFileSize, static_cast<std::int64_t>(text.size() + 1));
  block::putOctal(b, block::kMtime, 0);
  b[block::kTypeflag.offset] = typeflag;
  block::putText(b, block::kMagic, block::kGnuMagic);
  block::seal(b);
  if (auto r = put(b, sizeof b); !r) return r;
  if (auto r = put(text.c_str(), text.size() + 1); !r) return r;
  return padAfter(text.size() + 1);
}

Status Writer::Impl::putGnuHeader(const Header& h) {
  char b[block::kSize] = {};
  block::putText(b, block::kName, h.name);
  b[block::kTypeflag.offset] = h.typeflag;
  block::putText(b, block::kLinkname, h.linkname);
  block::putText(b, block::kMagic, block::kGnuMagic);
  block::putText(b, block::kUname, h.uname);
  block::putText(b, block::kGname, h.gname);
  const std::pair<block::Field, std::int64_t> numbers[] = {
      {block::kMode, h.mode},        {block::kUid, h.uid},     {block::kGid, h.gid},
      {block::kFileSize, h.size},    {block::kMtime, h.mtime}, {block::kDevmajor, h.devmajor},
      {block::kDevminor, h.devminor}};
  for (const auto& [field, value] : numbers) {
    if (!block::putNumber(b, field, value)) {
      return fail("tar: " + h.name + ": the value " + std::to_string(value) +
                  " does not fit in a header");
    }
  }
  block::seal(b);
  if (h.name.size() > kNameLength) {
    if (auto r = putLongLink('L', h.name); !r) return r;
  }
  if (h.linkname.size() > block::kLinkname.length) {
    if (auto r = putLongLink('K', h.linkname); !r) return r;
  }
  return put(b, sizeof b);
}

Writer::Writer(int fd, std::string archiveName) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->archiveName = std::move(archiveName);
  struct stat st;
  impl_->archiveIsFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (impl_->archiveIsFile) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    impl_->out = impl_->writtenBack = at < 0 ? 0 : at;
  }
}

Writer::Writer(Sink& sink, std::string archiveName) : impl_(std::make_unique<Impl>()) {
  impl_->sink = &sink;
  impl_->archiveName = std::move(archiveName);
}

// An archive abandoned after a failure still holds every entry written so far.
Writer::~Writer() {
  if (!impl_->broken) (void)impl_->flush();
}

Status Writer::writeHeader(const Header& h) {
  if (auto r = impl_->closeEntry(); !r) return r;
  if (h.size < 0) return fail("tar: " + h.name + ": negative size " + std::to_string(h.size));
  Status r;
  if (needsGnu(h)) {
    std::map<std::string, std::string> attributes;
    addAttributes(h, attributes);
    if (!attributes.empty()) r = impl_->putPaxHeader(h, attributes);
    if (r) r = impl_->putGnuHeader(h);
  } else {
    auto pax = paxValues(h);
    addAttributes(h, pax);
    if (!pax.empty()) r = impl_->putPaxHeader(h, pax);
    if (r) r = impl_->putUstarHeader(h, pax);
  }
  if (!r) return r;
  impl_->entry = h.name;
  impl_->size = h.size;
  return {};
}

Status Writer::write(std::string_view data) {
  auto& d = *impl_;
  auto room = static_cast<std::size_t>(d.size - d.written);
  std::size_t n = std::min(data.size(), room);
  if (auto r = d.put(data.data(), n); !r) return r;
  d.written += static_cast<std::int64_t>(n);
  if (n < data.size()) return d.moreData();
  return {};
}

// copy_file_range moves the data inside the kernel when the archive is a
// regular file. false: this pair of files needs the buffered copy.
Result<bool> Writer::Impl::copyRange(int srcFd, std::string_view srcPath) {
  if (auto r = flush(); !r) return unexpected(r.error());
  // In steps of the write-back's size, so that the archive's write-back
  // starts while the source is still being read rather than after a
  // whole large file.
  while (written < size) {
    if (interrupt::requested()) {
      broken = interrupt::error("while writing " + archiveName);
      return unexpected(*broken);
    }
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - written, kWriteBackStep));
    if (written + kSourceAhead < size) {
      (void)::posix_fadvise(srcFd, written + kSourceAhead, kWriteBackStep, POSIX_FADV_WILLNEED);
    }
    ssize_t n = ::copy_file_range(srcFd, nullptr, fd, nullptr, want, 0);
    if (n > 0) {
      written += n;
      out += n;
      startWriteBack();
      continue;
    }
    // 0 is the source's end, but some special files report it untruthfully:
    // let the buffered copy confirm it.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == EPERM) {
      return false;
    }
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      broken = Error{"write " + archiveName + ": " + sysText()};
      return unexpected(*broken);
    }
    return fail("read " + std::string(srcPath) + ": " + sysText());
  }
  return true;
}

// Reads the rest of the entry's data into the buffer, up to the source's
// end. The header's size was read before the copy, so a file that grew
// since then has bytes left over: each read asks for one byte more than the
// entry still takes where the buffer has room, so that a file which ends
// where it should needs no extra read to show it (a short read of a regular
// file is its end).
Result<Fit> Writer::Impl::copyBuffered(int srcFd, std::string_view srcPath) {
  for (;;) {
    if (used == buf.size()) {
      if (auto r = flush(); !r) return unexpected(r.error());
    }
    auto left = static_cast<std::size_t>(size - written);
    std::size_t room = buf.size() - used;
    bool probe = left < room;
    std::size_t want = probe ? left + 1 : room;
    ssize_t n = ::read(srcFd, buf.data() + used, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + std::string(srcPath) + ": " + sysText());
    if (n == 0) return left == 0 ? Fit::whole : Fit::shrank;
    auto got = static_cast<std::size_t>(n);
    if (got > left) {
      // The byte past the entry stays in the buffer's free part, unused.
      used += left;
      written = size;
      return Fit::grew;
    }
    used += got;
    written += n;
    if (probe && got == left) return Fit::whole;
  }
}

// The zeros a hole reads as, without reading them.
Status Writer::Impl::zeros(std::int64_t n) {
  while (n > 0) {
    if (used == buf.size()) {
      if (auto r = flush(); !r) return r;
    }
    auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size() - used));
    std::memset(buf.data() + used, 0, k);
    used += k;
    written += static_cast<std::int64_t>(k);
    n -= static_cast<std::int64_t>(k);
  }
  return {};
}

// A file with holes, read only where it holds data: the archive gets the
// same bytes as from a plain read, and the source meets the header's size
// as copyBuffered tells it (data or a length beyond it: grew; an end
// before it: shrank).
Result<Fit> Writer::Impl::copyExtents(int srcFd, std::string_view srcPath) {
  auto readError = [&] { return fail("read " + std::string(srcPath) + ": " + sysText()); };
  auto fileEnd = [&]() -> Result<std::int64_t> {
    struct stat st;
    if (::fstat(srcFd, &st) != 0) return readError();
    return static_cast<std::int64_t>(st.st_size);
  };
  while (written < size) {
    off_t data = ::lseek(srcFd, static_cast<off_t>(written), SEEK_DATA);
    if (data < 0 && errno != ENXIO) {
      // A file system that cannot tell: read it all.
      if (errno != EINVAL && errno != EOPNOTSUPP) return readError();
      if (::lseek(srcFd, static_cast<off_t>(written), SEEK_SET) < 0) return readError();
      return copyBuffered(srcFd, srcPath);
    }
    if (data < 0) {  // a hole up to the end, or the end itself
      auto end = fileEnd();
      if (!end) return unexpected(end.error());
      if (auto r = zeros(std::min(*end, size) - std::min(*end, written)); !r) {
        return unexpected(r.error());
      }
      if (*end > size) return Fit::grew;
      return written < size ? Fit::shrank : Fit::whole;
    }
    if (data > written) {
      if (auto r = zeros(std::min<std::int64_t>(data, size) - written); !r) {
        return unexpected(r.error());
      }
      if (data > size) return Fit::grew;
      continue;
    }
    off_t hole = ::lseek(srcFd, data, SEEK_HOLE);
    if (hole < 0) return readError();
    const std::int64_t upto = std::min<std::int64_t>(hole, size);
    while (written < upto) {
      if (used == buf.size()) {
        if (auto r = flush(); !r) return unexpected(r.error());
      }
      auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(upto - written, buf.size() - used));
      ssize_t n = ::pread(srcFd, buf.data() + used, want, static_cast<off_t>(written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return readError();
      if (n == 0) return Fit::shrank;
      used += static_cast<std::size_t>(n);
      written += n;
    }
    if (hole > size) return Fit::grew;
  }
  auto end = fileEnd();
  if (!end) return unexpected(end.error());
  return *end > size ? Fit::grew : Fit::whole;
}

Result<Fit> Writer::Impl::copyData(int srcFd, std::string_view srcPath) {
  if (broken) return fail(*broken);
  // Extents are looked up by file offset: the file's own position must be
  // the entry's. A small file is read whole: that costs less than asking.
  if (size - written >= kHoleCheckMin && hasHoles(srcFd) &&
      ::lseek(srcFd, 0, SEEK_CUR) == written) {
    return copyExtents(srcFd, srcPath);
  }
  if (archiveIsFile && size - written >= kRangeCopyMin) {
    auto done = copyRange(srcFd, srcPath);
    if (!done) return unexpected(done.error());
  }
  return copyBuffered(srcFd, srcPath);
}

Status Writer::copyFrom(int srcFd, std::string_view srcPath) {
  auto fit = impl_->copyData(srcFd, srcPath);
  if (!fit) return unexpected(fit.error());
  if (*fit == Fit::grew) return impl_->moreData();
  return {};
}

Result<Fit> Writer::copyFitted(int srcFd, std::string_view srcPath) {
  auto& d = *impl_;
  auto fit = d.copyData(srcFd, srcPath);
  if (!fit) return fit;
  if (*fit == Fit::shrank) {
    if (auto r = d.putZeros(static_cast<std::size_t>(d.size - d.written)); !r) {
      return unexpected(r.error());
    }
    d.written = d.size;
  }
  return fit;
}

Result<Fit> Writer::writeFitted(std::string_view data) {
  auto& d = *impl_;
  if (d.broken) return fail(*d.broken);
  auto left = static_cast<std::size_t>(d.size - d.written);
  const Fit fit = data.size() > left ? Fit::grew : data.size() < left ? Fit::shrank : Fit::whole;
  std::size_t n = std::min(data.size(), left);
  if (auto r = d.put(data.data(), n); !r) return unexpected(r.error());
  d.written += static_cast<std::int64_t>(n);
  if (fit == Fit::shrank) {
    if (auto r = d.putZeros(left - n); !r) return unexpected(r.error());
    d.written = d.size;
  }
  return fit;
}

Status Writer::finish() {
  if (auto r = impl_->closeEntry(); !r) return r;
  if (auto r = impl_->putZeros(2 * block::kSize); !r) return r;
  return impl_->flush();
}

}  // namespace berthstow::tar
