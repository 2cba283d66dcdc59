// A compressing writer that cuts its input into blocks of a few MiB and
// compresses them on a pool of threads, each block an independent zstd
// frame (with its content checksum) or gzip member, written in input order
// to a descriptor; a zstd stream ends with a seek table. Any zstd or gzip
// reader reads the result; ours can also find and decode frames apart.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::compress {

enum class Method { zstd, gzip };

struct Settings {
  Method method = Method::zstd;
  // zstd: 1 to 19; gzip: 1 to 9.
  int level = 3;
  // Threads that compress; at least one.
  unsigned threads = 1;
  // Input bytes per frame or member.
  std::size_t blockSize = 2 << 20;
};

// "zstd", "zstd:LEVEL", "gzip" or "gzip:LEVEL"; the default levels are 3
// and 6. `threads` is left at one.
Result<Settings> parseSettings(std::string_view text);

// The file name ending a method adds: ".zst" or ".gz".
std::string_view fileSuffix(Method method);

class Writer {
 public:
  // Starts the pool; errors name `name`.
  static Result<std::unique_ptr<Writer>> create(int fd, std::string name, const Settings& settings);
  virtual ~Writer() = default;

  // Takes the bytes; the first failure (of a compression or a write) comes
  // back here or from finish(), and every later call returns it again.
  virtual Status write(std::string_view data) = 0;
  // Compresses what is left, writes every block and, for zstd, the seek
  // table. The descriptor is neither synced nor closed.
  virtual Status finish() = 0;
  // Bytes written to the descriptor so far.
  virtual std::uint64_t written() const = 0;
};

}  // namespace berthstow::compress
