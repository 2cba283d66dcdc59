/*
 * Writes and reads the index of a zstd stream's frames. The table closes the stream as a skippable
 * frame: a header, the entries, and a footer with their number and kind. Reading therefore works
 * backwards: seekTableSize() derives the size of the table from the footer, then parseSeekTable()
 * checks the whole frame against that footer and against the length of the stream. readSeekTable()
 * does both on a file.
 */
#include "compress/seek_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace berthstow::compress {

namespace {

// Number of entries at 0, descriptor at 4, magic number at 5.
constexpr std::size_t kFooterSize = 9;
constexpr std::size_t kFrameHeaderSize = 8;
// Bit 7 of the descriptor: entries carry a checksum; bits 2 to 6 are
// reserved and must be zero.
constexpr std::uint8_t kChecksumFlag = 0x80;
constexpr std::uint8_t kReservedBits = 0x7C;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::size_t entrySize(bool checksums) { return checksums ? 12 : 8; }

}  // namespace

std::string encodeSeekTable(const SeekTable& table) {
  // The size field counts what follows the header: 2 entries with checksums give 2 * 12 + 9 = 33,
  // in a frame of 41 bytes.
  const std::size_t body = table.entries.size() * entrySize(table.checksums) + kFooterSize;
  std::string out;
  out.reserve(kFrameHeaderSize + body);
  put32(out, kSeekTableFrameMagic);
  put32(out, static_cast<std::uint32_t>(body));
  for (const SeekEntry& e : table.entries) {
    put32(out, e.compressedSize);
    put32(out, e.decompressedSize);
    if (table.checksums) put32(out, e.checksum);
  }
  put32(out, static_cast<std::uint32_t>(table.entries.size()));
  out.push_back(static_cast<char>(table.checksums ? kChecksumFlag : 0));
  put32(out, kSeekableMagic);
  return out;
}

std::uint64_t seekTableSize(std::string_view tail) {
  if (tail.size() < kFooterSize) return 0;
  const std::size_t footer = tail.size() - kFooterSize;
  if (get32(tail, footer + 5) != kSeekableMagic) return 0;
  const auto descriptor = static_cast<std::uint8_t>(tail[footer + 4]);
  const std::uint64_t frames = get32(tail, footer);
  // Computed in 64 bits, so even 2^32 - 1 entries of 12 bytes do not overflow. A table takes at
  // least 17 bytes, which leaves 0 free to mean none.
  return kFrameHeaderSize + frames * entrySize(descriptor & kChecksumFlag) + kFooterSize;
}

Result<SeekTable> parseSeekTable(std::string_view frame, std::uint64_t streamSize) {
  // The second test keeps streamSize - frame.size() from wrapping around further down.
  if (frame.size() < kFrameHeaderSize + kFooterSize || frame.size() > streamSize) {
    return fail("seek table: too short");
  }
  const std::size_t footer = frame.size() - kFooterSize;
  if (get32(frame, footer + 5) != kSeekableMagic) return fail("seek table: no seekable magic");
  const auto descriptor = static_cast<std::uint8_t>(frame[footer + 4]);
  if (descriptor & kReservedBits) return fail("seek table: reserved bits set in its descriptor");
  SeekTable table;
  table.checksums = (descriptor & kChecksumFlag) != 0;
  const std::uint64_t frames = get32(frame, footer);
  const std::size_t size = entrySize(table.checksums);
  // Must precede reserve(): it ties the number in the footer to the bytes really present. It also
  // makes the loop over the entries stop exactly at the footer.
  if (kFrameHeaderSize + frames * size + kFooterSize != frame.size()) {
    return fail("seek table: its size does not match its number of frames");
  }
  if (get32(frame, 0) != kSeekTableFrameMagic) return fail("seek table: no skippable frame magic");
  if (get32(frame, 4) != frame.size() - kFrameHeaderSize) {
    return fail("seek table: its frame size does not match its number of frames");
  }
  std::uint64_t covered = 0;
  table.entries.reserve(static_cast<std::size_t>(frames));
  for (std::size_t at = kFrameHeaderSize; at < footer; at += size) {
    SeekEntry e;
    e.compressedSize = get32(frame, at);
    e.decompressedSize = get32(frame, at + 4);
    if (table.checksums) e.checksum = get32(frame, at + 8);
    covered += e.compressedSize;
    table.entries.push_back(e);
  }
  // In a stream of 1041 bytes with a table of 41, the compressed sizes must add up to 1000.
  if (covered != streamSize - frame.size()) {
    return fail("seek table: its frames cover " + std::to_string(covered) + " bytes of " +
                std::to_string(streamSize - frame.size()));
  }
  return table;
}

Result<SeekTable> readSeekTable(int fd, const std::string& name) {
  // Fills the whole of buf, whose size says how much to read. pread() may give less than asked,
  // hence the loop, and leaves the position of fd unchanged.
  auto preadAll = [&](std::string& buf, std::uint64_t offset) -> Status {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error{"read " + name + ": " + std::strerror(errno), errno});
      if (n == 0) return fail(name + ": ends before its seek table");
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    return fail(Error{"fstat " + name + ": " + std::strerror(errno), errno});
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  if (fileSize < kFooterSize) return fail(name + ": holds no seek table");
  std::string footer(kFooterSize, '\0');
  // The footer is read on its own, since the size of the table is unknown until then.
  if (auto st = preadAll(footer, fileSize - kFooterSize); !st) return unexpected(st.error());
  const std::uint64_t size = seekTableSize(footer);
  if (size == 0) return fail(name + ": holds no seek table");
  // Must come before the allocation and before fileSize - size, which would wrap around.
  if (size > fileSize) return fail(name + ": seek table: larger than the file");
  std::string frame(static_cast<std::size_t>(size), '\0');
  if (auto st = preadAll(frame, fileSize - size); !st) return unexpected(st.error());
  auto table = parseSeekTable(frame, fileSize);
  // parseSeekTable() knows no file name, so it is added here.
  if (!table) return fail(name + ": " + table.error().message);
  return table;
}

}  // namespace berthstow::compress
