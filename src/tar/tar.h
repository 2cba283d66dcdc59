// A streaming tar writer and reader: POSIX ustar headers, pax extended
// headers where a value does not fit, GNU form where neither does. Knows
// nothing of containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace berthstow::tar {

inline constexpr char kRegular = '0';
inline constexpr char kHardLink = '1';
inline constexpr char kSymlink = '2';
inline constexpr char kCharDevice = '3';
inline constexpr char kBlockDevice = '4';
inline constexpr char kDirectory = '5';
inline constexpr char kFifo = '6';
inline constexpr char kOldRegular = '\0';

struct Header {
  std::string name;          // as stored: a reader keeps a trailing "/"
  char typeflag = kRegular;  // as stored: a reader reports kOldRegular unchanged
  std::int64_t mode = 0;     // permission and set-id/sticky bits, no file-type bits
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970
  std::string linkname;
  std::int64_t devmajor = 0;
  std::int64_t devminor = 0;
  // Extended attributes by name, their values as raw bytes, and POSIX ACLs
  // in their text form (empty: none), in the pax records that GNU tar and
  // bsdtar share: SCHILY.xattr.<name>, SCHILY.acl.access, SCHILY.acl.default.
  std::map<std::string, std::string> xattrs;
  std::string aclAccess;
  std::string aclDefault;
};

// How a source's data met the size recorded in its entry's header.
enum class Fit { whole, grew, shrank };

// Where a writer's bytes go when they do not go straight to a descriptor
// (a compressor, for one).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::string_view data) = 0;
};

// Writes an archive to a file descriptor it does not own, through an output
// buffer of bounded size. archiveName names the archive in write errors.
class Writer {
 public:
  explicit Writer(int fd, std::string archiveName = "archive");
  // Writes through sink, whose errors come back unchanged.
  Writer(Sink& sink, std::string archiveName);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Fails when the previous entry's data was short.
  Status writeHeader(const Header& h);
  // Data of the current entry; refuses bytes beyond the header's size.
  Status write(std::string_view data);
  // Copies the current entry's data from srcFd (positioned at its start)
  // until srcFd's end; fails if srcFd holds more bytes than the header's
  // size. srcPath names srcFd in read errors.
  Status copyFrom(int srcFd, std::string_view srcPath);
  // copyFrom for a source that may change while it is read: the entry gets
  // exactly the header's size, the source's first bytes where it grew and
  // its bytes followed by zero bytes where it shrank.
  Result<Fit> copyFitted(int srcFd, std::string_view srcPath);
  // copyFitted for a source already read: data holds what it gave up to its
  // end, or one byte more than the entry still takes.
  Result<Fit> writeFitted(std::string_view data);
  // Checks that the last entry is complete, pads it, writes the two zero
  // blocks and flushes.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a reader reads ahead. `data` fills a large buffer from the
// descriptor's position, for a pass that copies most entries' data.
// `headers` reads a regular file block by block at explicit offsets, leaving
// the descriptor's position alone, and skips data without reading it, for a
// pass that looks at few entries' data (other descriptors read as `data`).
// `window` reads as `headers` but a window of 32 KiB at a time, so that the
// headers of small entries come several to a read, for a pass that skips
// the data of an archive of small files.
enum class ReadAhead { data, headers, window };

// Reads an archive from a file descriptor it does not own. Skipped data is
// skipped by seeking when the descriptor can seek. archiveName names the
// archive in read errors.
class Reader {
 public:
  explicit Reader(int fd, std::string archiveName = "archive",
                  ReadAhead readAhead = ReadAhead::data);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry's header, extended and long-name records already applied;
  // std::nullopt at the end of the archive (a zero block, or the end of the
  // file exactly at an entry boundary: see complete()). A sparse entry, in
  // any of GNU tar's forms, comes as the regular file it stands for (its
  // real name and size; read() gives zeros for its holes, copyTo() leaves
  // them as holes in a regular file). Links, directories, devices and FIFOs
  // have no data whatever their size field says; volume labels are skipped.
  Result<std::optional<Header>> next();
  // Reads up to n bytes of the current entry's data; 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Copies the rest of the current entry's data to outFd. outPath names
  // outFd in write errors.
  Status copyTo(int outFd, std::string_view outPath);
  // True once next() has returned std::nullopt after a proper trailer of two
  // zero blocks.
  bool complete() const;
  // Where the current entry's data starts in the file, for a reader that
  // reads a regular file by ReadAhead::headers or window; -1 for other
  // readers and for a sparse entry, whose data lies in pieces. The data is
  // the header's size in bytes from there (see copyData).
  std::int64_t dataOffset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Copies size bytes of entry data found at offset in a regular-file archive
// to outFd, failing as Reader::copyTo does (a short archive is "unexpected
// end of archive"). Reads by position only, so that several threads may
// copy from one descriptor at once.
Status copyData(int archiveFd, std::string_view archiveName, std::int64_t offset, std::int64_t size,
                int outFd, std::string_view outPath);

}  // namespace berthstow::tar
