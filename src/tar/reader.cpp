// The reader trusts nothing in the archive: every number is checked before
// it sizes a read, extended records are bounded, and the end of the input is
// told apart from a clean end of the archive.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/text.h"
#include "tar/block.h"
#include "tar/holes.h"
#include "tar/tar.h"

namespace berthstow::tar {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// From this size on, the rest of an entry is read in chunks of its own
// straight from the archive, past the buffer.
constexpr std::int64_t kLargeEntry = 256 * 1024;
constexpr std::size_t kChunkSize = 1024 * 1024;
// The same for copyData, which the restore's workers call side by side.
constexpr std::size_t kParallelChunkSize = 256 * 1024;
// A window read right after skipping this much data is cut to the next
// header: the entries there are too large for several to lie in one window,
// and the bytes read past the header would only be copied to be skipped.
// The cut leaves room for the extended header and records that stood before
// the last entry, since the next one likely has them too.
constexpr std::int64_t kShortWindowAfter = 2 * 1024;
constexpr std::size_t kShortWindow = block::kSize;
constexpr std::size_t kShortWindowExtended = 2 * 1024;
// Extended header and long name records are read whole: this bounds what an
// archive can make the reader allocate for one entry.
constexpr std::int64_t kRecordLimit = 1024 * 1024;
// Keeps size + padding and offset arithmetic far from overflow.
constexpr std::int64_t kMaxSize = std::int64_t{1} << 62;

using Records = std::map<std::string, std::string>;

std::string sysText() { return std::strerror(errno); }

std::string at(std::int64_t offset) { return " at offset " + std::to_string(offset); }

Error truncated() { return Error{"tar: unexpected end of archive"}; }

std::int64_t paddingOf(std::int64_t size) {
  std::int64_t tail = size % static_cast<std::int64_t>(block::kSize);
  return tail ? static_cast<std::int64_t>(block::kSize) - tail : 0;
}

// What a decimal number may hold: digits only (a length, a count, an ID),
// or for a time also a sign and a fraction, which is dropped.
enum class Decimal { digits, time };

std::optional<std::int64_t> parseDecimal(std::string_view s, Decimal form = Decimal::digits) {
  const bool time = form == Decimal::time;
  bool negative = time && !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (time) {
    std::size_t dot = s.find('.');
    if (dot != s.npos) {
      std::string_view frac = s.substr(dot + 1);
      if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      s = s.substr(0, dot);
    }
  }
  if (s.empty()) return std::nullopt;
  // The magnitude of the most negative value is one more than the largest.
  const std::uint64_t limit = negative ? std::uint64_t{INT64_MAX} + 1 : INT64_MAX;
  std::uint64_t v = 0;
  for (char c : s) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (c < '0' || c > '9' || v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return static_cast<std::int64_t>(negative ? 0 - v : v);
}

// `sparsePairs`, when given, also receives every GNU.sparse.offset and
// GNU.sparse.numbytes record in order: one header repeats them.
Status parseRecords(std::string_view data, std::int64_t offset, Records& out,
                    std::vector<std::pair<std::string, std::string>>* sparsePairs = nullptr) {
  auto bad = [&](const std::string& what) {
    return fail("tar: invalid extended header" + at(offset) + ": " + what);
  };
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    auto len = parseDecimal(data.substr(0, std::min(space, data.size())));
    if (space == data.npos || space == 0 || !len) return bad("a record has no valid length");
    if (*len <= static_cast<std::int64_t>(space) + 1) return bad("a record length is too small");
    if (*len > static_cast<std::int64_t>(data.size())) {
      return bad("a record length reaches beyond the header");
    }
    std::string_view record = data.substr(space + 1, static_cast<std::size_t>(*len) - space - 1);
    if (record.back() != '\n') return bad("a record does not end in a newline");
    std::size_t eq = record.find('=');
    if (eq == record.npos || eq == 0) return bad("a record has no keyword=value");
    std::string key(record.substr(0, eq));
    std::string value(record.substr(eq + 1, record.size() - eq - 2));
    if (sparsePairs && (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes")) {
      sparsePairs->emplace_back(key, value);
    }
    out[std::move(key)] = std::move(value);
    data.remove_prefix(static_cast<std::size_t>(*len));
  }
  return {};
}

// The name in a SCHILY.xattr keyword: "%XX" is the byte of two hex digits
// (GNU tar and bsdtar escape "=" and "%" so), anything else stands as is.
std::string xattrName(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hexValue(encoded[i + 1]) >= 0 &&
        hexValue(encoded[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

constexpr std::string_view kXattrPrefix = "SCHILY.xattr.";

Status applyRecords(const Records& records, std::int64_t offset, Header& h) {
  for (const auto& [key, value] : records) {
    // An attribute may hold nothing; a global record that was emptied is
    // gone before it gets here.
    if (key.starts_with(kXattrPrefix) && key.size() > kXattrPrefix.size()) {
      h.xattrs[xattrName(std::string_view(key).substr(kXattrPrefix.size()))] = value;
      continue;
    }
    if (value.empty()) continue;  // an empty value leaves the header's own
    std::int64_t* number = key == "size"    ? &h.size
                           : key == "uid"   ? &h.uid
                           : key == "gid"   ? &h.gid
                           : key == "mtime" ? &h.mtime
                                            : nullptr;
    if (number) {
      auto v = parseDecimal(value, key == "mtime" ? Decimal::time : Decimal::digits);
      if (!v) {
        return fail("tar: invalid " + key + " \"" + value + "\" in the extended header" +
                    at(offset));
      }
      *number = *v;
    } else if (key == "path") {
      h.name = value;
    } else if (key == "linkpath") {
      h.linkname = value;
    } else if (key == "uname") {
      h.uname = value;
    } else if (key == "gname") {
      h.gname = value;
    } else if (key == "SCHILY.acl.access") {
      h.aclAccess = value;
    } else if (key == "SCHILY.acl.default") {
      h.aclDefault = value;
    }
  }
  return {};
}

Result<Header> parseHeader(const char* b, std::int64_t offset) {
  std::string_view magic(b + block::kMagic.offset, block::kMagic.length);
  bool ustar = magic.substr(0, 6) == block::kUstarMagic.substr(0, 6);
  bool gnu = magic == block::kGnuMagic;
  Header h;
  h.name = block::getText(b, block::kName);
  if (ustar) {
    std::string prefix = block::getText(b, block::kPrefix);
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  h.typeflag = b[block::kTypeflag.offset];
  h.linkname = block::getText(b, block::kLinkname);
  struct Number {
    const char* label;
    block::Field field;
    std::int64_t Header::*value;
  };
  // The device numbers last: only the ustar and GNU forms have them.
  static constexpr Number kNumbers[] = {{"mode", block::kMode, &Header::mode},
                                        {"uid", block::kUid, &Header::uid},
                                        {"gid", block::kGid, &Header::gid},
                                        {"size", block::kFileSize, &Header::size},
                                        {"mtime", block::kMtime, &Header::mtime},
                                        {"devmajor", block::kDevmajor, &Header::devmajor},
                                        {"devminor", block::kDevminor, &Header::devminor}};
  std::size_t numbers = std::size(kNumbers) - 2;
  if (ustar || gnu) {
    h.uname = block::getText(b, block::kUname);
    h.gname = block::getText(b, block::kGname);
    numbers = std::size(kNumbers);
  }
  for (std::size_t i = 0; i < numbers; ++i) {
    auto v = block::getNumber(b, kNumbers[i].field);
    if (!v) {
      return fail(std::string("tar: invalid ") + kNumbers[i].label + " field in the header" +
                  at(offset));
    }
    h.*kNumbers[i].value = *v;
  }
  h.mode &= 07777;
  return h;
}

Status checkSize(const Header& h, std::int64_t offset) {
  if (h.size < 0) {
    return fail("tar: negative size " + std::to_string(h.size) + " in the header" + at(offset));
  }
  if (h.size > kMaxSize) {
    return fail("tar: size " + std::to_string(h.size) + " in the header" + at(offset) +
                " is too large");
  }
  return {};
}

// A stretch of a sparse file's data; the bytes between stretches are holes.
struct Region {
  std::int64_t offset;
  std::int64_t length;
};

// Every entry type whose data POSIX leaves empty, whatever its size field
// says: a non-zero size there would swallow the headers after it.
bool carriesNoData(char type) {
  return type == kHardLink || type == kSymlink || type == kCharDevice || type == kBlockDevice ||
         type == kDirectory || type == kFifo;
}

// The old GNU sparse header: four regions in the header, more in the
// extension blocks that follow it, and the file's real size.
constexpr std::size_t kOldSparseRegions = 386;
constexpr std::size_t kOldSparseCount = 4;
constexpr std::size_t kOldSparseExtended = 482;
constexpr block::Field kOldRealSize{483, 12};
constexpr std::size_t kExtensionCount = 21;
constexpr std::size_t kExtensionExtended = 504;
// Each region costs the reader memory: an archive may not make it hold more.
constexpr std::size_t kMaxRegions = kRecordLimit / 24;

// Reads up to `count` regions of 24 bytes from b, up to an empty one.
Status oldRegions(const char* b, std::size_t count, std::int64_t offset, std::vector<Region>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    const char* r = b + 24 * i;
    if (r[0] == '\0') break;
    auto start = block::getNumber(r, {0, 12});
    auto length = block::getNumber(r, {12, 12});
    if (!start || !length) return fail("tar: invalid sparse map in the header" + at(offset));
    out.push_back({*start, *length});
  }
  return {};
}

// "o,n,o,n,..." of the 0.1 form.
Status mapRegions(std::string_view map, std::int64_t offset, std::vector<Region>& out) {
  std::vector<std::int64_t> numbers;
  while (!map.empty()) {
    std::size_t comma = map.find(',');
    auto v = parseDecimal(map.substr(0, comma));
    if (!v) return fail("tar: invalid GNU.sparse.map in the extended header" + at(offset));
    numbers.push_back(*v);
    map = comma == map.npos ? std::string_view() : map.substr(comma + 1);
  }
  if (numbers.size() % 2 != 0) {
    return fail("tar: invalid GNU.sparse.map in the extended header" + at(offset));
  }
  for (std::size_t i = 0; i < numbers.size(); i += 2) out.push_back({numbers[i], numbers[i + 1]});
  return {};
}

// Regions in order, none overlapping another or reaching past the real
// size, together as long as the data stored for them.
Status checkRegions(const std::vector<Region>& regions, std::int64_t realSize, std::int64_t stored,
                    std::int64_t offset) {
  auto bad = [&] { return fail("tar: invalid sparse map" + at(offset)); };
  if (realSize < 0 || realSize > kMaxSize || regions.size() > kMaxRegions) return bad();
  std::int64_t end = 0, total = 0;
  for (const auto& r : regions) {
    if (r.offset < end || r.length < 0 || r.offset > realSize || r.length > realSize - r.offset) {
      return bad();
    }
    end = r.offset + r.length;
    total += r.length;
  }
  if (total != stored) return bad();
  return {};
}

// What the extended headers and long names before an entry leave for it.
struct Pending {
  Records local;
  std::vector<std::pair<std::string, std::string>> sparsePairs;
  std::optional<std::string> longName, longLink;
  std::int64_t bytes = 0;  // of extended records read for this entry
  bool held = false;       // records wait for an entry to apply to
};

}  // namespace

struct Reader::Impl {
  int fd;
  std::string archiveName;
  std::vector<char> buf = std::vector<char>(kBufferSize);
  std::size_t pos = 0;  // buf[pos, end) is read from the archive, not yet consumed
  std::size_t end = 0;
  std::int64_t offset = 0;  // archive offset of buf[pos]
  bool canSeek = true;
  bool archiveIsFile = false;
  // ReadAhead::headers on a regular file: reads with pread at start + offset.
  bool positional = false;
  std::size_t window = block::kSize;  // what a positional read fills
  std::size_t shortWindow = 0;        // the next fill reads this at most, when not 0
  bool extendedLast = false;          // extended headers stood before the last entry
  std::int64_t start = 0;
  std::int64_t fileSize = 0;

  std::int64_t remaining = 0;  // the current entry's unread data, as stored
  std::int64_t padding = 0;
  // A sparse entry: its data regions, the next one to read, and where in
  // the file it stands (logical, up to realSize).
  bool sparse = false;
  std::vector<Region> regions;
  std::size_t region = 0;
  std::int64_t logical = 0;
  std::int64_t realSize = 0;
  bool ended = false;
  bool complete = false;
  Records globals;

  Error readError() const { return Error{"read " + archiveName + ": " + sysText()}; }
  Result<std::size_t> fill();
  Result<std::size_t> readSome(char* out, std::size_t n);
  Result<std::size_t> readFull(char* out, std::size_t n);
  Status skip(std::int64_t n);
  Status seekForward(std::int64_t n);
  Status skipPositional(std::int64_t n);
  ssize_t rawRead(char* out, std::size_t n);
  Result<std::string> readRecord(const Header& h, std::int64_t headerOffset);
  Result<bool> trailer();
  Result<std::optional<Header>> nextEntry();
  Result<std::optional<Header>> zeroBlock(const Pending& p);
  Result<std::string> pendingRecord(const Header& h, std::int64_t headerOffset, Pending& p);
  Status headerPaxExtension(const Header& h, std::int64_t headerOffset, Pending& p);
  Status headerPaxGlobal(const Header& h, std::int64_t headerOffset, Pending& p);
  Status headerGnuLongName(const Header& h, std::int64_t headerOffset, Pending& p,
                           std::optional<std::string>& out);
  Status headerEntry(Header& h, char* b, std::int64_t headerOffset, const Pending& p);
  Status checkGlobals(std::int64_t headerOffset) const;
  Status readSparse(Header& h, char* b, const Records& local,
                    const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::int64_t headerOffset);
  Status readMapBlocks(std::vector<Region>& out, std::int64_t headerOffset);
  Result<std::size_t> readSparseData(char* buf, std::size_t n);
  Status copySparse(HoleWriter& out);
  std::vector<char> chunk;  // for copies of large entries, made when first needed
};

ssize_t Reader::Impl::rawRead(char* out, std::size_t n) {
  if (positional) return ::pread(fd, out, n, static_cast<off_t>(start + offset));
  return ::read(fd, out, n);
}

Result<std::size_t> Reader::Impl::fill() {
  pos = end = 0;
  for (;;) {
    std::size_t want = positional ? window : buf.size();
    if (shortWindow != 0) want = std::min(want, shortWindow);
    shortWindow = 0;
    ssize_t n = rawRead(buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(readError());
    end = static_cast<std::size_t>(n);
    return end;
  }
}

Result<std::size_t> Reader::Impl::readSome(char* out, std::size_t n) {
  if (pos == end && (n >= buf.size() || (positional && n >= window))) {
    for (;;) {
      ssize_t got = rawRead(out, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return unexpected(readError());
      offset += got;
      return static_cast<std::size_t>(got);
    }
  }
  if (pos == end) {
    auto r = fill();
    if (!r) return r;
  }
  std::size_t k = std::min(n, end - pos);
  std::memcpy(out, buf.data() + pos, k);
  pos += k;
  offset += static_cast<std::int64_t>(k);
  return k;
}

// Fewer than n bytes only at the end of the input.
Result<std::size_t> Reader::Impl::readFull(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = readSome(out + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Status Reader::Impl::seekForward(std::int64_t n) {
  off_t now = ::lseek(fd, static_cast<off_t>(n), SEEK_CUR);
  if (now < 0) {
    canSeek = false;
    return skip(n);
  }
  offset += n;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now > st.st_size) return fail(truncated());
  return {};
}

// Skipping past the end of the file is a truncated archive, as in
// seekForward; the file may have grown since its size was taken.
Status Reader::Impl::skipPositional(std::int64_t n) {
  offset += n;
  if (start + offset <= fileSize) return {};
  struct stat st;
  if (::fstat(fd, &st) == 0) fileSize = st.st_size;
  if (start + offset > fileSize) return fail(truncated());
  return {};
}

Status Reader::Impl::skip(std::int64_t n) {
  std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, end - pos));
  pos += k;
  offset += static_cast<std::int64_t>(k);
  n -= static_cast<std::int64_t>(k);
  if (n > 0 && positional) return skipPositional(n);
  if (n > 0 && canSeek) return seekForward(n);
  while (n > 0) {
    auto r = fill();
    if (!r) return unexpected(r.error());
    if (*r == 0) return fail(truncated());
    k = static_cast<std::size_t>(std::min<std::int64_t>(n, end));
    pos = k;
    offset += static_cast<std::int64_t>(k);
    n -= static_cast<std::int64_t>(k);
  }
  return {};
}

Result<std::string> Reader::Impl::readRecord(const Header& h, std::int64_t headerOffset) {
  if (h.size > kRecordLimit) {
    return fail("tar: extended header of " + std::to_string(h.size) + " bytes" + at(headerOffset) +
                " is larger than " + std::to_string(kRecordLimit) + " bytes");
  }
  std::string data(static_cast<std::size_t>(h.size), '\0');
  auto got = readFull(data.data(), data.size());
  if (!got) return unexpected(got.error());
  if (*got < data.size()) return fail(truncated());
  if (auto r = skip(paddingOf(h.size)); !r) return unexpected(r.error());
  return data;
}

// After one zero block: true when a second one completes the trailer, false
// when the input ends there.
Result<bool> Reader::Impl::trailer() {
  char b[block::kSize];
  std::int64_t blockOffset = offset;
  auto n = readFull(b, sizeof b);
  if (!n) return unexpected(n.error());
  if (*n == 0) return false;
  if (*n < sizeof b) return fail(truncated());
  if (!block::isZero(b))
    return fail("tar: a lone zero block stands before the header" + at(blockOffset));
  return true;
}

// Global records outlive the entry they precede, so they are bounded as a
// whole.
Status Reader::Impl::checkGlobals(std::int64_t headerOffset) const {
  std::int64_t total = 0;
  for (const auto& [key, value] : globals) total += key.size() + value.size();
  if (total <= kRecordLimit) return {};
  return fail("tar: global extended headers" + at(headerOffset) + " exceed " +
              std::to_string(kRecordLimit) + " bytes");
}

// Reads headers up to the next entry's own, each kind by its handler.
Result<std::optional<Header>> Reader::Impl::nextEntry() {
  Pending pending;
  for (;;) {
    char b[block::kSize];
    std::int64_t headerOffset = offset;
    auto n = readFull(b, sizeof b);
    if (!n) return unexpected(n.error());
    if (*n == 0 && !pending.held) {
      ended = true;
      return std::nullopt;
    }
    if (*n < sizeof b) return fail(truncated());
    if (block::isZero(b)) return zeroBlock(pending);
    if (!block::checksumMatches(b)) {
      return fail("tar: invalid header checksum" + at(headerOffset));
    }
    auto h = parseHeader(b, headerOffset);
    if (!h) return unexpected(h.error());
    if (auto r = checkSize(*h, headerOffset); !r) return unexpected(r.error());
    Status handled;
    switch (h->typeflag) {
      case 'x':
      case 'X':  // Solaris tar's extended header is the POSIX one under another name
        handled = headerPaxExtension(*h, headerOffset, pending);
        break;
      case 'g':
        handled = headerPaxGlobal(*h, headerOffset, pending);
        break;
      case 'L':
        handled = headerGnuLongName(*h, headerOffset, pending, pending.longName);
        break;
      case 'K':
        handled = headerGnuLongName(*h, headerOffset, pending, pending.longLink);
        break;
      case 'V':  // a GNU volume label names the archive, not a file
        handled = skip(h->size + paddingOf(h->size));
        break;
      default:
        if (auto r = headerEntry(*h, b, headerOffset, pending); !r) return unexpected(r.error());
        extendedLast = pending.bytes > 0;
        return std::optional<Header>(std::move(*h));
    }
    if (!handled) return unexpected(handled.error());
  }
}

// A zero block where a header was due: the end of the archive, which may
// not come between records and the entry they are for.
Result<std::optional<Header>> Reader::Impl::zeroBlock(const Pending& p) {
  auto full = trailer();
  if (!full) return unexpected(full.error());
  if (p.held) return fail(truncated());
  ended = true;
  complete = *full;
  return std::nullopt;
}

// The data of an extended header or long name, counted against the bound
// on what may stand before one entry.
Result<std::string> Reader::Impl::pendingRecord(const Header& h, std::int64_t headerOffset,
                                                Pending& p) {
  auto data = readRecord(h, headerOffset);
  if (!data) return data;
  p.bytes += h.size;
  if (p.bytes > kRecordLimit) {
    return fail("tar: extended headers before the entry" + at(headerOffset) + " exceed " +
                std::to_string(kRecordLimit) + " bytes");
  }
  return data;
}

// A pax extended header: records for the next entry alone.
Status Reader::Impl::headerPaxExtension(const Header& h, std::int64_t headerOffset, Pending& p) {
  auto data = pendingRecord(h, headerOffset, p);
  if (!data) return unexpected(data.error());
  p.held = true;
  return parseRecords(*data, headerOffset, p.local, &p.sparsePairs);
}

// A pax global header: records for every entry after it, an empty value
// taking its keyword back.
Status Reader::Impl::headerPaxGlobal(const Header& h, std::int64_t headerOffset, Pending& p) {
  auto data = pendingRecord(h, headerOffset, p);
  if (!data) return unexpected(data.error());
  Records records;
  if (auto r = parseRecords(*data, headerOffset, records); !r) return r;
  for (auto& [key, value] : records) {
    if (value.empty()) {
      globals.erase(key);
    } else {
      globals[key] = value;
    }
  }
  return checkGlobals(headerOffset);
}

// A GNU long name ('L') or long link target ('K') for the next entry: its
// data up to the first NUL.
Status Reader::Impl::headerGnuLongName(const Header& h, std::int64_t headerOffset, Pending& p,
                                       std::optional<std::string>& out) {
  auto data = pendingRecord(h, headerOffset, p);
  if (!data) return unexpected(data.error());
  p.held = true;
  out = data->substr(0, data->find('\0'));
  return {};
}

// The entry's own header: what stood before it applied (global records,
// then long names, then its own records), the bounds of its data, and for
// a sparse entry its map.
Status Reader::Impl::headerEntry(Header& h, char* b, std::int64_t headerOffset, const Pending& p) {
  if (carriesNoData(h.typeflag)) h.size = 0;
  if (auto r = applyRecords(globals, headerOffset, h); !r) return r;
  if (p.longName) h.name = *p.longName;
  if (p.longLink) h.linkname = *p.longLink;
  if (auto r = applyRecords(p.local, headerOffset, h); !r) return r;
  if (auto r = checkSize(h, headerOffset); !r) return r;
  remaining = h.size;
  padding = paddingOf(h.size);
  sparse = false;
  regions.clear();
  region = 0;
  logical = 0;
  if (h.typeflag == 'S' || p.local.contains("GNU.sparse.major") ||
      p.local.contains("GNU.sparse.map") || !p.sparsePairs.empty()) {
    return readSparse(h, b, p.local, p.sparsePairs, headerOffset);
  }
  return {};
}

// Turns the entry into the file it stands for: its regions, its real size,
// and, for the pax forms, its real name.
Status Reader::Impl::readSparse(Header& h, char* b, const Records& local,
                                const std::vector<std::pair<std::string, std::string>>& pairs,
                                std::int64_t headerOffset) {
  std::vector<Region> found;
  auto bad = [&] { return fail("tar: invalid sparse map" + at(headerOffset)); };
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = local.find(key);
    if (it == local.end()) return std::nullopt;
    return parseDecimal(it->second);
  };
  std::optional<std::int64_t> real;
  if (h.typeflag == 'S') {
    if (auto r = oldRegions(b + kOldSparseRegions, kOldSparseCount, headerOffset, found); !r) {
      return r;
    }
    for (bool more = b[kOldSparseExtended] != '\0'; more;) {
      char e[block::kSize];
      auto n = readFull(e, sizeof e);
      if (!n) return unexpected(n.error());
      if (*n < sizeof e) return fail(truncated());
      if (found.size() > kMaxRegions) return bad();
      if (auto r = oldRegions(e, kExtensionCount, headerOffset, found); !r) return r;
      more = e[kExtensionExtended] != '\0';
    }
    real = block::getNumber(b, kOldRealSize);
    h.typeflag = kRegular;
  } else if (local.contains("GNU.sparse.major")) {
    if (local.at("GNU.sparse.major") != "1" || !local.contains("GNU.sparse.minor") ||
        local.at("GNU.sparse.minor") != "0") {
      return fail("tar: unknown GNU sparse format " + local.at("GNU.sparse.major") +
                  at(headerOffset));
    }
    if (auto r = readMapBlocks(found, headerOffset); !r) return r;
    real = number("GNU.sparse.realsize");
  } else if (local.contains("GNU.sparse.map")) {
    if (auto r = mapRegions(local.at("GNU.sparse.map"), headerOffset, found); !r) return r;
    real = number("GNU.sparse.size");
  } else {
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      if (i + 1 >= pairs.size() || pairs[i].first != "GNU.sparse.offset" ||
          pairs[i + 1].first != "GNU.sparse.numbytes") {
        return bad();
      }
      auto regionStart = parseDecimal(pairs[i].second);
      auto length = parseDecimal(pairs[i + 1].second);
      if (!regionStart || !length) return bad();
      found.push_back({*regionStart, *length});
    }
    real = number("GNU.sparse.size");
  }
  if (!real) return bad();
  if (auto it = local.find("GNU.sparse.name"); it != local.end() && !it->second.empty()) {
    h.name = it->second;
  }
  if (auto r = checkRegions(found, *real, remaining, headerOffset); !r) return r;
  sparse = true;
  regions = std::move(found);
  realSize = *real;
  h.size = *real;
  return {};
}

// The 1.0 form's map at the start of the data: a count and as many
// offset/length pairs, a decimal number a line, padded to whole blocks.
Status Reader::Impl::readMapBlocks(std::vector<Region>& out, std::int64_t headerOffset) {
  auto bad = [&] { return fail("tar: invalid sparse map" + at(headerOffset)); };
  std::string text;
  std::size_t seen = 0;
  std::optional<std::int64_t> count;
  std::vector<std::int64_t> numbers;
  while (!count || numbers.size() < 2 * static_cast<std::size_t>(*count)) {
    if (remaining < static_cast<std::int64_t>(block::kSize)) return bad();
    char blk[block::kSize];
    auto n = readFull(blk, sizeof blk);
    if (!n) return unexpected(n.error());
    if (*n < sizeof blk) return fail(truncated());
    remaining -= static_cast<std::int64_t>(block::kSize);
    text.append(blk, sizeof blk);
    if (static_cast<std::int64_t>(text.size()) > kRecordLimit) return bad();
    for (std::size_t nl; (nl = text.find('\n', seen)) != std::string::npos;) {
      auto v = parseDecimal(std::string_view(text).substr(seen, nl - seen));
      seen = nl + 1;
      if (!v) return bad();
      if (!count) {
        if (*v > static_cast<std::int64_t>(kMaxRegions)) return bad();
        count = *v;
      } else {
        numbers.push_back(*v);
      }
      if (numbers.size() == 2 * static_cast<std::size_t>(*count)) break;
    }
  }
  for (std::size_t i = 0; i < numbers.size(); i += 2) out.push_back({numbers[i], numbers[i + 1]});
  return {};
}

Result<std::size_t> Reader::Impl::readSparseData(char* out, std::size_t n) {
  while (region < regions.size() && logical >= regions[region].offset + regions[region].length) {
    ++region;
  }
  if (logical >= realSize || n == 0) return 0;
  if (region < regions.size() && logical >= regions[region].offset) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(regions[region].offset + regions[region].length - logical, n));
    auto got = readSome(out, want);
    if (!got) return got;
    if (*got == 0) return fail(truncated());
    remaining -= static_cast<std::int64_t>(*got);
    logical += static_cast<std::int64_t>(*got);
    return got;
  }
  std::int64_t next = region < regions.size() ? regions[region].offset : realSize;
  auto k = static_cast<std::size_t>(std::min<std::int64_t>(next - logical, n));
  std::memset(out, 0, k);
  logical += static_cast<std::int64_t>(k);
  return k;
}

// The map's holes are skipped, never read.
Status Reader::Impl::copySparse(HoleWriter& out) {
  chunk.resize(kChunkSize);
  while (logical < realSize) {
    while (region < regions.size() && logical >= regions[region].offset + regions[region].length) {
      ++region;
    }
    if (region == regions.size() || logical < regions[region].offset) {
      std::int64_t next = region < regions.size() ? regions[region].offset : realSize;
      if (auto r = out.skip(next - logical); !r) return r;
      logical = next;
      continue;
    }
    auto n = readSparseData(chunk.data(), chunk.size());
    if (!n) return unexpected(n.error());
    if (auto r = out.write(chunk.data(), *n); !r) return r;
  }
  return {};
}

Reader::Reader(int fd, std::string archiveName, ReadAhead readAhead)
    : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.fd = fd;
  d.archiveName = std::move(archiveName);
  struct stat st;
  d.archiveIsFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (readAhead != ReadAhead::data && d.archiveIsFile) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
      d.positional = true;
      if (readAhead == ReadAhead::window) d.window = 32 * 1024;
      d.start = at;
      d.fileSize = st.st_size;
    }
  }
}

