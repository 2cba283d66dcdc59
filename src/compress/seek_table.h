// The seek table that follows a zstd stream cut into independent frames: a
// skippable frame holding, for each frame, its compressed and decompressed
// sizes and the low 32 bits of its content checksum, so that a reader can
// find any frame by position and decode frames in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace berthstow::compress {

struct SeekEntry {
  std::uint32_t compressedSize = 0;
  std::uint32_t decompressedSize = 0;
  std::uint32_t checksum = 0;
};

struct SeekTable {
  std::vector<SeekEntry> entries;
  bool checksums = true;
};

// The magic numbers of the table's skippable frame and of its footer.
inline constexpr std::uint32_t kSeekTableFrameMagic = 0x184D2A5E;
inline constexpr std::uint32_t kSeekableMagic = 0x8F92EAB1;

// The whole skippable frame, in the byte order the format fixes (little
// endian).
std::string encodeSeekTable(const SeekTable& table);

// The bytes the table takes at the end of a stream whose last bytes are
// `tail` (the footer at least, 9 bytes): 0 when the tail holds no table.
std::uint64_t seekTableSize(std::string_view tail);

// Reads the table from the last `frame.size()` bytes of a stream of
// `streamSize` bytes (as seekTableSize gave), checking that the frames it
// lists fill the stream before it exactly.
Result<SeekTable> parseSeekTable(std::string_view frame, std::uint64_t streamSize);

// The table at the end of the file open at fd, read by position.
Result<SeekTable> readSeekTable(int fd, const std::string& name);

}  // namespace berthstow::compress
