/*
 * Assembles tar archives in memory as strings that tests can join. Each member becomes a 512-byte
 * header, sealed with its checksum, then data padded to a whole block; patchHeader can alter a
 * header afterwards. Claimed sizes aren't checked against the data.
 */
#include "support/tar_builder.h"

#include <cstdio>
#include <cstring>

namespace berthstow::testing {

namespace {

// Writes len - 1 octal digits and a NUL, or else big-endian base-256 behind a marker byte. In an
// 8-byte field 2097151 becomes "7777777", while 2097152 becomes 80 00 00 00 00 20 00 00 in hex.
void number(char* field, std::size_t len, long long v) {
  // The widest field, 11 digits, holds 33 bits.
  if (v >= 0 && v < (1LL << (3 * (len - 1)))) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), v);
    return;
  }
  auto u = static_cast<unsigned long long>(v);
  for (std::size_t i = len; i-- > 1;) {
    field[i] = static_cast<char>(u & 0xff);
    u = v < 0 ? (u >> 8) | (0xffULL << 56) : u >> 8;
  }
  field[0] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

// The sum counts its own field as eight spaces, so they go in first, and sealing must follow every
// other change to the block.
void seal(char* b) {
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  std::snprintf(b + 148, 8, "%06o", sum);
}

}  // namespace

std::string tarHeader(const TarMember& m) {
  char b[kTarBlock] = {};
  m.name.copy(b, 100);
  number(b + 100, 8, m.mode);
  number(b + 108, 8, m.uid);
  number(b + 116, 8, m.gid);
  number(b + 124, 12, m.size.value_or(static_cast<long long>(m.data.size())));
  number(b + 136, 12, m.mtime);
  b[156] = m.type;
  m.link.copy(b + 157, 100);
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  number(b + 329, 8, m.major);
  number(b + 337, 8, m.minor);
  m.prefix.copy(b + 345, 155);
  seal(b);
  return std::string(b, kTarBlock);
}

std::string tarMember(const TarMember& m) {
  std::string out = tarHeader(m) + m.data;
  // The outer modulo avoids a needless block: 512 bytes get no padding, 513 get 511.
  out.append((kTarBlock - m.data.size() % kTarBlock) % kTarBlock, '\0');
  return out;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;  // " ", "=", "\n"
  // For "path" and "abc" rest is 10; 11 fails because 2 + 10 is 12, and 12 then fits.
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::string paxMember(const std::string& records, char type) {
  return tarMember({.type = type, .name = "PaxHeaders.0/entry", .data = records});
}

std::string tarTrailer() { return std::string(2 * kTarBlock, '\0'); }

void patchHeader(std::string& archive, std::size_t headerOffset, std::size_t fieldOffset,
                 const std::string& bytes, bool reseal) {
  archive.replace(headerOffset + fieldOffset, bytes.size(), bytes);
  if (reseal) seal(archive.data() + headerOffset);
}

}  // namespace berthstow::testing