Reader::~Reader() = default;

Result<std::optional<Header>> Reader::next() {
  auto& d = *impl_;
  if (d.ended) return std::nullopt;
  const std::int64_t skipped = d.remaining + d.padding;
  if (auto r = d.skip(skipped); !r) return unexpected(r.error());
  d.shortWindow = 0;
  if (d.positional && skipped >= kShortWindowAfter && d.pos == d.end) {
    d.shortWindow = d.extendedLast ? kShortWindowExtended : kShortWindow;
  }
  d.remaining = d.padding = 0;
  return d.nextEntry();
}

Result<std::size_t> Reader::read(char* buf, std::size_t n) {
  auto& d = *impl_;
  if (d.sparse) return d.readSparseData(buf, n);
  if (d.remaining == 0 || n == 0) return 0;
  auto want = static_cast<std::size_t>(std::min<std::int64_t>(d.remaining, n));
  auto got = d.readSome(buf, want);
  if (!got) return got;
  if (*got == 0) return fail(truncated());
  d.remaining -= static_cast<std::int64_t>(*got);
  return got;
}

// Whole blocks of zeros become holes, so that a file that had them takes
// no more room than it did: every byte goes through a buffer to be looked
// at, large entries through one of their own.
Status Reader::copyTo(int outFd, std::string_view outPath) {
  auto& d = *impl_;
  HoleWriter out(outFd, outPath);
  if (d.sparse) {
    if (auto r = d.copySparse(out); !r) return r;
    return out.finish();
  }
  auto drain = [&]() -> Status {
    auto k = static_cast<std::size_t>(
        std::min<std::int64_t>(d.remaining, static_cast<std::int64_t>(d.end - d.pos)));
    if (auto r = out.write(d.buf.data() + d.pos, k); !r) return r;
    d.pos += k;
    d.offset += static_cast<std::int64_t>(k);
    d.remaining -= static_cast<std::int64_t>(k);
    return {};
  };
  if (auto r = drain(); !r) return r;
  while (d.remaining >= kLargeEntry) {
    d.chunk.resize(kChunkSize);
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(d.remaining, static_cast<std::int64_t>(d.chunk.size())));
    auto n = d.readSome(d.chunk.data(), want);
    if (!n) return unexpected(n.error());
    if (*n == 0) return fail(truncated());
    d.remaining -= static_cast<std::int64_t>(*n);
    if (auto r = out.write(d.chunk.data(), *n); !r) return r;
  }
  while (d.remaining > 0) {
    auto n = d.fill();
    if (!n) return unexpected(n.error());
    if (*n == 0) return fail(truncated());
    if (auto r = drain(); !r) return r;
  }
  return out.finish();
}

bool Reader::complete() const { return impl_->complete; }

std::int64_t Reader::dataOffset() const {
  const auto& d = *impl_;
  return d.positional && !d.sparse ? d.start + d.offset : -1;
}

Status copyData(int archiveFd, std::string_view archiveName, std::int64_t offset, std::int64_t size,
                int outFd, std::string_view outPath) {
  // As copyTo: every byte through a buffer, whole blocks of zeros as holes.
  HoleWriter out(outFd, outPath);
  // One buffer per thread and many threads at once: each stays small.
  static thread_local std::vector<char> buf;
  buf.resize(size >= kLargeEntry ? kParallelChunkSize : kBufferSize);
  auto in = static_cast<off_t>(offset);
  while (size > 0) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(buf.size())));
    ssize_t n = ::pread(archiveFd, buf.data(), want, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + std::string(archiveName) + ": " + sysText());
    if (n == 0) return fail(truncated());
    in += n;
    size -= n;
    if (size == 0) return out.finishWith(buf.data(), static_cast<std::size_t>(n));
    if (auto r = out.write(buf.data(), static_cast<std::size_t>(n)); !r) return r;
  }
  return out.finish();
}

}  // namespace berthstow::tar
