/*
 * Converts between C++ values and the fixed-width fields of one header block, held in a buffer the
 * caller owns. Text and numbers are put first and seal comes last, because the checksum covers the
 * other fields. On the way back, a header is tested with isZero and checksumMatches before getText
 * and getNumber decode it. No state is kept between calls.
 */
#include "tar/block.h"

#include <algorithm>
#include <cstring>

namespace berthstow::tar::block {

void putText(char* b, Field f, std::string_view text) {
  // Text that fills the field leaves no NUL; getText bounds its scan for that case.
  std::memcpy(b + f.offset, text.data(), std::min(text.size(), f.length));
}

void putOctal(char* b, Field f, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  // Fills from the last digit back, three bits at a time: 420 in an 8-byte field becomes
  // "0000644".
  for (std::size_t i = f.length - 1; i-- > 0;) {
    b[f.offset + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  b[f.offset + f.length - 1] = '\0';
}

bool putNumber(char* b, Field f, std::int64_t value) {
  if (value >= 0 && value <= maxOctal(f)) {
    putOctal(b, f, value);
    return true;
  }
  // Base-256: the bytes after the first carry the value; the first is 0x80
  // for a positive value and 0xff (sign extension) for a negative one.
  std::size_t payload = std::min<std::size_t>(f.length - 1, 8);
  // Eight payload bytes hold any int64, and shifting by 64 would be undefined. An 8-byte field has
  // seven, so its limit is 2^56.
  if (payload < 8) {
    std::int64_t limit = std::int64_t{1} << (8 * payload);
    if (value >= limit || value < -limit) return false;
  }
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = f.length; i-- > 1;) {
    b[f.offset + i] = static_cast<char>(v & 0xff);
    // Shifting in ones keeps the sign when a 12-byte field takes more bytes than v has.
    v = value < 0 ? (v >> 8) | (std::uint64_t{0xff} << 56) : v >> 8;
  }
  b[f.offset] = static_cast<char>(value < 0 ? 0xff : 0x80);
  return true;
}

namespace {

// The checksum field counts as eight spaces. Summing the whole block first
// keeps the loop free of branches. Some writers summed the bytes as signed
// chars: Byte says which.
template <typename Byte>
std::int64_t checksumOf(const char* b) {
  const auto* p = reinterpret_cast<const Byte*>(b);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kSize; ++i) sum += p[i];
  for (std::size_t i = 0; i < kChecksum.length; ++i) sum -= p[kChecksum.offset + i];
  return sum + ' ' * static_cast<std::int64_t>(kChecksum.length);
}

std::optional<std::int64_t> getBase256(const unsigned char* p, std::size_t n) {
  // Negative values are gathered inverted, so one overflow test serves both signs: all 0xff bytes
  // give 0, and ~0 is -1.
  unsigned char inv = (p[0] & 0x40) ? 0xff : 0x00;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = p[i] ^ inv;
    if (i == 0) c &= 0x7f;
    if (v >> 56) return std::nullopt;
    v = (v << 8) | c;
  }
  if (v >> 63) return std::nullopt;
  auto s = static_cast<std::int64_t>(v);
  return inv ? ~s : s;
}

std::optional<std::int64_t> getOctal(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  // A field of only spaces or NULs has no digits and reads as 0.
  std::int64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (p[i] - '0');
  }
  for (; i < n; ++i) {
    if (p[i] != '\0' && p[i] != ' ') return std::nullopt;
  }
  return v;
}

}  // namespace

void seal(char* b) {
  // At most 504 * 255 + 256 = 128776, below 8^6 = 262144, so six digits suffice.
  std::int64_t sum = checksumOf<unsigned char>(b);
  for (int i = 5; i >= 0; --i) {
    b[kChecksum.offset + i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  b[kChecksum.offset + 6] = '\0';
  b[kChecksum.offset + 7] = ' ';
}

std::string getText(const char* b, Field f) {
  const char* p = b + f.offset;
  return std::string(p, strnlen(p, f.length));
}

std::optional<std::int64_t> getNumber(const char* b, Field f) {
  const auto* p = reinterpret_cast<const unsigned char*>(b + f.offset);
  if (p[0] & 0x80) return getBase256(p, f.length);
  return getOctal(b + f.offset, f.length);
}

bool checksumMatches(const char* b) {
  auto stored = getOctal(b + kChecksum.offset, kChecksum.length);
  return stored &&
         (*stored == checksumOf<unsigned char>(b) || *stored == checksumOf<signed char>(b));
}

bool isZero(const char* b) {
  return std::all_of(b, b + kSize, [](char c) { return c == '\0'; });
}

}  // namespace berthstow::tar::block
