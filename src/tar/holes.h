// Holes on both sides of an archive: a file whose data holds whole blocks
// of zeros is written with holes there, and a file with holes is read
// extent by extent, its holes never read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace berthstow::tar {

// Writes a file from its current position on, leaving every block-aligned
// block of zeros as a hole: the file must hold nothing from that position
// on (just created or truncated). Anything but a regular file gets every
// byte written.
class HoleWriter {
 public:
  static constexpr std::size_t kBlock = 4096;

  HoleWriter(int fd, std::string_view path);
  Status write(const char* p, std::size_t n);
  // n bytes of zeros.
  Status skip(std::int64_t n);
  // Gives the file its whole length (a hole may end it) and leaves its
  // position at the end, as plain writes would.
  Status finish();
  // write(p, n) and then finish(), where the data's last run and the partial
  // block after it take one write instead of two.
  Status finishWith(const char* p, std::size_t n);

 private:
  Status writeAt(const char* p, std::size_t n);
  // Whole blocks from p up to n; the last run of data goes on to `end`.
  Status blocks(const char* p, std::size_t n, std::size_t end);

  int fd_;
  std::string path_;
  bool canHole();

  std::optional<bool> holes_;  // a regular file, where holes can be left
  std::int64_t hole_ = 0;      // zeros taken since the last data, not yet seeked over
  std::vector<char> partial_;  // an unfinished block, whose start is block-aligned
};

// True when the file has fewer blocks than its length takes, so that it
// has holes worth seeking over.
bool hasHoles(int fd);

}  // namespace berthstow::tar
