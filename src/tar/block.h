// The 512-byte header block: field positions and the encoding of its numbers
// and checksum, shared by the writer and the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace berthstow::tar::block {

inline constexpr std::size_t kSize = 512;

struct Field {
  std::size_t offset;
  std::size_t length;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kFileSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 8};  // magic and version together
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
inline constexpr Field kPrefix{345, 155};

inline constexpr std::string_view kUstarMagic{
    "ustar\0"
    "00",
    8};
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};

// The largest value a field holds in octal: all but one of its bytes are
// digits, the last is the terminating NUL.
constexpr std::int64_t maxOctal(Field f) { return (std::int64_t{1} << (3 * (f.length - 1))) - 1; }

// Copies text into the field, cut to its length; the rest stays zero.
void putText(char* b, Field f, std::string_view text);
// Zero-padded octal with a terminating NUL; the value must fit.
void putOctal(char* b, Field f, std::int64_t value);
// Octal when it fits, else base-256 (the high bit of the first byte set,
// two's complement big-endian). False when neither holds the value.
bool putNumber(char* b, Field f, std::int64_t value);
// Computes and stores the checksum: six octal digits, NUL, space.
void seal(char* b);

// The field's text up to its first NUL.
std::string getText(const char* b, Field f);
// An octal or base-256 number; nullopt when the field holds neither.
std::optional<std::int64_t> getNumber(const char* b, Field f);
// True when the stored checksum matches the unsigned or the signed sum.
bool checksumMatches(const char* b);
bool isZero(const char* b);

}  // namespace berthstow::tar::block
