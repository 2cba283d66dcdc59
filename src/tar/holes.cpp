#include "tar/holes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace berthstow::tar {
namespace {

bool allZero(const char* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

HoleWriter::HoleWriter(int fd, std::string_view path) : fd_(fd), path_(path) {}

// Asked at the first block of zeros: most files have none.
bool HoleWriter::canHole() {
  if (!holes_) {
    struct stat st;
    holes_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  return *holes_;
}

// Data goes at the file's position, after the hole that comes before it.
Status HoleWriter::writeAt(const char* p, std::size_t n) {
  if (hole_ > 0) {
    if (::lseek(fd_, static_cast<off_t>(hole_), SEEK_CUR) < 0) {
      return fail("seek " + path_ + ": " + std::strerror(errno));
    }
    hole_ = 0;
  }
  if (int err = writeFully(fd_, std::string_view(p, n)); err != 0) {
    return fail("write " + path_ + ": " + std::strerror(err));
  }
  return {};
}

// Whole blocks at a block boundary: runs of data in one write each, zeros
// not at all.
Status HoleWriter::blocks(const char* p, std::size_t n, std::size_t end) {
  std::size_t run = 0;  // the data run so far, from p
  for (std::size_t i = 0; i < n; i += kBlock) {
    if (!allZero(p + i, kBlock) || !canHole()) continue;
    if (i > run) {
      if (auto r = writeAt(p + run, i - run); !r) return r;
    }
    hole_ += static_cast<std::int64_t>(kBlock);
    run = i + kBlock;
  }
  if (end > run) return writeAt(p + run, end - run);
  return {};
}

Status HoleWriter::write(const char* p, std::size_t n) {
  while (n > 0) {
    if (partial_.empty() && n >= kBlock) {
      std::size_t whole = n / kBlock * kBlock;
      if (auto r = blocks(p, whole, whole); !r) return r;
      p += whole;
      n -= whole;
      continue;
    }
    std::size_t k = std::min(n, kBlock - partial_.size());
    partial_.insert(partial_.end(), p, p + k);
    p += k;
    n -= k;
    if (partial_.size() == kBlock) {
      if (auto r = blocks(partial_.data(), kBlock, kBlock); !r) return r;
      partial_.clear();
    }
  }
  return {};
}

Status HoleWriter::finishWith(const char* p, std::size_t n) {
  const std::size_t whole = n / kBlock * kBlock;
  // Most files end in a partial block of data: it follows the run before it.
  if (partial_.empty() && whole < n && !(allZero(p + whole, n - whole) && canHole())) {
    if (auto r = blocks(p, whole, n); !r) return r;
  } else if (auto r = write(p, n); !r) {
    return r;
  }
  return finish();
}

Status HoleWriter::skip(std::int64_t n) {
  static const char zeros[kBlock] = {};
  if (canHole()) {
    // Up to a block boundary through the unfinished block, then whole
    // blocks without a write.
    std::size_t fill = partial_.empty() ? 0 : kBlock - partial_.size();
    auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(fill)));
    if (auto r = write(zeros, k); !r) return r;
    n -= static_cast<std::int64_t>(k);
    std::int64_t whole = n / static_cast<std::int64_t>(kBlock) * static_cast<std::int64_t>(kBlock);
    hole_ += whole;
    n -= whole;
  }
  while (n > 0) {
    auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, kBlock));
    if (auto r = write(zeros, k); !r) return r;
    n -= static_cast<std::int64_t>(k);
  }
  return {};
}

Status HoleWriter::finish() {
  if (!partial_.empty()) {
    if (allZero(partial_.data(), partial_.size()) && canHole()) {
      hole_ += static_cast<std::int64_t>(partial_.size());
    } else if (auto r = writeAt(partial_.data(), partial_.size()); !r) {
      return r;
    }
    partial_.clear();
  }
  if (hole_ == 0) return {};
  off_t end = ::lseek(fd_, static_cast<off_t>(hole_), SEEK_CUR);
  if (end < 0) return fail("seek " + path_ + ": " + std::strerror(errno));
  hole_ = 0;
  if (::ftruncate(fd_, end) != 0) return fail("truncate " + path_ + ": " + std::strerror(errno));
  return {};
}

bool hasHoles(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
}

}  // namespace berthstow::tar
